// FileOnDisk over a scripted OS-call policy: each call either passes through
// to the real system or follows the next step of a script (fail with an
// errno, move fewer bytes, accept zero bytes, or pretend to move them, or
// run a function of the test just before or just after the real call), and
// every call is logged.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "file_layer/testing/probe_file.h"
#include "file_layer/testing/temp_dir.h"
#include "file_layer/testing/error_print.h"
#include "file_layer/testing/test_bytes.h"
#include "file_on_disk/file_on_disk_impl.h"
#include "file_on_disk/tests/child_process.h"

namespace vadoze {
namespace {

using Kind = KuvError::Kind;

enum class Call { Stat, Open, Close, Flock, Pread, Pwrite, Fstat, Ftruncate };

struct Step {
    Call call;
    enum Action { Errno, Count, Fake, Before, After } action;
    int value;  // Errno: the error number; Count: the bytes to move (0 for a zero-byte call)
    std::function<void()> run = {};  // Before, After (open, close and flock only)
};
Step fail_with(Call c, int err) { return {c, Step::Errno, err}; }
Step move_only(Call c, int n) { return {c, Step::Count, n}; }
// Report the whole request as moved without touching the file or the buffer.
Step fake_all(Call c) { return {c, Step::Fake, 0}; }
// Run `fn` just before the real call, or just after it (errno kept).
Step run_before(Call c, std::function<void()> fn) { return {c, Step::Before, 0, std::move(fn)}; }
Step run_after(Call c, std::function<void()> fn) { return {c, Step::After, 0, std::move(fn)}; }

// The real call `call`, with the step's function around it.
template <class Real>
auto around(const std::optional<Step>& s, Real call) {
    if (s && s->action == Step::Before) s->run();
    auto result = call();
    if (s && s->action == Step::After) {
        const int e = errno;
        s->run();
        errno = e;
    }
    return result;
}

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
        auto s = g_script.next(Call::Open, mode, flags);
        if (s && s->action == Step::Errno) return errno = s->value, -1;
        return around(s, [&] { return ::open(p, flags, mode); });
    }
    static int close(int fd) {
        return around(g_script.next(Call::Close, 0, 0), [&] { return ::close(fd); });
    }
    static int flock(int fd, int op) {
        auto s = g_script.next(Call::Flock, 0, op);
        if (s && s->action == Step::Errno) return errno = s->value, -1;
        return around(s, [&] { return ::flock(fd, op); });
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

// Each object's lock is released explicitly before its descriptor is closed:
// a copy of the descriptor in a child of fork() cannot keep it alive.
TEST_F(OsSeamTest, DescriptorsAreCloseOnExecCreateIsExclusiveAndTheLockIsReleasedBeforeTheClose) {
    ASSERT_TRUE(SFile::create(path, 14));
    ASSERT_TRUE(SFile::open(path, OpenMode::Write));
    ASSERT_TRUE(SFile::open(path, OpenMode::Read));
    std::vector<Logged> calls;
    for (const Logged& l : g_script.log) {
        if (l.call == Call::Open || l.call == Call::Flock || l.call == Call::Close) calls.push_back(l);
    }
    const std::vector<Logged> expected{
        {Call::Open, 0666, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC}, {Call::Flock, 0, LOCK_EX | LOCK_NB},
        {Call::Flock, 0, LOCK_UN}, {Call::Close, 0, 0},
        {Call::Open, 0, O_RDWR | O_CLOEXEC}, {Call::Flock, 0, LOCK_EX | LOCK_NB},
        {Call::Flock, 0, LOCK_UN}, {Call::Close, 0, 0},
        {Call::Open, 0, O_RDONLY | O_CLOEXEC}, {Call::Flock, 0, LOCK_SH | LOCK_NB},
        {Call::Flock, 0, LOCK_UN}, {Call::Close, 0, 0},
    };
    EXPECT_EQ(calls, expected);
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

// ---- fork() and a call of the system that waits, at each step of an open
// or a close ----

using fork_testing::descriptors_below;
using fork_testing::holds;

// How an object comes to be.
enum class Making { Create, OpenWrite, OpenRead };

SFile made(Making how, const std::string& p) {
    auto f = how == Making::Create ? Result<SFile>(SFile::create(p, 14))
                                   : SFile::open(p, how == Making::OpenWrite ? OpenMode::Write : OpenMode::Read);
    if (!f) panic(f.error().display());
    return std::move(*f);
}

class OsSeamForkTest : public OsSeamTest {
protected:
    TempDir other;  // files that are no container of the test
    const std::string unrelated = std::filesystem::canonical(other.root()).string() + "/unrelated.txt";
    const std::string containers = std::filesystem::canonical(dir.root()).string();  // as /proc shows it
    void SetUp() override {
        OsSeamTest::SetUp();
        ::close(::open(unrelated.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    }
};

// A fork at each step of an object's life, from the open() of its
// descriptor to its close(), made and destroyed in each way. Just before the
// fork the parent opens an unrelated file, which takes the lowest free
// number: after the close(), the number the container had. The child never
// closes that file; it keeps a copy of the container's descriptor only when
// the fork fell between the open() and the registration or between the
// unregistration and the close() (a copy it never uses); and once the
// parent's object is destroyed, the child opens the container for Write:
// no lock is left on any copy of the child's.
TEST_F(OsSeamForkTest, AChildForkedAtAnyStepOfAnOpenOrACloseClosesNoOtherFileAndHoldsNoLockPastTheClose) {
    struct Window {
        const char* name;
        Call call;
        bool after;        // the fork falls just after the call (else just before it)
        int copies_left;   // the child's descriptors on the container
    };
    const Window windows[] = {
        {"after the open", Call::Open, true, 1},    // not yet registered
        {"after the lock", Call::Flock, true, 0},   // registered: closed at the fork
        {"before the close", Call::Close, false, 1},  // unregistered, lock released
        {"after the close", Call::Close, true, 0},
    };
    int row = 0;
    for (const Window& w : windows) {
        for (Making how : {Making::Create, Making::OpenWrite, Making::OpenRead}) {
            SCOPED_TRACE(std::string(w.name) + ", made by " +
                         (how == Making::Create ? "create" : how == Making::OpenWrite ? "open Write" : "open Read"));
            const std::string p = dir.path("c" + std::to_string(row++));
            if (how != Making::Create) made(Making::Create, p);
            int go[2];
            ASSERT_EQ(::pipe(go), 0);
            int unrelated_fd = -1;
            pid_t child = -1;
            auto fork_here = [&] {
                unrelated_fd = ::open(unrelated.c_str(), O_RDONLY | O_CLOEXEC);
                child = fork_testing::start_child([&] {
                    ::close(go[1]);
                    bool ok = holds(fork_testing::names_file(unrelated_fd, unrelated),
                                    "the unrelated file was closed at the fork");
                    ok &= holds(file_on_disk_detail::DescriptorRegistry::get().count() == 0,
                                "the registry still lists descriptors");
                    ok &= holds(descriptors_below(containers) == w.copies_left, "copies of the container");
                    char c;
                    ok &= holds(::read(go[0], &c, 1) == 1, "pipe");
                    ok &= holds(FileOnDisk::open(p, OpenMode::Write).has_value(),
                                "the parent's lock outlived its close through the child's copy");
                    return ok ? 0 : 1;
                });
            };
            g_script.reset({w.after ? run_after(w.call, fork_here) : run_before(w.call, fork_here)});
            { SFile f = made(how, p); }
            EXPECT_TRUE(g_script.steps.empty()) << "no fork";
            ASSERT_EQ(::write(go[1], "g", 1), 1);
            ::close(go[1]);
            ::close(go[0]);
            EXPECT_EQ(fork_testing::wait_child(child), 0);
            ::close(unrelated_fd);
        }
    }
}

// Opens a gate once, for a call held just before it reaches the system.
class Gate {
public:
    void wait_at_gate() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void wait_reached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false, open_ = false;
};

// While one thread's open() or close() waits in the system, another thread
// creates, writes, closes and reopens another container and forks a child
// that makes a container of its own: all of it finishes. The bound only
// tells a hang (the other thread waiting for the held call) from an end.
TEST_F(OsSeamForkTest, AnOpenOrACloseWaitingInTheSystemHoldsBackNoOtherOpenCloseOrFork) {
    for (Call held : {Call::Open, Call::Close}) {
        SCOPED_TRACE(held == Call::Open ? "open waits" : "close waits");
        const std::string p = dir.path(held == Call::Open ? "opened" : "closed");
        const std::string q = other.path(held == Call::Open ? "q-open" : "q-close");
        std::optional<SFile> closing;
        if (held == Call::Close) closing.emplace(made(Making::Create, p));
        if (held == Call::Open) made(Making::Create, p);
        Gate gate;
        g_script.reset({run_before(held, [&] { gate.wait_at_gate(); })});
        std::thread waiting([&] {
            if (held == Call::Open) {
                made(Making::OpenRead, p);
            } else {
                closing.reset();
            }
        });
        gate.wait_reached();

        std::atomic<bool> done{false};
        std::optional<int> child_status;
        std::thread other_calls([&] {
            {
                auto f = FileOnDisk::create(q, 14);
                ASSERT_TRUE(f) << f.error().display();
                ASSERT_TRUE(f->write(14, pattern_bytes(1000, 3)));
            }
            {
                auto f = FileOnDisk::open(q, OpenMode::Write);
                ASSERT_TRUE(f) << f.error().display();
                EXPECT_EQ(*f->len(), 1014u);
            }
            child_status = fork_testing::in_forked_child([&] {
                const std::string own = other.path(held == Call::Open ? "own-open" : "own-close");
                auto f = FileOnDisk::create(own, 14);
                bool ok = holds(f.has_value() && f->write(14, pattern_bytes(100, 4)).has_value(), "create");
                std::vector<std::byte> back(100);
                ok &= holds(ok && f->read(14, back).has_value() && back == pattern_bytes(100, 4), "read back");
                return ok ? 0 : 1;
            });
            done.store(true);
        });
        for (int step = 0; step < 6000 && !done.load(); ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool finished = done.load();
        gate.open();
        other_calls.join();
        waiting.join();
        EXPECT_TRUE(finished) << "the other calls waited for the held one";
        EXPECT_EQ(child_status, 0);
        EXPECT_TRUE(g_script.steps.empty());
    }
}

}  // namespace
}  // namespace vadoze
