// BlockSet: a set of block numbers below a container's block count, for the
// walks over existing pyramids that must meet each block at most once.
//
// A bitmap of the block count when that is cheap (a small container, or a
// walk expected to touch a fair share of it); a hash set otherwise, so that
// walking a small stream in a large container does not cost a bitmap of the
// whole container.
//
// Not thread-safe; one set lives for one walk on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze {

class BlockSet {
public:
    // Blocks inserted are below `total_blocks`; about `expected` of them.
    BlockSet(std::uint64_t total_blocks, std::uint64_t expected) : total_(total_blocks) {
        // A bitmap costs total / 8 bytes; a hash set some 32 bytes per entry.
        constexpr std::uint64_t SMALL_BITMAP_BLOCKS = std::uint64_t{1} << 23;  // 1 MiB of bits
        if (total_blocks <= SMALL_BITMAP_BLOCKS || total_blocks / 8 <= expected * 32) {
            bits_.assign((total_blocks + 63) / 64, 0);
            bitmap_ = true;
        } else {
            hashed_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, 1u << 20)));
        }
    }

    // Adds the block; false when it was there already.
    bool insert(BlockNum block) {
        if (block >= total_) panic("BlockSet: block beyond the container inserted");
        if (!bitmap_) return hashed_.insert(block).second;
        std::uint64_t& word = bits_[block / 64];
        const std::uint64_t bit = std::uint64_t{1} << (block % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
        return true;
    }

private:
    std::uint64_t total_;
    bool bitmap_ = false;
    std::vector<std::uint64_t> bits_;
    std::unordered_set<BlockNum> hashed_;
};

}  // namespace vadoze
