// FileOnDisk across fork(): the child lets go of every container descriptor
// it inherited at the fork itself, and its inherited objects never touch a
// descriptor again; the parent keeps its objects, data and locks.
//
// A child reports through its exit status (child_process.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_layer/testing/error_print.h"
#include "file_layer/testing/temp_dir.h"
#include "file_layer/testing/test_bytes.h"
#include "file_on_disk/file_on_disk.h"
#include "file_on_disk/tests/child_process.h"

namespace vadoze {
namespace {

using Kind = KuvError::Kind;
using file_on_disk_detail::DescriptorRegistry;
using fork_testing::descriptors_below;
using fork_testing::holds;
using fork_testing::in_forked_child;

const KuvError BAD_DESCRIPTOR(Kind::Io, "Bad file descriptor (os error 9)");

class FileOnDiskForkTest : public ::testing::Test {
protected:
    TempDir dir;
    const std::string root = std::filesystem::canonical(dir.root()).string();  // as /proc shows it
};

// The child finds none of the parent's descriptors open, every call of an
// inherited object fails with the system's text for a closed descriptor,
// and destroying one closes nothing, not even a file the child opened since
// under the same number. Its own open of the container meets the parent's
// lock while the parent holds it, and succeeds once the parent has let go.
TEST_F(FileOnDiskForkTest, AChildLetsGoOfInheritedDescriptorsAtTheFork) {
    const std::string written = dir.path("written.kuv");
    const std::string read = dir.path("read.kuv");
    std::optional<FileOnDisk> w(*FileOnDisk::create(written, 14));
    ASSERT_TRUE(w->write(14, pattern_bytes(5000, 1)));
    ASSERT_TRUE(FileOnDisk::create(read, 14));
    std::optional<FileOnDisk> r(*FileOnDisk::open(read, OpenMode::Read));
    ASSERT_EQ(descriptors_below(root), 2);
    const std::size_t registered = DescriptorRegistry::get().count();

    int parent_closed[2];
    ASSERT_EQ(::pipe(parent_closed), 0);
    std::optional<int> status;
    std::thread parent_side([&] {
        // Lets go of the written container once the child has checked that
        // the lock is still the parent's.
        char c;
        if (::read(parent_closed[0], &c, 1) == 1) w.reset();
    });
    status = in_forked_child([&] {
        bool ok = holds(descriptors_below(root) == 0, "an inherited descriptor is still open");
        ok &= holds(DescriptorRegistry::get().count() == 0, "the registry still lists descriptors");
        std::vector<std::byte> buf(100);
        for (FileOnDisk* f : {&*w, &*r}) {
            auto got = f->read(14, buf);
            ok &= holds(!got && got.error() == BAD_DESCRIPTOR, "read");
            auto put = f->write(14, pattern_bytes(10, 2));
            ok &= holds(!put && put.error() == BAD_DESCRIPTOR, "write");
            auto length = f->len();
            ok &= holds(!length && length.error() == BAD_DESCRIPTOR, "len");
            auto cut = f->set_len(14);
            ok &= holds(!cut && cut.error() == BAD_DESCRIPTOR, "set_len");
            auto checked = f->verify();
            ok &= holds(!checked && checked.error() == BAD_DESCRIPTOR, "verify");
        }
        // Files of the child's own now take the numbers the inherited
        // descriptors had; destroying the inherited objects leaves them be.
        const std::string victim_path = dir.path("victim.txt");
        int victims[2] = {::open(victim_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644),
                          ::open(victim_path.c_str(), O_RDONLY | O_CLOEXEC)};
        w.reset();
        r.reset();
        for (int fd : victims) ok &= holds(::fcntl(fd, F_GETFD) != -1, "a destroyed inherited object closed a file");
        struct stat st;
        ok &= holds(::fstat(victims[0], &st) == 0 && st.st_size == 0, "the victim file was written");
        ::close(victims[0]);
        ::close(victims[1]);

        auto locked = FileOnDisk::open(written, OpenMode::Write);
        ok &= holds(!locked && locked.error().message().starts_with("Kuv file is locked by another process"),
                    "the parent's lock is gone while the parent holds it");
        ok &= holds(::write(parent_closed[1], "c", 1) == 1, "pipe");
        // The parent lets go; its lock goes with its descriptor, as no copy
        // of it is left in this process.
        bool opened = false;
        for (int attempt = 0; attempt < 12000 && !opened; ++attempt) {
            opened = FileOnDisk::open(written, OpenMode::Write).has_value();
            if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ok &= holds(opened, "the child could not open the container after the parent closed it");
        return ok ? 0 : 1;
    });
    ::close(parent_closed[1]);
    parent_side.join();
    ::close(parent_closed[0]);
    ASSERT_EQ(status, 0);

    // The parent's objects are as they were; the written one was closed by
    // the parent's own thread.
    EXPECT_FALSE(w.has_value());
    EXPECT_EQ(DescriptorRegistry::get().count(), registered - 1);
    EXPECT_EQ(descriptors_below(root), 1);
    EXPECT_TRUE(r->verify());
    auto again = FileOnDisk::open(written, OpenMode::Write);
    ASSERT_TRUE(again) << again.error().display();
    std::vector<std::byte> back(5000);
    ASSERT_EQ(*again->read(14, back), 5000u);
    EXPECT_EQ(back, pattern_bytes(5000, 1));
    EXPECT_EQ(*again->len(), 14u + 5000u);
}

// Threads open and close containers without pause, each reopening its own
// for Write, while the main thread forks. A child may keep a copy of a
// descriptor that a thread was opening or closing at the fork, or share one
// until its fork handler has run; but no lock outlives the parent's close
// through such a copy: the parent's reopens never meet one, and once the
// parent has closed every container, each child in turn opens every one of
// them for Write. Many forks, each child checked.
TEST_F(FileOnDiskForkTest, AForkedChildKeepsNoLockPastTheParentsClose) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's allocator (GCC 12) is not locked across fork():
    // a child forked while another thread is inside it can wait for its lock
    // for good, whatever the code under test does. The plain and the thread
    // sanitizer builds run this test.
    GTEST_SKIP() << "forks while other threads allocate: not under the address sanitizer";
#endif
    constexpr int kThreads = 4;
    constexpr int kForks = 200;
    std::vector<std::string> containers;
    for (int t = 0; t < kThreads; ++t) {
        containers.push_back(dir.path("c" + std::to_string(t)));
        containers.push_back(dir.path("m" + std::to_string(t)));
        ASSERT_TRUE(FileOnDisk::create(containers[2 * t], 14));
    }
    int go[2];  // a byte each: the parent has closed every container
    ASSERT_EQ(::pipe(go), 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string& p = containers[2 * t];
            const std::string& made = containers[2 * t + 1];
            while (!stop.load()) {
                auto f = FileOnDisk::open(p, OpenMode::Write);
                ASSERT_TRUE(f) << f.error().display();
                ::unlink(made.c_str());
                auto g = FileOnDisk::create(made, 14);
                ASSERT_TRUE(g) << g.error().display();
            }
        });
    }
    std::vector<pid_t> children;
    for (int n = 0; n < kForks; ++n) {
        pid_t pid = fork_testing::start_child([&] {
            ::close(go[1]);
            bool ok = holds(DescriptorRegistry::get().count() == 0, "the registry still lists descriptors");
            char c;
            ok &= holds(::read(go[0], &c, 1) == 1, "pipe");
            for (const std::string& p : containers) {
                ok &= holds(FileOnDisk::open(p, OpenMode::Write).has_value(),
                            "a lock outlived the parent's close through the child's copy");
            }
            return ok ? 0 : 1;
        });
        if (pid > 0) children.push_back(pid);
    }
    stop.store(true);
    for (auto& th : threads) th.join();

    // One child at a time, so that their opens never meet each other's locks:
    // whichever child reads the byte ends next, the others wait for theirs.
    int failed = 0, hung = 0;
    for (std::size_t i = 0; i < children.size() && hung == 0; ++i) {
        if (::write(go[1], "g", 1) != 1) break;
        bool ended = false;
        for (int step = 0; step < 12000 && !ended; ++step) {
            int status = 0;
            ended = ::waitpid(-1, &status, WNOHANG) > 0;
            if (ended) {
                failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        hung += !ended;
    }
    ::close(go[1]);  // a child still waiting reads the end and fails
    for (pid_t pid : children) {
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ::close(go[0]);
    EXPECT_EQ(static_cast<int>(children.size()), kForks) << "forks that failed";
    EXPECT_EQ(failed, 0) << "children that found a lock of the parent's after its close, of " << kForks;
    EXPECT_EQ(hung, 0) << "children that did not end, of " << kForks;
}

}  // namespace
}  // namespace vadoze
