#include "blocks_in_file/lru_cache.h"

#include <gtest/gtest.h>

#include "blocks_in_file/blocks_in_file_impl.h"
#include "blocks_in_file/blocks_in_file_testing.h"
#include "file_layer/testing/mem_file.h"

namespace vadoze {
namespace {

TEST(LruCache, Smoke) {
    LruCache c(2);
    std::vector<std::byte> img(4);
    c.put(1, img);
    EXPECT_TRUE(c.contains(1));
}

TEST(BlocksSmoke, CreateOpen) {
    MemStore store;
    auto b = BlocksInFile<MemFile>::create("c.kuv", 9, {28, 11}, std::nullopt);
    ASSERT_TRUE(b) << b.error().display();
    static_assert(BlockLayer<BlocksInFile<MemFile>>);
    EXPECT_EQ(store.length("c.kuv"), 526u);
}

}  // namespace
}  // namespace vadoze
