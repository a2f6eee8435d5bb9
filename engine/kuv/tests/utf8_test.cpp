/*
 * Tests the UTF-8 routines in two ways. A table of byte strings gives, for each, the expected
 * strict fault text (or none) and the expected lossy output; these are checked through utf8_check,
 * utf8_fault_text, is_valid_utf8 and utf8_lossy. Then a sweep over all 65536 two-byte strings
 * checks that the strict check and an unchanged lossy decoding agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "kuv/utf8.h"

namespace vadoze {
namespace {

// One table row. When fault is nullptr the bytes must pass the strict check; lossy is the expected
// utf8_lossy output in both cases.
struct Utf8Case {
    const char* label;
    std::string bytes;
    const char* fault;  // nullptr: valid
    std::string lossy;
};

// The lossy column shows one R per piece that the decoder rejects. A cut sequence at the end
// yields a single R, while a bad lead byte followed by continuations yields one R per byte.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(KuvUtf8Test, StrictFaultsAndLossyReplacement) {
    const Utf8Case cases[] = {
        {"empty", "", nullptr, ""},
        {"ascii with NUL and controls", std::string("a\0b\x01\x7F", 5), nullptr, std::string("a\0b\x01\x7F", 5)},
        {"two, three and four byte forms", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", nullptr,
         "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"range edges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         nullptr, "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"0xFF", "ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2", "ab" + R},
        {"lone continuation", "\x80x", "invalid utf-8 sequence of 1 bytes from index 0", R + "x"},
        {"overlong lead C0", "\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
        {"lead F5", "a\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1", "a" + R + R + R + R},
        {"E0 needs A0-BF", "\xE0\x9F\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
        {"ED surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
        {"F0 needs 90-BF", "\xF0\x8F\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
        {"F4 above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
        {"bad second byte of C3", "\xC3(", "invalid utf-8 sequence of 1 bytes from index 0", R + "("},
        {"bad third byte", "xy\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 2", "xy" + R + "("},
        {"bad fourth byte", "\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0", R + "("},
        {"incomplete two", "a\xC3", "incomplete utf-8 byte sequence from index 1", "a" + R},
        {"incomplete three", "a\xE2\x82", "incomplete utf-8 byte sequence from index 1", "a" + R},
        {"incomplete four", "\xC3\xA9\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2", "\xC3\xA9" + R},
        {"incomplete E0 with allowed second", "\xE0\xA0", "incomplete utf-8 byte sequence from index 0", R},
        {"cut E0 with bad second is invalid", "\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
    };
    for (const auto& c : cases) {
        // Labels each failure with its row, since every row runs in the same test.
        SCOPED_TRACE(c.label);
        const auto fault = utf8_check(c.bytes);
        if (c.fault == nullptr) {
            EXPECT_FALSE(fault.has_value());
            EXPECT_TRUE(is_valid_utf8(c.bytes));
        } else {
            // ASSERT rather than EXPECT, so *fault is never read when the check unexpectedly
            // passes.
            ASSERT_TRUE(fault.has_value());
            EXPECT_EQ(utf8_fault_text(*fault), c.fault);
        }
        // Checked for valid rows too, where the lossy form must equal the input byte for byte.
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
        // Lossy output must pass the strict check whatever the input was.
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
    }
}

TEST(KuvUtf8Test, EveryTwoByteStringAgreesWithLossyRoundTrip) {
    // A string is valid exactly when the lossy decoding leaves it unchanged.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // Brace initialisation makes a string of exactly two chars, NUL included when a or b
            // is 0.
            const std::string s{static_cast<char>(a), static_cast<char>(b)};
            // Streams a and b so a failure names the pair.
            EXPECT_EQ(is_valid_utf8(s), utf8_lossy(s) == s) << a << " " << b;
        }
    }
}

}  // namespace
}  // namespace vadoze
