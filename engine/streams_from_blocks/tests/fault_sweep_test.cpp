// Fault sweeps: the N-th layer-1 call of an operation that frees blocks fails
// (or the N-th read comes back short), for every N, on a container restored
// each time from the same image. Whatever the failure, closing the handle,
// reopening and verifying finds at most blocks that are neither claimed nor
// free, and the swept stream's tree off the shape of its stored descriptor
// (a failed truncation keeps the old descriptor over the units it freed):
// never a block both claimed and free, or claimed twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blocks_in_file/testing/block_stacks.h"
#include "file_layer/testing/probe_file.h"
#include "streams_from_blocks/streams_from_blocks_impl.h"
#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {

using ProbedBlocks = BlocksInFile<Probe<MemFile>, 2097152>;
using ProbedStreams = StreamsFromBlocks<ProbedBlocks>;
template class StreamsFromBlocks<ProbedBlocks>;

namespace {

using L3FaultSweep = StreamsTest;

struct Workload {
    const char* name;
    std::uint8_t shift;
    std::uint8_t cshift;
    bool compressed;
    std::function<void(const TestStreams&, const BlockStreamHandle&)> setup;
    std::function<void(const ProbedStreams&, const BlockStreamHandle&)> run;  // results ignored
};

bool only_orphans_and_shape_of(StreamId id, const std::vector<std::string>& problems) {
    const std::string stream = format("L3: stream {}: ", id);
    for (const auto& p : problems) {
        if (p.starts_with("L2: block ") && p.find(" is orphaned ") != std::string::npos) continue;
        if (p.starts_with(stream) &&
            (p.find(" units have no leaf ") != std::string::npos || p.find(" slots beyond its ") != std::string::npos)) {
            continue;
        }
        return false;
    }
    return true;
}

TEST_F(L3FaultSweep, FailuresWhileFreeingLeaveNoBlockBothUsedAndFree) {
    const auto zeros = std::vector<std::byte>(3 * 1024);
    const std::vector<Workload> workloads{
        {"a compressed rewrite that sheds data blocks", 9, 10, true,
         [](const TestStreams& s, const BlockStreamHandle& h) { ok(s.write(h, 0, pattern_bytes(3 * 1024, 1))); },
         [&](const ProbedStreams& s, const BlockStreamHandle& h) { (void)s.write(h, 0, zeros); }},
        {"a plain truncation that frees leaves, index blocks and two roots", 9, 10, false,
         [](const TestStreams& s, const BlockStreamHandle& h) { ok(s.write(h, 0, pattern_bytes(130 * 512, 1))); },
         [](const ProbedStreams& s, const BlockStreamHandle& h) { (void)s.truncate(h, 100); }},
        {"a compressed truncation that frees leaves, index blocks and two roots", 9, 9, true,
         [](const TestStreams& s, const BlockStreamHandle& h) {
             ok(s.write(h, 0, pattern_bytes(3 * 512, 1)));
             ok(s.write(h, 129 * 512, pattern_bytes(100, 2)));
         },
         [](const ProbedStreams& s, const BlockStreamHandle& h) { (void)s.truncate(h, 300); }},
        {"a plain truncation to 0", 9, 10, false,
         [](const TestStreams& s, const BlockStreamHandle& h) { ok(s.write(h, 0, pattern_bytes(130 * 512, 1))); },
         [](const ProbedStreams& s, const BlockStreamHandle& h) { (void)s.truncate(h, 0); }},
        {"a compressed truncation to 0", 9, 10, true,
         [](const TestStreams& s, const BlockStreamHandle& h) { ok(s.write(h, 0, pattern_bytes(5 * 1024, 1))); },
         [](const ProbedStreams& s, const BlockStreamHandle& h) { (void)s.truncate(h, 0); }},
    };
    for (const Workload& w : workloads) {
        SCOPED_TRACE(w.name);
        StreamId id;
        {
            TestStreams s = make(w.shift, w.cshift);
            ok(s.create_stream(false));  // a neighbour, so the table is not only this stream
            id = ok(s.create_stream(w.compressed));
            const auto h = ok(s.open_stream(id, OpenMode::Write));
            w.setup(s, h);
            ok(s.close_stream(h));
            ASSERT_EQ(ok(s.verify(std::vector<StreamId>{0, id})), std::vector<std::string>{});
        }
        const auto image = store_.contents(CONTAINER);
        for (const bool short_reads : {false, true}) {
            SCOPED_TRACE(short_reads ? "short read" : "error");
            std::uint64_t n = 1;
            for (;; ++n) {
                SCOPED_TRACE(testing::Message() << "layer-1 call " << n);
                store_.put(CONTAINER, image);
                bool fired;
                {
                    ProbeRegistry probes;
                    ProbedStreams s = ok(ProbedStreams::open(CONTAINER, OpenMode::Write, std::nullopt));
                    const auto h = ok(s.open_stream(id, OpenMode::Write));
                    if (short_reads) {
                        probes.all().short_transfer(Trigger::nth(FileOp::Read, n));
                    } else {
                        probes.all().fail(Trigger::nth_call(n), io("injected"));
                    }
                    w.run(s, h);
                    (void)s.close_stream(h);
                    fired = probes.all().pending() == 0;
                }
                if (!fired) break;  // n is past the workload's last call
                TestStreams again = reopen();
                const auto problems = ok(again.verify(std::vector<StreamId>{0, id}));
                ASSERT_TRUE(only_orphans_and_shape_of(id, problems)) << testing::PrintToString(problems);
            }
            EXPECT_GT(n, 1u);  // the sweep went through the workload's calls
        }
        store_.remove(CONTAINER);
    }
}

}  // namespace
}  // namespace vadoze
