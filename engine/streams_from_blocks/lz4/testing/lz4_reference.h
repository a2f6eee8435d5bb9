// A plain decoder of the LZ4 block rules, one byte at a time, written for
// clarity rather than speed, with the engine decoder's error texts: the
// reference that the decoder's tests and its fuzz target compare it with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kuv/format.h"

namespace vadoze::lz4_testing {

inline const std::string FAILED = "lz4 decompression failed: ";
inline const std::string EXPECTED_BYTE = FAILED + "expected another byte, found none";
inline const std::string LITERAL_OOB = FAILED + "literal is out of bounds of the input";
inline const std::string BAD_OFFSET = FAILED + "the offset to copy is not contained in the decompressed buffer";
inline std::string too_small(std::uint64_t actual, std::uint64_t expected) {
    return format("{}provided output is too small for the decompressed data, actual {}, expected {}", FAILED, actual,
                  expected);
}

// The result of one decode: the decoded bytes, or the error message.
struct Outcome {
    bool ok = false;
    std::vector<std::byte> bytes;  // the decoded bytes (without the zero fill)
    std::string message;           // the full error message when !ok
    bool zero_offset = false;      // reference decoder only: the fault was a zero offset

    bool operator==(const Outcome& o) const { return ok == o.ok && bytes == o.bytes && message == o.message; }
};

inline Outcome reference_decode(std::span<const std::byte> in, std::uint64_t capacity) {
    Outcome r;
    std::size_t ip = 0;
    auto fault = [&](std::string m) {
        r.message = std::move(m);
        r.bytes.clear();
        return r;
    };
    auto next = [&](std::uint64_t& v) {
        if (ip >= in.size()) return false;
        v = std::to_integer<std::uint64_t>(in[ip++]);
        return true;
    };
    auto extend = [&](std::uint64_t& len) {
        std::uint64_t b;
        do {
            if (!next(b)) return false;
            len += b;
        } while (b == 255);
        return true;
    };
    std::vector<std::byte>& out = r.bytes;
    for (;;) {
        std::uint64_t token;
        if (!next(token)) return fault(EXPECTED_BYTE);
        std::uint64_t lit = token >> 4;
        if (lit == 15 && !extend(lit)) return fault(EXPECTED_BYTE);
        if (lit > in.size() - ip) return fault(LITERAL_OOB);
        if (out.size() + lit > capacity) return fault(too_small(capacity, out.size() + lit));
        out.insert(out.end(), in.begin() + ip, in.begin() + ip + lit);
        ip += lit;
        if (ip == in.size()) {
            r.ok = true;
            return r;
        }
        std::uint64_t lo, hi;
        if (!next(lo) || !next(hi)) return fault(EXPECTED_BYTE);
        const std::uint64_t offset = lo | hi << 8;
        std::uint64_t match = token & 15;
        if (match == 15 && !extend(match)) return fault(EXPECTED_BYTE);
        match += 4;
        if (offset == 0 || offset > out.size()) {
            r.zero_offset = offset == 0;
            return fault(BAD_OFFSET);
        }
        if (out.size() + match > capacity) return fault(too_small(capacity, out.size() + match));
        for (std::uint64_t k = 0; k < match; ++k) out.push_back(out[out.size() - offset]);
    }
}

}  // namespace vadoze::lz4_testing
