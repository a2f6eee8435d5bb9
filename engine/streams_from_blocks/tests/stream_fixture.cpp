// The instantiations the layer-3 tests share.
#include "blocks_in_file/blocks_in_file_impl.h"
#include "streams_from_blocks/streams_from_blocks_impl.h"
#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {

template class BlocksInFile<MemFile, 2097152>;
template class StreamsFromBlocks<TestBlocks>;

static_assert(BlockLayer<TestBlocks>);
static_assert(StreamLayer<TestStreams>);

}  // namespace vadoze
