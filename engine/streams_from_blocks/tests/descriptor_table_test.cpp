// The Streams stream and its free list, the L3Header, create and open.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "stream_layer/l3_header.h"
#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {
namespace {

using L3DescriptorTable = StreamsTest;

// Copies the encoded descriptor into a vector so that it can be appended to an expected image of
// the Streams stream. By the sizes checked below, each slot takes 21 bytes.
std::vector<std::byte> descriptor_bytes(const StreamDescriptor& d) {
    const auto b = encode_descriptor(d);
    return std::vector<std::byte>(b.begin(), b.end());
}

// Builds the 4-byte form of a u32 with store_u32. It is used for the free-list head at the start
// of the Streams stream, and as the content of the file that must stay untouched.
std::vector<std::byte> u32(std::uint32_t v) {
    std::vector<std::byte> out(4);
    store_u32(out.data(), v);
    return out;
}

// One block size for the layout test. batch is how many 21-byte slots fit in one block: 4096 / 21
// gives 195 (4095 bytes), and 512 / 21 gives 24 (504 bytes).
struct LayoutCase {
    std::uint8_t shift;
    std::uint64_t batch;            // slots per extension
    StreamDescriptor streams;       // the Streams stream after the first create_stream
    // The lengths of the WriteRun calls, in order. With 4096-byte blocks the 4095-byte batch
    // starts after the 4-byte head, so it splits into 4092 bytes plus 3 bytes in the next unit.
    // With 512-byte blocks the 504 bytes fit in the 508 left after the head. Both then write the
    // head (4), the new head (4) and the descriptor (21).
    std::vector<std::uint64_t> run_writes;  // lengths of the data writes of that create_stream
};

class L3FirstStreamLayout : public StreamsTest, public testing::WithParamInterface<LayoutCase> {};

// A container as layer 4 makes it, plus its first stream (the root directory).
TEST_P(L3FirstStreamLayout, HeaderAndTableBytes) {
    const LayoutCase& c = GetParam();
    TestStreams s = make(c.shift);
    const std::uint64_t bs = std::uint64_t{1} << c.shift;
    // Right after create: the head alone, in block 1.
    EXPECT_EQ(streams_bytes(s), u32(0xFFFFFFFF));
    // A fresh table holds only the head: 4 bytes in block 1, with one whole block reserved.
    const auto fresh = encode_l3_header(StreamDescriptor{4, 1, bs, 0}, 15);
    EXPECT_EQ(ok(s.read_admin_slot(0)), std::vector<std::byte>(fresh.begin(), fresh.end()));
    // Slot 1 is the slot of 11 bytes that the container was made with. It must still be all zero
    // after the layer-3 create.
    EXPECT_EQ(ok(s.read_admin_slot(1)), std::vector<std::byte>(11));  // the caller's slot, untouched

    // Forget the calls made by the container create, so that only the first create_stream's calls
    // are checked below.
    rec(s).clear();
    EXPECT_EQ(ok(s.create_stream(false)), 0u);
    EXPECT_EQ(s.streams_descriptor(), c.streams);
    const auto header = encode_l3_header(c.streams, 15);
    EXPECT_EQ(ok(s.read_admin_slot(0)), std::vector<std::byte>(header.begin(), header.end()));

    // Head 1; slot 0 active and empty; 1 … batch − 1 free, each linking to
    // the next, the last to the end of the list.
    std::vector<std::byte> expected = u32(1);
    for (auto b : descriptor_bytes(StreamDescriptor{0, 0, 0, 0})) expected.push_back(b);
    for (std::uint64_t i = 1; i < c.batch; ++i) {
        // The last free slot links to 0xFFFFFFFF, the same end-of-list value that an empty table's
        // head holds.
        const auto link = static_cast<StreamId>(i + 1 == c.batch ? 0xFFFFFFFFu : i + 1);
        for (auto b : descriptor_bytes(free_descriptor(link))) expected.push_back(b);
    }
    EXPECT_EQ(streams_bytes(s), expected);
    EXPECT_EQ(s.descriptor_free_head(), 1u);

    // Write order: the batch, the head = base, the new head, the descriptor,
    // then the header.
    std::vector<std::uint64_t> writes;
    bool header_last = false;
    for (const auto& call : rec(s).calls()) {
        if (call.op == BlockOp::WriteRun) writes.push_back(call.length);
        // header_last turns true at a write of admin slot 0. It stays true only while no WriteRun
        // follows, so the header must be written after every data run.
        header_last = call.op == BlockOp::WriteAdminSlot ? call.slot == 0 : header_last && call.op != BlockOp::WriteRun;
    }
    EXPECT_EQ(writes, c.run_writes);
    EXPECT_TRUE(header_last);
}

// Each case is named by its shift, which gives L3BlockSizes/…/shift12 and …/shift9.
INSTANTIATE_TEST_SUITE_P(
    L3BlockSizes, L3FirstStreamLayout,
    testing::Values(
        // 4099 bytes: two units, so a root (block 2) over blocks 1 and 3.
        LayoutCase{12, 195, StreamDescriptor{4099, 2, 8192, 0}, {4092, 3, 4, 4, 21}},
        LayoutCase{9, 24, StreamDescriptor{508, 1, 512, 0}, {504, 4, 4, 21}}),
    [](const auto& info) { return "shift" + std::to_string(info.param.shift); });

TEST_F(L3DescriptorTable, ExtendsOneBatchAtATime) {
    {
        TestStreams s = make(12);
        // 195 creates use up the first batch exactly, which leaves the head at the end-of-list
        // value.
        for (StreamId i = 0; i < 195; ++i) ASSERT_EQ(ok(s.create_stream(false)), i);
        EXPECT_EQ(s.descriptor_free_head(), 0xFFFFFFFFu);
        // The 196th create extends the table by a second batch, pops slot 195 and leaves 196 as
        // the head. The size becomes 4 + 2·195·21 = 8194 bytes.
        EXPECT_EQ(ok(s.create_stream(false)), 195u);
        EXPECT_EQ(s.descriptor_free_head(), 196u);
        EXPECT_EQ(s.streams_descriptor().size, 4u + 390 * 21);
    }
    // Drop the 4096-byte container so that make(9) builds a new one under the same name.
    store_.remove(CONTAINER);
    TestStreams s = make(9);
    for (StreamId i = 0; i < 24 * 3 + 1; ++i) {
        ASSERT_EQ(ok(s.create_stream(false)), i);
        // The size grows one 24-slot batch at a time. Ids 0…23 give 4 + 504, id 24 gives 4 + 1008,
        // and id 72 gives 4 + 4·504 = 2020.
        EXPECT_EQ(s.streams_descriptor().size, 4 + 21 * 24 * (i / 24 + 1)) << i;
    }
    // From two extensions on the table has a root: opens read it through the
    // shared cache.
    const BlockNum root = s.streams_descriptor().top_block;
    rec(s).clear();
    // The descriptor of stream 50 sits at 4 + 50·21 = 1054 bytes, past the first 512-byte unit, so
    // the open has to go through the table's root.
    ok(s.close_stream(ok(s.open_stream(50, OpenMode::Read))));
    bool saw_root = false;
    for (const auto& call : rec(s).calls(BlockOp::ReadBlock)) {
        EXPECT_EQ(call.kind, BlockCacheKind::Shared);
        saw_root = saw_root || call.block == root;
    }
    EXPECT_TRUE(saw_root);
}

// Deleting pushes the id on the head, so the list gives ids back last-in, first-out. After 10
// creates the head is 10. Deleting 7 makes slot 7 link to 10, so creates return 7 and then 10.
// Deleting 3 and then 5 gives back 5, then 3, then 11.
TEST_F(L3DescriptorTable, DeletedIdsComeBackLastFreedFirst) {
    TestStreams s = make(12);
    for (int i = 0; i < 10; ++i) ok(s.create_stream(false));
    ok(s.delete_stream(7));
    EXPECT_EQ(stored_descriptor(s, 7), free_descriptor(10));
    EXPECT_EQ(s.descriptor_free_head(), 7u);
    EXPECT_EQ(ok(s.create_stream(false)), 7u);
    EXPECT_EQ(ok(s.create_stream(false)), 10u);
    ok(s.delete_stream(3));
    ok(s.delete_stream(5));
    EXPECT_EQ(ok(s.create_stream(false)), 5u);
    EXPECT_EQ(ok(s.create_stream(false)), 3u);
    EXPECT_EQ(ok(s.create_stream(false)), 11u);
}

TEST_F(L3DescriptorTable, DeleteRefusals) {
    TestStreams s = make(12);
    for (int i = 0; i < 8; ++i) ok(s.create_stream(false));
    ok(s.delete_stream(7));
    EXPECT_EQ(err(s.delete_stream(7)), not_found("stream 7"));
    // At 4096-byte blocks the table holds slots 0…194 after one batch, so 195 has no slot.
    EXPECT_EQ(err(s.delete_stream(195)), not_found("stream 195"));  // the first id past the table
    EXPECT_EQ(err(s.delete_stream(0xFFFFFFFE)), not_found("stream 4294967294"));
    // STREAMS_STREAM_ID is the end-of-list value itself, and it is refused like any other id that
    // is not in the table.
    EXPECT_EQ(err(s.delete_stream(STREAMS_STREAM_ID)), not_found("stream 4294967295"));
    const auto h = ok(s.open_stream(2, OpenMode::Read));
    // An open handle of any mode blocks the delete. Once the handle is closed, the same delete
    // succeeds.
    EXPECT_EQ(err(s.delete_stream(2)), lock_conflict("cannot delete open stream 2"));
    ok(s.close_stream(h));
    ok(s.delete_stream(2));
    // Nothing is left held by the refused calls.
    EXPECT_EQ(s.lock_entry(STREAMS_STREAM_ID), std::nullopt);
    EXPECT_EQ(s.lock_entry(2), std::nullopt);
}

TEST_F(L3DescriptorTable, ARefusedDeleteChangesNothing) {
    // The refusal is what the layer above relies on to put a name back: it
    // must be a LockConflict, and it must leave the stream whole.
    struct Case {
        const char* label;
        bool compressed;
        std::vector<OpenMode> holders;
    };
    // The cases cover both compressed and plain streams, more than one Read holder, and a Write
    // holder.
    const Case cases[] = {
        {"a Read handle", false, {OpenMode::Read}},
        {"two Read handles", true, {OpenMode::Read, OpenMode::Read}},
        {"a Write handle", false, {OpenMode::Write}},
        {"a Write handle on a compressed stream", true, {OpenMode::Write}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a new container, so it must drop the one left by the previous
        // case.
        if (store_.exists(CONTAINER)) store_.remove(CONTAINER);
        // The second argument is the compressed block shift. Without it, create_stream(true) is
        // refused, as the later test shows.
        TestStreams s = make(9, 12);
        // Take id 0 first so that the stream under test is not the first one; verify checks both
        // ids.
        ok(s.create_stream(false));
        const StreamId id = ok(s.create_stream(c.compressed));
        const auto data = pattern_bytes(5000, 3);
        {
            const auto w = ok(s.open_stream(id, OpenMode::Write));
            ok(s.write(w, 0, data));
            // Reserve past the data, so that a delete would have blocks beyond the size to free.
            ok(s.reserve(w, 20000));
            ok(s.close_stream(w));
        }
        std::vector<BlockStreamHandle> held;
        for (OpenMode mode : c.holders) held.push_back(ok(s.open_stream(id, mode)));
        const StreamDescriptor before = stored_descriptor(s, id);
        const auto table = streams_bytes(s);
        const StreamId head = s.descriptor_free_head();
        rec(s).clear();

        const auto refused = s.delete_stream(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), KuvError::Kind::LockConflict);
        for (const auto& call : rec(s).calls()) {
            // A refused delete may only clear the thread cache. A read, write or free would mean
            // it had started before checking for holders.
            EXPECT_EQ(call.op, BlockOp::ClearThreadCache) << describe(call);  // nothing read, written or freed
        }
        EXPECT_EQ(stored_descriptor(s, id), before);
        EXPECT_EQ(streams_bytes(s), table);
        EXPECT_EQ(s.descriptor_free_head(), head);
        EXPECT_EQ(read_all(s, held.front()), data);
        for (const auto& h : held) ok(s.close_stream(h));
        // An empty list from verify means no problems were found for the listed live ids.
        EXPECT_EQ(ok(s.verify(std::vector<StreamId>{0, id})), std::vector<std::string>{});
        ok(s.delete_stream(id));
        EXPECT_EQ(ok(s.verify(std::vector<StreamId>{0})), std::vector<std::string>{});
    }
}

TEST_F(L3DescriptorTable, CreateSaysWhetherItMadeTheFile) {
    const KuvError injected = io("injected");
    // A file that already exists under the path. Its 4 bytes must survive a refused create.
    store_.put("taken.kuv", u32(7));
    struct Case {
        const char* label;
        const char* path;
        std::uint8_t shift, cshift;
        std::function<void(BlockRecorder&)> arm;
        bool made;
    };
    const auto none = [](BlockRecorder&) {};
    // The first three cases fail before a file exists, so made is false. The last two inject an
    // I/O error after the file is made, so made is true and the file stays in the store.
    const std::vector<Case> cases = {
        {"cblock shift refused", "a.kuv", 12, 31, none, false},
        {"block layer refuses", "b.kuv", 8, 15, none, false},
        {"the path is taken", "taken.kuv", 12, 15, none, false},
        {"the Streams stream's first block", "c.kuv", 12, 15,
         [&](BlockRecorder& r) { r.fail_nth(BlockOp::Allocate, 1, injected); }, true},
        {"the layer-3 header", "d.kuv", 12, 15,
         [&](BlockRecorder& r) { r.fail_nth(BlockOp::WriteAdminSlot, 1, injected); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto rec = std::make_shared<BlockRecorder>();
        c.arm(*rec);
        // The recorder is picked up by the next block layer that is made, so it must be armed
        // before the create. It is reset after the loop.
        TestBlocks::use_recorder_for_next(rec);
        auto made = TestStreams::create(c.path, c.shift, c.cshift, {11}, std::nullopt);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.file_made(), c.made);
        // taken.kuv exists whether or not the create made it, so its check is the content compare
        // after the loop.
        if (std::string_view(c.path) != "taken.kuv") {
            EXPECT_EQ(store_.exists(c.path), c.made);
        }
    }
    TestBlocks::use_recorder_for_next(nullptr);
    EXPECT_EQ(store_.contents("taken.kuv"), u32(7));
}

TEST_F(L3DescriptorTable, CompressedStreamsNeedACblockShift) {
    TestStreams plain = make(12, 0);
    // Held by the test: a create that took the Streams lock would wait forever.
    ok(plain.acquire_lock(STREAMS_STREAM_ID, true, false));
    rec(plain).clear();
    EXPECT_EQ(err(plain.create_stream(true)), io("compression not configured for this filesystem"));
    // The refusal touches no blocks at all.
    EXPECT_TRUE(rec(plain).calls().empty());
    plain.release_lock(STREAMS_STREAM_ID, true);
    const StreamId id = ok(plain.create_stream(false));
    const auto h = ok(plain.open_stream(id, OpenMode::Read));
    EXPECT_FALSE(ok(plain.is_stream_compressed(h)));
    ok(plain.close_stream(h));
}

TEST_F(L3DescriptorTable, CompressedCreateIsRecordedInTheDescriptor) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    EXPECT_EQ(stored_descriptor(s, id), (StreamDescriptor{0, 0, 0, 1}));
    const auto h = ok(s.open_stream(id, OpenMode::Read));
    EXPECT_TRUE(ok(s.is_stream_compressed(h)));
    ok(s.close_stream(h));
}

TEST_F(L3DescriptorTable, OpenRefusesADamagedHeader) {
    struct Case {
        const char* name;
        std::size_t at;
        std::vector<std::uint8_t> patch;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"identifier", 0, {'Z', 'U', 'D', 'U'}, "expected L3 identifier 'zudu  ', got 'ZUDU  '"},
        {"invalid UTF-8", 1, {0xC3, 0x28, 0xFF}, "expected L3 identifier 'zudu  ', got 'z\xEF\xBF\xBD(\xEF\xBF\xBD  '"},
        {"version 3", 6, {3}, "unsupported L3 version: 3 (expected 4; re-create the file)"},
        {"version 5", 6, {5}, "unsupported L3 version: 5 (expected 4; re-create the file)"},
    };
    { TestStreams s = make(12); }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::byte> header;
        {
            TestStreams s = reopen();
            header = ok(s.read_admin_slot(0));
            auto damaged = header;
            // The identifier takes the first six bytes and the version is at byte 6, as the
            // expected messages show.
            for (std::size_t i = 0; i < c.patch.size(); ++i) damaged[c.at + i] = std::byte{c.patch[i]};
            ok(s.write_admin_slot(0, damaged));
        }
        EXPECT_EQ(err(TestStreams::open(CONTAINER, OpenMode::Read, std::nullopt)), io(c.message));
        // A failed open gave the file up: it can be opened for Write at once.
        auto inner = ok(TestInnerBlocks::open(CONTAINER, OpenMode::Write, std::nullopt));
        ok(inner.write_admin_slot(0, header));
    }
}

TEST_F(L3DescriptorTable, OpenRefusesAShortLayer3Slot) {
    // A block store whose slot 0 has 20 bytes.
    ok(TestInnerBlocks::create(CONTAINER, 12, {20, 11}, std::nullopt));
    // The layer-3 header needs 28 bytes, so a 20-byte slot 0 is refused at open.
    EXPECT_EQ(err(TestStreams::open(CONTAINER, OpenMode::Write, std::nullopt)), io("L3 payload too short: 20 < 28"));
}

TEST_F(L3DescriptorTable, StreamsStreamBelowFourBytesOpensWithAnEmptyFreeList) {
    {
        TestStreams s = make(12);
        const auto streams = s.streams_descriptor();
        // Store a size of 3, which is too small to hold the 4-byte head. Everything else of the
        // real descriptor is kept.
        const auto header = encode_l3_header(StreamDescriptor{3, streams.top_block, streams.reserved, 0}, 15);
        ok(s.write_admin_slot(0, header));
    }
    TestStreams s = reopen();
    EXPECT_EQ(s.descriptor_free_head(), 0xFFFFFFFFu);
    EXPECT_EQ(s.streams_descriptor().size, 3u);
    // The empty list makes the create extend the table. The batch is placed as if the table were
    // empty, so the size ends up as one full batch after the head.
    EXPECT_EQ(ok(s.create_stream(false)), 0u);  // the extension starts at base 0
    EXPECT_EQ(s.descriptor_free_head(), 1u);
    EXPECT_EQ(s.streams_descriptor().size, 4u + 195 * 21);
}

TEST_F(L3DescriptorTable, EverythingPersistsAcrossReopen) {
    const auto data = pattern_bytes(10000, 11);
    {
        TestStreams s = make(12);
        for (int i = 0; i < 4; ++i) ok(s.create_stream(false));
        const auto h = ok(s.open_stream(2, OpenMode::Write));
        ok(s.write(h, 100, data));
        ok(s.close_stream(h));
        ok(s.delete_stream(1));
    }
    TestStreams s = reopen(OpenMode::Read);
    EXPECT_EQ(s.descriptor_free_head(), 1u);
    EXPECT_EQ(s.compressed_block_size_shift(), 15);
    EXPECT_EQ(s.block_size_shift(), 12);
    EXPECT_FALSE(s.is_encrypted());
    const auto h = ok(s.open_stream(2, OpenMode::Read));
    EXPECT_EQ(ok(s.stream_length(h)), 10100u);
    // Bytes 100…10099 reach into unit 2 (10100 / 4096 ≈ 2.47), so three 4096-byte units are
    // reserved.
    EXPECT_EQ(ok(s.stream_reserved(h)), 3u * 4096);
    std::vector<std::byte> back(10000);
    EXPECT_EQ(ok(s.read(h, 100, back)), 10000u);
    EXPECT_EQ(back, data);
    ok(s.close_stream(h));
    EXPECT_EQ(err(s.open_stream(1, OpenMode::Read)), not_found("stream 1"));
    // Stream 3 was created and never written, so its stored descriptor is all zero. This differs
    // from the free descriptor of deleted stream 1.
    EXPECT_EQ(stored_descriptor(s, 3), (StreamDescriptor{0, 0, 0, 0}));
}

// The password passes down to the block layer, which encrypts every block.
TEST_F(L3DescriptorTable, AnEncryptedContainerRoundTrips) {
    const auto password = text_bytes("correct horse");
    const auto data = pattern_bytes(3 * 4096 + 100, 21);
    {
        TestStreams s = ok(TestStreams::create(CONTAINER, 12, 15, {11}, std::span<const std::byte>(password)));
        EXPECT_TRUE(s.is_encrypted());
        const StreamId id = ok(s.create_stream(false));
        const auto h = ok(s.open_stream(id, OpenMode::Write));
        ok(s.write(h, 0, data));
        ok(s.close_stream(h));
    }
    // Without the password the open is refused with EncryptionRequired, not with a damaged-header
    // error.
    EXPECT_EQ(err(TestStreams::open(CONTAINER, OpenMode::Read, std::nullopt)).kind(),
              KuvError::Kind::EncryptionRequired);
    TestStreams s = ok(TestStreams::open(CONTAINER, OpenMode::Read, std::span<const std::byte>(password)));
    EXPECT_TRUE(s.is_encrypted());
    const auto h = ok(s.open_stream(0, OpenMode::Read));
    EXPECT_EQ(read_all(s, h), data);
    ok(s.close_stream(h));
}

}  // namespace
}  // namespace vadoze
