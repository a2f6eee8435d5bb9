// The production filing object, compiled once.
#include "kuv/kuv_impl.h"
#include "kuv/kuv_production.h"

namespace vadoze {

template class Kuv<StreamsOnDisk>;

}  // namespace vadoze
