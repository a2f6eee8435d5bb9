// FileOnDisk over a scripted OS-call policy: each call either passes through
// to the real system or follows the next step of a script (fail with an
// errno, move fewer bytes, accept zero bytes, or pretend to move them), and
// every call is logged.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "file_layer/testing/probe_file.h"
#include "file_layer/testing/temp_dir.h"
#include "file_layer/testing/error_print.h"
#include "file_layer/testing/test_bytes.h"
#include "file_on_disk/file_on_disk_impl.h"

namespace vadoze {
namespace {

using Kind = KuvError::Kind;

enum class Call { Stat, Open, Close, Flock, Pread, Pwrite, Fstat, Ftruncate };

struct Step {
    Call call;
    enum Action { Errno, Count, Fake } action;
    int value;  // Errno: the error number; Count: the bytes to move (0 for a zero-byte call)
};
Step fail_with(Call c, int err) { return {c, Step::Errno, err}; }
Step move_only(Call c, int n) { return {c, Step::Count, n}; }
// Report the whole request as moved without touching the file or the buffer.
Step fake_all(Call c) { return {c, Step::Fake, 0}; }

struct Logged {
    Call call;
    std::size_t size;  // transfers: the bytes asked for
    int flags;         // open: its flags; flock: its operation
    bool operator==(const Logged&) const = default;
};

// The script and the log; tests run one at a time, the threads test uses
// neither.
struct Script {
    std::mutex mutex;
    std::deque<Step> steps;
    std::vector<Logged> log;
    std::atomic<int> inside{0}, most_inside{0};

    void reset(std::deque<Step> s) {
        std::lock_guard lock(mutex);
        steps = std::move(s);
        log.clear();
    }
    std::optional<Step> next(Call c, std::size_t size, int flags) {
        std::lock_guard lock(mutex);
        log.push_back({c, size, flags});
        if (!steps.empty() && steps.front().call == c) {
            Step s = steps.front();
            steps.pop_front();
            return s;
        }
        return std::nullopt;
    }
    std::vector<Logged> calls(Call c) {
        std::lock_guard lock(mutex);
        std::vector<Logged> out;
        for (const auto& l : log) {
            if (l.call == c) out.push_back(l);
        }
        return out;
    }
};
Script g_script;

// Counts callers inside a transfer at once, to show the file mutex holds.
struct Inside {
    Inside() {
        int now = ++g_script.inside;
        int seen = g_script.most_inside.load();
        while (now > seen && !g_script.most_inside.compare_exchange_weak(seen, now)) {
        }
    }
    ~Inside() { --g_script.inside; }
};

struct ScriptedOs {
    static int stat_path(const char* p, struct stat* st) {
        if (auto s = g_script.next(Call::Stat, 0, 0); s && s->action == Step::Errno) return errno = s->value, -1;
        return ::stat(p, st);
    }
    static int open(const char* p, int flags, mode_t mode) {
        if (auto s = g_script.next(Call::Open, mode, flags); s && s->action == Step::Errno) return errno = s->value, -1;
        return ::open(p, flags, mode);
    }
    static int close(int fd) {
        g_script.next(Call::Close, 0, 0);
        return ::close(fd);
    }
    static int flock(int fd, int op) {
        if (auto s = g_script.next(Call::Flock, 0, op); s && s->action == Step::Errno) return errno = s->value, -1;
        return ::flock(fd, op);
    }
    static ssize_t pread(int fd, void* buf, std::size_t n, off_t off) {
        Inside in;
        auto s = g_script.next(Call::Pread, n, 0);
        if (s && s->action == Step::Errno) return errno = s->value, -1;
        if (s && s->action == Step::Fake) return static_cast<ssize_t>(n);
        if (s) n = std::min<std::size_t>(n, s->value);
        return n == 0 ? 0 : ::pread(fd, buf, n, off);
    }
    static ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t off) {
        Inside in;
        auto s = g_script.next(Call::Pwrite, n, 0);
        if (s && s->action == Step::Errno) return errno = s->value, -1;
        if (s && s->action == Step::Fake) return static_cast<ssize_t>(n);
        if (s) n = std::min<std::size_t>(n, s->value);
        return n == 0 ? 0 : ::pwrite(fd, buf, n, off);
    }
    static int fstat(int fd, struct stat* st) {
        Inside in;
        if (auto s = g_script.next(Call::Fstat, 0, 0); s && s->action == Step::Errno) return errno = s->value, -1;
        return ::fstat(fd, st);
    }
    static int ftruncate(int fd, off_t len) {
        Inside in;
        if (auto s = g_script.next(Call::Ftruncate, static_cast<std::size_t>(len), 0); s && s->action == Step::Errno) {
            return errno = s->value, -1;
        }
        return ::ftruncate(fd, len);
    }
};
static_assert(OsFileCalls<ScriptedOs>);

}  // namespace

template class BasicFileOnDisk<ScriptedOs>;

namespace {

using SFile = BasicFileOnDisk<ScriptedOs>;
static_assert(FileLayer<SFile>);

std::vector<std::size_t> sizes(const std::vector<Logged>& calls) {
    std::vector<std::size_t> out;
    for (const auto& c : calls) out.push_back(c.size);
    return out;
}

class OsSeamTest : public ::testing::Test {
protected:
    void SetUp() override { g_script.reset({}); }
    void TearDown() override { EXPECT_TRUE(g_script.steps.empty()) << "script steps left over"; }
    // A container with `n` pattern bytes after its 14-byte header.
    SFile make(std::size_t n) {
        auto f = SFile::create(path, 14);
        EXPECT_TRUE(f);
        EXPECT_TRUE(f->write(14, pattern_bytes(n, 9)));
        g_script.reset({});
        return std::move(*f);
    }
    TempDir dir;
    std::string path = dir.path("c.kuv");
};

TEST_F(OsSeamTest, ReadLoopsThroughInterruptionsAndShortCountsUntilFull) {
    SFile f = make(100);
    g_script.reset({fail_with(Call::Pread, EINTR), move_only(Call::Pread, 10), fail_with(Call::Pread, EINTR),
                    move_only(Call::Pread, 1)});
    std::vector<std::byte> buf(100);
    auto n = f.read(14, buf);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, 100u);
    EXPECT_EQ(buf, pattern_bytes(100, 9));
    EXPECT_EQ(sizes(g_script.calls(Call::Pread)), (std::vector<std::size_t>{100, 100, 90, 90, 89}));
}

TEST_F(OsSeamTest, ReadStopsAtTheEndAfterAShortCount) {
    SFile f = make(100);
    g_script.reset({move_only(Call::Pread, 30)});
    std::vector<std::byte> buf(200, std::byte{0xEE});
    ASSERT_EQ(*f.read(14, buf), 100u);
    // 30 bytes, then the remaining 70 up to the end, then a call that reports the end.
    EXPECT_EQ(sizes(g_script.calls(Call::Pread)), (std::vector<std::size_t>{200, 170, 100}));
    EXPECT_EQ(buf[100], std::byte{0xEE});
}

TEST_F(OsSeamTest, ReadErrorsOtherThanEintrGiveTheBareSystemText) {
    SFile f = make(100);
    g_script.reset({move_only(Call::Pread, 10), fail_with(Call::Pread, EIO)});
    std::vector<std::byte> buf(100);
    auto n = f.read(14, buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), KuvError(Kind::Io, "Input/output error (os error 5)"));
}

TEST_F(OsSeamTest, WriteContinuesAfterShortWritesAndInterruptions) {
    SFile f = make(0);
    g_script.reset({move_only(Call::Pwrite, 3), fail_with(Call::Pwrite, EINTR), move_only(Call::Pwrite, 1)});
    auto data = pattern_bytes(50, 4);
    ASSERT_TRUE(f.write(14, data));
    EXPECT_EQ(sizes(g_script.calls(Call::Pwrite)), (std::vector<std::size_t>{50, 47, 47, 46}));
    std::vector<std::byte> back(50);
    ASSERT_EQ(*f.read(14, back), 50u);
    EXPECT_EQ(back, data);
}

TEST_F(OsSeamTest, AWriteCallAcceptingNoBytesFails) {
    SFile f = make(0);
    g_script.reset({move_only(Call::Pwrite, 5), move_only(Call::Pwrite, 0)});
    auto w = f.write(14, pattern_bytes(20, 1));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), KuvError(Kind::Io, "failed to write whole buffer"));
    EXPECT_EQ(*f.len(), 19u);  // what was accepted stays
    g_script.reset({fail_with(Call::Pwrite, ENOSPC)});
    EXPECT_EQ(f.write(14, pattern_bytes(20, 1)).error(), KuvError(Kind::Io, "No space left on device (os error 28)"));
}

TEST_F(OsSeamTest, EmptyTransfersMakeNoSystemCall) {
    SFile f = make(10);
    ASSERT_TRUE(f.write(14, {}));
    ASSERT_EQ(*f.read(14, {}), 0u);
    EXPECT_TRUE(g_script.log.empty());
}

TEST_F(OsSeamTest, EachCallMovesAtMost2To31Minus1Bytes) {
    SFile f = make(0);
    // Address space only: the scripted calls never touch these pages.
    const std::size_t size = (std::size_t{1} << 32) + 5;
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    std::span<std::byte> big(static_cast<std::byte*>(mem), size);
    g_script.reset({fake_all(Call::Pread), fake_all(Call::Pread), fake_all(Call::Pread)});
    EXPECT_EQ(*f.read(14, big), size);
    EXPECT_EQ(sizes(g_script.calls(Call::Pread)),
              (std::vector<std::size_t>{2147483647, 2147483647, 7}));
    g_script.reset({fake_all(Call::Pwrite), fake_all(Call::Pwrite), fake_all(Call::Pwrite)});
    EXPECT_TRUE(f.write(14, big));
    EXPECT_EQ(sizes(g_script.calls(Call::Pwrite)),
              (std::vector<std::size_t>{2147483647, 2147483647, 7}));
    ::munmap(mem, size);
}

TEST_F(OsSeamTest, SetLenRetriesInterruptionsLenReportsFailures) {
    SFile f = make(10);
    g_script.reset({fail_with(Call::Ftruncate, EINTR), fail_with(Call::Ftruncate, EINTR)});
    ASSERT_TRUE(f.set_len(100));
    EXPECT_EQ(g_script.calls(Call::Ftruncate).size(), 3u);
    EXPECT_EQ(*f.len(), 100u);
    g_script.reset({fail_with(Call::Ftruncate, EFBIG)});
    EXPECT_EQ(f.set_len(200).error(), KuvError(Kind::Io, "File too large (os error 27)"));
    g_script.reset({fail_with(Call::Fstat, EIO)});
    EXPECT_EQ(f.len().error(), KuvError(Kind::Io, "Input/output error (os error 5)"));
    g_script.reset({fail_with(Call::Fstat, EIO)});
    EXPECT_EQ(f.verify().error(), KuvError(Kind::Io, "Input/output error (os error 5)"));
    g_script.reset({fail_with(Call::Pread, EIO)});
    EXPECT_EQ(f.verify().error(), KuvError(Kind::Io, "Input/output error (os error 5)"));
}

TEST_F(OsSeamTest, OpenRetriesTheHeaderRead) {
    { SFile f = make(0); }
    g_script.reset({fail_with(Call::Pread, EINTR), move_only(Call::Pread, 5), fail_with(Call::Pread, EINTR),
                    move_only(Call::Pread, 0)});
    // The zero count ends the loop: 5 bytes, then the file "ends".
    auto short_read = SFile::open(path, OpenMode::Read);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error(), KuvError(Kind::Io, "failed to read Kuv header magic: failed to fill whole buffer"));

    g_script.reset({fail_with(Call::Pread, EINTR), move_only(Call::Pread, 5), fail_with(Call::Pread, EINTR),
                    move_only(Call::Pread, 4)});
    auto f = SFile::open(path, OpenMode::Read);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->data_offset(), 14u);
    EXPECT_EQ(sizes(g_script.calls(Call::Pread)), (std::vector<std::size_t>{12, 12, 7, 7, 3}));
    f = std::unexpected(KuvError(Kind::Io, "closed"));

    g_script.reset({fail_with(Call::Pread, EIO)});
    EXPECT_EQ(SFile::open(path, OpenMode::Write).error(),
              KuvError(Kind::Io, "failed to read Kuv header magic: Input/output error (os error 5)"));
}

TEST_F(OsSeamTest, DescriptorsAreCloseOnExecAndCreateIsExclusive) {
    ASSERT_TRUE(SFile::create(path, 14));
    ASSERT_TRUE(SFile::open(path, OpenMode::Write));
    ASSERT_TRUE(SFile::open(path, OpenMode::Read));
    auto opens = g_script.calls(Call::Open);
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[0].flags, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC);
    EXPECT_EQ(opens[0].size, 0666u);
    EXPECT_EQ(opens[1].flags, O_RDWR | O_CLOEXEC);
    EXPECT_EQ(opens[2].flags, O_RDONLY | O_CLOEXEC);
    auto locks = g_script.calls(Call::Flock);
    ASSERT_EQ(locks.size(), 3u);
    EXPECT_EQ(locks[0].flags, LOCK_EX | LOCK_NB);
    EXPECT_EQ(locks[1].flags, LOCK_EX | LOCK_NB);
    EXPECT_EQ(locks[2].flags, LOCK_SH | LOCK_NB);
    EXPECT_EQ(g_script.calls(Call::Close).size(), 3u);
}

// Through the probe too, which must pass on what the file layer says.
using ProbedSFile = Probe<SFile>;
static_assert(FileLayer<ProbedSFile>);

// The error of a create that fails, and whether it made the file.
template <class F>
std::pair<std::optional<KuvError>, bool> failed_create(const std::string& path) {
    auto f = F::create(path, 143);
    return {f ? std::nullopt : std::optional<KuvError>(f.error()), f.file_made()};
}

TEST_F(OsSeamTest, CreateFailuresLeaveWhatWasWrittenAndCloseTheFile) {
    struct Case {
        const char* name;
        std::deque<Step> script;
        const char* message;
        std::size_t left;  // bytes left on disk
        std::size_t closes;
        bool made;                       // the call made the file it leaves
        const char* existing = nullptr;  // another's file already at the path
    };
    const Case cases[] = {
        {"lock", {fail_with(Call::Flock, EWOULDBLOCK)},
         "Kuv file is locked by another process: Resource temporarily unavailable (os error 11)", 0, 1, true},
        {"header write error", {move_only(Call::Pwrite, 4), fail_with(Call::Pwrite, ENOSPC)},
         "failed to write Kuv header: No space left on device (os error 28)", 4, 1, true},
        {"header zero-byte write", {move_only(Call::Pwrite, 9), move_only(Call::Pwrite, 0)},
         "failed to write Kuv header: failed to write whole buffer", 9, 1, true},
        {"create call", {fail_with(Call::Open, EACCES)},
         "failed to create Kuv file: Permission denied (os error 13)", std::size_t(-1), 0, false},
        // A file that appears after the status query: the exclusive creation meets it.
        {"file appears", {fail_with(Call::Stat, ENOENT)}, "failed to create Kuv file: File exists (os error 17)", 6, 0,
         false, "theirs"},
    };
    for (bool probed : {false, true}) {
        for (const Case& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + (probed ? " (probed)" : ""));
            std::string p = dir.path(std::string(tc.name) + (probed ? ".probed" : ""));
            if (tc.existing) std::ofstream(p) << tc.existing;
            g_script.reset(tc.script);
            const auto [error, made] = probed ? failed_create<ProbedSFile>(p) : failed_create<SFile>(p);
            EXPECT_EQ(error, KuvError(Kind::Io, tc.message));
            EXPECT_EQ(made, tc.made);
            EXPECT_EQ(g_script.calls(Call::Close).size(), tc.closes);
            struct stat st;
            if (tc.left == std::size_t(-1)) {
                EXPECT_NE(::stat(p.c_str(), &st), 0);
            } else {
                ASSERT_EQ(::stat(p.c_str(), &st), 0);  // never removed
                EXPECT_EQ(static_cast<std::size_t>(st.st_size), tc.left);
            }
            if (tc.existing) {
                std::ifstream in(p);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), tc.existing);
            }
        }
    }
}

TEST_F(OsSeamTest, AFailingStatusQueryLetsCreationGoOn) {
    g_script.reset({fail_with(Call::Stat, EACCES)});
    auto f = SFile::create(path, 14);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(*f->len(), 14u);
}

TEST_F(OsSeamTest, LockFailureTexts) {
    { SFile f = make(0); }
    struct Case {
        OpenMode mode;
        int err;
        const char* message;
    };
    const Case cases[] = {
        {OpenMode::Read, EWOULDBLOCK,
         "Kuv file is locked by another process: lock acquisition failed because the operation would block"},
        {OpenMode::Read, ENOLCK, "Kuv file is locked by another process: lock acquisition failed due to I/O error"},
        {OpenMode::Read, EINTR, "Kuv file is locked by another process: lock acquisition failed due to I/O error"},
        {OpenMode::Write, ENOLCK, "Kuv file is locked by another process: No locks available (os error 37)"},
        {OpenMode::Write, EWOULDBLOCK,
         "Kuv file is locked by another process: Resource temporarily unavailable (os error 11)"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.message);
        g_script.reset({fail_with(Call::Flock, tc.err)});
        auto f = SFile::open(path, tc.mode);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), KuvError(Kind::Io, tc.message));
        EXPECT_EQ(g_script.calls(Call::Close).size(), 1u);
        EXPECT_TRUE(g_script.calls(Call::Pread).empty());
    }
}

// Transfers, len and set_len from many threads never overlap inside the
// system calls: the file mutex serialises them.
TEST_F(OsSeamTest, TheFileMutexSerialisesCalls) {
    SFile f = make(0);
    g_script.most_inside = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            auto data = pattern_bytes(512, t);
            std::vector<std::byte> back(512);
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(f.write(14 + t * 512, data));
                ASSERT_TRUE(f.read(14 + t * 512, back));
                ASSERT_TRUE(f.len());
                if (t == 0 && i % 20 == 0) {
                    ASSERT_TRUE(f.set_len(14 + 6 * 512));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(g_script.most_inside.load(), 1);
}

}  // namespace
}  // namespace vadoze
