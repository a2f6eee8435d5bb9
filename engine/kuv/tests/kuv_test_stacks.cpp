// The stream probe over the production stream layer and Kuv over it (TestL3
// and TestKuv of kuv_test_support.h), compiled once for every test program
// that links vadoze_kuv_test_stacks.
#include "kuv/kuv.h"
#include "kuv/kuv_impl.h"
#include "kuv/tests/stream_probe.h"
#include "streams_from_blocks/streams_on_disk.h"

namespace vadoze {

template class testing_support::StreamProbe<StreamsOnDisk>;
template class Kuv<testing_support::StreamProbe<StreamsOnDisk>>;

}  // namespace vadoze
