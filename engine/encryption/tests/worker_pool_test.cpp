// The worker pool starts with the first large run, not before: key setup,
// single blocks and small runs stay on the calling thread. A process made by
// fork() never uses the pool it inherited.

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "encryption/encryption.h"
#include "encryption/encryption_testing.h"
#include "test_support.h"

namespace vadoze {
namespace {

using test_support::as_bytes;
using test_support::patterned;

int thread_count() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

// Runs in a fresh process of its own (the threadsafe death-test style
// re-executes the test binary), where the only thread is the main one.
void pool_starts_only_for_large_runs() {
    if (thread_count() != 1) std::exit(10);
    auto created = create_encryption(as_bytes("pw"));
    if (!created) std::exit(11);
    auto opened = open_encryption(created->config, as_bytes("pw"));
    if (!opened) std::exit(12);
    std::vector<std::byte> small(32 * 1024);
    encrypt_block(created->cipher, 1, std::span(small).first(4096));
    encrypt_blocks(*opened, small, 4096, 0);
    decrypt_blocks(*opened, small, 512, 0);
    std::vector<BlockNum> few = {1, 2, 3};
    auto zeros = alloc_blocks_encrypt_zero(*opened, 4096, few);
    if (thread_count() != 1) std::exit(13);

    std::vector<std::byte> large(64u << 20);
    encrypt_blocks(*opened, large, 4096, 0);
    std::exit(thread_count() > 1 ? 0 : 14);
}

TEST(EncryptionWorkerPool, StartsOnlyForLargeRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pool_starts_only_for_large_runs(), testing::ExitedWithCode(0), "");
}

// Forks while three threads keep the pool busy with large runs, many times.
// Each child makes a cipher of its own and runs large encryptions,
// decryptions and zero-block runs (every run of two blocks or more would go
// to the pool); they must end, give the pool's bytes, and start no thread.
// A child is waited for in steps of 10 ms for up to two minutes, then
// killed and counted as hung.
TEST(EncryptionWorkerPool, AForkedChildNeverUsesTheInheritedPool) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's allocator (GCC 12) is not locked across fork():
    // a child forked while another thread is inside it can wait for its lock
    // for good, whatever the code under test does. The plain and the thread
    // sanitizer builds run this test.
    GTEST_SKIP() << "forks while other threads allocate: not under the address sanitizer";
#endif
    encryption_testing::ScopedInlineRunLimit everything_to_the_pool(0);
    constexpr std::size_t kBlock = 4096;
    const std::vector<std::byte> key = patterned(MASTER_KEY_SIZE, 5);
    auto cipher = cipher_from_master_key(std::span<const std::byte, MASTER_KEY_SIZE>(key));
    ASSERT_TRUE(cipher);
    const std::vector<std::byte> plain = patterned(1u << 20, 7);
    std::vector<std::byte> reference = plain;
    encrypt_blocks(*cipher, reference, kBlock, 0);
    const std::vector<BlockNum> zero_blocks = {3, 9, 4, 1000, 7, 8, 2, 11};
    const EncryptedZeroBlocks zeros_reference = alloc_blocks_encrypt_zero(*cipher, kBlock, zero_blocks);

    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t) {
        busy.emplace_back([&, t] {
            std::vector<std::byte> buf = patterned(4u << 20, 100 + t);
            while (!stop.load(std::memory_order_relaxed)) encrypt_blocks(*cipher, buf, kBlock, t);
        });
    }

    auto child = [&]() -> int {
        auto own = cipher_from_master_key(std::span<const std::byte, MASTER_KEY_SIZE>(key));
        if (!own) return 10;
        std::vector<std::byte> buf = plain;
        encrypt_blocks(*own, buf, kBlock, 0);
        if (buf != reference) return 11;
        decrypt_blocks(*own, buf, kBlock, 0);
        if (buf != plain) return 12;
        if (alloc_blocks_encrypt_zero(*own, kBlock, zero_blocks).bytes().size() != zeros_reference.bytes().size() ||
            !std::equal(zeros_reference.bytes().begin(), zeros_reference.bytes().end(),
                        alloc_blocks_encrypt_zero(*own, kBlock, zero_blocks).bytes().begin())) {
            return 13;
        }
        return thread_count() == 1 ? 0 : 14;
    };
    constexpr int kForks = 30;
    std::vector<int> statuses;
    int hung = 0;
    for (int n = 0; n < kForks; ++n) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(child());
        ASSERT_GT(pid, 0);
        bool ended = false;
        for (int step = 0; step < 12000 && !ended; ++step) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!ended) {
            ++hung;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    stop.store(true);
    for (auto& t : busy) t.join();
    EXPECT_EQ(hung, 0) << "children that did not end, of " << kForks;
    EXPECT_EQ(statuses, std::vector<int>{}) << "statuses of children that failed a check";
    // The parent's pool works on.
    std::vector<std::byte> again = plain;
    encrypt_blocks(*cipher, again, kBlock, 0);
    EXPECT_EQ(again, reference);
}

}  // namespace
}  // namespace vadoze
