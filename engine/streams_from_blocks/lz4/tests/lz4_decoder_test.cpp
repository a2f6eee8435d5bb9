// The engine's LZ4 block decoder on crafted blocks: every fault with its text,
// the blocks liblz4 gets wrong, overlapping matches, length extensions and the
// capacity boundary. Every case runs both decoder forms (decode_both).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "streams_from_blocks/lz4/tests/lz4_test_support.h"

namespace vadoze::lz4_test {
namespace {

Bytes repeat(char c, std::size_t n) { return Bytes(n, std::byte(c)); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct FaultCase {
    const char* name;
    Bytes block;
    std::size_t capacity;
    std::string message;
};

TEST(Lz4Decoder, EachFaultHasItsText) {
    const std::vector<FaultCase> cases = {
        {"empty input", {}, 100, EXPECTED_BYTE},
        {"literal extension missing", hex("f0"), 100, EXPECTED_BYTE},
        {"literal extension ends on 255", hex("f0 ff"), 1000, EXPECTED_BYTE},
        {"half an offset", hex("10 61 01"), 100, EXPECTED_BYTE},
        {"match extension missing", hex("1f 61 01 00"), 100, EXPECTED_BYTE},
        {"match extension ends on 255", hex("1f 61 01 00 ff"), 1000, EXPECTED_BYTE},
        {"block ends after a match", hex("10 61 01 00"), 100, EXPECTED_BYTE},
        {"block ends after a long match", hex("1f 61 01 00 20"), 100, EXPECTED_BYTE},
        {"literals past the input", hex("20 61"), 100, LITERAL_OOB},
        {"extended literals past the input", concat({hex("f0 00"), repeat('x', 14)}), 100, LITERAL_OOB},
        {"second run past the input", hex("10 61 01 00 30 62 63"), 100, LITERAL_OOB},
        {"zero offset", hex("10 61 00 00 00"), 100, BAD_OFFSET},
        {"offset before the output", hex("10 61 02 00 00"), 100, BAD_OFFSET},
        {"match with no output yet", hex("00 01 00 00"), 100, BAD_OFFSET},
        {"largest offset, short output", hex("10 61 ff ff 00"), 100000, BAD_OFFSET},
        // The same two offsets far from the ends of input and output.
        {"zero offset, far from the ends", concat({hex("10 61 00 00"), BlockBuilder().end(repeat('x', 80))}), 1000,
         BAD_OFFSET},
        {"offset before the output, far from the ends",
         concat({hex("20 61 62 03 00"), BlockBuilder().end(repeat('x', 80))}), 1000, BAD_OFFSET},
        {"literals over capacity", hex("50 61 62 63 64 65"), 4, too_small(4, 5)},
        {"literals into zero capacity", hex("10 61"), 0, too_small(0, 1)},
        {"match over capacity", hex("14 61 01 00 00"), 8, too_small(8, 9)},
        {"second literals over capacity", hex("50 61 62 63 64 65 05 00 30 78 79 7a"), 10, too_small(10, 12)},
        {"extended match over capacity", hex("1f 61 01 00 ff 05 00"), 200, too_small(200, 1 + 15 + 255 + 5 + 4)},
        // Faults are checked in a fixed order: input before output, offset before output.
        {"literals past input and capacity", hex("f0 ff 10"), 5, LITERAL_OOB},
        {"zero offset with a match over capacity", hex("1f 61 00 00 ff 00"), 10, BAD_OFFSET},
        {"match extension missing with a bad offset", hex("1f 61 09 00"), 100, EXPECTED_BYTE},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = decode_both(c.block, c.capacity);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(reference_decode(c.block, c.capacity).message, c.message);
    }
}

TEST(Lz4Decoder, AcceptsValidBlocksThatLiblz4Refuses) {
    // A match, then one literal at the very end of input and output.
    const Bytes block = hex("14 61 01 00 10 62");
    for (std::size_t capacity : {10, 11, 32768}) {
        SCOPED_TRACE(capacity);
        const Outcome r = decode_both(block, capacity);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.bytes, bytes_of("aaaaaaaaab"));
    }
    if (LZ4_versionNumber() == 10904) {
        EXPECT_FALSE(liblz4_decode(block, 10).has_value());
    }

    // Short blocks that end in a match close to the end of the output.
    const Outcome tail = decode_both(hex("30 61 62 63 03 00 00"), 7);
    ASSERT_TRUE(tail.ok) << tail.message;
    EXPECT_EQ(tail.bytes, bytes_of("abcabca"));

    // The empty block and an empty final run after a match.
    const Outcome empty = decode_both(hex("00"), 0);
    ASSERT_TRUE(empty.ok);
    EXPECT_TRUE(empty.bytes.empty());
    const Outcome only_match = decode_both(hex("10 7a 01 00 00"), 5);
    ASSERT_TRUE(only_match.ok);
    EXPECT_EQ(only_match.bytes, bytes_of("zzzzz"));
}

TEST(Lz4Decoder, RefusesTheZeroOffsetLiblz4Accepts) {
    // 16 literals, offset 0, 16 literals.
    const Bytes block = hex("f0 01 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 00 00"
                            "f0 01 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50");
    ASSERT_EQ(block.size(), 38u);
    const Outcome r = decode_both(block, 32768);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, BAD_OFFSET);
    if (LZ4_versionNumber() == 10904) {
        const auto lib = liblz4_decode(block, 32768);
        ASSERT_TRUE(lib.has_value());
        EXPECT_EQ(lib->size(), 36u);
    }
}

// Offsets below, at and above the stride widths, and lengths across them, each
// at the end of an exactly sized output (the careful copies), with room, and
// followed by a long final run (so that short matches take the short-sequence
// path).
TEST(Lz4Decoder, OverlappingMatchesRepeatTheirPattern) {
    std::mt19937_64 rng(5);
    const std::vector<std::uint16_t> offsets = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 17, 24, 31, 32, 33, 64, 100};
    std::vector<std::uint64_t> lengths;
    for (std::uint64_t n = 4; n <= 70; ++n) lengths.push_back(n);
    for (std::uint64_t n : {95, 96, 97, 127, 128, 129, 259, 1000, 4099}) lengths.push_back(n);
    for (std::uint16_t offset : offsets) {
        for (std::uint64_t len : lengths) {
            for (std::size_t tail : {0, 1, 13, 80}) {
                const Bytes prefix = random_bytes(rng, offset + rng() % 3);
                const Bytes block = BlockBuilder().sequence(prefix, offset, len).end(random_bytes(rng, tail));
                const Outcome want = reference_decode(block, 1 << 20);
                ASSERT_TRUE(want.ok);
                ASSERT_EQ(want.bytes.size(), prefix.size() + len + tail);
                for (std::size_t capacity : {want.bytes.size(), want.bytes.size() + 1, want.bytes.size() + 40}) {
                    const Outcome got = decode_both(block, capacity);
                    ASSERT_EQ(got, want) << "offset " << offset << " len " << len << " tail " << tail
                                         << " capacity " << capacity;
                }
            }
        }
    }
}

TEST(Lz4Decoder, ChainedMatchesInOneBlock) {
    // Matches that copy from earlier matches, with short offsets close together.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 300; ++round) {
        BlockBuilder b;
        std::size_t produced = 0;
        const int sequences = 1 + static_cast<int>(rng() % 12);
        for (int s = 0; s < sequences; ++s) {
            const Bytes lit = random_bytes(rng, rng() % 4 == 0 ? 0 : rng() % 20 + (produced == 0 ? 1 : 0));
            produced += lit.size();
            if (produced == 0) continue;
            const auto offset = static_cast<std::uint16_t>(1 + rng() % std::min<std::size_t>(produced, 40));
            const std::uint64_t len = 4 + rng() % 50;
            b.sequence(lit, offset, len);
            produced += len;
        }
        const Bytes block = b.end(random_bytes(rng, rng() % 2 == 0 ? rng() % 3 : 40 + rng() % 40));
        const Outcome want = reference_decode(block, 1 << 20);
        ASSERT_TRUE(want.ok) << want.message;
        for (std::size_t capacity : {want.bytes.size(), want.bytes.size() + 17}) {
            ASSERT_EQ(decode_both(block, capacity), want) << "round " << round;
        }
    }
}

TEST(Lz4Decoder, LengthExtensions) {
    // The builder's extension bytes, pinned: 15 is one zero byte, 270 is 255 then 0.
    EXPECT_EQ(BlockBuilder().end(repeat('x', 15)), concat({hex("f0 00"), repeat('x', 15)}));
    EXPECT_EQ(BlockBuilder().end(repeat('x', 270)), concat({hex("f0 ff 00"), repeat('x', 270)}));
    EXPECT_EQ(BlockBuilder().end(repeat('x', 526)), concat({hex("f0 ff ff 01"), repeat('x', 526)}));
    EXPECT_EQ(BlockBuilder().sequence(bytes_of("a"), 1, 19 + 255).end({}), hex("1f 61 01 00 ff 00 00"));

    std::mt19937_64 rng(3);
    for (std::uint64_t lit : {14, 15, 16, 269, 270, 271, 524, 525, 526, 1000, 65536}) {
        for (std::uint64_t match : {4, 18, 19, 20, 273, 274, 275, 528, 529, 530, 70000}) {
            const Bytes first = random_bytes(rng, lit);
            const Bytes block = BlockBuilder().sequence(first, 1, match).end(random_bytes(rng, lit));
            const Outcome got = decode_both(block, 2 * lit + match);
            ASSERT_TRUE(got.ok) << got.message << " lit " << lit << " match " << match;
            Bytes want = first;
            want.insert(want.end(), match, first.back());
            ASSERT_EQ(Bytes(got.bytes.begin(), got.bytes.begin() + static_cast<std::ptrdiff_t>(lit + match)), want);
            ASSERT_EQ(got, reference_decode(block, 2 * lit + match));
            if (const auto lib = liblz4_decode(block, 2 * lit + match)) {
                EXPECT_EQ(*lib, got.bytes);
            }
        }
    }
}

TEST(Lz4Decoder, DecodedLengthUpToTheCapacity) {
    const std::size_t C = 32768;
    // One literal run of C bytes, and of C + 1.
    std::mt19937_64 rng(9);
    const Bytes all = random_bytes(rng, C + 1);
    const Bytes lit_c = BlockBuilder().end(Bytes(all.begin(), all.end() - 1));
    const Bytes lit_c1 = BlockBuilder().end(all);
    // One literal, then a match filling the rest: C bytes, and C + 1.
    const Bytes match_c = BlockBuilder().sequence(bytes_of("q"), 1, C - 1).end({});
    const Bytes match_c1 = BlockBuilder().sequence(bytes_of("q"), 1, C).end({});

    const Outcome a = decode_both(lit_c, C);
    ASSERT_TRUE(a.ok) << a.message;
    EXPECT_EQ(a.bytes, Bytes(all.begin(), all.end() - 1));
    EXPECT_EQ(decode_both(lit_c1, C).message, too_small(C, C + 1));

    const Outcome b = decode_both(match_c, C);
    ASSERT_TRUE(b.ok) << b.message;
    EXPECT_EQ(b.bytes, repeat('q', C));
    EXPECT_EQ(decode_both(match_c1, C).message, too_small(C, C + 1));
}

TEST(Lz4Decoder, WildFormNeedsItsSlack) {
    Bytes out(100 + CBLOCK_SLACK - 1);
    EXPECT_THROW((void)decode_lz4_block_wild(hex("00"), out, 100), InternalError);
    Bytes enough(100 + CBLOCK_SLACK);
    EXPECT_EQ(decode_lz4_block_wild(hex("00"), enough, 100).value(), 0u);
}

TEST(Lz4Decoder, CblockBufferIsZeroedAndRefilledWithZeros) {
    CblockBuffer buf(4096);
    ASSERT_EQ(buf.size(), 4096u);
    for (std::byte b : buf.bytes()) ASSERT_EQ(b, std::byte{0});

    // A long block first, then a short one: everything after the short one's bytes is zero again.
    std::mt19937_64 rng(1);
    const Bytes full = random_bytes(rng, 4096);
    ASSERT_EQ(buf.decode(BlockBuilder().end(full)).value(), 4096u);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), buf.bytes().begin()));
    ASSERT_EQ(buf.decode(hex("30 61 62 63")).value(), 3u);
    EXPECT_EQ(Bytes(buf.bytes().begin(), buf.bytes().begin() + 3), bytes_of("abc"));
    for (std::size_t i = 3; i < 4096; ++i) ASSERT_EQ(buf.bytes()[i], std::byte{0}) << i;

    const auto bad = buf.decode(hex("10 61 02 00 00"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "I/O error: " + BAD_OFFSET);

    // A zero-size cblock buffer still decodes the empty block.
    CblockBuffer none(0);
    EXPECT_EQ(none.decode(hex("00")).value(), 0u);
    EXPECT_EQ(none.decode(hex("10 61")).error().message(), too_small(0, 1));
}

}  // namespace
}  // namespace vadoze::lz4_test
