// StreamDescriptor: the 21-byte record that describes one layer-3 stream, and
// the layout of the Streams stream, the descriptor table that holds them.
//
// A stream id is the index of the stream's slot in the table. Each slot is a
// StreamDescriptor; a free slot carries FREE_DESCRIPTOR_MARKER as its
// top_block and links to the next free slot through the low 32 bits of its
// size field, so the free slots form a stack whose head is the u32 at offset 0
// of the Streams stream.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kuv/endian.h"
#include "kuv/types.h"

namespace vadoze {

// Stream id: the index of the stream's descriptor slot.
using StreamId = std::uint32_t;

// The id that names the Streams stream itself; never a slot, never opened from above.
inline constexpr StreamId STREAMS_STREAM_ID = 0xFFFFFFFFu;

// top_block of a free slot.
inline constexpr BlockNum FREE_DESCRIPTOR_MARKER = 0xFFFFFFFFu;

// End of the descriptor free list (as a head or as a free slot's link).
inline constexpr StreamId FREE_LIST_END = 0xFFFFFFFFu;

// StreamDescriptor, 21 bytes, packed, little-endian:
//   offset  size  field
//        0     8  size        u64 logical length of the stream in bytes
//        8     4  top_block   u32 root of the stream's pyramid; 0 = no blocks;
//                             FREE_DESCRIPTOR_MARKER = the slot is free
//       12     8  reserved    u64 bytes covered by the allocated units
//       20     1  compressed  u8, bit 0: 1 = LZ4-compressed stream, 0 = plain
inline constexpr std::size_t DESCRIPTOR_SIZE = 21;
inline constexpr std::size_t DESC_SIZE_OFFSET = 0;
inline constexpr std::size_t DESC_TOP_BLOCK_OFFSET = 8;
inline constexpr std::size_t DESC_RESERVED_OFFSET = 12;
inline constexpr std::size_t DESC_COMPRESSED_OFFSET = 20;

struct StreamDescriptor {
    std::uint64_t size = 0;
    BlockNum top_block = 0;
    std::uint64_t reserved = 0;
    std::uint8_t compressed = 0;

    bool is_free() const noexcept { return top_block == FREE_DESCRIPTOR_MARKER; }
    bool is_compressed() const noexcept { return (compressed & 1u) != 0; }
    // The link of a free slot: the low 32 bits of size.
    StreamId free_link() const noexcept { return static_cast<StreamId>(size & 0xFFFFFFFFu); }

    bool operator==(const StreamDescriptor&) const = default;
};

// The descriptor of a free slot whose link names `next`.
inline constexpr StreamDescriptor free_descriptor(StreamId next) noexcept {
    return StreamDescriptor{next, FREE_DESCRIPTOR_MARKER, 0, 0};
}

using DescriptorBytes = std::array<std::byte, DESCRIPTOR_SIZE>;

inline void encode_descriptor(const StreamDescriptor& d, std::span<std::byte, DESCRIPTOR_SIZE> out) noexcept {
    store_u64(out.data() + DESC_SIZE_OFFSET, d.size);
    store_u32(out.data() + DESC_TOP_BLOCK_OFFSET, d.top_block);
    store_u64(out.data() + DESC_RESERVED_OFFSET, d.reserved);
    out[DESC_COMPRESSED_OFFSET] = std::byte{d.compressed};
}

inline DescriptorBytes encode_descriptor(const StreamDescriptor& d) noexcept {
    DescriptorBytes out;
    encode_descriptor(d, std::span<std::byte, DESCRIPTOR_SIZE>(out));
    return out;
}

inline StreamDescriptor decode_descriptor(std::span<const std::byte, DESCRIPTOR_SIZE> in) noexcept {
    return StreamDescriptor{
        load_u64(in.data() + DESC_SIZE_OFFSET),
        load_u32(in.data() + DESC_TOP_BLOCK_OFFSET),
        load_u64(in.data() + DESC_RESERVED_OFFSET),
        static_cast<std::uint8_t>(in[DESC_COMPRESSED_OFFSET]),
    };
}

// The Streams stream (a plain stream whose unit is one block):
//   offset       size  content
//        0          4  u32 head of the descriptor free list; FREE_LIST_END = empty
//   4 + 21 × n     21  the StreamDescriptor of stream id n
// Slot n exists when it lies wholly inside the stream. All of this is u64
// arithmetic: no id can make an offset wrap.
inline constexpr std::uint64_t FREE_HEAD_OFFSET = 0;
inline constexpr std::size_t FREE_HEAD_SIZE = 4;
inline constexpr std::uint64_t DESCRIPTORS_OFFSET = 4;

inline constexpr std::uint64_t descriptor_offset(std::uint64_t id) noexcept {
    return DESCRIPTORS_OFFSET + DESCRIPTOR_SIZE * id;
}

inline constexpr bool slot_exists(std::uint64_t id, std::uint64_t streams_size) noexcept {
    return descriptor_offset(id) + DESCRIPTOR_SIZE <= streams_size;
}

inline constexpr std::uint64_t num_slots(std::uint64_t streams_size) noexcept {
    return streams_size < DESCRIPTORS_OFFSET ? 0 : (streams_size - DESCRIPTORS_OFFSET) / DESCRIPTOR_SIZE;
}

}  // namespace vadoze
