// The probe: counting, N-th-call failures, short transfers and hooks, on a
// short scripted sequence over MemFile.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "file_layer/testing/mem_file.h"
#include "file_layer/testing/probe_file.h"
#include "file_layer/testing/error_print.h"
#include "file_layer/testing/test_bytes.h"

namespace vadoze {
namespace {

using Kind = KuvError::Kind;
using P = Probe<MemFile>;

// Stands in for a layer above: it makes its file itself and offers no way to
// reach it.
template <FileLayer F>
class Owner {
public:
    static Result<Owner> create(std::string_view path) {
        KUV_TRY(F f, F::create(path, 14));
        return Owner(std::move(f));
    }
    static Result<Owner> open(std::string_view path) {
        KUV_TRY(F f, F::open(path, OpenMode::Write));
        return Owner(std::move(f));
    }
    Result<void> put(std::uint64_t at, std::string_view text) const { return f_.write(at, text_bytes(text)); }
    Result<std::string> get(std::uint64_t at, std::size_t n) const {
        std::vector<std::byte> buf(n);
        KUV_TRY(std::size_t got, f_.read(at, buf));
        buf.resize(got);
        return bytes_text(buf);
    }

private:
    explicit Owner(F f) : f_(std::move(f)) {}
    F f_;
};

const KuvError kDiskFull(Kind::Io, "No space left on device (os error 28)");

TEST(ProbeTest, CountsCallsAndBytesPerOperation) {
    MemStore store;
    ProbeRegistry probes;
    auto f = P::create("c", 14);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(14, pattern_bytes(100, 1)));
    ASSERT_TRUE(f->write(114, pattern_bytes(50, 2)));
    std::vector<std::byte> buf(200);
    ASSERT_EQ(*f->read(100, buf), 64u);  // short at the end: counts what came back
    ASSERT_TRUE(f->len());
    ASSERT_TRUE(f->set_len(1000));
    ASSERT_TRUE(f->verify());
    EXPECT_EQ(f->data_offset(), 14u);
    EXPECT_FALSE(P::open("c", OpenMode::Read));  // locked: a failed call still counts

    ProbeControl& c = probes.control("c");
    EXPECT_EQ(&c, &f->control());
    struct Row {
        FileOp op;
        std::uint64_t calls, bytes;
    };
    for (const Row& r : {Row{FileOp::Create, 1, 0}, Row{FileOp::Open, 1, 0}, Row{FileOp::Read, 1, 64},
                         Row{FileOp::Write, 2, 150}, Row{FileOp::Len, 1, 0}, Row{FileOp::SetLen, 1, 0},
                         Row{FileOp::Verify, 1, 0}, Row{FileOp::DataOffset, 1, 0}}) {
        SCOPED_TRACE(file_op_name(r.op));
        EXPECT_EQ(c.calls(r.op), r.calls);
        EXPECT_EQ(c.bytes(r.op), r.bytes);
        EXPECT_EQ(probes.all().calls(r.op), r.calls);
    }
    EXPECT_EQ(c.calls(), 8u);  // data_offset is no fault site and is not in the total
    c.reset_counts();
    EXPECT_EQ(c.calls(), 0u);
    EXPECT_EQ(c.bytes(FileOp::Write), 0u);
    EXPECT_EQ(probes.all().calls(), 8u);
}

TEST(ProbeTest, FailsTheNthCallOfAnOperationOnceThenPassesThrough) {
    MemStore store;
    ProbeRegistry probes;
    // Armed before the file exists: the upper layer makes it itself.
    probes.control("c").fail(Trigger::nth(FileOp::Write, 2), kDiskFull);
    auto owner = Owner<P>::create("c");
    ASSERT_TRUE(owner);
    EXPECT_TRUE(owner->put(14, "one"));
    auto second = owner->put(17, "two");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kDiskFull);
    EXPECT_EQ(store.length("c"), 17u);  // the failed write reached nothing
    EXPECT_TRUE(owner->put(17, "three"));
    EXPECT_EQ(probes.control("c").pending(), 0u);
    EXPECT_EQ(bytes_text(store.read_raw("c", 14, 8)), "onethree");
}

TEST(ProbeTest, NthCallCountsAcrossOperationsAndFactories) {
    struct Case {
        std::uint64_t n;
        const char* failing;  // the step that fails, or "" when none does
    };
    // Script: 1 create, 2 write, 3 read, 4 len, then (after the object is gone) 5 open.
    const Case cases[] = {{1, "create"}, {2, "write"}, {3, "read"}, {4, "len"}, {5, "open"}, {6, ""}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.n);
        MemStore store;
        ProbeRegistry probes;
        probes.all().fail(Trigger::nth_call(tc.n), kDiskFull);
        std::string failed;
        {
            auto f = P::create("c", 14);
            if (!f) {
                failed = "create";
            } else {
                std::vector<std::byte> buf(3);
                if (!f->write(14, text_bytes("abc"))) failed = "write";
                else if (!f->read(14, buf)) failed = "read";
                else if (!f->len()) failed = "len";
            }
        }
        if (failed.empty() && store.exists("c") && !P::open("c", OpenMode::Read)) failed = "open";
        EXPECT_EQ(failed, tc.failing);
        EXPECT_EQ(probes.all().pending(), tc.failing[0] == '\0' ? 1u : 0u);
    }
}

TEST(ProbeTest, FailAfterReachesTheFileThenFails) {
    MemStore store;
    ProbeRegistry probes;
    ProbeControl& c = probes.control("c");
    // A create that made its file and then failed: the file stays, and says so.
    c.fail_after(Trigger::nth(FileOp::Create, 1), kDiskFull);
    auto made = P::create("c", 14);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), kDiskFull);
    EXPECT_TRUE(made.file_made());
    EXPECT_EQ(store.length("c"), 14u);
    // Its object is gone, and with it the lock.
    EXPECT_EQ(store.lock_state("c"), MemStore::LockState{});
    // Where F itself refuses, F's answer stands.
    c.fail_after(Trigger::nth(FileOp::Create, 1), kDiskFull);
    auto again = P::create("c", 14);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), KuvError(Kind::AlreadyExists, "c"));
    EXPECT_FALSE(again.file_made());

    auto f = P::open("c", OpenMode::Write);
    ASSERT_TRUE(f);
    c.fail_after(Trigger::nth(FileOp::Write, 1), kDiskFull);
    EXPECT_EQ(f->write(14, text_bytes("abc")).error(), kDiskFull);
    EXPECT_EQ(bytes_text(store.read_raw("c", 14, 3)), "abc");  // written all the same
    c.fail_after(Trigger::nth(FileOp::Read, 1), kDiskFull);
    std::vector<std::byte> buf(3);
    EXPECT_EQ(f->read(14, buf).error(), kDiskFull);
    c.fail_after(Trigger::nth(FileOp::SetLen, 1), kDiskFull);
    EXPECT_EQ(f->set_len(100).error(), kDiskFull);
    EXPECT_EQ(store.length("c"), 100u);
    EXPECT_EQ(c.pending(), 0u);
}

TEST(ProbeTest, ShortTransfers) {
    MemStore store;
    ProbeRegistry probes;
    auto f = P::create("c", 14);
    ASSERT_TRUE(f);
    ProbeControl& c = f->control();
    ASSERT_TRUE(f->write(14, text_bytes("0123456789")));

    // A read asks for fewer bytes and returns the short count as a success.
    c.short_transfer(Trigger::nth(FileOp::Read, 1), 3);
    std::vector<std::byte> buf(10, std::byte{'.'});
    ASSERT_EQ(*f->read(14, buf), 3u);
    EXPECT_EQ(bytes_text(buf), "012.......");
    ASSERT_EQ(*f->read(14, buf), 10u);  // then passes through again

    // By default half the request.
    c.short_transfer(Trigger::nth(FileOp::Read, 1));
    ASSERT_EQ(*f->read(14, buf), 5u);

    // A write is torn: its first bytes land, then it fails.
    c.short_transfer(Trigger::nth(FileOp::Write, 1), 4);
    auto torn = f->write(14, text_bytes("abcdefghij"));
    ASSERT_FALSE(torn);
    EXPECT_EQ(torn.error(), KuvError(Kind::Io, "failed to write whole buffer"));
    EXPECT_EQ(bytes_text(store.read_raw("c", 14, 10)), "abcd456789");
    EXPECT_EQ(c.bytes(FileOp::Write), 14u);

    // Counted across operations, a short transfer landing on another call fires without effect.
    c.short_transfer(Trigger::nth_call(1), 1);
    EXPECT_TRUE(f->len());
    EXPECT_EQ(c.pending(), 0u);
    ASSERT_EQ(*f->read(14, buf), 10u);
}

TEST(ProbeTest, EveryTriggersStayUntilCleared) {
    MemStore store;
    ProbeRegistry probes;
    auto f = P::create("c", 14);
    ASSERT_TRUE(f);
    f->control().fail(Trigger::every(FileOp::SetLen), kDiskFull);
    std::vector<FileOp> seen;
    f->control().hook(Trigger::every_call(), [&](const FileCall& call) { seen.push_back(call.op); });
    EXPECT_FALSE(f->set_len(100));
    EXPECT_FALSE(f->set_len(200));
    EXPECT_TRUE(f->write(14, text_bytes("x")));
    EXPECT_EQ(f->control().pending(), 0u);  // every-triggers are not pending
    f->control().clear();
    EXPECT_TRUE(f->set_len(100));
    EXPECT_EQ(seen, (std::vector<FileOp>{FileOp::SetLen, FileOp::SetLen, FileOp::Write}));
}

TEST(ProbeTest, HooksSeeTheCallAndRunBeforeOrAfterIt) {
    MemStore store;
    ProbeRegistry probes;
    auto f = P::create("c", 14);
    ASSERT_TRUE(f);
    std::vector<std::string> log;
    f->control().hook(Trigger::nth(FileOp::Write, 1), [&](const FileCall& call) {
        log.push_back("before len=" + std::to_string(store.length("c")) + " at=" + std::to_string(call.offset) +
                      " size=" + std::to_string(call.size) + " seq=" + std::to_string(call.op_seq));
    });
    f->control().hook(
        Trigger::nth(FileOp::Write, 1),
        [&](const FileCall&) { log.push_back("after len=" + std::to_string(store.length("c"))); },
        HookPhase::After);
    ASSERT_TRUE(f->write(20, text_bytes("abcd")));
    ASSERT_TRUE(f->write(30, text_bytes("e")));
    EXPECT_EQ(log, (std::vector<std::string>{"before len=14 at=20 size=4 seq=1", "after len=24"}));
}

// A hook orders two threads without sleeping: the reader's read starts, then
// waits inside layer 1 until the writer's write has landed.
TEST(ProbeTest, HookInterleavesThreadsDeterministically) {
    MemStore store;
    ProbeRegistry probes;
    auto f = P::create("c", 14);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(14, text_bytes("old")));
    std::latch reader_inside(1), written(1);
    f->control().hook(Trigger::nth(FileOp::Read, 1), [&](const FileCall&) {
        reader_inside.count_down();
        written.wait();
    });
    std::string seen;
    std::thread reader([&] {
        std::vector<std::byte> buf(3);
        ASSERT_EQ(*f->read(14, buf), 3u);
        seen = bytes_text(buf);
    });
    reader_inside.wait();
    ASSERT_TRUE(f->write(14, text_bytes("new")));  // the reader is parked inside read
    written.count_down();
    reader.join();
    EXPECT_EQ(seen, "new");
}

TEST(ProbeTest, ControlsArePerPathAndAllSeesEveryFile) {
    MemStore store;
    ProbeRegistry probes;
    probes.control("b").fail(Trigger::nth(FileOp::Read, 1), kDiskFull);
    auto a = Owner<P>::create("a");
    auto b = Owner<P>::create("b");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->get(0, 3));
    EXPECT_FALSE(b->get(0, 3));
    EXPECT_EQ(probes.control("a").calls(), 2u);
    EXPECT_EQ(probes.control("b").calls(), 2u);
    EXPECT_EQ(probes.all().calls(FileOp::Create), 2u);
    EXPECT_EQ(probes.all().calls(), 4u);
    // A path made without a probe's help has a fresh control.
    EXPECT_EQ(probes.control("never").calls(), 0u);
}

TEST(ProbeTest, WithoutARegistryAProbeHasItsOwnControl) {
    MemStore store;
    auto f = P::create("c", 14);
    ASSERT_TRUE(f);
    f->control().fail(Trigger::nth(FileOp::Len, 1), kDiskFull);
    EXPECT_FALSE(f->len());
    EXPECT_TRUE(f->len());
    EXPECT_EQ(f->control().calls(FileOp::Len), 2u);
    EXPECT_THROW(f->control().fail(Trigger::every(FileOp::DataOffset), kDiskFull), InternalError);
}

// The sweep pattern later layers use: fail each call of a workload in turn,
// once with an error and once with a short transfer, then reopen healthy and
// check that what the workload reported as done is there.
TEST(ProbeTest, FaultSweepOverAWorkload) {
    for (int mode = 0; mode < 2; ++mode) {
        std::uint64_t n = 1;
        for (;; ++n) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " call " << n);
            MemStore store;
            bool done_first = false, done_second = false;
            bool reached = true;
            {
                ProbeRegistry probes;
                if (mode == 0) {
                    probes.all().fail(Trigger::nth_call(n), kDiskFull);
                } else {
                    probes.all().short_transfer(Trigger::nth_call(n), 1);
                }
                if (auto o = Owner<P>::create("c")) {
                    done_first = o->put(14, "first").has_value();
                    if (done_first) done_second = o->put(19, "second").has_value();
                }
                reached = probes.all().pending() == 0;
            }
            if (store.exists("c")) {
                auto o = Owner<MemFile>::open("c");
                ASSERT_TRUE(o);
                if (done_first) {
                    EXPECT_EQ(*o->get(14, 5), "first");
                }
                if (done_second) {
                    EXPECT_EQ(*o->get(19, 6), "second");
                }
            }
            if (!reached) {
                EXPECT_TRUE(done_first && done_second);
                break;
            }
        }
        EXPECT_EQ(n, 4u);  // create, two writes, then past the end
    }
}

}  // namespace
}  // namespace vadoze
