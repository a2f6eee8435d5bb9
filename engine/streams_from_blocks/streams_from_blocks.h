// StreamsFromBlocks<B>: layer 3, numbered byte streams kept in the blocks of a
// BlockLayer B, implementing StreamLayer.
//
// Each stream is described by a StreamDescriptor in the Streams stream, the
// descriptor table, whose own descriptor lives in the L3Header in admin slot 0
// of block 0. A stream's blocks are reached through its pyramid (pyramid.h);
// a compressed stream's pyramid leads to redirectors (compressed.h);
// truncation is truncation.h. Streams are locked per stream (shared for Read
// handles, exclusive for Write handles) in a lock table; the Streams stream
// has an entry of its own there (STREAMS_STREAM_ID), taken shared by an open
// while it reads a descriptor and exclusive by create_stream, delete_stream,
// the close of a Write handle and a truncation that frees the roots or the
// whole pyramid its handle's stream had.
//
// verify reads the Streams stream's descriptor under its mutex and nothing
// else under any layer-3 lock: its report is exact for a container that no
// other thread changes meanwhile.
//
// Thread safety: every operation is const and safe from any number of threads
// at once (see stream_layer.h for the rules of one handle). Layer 3 starts no
// thread. Lock order, outermost first:
//   1. a stream's own lock in the lock table (held by a handle from open to close)
//   2. a handle's operation lock (BlockStreamEntry::op_lock)
//   3. the Streams stream's lock in the lock table
//   4. Core::streams_mutex   (the Streams stream's descriptor)
//   5. Core::free_head_mutex (the head of the descriptor free list)
//   6. the locks layer 2 takes inside its calls
// Core::state_mutex (lock table and handle table) is taken last and held
// briefly: no I/O is done and nothing is waited for while it is held (a read
// may try a handle's operation lock under it, without waiting), and
// acquire_lock gives it up while it waits.
//
// The template bodies are in streams_from_blocks_impl.h; the production stack
// is instantiated once, in streams_from_blocks.cpp.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "block_layer/block_layer.h"
#include "kuv/error.h"
#include "kuv/types.h"
#include "stream_layer/stream_layer.h"

namespace vadoze {

// One entry of the stream lock table; present only while it has a holder.
struct StreamLock {
    std::uint32_t readers = 0;  // shared holders
    bool exclusive = false;     // one exclusive holder
    bool operator==(const StreamLock&) const = default;
};

// One open handle.
struct BlockStreamEntry {
    BlockStreamEntry(StreamId id, StreamDescriptor d, OpenMode m) : stream_id(id), mode(m), descriptor(d) {}

    const StreamId stream_id;
    const OpenMode mode;
    // Keeps the operations of this handle apart: read takes it shared; write,
    // reserve and truncate exclusive; close exclusive, to wait for the
    // operations already running before it removes the entry.
    std::shared_mutex op_lock;
    // The working descriptor: the stream's size, root and reservation while
    // the handle is open. Guarded by Core::state_mutex.
    StreamDescriptor descriptor;
    // Guarded by Core::state_mutex. closing: a close has begun, every new
    // lookup fails. removed: the close took the entry out of the table.
    bool closing = false;
    bool removed = false;
};

// verify reads the descriptor table in windows of this many bytes (of one
// block, when blocks are larger) and parses the slots from memory.
inline constexpr std::uint64_t VERIFY_TABLE_WINDOW = 262144;

// The slots of one such window.
constexpr std::uint64_t verify_window_slots(std::uint64_t block_size) noexcept {
    return (block_size > VERIFY_TABLE_WINDOW ? block_size : VERIFY_TABLE_WINDOW) / DESCRIPTOR_SIZE;
}

struct StreamsFromBlocksState {
    std::unordered_map<StreamId, StreamLock> locks;
    std::unordered_map<std::uint64_t, std::shared_ptr<BlockStreamEntry>> handles;
    std::uint64_t next_handle = 0;
};

template <BlockLayer B>
class StreamsFromBlocks {
public:
    // Layer 3 puts its 28-byte header slot in front of the caller's slots.
    // The cblock shift is stored as given up to 30, 0 meaning no compression;
    // the filing layer's create refuses one below the block shift, which open
    // would refuse unless it is 0.
    static Created<StreamsFromBlocks> create(std::string_view path, std::uint8_t block_size_shift,
                                             std::uint8_t compressed_block_size_shift,
                                             std::deque<std::uint16_t> admin_slot_sizes, Password password);
    // Refuses a header whose cblock shift is above 30, or not 0 and below
    // the block shift (check_compressed_block_size_shift), before anything
    // past the header is read.
    static Result<StreamsFromBlocks> open(std::string_view path, OpenMode mode, Password password);

    Result<StreamId> create_stream(bool compressed) const;
    Result<void> delete_stream(StreamId id) const;

    Result<BlockStreamHandle> open_stream(StreamId id, OpenMode mode) const;
    Result<BlockStreamHandle> open_stream_blocking(StreamId id, OpenMode mode) const;
    Result<void> close_stream(BlockStreamHandle handle) const;

    Result<std::size_t> read(const BlockStreamHandle& handle, std::uint64_t offset, std::span<std::byte> buf) const;
    Result<std::size_t> write(const BlockStreamHandle& handle, std::uint64_t offset,
                              std::span<const std::byte> data) const;
    Result<void> reserve(const BlockStreamHandle& handle, std::uint64_t n) const;
    Result<void> truncate(const BlockStreamHandle& handle, std::uint64_t new_length) const;

    Result<std::uint64_t> stream_length(const BlockStreamHandle& handle) const;
    Result<std::uint64_t> stream_reserved(const BlockStreamHandle& handle) const;
    Result<bool> is_stream_compressed(const BlockStreamHandle& handle) const;

    Result<std::vector<std::string>> verify(std::span<const StreamId> claimed) const;

    Result<std::vector<std::byte>> read_admin_slot(std::uint8_t index) const;
    Result<void> write_admin_slot(std::uint8_t index, std::span<const std::byte> bytes) const;
    bool is_encrypted() const noexcept;
    std::uint8_t block_size_shift() const noexcept;
    std::uint8_t compressed_block_size_shift() const noexcept { return compressed_block_size_shift_; }
    // The bytes of all blocks of the container (layer 2's block count times
    // the block size); read without a lock.
    std::uint64_t container_size() const;

    // The layer-2 object, for tests that reach a decorator below.
    const B& blocks() const noexcept { return blocks_; }

    // Operations used inside layer 3, public so that tests can drive them.
    Result<BlockStreamHandle> open_stream_inner(StreamId id, OpenMode mode, bool blocking) const;
    // Takes one hold on the lock of `id`; a refused non-blocking request is
    // LockConflict "lock conflict on stream {}".
    Result<void> acquire_lock(StreamId id, bool exclusive, bool blocking) const;
    // Gives one hold back; never fails.
    void release_lock(StreamId id, bool exclusive) const;
    // Writes the L3Header for this Streams-stream descriptor.
    Result<void> persist_l3_header(const StreamDescriptor& streams) const;

    // Inspection for tests: the lock table entry of `id`, a handle's working
    // descriptor, the Streams stream's descriptor and the head of the
    // descriptor free list.
    std::optional<StreamLock> lock_entry(StreamId id) const;
    // A handle's working descriptor (NotFound "invalid stream handle").
    Result<StreamDescriptor> working_descriptor(const BlockStreamHandle& handle) const;
    StreamDescriptor streams_descriptor() const;
    StreamId descriptor_free_head() const;

    StreamsFromBlocks(StreamsFromBlocks&&) noexcept = default;
    StreamsFromBlocks& operator=(StreamsFromBlocks&&) = delete;
    StreamsFromBlocks(const StreamsFromBlocks&) = delete;
    StreamsFromBlocks& operator=(const StreamsFromBlocks&) = delete;
    ~StreamsFromBlocks() = default;

private:
    // The synchronised state, kept behind a pointer so the object can move
    // (it must not move while in use).
    struct Core {
        std::mutex streams_mutex;
        StreamDescriptor streams_descriptor;  // guarded by streams_mutex
        std::mutex free_head_mutex;
        StreamId descriptor_free_head = FREE_LIST_END;  // guarded by free_head_mutex
        std::mutex state_mutex;
        StreamsFromBlocksState state;  // guarded by state_mutex
        std::condition_variable lock_released;  // used with state_mutex
    };

    class HeldStreamLock;

    StreamsFromBlocks(B blocks, std::uint8_t compressed_block_size_shift);

    std::uint64_t unit_of(const StreamDescriptor& d) const noexcept;
    // The cblock size; Io "compression not configured for this filesystem"
    // when the container has none (a compressed descriptor there is damage).
    Result<std::uint64_t> cblock_size() const;
    Result<std::shared_ptr<BlockStreamEntry>> find_entry(const BlockStreamHandle& handle, bool for_write) const;
    // One field of a handle's working descriptor, under Core::state_mutex only.
    template <class Field>
    auto working_field(const BlockStreamHandle& handle, Field&& field) const
        -> Result<decltype(field(std::declval<const StreamDescriptor&>()))>;
    template <class T, class Work>
    Result<T> read_frame(const BlockStreamHandle& handle, Work&& work) const;
    // A Write handle's entry with its operation lock held exclusively and a
    // copy of its working descriptor.
    struct WriteAccess {
        std::shared_ptr<BlockStreamEntry> entry;
        std::unique_lock<std::shared_mutex> op;
        StreamDescriptor copy;
    };
    Result<WriteAccess> begin_write(const BlockStreamHandle& handle) const;
    // Stores a new working descriptor; NotFound "invalid stream handle" when
    // the handle was closed meanwhile.
    Result<void> store_back(const WriteAccess& access, const StreamDescriptor& d) const;
    template <class T, class Work>
    Result<T> write_frame(const BlockStreamHandle& handle, Work&& work) const;

    // The Streams stream; each needs Core::streams_mutex held, except that
    // verify reads through a copy of the descriptor without it (its report is
    // exact only for a quiet container anyway).
    Result<void> read_table_exact(const StreamDescriptor& streams, std::uint64_t offset,
                                  std::span<std::byte> out) const;
    Result<void> write_table(StreamDescriptor& streams, std::uint64_t offset, std::span<const std::byte> data) const;
    Result<StreamDescriptor> read_slot(const StreamDescriptor& streams, StreamId id) const;
    Result<void> write_head(StreamDescriptor& streams, StreamId head) const;
    // Needs Core::free_head_mutex held too.
    Result<void> bulk_extend_free_list(StreamDescriptor& streams) const;
    // Verification: calls visit(id, descriptor or error) for slots 0 to
    // slots - 1 in ascending order. The table is read one window at a time;
    // a window whose read fails or comes up short is read again slot by slot,
    // so that each slot that cannot be read has the error of its own read.
    template <class Visit>
    void scan_table(const StreamDescriptor& streams, std::uint64_t slots, Visit&& visit) const;

    // The close of a Write handle, and a truncation about to free blocks the
    // table's copy may name: the descriptor into the table, then the L3Header.
    Result<void> write_back_descriptor(StreamId id, const StreamDescriptor& d) const;

    B blocks_;
    std::uint64_t block_size_;
    std::uint8_t admin_slot_index_ = 0;
    std::uint8_t compressed_block_size_shift_;
    std::unique_ptr<Core> core_;
};

}  // namespace vadoze
