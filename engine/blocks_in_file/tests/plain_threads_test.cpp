// A process that uses only plain containers starts no thread: every block
// layer operation runs on the calling thread. This is a program of its own so
// that no encrypted test has started the worker pool first.
#include <dirent.h>
#include <gtest/gtest.h>

#include "blocks_test_util.h"
#include "file_layer/testing/temp_dir.h"
#include "file_on_disk/file_on_disk.h"

namespace vadoze::blocks_test {
namespace {

std::size_t threads_in_process() {
    std::size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

template <class S>
void plain_workload(const S& blocks) {
    must(blocks.write_admin_slot(0, pattern_bytes(28, 1)));
    auto got = must(blocks.allocate_blocks(300));
    const auto data = pattern_bytes(std::size_t{100} << blocks.block_size_shift(), 2);
    must(blocks.write_contiguous_blocks(got[0], 10, data));
    std::vector<std::byte> back(data.size());
    must(blocks.read_contiguous_blocks(got[0], 10, back));
    EXPECT_EQ(back, data);
    for (BlockCacheKind kind : {BlockCacheKind::Uncached, BlockCacheKind::PerThread, BlockCacheKind::Shared}) {
        must(blocks.write_block(got[200], 4, pattern_bytes(4, 3), kind));
        std::vector<std::byte> four(4);
        must(blocks.read_block(got[200], 4, four, kind));
    }
    std::vector<BlockNum> freed(got.begin() + 150, got.end());
    must(blocks.deallocate_blocks(freed));
    must(blocks.allocate_blocks(200));
    blocks.clear_thread_cache();
    must(blocks.verify(std::vector<BlockNum>{}));
}

TEST(BlocksPlainOnly, StartsNoThread) {
    const std::size_t before = threads_in_process();
    ASSERT_GE(before, 1u);
    {
        TempDir dir;
        auto blocks = must(BlocksInFile<FileOnDisk>::create(dir.path("c.kuv"), 12, SLOTS, std::nullopt));
        plain_workload(blocks);
    }
    {
        MemStore store;
        auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
        plain_workload(blocks);
        auto reopened = std::move(blocks);
        plain_workload(reopened);
    }
    EXPECT_EQ(threads_in_process(), before);
}

}  // namespace
}  // namespace vadoze::blocks_test
