// Layer-2 verification over crafted stores: each case patches real bytes of a
// plain container and expects the exact problem list, in order.
#include <gtest/gtest.h>

#include <functional>

#include "blocks_test_util.h"

namespace vadoze::blocks_test {
namespace {

using List = std::vector<BlockNum>;
using Problems = std::vector<std::string>;
// A block size of 512 matches shift 9, which is the value every store in this file is created
// with.
constexpr std::size_t BS = 512;

// The orphan report is built here because many cases expect it for several blocks.
std::string orphan(BlockNum b) {
    return format("L2: block {} is orphaned (not claimed by any stream, not on free list)", b);
}

// A plain store of shift 9 with blocks 1..10 (total_blocks 11) and an empty
// free list, with the case's patches.
struct Case {
    const char* name;
    // The patch is applied to the raw bytes of the store created in the loop, before the view
    // opens or after it for layer-1 cases.
    std::function<void(const RawPlain&)> patch;  // raw bytes of the closed store
    // The list given to verify as the blocks claimed by streams. Its order matters, since
    // out-of-range claims are reported in the caller's order.
    List claimed;
    // The exact problem strings, in the order verify must return them.
    Problems expected;
};

TEST(BlocksVerify, CraftedStoresGiveExactOrderedReports) {
    const List all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // all_but yields the blocks 1..10 minus those given, in ascending order.
    auto all_but = [&](std::initializer_list<BlockNum> out) {
        List l;
        for (BlockNum b : all) {
            if (std::find(out.begin(), out.end(), b) == out.end()) l.push_back(b);
        }
        return l;
    };
    // trunk builds one BS-byte trunk block with a next pointer and its extent slots of start and
    // length.
    auto trunk = [](BlockNum next, std::vector<TrunkSlot> slots) { return trunk_bytes(BS, next, slots); };
    // with_trunks returns a patch that sets the free-list head and writes each trunk's bytes into
    // its block.
    auto with_trunks = [&](BlockNum head, std::vector<std::pair<BlockNum, std::vector<std::byte>>> trunks) {
        return [=](const RawPlain& raw) {
            raw.set_head(head);
            for (const auto& [b, bytes] : trunks) raw.put_block(b, bytes);
        };
    };
    // Some cases trace as follows. Three claims of block 5 report the duplicate twice, once per
    // extra claim. Trunk 3 with extents {4,2} and {9,1} frees 3, 4, 5 and 9. A chain broken at
    // trunk 12 stops before extents that would cover 7 and 8, so those are orphaned. Expected
    // sizes are 14 + 11 * 512 = 5646 bytes.
    const std::vector<Case> cases = {
        {"consistent, every block claimed", {}, all, {}},
        {"one block neither claimed nor free", {}, all_but({6}), {orphan(6)}},
        {"nothing claimed: every block orphaned, block 0 never", {}, {},
         {orphan(1), orphan(2), orphan(3), orphan(4), orphan(5), orphan(6), orphan(7), orphan(8), orphan(9),
          orphan(10)}},
        {"a block claimed three times", {}, [&] { List l = all; l.push_back(5); l.push_back(5); return l; }(),
         {"L2: block 5 claimed by multiple streams", "L2: block 5 claimed by multiple streams"}},
        {"block 0 claimed alone adds nothing", {}, [&] { List l = all; l.push_back(0); return l; }(), {}},
        {"claims past the end, in the caller's order", {}, [&] { List l = all; l.push_back(12); l.push_back(11); return l; }(),
         {"L2: claimed block 12 is >= total_blocks (11)", "L2: claimed block 11 is >= total_blocks (11)"}},
        {"a consistent free list", with_trunks(3, {{3, trunk(SENTINEL, {{4, 2}, {9, 1}})}}), all_but({3, 4, 5, 9}), {}},
        {"block 0 inside an extent", with_trunks(3, {{3, trunk(SENTINEL, {{0, 1}})}}), all_but({3}),
         {"L2: block 0 found in free list extent",
          "L2: block 0 is both claimed by a stream and on the free list"}},
        {"head at total_blocks: no trunk is read", [](const RawPlain& r) { r.set_head(11); }, all,
         {"L2: free list trunk 11 is >= total_blocks (11)"}},
        {"head is block 0", [](const RawPlain& r) { r.set_head(0); }, all,
         {"L2: block 0 (superblock) found as trunk on free list"}},
        {"two trunks pointing at each other", with_trunks(3, {{3, trunk(4, {})}, {4, trunk(3, {})}}),
         all_but({3, 4}), {"L2: trunk cycle detected at block 3 after 2 trunks"}},
        {"a trunk listing itself", with_trunks(3, {{3, trunk(SENTINEL, {{2, 2}})}}), all_but({2, 3}),
         {"L2: block 3 appears multiple times in free list"}},
        {"an extent running past the end", with_trunks(3, {{3, trunk(SENTINEL, {{10, 3}})}}), all_but({3, 10}),
         {"L2: extent in trunk 3 references block 11 >= total_blocks (11)"}},
        {"an extent wholly past the end ends at its first block",
         with_trunks(3, {{3, trunk(SENTINEL, {{0xFFFFFFF0, 0x20}, {20, 1}, {8, 1}})}}), all_but({3, 8}),
         {"L2: extent in trunk 3 references block 4294967280 >= total_blocks (11)",
          "L2: extent in trunk 3 references block 20 >= total_blocks (11)"}},
        {"a zero-length extent in slot 7",
         with_trunks(3, {{3, trunk(SENTINEL, {{SENTINEL, 0}, {SENTINEL, 0}, {SENTINEL, 0}, {SENTINEL, 0},
                                              {SENTINEL, 0}, {SENTINEL, 0}, {SENTINEL, 0}, {6, 0}})}}),
         all_but({3}), {"L2: trunk 3, extent slot 7: zero-length extent at start 6"}},
        {"a broken chain leaves the rest orphaned", with_trunks(3, {{3, trunk(4, {{5, 1}})}, {4, trunk(12, {{6, 1}})}}),
         all_but({3, 4, 5, 6, 7, 8}),
         {"L2: free list trunk 12 is >= total_blocks (11)", orphan(7), orphan(8)}},
        {"both claimed and free, ascending",
         with_trunks(2, {{2, trunk(SENTINEL, {{9, 2}, {3, 1}, {6, 2}})}}), {10, 7, 3, 9, 1, 2, 4, 5, 8, 6},
         {"L2: block 2 is both claimed by a stream and on the free list",
          "L2: block 3 is both claimed by a stream and on the free list",
          "L2: block 6 is both claimed by a stream and on the free list",
          "L2: block 7 is both claimed by a stream and on the free list",
          "L2: block 9 is both claimed by a stream and on the free list",
          "L2: block 10 is both claimed by a stream and on the free list"}},
        {"a file one byte longer",
         [](const RawPlain& r) { MemStore::current().set_length(r.path, 14 + 11 * BS + 1); }, all,
         {"L2: file size (5647) does not match expected (5646) for 11 blocks"}},
        {"every kind at once, in the report's order",
         [&](const RawPlain& r) {
             // Trunk 3 also lists itself as an extent, and block 4 is both free and claimed. Block
             // 1 is claimed twice and 11 lies past the end. Blocks 5 to 10 are neither claimed nor
             // free.
             with_trunks(3, {{3, trunk(SENTINEL, {{3, 1}, {4, 1}})}})(r);
             // Seven extra bytes make the size 5653 against the expected 5646.
             MemStore::current().set_length(r.path, 14 + 11 * BS + 7);
         },
         {4, 11, 1, 1, 2},
         {"L2: file size (5653) does not match expected (5646) for 11 blocks",
          "L2: block 3 appears multiple times in free list", "L2: claimed block 11 is >= total_blocks (11)",
          "L2: block 1 claimed by multiple streams",
          "L2: block 4 is both claimed by a stream and on the free list", orphan(5), orphan(6), orphan(7), orphan(8),
          orphan(9), orphan(10)}},
        {"layer-1 problems come first",
         [](const RawPlain& r) { MemStore::current().write_raw(r.path, 9, bytes_of({7})); }, all,
         {"L1: header format version 7 does not match expected 1"}},
        {"layer-1 problems before layer-2 ones",
         [](const RawPlain& r) {
             // Replacing the first byte breaks the file magic.
             MemStore::current().write_raw(r.path, 0, text_bytes("K"));
             // One byte short gives 5645. The reports show layer-1 problems listed ahead of
             // layer-2 ones.
             MemStore::current().set_length(r.path, 14 + 11 * BS - 1);
         },
         all_but({2}),
         {"L1: file magic 'kuvkuvkuv' is corrupted",
          "L2: file size (5645) does not match expected (5646) for 11 blocks", orphan(2)}},
    };
    // Each case gets a fresh in-memory store, so patches never carry over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStore store;
        {
            // The store is created and filled with blocks 1..10 inside a block scope, so it is
            // closed before its raw bytes are patched.
            auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
            must(blocks.allocate_blocks(10));
        }
        RawPlain raw{"c.kuv", 14, BS};
        // Damage to the layer-1 header would stop the open: it is done to
        // the open store, like another program writing the file.
        const bool header_damage = std::string_view(c.name).starts_with("layer-1");
        if (c.patch && !header_damage) c.patch(raw);
        ProbeRegistry probes;
        auto view = must(ProbeBlocks::open("c.kuv", OpenMode::Read, std::nullopt));
        if (c.patch && header_damage) c.patch(raw);
        // The snapshot and the reset counts below make sure only what verify itself does is
        // measured.
        const auto before = store.contents("c.kuv");
        probes.control("c.kuv").reset_counts();
        EXPECT_EQ(must(view.verify(c.claimed)), c.expected);
        // With the head equal to total_blocks, verify must reject it without reading any trunk.
        if (std::string_view(c.name).starts_with("head at total_blocks")) {
            EXPECT_EQ(probes.control("c.kuv").calls(FileOp::Read), 0u);
        }
        // verify writes nothing and changes no cache.
        EXPECT_EQ(probes.control("c.kuv").calls(FileOp::Write), 0u);
        // Contents are compared with ==, so a mismatch of the whole byte vector fails as a single
        // check.
        EXPECT_TRUE(store.contents("c.kuv") == before);
    }
}

// An encrypted store is also checked. It allocates 5 blocks and frees 5 and 3, so claiming 1, 2
// and 4 accounts for everything.
TEST(BlocksVerify, AFreshStoreIsConsistent) {
    MemStore store;
    auto blocks = must(MemBlocks::create("c.kuv", 12, SLOTS, std::nullopt));
    EXPECT_EQ(must(blocks.verify({})), Problems{});
    auto enc = make_store<MemBlocks>("e.kuv", 9, true);
    must(enc.allocate_blocks(5));
    List five{5, 3};
    must(enc.deallocate_blocks(five));
    EXPECT_EQ(must(enc.verify(List{1, 2, 4})), Problems{});
}

// The store has blocks 1 to 4, with 2 and 3 freed, so claiming 1 and 4 is consistent.
TEST(BlocksVerify, FailuresOfTheChecksItCannotGoOnWithout) {
    MemStore store;
    {
        auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
        must(blocks.allocate_blocks(4));
        List two{2, 3};
        must(blocks.deallocate_blocks(two));
    }
    ProbeRegistry probes;
    auto blocks = must(ProbeBlocks::open("c.kuv", OpenMode::Read, std::nullopt));
    ProbeControl& c = probes.control("c.kuv");
    const KuvError injected(KuvError::Kind::Io, "injected");
    for (FileOp op : {FileOp::Verify, FileOp::Len, FileOp::Read}) {
        SCOPED_TRACE(file_op_name(op));
        // The first call of each file operation fails, and verify must return that exact error
        // instead of a problem list.
        c.fail(Trigger::nth(op, 1), injected);
        auto r = blocks.verify(List{1});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), injected);
    }
    // Once the injected failures have been consumed, the same view verifies with no problems.
    EXPECT_EQ(must(blocks.verify(List{1, 4})), Problems{});
}

}  // namespace
}  // namespace vadoze::blocks_test
