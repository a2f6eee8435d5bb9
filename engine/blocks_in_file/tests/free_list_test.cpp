// Allocation and freeing: the exact lists, trunk bytes and writes of the free
// list's sequences; damaged free lists refused before anything is written;
// and fault injection on every layer-1 call of an allocation and a free.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <set>

#include "blocks_test_util.h"

namespace vadoze::blocks_test {
namespace {

using Kind = KuvError::Kind;
using List = std::vector<BlockNum>;

Result<void> drop_value(Result<List> r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

List range(BlockNum from, BlockNum to, BlockNum step = 1) {
    List out;
    for (BlockNum b = from; b <= to; b += step) out.push_back(b);
    return out;
}

struct Patch {
    BlockNum block;
    std::vector<std::byte> bytes;
};

std::vector<std::byte> trunk512(BlockNum next, const std::vector<TrunkSlot>& slots) {
    return trunk_bytes(512, next, slots);
}

// A plain store at "c.kuv" with shift 9 and `owned` blocks handed out
// (total_blocks owned + 1), whose free list is then replaced on disk: block 0
// names `head`, and the patches overwrite whole blocks.
RawPlain damaged_store(std::uint32_t owned, BlockNum head, const std::vector<Patch>& patches,
                       const std::function<void(const MemBlocks&)>& before_damage = {}) {
    {
        auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
        must(blocks.allocate_blocks(owned));
        if (before_damage) before_damage(blocks);
    }
    RawPlain raw{"c.kuv", 14, 512};
    raw.set_head(head);
    for (const Patch& p : patches) raw.put_block(p.block, p.bytes);
    return raw;
}

struct Script {
    MemStore store;
    ProbeRegistry probes;
    static constexpr std::size_t BS = 4096;
    RawPlain raw{"c.kuv", 14, BS};
    ProbeBlocks blocks = must(ProbeBlocks::create("c.kuv", 12, SLOTS, std::nullopt));
    std::vector<std::uint64_t> write_offsets;

    Script() {
        control().hook(Trigger::every(FileOp::Write), [this](const FileCall& c) { write_offsets.push_back(c.offset); });
    }
    ProbeControl& control() { return probes.control("c.kuv"); }
    void reset() {
        control().reset_counts();
        write_offsets.clear();
    }
    void expect_head(BlockNum head) {
        EXPECT_EQ(Inspect::free_list_head(blocks), head);
        EXPECT_EQ(raw.head(), head);
    }
    void expect_trunk(BlockNum t, BlockNum next, const std::vector<TrunkSlot>& slots) {
        EXPECT_EQ(raw.block(t), trunk_bytes(BS, next, slots)) << "trunk " << t;
    }
    std::vector<std::uint64_t> offsets(std::initializer_list<BlockNum> list) {
        std::vector<std::uint64_t> out;
        for (BlockNum b : list) out.push_back(raw.base(b));
        return out;
    }
};

TEST(BlocksFreeList, EachAllocateAndFreeStepReadsAndWritesItsBlocksInOrder) {
    Script s;
    constexpr TrunkSlot EMPTY{SENTINEL, 0};

    // Nothing to do: nothing read or written, not even block 0.
    s.reset();
    EXPECT_EQ(must(s.blocks.allocate_blocks(0)), List{});
    EXPECT_EQ(s.control().calls(), 0u);

    // A fresh store appends: only the length changes and block 0 is written.
    s.reset();
    EXPECT_EQ(must(s.blocks.allocate_blocks(3)), (List{1, 2, 3}));
    EXPECT_EQ(s.store.length("c.kuv"), 14u + 4 * 4096);
    EXPECT_EQ(s.write_offsets, s.offsets({0}));
    EXPECT_EQ(s.control().calls(FileOp::SetLen), 1u);
    EXPECT_EQ(s.raw.block(0), fresh_block0(4096));
    EXPECT_EQ(s.blocks.total_blocks(), 4u);
    s.expect_head(SENTINEL);

    EXPECT_EQ(must(s.blocks.allocate_blocks(6)), range(4, 9));
    must(s.blocks.write_contiguous_blocks(1, 0, pattern_bytes(9 * 4096, 1)));

    // [5, 3, 4, 9]: block 3 becomes the only trunk holding {4, 2} and {9, 1}.
    s.reset();
    List freed{5, 3, 4, 9};
    must(s.blocks.deallocate_blocks(freed));
    EXPECT_EQ(freed, (List{3, 4, 5, 9}));
    s.expect_trunk(3, SENTINEL, {{4, 2}, {9, 1}});
    s.expect_head(3);
    EXPECT_EQ(s.write_offsets, s.offsets({3, 0}));

    // Two blocks come from the top of {4, 2}; block 0 is written before the
    // reused blocks are zeroed.
    s.reset();
    EXPECT_EQ(must(s.blocks.allocate_blocks(2)), (List{4, 5}));
    s.expect_trunk(3, SENTINEL, {EMPTY, {9, 1}});
    s.expect_head(3);
    EXPECT_EQ(s.write_offsets, s.offsets({3, 0, 4, 5}));
    EXPECT_EQ(s.raw.block(4), std::vector<std::byte>(4096));
    EXPECT_EQ(s.raw.block(5), std::vector<std::byte>(4096));

    // Block 9 empties the trunk, and the trunk itself is taken (not written back).
    s.reset();
    EXPECT_EQ(must(s.blocks.allocate_blocks(2)), (List{3, 9}));
    s.expect_head(SENTINEL);
    EXPECT_EQ(s.write_offsets, s.offsets({0, 3, 9}));
    EXPECT_EQ(s.raw.block(3), std::vector<std::byte>(4096));

    // A head trunk holding {100, 10} gives [107, 108, 109] and keeps {100, 7}.
    EXPECT_EQ(must(s.blocks.allocate_blocks(100)), range(10, 109));
    List run = range(99, 109);
    must(s.blocks.deallocate_blocks(run));
    s.expect_trunk(99, SENTINEL, {{100, 10}});
    s.reset();
    EXPECT_EQ(must(s.blocks.allocate_blocks(3)), (List{107, 108, 109}));
    s.expect_trunk(99, SENTINEL, {{100, 7}});
    EXPECT_EQ(s.write_offsets, s.offsets({99, 0, 107, 108, 109}));

    // One block into a head trunk with a free slot: the trunk and block 0.
    s.reset();
    must(s.blocks.deallocate_block(50));
    s.expect_trunk(99, SENTINEL, {{100, 7}, {50, 1}});
    s.expect_head(99);
    EXPECT_EQ(s.write_offsets, s.offsets({99, 0}));

    // A slot {77, 0} is not reused by freeing, and allocation clears it.
    auto trunk = s.raw.block(99);
    store_u32(trunk.data() + 4 + 8 * 2, 77);
    s.raw.put_block(99, trunk);
    must(s.blocks.deallocate_block(60));
    s.expect_trunk(99, SENTINEL, {{100, 7}, {50, 1}, {77, 0}, {60, 1}});
    EXPECT_EQ(must(s.blocks.allocate_blocks(9)), (List{50, 60, 100, 101, 102, 103, 104, 105, 106}));
    s.expect_trunk(99, SENTINEL, {});
    s.expect_head(99);

    // The empty trunk stays in the chain until an allocation needs it.
    EXPECT_EQ(must(s.blocks.allocate_blocks(2)), (List{99, 110}));
    s.expect_head(SENTINEL);

    // Block 0 is refused before anything is locked or written.
    s.reset();
    auto zero = s.blocks.deallocate_block(0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message(), "cannot deallocate block 0 (superblock)");
    List with_zero{7, 0};
    auto listed = s.blocks.deallocate_blocks(with_zero);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "cannot deallocate block 0 (superblock)");
    EXPECT_EQ(with_zero, (List{7, 0}));
    EXPECT_EQ(s.control().calls(), 0u);

    // Reused blocks come first, then appended ones, all ascending.
    List two{20, 30};
    must(s.blocks.deallocate_blocks(two));
    EXPECT_EQ(must(s.blocks.allocate_blocks(4)), (List{20, 30, 111, 112}));
}

TEST(BlocksFreeList, SixHundredSingleFreesMakeTwoTrunks) {
    // The 600 even blocks 2..1200, as one list (in shuffled order) or one by one.
    for (bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "one list" : "one by one");
        Script s;
        must(s.blocks.allocate_blocks(2100));
        List evens = range(2, 1200, 2);
        if (batch) {
            std::shuffle(evens.begin(), evens.end(), std::mt19937(7));
            must(s.blocks.deallocate_blocks(evens));
            EXPECT_EQ(evens, range(2, 1200, 2));
        } else {
            for (BlockNum b : evens) must(s.blocks.deallocate_block(b));
        }
        std::vector<TrunkSlot> first, second;
        for (BlockNum b = 4; b <= 1024; b += 2) first.push_back({b, 1});
        for (BlockNum b = 1028; b <= 1200; b += 2) second.push_back({b, 1});
        ASSERT_EQ(first.size(), 511u);
        ASSERT_EQ(second.size(), 87u);
        s.expect_trunk(2, SENTINEL, first);
        s.expect_trunk(1026, 2, second);
        s.expect_head(1026);

        // A full head trunk: the next freed block becomes the new head.
        for (BlockNum b = 1201; b <= 1201 + 2 * 423; b += 2) must(s.blocks.deallocate_block(b));
        must(s.blocks.deallocate_block(2099));
        s.expect_trunk(2099, 1026, {});
        s.expect_head(2099);
    }
}

TEST(BlocksFreeList, ARepeatedEntryIsFreedOnce) {
    Script s;
    must(s.blocks.allocate_blocks(10));
    List list{5, 4, 4, 5, 4};
    must(s.blocks.deallocate_blocks(list));
    EXPECT_EQ(list, (List{4, 4, 4, 5, 5}));
    s.expect_trunk(4, SENTINEL, {{5, 1}});
    List again{7, 7};
    must(s.blocks.deallocate_blocks(again));
    s.expect_trunk(4, SENTINEL, {{5, 1}, {7, 1}});
    EXPECT_EQ(must(s.blocks.verify(List{1, 2, 3, 6, 8, 9, 10})), std::vector<std::string>{});
    EXPECT_EQ(must(s.blocks.allocate_blocks(4)), (List{4, 5, 7, 11}));
}

TEST(BlocksFreeList, OverflowAtTheLastBlockNumber) {
    MemStore store;
    must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    store.set_length("c.kuv", 14 + std::uint64_t{0xFFFFFFFE} * 512);  // sparse
    ProbeRegistry probes;
    auto blocks = must(ProbeBlocks::open("c.kuv", OpenMode::Write, std::nullopt));
    EXPECT_EQ(blocks.total_blocks(), 0xFFFFFFFEu);
    probes.control("c.kuv").reset_counts();
    auto two = blocks.allocate_blocks(2);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "block index overflow: need 2 blocks but only 1 available before sentinel");
    EXPECT_EQ(probes.control("c.kuv").calls(), 0u);
    EXPECT_EQ(must(blocks.allocate_blocks(1)), List{4294967294u});
    EXPECT_EQ(blocks.total_blocks(), 0xFFFFFFFFu);
    EXPECT_EQ(store.length("c.kuv"), 14 + std::uint64_t{0xFFFFFFFF} * 512);
    EXPECT_TRUE(blocks.write_block(4294967294u, 0, pattern_bytes(8, 1), BlockCacheKind::PerThread));
    auto one = blocks.allocate_blocks(1);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message(), "block index overflow: need 1 blocks but only 0 available before sentinel");
    auto huge = blocks.allocate_blocks(0xFFFFFFFFu);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(),
              "block index overflow: need 4294967295 blocks but only 0 available before sentinel");
}

// With 16 MiB blocks a 64 MiB zero-fill batch holds four blocks: five reused
// blocks are built in two batches and still written one by one, in order.
TEST(BlocksFreeList, EncryptedZeroFillGoesInBoundedBatches) {
    MemStore store;
    ProbeRegistry probes;
    constexpr std::uint64_t bs = std::uint64_t{1} << 24;
    auto blocks = make_store<ProbeBlocks>("c.kuv", 24, true);
    must(blocks.allocate_blocks(6));
    List freed{1, 3, 4, 5, 6, 2};
    const auto junk = pattern_bytes(bs, 3);
    for (BlockNum b : freed) must(blocks.write_contiguous_blocks(b, 0, junk));
    must(blocks.deallocate_blocks(freed));  // trunk 1 holds {2, 5}
    std::vector<std::uint64_t> offsets;
    ProbeControl& c = probes.control("c.kuv");
    c.hook(Trigger::every(FileOp::Write), [&](const FileCall& call) { offsets.push_back(call.offset); });
    EXPECT_EQ(must(blocks.allocate_blocks(5)), (List{2, 3, 4, 5, 6}));
    std::vector<std::uint64_t> expected{143 + 1 * bs, 143};  // the trunk, then block 0
    for (std::uint64_t b = 2; b <= 6; ++b) expected.push_back(143 + b * bs);
    EXPECT_EQ(offsets, expected);
    c.clear();
    std::vector<std::byte> back(bs);
    for (BlockNum b = 2; b <= 6; ++b) {
        must(blocks.read_contiguous_blocks(b, 0, back));
        EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](std::byte x) { return x == std::byte{0}; })) << b;
    }
}

// A store of 10 blocks (total_blocks 11) with shift 9, patched on disk, then
// reopened: each operation must fail with its exact error and write nothing.
TEST(BlocksFreeList, DamagedFreeListsAreRefusedBeforeAnyWrite) {
    struct Op {
        const char* name;
        std::function<Result<void>(const ProbeBlocks&)> run;
    };
    const Op alloc1{"allocate 1", [](const ProbeBlocks& b) { return drop_value(b.allocate_blocks(1)); }};
    const Op alloc2{"allocate 2", [](const ProbeBlocks& b) { return drop_value(b.allocate_blocks(2)); }};
    const Op alloc3{"allocate 3", [](const ProbeBlocks& b) { return drop_value(b.allocate_blocks(3)); }};
    const Op alloc4{"allocate 4", [](const ProbeBlocks& b) { return drop_value(b.allocate_blocks(4)); }};
    const Op free1{"free one", [](const ProbeBlocks& b) { return b.deallocate_block(5); }};
    const Op free_list{"free a list", [](const ProbeBlocks& b) {
                           List l{6, 5};
                           return b.deallocate_blocks(l);
                       }};
    const auto trunk = trunk512;
    struct Case {
        const char* name;
        BlockNum head;
        std::vector<Patch> patches;
        std::vector<Op> ops;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"head 0", 0, {}, {alloc1, free1, free_list}, "corrupt free list: trunk 0 out of range (total_blocks 11)"},
        {"head at total_blocks", 11, {}, {alloc1, free1, free_list},
         "corrupt free list: trunk 11 out of range (total_blocks 11)"},
        {"head sentinel - 1", 0xFFFFFFFE, {}, {alloc1, free1},
         "corrupt free list: trunk 4294967294 out of range (total_blocks 11)"},
        {"next trunk 0", 4, {{4, trunk(0, {})}}, {alloc2}, "corrupt free list: trunk 0 out of range (total_blocks 11)"},
        {"extent past total_blocks", 4, {{4, trunk(SENTINEL, {{10, 2}})}}, {alloc1},
         "corrupt free list: trunk 4 slot 0 holds invalid extent (10, 2)"},
        {"extent wrapping u32", 4, {{4, trunk(SENTINEL, {{0xFFFFFFF0, 0x20}})}}, {alloc1},
         "corrupt free list: trunk 4 slot 0 holds invalid extent (4294967280, 32)"},
        {"extent from block 0", 4, {{4, trunk(SENTINEL, {{0, 2}})}}, {alloc1},
         "corrupt free list: trunk 4 slot 0 holds invalid extent (0, 2)"},
        {"trunk listing itself", 4, {{4, trunk(SENTINEL, {{3, 2}})}}, {alloc1},
         "corrupt free list: trunk 4 slot 0 holds invalid extent (3, 2)"},
        {"bad extent after a good one", 4, {{4, trunk(SENTINEL, {{7, 1}, {8, 9}})}}, {alloc3},
         "corrupt free list: trunk 4 slot 1 holds invalid extent (8, 9)"},
        {"block listed in two trunks", 4, {{4, trunk(5, {{6, 1}})}, {5, trunk(SENTINEL, {{6, 1}})}}, {alloc4},
         "corrupt free list: block 6 listed twice"},
    };
    for (const Case& c : cases) {
        for (const Op& op : c.ops) {
            SCOPED_TRACE(format("{}: {}", c.name, op.name));
            MemStore store;
            damaged_store(10, c.head, c.patches);
            const auto before = store.contents("c.kuv");
            ProbeRegistry probes;
            auto blocks = must(ProbeBlocks::open("c.kuv", OpenMode::Write, std::nullopt));
            probes.control("c.kuv").reset_counts();
            auto r = op.run(blocks);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), Kind::Io);
            EXPECT_EQ(r.error().message(), c.message);
            EXPECT_EQ(probes.control("c.kuv").calls(FileOp::Write), 0u);
            EXPECT_EQ(probes.control("c.kuv").calls(FileOp::SetLen), 0u);
            EXPECT_TRUE(store.contents("c.kuv") == before);
        }
    }
}

// Taking a used-up trunk makes its next_trunk the head. When that successor
// is itself among the blocks the call takes (listed in the trunk before it or
// in an earlier trunk, or a trunk the chain already passed), the caller would
// own the head trunk: its data read as a trunk hands out live blocks, or the
// block again. Such a call is refused before block 0 is written, without
// reading the successor, writing, or evicting anything. Nothing is rolled
// back: the head stays at that used-up trunk (trunks used up before it are
// lost to the list). Stores of 40 blocks with shift 9.
TEST(BlocksFreeList, ASuccessorTrunkAmongTheBlocksTakenIsRefused) {
    const auto trunk = trunk512;
    struct Case {
        const char* name;
        BlockNum head;
        std::vector<Patch> patches;
        std::uint32_t count;
        BlockNum next;                // named in the message
        BlockNum head_after;          // the used-up trunk whose successor is refused
        std::vector<BlockNum> reads;  // the trunks read, in order
    };
    const std::vector<Case> cases = {
        {"successor listed in the trunk before it", 2,
         {{2, trunk(3, {{3, 1}})}, {3, trunk(SENTINEL, {})}}, 2, 3, 2, {2}},
        {"the same, with the successor also needed as a trunk", 2,
         {{2, trunk(3, {{3, 1}})}, {3, trunk(SENTINEL, {})}}, 3, 3, 2, {2}},
        {"successor inside a longer extent", 2, {{2, trunk(12, {{10, 5}})}}, 6, 12, 2, {2}},
        {"successor at the start of a later slot", 2,
         {{2, trunk(30, {{SENTINEL, 0}, {5, 1}, {30, 2}})}}, 4, 30, 2, {2}},
        {"successor listed in an earlier trunk", 2,
         {{2, trunk(4, {{10, 3}})}, {4, trunk(11, {{20, 1}})}}, 6, 11, 4, {2, 4}},
        {"successor is a trunk the chain passed", 2,
         {{2, trunk(4, {{5, 1}})}, {4, trunk(2, {{6, 1}})}}, 4, 2, 4, {2, 4}},
        {"trunk naming itself", 2, {{2, trunk(2, {{5, 1}})}}, 2, 2, 2, {2}},
        {"empty trunk naming itself", 2, {{2, trunk(2, {})}}, 1, 2, 2, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStore store;
        const RawPlain raw = damaged_store(40, c.head, c.patches);
        const auto before = store.contents("c.kuv");
        ProbeRegistry probes;
        auto blocks = must(ProbeBlocks::open("c.kuv", OpenMode::Write, std::nullopt));
        Inspect::cache_put(blocks, c.head, pattern_bytes(512, 4), BlockCacheKind::PerThread);
        ProbeControl& control = probes.control("c.kuv");
        std::vector<std::uint64_t> reads;
        control.hook(Trigger::every(FileOp::Read), [&](const FileCall& call) { reads.push_back(call.offset); });
        control.reset_counts();
        auto r = blocks.allocate_blocks(c.count);
        if (r) {
            ADD_FAILURE() << "handed out " << testing::PrintToString(*r) << " with the head at "
                          << Inspect::free_list_head(blocks);
            continue;
        }
        EXPECT_EQ(r.error().kind(), Kind::Io);
        EXPECT_EQ(r.error().message(),
                  format("corrupt free list: next trunk {} is among the blocks handed out", c.next));
        std::vector<std::uint64_t> expected_reads;
        for (BlockNum t : c.reads) expected_reads.push_back(raw.base(t));
        EXPECT_EQ(reads, expected_reads);
        EXPECT_EQ(Inspect::free_list_head(blocks), c.head_after);
        EXPECT_EQ(control.calls(FileOp::Write), 0u);
        EXPECT_EQ(control.calls(FileOp::SetLen), 0u);
        EXPECT_TRUE(store.contents("c.kuv") == before);
        EXPECT_TRUE(Inspect::thread_cache_holds(blocks, c.head));

        // The state mutex was released, and the damage is still refused.
        EXPECT_FALSE(blocks.allocate_blocks(c.count));
        EXPECT_EQ(control.calls(FileOp::Write), 0u);
        EXPECT_TRUE(store.contents("c.kuv") == before);
    }
}

// Chains whose next trunk lies just outside the blocks already taken (one
// past an extent, one before it) are followed trunk by trunk, each trunk's
// extents and then the exhausted trunk itself, and leave a sound store.
TEST(BlocksFreeList, SuccessorsNextToTheBlocksTakenAreFollowed) {
    const auto trunk = trunk512;
    // Trunk 2 {10, 3} -> 13 (just past the extent) {20, 2} -> 9 (just before it), empty.
    const std::vector<Patch> chain = {
        {2, trunk(13, {{10, 3}})}, {13, trunk(9, {{20, 2}})}, {9, trunk(SENTINEL, {})}};
    const List free_blocks{2, 9, 10, 11, 12, 13, 20, 21};
    struct Case {
        std::uint32_t count;
        List expected;
        BlockNum head;
    };
    const std::vector<Case> cases = {
        {7, {2, 10, 11, 12, 13, 20, 21}, 9},
        {8, {2, 9, 10, 11, 12, 13, 20, 21}, SENTINEL},
        {10, {2, 9, 10, 11, 12, 13, 20, 21, 41, 42}, SENTINEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        MemStore store;
        const RawPlain raw = damaged_store(40, 2, chain);
        auto blocks = must(MemBlocks::open("c.kuv", OpenMode::Write, std::nullopt));
        List owned;
        for (BlockNum b = 1; b <= 40; ++b) {
            if (std::ranges::find(free_blocks, b) == free_blocks.end()) owned.push_back(b);
        }
        ASSERT_EQ(must(blocks.verify(owned)), std::vector<std::string>{});
        EXPECT_EQ(must(blocks.allocate_blocks(c.count)), c.expected);
        EXPECT_EQ(Inspect::free_list_head(blocks), c.head);
        EXPECT_EQ(raw.head(), c.head);
        owned.insert(owned.end(), c.expected.begin(), c.expected.end());
        std::ranges::sort(owned);
        EXPECT_EQ(must(blocks.verify(owned)), std::vector<std::string>{});
    }
}

// The free list frees only blocks 2 and 3, as trunk 2 {next 3, slot {3, 1}}
// and the empty trunk 3; every other block holds a stream's data. The caller
// asks for 2 blocks, then 1, writing its own bytes into each block it gets.
// Whatever it writes, these two calls hand out no block twice and no block
// holding data. Calls after them are not covered: no single call can see
// the damage they meet, which verify reports.
TEST(BlocksFreeList, ASuccessorListedBeforeItIsNotHandedOutTwiceByCallsForTwoThenOneBlock) {
    const auto trunk = trunk512;
    struct Case {
        const char* name;
        std::optional<std::vector<std::byte>> caller_bytes;  // none: the block stays as handed out
    };
    const std::vector<Case> cases = {
        {"the caller keeps the zeroed block", std::nullopt},
        {"the caller writes bytes shaped like an empty trunk", trunk(SENTINEL, {})},
        {"the caller writes bytes shaped like a trunk listing block 22", trunk(SENTINEL, {{22, 1}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStore store;
        auto live = [](BlockNum b) { return pattern_bytes(512, 100 + b); };
        damaged_store(40, 2, {{2, trunk(3, {{3, 1}})}, {3, trunk(SENTINEL, {})}}, [&](const MemBlocks& blocks) {
            for (BlockNum b = 1; b <= 40; ++b) must(blocks.write_contiguous_blocks(b, 0, live(b)));
        });
        auto blocks = must(MemBlocks::open("c.kuv", OpenMode::Write, std::nullopt));
        std::set<BlockNum> handed_out;
        for (std::uint32_t count : {2u, 1u}) {
            auto got = blocks.allocate_blocks(count);
            if (!got) {
                EXPECT_EQ(got.error().message(), "corrupt free list: next trunk 3 is among the blocks handed out");
                continue;
            }
            for (BlockNum b : *got) {
                EXPECT_TRUE(b == 2 || b == 3) << "handed out block " << b << ", which holds data";
                EXPECT_TRUE(handed_out.insert(b).second) << "handed out block " << b << " twice";
                if (c.caller_bytes) must(blocks.write_contiguous_blocks(b, 0, *c.caller_bytes));
            }
        }
        EXPECT_FALSE(handed_out.empty());
        std::vector<std::byte> back(512);
        for (BlockNum b = 1; b <= 40; ++b) {
            if (b == 2 || b == 3) continue;
            must(blocks.read_contiguous_blocks(b, 0, back));
            EXPECT_TRUE(back == live(b)) << "block " << b;
        }
    }
}

TEST(BlocksFreeList, FreeingBlocksOutsideTheContainerIsRefused) {
    MemStore store;
    ProbeRegistry probes;
    auto blocks = must(ProbeBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    must(blocks.allocate_blocks(10));
    ProbeControl& c = probes.control("c.kuv");
    c.reset_counts();
    auto at_total = blocks.deallocate_block(11);
    ASSERT_FALSE(at_total);
    EXPECT_EQ(at_total.error().message(), "cannot deallocate block 11: not below total_blocks (11)");
    auto sentinel = blocks.deallocate_block(SENTINEL);
    ASSERT_FALSE(sentinel);
    EXPECT_EQ(sentinel.error().message(), "cannot deallocate block 4294967295: not below total_blocks (11)");
    List list{3, SENTINEL, 12, 2};
    auto listed = blocks.deallocate_blocks(list);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "cannot deallocate block 4294967295: not below total_blocks (11)");
    EXPECT_EQ(list, (List{2, 3, 12, SENTINEL}));
    EXPECT_EQ(c.calls(), 0u);
    EXPECT_EQ(Inspect::free_list_head(blocks), SENTINEL);
}

// Fault injection: the N-th layer-1 call of one operation fails, for every N
// the operation reaches. The error comes back, the next call works, and the
// free list stays intact on the object and after reopening: the only
// problems verify may report are orphans among the failed call's blocks.
TEST(BlocksFreeList, AFaultOnAnyCallLeavesTheFreeListIntact) {
    struct Op {
        const char* name;
        bool encrypted;
        std::function<Result<void>(const ProbeBlocks&)> run;
        std::function<List(const std::set<BlockNum>& free)> blocks_of;  // what the failed call may lose
        bool allocates;
    };
    // Base: 300 blocks; the evens 2..140 are free (trunk 2 full with 63
    // extents, trunk 130 the head with 5).
    const BlockNum total = 301;
    const List frees = range(152, 300, 2);
    const std::vector<Op> ops = {
        {"allocate across two trunks", false, [](const ProbeBlocks& b) { return drop_value(b.allocate_blocks(20)); },
         [](const std::set<BlockNum>& f) { return List(f.begin(), f.end()); }, true},
        {"allocate everything and append", false,
         [](const ProbeBlocks& b) { return drop_value(b.allocate_blocks(75)); },
         [&](const std::set<BlockNum>& f) {
             List l(f.begin(), f.end());
             for (BlockNum b = total; b < total + 5; ++b) l.push_back(b);
             return l;
         },
         true},
        {"free into the head trunk and new trunks", false,
         [&](const ProbeBlocks& b) {
             List l = frees;
             return b.deallocate_blocks(l);
         },
         [&](const std::set<BlockNum>&) { return frees; }, false},
        {"free one block", false, [](const ProbeBlocks& b) { return b.deallocate_block(151); },
         [](const std::set<BlockNum>&) { return List{151}; }, false},
        {"encrypted allocate from a trunk", true,
         [](const ProbeBlocks& b) { return drop_value(b.allocate_blocks(8)); },
         [](const std::set<BlockNum>& f) { return List(f.begin(), f.end()); }, true},
    };
    for (const Op& op : ops) {
        MemStore store;
        std::set<BlockNum> free_before;
        {
            auto blocks = make_store<MemBlocks>("base.kuv", 9, op.encrypted);
            must(blocks.allocate_blocks(total - 1));
            List evens = range(2, op.encrypted ? 20 : 140, 2);
            free_before.insert(evens.begin(), evens.end());
            must(blocks.deallocate_blocks(evens));
        }
        const auto base = store.contents("base.kuv");
        std::uint64_t n = 1;
        for (;; ++n) {
            SCOPED_TRACE(format("{}: call {} fails", op.name, n));
            store.put("c.kuv", base);
            ProbeRegistry probes;
            std::optional<ProbeBlocks> opened(reopen_store<ProbeBlocks>("c.kuv", op.encrypted));
            const ProbeBlocks& blocks = *opened;
            const KuvError injected(Kind::Io, "injected fault");
            probes.control("c.kuv").fail(Trigger::nth_call(n), injected);
            auto r = op.run(blocks);
            if (probes.control("c.kuv").pending() > 0) {
                EXPECT_TRUE(r) << r.error().display();
                break;
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), injected);

            // The file as a crash right after the failure would leave it.
            store.put("crash.kuv", store.contents("c.kuv"));

            // What the test owns: every block but the free ones and the
            // failed call's.
            const List lost = op.blocks_of(free_before);
            std::set<BlockNum> claimed;
            for (BlockNum b = 1; b < total; ++b) claimed.insert(b);
            for (BlockNum b : free_before) claimed.erase(b);
            for (BlockNum b : lost) claimed.erase(b);
            const List owned_at_failure(claimed.begin(), claimed.end());

            // The next call works.
            if (op.allocates) {
                auto got = blocks.allocate_blocks(3);
                ASSERT_TRUE(got) << got.error().display();
                for (BlockNum b : *got) EXPECT_TRUE(claimed.insert(b).second) << "handed out twice: " << b;
            } else {
                ASSERT_TRUE(blocks.deallocate_block(149));
                claimed.erase(149);
            }
            const List claimed_list(claimed.begin(), claimed.end());
            auto check = [&](const auto& store_view, const char* when, const List& owned) {
                auto problems = must(store_view.verify(owned));
                for (const std::string& p : problems) {
                    unsigned long b = 0;
                    const bool orphan = std::sscanf(p.c_str(), "L2: block %lu is orphaned", &b) == 1;
                    EXPECT_TRUE(orphan && std::ranges::find(lost, BlockNum(b)) != lost.end())
                        << when << ": " << p;
                }
            };
            check(blocks, "on the object", claimed_list);
            opened.reset();
            check(reopen_store<MemBlocks>("c.kuv", op.encrypted, OpenMode::Read), "after reopening", claimed_list);
            check(reopen_store<MemBlocks>("crash.kuv", op.encrypted, OpenMode::Read), "after a crash",
                  owned_at_failure);
        }
        EXPECT_GT(n, 3u) << op.name;
    }
}

}  // namespace
}  // namespace vadoze::blocks_test
