// Compressed streams on damaged containers: the cblock shift, redirectors
// that cannot be trusted, compressed data that cannot be decoded or read, and
// compressed descriptors in a container without compression. Every refusal
// comes before the damage can spread.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "stream_layer/l3_header.h"
#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {
namespace {

using L3CompressedDamage = StreamsTest;

constexpr std::uint64_t CBLOCK = 32768;

std::vector<std::byte> u32_bytes(std::uint32_t v) {
    std::vector<std::byte> out(4);
    store_u32(out.data(), v);
    return out;
}

// Rewrites bytes of a block through the block layer, past every cache.
std::vector<std::byte> redirector_bytes(std::uint32_t len, const std::vector<BlockNum>& list) {
    std::vector<std::byte> image;
    encode_comp_redir(len, list, image);
    return image;
}

void poke(const TestStreams& s, BlockNum block, std::uint64_t offset, std::span<const std::byte> bytes) {
    ok(s.blocks().inner().write_block(block, offset, bytes, BlockCacheKind::Uncached));
    s.blocks().inner().clear_thread_cache();
}

TEST_F(L3CompressedDamage, TheCblockShiftIsBoundedAtCreateAndAtOpen) {
    for (const std::uint8_t shift : {std::uint8_t{31}, std::uint8_t{64}, std::uint8_t{255}}) {
        EXPECT_EQ(err(TestStreams::create(CONTAINER, 12, shift, {11}, std::nullopt)),
                  io(format("compressed_block_size_shift ({}) must be <= 30", shift)));
        EXPECT_FALSE(store_.exists(CONTAINER));  // refused before a file was made
    }
    {
        TestStreams s = make(12, 30);
        EXPECT_EQ(s.compressed_block_size_shift(), 30);
    }
    EXPECT_EQ(reopen().compressed_block_size_shift(), 30);
    const StreamDescriptor table = reopen().streams_descriptor();
    for (const std::uint8_t stored : {std::uint8_t{31}, std::uint8_t{64}, std::uint8_t{255}}) {
        SCOPED_TRACE(stored);
        {
            auto blocks = ok(TestInnerBlocks::open(CONTAINER, OpenMode::Write, std::nullopt));
            ok(blocks.write_admin_slot(0, encode_l3_header(table, stored)));
        }
        EXPECT_EQ(err(TestStreams::open(CONTAINER, OpenMode::Read, std::nullopt)),
                  io(format("unsupported compressed_block_size_shift in L3 header: {} (at most 30)", stored)));
    }
}

// A stored cblock shift of 0 is a container without compression: it opens
// for reading and writing, its plain streams work, compressed streams are
// refused, and the header it writes back keeps the 0. Any other stored shift
// below the block shift is corrupt: open refuses it after reading the header
// and nothing more. Every shift from the block shift up to 30 opens.
TEST_F(L3CompressedDamage, OpenRefusesACblockShiftBelowTheBlockShiftButZero) {
    struct Case {
        std::uint8_t block_shift;
        std::vector<std::uint8_t> refused;
        std::vector<std::uint8_t> sound;
    };
    const std::vector<Case> cases = {
        {12, {1, 9, 11}, {0, 12, 13, 22, 30}},
        {16, {1, 9, 12, 15}, {0, 16, 17, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "blocks 2^" << int{c.block_shift});
        if (store_.exists(CONTAINER)) store_.remove(CONTAINER);
        StreamId id;
        StreamDescriptor table;
        {
            TestStreams s = make(c.block_shift, c.block_shift);
            id = ok(s.create_stream(false));
            const auto h = ok(s.open_stream(id, OpenMode::Write));
            ok(s.write(h, 0, pattern_bytes(100, 1)));
            ok(s.close_stream(h));
            table = s.streams_descriptor();
        }
        const auto store_shift = [&](std::uint8_t stored) {
            auto blocks = ok(TestInnerBlocks::open(CONTAINER, OpenMode::Write, std::nullopt));
            ok(blocks.write_admin_slot(0, encode_l3_header(table, stored)));
        };
        for (const std::uint8_t stored : c.refused) {
            SCOPED_TRACE(testing::Message() << "stored " << int{stored});
            store_shift(stored);
            for (const OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
                auto r = std::make_shared<BlockRecorder>();
                EXPECT_EQ(err(reopen_with(r, mode)), io(format("compressed_block_size_shift ({}) must be >= "
                                                               "block_size_shift ({})",
                                                               int{stored}, int{c.block_shift})));
                EXPECT_EQ(describe(r->calls()), std::vector<std::string>{"read_admin_slot 0"});
            }
        }
        for (const std::uint8_t stored : c.sound) {
            SCOPED_TRACE(testing::Message() << "stored " << int{stored});
            store_shift(stored);
            for (const OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
                TestStreams s = reopen(mode);
                EXPECT_EQ(s.compressed_block_size_shift(), stored);
                const auto h = ok(s.open_stream(id, OpenMode::Read));
                EXPECT_EQ(read_all(s, h), pattern_bytes(100, 1));
                ok(s.close_stream(h));
                EXPECT_EQ(ok(s.verify(std::vector<StreamId>{id})), std::vector<std::string>{});
            }
            if (stored != 0) continue;
            {
                TestStreams s = reopen(OpenMode::Write);
                EXPECT_EQ(err(s.create_stream(true)), io("compression not configured for this filesystem"));
                const StreamId added = ok(s.create_stream(false));
                const auto h = ok(s.open_stream(added, OpenMode::Write));
                ok(s.write(h, 0, pattern_bytes(5000, 2)));
                ok(s.close_stream(h));
                ok(s.delete_stream(added));
            }
            TestStreams s = reopen(OpenMode::Read);
            EXPECT_EQ(s.compressed_block_size_shift(), 0);
            EXPECT_EQ(ok(s.verify(std::vector<StreamId>{id})), std::vector<std::string>{});
            table = s.streams_descriptor();
        }
    }
}

// Ends past 2^64 − 1 and unit counts past the block number range are
// refused, as for plain streams, before anything is allocated.
TEST_F(L3CompressedDamage, OffsetsAndCountsNeverWrap) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    rec(s).clear();
    EXPECT_EQ(err(s.write(h, ~std::uint64_t{0} - 9, pattern_bytes(20, 1))),
              io("stream offset overflow: offset 18446744073709551606 + length 20"));
    EXPECT_EQ(ok(s.write(h, ~std::uint64_t{0}, std::span<const std::byte>())), 0u);
    const std::uint64_t n = ((std::uint64_t{1} << 32) + 3) * CBLOCK;
    EXPECT_EQ(err(s.reserve(h, n)),
              io(format("cannot reserve {} bytes: 4294967299 units exceed the block number range", n)));
    EXPECT_EQ(err(s.write(h, n - 1, pattern_bytes(1, 2))),
              io(format("cannot reserve {} bytes: 4294967299 units exceed the block number range", n)));
    EXPECT_TRUE(rec(s).calls(BlockOp::Allocate).empty());
    EXPECT_EQ(ok(s.working_descriptor(h)), (StreamDescriptor{0, 0, 0, 1}));
    ok(s.close_stream(h));
}

// Shifts below the block shift work, down to 2-byte cblocks, in the object
// that create made; a container that records one is refused when opened
// again. A cblock of one block reopens.
TEST_F(L3CompressedDamage, SmallCblocksWork) {
    for (const auto& [shift, cshift] : {std::pair{12, 9}, std::pair{9, 1}, std::pair{12, 12}}) {
        SCOPED_TRACE(testing::Message() << "blocks 2^" << shift << ", cblocks 2^" << cshift);
        const auto data = pattern_bytes(3000, cshift);
        const auto read_back = [&](const TestStreams& s, StreamId id) {
            const auto h = ok(s.open_stream(id, OpenMode::Read));
            EXPECT_EQ(read_all(s, h), data);
            ok(s.close_stream(h));
            EXPECT_EQ(ok(s.verify(std::vector<StreamId>{id})), std::vector<std::string>{});
        };
        StreamId id;
        {
            TestStreams s = make(static_cast<std::uint8_t>(shift), static_cast<std::uint8_t>(cshift));
            id = ok(s.create_stream(true));
            const auto h = ok(s.open_stream(id, OpenMode::Write));
            ok(s.write(h, 0, std::span(data).first(1000)));
            ok(s.write(h, 1000, std::span(data).subspan(1000)));
            ok(s.truncate(h, 2999));
            ok(s.write(h, 2999, std::span(data).subspan(2999)));
            ok(s.close_stream(h));
            read_back(s, id);
        }
        if (cshift < shift) {
            EXPECT_EQ(err(TestStreams::open(CONTAINER, OpenMode::Read, std::nullopt)),
                      io(format("compressed_block_size_shift ({}) must be >= block_size_shift ({})", cshift, shift)));
        } else {
            read_back(reopen(), id);
        }
        store_.remove(CONTAINER);
    }
}

// A stored compressed stream of two cblocks of random bytes (three data
// blocks each, with 512-byte blocks and 1 KiB cblocks); cblock 1 is damaged.
class L3RedirectorDamage : public StreamsTest {
protected:
    void SetUp() override {
        s_.emplace(make(9, 10));
        id_ = ok(s().create_stream(true));
        const auto h = ok(s().open_stream(id_, OpenMode::Write));
        ok(s().write(h, 0, pattern_bytes(2048, 1)));
        ok(s().close_stream(h));
        root_ = stored_descriptor(s(), id_).top_block;
        r_ = slot_of(s(), root_, 1);
        old_ = redirector(s(), r_);
        ASSERT_EQ(old_.blocks.size(), 3u);
    }
    const TestStreams& s() const { return *s_; }

    std::optional<TestStreams> s_;
    StreamId id_ = 0;
    BlockNum root_ = 0;
    BlockNum r_ = 0;
    CompRedir old_;
};

TEST_F(L3RedirectorDamage, ARedirectorThatCannotBeTrustedIsRefusedEverywhere) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string message;
    };
    const auto b = old_.blocks;
    const std::vector<Case> cases{
        {"list past the block", [&] { poke(s(), r_, 0, u32_bytes(127 * 512 + 1)); },
         format("corrupt redirector block {}: compressed_len 65025 needs 128 data blocks but a redirector holds at most "
                "127",
                r_)},
        {"entry 0", [&] { poke(s(), r_, 8, u32_bytes(0)); }, format("corrupt redirector block {}: entry 1 names block 0", r_)},
        {"entry SENTINEL", [&] { poke(s(), r_, 12, u32_bytes(SENTINEL)); },
         format("corrupt redirector block {}: entry 2 names block 4294967295", r_)},
        {"entry itself", [&] { poke(s(), r_, 4, u32_bytes(r_)); },
         format("corrupt redirector block {}: entry 0 names block {}", r_, r_)},
        {"repeated entry", [&] { poke(s(), r_, 12, u32_bytes(b[0])); },
         format("corrupt redirector block {}: entry 2 names block {}", r_, b[0])},
        // 40 entries, descending, the last repeating entry 5.
        {"repeat in a long list",
         [&] {
             poke(s(), r_, 0, u32_bytes(40 * 512));
             for (std::uint32_t i = 0; i < 40; ++i) poke(s(), r_, 4 + 4 * i, u32_bytes(i == 39 ? 995 : 1000 - i));
         },
         format("corrupt redirector block {}: entry 39 names block 995", r_)},
    };
    const auto image = raw_block(s(), r_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        poke(s(), r_, 0, image);
        c.damage();
        const KuvError refused = io(c.message);
        auto h = ok(s().open_stream(id_, OpenMode::Write));
        std::vector<std::byte> buf(10);
        EXPECT_EQ(err(s().read(h, 1024, buf)), refused);
        EXPECT_EQ(ok(s().read(h, 0, buf)), 10u);  // cblock 0 is fine
        rec(s()).clear();
        EXPECT_EQ(err(s().write(h, 1030, buf)), refused);
        EXPECT_EQ(err(s().truncate(h, 1000)), refused);
        EXPECT_TRUE(rec(s()).calls(BlockOp::WriteBlock).empty());
        EXPECT_TRUE(rec(s()).calls(BlockOp::DeallocateMany).empty());
        ok(s().close_stream(h));
        rec(s()).clear();
        EXPECT_EQ(err(s().delete_stream(id_)), refused);
        EXPECT_TRUE(rec(s()).calls(BlockOp::DeallocateMany).empty());
        // Verification shows the error and lists none of the redirector's
        // blocks, which layer 2 then finds orphaned.
        std::vector<std::string> expected{
            format("L3: stream {}: error reading comp redirector block {}: {}", id_, r_, refused)};
        for (BlockNum orphan : b) {
            expected.push_back(format("L2: block {} is orphaned (not claimed by any stream, not on free list)", orphan));
        }
        EXPECT_EQ(ok(s().verify(std::vector<StreamId>{id_})), expected);
    }
}

// A compressed_len no cblock can have, whose list still fits the redirector:
// decompression refuses it before it sizes the scratch; deletion and
// verification take the list as it is.
TEST_F(L3CompressedDamage, ACompressedLengthBeyondOneCblockIsRefusedByDecompression) {
    TestStreams s = make(12, 15);
    const StreamId id = ok(s.create_stream(true));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(100, 1)));
    ok(s.close_stream(h));
    const BlockNum r = stored_descriptor(s, id).top_block;
    const BlockNum first_data = redirector(s, r).blocks[0];
    auto ten = ok(s.blocks().inner().allocate_blocks(10));
    poke(s, r, 0, redirector_bytes(40000, ten));
    const KuvError refused = io("compressed_len 40000 exceeds the limit 36064 for one cblock");
    h = ok(s.open_stream(id, OpenMode::Write));
    std::vector<std::byte> buf(10);
    rec(s).clear();
    EXPECT_EQ(err(s.read(h, 0, buf)), refused);
    EXPECT_EQ(err(s.write(h, 0, buf)), refused);
    EXPECT_TRUE(rec(s).calls(BlockOp::ReadRun).empty());
    ok(s.close_stream(h));
    EXPECT_EQ(ok(s.verify(std::vector<StreamId>{id})),
              std::vector<std::string>{
                  format("L2: block {} is orphaned (not claimed by any stream, not on free list)", first_data)});
    rec(s).clear();
    ok(s.delete_stream(id));
    std::vector<BlockNum> freed = ten;
    freed.push_back(r);
    ASSERT_EQ(rec(s).calls(BlockOp::DeallocateMany).size(), 1u);
    EXPECT_EQ(rec(s).calls(BlockOp::DeallocateMany)[0].blocks, freed);
}

// Compressed data listed past the end of the file. Read with the cblock
// before it in one call, a plain container's short read would leave that
// cblock's bytes in the scratch (same compressed length) to be decoded as this
// one's: it is an error instead. An encrypted container's read comes back
// whole, and the range check refuses it.
TEST_F(L3CompressedDamage, CompressedDataPastTheEndOfTheFileIsNeverDecoded) {
    const auto password = text_bytes("pw");
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        TestBlocks::use_recorder_for_next(std::make_shared<BlockRecorder>());
        TestStreams s = ok(TestStreams::create(CONTAINER, 12, 15, {11},
                                               encrypted ? Password(std::span<const std::byte>(password)) : std::nullopt));
        const StreamId id = ok(s.create_stream(true));
        auto h = ok(s.open_stream(id, OpenMode::Write));
        ok(s.write(h, 0, pattern_bytes(100, 1)));
        ok(s.write(h, CBLOCK, pattern_bytes(100, 2)));
        ok(s.close_stream(h));
        const BlockNum r1 = slot_of(s, stored_descriptor(s, id).top_block, 1);
        const std::uint32_t len = redirector(s, r1).compressed_len;
        const auto beyond = static_cast<BlockNum>(s.blocks().total_blocks() + 5);
        poke(s, r1, 4, u32_bytes(beyond));
        const KuvError refused =
            encrypted ? io(format("pyramid block {} out of range (container has {} blocks)", beyond,
                                  s.blocks().total_blocks()))
                      : io(format("short read of compressed data: 0 of {} bytes at block {}", len, beyond));
        h = ok(s.open_stream(id, OpenMode::Write));
        std::vector<std::byte> buf(CBLOCK + 100);
        EXPECT_EQ(err(s.read(h, 0, buf)), refused);
        EXPECT_EQ(err(s.write(h, CBLOCK, std::span(buf).first(10))), refused);
        ok(s.close_stream(h));
        store_.remove(CONTAINER);
    }
}

// Undecodable data fails every read and write of its cblock with the
// decoder's text, and a failed write changes nothing.
TEST_F(L3CompressedDamage, UndecodableDataFailsReadsAndWritesAndStaysAsItWas) {
    struct Case {
        const char* name;
        std::uint64_t at;                 // offset in the data block (0 …) or, for SIZE, the compressed_len
        std::vector<std::byte> bytes;
        bool in_redirector;
        const char* fault;
    };
    const std::vector<Case> cases{
        {"cut inside an offset", 0, u32_bytes(30), true, "expected another byte, found none"},
        {"cut inside literals", 0, u32_bytes(37), true, "literal is out of bounds of the input"},
        {"offset 0", 15, byte_list({0, 0}), false, "the offset to copy is not contained in the decompressed buffer"},
    };
    const auto text = text_bytes(
        "stream block cblock redirector stream block cblock redirector stream block cblock redirector stream ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamId id;
        BlockNum r;
        BlockNum data;
        {
            TestStreams s = make(12, 15);
            id = ok(s.create_stream(true));
            const auto h = ok(s.open_stream(id, OpenMode::Write));
            ok(s.write(h, 0, text));
            ok(s.close_stream(h));
            r = stored_descriptor(s, id).top_block;
            const CompRedir stored = redirector(s, r);
            ASSERT_EQ(stored.compressed_len, 38u);
            data = stored.blocks[0];
        }
        patch_block(4096, c.in_redirector ? r : data, c.at, c.bytes);
        TestStreams s = reopen();
        const KuvError refused = io(format("lz4 decompression failed: {}", c.fault));
        const auto redirector_before = raw_block(s, r);
        const auto data_before = raw_block(s, data);
        const auto h = ok(s.open_stream(id, OpenMode::Write));
        std::vector<std::byte> buf(10);
        EXPECT_EQ(err(s.read(h, 0, buf)), refused);
        EXPECT_EQ(err(s.write(h, 50, buf)), refused);
        EXPECT_EQ(err(s.write(h, 0, std::vector<std::byte>(100))), refused);  // even one that covers the cblock
        EXPECT_EQ(ok(s.working_descriptor(h)), (StreamDescriptor{100, r, CBLOCK, 1}));
        EXPECT_EQ(raw_block(s, r), redirector_before);
        EXPECT_EQ(raw_block(s, data), data_before);
        ok(s.close_stream(h));
        store_.remove(CONTAINER);
    }
}

// A compressed descriptor in a container without compression: the I/O
// operations refuse it; deletion and verification walk it with 1-byte units,
// bounded by the container.
TEST_F(L3CompressedDamage, ACompressedDescriptorWithoutCompressionIsRefused) {
    TestStreams s = make(12, 0);
    const StreamId empty = ok(s.create_stream(false));
    const StreamId written = ok(s.create_stream(false));
    auto h = ok(s.open_stream(written, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(5000, 1)));
    ok(s.close_stream(h));
    store_descriptor(s, empty, StreamDescriptor{0, 0, 0, 1});
    StreamDescriptor flipped = stored_descriptor(s, written);
    flipped.compressed = 1;
    store_descriptor(s, written, flipped);

    const KuvError refused = io("compression not configured for this filesystem");
    for (const StreamId id : {empty, written}) {
        SCOPED_TRACE(id);
        h = ok(s.open_stream(id, OpenMode::Write));
        EXPECT_TRUE(ok(s.is_stream_compressed(h)));
        std::vector<std::byte> buf(10);
        EXPECT_EQ(err(s.read(h, 0, buf)), refused);
        EXPECT_EQ(err(s.write(h, 0, buf)), refused);
        EXPECT_EQ(err(s.reserve(h, 100)), refused);
        EXPECT_EQ(err(s.truncate(h, 0)), refused);
        ok(s.close_stream(h));
    }
    const std::uint64_t total = s.blocks().total_blocks();
    const auto problems = ok(s.verify(std::vector<StreamId>{empty, written}));
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems[0], format("L3: stream {}: 8192 units exceed the {} blocks of the container", written, total));
    ok(s.delete_stream(empty));
    rec(s).clear();
    const auto refused_walk = err(s.delete_stream(written));
    EXPECT_EQ(refused_walk.message().rfind("corrupt pyramid: ", 0), 0u) << refused_walk.message();
    EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateMany).empty());
}

}  // namespace
}  // namespace vadoze
