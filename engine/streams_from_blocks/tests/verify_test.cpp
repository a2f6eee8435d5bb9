// Layer-3 verification: the texts for each kind of damage, the order of the
// whole report, and walks that end on trees built to make them run away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stream_layer/l3_header.h"
#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {
namespace {

using L3Verify = StreamsTest;

// Builds the exact layer-2 text for a block that is neither claimed by a stream nor on the free
// list, so expectations can name orphans by block number.
std::string orphan(BlockNum b) {
    return format("L2: block {} is orphaned (not claimed by any stream, not on free list)", b);
}

// The problems, then an orphan problem for each block, in block order (as
// layer 2 lists them).
std::vector<std::string> with_orphans(std::vector<std::string> problems, std::vector<BlockNum> blocks) {
    // The sort lets callers pass blocks in any order, for example root then leaves, and still
    // match layer 2's ascending listing.
    std::sort(blocks.begin(), blocks.end());
    for (BlockNum b : blocks) problems.push_back(orphan(b));
    return problems;
}

std::vector<std::string> only_l3(const std::vector<std::string>& problems) {
    std::vector<std::string> out;
    for (const auto& p : problems) {
        // rfind with position 0 only matches at the start, so this keeps exactly the lines that
        // begin with the layer-3 prefix and drops layer-1 and layer-2 lines.
        if (p.rfind("L3: ", 0) == 0) out.push_back(p);
    }
    return out;
}

// Overwrites only the free-list head, the first 4 bytes of the Streams stream, writing through the
// inner blocks uncached so no layer-3 state sees or corrects the change.
void write_head(const TestStreams& s, StreamId head) {
    auto streams = s.streams_descriptor();
    std::byte bytes[4];
    store_u32(bytes, head);
    ok(pyramid_write(s.blocks().inner(), streams, 0, std::span<const std::byte>(bytes, 4),
                     StreamsTest::block_size(s), BlockCacheKind::Uncached));
}

// As layer 4 makes a container: the root directory is stream 0, empty.
TEST_F(L3Verify, AFreshContainerIsCleanAndListsTheTablesBlocks) {
    // With 4096-byte blocks the table is a 4-byte head plus 195 slots of 21 bytes (4 + 195 * 21 =
    // 4099), so it spans two units under one root.
    TestStreams s = make(12, 15);
    ASSERT_EQ(ok(s.create_stream(false)), 0u);
    const StreamDescriptor table = s.streams_descriptor();
    ASSERT_EQ(table.size, 4099u);
    // Clearing the recorder leaves only the calls verify makes, so the Verify call and the
    // read-only check below see nothing from setup.
    rec(s).clear();
    EXPECT_EQ(ok(s.verify(std::vector<StreamId>{0})), std::vector<std::string>{});
    const auto verify = rec(s).calls(BlockOp::Verify);
    ASSERT_EQ(verify.size(), 1u);
    // Two units give a root with two leaf slots, so the table's claimed blocks are exactly the
    // root and the data blocks in its slots 0 and 1.
    EXPECT_EQ(verify[0].blocks, (std::vector<BlockNum>{table.top_block, slot_of(s, table.top_block, 0),
                                                        slot_of(s, table.top_block, 1)}));
    // verify changes nothing.
    for (const auto& c : rec(s).calls()) {
        EXPECT_TRUE(c.op == BlockOp::ReadBlock || c.op == BlockOp::ReadRun || c.op == BlockOp::Verify) << describe(c);
    }

    struct Case {
        std::vector<StreamId> claimed;
        std::vector<std::string> expected;
    };
    const std::string missing = "L3: stream 5 claimed by L4 but not found in stream descriptors";
    // Each claimed id is checked on its own, so a duplicated missing id yields a duplicated
    // problem, and claiming nothing turns the one real stream 0 into an orphaned stream.
    for (const Case& c : {Case{{0, 5}, {missing}}, Case{{0, 0, 5, 5}, {missing, missing}},
                          Case{{}, {"L3: stream 0 exists in stream descriptors but is not claimed by L4 (orphaned "
                                    "stream)"}}}) {
        EXPECT_EQ(ok(s.verify(c.claimed)), c.expected);
    }
}

// With 512-byte blocks the 25th create extends the table into a second
// unit: the growth (a root over the first block, a leaf for the second
// unit) completes, then the write of the new slots fails. The table's tree
// is deeper than its size says; verify must walk the tree that reserved
// gives, and still read only the slots that size holds.
TEST_F(L3Verify, ATableGrownByAFailedExtensionIsWalkedToItsFullDepth) {
    std::vector<StreamId> ids;
    StreamDescriptor grown;
    // Shared by the failed-growth container and its reopened copy: both must verify cleanly and
    // report the grown root plus only the two blocks in its first two slots.
    auto check = [&](const TestStreams& s) {
        rec(s).clear();
        EXPECT_EQ(ok(s.verify(ids)), std::vector<std::string>{});
        const auto calls = rec(s).calls(BlockOp::Verify);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].blocks,
                  (std::vector<BlockNum>{grown.top_block, slot_of(s, grown.top_block, 0), slot_of(s, grown.top_block, 1)}));
    };
    {
        TestStreams s = make(9);
        for (StreamId i = 0; i < 24; ++i) ids.push_back(ok(s.create_stream(false)));
        const StreamDescriptor before = s.streams_descriptor();
        // 4 + 24 * 21 = 508 bytes fit in one 512-byte unit; a 25th slot would need 529, so the
        // next create must grow the table to two units.
        ASSERT_EQ(before, (StreamDescriptor{4 + 24 * 21, before.top_block, 512, 0}));
        // The first WriteRun after this point is the batch that writes the new slots, so the
        // growth of the tree has already finished when it fails.
        rec(s).fail_nth(BlockOp::WriteRun, 1, io("injected"));  // the batch of new slots
        EXPECT_EQ(err(s.create_stream(false)), io("injected"));
        grown = s.streams_descriptor();
        // Size stays at 508 while reserved reaches 1024: the tree is one level deeper than a
        // 508-byte stream needs.
        ASSERT_EQ(grown.size, before.size);
        ASSERT_EQ(grown.reserved, 1024u);
        // The old single block becomes the data block under slot 0 of the new root, which is why
        // the walk must go through the deeper tree.
        ASSERT_EQ(slot_of(s, grown.top_block, 0), before.top_block);
        check(s);
        // A close writes the header, which then names the grown tree.
        ok(s.close_stream(ok(s.open_stream(5, OpenMode::Write))));
    }
    // The reopened container takes its table descriptor from the header written by the close
    // above, so the grown tree must survive on disk.
    TestStreams s = reopen();
    ASSERT_EQ(s.streams_descriptor(), grown);
    check(s);
    ids.push_back(ok(s.create_stream(false)));
    // The failed create never raised size, so slot 24 is still the next one and is reused here.
    EXPECT_EQ(ids.back(), 24u);
    EXPECT_EQ(ok(s.verify(ids)), std::vector<std::string>{});
}

// A table of three windows of slots (depth 2 with 512-byte blocks), crafted
// with active slots on both sides of each window's edges whose fields name
// their slot, and a free list that runs downwards across the edges. Each
// active slot gives the problems that quote its size and reserved; nothing
// else is wrong. The table's bytes are read once, in whole windows.
TEST_F(L3Verify, TheTableIsReadWindowByWindowAndParsedFromMemory) {
    // W is how many slots verify reads in one window with 512-byte blocks; N = 2W + 7 gives two
    // full windows and a short third one.
    const std::uint64_t W = verify_window_slots(512);
    const std::uint64_t N = 2 * W + 7;
    // The active slots sit at the first and last slot of every window edge and at the table's last
    // slot, so a read that drifts by one slot across an edge would misparse one of them.
    const std::vector<StreamId> active{0, static_cast<StreamId>(W - 1), static_cast<StreamId>(W),
                                       static_cast<StreamId>(2 * W - 1), static_cast<StreamId>(2 * W),
                                       static_cast<StreamId>(N - 1)};
    // Size 3 * id + 1 is always above reserved id, top_block is 0, and reserved is a multiple of
    // 512 only when id is, so each active slot yields a known set of problems that names its own
    // id.
    auto crafted = [](StreamId id) { return StreamDescriptor{3 * std::uint64_t{id} + 1, 0, id, 0}; };
    {
        TestStreams s = make(9);
        std::vector<std::byte> bytes(4 + 21 * N);
        // Each free slot points at the free slot below it, and next then becomes that slot, so
        // after the loop next is the highest free slot and the chain ends at the lowest with
        // FREE_LIST_END.
        StreamId next = FREE_LIST_END;  // the free list runs from the highest free slot down
        for (std::uint64_t i = 0; i < N; ++i) {
            const auto id = static_cast<StreamId>(i);
            const bool is_active = std::find(active.begin(), active.end(), id) != active.end();
            encode_descriptor(is_active ? crafted(id) : free_descriptor(next),
                              std::span<std::byte, DESCRIPTOR_SIZE>(bytes.data() + 4 + 21 * i, DESCRIPTOR_SIZE));
            if (!is_active) next = id;
        }
        store_u32(bytes.data(), next);
        StreamDescriptor table = s.streams_descriptor();
        // The crafted bytes go straight into the existing table tree, then the header is rewritten
        // so the table's descriptor and the bytes agree after reopen.
        ok(pyramid_write(s.blocks().inner(), table, 0, std::span<const std::byte>(bytes), 512, BlockCacheKind::Uncached));
        ok(s.write_admin_slot(0, encode_l3_header(table, 15)));
    }
    auto problems_of = [&](StreamId id) {
        const StreamDescriptor d = crafted(id);
        std::vector<std::string> out{
            format("L3: stream {}: reserved ({}) < size ({}) \u2014 invariant violation", id, d.reserved, d.size)};
        // Only id 0 among the active slots has a reserved divisible by 512 (0), so it alone skips
        // the whole-units problem.
        if (d.reserved % 512 != 0) {
            out.push_back(format(
                "L3: stream {}: reserved ({}) is not a whole number of 512-byte units \u2014 invariant violation", id,
                d.reserved));
        }
        out.push_back(format("L3: stream {}: top_block is 0 but size is {} and reserved is {}", id, d.size, d.reserved));
        return out;
    };

    struct Case {
        const char* name;
        // The second window's read fails, and then the descriptor of its
        // first slot: every other slot of the window is read alone.
        bool damaged;
    };
    for (const Case c : {Case{"sound", false}, Case{"a window and one of its slots unreadable", true}}) {
        SCOPED_TRACE(c.name);
        TestStreams s = reopen();
        ASSERT_EQ(s.streams_descriptor().size, 4 + 21 * N);
        std::vector<std::string> expected;
        for (const StreamId id : active) {
            // The damaged slot W gives only its read error; none of its field problems can appear
            // because its descriptor was never parsed.
            if (c.damaged && id == W) {
                expected.push_back(format("L3: error reading descriptor for stream {}: I/O error: injected", id));
                continue;
            }
            for (auto& p : problems_of(id)) expected.push_back(p);
        }
        if (c.damaged) {
            expected.push_back(format("L3: stream {} claimed by L4 but not found in stream descriptors", W));
            // Slot W counts neither as active nor free: 5 active plus N - 6 free gives N - 1, one
            // short of N.
            expected.push_back(format("L3: active (5) + free ({}) = {} but num_slots = {}", N - 6, N - 1, N));
            // Byte offset of slot W inside its block; the window read and the single-slot read of
            // W both start there and differ only by length.
            const std::uint64_t at = (4 + 21 * W) % 512;  // the second window's start in its block
            // The first rule fails the whole second window, the second fails W's own 21-byte read,
            // so the other slots of that window are recovered one by one.
            rec(s).fail_nth(BlockOp::ReadRun, 1, io("injected"),
                            [at](const BlockCall& call) { return call.offset == at && call.length > 21; });
            rec(s).fail_nth(BlockOp::ReadRun, 1, io("injected"),
                            [at](const BlockCall& call) { return call.offset == at && call.length == 21; });
        }
        rec(s).clear();
        EXPECT_EQ(ok(s.verify(active)), expected);
        if (c.damaged) continue;
        std::uint64_t run_bytes = 0;
        for (const auto& call : rec(s).calls(BlockOp::ReadRun)) run_bytes += call.length;
        // In the sound case the head and every slot are read exactly once, so any re-read of a
        // window would raise the total above 4 + 21 * N.
        EXPECT_EQ(run_bytes, 4 + 21 * N);  // the head, then every slot once
        // Reads of index blocks scale with the table's blocks, not its slots.
        const auto verified = rec(s).calls(BlockOp::Verify);
        ASSERT_EQ(verified.size(), 1u);
        // Index blocks are read at most once each, bounded by the blocks verify reports for the
        // table, however many slots those blocks hold.
        EXPECT_LE(rec(s).calls(BlockOp::ReadBlock).size(), verified[0].blocks.size());
    }
}

TEST_F(L3Verify, AnEmptyTableHasNothingToCheck) {
    {
        TestStreams s = make(12, 15);
        // A header naming a zero-size table with top_block 0 is the empty case: no slots, no head
        // and no tree to read.
        ok(s.write_admin_slot(0, encode_l3_header(StreamDescriptor{0, 0, 0, 0}, 15)));
    }
    TestStreams s = reopen();
    // Only layer-3 lines are compared, because the blocks of the old table are now unclaimed and
    // layer 2 reports them.
    EXPECT_EQ(only_l3(ok(s.verify(std::vector<StreamId>{}))), std::vector<std::string>{});
}

// A container with a plain stream 0 (three units under root P), a compressed
// stream 1 (two stored cblocks under root C) and an empty stream 2; slots 3 to
// 194 are free, in order.
class L3VerifyDamage : public StreamsTest {
protected:
    // Stream 1 is the only one created compressed; stream 0 gets 3 * 4096 bytes, exactly three
    // units, and stream 1 gets 40000 bytes of a second pattern.
    void SetUp() override {
        s_.emplace(make(12, 15));
        for (int i = 0; i < 3; ++i) ok(s().create_stream(i == 1));
        auto h = ok(s().open_stream(0, OpenMode::Write));
        ok(s().write(h, 0, pattern_bytes(3 * 4096, 1)));
        ok(s().close_stream(h));
        h = ok(s().open_stream(1, OpenMode::Write));
        ok(s().write(h, 0, pattern_bytes(40000, 2)));
        ok(s().close_stream(h));
        // The roots are read back from the stored descriptors after the closes, so they name the
        // trees as written to disk.
        p_ = stored_descriptor(s(), 0).top_block;
        c_ = stored_descriptor(s(), 1).top_block;
        // A clean verify here proves every damage case starts from a sound container, so each
        // expected report lists only what that case broke.
        ASSERT_EQ(ok(s().verify(claimed_)), std::vector<std::string>{});
    }
    const TestStreams& s() const { return *s_; }
    BlockNum leaf(BlockNum index, std::uint64_t slot) const { return slot_of(s(), index, slot); }

    // Held in an optional so a test can close the container with reset and build a fresh one by
    // calling SetUp again.
    std::optional<TestStreams> s_;
    BlockNum p_ = 0;
    BlockNum c_ = 0;
    const std::vector<StreamId> claimed_{0, 1, 2};
};

TEST_F(L3VerifyDamage, EachProblemHasItsText) {
    const KuvError injected = io("injected");
    auto unreachable_from = [](StreamId first) {
        std::vector<std::string> out;
        // Slots 3 to 194 are the free ones, so an unreachable list reports every slot from the
        // first that the walk no longer reaches.
        for (StreamId id = first; id < 195; ++id) {
            out.push_back(format("L3: slot {} is marked free but not reachable from free list", id));
        }
        return out;
    };
    // The table is read a window of slots at a time (one window here), and
    // slot by slot only when that read fails or comes up short.
    auto descriptor_read = [](StreamId id) {
        // Matches the 21-byte read of one slot; for slot 2 the offset is 4 + 21 * 2 = 46, the
        // offset quoted in the short-read text.
        return [id](const BlockCall& c) { return c.offset == 4 + 21 * id && c.length == 21; };
    };
    // The whole table fits in one window, so any run from offset 4 longer than one slot is that
    // window.
    auto window_read = [](const BlockCall& c) { return c.offset == 4 && c.length > 21; };
    auto block_is = [](BlockNum b) { return [b](const BlockCall& c) { return c.block == b; }; };
    const std::uint64_t total = s().blocks().total_blocks();
    const StreamDescriptor d0 = stored_descriptor(s(), 0);

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::function<std::vector<std::string>()> expected;
    };
    const std::vector<Case> cases{
        {"an index slot that cannot be read",
         [&] {
             // The whole-block read and then the read of slot 2.
             rec(s()).fail_nth(BlockOp::ReadBlock, 1, injected, block_is(p_));
             // The fourth ReadBlock of P is the one for slot 2, so slot 2's data block is never
             // claimed and turns up as an orphan.
             rec(s()).fail_nth(BlockOp::ReadBlock, 4, injected, block_is(p_));
         },
         [&] {
             return std::vector<std::string>{
                 format("L3: stream 0: error reading redirector block {} slot 2: I/O error: injected", p_),
                 orphan(leaf(p_, 2))};
         }},
        {"a redirector that cannot be read",
         [&] { rec(s()).fail_nth(BlockOp::ReadBlock, 1, injected, block_is(leaf(c_, 1))); },
         [&] {
             std::vector<std::string> out{format("L3: stream 1: error reading comp redirector block {}: I/O error: injected",
                                                 leaf(c_, 1))};
             // Blocks listed in the unreadable redirector are never claimed by stream 1, so each
             // becomes an orphan.
             for (BlockNum b : redirector(s(), leaf(c_, 1)).blocks) out.push_back(orphan(b));
             return out;
         }},
        {"a table window that cannot be read, each slot readable alone",
         [&] { rec(s()).fail_nth(BlockOp::ReadRun, 1, injected, window_read); },
         [&] { return std::vector<std::string>{}; }},
        {"a descriptor that cannot be read",
         [&] {
             rec(s()).fail_nth(BlockOp::ReadRun, 1, injected, window_read);
             // The window fails first, so slot 2 is read alone, and that read returns 10 of its 21
             // bytes.
             rec(s()).shorten_nth(BlockOp::ReadRun, 1, 10, descriptor_read(2));
         },
         [&] {
             return std::vector<std::string>{
                 "L3: error reading descriptor for stream 2: I/O error: short read of descriptor table: 10 of 21 bytes at "
                 "offset 46",
                 "L3: stream 2 claimed by L4 but not found in stream descriptors",
                 "L3: active (2) + free (192) = 194 but num_slots = 195"};
         }},
        {"size 0 with a top_block",
         [&] { store_descriptor(s(), 2, StreamDescriptor{0, p_, 0, 0}); },
         [&] { return std::vector<std::string>{format("L3: stream 2: size is 0 but top_block is {} (expected 0)", p_)}; }},
        {"reserved below size: the pyramid is still collected",
         [&] { store_descriptor(s(), 0, StreamDescriptor{10, d0.top_block, 0, 0}); },
         [&] {
             // 10 bytes are one unit: the root is taken for unit 0's data block.
             std::vector<std::string> out{"L3: stream 0: reserved (0) < size (10) \u2014 invariant violation"};
             // With one unit the root is taken as unit 0's data block, so none of its three index
             // slots are followed and all three leaves are orphans.
             for (std::uint64_t i = 0; i < 3; ++i) out.push_back(orphan(leaf(p_, i)));
             return out;
         }},
        {"a free-list head out of range",
         [&] { write_head(s(), 500); },
         [&] {
             auto out = std::vector<std::string>{"L3: free-list entry 500 is out of range (num_slots=195)"};
             // A head past num_slots stops the walk at once, so no free slot from 3 up is reached.
             for (auto& p : unreachable_from(3)) out.push_back(p);
             return out;
         }},
        {"a free list that comes back to its start",
         [&] { store_descriptor(s(), 194, free_descriptor(3)); },
         [&] { return std::vector<std::string>{"L3: free-list cycle detected at slot 3"}; }},
        {"a free-list entry that cannot be read",
         // A short window, then slot 3's own reads: in the first pass, the
         // second, and the walk.
         [&] {
             rec(s()).shorten_nth(BlockOp::ReadRun, 1, 10, window_read);
             // Slot 3 is read alone three times, once in each pass over the table and once by the
             // free-list walk, and every one of those reads fails.
             for (std::uint64_t k = 1; k <= 3; ++k) rec(s()).fail_nth(BlockOp::ReadRun, k, injected, descriptor_read(3));
         },
         [&] {
             auto out = std::vector<std::string>{"L3: error reading descriptor for stream 3: I/O error: injected",
                                                 "L3: error reading free-list entry 3: I/O error: injected"};
             for (auto& p : unreachable_from(4)) out.push_back(p);
             // The walk stops at slot 3, so 4 to 194 are unreachable and slot 3 counts neither as
             // active nor free: 3 + 191 = 194 of 195.
             out.push_back("L3: slot 3 is on free list but not marked free in descriptor");
             out.push_back("L3: active (3) + free (191) = 194 but num_slots = 195");
             return out;
         }},
        {"an active slot on the free list",
         [&] { write_head(s(), 1); },
         [&] {
             auto out =
                 std::vector<std::string>{"L3: slot 1 is on free list but top_block is not FREE_DESCRIPTOR_MARKER"};
             for (auto& p : unreachable_from(3)) out.push_back(p);
             out.push_back("L3: slot 1 is on free list but not marked free in descriptor");
             return out;
         }},
        {"a free slot taken off the list",
         [&] { write_head(s(), 4); },
         [&] { return std::vector<std::string>{"L3: slot 3 is marked free but not reachable from free list"}; }},
        {"a stream with more units than the container has blocks",
         [&] { store_descriptor(s(), 0, StreamDescriptor{d0.size, p_, total * 4096, 0}); },
         [&] {
             // Reserved of total * 4096 is total units, more than the container can hold, so the
             // tree is not walked and P with its three leaves become orphans.
             return with_orphans({format("L3: stream 0: {} units exceed the {} blocks of the container", total, total)},
                                 {p_, leaf(p_, 0), leaf(p_, 1), leaf(p_, 2)});
         }},
        {"a stream mapped onto the superblock",
         [&] { store_descriptor(s(), 0, StreamDescriptor{d0.size, 0, d0.reserved, 0}); },
         [&] {
             // With top_block 0 the tree is not walked, so stream 0's real blocks are all orphans.
             return with_orphans({"L3: stream 0: top_block is 0 but size is 12288 and reserved is 12288"},
                                 {p_, leaf(p_, 0), leaf(p_, 1), leaf(p_, 2)});
         }},
        {"an index slot naming the superblock",
         [&] { set_slot(s(), p_, 1, 0); },
         [&] {
             // Only slot 1 is redirected, so only the data block it used to name is lost.
             return with_orphans({format("L3: stream 0: block {} slot 1 points to block 0 (superblock)", p_)},
                                 {leaf(p_, 1)});
         }},
    };
    // Root image from the sound container, used after each reset to check that SetUp rebuilt the
    // same blocks.
    const auto image_p = raw_block(s(), p_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expectations are computed before the damage, from the sound container.
        const auto expected = c.expected();
        c.damage();
        EXPECT_EQ(ok(s().verify(claimed_)), expected);
        // Undo: the whole container as SetUp left it, for the next row.
        s_.reset();
        store_.remove(CONTAINER);
        SetUp();
        ASSERT_EQ(raw_block(s(), p_), image_p);
    }
}

// The Streams stream's own checks, labelled "Streams-stream".
TEST_F(L3VerifyDamage, TheStreamsStreamIsCheckedToo) {
    const std::uint64_t total = s().blocks().total_blocks();
    const StreamDescriptor table = s().streams_descriptor();
    struct Case {
        const char* name;
        StreamDescriptor header;
        std::vector<std::string> expected;
    };
    for (const Case& c : {
             // A header with top_block 0 is rejected before any read of the table.
             Case{"superblock", StreamDescriptor{2, 0, 4096, 0},
                  {"L3: stream Streams-stream: top_block is 0 but size is 2 and reserved is 4096"}},
             // No slots are read; the free-list head still is.
             Case{"too many units", StreamDescriptor{total * 4096, table.top_block, table.reserved, 0},
                  {format("L3: stream Streams-stream: reserved ({}) < size ({}) \u2014 invariant violation",
                          table.reserved, total * 4096),
                   format("L3: stream Streams-stream: {} units exceed the {} blocks of the container", total, total),
                   "L3: free-list entry 3 is out of range (num_slots=0)"}},
         }) {
        SCOPED_TRACE(c.name);
        s_.reset();
        {
            // The inner blocks are opened directly so only the layer-3 header changes, without a
            // Streams layer rewriting it.
            auto blocks = ok(TestInnerBlocks::open(CONTAINER, OpenMode::Write, std::nullopt));
            ok(blocks.write_admin_slot(0, encode_l3_header(c.header, 15)));
        }
        TestStreams again = reopen();
        EXPECT_EQ(only_l3(ok(again.verify(std::vector<StreamId>{}))), c.expected);
    }
}

// Problems of every layer together: layer 3's first, then layer 1's, then
// layer 2's.
TEST_F(L3VerifyDamage, TheReportListsLayerThreeThenOneThenTwo) {
    // A block allocated below layer 3 is neither in a stream nor on the free list, so layer 2
    // reports it as orphaned.
    const auto extra = ok(s().blocks().inner().allocate_blocks(1));  // neither claimed nor free
    write_head(s(), 4);
    // Flipping byte 0 breaks the layer-1 magic, which makes sure each of the three layers reports
    // something at once.
    store_.flip(CONTAINER, 0);  // the layer-1 magic
    // Stream 2 is left out of the claimed ids so layer 3 reports an orphaned stream before the
    // free-list problem.
    EXPECT_EQ(ok(s().verify(std::vector<StreamId>{0, 1})),
              (std::vector<std::string>{"L3: stream 2 exists in stream descriptors but is not claimed by L4 "
                                        "(orphaned stream)",
                                        "L3: slot 3 is marked free but not reachable from free list",
                                        "L1: file magic 'kuvkuvkuv' is corrupted", orphan(extra[0])}));
    // The second flip restores the byte so the file is sound again when the fixture closes.
    store_.flip(CONTAINER, 0);
}

// Trees built to make a walk run away: each verify, delete and truncation
// to 0 ends, and the frees are refused with nothing freed.
TEST_F(L3Verify, WalksEndOnDamagedTrees) {
    const auto password = text_bytes("pw");
    struct Case {
        const char* name;
        bool encrypted;
        // Damages stream 0 (root r, leaf index blocks x0 and x1; T blocks);
        // returns the full verify report expected.
        std::function<std::vector<std::string>(const TestStreams&, BlockNum r, BlockNum x0, BlockNum x1,
                                               std::uint64_t T)>
            damage;
        std::function<std::string(BlockNum r, BlockNum x0, std::uint64_t T)> delete_error;  // "" = any corrupt pyramid
        std::function<std::string(BlockNum r, BlockNum x0, std::uint64_t T)> truncate_error;
    };
    auto leaves_of = [](const TestStreams& s, BlockNum x, std::uint64_t n) {
        std::vector<BlockNum> out;
        for (std::uint64_t i = 0; i < n; ++i) out.push_back(slot_of(s, x, i));
        return out;
    };
    auto cannot_belong = [](BlockNum b, std::uint64_t T) {
        return format("corrupt pyramid: block {} cannot belong to a stream ({} blocks in the container)", b, T);
    };
    const std::vector<Case> cases{
        {"a huge size", false,
         [&](const TestStreams& s, BlockNum r, BlockNum x0, BlockNum x1, std::uint64_t T) {
             StreamDescriptor d = stored_descriptor(s, 0);
             // 2^40 bytes in 512-byte units are 2^31 = 2147483648 units, far past T, so the tree
             // is not walked and every block of stream 0 is lost.
             d.size = std::uint64_t{1} << 40;
             d.reserved = d.size;
             store_descriptor(s, 0, d);
             std::vector<BlockNum> lost{r, x0, x1};
             for (BlockNum b : leaves_of(s, x0, 128)) lost.push_back(b);
             for (BlockNum b : leaves_of(s, x1, 2)) lost.push_back(b);
             std::sort(lost.begin(), lost.end());
             std::vector<std::string> out{
                 format("L3: stream 0: 2147483648 units exceed the {} blocks of the container", T)};
             for (BlockNum b : lost) out.push_back(orphan(b));
             return out;
         },
         [](BlockNum, BlockNum, std::uint64_t) { return std::string(); },
         [](BlockNum, BlockNum, std::uint64_t T) {
             return format("corrupt descriptor: 2147483648 units but the container has {} blocks", T);
         }},
        {"a root that names itself", false,
         [&](const TestStreams& s, BlockNum r, BlockNum, BlockNum, std::uint64_t) {
             // The 130 units use slots 0 and 1 of the root, so slot 2 should be SENTINEL; naming
             // the root there also makes it claimed twice.
             set_slot(s, r, 2, r);  // beyond the 130 units, which need slots 0 and 1
             return std::vector<std::string>{
                 format("L3: stream 0: 1 slots beyond its 130 units are not SENTINEL (first: block {} slot 2)", r),
                 format("L2: block {} claimed by multiple streams", r)};
         },
         [](BlockNum r, BlockNum, std::uint64_t) { return format("corrupt pyramid: block {} is referenced twice", r); },
         [](BlockNum r, BlockNum, std::uint64_t) { return format("corrupt pyramid: block {} is referenced twice", r); }},
        {"every root slot naming one child", false,
         [&](const TestStreams& s, BlockNum r, BlockNum x0, BlockNum x1, std::uint64_t) {
             const auto lost = leaves_of(s, x1, 2);
             // Slots 2 to 127 are 126 slots beyond the units, and x0 is named 128 times, 127 of
             // them extra, while x1 and its two leaves lose their only reference.
             for (std::uint64_t i = 0; i < 128; ++i) set_slot(s, r, i, x0);
             std::vector<std::string> out{
                 format("L3: stream 0: 126 slots beyond its 130 units are not SENTINEL (first: block {} slot 2)", r)};
             for (int i = 0; i < 127; ++i) out.push_back(format("L2: block {} claimed by multiple streams", x0));
             std::vector<BlockNum> orphans{x1, lost[0], lost[1]};
             std::sort(orphans.begin(), orphans.end());
             for (BlockNum b : orphans) out.push_back(orphan(b));
             return out;
         },
         [](BlockNum, BlockNum x0, std::uint64_t) { return format("corrupt pyramid: block {} is referenced twice", x0); },
         [](BlockNum, BlockNum x0, std::uint64_t) {
             return format("corrupt pyramid: block {} is referenced twice", x0);
         }},
        {"an encrypted container's slot past the end of the file", true,
         [&](const TestStreams& s, BlockNum r, BlockNum, BlockNum x1, std::uint64_t T) {
             const auto lost = leaves_of(s, x1, 2);
             // T + 3 lies past the file's last block, so layer 2 reports an out-of-range claim,
             // and x1 with its two leaves become orphans.
             set_slot(s, r, 1, static_cast<BlockNum>(T + 3));
             std::vector<BlockNum> orphans{x1, lost[0], lost[1]};
             std::sort(orphans.begin(), orphans.end());
             std::vector<std::string> out{format("L2: claimed block {} is >= total_blocks ({})", T + 3, T)};
             for (BlockNum b : orphans) out.push_back(orphan(b));
             return out;
         },
         [&](BlockNum, BlockNum, std::uint64_t T) { return cannot_belong(static_cast<BlockNum>(T + 3), T); },
         [&](BlockNum, BlockNum, std::uint64_t T) { return cannot_belong(static_cast<BlockNum>(T + 3), T); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens a new container, so it gets its own recorder for the DeallocateMany
        // checks.
        TestBlocks::use_recorder_for_next(std::make_shared<BlockRecorder>());
        TestStreams s = ok(TestStreams::create(
            CONTAINER, 9, 15, {11}, c.encrypted ? Password(std::span<const std::byte>(password)) : std::nullopt));
        const StreamId id = ok(s.create_stream(false));
        auto h = ok(s.open_stream(id, OpenMode::Write));
        // 130 units are more than one index block's 128 slots, so the root has x0 with 128 leaves
        // and x1 with 2.
        ok(s.write(h, 0, pattern_bytes(130 * 512, 1)));  // depth 2
        ok(s.close_stream(h));
        const BlockNum r = stored_descriptor(s, id).top_block;
        const BlockNum x0 = slot_of(s, r, 0);
        const BlockNum x1 = slot_of(s, r, 1);
        const std::uint64_t T = s.blocks().total_blocks();
        // Damage happens on the live container, and the expected report is built from the slots as
        // they stood just before.
        const auto expected = c.damage(s, r, x0, x1, T);
        EXPECT_EQ(ok(s.verify(std::vector<StreamId>{id})), expected);

        h = ok(s.open_stream(id, OpenMode::Write));
        rec(s).clear();
        EXPECT_EQ(err(s.truncate(h, 0)), io(c.truncate_error(r, x0, T)));
        // The failed truncate must free nothing, so no DeallocateMany call may be recorded.
        EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateMany).empty());
        ok(s.close_stream(h));
        rec(s).clear();
        const KuvError refused = err(s.delete_stream(id));
        const std::string wanted = c.delete_error(r, x0, T);
        // An empty expectation accepts any corrupt-pyramid message, as the huge-size case gives.
        if (wanted.empty()) {
            EXPECT_EQ(refused.message().rfind("corrupt pyramid: block ", 0), 0u) << refused.message();
        } else {
            EXPECT_EQ(refused, io(wanted));
        }
        EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateMany).empty());
        // A refused delete leaves the slot active, so the stream can still be found.
        EXPECT_FALSE(stored_descriptor(s, id).is_free());
        // Removing the file gives the next case a fresh container under the same name.
        store_.remove(CONTAINER);
    }
}

}  // namespace
}  // namespace vadoze
