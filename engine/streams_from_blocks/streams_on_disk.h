// StreamsOnDisk: the production layer-3 stack, StreamsFromBlocks over
// BlocksInFile over FileOnDisk with the 2 MiB block-cache budget. Its members
// are compiled once, in streams_from_blocks.cpp; include this header (not the
// implementation header) to use it.
#pragma once

#include "blocks_in_file/blocks_in_file.h"
#include "file_on_disk/file_on_disk.h"
#include "streams_from_blocks/streams_from_blocks.h"

namespace vadoze {

using StreamsOnDisk = StreamsFromBlocks<BlocksInFile<FileOnDisk, BLOCK_CACHE_BUDGET>>;

extern template class StreamsFromBlocks<BlocksInFile<FileOnDisk, BLOCK_CACHE_BUDGET>>;

static_assert(StreamLayer<StreamsOnDisk>);

}  // namespace vadoze
