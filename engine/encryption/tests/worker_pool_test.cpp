// The worker pool starts with the first large run, not before: key setup,
// single blocks and small runs stay on the calling thread.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "encryption/encryption.h"
#include "test_support.h"

namespace vadoze {
namespace {

using test_support::as_bytes;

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

}  // namespace
}  // namespace vadoze
