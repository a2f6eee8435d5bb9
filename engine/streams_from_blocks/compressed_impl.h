// Template bodies of the compressed-stream routines declared in compressed.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "kuv/endian.h"
#include "kuv/format.h"
#include "streams_from_blocks/compressed.h"
#include "streams_from_blocks/pyramid_impl.h"
#include "streams_from_blocks/truncation_impl.h"

namespace vadoze {

namespace compressed_detail {

// Calls fn(first, length) for each run of consecutive block numbers in the
// list, in list order (32-bit arithmetic; SENTINEL never continues a run).
template <class Fn>
Result<void> for_each_run(std::span<const BlockNum> list, Fn&& fn) {
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t run = 1;
        while (i + run < list.size() && list[i + run] != SENTINEL &&
               list[i + run] == static_cast<BlockNum>(list[i] + run)) {
            ++run;
        }
        KUV_TRY_VOID(fn(list[i], run));
        i += run;
    }
    return {};
}

// The compressed bytes of a stored cblock, gathered into the scratch.
template <BlockLayer B>
Result<std::span<const std::byte>> gather(const B& blocks, const CompRedir& redir, std::uint64_t block_size,
                                          std::uint64_t cblock_size, ByteScratch& scratch) {
    // Bounds the scratch request by compressed_len_limit(cblock_size), so a corrupt stored length
    // fails here instead of sizing the buffer.
    KUV_TRY_VOID(check_compressed_len(redir.compressed_len, cblock_size));
    const std::span<std::byte> data = scratch.take(redir.compressed_len);
    std::uint64_t pos = 0;
    KUV_TRY_VOID(for_each_run(std::span<const BlockNum>(redir.blocks), [&](BlockNum first, std::size_t run) -> Result<void> {
        // Each run takes the smaller of the bytes still missing and the run's span. For example,
        // with compressed_len 10000, block_size 4096 and blocks {5,6,9}, run (5,2) takes 8192
        // bytes and run (9,1) takes the remaining 1808.
        const std::uint64_t take = std::min<std::uint64_t>(data.size() - pos, run * block_size);
        KUV_TRY(std::uint64_t got, blocks.read_contiguous_blocks(first, 0, data.subspan(pos, take)));
        // Bytes the read did not reach would still hold another cblock's data.
        if (got < take) {
            return fail_io(format("short read of compressed data: {} of {} bytes at block {}", got, take, first));
        }
        // An encrypted container reads past its end without a short count.
        KUV_TRY_VOID(check_pyramid_block(blocks, first));
        // Checks the first and the last block of the run; the blocks in between lie between them
        // in number.
        KUV_TRY_VOID(check_pyramid_block(blocks, static_cast<BlockNum>(first + (run - 1))));
        pos += take;
        return {};
    }));
    // A view of scratch memory holding exactly compressed_len bytes.
    return std::span<const std::byte>(data);
}

// A shift of 12 gives 4096.
inline std::uint64_t block_size_of(std::uint8_t shift) noexcept { return std::uint64_t{1} << shift; }

}  // namespace compressed_detail

// Reads redirector block r whole into image, which callers size to one block, and parses it into
// out.
template <BlockLayer B>
Result<void> read_comp_redir(const B& blocks, BlockNum r, std::span<std::byte> image, CompRedir& out) {
    KUV_TRY_VOID(blocks.read_block(r, 0, image, BlockCacheKind::PerThread));
    return parse_comp_redir(image, r, out);
}

// Maps cblock to its redirector block through a pyramid of the given depth. The cache keeps one
// leaf, keyed by the first cblock it covers, so consecutive cblocks share a single leaf read.
template <BlockLayer B>
Result<BlockNum> resolve_redir_block(const B& blocks, BlockNum top, std::uint64_t cblock, std::uint32_t depth,
                                     LeafCache& cache) {
    // At depth 0 the top block is itself the only redirector.
    if (depth == 0) return top;
    // Each leaf entry is 4 bytes, so a 4096-byte block holds 1024 entries.
    const std::uint64_t fanout = cache.buffer.size() / 4;
    // For example, with fanout 1024, cblock 2500 gives rem 452 and base 2048, and the entry sits
    // at byte 1808 of the leaf.
    const DivMod q = div_mod(cblock, fanout);
    const std::uint64_t base = cblock - q.rem;
    if (base != cache.base) {
        // The key is cleared before loading, so a failed navigation or read leaves no key pointing
        // at a half-filled buffer.
        cache.base = LeafCache::NOTHING;
        KUV_TRY(BlockNum leaf, navigate_to_leaf(blocks, top, cblock, depth, static_cast<std::uint32_t>(fanout),
                                                BlockCacheKind::PerThread));
        KUV_TRY_VOID(blocks.read_block(leaf, 0, std::span<std::byte>(cache.buffer), BlockCacheKind::PerThread));
        cache.base = base;
    }
    // The entry may be SENTINEL; callers handle that case.
    return load_u32(cache.buffer.data() + 4 * q.rem);
}

// Decodes into a CblockBuffer with the wild decoder; on success the buffer holds the cblock
// followed by zeros.
template <BlockLayer B>
Result<void> decompress_cblock_data(const B& blocks, const CompRedir& redir, std::uint64_t block_size,
                                    ByteScratch& scratch, CblockBuffer& out) {
    // A compressed_len of 0 means nothing is stored, which init_new_leaves writes for new leaves;
    // the cblock reads as all zeros.
    if (redir.compressed_len == 0) {
        std::memset(out.bytes().data(), 0, out.size());
        return {};
    }
    KUV_TRY(auto data, compressed_detail::gather(blocks, redir, block_size, out.size(), scratch));
    KUV_TRY_VOID(out.decode(data));
    return {};
}

// The same as above, but decodes into a caller's span with the exact decoder, so nothing is
// written past out.
template <BlockLayer B>
Result<void> decompress_cblock_data(const B& blocks, const CompRedir& redir, std::uint64_t block_size,
                                    ByteScratch& scratch, std::span<std::byte> out) {
    if (redir.compressed_len == 0) {
        std::memset(out.data(), 0, out.size());
        return {};
    }
    KUV_TRY(auto data, compressed_detail::gather(blocks, redir, block_size, out.size(), scratch));
    KUV_TRY_VOID(decode_lz4_block_exact(data, out));
    return {};
}

// Writes only the 4-byte compressed_len field of each new leaf; the rest of the block is left as
// it is.
template <BlockLayer B>
Result<void> CompressedOps::init_new_leaves(const B& blocks, std::span<const BlockNum> leaves) const {
    const std::array<std::byte, 4> no_data{};  // compressed_len 0
    for (const BlockNum leaf : leaves) {
        KUV_TRY_VOID(blocks.write_block(leaf, REDIR_COMPRESSED_LEN_OFFSET, std::span<const std::byte>(no_data),
                                        BlockCacheKind::PerThread));
    }
    return {};
}

// Refills the members image_ and redir_, which collect_leaf_blocks_for_dealloc and
// collect_leaf_blocks_for_verify then read.
template <BlockLayer B>
Result<void> CompressedOps::read(const B& blocks, BlockNum leaf) const {
    image_.resize(compressed_detail::block_size_of(blocks.block_size_shift()));
    return read_comp_redir(blocks, leaf, std::span<std::byte>(image_), redir_);
}

template <BlockLayer B>
Result<void> CompressedOps::collect_leaf_blocks_for_dealloc(const B& blocks, BlockNum leaf,
                                                            std::vector<BlockNum>& list) const {
    KUV_TRY_VOID(read(blocks, leaf));
    // The data blocks go first and the redirector leaf itself last.
    list.insert(list.end(), redir_.blocks.begin(), redir_.blocks.end());
    list.push_back(leaf);
    return {};
}

template <BlockLayer B>
void CompressedOps::collect_leaf_blocks_for_verify(const B& blocks, BlockNum leaf, CollectContext& context) const {
    if (!context.should_walk(leaf)) return;
    // A read error is recorded as a problem instead of returned, so the verify walk goes on with
    // other leaves.
    auto got = read(blocks, leaf);
    if (!got) {
        context.problems.push_back(format("L3: stream {}: error reading comp redirector block {}: {}", context.label,
                                          leaf, got.error()));
        return;
    }
    context.blocks.insert(context.blocks.end(), redir_.blocks.begin(), redir_.blocks.end());
}

template <BlockLayer B>
Result<std::uint64_t> compressed_read(const B& blocks, const StreamDescriptor& d, std::uint64_t offset,
                                      std::span<std::byte> buf, std::uint64_t cblock_size) {
    // An offset at or past the size reads 0 bytes.
    if (d.size <= offset) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(d.size - offset, buf.size());
    if (n == 0) return 0;
    KUV_TRY_VOID(check_descriptor_consistent(d, cblock_size));
    const std::uint64_t block_size = compressed_detail::block_size_of(blocks.block_size_shift());
    // The pyramid's shape follows the larger of size and reserved, so the depth must be taken from
    // it and not from size alone.
    const std::uint64_t units = compressed_blocks_needed(std::max(d.size, d.reserved), cblock_size);
    const std::uint32_t depth = pyramid_depth(units, block_size / 4);

    LeafCache cache(block_size);
    std::vector<std::byte> redir_image(block_size);
    CompRedir redir;
    ByteScratch scratch;
    std::optional<CblockBuffer> cblock;  // made for the first cblock read in part
    std::uint64_t done = 0;
    std::uint64_t pos = offset;
    // For example, with cblock_size 32768, offset 40000 and n 50000: cblock 1 at rem 7232 takes
    // 25536 bytes, then cblock 2 at rem 0 takes 24464; both are partial.
    while (done < n) {
        const DivMod q = div_mod(pos, cblock_size);
        const std::uint64_t take = std::min(cblock_size - q.rem, n - done);
        const std::span<std::byte> dest = buf.subspan(done, take);
        KUV_TRY(BlockNum r, resolve_redir_block(blocks, d.top_block, q.quot, depth, cache));
        // A cblock with no redirector reads as zeros.
        if (r == SENTINEL) {
            std::memset(dest.data(), 0, dest.size());
        } else {
            KUV_TRY_VOID(check_pyramid_block(blocks, r));
            KUV_TRY_VOID(read_comp_redir(blocks, r, std::span<std::byte>(redir_image), redir));
            // A whole cblock decodes straight into the caller's buffer; a partial one decodes into
            // the shared CblockBuffer and only its slice is copied out.
            if (take == cblock_size) {
                KUV_TRY_VOID(decompress_cblock_data(blocks, redir, block_size, scratch, dest));
            } else {
                if (!cblock) cblock.emplace(cblock_size);
                KUV_TRY_VOID(decompress_cblock_data(blocks, redir, block_size, scratch, *cblock));
                std::memcpy(dest.data(), cblock->bytes().data() + q.rem, take);
            }
        }
        done += take;
        pos += take;
    }
    return done;
}

template <BlockLayer B>
Result<std::uint64_t> compressed_write(const B& blocks, StreamDescriptor& d, std::uint64_t offset,
                                       std::span<const std::byte> data, std::uint64_t cblock_size) {
    if (data.empty()) return 0;
    const std::uint64_t length = data.size();
    // Refuses an offset + length that would wrap past 2^64.
    if (offset > ~std::uint64_t{0} - length) {
        return fail_io(format("stream offset overflow: offset {} + length {}", offset, length));
    }
    const std::uint64_t end = offset + length;
    // Kept so that a failed write can hand back what the reservation below added.
    const StreamDescriptor before = d;
    // Reserves up to the write's end, so every cblock the loop touches should already have a
    // redirector.
    KUV_TRY_VOID(compressed_reserve(blocks, d, std::max(d.size, end), cblock_size));
    const std::uint64_t new_size = std::max(d.size, end);
    const std::uint64_t block_size = compressed_detail::block_size_of(blocks.block_size_shift());
    // Taken after the reservation, so the depth matches the possibly grown pyramid.
    const std::uint64_t units = compressed_blocks_needed(std::max(d.size, d.reserved), cblock_size);
    const std::uint32_t depth = pyramid_depth(units, block_size / 4);

    LeafCache cache(block_size);
    std::vector<std::byte> redir_image(block_size);
    CompRedir old;
    ByteScratch scratch;
    std::optional<CblockBuffer> cblock;  // made for the first cblock that needs merging
    Lz4BlockCompressor compressor;
    // The workspace: the cblock's new data blocks, the old ones it sheds, and
    // its new redirector image.
    std::vector<BlockNum> list;
    std::vector<BlockNum> shed;
    std::vector<std::byte> image;
    std::uint64_t done = 0;
    std::uint64_t pos = offset;
    while (done < length) {
        const DivMod q = div_mod(pos, cblock_size);
        const std::uint64_t c = q.quot;
        const std::uint64_t take = std::min(cblock_size - q.rem, length - done);
        KUV_TRY(BlockNum r, resolve_redir_block(blocks, d.top_block, c, depth, cache));
        // After the reservation, a missing redirector means the pyramid does not match the
        // descriptor.
        if (r == SENTINEL) return fail_io(format("compressed write: no redirector at cblock {}", c));
        KUV_TRY_VOID(check_pyramid_block(blocks, r));
        KUV_TRY_VOID(read_comp_redir(blocks, r, std::span<std::byte>(redir_image), old));

        // The cblock's present content, merged with the new bytes. When the
        // new bytes are all its valid bytes they are compressed where they
        // are; a stored cblock is still decoded first, so that one that
        // cannot be decoded fails every write as it fails every read.
        const std::uint64_t valid = std::min(cblock_size, new_size - c * cblock_size);
        const std::span<const std::byte> fresh = data.subspan(done, take);
        std::span<const std::byte> source = fresh;
        // True when the write starts at the cblock's start and covers every valid byte, so the old
        // content is not needed.
        const bool whole = q.rem == 0 && take == valid;
        if (!whole || old.compressed_len != 0) {
            if (!cblock) cblock.emplace(cblock_size);
            KUV_TRY_VOID(decompress_cblock_data(blocks, old, block_size, scratch, *cblock));
            if (!whole) {
                std::memcpy(cblock->bytes().data() + q.rem, fresh.data(), take);
                // Only the valid prefix is compressed; past the old decoded end the buffer holds
                // the decoder's zero fill, so any gap before the new bytes reads as zeros.
                source = cblock->bytes().first(valid);
            }
        }
        KUV_TRY(std::span<const std::byte> packed, compressor.compress(source, c));

        // The number of data blocks the packed bytes occupy, whose numbers must all fit in the
        // redirector image.
        const std::uint64_t need = data_blocks_needed(packed.size(), block_size);
        const std::uint64_t image_len = REDIR_LIST_OFFSET + 4 * need;
        if (image_len > block_size) {
            // The frame keeps `before` after a failed write, so nothing would
            // name what the reservation above added for this call, nor the
            // data of cblocks past before's units that this call stored.
            KUV_TRY_VOID(give_back_reservation(blocks, before, d, cblock_size, CompressedOps{}));
            return fail_io(format("write_block: offset {} + len {} exceeds block_size {}", 0, image_len, block_size));
        }
        const std::uint64_t have = old.blocks.size();
        // Reuses the old data blocks in order, as many as are needed, and overwrites them in
        // place.
        list.assign(old.blocks.begin(), old.blocks.begin() + static_cast<std::ptrdiff_t>(std::min(need, have)));
        shed.clear();
        if (need > have) {
            KUV_TRY(std::vector<BlockNum> grown, pyramid_detail::allocate(blocks, need - have));
            list.insert(list.end(), grown.begin(), grown.end());
        } else if (need < have) {
            // The old blocks past the new need are freed only after the new redirector is written.
            shed.assign(old.blocks.begin() + static_cast<std::ptrdiff_t>(need), old.blocks.end());
        }

        std::uint64_t at = 0;
        // Writes the packed bytes over the list one contiguous run at a time; the last run may be
        // only partly filled.
        KUV_TRY_VOID(compressed_detail::for_each_run(
            std::span<const BlockNum>(list), [&](BlockNum first, std::size_t run) -> Result<void> {
                const std::uint64_t put = std::min<std::uint64_t>(packed.size() - at, run * block_size);
                KUV_TRY_VOID(blocks.write_contiguous_blocks(first, 0, packed.subspan(at, put)));
                at += put;
                return {};
            }));
        // Packed size is at most lz4_output_capacity(valid), so it fits in 32 bits for any cblock
        // the limit check accepts.
        encode_comp_redir(static_cast<std::uint32_t>(packed.size()), std::span<const BlockNum>(list), image);
        KUV_TRY_VOID(blocks.write_block(r, 0, std::span<const std::byte>(image), BlockCacheKind::PerThread));
        // Only now does no redirector on disk list the shed blocks.
        if (!shed.empty()) KUV_TRY_VOID(blocks.deallocate_blocks(std::span<BlockNum>(shed)));

        done += take;
        pos += take;
    }
    // The size is raised only after every cblock is stored; an error return inside the loop skips
    // this line.
    d.size = std::max(d.size, offset + done);
    return done;
}

template <BlockLayer B>
Result<void> compressed_reserve(const B& blocks, StreamDescriptor& d, std::uint64_t n, std::uint64_t cblock_size) {
    const std::uint64_t block_size = compressed_detail::block_size_of(blocks.block_size_shift());
    // Derives the block size from the layer's shift and passes CompressedOps for the leaf
    // handling.
    return pyramid_reserve(blocks, d, n, block_size, cblock_size, BlockCacheKind::PerThread, CompressedOps{});
}

}  // namespace vadoze
