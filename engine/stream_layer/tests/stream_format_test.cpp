/*
 * Pins layer 3's on-disk layouts against literal bytes: the 21-byte stream descriptor and its
 * free-slot form, the slot arithmetic of the Streams stream, the 28-byte L3 header with its exact
 * refusal texts, and the copy and hash behaviour of the stream handle. Each test encodes a value,
 * compares the bytes, and decodes them back where a decoder exists.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream_layer/l3_header.h"
#include "stream_layer/stream_descriptor.h"
#include "stream_layer/stream_layer.h"

namespace vadoze {
namespace {

// Lets expected layouts be written as numbers beside their field names.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

TEST(L3StreamDescriptorFormat, EncodesEachFieldAtItsOffsetLittleEndian) {
    // Every byte of every field differs, so a swapped byte order or a misplaced field shows in the
    // comparison.
    const StreamDescriptor d{0x0102030405060708ull, 0x0A0B0C0Du, 0x1112131415161718ull, 1};
    const auto out = encode_descriptor(d);
    EXPECT_EQ(std::vector<std::byte>(out.begin(), out.end()),
              bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // size
                     0x0D, 0x0C, 0x0B, 0x0A,                          // top_block
                     0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // reserved
                     0x01}));                                         // compressed
    EXPECT_EQ(decode_descriptor(out), d);
}

TEST(L3StreamDescriptorFormat, FreeSlotLinksThroughTheLowBitsOfSize) {
    // Link 7 goes in size, top_block is four 0xFF bytes, and reserved and compressed stay zero.
    const auto out = encode_descriptor(free_descriptor(7));
    EXPECT_EQ(std::vector<std::byte>(out.begin(), out.end()),
              bytes({7, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Only the low 32 bits of size are the link.
    StreamDescriptor d = decode_descriptor(out);
    // Bits above the low 32 of size must change neither is_free nor the link of 7.
    d.size |= 0xABCD'0000'0000ull;
    EXPECT_TRUE(d.is_free());
    EXPECT_EQ(d.free_link(), 7u);
    // Only bit 0 of compressed counts.
    EXPECT_TRUE((StreamDescriptor{0, 0, 0, 3}).is_compressed());
    EXPECT_FALSE((StreamDescriptor{0, 0, 0, 2}).is_compressed());
}

TEST(L3StreamsStreamLayout, SlotArithmeticIsSixtyFourBit) {
    struct Case {
        std::uint64_t streams_size;
        std::uint64_t slots;
    };
    // The slot count is (size − 4) / 21 rounded down: 24 leaves 20 bytes and no slot, 25 gives
    // one, 4099 gives 4095 / 21 = 195, whose last slot (194) ends exactly at 4099. The last case
    // needs 64-bit sizes.
    for (const Case c : {Case{0, 0}, Case{3, 0}, Case{4, 0}, Case{24, 0}, Case{25, 1}, Case{4099, 195},
                         Case{4 + 21ull * 0xFFFFFFFFull, 0xFFFFFFFFull}}) {
        SCOPED_TRACE(c.streams_size);
        EXPECT_EQ(num_slots(c.streams_size), c.slots);
        if (c.slots > 0) {
            // The last counted id must fit, and the next id must not.
            EXPECT_TRUE(slot_exists(c.slots - 1, c.streams_size));
        }
        EXPECT_FALSE(slot_exists(c.slots, c.streams_size));
    }
    // The largest id's slot offset does not wrap.
    EXPECT_EQ(descriptor_offset(0xFFFFFFFEull), 4 + 21ull * 0xFFFFFFFEull);
    // This id's offset lies far past 4099, so its slot does not exist.
    EXPECT_FALSE(slot_exists(0xFFFFFFFEull, 4099));
}

TEST(L3HeaderFormat, RoundTripsWithEachFieldAtItsOffset) {
    const StreamDescriptor streams{4099, 0x01020304u, 8192, 0};
    // Six identifier bytes, the version, 8 bytes of size, 4 of top_block, 8 of reserved and the
    // shift make 28; 4099 is 0x1003 and 8192 is 0x2000, hence the bytes below.
    const auto out = encode_l3_header(streams, 15);
    EXPECT_EQ(std::vector<std::byte>(out.begin(), out.end()),
              bytes({'z', 'u', 'd', 'u', ' ', ' ', 4,              // identifier, version
                     0x03, 0x10, 0, 0, 0, 0, 0, 0,                 // size 4099
                     0x04, 0x03, 0x02, 0x01,                       // top_block
                     0x00, 0x20, 0, 0, 0, 0, 0, 0,                 // reserved 8192
                     15}));                                        // cblock shift
    auto decoded = decode_l3_header(out);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->streams, streams);
    EXPECT_EQ(decoded->compressed_block_size_shift, 15);

    // Bytes beyond the 28th are ignored; the shift is taken as stored.
    std::vector<std::byte> longer(out.begin(), out.end());
    // A shift of 255 is accepted, so the decoder does no range check on it.
    longer[L3_CSHIFT_OFFSET] = std::byte{255};
    longer.push_back(std::byte{0x99});
    decoded = decode_l3_header(longer);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->compressed_block_size_shift, 255);
}

TEST(L3HeaderFormat, RefusesDamagedPayloadsWithExactTexts) {
    const auto good = encode_l3_header(StreamDescriptor{4, 1, 4096, 0}, 15);
    // Copies the good header and overwrites bytes from `at` with `patch`, giving one damaged
    // payload per case.
    auto with = [&](std::size_t at, std::vector<std::byte> patch) {
        std::vector<std::byte> p(good.begin(), good.end());
        for (std::size_t i = 0; i < patch.size(); ++i) p[at + i] = patch[i];
        return p;
    };
    struct Case {
        const char* name;
        std::vector<std::byte> payload;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"too short", std::vector<std::byte>(good.begin(), good.begin() + 20), "L3 payload too short: 20 < 28"},
        {"empty", {}, "L3 payload too short: 0 < 28"},
        {"wrong identifier", with(0, bytes({'z', 'u', 'd', 'u', '_', '_'})),
         "expected L3 identifier 'zudu  ', got 'zudu__'"},
        {"invalid UTF-8 identifier", with(0, bytes({'z', 0xFF, 'd', 0xE2, 0x82, ' '})),
         "expected L3 identifier 'zudu  ', got 'z\xEF\xBF\xBD" "d\xEF\xBF\xBD '"},
        {"all zero identifier", with(0, bytes({0, 0, 0, 0, 0, 0})),
         std::string("expected L3 identifier 'zudu  ', got '") + std::string(6, '\0') + "'"},
        {"version 3", with(6, bytes({3})), "unsupported L3 version: 3 (expected 4; re-create the file)"},
        {"version 255", with(6, bytes({255})), "unsupported L3 version: 255 (expected 4; re-create the file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_l3_header(c.payload);
        ASSERT_FALSE(r.has_value());
        // Each refusal must be an Io error with exactly this text.
        EXPECT_EQ(r.error(), KuvError(KuvError::Kind::Io, c.message));
    }
}

TEST(L3BlockStreamHandle, IsACopyableNumber) {
    const BlockStreamHandle a{3};
    const BlockStreamHandle b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.value(), 3u);
    EXPECT_NE(a, BlockStreamHandle{4});
    // A handle hashes as its number does.
    EXPECT_EQ(std::hash<BlockStreamHandle>{}(a), std::hash<std::uint64_t>{}(3));
}

}  // namespace
}  // namespace vadoze
