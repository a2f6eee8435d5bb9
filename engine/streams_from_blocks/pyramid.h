// The pyramid: the tree of index blocks through which a layer-3 stream reaches
// the blocks of its units, and the routines that read, write, grow and free it.
//
// A stream keeps its bytes in units (one block for a plain stream); unit u
// holds bytes [u × unit, (u + 1) × unit). Every unit below the unit count,
// the units of max(size, reserved), has a leaf. With depth 0 the descriptor's
// top_block is the leaf of unit 0; with depth d ≥ 1 it is an index block of
// level d, and each slot of a level-k index block covers fanout^(k−1) units.
// The leaves of a plain pyramid are its data blocks; those of a compressed
// pyramid are redirector blocks (compressed.h). What differs between the two
// kinds is the PyramidOps policy; everything else here serves both.
//
// Index block (one whole block, little-endian, no header):
//   offset 4 × s, s = 0 … fanout − 1   u32 block number of child s, or SENTINEL
// A new index block is written all 0xFF before any of its slots is set.
//
// Block numbers read from a descriptor or an index slot are refused when they
// are 0 (the superblock) or not below the container's block count, before any
// I/O or freeing with them; a descriptor whose top_block contradicts its size
// and reservation is refused too. (The verification walk is the exception: it
// follows slots wherever they point and lists what it finds, for layer 2 to
// judge.) Index blocks go through the block cache the
// caller names; data blocks move only as runs of consecutive blocks through
// the block layer's contiguous operations, one request per run, never across
// two leaf index blocks.
//
// Nothing here takes a lock: the caller owns the descriptor for the duration
// of a call (a stream lock for user streams, the descriptor mutex for the
// Streams stream). A failed routine undoes nothing it did in the block layer;
// pyramid_reserve changes top_block and reserved only when it completes.
//
// The template bodies are in pyramid_impl.h.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_layer/block_layer.h"
#include "kuv/error.h"
#include "kuv/types.h"
#include "stream_layer/stream_descriptor.h"
#include "streams_from_blocks/block_set.h"

namespace vadoze {

// The most units a stream can have: one leaf per unit, and a container holds
// at most 0xFFFFFFFE blocks besides block 0.
inline constexpr std::uint64_t MAX_STREAM_UNITS = 0xFFFFFFFEull;

// a / b and a % b (b > 0). Units, block sizes and fanouts are powers of two,
// for which a shift and a mask do; these sit on every read and write path.
struct DivMod {
    std::uint64_t quot;
    std::uint64_t rem;
};
constexpr DivMod div_mod(std::uint64_t a, std::uint64_t b) noexcept {
    if ((b & (b - 1)) == 0) return {a >> std::countr_zero(b), a & (b - 1)};
    return {a / b, a % b};
}

// The least count of units that holds `bytes` bytes (a remainder counts as one
// more unit; 0 for 0 bytes). unit > 0.
constexpr std::uint64_t data_blocks_needed(std::uint64_t bytes, std::uint64_t unit) noexcept {
    const DivMod q = div_mod(bytes, unit);
    return q.quot + (q.rem != 0 ? 1 : 0);
}

// Depth of a pyramid of `units` units: 0 when units ≤ 1, otherwise the least
// d ≥ 1 with fanout^d ≥ units; a power that would pass 2^64 − 1 counts as
// large enough. fanout ≥ 2.
constexpr std::uint32_t pyramid_depth(std::uint64_t units, std::uint64_t fanout) noexcept {
    if (units <= 1) return 0;
    std::uint32_t d = 1;
    std::uint64_t power = fanout;
    while (power < units) {
        if (__builtin_mul_overflow(power, fanout, &power)) return d + 1;
        ++d;
    }
    return d;
}

// fanout^levels, saturating at 2^64 − 1.
constexpr std::uint64_t units_per_slot(std::uint64_t fanout, std::uint32_t levels) noexcept {
    std::uint64_t power = 1;
    for (std::uint32_t i = 0; i < levels; ++i) {
        if (__builtin_mul_overflow(power, fanout, &power)) return ~std::uint64_t{0};
    }
    return power;
}

// A run of consecutive block numbers in a leaf index block.
struct BlockRun {
    BlockNum first;
    std::uint64_t length;
    bool operator==(const BlockRun&) const = default;
};

// The run that starts at `slot` of a leaf index block image: the slot's block
// and the count of following slots (at most `longest` in all) that continue
// it one by one. A SENTINEL ends a run; a SENTINEL at `slot` itself is
// Io "scan_run_from_buffer: sentinel at slot {}". longest ≥ 1 and
// slot + longest ≤ the slots of the image.
Result<BlockRun> scan_run_from_buffer(std::span<const std::byte> image, std::uint64_t slot, std::uint64_t longest);

// One cached leaf index block for the duration of one read or write call.
struct LeafCache {
    static constexpr std::uint64_t NOTHING = ~std::uint64_t{0};

    explicit LeafCache(std::size_t block_size) : buffer(block_size), base(NOTHING) {}

    std::vector<std::byte> buffer;  // image of the cached leaf index block
    std::uint64_t base;             // first unit it covers; NOTHING = none cached
};

// Io "inconsistent stream descriptor (size {}, reserved {}, top_block {})"
// unless top_block is 0 exactly when max(size, reserved) is 0 and the unit
// count is at most MAX_STREAM_UNITS.
Result<void> check_descriptor_consistent(const StreamDescriptor& d, std::uint64_t unit);

// Io "pyramid block {} out of range (container has {} blocks)" for block 0 or
// a block not below the block layer's count.
template <BlockLayer B>
Result<void> check_pyramid_block(const B& blocks, BlockNum block);

// What the verification walk of one stream collects (collect_tree_blocks):
// every block met, in the order met (a block met twice is listed twice), and
// a problem text for each structure it cannot read. `walked` holds the index
// blocks and redirectors whose content was read, shared by every stream of
// one verify call, so that no block is read twice however the trees are
// damaged; `total` is the container's block count at the start of the call;
// `units` is the stream's unit count, against which the walk checks the
// shape of the tree.
struct CollectContext {
    std::vector<BlockNum>& blocks;
    std::vector<std::string>& problems;
    std::string_view label;  // the stream's id in decimal, or "Streams-stream"
    BlockSet& walked;
    std::uint64_t total;
    std::uint64_t units;

    // Whether the walk reads `block`: not for a block at or beyond the
    // container's end (it is listed for layer 2 to report), nor for one this
    // call has read already.
    bool should_walk(BlockNum block) { return block < total && walked.insert(block); }
};

// PyramidOps: what differs between the stream kinds when a pyramid grows, is
// freed or is verified: the content a new leaf gets, the blocks that go with
// a leaf when it is freed, and those that go with it when it is verified.
// Descent, depth, growth of index levels, the run scan, the walks and every
// check on block numbers and descriptors are shared.
template <class Ops, class B>
concept PyramidOps = requires(const Ops& ops, const B& blocks, std::span<const BlockNum> leaves, BlockNum leaf,
                              std::vector<BlockNum>& list, CollectContext& context) {
    // Initialises freshly allocated leaves, in list order.
    { ops.init_new_leaves(blocks, leaves) } -> std::same_as<Result<void>>;
    // Appends the blocks of one leaf, the leaf itself last, to the list to
    // free. Reads what it needs and changes nothing.
    { ops.collect_leaf_blocks_for_dealloc(blocks, leaf, list) } -> std::same_as<Result<void>>;
    // Verification: the leaf is already listed; appends what goes with it
    // (a problem text in place of what cannot be read).
    { ops.collect_leaf_blocks_for_verify(blocks, leaf, context) } -> std::same_as<void>;
};

// Plain streams: a leaf is a data block; it is not written when it is made,
// is freed alone and has nothing below it to verify.
struct PlainOps {
    template <BlockLayer B>
    Result<void> init_new_leaves(const B&, std::span<const BlockNum>) const {
        return {};
    }
    template <BlockLayer B>
    Result<void> collect_leaf_blocks_for_dealloc(const B&, BlockNum leaf, std::vector<BlockNum>& list) const {
        list.push_back(leaf);
        return {};
    }
    template <BlockLayer B>
    void collect_leaf_blocks_for_verify(const B&, BlockNum, CollectContext&) const {}
};

// The leaf index block of unit `unit_index`: top itself for depth 0 or 1,
// otherwise reached with one 4-byte read per level through `kind`. A SENTINEL
// on the way is Io "navigate_to_leaf: invalid block at depth {}, slot {}".
template <BlockLayer B>
Result<BlockNum> navigate_to_leaf(const B& blocks, BlockNum top, std::uint64_t unit_index, std::uint32_t depth,
                                  std::uint32_t fanout, BlockCacheKind kind);

// Reads up to buf.size() bytes of the stream from `offset`; 0 at or past size.
// A short count from the block layer ends the read with the bytes so far.
template <BlockLayer B>
Result<std::uint64_t> pyramid_read(const B& blocks, const StreamDescriptor& d, std::uint64_t offset,
                                   std::span<std::byte> buf, std::uint64_t unit, BlockCacheKind kind);

// Writes `data` at `offset`, growing the pyramid first. Empty data returns 0
// and changes nothing. On success size grows to cover the bytes written; on
// failure size stays, while top_block and reserved keep what the growth made.
// An end past 2^64 − 1 is Io "stream offset overflow: offset {} + length {}".
template <BlockLayer B>
Result<std::uint64_t> pyramid_write(const B& blocks, StreamDescriptor& d, std::uint64_t offset,
                                    std::span<const std::byte> data, std::uint64_t unit, BlockCacheKind kind);

// Grows the pyramid to cover n bytes: the first leaf of a stream without
// blocks, new root levels bottom-up (each taking the old root as slot 0), all
// new leaves in one allocation, then the missing index blocks in unit order.
// n below size: Io "cannot reserve {} bytes: stream size is already {}"; more
// units than a container can hold: Io "cannot reserve {} bytes: {} units
// exceed the block number range". top_block and reserved change together,
// only on success.
template <BlockLayer B, class Ops = PlainOps>
    requires PyramidOps<Ops, B>
Result<void> pyramid_reserve(const B& blocks, StreamDescriptor& d, std::uint64_t n, std::uint64_t block_size,
                             std::uint64_t unit, BlockCacheKind kind, const Ops& ops = {});

// Hangs `leaves` (the leaves of units first_unit, first_unit + 1, …) into the
// pyramid under `root` of depth `depth`, making missing index blocks on the
// way; each touched leaf index block gets one slot write.
template <BlockLayer B>
Result<void> batch_fill_leaf_redirectors(const B& blocks, BlockNum root, std::span<const BlockNum> leaves,
                                         std::uint64_t first_unit, std::uint32_t depth, BlockCacheKind kind);

// Appends every block of the pyramid under `block` (depth `depth`) in
// post-order, children in slot order (for a leaf: the blocks its kind puts
// with it, then the leaf), reading index blocks through the calling thread's
// cache. Reads only. The walk fails, having listed what it met so far, on a
// block met a second time, Io "corrupt pyramid: block {} is referenced twice",
// and on block 0 or a block beyond the container, Io "corrupt pyramid: block
// {} cannot belong to a stream ({} blocks in the container)", so it ends on
// any tree and never hands the caller a list that would free a block twice.
template <BlockLayer B, class Ops = PlainOps>
    requires PyramidOps<Ops, B>
Result<void> collect_tree_blocks_for_dealloc(const B& blocks, BlockNum block, std::uint32_t depth,
                                             std::vector<BlockNum>& list, const Ops& ops = {});

// Collects the whole pyramid, then frees it with one deallocate_blocks call;
// nothing is freed when the walk fails.
template <BlockLayer B, class Ops = PlainOps>
    requires PyramidOps<Ops, B>
Result<void> deallocate_tree(const B& blocks, BlockNum top, std::uint32_t depth, const Ops& ops = {});

// The verification walk of one pyramid, pre-order: `block`, then (depth > 0)
// the subtree of each slot in slot order. Every index slot is read through
// `kind`; a slot that cannot be read adds "L3: stream {}: error reading
// redirector block {} slot {}: {}" and the walk goes on; a slot naming block
// 0 adds "L3: stream {}: block {} slot {} points to block 0 (superblock)" and
// is neither followed nor listed. A block that should not be walked (see
// CollectContext::should_walk) is listed and not read.
//
// The slots read are held against the shape the unit count gives: every unit
// below it has a leaf, every slot that leads to no such unit is SENTINEL.
// After the walk, units whose slot on the way down is SENTINEL add one
// problem, "L3: stream {}: {} of {} units have no leaf (first: unit {}, block
// {} slot {} is SENTINEL)", and slots set beyond the units add one more,
// "L3: stream {}: {} slots beyond its {} units are not SENTINEL (first: block
// {} slot {})", counting only the highest such slot on each path (the
// subtree below it is walked and listed, not counted again). A slot that
// cannot be read, or that names block 0, has its own problem and is not
// counted; nor is anything below a block that is not read.
template <BlockLayer B, class Ops = PlainOps>
    requires PyramidOps<Ops, B>
void collect_tree_blocks(const B& blocks, BlockNum block, std::uint32_t depth, CollectContext& context,
                         BlockCacheKind kind, const Ops& ops = {});

}  // namespace vadoze
