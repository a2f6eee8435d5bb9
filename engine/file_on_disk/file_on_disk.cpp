/*
 * Instantiates BasicFileOnDisk<PosixOs> here once, matching the header's extern template
 * declaration.
 */
#include "file_on_disk/file_on_disk_impl.h"

namespace vadoze {

template class BasicFileOnDisk<PosixOs>;

}  // namespace vadoze
