// Byte-buffer helpers for tests: text to bytes, a reproducible pattern, and
// bytes to text for readable failure output.
//
// Usage:
//   auto data = pattern_bytes(4096, /*seed=*/7);
//   EXPECT_EQ(bytes_text(store.read_raw("c.kuv", 0, 9)), "kuvkuvkuv");
// Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vadoze {

inline std::vector<std::byte> text_bytes(std::string_view text) {
    std::vector<std::byte> out(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::byte>(text[i]);
    return out;
}

inline std::string bytes_text(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::vector<std::byte> byte_list(std::initializer_list<std::uint8_t> values) {
    std::vector<std::byte> out;
    for (auto v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// n bytes that differ per seed and per position (a xorshift stream).
inline std::vector<std::byte> pattern_bytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::byte> out(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<std::byte>(x >> 24);
    }
    return out;
}

}  // namespace vadoze
