// UTF-8 checking: a strict decoder that describes the first fault, and a
// lossy decoder that replaces each faulty run with U+FFFD.
//
// Well-formedness follows the Unicode standard's table (no overlong forms,
// no surrogates, nothing above U+10FFFF). The fault of a byte string is
// described as the length of its longest valid prefix plus either the number
// of bytes of the faulty sequence (1 to 3) or "incomplete" when the string
// ends inside a sequence whose bytes so far were all allowed.
//
// Header only, no dependency beyond the standard library and the formatter, so
// that every layer can use it (layer 3 shows its header identifier with
// `utf8_lossy`). Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kuv/format.h"

namespace vadoze {

// The first fault of a byte string that is not valid UTF-8.
struct Utf8Fault {
    // Length of the longest valid prefix: the index of the faulty sequence.
    std::size_t valid_up_to;
    // Bytes of the faulty sequence (1 to 3); 0 when the string ends inside a
    // sequence that was well formed so far.
    std::size_t error_len;

    bool operator==(const Utf8Fault&) const = default;
};

namespace utf8_detail {

// One sequence at s[i]: len 1-4 when it is well formed; otherwise len 0 and
// either error_len 1-3 or incomplete (cut off by the end of the input).
struct Step {
    std::size_t len;
    std::size_t error_len;
    bool incomplete;
};

inline Step step(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) return {1, 0, false};
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= n) return {0, 0, true};
        const unsigned char b = s[i + k];
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return {0, k, false};
    }
    return {width, 0, false};
}

}  // namespace utf8_detail

// The first fault of `bytes`, or nothing when they are valid UTF-8.
inline std::optional<Utf8Fault> utf8_check(std::span<const std::byte> bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Fast path over ASCII.
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const auto st = utf8_detail::step(s, n, i);
        if (st.len == 0) return Utf8Fault{i, st.incomplete ? 0 : st.error_len};
        i += st.len;
    }
    return std::nullopt;
}

inline std::optional<Utf8Fault> utf8_check(std::string_view text) noexcept {
    return utf8_check(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

inline bool is_valid_utf8(std::string_view text) noexcept { return !utf8_check(text).has_value(); }

// The description of a fault: "invalid utf-8 sequence of {} bytes from index {}"
// or "incomplete utf-8 byte sequence from index {}".
inline std::string utf8_fault_text(const Utf8Fault& fault) {
    if (fault.error_len == 0) return format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
    return format("invalid utf-8 sequence of {} bytes from index {}", fault.error_len, fault.valid_up_to);
}

// `bytes` as UTF-8 text, each faulty sequence (the bytes of one fault, or an
// incomplete tail) replaced by one U+FFFD.
inline std::string utf8_lossy(std::span<const std::byte> bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const auto st = utf8_detail::step(s, n, i);
        if (st.len != 0) {
            out.append(reinterpret_cast<const char*>(s + i), st.len);
            i += st.len;
        } else if (st.incomplete) {
            out += REPLACEMENT;
            break;
        } else {
            out += REPLACEMENT;
            i += st.error_len;
        }
    }
    return out;
}

inline std::string utf8_lossy(std::string_view text) {
    return utf8_lossy(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

}  // namespace vadoze
