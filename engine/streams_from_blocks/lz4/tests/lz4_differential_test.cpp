// The decoder against liblz4's LZ4_decompress_safe and against the plain
// reference decoder: liblz4's own outputs, then a seeded sweep of mutated
// blocks. Both decoder forms run on exact-size heap buffers, so ASan reports
// any read past the block or write past the buffer.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "streams_from_blocks/lz4/tests/lz4_test_support.h"

namespace vadoze::lz4_test {
namespace {

using Generator = std::function<Bytes(std::mt19937_64&, std::size_t)>;

// Pairs a generator with a name that shows up in failure traces, so each sweep can pick how its
// inputs are made.
struct Kind {
    const char* name;
    Generator make;
};

// The list is a function-local static: it is built on first use and shared by both tests. The
// zeros entry ignores the generator.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> k = {
        {"random", random_bytes},
        {"text", text_like},
        {"repetitive", repetitive},
        {"zeros", [](std::mt19937_64&, std::size_t n) { return Bytes(n); }},
    };
    return k;
}

// Each input must compress to exactly liblz4's bytes. The block must decode to the input, in both
// decoder forms and in liblz4, at capacities n, n + 1 and n + 100.
TEST(Lz4Differential, CompressedInputsDecodeLikeLiblz4) {
    std::mt19937_64 rng(42);
    Lz4BlockCompressor compressor;
    const std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 5, 11, 12, 13, 15, 16, 17, 31, 64, 100, 255, 1000,
                                            4095, 4096, 12345, 32767, 32768, 65536, 1 << 20};
    for (const Kind& kind : kinds()) {
        for (std::size_t n : sizes) {
            SCOPED_TRACE(format("{} {}", kind.name, n));
            const Bytes input = kind.make(rng, n);
            const Bytes lib_block = liblz4_compress(input);
            const auto ours = compressor.compress(input, 0);
            ASSERT_TRUE(ours) << ours.error().display();
            ASSERT_EQ(Bytes(ours->begin(), ours->end()), lib_block);
            for (std::size_t capacity : {n, n + 1, n + 100}) {
                const Outcome got = decode_both(lib_block, capacity);
                ASSERT_TRUE(got.ok) << got.message;
                ASSERT_EQ(got.bytes, input);
                const auto lib = liblz4_decode(lib_block, capacity);
                ASSERT_TRUE(lib.has_value());
                ASSERT_EQ(*lib, input);
            }
            // A block that decodes to n bytes cannot fit in n - 1, so this capacity must fault.
            // The n = 0 case is skipped because n - 1 would wrap around.
            if (n > 0) {
                EXPECT_FALSE(decode_both(lib_block, n - 1).ok);
            }
        }
    }
}

enum class Mutation { FlipBit, SetByte, Truncate, Append, Insert, Erase, ZeroOffsetBytes, Splice };
// Must match the number of enumerators in Mutation (eight), since a mutation is chosen by casting
// rng() % MUTATIONS.
constexpr int MUTATIONS = 8;

// Takes the block by value and applies one to three random edits. For an empty block, at is 0, so
// Insert goes at the start and Truncate leaves it empty.
Bytes mutate(std::mt19937_64& rng, Bytes b) {
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < count; ++k) {
        const auto m = static_cast<Mutation>(rng() % MUTATIONS);
        const std::size_t at = b.empty() ? 0 : rng() % b.size();
        switch (m) {
        case Mutation::FlipBit:
            if (!b.empty()) b[at] ^= std::byte(1u << (rng() % 8));
            break;
        case Mutation::SetByte:
            // Picks 0, 0xff or a random byte with equal odds. In a length extension, 0xff
            // continues the length and 0 ends it.
            if (!b.empty()) b[at] = std::array{std::byte{0}, std::byte{0xff}, std::byte(rng() & 0xff)}[rng() % 3];
            break;
        case Mutation::Truncate:
            b.resize(at);
            break;
        case Mutation::Append:
            for (std::size_t i = 1 + rng() % 20; i > 0; --i) b.push_back(std::byte(rng() & 0xff));
            break;
        case Mutation::Insert:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), std::byte(rng() & 0xff));
            break;
        case Mutation::Erase:
            if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case Mutation::ZeroOffsetBytes:
            // Two adjacent zero bytes. Where they land on a match's offset field, the offset
            // becomes zero, which liblz4 accepts and the engine refuses.
            if (at + 1 < b.size()) b[at] = b[at + 1] = std::byte{0};
            break;
        case Mutation::Splice:
            // Repeat a stretch of the block somewhere else in it.
            if (b.size() > 4) {
                const std::size_t from = rng() % b.size();
                // The stretch is clamped to the end of the block. The insert position at lies
                // within the block, so the piece is copied from a separate vector rather than from
                // b itself.
                const std::size_t len = std::min<std::size_t>(1 + rng() % 16, b.size() - from);
                Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from),
                            b.begin() + static_cast<std::ptrdiff_t>(from + len));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
            }
            break;
        }
    }
    return b;
}

TEST(Lz4Differential, MutatedBlocksAgreeWithReferenceAndLiblz4) {
    std::mt19937_64 rng(20240611);
    std::size_t accepted = 0, liblz4_only = 0, ours_only = 0;
    std::array<std::size_t, 4> fault_counts{};  // expected byte, literal, output, offset
    const std::array<std::string, 3> fixed_faults = {EXPECTED_BYTE, LITERAL_OOB, BAD_OFFSET};
    for (int round = 0; round < 20000; ++round) {
        const Kind& kind = kinds()[rng() % kinds().size()];
        // Every fiftieth round uses a 32 KiB input, so the round counter sets the size; the other
        // rounds draw a size below 2000.
        const std::size_t n = round % 50 == 0 ? 32768 : rng() % 2000;
        const Bytes input = kind.make(rng, n);
        const Bytes base = liblz4_compress(input);
        for (int variant = 0; variant < 4; ++variant) {
            const Bytes block = mutate(rng, base);
            std::size_t capacity = n;
            // A capacity of n / 2 (one in four) tests the output-too-small fault, n + 0..63 (one
            // in four) tests room to spare, and n (two in four) is the exact fit.
            switch (rng() % 4) {
            case 0: capacity = n / 2; break;
            case 1: capacity = n + rng() % 64; break;
            default: break;
            }
            const Outcome want = reference_decode(block, capacity);
            const Outcome got = decode_both(block, capacity);
            // The engine must match the reference exactly: success, bytes and full message.
            ASSERT_EQ(got, want) << "round " << round << " variant " << variant << " capacity " << capacity;

            // liblz4 has no error text, so only its accepted bytes can be compared. A block
            // accepted only by liblz4 must be one the reference refused for a zero offset. Blocks
            // accepted only by the engine are counted, not failed.
            const auto lib = liblz4_decode(block, capacity);
            if (lib && want.ok) {
                ASSERT_EQ(*lib, want.bytes) << "round " << round << " variant " << variant;
            } else if (lib) {
                // liblz4 accepts zero offsets; nothing else may separate us from it.
                ASSERT_TRUE(want.zero_offset) << want.message << " round " << round << " variant " << variant;
                ++liblz4_only;
            } else if (want.ok) {
                ++ours_only;  // liblz4's end-of-block restrictions
            }
            if (want.ok) {
                ++accepted;
            } else {
                // The three fixed messages land in slots 0, 1 and 3, while too_small, whose
                // numbers vary, is matched by substring into slot 2. This keeps the slot order:
                // expected byte, literal, output, offset.
                for (std::size_t i = 0; i < fixed_faults.size(); ++i)
                    if (want.message == fixed_faults[i]) ++fault_counts[i == 2 ? 3 : i];
                if (want.message.find("provided output is too small") != std::string::npos) ++fault_counts[2];
            }
        }
    }
    // The sweep reaches every outcome.
    EXPECT_GT(accepted, 100u);
    EXPECT_GT(liblz4_only, 0u);
    EXPECT_GT(ours_only, 0u);
    // Each of the four fault kinds must occur more than ten times, so that the mutations are known
    // to reach every check.
    for (std::size_t c : fault_counts) EXPECT_GT(c, 10u);
    // The counts go into the test's recorded properties, as ints.
    RecordProperty("accepted", static_cast<int>(accepted));
    RecordProperty("liblz4_only", static_cast<int>(liblz4_only));
    RecordProperty("ours_only", static_cast<int>(ours_only));
}

}  // namespace
}  // namespace vadoze::lz4_test
