// Trunk blocks: a store with a mutated free list (see ContainerInput), opened
// for Write, then a script of allocations, frees, block writes and reads and
// verifications. Every failure must be a clean KuvError.
//
// On any store, damaged or not, a successful allocation hands out distinct
// blocks, none of them block 0 or at or past the block count, and leaves
// the free-list head on none of them (the refusals of a damaged free list
// guarantee that much).
//
// When the store starts consistent (layer-2 verify with no claimed blocks
// reports nothing: a bare block store), the script must keep it so: every
// allocation hands out distinct blocks that the script does not hold, below
// the block count and never block 0; reused blocks of a plain store read as
// zeros; data written to a held block reads back; verify with the held blocks
// as claimed stays empty.
//
// Script ops (one byte each, arguments after it):
//   0 allocate 1 + a % 24 blocks        1 free one held block (deallocate_block)
//   2 free several held blocks at once  3 free block 0 or one past the end (refused)
//   4 write a held block and read it    5 verify
#include <algorithm>
#include <set>

#include "blocks_in_file/blocks_in_file_testing.h"
#include "fuzz/support/fuzz_support.h"

namespace vadoze::fuzz {
namespace {

std::vector<std::string> verify_held(const FuzzBlocks& blocks, const std::set<BlockNum>& held) {
    const std::vector<BlockNum> claimed(held.begin(), held.end());
    auto problems = blocks.verify(claimed);
    FUZZ_CHECK(problems.has_value(), "verify failed: {}", problems.error().display());
    return *problems;
}

BlockNum pick(Input& script, const std::set<BlockNum>& held) {
    auto it = held.begin();
    std::advance(it, script.below(static_cast<std::uint32_t>(held.size())));
    return *it;
}

void run(const ContainerInput& in) {
    auto opened = FuzzBlocks::open(CONTAINER_PATH, OpenMode::Write, password_for(in.mode));
    if (!opened) return;
    const FuzzBlocks& blocks = *opened;
    const std::uint64_t block_size = std::uint64_t{1} << blocks.block_size_shift();
    std::set<BlockNum> held;
    bool consistent = verify_held(blocks, held).empty();
    Input script(in.script);
    for (int step = 0; step < 48 && !script.empty(); ++step) {
        switch (script.u8() % 6) {
            case 0: {
                const std::uint32_t count = 1 + script.u8() % 24;
                const std::uint64_t before = blocks.total_blocks();
                auto got = blocks.allocate_blocks(count);
                if (!got) {
                    FUZZ_CHECK(!consistent, "allocate_blocks({}) failed on a consistent store: {}", count,
                               got.error().display());
                    FUZZ_CHECK(got.error().kind() == KuvError::Kind::Io, "allocate: {}", got.error().display());
                    consistent = false;
                    break;
                }
                FUZZ_CHECK(got->size() == count, "allocate_blocks({}) returned {} blocks", count, got->size());
                const std::set<BlockNum> distinct(got->begin(), got->end());
                FUZZ_CHECK(distinct.size() == count, "allocate_blocks({}) handed out a block twice", count);
                for (BlockNum b : *got) {
                    FUZZ_CHECK(b != 0 && b < blocks.total_blocks(), "handed out block {} (total {})", b,
                               blocks.total_blocks());
                }
                const BlockNum head = BlocksInFileInspector::free_list_head(blocks);
                FUZZ_CHECK(!distinct.contains(head), "free-list head {} is among the blocks just handed out", head);
                if (!consistent) break;
                FUZZ_CHECK(std::is_sorted(got->begin(), got->end()), "allocation not ascending");
                for (BlockNum b : *got) {
                    FUZZ_CHECK(held.insert(b).second, "block {} handed out while held", b);
                    if (!blocks.is_encrypted() || b < before) {
                        Bytes image(block_size, std::byte{0x5A});
                        auto r = blocks.read_block(b, 0, image, BlockCacheKind::Uncached);
                        FUZZ_CHECK(r.has_value(), "read of new block {}: {}", b, r.error().display());
                        FUZZ_CHECK(std::all_of(image.begin(), image.end(), [](std::byte x) { return x == std::byte{0}; }),
                                   "handed-out block {} does not read as zeros", b);
                    }
                }
                break;
            }
            case 1: {
                if (held.empty()) break;
                const BlockNum b = pick(script, held);
                auto r = blocks.deallocate_block(b);
                if (!r) {
                    FUZZ_CHECK(!consistent, "deallocate_block({}) failed: {}", b, r.error().display());
                    consistent = false;
                }
                held.erase(b);
                break;
            }
            case 2: {
                std::vector<BlockNum> list;
                const std::size_t n = script.u8() % 8;
                for (std::size_t i = 0; i < n && !held.empty(); ++i) {
                    const BlockNum b = pick(script, held);
                    list.push_back(b);
                    if (script.u8() % 4 == 0) list.push_back(b);  // a repeat is freed once
                    held.erase(b);
                }
                auto r = blocks.deallocate_blocks(list);
                if (!r) {
                    FUZZ_CHECK(!consistent, "deallocate_blocks failed: {}", r.error().display());
                    consistent = false;
                }
                FUZZ_CHECK(std::is_sorted(list.begin(), list.end()), "list not left sorted");
                break;
            }
            case 3: {
                const BlockNum b = script.u8() % 2 == 0 ? 0 : static_cast<BlockNum>(blocks.total_blocks());
                auto one = blocks.deallocate_block(b);
                FUZZ_CHECK(!one, "deallocate_block({}) accepted", b);
                std::vector<BlockNum> list{b};
                auto many = blocks.deallocate_blocks(list);
                FUZZ_CHECK(!many, "deallocate_blocks([{}]) accepted", b);
                break;
            }
            case 4: {
                if (held.empty()) break;
                const BlockNum b = pick(script, held);
                const std::uint64_t offset = script.u16() % block_size;
                const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(block_size - offset, 1 + script.u8()));
                Bytes data(len, static_cast<std::byte>(script.u8() | 1));
                const auto kind = static_cast<BlockCacheKind>(script.u8() % 3);
                auto w = blocks.write_block(b, offset, data, kind);
                FUZZ_CHECK(w.has_value(), "write_block({}): {}", b, w.error().display());
                Bytes back(len);
                auto r = blocks.read_block(b, offset, back, static_cast<BlockCacheKind>(script.u8() % 3));
                FUZZ_CHECK(r.has_value() && back == data, "block {} does not read back what was written", b);
                break;
            }
            case 5: {
                const auto problems = verify_held(blocks, held);
                if (consistent && !problems.empty()) {
                    FUZZ_CHECK(false, "consistent store now reports: {}", problems.front());
                }
                break;
            }
        }
    }
    if (consistent) {
        const auto problems = verify_held(blocks, held);
        FUZZ_CHECK(problems.empty(), "consistent store ends with: {}", problems.empty() ? "" : problems.front());
    }
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze::fuzz;
    if (size > 140000) return -1;
    no_panic("free list", [&] {
        vadoze::MemStore store;
        const ContainerInput in = install_container(store, data, size);
        if (costly_key_derivation(in.file, in.mode)) return;
        run(in);
    });
    return 0;
}
