// Template bodies of the pyramid routines declared in pyramid.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kuv/endian.h"
#include "kuv/format.h"
#include "streams_from_blocks/pyramid.h"

namespace vadoze {

namespace pyramid_detail {

inline std::uint64_t block_size_of(std::uint8_t shift) noexcept { return std::uint64_t{1} << shift; }

// One leaf index block image per thread, reused by every read and write call
// on this thread. Each call reads the slots it looks at into it first, so
// nothing of an earlier call shows through.
inline std::span<std::byte> leaf_scratch(std::size_t block_size) {
    thread_local std::vector<std::byte> buffer;
    if (buffer.size() < block_size) buffer.resize(block_size);
    return std::span<std::byte>(buffer).first(block_size);
}

template <BlockLayer B>
Result<std::vector<BlockNum>> allocate(const B& blocks, std::uint64_t count) {
    // Callers bound count by MAX_STREAM_UNITS, so it fits the u32 of the block layer.
    if (count > MAX_STREAM_UNITS) panic("pyramid allocation count exceeds the block number range");
    KUV_TRY(std::vector<BlockNum> got, blocks.allocate_blocks(static_cast<std::uint32_t>(count)));
    if (got.size() != count) panic(format("allocate_blocks returned {} blocks for {}", got.size(), count));
    return got;
}

inline std::array<std::byte, 4> slot_bytes(BlockNum b) noexcept {
    std::array<std::byte, 4> out;
    store_u32(out.data(), b);
    return out;
}

template <BlockLayer B>
Result<BlockNum> read_slot(const B& blocks, BlockNum block, std::uint64_t slot, BlockCacheKind kind) {
    std::array<std::byte, 4> buf;
    KUV_TRY_VOID(blocks.read_block(block, 4 * slot, std::span<std::byte>(buf), kind));
    return load_u32(buf.data());
}

// Walks the runs of [offset, offset + n) of a stream whose pyramid is
// consistent and covers the range, calling transfer(first block, offset in
// it, position in the caller's buffer, length) once per run. Stops after a
// short transfer.
//
// Each leaf index block the range meets is read once, and only its slots
// that the range covers: a small read or write of a stream with large
// blocks costs a few slots, not a copy of the whole block.
template <BlockLayer B, class Transfer>
Result<std::uint64_t> transfer_runs(const B& blocks, const StreamDescriptor& d, std::uint64_t offset,
                                    std::uint64_t n, std::uint64_t unit, BlockCacheKind kind,
                                    Transfer&& transfer) {
    const std::uint64_t units = data_blocks_needed(std::max(d.size, d.reserved), unit);
    if (units <= 1) {
        KUV_TRY_VOID(check_pyramid_block(blocks, d.top_block));
        return transfer(d.top_block, div_mod(offset, unit).rem, std::uint64_t{0}, n);
    }
    const std::uint64_t block_size = block_size_of(blocks.block_size_shift());
    const auto fanout = static_cast<std::uint32_t>(block_size / 4);
    const std::uint32_t depth = pyramid_depth(units, fanout);
    const std::span<std::byte> leaf_image = leaf_scratch(block_size);
    // The unit after the last one the range touches: every run below stays under it.
    const std::uint64_t end_unit = std::min(units, data_blocks_needed(offset + n, unit));
    std::uint64_t cached_base = LeafCache::NOTHING;
    std::uint64_t done = 0;
    std::uint64_t pos = offset;
    for (;;) {
        const std::uint64_t u = div_mod(pos, unit).quot;
        const std::uint64_t slot = div_mod(u, fanout).rem;
        const std::uint64_t base = u - slot;
        if (base != cached_base) {
            KUV_TRY(BlockNum leaf, navigate_to_leaf(blocks, d.top_block, u, depth, fanout, kind));
            // The slots of this leaf index block from u on that the range covers.
            const std::uint64_t slots = std::min<std::uint64_t>(fanout, end_unit - base) - slot;
            KUV_TRY_VOID(blocks.read_block(leaf, 4 * slot, leaf_image.subspan(4 * slot, 4 * slots), kind));
            cached_base = base;
        }
        const std::uint64_t off = pos - u * unit;
        // A run ends at the end of the leaf index block or of the stream; the
        // scan stops as well once it covers what the call still needs, which
        // gives the same requests without reading slots beyond them.
        const std::uint64_t needed = data_blocks_needed(off + (n - done), unit);
        KUV_TRY(BlockRun run,
                scan_run_from_buffer(leaf_image, slot, std::min({std::uint64_t{fanout} - slot, units - u, needed})));
        // The run is consecutive, so its first and last block bound all of it.
        KUV_TRY_VOID(check_pyramid_block(blocks, run.first));
        KUV_TRY_VOID(check_pyramid_block(blocks, static_cast<BlockNum>(run.first + (run.length - 1))));
        const std::uint64_t want = std::min(run.length * unit - off, n - done);
        KUV_TRY(std::uint64_t got, transfer(run.first, off, done, want));
        done += got;
        pos += got;
        if (got < want || done >= n) return done;
    }
}

// Refuses a block the freeing walk may not free, or one it met before.
inline Result<void> claim_for_dealloc(BlockNum block, BlockSet& seen, std::uint64_t total) {
    if (block == 0 || block >= total) {
        return fail_io(format("corrupt pyramid: block {} cannot belong to a stream ({} blocks in the container)",
                              block, total));
    }
    if (!seen.insert(block)) return fail_io(format("corrupt pyramid: block {} is referenced twice", block));
    return {};
}

template <BlockLayer B, class Ops>
Result<void> collect_for_dealloc(const B& blocks, BlockNum block, std::uint32_t depth, std::vector<BlockNum>& list,
                                 const Ops& ops, BlockSet& seen, std::uint64_t total, std::uint64_t block_size) {
    KUV_TRY_VOID(claim_for_dealloc(block, seen, total));
    if (depth == 0) {
        const std::size_t start = list.size();
        KUV_TRY_VOID(ops.collect_leaf_blocks_for_dealloc(blocks, block, list));
        if (list.size() == start || list.back() != block) panic("collect_leaf_blocks_for_dealloc must end with the leaf");
        for (std::size_t i = start; i + 1 < list.size(); ++i) KUV_TRY_VOID(claim_for_dealloc(list[i], seen, total));
        return {};
    }
    std::vector<std::byte> image(block_size);
    KUV_TRY_VOID(blocks.read_block(block, 0, std::span<std::byte>(image), BlockCacheKind::PerThread));
    for (std::uint64_t s = 0; s < block_size / 4; ++s) {
        const BlockNum child = load_u32(image.data() + 4 * s);
        if (child == SENTINEL) continue;
        KUV_TRY_VOID(collect_for_dealloc(blocks, child, depth - 1, list, ops, seen, total, block_size));
    }
    list.push_back(block);
    return {};
}

}  // namespace pyramid_detail

template <BlockLayer B>
Result<void> check_pyramid_block(const B& blocks, BlockNum block) {
    const std::uint64_t total = blocks.total_blocks();
    if (block == 0 || block >= total) {
        return fail_io(format("pyramid block {} out of range (container has {} blocks)", block, total));
    }
    return {};
}

template <BlockLayer B>
Result<BlockNum> navigate_to_leaf(const B& blocks, BlockNum top, std::uint64_t unit_index, std::uint32_t depth,
                                  std::uint32_t fanout, BlockCacheKind kind) {
    KUV_TRY_VOID(check_pyramid_block(blocks, top));
    BlockNum cur = top;
    std::uint64_t rem = unit_index;
    for (std::uint32_t k = depth; k >= 2; --k) {
        const DivMod q = div_mod(rem, units_per_slot(fanout, k - 1));
        const std::uint64_t slot = q.quot;
        KUV_TRY(BlockNum child, pyramid_detail::read_slot(blocks, cur, slot, kind));
        if (child == SENTINEL) {
            return fail_io(format("navigate_to_leaf: invalid block at depth {}, slot {}", k - 1, slot));
        }
        KUV_TRY_VOID(check_pyramid_block(blocks, child));
        rem = q.rem;
        cur = child;
    }
    return cur;
}

template <BlockLayer B>
Result<std::uint64_t> pyramid_read(const B& blocks, const StreamDescriptor& d, std::uint64_t offset,
                                   std::span<std::byte> buf, std::uint64_t unit, BlockCacheKind kind) {
    if (d.size <= offset) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(d.size - offset, buf.size());
    if (n == 0) return 0;
    KUV_TRY_VOID(check_descriptor_consistent(d, unit));
    return pyramid_detail::transfer_runs(
        blocks, d, offset, n, unit, kind,
        [&](BlockNum first, std::uint64_t off, std::uint64_t at, std::uint64_t want) -> Result<std::uint64_t> {
            KUV_TRY(auto got, blocks.read_contiguous_blocks(first, off, buf.subspan(at, want)));
            return static_cast<std::uint64_t>(got);
        });
}

template <BlockLayer B>
Result<std::uint64_t> pyramid_write(const B& blocks, StreamDescriptor& d, std::uint64_t offset,
                                    std::span<const std::byte> data, std::uint64_t unit, BlockCacheKind kind) {
    if (data.empty()) return 0;
    const std::uint64_t length = data.size();
    if (offset > ~std::uint64_t{0} - length) {
        return fail_io(format("stream offset overflow: offset {} + length {}", offset, length));
    }
    const std::uint64_t block_size = pyramid_detail::block_size_of(blocks.block_size_shift());
    KUV_TRY_VOID(pyramid_reserve(blocks, d, std::max(d.size, offset + length), block_size, unit, kind));
    KUV_TRY(std::uint64_t done,
            pyramid_detail::transfer_runs(
                blocks, d, offset, length, unit, kind,
                [&](BlockNum first, std::uint64_t off, std::uint64_t at, std::uint64_t want) -> Result<std::uint64_t> {
                    KUV_TRY(auto put, blocks.write_contiguous_blocks(first, off, data.subspan(at, want)));
                    return static_cast<std::uint64_t>(put);
                }));
    d.size = std::max(d.size, offset + done);
    return done;
}

template <BlockLayer B, class Ops>
    requires PyramidOps<Ops, B>
Result<void> pyramid_reserve(const B& blocks, StreamDescriptor& d, std::uint64_t n, std::uint64_t block_size,
                             std::uint64_t unit, BlockCacheKind kind, const Ops& ops) {
    KUV_TRY_VOID(check_descriptor_consistent(d, unit));
    if (n < d.size) return fail_io(format("cannot reserve {} bytes: stream size is already {}", n, d.size));
    if (n <= d.reserved) return {};
    const std::uint64_t new_units = data_blocks_needed(n, unit);
    if (new_units > MAX_STREAM_UNITS || new_units > ~std::uint64_t{0} / unit) {
        return fail_io(format("cannot reserve {} bytes: {} units exceed the block number range", n, new_units));
    }
    const std::uint64_t old_units = data_blocks_needed(std::max(d.size, d.reserved), unit);
    const std::uint64_t fanout = block_size / 4;
    const std::uint32_t old_depth = pyramid_depth(old_units, fanout);
    const std::uint32_t new_depth = pyramid_depth(new_units, fanout);

    BlockNum root = d.top_block;
    if (root == 0) {
        // A consistent descriptor without blocks has no units: make the first leaf.
        KUV_TRY(std::vector<BlockNum> first_leaf, pyramid_detail::allocate(blocks, 1));
        root = first_leaf[0];
        KUV_TRY_VOID(ops.init_new_leaves(blocks, std::span<const BlockNum>(first_leaf)));
        if (new_units == 1) {
            d.top_block = root;
            d.reserved = unit;
            return {};
        }
    } else {
        KUV_TRY_VOID(check_pyramid_block(blocks, root));
    }
    if (new_depth > old_depth) {
        const std::vector<std::byte> all_sentinel(block_size, std::byte{0xFF});
        for (std::uint32_t level = old_depth + 1; level <= new_depth; ++level) {
            KUV_TRY(std::vector<BlockNum> got, pyramid_detail::allocate(blocks, 1));
            const BlockNum b = got[0];
            KUV_TRY_VOID(blocks.write_block(b, 0, std::span<const std::byte>(all_sentinel), kind));
            const auto slot0 = pyramid_detail::slot_bytes(root);
            KUV_TRY_VOID(blocks.write_block(b, 0, std::span<const std::byte>(slot0), kind));
            root = b;
        }
    }
    const std::uint64_t first = std::max<std::uint64_t>(old_units, 1);
    if (new_units > first) {
        KUV_TRY(std::vector<BlockNum> leaves, pyramid_detail::allocate(blocks, new_units - first));
        KUV_TRY_VOID(ops.init_new_leaves(blocks, std::span<const BlockNum>(leaves)));
        KUV_TRY_VOID(
            batch_fill_leaf_redirectors(blocks, root, std::span<const BlockNum>(leaves), first, new_depth, kind));
    }
    d.top_block = root;
    d.reserved = new_units * unit;
    return {};
}

template <BlockLayer B>
Result<void> batch_fill_leaf_redirectors(const B& blocks, BlockNum root, std::span<const BlockNum> leaves,
                                         std::uint64_t first_unit, std::uint32_t depth, BlockCacheKind kind) {
    if (leaves.empty() || depth == 0) return {};
    KUV_TRY_VOID(check_pyramid_block(blocks, root));
    const std::uint64_t block_size = pyramid_detail::block_size_of(blocks.block_size_shift());
    const std::uint64_t fanout = block_size / 4;
    std::vector<std::byte> all_sentinel;
    std::vector<std::byte> slots;
    std::uint64_t done = 0;
    while (done < leaves.size()) {
        const std::uint64_t u = first_unit + done;
        BlockNum cur = root;
        std::uint64_t rem = u;
        for (std::uint32_t k = depth; k >= 2; --k) {
            const DivMod q = div_mod(rem, units_per_slot(fanout, k - 1));
            const std::uint64_t slot = q.quot;
            KUV_TRY(BlockNum child, pyramid_detail::read_slot(blocks, cur, slot, kind));
            if (child == SENTINEL) {
                KUV_TRY(std::vector<BlockNum> got, pyramid_detail::allocate(blocks, 1));
                child = got[0];
                if (all_sentinel.empty()) all_sentinel.assign(block_size, std::byte{0xFF});
                KUV_TRY_VOID(blocks.write_block(child, 0, std::span<const std::byte>(all_sentinel), kind));
                const auto link = pyramid_detail::slot_bytes(child);
                KUV_TRY_VOID(blocks.write_block(cur, 4 * slot, std::span<const std::byte>(link), kind));
            } else {
                KUV_TRY_VOID(check_pyramid_block(blocks, child));
            }
            rem = q.rem;
            cur = child;
        }
        const std::uint64_t count = std::min<std::uint64_t>(leaves.size() - done, fanout - rem);
        slots.resize(4 * count);
        for (std::uint64_t i = 0; i < count; ++i) store_u32(slots.data() + 4 * i, leaves[done + i]);
        KUV_TRY_VOID(blocks.write_block(cur, 4 * rem, std::span<const std::byte>(slots), kind));
        done += count;
    }
    return {};
}

template <BlockLayer B, class Ops>
    requires PyramidOps<Ops, B>
Result<void> collect_tree_blocks_for_dealloc(const B& blocks, BlockNum block, std::uint32_t depth,
                                             std::vector<BlockNum>& list, const Ops& ops) {
    const std::uint64_t block_size = pyramid_detail::block_size_of(blocks.block_size_shift());
    const std::uint64_t total = blocks.total_blocks();
    BlockSet seen(total, std::min(total, units_per_slot(block_size / 4, depth) + depth));
    return pyramid_detail::collect_for_dealloc(blocks, block, depth, list, ops, seen, total, block_size);
}

template <BlockLayer B, class Ops>
    requires PyramidOps<Ops, B>
Result<void> deallocate_tree(const B& blocks, BlockNum top, std::uint32_t depth, const Ops& ops) {
    std::vector<BlockNum> list;
    KUV_TRY_VOID(collect_tree_blocks_for_dealloc(blocks, top, depth, list, ops));
    return blocks.deallocate_blocks(list);
}

namespace pyramid_detail {

// Where one stream's verification walk found its tree off the shape of its
// unit count, with the first place of each kind in walk order (which is unit
// order).
struct ShapeTally {
    std::uint64_t missing_units = 0;  // units below the count under a SENTINEL slot
    std::uint64_t missing_unit = 0;
    BlockNum missing_block = 0;
    std::uint64_t missing_slot = 0;
    std::uint64_t stray_slots = 0;  // set slots that lead to no unit below the count
    BlockNum stray_block = 0;
    std::uint64_t stray_slot = 0;
};

// The walk below `block`, whose subtree holds the units from `base` on.
template <BlockLayer B, class Ops>
void collect_subtree(const B& blocks, BlockNum block, std::uint32_t depth, std::uint64_t base,
                     CollectContext& context, ShapeTally& tally, BlockCacheKind kind, const Ops& ops) {
    context.blocks.push_back(block);
    if (depth == 0) {
        ops.collect_leaf_blocks_for_verify(blocks, block, context);
        return;
    }
    if (!context.should_walk(block)) return;
    const std::uint64_t block_size = block_size_of(blocks.block_size_shift());
    // The units one slot of this block covers. The walked depth is that of a
    // unit count below the container's block count, so no unit index
    // computed here wraps.
    const std::uint64_t span = units_per_slot(block_size / 4, depth - 1);
    // A block that lies wholly beyond the units hangs from a slot counted
    // already: its own slots are not counted again.
    const bool judged = base < context.units;
    // One whole-block read gives every slot; only when it fails are the
    // slots read one by one, so that each unreadable slot is reported.
    std::vector<std::byte> image(block_size);
    const bool whole = blocks.read_block(block, 0, std::span<std::byte>(image), kind).has_value();
    for (std::uint64_t s = 0; s < block_size / 4; ++s) {
        BlockNum child;
        if (whole) {
            child = load_u32(image.data() + 4 * s);
        } else {
            auto read = read_slot(blocks, block, s, kind);
            if (!read) {
                context.problems.push_back(format("L3: stream {}: error reading redirector block {} slot {}: {}",
                                                  context.label, block, s, read.error()));
                continue;
            }
            child = *read;
        }
        const std::uint64_t first = base + s * span;
        if (child == SENTINEL) {
            if (judged && first < context.units) {
                if (tally.missing_units == 0) {
                    tally.missing_unit = first;
                    tally.missing_block = block;
                    tally.missing_slot = s;
                }
                tally.missing_units += std::min(span, context.units - first);
            }
            continue;
        }
        if (child == 0) {
            context.problems.push_back(format("L3: stream {}: block {} slot {} points to block 0 (superblock)",
                                              context.label, block, s));
            continue;
        }
        if (judged && first >= context.units) {
            if (tally.stray_slots == 0) {
                tally.stray_block = block;
                tally.stray_slot = s;
            }
            ++tally.stray_slots;
        }
        collect_subtree(blocks, child, depth - 1, first, context, tally, kind, ops);
    }
}

}  // namespace pyramid_detail

template <BlockLayer B, class Ops>
    requires PyramidOps<Ops, B>
void collect_tree_blocks(const B& blocks, BlockNum block, std::uint32_t depth, CollectContext& context,
                         BlockCacheKind kind, const Ops& ops) {
    pyramid_detail::ShapeTally tally;
    pyramid_detail::collect_subtree(blocks, block, depth, 0, context, tally, kind, ops);
    if (tally.missing_units != 0) {
        context.problems.push_back(
            format("L3: stream {}: {} of {} units have no leaf (first: unit {}, block {} slot {} is SENTINEL)",
                   context.label, tally.missing_units, context.units, tally.missing_unit, tally.missing_block,
                   tally.missing_slot));
    }
    if (tally.stray_slots != 0) {
        context.problems.push_back(format("L3: stream {}: {} slots beyond its {} units are not SENTINEL (first: block "
                                          "{} slot {})",
                                          context.label, tally.stray_slots, context.units, tally.stray_block,
                                          tally.stray_slot));
    }
}

}  // namespace vadoze
