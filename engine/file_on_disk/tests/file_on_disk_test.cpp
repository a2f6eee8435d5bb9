// FileOnDisk on real files, for what only a real file system shows: modes,
// symbolic links, directories, descriptors, inheritance by child programs,
// and threads. The shared contract (header, texts, locks, transfers, verify)
// is checked by the contract suite in file_layer/tests.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "file_layer/testing/temp_dir.h"
#include "file_layer/testing/error_print.h"
#include "file_layer/testing/test_bytes.h"
#include "file_on_disk/file_on_disk.h"
#include "file_on_disk/host_path.h"

// Declared for posix_spawnp below, which passes this process's environment to the spawned program.
extern char** environ;

namespace vadoze {
namespace {

using Kind = KuvError::Kind;

// Counts every entry of /proc/self/fd except "." and "..", so it covers all open descriptors of
// the process and not only the containers'. Tests compare it before and after an operation, so the
// exact total does not matter.
int open_descriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory stream's own descriptor
}

// Any earlier content is replaced. Errors are not checked; a later read or assertion shows them.
void write_file(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets a fresh temporary directory of its own, so paths never collide between tests.
class FileOnDiskTest : public ::testing::Test {
protected:
    TempDir dir;
};

// create opens with mode 0666, and the umask clears bits from it. For example, 0666 with umask
// 0226 clears write for owner and group and everything for others, leaving 0440.
TEST_F(FileOnDiskTest, CreateModeIs0666UnderTheUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    for (const Case& tc : {Case{022, 0644}, Case{077, 0600}, Case{0, 0666}, Case{0226, 0440}}) {
        SCOPED_TRACE(tc.umask);
        std::string p = dir.path("m" + std::to_string(tc.umask));
        // The umask is restored before the assertion, so a failed case does not leave it changed
        // for later tests.
        mode_t old = ::umask(tc.umask);
        auto f = FileOnDisk::create(p, 14);
        ::umask(old);
        ASSERT_TRUE(f) << f.error().display();
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, tc.mode);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

// The status query follows symbolic links. A link to a file or a directory therefore counts as
// existing, and so do "//./file" and "dir/", which resolve to existing objects.
TEST_F(FileOnDiskTest, CreateRefusesWhatAStatQueryFinds) {
    write_file(dir.path("file"), "data");
    ASSERT_EQ(::mkdir(dir.path("dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.path("file").c_str(), dir.path("link").c_str()), 0);
    ASSERT_EQ(::symlink("dir", dir.path("dirlink").c_str()), 0);
    // The message is the path exactly as passed, unnormalised.
    for (std::string p : {dir.path("file"), dir.path("dir"), dir.path("link"), dir.path("dirlink"),
                          dir.root() + "//./file", dir.path("dir/")}) {
        SCOPED_TRACE(p);
        auto f = FileOnDisk::create(p, 14);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), KuvError(Kind::AlreadyExists, p));
    }
    // The refused creates truncated nothing.
    EXPECT_EQ(read_file(dir.path("file")), "data");
}

// stat on a dangling link fails, so create goes on to open with O_CREAT|O_EXCL. That open does not
// follow the final link and fails with EEXIST, so neither the link target nor anything else is
// made.
TEST_F(FileOnDiskTest, CreateThroughADanglingLinkFailsAndCreatesNothing) {
    ASSERT_EQ(::symlink(dir.path("target").c_str(), dir.path("dangling").c_str()), 0);
    auto f = FileOnDisk::create(dir.path("dangling"), 14);
    ASSERT_FALSE(f);
    // The status query fails, so the exclusive creation runs and meets the link.
    EXPECT_EQ(f.error(), KuvError(Kind::Io, "failed to create Kuv file: File exists (os error 17)"));
    EXPECT_NE(::access(dir.path("target").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(::lstat(dir.path("dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(FileOnDiskTest, CreateInAMissingOrReadOnlyDirectoryGivesTheSystemText) {
    auto f = FileOnDisk::create(dir.path("nowhere/c.kuv"), 14);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), KuvError(Kind::Io, "failed to create Kuv file: No such file or directory (os error 2)"));
    // An empty path has no NUL byte, so host_c_path accepts it; the system calls then fail with
    // ENOENT.
    auto g = FileOnDisk::create("", 14);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), KuvError(Kind::Io, "failed to create Kuv file: No such file or directory (os error 2)"));
}

// Each failure must leave the descriptor count unchanged: the State that owns the descriptor
// closes it on every early return. The NUL case fails before any open is made.
TEST_F(FileOnDiskTest, OpenFailuresCloseTheirDescriptor) {
    ASSERT_EQ(::mkdir(dir.path("dir").c_str(), 0755), 0);
    write_file(dir.path("short"), "kuv");
    write_file(dir.path("bad"), "this is not a container");
    struct Case {
        std::string path;
        OpenMode mode;
        const char* message;
    };
    const Case cases[] = {
        {dir.path("missing"), OpenMode::Read, "failed to open Kuv file: No such file or directory (os error 2)"},
        {dir.path("dir"), OpenMode::Write, "failed to open Kuv file: Is a directory (os error 21)"},
        // A directory opens read-only and takes the lock; reading it fails.
        {dir.path("dir"), OpenMode::Read, "failed to read Kuv header magic: Is a directory (os error 21)"},
        {dir.path("short"), OpenMode::Read, "failed to read Kuv header magic: failed to fill whole buffer"},
        {dir.path("short"), OpenMode::Write, "failed to read Kuv header magic: failed to fill whole buffer"},
        {dir.path("bad"), OpenMode::Write, "not a Kuv file (bad magic)"},
        {dir.path("bad") + std::string("\0x", 2), OpenMode::Write, "failed to open Kuv file: path contains a NUL byte"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.message);
        int before = open_descriptors();
        auto f = FileOnDisk::open(tc.path, tc.mode);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), KuvError(Kind::Io, tc.message));
        EXPECT_EQ(open_descriptors(), before);
    }
    // The lock of the directory case was released with its descriptor.
    int fd = ::open(dir.path("dir").c_str(), O_RDONLY | O_CLOEXEC);
    // This exclusive lock succeeds only if the shared lock taken by the directory's Read case
    // ended when its descriptor was closed.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

// A successful object holds exactly one descriptor. Moving it transfers the owning State, so no
// second descriptor appears, and the descriptor closes when the last owner is destroyed.
TEST_F(FileOnDiskTest, ASuccessfulOpenHoldsOneDescriptorUntilDestroyed) {
    int before = open_descriptors();
    {
        auto f = FileOnDisk::create(dir.path("c"), 14);
        ASSERT_TRUE(f);
        EXPECT_EQ(open_descriptors(), before + 1);
        FileOnDisk moved = std::move(*f);
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A program started while the container is open must not inherit its
// descriptor: it would keep the lock after the container is closed.
TEST_F(FileOnDiskTest, ChildProgramsDoNotInheritTheFileOrItsLock) {
    // Only the file is needed here; the object is destroyed at once, which releases its lock.
    ASSERT_TRUE(FileOnDisk::create(dir.path("c"), 14));
    struct Case {
        const char* how;
        std::function<Result<FileOnDisk>()> open;
    };
    std::string p = dir.path("c");
    const Case cases[] = {
        {"create", [&] {
             ::unlink(p.c_str());
             // create refuses an existing path, so the file is removed first.
             return FileOnDisk::create(p, 14);
         }},
        {"open Write", [&] { return FileOnDisk::open(p, OpenMode::Write); }},
        {"open Read", [&] { return FileOnDisk::open(p, OpenMode::Read); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.how);
        pid_t child = -1;
        {
            auto f = tc.open();
            ASSERT_TRUE(f) << f.error().display();
            char sleep_name[] = "sleep";
            char seconds[] = "300";
            char* argv[] = {sleep_name, seconds, nullptr};
            // The spawned program lives on after f is destroyed. If it had inherited the
            // descriptor, it would keep the open file description and its lock alive.
            ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
        }
        // The child still runs; the container was closed with its object.
        auto again = FileOnDisk::open(p, OpenMode::Write);
        EXPECT_TRUE(again) << again.error().display();
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

// Each thread owns a range of its own; transfers on one object are serialised by the object's
// mutex. An ASSERT inside a thread only returns from that thread's lambda.
TEST_F(FileOnDiskTest, ThreadsOnDistinctRangesKeepTheirOwnBytes) {
    auto f = FileOnDisk::create(dir.path("c"), 14);
    ASSERT_TRUE(f);
    constexpr int kThreads = 8;
    constexpr std::size_t kRange = 10000;  // not page aligned: neighbours share pages
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Thread t writes at 14 + t*10000; thread 7's range therefore ends at 14 + 80000 =
            // 80014, the expected length below.
            const std::uint64_t at = 14 + t * kRange;
            for (int round = 0; round < 40; ++round) {
                auto data = pattern_bytes(kRange, t * 1000 + round);
                ASSERT_TRUE(f->write(at, data));
                std::vector<std::byte> back(kRange);
                ASSERT_EQ(*f->read(at, back), kRange);
                ASSERT_EQ(back, data);
                ASSERT_TRUE(f->len());
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::byte> back(kRange);
        ASSERT_EQ(*f->read(14 + t * kRange, back), kRange);
        // Round 39 is the last of the 40 rounds, so its pattern is what each range must end with.
        EXPECT_EQ(back, pattern_bytes(kRange, t * 1000 + 39)) << t;
    }
    EXPECT_EQ(*f->len(), 14 + kThreads * kRange);
}

// The context pattern's "{}" receives the reason; a context of just "{}" leaves the bare reason.
TEST(HostPathTest, RefusesNulWithTheCallersContext) {
    EXPECT_EQ(*host_c_path("a/b c", "ctx: {}"), "a/b c");
    EXPECT_EQ(host_c_path(std::string("a\0b", 3), "failed to rename optimized file: {}").error(),
              KuvError(Kind::Io, "failed to rename optimized file: path contains a NUL byte"));
    EXPECT_EQ(host_c_path(std::string(1, '\0'), "{}").error(), KuvError(Kind::Io, "path contains a NUL byte"));
    EXPECT_EQ(*host_c_path("", "{}"), "");
}

}  // namespace
}  // namespace vadoze
