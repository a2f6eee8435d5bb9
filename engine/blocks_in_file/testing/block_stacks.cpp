// The block stacks of block_stacks.h, compiled once for every test program
// that links vadoze_block_stacks.
#include "blocks_in_file/testing/block_stacks.h"

#include "blocks_in_file/blocks_in_file_impl.h"

namespace vadoze {

template class Probe<MemFile>;
template class BlocksInFile<MemFile, BLOCK_CACHE_BUDGET>;
template class BlocksInFile<Probe<MemFile>, BLOCK_CACHE_BUDGET>;
template class BlocksInFile<MemFile, TINY_CACHE_BUDGET>;
template class BlocksInFile<Probe<MemFile>, TINY_CACHE_BUDGET>;

static_assert(BlockLayer<BlocksInFile<MemFile, BLOCK_CACHE_BUDGET>>);
static_assert(BlockLayer<BlocksInFile<Probe<MemFile>, BLOCK_CACHE_BUDGET>>);

}  // namespace vadoze
