// L3Header: the layer-3 header, the 28-byte payload of admin slot 0 of block 0.
//
// It carries the descriptor of the Streams stream (its compressed flag is not
// stored: the Streams stream is always plain) and the container's cblock
// shift for compressed streams.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "kuv/endian.h"
#include "kuv/error.h"
#include "kuv/format.h"
#include "kuv/utf8.h"
#include "stream_layer/stream_descriptor.h"

namespace vadoze {

// L3Header, 28 bytes, packed, little-endian:
//   offset  size  field
//        0     6  identifier "zudu  " ("zudu" and two blanks)
//        6     1  version, 4
//        7     8  size of the Streams stream                 u64
//       15     4  top_block of the Streams stream            u32
//       19     8  reserved of the Streams stream             u64
//       27     1  compressed_block_size_shift (0 = compression not configured)
inline constexpr std::size_t L3_HEADER_SIZE = 28;
inline constexpr std::string_view L3_IDENTIFIER = "zudu  ";
inline constexpr std::uint8_t L3_VERSION = 4;
inline constexpr std::size_t L3_VERSION_OFFSET = 6;
inline constexpr std::size_t L3_SIZE_OFFSET = 7;
inline constexpr std::size_t L3_TOP_BLOCK_OFFSET = 15;
inline constexpr std::size_t L3_RESERVED_OFFSET = 19;
inline constexpr std::size_t L3_CSHIFT_OFFSET = 27;

static_assert(L3_IDENTIFIER.size() == L3_VERSION_OFFSET);
static_assert(L3_CSHIFT_OFFSET + 1 == L3_HEADER_SIZE);

struct L3Header {
    // size, top_block and reserved of the Streams stream; compressed is 0.
    StreamDescriptor streams;
    std::uint8_t compressed_block_size_shift = 0;

    bool operator==(const L3Header&) const = default;
};

inline std::array<std::byte, L3_HEADER_SIZE> encode_l3_header(const StreamDescriptor& streams,
                                                              std::uint8_t compressed_block_size_shift) noexcept {
    std::array<std::byte, L3_HEADER_SIZE> out{};
    std::memcpy(out.data(), L3_IDENTIFIER.data(), L3_IDENTIFIER.size());
    out[L3_VERSION_OFFSET] = std::byte{L3_VERSION};
    store_u64(out.data() + L3_SIZE_OFFSET, streams.size);
    store_u32(out.data() + L3_TOP_BLOCK_OFFSET, streams.top_block);
    store_u64(out.data() + L3_RESERVED_OFFSET, streams.reserved);
    out[L3_CSHIFT_OFFSET] = std::byte{compressed_block_size_shift};
    return out;
}

// Parses an admin-slot payload; bytes beyond the 28th are ignored. The shift
// is taken as stored.
inline Result<L3Header> decode_l3_header(std::span<const std::byte> payload) {
    if (payload.size() < L3_HEADER_SIZE) {
        return fail_io(format("L3 payload too short: {} < {}", payload.size(), L3_HEADER_SIZE));
    }
    const auto ident = payload.first(L3_IDENTIFIER.size());
    if (std::memcmp(ident.data(), L3_IDENTIFIER.data(), L3_IDENTIFIER.size()) != 0) {
        return fail_io(format("expected L3 identifier 'zudu  ', got '{}'", utf8_lossy(ident)));
    }
    const auto version = static_cast<std::uint8_t>(payload[L3_VERSION_OFFSET]);
    if (version != L3_VERSION) {
        return fail_io(format("unsupported L3 version: {} (expected {}; re-create the file)", version, L3_VERSION));
    }
    L3Header h;
    h.streams.size = load_u64(payload.data() + L3_SIZE_OFFSET);
    h.streams.top_block = load_u32(payload.data() + L3_TOP_BLOCK_OFFSET);
    h.streams.reserved = load_u64(payload.data() + L3_RESERVED_OFFSET);
    h.streams.compressed = 0;
    h.compressed_block_size_shift = static_cast<std::uint8_t>(payload[L3_CSHIFT_OFFSET]);
    return h;
}

// A cblock is never smaller than a block. The filing layer's create refuses
// such a pair, a shift of 0 included, before anything is made. Layer 3's
// create stores any shift up to 30: a shift of 0 records a container without
// compression, which open accepts. Open refuses any other shift below the
// block shift as corrupt: no create of the filing layer makes it.
inline Result<void> check_compressed_block_size_shift(std::uint8_t compressed_block_size_shift,
                                                      std::uint8_t block_size_shift) {
    if (compressed_block_size_shift < block_size_shift) {
        return fail_io(format("compressed_block_size_shift ({}) must be >= block_size_shift ({})",
                              compressed_block_size_shift, block_size_shift));
    }
    return {};
}

}  // namespace vadoze
