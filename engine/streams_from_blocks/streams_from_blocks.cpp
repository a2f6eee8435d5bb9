/*
 * Compiles the layer-3 template bodies once, for the stack of blocks in an on-disk file.
 */
#include "streams_from_blocks/streams_from_blocks_impl.h"
#include "streams_from_blocks/streams_on_disk.h"

namespace vadoze {

template class StreamsFromBlocks<BlocksInFile<FileOnDisk, BLOCK_CACHE_BUDGET>>;

}  // namespace vadoze
