// The production block layer: BlocksInFile over FileOnDisk with the 2 MiB
// cache budget, compiled once here.
#include "blocks_in_file/blocks_in_file.h"

#include "blocks_in_file/blocks_in_file_impl.h"
#include "file_on_disk/file_on_disk.h"

namespace vadoze {

template class BlocksInFile<FileOnDisk, BLOCK_CACHE_BUDGET>;
static_assert(BlockLayer<BlocksInFile<FileOnDisk, BLOCK_CACHE_BUDGET>>);

}  // namespace vadoze
