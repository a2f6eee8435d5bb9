/*
 * Scans a leaf index block image for a run of consecutive block numbers, and refuses a stream
 * descriptor whose top block disagrees with its extent or whose unit count passes the block number
 * range.
 */
#include "streams_from_blocks/pyramid.h"

#include <algorithm>

#include "kuv/endian.h"
#include "kuv/format.h"

namespace vadoze {

Result<BlockRun> scan_run_from_buffer(std::span<const std::byte> image, std::uint64_t slot, std::uint64_t longest) {
    const BlockNum first = load_u32(image.data() + 4 * slot);
    if (first == SENTINEL) return fail_io(format("scan_run_from_buffer: sentinel at slot {}", slot));
    // A run that never breaks keeps the full length: slots 7, 8, 9 with longest 3 give {7, 3},
    // while 7, 8, 5 give {7, 2}.
    std::uint64_t run = longest;
    for (std::uint64_t i = 1; i < longest; ++i) {
        const BlockNum next = load_u32(image.data() + 4 * (slot + i));
        // The SENTINEL test keeps 0xFFFFFFFE from running on into 0xFFFFFFFF.
        if (next == SENTINEL || next != static_cast<BlockNum>(first + i)) {
            run = i;
            break;
        }
    }
    return BlockRun{first, run};
}

Result<void> check_descriptor_consistent(const StreamDescriptor& d, std::uint64_t unit) {
    // Reserved units have leaves too, so the larger of size and reserved sets the extent.
    const std::uint64_t extent = std::max(d.size, d.reserved);
    if ((d.top_block == 0) != (extent == 0) || data_blocks_needed(extent, unit) > MAX_STREAM_UNITS) {
        return fail_io(format("inconsistent stream descriptor (size {}, reserved {}, top_block {})", d.size,
                              d.reserved, d.top_block));
    }
    return {};
}

}  // namespace vadoze
