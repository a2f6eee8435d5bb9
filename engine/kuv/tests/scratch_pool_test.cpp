// The edits' buffer pool: which spare a need gets, and what it keeps.
#include "kuv/scratch_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace vadoze {
namespace {

constexpr std::size_t KEEP = ScratchPool::KEEP_ALWAYS;

// A buffer of at least `n` bytes, given to the pool; returns its address.
std::byte* give_sized(ScratchPool& pool, std::size_t n,
                      std::size_t keep_at_most = std::numeric_limits<std::size_t>::max()) {
    ScratchBytes b;
    std::byte* at = b.get(n).data();
    pool.give(std::move(b), keep_at_most);
    return at;
}

TEST(ScratchBytesTest, GrowsByHalfWithoutMovingWhenItFits) {
    ScratchBytes b;
    EXPECT_EQ(b.capacity(), 0u);
    const auto first = b.get(1000);
    EXPECT_EQ(first.size(), 1000u);
    EXPECT_EQ(b.capacity(), 1500u);
    // Up to the capacity the same bytes come back.
    EXPECT_EQ(b.get(1500).data(), first.data());
    EXPECT_EQ(b.get(10).data(), first.data());
    EXPECT_EQ(b.capacity(), 1500u);
    b.get(1501);
    EXPECT_EQ(b.capacity(), 2251u);
    // A buffer moved from is empty, so it never hands out bytes it lost.
    ScratchBytes c = std::move(b);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_EQ(c.capacity(), 2251u);
}

TEST(ScratchPoolTest, ANeedGetsTheSmallestSpareThatFits) {
    struct Case {
        const char* label;
        std::vector<std::size_t> spares;  // sizes asked of the spares given
        std::size_t need;
        int expected;  // index into spares, or -1 for a new empty buffer
    };
    const Case cases[] = {
        {"the smallest that holds the need", {100, 10000, 1000}, 500, 2},
        {"an exact fit", {100, 1000}, 1500, 1},  // 1000 asked: 1500 held
        {"none holds it: a new one", {100, 1000}, 5000, -1},
        {"a small spare serves any smaller need", {KEEP / 2}, 1, 0},
        {"a large spare serves a need up to four times smaller", {4 * KEEP}, 6 * KEEP / 4, 0},
        {"a large spare is kept from a smaller need", {4 * KEEP}, 6 * KEEP / 4 - 1, -1},
        {"... which gets a fitting smaller spare", {4 * KEEP, 1000}, 600, 1},
        {"an empty pool", {}, 10, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchPool pool;
        std::vector<std::byte*> at;
        for (std::size_t n : c.spares) at.push_back(give_sized(pool, n));
        ScratchBytes got = pool.take(c.need);
        if (c.expected < 0) {
            EXPECT_EQ(got.capacity(), 0u);
        } else {
            EXPECT_EQ(got.get(c.need).data(), at[static_cast<std::size_t>(c.expected)]);
        }
        // What was taken is no longer counted as kept.
        std::size_t kept = 0;
        for (std::size_t n : c.spares) kept += n + n / 2;
        EXPECT_EQ(pool.retained_bytes(), kept - got.capacity());
    }
}

TEST(ScratchPoolTest, LargeSparesGoWhenIdleSmallOnesStay) {
    ScratchPool pool;
    give_sized(pool, KEEP);      // held: 1.5 * KEEP, large
    give_sized(pool, KEEP / 2);  // held: 0.75 * KEEP, small
    const std::size_t both = KEEP + KEEP / 2 + KEEP / 2 + KEEP / 4;
    EXPECT_EQ(pool.retained_bytes(), both);
    // Small needs come and go; the large spare stays unused. With the small
    // one's first return, IDLE_RETURNS - 1 returns pass it and it stays.
    for (std::uint64_t i = 0; i < ScratchPool::IDLE_RETURNS - 2; ++i) {
        ScratchBytes b = pool.take(100);
        ASSERT_EQ(b.capacity(), KEEP / 2 + KEEP / 4);
        pool.give(std::move(b));
    }
    EXPECT_EQ(pool.retained_bytes(), both);
    pool.give(pool.take(100));  // the IDLE_RETURNS-th
    EXPECT_EQ(pool.retained_bytes(), KEEP / 2 + KEEP / 4);
    // A large buffer in use is not idle: it stays however many returns pass.
    give_sized(pool, 2 * KEEP);
    for (std::uint64_t i = 0; i < 3 * ScratchPool::IDLE_RETURNS; ++i) pool.give(pool.take(2 * KEEP));
    EXPECT_EQ(pool.retained_bytes(), KEEP / 2 + KEEP / 4 + 3 * KEEP);
}

TEST(ScratchPoolTest, AReturnFreesEveryBufferAboveItsBound) {
    ScratchPool pool;
    // Held sizes: 3 * KEEP and 1.5 * KEEP, both kept under a bound of 4 * KEEP.
    ScratchBytes big, mid;
    big.get(2 * KEEP);
    mid.get(KEEP);
    pool.give(std::move(big), 4 * KEEP);
    pool.give(std::move(mid), 4 * KEEP);
    EXPECT_EQ(pool.retained_bytes(), 3 * KEEP + KEEP + KEEP / 2);
    // A buffer above its own bound is freed, not kept; it still counts as
    // the largest given.
    ScratchBytes huge;
    huge.get(4 * KEEP);
    pool.give(std::move(huge), 4 * KEEP);
    EXPECT_EQ(pool.retained_bytes(), 3 * KEEP + KEEP + KEEP / 2);
    EXPECT_EQ(pool.largest_given(), 6 * KEEP);
    // A smaller bound at a later return frees the spares above it, whatever
    // their age; one of at most KEEP_ALWAYS bytes stays under any bound.
    give_sized(pool, KEEP / 2, 2 * KEEP);
    EXPECT_EQ(pool.retained_bytes(), KEEP + KEEP / 2 + KEEP / 2 + KEEP / 4);
    give_sized(pool, 100, 1);
    EXPECT_EQ(pool.retained_bytes(), KEEP / 2 + KEEP / 4 + 150);
}

TEST(ScratchPoolTest, KeepsAtMostSparesDroppingTheLeastRecent) {
    ScratchPool pool;
    // Held sizes 1500, 3000, ... in the order given.
    for (std::size_t i = 1; i <= ScratchPool::SPARES; ++i) give_sized(pool, 1000 * i);
    std::size_t all = 0;
    for (std::size_t i = 1; i <= ScratchPool::SPARES; ++i) all += 1500 * i;
    EXPECT_EQ(pool.retained_bytes(), all);
    // One more: the first given (1500 bytes held) goes.
    give_sized(pool, 100);
    EXPECT_EQ(pool.retained_bytes(), all - 1500 + 150);
    EXPECT_EQ(pool.take(1000).capacity(), 3000u);
}

}  // namespace
}  // namespace vadoze
