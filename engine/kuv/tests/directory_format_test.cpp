/*
 * Tests the directory stream format: building and parsing entry streams, the hash-sorted name
 * table and lookups through it, the name-table consistency check, the filing header, and path
 * validation and splitting. Streams come from build_directory_stream or are built by hand with
 * Raw, then compared byte for byte, parsed with parse_entries and searched with
 * find_name_in_buffer. The same bytes usually go through both readers, because they check in
 * different orders and word their errors differently. Two tests sweep every truncation and
 * single-byte change of a few seed streams: readers may fail only with Io errors, and a changed
 * slot byte must never pass the check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kuv/directory_format.h"
#include "kuv/endian.h"
#include "kuv/format.h"

namespace vadoze {
namespace {

using Kind = KuvError::Kind;
using Bytes = std::vector<std::byte>;

// Two short names with the same FNV-1a hash (found by brute force). Since
// FNV-1a absorbs one byte at a time, their directory forms collide as well.
constexpr const char* COLLIDE_A = "bgpvu";
constexpr const char* COLLIDE_B = "b13ea";
// Fnv1aKnownValues asserts this value for both names. EqualHashesAreBothFoundInEitherSlotOrder and
// the name-table tests rely on the two names landing in one run of equal-hash slots.
constexpr std::uint32_t COLLIDE_HASH = 0x8cd9a0abu;

// Turns a list of byte values into Bytes. Each int is cast as it stands, so the values given
// should lie in 0..255.
Bytes hex(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// A little-endian byte builder for hand-made streams.
struct Raw {
    Bytes b;
    // Grows the buffer by two bytes and stores v into them through store_u16. Each call returns
    // *this, so calls chain in stream order.
    Raw& u16(std::uint16_t v) {
        b.resize(b.size() + 2);
        store_u16(b.data() + b.size() - 2, v);
        return *this;
    }
    Raw& u32(std::uint32_t v) {
        b.resize(b.size() + 4);
        store_u32(b.data() + b.size() - 4, v);
        return *this;
    }
    // Appends the bytes of s exactly as they are, with no length prefix and no terminator.
    Raw& str(std::string_view s) {
        for (char c : s) b.push_back(static_cast<std::byte>(c));
        return *this;
    }
    // One entry as the stream lays it out: a u32 stream id, a u16 name length and the name bytes.
    // An entry therefore takes 6 + name length bytes, for example 7 for "a".
    Raw& entry(std::uint32_t id, std::string_view name) {
        return u32(id).u16(static_cast<std::uint16_t>(name.size())).str(name);
    }
};

// Asserts an Io error with exactly this message. It takes any expected-like result, so both
// parse_entries and find_name_in_buffer results go through it.
void expect_io(const auto& result, const std::string& message) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), KuvError(Kind::Io, message));
}

// Reference values include the empty string. Appending '/' to both colliding names keeps their
// hashes equal. The last line checks that the byte-span overload agrees with the string overload.
TEST(KuvFormatTest, Fnv1aKnownValues) {
    EXPECT_EQ(fnv1a(""), 0x811C9DC5u);
    EXPECT_EQ(fnv1a("a"), 0xE40C292Cu);
    EXPECT_EQ(fnv1a("foobar"), 0xBF9CF968u);
    EXPECT_EQ(fnv1a(COLLIDE_A), COLLIDE_HASH);
    EXPECT_EQ(fnv1a(COLLIDE_B), COLLIDE_HASH);
    EXPECT_EQ(fnv1a(std::string(COLLIDE_A) + "/"), fnv1a(std::string(COLLIDE_B) + "/"));
    EXPECT_EQ(fnv1a(as_byte_span("foobar")), 0xBF9CF968u);
}

TEST(KuvFormatTest, BuildIsByteExact) {
    const std::uint32_t ha = fnv1a("a"), hb = fnv1a("b/"), hc = fnv1a("ccc");
    struct Case {
        const char* label;
        std::vector<StreamEntry> entries;
        Bytes expected;
    };
    // Several entries: slots sorted by hash, offsets pointing at each entry.
    std::vector<NameSlot> slots = {{ha, 0}, {hb, 7}, {hc, 15}};
    // The table is sorted by hash, as the builder orders it. Offsets 0, 7 and 15 follow from each
    // entry taking 6 + name length bytes: "a" takes 7, "b/" takes 8 and "ccc" takes 9.
    std::sort(slots.begin(), slots.end(), [](auto& x, auto& y) { return x.hash < y.hash; });
    Raw several;
    several.entry(5, "a").entry(0xDEADBEEF, "b/").entry(1, "ccc");
    for (auto& s : slots) several.u32(s.hash).u32(s.entry_offset);
    // The footer holds entries_len, 7 + 8 + 9 = 24, which is also where the table starts.
    several.u32(24);
    const Case cases[] = {
        {"no entries is an empty stream", {}, {}},
        {"the 19-byte example",
         {{"a", 5}},
         hex({0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x61, 0x2C, 0x29, 0x0C, 0xE4, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00,
              0x00, 0x00})},
        {"a directory mark is part of the name", {{"x/", 2}},
         Raw().entry(2, "x/").u32(fnv1a("x/")).u32(0).u32(8).b},
        {"several entries, directory included", {{"a", 5}, {"b/", 0xDEADBEEF}, {"ccc", 1}}, several.b},
    };
    // Each case runs both ways: the builder must produce these exact bytes, and parse_entries must
    // return the same entries in the same order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(build_directory_stream(c.entries), c.expected);
        auto parsed = parse_entries(c.expected);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.entries);
    }
    // A single entry's bytes on their own: the id in little-endian order, the name length as a
    // u16, then the name, with no table or footer.
    EXPECT_EQ(serialize_entry_data({"ab", 0x01020304}), hex({0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x61, 0x62}));
}

// Names drawn from an alphabet with multi-byte characters, blanks, NUL and
// dots; a directory gets its mark.
std::string random_name(std::mt19937& rng) {
    static const std::vector<std::string> alphabet = {"a", "b", "Z", "0", ".", " ", std::string(1, '\0'), "\xC3\xA9",
                                                      "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "-", "_"};
    // Names are 1 to 12 alphabet symbols long, and coin adds a trailing '/' one time in four.
    std::uniform_int_distribution<int> len(1, 12), pick(0, static_cast<int>(alphabet.size()) - 1), coin(0, 3);
    std::string name;
    for (int i = len(rng); i > 0; --i) name += alphabet[pick(rng)];
    if (coin(rng) == 0) name += '/';
    return name;
}

TEST(KuvFormatTest, RandomRoundTripAndLookups) {
    // A fixed seed makes every round repeat exactly.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        // The first 20 rounds draw 0 to 3 entries, so empty and tiny directories are covered
        // before larger ones of up to 60.
        std::uniform_int_distribution<int> count(0, round < 20 ? 3 : 60);
        std::vector<StreamEntry> entries;
        std::set<std::string> names;
        for (int i = count(rng); i > 0; --i) {
            std::string n = random_name(rng);
            // A name already present, or its twin, is skipped. This keeps names unique and lets
            // the twin lookup below expect a miss, so a round may hold fewer entries than count
            // drew.
            if (names.contains(n) || names.contains(twin_name(n))) continue;
            names.insert(n);
            entries.push_back({n, static_cast<std::uint32_t>(rng())});
        }
        const Bytes data = build_directory_stream(entries);
        // Writers' shape: len = entries_len + 8n + 4, table sorted by hash.
        if (!entries.empty()) {
            // The footer is the last four bytes. It gives the length of the entries region, which
            // the table follows.
            const std::uint32_t entries_len = load_u32(data.data() + data.size() - 4);
            // For example, the three entries above give 24 + 8 * 3 + 4 = 52 bytes.
            ASSERT_EQ(data.size(), entries_len + 8 * entries.size() + 4);
            const auto slots = parse_name_table_slots(std::span(data).subspan(entries_len),
                                                      static_cast<std::uint32_t>(entries.size()));
            ASSERT_TRUE(std::is_sorted(slots.begin(), slots.end(),
                                       [](auto& x, auto& y) { return x.hash < y.hash; }));
        }
        auto parsed = parse_entries(data);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
        ASSERT_EQ(*parsed, entries);
        for (const auto& e : entries) {
            // Each entry must be found under its exact name. Its twin differs only by the trailing
            // '/', which is part of the hashed and compared name, so the twin must miss.
            auto found = find_name_in_buffer(data, e.name);
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, e.stream_id);
            const std::string twin = twin_name(e.name);
            auto twin_found = find_name_in_buffer(data, twin);
            ASSERT_TRUE(twin_found.has_value());
            EXPECT_EQ(*twin_found, std::nullopt) << "twin of " << e.name;
        }
        // A missing name is a successful lookup with no id, not an error.
        auto missing = find_name_in_buffer(data, "not-there");
        ASSERT_TRUE(missing.has_value());
        EXPECT_EQ(*missing, std::nullopt);
    }
}

TEST(KuvFormatTest, EqualHashesAreBothFoundInEitherSlotOrder) {
    // The colliding names sit second and fourth in the entries region, yet they must share one run
    // of adjacent slots.
    const std::vector<StreamEntry> entries = {{"m", 1}, {COLLIDE_A, 10}, {"z/", 2}, {COLLIDE_B, 20}};
    Bytes data = build_directory_stream(entries);
    const std::uint32_t entries_len = load_u32(data.data() + data.size() - 4);
    // The table is 4 slots of 8 bytes each, starting right after the entries.
    auto table = std::span(data).subspan(entries_len, 4 * 8);
    // The range is half-open, [first, end). Here it spans exactly the two colliding names.
    const SlotRange range = find_hash_range(table, 4, COLLIDE_HASH);
    ASSERT_EQ(range.end - range.first, 2u);
    // The stable sort keeps the entries' order within the run.
    EXPECT_LT(slot_offset(table, range.first), slot_offset(table, range.first + 1));

    for (int order = 0; order < 2; ++order) {
        SCOPED_TRACE(order);
        if (order == 1) {
            // Swap the two slots of the run: lookups must not depend on it.
            std::byte tmp[8];
            // The swap goes through a temporary 8-byte slot, moving hash and offset together. The
            // table still stays sorted by hash.
            std::memcpy(tmp, table.data() + 8 * range.first, 8);
            std::memcpy(table.data() + 8 * range.first, table.data() + 8 * (range.first + 1), 8);
            std::memcpy(table.data() + 8 * (range.first + 1), tmp, 8);
        }
        // Both names must resolve by comparing the names behind the slots, not by their position
        // within the run.
        EXPECT_EQ(find_name_in_buffer(data, COLLIDE_A).value(), 10u);
        EXPECT_EQ(find_name_in_buffer(data, COLLIDE_B).value(), 20u);
        EXPECT_EQ(find_name_in_buffer(data, "m").value(), 1u);
        EXPECT_EQ(find_name_in_buffer(data, "z/").value(), 2u);
        // "z" is the twin of "z/" and must miss.
        EXPECT_EQ(find_name_in_buffer(data, "z").value(), std::nullopt);
    }
}

TEST(KuvFormatTest, FindHashRange) {
    // Hashes 1, 3, 3, 3, 7.
    Raw t;
    // Each slot's offset is its hash times 100, so a slot_offset result shows which slot was read.
    for (std::uint32_t h : {1u, 3u, 3u, 3u, 7u}) t.u32(h).u32(h * 100);
    struct Case {
        std::uint32_t count, target;
        SlotRange expected;
    };
    // Every range is half-open. A missing hash gives an empty range at its insertion point: 2
    // gives {1, 1} and 9 gives {5, 5}. Count 3 cuts the run of 3s down to slots 1 and 2.
    const Case cases[] = {
        {0, 3, {0, 0}}, {5, 0, {0, 0}}, {5, 1, {0, 1}}, {5, 2, {1, 1}}, {5, 3, {1, 4}},
        {5, 7, {4, 5}}, {5, 9, {5, 5}}, {3, 3, {1, 3}},
        {99, 7, {4, 5}},  // a count beyond the table is cut to the slots present
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.target);
        EXPECT_EQ(find_hash_range(t.b, c.count, c.target), c.expected);
    }
    // Slot 4 has hash 7 and offset 700. Slot 5 would start at byte 40, past the table, and throws
    // InternalError.
    EXPECT_EQ(slot_offset(t.b, 4), 700u);
    EXPECT_THROW(slot_offset(t.b, 5), InternalError);
    EXPECT_EQ(parse_name_table_slots(t.b, 2), (std::vector<NameSlot>{{1, 100}, {3, 300}}));
    EXPECT_EQ(parse_name_table_slots(t.b, 0), std::vector<NameSlot>{});
    // As with find_hash_range, a count beyond the bytes is cut to the 5 slots present.
    EXPECT_EQ(parse_name_table_slots(t.b, 99).size(), 5u);
    EXPECT_EQ(serialize_table_and_footer(std::vector<NameSlot>{{1, 100}, {3, 300}}, 77),
              Raw().u32(1).u32(100).u32(3).u32(300).u32(77).b);
    // With no slots the result is only the footer, here zero.
    EXPECT_EQ(serialize_table_and_footer({}, 0), hex({0, 0, 0, 0}));
}

TEST(KuvFormatTest, ReaderErrors) {
    const std::string dir_a = "a";
    // A valid one-entry stream whose slot offset is replaced.
    auto with_slot_offset = [](std::uint32_t offset) {
        // Entry "a" fills bytes 0 to 6 and the footer is 7, so offset 0 is the only valid slot
        // offset. At offset 1 the 6-byte header still fits, but the name length it reads runs past
        // byte 7.
        return Raw().entry(5, "a").u32(fnv1a("a")).u32(offset).u32(7).b;
    };
    struct Case {
        const char* label;
        Bytes data;
        const char* parse_error;  // nullptr: parse_entries succeeds with `parsed`
        std::vector<StreamEntry> parsed;
        const char* find_error;  // nullptr: find_name_in_buffer("a") gives `found`
        std::optional<std::uint32_t> found;
    };
    // parse_entries walks the entries region and ignores the table. find_name_in_buffer reads only
    // the slots whose hash matches and the entries they point to. So a broken region can still
    // give a clean miss, and a bad slot can still give a clean parse. The footer must fit before
    // itself: entries_len 5 exceeds 8 - 4 = 4.
    const Case cases[] = {
        {"empty", {}, nullptr, {}, nullptr, std::nullopt},
        {"1 byte", hex({0}), "directory stream too short for footer", {}, "directory stream too small for footer", {}},
        {"2 bytes", hex({7, 0}), "directory stream too short for footer", {}, "directory stream too small for footer", {}},
        {"3 bytes", hex({1, 2, 3}), "directory stream too short for footer", {},
         "directory stream too small for footer", {}},
        {"exactly 4 zero bytes", hex({0, 0, 0, 0}), nullptr, {}, nullptr, std::nullopt},
        {"entries_len 0 in a longer stream without matching slot",
         Raw().u32(fnv1a("zz")).u32(0).u32(0).b, nullptr, {}, nullptr, std::nullopt},
        {"entries_len 0 with a matching slot", Raw().u32(fnv1a("a")).u32(0).u32(0).b, nullptr, {},
         "directory name table slot 0 points outside the entries region: offset 0", {}},
        {"footer past the stream", Raw().u32(0).u32(5).b,
         "directory stream footer out of range: entries_len 5 exceeds 4", {},
         "directory stream footer out of range: entries_len 5 exceeds 4", {}},
        {"footer 0xFFFFFFFF", Raw().u32(0xFFFFFFFF).b,
         "directory stream footer out of range: entries_len 4294967295 exceeds 0", {},
         "directory stream footer out of range: entries_len 4294967295 exceeds 0", {}},
        {"entries region ends 1 byte into a header", Raw().entry(5, "a").str("\x01").u32(8).b,
         "truncated entry in directory stream", {}, nullptr, std::nullopt},
        {"entries region ends 5 bytes into a header", Raw().u32(1).str("\x01").u32(5).b,
         "truncated entry in directory stream", {}, nullptr, std::nullopt},
        {"name runs past entries_len", Raw().u32(1).u16(3).str("ab").u32(8).b,
         "truncated entry name in directory stream", {}, nullptr, std::nullopt},
        {"slot header outside the entries region", with_slot_offset(2), nullptr, {{"a", 5}},
         "directory name table slot 0 points outside the entries region: offset 2", {}},
        {"slot name outside the entries region", with_slot_offset(1), nullptr, {{"a", 5}},
         "directory name table slot 0 points outside the entries region: offset 1", {}},
        {"slot far past the stream", with_slot_offset(0xFFFFFFF0), nullptr, {{"a", 5}},
         "directory name table slot 0 points outside the entries region: offset 4294967280", {}},
    };
    // Streams shorter than the footer fail in both readers, with "too short" from parse and "too
    // small" from find.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto parsed = parse_entries(c.data);
        if (c.parse_error) {
            expect_io(parsed, c.parse_error);
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
            EXPECT_EQ(*parsed, c.parsed);
        }
        // Looks up "a" in every case. With entries_len 0 and 12 bytes there is one slot. The
        // lookup fails only when that slot's hash matches, because offset 0 lies outside an empty
        // entries region.
        auto found = find_name_in_buffer(c.data, dir_a);
        if (c.find_error) {
            expect_io(found, c.find_error);
        } else {
            ASSERT_TRUE(found.has_value()) << found.error().display();
            EXPECT_EQ(*found, c.found);
        }
    }
}

// The slots of a stream, and the stream with its slots replaced.
std::vector<NameSlot> slots_of(const Bytes& data) {
    // Expects a stream of at least 4 bytes whose entries_len fits. The slot count is (size - 4 -
    // entries_len) / 8, for example (52 - 4 - 24) / 8 = 3.
    const std::uint32_t entries_len = load_u32(data.data() + data.size() - 4);
    const auto count = static_cast<std::uint32_t>((data.size() - 4 - entries_len) / 8);
    return parse_name_table_slots(std::span(data).subspan(entries_len), count);
}

// Keeps the entries region and the footer value and rewrites only the table. Any slot list, of any
// length or order, can be written this way.
Bytes with_slots(const Bytes& data, const std::vector<NameSlot>& slots) {
    const std::uint32_t entries_len = load_u32(data.data() + data.size() - 4);
    Bytes out(data.begin(), data.begin() + entries_len);
    const auto tail = serialize_table_and_footer(slots, entries_len);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// What the name-table check finds in a stream that parses.
std::optional<std::string> mismatch_of(const Bytes& data) {
    // A stream that does not parse fails the test here, and the check then runs against an empty
    // entry list.
    auto entries = parse_entries(data);
    EXPECT_TRUE(entries.has_value()) << entries.error().display();
    return name_table_mismatch(data, entries.value_or(std::vector<StreamEntry>{}));
}

TEST(KuvFormatTest, NameTableCheckNamesTheFirstFault) {
    // Three entries at offsets 0, 7 and 15; "bgpvu" and "b13ea" hash alike.
    const std::vector<StreamEntry> entries = {{"a", 5}, {"b/", 6}, {"ccc", 7}};
    // The entries sit at offsets 0, 7 and 15, and entries_len is 24.
    const Bytes valid = build_directory_stream(entries);
    const std::vector<NameSlot> good = slots_of(valid);  // ascending by hash
    ASSERT_EQ(good.size(), 3u);
    const std::uint32_t h0 = good[0].hash, h1 = good[1].hash, h2 = good[2].hash;
    // Each call copies the good slots, applies one edit and rebuilds the stream. Every case
    // therefore differs from the valid stream in a single way.
    auto change = [&](auto edit) {
        std::vector<NameSlot> slots = good;
        edit(slots);
        return with_slots(valid, slots);
    };
    const Bytes collide = build_directory_stream(std::vector<StreamEntry>{{COLLIDE_A, 1}, {COLLIDE_B, 2}});
    std::vector<NameSlot> collide_slots = slots_of(collide);
    // The two slots in the order opposite to the builder's. Both orders hash alike, so the check
    // must accept either.
    std::swap(collide_slots[0], collide_slots[1]);
    // entries_len 0 with one slot (hash 0, offset 0): 12 bytes, which count as one slot but no
    // entries.
    Bytes no_entries_left = Raw().u32(0).u32(0).u32(0).b;  // what a cut-short removal can leave

    struct Case {
        const char* label;
        Bytes data;
        std::optional<std::string> expected;
    };
    // Counts are compared first: "a slot too many" repeats the last slot, yet the count message
    // wins over the duplicate. Next, each slot's offset must start an entry and its hash must
    // match that entry's name. Last, neighbouring slots must ascend by hash and must not name one
    // entry. This includes equal-hash neighbours.
    const Case cases[] = {
        {"as built", valid, std::nullopt},
        {"a footer alone", hex({0, 0, 0, 0}), std::nullopt},
        {"equal hashes in the builder's order", collide, std::nullopt},
        {"equal hashes in the other order", with_slots(collide, collide_slots), std::nullopt},
        {"a slot missing", change([](auto& s) { s.pop_back(); }), "slot count 2, entry count 3"},
        {"a slot too many", change([](auto& s) { s.push_back(s.back()); }), "slot count 4, entry count 3"},
        {"slots without entries", no_entries_left, "slot count 1, entry count 0"},
        {"two offsets swapped", change([](auto& s) { std::swap(s[0].entry_offset, s[1].entry_offset); }),
         format("slot 0 gives hash 0x{:x} for the entry at offset {}, whose name hashes to 0x{:x}", h0,
                good[1].entry_offset, h1)},
        {"a wrong hash", change([](auto& s) { s[2].hash ^= 0x100; }),
         format("slot 2 gives hash 0x{:x} for the entry at offset {}, whose name hashes to 0x{:x}", h2 ^ 0x100,
                good[2].entry_offset, h2)},
        {"an offset inside an entry", change([](auto& s) { s[1].entry_offset += 1; }),
         format("slot 1 gives offset {}, which is not the first byte of an entry", good[1].entry_offset + 1)},
        {"an offset at the name table", change([](auto& s) { s[0].entry_offset = 24; }),
         "slot 0 gives offset 24, which is not the first byte of an entry"},
        {"an offset far past the stream", change([](auto& s) { s[2].entry_offset = 0xFFFFFFFF; }),
         "slot 2 gives offset 4294967295, which is not the first byte of an entry"},
        {"two slots swapped whole", change([](auto& s) { std::swap(s[1], s[2]); }),
         format("slots 1 and 2 are not in ascending order of hash (0x{:x} before 0x{:x})", h2, h1)},
        {"one entry named twice", change([](auto& s) { s[2] = s[1]; }),
         format("slots 1 and 2 both name the entry at offset {}", good[1].entry_offset)},
        {"equal hashes naming one entry",
         with_slots(collide, {slots_of(collide)[0], slots_of(collide)[0]}),
         format("slots 0 and 1 both name the entry at offset {}", slots_of(collide)[0].entry_offset)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mismatch_of(c.data), c.expected);
    }
}

TEST(KuvFormatTest, ATableTheCheckAcceptsFindsEveryEntry) {
    // Every single-byte change of a few well-formed streams: a change that
    // still parses and passes the check leaves every entry findable under
    // its name, and no change inside the name table passes.
    const std::vector<std::vector<StreamEntry>> seeds = {
        {{"a", 5}},
        {{"x/", 1}, {"yy", 2}, {"\xC3\xA9t\xC3\xA9", 3}},
        {{COLLIDE_A, 7}, {COLLIDE_B, 8}, {"q/", 9}},
    };
    std::size_t accepted = 0, refused = 0;
    for (const auto& seed : seeds) {
        const Bytes valid = build_directory_stream(seed);
        ASSERT_EQ(mismatch_of(valid), std::nullopt);
        // Positions at or after this value belong to the table or the footer of the unchanged
        // stream.
        const std::uint32_t entries_len = load_u32(valid.data() + valid.size() - 4);
        for (std::size_t i = 0; i < valid.size(); ++i) {
            Bytes changed = valid;
            for (int v = 0; v < 256; ++v) {
                if (static_cast<std::byte>(v) == valid[i]) continue;
                changed[i] = static_cast<std::byte>(v);
                auto entries = parse_entries(changed);
                // Only changes that still parse are checked here. Changes that break parsing are
                // covered by MutationSweepNeverReadsOutOfBounds.
                if (!entries) continue;
                const auto fault = name_table_mismatch(changed, *entries);
                // Marks bytes of the slots themselves: from entries_len up to, but not including,
                // the 4-byte footer.
                const bool in_table = i >= entries_len && i + 4 < valid.size();
                if (fault) {
                    ++refused;
                    continue;
                }
                // A passing change outside the table, such as a changed stream id, must leave
                // every entry findable under its own name.
                ASSERT_FALSE(in_table) << "byte " << i << " set to " << v << " passes the check";
                ++accepted;
                for (const auto& e : *entries) {
                    auto found = find_name_in_buffer(changed, e.name);
                    ASSERT_TRUE(found.has_value()) << found.error().display();
                    ASSERT_TRUE(found->has_value()) << "byte " << i << " set to " << v << " hides " << e.name;
                }
            }
        }
    }
    // Changes of stream ids and of name bytes that stay UTF-8 parse; the
    // ids pass, the names are caught by their hashes.
    EXPECT_GT(accepted, 0u);
    // The sweep must both accept and refuse some changes, so neither assertion above passes
    // trivially.
    EXPECT_GT(refused, 0u);
}

TEST(KuvFormatTest, InvalidUtf8NamesAreRefusedWithTheDecoderText) {
    struct Case {
        std::string name;
        const char* message;
    };
    const Case cases[] = {
        {"ab\xFF", "invalid UTF-8 in entry name: invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xE0\x80x", "invalid UTF-8 in entry name: invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xC3\xA9\xE2\x82(", "invalid UTF-8 in entry name: invalid utf-8 sequence of 2 bytes from index 2"},
        {"\xF0\x9F\x98(", "invalid UTF-8 in entry name: invalid utf-8 sequence of 3 bytes from index 0"},
        {"ok\xE2\x82", "invalid UTF-8 in entry name: incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The bad name is the second entry: its index counts from its own start.
        const std::vector<StreamEntry> entries = {{"fine", 1}, {c.name, 2}};
        const Bytes data = build_directory_stream(entries);
        // The decoder's text follows a fixed prefix. Its index counts bytes within the bad name,
        // not within the stream.
        expect_io(parse_entries(data), c.message);
        // A lookup compares bytes only.
        EXPECT_EQ(find_name_in_buffer(data, c.name).value(), 2u);
    }
}

TEST(KuvFormatTest, MutationSweepNeverReadsOutOfBounds) {
    const std::vector<std::vector<StreamEntry>> seeds = {
        {{"a", 5}},
        {{"x/", 1}, {"yy", 2}, {"\xC3\xA9t\xC3\xA9", 3}},
        {{COLLIDE_A, 7}, {COLLIDE_B, 8}, {"q/", 9}},
    };
    // Adds the empty name and "q", the twin of "q/", so both hits and misses are probed on every
    // mutated stream.
    const std::vector<std::string> probes = {"a", "x/", "yy", COLLIDE_A, COLLIDE_B, "", "q"};
    std::size_t faults = 0;
    // Any failure must be an Io error. Any other kind fails the test, and so does an out-of-bounds
    // read that ASan detects.
    auto probe = [&](std::span<const std::byte> data) {
        auto parsed = parse_entries(data);
        if (!parsed) {
            ASSERT_EQ(parsed.error().kind(), Kind::Io);
            ++faults;
        }
        for (const auto& name : probes) {
            auto found = find_name_in_buffer(data, name);
            if (!found) {
                ASSERT_EQ(found.error().kind(), Kind::Io);
            }
        }
    };
    for (const auto& seed : seeds) {
        const Bytes valid = build_directory_stream(seed);
        // Every truncation, in an exact-size copy so ASan sees any overrun.
        for (std::size_t len = 0; len < valid.size(); ++len) {
            // Each prefix is copied to its own exact-size vector, so reading one byte past its end
            // leaves the allocation.
            const Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(len));
            probe(cut);
        }
        // Every single-byte change.
        for (std::size_t i = 0; i < valid.size(); ++i) {
            Bytes changed = valid;
            for (int v = 0; v < 256; ++v) {
                if (static_cast<std::byte>(v) == valid[i]) continue;
                changed[i] = static_cast<std::byte>(v);
                probe(changed);
            }
        }
    }
    // At least some truncated or changed streams must fail to parse, so the sweep really reaches
    // the error paths.
    EXPECT_GT(faults, 0u);
}

TEST(KuvFormatTest, HeaderRoundTripAndErrors) {
    // The header is 11 bytes: the six-letter identifier, version byte 4, then the u32 in
    // little-endian order.
    const auto header = serialize_header(0x01020304);
    EXPECT_EQ(Bytes(header.begin(), header.end()),
              hex({'f', 'i', 'l', 'i', 'n', 'g', 4, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(deserialize_header(header).value(), 0x01020304u);
    // Bytes after the first 11 are ignored.
    Bytes longer(header.begin(), header.end());
    longer.resize(40, std::byte{0xAA});
    EXPECT_EQ(deserialize_header(longer).value(), 0x01020304u);

    struct Case {
        Bytes data;
        const char* message;
    };
    // Length is checked first, then the identifier, then the version byte. Identifier bytes that
    // are not UTF-8 still appear, converted, in the message.
    const Case cases[] = {
        {Bytes(header.begin(), header.begin() + 10), "L4 payload too short: 10 < 11"},
        {{}, "L4 payload too short: 0 < 11"},
        {Raw().str("filinG").u32(4).u16(0).str("\0").b, "expected L4 identifier 'filing', got 'filinG'"},
        {Raw().str("fil\xFFng\x04").u32(0).b, "expected L4 identifier 'filing', got 'fil\xEF\xBF\xBDng'"},
        {Raw().str("fil\xE2\x82g\x04").u32(0).b, "expected L4 identifier 'filing', got 'fil\xEF\xBF\xBDg'"},
        {Raw().str("filing\x03").u32(0).b, "unsupported L4 format version: 3 (expected 4)"},
        {Raw().str("filing\xFF").u32(0).b, "unsupported L4 format version: 255 (expected 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expect_io(deserialize_header(c.data), c.message);
    }
}

TEST(KuvFormatTest, ValidatePath) {
    struct Case {
        std::string path;
        const char* error;  // nullptr: valid
    };
    // "/" and "//" report the leading or trailing slash, not an empty component, so that check
    // runs first. After it, components are checked left to right and the first failure decides.
    // Names such as "...", ".hidden", blanks, tabs and an embedded NUL are accepted.
    const Case cases[] = {
        {"", "path contains empty component"},
        {"a//b", "path contains empty component"},
        {"/a", "path must not start or end with /"},
        {"a/", "path must not start or end with /"},
        {"/", "path must not start or end with /"},
        {"//", "path must not start or end with /"},
        {".", "path cannot contain . or .."},
        {"..", "path cannot contain . or .."},
        {"a/./b", "path cannot contain . or .."},
        {"a/b/..", "path cannot contain . or .."},
        // The first failing component decides.
        {"../a//b", "path cannot contain . or .."},
        {"a//../b", "path contains empty component"},
        // Syntax comes before the UTF-8 check.
        {"\xFF//a", "path contains empty component"},
        {"\xFF/a", "path is not valid UTF-8"},
        {"a/b\xC3", "path is not valid UTF-8"},
        {"\xED\xA0\x80", "path is not valid UTF-8"},
        {"a", nullptr},
        {"a/.../b", nullptr},
        {".hidden/x", nullptr},
        {"with blank/ and\ttab", nullptr},
        {std::string("nul\0inside/b", 12), nullptr},
        {"\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = validate_path(c.path);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.has_value()) << r.error().display();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), KuvError(Kind::InvalidPath, c.error));
        }
    }
}

TEST(KuvFormatTest, SplitParentLeafAndTwins) {
    struct Case {
        std::string_view path, parent, leaf;
    };
    // A path without a slash has an empty parent, and the empty path splits into two empty parts.
    const Case cases[] = {{"a/b/c", "a/b", "c"}, {"c", "", "c"}, {"a/b", "a", "b"}, {"", "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto [parent, leaf] = split_parent_leaf(c.path);
        EXPECT_EQ(parent, c.parent);
        EXPECT_EQ(leaf, c.leaf);
        // Views into the given path.
        EXPECT_GE(leaf.data(), c.path.data());
        EXPECT_LE(leaf.data() + leaf.size(), c.path.data() + c.path.size());
    }
    // twin_name adds a trailing '/' when there is none and removes it when there is one.
    EXPECT_EQ(twin_name("x"), "x/");
    EXPECT_EQ(twin_name("x/"), "x");
}

}  // namespace
}  // namespace vadoze
