// The pyramid: depth rule, run scan, shapes and I/O shapes of plain streams,
// and the worked examples with 4096-byte blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "streams_from_blocks/pyramid_impl.h"
#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {
namespace {

TEST(L3PyramidArithmetic, DepthRuleForBothFanouts) {
    struct Case {
        std::uint64_t units;
        std::uint64_t fanout;
        std::uint32_t depth;
    };
    const std::uint64_t k = 1024;
    for (const Case c : {Case{0, k, 0}, Case{1, k, 0}, Case{2, k, 1}, Case{k, k, 1}, Case{k + 1, k, 2},
                         Case{k * k, k, 2}, Case{k * k + 1, k, 3}, Case{128, 128, 1}, Case{129, 128, 2},
                         Case{128 * 128, 128, 2}, Case{128 * 128 + 1, 128, 3},
                         // 1024^6 = 2^60 < 2^64 − 1; 1024^7 would pass 2^64 − 1 and ends the search.
                         Case{~std::uint64_t{0}, k, 7}, Case{(std::uint64_t{1} << 60) + 1, k, 7},
                         Case{std::uint64_t{1} << 60, k, 6},
                         // 128^9 = 2^63; 128^10 would pass 2^64 − 1.
                         Case{~std::uint64_t{0}, 128, 10}}) {
        SCOPED_TRACE(testing::Message() << c.units << " units, fanout " << c.fanout);
        EXPECT_EQ(pyramid_depth(c.units, c.fanout), c.depth);
    }
}

TEST(L3PyramidArithmetic, UnitsOfBytes) {
    EXPECT_EQ(data_blocks_needed(0, 4096), 0u);
    EXPECT_EQ(data_blocks_needed(1, 4096), 1u);
    EXPECT_EQ(data_blocks_needed(4096, 4096), 1u);
    EXPECT_EQ(data_blocks_needed(4097, 4096), 2u);
    EXPECT_EQ(data_blocks_needed(~std::uint64_t{0}, 4096), std::uint64_t{1} << 52);
    EXPECT_EQ(units_per_slot(128, 0), 1u);
    EXPECT_EQ(units_per_slot(128, 2), 16384u);
    EXPECT_EQ(units_per_slot(1024, 7), ~std::uint64_t{0});
}

std::vector<std::byte> index_image(std::initializer_list<BlockNum> slots) {
    std::vector<std::byte> out(4 * slots.size());
    std::size_t i = 0;
    for (BlockNum b : slots) store_u32(out.data() + 4 * i++, b);
    return out;
}

TEST(L3PyramidArithmetic, RunScan) {
    const auto image = index_image({7, 8, 9, 20, 21, SENTINEL, 22, 0xFFFFFFFEu, SENTINEL, 5});
    struct Case {
        std::uint64_t slot;
        std::uint64_t longest;
        BlockRun run;
    };
    for (const Case c : {Case{0, 10, {7, 3}},  // ends at a number that does not continue
                         Case{0, 2, {7, 2}},   // ends at the longest allowed
                         Case{1, 1, {8, 1}},
                         Case{3, 7, {20, 2}},  // a SENTINEL inside the range ends it
                         Case{6, 1, {22, 1}},
                         // 0xFFFFFFFE does not run on into 0xFFFFFFFF.
                         Case{7, 2, {0xFFFFFFFEu, 1}}}) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(ok(scan_run_from_buffer(image, c.slot, c.longest)), c.run);
    }
    EXPECT_EQ(err(scan_run_from_buffer(image, 5, 3)), io("scan_run_from_buffer: sentinel at slot 5"));
}

// An independent walk of a pyramid through uncached reads.
struct Walk {
    std::vector<BlockNum> leaves;             // in unit order
    std::vector<BlockNum> leaf_index_blocks;  // in unit order
    std::vector<BlockNum> post_order;         // every block, children first
};

void walk_into(const TestStreams& s, BlockNum block, std::uint32_t depth, Walk& w) {
    if (depth == 0) {
        w.leaves.push_back(block);
        w.post_order.push_back(block);
        return;
    }
    if (depth == 1) w.leaf_index_blocks.push_back(block);
    const std::uint64_t fanout = (std::uint64_t{1} << s.block_size_shift()) / 4;
    for (std::uint64_t slot = 0; slot < fanout; ++slot) {
        const BlockNum child = StreamsTest::slot_of(s, block, slot);
        if (child != SENTINEL) walk_into(s, child, depth - 1, w);
    }
    w.post_order.push_back(block);
}

Walk walk(const TestStreams& s, BlockNum top, std::uint32_t depth) {
    Walk w;
    walk_into(s, top, depth, w);
    return w;
}

bool is_all_ff(const std::vector<std::byte>& data) {
    return std::all_of(data.begin(), data.end(), [](std::byte b) { return b == std::byte{0xFF}; });
}

class L3PyramidShape : public StreamsTest, public testing::WithParamInterface<std::uint64_t> {};

// Reserve, write across unit and leaf-index-block boundaries, read back and
// delete, for depths 0 to 3 at 512-byte blocks (fanout 128).
TEST_P(L3PyramidShape, GrowsReadsWritesAndFreesInTheExpectedShape) {
    const std::uint64_t units = GetParam();
    const std::uint64_t bs = 512;
    const std::uint64_t fanout = 128;
    const std::uint32_t depth = pyramid_depth(units, fanout);
    TestStreams s = make(9);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    const auto n = static_cast<BlockNum>(s.blocks().total_blocks());  // the next appended block
    rec(s).clear();

    // Growth: the first leaf, the roots bottom-up, all other leaves in one
    // request, then the missing index blocks one at a time in unit order.
    ok(s.reserve(h, units * bs));
    std::uint64_t missing = 0;
    for (std::uint32_t k = 1; k < depth; ++k) missing += data_blocks_needed(units, units_per_slot(fanout, k)) - 1;
    std::vector<std::uint64_t> expected_counts{1};
    for (std::uint32_t k = 0; k < depth; ++k) expected_counts.push_back(1);
    if (units > 1) expected_counts.push_back(units - 1);
    for (std::uint64_t k = 0; k < missing; ++k) expected_counts.push_back(1);
    std::vector<std::uint64_t> counts;
    BlockNum next = n;
    for (const auto& c : rec(s).calls(BlockOp::Allocate)) {
        counts.push_back(c.length);
        for (BlockNum b : c.blocks) EXPECT_EQ(b, next++);  // appended in request order
    }
    EXPECT_EQ(counts, expected_counts);
    EXPECT_EQ(ok(s.stream_reserved(h)), units * bs);
    EXPECT_EQ(ok(s.stream_length(h)), 0u);

    ok(s.write(h, 0, std::vector<std::byte>(1)));  // size > 0, so close stores a top_block to walk from
    ok(s.close_stream(h));
    const StreamDescriptor d = stored_descriptor(s, id);
    const Walk w = walk(s, d.top_block, depth);
    ASSERT_EQ(w.leaves.size(), units);
    EXPECT_EQ(w.leaves[0], n);
    for (std::uint64_t u = 1; u < units; ++u) ASSERT_EQ(w.leaves[u], n + depth + u) << u;
    EXPECT_EQ(w.leaf_index_blocks.size(), depth == 0 ? 0 : data_blocks_needed(units, fanout));

    // Each leaf index block got its leaf slots in one write (the first one
    // also its slot 0 when it was made as a root over the first leaf).
    const auto writes = rec(s).calls(BlockOp::WriteBlock);
    for (std::size_t i = 0; i < w.leaf_index_blocks.size(); ++i) {
        const BlockNum leaf_index = w.leaf_index_blocks[i];
        std::size_t slot_writes = 0;
        for (const auto& c : writes) {
            EXPECT_EQ(c.kind, BlockCacheKind::PerThread);
            if (c.block == leaf_index && !(c.length == bs && is_all_ff(c.data))) ++slot_writes;
        }
        EXPECT_EQ(slot_writes, i == 0 ? 2u : 1u) << "leaf index block " << leaf_index;
    }

    // Writes across unit and leaf-index-block boundaries, against a model.
    const auto h2 = ok(s.open_stream(id, OpenMode::Write));
    std::vector<std::byte> model(units * bs);
    auto put = [&](std::uint64_t at, std::size_t len, std::uint64_t seed) {
        if (at >= model.size()) return;
        len = std::min<std::size_t>(len, model.size() - at);
        const auto data = pattern_bytes(len, seed);
        EXPECT_EQ(ok(s.write(h2, at, data)), len);
        std::copy(data.begin(), data.end(), model.begin() + at);
    };
    put(0, 3 * bs + 17, 1);
    put(bs - 5, 10, 2);                                // across unit 0 / 1
    put(127 * bs + 300, 2 * bs, 3);                    // across leaf index blocks 0 / 1
    put(units * bs - 700, 700, 4);                     // up to the end
    put(16383 * bs + 1, bs + 20, 5);                   // across the level-2 boundary
    rec(s).clear();
    const auto back = read_all(s, h2);
    ASSERT_EQ(back.size(), model.size());
    EXPECT_TRUE(back == model);

    // The read: each leaf index block read once, just the slots of the
    // units the read covers (all of its units, here), located with one
    // 4-byte read per level above it; one run request per run of consecutive
    // leaves, never across two leaf index blocks.
    using Range = std::pair<std::uint64_t, std::uint64_t>;  // offset, length
    std::map<BlockNum, std::vector<Range>> leaf_reads;
    std::size_t slot_reads = 0;
    for (const auto& c : rec(s).calls(BlockOp::ReadBlock)) {
        EXPECT_EQ(c.kind, BlockCacheKind::PerThread);
        if (std::find(w.leaf_index_blocks.begin(), w.leaf_index_blocks.end(), c.block) != w.leaf_index_blocks.end()) {
            leaf_reads[c.block].emplace_back(c.offset, c.length);
        } else {
            EXPECT_EQ(c.length, 4u);
            ++slot_reads;
        }
    }
    for (std::size_t i = 0; i < w.leaf_index_blocks.size(); ++i) {
        const std::uint64_t held = std::min(fanout, units - i * fanout);
        EXPECT_EQ(leaf_reads[w.leaf_index_blocks[i]], std::vector<Range>{Range(0, 4 * held)}) << i;
    }
    EXPECT_EQ(leaf_reads.size(), w.leaf_index_blocks.size());
    EXPECT_EQ(slot_reads, depth < 2 ? 0 : w.leaf_index_blocks.size() * (depth - 1));
    std::vector<std::pair<BlockNum, std::uint64_t>> runs;
    for (const auto& c : rec(s).calls(BlockOp::ReadRun)) runs.emplace_back(c.block, c.length);
    std::vector<std::pair<BlockNum, std::uint64_t>> expected_runs{{n, bs}};
    for (std::uint64_t u = 1; u < units; u = (u / fanout + 1) * fanout) {
        const std::uint64_t end = std::min(units, (u / fanout + 1) * fanout);
        expected_runs.emplace_back(n + depth + u, (end - u) * bs);
    }
    EXPECT_EQ(runs, expected_runs);
    ok(s.close_stream(h2));

    // Deletion frees the whole pyramid, post-order, in one request.
    rec(s).clear();
    ok(s.delete_stream(id));
    const auto frees = rec(s).calls(BlockOp::DeallocateMany);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].blocks, w.post_order);
    EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateOne).empty());
}

INSTANTIATE_TEST_SUITE_P(L3Depths0To3, L3PyramidShape, testing::Values(1, 2, 128, 129, 16384, 16385));

using L3PyramidExamples = StreamsTest;

std::vector<std::byte> u32_bytes(std::initializer_list<BlockNum> values) { return index_image(values); }

// The 10-byte write at 24 × 4096 + 1696 into an empty stream.
TEST_F(L3PyramidExamples, WritePastTheEndOfAnEmptyStream) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    const auto n = static_cast<BlockNum>(s.blocks().total_blocks());
    rec(s).clear();
    const std::uint64_t offset = 24 * 4096 + 1696;
    EXPECT_EQ(ok(s.write(h, offset, pattern_bytes(10, 9))), 10u);

    const auto calls = rec(s).calls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0].op, BlockOp::Allocate);  // leaf of unit 0
    EXPECT_EQ(calls[0].blocks, std::vector<BlockNum>{n});
    EXPECT_EQ(calls[1].op, BlockOp::Allocate);  // the root
    EXPECT_EQ(calls[1].blocks, std::vector<BlockNum>{n + 1});
    EXPECT_EQ(calls[2].op, BlockOp::WriteBlock);  // all SENTINEL first
    EXPECT_EQ(calls[2].block, n + 1);
    EXPECT_TRUE(calls[2].length == 4096 && is_all_ff(calls[2].data));
    EXPECT_EQ(calls[3].op, BlockOp::WriteBlock);  // slot 0 = the old root
    EXPECT_EQ(calls[3].block, n + 1);
    EXPECT_EQ(calls[3].offset, 0u);
    EXPECT_EQ(calls[3].data, u32_bytes({n}));
    EXPECT_EQ(calls[4].op, BlockOp::Allocate);  // units 1 … 24 in one request
    std::vector<BlockNum> leaves;
    for (BlockNum b = n + 2; b <= n + 25; ++b) leaves.push_back(b);
    EXPECT_EQ(calls[4].length, 24u);
    EXPECT_EQ(calls[4].blocks, leaves);
    EXPECT_EQ(calls[5].op, BlockOp::WriteBlock);  // their 24 slots in one write at slot 1
    EXPECT_EQ(calls[5].block, n + 1);
    EXPECT_EQ(calls[5].offset, 4u);
    EXPECT_EQ(calls[5].length, 96u);
    EXPECT_EQ(calls[6].op, BlockOp::ReadBlock);  // the leaf index block's slot of unit 24
    EXPECT_EQ(calls[6].block, n + 1);
    EXPECT_EQ(calls[6].offset, 4u * 24);
    EXPECT_EQ(calls[6].length, 4u);
    EXPECT_EQ(calls[7].op, BlockOp::WriteRun);  // the data
    EXPECT_EQ(calls[7].block, n + 25);
    EXPECT_EQ(calls[7].offset, 1696u);
    EXPECT_EQ(calls[7].length, 10u);
    for (std::size_t i = 2; i < 7; ++i) {
        if (calls[i].op != BlockOp::Allocate) {
            EXPECT_EQ(calls[i].kind, BlockCacheKind::PerThread);
        }
    }
    EXPECT_EQ(ok(s.stream_length(h)), offset + 10);
    EXPECT_EQ(ok(s.stream_reserved(h)), 25u * 4096);

    // Reading it all back: block n alone, then the run n + 2 … n + 25.
    rec(s).clear();
    const auto back = read_all(s, h);
    std::vector<std::byte> model(offset + 10);
    const auto data = pattern_bytes(10, 9);
    std::copy(data.begin(), data.end(), model.begin() + offset);
    EXPECT_TRUE(back == model);
    const auto runs = rec(s).calls(BlockOp::ReadRun);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].block, n);
    EXPECT_EQ(runs[0].length, 4096u);
    EXPECT_EQ(runs[1].block, n + 2);
    EXPECT_EQ(runs[1].offset, 0u);
    EXPECT_EQ(runs[1].length, offset + 10 - 4096);
    ok(s.close_stream(h));
}

// A read or write looks at the slots of the units it covers and no others:
// a small transfer of a stream with large blocks must not copy whole leaf
// index blocks. 300 units at 512-byte blocks: leaf index blocks of 128, 128
// and 44 units under a root of depth 2.
TEST_F(L3PyramidExamples, TransfersReadOnlyTheLeafSlotsTheyCover) {
    const std::uint64_t bs = 512;
    const std::uint64_t units = 300;
    TestStreams s = make(9);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    const auto model = pattern_bytes(units * bs, 3);
    ok(s.write(h, 0, model));
    ok(s.close_stream(h));
    const Walk w = walk(s, stored_descriptor(s, id).top_block, 2);
    ASSERT_EQ(w.leaf_index_blocks.size(), 3u);
    const BlockNum x0 = w.leaf_index_blocks[0], x1 = w.leaf_index_blocks[1], x2 = w.leaf_index_blocks[2];

    struct Leaf {
        BlockNum block;
        std::uint64_t first_slot;
        std::uint64_t slots;
        bool operator==(const Leaf&) const = default;
    };
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
        std::vector<Leaf> leaves;
    };
    const std::vector<Case> cases{
        {"inside one unit", 130 * bs + 7, 10, {{x1, 2, 1}}},
        {"the last byte of a unit and the first of the next", 200 * bs - 1, 2, {{x1, 71, 2}}},
        {"across two leaf index blocks", 120 * bs + 3, 15 * bs, {{x0, 120, 8}, {x1, 0, 8}}},
        {"through a whole leaf index block", 127 * bs, 130 * bs, {{x0, 127, 1}, {x1, 0, 128}, {x2, 0, 1}}},
        {"up to the end of the stream", 250 * bs + 5, 50 * bs - 5, {{x1, 122, 6}, {x2, 0, 44}}},
    };
    for (const bool writing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (writing ? ", write" : ", read"));
            const auto handle = ok(s.open_stream(id, writing ? OpenMode::Write : OpenMode::Read));
            const std::span<const std::byte> expected(model.data() + c.offset, c.length);
            rec(s).clear();
            if (writing) {
                EXPECT_EQ(ok(s.write(handle, c.offset, expected)), c.length);
            } else {
                std::vector<std::byte> got(c.length);
                EXPECT_EQ(ok(s.read(handle, c.offset, std::span<std::byte>(got))), c.length);
                EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
            }
            std::vector<Leaf> leaves;
            for (const auto& call : rec(s).calls(BlockOp::ReadBlock)) {
                if (call.block == x0 || call.block == x1 || call.block == x2) {
                    EXPECT_EQ(call.offset % 4, 0u);
                    EXPECT_EQ(call.length % 4, 0u);
                    leaves.push_back(Leaf{call.block, call.offset / 4, call.length / 4});
                }
            }
            EXPECT_EQ(leaves, c.leaves);
            ok(s.close_stream(handle));
        }
    }
    // The bytes are where they were put: the writes above wrote them again.
    const auto r = ok(s.open_stream(id, OpenMode::Read));
    EXPECT_EQ(read_all(s, r), model);
    ok(s.close_stream(r));
}

TEST_F(L3PyramidExamples, ReserveTwoUnitsThenLessThenBelowSize) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    const auto n = static_cast<BlockNum>(s.blocks().total_blocks());
    rec(s).clear();
    ok(s.reserve(h, 5000));
    std::vector<std::vector<BlockNum>> allocated;
    for (const auto& c : rec(s).calls(BlockOp::Allocate)) allocated.push_back(c.blocks);
    EXPECT_EQ(allocated, (std::vector<std::vector<BlockNum>>{{n}, {n + 1}, {n + 2}}));  // leaf, root, leaf
    EXPECT_EQ(slot_of(s, n + 1, 0), n);
    EXPECT_EQ(slot_of(s, n + 1, 1), n + 2);
    EXPECT_EQ(slot_of(s, n + 1, 2), SENTINEL);
    EXPECT_EQ(ok(s.stream_reserved(h)), 8192u);
    EXPECT_EQ(ok(s.stream_length(h)), 0u);

    rec(s).clear();
    ok(s.reserve(h, 4000));
    EXPECT_TRUE(rec(s).calls().empty());
    EXPECT_EQ(ok(s.stream_reserved(h)), 8192u);

    ok(s.write(h, 0, pattern_bytes(6000, 1)));
    rec(s).clear();
    EXPECT_EQ(err(s.reserve(h, 5999)), io("cannot reserve 5999 bytes: stream size is already 6000"));
    EXPECT_TRUE(rec(s).calls(BlockOp::Allocate).empty());
    EXPECT_EQ(ok(s.stream_reserved(h)), 8192u);
    ok(s.close_stream(h));
}

TEST_F(L3PyramidExamples, GrowthFrom1024To1025UnitsAddsALevel) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.reserve(h, 1024 * 4096));
    ok(s.write(h, 0, pattern_bytes(4096, 3)));
    ok(s.close_stream(h));
    const BlockNum old_root = stored_descriptor(s, id).top_block;
    const auto h2 = ok(s.open_stream(id, OpenMode::Write));
    const auto n = static_cast<BlockNum>(s.blocks().total_blocks());
    rec(s).clear();
    ok(s.reserve(h2, 1025 * 4096));

    std::vector<std::vector<BlockNum>> allocated;
    for (const auto& c : rec(s).calls(BlockOp::Allocate)) allocated.push_back(c.blocks);
    // Root, leaf, leaf index block.
    EXPECT_EQ(allocated, (std::vector<std::vector<BlockNum>>{{n}, {n + 1}, {n + 2}}));
    EXPECT_EQ(slot_of(s, n, 0), old_root);
    EXPECT_EQ(slot_of(s, n, 1), n + 2);
    EXPECT_EQ(slot_of(s, n, 2), SENTINEL);
    EXPECT_EQ(slot_of(s, n + 2, 0), n + 1);
    EXPECT_EQ(slot_of(s, n + 2, 1), SENTINEL);
    EXPECT_EQ(ok(s.stream_reserved(h2)), 1025u * 4096);
    // The data of unit 0 is still reached through the old root.
    std::vector<std::byte> back(4096);
    EXPECT_EQ(ok(s.read(h2, 0, back)), 4096u);
    EXPECT_EQ(back, pattern_bytes(4096, 3));
    ok(s.close_stream(h2));
    EXPECT_EQ(stored_descriptor(s, id).top_block, n);
}

TEST_F(L3PyramidExamples, DeletingADepthOnePyramidFreesLeavesThenRootInOneRequest) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(5000, 1)));
    ok(s.close_stream(h));
    const StreamDescriptor d = stored_descriptor(s, id);
    const BlockNum a = slot_of(s, d.top_block, 0);
    const BlockNum b = slot_of(s, d.top_block, 1);
    rec(s).clear();
    ok(s.delete_stream(id));
    const auto frees = rec(s).calls(BlockOp::DeallocateMany);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].blocks, (std::vector<BlockNum>{a, b, d.top_block}));
}

TEST_F(L3PyramidExamples, ClearedSlotsFailWithTheirOwnTexts) {
    TestStreams s = make(9);
    const StreamId id = ok(s.create_stream(false));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(200 * 512, 4)));  // 200 units: depth 2
    ok(s.close_stream(h));
    const StreamDescriptor d = stored_descriptor(s, id);
    const BlockNum second_leaf_index = slot_of(s, d.top_block, 1);

    // A cleared leaf slot inside the stream.
    set_slot(s, second_leaf_index, 5, SENTINEL);
    h = ok(s.open_stream(id, OpenMode::Read));
    std::vector<std::byte> buf(512);
    EXPECT_EQ(err(s.read(h, 133 * 512, buf)), io("scan_run_from_buffer: sentinel at slot 5"));
    EXPECT_EQ(ok(s.read(h, 134 * 512, buf)), 512u);  // the next unit still reads
    ok(s.close_stream(h));

    // A cleared slot higher up.
    set_slot(s, d.top_block, 1, SENTINEL);
    h = ok(s.open_stream(id, OpenMode::Read));
    EXPECT_EQ(err(s.read(h, 130 * 512, buf)), io("navigate_to_leaf: invalid block at depth 1, slot 1"));
    EXPECT_EQ(ok(s.read(h, 0, buf)), 512u);
    ok(s.close_stream(h));
}

TEST_F(L3PyramidExamples, ReadsStopAtSizeAndEmptyWritesChangeNothing) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    const auto data = pattern_bytes(1000, 5);
    ok(s.write(h, 0, data));
    std::vector<std::byte> buf(5000);
    EXPECT_EQ(ok(s.read(h, 1000, buf)), 0u);
    EXPECT_EQ(ok(s.read(h, 5000, buf)), 0u);
    EXPECT_EQ(ok(s.read(h, 400, buf)), 600u);
    EXPECT_TRUE(std::equal(data.begin() + 400, data.end(), buf.begin()));
    EXPECT_EQ(ok(s.read(h, 0, std::span<std::byte>())), 0u);

    rec(s).clear();
    EXPECT_EQ(ok(s.write(h, 1 << 20, std::span<const std::byte>())), 0u);
    EXPECT_TRUE(rec(s).calls().empty());
    EXPECT_EQ(ok(s.stream_length(h)), 1000u);
    EXPECT_EQ(ok(s.stream_reserved(h)), 4096u);
    ok(s.close_stream(h));
}

}  // namespace
}  // namespace vadoze
