// The block stacks that tests run over the in-memory doubles: BlocksInFile
// over MemFile and over Probe<MemFile>, with the production cache budget and
// with the 512-byte budget (one cache entry at 512-byte blocks), and the
// probe itself.
//
// A test program that links vadoze_block_stacks gets them compiled once, in
// block_stacks.cpp: the library defines VADOZE_BLOCK_STACKS for its users,
// and this header then only declares the instantiations. Without it, the
// header brings in the template bodies and each translation unit
// instantiates what it uses, as before.
#pragma once

#include <cstddef>

#include "blocks_in_file/blocks_in_file.h"
#include "file_layer/testing/mem_file.h"
#include "file_layer/testing/probe_file.h"

namespace vadoze {

// The cache budget of the tiny test stores.
inline constexpr std::size_t TINY_CACHE_BUDGET = 512;

}  // namespace vadoze

#ifdef VADOZE_BLOCK_STACKS

namespace vadoze {

extern template class Probe<MemFile>;
extern template class BlocksInFile<MemFile, BLOCK_CACHE_BUDGET>;
extern template class BlocksInFile<Probe<MemFile>, BLOCK_CACHE_BUDGET>;
extern template class BlocksInFile<MemFile, TINY_CACHE_BUDGET>;
extern template class BlocksInFile<Probe<MemFile>, TINY_CACHE_BUDGET>;

}  // namespace vadoze

#else

#include "blocks_in_file/blocks_in_file_impl.h"

#endif
