// BlockRanges against a plain set of block numbers: ranges and runs added in
// random order, overlapping, nested and touching, with every number probed.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "blocks_in_file/block_ranges.h"

namespace vadoze::blocks_detail {
namespace {

// Probes every block from 0 through limit inclusive against the set; ASSERT_EQ stops at the first
// mismatch, and the streamed block number tells which one.
void expect_same(const BlockRanges& ranges, const std::set<BlockNum>& model, BlockNum limit) {
    for (BlockNum b = 0; b <= limit; ++b) ASSERT_EQ(ranges.contains(b), model.contains(b)) << "block " << b;
}

TEST(BlockRanges, HandPickedShapes) {
    struct Case {
        const char* name;
        std::vector<std::pair<BlockNum, BlockNum>> added;
    };
    const std::vector<Case> cases = {
        {"one block", {{5, 5}}},
        {"touching on either side", {{10, 12}, {13, 13}, {9, 9}}},
        {"a gap of one", {{10, 12}, {14, 15}}},
        {"nested", {{10, 20}, {12, 14}}},
        {"covering several", {{3, 4}, {7, 8}, {11, 11}, {2, 12}}},
        {"overlapping the start and the end", {{10, 15}, {8, 11}, {14, 18}}},
        {"bridging two", {{1, 3}, {7, 9}, {4, 6}}},
        {"the highest block numbers", {{0xFFFFFFFC, 0xFFFFFFFE}, {0xFFFFFFF0, 0xFFFFFFFB}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockRanges ranges;
        std::set<BlockNum> model;
        for (auto [first, last] : c.added) {
            ranges.add(first, last);
            // The counter is 64-bit so that `b <= last` still ends for a range whose last block is
            // 0xFFFFFFFF, where a 32-bit counter would wrap to 0 and loop forever.
            for (std::uint64_t b = first; b <= last; ++b) model.insert(static_cast<BlockNum>(b));
        }
        // The small cases reach at most block 20, so 0..40 covers them with untouched numbers on
        // both sides.
        expect_same(ranges, model, 40);
        // The top 32 numbers, 0xFFFFFFE0..0xFFFFFFFF, cover the high case's blocks
        // 0xFFFFFFF0..0xFFFFFFFE together with untouched 0xFFFFFFFF and the untouched numbers
        // below 0xFFFFFFF0.
        for (std::uint64_t b = 0xFFFFFFE0; b <= 0xFFFFFFFF; ++b) {
            EXPECT_EQ(ranges.contains(static_cast<BlockNum>(b)), model.contains(static_cast<BlockNum>(b))) << b;
        }
    }
}

TEST(BlockRanges, RandomRangesAndRunsMatchASet) {
    // A fixed seed makes every run draw the same rounds, so a failing round number can be
    // replayed.
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        BlockRanges ranges;
        std::set<BlockNum> model;
        for (int step = 0; step < 12; ++step) {
            if (rng() % 2 == 0) {
                const BlockNum first = rng() % 120;
                // first is 0..119 and last at most first + 7, so a range ends at 126 at the
                // latest.
                const BlockNum last = first + rng() % 8;
                ranges.add(first, last);
                for (BlockNum b = first; b <= last; ++b) model.insert(b);
            } else {
                std::vector<BlockNum> blocks;
                // Between 1 and 10 blocks in 0..129, unsorted and possibly repeated; the set drops
                // duplicates, so add_runs must as well.
                for (int i = 0, n = 1 + rng() % 10; i < n; ++i) blocks.push_back(rng() % 130);
                ranges.add_runs(blocks);
                model.insert(blocks.begin(), blocks.end());
            }
            // Checking after every step catches a mismatch at the step that caused it; 140 lies
            // above any block added.
            expect_same(ranges, model, 140);
        }
    }
}

}  // namespace
}  // namespace vadoze::blocks_detail
