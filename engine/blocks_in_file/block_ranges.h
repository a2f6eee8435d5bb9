// BlockRanges: a set of block numbers kept as disjoint ranges, for asking
// whether a block is among many that were taken a run at a time (allocation
// uses it to check a successor trunk against the blocks it has taken).
//
// Thread safety: none; a value used by one thread.
#pragma once

#include <map>
#include <span>

#include "kuv/types.h"

namespace vadoze::blocks_detail {

class BlockRanges {
public:
    // Adds the blocks first..last (first <= last), merging with ranges it
    // overlaps or touches.
    void add(BlockNum first, BlockNum last);
    // Adds every run of consecutive numbers in `blocks` as one range.
    void add_runs(std::span<const BlockNum> blocks);
    bool contains(BlockNum block) const;

private:
    std::map<BlockNum, BlockNum> ranges_;  // first -> last, disjoint, not touching
};

}  // namespace vadoze::blocks_detail
