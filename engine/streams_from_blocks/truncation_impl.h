// Template bodies of the truncation routines declared in truncation.h.
#pragma once

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kuv/format.h"
#include "streams_from_blocks/pyramid_impl.h"
#include "streams_from_blocks/truncation.h"

namespace vadoze {

namespace truncation_detail {

// Whether every slot of an index block is SENTINEL, read from the last slot
// down and stopping at the first in use: while units are freed in ascending
// order, the slots past the one just cleared are the ones still in use.
template <BlockLayer B>
Result<bool> all_slots_empty(const B& blocks, BlockNum block, std::uint64_t fanout) {
    for (std::uint64_t s = fanout; s-- > 0;) {
        KUV_TRY(BlockNum child, pyramid_detail::read_slot(blocks, block, s, BlockCacheKind::PerThread));
        if (child != SENTINEL) return false;
    }
    return true;
}

}  // namespace truncation_detail

template <BlockLayer B>
Result<void> write_block_index(const B& blocks, BlockNum block, std::uint64_t slot) {
    const auto cleared = pyramid_detail::slot_bytes(SENTINEL);
    KUV_TRY_VOID(blocks.write_block(block, 4 * slot, std::span<const std::byte>(cleared), BlockCacheKind::PerThread));
    return {};
}

template <BlockLayer B, class Ops>
    requires PyramidOps<Ops, B>
Result<TruncatePlan> truncate_pyramid(const B& blocks, const StreamDescriptor& d, std::uint64_t new_length,
                                      std::uint64_t unit, const Ops& ops) {
    TruncatePlan plan{d, {}, {}};
    if (new_length >= d.size) return plan;
    KUV_TRY_VOID(check_descriptor_consistent(d, unit));
    const std::uint64_t total = blocks.total_blocks();
    const std::uint64_t old_units = data_blocks_needed(std::max(d.size, d.reserved), unit);
    if (old_units >= total) {
        return fail_io(format("corrupt descriptor: {} units but the container has {} blocks", old_units, total));
    }
    const std::uint64_t fanout = pyramid_detail::block_size_of(blocks.block_size_shift()) / 4;
    const std::uint32_t old_depth = pyramid_depth(old_units, fanout);

    if (new_length == 0) {
        // size > 0, so the consistent descriptor has blocks.
        KUV_TRY_VOID(collect_tree_blocks_for_dealloc(blocks, d.top_block, old_depth, plan.whole_pyramid, ops));
        plan.result = StreamDescriptor{0, 0, 0, d.compressed};
        return plan;
    }

    const std::uint64_t new_units = data_blocks_needed(new_length, unit);
    const std::uint32_t new_depth = pyramid_depth(new_units, fanout);
    KUV_TRY_VOID(check_pyramid_block(blocks, d.top_block));
    if (old_depth >= 1) {
        std::vector<std::pair<BlockNum, std::uint64_t>> path;  // (index block, slot), root first
        std::vector<BlockNum> leaf_blocks;
        // Every block this loop frees, so that a damaged tree naming one
        // block in two slots cannot put it on the free list twice.
        std::unordered_set<BlockNum> freed;
        const auto claim = [&freed](BlockNum b) -> Result<void> {
            if (!freed.insert(b).second) return fail_io(format("corrupt pyramid: block {} is referenced twice", b));
            return {};
        };
        std::uint64_t u = new_units;
        while (u < old_units) {
            std::uint64_t next = u + 1;
            path.clear();
            BlockNum cur = d.top_block;
            std::uint64_t rem = u;
            bool below = true;
            for (std::uint32_t k = old_depth; k >= 2; --k) {
                const std::uint64_t span = units_per_slot(fanout, k - 1);
                const DivMod q = div_mod(rem, span);
                path.emplace_back(cur, q.quot);
                KUV_TRY(BlockNum child, pyramid_detail::read_slot(blocks, cur, q.quot, BlockCacheKind::PerThread));
                rem = q.rem;
                if (child == SENTINEL) {
                    // Nothing lies below: skip the units this slot covers.
                    next = span - rem > old_units - u ? old_units : u + (span - rem);
                    below = false;
                    break;
                }
                KUV_TRY_VOID(check_pyramid_block(blocks, child));
                cur = child;
            }
            if (below) {
                KUV_TRY(BlockNum leaf, pyramid_detail::read_slot(blocks, cur, rem, BlockCacheKind::PerThread));
                if (leaf != SENTINEL) {
                    KUV_TRY_VOID(check_pyramid_block(blocks, leaf));
                    leaf_blocks.clear();
                    KUV_TRY_VOID(ops.collect_leaf_blocks_for_dealloc(blocks, leaf, leaf_blocks));
                    for (const BlockNum b : leaf_blocks) KUV_TRY_VOID(claim(b));
                    KUV_TRY_VOID(write_block_index(blocks, cur, rem));
                    KUV_TRY_VOID(blocks.deallocate_blocks(std::span<BlockNum>(leaf_blocks)));
                    // Free what became empty, from the leaf index block up; the
                    // root stays, since unit 0 stays.
                    while (!path.empty()) {
                        KUV_TRY(bool empty, truncation_detail::all_slots_empty(blocks, cur, fanout));
                        if (!empty) break;
                        const auto [parent, slot] = path.back();
                        path.pop_back();
                        KUV_TRY_VOID(claim(cur));
                        KUV_TRY_VOID(write_block_index(blocks, parent, slot));
                        KUV_TRY_VOID(blocks.deallocate_block(cur));
                        cur = parent;
                    }
                }
            }
            u = next;
        }
    }

    // Lowering: each dropped root's only remaining child is in its slot 0.
    BlockNum top = d.top_block;
    for (std::uint32_t k = old_depth; k > new_depth; --k) {
        KUV_TRY(BlockNum child, pyramid_detail::read_slot(blocks, top, 0, BlockCacheKind::PerThread));
        KUV_TRY_VOID(check_pyramid_block(blocks, child));
        plan.dropped_roots.push_back(top);
        top = child;
    }
    plan.result = StreamDescriptor{new_length, top, new_units * unit, d.compressed};
    return plan;
}

template <BlockLayer B>
Result<void> free_after_truncation(const B& blocks, TruncatePlan& plan) {
    if (!plan.whole_pyramid.empty()) return blocks.deallocate_blocks(std::span<BlockNum>(plan.whole_pyramid));
    for (const BlockNum root : plan.dropped_roots) KUV_TRY_VOID(blocks.deallocate_block(root));
    return {};
}

template <BlockLayer B, class Ops>
    requires PyramidOps<Ops, B>
Result<void> give_back_reservation(const B& blocks, const StreamDescriptor& before, const StreamDescriptor& grown,
                                   std::uint64_t unit, const Ops& ops) {
    if (grown.reserved <= before.reserved && grown.top_block == before.top_block) return {};
    const std::uint64_t kept = data_blocks_needed(std::max(before.size, before.reserved), unit) * unit;
    // The grown pyramid as a stream that fills its reservation, so that the
    // truncation walks every unit past `kept`.
    const StreamDescriptor whole{grown.reserved, grown.top_block, grown.reserved, grown.compressed};
    KUV_TRY(TruncatePlan plan, truncate_pyramid(blocks, whole, kept, unit, ops));
    return free_after_truncation(blocks, plan);
}

}  // namespace vadoze
