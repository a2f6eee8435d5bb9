// Random sequences of write, reserve, truncate and read against a byte-array
// model, on plain and compressed streams, with the container closed and
// reopened (and verified) in between. Seeds are fixed; offsets fall on and
// around unit, leaf-index-block and depth boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {
namespace {

// One parameter set: the block size is 1 << shift, the unit is 1 << cshift only when compressed,
// and operations counts the random steps run for each of the three seeds.
struct Geometry {
    const char* name;
    std::uint8_t shift;
    std::uint8_t cshift;
    bool compressed;
    bool encrypted;
    int operations;  // per seed
};

class L3ModelRoundTrip : public StreamsTest, public testing::WithParamInterface<Geometry> {
protected:
    // Each create or open gets a fresh BlockRecorder, and the password is passed only for
    // encrypted geometries, so a reopen has to find the container as it was written.
    Result<TestStreams> open_container(const Geometry& g, bool create) {
        const auto pw = std::span<const std::byte>(password_);
        const Password password = g.encrypted ? Password(pw) : std::nullopt;
        TestBlocks::use_recorder_for_next(std::make_shared<BlockRecorder>());
        if (create) return TestStreams::create(CONTAINER, g.shift, g.cshift, {11}, password);
        return TestStreams::open(CONTAINER, OpenMode::Write, password);
    }

    const std::vector<std::byte> password_ = text_bytes("model");
};

TEST_P(L3ModelRoundTrip, RandomOperationsMatchAByteArray) {
    const Geometry& g = GetParam();
    const std::uint64_t block = std::uint64_t{1} << g.shift;
    const std::uint64_t unit = g.compressed ? std::uint64_t{1} << g.cshift : block;
    // Slots are 4 bytes, so a block holds block / 4 of them; with shift 9 that is 512 / 4 = 128.
    const std::uint64_t fanout = block / 4;
    // Unit, leaf-index-block and depth boundaries, as far as the model's
    // memory and the test's time allow; the depth-3 boundary, where it is
    // within reach, is visited once (growing to it and truncating back are
    // thousands of units each way).
    const std::uint64_t limit = std::min<std::uint64_t>(3 * fanout * unit, std::uint64_t{4} << 20);
    std::vector<std::uint64_t> boundaries;
    for (const std::uint64_t b : {std::uint64_t{0}, unit, 2 * unit, fanout * unit, (fanout + 1) * unit,
                                  2 * fanout * unit, 3 * fanout * unit}) {
        // Boundaries above the limit are dropped, e.g. 4096/32768 keeps only 0, 32768 and 65536.
        if (b <= limit) boundaries.push_back(b);
    }
    // The first depth-3 boundary is fanout² units: 128 × 128 × 512 = 8 MiB for plain_512 and
    // exactly 16 MiB with 1024-byte units; 0 turns that step off.
    const std::uint64_t far = fanout * fanout * unit <= (std::uint64_t{16} << 20) ? fanout * fanout * unit : 0;

    for (const std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The geometry is mixed into the seed so each parameter set gets its own sequence.
        std::mt19937_64 rng(seed * 7919 + g.shift * 31 + g.cshift);
        // n == 0 returns 0 instead of taking a remainder by zero.
        auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
        // 70% of offsets sit on a boundary and the rest fall anywhere below limit; either is then
        // moved by −4 to +4.
        auto pick_offset = [&]() -> std::uint64_t {
            const std::uint64_t r = below(100);
            std::uint64_t base;
            if (r < 70) {
                base = boundaries[below(boundaries.size())];
            } else {
                base = below(limit);
            }
            const std::int64_t delta = static_cast<std::int64_t>(below(9)) - 4;
            // Clamps at zero: base 2 with delta −4 gives 0 rather than wrapping.
            return delta < 0 && base < static_cast<std::uint64_t>(-delta) ? 0 : base + delta;
        };
        // Half are 1 to 16 bytes, 40% up to three units, and 10% up to 2 × fanout units, capped at
        // 256 KiB.
        auto pick_length = [&]() -> std::uint64_t {
            const std::uint64_t r = below(10);
            if (r < 5) return 1 + below(16);
            if (r < 9) return 1 + below(3 * unit);
            return 1 + below(std::min<std::uint64_t>(2 * fanout * unit, std::uint64_t{256} << 10));
        };

        // Held in an optional so the container can be destroyed and opened again in place.
        std::optional<TestStreams> s(ok(open_container(g, true)));
        const StreamId id = ok(s->create_stream(g.compressed));
        std::optional<BlockStreamHandle> h(ok(s->open_stream(id, OpenMode::Write)));
        StreamModel model(unit, g.compressed, g.encrypted);
        // Closes the handle before the container is destroyed, then checks verify reports no
        // problem and the whole stream equals the model.
        auto reopen_and_verify = [&] {
            ok(s->close_stream(*h));
            s.reset();
            s.emplace(ok(open_container(g, false)));
            EXPECT_EQ(ok(s->verify(std::vector<StreamId>{id})), std::vector<std::string>{});
            h.emplace(ok(s->open_stream(id, OpenMode::Write)));
            EXPECT_TRUE(model.matches(read_all(*s, *h)));
        };

        for (int i = 0; i < g.operations; ++i) {
            SCOPED_TRACE(testing::Message() << "operation " << i);
            const std::uint64_t kind = below(100);
            // Seed 1 only: two units from far − unit grow the stream across the depth-3 boundary.
            if (seed == 1 && far != 0 && i == g.operations / 4) {
                // Across the depth-3 boundary, and back below it later.
                const auto data = pattern_bytes(2 * unit, rng());
                ASSERT_EQ(ok(s->write(*h, far - unit, data)), data.size());
                model.write(far - unit, data);
            } else if (seed == 1 && far != 0 && i == g.operations / 2) {
                // Halfway through, the stream shrinks below 2 × fanout units, back under that
                // boundary.
                const std::uint64_t to = below(2 * fanout * unit);
                ok(s->truncate(*h, to));
                model.truncate(to);
            } else if (kind < 40) {
                const std::uint64_t at = pick_offset();
                const auto data = pattern_bytes(pick_length(), rng());
                ASSERT_EQ(ok(s->write(*h, at, data)), data.size());
                model.write(at, data);
            } else if (kind < 50) {
                const std::uint64_t n = pick_offset();
                // When the model refuses, the size already exceeds n, and the stream must fail
                // with exactly this text.
                if (model.reserve(n)) {
                    ok(s->reserve(*h, n));
                } else {
                    EXPECT_EQ(err(s->reserve(*h, n)),
                              io(format("cannot reserve {} bytes: stream size is already {}", n, model.size())));
                }
            } else if (kind < 65) {
                // Mostly below the size, where something happens.
                const std::uint64_t to = below(4) == 0 ? pick_offset() : below(model.size() + 1);
                ok(s->truncate(*h, to));
                model.truncate(to);
            } else if (kind < 95) {
                const std::uint64_t at = below(3) == 0 ? pick_offset() : below(model.size() + 1);
                const std::uint64_t length = pick_length();
                std::vector<std::byte> got(length);
                // Reads past the end come back short; got keeps only the count returned.
                got.resize(ok(s->read(*h, at, got)));
                ASSERT_TRUE(model.matches_at(at, length, got));
            } else {
                reopen_and_verify();
            }
            // Length and reservation are checked after every step, so a mismatch names its
            // operation.
            ASSERT_EQ(ok(s->stream_length(*h)), model.size());
            ASSERT_EQ(ok(s->stream_reserved(*h)), model.reserved());
        }
        reopen_and_verify();
        ok(s->close_stream(*h));
        s.reset();
        // Removing the container lets the next seed create it anew.
        store_.remove(CONTAINER);
    }
}

// Slower geometries, with 4096-byte blocks or encryption, run fewer operations.
INSTANTIATE_TEST_SUITE_P(
    Geometries, L3ModelRoundTrip,
    testing::Values(Geometry{"plain_512", 9, 10, false, false, 200},
                    Geometry{"compressed_512_cblocks_512", 9, 9, true, false, 200},
                    Geometry{"compressed_512_cblocks_1024", 9, 10, true, false, 200},
                    Geometry{"compressed_4096_cblocks_32768", 12, 15, true, false, 60},
                    Geometry{"plain_512_encrypted", 9, 10, false, true, 80},
                    Geometry{"compressed_512_encrypted", 9, 10, true, true, 80}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vadoze
