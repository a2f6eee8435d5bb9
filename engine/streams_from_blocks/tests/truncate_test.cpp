// Truncation of plain and compressed streams: what is freed (seen through the
// next allocations), the shape left behind, the order of the work, the bytes
// that stay and come back, and the refusals of damaged trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {
namespace {

using L3Truncate = StreamsTest;

// Where each block of a pyramid hangs: its parent index block and slot (the
// root and a redirector's data blocks have no slot: parent SENTINEL).
struct TreeBlock {
    BlockNum parent;
    std::uint64_t slot;
    std::uint32_t level;  // 0 for leaves and data blocks
};

void map_tree(const TestStreams& s, BlockNum block, std::uint32_t depth, bool compressed, BlockNum parent,
              std::uint64_t slot, std::map<BlockNum, TreeBlock>& out) {
    out[block] = TreeBlock{parent, slot, depth};
    if (depth == 0) {
        if (compressed) {
            for (BlockNum b : StreamsTest::redirector(s, block).blocks) out[b] = TreeBlock{SENTINEL, 0, 0};
        }
        return;
    }
    const std::uint64_t fanout = StreamsTest::block_size(s) / 4;
    for (std::uint64_t i = 0; i < fanout; ++i) {
        const BlockNum child = StreamsTest::slot_of(s, block, i);
        if (child != SENTINEL) map_tree(s, child, depth - 1, compressed, block, i, out);
    }
}

std::map<BlockNum, TreeBlock> tree_of(const TestStreams& s, const StreamDescriptor& d, std::uint64_t unit) {
    std::map<BlockNum, TreeBlock> out;
    if (d.top_block == 0) return out;
    const std::uint64_t units = data_blocks_needed(std::max(d.size, d.reserved), unit);
    map_tree(s, d.top_block, pyramid_depth(units, StreamsTest::block_size(s) / 4), d.is_compressed(), SENTINEL, 0,
             out);
    return out;
}

std::uint32_t depth_of(const TestStreams& s, const StreamDescriptor& d, std::uint64_t unit) {
    return pyramid_depth(data_blocks_needed(std::max(d.size, d.reserved), unit), StreamsTest::block_size(s) / 4);
}

struct Case {
    const char* name;
    std::uint8_t shift;
    std::uint64_t written;   // bytes written from offset 0 (in pieces)
    std::uint64_t reserved;  // then reserved to this many bytes (0: nothing)
    std::uint64_t to;        // the new length
    std::uint32_t depth_before;
    std::uint32_t depth_after;
};

// The same table for both kinds; the cblock is one block, so both count the
// same units. A few units are written and the rest reserved, which keeps the
// big cases cheap.
class L3TruncateTable : public StreamsTest, public testing::WithParamInterface<bool> {};

TEST_P(L3TruncateTable, FreesExactlyWhatLiesPastTheNewEnd) {
    const bool compressed = GetParam();
    constexpr std::uint64_t U = 512;  // unit with 512-byte blocks
    const std::uint64_t BIG = 128 * 128 + 1;
    const std::vector<Case> cases{
        {"to 0", 9, 300 * U, 0, 0, 2, 0},
        {"to the size", 9, 5 * U + 100, 0, 5 * U + 100, 1, 1},
        {"beyond the size keeps the reservation", 9, 5 * U + 100, 20 * U, 10 * U, 1, 1},
        {"an empty stream keeps its reservation", 9, 0, 7 * U, 0, 1, 1},
        {"inside the boundary unit", 9, 10 * U, 0, 5 * U + 100, 1, 1},
        {"at a unit boundary", 9, 10 * U, 0, 5 * U, 1, 1},
        {"emptied leaf index blocks, depth 2 to 1", 9, 300 * U, 0, 100 * U, 2, 1},
        {"depth 3 to 1", 9, 200 * U, BIG * U, 100 * U, 3, 1},
        {"depth 1 to 0", 9, 10 * U, 0, 100, 1, 0},
        {"depth 2 to 0, two roots dropped", 9, 200 * U, 0, 1, 2, 0},
        {"4096-byte blocks, 10000 bytes in 10 units to 5000", 12, 10000, 10 * 4096, 5000, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t unit = std::uint64_t{1} << c.shift;
        TestStreams s = make(c.shift, c.shift);
        const StreamId id = ok(s.create_stream(compressed));
        auto h = ok(s.open_stream(id, OpenMode::Write));
        StreamModel model(unit, compressed);
        // A few units written at the start, one at the end of what is written.
        const auto data = pattern_bytes(c.written, 7);
        const std::uint64_t head = std::min<std::uint64_t>(c.written, 3 * unit + 17);
        ok(s.write(h, 0, std::span(data).first(head)));
        model.write(0, std::span(data).first(head));
        if (c.written > head) {
            const std::uint64_t last = std::max(head, c.written - unit / 2);
            ok(s.write(h, last, std::span(data).subspan(last)));
            model.write(last, std::span(data).subspan(last));
        }
        if (c.reserved != 0) {
            ok(s.reserve(h, c.reserved));
            model.reserve(c.reserved);
        }
        ok(s.close_stream(h));
        const StreamDescriptor before = stored_descriptor(s, id);
        ASSERT_EQ(depth_of(s, before, unit), c.depth_before);
        const auto old_tree = tree_of(s, before, unit);

        h = ok(s.open_stream(id, OpenMode::Write));
        rec(s).clear();
        ok(s.truncate(h, c.to));
        model.truncate(c.to);
        const StreamDescriptor after = ok(s.working_descriptor(h));
        EXPECT_EQ(after.size, model.size());
        EXPECT_EQ(after.reserved, model.reserved());
        if (c.to == 0 && model.reserved() == 0) {
            EXPECT_EQ(after, (StreamDescriptor{0, 0, 0, before.compressed}));
        }
        EXPECT_EQ(depth_of(s, after, unit), c.depth_after);
        const auto new_tree = tree_of(s, after, unit);
        std::vector<BlockNum> freed;
        for (const auto& [b, where] : old_tree) {
            if (!new_tree.contains(b)) freed.push_back(b);
        }
        for (const auto& [b, where] : new_tree) EXPECT_TRUE(old_tree.contains(b)) << "new block " << b;

        // One free call per unit past the new end (one in all for length 0),
        // one per emptied index block and dropped root.
        const auto many = rec(s).calls(BlockOp::DeallocateMany);
        const auto one = rec(s).calls(BlockOp::DeallocateOne);
        const std::uint64_t old_units = data_blocks_needed(std::max(before.size, before.reserved), unit);
        const std::uint64_t new_units = data_blocks_needed(std::max(after.size, after.reserved), unit);
        if (c.to == 0 && before.size > 0) {
            ASSERT_EQ(many.size(), 1u);
            EXPECT_TRUE(one.empty());
        } else {
            EXPECT_EQ(many.size(), old_units - new_units);
            std::size_t index_blocks = 0;
            for (const auto& [b, where] : old_tree) {
                if (where.level > 0 && !new_tree.contains(b)) ++index_blocks;
            }
            EXPECT_EQ(one.size(), index_blocks);
        }
        // The freed blocks are the free list now: the next allocation hands
        // them out, and the one after that appends.
        EXPECT_EQ(ok(s.blocks().inner().allocate_blocks(static_cast<std::uint32_t>(freed.size()))), freed);
        const std::uint64_t total = s.blocks().total_blocks();
        EXPECT_EQ(ok(s.blocks().inner().allocate_blocks(1)), std::vector<BlockNum>{static_cast<BlockNum>(total)});
        std::vector<BlockNum> appended{static_cast<BlockNum>(total)};
        ok(s.blocks().inner().deallocate_blocks(appended));

        // The bytes below the new end are intact; those of the boundary unit
        // past it come back when the stream grows again.
        EXPECT_TRUE(model.matches(read_all(s, h)));
        if (c.to % unit != 0 && c.to < before.size) {
            const auto probe = pattern_bytes(3, 99);
            const std::uint64_t at = std::min(c.to + 50, data_blocks_needed(c.to, unit) * unit - 3);
            ok(s.write(h, at, probe));
            model.write(at, probe);
            EXPECT_TRUE(model.matches(read_all(s, h)));
        }
        ok(s.close_stream(h));
        const auto problems = ok(s.verify(std::vector<StreamId>{id}));
        // Allocated above and not handed to any stream.
        std::vector<std::string> expected;
        for (BlockNum b : freed) {
            expected.push_back(format("L2: block {} is orphaned (not claimed by any stream, not on free list)", b));
        }
        EXPECT_EQ(problems, expected);
        store_.remove(CONTAINER);
    }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, L3TruncateTable, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "compressed" : "plain"; });

// Per unit: the leaf's slot is cleared before the leaf (and its data blocks)
// are freed; an emptied index block's slot in its parent before the block.
// The roots a lowering drops are freed only after the new descriptor is in
// the table.
TEST_F(L3Truncate, NoBlockIsFreedWhileSomethingStillNamesIt) {
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        TestStreams s = make(9, 9);
        const StreamId id = ok(s.create_stream(compressed));
        auto h = ok(s.open_stream(id, OpenMode::Write));
        ok(s.write(h, 0, pattern_bytes(20 * 512, 1)));
        ok(s.reserve(h, 300 * 512));
        ok(s.close_stream(h));
        const StreamDescriptor before = stored_descriptor(s, id);
        const auto tree = tree_of(s, before, 512);
        h = ok(s.open_stream(id, OpenMode::Write));
        rec(s).clear();
        ok(s.truncate(h, 100));  // depth 2 to 0
        const StreamDescriptor after = ok(s.working_descriptor(h));
        // Written through to the table, since the roots it drops were named there.
        EXPECT_EQ(stored_descriptor(s, id), after);

        std::set<std::pair<BlockNum, std::uint64_t>> cleared;
        bool table_written = false;
        std::set<BlockNum> freed;
        for (const auto& c : rec(s).calls()) {
            if (c.op == BlockOp::WriteBlock && c.length == 4 && c.data == byte_list({0xFF, 0xFF, 0xFF, 0xFF})) {
                cleared.insert({c.block, c.offset / 4});
            }
            if (c.op == BlockOp::WriteAdminSlot) table_written = true;
            std::vector<BlockNum> now;
            if (c.op == BlockOp::DeallocateOne) now.push_back(c.block);
            if (c.op == BlockOp::DeallocateMany) now = c.blocks;
            for (BlockNum b : now) {
                const TreeBlock& where = tree.at(b);
                if (where.parent == SENTINEL && where.level > 0) {
                    EXPECT_TRUE(table_written) << "root " << b << " freed before the table names its successor";
                } else if (where.parent != SENTINEL && !freed.contains(where.parent)) {
                    EXPECT_TRUE(cleared.contains({where.parent, where.slot})) << "block " << b;
                }
                freed.insert(b);
            }
        }
        EXPECT_EQ(freed.size(), tree.size() - 1 - (compressed ? redirector(s, after.top_block).blocks.size() : 0));
        ok(s.close_stream(h));
        EXPECT_EQ(ok(s.verify(std::vector<StreamId>{id})), std::vector<std::string>{});
        store_.remove(CONTAINER);
    }
}

// The emptiness check after each freed unit reads from the last slot down
// and stops at the first one in use, so a leaf index block whose units are
// freed in ascending order costs one read per unit, plus one full scan when
// its last unit goes.
TEST_F(L3Truncate, TheEmptinessCheckReadsFromTheLastSlotDown) {
    TestStreams s = make(9);
    const StreamId id = ok(s.create_stream(false));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(300 * 512, 1)));  // depth 2
    const BlockNum x1 = slot_of(s, ok(s.working_descriptor(h)).top_block, 1);  // units 128 … 255
    rec(s).clear();
    ok(s.truncate(h, 100 * 512));
    std::size_t reads = 0;
    for (const auto& c : rec(s).calls(BlockOp::ReadBlock)) {
        if (c.block == x1) ++reads;
    }
    // 128 leaf slots, 127 checks that stop at slot 127, one scan of all 128.
    EXPECT_EQ(reads, 128u + 127 + 128);
    ok(s.close_stream(h));
}

// Part of the tree missing (a damaged or half-truncated stream): SENTINEL
// slots mean nothing to free, and one high up skips every unit below it.
TEST_F(L3Truncate, SentinelSlotsAreSkipped) {
    TestStreams s = make(9);
    const StreamId id = ok(s.create_stream(false));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(512, 1)));
    ok(s.write(h, (128 * 128 + 1) * 512 - 1, pattern_bytes(1, 2)));  // depth 3
    ok(s.close_stream(h));
    const StreamDescriptor d = stored_descriptor(s, id);
    // Cut off the leaf index block of units 128 … 255 (slot 1 of the level-2
    // block under root slot 0) and the leaf of unit 300; their blocks leak.
    const BlockNum level2 = slot_of(s, d.top_block, 0);
    set_slot(s, level2, 1, SENTINEL);
    const BlockNum leaf_index2 = slot_of(s, level2, 2);
    set_slot(s, leaf_index2, 300 - 256, SENTINEL);
    h = ok(s.open_stream(id, OpenMode::Write));
    rec(s).clear();
    ok(s.truncate(h, 100 * 512));
    // Units 100 … 16384 but the 128 cut off and unit 300 are freed, one call each.
    EXPECT_EQ(rec(s).calls(BlockOp::DeallocateMany).size(), 128u * 128 + 1 - 100 - 128 - 1);
    // The SENTINEL in the level-2 block was read once on the way down for all
    // 128 units below it, and once more when the emptiness check of that
    // block came down past it.
    std::size_t cut_reads = 0;
    for (const auto& c : rec(s).calls(BlockOp::ReadBlock)) {
        if (c.block == level2 && c.offset == 4) ++cut_reads;
    }
    EXPECT_EQ(cut_reads, 2u);
    EXPECT_EQ(ok(s.working_descriptor(h)).reserved, 100u * 512);
    ok(s.close_stream(h));
}

// Damage the unit loop could otherwise spend a very long time on, and the
// freeing walk of truncation to 0.
TEST_F(L3Truncate, DamagedDescriptorsAndTreesAreRefusedBeforeAnythingIsFreed) {
    TestStreams s = make(9);
    const StreamId id = ok(s.create_stream(false));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(3 * 512, 1)));
    ok(s.close_stream(h));
    const StreamDescriptor good = stored_descriptor(s, id);
    const std::uint64_t total = s.blocks().total_blocks();

    // More units than the container has blocks.
    StreamDescriptor huge = good;
    huge.reserved = total * 512;
    store_descriptor(s, id, huge);
    h = ok(s.open_stream(id, OpenMode::Write));
    rec(s).clear();
    for (const std::uint64_t to : {std::uint64_t{0}, std::uint64_t{100}}) {
        EXPECT_EQ(err(s.truncate(h, to)),
                  io(format("corrupt descriptor: {} units but the container has {} blocks", total, total)));
    }
    EXPECT_TRUE(rec(s).calls().empty());
    ok(s.close_stream(h));

    // A leaf listed twice: truncation to 0 collects first and frees nothing.
    store_descriptor(s, id, good);
    const BlockNum leaf0 = slot_of(s, good.top_block, 0);
    const BlockNum leaf2 = slot_of(s, good.top_block, 2);
    set_slot(s, good.top_block, 2, leaf0);
    h = ok(s.open_stream(id, OpenMode::Write));
    rec(s).clear();
    EXPECT_EQ(err(s.truncate(h, 0)), io(format("corrupt pyramid: block {} is referenced twice", leaf0)));
    EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateMany).empty());
    EXPECT_EQ(ok(s.working_descriptor(h)), good);
    ok(s.close_stream(h));

    set_slot(s, good.top_block, 2, leaf2);
}

// The same leaf in slots 1 and 2, truncation to one unit: the unit loop
// frees it for unit 1 and refuses it for unit 2, so it reaches the free list
// once and no later allocation can hand it to two streams.
TEST_F(L3Truncate, ALeafNamedTwiceReachesTheFreeListOnce) {
    TestStreams s = make(9);
    const StreamId id = ok(s.create_stream(false));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(3 * 512, 1)));
    ok(s.close_stream(h));
    const StreamDescriptor d = stored_descriptor(s, id);
    const BlockNum leaf1 = slot_of(s, d.top_block, 1);
    set_slot(s, d.top_block, 2, leaf1);
    h = ok(s.open_stream(id, OpenMode::Write));
    rec(s).clear();
    EXPECT_EQ(err(s.truncate(h, 100)), io(format("corrupt pyramid: block {} is referenced twice", leaf1)));
    std::size_t frees = 0;
    for (const auto& c : rec(s).calls(BlockOp::DeallocateMany)) {
        for (const BlockNum b : c.blocks) frees += b == leaf1 ? 1 : 0;
    }
    EXPECT_EQ(frees, 1u);
    EXPECT_EQ(slot_of(s, d.top_block, 2), leaf1);  // the refused slot is left as it was
    ok(s.close_stream(h));
}

// 1000 bytes truncated to 100, then written at 200.
TEST_F(L3Truncate, TheBoundaryUnitKeepsItsBytes) {
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        TestStreams s = make(12, 15);
        const StreamId id = ok(s.create_stream(compressed));
        const auto h = ok(s.open_stream(id, OpenMode::Write));
        const auto data = pattern_bytes(1000, 1);
        ok(s.write(h, 0, data));
        ok(s.truncate(h, 100));
        EXPECT_EQ(ok(s.stream_length(h)), 100u);
        EXPECT_EQ(ok(s.write(h, 200, pattern_bytes(5, 2))), 5u);
        const auto back = read_all(s, h);
        ASSERT_EQ(back.size(), 205u);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + 200, data.begin()));
        // Past the old end of a compressed cblock's stored bytes: zeros.
        ok(s.truncate(h, 100));
        ok(s.write(h, 1500, pattern_bytes(1, 3)));
        const auto again = read_all(s, h);
        EXPECT_TRUE(std::equal(again.begin(), again.begin() + 200, data.begin()));
        if (compressed) {
            EXPECT_TRUE(std::all_of(again.begin() + 205, again.begin() + 1500, [](std::byte b) { return b == std::byte{0}; }));
        } else {
            EXPECT_TRUE(std::equal(again.begin() + 205, again.begin() + 1000, data.begin() + 205));
        }
        ok(s.close_stream(h));
        store_.remove(CONTAINER);
    }
}

}  // namespace
}  // namespace vadoze
