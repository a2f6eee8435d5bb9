// The instantiations the layer-3 tests share (the block stacks below them
// come from vadoze_block_stacks).
#include "streams_from_blocks/streams_from_blocks_impl.h"
#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {

// Compiles the recording block decorator, the stream layer over it and the pyramid read and write
// on the inner block layer once, for all the stream tests to share. It also checks that the test
// stacks meet the block and stream layer concepts. It turns recorded block-layer calls into
// one-line strings, so tests compare whole call sequences as vectors of text. Each call's op picks
// the shape of its line, and failed calls get a suffix.
template class RecordingBlocks<TestInnerBlocks>;
template class StreamsFromBlocks<TestBlocks>;
template Result<std::uint64_t> pyramid_read<TestInnerBlocks>(const TestInnerBlocks&, const StreamDescriptor&,
                                                             std::uint64_t, std::span<std::byte>, std::uint64_t,
                                                             BlockCacheKind);
template Result<std::uint64_t> pyramid_write<TestInnerBlocks>(const TestInnerBlocks&, StreamDescriptor&,
                                                              std::uint64_t, std::span<const std::byte>,
                                                              std::uint64_t, BlockCacheKind);

// Compilation fails here if the test stacks stop satisfying the layer concepts.
static_assert(BlockLayer<TestBlocks>);
static_assert(StreamLayer<TestStreams>);

namespace {

const char* kind_name(BlockCacheKind kind) {
    switch (kind) {
        case BlockCacheKind::Uncached: return "Uncached";
        case BlockCacheKind::PerThread: return "PerThread";
        case BlockCacheKind::Shared: return "Shared";
    }
    // Reached only for a value outside the three listed kinds, so the line stays printable.
    return "?";
}

}  // namespace

std::string block_list(const std::vector<BlockNum>& blocks) {
    std::string out = "[";
    // The first element gets no separator, so {3, 7} gives "[3, 7]" and an empty list gives "[]".
    for (std::size_t i = 0; i < blocks.size(); ++i) out += format(i == 0 ? "{}" : ", {}", blocks[i]);
    return out + "]";
}

std::string describe(const BlockCall& c) {
    std::string line;
    switch (c.op) {
        case BlockOp::ReadBlock:
            line = format("read_block {} {} {} {}", c.block, c.offset, c.length, kind_name(c.kind));
            break;
        case BlockOp::WriteBlock:
            line = format("write_block {} {} {} {}", c.block, c.offset, c.length, kind_name(c.kind));
            break;
        case BlockOp::ReadRun: line = format("read_run {} {} {}", c.block, c.offset, c.length); break;
        case BlockOp::WriteRun: line = format("write_run {} {} {}", c.block, c.offset, c.length); break;
        case BlockOp::ClearThreadCache: line = "clear_thread_cache"; break;
        // Shows the requested count and the blocks returned, e.g. "allocate 2 -> [5, 6]".
        case BlockOp::Allocate: line = format("allocate {} -> {}", c.length, block_list(c.blocks)); break;
        case BlockOp::DeallocateOne: line = format("free {}", c.block); break;
        case BlockOp::DeallocateMany: line = format("free {}", block_list(c.blocks)); break;
        case BlockOp::ReadAdminSlot: line = format("read_admin_slot {}", c.slot); break;
        case BlockOp::WriteAdminSlot: line = format("write_admin_slot {}", c.slot); break;
        case BlockOp::Verify: line = format("verify {}", block_list(c.blocks)); break;
    }
    // A failed call keeps its line with " (failed)" appended, so a sequence shows both the attempt
    // and its outcome.
    return c.ok ? line : line + " (failed)";
}

std::vector<std::string> describe(const std::vector<BlockCall>& calls) {
    std::vector<std::string> out;
    out.reserve(calls.size());
    // One line per call, in recorded order, so equal vectors mean equal call sequences.
    for (const auto& c : calls) out.push_back(describe(c));
    return out;
}

}  // namespace vadoze
