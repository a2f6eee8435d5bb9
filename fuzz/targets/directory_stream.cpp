// Directory streams as held in memory: parse_entries and find_name_in_buffer
// on arbitrary bytes, with the name-table helpers (find_hash_range,
// parse_name_table_slots, serialize_table_and_footer) on the same bytes.
//
// Every fault of the bytes must be an Io error, never a read outside them.
// A stream that parses and is exactly what build_directory_stream makes of
// its entries is well formed; there every lookup must find the first entry of
// its name and nothing else. A well-formed stream passes name_table_mismatch,
// and in any stream that passes it every entry is found under its name.
//
// Input: u8 count of extra names to look up, each a short text, then the stream.
#include <algorithm>

#include "fuzz/support/fuzz_support.h"
#include "kuv/directory_format.h"
#include "kuv/endian.h"
#include "kuv/utf8.h"

namespace vadoze::fuzz {
namespace {

std::optional<std::uint32_t> model_find(const std::vector<StreamEntry>& entries, std::string_view name) {
    for (const auto& e : entries) {
        if (e.name == name) return e.stream_id;
    }
    return std::nullopt;
}

void run(Input& in) {
    std::vector<std::string> names;
    const std::size_t extra = in.u8() % 8;
    for (std::size_t i = 0; i < extra; ++i) names.emplace_back(in.short_text(40));
    const auto data = in.rest();

    auto entries = parse_entries(data);
    if (!entries) {
        FUZZ_CHECK(entries.error().kind() == KuvError::Kind::Io, "parse_entries: {}", entries.error().display());
    } else {
        std::uint64_t covered = 0;
        for (const auto& e : *entries) {
            FUZZ_CHECK(is_valid_utf8(e.name), "parse_entries returned a name that is not UTF-8");
            covered += DIR_ENTRY_HEADER_SIZE + e.name.size();
        }
        if (data.empty()) {
            FUZZ_CHECK(entries->empty(), "entries in an empty stream");
        } else {
            FUZZ_CHECK(covered == load_u32(data.data() + data.size() - 4), "entries do not fill entries_len");
        }
    }

    // The table as the footer describes it.
    if (data.size() >= DIR_FOOTER_SIZE) {
        const std::uint32_t entries_len = load_u32(data.data() + data.size() - 4);
        if (entries_len <= data.size() - DIR_FOOTER_SIZE) {
            const std::uint64_t count = (data.size() - DIR_FOOTER_SIZE - entries_len) / DIR_SLOT_SIZE;
            const auto table = data.subspan(entries_len, count * DIR_SLOT_SIZE);
            const auto slots = parse_name_table_slots(table, static_cast<std::uint32_t>(count) + 3);
            FUZZ_CHECK(slots.size() == count, "parse_name_table_slots: {} slots of {}", slots.size(), count);
            const auto again = serialize_table_and_footer(slots, entries_len);
            FUZZ_CHECK(std::equal(again.begin(), again.end() - 4, table.begin()) && again.size() == table.size() + 4,
                       "table does not round-trip");
            for (const auto& name : names) {
                const std::uint32_t hash = fnv1a(name);
                const SlotRange r = find_hash_range(table, static_cast<std::uint32_t>(count), hash);
                FUZZ_CHECK(r.first <= r.end && r.end <= count, "find_hash_range out of the table");
                for (std::uint32_t i = r.first; i < r.end; ++i) {
                    FUZZ_CHECK(slot_hash(table, i) == hash, "find_hash_range slot {} has another hash", i);
                }
                const bool sorted = std::is_sorted(slots.begin(), slots.end(),
                                                   [](const NameSlot& a, const NameSlot& b) { return a.hash < b.hash; });
                if (sorted) {
                    const auto want = std::count_if(slots.begin(), slots.end(), [&](const NameSlot& s) { return s.hash == hash; });
                    FUZZ_CHECK(static_cast<std::int64_t>(r.end - r.first) == want, "find_hash_range missed slots");
                }
            }
        }
    }

    const bool well_formed = entries && build_directory_stream(*entries) == Bytes(data.begin(), data.end());
    // The check of the name table against the entries: a well-formed stream
    // passes, and in any stream that passes, every entry is found under its
    // name (the id of one entry of that name).
    bool table_matches = false;
    if (entries && !data.empty()) {
        const auto fault = name_table_mismatch(data, *entries);
        FUZZ_CHECK(!fault || !well_formed, "a well-formed stream fails the name-table check: {}", fault.value_or(""));
        table_matches = !fault;
    }
    if (table_matches) {
        for (const auto& e : *entries) {
            auto found = find_name_in_buffer(data, e.name);
            FUZZ_CHECK(found.has_value(), "lookup failed in a stream whose table matches: {}", found.error().display());
            FUZZ_CHECK(found->has_value(), "an entry of {} bytes is not found though the table matches", e.name.size());
            const bool one_of_its_name = std::any_of(entries->begin(), entries->end(), [&](const StreamEntry& x) {
                return x.name == e.name && x.stream_id == **found;
            });
            FUZZ_CHECK(one_of_its_name, "a lookup of a name of {} bytes gives another entry's id", e.name.size());
        }
    }
    std::vector<std::string> lookups = names;
    if (entries) {
        for (const auto& e : *entries) {
            lookups.push_back(e.name);
            lookups.push_back(twin_name(e.name));
        }
    }
    for (const auto& name : lookups) {
        auto found = find_name_in_buffer(data, name);
        if (!found) {
            FUZZ_CHECK(found.error().kind() == KuvError::Kind::Io, "find_name_in_buffer: {}", found.error().display());
            FUZZ_CHECK(!well_formed, "lookup failed in a well-formed stream: {}", found.error().display());
            continue;
        }
        if (well_formed) {
            FUZZ_CHECK(*found == model_find(*entries, name), "lookup of a name of {} bytes disagrees with the entries",
                       name.size());
        }
    }
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze::fuzz;
    if (size > 100000) return -1;
    Input in(data, size);
    no_panic("directory stream", [&] { run(in); });
    return 0;
}
