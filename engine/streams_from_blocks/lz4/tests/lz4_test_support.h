// Test support for the LZ4 block codec: a block builder, a plain byte-by-byte
// reference decoder, liblz4 as an oracle, runs of both decoder forms over
// exact-size heap buffers (so ASan sees any stray read or write), and input
// generators.
#pragma once

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/format.h"
#include "streams_from_blocks/lz4/lz4_block.h"
#include "streams_from_blocks/lz4/testing/lz4_reference.h"

namespace vadoze::lz4_testing {
// Failures show an outcome by its size or message.
inline void PrintTo(const Outcome& o, std::ostream* os) {
    if (o.ok) *os << "ok(" << o.bytes.size() << " bytes)";
    else *os << "fault(" << o.message << ")";
}
}  // namespace vadoze::lz4_testing

namespace vadoze::lz4_test {

using Bytes = std::vector<std::byte>;

inline Bytes bytes_of(std::string_view s) {
    Bytes b(s.size());
    std::memcpy(b.data(), s.data(), s.size());
    return b;
}

inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(std::byte(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

using lz4_testing::BAD_OFFSET;
using lz4_testing::EXPECTED_BYTE;
using lz4_testing::FAILED;
using lz4_testing::LITERAL_OOB;
using lz4_testing::too_small;

// Writes LZ4 sequences by hand: each `sequence` is a literal run followed by a
// match; `end` writes the final literal run.
class BlockBuilder {
public:
    BlockBuilder& sequence(const Bytes& literals, std::uint16_t offset, std::uint64_t match_len) {
        const std::uint64_t m = match_len - 4;
        token(literals.size(), m);
        out_.insert(out_.end(), literals.begin(), literals.end());
        out_.push_back(std::byte(offset & 0xff));
        out_.push_back(std::byte(offset >> 8));
        if (m >= 15) extension(m - 15);
        return *this;
    }
    Bytes end(const Bytes& literals) {
        token(literals.size(), 0);
        out_.insert(out_.end(), literals.begin(), literals.end());
        return out_;
    }

private:
    void token(std::uint64_t lit, std::uint64_t match) {
        out_.push_back(std::byte(((lit >= 15 ? 15 : lit) << 4) | (match >= 15 ? 15 : match)));
        if (lit >= 15) extension(lit - 15);
    }
    void extension(std::uint64_t rest) {
        for (; rest >= 255; rest -= 255) out_.push_back(std::byte(255));
        out_.push_back(std::byte(rest));
    }
    Bytes out_;
};

using lz4_testing::Outcome;


inline Outcome reference_decode(const Bytes& in, std::uint64_t capacity) {
    return lz4_testing::reference_decode(std::span<const std::byte>(in), capacity);
}

// An exact-size heap copy, so that reading past the end is an ASan error.
inline std::unique_ptr<std::byte[]> exact_copy(const Bytes& b) {
    auto p = std::make_unique<std::byte[]>(b.size());
    if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    return p;
}

inline Outcome outcome_of(const Result<std::size_t>& r, const std::byte* out, std::size_t capacity) {
    Outcome o;
    if (!r) {
        EXPECT_EQ(r.error().kind(), KuvError::Kind::Io);
        o.message = r.error().message();
        return o;
    }
    o.ok = true;
    EXPECT_LE(*r, capacity);
    o.bytes.assign(out, out + *r);
    for (std::size_t i = *r; i < capacity; ++i) {
        if (out[i] != std::byte{0}) {
            ADD_FAILURE() << "no zero fill at " << i << " of capacity " << capacity;
            break;
        }
    }
    return o;
}

// Decodes with both forms, each into an exact-size buffer prefilled with 0xAA
// (the wild one with its slack), expects them to agree, and returns the result.
inline Outcome decode_both(const Bytes& block, std::size_t capacity) {
    auto in = exact_copy(block);
    std::span<const std::byte> src(in.get(), block.size());

    auto exact = std::make_unique<std::byte[]>(capacity);
    std::memset(exact.get(), 0xAA, capacity);
    Outcome e = outcome_of(decode_lz4_block_exact(src, {exact.get(), capacity}), exact.get(), capacity);

    auto wild = std::make_unique<std::byte[]>(capacity + CBLOCK_SLACK);
    std::memset(wild.get(), 0xAA, capacity + CBLOCK_SLACK);
    Outcome w = outcome_of(decode_lz4_block_wild(src, {wild.get(), capacity + CBLOCK_SLACK}, capacity), wild.get(),
                           capacity);
    EXPECT_EQ(e, w) << "exact and wild forms disagree, capacity " << capacity;
    return e;
}

// liblz4's LZ4_decompress_safe; nullopt when it refuses the block.
inline std::optional<Bytes> liblz4_decode(const Bytes& block, std::size_t capacity) {
    auto in = exact_copy(block);
    auto out = std::make_unique<std::byte[]>(capacity);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.get()), reinterpret_cast<char*>(out.get()),
                                      static_cast<int>(block.size()), static_cast<int>(capacity));
    if (n < 0) return std::nullopt;
    return Bytes(out.get(), out.get() + n);
}

inline Bytes liblz4_compress(const Bytes& input) {
    Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(input.size()))));
    const char empty = 0;
    const char* src = input.empty() ? &empty : reinterpret_cast<const char*>(input.data());
    const int n = LZ4_compress_default(src, reinterpret_cast<char*>(out.data()), static_cast<int>(input.size()),
                                       static_cast<int>(out.size()));
    EXPECT_GT(n, 0);
    out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
    return out;
}

// ---- inputs ----

inline Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = std::byte(rng() & 0xff);
    return b;
}

// Words from a small fixed list with spaces and the odd line break: LZ4 ratio about 2-3.
inline Bytes text_like(std::mt19937_64& rng, std::size_t n) {
    static const char* const words[] = {
        "the",    "stream",    "block",  "of",       "container", "directory", "and",    "a",
        "to",     "compressed", "index", "redirector", "free",    "list",      "is",     "in",
        "write",  "read",      "bytes",  "zero",     "pyramid",   "leaf",      "with",   "handle",
        "offset", "length",    "reserve", "truncate", "verify",   "cipher",    "key",    "layer"};
    Bytes b;
    b.reserve(n + 16);
    while (b.size() < n) {
        const char* w = words[rng() % std::size(words)];
        for (const char* p = w; *p; ++p) b.push_back(std::byte(*p));
        b.push_back(std::byte(rng() % 13 == 0 ? '\n' : ' '));
    }
    b.resize(n);
    return b;
}

// A short random pattern repeated, with rare random changes.
inline Bytes repetitive(std::mt19937_64& rng, std::size_t n) {
    const std::size_t period = 1 + rng() % 40;
    Bytes pattern = random_bytes(rng, period);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = rng() % 500 == 0 ? std::byte(rng() & 0xff) : pattern[i % period];
    return b;
}

}  // namespace vadoze::lz4_test
