/*
 * Reads and writes the block 0 layout and builds fresh trunk blocks. Block 0 holds a magic tag, a
 * version byte, a 32-bit free-list head and a slot count in its fixed area, followed by one 16-bit
 * length plus payload per admin slot. parse_block0 walks that registry, and build_block0 writes
 * the same layout. check_admin_slots is the size check for build_block0, which does no bounds
 * checks of its own.
 */
#include "blocks_in_file/l2_format.h"

#include <cstring>

#include "kuv/format.h"
#include "kuv/utf8.h"

namespace vadoze::l2 {

Result<ParsedBlock0> parse_block0(std::span<const std::byte> image) {
    if (image.size() < BLOCK0_FIXED_SIZE) return fail_io("block 0 too small");
    if (std::memcmp(image.data(), BLOCK0_MAGIC.data(), BLOCK0_MAGIC.size()) != 0) {
        return fail_io(format("block 0 magic mismatch: expected 'blk0', got '{}'",
                              utf8_lossy(image.first(BLOCK0_MAGIC.size()))));
    }
    const auto version = static_cast<std::uint8_t>(image[BLOCK0_VERSION_OFFSET]);
    if (version != BLOCK0_VERSION) return fail_io(format("unsupported block 0 version: {}", version));

    ParsedBlock0 parsed;
    parsed.free_list_head = load_u32(image.data() + BLOCK0_FREE_LIST_HEAD_OFFSET);
    const auto slot_count = static_cast<std::uint8_t>(image[BLOCK0_SLOT_COUNT_OFFSET]);
    parsed.slots.reserve(slot_count);
    std::size_t pos = BLOCK0_FIXED_SIZE;
    for (unsigned i = 0; i < slot_count; ++i) {
        // pos never passes image.size() here, because each earlier payload was checked to fit, so
        // this subtraction cannot wrap.
        if (image.size() - pos < SLOT_LENGTH_SIZE) return fail_io("block 0 slot registry truncated");
        const std::uint16_t len = load_u16(image.data() + pos);
        if (image.size() - pos - SLOT_LENGTH_SIZE < len) return fail_io("block 0 slot payload extends beyond block");
        // The recorded offset is the payload start, past the length prefix: the first slot's
        // payload begins at BLOCK0_FIXED_SIZE + SLOT_LENGTH_SIZE.
        parsed.slots.push_back(Block0SlotInfo{pos + SLOT_LENGTH_SIZE, len});
        pos += SLOT_LENGTH_SIZE + len;
    }
    return parsed;
}

Result<void> check_admin_slots(std::span<const std::uint16_t> sizes, std::uint64_t block_size) {
    if (sizes.size() > MAX_ADMIN_SLOTS) {
        return fail_io(format("too many admin slots: {} (maximum 255)", sizes.size()));
    }
    // The sum is kept in 64 bits, so even 255 slots of 65535 bytes cannot overflow it.
    std::uint64_t need = BLOCK0_FIXED_SIZE;
    for (std::uint16_t size : sizes) need += SLOT_LENGTH_SIZE + size;
    if (need > block_size) {
        return fail_io(format("admin slots do not fit in block 0: need {} bytes, block size {}", need, block_size));
    }
    return {};
}

std::vector<std::byte> build_block0(std::uint64_t block_size, std::span<const std::uint16_t> sizes,
                                    std::vector<Block0SlotInfo>& slots) {
    // The vector is zero-filled, so bytes past the last slot stay zero. The sizes must pass
    // check_admin_slots first, or the writes below run past the image.
    std::vector<std::byte> image(block_size);
    std::memcpy(image.data(), BLOCK0_MAGIC.data(), BLOCK0_MAGIC.size());
    image[BLOCK0_VERSION_OFFSET] = std::byte{BLOCK0_VERSION};
    set_free_list_head(image, SENTINEL);
    image[BLOCK0_SLOT_COUNT_OFFSET] = static_cast<std::byte>(sizes.size());
    slots.clear();
    slots.reserve(sizes.size());
    std::size_t pos = BLOCK0_FIXED_SIZE;
    for (std::uint16_t size : sizes) {
        store_u16(image.data() + pos, size);
        slots.push_back(Block0SlotInfo{pos + SLOT_LENGTH_SIZE, size});
        pos += SLOT_LENGTH_SIZE + size;
    }
    return image;
}

std::vector<std::byte> init_trunk_block(std::uint8_t block_size_shift, BlockNum next) {
    // A shift of 12, for example, gives a 4096-byte block.
    const std::uint64_t block_size = std::uint64_t{1} << block_size_shift;
    std::vector<std::byte> trunk(block_size);
    store_u32(trunk.data() + TRUNK_NEXT_OFFSET, next);
    const std::size_t n = trunk_slot_count(block_size);
    for (std::size_t i = 0; i < n; ++i) set_trunk_slot(trunk, i, EMPTY_EXTENT);
    return trunk;
}

}  // namespace vadoze::l2
