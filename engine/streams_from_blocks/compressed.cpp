#include "streams_from_blocks/compressed.h"

#include <algorithm>
#include <unordered_set>

#include "kuv/endian.h"
#include "kuv/format.h"

namespace vadoze {

namespace {

// Lists up to this long are checked for repeats pairwise.
constexpr std::size_t PAIRWISE_REPEAT_CHECK = 32;

}  // namespace

Result<void> parse_comp_redir(std::span<const std::byte> image, BlockNum block, CompRedir& out) {
    const std::uint64_t block_size = image.size();
    const std::uint32_t len = load_u32(image.data() + REDIR_COMPRESSED_LEN_OFFSET);
    const std::uint64_t n = data_blocks_needed(len, block_size);
    if (n > redirector_capacity(block_size)) {
        return fail_io(
            format("corrupt redirector block {}: compressed_len {} needs {} data blocks but a redirector holds at most {}",
                   block, len, n, redirector_capacity(block_size)));
    }
    out.compressed_len = len;
    out.blocks.resize(n);
    auto refuse = [&](std::uint64_t i) {
        return fail_io(format("corrupt redirector block {}: entry {} names block {}", block, i, out.blocks[i]));
    };
    // The first refused entry in list order is reported: the first that is
    // 0, SENTINEL or the redirector, unless a repeat comes before it.
    std::uint64_t bad = n;
    bool ascending = true;
    for (std::uint64_t i = 0; i < n; ++i) {
        const BlockNum b = load_u32(image.data() + REDIR_LIST_OFFSET + 4 * i);
        out.blocks[i] = b;
        if (bad == n && (b == 0 || b == SENTINEL || b == block)) bad = i;
        if (bad == n && i > 0 && b <= out.blocks[i - 1]) ascending = false;
    }
    // Lists the writer makes are mostly ascending, which rules out a repeat
    // without a set; the others are checked pairwise while short, else with
    // a hash set.
    const auto begin = out.blocks.begin();
    if (!ascending && bad <= PAIRWISE_REPEAT_CHECK) {
        for (std::uint64_t i = 1; i < bad; ++i) {
            if (std::find(begin, begin + static_cast<std::ptrdiff_t>(i), out.blocks[i]) !=
                begin + static_cast<std::ptrdiff_t>(i)) {
                return refuse(i);
            }
        }
    } else if (!ascending) {
        std::unordered_set<BlockNum> seen;
        seen.reserve(static_cast<std::size_t>(bad));
        for (std::uint64_t i = 0; i < bad; ++i) {
            if (!seen.insert(out.blocks[i]).second) return refuse(i);
        }
    }
    if (bad < n) return refuse(bad);
    return {};
}

void encode_comp_redir(std::uint32_t compressed_len, std::span<const BlockNum> list, std::vector<std::byte>& image) {
    image.resize(REDIR_LIST_OFFSET + 4 * list.size());
    store_u32(image.data() + REDIR_COMPRESSED_LEN_OFFSET, compressed_len);
    for (std::size_t i = 0; i < list.size(); ++i) store_u32(image.data() + REDIR_LIST_OFFSET + 4 * i, list[i]);
}

}  // namespace vadoze
