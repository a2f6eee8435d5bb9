// Truncation: shortening a stream's pyramid to a new length, for plain and
// compressed streams alike (the PyramidOps policy says how a leaf is freed).
//
// Every unit wholly past the new length is freed with the index blocks that
// lead only to such units, the pyramid is lowered when fewer levels suffice,
// and the reservation past the new length is dropped. The unit that holds the
// new end is not touched: its bytes past the end (for a compressed stream,
// its stored data) come back when the stream is extended again.
//
// No block is freed while anything that can reach the container still names
// it:
//   - a unit's leaf (with, for a compressed stream, the data blocks its
//     redirector lists) is read first, its slot cleared, and only then freed;
//     an emptied index block likewise after its parent's slot is cleared;
//   - the whole pyramid (new length 0) and the roots that lowering drops are
//     only collected here, read-only, into a TruncatePlan; the caller frees
//     them with free_after_truncation once the new descriptor is stored where
//     the old one was.
//
// Every block access goes through the calling thread's cache (PerThread). No
// lock is taken; the caller holds the stream's Write handle. A failure leaves
// what was done: units freed so far stay freed, their slots stay cleared.
//
// The template bodies are in truncation_impl.h.
#pragma once

#include <cstdint>
#include <vector>

#include "block_layer/block_layer.h"
#include "kuv/error.h"
#include "kuv/types.h"
#include "stream_layer/stream_descriptor.h"
#include "streams_from_blocks/pyramid.h"

namespace vadoze {

// Clears one slot of an index block: FF FF FF FF at 4 × slot, PerThread.
template <BlockLayer B>
Result<void> write_block_index(const B& blocks, BlockNum block, std::uint64_t slot);

// What a truncation leaves to do once its new descriptor is stored.
struct TruncatePlan {
    StreamDescriptor result;              // the stream after the truncation
    std::vector<BlockNum> whole_pyramid;  // new length 0: every block, post-order, one free call
    std::vector<BlockNum> dropped_roots;  // the roots lowering drops, top first, one free call each

    bool frees_after_store() const noexcept { return !whole_pyramid.empty() || !dropped_roots.empty(); }
};

// Truncates the pyramid of `d` (unit: the block size of a plain stream, the
// cblock size of a compressed one) to `new_length` bytes, freeing the units
// past it as it goes. A new length at or past size changes nothing. Past
// that, an old unit count at or beyond the container's block count is
// Io "corrupt descriptor: {} units but the container has {} blocks", before
// anything is read or freed. A SENTINEL met on the way down or in a leaf slot
// means nothing to free there; one at level k skips the units below it.
template <BlockLayer B, class Ops>
    requires PyramidOps<Ops, B>
Result<TruncatePlan> truncate_pyramid(const B& blocks, const StreamDescriptor& d, std::uint64_t new_length,
                                      std::uint64_t unit, const Ops& ops);

// Frees what the plan holds: the whole pyramid in one deallocate_blocks call,
// or each dropped root with deallocate_block, top first.
template <BlockLayer B>
Result<void> free_after_truncation(const B& blocks, TruncatePlan& plan);

// Gives back what a reservation added to a pyramid: `before` is the stream as
// it was, `grown` the same stream after pyramid_reserve (same size, more
// units). The units past before's, with whatever a write stored in them, the
// index blocks that lead only to them and the roots above before's top are
// freed, as a truncation from the end of the reservation to before's units
// frees them, so that before's tree is left as it was. For a caller that
// keeps `before`: nothing it names is freed. Nothing is done when the
// reservation added nothing.
template <BlockLayer B, class Ops>
    requires PyramidOps<Ops, B>
Result<void> give_back_reservation(const B& blocks, const StreamDescriptor& before, const StreamDescriptor& grown,
                                   std::uint64_t unit, const Ops& ops);

}  // namespace vadoze
