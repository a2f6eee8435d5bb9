// KuvOnDisk: the production storage object, Kuv over StreamsOnDisk (layer 3
// over BlocksInFile with its 2 MiB block-cache budget over FileOnDisk). Its
// members are compiled once, in kuv.cpp; include this header (not kuv_impl.h)
// to use it. Thread safety: as Kuv (kuv.h).
#pragma once

#include "kuv/kuv.h"
#include "streams_from_blocks/streams_on_disk.h"

namespace vadoze {

using KuvOnDisk = Kuv<StreamsOnDisk>;

extern template class Kuv<StreamsOnDisk>;

}  // namespace vadoze
