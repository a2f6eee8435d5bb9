// A small "{}" formatter, standing in for std::format (which g++ 12 lacks).
//
// format("block {} of {}", 3, n) replaces each "{}" with the next argument;
// "{:x}" prints an integer in lower-case hex; "{{" and "}}" are literal braces.
// Integers of every width (std::uint8_t included) print in decimal, strings
// verbatim, bools as true/false, and a KuvError in its display form.
// Pure function: safe from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "kuv/error.h"

namespace vadoze {

namespace format_detail {

template <class T>
void append_integer(std::string& out, T value, int base) {
    char buf[72];
    auto res = std::to_chars(buf, buf + sizeof buf, value, base);
    out.append(buf, res.ptr);
}

template <class T>
void append_arg(std::string& out, const T& value, bool hex) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<U, char>) {
        out += value;
    } else if constexpr (std::is_enum_v<U>) {
        append_integer(out, static_cast<std::underlying_type_t<U>>(value) + 0, hex ? 16 : 10);
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (sizeof(U) == 1) {
            append_integer(out, static_cast<int>(value), hex ? 16 : 10);
        } else {
            append_integer(out, value, hex ? 16 : 10);
        }
    } else if constexpr (std::is_floating_point_v<U>) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, value);
        out.append(buf, res.ptr);
    } else if constexpr (std::is_same_v<U, KuvError>) {
        out += value.display();
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        out += std::string_view(value);
    } else {
        static_assert(sizeof(U) == 0, "format: unsupported argument type");
    }
}

// Copies pattern text up to the next placeholder; returns false at the end.
inline bool next_placeholder(std::string& out, std::string_view& pattern, bool& hex) {
    while (!pattern.empty()) {
        char c = pattern.front();
        if (c == '{' && pattern.size() >= 2 && pattern[1] == '{') {
            out += '{';
            pattern.remove_prefix(2);
        } else if (c == '}' && pattern.size() >= 2 && pattern[1] == '}') {
            out += '}';
            pattern.remove_prefix(2);
        } else if (c == '{') {
            auto close = pattern.find('}');
            std::string_view spec = pattern.substr(1, close - 1);
            hex = spec == ":x";
            pattern.remove_prefix(close == std::string_view::npos ? pattern.size() : close + 1);
            return true;
        } else {
            out += c;
            pattern.remove_prefix(1);
        }
    }
    return false;
}

}  // namespace format_detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    [[maybe_unused]] auto one = [&](const auto& arg) {
        bool hex = false;
        if (format_detail::next_placeholder(out, pattern, hex)) format_detail::append_arg(out, arg, hex);
    };
    (one(args), ...);
    bool hex = false;
    while (format_detail::next_placeholder(out, pattern, hex)) {
    }
    return out;
}

}  // namespace vadoze
