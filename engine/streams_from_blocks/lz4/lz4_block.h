// The LZ4 block codec of compressed streams: raw LZ4 blocks (no frame, no
// size prefix, no checksum), one block per cblock.
//
// Compression goes through liblz4 (`Lz4BlockCompressor`); decompression is
// this engine's own decoder, on every path, in two forms:
//
//   decode_lz4_block_wild   into a buffer with CBLOCK_SLACK spare bytes after
//                           the capacity (a `CblockBuffer`); copies run in
//                           16-byte strides and may scribble into the slack.
//   decode_lz4_block_exact  into a caller's buffer of exactly the capacity;
//                           strided copies only where they stay inside it,
//                           byte-exact copies near its end.
//
// Both forms decode the same blocks to the same bytes and fail on the same
// blocks with the same message. What a block must look like:
//   a sequence is a token, a literal length extension (token >> 4 == 15: bytes
//   added while each is 255), the literals, then, unless the input ends right
//   after the literals, a 2-byte little-endian offset, a match length extension
//   (token & 15 == 15) and a match of (token & 15) + 4 + extension bytes copied
//   from `offset` bytes back, overlaps repeating. The block ends exactly after
//   a literal run (possibly empty); ending after a match is a fault. liblz4's
//   encoder-side restrictions on the last bytes of a block are not enforced.
//   The decoded length is anything from 0 to the capacity.
//
// Faults: every decoder fault is returned as KuvError Io with the message
// "lz4 decompression failed: " followed by one of
//   "expected another byte, found none"
//   "literal is out of bounds of the input"
//   "provided output is too small for the decompressed data, actual {capacity}, expected {n}"
//       (n: the output length the literal run or match would need)
//   "the offset to copy is not contained in the decompressed buffer"
// so callers pass the error on unchanged.
//
// Zero fill: on success the decoder itself zero-fills the output from the end
// of the decoded bytes to the capacity, so out[0, capacity) is the whole
// cblock. On failure out[0, capacity) holds unspecified bytes. The slack of
// the wild form holds unspecified bytes after every call. Neither form ever
// writes outside its buffer or reads outside the block.
//
// Not thread-safe per object; distinct objects and the free functions may be
// used from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kuv/error.h"

namespace vadoze {

// Spare bytes after the capacity of a wild-decode output buffer. Capacity
// checks never count them.
inline constexpr std::size_t CBLOCK_SLACK = 64;

// Output capacity the compressor uses for `valid` input bytes: above the LZ4
// worst case (valid + valid / 255 + 16) for every length.
constexpr std::uint64_t lz4_output_capacity(std::uint64_t valid) noexcept { return valid * 110 / 100 + 20; }

// The longest compressed_len a cblock of `cblock_size` bytes can have: the
// compressor's capacity for a full cblock (36064 for 32 KiB). No block the
// writer stores, and no valid block that decodes to at most one cblock, is
// longer.
constexpr std::uint64_t compressed_len_limit(std::uint64_t cblock_size) noexcept {
    return lz4_output_capacity(cblock_size);
}

// Refuses a stored compressed_len above compressed_len_limit(cblock_size):
// Io "compressed_len {} exceeds the limit {} for one cblock".
Result<void> check_compressed_len(std::uint64_t compressed_len, std::uint64_t cblock_size);

// Compresses cblocks with liblz4 (acceleration 1: the bytes of
// LZ4_compress_default). Keeps its compression state and output buffer from
// call to call; meant to live for one stream-layer call.
class Lz4BlockCompressor {
public:
    Lz4BlockCompressor();
    ~Lz4BlockCompressor();
    Lz4BlockCompressor(Lz4BlockCompressor&&) noexcept;
    Lz4BlockCompressor& operator=(Lz4BlockCompressor&&) noexcept;
    Lz4BlockCompressor(const Lz4BlockCompressor&) = delete;
    Lz4BlockCompressor& operator=(const Lz4BlockCompressor&) = delete;

    // Compresses `valid` (the cblock's valid bytes) as one raw LZ4 block into
    // an output of capacity lz4_output_capacity(valid.size()). Returns the
    // compressed bytes (their size is compressed_len, at least 1), a view of
    // this object's buffer valid until the next compress or destruction.
    // liblz4 refusing the input (it takes at most 0x7E000000 bytes) is
    // Io "lz4 compression failed for cblock {cblock}".
    Result<std::span<const std::byte>> compress(std::span<const std::byte> valid, std::uint64_t cblock);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Decodes `block` into out[0, capacity) with strided copies that may write
// into out[capacity, capacity + CBLOCK_SLACK). Requires
// out.size() >= capacity + CBLOCK_SLACK (a smaller buffer is a broken
// invariant: panic). Returns the decoded length; see the top of this file for
// zero fill and faults.
Result<std::size_t> decode_lz4_block_wild(std::span<const std::byte> block, std::span<std::byte> out,
                                          std::size_t capacity);

// Decodes `block` into `out`, whose size is the capacity; writes nothing past
// it. Faults name out.size() as the capacity, so hand it exactly one cblock
// when the cblock's messages are wanted. Returns the decoded length.
Result<std::size_t> decode_lz4_block_exact(std::span<const std::byte> block, std::span<std::byte> out);

// The cblock buffer of a compressed read or write: `size` bytes, zeroed when
// made, followed by CBLOCK_SLACK bytes of slack for the wild decoder.
class CblockBuffer {
public:
    explicit CblockBuffer(std::size_t size);

    std::size_t size() const noexcept { return size_; }
    // The cblock itself, without the slack.
    std::span<std::byte> bytes() noexcept { return {data_.get(), size_}; }
    std::span<const std::byte> bytes() const noexcept { return {data_.get(), size_}; }

    // decode_lz4_block_wild into this buffer with capacity size(): on success
    // the buffer holds the decoded bytes followed by zeros.
    Result<std::size_t> decode(std::span<const std::byte> block);

private:
    std::size_t size_;
    std::unique_ptr<std::byte[]> data_;
};

}  // namespace vadoze
