// Compressed streams: the layouts and call sequences of writes, reads,
// reservations and deletions, the cases a redirector cannot serve, and
// redirectors rewritten under readers on other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {
namespace {

using L3CompressedLayout = StreamsTest;
using L3CompressedShape = StreamsTest;
using L3CompressedThreads = StreamsTest;

// Cblock size in bytes for make(12, 15): 2^15, the cblock size that pairs with the 4096-byte
// blocks these tests see in read_block calls.
constexpr std::uint64_t CBLOCK = 32768;

// 100 bytes of text and their LZ4 block as liblz4 1.9.4 makes it.
std::vector<std::byte> text_100() {
    // The string is exactly 100 bytes: "stream block cblock redirector " is 31 bytes, three times
    // is 93, and "stream " adds 7. The repetition is what lets it compress to 38 bytes.
    return text_bytes(
        "stream block cblock redirector stream block cblock redirector stream block cblock redirector stream ");
}
// 38 bytes, which is the compressed_len the first test expects in the redirector and the run
// length of the data write.
const std::vector<std::byte> TEXT_100_LZ4 =
    byte_list({0xe2, 0x73, 0x74, 0x72, 0x65, 0x61, 0x6d, 0x20, 0x62, 0x6c, 0x6f, 0x63, 0x6b, 0x20, 0x63, 0x07, 0x00,
               0xbf, 0x72, 0x65, 0x64, 0x69, 0x72, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x1f, 0x00, 0x2d, 0x50, 0x72,
               0x65, 0x61, 0x6d, 0x20});
// 1696 zero bytes then "0123456789", as liblz4 1.9.4 compresses them.
const std::vector<std::byte> GAP_AND_DIGITS_LZ4 = byte_list({0x1f, 0x00, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                              0xff, 0x92, 0xa0, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
                                                              0x36, 0x37, 0x38, 0x39});

// Takes the first n bytes of a whole raw block so a test can compare only the compressed bytes and
// not the rest of the block; n must not exceed v.size().
std::vector<std::byte> first_bytes(const std::vector<std::byte>& v, std::size_t n) {
    return std::vector<std::byte>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// Builds the on-block image of a redirector with encode_comp_redir, for byte comparison with
// raw_block; the tests expect 4 bytes plus 4 per listed data block, so one block gives 8.
std::vector<std::byte> redirector_image(std::uint32_t len, std::vector<BlockNum> list) {
    std::vector<std::byte> image;
    encode_comp_redir(len, list, image);
    return image;
}

TEST_F(L3CompressedLayout, AHundredByteWriteIntoAnEmptyStream) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    // The next allocation is expected to hand out block n, the first block past the current end,
    // so n, n + 1, ... name the blocks this write will allocate.
    const auto n = static_cast<BlockNum>(s.blocks().total_blocks());
    // Drops the calls made by create and open so the expected list covers only the write.
    rec(s).clear();
    EXPECT_EQ(ok(s.write(h, 0, text_100())), 100u);
    // The redirector, written with compressed_len 0; the data block; the data
    // at its start; the redirector as 8 bytes.
    EXPECT_EQ(describe(rec(s).calls()), (std::vector<std::string>{
                                             format("allocate 1 -> [{}]", n),
                                             format("write_block {} 0 4 PerThread", n),
                                             format("read_block {} 0 4096 PerThread", n),
                                             format("allocate 1 -> [{}]", n + 1),
                                             format("write_run {} 0 38", n + 1),
                                             format("write_block {} 0 8 PerThread", n),
                                         }));
    // Only the compressed bytes are compared; the rest of data block n + 1 is not part of the
    // stream.
    EXPECT_EQ(first_bytes(raw_block(s, n + 1), 38), TEXT_100_LZ4);
    EXPECT_EQ(first_bytes(raw_block(s, n), 8), redirector_image(38, {n + 1}));
    EXPECT_EQ(ok(s.stream_length(h)), 100u);
    // Reservation rounds up to whole cblocks: 100 bytes take one cblock of 32768.
    EXPECT_EQ(ok(s.stream_reserved(h)), CBLOCK);
    EXPECT_EQ(read_all(s, h), text_100());
    ok(s.close_stream(h));
    // With a single cblock the top block is redirector n itself; no index block sits above it.
    EXPECT_EQ(stored_descriptor(s, id), (StreamDescriptor{100, n, CBLOCK, 1}));
}

TEST_F(L3CompressedLayout, ATenByteWriteFarIntoAnEmptyStream) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    const auto n = static_cast<BlockNum>(s.blocks().total_blocks());
    rec(s).clear();
    // at = 98304 + 1696 = 100000. The write ends at 100010, which needs ceil(100010 / 32768) = 4
    // cblocks, and lands 1696 bytes into cblock 3.
    const std::uint64_t at = 3 * CBLOCK + 1696;
    EXPECT_EQ(ok(s.write(h, at, text_bytes("0123456789"))), 10u);
    // Slot writes use 4 bytes per slot, so "write_block n+1 4 12" fills slots 1 to 3 of the root
    // after slot 0 was set alone.
    EXPECT_EQ(describe(rec(s).calls()),
              (std::vector<std::string>{
                  // Reservation of four cblocks: redirector 0, the root, the
                  // other three redirectors in one request, their slots.
                  format("allocate 1 -> [{}]", n),
                  format("write_block {} 0 4 PerThread", n),
                  format("allocate 1 -> [{}]", n + 1),
                  format("write_block {} 0 4096 PerThread", n + 1),
                  format("write_block {} 0 4 PerThread", n + 1),
                  format("allocate 3 -> [{}, {}, {}]", n + 2, n + 3, n + 4),
                  format("write_block {} 0 4 PerThread", n + 2),
                  format("write_block {} 0 4 PerThread", n + 3),
                  format("write_block {} 0 4 PerThread", n + 4),
                  format("write_block {} 4 12 PerThread", n + 1),
                  // Cblock 3: its leaf index block (the root), its redirector,
                  // then the 1706 valid bytes compressed into one data block.
                  format("read_block {} 0 4096 PerThread", n + 1),
                  format("read_block {} 0 4096 PerThread", n + 4),
                  format("allocate 1 -> [{}]", n + 5),
                  format("write_run {} 0 22", n + 5),
                  format("write_block {} 0 8 PerThread", n + 4),
              }));
    // The 1706 bytes of cblock 3 (1696 zeros and ten digits) compress to 22 bytes, the length of
    // the write_run above.
    EXPECT_EQ(first_bytes(raw_block(s, n + 5), 22), GAP_AND_DIGITS_LZ4);
    EXPECT_EQ(ok(s.stream_reserved(h)), 4 * CBLOCK);
    EXPECT_EQ(ok(s.stream_length(h)), at + 10);
    const std::vector<BlockNum> root_slots{n, n + 2, n + 3, n + 4};
    // 4096-byte blocks hold 4096 / 4 = 1024 slots; only the first four name redirectors and the
    // rest stay SENTINEL.
    for (std::uint64_t slot = 0; slot < 1024; ++slot) {
        EXPECT_EQ(slot_of(s, n + 1, slot), slot < 4 ? root_slots[slot] : SENTINEL) << slot;
    }
    // Cblocks 0 to 2 are reserved but never written, so their redirectors still hold
    // compressed_len 0 and no data blocks.
    for (BlockNum r : {n, n + 2, n + 3}) EXPECT_EQ(redirector(s, r).compressed_len, 0u);
    // Everything before the ten digits was never written and reads back as zeros.
    std::vector<std::byte> expected(at + 10);
    for (int i = 0; i < 10; ++i) expected[at + i] = static_cast<std::byte>('0' + i);
    EXPECT_EQ(read_all(s, h), expected);
    ok(s.close_stream(h));
}

// One read over a stored cblock, a partly written one and a reserved one.
TEST_F(L3CompressedLayout, AReadAcrossStoredAndReservedCblocks) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    const auto full = pattern_bytes(CBLOCK, 1);
    const auto hundred = pattern_bytes(100, 2);
    ok(s.write(h, 0, full));
    ok(s.write(h, CBLOCK, hundred));
    ok(s.write(h, 3 * CBLOCK + 1696, text_bytes("0123456789")));
    std::vector<std::byte> got(2 * CBLOCK);
    // The stream is 100010 bytes long, so the whole 65536-byte read is served: cblock 0 in full,
    // then cblock 1 with 100 stored bytes followed by zeros.
    EXPECT_EQ(ok(s.read(h, 0, got)), 2 * CBLOCK);
    std::vector<std::byte> expected = full;
    expected.insert(expected.end(), hundred.begin(), hundred.end());
    // Pads the expectation with zeros up to 65536, the bytes of cblock 1 past its 100 written
    // ones.
    expected.resize(2 * CBLOCK);
    EXPECT_TRUE(got == expected);
    ok(s.close_stream(h));
}

// Every recorded write_block of a whole redirector image (not the 4-byte
// initialisation), in order.
std::vector<BlockNum> redirector_rewrites(const std::vector<BlockCall>& calls) {
    std::vector<BlockNum> out;
    for (const auto& c : calls) {
        // The filter keeps offset-0 writes longer than 4 bytes. That drops the 4-byte
        // compressed_len writes of new redirectors and the slot writes, which land at nonzero
        // offsets.
        if (c.op == BlockOp::WriteBlock && c.offset == 0 && c.length > 4) out.push_back(c.block);
    }
    return out;
}

TEST_F(L3CompressedLayout, AWriteAcrossACblockBoundaryRewritesBothLowerFirst) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    // Two full cblocks, so the root index block gets slots 0 and 1 naming redirectors r0 and r1.
    auto model = pattern_bytes(2 * CBLOCK, 1);
    ok(s.write(h, 0, model));
    const BlockNum root = ok(s.working_descriptor(h)).top_block;
    const BlockNum r0 = slot_of(s, root, 0);
    const BlockNum r1 = slot_of(s, root, 1);
    const auto old0 = redirector(s, r0);
    const auto old1 = redirector(s, r1);
    rec(s).clear();
    const auto patch = pattern_bytes(100, 2);
    // The 100-byte patch starts 50 bytes before the boundary, so 50 bytes land in each cblock.
    ok(s.write(h, CBLOCK - 50, patch));
    std::copy(patch.begin(), patch.end(), model.begin() + (CBLOCK - 50));
    const auto calls = rec(s).calls();
    // The lower cblock's redirector is rewritten before the upper one.
    EXPECT_EQ(redirector_rewrites(calls), (std::vector<BlockNum>{r0, r1}));
    // Each cblock was read and written over its own data blocks; nothing was
    // allocated or freed (the compressed lengths need as many blocks).
    std::vector<std::string> runs;
    for (const auto& c : calls) {
        if (c.op == BlockOp::ReadRun || c.op == BlockOp::WriteRun) runs.push_back(describe(c));
    }
    // Each cblock's whole compressed data is read in one run starting at its first data block,
    // then written back over the same blocks.
    EXPECT_EQ(runs, (std::vector<std::string>{
                        format("read_run {} 0 {}", old0.blocks[0], old0.compressed_len),
                        format("write_run {} 0 {}", old0.blocks[0], redirector(s, r0).compressed_len),
                        format("read_run {} 0 {}", old1.blocks[0], old1.compressed_len),
                        format("write_run {} 0 {}", old1.blocks[0], redirector(s, r1).compressed_len),
                    }));
    EXPECT_TRUE(rec(s).calls(BlockOp::Allocate).empty());
    EXPECT_EQ(redirector(s, r0).blocks, old0.blocks);
    EXPECT_EQ(redirector(s, r1).blocks, old1.blocks);
    EXPECT_EQ(read_all(s, h), model);
    ok(s.close_stream(h));
}

// A rewrite of one cblock keeps its data blocks, appends new ones when the
// compressed data grows, and sheds the tail when it shrinks: the shed blocks
// are freed after the new redirector is written, and the next allocation
// hands them out again.
TEST_F(L3CompressedLayout, ARewriteKeepsGrowsOrShedsItsDataBlocks) {
    struct Case {
        const char* name;
        std::vector<std::byte> before;
        std::vector<std::byte> after;
        std::size_t blocks_before;
        std::size_t blocks_after;
    };
    // Random bytes compress to slightly more than their size, so 32768 of them spill past 8 blocks
    // of 4096 into a ninth. 100 random bytes and 32768 zeros each fit in one block.
    const std::vector<Case> cases{
        {"same length", pattern_bytes(CBLOCK, 1), pattern_bytes(CBLOCK, 2), 9, 9},
        {"growth", pattern_bytes(100, 1), pattern_bytes(CBLOCK, 2), 1, 9},
        {"shrink", pattern_bytes(CBLOCK, 1), std::vector<std::byte>(CBLOCK), 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestStreams s = make(12, 15);
        const StreamId id = ok(s.create_stream(true));
        const auto h = ok(s.open_stream(id, OpenMode::Write));
        ok(s.write(h, 0, c.before));
        // A single-cblock stream, so the top block is the redirector itself.
        const BlockNum r = ok(s.working_descriptor(h)).top_block;
        const auto old = redirector(s, r);
        ASSERT_EQ(old.blocks.size(), c.blocks_before);
        rec(s).clear();
        ok(s.write(h, 0, c.after));
        const auto now = redirector(s, r);
        ASSERT_EQ(now.blocks.size(), c.blocks_after);
        // The data blocks both layouts share, which must stay in the same order at the start of
        // the new list.
        const std::size_t kept = std::min(c.blocks_before, c.blocks_after);
        EXPECT_TRUE(std::equal(now.blocks.begin(), now.blocks.begin() + kept, old.blocks.begin()));
        const auto lines = describe(rec(s).calls());
        // The redirector image is 4 + 4 per data block bytes: 40 for nine blocks, 8 for one.
        const auto redir_write = std::find(lines.begin(), lines.end(),
                                           format("write_block {} 0 {} PerThread", r, 4 + 4 * c.blocks_after));
        ASSERT_NE(redir_write, lines.end());
        if (c.blocks_after > c.blocks_before) {
            const auto allocations = rec(s).calls(BlockOp::Allocate);
            ASSERT_EQ(allocations.size(), 1u);
            // Growth takes exactly the appended blocks in one allocation: 8 new blocks when going
            // from 1 to 9.
            EXPECT_EQ(std::vector<BlockNum>(now.blocks.begin() + kept, now.blocks.end()), allocations[0].blocks);
        } else {
            EXPECT_TRUE(rec(s).calls(BlockOp::Allocate).empty());
        }
        if (c.blocks_after < c.blocks_before) {
            const std::vector<BlockNum> shed(old.blocks.begin() + kept, old.blocks.end());
            // The free is the last call, after the redirector names only the kept blocks.
            EXPECT_EQ(lines.back(), format("free {}", block_list(shed)));
            // The redirector write comes before the last call, so the redirector no longer names
            // the shed blocks by the time they are freed.
            EXPECT_LT(redir_write - lines.begin(), static_cast<std::ptrdiff_t>(lines.size()) - 1);
            // Allocating straight from the inner allocator returns the shed blocks in their old
            // order, so they were really released.
            EXPECT_EQ(ok(s.blocks().inner().allocate_blocks(static_cast<std::uint32_t>(shed.size()))), shed);
        } else {
            EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateMany).empty());
        }
        EXPECT_EQ(read_all(s, h), c.after);
        ok(s.close_stream(h));
        // Removes the container so the next case's make starts from an empty store.
        store_.remove(CONTAINER);
    }
}

TEST_F(L3CompressedLayout, AReserveAddsOnlyEmptyRedirectors) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    // 40000 bytes fill cblock 0 and spill into cblock 1, giving two redirectors.
    const auto data = pattern_bytes(40000, 1);
    ok(s.write(h, 0, data));
    const BlockNum root = ok(s.working_descriptor(h)).top_block;
    const BlockNum r0 = slot_of(s, root, 0);
    const BlockNum r1 = slot_of(s, root, 1);
    const auto image0 = raw_block(s, r0);
    const auto image1 = raw_block(s, r1);
    const auto n = static_cast<BlockNum>(s.blocks().total_blocks());
    rec(s).clear();
    // 9 * 32768 + 1 bytes round up to 10 cblocks, so cblocks 2 to 9 need 8 new redirectors.
    ok(s.reserve(h, 9 * CBLOCK + 1));
    std::vector<std::string> expected{format("allocate 8 -> [{}, {}, {}, {}, {}, {}, {}, {}]", n, n + 1, n + 2, n + 3,
                                             n + 4, n + 5, n + 6, n + 7)};
    for (BlockNum b = n; b < n + 8; ++b) expected.push_back(format("write_block {} 0 4 PerThread", b));
    // Root slots 2 to 9 start at offset 2 * 4 = 8 and span 8 * 4 = 32 bytes.
    expected.push_back(format("write_block {} 8 32 PerThread", root));
    EXPECT_EQ(describe(rec(s).calls()), expected);
    EXPECT_EQ(ok(s.stream_reserved(h)), 10 * CBLOCK);
    // Reserving changes only the reservation; the length stays at the bytes written.
    EXPECT_EQ(ok(s.stream_length(h)), 40000u);
    EXPECT_EQ(raw_block(s, r0), image0);
    EXPECT_EQ(raw_block(s, r1), image1);
    // Writing into a reserved cblock needs no new redirector.
    rec(s).clear();
    // 5 * CBLOCK is the start of cblock 5, one of the reserved ones.
    ok(s.write(h, 5 * CBLOCK, pattern_bytes(10, 2)));
    const auto allocations = rec(s).calls(BlockOp::Allocate);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].length, 1u);  // its one data block
    ok(s.close_stream(h));
}

// The compressed post-order of a pyramid, read past every cache: for each
// redirector its data blocks, then the redirector; each index block after
// everything below it.
void compressed_post_order(const TestStreams& s, BlockNum block, std::uint32_t depth, std::vector<BlockNum>& out) {
    // At depth 0 the block is a redirector: its data blocks come first, then the redirector.
    if (depth == 0) {
        const auto r = StreamsTest::redirector(s, block);
        out.insert(out.end(), r.blocks.begin(), r.blocks.end());
        out.push_back(block);
        return;
    }
    // Each slot is 4 bytes, so 512-byte blocks give 128 children.
    const std::uint64_t fanout = StreamsTest::block_size(s) / 4;
    for (std::uint64_t slot = 0; slot < fanout; ++slot) {
        const BlockNum child = StreamsTest::slot_of(s, block, slot);
        // SENTINEL slots name no child and are skipped.
        if (child != SENTINEL) compressed_post_order(s, child, depth - 1, out);
    }
    out.push_back(block);
}

TEST_F(L3CompressedLayout, DeletionFreesDataRedirectorsAndIndexBlocksInOneRequest) {
    TestStreams s = make(9, 10);  // fanout 128, 1 KiB cblocks
    const StreamId id = ok(s.create_stream(true));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    // 130 cblocks (depth 2), some stored with several data blocks, some only reserved.
    ok(s.reserve(h, 130 * 1024));
    for (std::uint64_t c : {0, 1, 5, 127, 128, 129}) ok(s.write(h, c * 1024, pattern_bytes(1024, c)));
    ok(s.close_stream(h));
    const StreamDescriptor d = stored_descriptor(s, id);
    std::vector<BlockNum> expected;
    compressed_post_order(s, d.top_block, 2, expected);
    // 151 blocks: 6 written cblocks with 3 data blocks each, 130 redirectors, 2 leaf index blocks
    // and the root.
    EXPECT_EQ(expected.size(), 6 * 3 + 130 + 2 + 1);
    rec(s).clear();
    ok(s.delete_stream(id));
    const auto frees = rec(s).calls(BlockOp::DeallocateMany);
    ASSERT_EQ(frees.size(), 1u);
    // Every block is freed in one request, in the post-order listed above.
    EXPECT_EQ(frees[0].blocks, expected);
    EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateOne).empty());
    // Verifying with no surviving streams reports no messages.
    EXPECT_EQ(ok(s.verify(std::vector<StreamId>{})), std::vector<std::string>{});
}

// 512-byte blocks list at most 127 data blocks per redirector; 64 KiB of
// random bytes need 129.
TEST_F(L3CompressedLayout, ACblockARedirectorCannotListFailsBeforeAnythingChanges) {
    // make(9, 16) gives 512-byte blocks and 65536-byte cblocks, so a redirector holds (512 - 4) /
    // 4 = 127 slots.
    TestStreams s = make(9, 16);
    const StreamId id = ok(s.create_stream(true));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    const auto before = pattern_bytes(300, 1);
    ok(s.write(h, 0, before));
    const StreamDescriptor working = ok(s.working_descriptor(h));
    const auto redirector_before = raw_block(s, working.top_block);
    rec(s).clear();
    // 129 data blocks need a 4 + 4 * 129 = 520-byte redirector, which the 512-byte block refuses.
    EXPECT_EQ(err(s.write(h, 0, pattern_bytes(65536, 2))), io("write_block: offset 0 + len 520 exceeds block_size 512"));
    // Only reads happened before the refusal, so no block was allocated or written.
    for (const auto& c : rec(s).calls()) {
        EXPECT_TRUE(c.op == BlockOp::ReadBlock || c.op == BlockOp::ReadRun) << describe(c);
    }
    EXPECT_EQ(ok(s.working_descriptor(h)), working);
    EXPECT_EQ(raw_block(s, working.top_block), redirector_before);
    EXPECT_EQ(read_all(s, h), before);
    ok(s.close_stream(h));
}

// A refused write whose reservation added cblocks (and the index blocks
// above them) gives back every block the call took, the data blocks of a new
// cblock it stored before the refusal included, and leaves the tree as it
// was: no block is left that nothing names, open or after reopening.
TEST_F(L3CompressedLayout, ARefusedWriteGivesBackWhatItsReservationTook) {
    // 128 four-byte slots per block, so the root fills at 128 cblocks and a 129th needs a new
    // level.
    constexpr std::uint64_t CB = 65536;  // with 512-byte blocks: fanout 128
    const auto random = [](std::uint64_t n) { return pattern_bytes(n, 2); };
    struct Case {
        const char* label;
        std::uint64_t reserve;  // before the first bytes, in cblocks
        std::uint64_t offset;   // of the refused write
        std::vector<std::byte> data;
    };
    // The zero cblock compresses and is stored; the random one after it is refused.
    std::vector<std::byte> stored_then_refused(CB);  // zeros (cblock 1), then random (cblock 2)
    const auto tail = random(CB);
    stored_then_refused.insert(stored_then_refused.end(), tail.begin(), tail.end());
    // In the second case the write runs from 300 to 65836, crossing into cblock 1. In the fourth
    // it starts in cblock 99 and reaches cblock 100, a new root slot. In the fifth it reaches
    // cblock 128, past a full root.
    const std::vector<Case> cases = {
        {"into a stream without blocks", 0, 0, random(CB)},
        {"across into a new cblock, one level up", 1, 300, random(CB)},
        {"a new cblock stored before the refused one", 1, CB, stored_then_refused},
        {"a new slot in the kept root", 100, 99 * CB + 1, random(CB)},
        {"a new level above a full root", 128, 127 * CB + 1, random(CB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty store.
        if (store_.exists(CONTAINER)) store_.remove(CONTAINER);
        std::vector<std::byte> first;
        StreamId id = 0;
        {
            TestStreams s = make(9, 16);
            id = ok(s.create_stream(true));
            auto h = ok(s.open_stream(id, OpenMode::Write));
            if (c.reserve > 0) {
                ok(s.reserve(h, c.reserve * CB));
                first = pattern_bytes(300, 1);
                ok(s.write(h, 0, first));
            }
            ok(s.close_stream(h));
            const StreamDescriptor before = stored_descriptor(s, id);
            // A top_block of 0 marks a stream with no blocks, which has no root to compare.
            const auto root_before = before.top_block == 0 ? std::vector<std::byte>{} : raw_block(s, before.top_block);
            h = ok(s.open_stream(id, OpenMode::Write));
            // A second refused write must find the same state and give back what it took as well.
            for (int attempt = 0; attempt < 2; ++attempt) {
                SCOPED_TRACE(attempt);
                rec(s).clear();
                EXPECT_EQ(err(s.write(h, c.offset, c.data)), io("write_block: offset 0 + len 520 exceeds block_size 512"));
                std::vector<BlockNum> taken, given;
                for (const auto& call : rec(s).calls(BlockOp::Allocate)) {
                    taken.insert(taken.end(), call.blocks.begin(), call.blocks.end());
                }
                for (const auto& call : rec(s).calls(BlockOp::DeallocateMany)) {
                    given.insert(given.end(), call.blocks.begin(), call.blocks.end());
                }
                for (const auto& call : rec(s).calls(BlockOp::DeallocateOne)) given.push_back(call.block);
                // Allocation and release order may differ, so the two lists are compared as sets.
                std::sort(taken.begin(), taken.end());
                std::sort(given.begin(), given.end());
                EXPECT_FALSE(taken.empty());
                EXPECT_EQ(given, taken);
                EXPECT_EQ(ok(s.working_descriptor(h)), before);
                if (before.top_block != 0) {
                    EXPECT_EQ(raw_block(s, before.top_block), root_before);
                }
                EXPECT_EQ(ok(s.verify(std::vector<StreamId>{id})), std::vector<std::string>{});
            }
            // Only the 300 bytes written before the refusals remain, or nothing when nothing was
            // reserved.
            EXPECT_EQ(read_all(s, h), first);
            ok(s.close_stream(h));
            EXPECT_EQ(ok(s.verify(std::vector<StreamId>{id})), std::vector<std::string>{});
        }
        // Reopening read-only checks that the stored state, not just the in-memory handle, holds
        // no unnamed blocks.
        TestStreams again = reopen(OpenMode::Read);
        EXPECT_EQ(ok(again.verify(std::vector<StreamId>{id})), std::vector<std::string>{});
        const auto h = ok(again.open_stream(id, OpenMode::Read));
        EXPECT_EQ(read_all(again, h), first);
        ok(again.close_stream(h));
    }
}

TEST_F(L3CompressedLayout, AnEmptyRedirectorSlotReadsAsZerosAndRefusesWrites) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(3 * CBLOCK, 1)));
    ok(s.close_stream(h));
    const BlockNum root = stored_descriptor(s, id).top_block;
    // Clears root slot 1 so cblock 1 has no redirector.
    set_slot(s, root, 1, SENTINEL);
    h = ok(s.open_stream(id, OpenMode::Write));
    std::vector<std::byte> got(CBLOCK + 20);
    // 20 + 32768 bytes: 10 from the end of cblock 0, all of cblock 1 and 10 from cblock 2.
    EXPECT_EQ(ok(s.read(h, CBLOCK - 10, got)), got.size());
    const auto all = pattern_bytes(3 * CBLOCK, 1);
    std::vector<std::byte> expected(all.begin() + (CBLOCK - 10), all.begin() + CBLOCK);
    // Resizing adds the 32768 zeros that the unnamed cblock reads as.
    expected.resize(CBLOCK + 10);
    expected.insert(expected.end(), all.begin() + 2 * CBLOCK, all.begin() + 2 * CBLOCK + 10);
    EXPECT_TRUE(got == expected);
    // A write into the same cblock is refused and names the cblock.
    EXPECT_EQ(err(s.write(h, CBLOCK + 5, pattern_bytes(1, 2))), io("compressed write: no redirector at cblock 1"));
    ok(s.close_stream(h));
}

// Per call: each leaf index block read once, each redirector once per
// touched cblock, one run request per run of consecutive data blocks, all
// through the calling thread's cache.
TEST_F(L3CompressedShape, ReadsAndWritesTouchEachStructureOnce) {
    TestStreams s = make(9, 10);
    const StreamId id = ok(s.create_stream(true));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    // 130 cblocks of 1024 random bytes, each compressing to slightly over 1024 bytes and so to 3
    // blocks of 512.
    const auto data = pattern_bytes(130 * 1024, 3);  // random: three data blocks per cblock
    ok(s.write(h, 0, data));
    const StreamDescriptor d = ok(s.working_descriptor(h));
    rec(s).clear();
    EXPECT_EQ(read_all(s, h), data);
    std::size_t slot_reads = 0;
    std::vector<BlockNum> whole;
    for (const auto& c : rec(s).calls(BlockOp::ReadBlock)) {
        EXPECT_EQ(c.kind, BlockCacheKind::PerThread);
        // A 4-byte read is a slot lookup in the root; every other read must be a whole 512-byte
        // index block or redirector.
        if (c.length == 4) {
            ++slot_reads;
        } else {
            EXPECT_EQ(c.length, 512u);
            whole.push_back(c.block);
        }
    }
    EXPECT_EQ(slot_reads, 2u);  // the root's slot for each of the two leaf index blocks
    std::vector<BlockNum> expected;
    const BlockNum leaf_index0 = slot_of(s, d.top_block, 0);
    const BlockNum leaf_index1 = slot_of(s, d.top_block, 1);
    expected.push_back(leaf_index0);
    // Expected whole-block order: leaf index 0, its 128 redirectors, leaf index 1, then its 2
    // redirectors.
    for (std::uint64_t c = 0; c < 128; ++c) expected.push_back(slot_of(s, leaf_index0, c));
    expected.push_back(leaf_index1);
    for (std::uint64_t c = 0; c < 2; ++c) expected.push_back(slot_of(s, leaf_index1, c));
    EXPECT_EQ(whole, expected);
    const auto runs = rec(s).calls(BlockOp::ReadRun);
    ASSERT_EQ(runs.size(), 130u);
    // One run per cblock that covers more than 1024 bytes means all three data blocks came in one
    // request.
    for (const auto& run : runs) EXPECT_GT(run.length, 1024u);  // all of one cblock's data blocks at once
    // Reading writes nothing back.
    EXPECT_TRUE(rec(s).calls(BlockOp::WriteBlock).empty());
    ok(s.close_stream(h));
}

// A redirector rewritten by one thread is what another thread's next read
// sees, through one handle used in turn.
TEST_F(L3CompressedThreads, AHandleUsedInTurnSeesEachOthersRewrites) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(3 * CBLOCK, 1)));
    // Each call runs the read on a new thread and joins it, so the handle is never used by two
    // threads at once.
    auto read_on_a = [&] {
        std::vector<std::byte> got(100);
        std::thread([&] { EXPECT_EQ(ok(s.read(h, CBLOCK + 10, got)), 100u); }).join();
        return got;
    };
    const auto first = read_on_a();  // thread A caches the root and the redirector
    const auto all = pattern_bytes(3 * CBLOCK, 1);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin() + CBLOCK + 10));
    for (std::uint64_t round = 0; round < 3; ++round) {
        // Patch lengths 100, 5100 and 10100 with seeds 10 to 12. The read at CBLOCK + 10 must see
        // the first 100 bytes of the latest patch.
        const auto patch = pattern_bytes(100 + 5000 * round, 10 + round);  // changes the data block count
        std::thread([&] { EXPECT_EQ(ok(s.write(h, CBLOCK + 10, patch)), patch.size()); }).join();
        const auto seen = read_on_a();
        EXPECT_TRUE(std::equal(seen.begin(), seen.end(), patch.begin())) << round;
    }
    ok(s.close_stream(h));
}

TEST_F(L3CompressedThreads, ThreadsOnTheirOwnStreamsAtOnce) {
    TestStreams s = make(9, 10);
    constexpr int THREADS = 4;
    std::vector<StreamId> ids;
    for (int i = 0; i < THREADS; ++i) ids.push_back(ok(s.create_stream(true)));
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            const auto h = ok(s.open_stream(ids[i], OpenMode::Write));
            std::vector<std::byte> model;
            for (std::uint64_t round = 0; round < 20; ++round) {
                // Offsets stay below 40000 and mix per thread: thread 1, round 3 gives 3 * 7919 *
                // 2 = 47514 mod 40000 = 7514.
                const std::uint64_t at = (round * 7919 * (i + 1)) % 40000;
                // Lengths run from 1 to 3000 bytes: round 3 gives 1 + 393 = 394.
                const auto data = pattern_bytes(1 + (round * 131) % 3000, 100 * i + round);
                ok(s.write(h, at, data));
                // The model grows to cover each write and zero-fills gaps, as the stream reads
                // unwritten bytes.
                if (model.size() < at + data.size()) model.resize(at + data.size());
                std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
            }
            EXPECT_EQ(read_all(s, h), model);
            ok(s.close_stream(h));
        });
    }
    for (auto& t : threads) t.join();
    // After every thread has joined, verifying all four streams must report no messages.
    EXPECT_EQ(ok(s.verify(ids)), std::vector<std::string>{});
}

}  // namespace
}  // namespace vadoze
