// The least-recently-used block cache on its own: recency with and without
// touching, replacement, eviction order, removal, and buffer reuse.
#include "blocks_in_file/lru_cache.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "file_layer/testing/test_bytes.h"

namespace vadoze {
namespace {

using Keys = std::vector<BlockNum>;

// Each image is 16 bytes of one fill value, so a test can check an entry's contents by comparing
// it with the image of the same fill.
LruCache::Image image_of(std::uint8_t fill) { return LruCache::Image(16, std::byte{fill}); }

// The image is passed as an lvalue because put hands a displaced buffer back through its argument,
// which the buffer-reuse test relies on.
void put(LruCache& c, BlockNum key, std::uint8_t fill) {
    auto image = image_of(fill);
    c.put(key, image);
}

TEST(BlocksLruCache, GetTouchesRecencyAndPeekDoesNot) {
    LruCache c(3);
    put(c, 1, 1);
    put(c, 2, 2);
    put(c, 3, 3);
    // keys_by_recency lists keys most recent first, so three puts into a cache of capacity 3 give
    // {3, 2, 1}.
    EXPECT_EQ(c.keys_by_recency(), (Keys{3, 2, 1}));
    // peek finds the entry but leaves the order as it was, which the next line checks.
    ASSERT_NE(c.peek(1), nullptr);
    EXPECT_EQ(c.keys_by_recency(), (Keys{3, 2, 1}));
    // get moves key 1 to the front, giving {1, 3, 2}. The second get on the following line keeps 1
    // at the front.
    ASSERT_NE(c.get(1), nullptr);
    EXPECT_EQ(*c.get(1), image_of(1));
    EXPECT_EQ(c.keys_by_recency(), (Keys{1, 3, 2}));
    // A miss gives nullptr from both get and peek and does not reorder anything, so 2 is still the
    // least recent when 4 arrives.
    EXPECT_EQ(c.get(9), nullptr);
    EXPECT_EQ(c.peek(9), nullptr);
    // A full cache drops its least recently used entry: 2.
    put(c, 4, 4);
    EXPECT_EQ(c.keys_by_recency(), (Keys{4, 1, 3}));
    EXPECT_FALSE(c.contains(2));
    EXPECT_EQ(c.size(), 3u);
}

TEST(BlocksLruCache, PutReplacesAndMakesMostRecent) {
    LruCache c(2);
    put(c, 1, 1);
    put(c, 2, 2);
    // Putting an existing key replaces its image and makes it most recent without growing the
    // size. Key 3 therefore evicts 2, not 1.
    put(c, 1, 9);
    EXPECT_EQ(c.keys_by_recency(), (Keys{1, 2}));
    EXPECT_EQ(*c.peek(1), image_of(9));
    EXPECT_EQ(c.size(), 2u);
    put(c, 3, 3);
    EXPECT_EQ(c.keys_by_recency(), (Keys{3, 1}));
}

TEST(BlocksLruCache, RemoveAndClear) {
    LruCache c(4);
    for (BlockNum k = 1; k <= 4; ++k) put(c, k, static_cast<std::uint8_t>(k));
    // remove reports whether the key was present, so a second removal of 2 returns false.
    EXPECT_TRUE(c.remove(2));
    EXPECT_FALSE(c.remove(2));
    EXPECT_EQ(c.keys_by_recency(), (Keys{4, 3, 1}));
    // The odd keys 3 and 1 go, leaving only 4.
    c.remove_if([](BlockNum k) { return k % 2 == 1; });
    EXPECT_EQ(c.keys_by_recency(), (Keys{4}));
    put(c, 5, 5);
    put(c, 6, 6);
    put(c, 7, 7);
    put(c, 8, 8);  // full again: 4 goes
    EXPECT_EQ(c.keys_by_recency(), (Keys{8, 7, 6, 5}));
    c.clear();
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.keys_by_recency(), Keys{});
    put(c, 1, 1);
    EXPECT_EQ(*c.get(1), image_of(1));
}

TEST(BlocksLruCache, DisplacedBuffersComeBackForReuse) {
    LruCache c(1);
    auto first = image_of(1);
    const std::byte* first_data = first.data();
    c.put(1, first);
    // With nothing displaced, put leaves its argument empty.
    EXPECT_TRUE(first.empty());  // nothing was displaced

    // Replacing hands back the old image's buffer.
    auto second = image_of(2);
    c.put(1, second);
    EXPECT_EQ(second.data(), first_data);

    // Evicting the least recently used entry hands back its buffer too.
    auto third = image_of(3);
    const std::byte* third_data = third.data();
    // The held pointer is taken before the put, because the put evicts key 1 and its buffer then
    // moves into third.
    const std::byte* held = c.peek(1)->data();
    c.put(2, third);
    EXPECT_EQ(third.data(), held);
    EXPECT_EQ(c.peek(2)->data(), third_data);

    // A removed entry's buffer is kept and handed out by the next put.
    c.remove(2);
    auto fourth = image_of(4);
    c.put(3, fourth);
    EXPECT_EQ(fourth.data(), third_data);
}

TEST(BlocksLruCache, ManyEntriesStayConsistent) {
    LruCache c(64);
    // The vector mirrors the cache's expected order, which is checked after every step.
    std::vector<BlockNum> model;  // most recent first
    std::uint64_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Keys range over 150 values against a capacity of 64, so puts both hit and evict, and
        // gets and removes often miss.
        const auto key = static_cast<BlockNum>((x >> 33) % 150);
        switch ((x >> 20) % 4) {
            case 0:
            case 1: {
                put(c, key, static_cast<std::uint8_t>(key));
                std::erase(model, key);
                model.insert(model.begin(), key);
                // This mirrors eviction by dropping the least recent key once the capacity is
                // exceeded.
                if (model.size() > 64) model.pop_back();
                break;
            }
            case 2:
                // Only a hit changes recency, matching the miss check in the first test.
                if (c.get(key) != nullptr) {
                    std::erase(model, key);
                    model.insert(model.begin(), key);
                }
                break;
            case 3:
                // std::erase returns the number of elements removed, so the expected result is
                // true exactly when the model held the key.
                EXPECT_EQ(c.remove(key), std::erase(model, key) == 1);
                break;
        }
        ASSERT_EQ(c.keys_by_recency(), model) << "step " << i;
    }
}

}  // namespace
}  // namespace vadoze
