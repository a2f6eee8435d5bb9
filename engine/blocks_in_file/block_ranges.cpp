/*
 * Keeps block numbers in a map from each range's first block to its last, with no two ranges
 * overlapping or touching. add merges the new range with the range before it and with every range
 * that starts inside it or right after it. contains looks only at the last range starting at or
 * before the block.
 */
#include "blocks_in_file/block_ranges.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vadoze::blocks_detail {

void BlockRanges::add(BlockNum first, BlockNum last) {
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin()) {
        const auto before = std::prev(it);
        // A range before that ends at or just below first is absorbed: with (3,5) stored, add(6,9)
        // starts at 3 and erases the old entry.
        if (std::uint64_t{before->second} + 1 >= first) {
            first = before->first;
            last = std::max(last, before->second);
            ranges_.erase(before);
        }
    }
    while (it != ranges_.end() && it->first <= std::uint64_t{last} + 1) {
        last = std::max(last, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace_hint(it, first, last);
}

void BlockRanges::add_runs(std::span<const BlockNum> blocks) {
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i + 1;
        while (j < blocks.size() && std::uint64_t{blocks[j]} == std::uint64_t{blocks[j - 1]} + 1) ++j;
        add(blocks[i], blocks[j - 1]);
        i = j;
    }
}

bool BlockRanges::contains(BlockNum block) const {
    const auto it = ranges_.upper_bound(block);
    return it != ranges_.begin() && std::prev(it)->second >= block;
}

}  // namespace vadoze::blocks_detail
