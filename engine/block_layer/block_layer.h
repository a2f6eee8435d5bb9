// BlockLayer: what the stream layer needs from a block store, and the types
// the block layer shares with it.
//
// A block store is one container file cut into equal blocks of
// 2^block_size_shift bytes, numbered from 0 (block 0 is the superblock and is
// never handed out). It offers: creation and opening (plain, or encrypted
// under a password), single-block reads and writes through a cache the
// caller picks, runs of consecutive blocks moved straight to and from the
// file, allocation and freeing of block numbers, the admin slots of block 0
// in which the upper layers keep their headers, and a consistency check of
// its own block accounting.
//
// Thread safety: every operation except the two factories is const and may
// be called from any number of threads at once on one object. The block
// layer does not order concurrent accesses to one block: the caller never
// writes a block while another thread reads or writes it, and never frees a
// block while using it. Caches stay coherent across threads: once a block has
// been written through write_block, handed out or freed, no thread's cache
// serves an older image of it. Objects are move-only values owned by the
// layer above.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/created.h"
#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze {

// The cache one read_block or write_block call goes through.
enum class BlockCacheKind : std::uint8_t {
    Uncached = 0,   // none: the call neither consults nor fills a cache
    PerThread = 1,  // the calling thread's own cache of this object
    Shared = 2,     // the object's one shared cache
};

// The password of create and open: absent means no password; an empty span is
// a password like any other (it makes an encrypted container).
using Password = std::optional<std::span<const std::byte>>;

// Block sizes a store may have: 2^9 (room for the superblock) up to 2^24 (the
// largest unit the cipher transforms, and a block still read in one call).
inline constexpr std::uint8_t MIN_BLOCK_SIZE_SHIFT = 9;
inline constexpr std::uint8_t MAX_BLOCK_SIZE_SHIFT = 24;

// Operations (every fallible one returns its value or a KuvError):
//
//   create(path, block_size_shift, admin_slot_sizes, password) -> store
//       admin_slot_sizes lists the payload sizes of the admin slots, front
//       first; slot i gets the i-th size. Fails with AlreadyExists when the
//       path exists. The Created result tells whether the call made the
//       file: refusals and key derivation come before the file layer's
//       create, whose answer passes through; a failure after it leaves the
//       file made.
//   open(path, mode, password) -> store
//       EncryptionRequired without a password on an encrypted store,
//       WrongPassword with a wrong one, Io with a password on a plain store.
//   block_size_shift()  the stored shift; the block size is 1 << shift
//   is_encrypted()      whether blocks are encrypted
//   total_blocks()      blocks the container holds, block 0 included; read
//                       without any lock (a value of a moment, exact when no
//                       allocation runs beside the caller)
//   container_size()    total_blocks() × block size: the bytes of all blocks
//
//   read_block(block, offset, buf, kind) -> buf.size()
//       bytes [offset, offset + buf.size()) of one block; refuses SENTINEL and
//       a range past the block's end. Reading past the end of the file yields
//       zeros.
//   write_block(block, offset, bytes, kind) -> bytes.size()
//       replaces bytes of one block; refuses a range past the block's end,
//       block 0 and blocks not below total_blocks().
//   read_contiguous_blocks(first, offset, buf) -> count
//       buf.size() bytes starting `offset` bytes into block `first` (offset
//       may exceed the block size), across the following blocks, with one
//       file transfer; never through a cache. A plain store returns fewer
//       than buf.size() only at the end of the file.
//   write_contiguous_blocks(first, offset, bytes) -> bytes.size()
//       the same range written; never through a cache; refuses a range that
//       touches block 0 or a block not below total_blocks().
//   clear_thread_cache()  empties the calling thread's cache, if it has one
//
//   allocate_blocks(count) -> count distinct block numbers: reused free
//       blocks ascending (zero-filled), then blocks appended to the file
//       ascending (not written: an encrypted store's appended blocks read as
//       noise until written).
//   deallocate_block(block), deallocate_blocks(list)
//       return blocks to the free list; the list is sorted in place. Block 0
//       and blocks not below total_blocks() are refused; a block repeated in
//       the list is freed once.
//
//   read_admin_slot(index) -> the slot's payload
//   write_admin_slot(index, bytes)  bytes must be exactly the slot's size
//
//   verify(claimed) -> problem texts ("L1: " ones first, then "L2: " ones)
//       claimed lists every block the caller uses (a block used twice is
//       listed twice); empty when the store is consistent.
template <class B>
concept BlockLayer = std::move_constructible<B> &&
    requires(const B& b, std::string_view path, std::uint8_t shift, std::deque<std::uint16_t> slot_sizes,
             Password password, OpenMode mode, BlockNum block, std::uint64_t offset, std::span<std::byte> out,
             std::span<const std::byte> in, BlockCacheKind kind, std::uint32_t count, std::span<BlockNum> list,
             std::uint8_t index, std::span<const BlockNum> claimed) {
        { B::create(path, shift, std::move(slot_sizes), password) } -> std::same_as<Created<B>>;
        { B::open(path, mode, password) } -> std::same_as<Result<B>>;
        { b.block_size_shift() } -> std::same_as<std::uint8_t>;
        { b.is_encrypted() } -> std::same_as<bool>;
        { b.total_blocks() } -> std::same_as<std::uint64_t>;
        { b.container_size() } -> std::same_as<std::uint64_t>;
        { b.read_block(block, offset, out, kind) } -> std::same_as<Result<std::uint64_t>>;
        { b.write_block(block, offset, in, kind) } -> std::same_as<Result<std::uint64_t>>;
        { b.read_contiguous_blocks(block, offset, out) } -> std::same_as<Result<std::uint64_t>>;
        { b.write_contiguous_blocks(block, offset, in) } -> std::same_as<Result<std::uint64_t>>;
        { b.clear_thread_cache() } -> std::same_as<void>;
        { b.allocate_blocks(count) } -> std::same_as<Result<std::vector<BlockNum>>>;
        { b.deallocate_block(block) } -> std::same_as<Result<void>>;
        { b.deallocate_blocks(list) } -> std::same_as<Result<void>>;
        { b.read_admin_slot(index) } -> std::same_as<Result<std::vector<std::byte>>>;
        { b.write_admin_slot(index, in) } -> std::same_as<Result<void>>;
        { b.verify(claimed) } -> std::same_as<Result<std::vector<std::string>>>;
    };

}  // namespace vadoze
