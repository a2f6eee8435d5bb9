// Small byte helpers shared by the encryption tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vadoze::test_support {

// "0a1B..." -> bytes; spaces are skipped.
inline std::vector<std::byte> bytes_from_hex(std::string_view hex) {
    // Maps a hex digit to 0-15 and anything else to -1, so every non-hex character is skipped, not
    // only spaces.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::byte> out;
    int high = -1;
    for (char c : hex) {
        int v = nibble(c);
        if (v < 0) continue;
        // Digits pair up high nibble first, so "0a1B" gives 0x0A, 0x1B; a trailing unpaired digit
        // is dropped.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(std::byte(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// n bytes start, start + 1, ... (mod 256).
inline std::vector<std::byte> counting_bytes(std::size_t n, unsigned start = 0) {
    std::vector<std::byte> out(n);
    // Wraps past 0xFF: start 0xF0 with n 32 gives F0..FF, then 00..0F.
    for (std::size_t i = 0; i < n; ++i) out[i] = std::byte((start + i) & 0xFF);
    return out;
}

// n reproducible pseudo-random bytes for a seed (xorshift32).
inline std::vector<std::byte> patterned(std::size_t n, std::uint32_t seed) {
    std::vector<std::byte> out(n);
    // Seed 0 starts at the added constant rather than at zero, a state that xorshift never leaves.
    std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Each output byte is the top byte of the state after one step.
        out[i] = std::byte(x >> 24);
    }
    return out;
}

inline std::span<const std::byte> as_bytes(std::string_view s) {
    // Views the string's own bytes without copying, embedded NULs included, so the result must not
    // outlive the string.
    return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace vadoze::test_support
