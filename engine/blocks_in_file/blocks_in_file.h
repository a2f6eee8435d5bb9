// BlocksInFile<F, CACHE_BUDGET>: the block layer over one layer-1 file F.
//
// The file holds, after the 12-byte layer-1 header, the layer-2 header (block
// size shift, encrypted flag, encryption config) and then blocks of
// 2^block_size_shift bytes from data_offset on. Block 0 (the superblock)
// holds the free-list head and the admin slots of the upper layers; the free
// blocks are recorded in a chain of trunk blocks (l2_format.h). An encrypted
// store encrypts every block, block 0 included, with AES-256-XTS under a
// master key unlocked by the password at opening.
//
// Single blocks go through a cache the caller picks: the calling thread's own
// cache, the shared cache, or none. Each holds at most CACHE_BUDGET bytes of
// plaintext images (at most 4096 of them, at least one). Runs of consecutive
// blocks move with one layer-1 transfer each way (encrypted runs above 64 MiB
// window by window) and never through a cache. Caches stay coherent across
// threads: after a write_block, a hand-out or a free of a block returns, no
// thread's cache serves an older image of it, and a cache fill that raced
// such a change is dropped instead of inserted.
//
// Thread safety: every operation but the factories is const and safe from
// any number of threads at once (see BlockLayer for what callers guarantee).
//
// Locks, outermost first (each held briefly):
//   state_mutex                 block 0, the free list and the block count;
//                               held across allocation, freeing and admin-slot
//                               writes, with layer-1 transfers inside it
//   the layer-1 file's mutex    innermost, taken by F per call
// and, never together with state_mutex nor across a transfer or cipher call:
//   the shared cache's mutex    alone
//   the registry mutex, then one thread cache's mutex
// Pool work (encrypting runs) takes no engine lock, so waiting on it while
// holding state_mutex is safe.
//
// The template bodies are in blocks_in_file_impl.h; the production stack
// (FileOnDisk, 2 MiB budget) is instantiated once, in blocks_in_file.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_layer/block_layer.h"
#include "blocks_in_file/l2_format.h"
#include "blocks_in_file/thread_caches.h"
#include "encryption/encryption.h"
#include "file_layer/file_layer.h"
#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze {

// The cache budget of the production stack, in bytes per cache.
inline constexpr std::size_t BLOCK_CACHE_BUDGET = 2097152;
// The most entries one block cache holds.
inline constexpr std::size_t MAX_CACHE_BLOCKS = 4096;
// Encrypted runs and the zero-fill of reused blocks are worked through in
// windows of at most this many bytes, bounding their extra memory.
inline constexpr std::uint64_t BLOCK_IO_WINDOW = std::uint64_t{64} << 20;

class BlocksInFileInspector;

template <FileLayer F, std::size_t CACHE_BUDGET = BLOCK_CACHE_BUDGET>
class BlocksInFile {
public:
    static Created<BlocksInFile> create(std::string_view path, std::uint8_t block_size_shift,
                                        std::deque<std::uint16_t> admin_slot_sizes, Password password);
    static Result<BlocksInFile> open(std::string_view path, OpenMode mode, Password password);

    std::uint8_t block_size_shift() const noexcept { return shift_; }
    bool is_encrypted() const noexcept { return cipher_.has_value(); }
    std::uint64_t total_blocks() const noexcept;
    std::uint64_t container_size() const noexcept { return total_blocks() << shift_; }

    Result<std::uint64_t> read_block(BlockNum block, std::uint64_t offset, std::span<std::byte> buf,
                                     BlockCacheKind kind) const;
    Result<std::uint64_t> write_block(BlockNum block, std::uint64_t offset, std::span<const std::byte> data,
                                      BlockCacheKind kind) const;
    Result<std::uint64_t> read_contiguous_blocks(BlockNum first, std::uint64_t offset, std::span<std::byte> buf) const;
    Result<std::uint64_t> write_contiguous_blocks(BlockNum first, std::uint64_t offset,
                                                  std::span<const std::byte> data) const;
    void clear_thread_cache() const;

    Result<std::vector<BlockNum>> allocate_blocks(std::uint32_t count) const;
    Result<void> deallocate_block(BlockNum block) const;
    Result<void> deallocate_blocks(std::span<BlockNum> blocks) const;

    Result<std::vector<std::byte>> read_admin_slot(std::uint8_t index) const;
    Result<void> write_admin_slot(std::uint8_t index, std::span<const std::byte> bytes) const;

    Result<std::vector<std::string>> verify(std::span<const BlockNum> claimed) const;

    BlocksInFile(BlocksInFile&&) noexcept = default;
    BlocksInFile& operator=(BlocksInFile&&) noexcept = default;
    BlocksInFile(const BlocksInFile&) = delete;
    BlocksInFile& operator=(const BlocksInFile&) = delete;
    ~BlocksInFile() = default;

private:
    friend class BlocksInFileInspector;
    using GuardedCache = blocks_detail::GuardedCache;
    using Image = LruCache::Image;

    // Cache fills compare one of these stamps, chosen by block number, before
    // and after their unlocked file read; every write_block, hand-out and free
    // bumps the stamp of its block first.
    static constexpr std::size_t FILL_STAMPS = 64;

    struct State {
        std::vector<std::byte> block0;  // plaintext image, one block
        std::uint64_t total_blocks;     // blocks in the file, block 0 included
        BlockNum free_list_head;        // equals the head stored in block0
    };

    // Everything that must not move when the object moves.
    struct Core {
        Core(State initial, std::size_t cache_capacity)
            : state(std::move(initial)),
              total_blocks_mirror(state.total_blocks),
              shared_cache(cache_capacity),
              thread_caches(blocks_detail::ThreadCacheRegistry::make(cache_capacity)) {}

        mutable std::mutex state_mutex;
        State state;  // guarded by state_mutex
        // state.total_blocks, stored after each change under state_mutex and
        // read by block I/O without it.
        std::atomic<std::uint64_t> total_blocks_mirror;
        GuardedCache shared_cache;
        std::shared_ptr<blocks_detail::ThreadCacheRegistry> thread_caches;
        std::array<std::atomic<std::uint64_t>, FILL_STAMPS> fill_stamps{};
    };

    BlocksInFile(F file, std::optional<XtsCipher> cipher, std::vector<l2::Block0SlotInfo> admin_slots,
                 std::uint8_t shift, State state);

    static std::size_t cache_capacity_for(std::uint8_t shift) noexcept;

    std::uint64_t base(std::uint64_t block) const noexcept { return data_offset_ + (block << shift_); }
    std::size_t slot_count() const noexcept { return l2::trunk_slot_count(block_size_); }

    // One layer-1 read repeated for the remainder until the buffer is full or
    // a read returns 0; the bytes it did not reach are zeroed. Returns the
    // count read.
    static Result<std::size_t> read_full(const F& file, std::uint64_t offset, std::span<std::byte> out);
    Result<std::size_t> read_full(std::uint64_t offset, std::span<std::byte> out) const {
        return read_full(file_, offset, out);
    }

    // Whole blocks without a cache: trunks and block 0.
    Result<Image> read_raw_block(BlockNum block) const;
    Result<void> write_raw_block(BlockNum block, std::span<const std::byte> image) const;
    Result<void> flush_block0(std::span<const std::byte> image) const;

    // The encrypted windows of the contiguous operations: a range starting
    // `offset` (< block size) bytes into block `first`, its covering blocks at
    // most BLOCK_IO_WINDOW bytes.
    Result<void> read_window(std::uint64_t first, std::uint64_t offset, std::span<std::byte> out) const;
    Result<void> write_window(std::uint64_t first, std::uint64_t offset, std::span<const std::byte> data) const;

    GuardedCache* cache_of(BlockCacheKind kind) const;
    std::atomic<std::uint64_t>& fill_stamp(BlockNum block) const noexcept {
        return core_->fill_stamps[block % FILL_STAMPS];
    }
    // Inserts the image, unless the block changed since `stamp` was taken.
    void insert_fill(GuardedCache& cache, BlockNum block, Image& image, std::uint64_t stamp) const;
    void cache_put(BlockNum block, Image image, BlockCacheKind kind) const;
    void keep_spare(GuardedCache& cache, Image& image) const;

    // Removes the (ascending) blocks from every cache except `keep`; bumps
    // their stamps first when asked.
    void evict(std::span<const BlockNum> blocks, const GuardedCache* keep, bool bump) const;
    void evict_from_all_caches(BlockNum block) const { evict(std::span<const BlockNum>(&block, 1), nullptr, true); }

    Result<void> check_trunk(BlockNum trunk, std::uint64_t total) const;

    F file_;
    std::optional<XtsCipher> cipher_;
    std::vector<l2::Block0SlotInfo> admin_slots_;  // fixed after create or open
    std::uint8_t shift_;
    std::uint64_t block_size_;
    std::uint64_t data_offset_;
    std::size_t cache_capacity_;
    std::unique_ptr<Core> core_;
};

}  // namespace vadoze
