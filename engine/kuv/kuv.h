// Kuv<L3>: the filing layer, the storage object over a StreamLayer. It owns
// the layer-3 object and adds the root directory, the open-mode of the
// container, the table of open layer-4 handles (a layer-3 handle with a byte
// position), the directory-content cache, the path operations, whole-tree
// verification and optimize.
//
// Thread safety: every operation may be called from any number of threads at
// once. One mutex, `state_mutex_`, guards KuvState (handle table, per-id
// handle counts, handle counter, directory cache and its generations); it is
// held only for map look-ups and updates and small copies, never across a
// layer-3 call and never while waiting for another lock. Operations on one
// handle are not ordered against each other by this layer: a caller that
// shares a handle between threads orders its calls itself (layer 3 keeps a
// close apart from the operations already running on the same handle).
//
// `namespace_lock_` (NamespaceLock, writer-preferring) orders the path
// operations: rmdir, delete_stream, rename_dir and rename_stream hold it
// exclusive, mkdir, create_stream, open_stream and list shared, from after
// their pure checks (mode, empty path, syntax, name length) until they
// return. So no entry is removed or moved while another path operation looks
// it up, resolves through it or adds beside it, and no stream id is freed and
// handed out again between a lookup and the open that follows. verify, the
// handle operations and flush_open_streams do not take it. Under it an
// operation waits only for directory streams, which no layer-4 handle holds
// in a sound container; a directory open under it refuses an id that a
// layer-4 handle holds (Io "directory stream {} is open as a stream") rather
// than wait for that handle.
//
// Lock order, outermost first: `namespace_lock_`; layer-3 stream locks (an
// operation holds at most one directory for writing, and may open one more
// for reading while it holds it); `state_mutex_`, which a thread may take
// while it holds layer-3 stream locks (the directory edits invalidate the
// cache while the edited directory is still held for writing), never the
// reverse. `namespace_lock_` is never requested while any other of these is
// held, and no public operation calls another while holding it. The mutex of
// `scratch_` (the edits' buffers) is a leaf: held only to pick or return a
// buffer, and no other lock is requested while it is held.
//
// Directory editing contract (kept by the path operations):
//   - an edit opens the parent directory with open_stream_blocking for Write,
//     does its lookups through find_name_in_handle and its edits through
//     add_entry_to_dir_handle / remove_entry_from_dir_handle with that one
//     handle (passing the id it was opened on), and closes it afterwards, on
//     every path;
//   - no thread calls get_dir_content (nor resolve_dir_stream_id or
//     find_entry_in_dir, which use it) on a directory it holds a Write handle
//     on: the fill's waiting Read open would wait for the thread itself;
//   - invalidate_dir_cache works for any id, also one whose directory is gone.
//
// Objects are made by create and open_inner only, owned through the returned
// std::unique_ptr, and are neither copyable nor movable. The destructor closes
// every open handle and reports a failure on standard error (one line).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kuv/created.h"
#include "kuv/directory_format.h"
#include "kuv/error.h"
#include "kuv/namespace_lock.h"
#include "kuv/optimize_os.h"
#include "kuv/scratch_pool.h"
#include "kuv/types.h"
#include "stream_layer/stream_layer.h"

namespace vadoze {

// The record of one open layer-4 handle.
struct OpenStreamInfo {
    BlockStreamHandle handle;  // the layer-3 handle this record owns
    std::uint64_t position;    // offset of the next read or write
    StreamId stream_id;
    OpenMode mode;
};

// The whole bytes of one directory stream as read once; immutable and shared,
// so later edits never change bytes a reader holds.
using DirContent = std::shared_ptr<const std::vector<std::byte>>;

// The mutable state of a Kuv object, guarded by Kuv::state_mutex_.
struct KuvState {
    std::unordered_map<std::uint64_t, OpenStreamInfo> open_streams;  // the handle table
    // How many records of open_streams name each stream id; absent = none.
    std::unordered_map<StreamId, std::uint32_t> open_stream_ids;
    std::unordered_map<StreamId, DirContent> dir_cache;              // no bound, no eviction
    std::unordered_map<StreamId, std::uint64_t> dir_generations;     // absent = 0; only grows
    // Bumped when an invalidation could not record a per-directory generation
    // (out of memory): every fill that started before it then skips caching.
    std::uint64_t global_generation = 0;
    std::uint64_t next_handle = 0;
};

// A directory's name table as read through a handle, into a buffer of the
// reader's edit.
struct NameTable {
    std::span<const std::byte> bytes;  // count slots of 8 bytes
    std::uint32_t count = 0;
    std::uint32_t entries_len = 0;
};

// One name-table slot whose entry holds the name looked for.
struct NameTableMatch {
    std::uint32_t slot_index;    // position in the hash order
    std::uint32_t entry_size;    // 6 + L
    std::uint32_t entry_offset;  // lies with its whole entry inside [0, entries_len)
    StreamId stream_id;
    bool operator==(const NameTableMatch&) const = default;
};

namespace kuv_detail {

// The most a spare buffer of the edits' pool may hold in a container of
// `container_size` bytes: more than any edit of a sound directory there can
// leave behind. Such an edit's buffer holds the directory's name table with
// at most one new entry (6 + 65535 bytes), one slot and the footer around
// it, and ScratchBytes grows it to half again its need. The table is part of
// a directory stream, which every reader refuses when it is longer than the
// container ("directory stream length {} exceeds container size {}"), and
// its 8-byte slots are less than 8/14 of it (each slot's entry takes at
// least 6 bytes), so the buffer is below 1.5 * 8/14 < 0.86 of the container
// plus 1.5 * 65553 bytes. A larger buffer was sized by damage and is not
// kept.
inline std::uint64_t scratch_keep_limit(std::uint64_t container_size) noexcept {
    constexpr std::uint64_t around = DIR_ENTRY_HEADER_SIZE + MAX_STORED_NAME_LEN + DIR_SLOT_SIZE + DIR_FOOTER_SIZE;
    return container_size + around + around / 2;
}

}  // namespace kuv_detail

template <StreamLayer L3>
class Kuv {
public:
    // ---- Making the object ----

    // A new container at `path` with an empty root directory (stream 0 in a
    // new container) named in admin slot 1; open for Write. On failure the
    // result tells whether this call made the file at `path`.
    static Created<std::unique_ptr<Kuv>> create(std::string_view path, std::uint8_t block_size_shift,
                                                std::uint8_t compressed_block_size_shift, Password password);
    // An existing container, for Read or Write.
    static Result<std::unique_ptr<Kuv>> open_inner(std::string_view path, OpenMode mode, Password password);

    Kuv(const Kuv&) = delete;
    Kuv& operator=(const Kuv&) = delete;
    Kuv(Kuv&&) = delete;
    Kuv& operator=(Kuv&&) = delete;
    // Closes every open handle (flush_open_streams); a failure is written to
    // standard error as "Kuv Drop: error flushing open streams: {}".
    ~Kuv() noexcept;

    // ---- Handles ----

    // Makes a layer-4 handle (position 0) of a layer-3 handle that was just
    // opened, which the table then owns. Numbers count from 0 and are never
    // reused. If the record cannot be stored, the layer-3 handle is closed and
    // an Io error returned.
    Result<std::uint64_t> register_handle(BlockStreamHandle handle, StreamId stream_id, OpenMode mode);

    Result<void> close_stream(std::uint64_t handle);
    // Reads at the handle's position and advances it by the count read.
    Result<std::uint64_t> read(std::uint64_t handle, std::span<std::byte> buffer);
    // Writes at the handle's position and advances it by the count written.
    Result<std::uint64_t> write(std::uint64_t handle, std::span<const std::byte> data);
    // Sets the position; at most the stream's length.
    Result<void> seek(std::uint64_t handle, std::uint64_t position);
    Result<std::uint64_t> tell(std::uint64_t handle) const;
    // Shrinks the stream (never grows it) and lowers the position to the new length.
    Result<void> truncate(std::uint64_t handle, std::uint64_t new_length);
    Result<void> reserve(std::uint64_t handle, std::uint64_t bytes);
    Result<std::uint64_t> stream_length(std::uint64_t handle) const;
    Result<std::uint64_t> stream_reserved(std::uint64_t handle) const;
    Result<bool> is_stream_compressed(std::uint64_t handle) const;
    // Closes every open handle; returns the first close error. Afterwards
    // every handle issued before is unknown.
    Result<void> flush_open_streams();

    // ---- Path operations ----
    //
    // Paths are UTF-8, components separated by "/", exactly as the caller
    // gives them; the empty path is the root. NotFound, AlreadyExists and
    // NotEmpty about an entry carry the caller's path as passed (for a
    // rename, the old path for NotFound and the new path for AlreadyExists).
    // Every layer-3 handle an operation opens is closed before it returns.

    Result<void> mkdir(std::string_view path);
    // Removes an empty directory.
    Result<void> rmdir(std::string_view path);
    // The entries of a directory sorted by the unsigned bytes of their names
    // (a prefix first). Works on a Read object.
    Result<std::vector<DirEntry>> list(std::string_view path);
    // Moves a directory, also to another parent; open handles below it stay
    // usable. A refusal (NotFound, AlreadyExists, InvalidPath) changes nothing.
    Result<void> rename_dir(std::string_view old_path, std::string_view new_path);
    // A new stream and a Write handle on it at position 0.
    Result<std::uint64_t> create_stream(std::string_view path, bool compressed);
    // A handle at position 0; never waits for the stream's lock
    // (LockConflict "lock conflict on stream {}").
    Result<std::uint64_t> open_stream(std::string_view path, OpenMode mode);
    // Refused with LockConflict while a layer-4 handle is open on the stream.
    Result<void> delete_stream(std::string_view path);
    Result<void> rename_stream(std::string_view old_path, std::string_view new_path);

    // ---- Whole container ----

    // Problems of layers 4, 3, 1 and 2, in that order; empty when consistent.
    // Fails only when a directory handle cannot be closed or a layer below
    // cannot go on. Takes no layer-4 lock: the report is not a snapshot of a
    // container that other threads change meanwhile.
    Result<std::vector<std::string>> verify();
    // The walk of verify, from directory `dir`, without recursion: appends
    // every id it meets (a directory's own id before its entries' ids,
    // entries in stream order), a problem for each directory it cannot
    // open or read, one for each directory whose name table does not match
    // its entries, and one for each entry that no path reaches by its name
    // (entry_name_faults); the entries are walked all the same. A
    // directory id already in `ids` is appended again but not entered, so
    // cycles end.
    Result<void> collect_stream_ids_recursive(StreamId dir, std::vector<StreamId>& ids,
                                              std::vector<std::string>& problems);

    // Copies the tree of the container at `path` into a fresh container at
    // "{path}.optimize.tmp" (same shifts, same password, own salt and keys,
    // the container's permission bits), puts it in the container's place
    // and returns the bytes reclaimed (old length minus new, at least 0).
    // The container is changed only by the final rename; on every failure
    // it is left as it was and the temporary file is removed, except after
    // a failed rename, which leaves the complete copy in place. A file
    // already at the temporary path is an AlreadyExists and is not touched.
    // Nothing is forced to the disk before the rename.
    static Result<std::uint64_t> optimize(std::string_view path, Password password);
    // The same through the given operating-system calls.
    static Result<std::uint64_t> optimize(std::string_view path, Password password, const OptimizeOs& os);
    // Copies the tree below `dir` (empty: the root) of `source` into the
    // directory of the same path in `destination`: entries in name order,
    // depth first, each stream front to back with its compressed flag.
    // Refuses a directory reached twice and an entry name that is not one
    // valid path component. Handles of a failed copy stay open in their
    // objects' tables.
    static Result<void> copy_tree_recursive(Kuv& source, Kuv& destination, std::string_view dir);

    // ---- Accessors ----

    StreamId root_dir_id() const noexcept { return root_dir_id_; }
    OpenMode mode() const noexcept { return mode_; }
    bool is_encrypted() const noexcept { return streams_.is_encrypted(); }
    std::uint8_t block_size_shift() const noexcept { return streams_.block_size_shift(); }
    std::uint8_t compressed_block_size_shift() const noexcept { return streams_.compressed_block_size_shift(); }
    // The owned layer-3 object.
    const L3& streams() const noexcept { return streams_; }
    // The lock of the path operations (its waiter counts are for tests).
    const NamespaceLock& namespace_lock() const noexcept { return namespace_lock_; }
    // The buffers the directory edits reuse (what they keep is for tests).
    const ScratchPool& scratch() const noexcept { return scratch_; }

    // ---- Directory cache and lookups ----

    // The whole bytes of a directory stream: from the cache, or read once
    // (waiting for the directory's lock) and cached unless the directory was
    // invalidated meanwhile.
    Result<DirContent> get_dir_content(StreamId dir);
    // Drops the cached copy of `dir` and bumps its generation. Cannot fail.
    void invalidate_dir_cache(StreamId dir) noexcept;
    // The stream id of a directory path (validated; empty = the root).
    Result<StreamId> resolve_dir_stream_id(std::string_view dir_path);
    // The id stored under `name` in the directory, through the cache.
    Result<std::optional<StreamId>> find_entry_in_dir(StreamId dir, std::string_view name);

    // ---- Lookups and edits through a handle on the directory stream ----

    // Footer and name table of a directory stream of `length` >= 1 bytes.
    // The table is read into `buffer` behind `before` bytes and with `after`
    // bytes of room behind it, for an edit that builds its write around it.
    Result<NameTable> read_name_table(const BlockStreamHandle& dir_handle, std::uint64_t length,
                                      ScratchLease& buffer, std::size_t before = 0, std::size_t after = 0) const;
    // Reads only the candidates of the name's hash run; a candidate whose
    // entry is not wholly inside the entries region never matches.
    Result<std::optional<NameTableMatch>> find_entry_in_name_table(const BlockStreamHandle& dir_handle,
                                                                  const NameTable& table,
                                                                  std::string_view name) const;
    Result<std::optional<StreamId>> find_name_in_handle(const BlockStreamHandle& dir_handle, std::uint64_t length,
                                                        std::string_view name) const;
    // Appends the entry (name, id) to the directory held for Write through
    // `dir_handle`; AlreadyExists(path) when the name or its twin is there.
    Result<void> add_entry_to_dir_handle(StreamId dir, const BlockStreamHandle& dir_handle, std::string_view name,
                                         StreamId id, std::string_view path);
    // Removes the entry `name` and closes the gap; NotFound(path) when absent.
    // Returns the removed entry's stream id.
    Result<StreamId> remove_entry_from_dir_handle(StreamId dir, const BlockStreamHandle& dir_handle,
                                                  std::string_view name, std::string_view path);

private:
    Kuv(L3 streams, StreamId root_dir_id, OpenMode mode) noexcept
        : streams_(std::move(streams)), root_dir_id_(root_dir_id), mode_(mode) {}

    // What a handle operation copies out of the record.
    struct HandleView {
        BlockStreamHandle handle;
        std::uint64_t position;
        OpenMode mode;
    };
    Result<HandleView> lookup(std::uint64_t handle) const;
    Result<HandleView> lookup_for_write(std::uint64_t handle) const;
    // After a read or write of n bytes: the handle's position moves by n
    // (state_mutex_); the handle may have been closed meanwhile.
    Result<std::uint64_t> advance(std::uint64_t handle, std::uint64_t n);
    // Reads exactly buffer.size() bytes of a directory stream at `offset`.
    Result<void> read_dir_exact(const BlockStreamHandle& h, std::uint64_t offset, std::span<std::byte> buffer) const;
    Result<DirContent> read_dir_stream(StreamId dir);

    // A buffer of the edits' pool that goes back into it afterwards only
    // when no larger than an edit of a sound directory of this container
    // can need (kuv_detail::scratch_keep_limit).
    ScratchLease scratch_lease() const;
    // Whether a layer-4 handle is open on the stream.
    bool held_by_handle(StreamId id) const;
    // open_stream_blocking of a directory stream, refusing one that a layer-4
    // handle holds.
    Result<BlockStreamHandle> open_dir(StreamId dir, OpenMode mode);
    // Closes a handle and returns `result`, or the close's error when the
    // close fails.
    template <class T>
    Result<T> close_then(BlockStreamHandle handle, Result<T> result);

    // The unlocked bodies of mkdir and create_stream below a resolved parent:
    // the new directory's id, or a Write handle on the new stream.
    Result<StreamId> make_dir_in(StreamId parent, std::string_view leaf, std::string_view path);
    Result<std::uint64_t> make_stream_in(StreamId parent, std::string_view leaf, bool compressed,
                                         std::string_view path);
    // Adds the entry of a stream made for it; deletes that stream when the
    // entry cannot be added.
    Result<void> add_new_entry(StreamId parent, std::string_view name, StreamId id, std::string_view path);
    // Puts an entry back after its layer-3 deletion was refused.
    void put_back(StreamId parent, std::string_view name, StreamId id, std::string_view path);
    // The moves of rename_dir and rename_stream, with stored names.
    Result<void> move_entry(StreamId old_parent, std::string_view old_name, std::string_view old_path,
                            StreamId new_parent, std::string_view new_name, std::string_view new_path);
    // AlreadyExists(path) when `name` or its twin is in the directory held
    // through `handle`.
    Result<void> check_name_free(const BlockStreamHandle& handle, std::string_view name, std::string_view path) const;
    // One directory of the walk: its entries, or nothing after a problem
    // that leaves them unknown; a name table that does not match them is a
    // problem of its own, and so is each entry whose name no path reaches.
    Result<std::optional<std::vector<StreamEntry>>> read_dir_for_walk(StreamId dir,
                                                                      std::vector<std::string>& problems);
    // Copies one stream of the source into a new stream of the destination.
    static Result<void> copy_stream(Kuv& source, Kuv& destination, StreamId source_id, StreamId parent,
                                    std::string_view name, std::string_view path, std::vector<std::byte>& buffer);

    // Declared first so that they are destroyed last: destruction closes
    // the layer-3 object (and with it the file) before the state goes.
    mutable std::mutex state_mutex_;
    KuvState state_;  // guarded by state_mutex_
    NamespaceLock namespace_lock_;
    mutable ScratchPool scratch_;  // lookups through a handle borrow from it too

    L3 streams_;
    const StreamId root_dir_id_;
    const OpenMode mode_;
};

}  // namespace vadoze
