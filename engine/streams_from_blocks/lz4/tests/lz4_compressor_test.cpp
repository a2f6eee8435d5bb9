// The compressor: liblz4's LZ4_compress_default bytes, round trips through the
// engine's decoder, reuse of one compressor, the refusal of oversize input,
// and the compressed_len limit.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "streams_from_blocks/lz4/tests/lz4_test_support.h"

namespace vadoze::lz4_test {
namespace {

TEST(Lz4Compressor, RoundTripsWithTheBytesOfCompressDefault) {
    std::mt19937_64 rng(7);
    struct Case {
        const char* name;
        Bytes input;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", bytes_of("x")},
        {"small text", bytes_of("hello hello hello hello, compressed world")},
        {"incompressible 32 KiB", random_bytes(rng, 32768)},
        {"incompressible odd size", random_bytes(rng, 1001)},
        {"text 32 KiB", text_like(rng, 32768)},
        {"zeros 32 KiB", Bytes(32768)},
        {"text 1 MiB", text_like(rng, 1 << 20)},
        {"random 1 MiB", random_bytes(rng, 1 << 20)},
    };
    // One compressor for all: its buffer grows and shrinks back in use.
    Lz4BlockCompressor compressor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto block = compressor.compress(c.input, 3);
        ASSERT_TRUE(block) << block.error().display();
        EXPECT_GE(block->size(), 1u);
        EXPECT_LE(block->size(), lz4_output_capacity(c.input.size()));
        const Bytes stored(block->begin(), block->end());
        EXPECT_EQ(stored, liblz4_compress(c.input));

        CblockBuffer cblock(c.input.size());
        const auto n = cblock.decode(stored);
        ASSERT_TRUE(n) << n.error().display();
        EXPECT_EQ(*n, c.input.size());
        EXPECT_TRUE(std::equal(c.input.begin(), c.input.end(), cblock.bytes().begin()));
    }
    // The empty input is the one-token block.
    const auto empty = compressor.compress({}, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(Bytes(empty->begin(), empty->end()), hex("00"));
}

TEST(Lz4Compressor, IncompressibleOutputIsStoredLongerThanItsInput) {
    std::mt19937_64 rng(8);
    Lz4BlockCompressor compressor;
    for (std::size_t n : {1, 15, 16, 255, 4096, 32768}) {
        const Bytes input = random_bytes(rng, n);
        const auto block = compressor.compress(input, 0);
        ASSERT_TRUE(block);
        EXPECT_GT(block->size(), n);
        EXPECT_LE(block->size(), n + n / 255 + 16);
    }
}

TEST(Lz4Compressor, MovedFromCompressorStillWorks) {
    Lz4BlockCompressor a;
    Lz4BlockCompressor b(std::move(a));
    const Bytes input = bytes_of("abcabcabcabcabcabc");
    const auto moved = b.compress(input, 0);
    ASSERT_TRUE(moved);
    EXPECT_EQ(Bytes(moved->begin(), moved->end()), liblz4_compress(input));
    const auto again = a.compress(input, 0);  // a moved-from compressor makes a fresh state
    ASSERT_TRUE(again);
    EXPECT_EQ(Bytes(again->begin(), again->end()), liblz4_compress(input));
}

TEST(Lz4Compressor, RefusesInputLiblz4CannotTake) {
    // One byte over liblz4's limit, as untouched anonymous memory: the
    // compressor refuses it before reading it or sizing an output for it.
    const std::size_t n = 0x7E000001;
    void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    Lz4BlockCompressor compressor;
    const auto r = compressor.compress({static_cast<const std::byte*>(p), n}, 77);
    munmap(p, n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KuvError::Kind::Io);
    EXPECT_EQ(r.error().message(), "lz4 compression failed for cblock 77");
}

TEST(Lz4Limits, OutputCapacityAndCompressedLenLimit) {
    struct Case {
        std::uint64_t valid, capacity;
    };
    for (const Case c : {Case{0, 20}, Case{1, 21}, Case{9, 29}, Case{10, 31}, Case{100, 130}, Case{32768, 36064},
                         Case{1u << 30, 1181116026}}) {
        EXPECT_EQ(lz4_output_capacity(c.valid), c.capacity) << c.valid;
        EXPECT_EQ(compressed_len_limit(c.valid), c.capacity) << c.valid;
        // Above liblz4's worst case for every length.
        EXPECT_GE(c.capacity, c.valid + c.valid / 255 + 16);
    }
    EXPECT_TRUE(check_compressed_len(36064, 32768));
    EXPECT_TRUE(check_compressed_len(0, 32768));
    const auto over = check_compressed_len(36065, 32768);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), KuvError::Kind::Io);
    EXPECT_EQ(over.error().message(), "compressed_len 36065 exceeds the limit 36064 for one cblock");
    EXPECT_EQ(check_compressed_len(0xFFFFFFFF, 1 << 20).error().message(),
              "compressed_len 4294967295 exceeds the limit 1153453 for one cblock");
}

// The longest valid block for a cblock of c bytes is a single literal run of c
// bytes (every sequence with a match decodes to at least its own length): it
// stays within the limit and decodes.
TEST(Lz4Limits, LongestValidBlockForOneCblockIsWithinTheLimit) {
    std::mt19937_64 rng(12);
    for (std::size_t c : {1, 15, 16, 269, 270, 512, 1024, 32768, 1 << 20}) {
        const Bytes block = BlockBuilder().end(random_bytes(rng, c));
        EXPECT_EQ(block.size(), c + 1 + (c >= 15 ? (c - 15) / 255 + 1 : 0));
        EXPECT_LE(block.size(), compressed_len_limit(c));
        EXPECT_TRUE(decode_both(block, c).ok);
    }
}

}  // namespace
}  // namespace vadoze::lz4_test
