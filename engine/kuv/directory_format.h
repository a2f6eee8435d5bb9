// The on-disk formats of the filing layer: the directory stream, the layer-4
// header in admin slot 1, and the syntax of paths.
//
// A directory is one plain layer-3 stream. An empty directory is an empty
// stream; otherwise the stream is the entries region, the name table and the
// footer, back to back, little-endian and unaligned:
//
//   [0, entries_len)                 entries, in the order they were added
//       +0  u32  stream_id            layer-3 id of the named stream/directory
//       +4  u16  L                    byte length of the stored name
//       +6  L    stored name          UTF-8, no terminator; a directory's name
//                                     ends with the directory mark "/"
//   [entries_len, entries_len + 8n)  name table, n slots ascending by hash
//       +0  u32  hash                 FNV-1a (32-bit) of the stored name
//       +4  u32  entry offset         first byte of the entry in the stream
//   [len - 4, len)                   footer
//       +0  u32  entries_len
//
// n = (len - 4 - entries_len) / 8. Writers produce len = entries_len + 8n + 4.
//
// Layer-4 header, the whole payload of admin slot 1 (11 bytes):
//   +0  6 bytes  "filing"
//   +6  u8       version 4
//   +7  u32      stream id of the root directory
//
// Every function here is pure: no I/O, no lock, no state; safe from any thread.
// Readers never read outside the span they are given and report every fault
// of the bytes as Io.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kuv/error.h"

namespace vadoze {

// ---- Directory stream -----------------------------------------------------

inline constexpr std::size_t DIR_ENTRY_HEADER_SIZE = 6;  // u32 stream_id + u16 L
inline constexpr std::size_t DIR_SLOT_SIZE = 8;          // u32 hash + u32 entry offset
inline constexpr std::size_t DIR_FOOTER_SIZE = 4;        // u32 entries_len
inline constexpr char DIR_MARK = '/';

// Largest stored name (directory mark included): the u16 length field.
inline constexpr std::size_t MAX_STORED_NAME_LEN = 65535;
// Largest entries region: entry offsets and entries_len are u32.
inline constexpr std::uint64_t MAX_ENTRIES_LEN = 0xFFFFFFFFu;
// Longest directory stream a writer can produce: the largest entries region
// with one slot per entry of at least 7 bytes, plus the footer.
inline constexpr std::uint64_t MAX_DIRECTORY_STREAM_LEN =
    MAX_ENTRIES_LEN + DIR_SLOT_SIZE * (MAX_ENTRIES_LEN / 7) + DIR_FOOTER_SIZE;
static_assert(MAX_DIRECTORY_STREAM_LEN == 9203501347u);

// FNV-1a, 32-bit: offset basis 0x811C9DC5, prime 0x01000193.
inline constexpr std::uint32_t FNV1A_OFFSET_BASIS = 0x811C9DC5u;
inline constexpr std::uint32_t FNV1A_PRIME = 0x01000193u;

constexpr std::uint32_t fnv1a(std::string_view bytes) noexcept {
    std::uint32_t hash = FNV1A_OFFSET_BASIS;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= FNV1A_PRIME;
    }
    return hash;
}
std::uint32_t fnv1a(std::span<const std::byte> bytes) noexcept;

// One directory entry in memory: the stored name (directory mark included)
// and the layer-3 id it names.
struct StreamEntry {
    std::string name;
    std::uint32_t stream_id = 0;
    bool operator==(const StreamEntry&) const = default;
};

// One name-table slot.
struct NameSlot {
    std::uint32_t hash = 0;
    std::uint32_t entry_offset = 0;
    bool operator==(const NameSlot&) const = default;
};

// Half-open range [first, end) of slot indices.
struct SlotRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    bool empty() const noexcept { return first == end; }
    bool operator==(const SlotRange&) const = default;
};

// The hash of slot `index` of a table of slots.
std::uint32_t slot_hash(std::span<const std::byte> table, std::uint32_t index);
// The entry offset of slot `index`; the index must lie inside the table.
std::uint32_t slot_offset(std::span<const std::byte> table, std::uint32_t index);

// The slots of `table` (count slots, sorted by hash) whose hash is `target`.
// A count larger than the table holds is cut to the slots present.
SlotRange find_hash_range(std::span<const std::byte> table, std::uint32_t count, std::uint32_t target);

// Every entry of a whole directory stream, in entries-region order.
Result<std::vector<StreamEntry>> parse_entries(std::span<const std::byte> data);

// The stream id of the entry stored under exactly `name`, or nothing.
Result<std::optional<std::uint32_t>> find_name_in_buffer(std::span<const std::byte> data, std::string_view name);

// The 6 + L bytes of one entry. The name must fit the u16 length field.
std::vector<std::byte> serialize_entry_data(const StreamEntry& entry);
void append_entry_data(std::vector<std::byte>& out, std::string_view name, std::uint32_t stream_id);
// The same into exactly 6 + L bytes of `out`.
void write_entry_data(std::span<std::byte> out, std::string_view name, std::uint32_t stream_id);

// A whole directory stream holding `entries` in that order; empty for none.
// Slots of equal hash keep the order of their entries.
std::vector<std::byte> build_directory_stream(std::span<const StreamEntry> entries);

// The first `count` slots of `table`, in table order (cut to the slots present).
std::vector<NameSlot> parse_name_table_slots(std::span<const std::byte> table, std::uint32_t count);

// The slots in the given order, then the footer: 8 * slots.size() + 4 bytes.
std::vector<std::byte> serialize_table_and_footer(std::span<const NameSlot> slots, std::uint32_t entries_len);

// The footer check shared by every reader: for a stream of `len` >= 4 bytes,
// refuses an entries_len beyond the footer.
Result<void> check_footer(std::uint64_t len, std::uint32_t entries_len);

// Compares the name table of a whole, non-empty directory stream with its
// entries, which must be what parse_entries returned for the same bytes.
// Returns what does not match, or nothing when the table has one slot per
// entry, every slot names the first byte of an entry and carries the FNV-1a
// of that entry's stored name, the slots ascend by hash, and no entry is
// named by two slots. Only the first fault found is described: the slot
// count first, then slot by slot in table order.
std::optional<std::string> name_table_mismatch(std::span<const std::byte> data,
                                               std::span<const StreamEntry> entries);

// The name a stored name is reached by in a path: the stored name without
// its directory mark, when it has one.
std::string_view leaf_of(std::string_view stored) noexcept;

// Whether `leaf` can be the last component of a path: validate_path accepts
// it as a path and split_parent_leaf gives it back whole as its leaf, so it
// is not empty, not "." or "..", holds no "/" and is valid UTF-8.
bool is_valid_leaf(std::string_view leaf);

// One entry of a directory that no path reaches by its name.
struct EntryNameFault {
    std::size_t entry = 0;  // index into the entries
    // An earlier entry with the same leaf name (a stream "x" and a directory
    // "x/" count as the same leaf), or nothing when the entry's leaf is not
    // a valid leaf (and it is not compared with the others).
    std::optional<std::size_t> same_leaf_as;
    bool operator==(const EntryNameFault&) const = default;
};

// The entries, in the given order, whose names paths cannot reach: a leaf
// that is_valid_leaf refuses, or a leaf that an earlier entry already has
// (the first entry of a leaf is the one it names). Empty when every entry is
// reached by its own leaf: what every directory edit keeps.
std::vector<EntryNameFault> entry_name_faults(std::span<const StreamEntry> entries);

// ---- Layer-4 header -------------------------------------------------------

inline constexpr std::string_view L4_IDENTIFIER = "filing";  // offset 0, 6 bytes
inline constexpr std::uint8_t L4_VERSION = 4;                 // offset 6, u8
inline constexpr std::size_t L4_ROOT_ID_OFFSET = 7;           // offset 7, u32 root stream id
inline constexpr std::size_t L4_HEADER_SIZE = 11;

std::array<std::byte, L4_HEADER_SIZE> serialize_header(std::uint32_t root_dir_id);
// The root directory stream id from the payload of admin slot 1; bytes after
// the 11th are ignored.
Result<std::uint32_t> deserialize_header(std::span<const std::byte> data);

// ---- Paths ----------------------------------------------------------------

// A path names an entry from the root by components separated by "/", with
// no leading or trailing "/". Each component is non-empty, not "." or "..";
// the whole path is valid UTF-8 (NUL and control characters allowed).
Result<void> validate_path(std::string_view path);

// (everything before the last "/", everything after it); with no "/" the
// parent is empty (the root). Checks nothing; both are views into `path`.
std::pair<std::string_view, std::string_view> split_parent_leaf(std::string_view path);

// The other spelling of a stored name: "x" for "x/", "x/" for "x".
std::string twin_name(std::string_view name);

// Byte views of text and text views of bytes, without copying.
inline std::span<const std::byte> as_byte_span(std::string_view s) noexcept {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

}  // namespace vadoze
