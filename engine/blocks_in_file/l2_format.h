// The on-disk records of the block layer: the layer-2 header, block 0 (the
// superblock with its admin-slot registry) and the trunk blocks of the free
// list, with their encoders and decoders.
//
// All integers are little-endian, records are packed. Pure functions and
// constants: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "block_layer/block_layer.h"
#include "file_layer/file_layer.h"
#include "kuv/endian.h"
#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze::l2 {

// ---- layer-2 header, right after the 12-byte layer-1 header ----
//   file offset  size  field
//            12     1  block_size_shift   the block size is 2^shift bytes
//            13     1  encrypted          1: encrypted; any other value: plain
//            14   129  EncryptionConfig   only when encrypted is 1
inline constexpr std::uint64_t HEADER_OFFSET = L1_HEADER_SIZE;
inline constexpr std::size_t HEADER_SIZE = 2;
inline constexpr std::size_t HEADER_SHIFT = 0;      // within the header
inline constexpr std::size_t HEADER_ENCRYPTED = 1;  // within the header
inline constexpr std::uint8_t ENCRYPTED_FLAG = 1;
inline constexpr std::uint64_t CONFIG_OFFSET = HEADER_OFFSET + HEADER_SIZE;
// Where block 0 starts (the layer-1 data_offset).
inline constexpr std::uint64_t PLAIN_DATA_OFFSET = 14;
inline constexpr std::uint64_t ENCRYPTED_DATA_OFFSET = 143;

// ---- block 0, the superblock (plaintext image; encrypted as block 0) ----
//   block offset  size  field
//              0     4  magic            "blk0"
//              4     1  version          1
//              5     4  free_list_head   u32 first trunk of the free list, or SENTINEL
//              9     1  slot_count       admin-slot records that follow
//             10   ...  slot records     each: u16 payload length, then the payload
//            ...  rest  zero
inline constexpr std::string_view BLOCK0_MAGIC = "blk0";
inline constexpr std::uint8_t BLOCK0_VERSION = 1;
inline constexpr std::size_t BLOCK0_VERSION_OFFSET = 4;
inline constexpr std::size_t BLOCK0_FREE_LIST_HEAD_OFFSET = 5;
inline constexpr std::size_t BLOCK0_SLOT_COUNT_OFFSET = 9;
inline constexpr std::size_t BLOCK0_FIXED_SIZE = 10;
inline constexpr std::size_t SLOT_LENGTH_SIZE = 2;
inline constexpr std::size_t MAX_ADMIN_SLOTS = 255;

// One admin slot: where its payload lies in block 0, and its length.
struct Block0SlotInfo {
    std::size_t offset;
    std::uint16_t len;
    bool operator==(const Block0SlotInfo&) const = default;
};

struct ParsedBlock0 {
    BlockNum free_list_head;
    std::vector<Block0SlotInfo> slots;
};

// Checks the magic and version and reads the registry; free_list_head is
// taken as stored. Every failure is Io.
Result<ParsedBlock0> parse_block0(std::span<const std::byte> image);

// Whether the admin slots fit in block 0 of this block size: at most 255 of
// them, and 10 + the sum of (2 + size) bytes. Io with the refusal otherwise.
Result<void> check_admin_slots(std::span<const std::uint16_t> sizes, std::uint64_t block_size);

// A fresh block-0 image of block_size bytes: empty free list, one record per
// size with a zero payload. `slots` receives the registry. The sizes must
// have passed check_admin_slots.
std::vector<std::byte> build_block0(std::uint64_t block_size, std::span<const std::uint16_t> sizes,
                                    std::vector<Block0SlotInfo>& slots);

inline void set_free_list_head(std::span<std::byte> block0, BlockNum head) noexcept {
    store_u32(block0.data() + BLOCK0_FREE_LIST_HEAD_OFFSET, head);
}

// ---- trunk block of the free list (one whole block) ----
//   block offset  size  field
//              0     4  next_trunk        u32 next trunk, SENTINEL ends the chain
//      4 + 8 × i     4  start of slot i   u32 first free block; SENTINEL: slot empty
//      8 + 8 × i     4  count of slot i   u32 consecutive free blocks from start
//      4 + 8 × n  rest  spare             zero when made; never read
// with n = (block size − 4) / 8 slots (511 for 4096-byte blocks).
inline constexpr std::size_t TRUNK_NEXT_OFFSET = 0;
inline constexpr std::size_t TRUNK_SLOTS_OFFSET = 4;
inline constexpr std::size_t TRUNK_SLOT_SIZE = 8;

constexpr std::size_t trunk_slot_count(std::uint64_t block_size) noexcept {
    return static_cast<std::size_t>((block_size - TRUNK_SLOTS_OFFSET) / TRUNK_SLOT_SIZE);
}

// A run of free blocks; an empty slot has start SENTINEL.
struct Extent {
    BlockNum start;
    std::uint32_t count;
    bool operator==(const Extent&) const = default;
};
inline constexpr Extent EMPTY_EXTENT{SENTINEL, 0};

inline BlockNum trunk_next(std::span<const std::byte> trunk) noexcept {
    return load_u32(trunk.data() + TRUNK_NEXT_OFFSET);
}
inline Extent trunk_slot(std::span<const std::byte> trunk, std::size_t i) noexcept {
    const std::byte* p = trunk.data() + TRUNK_SLOTS_OFFSET + TRUNK_SLOT_SIZE * i;
    return Extent{load_u32(p), load_u32(p + 4)};
}
inline void set_trunk_slot(std::span<std::byte> trunk, std::size_t i, Extent e) noexcept {
    std::byte* p = trunk.data() + TRUNK_SLOTS_OFFSET + TRUNK_SLOT_SIZE * i;
    store_u32(p, e.start);
    store_u32(p + 4, e.count);
}

// A zero-filled block with next_trunk = next and every slot {SENTINEL, 0}.
std::vector<std::byte> init_trunk_block(std::uint8_t block_size_shift, BlockNum next);

}  // namespace vadoze::l2
