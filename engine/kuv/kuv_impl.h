// Implementation of Kuv<L3> (kuv.h). Included by the .cpp that instantiates
// the production stack and by tests that put another layer 3 underneath.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>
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

// A directory stream is never longer than the container that holds it: a
// longer recorded length is damage, refused before anything is allocated.
inline Result<void> check_dir_length(std::uint64_t length, std::uint64_t container_size) {
    if (length > container_size) {
        return fail_io(format("directory stream length {} exceeds container size {}", length, container_size));
    }
    return {};
}

}  // namespace kuv_detail

// ---- Making the object ----------------------------------------------------

template <StreamLayer L3>
Created<std::unique_ptr<Kuv<L3>>> Kuv<L3>::create(std::string_view path, std::uint8_t block_size_shift,
                                                  std::uint8_t compressed_block_size_shift, Password password) {
    if (auto checked = check_compressed_block_size_shift(compressed_block_size_shift, block_size_shift); !checked) {
        return CreateFailure::before_file(std::move(checked).error());
    }
    // Layer 3 puts its own slot in front: the layer-4 header gets slot 1.
    Created<L3> made = L3::create(path, block_size_shift, compressed_block_size_shift,
                                  std::deque<std::uint16_t>{static_cast<std::uint16_t>(L4_HEADER_SIZE)}, password);
    if (!made) return CreateFailure::of(std::move(made));
    return after_file_made([&]() -> Result<std::unique_ptr<Kuv>> {
        L3 streams = std::move(*made);
        KUV_TRY(StreamId root, streams.create_stream(false));
        const auto header = serialize_header(root);
        KUV_TRY_VOID(streams.write_admin_slot(1, header));
        return std::unique_ptr<Kuv>(new Kuv(std::move(streams), root, OpenMode::Write));
    }());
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
        auto record = state_.open_streams.emplace(number, OpenStreamInfo{handle, 0, stream_id, mode}).first;
        try {
            ++state_.open_stream_ids[stream_id];
        } catch (const std::bad_alloc&) {
            state_.open_streams.erase(record);
            throw;
        }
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
            auto count = state_.open_stream_ids.find(record->stream_id);
            if (count == state_.open_stream_ids.end() || count->second == 0) {
                panic(format("handle count of stream {} out of step with the handle table", record->stream_id));
            }
            if (--count->second == 0) state_.open_stream_ids.erase(count);
        }
    }
    if (!record) return kuv_detail::invalid_handle();
    return streams_.close_stream(record->handle);
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::read(std::uint64_t handle, std::span<std::byte> buffer) {
    KUV_TRY(HandleView view, lookup(handle));
    KUV_TRY(std::size_t n, streams_.read(view.handle, view.position, buffer));
    return advance(handle, n);
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::write(std::uint64_t handle, std::span<const std::byte> data) {
    KUV_TRY(HandleView view, lookup_for_write(handle));
    KUV_TRY(std::size_t n, streams_.write(view.handle, view.position, data));
    return advance(handle, n);
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::advance(std::uint64_t handle, std::uint64_t n) {
    std::lock_guard lock(state_mutex_);
    auto it = state_.open_streams.find(handle);
    if (it == state_.open_streams.end()) return kuv_detail::invalid_handle();
    // Added to the position stored now, not to the one the transfer started at.
    it->second.position = kuv_detail::checked_position(it->second.position, n);
    return n;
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
        state_.open_stream_ids.clear();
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
    KUV_TRY(BlockStreamHandle h, open_dir(dir, OpenMode::Read));
    auto read_all = [&]() -> Result<DirContent> {
        KUV_TRY(std::uint64_t length, streams_.stream_length(h));
        if (length > MAX_DIRECTORY_STREAM_LEN) return fail_io(format("directory stream too long: {} bytes", length));
        KUV_TRY_VOID(kuv_detail::check_dir_length(length, streams_.container_size()));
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
Result<NameTable> Kuv<L3>::read_name_table(const BlockStreamHandle& dir_handle, std::uint64_t length,
                                           ScratchLease& buffer, std::size_t before, std::size_t after) const {
    if (length < DIR_FOOTER_SIZE) return fail_io("directory stream too small for footer");
    if (length > MAX_DIRECTORY_STREAM_LEN) return fail_io(format("directory stream too long: {} bytes", length));
    KUV_TRY_VOID(kuv_detail::check_dir_length(length, streams_.container_size()));
    std::array<std::byte, DIR_FOOTER_SIZE> footer;
    KUV_TRY_VOID(read_dir_exact(dir_handle, length - DIR_FOOTER_SIZE, footer));
    NameTable table;
    table.entries_len = load_u32(footer.data());
    KUV_TRY_VOID(check_footer(length, table.entries_len));
    // In 64 bits; below 2^32 for any length up to the limit above.
    const std::uint64_t count = (length - DIR_FOOTER_SIZE - table.entries_len) / DIR_SLOT_SIZE;
    table.count = static_cast<std::uint32_t>(count);
    const std::uint64_t size = before + count * DIR_SLOT_SIZE + after;
    std::span<std::byte> bytes;
    try {
        bytes = buffer.get(static_cast<std::size_t>(size))
                    .subspan(before, static_cast<std::size_t>(count * DIR_SLOT_SIZE));
    } catch (const std::bad_alloc&) {
        return kuv_detail::cannot_allocate(size);
    }
    // Every byte of the table is read over; a short read fails.
    if (count > 0) KUV_TRY_VOID(read_dir_exact(dir_handle, table.entries_len, bytes));
    table.bytes = bytes;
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
    ScratchLease buffer = scratch_lease();
    KUV_TRY(NameTable table, read_name_table(dir_handle, length, buffer));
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
    // The write is built in one buffer around the table as read: the new
    // entry in front of it, and room behind it for one more slot and the
    // footer.
    const std::size_t entry_size = DIR_ENTRY_HEADER_SIZE + name.size();
    ScratchLease buffer = scratch_lease();
    KUV_TRY(NameTable table,
            read_name_table(dir_handle, length, buffer, entry_size, DIR_SLOT_SIZE + DIR_FOOTER_SIZE));
    KUV_TRY(std::optional<NameTableMatch> same, find_entry_in_name_table(dir_handle, table, name));
    if (same) return fail(KuvError::Kind::AlreadyExists, std::string(path));
    KUV_TRY(std::optional<NameTableMatch> twin, find_entry_in_name_table(dir_handle, table, twin_name(name)));
    if (twin) return fail(KuvError::Kind::AlreadyExists, std::string(path));

    const std::uint64_t new_entries_len = table.entries_len + entry_size;
    if (new_entries_len > MAX_ENTRIES_LEN) {
        return fail_io(format("directory too large: entries region would be {} bytes (limit 4294967295)",
                              new_entries_len));
    }
    const std::uint32_t hash = fnv1a(name);
    // At the lower bound: in front of older slots of the same hash. The
    // search is the lower-bound binary search of find_hash_range.
    const std::size_t at = find_hash_range(table.bytes, table.count, hash).first;
    const std::size_t table_size = table.bytes.size();
    const std::span<std::byte> out = buffer.get(entry_size + table_size + DIR_SLOT_SIZE + DIR_FOOTER_SIZE);
    std::byte* const slots = out.data() + entry_size;
    std::memmove(slots + (at + 1) * DIR_SLOT_SIZE, slots + at * DIR_SLOT_SIZE, table_size - at * DIR_SLOT_SIZE);
    store_u32(slots + at * DIR_SLOT_SIZE, hash);
    store_u32(slots + at * DIR_SLOT_SIZE + 4, table.entries_len);
    store_u32(slots + table_size + DIR_SLOT_SIZE, static_cast<std::uint32_t>(new_entries_len));
    write_entry_data(out.first(entry_size), name, id);
    // The new entry, then the table and footer behind it, in one write over
    // the old table and footer.
    invalidate.arm();
    KUV_TRY_VOID(streams_.write(dir_handle, table.entries_len, out));
    return {};
}

template <StreamLayer L3>
Result<StreamId> Kuv<L3>::remove_entry_from_dir_handle(StreamId dir, const BlockStreamHandle& dir_handle,
                                                       std::string_view name, std::string_view path) {
    KUV_TRY(std::uint64_t length, streams_.stream_length(dir_handle));
    if (length == 0) return fail(KuvError::Kind::NotFound, std::string(path));
    ScratchLease table_buffer = scratch_lease();
    KUV_TRY(NameTable table, read_name_table(dir_handle, length, table_buffer));
    KUV_TRY(std::optional<NameTableMatch> match, find_entry_in_name_table(dir_handle, table, name));
    if (!match) return fail(KuvError::Kind::NotFound, std::string(path));

    // Everything the rewrite needs is made before the first write: the new
    // table and footer over the old table in its buffer (one slot shorter,
    // so they fit), and the buffer of the move. The match lies inside the
    // entries region, so none of this can wrap.
    const std::uint32_t new_entries_len = table.entries_len - match->entry_size;
    const std::size_t remaining = table.count - 1;
    const std::span<std::byte> tail =
        table_buffer.get(table.bytes.size()).first(remaining * DIR_SLOT_SIZE + DIR_FOOTER_SIZE);
    std::byte* const slots = tail.data();
    std::memmove(slots + std::size_t{match->slot_index} * DIR_SLOT_SIZE,
                 slots + (std::size_t{match->slot_index} + 1) * DIR_SLOT_SIZE,
                 (remaining - match->slot_index) * DIR_SLOT_SIZE);
    for (std::size_t i = 0; i < remaining; ++i) {
        std::byte* const offset = slots + i * DIR_SLOT_SIZE + 4;
        if (load_u32(offset) > match->entry_offset) store_u32(offset, load_u32(offset) - match->entry_size);
    }
    store_u32(slots + remaining * DIR_SLOT_SIZE, new_entries_len);
    std::uint64_t source = std::uint64_t{match->entry_offset} + match->entry_size;
    std::uint64_t destination = match->entry_offset;
    const std::size_t move_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(table.entries_len - source, kuv_detail::MOVE_CHUNK));
    ScratchLease move_buffer = scratch_lease();
    std::span<std::byte> chunk_buffer;
    try {
        chunk_buffer = move_buffer.get(move_size);
    } catch (const std::bad_alloc&) {
        return kuv_detail::cannot_allocate(move_size);
    }

    kuv_detail::InvalidateOnExit<Kuv> invalidate(*this, dir);
    // Close the gap front to back, so no chunk overwrites bytes still to be read.
    while (source < table.entries_len) {
        const auto chunk = chunk_buffer.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(table.entries_len - source, kuv_detail::MOVE_CHUNK)));
        KUV_TRY_VOID(read_dir_exact(dir_handle, source, chunk));
        invalidate.arm();
        KUV_TRY_VOID(streams_.write(dir_handle, destination, chunk));
        source += chunk.size();
        destination += chunk.size();
    }
    invalidate.arm();
    if (remaining == 0) {
        // The last entry went: an empty directory is an empty stream.
        KUV_TRY_VOID(streams_.truncate(dir_handle, 0));
    } else {
        KUV_TRY_VOID(streams_.write(dir_handle, new_entries_len, tail));
        KUV_TRY_VOID(streams_.truncate(dir_handle, std::uint64_t{new_entries_len} + tail.size()));
    }
    return match->stream_id;
}

// ---- Path operations ------------------------------------------------------

namespace kuv_detail {

inline constexpr std::string_view READ_ONLY = "Kuv file is opened for reading";
inline constexpr std::string_view EMPTY_STREAM_PATH = "stream path cannot be empty";
inline constexpr std::string_view ROOT_RENAME = "cannot rename root directory";
inline constexpr std::string_view INTO_ITSELF = "cannot move directory into itself";
inline constexpr std::string_view DELETE_OPEN = "cannot delete an open stream";
inline constexpr std::string_view RENAME_OPEN = "cannot rename an open stream";
// optimize's own failures on the host paths, in the words of the open and the
// create they stand next to.
inline constexpr std::string_view OPEN_FAILED = "failed to open Kuv file: {}";
inline constexpr std::string_view CREATE_FAILED = "failed to create Kuv file: {}";
// One pass of optimize's copy loop moves at most this many bytes.
inline constexpr std::size_t COPY_BUFFER = 262144;

inline Result<void> check_write_mode(OpenMode mode) {
    if (mode != OpenMode::Write) return fail(KuvError::Kind::ReadOnly, std::string(READ_ONLY));
    return {};
}

// The refusal of the directory edits for an over-long stored name, raised
// before anything is made for it.
inline Result<void> check_stored_name(std::size_t stored_len) {
    if (stored_len > MAX_STORED_NAME_LEN) {
        return fail(KuvError::Kind::InvalidPath, format("name too long: {} bytes (at most 65535)", stored_len));
    }
    return {};
}

inline std::string marked(std::string_view leaf) {
    std::string name(leaf);
    name += DIR_MARK;
    return name;
}

inline bool is_directory_name(std::string_view stored) noexcept {
    return !stored.empty() && stored.back() == DIR_MARK;
}

// Layer 3 refuses to delete a stream that a handle holds with LockConflict,
// which no other failure of its delete_stream is, and the refusal changes
// nothing (the StreamLayer contract).
inline bool is_layer3_delete_refusal(const KuvError& e) noexcept { return e.kind() == KuvError::Kind::LockConflict; }

// One entry of a listing, with the id it names.
struct ListedEntry {
    std::string name;  // without the directory mark
    EntryType type;
    StreamId id;
};

// A directory's entries in listing order: by the unsigned bytes of the names,
// a prefix first, equal names in entries-region order.
inline std::vector<ListedEntry> listing_of(std::vector<StreamEntry> entries) {
    std::vector<ListedEntry> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
        if (is_directory_name(e.name)) {
            e.name.pop_back();
            out.push_back(ListedEntry{std::move(e.name), EntryType::Directory, e.stream_id});
        } else {
            out.push_back(ListedEntry{std::move(e.name), EntryType::Stream, e.stream_id});
        }
    }
    // std::string compares through char_traits<char>, as unsigned bytes.
    std::stable_sort(out.begin(), out.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    return out;
}

}  // namespace kuv_detail

template <StreamLayer L3>
ScratchLease Kuv<L3>::scratch_lease() const {
    const std::uint64_t limit = kuv_detail::scratch_keep_limit(streams_.container_size());
    return ScratchLease(scratch_, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
}

template <StreamLayer L3>
bool Kuv<L3>::held_by_handle(StreamId id) const {
    std::lock_guard lock(state_mutex_);
    return state_.open_stream_ids.contains(id);
}

template <StreamLayer L3>
Result<BlockStreamHandle> Kuv<L3>::open_dir(StreamId dir, OpenMode mode) {
    // A damaged container can name one id both as a stream and as a
    // directory; waiting for a layer-4 handle could wait for the caller.
    if (held_by_handle(dir)) return fail_io(format("directory stream {} is open as a stream", dir));
    return streams_.open_stream_blocking(dir, mode);
}

template <StreamLayer L3>
template <class T>
Result<T> Kuv<L3>::close_then(BlockStreamHandle handle, Result<T> result) {
    Result<void> closed = streams_.close_stream(handle);
    if (!closed) return std::unexpected(std::move(closed).error());
    return result;
}

template <StreamLayer L3>
Result<void> Kuv<L3>::check_name_free(const BlockStreamHandle& handle, std::string_view name,
                                      std::string_view path) const {
    KUV_TRY(std::uint64_t length, streams_.stream_length(handle));
    if (length == 0) return {};
    ScratchLease buffer = scratch_lease();
    KUV_TRY(NameTable table, read_name_table(handle, length, buffer));
    KUV_TRY(std::optional<NameTableMatch> same, find_entry_in_name_table(handle, table, name));
    if (same) return fail(KuvError::Kind::AlreadyExists, std::string(path));
    KUV_TRY(std::optional<NameTableMatch> twin, find_entry_in_name_table(handle, table, twin_name(name)));
    if (twin) return fail(KuvError::Kind::AlreadyExists, std::string(path));
    return {};
}

template <StreamLayer L3>
Result<void> Kuv<L3>::add_new_entry(StreamId parent, std::string_view name, StreamId id, std::string_view path) {
    Result<BlockStreamHandle> h = open_dir(parent, OpenMode::Write);
    if (!h) {
        // The new stream would have no entry: delete it again.
        (void)streams_.delete_stream(id);
        return std::unexpected(std::move(h).error());
    }
    Result<void> added = add_entry_to_dir_handle(parent, *h, name, id, path);
    Result<void> closed = streams_.close_stream(*h);
    if (!added) {
        (void)streams_.delete_stream(id);
        if (!closed) return std::unexpected(std::move(closed).error());
        return added;
    }
    // The entry was added; a failed close is the result and the stream stays.
    return closed;
}

template <StreamLayer L3>
Result<StreamId> Kuv<L3>::make_dir_in(StreamId parent, std::string_view leaf, std::string_view path) {
    KUV_TRY(StreamId id, streams_.create_stream(false));
    KUV_TRY_VOID(add_new_entry(parent, kuv_detail::marked(leaf), id, path));
    return id;
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::make_stream_in(StreamId parent, std::string_view leaf, bool compressed,
                                              std::string_view path) {
    KUV_TRY(StreamId id, streams_.create_stream(compressed));
    KUV_TRY_VOID(add_new_entry(parent, leaf, id, path));
    KUV_TRY(BlockStreamHandle h, streams_.open_stream(id, OpenMode::Write));
    return register_handle(h, id, OpenMode::Write);
}

template <StreamLayer L3>
void Kuv<L3>::put_back(StreamId parent, std::string_view name, StreamId id, std::string_view path) {
    Result<BlockStreamHandle> h = open_dir(parent, OpenMode::Write);
    if (!h) return;
    (void)add_entry_to_dir_handle(parent, *h, name, id, path);
    (void)streams_.close_stream(*h);
}

template <StreamLayer L3>
Result<void> Kuv<L3>::mkdir(std::string_view path) {
    KUV_TRY_VOID(kuv_detail::check_write_mode(mode_));
    if (path.empty()) return fail(KuvError::Kind::InvalidPath, "cannot create root directory");
    KUV_TRY_VOID(validate_path(path));
    const auto [parent_path, leaf] = split_parent_leaf(path);
    KUV_TRY_VOID(kuv_detail::check_stored_name(leaf.size() + 1));
    std::shared_lock names(namespace_lock_);
    KUV_TRY(StreamId parent, resolve_dir_stream_id(parent_path));
    KUV_TRY(StreamId id, make_dir_in(parent, leaf, path));
    (void)id;
    return {};
}

template <StreamLayer L3>
Result<void> Kuv<L3>::rmdir(std::string_view path) {
    KUV_TRY_VOID(kuv_detail::check_write_mode(mode_));
    if (path.empty()) return fail(KuvError::Kind::InvalidPath, "cannot remove root directory");
    KUV_TRY_VOID(validate_path(path));
    const auto [parent_path, leaf] = split_parent_leaf(path);
    const std::string name = kuv_detail::marked(leaf);
    std::unique_lock names(namespace_lock_);
    KUV_TRY(StreamId parent, resolve_dir_stream_id(parent_path));
    KUV_TRY(BlockStreamHandle h, open_dir(parent, OpenMode::Write));
    // Everything up to the removal runs with the parent held for writing;
    // the child is held for reading only while its length is taken.
    auto remove = [&]() -> Result<StreamId> {
        KUV_TRY(std::uint64_t length, streams_.stream_length(h));
        KUV_TRY(std::optional<StreamId> child, find_name_in_handle(h, length, name));
        if (!child) return fail(KuvError::Kind::NotFound, std::string(path));
        KUV_TRY(BlockStreamHandle ch, open_dir(*child, OpenMode::Read));
        Result<std::uint64_t> child_length = streams_.stream_length(ch);
        KUV_TRY(std::uint64_t child_len, close_then(ch, std::move(child_length)));
        if (child_len != 0) return fail(KuvError::Kind::NotEmpty, std::string(path));
        return remove_entry_from_dir_handle(parent, h, name, path);
    };
    Result<StreamId> removed = remove();
    KUV_TRY(StreamId child, close_then(h, std::move(removed)));
    invalidate_dir_cache(child);
    Result<void> deleted = streams_.delete_stream(child);
    if (!deleted && kuv_detail::is_layer3_delete_refusal(deleted.error())) {
        // Another thread still holds the child (a verify walk reading it):
        // the refusal changed nothing, so the directory gets its name back.
        put_back(parent, name, child, path);
    }
    return deleted;
}

template <StreamLayer L3>
Result<std::vector<DirEntry>> Kuv<L3>::list(std::string_view path) {
    if (!path.empty()) KUV_TRY_VOID(validate_path(path));
    std::shared_lock names(namespace_lock_);
    KUV_TRY(StreamId dir, resolve_dir_stream_id(path));
    KUV_TRY(DirContent content, get_dir_content(dir));
    KUV_TRY(std::vector<StreamEntry> entries, parse_entries(*content));
    std::vector<DirEntry> out;
    std::vector<kuv_detail::ListedEntry> listed = kuv_detail::listing_of(std::move(entries));
    out.reserve(listed.size());
    for (auto& e : listed) out.push_back(DirEntry{std::move(e.name), e.type});
    return out;
}

template <StreamLayer L3>
Result<void> Kuv<L3>::move_entry(StreamId old_parent, std::string_view old_name, std::string_view old_path,
                                 StreamId new_parent, std::string_view new_name, std::string_view new_path) {
    if (old_parent == new_parent) {
        KUV_TRY(BlockStreamHandle h, open_dir(old_parent, OpenMode::Write));
        auto move = [&]() -> Result<void> {
            KUV_TRY(std::uint64_t length, streams_.stream_length(h));
            KUV_TRY(std::optional<StreamId> found, find_name_in_handle(h, length, old_name));
            if (!found) return fail(KuvError::Kind::NotFound, std::string(old_path));
            if (old_name == new_name) return {};
            KUV_TRY_VOID(check_name_free(h, new_name, new_path));
            KUV_TRY(StreamId id, remove_entry_from_dir_handle(old_parent, h, old_name, old_path));
            Result<void> added = add_entry_to_dir_handle(new_parent, h, new_name, id, new_path);
            if (!added) (void)add_entry_to_dir_handle(old_parent, h, old_name, id, old_path);
            return added;
        };
        Result<void> moved = move();
        return close_then(h, std::move(moved));
    }

    // Across parents: the old entry and the free new name are both checked
    // before anything changes, so a refusal leaves both directories as they
    // were; the new parent is read through a second handle meanwhile.
    KUV_TRY(BlockStreamHandle old_h, open_dir(old_parent, OpenMode::Write));
    auto remove = [&]() -> Result<StreamId> {
        KUV_TRY(std::uint64_t length, streams_.stream_length(old_h));
        KUV_TRY(std::optional<StreamId> found, find_name_in_handle(old_h, length, old_name));
        if (!found) return fail(KuvError::Kind::NotFound, std::string(old_path));
        KUV_TRY(BlockStreamHandle new_h, open_dir(new_parent, OpenMode::Read));
        Result<void> free = check_name_free(new_h, new_name, new_path);
        KUV_TRY_VOID(close_then(new_h, std::move(free)));
        return remove_entry_from_dir_handle(old_parent, old_h, old_name, old_path);
    };
    Result<StreamId> removed = remove();
    if (!removed) return close_then(old_h, Result<void>(std::unexpected(std::move(removed).error())));
    const StreamId id = *removed;
    // The entry is out of the old parent now: whatever the old parent's
    // close says, it goes into the new parent or back into the old one.
    Result<void> old_closed = streams_.close_stream(old_h);

    auto add = [&]() -> Result<void> {
        Result<BlockStreamHandle> new_h = open_dir(new_parent, OpenMode::Write);
        std::optional<KuvError> cause;
        std::optional<KuvError> first_failure;  // of the closes and the reopening below
        if (new_h) {
            Result<void> added = add_entry_to_dir_handle(new_parent, *new_h, new_name, id, new_path);
            Result<void> new_closed = streams_.close_stream(*new_h);
            if (added) return new_closed;
            cause = std::move(added).error();
            if (!new_closed) first_failure = std::move(new_closed).error();
        } else {
            cause = std::move(new_h).error();
        }
        // Put the entry back into the old parent.
        Result<BlockStreamHandle> again = open_dir(old_parent, OpenMode::Write);
        if (!again) {
            if (!first_failure) first_failure = std::move(again).error();
        } else {
            (void)add_entry_to_dir_handle(old_parent, *again, old_name, id, old_path);
            Result<void> again_closed = streams_.close_stream(*again);
            if (!again_closed && !first_failure) first_failure = std::move(again_closed).error();
        }
        return std::unexpected(first_failure ? std::move(*first_failure) : std::move(*cause));
    };
    Result<void> added = add();
    if (!old_closed) return old_closed;
    return added;
}

template <StreamLayer L3>
Result<void> Kuv<L3>::rename_dir(std::string_view old_path, std::string_view new_path) {
    KUV_TRY_VOID(kuv_detail::check_write_mode(mode_));
    if (old_path.empty() || new_path.empty()) {
        return fail(KuvError::Kind::InvalidPath, std::string(kuv_detail::ROOT_RENAME));
    }
    KUV_TRY_VOID(validate_path(old_path));
    KUV_TRY_VOID(validate_path(new_path));
    const auto [old_parent_path, old_leaf] = split_parent_leaf(old_path);
    const auto [new_parent_path, new_leaf] = split_parent_leaf(new_path);
    const std::string old_name = kuv_detail::marked(old_leaf), new_name = kuv_detail::marked(new_leaf);
    KUV_TRY_VOID(kuv_detail::check_stored_name(new_name.size()));
    std::unique_lock names(namespace_lock_);
    KUV_TRY(StreamId old_parent, resolve_dir_stream_id(old_parent_path));
    KUV_TRY(StreamId new_parent, resolve_dir_stream_id(new_parent_path));
    // Sound under the exclusive lock: no other move changes the tree meanwhile.
    if (new_path.size() > old_path.size() && new_path.starts_with(old_path) && new_path[old_path.size()] == '/') {
        return fail(KuvError::Kind::InvalidPath, std::string(kuv_detail::INTO_ITSELF));
    }
    return move_entry(old_parent, old_name, old_path, new_parent, new_name, new_path);
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::create_stream(std::string_view path, bool compressed) {
    KUV_TRY_VOID(kuv_detail::check_write_mode(mode_));
    if (path.empty()) return fail(KuvError::Kind::InvalidPath, std::string(kuv_detail::EMPTY_STREAM_PATH));
    KUV_TRY_VOID(validate_path(path));
    const auto [parent_path, leaf] = split_parent_leaf(path);
    KUV_TRY_VOID(kuv_detail::check_stored_name(leaf.size()));
    std::shared_lock names(namespace_lock_);
    KUV_TRY(StreamId parent, resolve_dir_stream_id(parent_path));
    return make_stream_in(parent, leaf, compressed, path);
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::open_stream(std::string_view path, OpenMode mode) {
    if (mode == OpenMode::Write) KUV_TRY_VOID(kuv_detail::check_write_mode(mode_));
    if (path.empty()) return fail(KuvError::Kind::InvalidPath, std::string(kuv_detail::EMPTY_STREAM_PATH));
    KUV_TRY_VOID(validate_path(path));
    const auto [parent_path, leaf] = split_parent_leaf(path);
    // Held until the handle is registered: no deletion can free the id
    // found here before it is opened.
    std::shared_lock names(namespace_lock_);
    KUV_TRY(StreamId parent, resolve_dir_stream_id(parent_path));
    KUV_TRY(DirContent content, get_dir_content(parent));
    KUV_TRY(std::optional<StreamId> id, find_name_in_buffer(*content, leaf));
    if (!id) return fail(KuvError::Kind::NotFound, std::string(path));
    KUV_TRY(BlockStreamHandle h, streams_.open_stream(*id, mode));
    return register_handle(h, *id, mode);
}

template <StreamLayer L3>
Result<void> Kuv<L3>::delete_stream(std::string_view path) {
    KUV_TRY_VOID(kuv_detail::check_write_mode(mode_));
    if (path.empty()) return fail(KuvError::Kind::InvalidPath, std::string(kuv_detail::EMPTY_STREAM_PATH));
    KUV_TRY_VOID(validate_path(path));
    const auto [parent_path, leaf] = split_parent_leaf(path);
    std::unique_lock names(namespace_lock_);
    KUV_TRY(StreamId parent, resolve_dir_stream_id(parent_path));
    KUV_TRY(BlockStreamHandle h, open_dir(parent, OpenMode::Write));
    // `leaf` by an init-capture: clang 14 (the fuzz build) cannot capture a
    // structured binding.
    auto remove = [&, leaf = leaf]() -> Result<StreamId> {
        KUV_TRY(std::uint64_t length, streams_.stream_length(h));
        KUV_TRY(std::optional<StreamId> found, find_name_in_handle(h, length, leaf));
        if (!found) return fail(KuvError::Kind::NotFound, std::string(path));
        if (held_by_handle(*found)) return fail(KuvError::Kind::LockConflict, std::string(kuv_detail::DELETE_OPEN));
        return remove_entry_from_dir_handle(parent, h, leaf, path);
    };
    Result<StreamId> removed = remove();
    KUV_TRY(StreamId id, close_then(h, std::move(removed)));
    Result<void> deleted = streams_.delete_stream(id);
    if (!deleted && kuv_detail::is_layer3_delete_refusal(deleted.error())) {
        // A close of a handle on it is still running in layer 3: nothing was
        // deleted, so the stream keeps its name.
        put_back(parent, leaf, id, path);
    }
    return deleted;
}

template <StreamLayer L3>
Result<void> Kuv<L3>::rename_stream(std::string_view old_path, std::string_view new_path) {
    KUV_TRY_VOID(kuv_detail::check_write_mode(mode_));
    if (old_path.empty() || new_path.empty()) {
        return fail(KuvError::Kind::InvalidPath, std::string(kuv_detail::EMPTY_STREAM_PATH));
    }
    KUV_TRY_VOID(validate_path(old_path));
    KUV_TRY_VOID(validate_path(new_path));
    const auto [old_parent_path, old_leaf] = split_parent_leaf(old_path);
    const auto [new_parent_path, new_leaf] = split_parent_leaf(new_path);
    KUV_TRY_VOID(kuv_detail::check_stored_name(new_leaf.size()));
    std::unique_lock names(namespace_lock_);
    KUV_TRY(StreamId old_parent, resolve_dir_stream_id(old_parent_path));
    KUV_TRY(StreamId new_parent, resolve_dir_stream_id(new_parent_path));
    KUV_TRY(std::optional<StreamId> id, find_entry_in_dir(old_parent, old_leaf));
    if (!id) return fail(KuvError::Kind::NotFound, std::string(old_path));
    // No open_stream runs under the exclusive lock, so this holds until the move.
    if (held_by_handle(*id)) return fail(KuvError::Kind::LockConflict, std::string(kuv_detail::RENAME_OPEN));
    return move_entry(old_parent, old_leaf, old_path, new_parent, new_leaf, new_path);
}

// ---- Verification ---------------------------------------------------------

template <StreamLayer L3>
Result<std::optional<std::vector<StreamEntry>>> Kuv<L3>::read_dir_for_walk(StreamId dir,
                                                                           std::vector<std::string>& problems) {
    Result<BlockStreamHandle> h = open_dir(dir, OpenMode::Read);
    if (!h) {
        problems.push_back(
            format("L4: failed to open directory stream {} for verification: {}", dir, h.error().display()));
        return std::optional<std::vector<StreamEntry>>{};
    }
    // What the name table and the names get wrong; the entries are walked
    // all the same.
    std::optional<std::string> table_fault;
    std::vector<EntryNameFault> name_faults;
    auto read_entries = [&]() -> Result<std::vector<StreamEntry>> {
        KUV_TRY(std::uint64_t length, streams_.stream_length(*h));
        if (length == 0) return std::vector<StreamEntry>{};
        KUV_TRY_VOID(kuv_detail::check_dir_length(length, streams_.container_size()));
        std::vector<std::byte> bytes;
        try {
            bytes.resize(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            return kuv_detail::cannot_allocate(length);
        }
        // One read of the whole stream; bytes not delivered stay zero.
        KUV_TRY(std::size_t n, streams_.read(*h, 0, bytes));
        (void)n;
        KUV_TRY(std::vector<StreamEntry> parsed, parse_entries(bytes));
        table_fault = name_table_mismatch(bytes, parsed);
        name_faults = entry_name_faults(parsed);
        return parsed;
    };
    Result<std::vector<StreamEntry>> entries = read_entries();
    if (!entries) {
        problems.push_back(
            format("L4: failed to read entries from directory stream {}: {}", dir, entries.error().display()));
        (void)streams_.close_stream(*h);
        return std::optional<std::vector<StreamEntry>>{};
    }
    KUV_TRY_VOID(streams_.close_stream(*h));
    if (table_fault) {
        problems.push_back(
            format("L4: name table of directory stream {} does not match its entries: {}", dir, *table_fault));
    }
    for (const EntryNameFault& fault : name_faults) {
        const StreamEntry& e = (*entries)[fault.entry];
        if (!fault.same_leaf_as) {
            problems.push_back(format("L4: entry '{}' (stream {}) of directory stream {} has an invalid name", e.name,
                                      e.stream_id, dir));
        } else {
            const StreamEntry& first = (*entries)[*fault.same_leaf_as];
            problems.push_back(
                format("L4: entry '{}' (stream {}) of directory stream {} has the same leaf name as entry '{}' "
                       "(stream {})",
                       e.name, e.stream_id, dir, first.name, first.stream_id));
        }
    }
    return std::optional<std::vector<StreamEntry>>{std::move(*entries)};
}

template <StreamLayer L3>
Result<void> Kuv<L3>::collect_stream_ids_recursive(StreamId dir, std::vector<StreamId>& ids,
                                                   std::vector<std::string>& problems) {
    // The recursion of a depth-first walk, as a stack of the directories
    // entered and not yet finished, each with its next entry.
    struct Frame {
        std::vector<StreamEntry> entries;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    std::unordered_set<StreamId> listed(ids.begin(), ids.end());
    auto enter = [&](StreamId d) -> Result<void> {
        // Claimed before anything can fail, so layer 3 checks it like any other.
        ids.push_back(d);
        listed.insert(d);
        KUV_TRY(std::optional<std::vector<StreamEntry>> entries, read_dir_for_walk(d, problems));
        if (entries && !entries->empty()) stack.push_back(Frame{std::move(*entries), 0});
        return {};
    };
    KUV_TRY_VOID(enter(dir));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const StreamEntry& entry = top.entries[top.next++];
        const StreamId id = entry.stream_id;
        if (kuv_detail::is_directory_name(entry.name) && !listed.contains(id)) {
            KUV_TRY_VOID(enter(id));  // may grow the stack: `top` is not used again
        } else {
            // A stream, or a directory met before (a cycle or a shared
            // directory): listed again, which the repetition check reports.
            ids.push_back(id);
            listed.insert(id);
        }
    }
    return {};
}

template <StreamLayer L3>
Result<std::vector<std::string>> Kuv<L3>::verify() {
    std::vector<StreamId> ids;
    std::vector<std::string> problems;
    KUV_TRY_VOID(collect_stream_ids_recursive(root_dir_id_, ids, problems));
    std::unordered_set<StreamId> seen;
    for (StreamId id : ids) {
        if (!seen.insert(id).second) problems.push_back(format("L4: stream ID {} appears in multiple directory entries", id));
    }
    KUV_TRY(std::vector<std::string> below, streams_.verify(ids));
    problems.insert(problems.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    return problems;
}

// ---- Optimize -------------------------------------------------------------

template <StreamLayer L3>
Result<void> Kuv<L3>::copy_stream(Kuv& source, Kuv& destination, StreamId source_id, StreamId parent,
                                  std::string_view name, std::string_view path, std::vector<std::byte>& buffer) {
    KUV_TRY(BlockStreamHandle sh, source.streams_.open_stream(source_id, OpenMode::Read));
    KUV_TRY(std::uint64_t from, source.register_handle(sh, source_id, OpenMode::Read));
    KUV_TRY(bool compressed, source.is_stream_compressed(from));
    KUV_TRY(std::uint64_t length, source.stream_length(from));
    KUV_TRY(std::uint64_t to, destination.make_stream_in(parent, name, compressed, path));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kuv_detail::COPY_BUFFER));
    if (buffer.size() < want) {
        try {
            buffer.resize(want);
        } catch (const std::bad_alloc&) {
            return fail_io(format("cannot allocate {} bytes for the copy of stream {}", want, path));
        }
    }
    std::uint64_t copied = 0;
    while (copied < length) {
        const auto chunk = std::span(buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, kuv_detail::COPY_BUFFER)));
        KUV_TRY(std::uint64_t n, source.read(from, chunk));
        if (n == 0) break;
        KUV_TRY(std::uint64_t written, destination.write(to, chunk.first(static_cast<std::size_t>(n))));
        if (written != n) {
            return fail_io(format("short copy of stream {}: {} of {} bytes", path, copied + written, length));
        }
        copied += n;
    }
    // A source that delivers less than its length (a container file cut
    // short) must not become a shorter stream that verifies clean.
    if (copied != length) return fail_io(format("short copy of stream {}: {} of {} bytes", path, copied, length));
    KUV_TRY_VOID(source.close_stream(from));
    return destination.close_stream(to);
}

template <StreamLayer L3>
Result<void> Kuv<L3>::copy_tree_recursive(Kuv& source, Kuv& destination, std::string_view dir) {
    KUV_TRY(StreamId source_root, source.resolve_dir_stream_id(dir));
    KUV_TRY(StreamId destination_root, destination.resolve_dir_stream_id(dir));
    // The recursion of a depth-first copy, as a stack of the directories
    // entered and not yet finished. Directories are read and made by id, so
    // no path is resolved from the root again; `path` is the child path,
    // grown and shrunk as the copy goes down and up.
    struct Frame {
        std::vector<kuv_detail::ListedEntry> entries;
        std::size_t next = 0;
        StreamId destination_dir;
        std::size_t path_len;  // of the directory's own path
    };
    std::vector<Frame> stack;
    std::unordered_set<StreamId> entered;  // source directory ids
    std::string path(dir);
    std::vector<std::byte> buffer;
    auto enter = [&](StreamId source_dir, StreamId destination_dir) -> Result<void> {
        if (!entered.insert(source_dir).second) {
            return fail_io(format("directory stream {} is reached more than once", source_dir));
        }
        KUV_TRY(DirContent content, source.get_dir_content(source_dir));
        KUV_TRY(std::vector<StreamEntry> entries, parse_entries(*content));
        std::vector<kuv_detail::ListedEntry> listed = kuv_detail::listing_of(std::move(entries));
        for (const auto& e : listed) {
            if (!is_valid_leaf(e.name)) {
                return fail_io(format("invalid entry name in directory stream {}", source_dir));
            }
        }
        stack.push_back(Frame{std::move(listed), 0, destination_dir, path.size()});
        return {};
    };
    KUV_TRY_VOID(enter(source_root, destination_root));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const kuv_detail::ListedEntry& entry = top.entries[top.next++];
        const StreamId destination_dir = top.destination_dir;
        path.resize(top.path_len);
        if (!path.empty()) path += '/';
        path += entry.name;
        if (entry.type == EntryType::Stream) {
            KUV_TRY_VOID(copy_stream(source, destination, entry.id, destination_dir, entry.name, path, buffer));
        } else {
            KUV_TRY(StreamId made, destination.make_dir_in(destination_dir, entry.name, path));
            KUV_TRY_VOID(enter(entry.id, made));  // may grow the stack: `top` and `entry` are not used again
        }
    }
    return {};
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::optimize(std::string_view path, Password password) {
    return optimize(path, password, OptimizeOs{});
}

template <StreamLayer L3>
Result<std::uint64_t> Kuv<L3>::optimize(std::string_view path, Password password, const OptimizeOs& os) {
    // The source holds the container's exclusive lock until it is closed,
    // which is only after the rename (or its failure): no other opener works
    // on the file that the rename replaces.
    KUV_TRY(std::unique_ptr<Kuv> source, open_inner(path, OpenMode::Write, password));
    std::unique_ptr<Kuv> destination;
    auto close = [](std::unique_ptr<Kuv>& kuv) {
        if (!kuv) return;
        (void)kuv->flush_open_streams();
        kuv.reset();
    };
    // On every failure the source is closed before the destination.
    auto give_up = [&](KuvError error) -> Result<std::uint64_t> {
        close(source);
        close(destination);
        return std::unexpected(std::move(error));
    };

    const std::string temp_path = format("{}.optimize.tmp", path);
    KUV_TRY(std::string c_path, optimize_c_path(path, kuv_detail::OPEN_FAILED));
    KUV_TRY(std::string c_temp, optimize_c_path(temp_path, kuv_detail::CREATE_FAILED));

    struct stat st{};
    if (os.stat(c_path.c_str(), &st) != 0) {
        return give_up(KuvError(KuvError::Kind::Io,
                                format("failed to set permissions on optimized file: {}", os_error_text(errno))));
    }
    const mode_t permissions = st.st_mode & 07777;

    // Anything at the temporary path, a dangling symbolic link included, is
    // not this call's: refuse before touching it.
    struct stat temp_st{};
    if (os.lstat(c_temp.c_str(), &temp_st) == 0) return give_up(KuvError(KuvError::Kind::AlreadyExists, temp_path));
    if (errno != ENOENT) {
        return give_up(KuvError(KuvError::Kind::Io, format(kuv_detail::CREATE_FAILED, os_error_text(errno))));
    }

    Created<std::unique_ptr<Kuv>> created =
        create(temp_path, source->block_size_shift(), source->compressed_block_size_shift(), password);
    if (!created) {
        // Only a file this create made is removed: anything else at the path
        // now was put there by someone else.
        const bool ours = created.file_made();
        KuvError error = std::move(created).error();
        close(source);
        if (ours) (void)os.unlink(c_temp.c_str());
        return std::unexpected(std::move(error));
    }
    destination = std::move(*created);
    auto remove_temp_and_give_up = [&](KuvError error) -> Result<std::uint64_t> {
        Result<std::uint64_t> result = give_up(std::move(error));
        (void)os.unlink(c_temp.c_str());
        return result;
    };

    // Before any stream is copied: the copy is no more readable than the
    // container. Ownership is not copied.
    if (os.chmod(c_temp.c_str(), permissions) != 0) {
        return remove_temp_and_give_up(KuvError(
            KuvError::Kind::Io, format("failed to set permissions on optimized file: {}", os_error_text(errno))));
    }

    Result<void> copied = copy_tree_recursive(*source, *destination, "");
    if (!copied) return remove_temp_and_give_up(std::move(copied).error());

    const std::uint64_t old_length = os.stat(c_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    // Everything the copy wrote is in the temporary file once it is closed.
    Result<void> flushed = destination->flush_open_streams();
    if (!flushed) return remove_temp_and_give_up(std::move(flushed).error());
    destination.reset();

    const std::uint64_t new_length = os.stat(c_temp.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

    if (os.rename(c_temp.c_str(), c_path.c_str()) != 0) {
        // The complete copy stays at the temporary path.
        return give_up(
            KuvError(KuvError::Kind::Io, format("failed to rename optimized file: {}", os_error_text(errno))));
    }
    close(source);
    return old_length >= new_length ? old_length - new_length : 0;
}

}  // namespace vadoze
