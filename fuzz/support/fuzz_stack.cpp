// The in-memory stack of the fuzz targets, compiled once.
#include "blocks_in_file/blocks_in_file_impl.h"
#include "fuzz/support/fuzz_support.h"
#include "streams_from_blocks/streams_from_blocks_impl.h"

namespace vadoze {

template class BlocksInFile<MemFile, fuzz::FUZZ_CACHE_BUDGET>;
template class StreamsFromBlocks<fuzz::FuzzBlocks>;

static_assert(BlockLayer<fuzz::FuzzBlocks>);
static_assert(StreamLayer<fuzz::FuzzStreams>);

}  // namespace vadoze
