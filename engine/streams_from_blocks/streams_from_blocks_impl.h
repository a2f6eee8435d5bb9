// Template bodies of StreamsFromBlocks<B> (streams_from_blocks.h).
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "kuv/endian.h"
#include "kuv/format.h"
#include "stream_layer/l3_header.h"
#include "streams_from_blocks/block_set.h"
#include "streams_from_blocks/compressed_impl.h"
#include "streams_from_blocks/pyramid_impl.h"
#include "streams_from_blocks/streams_from_blocks.h"
#include "streams_from_blocks/truncation_impl.h"

namespace vadoze {

// One hold on a lock-table entry, given back when it goes out of scope.
// Declared before the mutexes of a scope, so they are unlocked first.
template <BlockLayer B>
class StreamsFromBlocks<B>::HeldStreamLock {
public:
    HeldStreamLock(const StreamsFromBlocks& owner, StreamId id, bool exclusive)
        : owner_(&owner), id_(id), exclusive_(exclusive) {}
    HeldStreamLock(const HeldStreamLock&) = delete;
    HeldStreamLock& operator=(const HeldStreamLock&) = delete;
    ~HeldStreamLock() {
        if (owner_ != nullptr) owner_->release_lock(id_, exclusive_);
    }
    // The hold passes to someone else (an open handle) and outlives this object.
    void dismiss() noexcept { owner_ = nullptr; }

private:
    const StreamsFromBlocks* owner_;
    StreamId id_;
    bool exclusive_;
};

template <BlockLayer B>
StreamsFromBlocks<B>::StreamsFromBlocks(B blocks, std::uint8_t compressed_block_size_shift)
    : blocks_(std::move(blocks)),
      block_size_(std::uint64_t{1} << blocks_.block_size_shift()),
      compressed_block_size_shift_(compressed_block_size_shift),
      core_(std::make_unique<Core>()) {}

// ---------------------------------------------------------------------------
// Creating and opening

template <BlockLayer B>
Created<StreamsFromBlocks<B>> StreamsFromBlocks<B>::create(std::string_view path, std::uint8_t block_size_shift,
                                                           std::uint8_t compressed_block_size_shift,
                                                           std::deque<std::uint16_t> admin_slot_sizes,
                                                           Password password) {
    // Refused before layer 2 runs, so no file is made.
    if (compressed_block_size_shift > MAX_COMPRESSED_BLOCK_SIZE_SHIFT) {
        return CreateFailure::before_file(
            KuvError(KuvError::Kind::Io, format("compressed_block_size_shift ({}) must be <= {}",
                                                compressed_block_size_shift, MAX_COMPRESSED_BLOCK_SIZE_SHIFT)));
    }
    admin_slot_sizes.push_front(static_cast<std::uint16_t>(L3_HEADER_SIZE));
    Created<B> made = B::create(path, block_size_shift, std::move(admin_slot_sizes), password);
    if (!made) return CreateFailure::of(std::move(made));
    return after_file_made([&]() -> Result<StreamsFromBlocks> {
        StreamsFromBlocks s(std::move(*made), compressed_block_size_shift);
        // The Streams stream starts with its free-list head alone: empty list.
        StreamDescriptor streams{};
        const std::array<std::byte, FREE_HEAD_SIZE> head = pyramid_detail::slot_bytes(FREE_LIST_END);
        KUV_TRY_VOID(pyramid_write(s.blocks_, streams, FREE_HEAD_OFFSET, std::span<const std::byte>(head),
                                   s.block_size_, BlockCacheKind::Shared));
        KUV_TRY_VOID(s.persist_l3_header(streams));
        s.core_->streams_descriptor = streams;
        s.core_->descriptor_free_head = FREE_LIST_END;
        return s;
    }());
}

template <BlockLayer B>
Result<StreamsFromBlocks<B>> StreamsFromBlocks<B>::open(std::string_view path, OpenMode mode, Password password) {
    KUV_TRY(B blocks, B::open(path, mode, password));
    KUV_TRY(auto payload, blocks.read_admin_slot(0));
    KUV_TRY(L3Header header, decode_l3_header(std::span<const std::byte>(payload.data(), payload.size())));
    // A damaged shift byte would make cblocks of up to 2^255 bytes.
    if (header.compressed_block_size_shift > MAX_COMPRESSED_BLOCK_SIZE_SHIFT) {
        return fail_io(format("unsupported compressed_block_size_shift in L3 header: {} (at most {})",
                              header.compressed_block_size_shift, MAX_COMPRESSED_BLOCK_SIZE_SHIFT));
    }
    // A shift of 0 is a container without compression (create_stream refuses
    // compressed streams there); any other shift below the block shift is corrupt.
    if (header.compressed_block_size_shift != 0) {
        KUV_TRY_VOID(check_compressed_block_size_shift(header.compressed_block_size_shift, blocks.block_size_shift()));
    }
    StreamsFromBlocks s(std::move(blocks), header.compressed_block_size_shift);
    StreamId head = FREE_LIST_END;
    if (header.streams.size >= FREE_HEAD_SIZE) {
        std::array<std::byte, FREE_HEAD_SIZE> buf;
        KUV_TRY_VOID(s.read_table_exact(header.streams, FREE_HEAD_OFFSET, std::span<std::byte>(buf)));
        head = load_u32(buf.data());
    }
    s.core_->streams_descriptor = header.streams;
    s.core_->descriptor_free_head = head;
    return s;
}

// ---------------------------------------------------------------------------
// Accessors and forwards

template <BlockLayer B>
Result<std::vector<std::byte>> StreamsFromBlocks<B>::read_admin_slot(std::uint8_t index) const {
    return blocks_.read_admin_slot(index);
}

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::write_admin_slot(std::uint8_t index, std::span<const std::byte> bytes) const {
    return blocks_.write_admin_slot(index, bytes);
}

template <BlockLayer B>
bool StreamsFromBlocks<B>::is_encrypted() const noexcept {
    return blocks_.is_encrypted();
}

template <BlockLayer B>
std::uint8_t StreamsFromBlocks<B>::block_size_shift() const noexcept {
    return blocks_.block_size_shift();
}

template <BlockLayer B>
std::uint64_t StreamsFromBlocks<B>::container_size() const {
    return blocks_.container_size();
}

template <BlockLayer B>
std::optional<StreamLock> StreamsFromBlocks<B>::lock_entry(StreamId id) const {
    std::lock_guard lk(core_->state_mutex);
    auto it = core_->state.locks.find(id);
    if (it == core_->state.locks.end()) return std::nullopt;
    return it->second;
}

template <BlockLayer B>
StreamDescriptor StreamsFromBlocks<B>::streams_descriptor() const {
    std::lock_guard lk(core_->streams_mutex);
    return core_->streams_descriptor;
}

template <BlockLayer B>
StreamId StreamsFromBlocks<B>::descriptor_free_head() const {
    std::lock_guard lk(core_->free_head_mutex);
    return core_->descriptor_free_head;
}

template <BlockLayer B>
std::uint64_t StreamsFromBlocks<B>::unit_of(const StreamDescriptor& d) const noexcept {
    // The shift is at most MAX_COMPRESSED_BLOCK_SIZE_SHIFT (create and open
    // refuse more). With shift 0 a compressed descriptor counts in 1-byte
    // units: deletion and verification still walk it, bounded.
    return d.is_compressed() ? std::uint64_t{1} << compressed_block_size_shift_ : block_size_;
}

template <BlockLayer B>
Result<std::uint64_t> StreamsFromBlocks<B>::cblock_size() const {
    if (compressed_block_size_shift_ == 0) return fail_io("compression not configured for this filesystem");
    return std::uint64_t{1} << compressed_block_size_shift_;
}

// ---------------------------------------------------------------------------
// The lock table

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::acquire_lock(StreamId id, bool exclusive, bool blocking) const {
    std::unique_lock lk(core_->state_mutex);
    for (;;) {
        StreamLock& entry = core_->state.locks[id];
        const bool compatible = exclusive ? (!entry.exclusive && entry.readers == 0) : !entry.exclusive;
        if (compatible) {
            if (exclusive) {
                entry.exclusive = true;
            } else {
                ++entry.readers;
            }
            return {};
        }
        if (!blocking) return fail(KuvError::Kind::LockConflict, format("lock conflict on stream {}", id));
        core_->lock_released.wait(lk);
    }
}

template <BlockLayer B>
void StreamsFromBlocks<B>::release_lock(StreamId id, bool exclusive) const {
    {
        std::lock_guard lk(core_->state_mutex);
        auto it = core_->state.locks.find(id);
        if (it != core_->state.locks.end()) {
            StreamLock& entry = it->second;
            if (exclusive) {
                entry.exclusive = false;
            } else if (entry.readers > 0) {
                --entry.readers;
            }
            if (entry.readers == 0 && !entry.exclusive) core_->state.locks.erase(it);
        }
    }
    core_->lock_released.notify_all();
}

// ---------------------------------------------------------------------------
// The Streams stream

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::read_table_exact(const StreamDescriptor& streams, std::uint64_t offset,
                                                    std::span<std::byte> out) const {
    KUV_TRY(std::uint64_t got, pyramid_read(blocks_, streams, offset, out, block_size_, BlockCacheKind::Shared));
    if (got < out.size()) {
        return fail_io(
            format("short read of descriptor table: {} of {} bytes at offset {}", got, out.size(), offset));
    }
    return {};
}

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::write_table(StreamDescriptor& streams, std::uint64_t offset,
                                               std::span<const std::byte> data) const {
    KUV_TRY_VOID(pyramid_write(blocks_, streams, offset, data, block_size_, BlockCacheKind::Shared));
    return {};
}

template <BlockLayer B>
Result<StreamDescriptor> StreamsFromBlocks<B>::read_slot(const StreamDescriptor& streams, StreamId id) const {
    if (!slot_exists(id, streams.size)) return fail(KuvError::Kind::NotFound, format("stream {}", id));
    DescriptorBytes buf;
    KUV_TRY_VOID(read_table_exact(streams, descriptor_offset(id), std::span<std::byte>(buf)));
    return decode_descriptor(buf);
}

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::write_head(StreamDescriptor& streams, StreamId head) const {
    const auto bytes = pyramid_detail::slot_bytes(head);
    return write_table(streams, FREE_HEAD_OFFSET, std::span<const std::byte>(bytes));
}

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::persist_l3_header(const StreamDescriptor& streams) const {
    const auto bytes = encode_l3_header(streams, compressed_block_size_shift_);
    return blocks_.write_admin_slot(admin_slot_index_, std::span<const std::byte>(bytes));
}

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::bulk_extend_free_list(StreamDescriptor& streams) const {
    // base is the exact slot count, so the batch never lands on an existing slot.
    const std::uint64_t base = num_slots(streams.size);
    if (base >= FREE_LIST_END) {
        return fail_io(format("stream ID overflow: no room for new descriptors (base={}, sentinel={})", base,
                              FREE_LIST_END));
    }
    const std::uint64_t n = std::min<std::uint64_t>(std::max<std::uint64_t>(block_size_ / DESCRIPTOR_SIZE, 1),
                                                    FREE_LIST_END - base);
    const StreamId old_head = core_->descriptor_free_head;
    std::vector<std::byte> batch(DESCRIPTOR_SIZE * n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const StreamId link = i + 1 == n ? old_head : static_cast<StreamId>(base + i + 1);
        encode_descriptor(free_descriptor(link),
                          std::span<std::byte, DESCRIPTOR_SIZE>(batch.data() + DESCRIPTOR_SIZE * i, DESCRIPTOR_SIZE));
    }
    KUV_TRY_VOID(write_table(streams, descriptor_offset(base), std::span<const std::byte>(batch)));
    // The stored header takes the longer table before the stored head names
    // a slot in it: should the create fail from here on, with nothing after
    // it that writes the header, the slots are only off the list, and the
    // table still grows.
    KUV_TRY_VOID(persist_l3_header(streams));
    core_->descriptor_free_head = static_cast<StreamId>(base);
    return write_head(streams, static_cast<StreamId>(base));
}

// ---------------------------------------------------------------------------
// Creating and deleting streams

template <BlockLayer B>
Result<StreamId> StreamsFromBlocks<B>::create_stream(bool compressed) const {
    if (compressed && compressed_block_size_shift_ == 0) {
        return fail_io("compression not configured for this filesystem");
    }
    KUV_TRY_VOID(acquire_lock(STREAMS_STREAM_ID, true, true));
    HeldStreamLock table_lock(*this, STREAMS_STREAM_ID, true);
    std::lock_guard streams_lk(core_->streams_mutex);
    std::lock_guard head_lk(core_->free_head_mutex);
    StreamDescriptor& streams = core_->streams_descriptor;

    if (core_->descriptor_free_head == FREE_LIST_END) KUV_TRY_VOID(bulk_extend_free_list(streams));

    const StreamId id = core_->descriptor_free_head;
    KUV_TRY(StreamDescriptor slot, read_slot(streams, id));
    // A head that names an active slot is damage: taking it would overwrite a
    // live stream's descriptor.
    if (!slot.is_free()) return fail_io(format("descriptor free list corrupt: slot {} is not free", id));
    core_->descriptor_free_head = slot.free_link();
    KUV_TRY_VOID(write_head(streams, slot.free_link()));

    const auto fresh = encode_descriptor(StreamDescriptor{0, 0, 0, static_cast<std::uint8_t>(compressed ? 1 : 0)});
    KUV_TRY_VOID(write_table(streams, descriptor_offset(id), std::span<const std::byte>(fresh)));
    KUV_TRY_VOID(persist_l3_header(streams));
    return id;
}

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::delete_stream(StreamId id) const {
    blocks_.clear_thread_cache();
    auto has_holder = [&] {
        std::lock_guard lk(core_->state_mutex);
        return core_->state.locks.contains(id);
    };
    // The refusal is known by its kind: no other failure of this call is a
    // LockConflict, and it comes before anything is read or changed.
    auto open_conflict = [&] {
        return fail(KuvError::Kind::LockConflict, format("cannot delete open stream {}", id));
    };
    if (has_holder()) return open_conflict();
    KUV_TRY_VOID(acquire_lock(STREAMS_STREAM_ID, true, true));
    HeldStreamLock table_lock(*this, STREAMS_STREAM_ID, true);
    // An open that took the stream's lock while this call waited is seen here;
    // a later one finds the slot free.
    if (id != STREAMS_STREAM_ID && has_holder()) return open_conflict();

    std::lock_guard streams_lk(core_->streams_mutex);
    StreamDescriptor& streams = core_->streams_descriptor;
    KUV_TRY(StreamDescriptor d, read_slot(streams, id));
    if (d.is_free()) return fail(KuvError::Kind::NotFound, format("stream {}", id));

    // Collect the pyramid first, without changing anything: a failure here
    // leaves the stream as it was. Once the slot is free, the collected blocks
    // are freed; a failure from then on can only leak them.
    std::vector<BlockNum> doomed;
    const std::uint64_t extent = std::max(d.size, d.reserved);
    if (d.top_block != 0 && extent != 0) {
        const std::uint32_t depth = pyramid_depth(data_blocks_needed(extent, unit_of(d)), block_size_ / 4);
        if (d.is_compressed()) {
            KUV_TRY_VOID(collect_tree_blocks_for_dealloc(blocks_, d.top_block, depth, doomed, CompressedOps{}));
        } else {
            KUV_TRY_VOID(collect_tree_blocks_for_dealloc(blocks_, d.top_block, depth, doomed, PlainOps{}));
        }
    }

    std::lock_guard head_lk(core_->free_head_mutex);
    const auto freed = encode_descriptor(free_descriptor(core_->descriptor_free_head));
    KUV_TRY_VOID(write_table(streams, descriptor_offset(id), std::span<const std::byte>(freed)));
    core_->descriptor_free_head = id;
    KUV_TRY_VOID(write_head(streams, id));
    if (!doomed.empty()) KUV_TRY_VOID(blocks_.deallocate_blocks(doomed));
    return persist_l3_header(streams);
}

// ---------------------------------------------------------------------------
// Handles

template <BlockLayer B>
Result<BlockStreamHandle> StreamsFromBlocks<B>::open_stream_inner(StreamId id, OpenMode mode, bool blocking) const {
    if (id == STREAMS_STREAM_ID) return fail(KuvError::Kind::InvalidPath, "cannot open Streams stream directly");
    // This thread reads index blocks afresh after every open.
    blocks_.clear_thread_cache();
    const bool exclusive = mode == OpenMode::Write;
    KUV_TRY_VOID(acquire_lock(id, exclusive, blocking));
    HeldStreamLock stream_lock(*this, id, exclusive);

    Result<StreamDescriptor> read = [&]() -> Result<StreamDescriptor> {
        // Always waits: create, delete and Write closes hold it only briefly.
        KUV_TRY_VOID(acquire_lock(STREAMS_STREAM_ID, false, true));
        HeldStreamLock table_lock(*this, STREAMS_STREAM_ID, false);
        std::lock_guard streams_lk(core_->streams_mutex);
        return read_slot(core_->streams_descriptor, id);
    }();
    if (!read) return std::unexpected(std::move(read).error());
    const StreamDescriptor d = *read;
    if (d.is_free()) return fail(KuvError::Kind::NotFound, format("stream {}", id));
    KUV_TRY_VOID(check_descriptor_consistent(d, unit_of(d)));

    std::lock_guard lk(core_->state_mutex);
    const BlockStreamHandle handle{core_->state.next_handle};
    ++core_->state.next_handle;
    core_->state.handles.emplace(handle.value(), std::make_shared<BlockStreamEntry>(id, d, mode));
    // The handle owns the stream lock from here on.
    stream_lock.dismiss();
    return handle;
}

template <BlockLayer B>
Result<BlockStreamHandle> StreamsFromBlocks<B>::open_stream(StreamId id, OpenMode mode) const {
    return open_stream_inner(id, mode, false);
}

template <BlockLayer B>
Result<BlockStreamHandle> StreamsFromBlocks<B>::open_stream_blocking(StreamId id, OpenMode mode) const {
    return open_stream_inner(id, mode, true);
}

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::close_stream(BlockStreamHandle handle) const {
    std::shared_ptr<BlockStreamEntry> entry;
    {
        std::lock_guard lk(core_->state_mutex);
        auto it = core_->state.handles.find(handle.value());
        if (it == core_->state.handles.end() || it->second->closing) {
            return fail(KuvError::Kind::NotFound, "invalid stream handle");
        }
        it->second->closing = true;
        entry = it->second;
    }
    StreamDescriptor last;
    {
        // Wait for the operations already running on this handle; whatever
        // they stored back is what the close writes.
        std::unique_lock op(entry->op_lock);
        std::lock_guard lk(core_->state_mutex);
        core_->state.handles.erase(handle.value());
        entry->removed = true;
        last = entry->descriptor;
    }
    const bool exclusive = entry->mode == OpenMode::Write;
    HeldStreamLock stream_lock(*this, entry->stream_id, exclusive);
    if (exclusive) return write_back_descriptor(entry->stream_id, last);
    return {};
}

// Also called by a truncation before it frees blocks that the descriptor in
// the table may still name, so that neither a failed close nor a process that
// ends before the close leaves the table naming freed blocks.
template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::write_back_descriptor(StreamId id, const StreamDescriptor& d) const {
    KUV_TRY_VOID(acquire_lock(STREAMS_STREAM_ID, true, true));
    HeldStreamLock table_lock(*this, STREAMS_STREAM_ID, true);
    std::lock_guard streams_lk(core_->streams_mutex);
    StreamDescriptor& streams = core_->streams_descriptor;
    const auto bytes = encode_descriptor(d);
    KUV_TRY_VOID(write_table(streams, descriptor_offset(id), std::span<const std::byte>(bytes)));
    return persist_l3_header(streams);
}

template <BlockLayer B>
Result<std::shared_ptr<BlockStreamEntry>> StreamsFromBlocks<B>::find_entry(const BlockStreamHandle& handle,
                                                                          bool for_write) const {
    std::lock_guard lk(core_->state_mutex);
    auto it = core_->state.handles.find(handle.value());
    if (it == core_->state.handles.end() || it->second->closing) {
        return fail(KuvError::Kind::NotFound, "invalid stream handle");
    }
    if (for_write && it->second->mode != OpenMode::Write) {
        return fail(KuvError::Kind::LockConflict, "stream is not opened for writing");
    }
    return it->second;
}

template <BlockLayer B>
template <class T, class Work>
Result<T> StreamsFromBlocks<B>::read_frame(const BlockStreamHandle& handle, Work&& work) const {
    BlockStreamEntry* entry = nullptr;
    std::shared_ptr<BlockStreamEntry> waiting;
    StreamDescriptor copy;
    {
        std::lock_guard lk(core_->state_mutex);
        auto it = core_->state.handles.find(handle.value());
        if (it == core_->state.handles.end() || it->second->closing) {
            return fail(KuvError::Kind::NotFound, "invalid stream handle");
        }
        // Usually nothing else runs on this handle and the operation lock is
        // free: take it here without waiting. Holding it keeps a close from
        // removing the entry, so the plain pointer stays valid.
        if (it->second->op_lock.try_lock_shared()) {
            entry = it->second.get();
            copy = entry->descriptor;
        } else {
            waiting = it->second;
        }
    }
    if (entry == nullptr) {
        // A write or a close holds it: wait outside the state mutex.
        waiting->op_lock.lock_shared();
        entry = waiting.get();
        std::lock_guard lk(core_->state_mutex);
        if (entry->removed) {
            entry->op_lock.unlock_shared();
            return fail(KuvError::Kind::NotFound, "invalid stream handle");
        }
        copy = entry->descriptor;
    }
    std::shared_lock op(entry->op_lock, std::adopt_lock);
    return work(std::as_const(copy));
}

template <BlockLayer B>
Result<typename StreamsFromBlocks<B>::WriteAccess> StreamsFromBlocks<B>::begin_write(
    const BlockStreamHandle& handle) const {
    KUV_TRY(std::shared_ptr<BlockStreamEntry> entry, find_entry(handle, true));
    WriteAccess access{entry, std::unique_lock(entry->op_lock), {}};
    std::lock_guard lk(core_->state_mutex);
    if (entry->removed) return fail(KuvError::Kind::NotFound, "invalid stream handle");
    access.copy = entry->descriptor;
    return access;
}

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::store_back(const WriteAccess& access, const StreamDescriptor& d) const {
    std::lock_guard lk(core_->state_mutex);
    if (access.entry->removed) return fail(KuvError::Kind::NotFound, "invalid stream handle");
    access.entry->descriptor = d;
    return {};
}

template <BlockLayer B>
template <class T, class Work>
Result<T> StreamsFromBlocks<B>::write_frame(const BlockStreamHandle& handle, Work&& work) const {
    KUV_TRY(WriteAccess access, begin_write(handle));
    // On failure the entry keeps its previous working descriptor.
    Result<T> result = work(access.copy);
    if (!result) return result;
    KUV_TRY_VOID(store_back(access, access.copy));
    return result;
}

template <BlockLayer B>
Result<std::size_t> StreamsFromBlocks<B>::read(const BlockStreamHandle& handle, std::uint64_t offset,
                                               std::span<std::byte> buf) const {
    return read_frame<std::size_t>(handle, [&](const StreamDescriptor& d) -> Result<std::size_t> {
        Result<std::uint64_t> got = [&]() -> Result<std::uint64_t> {
            if (!d.is_compressed()) return pyramid_read(blocks_, d, offset, buf, block_size_, BlockCacheKind::PerThread);
            KUV_TRY(std::uint64_t cblock, cblock_size());
            return compressed_read(blocks_, d, offset, buf, cblock);
        }();
        if (!got) return std::unexpected(std::move(got).error());
        return static_cast<std::size_t>(*got);
    });
}

template <BlockLayer B>
Result<std::size_t> StreamsFromBlocks<B>::write(const BlockStreamHandle& handle, std::uint64_t offset,
                                                std::span<const std::byte> data) const {
    return write_frame<std::size_t>(handle, [&](StreamDescriptor& d) -> Result<std::size_t> {
        Result<std::uint64_t> put = [&]() -> Result<std::uint64_t> {
            if (!d.is_compressed()) {
                return pyramid_write(blocks_, d, offset, data, block_size_, BlockCacheKind::PerThread);
            }
            KUV_TRY(std::uint64_t cblock, cblock_size());
            return compressed_write(blocks_, d, offset, data, cblock);
        }();
        if (!put) return std::unexpected(std::move(put).error());
        return static_cast<std::size_t>(*put);
    });
}

template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::reserve(const BlockStreamHandle& handle, std::uint64_t n) const {
    return write_frame<void>(handle, [&](StreamDescriptor& d) -> Result<void> {
        if (!d.is_compressed()) {
            return pyramid_reserve(blocks_, d, n, block_size_, block_size_, BlockCacheKind::PerThread, PlainOps{});
        }
        KUV_TRY(std::uint64_t cblock, cblock_size());
        return compressed_reserve(blocks_, d, n, cblock);
    });
}

// The frame of write, with two steps more: the new descriptor is stored
// before the roots or the whole pyramid that it no longer names are freed,
// and written through to the table first, since the table's descriptor may
// still name them. Once stored, the handle keeps the new descriptor even if
// that write or a free fails: the old one names blocks that may be free.
template <BlockLayer B>
Result<void> StreamsFromBlocks<B>::truncate(const BlockStreamHandle& handle, std::uint64_t new_length) const {
    KUV_TRY(WriteAccess access, begin_write(handle));
    const StreamDescriptor& d = access.copy;
    Result<TruncatePlan> planned = [&]() -> Result<TruncatePlan> {
        if (!d.is_compressed()) return truncate_pyramid(blocks_, d, new_length, block_size_, PlainOps{});
        KUV_TRY(std::uint64_t cblock, cblock_size());
        return truncate_pyramid(blocks_, d, new_length, cblock, CompressedOps{});
    }();
    if (!planned) return std::unexpected(std::move(planned).error());
    TruncatePlan& plan = *planned;
    // A handle closed meanwhile frees nothing more: those blocks leak.
    KUV_TRY_VOID(store_back(access, plan.result));
    if (!plan.frees_after_store()) return {};
    KUV_TRY_VOID(write_back_descriptor(access.entry->stream_id, plan.result));
    return free_after_truncation(blocks_, plan);
}

template <BlockLayer B>
template <class Field>
auto StreamsFromBlocks<B>::working_field(const BlockStreamHandle& handle, Field&& field) const
    -> Result<decltype(field(std::declval<const StreamDescriptor&>()))> {
    std::lock_guard lk(core_->state_mutex);
    auto it = core_->state.handles.find(handle.value());
    if (it == core_->state.handles.end() || it->second->closing) {
        return fail(KuvError::Kind::NotFound, "invalid stream handle");
    }
    return field(std::as_const(it->second->descriptor));
}

template <BlockLayer B>
Result<StreamDescriptor> StreamsFromBlocks<B>::working_descriptor(const BlockStreamHandle& handle) const {
    return working_field(handle, [](const StreamDescriptor& d) { return d; });
}

template <BlockLayer B>
Result<std::uint64_t> StreamsFromBlocks<B>::stream_length(const BlockStreamHandle& handle) const {
    return working_field(handle, [](const StreamDescriptor& d) { return d.size; });
}

template <BlockLayer B>
Result<std::uint64_t> StreamsFromBlocks<B>::stream_reserved(const BlockStreamHandle& handle) const {
    return working_field(handle, [](const StreamDescriptor& d) { return d.reserved; });
}

template <BlockLayer B>
Result<bool> StreamsFromBlocks<B>::is_stream_compressed(const BlockStreamHandle& handle) const {
    return working_field(handle, [](const StreamDescriptor& d) { return d.is_compressed(); });
}

// ---------------------------------------------------------------------------
// Verification

template <BlockLayer B>
template <class Visit>
void StreamsFromBlocks<B>::scan_table(const StreamDescriptor& streams, std::uint64_t slots, Visit&& visit) const {
    const std::uint64_t window = std::min(verify_window_slots(block_size_), slots);
    // Every byte of a window is read before it is parsed: not zeroed first.
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(DESCRIPTOR_SIZE * window));
    for (std::uint64_t first = 0; first < slots; first += window) {
        const std::uint64_t count = std::min(window, slots - first);
        const std::span<std::byte> bytes(buffer.get(), static_cast<std::size_t>(DESCRIPTOR_SIZE * count));
        if (read_table_exact(streams, descriptor_offset(first), bytes)) {
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::span<const std::byte, DESCRIPTOR_SIZE> slot(bytes.data() + DESCRIPTOR_SIZE * i,
                                                                      DESCRIPTOR_SIZE);
                visit(static_cast<StreamId>(first + i), Result<StreamDescriptor>(decode_descriptor(slot)));
            }
        } else {
            for (std::uint64_t i = 0; i < count; ++i) {
                const auto id = static_cast<StreamId>(first + i);
                visit(id, read_slot(streams, id));
            }
        }
    }
}

template <BlockLayer B>
Result<std::vector<std::string>> StreamsFromBlocks<B>::verify(std::span<const StreamId> claimed) const {
    const StreamDescriptor streams = streams_descriptor();
    const std::uint64_t total = blocks_.total_blocks();
    const std::uint64_t fanout = block_size_ / 4;
    std::vector<std::string> problems;
    std::vector<BlockNum> used;
    // Each index block and redirector is read at most once in the whole call.
    BlockSet walked(total, total);

    // Whether a stream's pyramid can be walked (its depth if so): not from
    // block 0, which is the superblock, nor with more units than the
    // container has blocks, which only a damaged descriptor can claim.
    auto walkable = [&](std::string_view label, const StreamDescriptor& d,
                        std::uint64_t units) -> std::optional<std::uint32_t> {
        if (d.top_block == 0) {
            problems.push_back(format("L3: stream {}: top_block is 0 but size is {} and reserved is {}", label, d.size,
                                      d.reserved));
            return std::nullopt;
        }
        if (units >= total) {
            problems.push_back(
                format("L3: stream {}: {} units exceed the {} blocks of the container", label, units, total));
            return std::nullopt;
        }
        return pyramid_depth(units, fanout);
    };
    // A reservation covers whole units and never less than the stream's bytes.
    auto check_reserved = [&](const auto& label, const StreamDescriptor& d, std::uint64_t unit) {
        if (d.reserved < d.size) {
            problems.push_back(format("L3: stream {}: reserved ({}) < size ({}) — invariant violation", label,
                                      d.reserved, d.size));
        }
        if (div_mod(d.reserved, unit).rem != 0) {
            problems.push_back(format("L3: stream {}: reserved ({}) is not a whole number of {}-byte units — "
                                      "invariant violation",
                                      label, d.reserved, unit));
        }
    };

    // The Streams stream's pyramid has the depth of its unit count, as for
    // every other stream: a table extension whose slot write failed leaves
    // the tree grown (reserved) while size stays. Its slots are those of size.
    std::uint64_t slots = num_slots(streams.size);
    const std::string_view streams_label = "Streams-stream";
    check_reserved(streams_label, streams, block_size_);
    if (const std::uint64_t extent = std::max(streams.size, streams.reserved); extent != 0) {
        const std::uint64_t units = data_blocks_needed(extent, block_size_);
        if (const auto depth = walkable(streams_label, streams, units)) {
            CollectContext context{used, problems, streams_label, walked, total, units};
            collect_tree_blocks(blocks_, streams.top_block, *depth, context, BlockCacheKind::Shared, PlainOps{});
        } else if (streams.top_block != 0) {
            slots = 0;  // a table that large is damage, not a table to read
        }
    }

    // What the first pass learnt of each slot. A slot stays Unread when its
    // descriptor could not be read; the later steps read it again.
    enum class Seen : std::uint8_t { Unread, Active, Free };
    std::vector<Seen> seen(slots, Seen::Unread);
    std::vector<StreamId> links(slots, FREE_LIST_END);  // of Free slots
    std::uint64_t active_count = 0;
    std::uint64_t free_count = 0;

    scan_table(streams, slots, [&](StreamId id, const Result<StreamDescriptor>& read) {
        if (!read) {
            problems.push_back(format("L3: error reading descriptor for stream {}: {}", id, read.error()));
            return;
        }
        const StreamDescriptor& d = *read;
        if (d.is_free()) {
            seen[id] = Seen::Free;
            links[id] = d.free_link();
            return;
        }
        seen[id] = Seen::Active;
        ++active_count;
        if (d.top_block != 0 && d.size == 0 && d.reserved == 0) {
            problems.push_back(format("L3: stream {}: size is 0 but top_block is {} (expected 0)", id, d.top_block));
        }
        const std::uint64_t unit = unit_of(d);
        check_reserved(id, d, unit);
        const std::uint64_t extent = std::max(d.size, d.reserved);
        if (extent == 0) return;
        const std::string label = format("{}", id);
        const std::uint64_t units = data_blocks_needed(extent, unit);
        const auto depth = walkable(label, d, units);
        if (!depth) return;
        CollectContext context{used, problems, label, walked, total, units};
        if (d.is_compressed()) {
            collect_tree_blocks(blocks_, d.top_block, *depth, context, BlockCacheKind::PerThread, CompressedOps{});
        } else {
            collect_tree_blocks(blocks_, d.top_block, *depth, context, BlockCacheKind::PerThread, PlainOps{});
        }
    });

    const std::unordered_set<StreamId> claimed_set(claimed.begin(), claimed.end());
    for (const StreamId id : claimed) {
        if (id >= slots || seen[id] != Seen::Active) {
            problems.push_back(format("L3: stream {} claimed by L4 but not found in stream descriptors", id));
        }
    }
    for (std::uint64_t i = 0; i < slots; ++i) {
        if (seen[i] == Seen::Active && !claimed_set.contains(static_cast<StreamId>(i))) {
            problems.push_back(format(
                "L3: stream {} exists in stream descriptors but is not claimed by L4 (orphaned stream)", i));
        }
    }
    // A second look at the slots that were not active: those read free are
    // known from the first pass; the others are read again, and a failed
    // read here counts the slot as neither active nor free, without a
    // problem of its own.
    for (std::uint64_t i = 0; i < slots; ++i) {
        if (seen[i] == Seen::Unread) {
            const Result<StreamDescriptor> read = read_slot(streams, static_cast<StreamId>(i));
            if (read && read->is_free()) {
                seen[i] = Seen::Free;
                links[i] = read->free_link();
            }
        }
        if (seen[i] == Seen::Free) ++free_count;
    }

    // The descriptor free list, followed through what the passes read; only
    // a slot neither pass could place is read again here.
    std::vector<bool> listed(slots);
    if (streams.size >= FREE_HEAD_SIZE) {
        std::array<std::byte, FREE_HEAD_SIZE> head;
        if (read_table_exact(streams, FREE_HEAD_OFFSET, std::span<std::byte>(head))) {
            StreamId cur = load_u32(head.data());
            while (cur != FREE_LIST_END) {
                if (cur >= slots) {
                    problems.push_back(format("L3: free-list entry {} is out of range (num_slots={})", cur, slots));
                    break;
                }
                if (listed[cur]) {
                    problems.push_back(format("L3: free-list cycle detected at slot {}", cur));
                    break;
                }
                listed[cur] = true;
                bool is_free = seen[cur] == Seen::Free;
                StreamId next = links[cur];
                if (seen[cur] == Seen::Unread) {
                    const Result<StreamDescriptor> read = read_slot(streams, cur);
                    if (!read) {
                        problems.push_back(format("L3: error reading free-list entry {}: {}", cur, read.error()));
                        break;
                    }
                    is_free = read->is_free();
                    next = read->free_link();
                }
                if (!is_free) {
                    problems.push_back(
                        format("L3: slot {} is on free list but top_block is not FREE_DESCRIPTOR_MARKER", cur));
                    break;
                }
                cur = next;
            }
        }
    }
    for (std::uint64_t i = 0; i < slots; ++i) {
        if (seen[i] == Seen::Free && !listed[i]) {
            problems.push_back(format("L3: slot {} is marked free but not reachable from free list", i));
        }
    }
    for (std::uint64_t i = 0; i < slots; ++i) {
        if (listed[i] && seen[i] != Seen::Free) {
            problems.push_back(format("L3: slot {} is on free list but not marked free in descriptor", i));
        }
    }
    if (slots != active_count + free_count) {
        problems.push_back(format("L3: active ({}) + free ({}) = {} but num_slots = {}", active_count, free_count,
                                  active_count + free_count, slots));
    }

    KUV_TRY(std::vector<std::string> below, blocks_.verify(std::span<const BlockNum>(used)));
    problems.insert(problems.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    return problems;
}

}  // namespace vadoze
