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
// The entry-name rule of verify (entry_name_faults): a stream built from
// the leaves of paths that validate_path accepts, each added as a stream or
// a directory unless it or its twin is there (as the edits add them),
// passes; and in any stream that passes it and the table check, every entry
// is reached by its leaf as a path would reach it: the leaf is a valid path
// whose own leaf it is, the lookup of its stored name gives its id, and the
// lookup of its twin gives nothing. The rule fails exactly when some leaf is
// not a valid path component or two entries share a leaf.
//
// Input: u8 count of extra names to look up, each a short text, then the stream.
#include <algorithm>
#include <set>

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
    // The name rule on the stream as it is.
    if (entries) {
        const auto faults = entry_name_faults(*entries);
        std::set<std::string_view> leaves;
        bool reachable = true;
        for (const auto& e : *entries) {
            const std::string_view leaf = leaf_of(e.name);
            const bool one_component = validate_path(leaf).has_value() && leaf.find('/') == std::string_view::npos;
            reachable = reachable && one_component && leaves.insert(leaf).second;
        }
        FUZZ_CHECK(faults.empty() == reachable, "entry_name_faults gives {} faults for entries {} reachable",
                   faults.size(), reachable ? "all" : "not all");
        if (faults.empty() && table_matches) {
            for (const auto& e : *entries) {
                const std::string_view leaf = leaf_of(e.name);
                FUZZ_CHECK(split_parent_leaf(leaf) == std::make_pair(std::string_view{}, leaf),
                           "a passing leaf of {} bytes is not its own leaf", leaf.size());
                auto found = find_name_in_buffer(data, e.name);
                FUZZ_CHECK(found && *found == e.stream_id, "a passing entry of {} bytes is not reached by its name",
                           e.name.size());
                auto twin = find_name_in_buffer(data, twin_name(e.name));
                FUZZ_CHECK(twin && !twin->has_value(), "a passing entry of {} bytes has a twin", e.name.size());
            }
        }
    }
    // Streams built as the edits build them pass the rule.
    {
        std::vector<StreamEntry> built;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!validate_path(names[i])) continue;
            std::string stored(split_parent_leaf(names[i]).second);
            if (i % 2 == 1) stored += DIR_MARK;
            const auto present = [&](const std::string& n) {
                return std::any_of(built.begin(), built.end(), [&](const StreamEntry& e) { return e.name == n; });
            };
            if (present(stored) || present(twin_name(stored))) continue;
            built.push_back(StreamEntry{stored, static_cast<std::uint32_t>(i)});
        }
        const auto faults = entry_name_faults(built);
        FUZZ_CHECK(faults.empty(), "a stream built from {} path leaves fails the name rule at entry {}", built.size(),
                   faults.empty() ? 0 : faults.front().entry);
        if (!built.empty()) {
            const Bytes stream = build_directory_stream(built);
            auto parsed = parse_entries(stream);
            FUZZ_CHECK(parsed && *parsed == built, "a built stream does not parse back");
            FUZZ_CHECK(!name_table_mismatch(stream, built), "a built stream fails the name-table check");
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
