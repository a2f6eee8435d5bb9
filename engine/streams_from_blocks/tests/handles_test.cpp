// Stream locks and handles, including the orderings forced with gates.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {
namespace {

using L3Handles = StreamsTest;

// Spins (yielding) until `cond` holds: waiting on a state, not on time.
void wait_until(const std::function<bool()>& cond) {
    while (!cond()) std::this_thread::yield();
}

TEST_F(L3Handles, NumbersCountFromZeroAndAreNeverReused) {
    {
        TestStreams s = make(12);
        ok(s.create_stream(false));
        ok(s.create_stream(false));
        const auto h0 = ok(s.open_stream(0, OpenMode::Read));
        const auto h1 = ok(s.open_stream(1, OpenMode::Write));
        EXPECT_EQ(h0.value(), 0u);
        EXPECT_EQ(h1.value(), 1u);
        EXPECT_EQ(err(s.open_stream(99, OpenMode::Read)), not_found("stream 99"));
        EXPECT_EQ(err(s.open_stream(1, OpenMode::Read)), lock_conflict("lock conflict on stream 1"));
        const auto h2 = ok(s.open_stream(0, OpenMode::Read));  // failed opens used no number
        EXPECT_EQ(h2.value(), 2u);
        ok(s.close_stream(h0));
        const auto h3 = ok(s.open_stream(0, OpenMode::Read));
        EXPECT_EQ(h3.value(), 3u);
        for (const auto& h : {h1, h2, h3}) ok(s.close_stream(h));
    }
    // A reopened container counts from 0 again.
    TestStreams again = reopen();
    EXPECT_EQ(ok(again.open_stream(0, OpenMode::Read)).value(), 0u);
}

TEST_F(L3Handles, ReadHandlesShareAndAWaitingWriterGetsInAfterBoth) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto r1 = ok(s.open_stream(id, OpenMode::Read));
    const auto r2 = ok(s.open_stream_blocking(id, OpenMode::Read));
    EXPECT_EQ(err(s.open_stream(id, OpenMode::Write)), lock_conflict("lock conflict on stream 0"));
    EXPECT_EQ(s.lock_entry(id), (StreamLock{2, false}));

    std::atomic<bool> done{false};
    auto writer = std::async(std::launch::async, [&] {
        auto h = s.open_stream_blocking(id, OpenMode::Write);
        done = true;
        return h;
    });
    ok(s.close_stream(r1));
    EXPECT_FALSE(done.load());  // one reader still holds the stream
    ok(s.close_stream(r2));
    const auto w = ok(writer.get());
    EXPECT_EQ(s.lock_entry(id), (StreamLock{0, true}));
    ok(s.close_stream(w));
    EXPECT_EQ(s.lock_entry(id), std::nullopt);
}

TEST_F(L3Handles, LockTableEntries) {
    TestStreams s = make(12);
    ok(s.acquire_lock(5, false, false));
    ok(s.acquire_lock(5, false, true));
    EXPECT_EQ(err(s.acquire_lock(5, true, false)), lock_conflict("lock conflict on stream 5"));
    EXPECT_EQ(s.lock_entry(5), (StreamLock{2, false}));
    std::atomic<bool> got{false};
    std::thread exclusive([&] {
        ok(s.acquire_lock(5, true, true));
        got = true;
    });
    s.release_lock(5, false);
    EXPECT_FALSE(got.load());
    s.release_lock(5, false);
    exclusive.join();
    EXPECT_EQ(s.lock_entry(5), (StreamLock{0, true}));
    s.release_lock(5, true);
    EXPECT_EQ(s.lock_entry(5), std::nullopt);
    // Releasing what nobody holds changes nothing; a shared release stops at 0.
    s.release_lock(9, false);
    s.release_lock(9, true);
    EXPECT_EQ(s.lock_entry(9), std::nullopt);
    ok(s.acquire_lock(6, true, false));
    s.release_lock(6, false);
    EXPECT_EQ(s.lock_entry(6), (StreamLock{0, true}));
    s.release_lock(6, true);
}

TEST_F(L3Handles, ReadHandlesCannotChangeTheStream) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto w = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(w, 0, pattern_bytes(100, 1)));
    // A Write handle reads its own writes.
    EXPECT_EQ(read_all(s, w), pattern_bytes(100, 1));
    ok(s.close_stream(w));

    const auto r = ok(s.open_stream(id, OpenMode::Read));
    rec(s).clear();
    const KuvError refused = lock_conflict("stream is not opened for writing");
    EXPECT_EQ(err(s.write(r, 0, pattern_bytes(10, 2))), refused);
    EXPECT_EQ(err(s.reserve(r, 10000)), refused);
    EXPECT_EQ(err(s.truncate(r, 0)), refused);
    EXPECT_TRUE(rec(s).calls().empty());
    EXPECT_EQ(ok(s.stream_length(r)), 100u);
    EXPECT_EQ(ok(s.stream_reserved(r)), 4096u);
    EXPECT_EQ(read_all(s, r), pattern_bytes(100, 1));
    ok(s.close_stream(r));
}

TEST_F(L3Handles, ANewLengthReachesTheTableOnlyAtClose) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto w = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(w, 0, pattern_bytes(100, 1)));
    ok(s.write(w, 9000, pattern_bytes(50, 2)));
    EXPECT_EQ(ok(s.stream_length(w)), 9050u);
    EXPECT_EQ(ok(s.stream_reserved(w)), 3u * 4096);
    EXPECT_EQ(stored_descriptor(s, id), (StreamDescriptor{0, 0, 0, 0}));
    ok(s.close_stream(w));
    const StreamDescriptor d = stored_descriptor(s, id);
    EXPECT_EQ(d.size, 9050u);
    EXPECT_EQ(d.reserved, 3u * 4096);
    EXPECT_NE(d.top_block, 0u);
}

TEST_F(L3Handles, ClosingAnUntouchedWriteHandleRewritesDescriptorAndHeader) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto w = ok(s.open_stream(id, OpenMode::Write));
    rec(s).clear();
    ok(s.close_stream(w));
    const auto calls = rec(s).calls();
    std::vector<BlockOp> writes;
    for (const auto& c : calls) {
        if (c.op == BlockOp::WriteRun || c.op == BlockOp::WriteAdminSlot) writes.push_back(c.op);
    }
    EXPECT_EQ(writes, (std::vector<BlockOp>{BlockOp::WriteRun, BlockOp::WriteAdminSlot}));
    const auto run = rec(s).calls(BlockOp::WriteRun).at(0);
    EXPECT_EQ(run.block, 1u);   // slot 0 lies in the Streams stream's first block
    EXPECT_EQ(run.offset, 4u);  // 4 + 21 × 0
    EXPECT_EQ(run.length, 21u);
    EXPECT_EQ(rec(s).calls(BlockOp::WriteAdminSlot).at(0).slot, 0u);

    // A Read handle's close does no I/O.
    const auto r = ok(s.open_stream(id, OpenMode::Read));
    rec(s).clear();
    ok(s.close_stream(r));
    EXPECT_TRUE(rec(s).calls().empty());
}

TEST_F(L3Handles, AClosedHandleIsGoneForEveryOperation) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto w = ok(s.open_stream(id, OpenMode::Write));
    const BlockStreamHandle copy = w;
    ok(s.close_stream(w));
    const KuvError gone = not_found("invalid stream handle");
    std::vector<std::byte> buf(10);
    EXPECT_EQ(err(s.close_stream(copy)), gone);
    EXPECT_EQ(err(s.read(copy, 0, buf)), gone);
    EXPECT_EQ(err(s.write(copy, 0, buf)), gone);
    EXPECT_EQ(err(s.reserve(copy, 10)), gone);
    EXPECT_EQ(err(s.truncate(copy, 0)), gone);
    EXPECT_EQ(err(s.stream_length(copy)), gone);
    EXPECT_EQ(err(s.stream_reserved(copy)), gone);
    EXPECT_EQ(err(s.is_stream_compressed(copy)), gone);
    EXPECT_EQ(err(s.read(BlockStreamHandle{77}, 0, buf)), gone);
}

TEST_F(L3Handles, AFailedOpenHoldsNothing) {
    TestStreams s = make(12);
    for (int i = 0; i < 3; ++i) ok(s.create_stream(false));
    ok(s.delete_stream(1));
    struct Case {
        StreamId id;
        KuvError error;
    };
    for (const auto& c : {Case{1, not_found("stream 1")}, Case{195, not_found("stream 195")},
                          Case{0xFFFFFFFE, not_found("stream 4294967294")}}) {
        for (OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
            SCOPED_TRACE(c.id);
            rec(s).clear();
            EXPECT_EQ(err(s.open_stream(c.id, mode)), c.error);
            EXPECT_EQ(err(s.open_stream_blocking(c.id, mode)), c.error);
            EXPECT_EQ(s.lock_entry(c.id), std::nullopt);
            EXPECT_EQ(s.lock_entry(STREAMS_STREAM_ID), std::nullopt);
            // The thread's cache was emptied all the same.
            EXPECT_EQ(rec(s).calls(BlockOp::ClearThreadCache).size(), 2u);
        }
    }
    // The Streams stream is refused before anything else.
    rec(s).clear();
    const KuvError direct(KuvError::Kind::InvalidPath, "cannot open Streams stream directly");
    EXPECT_EQ(err(s.open_stream(STREAMS_STREAM_ID, OpenMode::Read)), direct);
    EXPECT_EQ(err(s.open_stream_blocking(STREAMS_STREAM_ID, OpenMode::Write)), direct);
    EXPECT_TRUE(rec(s).calls().empty());
    // Nothing was used up: the next open gets handle 0 and a Write lock.
    const auto w = ok(s.open_stream(2, OpenMode::Write));
    EXPECT_EQ(w.value(), 0u);
    ok(s.close_stream(w));
}

// While create_stream, delete_stream or the close of a Write handle holds the
// Streams stream's lock (held here at its header write), a non-blocking open
// of another stream waits for it, then succeeds.
class L3OpensWaitForTheTable : public StreamsTest, public testing::WithParamInterface<int> {};

TEST_P(L3OpensWaitForTheTable, ThenSucceed) {
    TestStreams s = make(12);
    for (int i = 0; i < 3; ++i) ok(s.create_stream(false));
    const auto writer = ok(s.open_stream(1, OpenMode::Write));
    auto gate = rec(s).hold_nth(BlockOp::WriteAdminSlot, 1);
    auto holder = std::async(std::launch::async, [&]() -> Result<void> {
        switch (GetParam()) {
            case 0: {
                auto r = s.create_stream(false);
                if (!r) return std::unexpected(r.error());
                return {};
            }
            case 1:
                return s.delete_stream(2);
            default:
                return s.close_stream(writer);
        }
    });
    gate->wait_arrived();
    EXPECT_EQ(s.lock_entry(STREAMS_STREAM_ID), (StreamLock{0, true}));
    std::atomic<bool> done{false};
    auto opener = std::async(std::launch::async, [&] {
        auto h = s.open_stream(0, OpenMode::Read);
        done = true;
        return h;
    });
    // The opener holds stream 0's lock and now waits for the table's.
    wait_until([&] { return s.lock_entry(0) == StreamLock{1, false}; });
    EXPECT_FALSE(done.load());
    gate->release();
    ok(holder.get());
    const auto h = ok(opener.get());
    ok(s.close_stream(h));
    if (GetParam() != 2) ok(s.close_stream(writer));
}

INSTANTIATE_TEST_SUITE_P(L3CreateDeleteClose, L3OpensWaitForTheTable, testing::Values(0, 1, 2), [](const auto& info) {
    return std::string(info.param == 0 ? "create" : info.param == 1 ? "delete" : "close");
});

TEST_F(L3Handles, ADeleteThatMeetsAnOpenIsRefused) {
    TestStreams s = make(12);
    for (int i = 0; i < 3; ++i) ok(s.create_stream(false));
    // Keep the table locked by a create held at its header write.
    auto gate = rec(s).hold_nth(BlockOp::WriteAdminSlot, 1);
    auto creator = std::async(std::launch::async, [&] { return s.create_stream(false); });
    gate->wait_arrived();
    auto deleter = std::async(std::launch::async, [&] { return s.delete_stream(2); });
    // The delete has begun (it empties its thread's cache first) ...
    wait_until([&] { return !rec(s).calls(BlockOp::ClearThreadCache).empty(); });
    // ... and an open of the same stream takes its lock and waits for the table.
    auto opener = std::async(std::launch::async, [&] { return s.open_stream(2, OpenMode::Read); });
    wait_until([&] { return s.lock_entry(2) == StreamLock{1, false}; });
    gate->release();
    EXPECT_EQ(ok(creator.get()), 3u);
    EXPECT_EQ(err(deleter.get()), lock_conflict("cannot delete open stream 2"));
    const auto h = ok(opener.get());
    ok(s.close_stream(h));
    // A delete that comes first wins; a later open finds the slot free.
    ok(s.delete_stream(2));
    EXPECT_EQ(err(s.open_stream(2, OpenMode::Read)), not_found("stream 2"));
}

TEST_F(L3Handles, AHandleUsedFromTwoThreadsSeesCoherentIndexBlocks) {
    TestStreams s = make(9);
    const StreamId id = ok(s.create_stream(false));
    const auto w = ok(s.open_stream(id, OpenMode::Write));
    std::vector<std::byte> model;
    auto write_on_this_thread = [&](std::size_t len, std::uint64_t seed) {
        const auto data = pattern_bytes(len, seed);
        ok(s.write(w, model.size(), data));
        model.insert(model.end(), data.begin(), data.end());
    };
    auto read_elsewhere = [&] { return std::async(std::launch::async, [&] { return read_all(s, w); }).get(); };
    write_on_this_thread(130 * 512, 1);  // depth 2
    EXPECT_TRUE(read_elsewhere() == model);
    // The other thread's cache now holds the leaf index blocks; growing the
    // stream here rewrites them.
    write_on_this_thread(100 * 512 + 7, 2);
    EXPECT_TRUE(read_elsewhere() == model);
    // And the other way round: the other thread writes, this one reads.
    std::async(std::launch::async, [&] { write_on_this_thread(60 * 512, 3); }).get();
    EXPECT_TRUE(read_all(s, w) == model);
    ok(s.close_stream(w));
}

}  // namespace
}  // namespace vadoze
