/*
 * Reads, checks and writes directory streams, the layer-4 header and path syntax, with no shared
 * state between calls. Readers take the footer's entries_len and check it with check_footer before
 * treating the bytes between the entries region and the footer as the name table.
 * find_name_in_buffer binary-searches that table by FNV-1a hash and compares names only in the
 * matching slot range, while parse_entries walks the entries region from the start.
 * build_directory_stream writes entries in order, records each one's hash and offset, sorts those
 * slots and appends the table and footer. The path helpers relate stored names to leaves through
 * the directory mark.
 */
#include "kuv/directory_format.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "kuv/endian.h"
#include "kuv/format.h"
#include "kuv/utf8.h"

namespace vadoze {

namespace {

// The caller must have checked that data holds at least DIR_FOOTER_SIZE bytes; the footer is the
// last four bytes.
std::uint32_t footer_of(std::span<const std::byte> data) noexcept {
    return load_u32(data.data() + data.size() - DIR_FOOTER_SIZE);
}

// Checks neither bounds nor UTF-8; every caller has already kept offset + len inside the entries
// region.
std::string_view name_view(std::span<const std::byte> data, std::size_t offset, std::size_t len) noexcept {
    return std::string_view(reinterpret_cast<const char*>(data.data()) + offset, len);
}

}  // namespace

// Forwards to the constexpr string_view overload, so both overloads give the same hash for the
// same bytes.
std::uint32_t fnv1a(std::span<const std::byte> bytes) noexcept {
    return fnv1a(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The index is widened before multiplying so that index * 8 cannot wrap in 32 bits; a slot past
// the table panics instead of reading outside it.
std::uint32_t slot_hash(std::span<const std::byte> table, std::uint32_t index) {
    const std::size_t at = std::size_t{index} * DIR_SLOT_SIZE;
    if (at + DIR_SLOT_SIZE > table.size()) panic(format("name table slot {} outside a table of {} bytes", index, table.size()));
    return load_u32(table.data() + at);
}

std::uint32_t slot_offset(std::span<const std::byte> table, std::uint32_t index) {
    const std::size_t at = std::size_t{index} * DIR_SLOT_SIZE;
    if (at + DIR_SLOT_SIZE > table.size()) panic(format("name table slot {} outside a table of {} bytes", index, table.size()));
    return load_u32(table.data() + at + 4);
}

// A lower-bound binary search for the first slot whose hash is not below target. For hashes
// [3,5,5,9] and target 5, low stops at 1 and the scan stops at 3, giving {1,3}. For target 4, low
// stops at 1, slot 1 holds 5, and the result is the empty range {1,1}.
SlotRange find_hash_range(std::span<const std::byte> table, std::uint32_t count, std::uint32_t target) {
    // A footer can claim more slots than the bytes hold; clamping the count keeps slot_hash from
    // panicking on such input.
    count = static_cast<std::uint32_t>(std::min<std::size_t>(count, table.size() / DIR_SLOT_SIZE));
    if (count == 0) return {0, 0};
    std::uint32_t low = 0, high = count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (slot_hash(table, middle) < target) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == count || slot_hash(table, low) != target) return {low, low};
    std::uint32_t end = low + 1;
    while (end < count && slot_hash(table, end) == target) ++end;
    return {low, end};
}

// len must be at least DIR_FOOTER_SIZE, or len - 4 wraps; every caller checks that first.
Result<void> check_footer(std::uint64_t len, std::uint32_t entries_len) {
    if (entries_len > len - DIR_FOOTER_SIZE) {
        return fail_io(format("directory stream footer out of range: entries_len {} exceeds {}", entries_len,
                              len - DIR_FOOTER_SIZE));
    }
    return {};
}

std::optional<std::string> name_table_mismatch(std::span<const std::byte> data,
                                               std::span<const StreamEntry> entries) {
    // These panics treat bad bytes as a caller error, because the entries are required to come
    // from parse_entries on these same bytes.
    if (data.size() < DIR_FOOTER_SIZE) panic("name table check of a stream without a footer");
    const std::uint32_t entries_len = footer_of(data);
    if (entries_len > data.size() - DIR_FOOTER_SIZE) panic("name table check of a stream with a bad footer");
    // Where each entry starts: the entries tile the entries region in order.
    std::vector<std::uint32_t> starts;
    starts.reserve(entries.size());
    // Entry starts are rebuilt from the name sizes. The sizes must sum to exactly entries_len, or
    // the entries came from different bytes.
    std::uint64_t at = 0;
    for (const auto& e : entries) {
        starts.push_back(static_cast<std::uint32_t>(at));
        at += DIR_ENTRY_HEADER_SIZE + e.name.size();
    }
    if (at != entries_len) panic(format("name table check: entries fill {} of {} bytes", at, entries_len));

    // Floor division: fewer than 8 bytes left over between the table and the footer are ignored,
    // as the readers ignore them.
    const std::uint64_t count = (data.size() - DIR_FOOTER_SIZE - entries_len) / DIR_SLOT_SIZE;
    if (count != entries.size()) return format("slot count {}, entry count {}", count, entries.size());
    const auto table = data.subspan(entries_len, count * DIR_SLOT_SIZE);
    constexpr std::uint32_t UNNAMED = 0xFFFFFFFFu;
    std::vector<std::uint32_t> named_by(entries.size(), UNNAMED);  // the slot naming each entry
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t hash = slot_hash(table, i);
        const std::uint32_t offset = slot_offset(table, i);
        // starts ascends, so a binary search finds whether the offset is exactly the first byte of
        // some entry.
        const auto it = std::lower_bound(starts.begin(), starts.end(), offset);
        if (it == starts.end() || *it != offset) {
            return format("slot {} gives offset {}, which is not the first byte of an entry", i, offset);
        }
        const std::size_t entry = static_cast<std::size_t>(it - starts.begin());
        const std::uint32_t stored = fnv1a(entries[entry].name);
        if (hash != stored) {
            return format("slot {} gives hash 0x{:x} for the entry at offset {}, whose name hashes to 0x{:x}", i, hash,
                          offset, stored);
        }
        // Each slot is compared only with the one before it. Equal hashes may sit side by side.
        if (i > 0 && slot_hash(table, i - 1) > hash) {
            return format("slots {} and {} are not in ascending order of hash (0x{:x} before 0x{:x})", i - 1, i,
                          slot_hash(table, i - 1), hash);
        }
        // With one slot per entry and no entry named twice, every entry is named by exactly one
        // slot.
        if (named_by[entry] != UNNAMED) {
            return format("slots {} and {} both name the entry at offset {}", named_by[entry], i, offset);
        }
        named_by[entry] = i;
    }
    return std::nullopt;
}

Result<std::vector<StreamEntry>> parse_entries(std::span<const std::byte> data) {
    std::vector<StreamEntry> entries;
    // An empty stream is an empty directory, not an error.
    if (data.empty()) return entries;
    if (data.size() < DIR_FOOTER_SIZE) return fail_io("directory stream too short for footer");
    const std::uint32_t entries_len = footer_of(data);
    KUV_TRY_VOID(check_footer(data.size(), entries_len));
    // The slot count is the expected number of entries; every entry takes at
    // least 6 bytes, which bounds the guess by the entries region.
    const std::size_t slots = (data.size() - DIR_FOOTER_SIZE - entries_len) / DIR_SLOT_SIZE;
    // The slot count can be forged, so the reservation is also capped by entries_len / 6. For
    // example, a million slots with entries_len 60 reserves 10.
    entries.reserve(std::min<std::size_t>(slots, entries_len / DIR_ENTRY_HEADER_SIZE));
    std::size_t pos = 0;
    while (pos < entries_len) {
        if (pos + DIR_ENTRY_HEADER_SIZE > entries_len) return fail_io("truncated entry in directory stream");
        const std::uint32_t stream_id = load_u32(data.data() + pos);
        const std::uint16_t len = load_u16(data.data() + pos + 4);
        // The sum is in size_t and len is at most 65535, so it cannot wrap.
        if (pos + DIR_ENTRY_HEADER_SIZE + len > entries_len) {
            return fail_io("truncated entry name in directory stream");
        }
        const auto name_bytes = data.subspan(pos + DIR_ENTRY_HEADER_SIZE, len);
        // A name that is not valid UTF-8 fails the whole parse as Io.
        if (auto fault = utf8_check(name_bytes)) {
            return fail_io(format("invalid UTF-8 in entry name: {}", utf8_fault_text(*fault)));
        }
        entries.push_back(StreamEntry{std::string(name_view(data, pos + DIR_ENTRY_HEADER_SIZE, len)), stream_id});
        pos += DIR_ENTRY_HEADER_SIZE + len;
    }
    return entries;
}

// Parses no entries: it reads only the slots in the name's hash range and the entries they point
// at.
Result<std::optional<std::uint32_t>> find_name_in_buffer(std::span<const std::byte> data, std::string_view name) {
    if (data.empty()) return std::optional<std::uint32_t>{};
    if (data.size() < DIR_FOOTER_SIZE) return fail_io("directory stream too small for footer");
    const std::uint32_t entries_len = footer_of(data);
    KUV_TRY_VOID(check_footer(data.size(), entries_len));
    // No writer produces a longer stream. The cap also keeps the slot count at most 9203501347 / 8
    // = 1150437668, so the u32 cast below loses nothing.
    if (data.size() > MAX_DIRECTORY_STREAM_LEN) return fail_io(format("directory stream too long: {} bytes", data.size()));
    const std::uint64_t count = (data.size() - DIR_FOOTER_SIZE - entries_len) / DIR_SLOT_SIZE;
    const auto table = data.subspan(entries_len, count * DIR_SLOT_SIZE);
    const SlotRange range = find_hash_range(table, static_cast<std::uint32_t>(count), fnv1a(name));
    for (std::uint32_t i = range.first; i < range.end; ++i) {
        // The offset is held as u64 so that offset + 6 + len cannot wrap for offsets near 2^32.
        const std::uint64_t offset = slot_offset(table, i);
        auto outside = [&] {
            return fail_io(format("directory name table slot {} points outside the entries region: offset {}", i, offset));
        };
        // The header must lie inside the entries region before its length field at +4 is read.
        if (offset + DIR_ENTRY_HEADER_SIZE > entries_len) return outside();
        const std::uint16_t len = load_u16(data.data() + offset + 4);
        if (offset + DIR_ENTRY_HEADER_SIZE + len > entries_len) return outside();
        // A matching hash alone is not enough, because different names can share a hash. The first
        // slot whose stored name equals name exactly wins.
        if (len == name.size() && name_view(data, offset + DIR_ENTRY_HEADER_SIZE, len) == name) {
            return std::optional<std::uint32_t>{load_u32(data.data() + offset)};
        }
    }
    return std::optional<std::uint32_t>{};
}

void write_entry_data(std::span<std::byte> out, std::string_view name, std::uint32_t stream_id) {
    if (name.size() > MAX_STORED_NAME_LEN) panic(format("stored name of {} bytes does not fit an entry", name.size()));
    // The caller must size out to exactly 6 + L bytes.
    if (out.size() != DIR_ENTRY_HEADER_SIZE + name.size()) {
        panic(format("entry of a {}-byte name written into {} bytes", name.size(), out.size()));
    }
    store_u32(out.data(), stream_id);
    store_u16(out.data() + 4, static_cast<std::uint16_t>(name.size()));
    // Skipped for an empty name, since memcpy with a null pointer is undefined even for zero
    // bytes.
    if (!name.empty()) std::memcpy(out.data() + DIR_ENTRY_HEADER_SIZE, name.data(), name.size());
}

void append_entry_data(std::vector<std::byte>& out, std::string_view name, std::uint32_t stream_id) {
    if (name.size() > MAX_STORED_NAME_LEN) panic(format("stored name of {} bytes does not fit an entry", name.size()));
    const std::size_t at = out.size();
    // Grows the vector first, then fills the new tail in place.
    out.resize(at + DIR_ENTRY_HEADER_SIZE + name.size());
    write_entry_data(std::span(out).subspan(at), name, stream_id);
}

std::vector<std::byte> serialize_entry_data(const StreamEntry& entry) {
    std::vector<std::byte> out;
    append_entry_data(out, entry.name, entry.stream_id);
    return out;
}

std::vector<std::byte> build_directory_stream(std::span<const StreamEntry> entries) {
    std::vector<std::byte> out;
    // No entries gives a zero-length stream rather than a footer-only one, matching what the
    // readers take as an empty directory.
    if (entries.empty()) return out;
    std::size_t entries_len = 0;
    for (const auto& e : entries) entries_len += DIR_ENTRY_HEADER_SIZE + e.name.size();
    // Checked before any offset or entries_len is narrowed to u32.
    if (entries_len > MAX_ENTRIES_LEN) panic(format("directory entries region of {} bytes exceeds the u32 range", entries_len));
    out.reserve(entries_len + DIR_SLOT_SIZE * entries.size() + DIR_FOOTER_SIZE);
    std::vector<NameSlot> slots;
    slots.reserve(entries.size());
    for (const auto& e : entries) {
        // The offset is taken before the append, so it is the entry's first byte.
        slots.push_back(NameSlot{fnv1a(e.name), static_cast<std::uint32_t>(out.size())});
        append_entry_data(out, e.name, e.stream_id);
    }
    // A stable sort keeps equal-hash slots in entry order, so a lookup scanning that range meets
    // the earlier entry first.
    std::stable_sort(slots.begin(), slots.end(), [](const NameSlot& a, const NameSlot& b) { return a.hash < b.hash; });
    const auto tail = serialize_table_and_footer(slots, static_cast<std::uint32_t>(entries_len));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<NameSlot> parse_name_table_slots(std::span<const std::byte> table, std::uint32_t count) {
    // A count larger than the table holds is cut to the whole slots present.
    const std::size_t n = std::min<std::size_t>(count, table.size() / DIR_SLOT_SIZE);
    std::vector<NameSlot> slots;
    slots.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::byte* p = table.data() + i * DIR_SLOT_SIZE;
        slots.push_back(NameSlot{load_u32(p), load_u32(p + 4)});
    }
    return slots;
}

std::vector<std::byte> serialize_table_and_footer(std::span<const NameSlot> slots, std::uint32_t entries_len) {
    // Sized exactly, so the footer lands in the last four bytes after the slots.
    std::vector<std::byte> out(slots.size() * DIR_SLOT_SIZE + DIR_FOOTER_SIZE);
    std::byte* p = out.data();
    for (const auto& s : slots) {
        store_u32(p, s.hash);
        store_u32(p + 4, s.entry_offset);
        p += DIR_SLOT_SIZE;
    }
    store_u32(p, entries_len);
    return out;
}

std::array<std::byte, L4_HEADER_SIZE> serialize_header(std::uint32_t root_dir_id) {
    // Six identifier bytes, one version byte and four root-id bytes fill all 11 bytes.
    std::array<std::byte, L4_HEADER_SIZE> out{};
    std::memcpy(out.data(), L4_IDENTIFIER.data(), L4_IDENTIFIER.size());
    out[L4_IDENTIFIER.size()] = std::byte{L4_VERSION};
    store_u32(out.data() + L4_ROOT_ID_OFFSET, root_dir_id);
    return out;
}

Result<std::uint32_t> deserialize_header(std::span<const std::byte> data) {
    if (data.size() < L4_HEADER_SIZE) return fail_io(format("L4 payload too short: {} < {}", data.size(), L4_HEADER_SIZE));
    const auto ident = data.first(L4_IDENTIFIER.size());
    // Any bytes after the 11th are never read.
    if (name_view(ident, 0, ident.size()) != L4_IDENTIFIER) {
        return fail_io(format("expected L4 identifier 'filing', got '{}'", utf8_lossy(ident)));
    }
    const auto version = std::to_integer<std::uint8_t>(data[L4_IDENTIFIER.size()]);
    if (version != L4_VERSION) {
        return fail_io(format("unsupported L4 format version: {} (expected {})", version, L4_VERSION));
    }
    return load_u32(data.data() + L4_ROOT_ID_OFFSET);
}

// An empty path skips the slash test but then fails as an empty component. "a//b" fails on its
// empty middle component and "a/./b" on ".". UTF-8 is checked last, so an empty component is
// reported ahead of bad UTF-8.
Result<void> validate_path(std::string_view path) {
    if (!path.empty() && (path.front() == '/' || path.back() == '/')) {
        return fail(KuvError::Kind::InvalidPath, "path must not start or end with /");
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty()) return fail(KuvError::Kind::InvalidPath, "path contains empty component");
        if (component == "." || component == "..") return fail(KuvError::Kind::InvalidPath, "path cannot contain . or ..");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!is_valid_utf8(path)) return fail(KuvError::Kind::InvalidPath, "path is not valid UTF-8");
    return {};
}

std::pair<std::string_view, std::string_view> split_parent_leaf(std::string_view path) {
    // For "a/b/c" this gives ("a/b", "c"); for "c" it gives an empty parent view at the start of
    // path, and "c".
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {path.substr(0, 0), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string_view leaf_of(std::string_view stored) noexcept {
    // Only one mark is removed: "x//" gives "x/".
    if (!stored.empty() && stored.back() == DIR_MARK) stored.remove_suffix(1);
    return stored;
}

bool is_valid_leaf(std::string_view leaf) {
    // "a/b" passes validate_path, but its leaf "b" is shorter than the whole, so any leaf
    // containing "/" is refused.
    return validate_path(leaf).has_value() && split_parent_leaf(leaf).second.size() == leaf.size();
}

std::vector<EntryNameFault> entry_name_faults(std::span<const StreamEntry> entries) {
    std::vector<EntryNameFault> faults;
    // The keys are views into the entries' names and stay valid only while the entries do.
    std::unordered_map<std::string_view, std::size_t> first_of_leaf;
    first_of_leaf.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view leaf = leaf_of(entries[i].name);
        if (!is_valid_leaf(leaf)) {
            faults.push_back(EntryNameFault{i, std::nullopt});
            continue;
        }
        // For the entries "x", "x/", "y", the second entry gives the fault {1, 0}. A leaf that is
        // not valid is never inserted, so a repeat of it is reported as not valid rather than as a
        // duplicate.
        const auto [at, fresh] = first_of_leaf.emplace(leaf, i);
        if (!fresh) faults.push_back(EntryNameFault{i, at->second});
    }
    return faults;
}

std::string twin_name(std::string_view name) {
    // "x/" gives "x" and "x" gives "x/"; an empty name gives "/".
    if (!name.empty() && name.back() == DIR_MARK) return std::string(name.substr(0, name.size() - 1));
    std::string twin(name);
    twin += DIR_MARK;
    return twin;
}

}  // namespace vadoze
