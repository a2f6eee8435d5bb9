// Compressed streams: bytes kept LZ4-compressed in cblocks of
// 2^compressed_block_size_shift bytes, each compressed on its own.
//
// A compressed stream has a pyramid of the plain shape (pyramid.h) whose unit
// is the cblock and whose leaves are redirector blocks, one per cblock; a
// redirector lists the data blocks that hold its cblock's compressed bytes.
// The fanout still comes from the block size.
//
// Redirector block (one whole block, little-endian):
//   offset      size  field
//        0         4  compressed_len  u32 bytes of compressed data; 0 = never
//                                     written, the cblock reads as zeros
//   4 + 4 × i      4  data block i    u32, i = 0 … n − 1, where n is
//                                     compressed_len / block size, a remainder
//                                     counting as one more
//   4 + 4 × n     ..  never read (may hold the tail of an earlier, longer list)
// A redirector is written only as its first 4 + 4 × n bytes, so it lists at
// most block size / 4 − 1 data blocks. A new redirector gets its first four
// bytes written as zero and nothing else.
//
// Stored form of a cblock: one raw LZ4 block (no frame, no size prefix) of the
// cblock's valid bytes, those below the stream's size, as they were when the
// cblock was last written; it fills the listed data blocks from the start of
// each, in list order. The decoded bytes fill the cblock from its start and
// every byte after them reads as zero.
//
// A cblock is absent (no redirector), reserved (compressed_len 0) or stored.
// A write rebuilds each cblock it touches whole: decompress, merge, compress,
// then adjust its data blocks (kept blocks are overwritten in place, growth
// appends newly allocated ones, a shrink sheds the tail), write the data, write
// the redirector, and only then free the shed blocks, so that no redirector on
// disk ever lists a freed block.
//
// Every index block and redirector goes through the calling thread's cache
// (PerThread); compressed data moves with the contiguous-run operations, one
// request per run of consecutive block numbers. The LZ4 codec is the module
// in lz4/lz4_block.h; nothing here names liblz4.
//
// Nothing here takes a lock: the caller holds the stream's handle (its stream
// lock and operation lock) for the duration of a call. A failed routine
// undoes nothing it did in the block layer.
//
// The template bodies are in compressed_impl.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "block_layer/block_layer.h"
#include "kuv/error.h"
#include "kuv/types.h"
#include "stream_layer/stream_descriptor.h"
#include "streams_from_blocks/lz4/lz4_block.h"
#include "streams_from_blocks/pyramid.h"

namespace vadoze {

inline constexpr std::size_t REDIR_COMPRESSED_LEN_OFFSET = 0;
inline constexpr std::size_t REDIR_LIST_OFFSET = 4;

// The largest cblock shift a container may have: 2^30-byte cblocks. liblz4
// takes at most 0x7E000000 input bytes, and every cblock is one allocation.
inline constexpr std::uint8_t MAX_COMPRESSED_BLOCK_SIZE_SHIFT = 30;

// The cblocks of n bytes (a remainder counts as one more).
constexpr std::uint64_t compressed_blocks_needed(std::uint64_t bytes, std::uint64_t cblock_size) noexcept {
    return data_blocks_needed(bytes, cblock_size);
}

// The most data blocks one redirector can list.
constexpr std::uint64_t redirector_capacity(std::uint64_t block_size) noexcept { return block_size / 4 - 1; }

// A redirector as read into memory: exactly n data blocks.
struct CompRedir {
    std::uint32_t compressed_len = 0;
    std::vector<BlockNum> blocks;
};

// Parses the whole-block image of redirector `block` into `out`. Refuses
//   a list that would run past the block: Io "corrupt redirector block {}:
//     compressed_len {} needs {} data blocks but a redirector holds at most {}";
//   an entry that is 0, SENTINEL, the redirector itself or a block listed
//     earlier: Io "corrupt redirector block {}: entry {} names block {}".
// Entries beyond the container are not refused here (verification lists
// them for layer 2 to report); the I/O paths check them.
Result<void> parse_comp_redir(std::span<const std::byte> image, BlockNum block, CompRedir& out);

// The first 4 + 4 × n bytes of a redirector listing `list`.
void encode_comp_redir(std::uint32_t compressed_len, std::span<const BlockNum> list, std::vector<std::byte>& image);

// Reads redirector r whole through the calling thread's cache into `image`
// (one block) and parses it.
template <BlockLayer B>
Result<void> read_comp_redir(const B& blocks, BlockNum r, std::span<std::byte> image, CompRedir& out);

// The redirector of cblock c: top itself for depth 0, otherwise the slot of
// its leaf index block, read once per leaf index block through `cache`;
// SENTINEL when that slot is empty.
template <BlockLayer B>
Result<BlockNum> resolve_redir_block(const B& blocks, BlockNum top, std::uint64_t cblock, std::uint32_t depth,
                                     LeafCache& cache);

// A byte buffer that only grows, reused for every cblock of one call.
class ByteScratch {
public:
    std::span<std::byte> take(std::size_t n) {
        if (n > capacity_) {
            data_ = std::make_unique_for_overwrite<std::byte[]>(n);
            capacity_ = n;
        }
        return {data_.get(), n};
    }

private:
    std::unique_ptr<std::byte[]> data_;
    std::size_t capacity_ = 0;
};

// Fills the cblock buffer `out` with the cblock `redir` describes: zeros for
// compressed_len 0; otherwise the compressed data gathered into `scratch`
// with one run read per run of consecutive blocks, then decoded, the rest of
// the cblock zero-filled. Errors: "compressed_len {} exceeds the limit {} for
// one cblock" before the scratch grows; "short read of compressed data: {} of
// {} bytes at block {}" for a run that comes back short; "pyramid block {}
// out of range (container has {} blocks)" for data beyond the container; the
// decoder's "lz4 decompression failed: {}".
template <BlockLayer B>
Result<void> decompress_cblock_data(const B& blocks, const CompRedir& redir, std::uint64_t block_size,
                                    ByteScratch& scratch, CblockBuffer& out);

// The same into exactly one cblock of the caller's (`out.size()` is the
// cblock size), with copies that never pass its end.
template <BlockLayer B>
Result<void> decompress_cblock_data(const B& blocks, const CompRedir& redir, std::uint64_t block_size,
                                    ByteScratch& scratch, std::span<std::byte> out);

// Compressed streams: a leaf is a redirector; a new one gets compressed_len 0,
// and it is freed and verified with the data blocks it lists. One object
// serves one call on one thread (it keeps a redirector image between uses).
class CompressedOps {
public:
    template <BlockLayer B>
    Result<void> init_new_leaves(const B& blocks, std::span<const BlockNum> leaves) const;
    template <BlockLayer B>
    Result<void> collect_leaf_blocks_for_dealloc(const B& blocks, BlockNum leaf, std::vector<BlockNum>& list) const;
    template <BlockLayer B>
    void collect_leaf_blocks_for_verify(const B& blocks, BlockNum leaf, CollectContext& context) const;

private:
    template <BlockLayer B>
    Result<void> read(const B& blocks, BlockNum leaf) const;

    mutable std::vector<std::byte> image_;
    mutable CompRedir redir_;
};

// Reads up to buf.size() bytes of a compressed stream from `offset`; 0 at or
// past size. Each touched cblock is decoded whole, once; a cblock the read
// wants whole is decoded straight into `buf`.
template <BlockLayer B>
Result<std::uint64_t> compressed_read(const B& blocks, const StreamDescriptor& d, std::uint64_t offset,
                                      std::span<std::byte> buf, std::uint64_t cblock_size);

// Writes `data` at `offset`: reserves the cblocks first, then rebuilds each
// touched cblock in ascending order. Empty data returns 0 and changes
// nothing. Errors beyond those of the pieces above: "stream offset overflow:
// offset {} + length {}"; "compressed write: no redirector at cblock {}";
// "write_block: offset 0 + len {} exceeds block_size {}" when the compressed
// cblock needs more data blocks than a redirector lists (checked before any
// data block of that cblock is allocated, freed or written and before its
// redirector is rewritten; then the cblocks the reservation added for this
// call are freed again, redirectors included, that cblock's own when the
// call added it, with what the call stored in them, since the caller keeps
// the stream as it was before the call; the cblocks before it that the
// stream already had keep what the call wrote in them); the compressor's
// "lz4 compression failed for cblock {}".
template <BlockLayer B>
Result<std::uint64_t> compressed_write(const B& blocks, StreamDescriptor& d, std::uint64_t offset,
                                       std::span<const std::byte> data, std::uint64_t cblock_size);

// pyramid_reserve with the cblock as the unit: new redirectors with
// compressed_len 0 (and the index blocks above them), no data block.
template <BlockLayer B>
Result<void> compressed_reserve(const B& blocks, StreamDescriptor& d, std::uint64_t n, std::uint64_t cblock_size);

}  // namespace vadoze
