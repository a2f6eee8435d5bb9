// Implementation of Kuv<L3> (kuv.h). Included by the .cpp that instantiates
// the production stack and by tests that put another layer 3 underneath.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <new>
#include <utility>

#include "kuv/endian.h"
#include "kuv/format.h"
#include "kuv/kuv.h"

namespace vadoze {

namespace kuv_detail {

inline constexpr std::string_view INVALID_HANDLE = "invalid stream handle";
inline constexpr std::string_view NOT_FOR_WRITING = "stream is not opened for writing";
// The tail of a removal moves through one buffer of at most this many bytes.
inline constexpr std::size_t MOVE_CHUNK = 65536;

inline std::unexpected<KuvError> invalid_handle() { return fail(KuvError::Kind::NotFound, std::string(INVALID_HANDLE)); }

inline std::uint64_t checked_position(std::uint64_t position, std::uint64_t count) {
    if (count > UINT64_MAX - position) panic(format("stream position overflow: {} + {}", position, count));
    return position + count;
}

inline std::unexpected<KuvError> cannot_allocate(std::uint64_t bytes) {
    return fail_io(format("cannot allocate {} bytes for directory stream", bytes));
}

inline std::span<std::byte> writable_bytes(std::string& s) noexcept {
    return std::as_writable_bytes(std::span<char>(s.data(), s.size()));
}

}  // namespace kuv_detail

// ---- Making the object ----------------------------------------------------

template <StreamLayer L3>
Result<std::unique_ptr<Kuv<L3>>> Kuv<L3>::create(std::string_view path, std::uint8_t block_size_shift,
                                                 std::uint8_t compressed_block_size_shift, Password password) {
    if (compressed_block_size_shift < block_size_shift) {
        return fail_io(format("compressed_block_size_shift ({}) must be >= block_size_shift ({})",
                              compressed_block_size_shift, block_size_shift));
    }
    // Layer 3 puts its own slot in front: the layer-4 header gets slot 1.
    KUV_TRY(L3 streams, L3::create(path, block_size_shift, compressed_block_size_shift,
                                   std::deque<std::uint16_t>{static_cast<std::uint16_t>(L4_HEADER_SIZE)}, password));
    KUV_TRY(StreamId root, streams.create_stream(false));
    const auto header = serialize_header(root);
    KUV_TRY_VOID(streams.write_admin_slot(1, header));
    return std::unique_ptr<Kuv>(new Kuv(std::move(streams), root, OpenMode::Write));
}

template <StreamLayer L3>
Result<std::unique_ptr<Kuv<L3>>> Kuv<L3>::open_inner(std::string_view path, OpenMode mode, Password password) {
    KUV_TRY(L3 streams, L3::open(path, mode, password));
    KUV_TRY(std::vector<std::byte> payload, streams.read_admin_slot(1));
    KUV_TRY(StreamId root, deserialize_header(payload));
    return std::unique_ptr<Kuv>(new Kuv(std::move(streams), root, mode));
}

template <StreamLayer L3>
Kuv<L3>::~Kuv() noexcept {
    try {
        auto flushed = flush_open_streams();
        if (!flushed) {
            const std::string line = "Kuv Drop: error flushing open streams: " + flushed.error().display() + "\n";
            // One write call, so the line is not interleaved with other output.
            if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
            }
        }
    } catch (...) {
        // Destruction goes on: the layers below close the file.
    }
}

// ---- Handles --------------------------------------------------------------

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::register_handle(BlockStreamHandle handle, StreamId stream_id, OpenMode mode) {
    std::uint64_t number = 0;
    try {
        std::lock_guard lock(state_mutex_);
        number = state_.next_handle;
        state_.open_streams.emplace(number, OpenStreamInfo{handle, 0, stream_id, mode});
        // Advanced only once the record is in: a failed insertion uses no number.
        state_.next_handle = number + 1;
    } catch (const std::bad_alloc&) {
        (void)streams_.close_stream(handle);
        return fail_io("out of memory registering a stream handle");
    }
    return number;
}

template <StreamLayer L3>
auto Kuv<L3>::lookup(std::uint64_t handle) const -> Result<HandleView> {
    {
        std::lock_guard lock(state_mutex_);
        auto it = state_.open_streams.find(handle);
        if (it != state_.open_streams.end()) return HandleView{it->second.handle, it->second.position, it->second.mode};
    }
    return kuv_detail::invalid_handle();
}

template <StreamLayer L3>
auto Kuv<L3>::lookup_for_write(std::uint64_t handle) const -> Result<HandleView> {
    KUV_TRY(HandleView view, lookup(handle));
    if (view.mode != OpenMode::Write) return fail(KuvError::Kind::LockConflict, std::string(kuv_detail::NOT_FOR_WRITING));
    return view;
}

template <StreamLayer L3>
Result<void> Kuv<L3>::close_stream(std::uint64_t handle) {
    std::optional<OpenStreamInfo> record;
    {
        std::lock_guard lock(state_mutex_);
        auto it = state_.open_streams.find(handle);
        if (it != state_.open_streams.end()) {
            record = it->second;
            state_.open_streams.erase(it);
        }
    }
    if (!record) return kuv_detail::invalid_handle();
    return streams_.close_stream(record->handle);
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::read(std::uint64_t handle, std::span<std::byte> buffer) {
    KUV_TRY(HandleView view, lookup(handle));
    KUV_TRY(std::size_t n, streams_.read(view.handle, view.position, buffer));
    {
        std::lock_guard lock(state_mutex_);
        auto it = state_.open_streams.find(handle);
        if (it != state_.open_streams.end()) {
            // Added to the position stored now, not to the one read above.
            it->second.position = kuv_detail::checked_position(it->second.position, n);
            return n;
        }
    }
    return kuv_detail::invalid_handle();
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::write(std::uint64_t handle, std::span<const std::byte> data) {
    KUV_TRY(HandleView view, lookup_for_write(handle));
    KUV_TRY(std::size_t n, streams_.write(view.handle, view.position, data));
    {
        std::lock_guard lock(state_mutex_);
        auto it = state_.open_streams.find(handle);
        if (it != state_.open_streams.end()) {
            it->second.position = kuv_detail::checked_position(it->second.position, n);
            return n;
        }
    }
    return kuv_detail::invalid_handle();
}

template <StreamLayer L3>
Result<void> Kuv<L3>::seek(std::uint64_t handle, std::uint64_t position) {
    KUV_TRY(HandleView view, lookup(handle));
    KUV_TRY(std::uint64_t length, streams_.stream_length(view.handle));
    if (position > length) {
        return fail(KuvError::Kind::SeekOutOfBounds, format("position {} exceeds stream length {}", position, length));
    }
    {
        std::lock_guard lock(state_mutex_);
        auto it = state_.open_streams.find(handle);
        if (it != state_.open_streams.end()) {
            it->second.position = position;
            return {};
        }
    }
    return kuv_detail::invalid_handle();
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::tell(std::uint64_t handle) const {
    KUV_TRY(HandleView view, lookup(handle));
    return view.position;
}

template <StreamLayer L3>
Result<void> Kuv<L3>::truncate(std::uint64_t handle, std::uint64_t new_length) {
    KUV_TRY(HandleView view, lookup_for_write(handle));
    KUV_TRY_VOID(streams_.truncate(view.handle, new_length));
    {
        std::lock_guard lock(state_mutex_);
        auto it = state_.open_streams.find(handle);
        if (it != state_.open_streams.end()) {
            if (it->second.position > new_length) it->second.position = new_length;
            return {};
        }
    }
    return kuv_detail::invalid_handle();
}

template <StreamLayer L3>
Result<void> Kuv<L3>::reserve(std::uint64_t handle, std::uint64_t bytes) {
    KUV_TRY(HandleView view, lookup_for_write(handle));
    return streams_.reserve(view.handle, bytes);
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::stream_length(std::uint64_t handle) const {
    KUV_TRY(HandleView view, lookup(handle));
    return streams_.stream_length(view.handle);
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::stream_reserved(std::uint64_t handle) const {
    KUV_TRY(HandleView view, lookup(handle));
    return streams_.stream_reserved(view.handle);
}

template <StreamLayer L3>
Result<bool> Kuv<L3>::is_stream_compressed(std::uint64_t handle) const {
    KUV_TRY(HandleView view, lookup(handle));
    return streams_.is_stream_compressed(view.handle);
}

template <StreamLayer L3>
Result<void> Kuv<L3>::flush_open_streams() {
    std::unordered_map<std::uint64_t, OpenStreamInfo> taken;
    {
        std::lock_guard lock(state_mutex_);
        taken.swap(state_.open_streams);
    }
    std::optional<KuvError> first;
    for (auto& [number, record] : taken) {
        auto closed = streams_.close_stream(record.handle);
        if (!closed && !first) first = std::move(closed).error();
    }
    if (first) return std::unexpected(std::move(*first));
    return {};
}

// ---- Directory cache and lookups -------------------------------------------

template <StreamLayer L3>
Result<void> Kuv<L3>::read_dir_exact(const BlockStreamHandle& h, std::uint64_t offset,
                                     std::span<std::byte> buffer) const {
    KUV_TRY(std::size_t n, streams_.read(h, offset, buffer));
    if (n != buffer.size()) {
        return fail_io(format("short read of directory stream: got {} of {} bytes", n, buffer.size()));
    }
    return {};
}

template <StreamLayer L3>
Result<DirContent> Kuv<L3>::read_dir_stream(StreamId dir) {
    KUV_TRY(BlockStreamHandle h, streams_.open_stream_blocking(dir, OpenMode::Read));
    auto read_all = [&]() -> Result<DirContent> {
        KUV_TRY(std::uint64_t length, streams_.stream_length(h));
        if (length > MAX_DIRECTORY_STREAM_LEN) return fail_io(format("directory stream too long: {} bytes", length));
        std::shared_ptr<std::vector<std::byte>> bytes;
        try {
            bytes = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            return kuv_detail::cannot_allocate(length);
        }
        if (length > 0) KUV_TRY_VOID(read_dir_exact(h, 0, *bytes));
        return DirContent(std::move(bytes));
    };
    Result<DirContent> content = read_all();
    Result<void> closed = streams_.close_stream(h);
    if (!content) return content;  // a failure of that close is dropped
    if (!closed) return std::unexpected(std::move(closed).error());
    return content;
}

template <StreamLayer L3>
Result<DirContent> Kuv<L3>::get_dir_content(StreamId dir) {
    std::uint64_t generation = 0, global_generation = 0;
    {
        std::lock_guard lock(state_mutex_);
        if (auto hit = state_.dir_cache.find(dir); hit != state_.dir_cache.end()) return hit->second;
        if (auto g = state_.dir_generations.find(dir); g != state_.dir_generations.end()) generation = g->second;
        global_generation = state_.global_generation;
    }
    KUV_TRY(DirContent content, read_dir_stream(dir));
    {
        std::lock_guard lock(state_mutex_);
        auto g = state_.dir_generations.find(dir);
        const std::uint64_t now = g == state_.dir_generations.end() ? 0 : g->second;
        // An edit that invalidated the directory since the generation was
        // noted may be missing from these bytes: return them, cache nothing.
        if (now == generation && state_.global_generation == global_generation) {
            try {
                state_.dir_cache.insert_or_assign(dir, content);
            } catch (const std::bad_alloc&) {
                // Not cached; the next call reads the stream again.
            }
        }
    }
    return content;
}

template <StreamLayer L3>
void Kuv<L3>::invalidate_dir_cache(StreamId dir) noexcept {
    DirContent dropped;  // freed after the mutex is let go
    std::lock_guard lock(state_mutex_);
    if (auto it = state_.dir_cache.find(dir); it != state_.dir_cache.end()) {
        dropped = std::move(it->second);
        state_.dir_cache.erase(it);
    }
    try {
        ++state_.dir_generations[dir];
    } catch (const std::bad_alloc&) {
        ++state_.global_generation;
    }
}

template <StreamLayer L3>
Result<StreamId> Kuv<L3>::resolve_dir_stream_id(std::string_view dir_path) {
    StreamId current = root_dir_id_;
    if (dir_path.empty()) return current;
    std::string marked;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = dir_path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? dir_path.size() : slash;
        marked.assign(dir_path.substr(start, end - start));
        marked += DIR_MARK;
        KUV_TRY(DirContent content, get_dir_content(current));
        KUV_TRY(std::optional<StreamId> child, find_name_in_buffer(*content, marked));
        if (!child) return fail(KuvError::Kind::NotFound, "parent directory does not exist");
        current = *child;
        if (slash == std::string_view::npos) return current;
        start = slash + 1;
    }
}

template <StreamLayer L3>
Result<std::optional<StreamId>> Kuv<L3>::find_entry_in_dir(StreamId dir, std::string_view name) {
    KUV_TRY(DirContent content, get_dir_content(dir));
    return find_name_in_buffer(*content, name);
}

// ---- Lookups and edits through a handle -------------------------------------

template <StreamLayer L3>
Result<NameTable> Kuv<L3>::read_name_table(const BlockStreamHandle& dir_handle, std::uint64_t length) const {
    if (length < DIR_FOOTER_SIZE) return fail_io("directory stream too small for footer");
    if (length > MAX_DIRECTORY_STREAM_LEN) return fail_io(format("directory stream too long: {} bytes", length));
    std::array<std::byte, DIR_FOOTER_SIZE> footer;
    KUV_TRY_VOID(read_dir_exact(dir_handle, length - DIR_FOOTER_SIZE, footer));
    NameTable table;
    table.entries_len = load_u32(footer.data());
    KUV_TRY_VOID(check_footer(length, table.entries_len));
    // In 64 bits; below 2^32 for any length up to the limit above.
    const std::uint64_t count = (length - DIR_FOOTER_SIZE - table.entries_len) / DIR_SLOT_SIZE;
    table.count = static_cast<std::uint32_t>(count);
    try {
        table.bytes.resize(static_cast<std::size_t>(count * DIR_SLOT_SIZE));
    } catch (const std::bad_alloc&) {
        return kuv_detail::cannot_allocate(count * DIR_SLOT_SIZE);
    }
    if (count > 0) KUV_TRY_VOID(read_dir_exact(dir_handle, table.entries_len, table.bytes));
    return table;
}

template <StreamLayer L3>
Result<std::optional<NameTableMatch>> Kuv<L3>::find_entry_in_name_table(const BlockStreamHandle& dir_handle,
                                                                       const NameTable& table,
                                                                       std::string_view name) const {
    const SlotRange range = find_hash_range(table.bytes, table.count, fnv1a(name));
    std::string candidate;
    for (std::uint32_t i = range.first; i < range.end; ++i) {
        const std::uint64_t offset = slot_offset(table.bytes, i);
        // A candidate whose entry is not wholly inside the entries region
        // (in the table, past the stream's end) never matches.
        if (offset + DIR_ENTRY_HEADER_SIZE > table.entries_len) continue;
        std::array<std::byte, DIR_ENTRY_HEADER_SIZE> header;
        KUV_TRY_VOID(read_dir_exact(dir_handle, offset, header));
        const std::uint16_t len = load_u16(header.data() + 4);
        if (offset + DIR_ENTRY_HEADER_SIZE + len > table.entries_len) continue;
        if (len != name.size()) continue;
        candidate.resize(len);
        if (len > 0) KUV_TRY_VOID(read_dir_exact(dir_handle, offset + DIR_ENTRY_HEADER_SIZE, kuv_detail::writable_bytes(candidate)));
        if (candidate == name) {
            return NameTableMatch{i, static_cast<std::uint32_t>(DIR_ENTRY_HEADER_SIZE + len),
                                  static_cast<std::uint32_t>(offset), load_u32(header.data())};
        }
    }
    return std::optional<NameTableMatch>{};
}

template <StreamLayer L3>
Result<std::optional<StreamId>> Kuv<L3>::find_name_in_handle(const BlockStreamHandle& dir_handle,
                                                             std::uint64_t length, std::string_view name) const {
    if (length == 0) return std::optional<StreamId>{};
    KUV_TRY(NameTable table, read_name_table(dir_handle, length));
    KUV_TRY(std::optional<NameTableMatch> match, find_entry_in_name_table(dir_handle, table, name));
    if (!match) return std::optional<StreamId>{};
    return std::optional<StreamId>{match->stream_id};
}

namespace kuv_detail {

// Invalidates a directory's cached copy when the edit ends, once the edit has
// issued its first write or truncate: the stream may then hold part of the
// new bytes whatever the outcome.
template <class K>
class InvalidateOnExit {
public:
    InvalidateOnExit(K& kuv, StreamId dir) noexcept : kuv_(kuv), dir_(dir) {}
    InvalidateOnExit(const InvalidateOnExit&) = delete;
    InvalidateOnExit& operator=(const InvalidateOnExit&) = delete;
    ~InvalidateOnExit() {
        if (armed_) kuv_.invalidate_dir_cache(dir_);
    }
    void arm() noexcept { armed_ = true; }

private:
    K& kuv_;
    StreamId dir_;
    bool armed_ = false;
};

}  // namespace kuv_detail

template <StreamLayer L3>
Result<void> Kuv<L3>::add_entry_to_dir_handle(StreamId dir, const BlockStreamHandle& dir_handle,
                                              std::string_view name, StreamId id, std::string_view path) {
    if (name.size() > MAX_STORED_NAME_LEN) {
        return fail(KuvError::Kind::InvalidPath, format("name too long: {} bytes (at most 65535)", name.size()));
    }
    KUV_TRY(std::uint64_t length, streams_.stream_length(dir_handle));
    kuv_detail::InvalidateOnExit<Kuv> invalidate(*this, dir);
    if (length == 0) {
        const StreamEntry entry{std::string(name), id};
        const std::vector<std::byte> bytes = build_directory_stream(std::span(&entry, 1));
        invalidate.arm();
        KUV_TRY_VOID(streams_.write(dir_handle, 0, bytes));
        return {};
    }
    KUV_TRY(NameTable table, read_name_table(dir_handle, length));
    KUV_TRY(std::optional<NameTableMatch> same, find_entry_in_name_table(dir_handle, table, name));
    if (same) return fail(KuvError::Kind::AlreadyExists, std::string(path));
    KUV_TRY(std::optional<NameTableMatch> twin, find_entry_in_name_table(dir_handle, table, twin_name(name)));
    if (twin) return fail(KuvError::Kind::AlreadyExists, std::string(path));

    const std::uint64_t entry_size = DIR_ENTRY_HEADER_SIZE + name.size();
    const std::uint64_t new_entries_len = table.entries_len + entry_size;
    if (new_entries_len > MAX_ENTRIES_LEN) {
        return fail_io(format("directory too large: entries region would be {} bytes (limit 4294967295)",
                              new_entries_len));
    }
    std::vector<NameSlot> slots = parse_name_table_slots(table.bytes, table.count);
    const std::uint32_t hash = fnv1a(name);
    // At the lower bound: in front of older slots of the same hash.
    auto at = std::lower_bound(slots.begin(), slots.end(), hash,
                               [](const NameSlot& s, std::uint32_t h) { return s.hash < h; });
    slots.insert(at, NameSlot{hash, table.entries_len});
    // The new entry, then the table and footer behind it, in one write over
    // the old table and footer.
    std::vector<std::byte> bytes;
    bytes.reserve(entry_size + DIR_SLOT_SIZE * slots.size() + DIR_FOOTER_SIZE);
    append_entry_data(bytes, name, id);
    const auto tail = serialize_table_and_footer(slots, static_cast<std::uint32_t>(new_entries_len));
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    invalidate.arm();
    KUV_TRY_VOID(streams_.write(dir_handle, table.entries_len, bytes));
    return {};
}

template <StreamLayer L3>
Result<StreamId> Kuv<L3>::remove_entry_from_dir_handle(StreamId dir, const BlockStreamHandle& dir_handle,
                                                       std::string_view name, std::string_view path) {
    KUV_TRY(std::uint64_t length, streams_.stream_length(dir_handle));
    if (length == 0) return fail(KuvError::Kind::NotFound, std::string(path));
    KUV_TRY(NameTable table, read_name_table(dir_handle, length));
    KUV_TRY(std::optional<NameTableMatch> match, find_entry_in_name_table(dir_handle, table, name));
    if (!match) return fail(KuvError::Kind::NotFound, std::string(path));

    // Everything the rewrite needs is made before the first write. The match
    // lies inside the entries region, so none of this can wrap.
    std::vector<NameSlot> slots = parse_name_table_slots(table.bytes, table.count);
    slots.erase(slots.begin() + match->slot_index);
    for (auto& slot : slots) {
        if (slot.entry_offset > match->entry_offset) slot.entry_offset -= match->entry_size;
    }
    const std::uint32_t new_entries_len = table.entries_len - match->entry_size;
    const std::vector<std::byte> tail =
        slots.empty() ? std::vector<std::byte>{} : serialize_table_and_footer(slots, new_entries_len);
    std::uint64_t source = std::uint64_t{match->entry_offset} + match->entry_size;
    std::uint64_t destination = match->entry_offset;
    std::vector<std::byte> chunk_buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(table.entries_len - source, kuv_detail::MOVE_CHUNK)));

    kuv_detail::InvalidateOnExit<Kuv> invalidate(*this, dir);
    // Close the gap front to back, so no chunk overwrites bytes still to be read.
    while (source < table.entries_len) {
        const auto chunk = std::span(chunk_buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(table.entries_len - source, kuv_detail::MOVE_CHUNK)));
        KUV_TRY_VOID(read_dir_exact(dir_handle, source, chunk));
        invalidate.arm();
        KUV_TRY_VOID(streams_.write(dir_handle, destination, chunk));
        source += chunk.size();
        destination += chunk.size();
    }
    invalidate.arm();
    if (slots.empty()) {
        // The last entry went: an empty directory is an empty stream.
        KUV_TRY_VOID(streams_.truncate(dir_handle, 0));
    } else {
        KUV_TRY_VOID(streams_.write(dir_handle, new_entries_len, tail));
        KUV_TRY_VOID(streams_.truncate(dir_handle, std::uint64_t{new_entries_len} + tail.size()));
    }
    return match->stream_id;
}

// ---- Path operations, verification and optimize ------------------------------

namespace kuv_detail {
inline std::unexpected<KuvError> not_available() { return fail_io("not available yet"); }
}  // namespace kuv_detail

template <StreamLayer L3>
Result<void> Kuv<L3>::mkdir(std::string_view) { return kuv_detail::not_available(); }
template <StreamLayer L3>
Result<void> Kuv<L3>::rmdir(std::string_view) { return kuv_detail::not_available(); }
template <StreamLayer L3>
Result<std::vector<DirEntry>> Kuv<L3>::list(std::string_view) { return kuv_detail::not_available(); }
template <StreamLayer L3>
Result<void> Kuv<L3>::rename_dir(std::string_view, std::string_view) { return kuv_detail::not_available(); }
template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::create_stream(std::string_view, bool) { return kuv_detail::not_available(); }
template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::open_stream(std::string_view, OpenMode) { return kuv_detail::not_available(); }
template <StreamLayer L3>
Result<void> Kuv<L3>::delete_stream(std::string_view) { return kuv_detail::not_available(); }
template <StreamLayer L3>
Result<void> Kuv<L3>::rename_stream(std::string_view, std::string_view) { return kuv_detail::not_available(); }
template <StreamLayer L3>
Result<std::vector<std::string>> Kuv<L3>::verify() { return kuv_detail::not_available(); }
template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::optimize(std::string_view, Password) { return kuv_detail::not_available(); }

}  // namespace vadoze
