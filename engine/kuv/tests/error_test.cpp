/*
 * Tests error values and text formatting. Each KuvError kind has a fixed integer value and display
 * prefix, and an error keeps its kind and message. Errors compare equal only when both kind and
 * message match. Display is the prefix followed by the message. Also covers os_error_text, panic
 * throwing InternalError, and the brace placeholders of format.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "kuv/error.h"
#include "kuv/format.h"

namespace vadoze {
namespace {

using Kind = KuvError::Kind;

// One row per error kind: its expected integer value and the prefix that display puts before a
// message.
struct VariantCase {
    Kind kind;
    int number;
    const char* prefix;
};

TEST(KuvErrorTest, VariantsNumbersPrefixesAndDisplay) {
    const VariantCase cases[] = {
        {Kind::NotFound, 0, "not found: "},
        {Kind::AlreadyExists, 1, "already exists: "},
        {Kind::NotEmpty, 2, "not empty: "},
        {Kind::InvalidPath, 3, "invalid path: "},
        {Kind::LockConflict, 4, "lock conflict: "},
        {Kind::SeekOutOfBounds, 5, "seek out of bounds: "},
        {Kind::Io, 6, "I/O error: "},
        {Kind::ReadOnly, 7, "read-only: "},
        {Kind::WrongPassword, 8, "wrong password: "},
        {Kind::EncryptionRequired, 9, "encryption required: "},
    };
    // A verbatim message with quotes and non-ASCII text is shown unchanged.
    const std::string message = "a \"quoted\" 'path'/\xc3\xa9t\xc3\xa9";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        // Pins each kind's underlying value, 0 to 9 in the order listed.
        EXPECT_EQ(static_cast<int>(c.kind), c.number);
        EXPECT_EQ(KuvError::prefix(c.kind), c.prefix);
        KuvError e(c.kind, message);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.message(), message);
        // The message is appended unchanged, with no quoting or escaping.
        EXPECT_EQ(e.display(), std::string(c.prefix) + message);
    }
}

TEST(KuvErrorTest, EqualityComparesVariantAndMessage) {
    EXPECT_EQ(KuvError(Kind::Io, "x"), KuvError(Kind::Io, "x"));
    EXPECT_NE(KuvError(Kind::Io, "x"), KuvError(Kind::NotFound, "x"));
    EXPECT_NE(KuvError(Kind::Io, "x"), KuvError(Kind::Io, "y"));
}

TEST(KuvErrorTest, EmbeddedErrorKeepsItsPrefix) {
    KuvError inner(Kind::Io, "bad magic in block 0");
    // Formatting a KuvError inserts its display text, prefix included, so the outer text carries
    // "I/O error: " twice.
    KuvError outer(Kind::Io, format("L2: block 0 parse error: {}", inner));
    EXPECT_EQ(outer.display(), "I/O error: L2: block 0 parse error: I/O error: bad magic in block 0");
}

TEST(KuvErrorTest, OsErrorText) {
    // Each text is the system message followed by "(os error N)"; an unknown number still gets
    // both.
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
    EXPECT_EQ(os_error_text(EWOULDBLOCK), "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(os_error_text(9999), "Unknown error 9999 (os error 9999)");
}

TEST(KuvErrorTest, PanicThrowsInternalError) {
    EXPECT_THROW(panic("broken"), InternalError);
    // Checks the message carried by what(); the throw itself is asserted above.
    try {
        panic("broken invariant");
    } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
    }
}

TEST(FormatTest, Placeholders) {
    EXPECT_EQ(format("a {} b {} c", 1, std::string("x")), "a 1 b x c");
    // uint8_t prints as a number, not a character, and the uint64 maximum prints in full.
    EXPECT_EQ(format("{} {} {}", std::uint8_t{200}, std::uint64_t{18446744073709551615ull}, -5),
              "200 18446744073709551615 -5");
    EXPECT_EQ(format("{:x}", 255u), "ff");
    // "{{}}" is an escaped brace pair printed as "{}"; a bool prints as true.
    EXPECT_EQ(format("{{}} {}", true), "{} true");
    EXPECT_EQ(format("no args"), "no args");
    // A placeholder with no argument left becomes empty text.
    EXPECT_EQ(format("{} and {}", "one"), "one and ");
}

}  // namespace
}  // namespace vadoze
