// Failed operations keep the handle's descriptor; damaged containers are
// refused before they can do harm.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "stream_layer/l3_header.h"
#include "streams_from_blocks/tests/stream_fixture.h"

namespace vadoze {
namespace {

using L3Failures = StreamsTest;
using L3Damage = StreamsTest;
using L3OneHandleManyThreads = StreamsTest;

void wait_until(const std::function<bool()>& cond) {
    while (!cond()) std::this_thread::yield();
}

// A write that fails at its leaf allocation or at its data run: the handle
// keeps its descriptor, the blocks allocated so far stay allocated, and the
// close writes the old descriptor.
TEST_F(L3Failures, AFailedWriteKeepsThePreviousDescriptor) {
    struct Case {
        const char* name;
        BlockOp op;
        std::uint64_t nth;
    };
    for (const Case c : {Case{"leaf allocation", BlockOp::Allocate, 2}, Case{"data run", BlockOp::WriteRun, 1}}) {
        SCOPED_TRACE(c.name);
        TestStreams s = make(12);
        const StreamId id = ok(s.create_stream(false));
        const auto w = ok(s.open_stream(id, OpenMode::Write));
        ok(s.write(w, 0, pattern_bytes(1000, 1)));
        ok(s.close_stream(w));
        const StreamDescriptor before = stored_descriptor(s, id);
        const auto h = ok(s.open_stream(id, OpenMode::Write));
        rec(s).clear();
        rec(s).fail_nth(c.op, c.nth, io("injected"));
        // Grows depth 0 → 1: a root (allocation 1), then the leaves (allocation 2).
        EXPECT_EQ(err(s.write(h, 5000, pattern_bytes(9000, 2))), io("injected"));
        EXPECT_EQ(ok(s.stream_length(h)), before.size);
        EXPECT_EQ(ok(s.stream_reserved(h)), before.reserved);
        const auto allocations = rec(s).calls(BlockOp::Allocate);
        ASSERT_FALSE(allocations.empty());
        EXPECT_TRUE(allocations[0].ok);  // the root stays allocated
        EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateMany).empty());
        EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateOne).empty());
        EXPECT_EQ(read_all(s, h), pattern_bytes(1000, 1));
        ok(s.close_stream(h));
        EXPECT_EQ(stored_descriptor(s, id), before);
        store_.remove(CONTAINER);
    }
}

// The Streams stream's descriptor is changed in place; a growth that fails
// half-way must leave it as it was, so a later close writes where it should.
TEST_F(L3Failures, AFailedTableExtensionLeavesTheTableIntact) {
    {
        TestStreams s = make(9);
        for (StreamId i = 0; i < 24; ++i) ok(s.create_stream(false));
        const auto w = ok(s.open_stream(5, OpenMode::Write));
        ok(s.write(w, 0, pattern_bytes(700, 5)));
        const StreamDescriptor table = s.streams_descriptor();
        ASSERT_EQ(table.reserved, 512u);                       // one unit: the next extension adds a level
        rec(s).fail_nth(BlockOp::Allocate, 2, io("no leaf"));  // after the new root
        EXPECT_EQ(err(s.create_stream(false)), io("no leaf"));
        EXPECT_EQ(s.streams_descriptor(), table);
        ok(s.close_stream(w));
        EXPECT_EQ(ok(s.create_stream(false)), 24u);
    }

    TestStreams again = reopen();
    for (StreamId i = 0; i < 25; ++i) {
        const StreamDescriptor d = stored_descriptor(again, i);
        if (i == 5) {
            EXPECT_EQ(d.size, 700u);
            EXPECT_EQ(d.reserved, 1024u);
        } else {
            EXPECT_EQ(d, (StreamDescriptor{0, 0, 0, 0})) << i;
        }
    }
    const auto r = ok(again.open_stream(5, OpenMode::Read));
    EXPECT_EQ(read_all(again, r), pattern_bytes(700, 5));
    ok(again.close_stream(r));
    EXPECT_EQ(ok(again.create_stream(false)), 25u);
}

// A create_stream that extends the table and then fails, with nothing after
// it to write the header again (the container is closed): the stored free
// list must not name slots that the stored header's table does not hold,
// or no stream could ever be made in the container again.
TEST_F(L3Failures, AFailedExtendingCreateLeavesATableThatStillGrows) {
    struct Case {
        const char* name;
        BlockOp op;
        std::uint64_t nth;
    };
    // With 512-byte blocks the 25th create_stream extends the table: the
    // batch (two runs, the second in a new block), the head, the read of the
    // popped slot, the new head, the descriptor (two runs), the header.
    for (const Case c : {Case{"the head", BlockOp::WriteRun, 3}, Case{"the popped slot", BlockOp::ReadRun, 1},
                         Case{"the new head", BlockOp::WriteRun, 4}, Case{"the descriptor", BlockOp::WriteRun, 5}}) {
        SCOPED_TRACE(c.name);
        std::vector<StreamId> ids;
        {
            TestStreams s = make(9);
            for (StreamId i = 0; i < 24; ++i) ids.push_back(ok(s.create_stream(false)));
            rec(s).fail_nth(c.op, c.nth, io("injected"));
            EXPECT_EQ(err(s.create_stream(false)), io("injected"));
        }
        TestStreams again = reopen();
        for (const std::string& p : ok(again.verify(ids))) {
            // The slots of the batch may be off the list: leaked, no more.
            EXPECT_TRUE(p.ends_with(" is marked free but not reachable from free list") ||
                        p.ends_with(" is orphaned (not claimed by any stream, not on free list)"))
                << p;
        }
        const StreamId made = ok(again.create_stream(false));
        EXPECT_GE(made, 24u);
        ids.push_back(made);
        for (const std::string& p : ok(again.verify(ids))) {
            EXPECT_TRUE(p.ends_with(" is marked free but not reachable from free list") ||
                        p.ends_with(" is orphaned (not claimed by any stream, not on free list)"))
                << p;
        }
        store_.remove(CONTAINER);
    }
}

TEST_F(L3Damage, OffsetsAndCountsNeverWrap) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    rec(s).clear();
    EXPECT_EQ(err(s.write(h, ~std::uint64_t{0} - 9, pattern_bytes(20, 1))),
              io("stream offset overflow: offset 18446744073709551606 + length 20"));
    // An empty write is still a no-op there.
    EXPECT_EQ(ok(s.write(h, ~std::uint64_t{0}, std::span<const std::byte>())), 0u);
    const std::uint64_t n = ((std::uint64_t{1} << 32) + 3) * 4096;
    EXPECT_EQ(err(s.reserve(h, n)),
              io("cannot reserve 17592186056704 bytes: 4294967299 units exceed the block number range"));
    EXPECT_TRUE(rec(s).calls(BlockOp::Allocate).empty());
    EXPECT_EQ(ok(s.stream_reserved(h)), 0u);
    ok(s.close_stream(h));
}

// A Streams stream whose size claims 2^32 slots: as u32 the slot count would
// be 0 and the new batch would land on slot 0.
TEST_F(L3Damage, AHugeTableIsRefusedNotWrapped) {
    for (const std::uint64_t slots : {std::uint64_t{0xFFFFFFFF}, std::uint64_t{1} << 32}) {
        SCOPED_TRACE(slots);
        {
            TestStreams s = make(9);
            ok(s.create_stream(false));
            // A depth-4 chain of index blocks down to a data block whose first
            // 4 bytes are the head: an empty free list.
            const auto chain = ok(s.blocks().inner().allocate_blocks(5));
            const std::vector<std::byte> all_ff(512, std::byte{0xFF});
            for (int i = 0; i < 4; ++i) {
                ok(s.blocks().inner().write_block(chain[i], 0, all_ff, BlockCacheKind::Uncached));
                set_slot(s, chain[i], 0, chain[i + 1]);
            }
            ok(s.blocks().inner().write_block(chain[4], 0, all_ff, BlockCacheKind::Uncached));
            const std::uint64_t size = 4 + 21 * slots + 10;
            ok(s.write_admin_slot(0, encode_l3_header(StreamDescriptor{size, chain[0], size, 0}, 15)));
        }
        TestStreams s = reopen();
        EXPECT_EQ(s.descriptor_free_head(), 0xFFFFFFFFu);
        rec(s).clear();
        EXPECT_EQ(err(s.create_stream(false)),
                  io(format("stream ID overflow: no room for new descriptors (base={}, sentinel=4294967295)", slots)));
        EXPECT_TRUE(rec(s).calls(BlockOp::WriteRun).empty());
        EXPECT_EQ(s.lock_entry(STREAMS_STREAM_ID), std::nullopt);
        store_.remove(CONTAINER);
    }
}

// Block numbers from index slots and descriptors are checked before use.
TEST_F(L3Damage, OutOfRangeBlockNumbersAreRefusedBeforeAnyIo) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(3 * 4096, 1)));  // depth 1: a root over three leaves
    ok(s.close_stream(h));
    const StreamDescriptor d = stored_descriptor(s, id);
    const BlockNum leaf1 = slot_of(s, d.top_block, 1);
    const std::uint64_t total = s.blocks().total_blocks();
    for (const BlockNum bad : {BlockNum{0}, static_cast<BlockNum>(total + 5)}) {
        SCOPED_TRACE(bad);
        set_slot(s, d.top_block, 1, bad);
        const KuvError refused = io(format("pyramid block {} out of range (container has {} blocks)", bad, total));
        h = ok(s.open_stream(id, OpenMode::Write));
        rec(s).clear();
        std::vector<std::byte> buf(100);
        EXPECT_EQ(err(s.read(h, 4096 + 10, buf)), refused);
        EXPECT_EQ(err(s.write(h, 4096 + 10, buf)), refused);
        EXPECT_EQ(ok(s.read(h, 10, buf)), 100u);  // unit 0 is fine
        for (const auto& c : rec(s).calls()) {
            if (c.op == BlockOp::ReadRun || c.op == BlockOp::WriteRun || c.op == BlockOp::ReadBlock ||
                c.op == BlockOp::WriteBlock) {
                EXPECT_NE(c.block, 0u);
                EXPECT_LT(c.block, total);
            }
        }
        ok(s.close_stream(h));
        // The freeing walk refuses it too, and frees nothing.
        rec(s).clear();
        EXPECT_EQ(err(s.delete_stream(id)),
                  io(format("corrupt pyramid: block {} cannot belong to a stream ({} blocks in the container)", bad,
                            total)));
        EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateMany).empty());
        EXPECT_FALSE(stored_descriptor(s, id).is_free());
    }
    set_slot(s, d.top_block, 1, leaf1);

    // A root out of range in the descriptor itself.
    StreamDescriptor bad_root = d;
    bad_root.top_block = static_cast<BlockNum>(total + 1);
    store_descriptor(s, id, bad_root);
    h = ok(s.open_stream(id, OpenMode::Read));
    std::vector<std::byte> buf(10);
    EXPECT_EQ(err(s.read(h, 0, buf)),
              io(format("pyramid block {} out of range (container has {} blocks)", total + 1, total)));
    ok(s.close_stream(h));
}

TEST_F(L3Damage, ACyclicTreeCannotMakeDeletionRunAway) {
    TestStreams s = make(9);
    const StreamId id = ok(s.create_stream(false));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(2 * 512, 1)));
    ok(s.close_stream(h));
    StreamDescriptor d = stored_descriptor(s, id);
    // Every slot of the root names the root, and the descriptor claims depth 4:
    // 128^4 leaves unless the walk is bounded.
    for (std::uint64_t slot = 0; slot < 128; ++slot) set_slot(s, d.top_block, slot, d.top_block);
    d.reserved = (128ull * 128 * 128 + 1) * 512;
    store_descriptor(s, id, d);
    rec(s).clear();
    EXPECT_EQ(err(s.delete_stream(id)), io(format("corrupt pyramid: block {} is referenced twice", d.top_block)));
    EXPECT_TRUE(rec(s).calls(BlockOp::DeallocateMany).empty());
    EXPECT_EQ(stored_descriptor(s, id), d);
    EXPECT_EQ(s.lock_entry(STREAMS_STREAM_ID), std::nullopt);
}

TEST_F(L3Damage, InconsistentDescriptorsAreRefusedAtOpen) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const BlockNum some_block = s.streams_descriptor().top_block;
    for (const StreamDescriptor bad :
         {StreamDescriptor{10, 0, 0, 0}, StreamDescriptor{0, 0, 4096, 0}, StreamDescriptor{0, some_block, 0, 0},
          StreamDescriptor{0xFFFFFFFFull * 4096, some_block, 0, 0}, StreamDescriptor{0, some_block, ~0ull, 0}}) {
        SCOPED_TRACE(bad.size);
        store_descriptor(s, id, bad);
        for (OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
            EXPECT_EQ(err(s.open_stream(id, mode)),
                      io(format("inconsistent stream descriptor (size {}, reserved {}, top_block {})", bad.size,
                                bad.reserved, bad.top_block)));
            EXPECT_EQ(s.lock_entry(id), std::nullopt);
        }
    }
}

TEST_F(L3Damage, AnInconsistentTableDescriptorFailsTheOpen) {
    {
        TestStreams s = make(12);
        ok(s.write_admin_slot(0, encode_l3_header(StreamDescriptor{4, 0, 4096, 0}, 15)));
    }
    EXPECT_EQ(err(TestStreams::open(CONTAINER, OpenMode::Read, std::nullopt)),
              io("inconsistent stream descriptor (size 4, reserved 4096, top_block 0)"));
}

// reserved below size: growth counts the units from the larger of the two.
TEST_F(L3Damage, AReservationBelowSizeGrowsFromTheRealUnitCount) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    auto h = ok(s.open_stream(id, OpenMode::Write));
    const auto first = pattern_bytes(3 * 4096, 1);
    ok(s.write(h, 0, first));
    ok(s.close_stream(h));
    StreamDescriptor d = stored_descriptor(s, id);
    d.reserved = 0;
    store_descriptor(s, id, d);

    h = ok(s.open_stream(id, OpenMode::Write));
    rec(s).clear();
    const auto second = pattern_bytes(100, 2);
    ok(s.write(h, 5 * 4096, second));
    // Three new leaves in slots 3 … 5 of the same root; no new level.
    const auto allocations = rec(s).calls(BlockOp::Allocate);
    ASSERT_EQ(allocations.size(), 1u);
    EXPECT_EQ(allocations[0].length, 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slot_of(s, d.top_block, 3 + i), allocations[0].blocks[i]);
    EXPECT_EQ(ok(s.stream_reserved(h)), 6u * 4096);
    std::vector<std::byte> back(3 * 4096);
    EXPECT_EQ(ok(s.read(h, 0, back)), back.size());
    EXPECT_EQ(back, first);
    ok(s.close_stream(h));
    EXPECT_EQ(stored_descriptor(s, id).top_block, d.top_block);
}

TEST_F(L3Damage, AFreeListHeadThatNamesALiveStreamIsRefused) {
    {
        TestStreams s = make(12);
        for (int i = 0; i < 3; ++i) ok(s.create_stream(false));
        auto h = ok(s.open_stream(1, OpenMode::Write));
        ok(s.write(h, 0, pattern_bytes(50, 1)));
        ok(s.close_stream(h));
        // The head now names stream 1.
        auto streams = s.streams_descriptor();
        std::byte head[4];
        store_u32(head, 1);
        ok(pyramid_write(s.blocks().inner(), streams, 0, std::span<const std::byte>(head, 4), 4096,
                         BlockCacheKind::Uncached));
    }
    TestStreams s = reopen();
    EXPECT_EQ(s.descriptor_free_head(), 1u);
    const StreamDescriptor live = stored_descriptor(s, 1);
    rec(s).clear();
    EXPECT_EQ(err(s.create_stream(false)), io("descriptor free list corrupt: slot 1 is not free"));
    EXPECT_TRUE(rec(s).calls(BlockOp::WriteRun).empty());
    EXPECT_TRUE(rec(s).calls(BlockOp::WriteAdminSlot).empty());
    EXPECT_EQ(s.descriptor_free_head(), 1u);
    EXPECT_EQ(stored_descriptor(s, 1), live);
}

// Fixed-size reads of the descriptor table must return every byte.
TEST_F(L3Damage, ShortReadsOfTheTableAreErrors) {
    {
        TestStreams s = make(12);
        ok(s.create_stream(false));
        ok(s.create_stream(false));
    }
    // At open: the head.
    auto r = std::make_shared<BlockRecorder>();
    r->shorten_nth(BlockOp::ReadRun, 1, 2);
    EXPECT_EQ(err(reopen_with(r)), io("short read of descriptor table: 2 of 4 bytes at offset 0"));

    TestStreams s = reopen();
    // An open's descriptor read; the stream's lock is given back.
    rec(s).shorten_nth(BlockOp::ReadRun, 1, 10);
    EXPECT_EQ(err(s.open_stream(1, OpenMode::Write)),
              io("short read of descriptor table: 10 of 21 bytes at offset 25"));
    EXPECT_EQ(s.lock_entry(1), std::nullopt);
    // create_stream's pop, before anything is written.
    rec(s).clear();
    rec(s).shorten_nth(BlockOp::ReadRun, 1, 0);
    EXPECT_EQ(err(s.create_stream(false)), io("short read of descriptor table: 0 of 21 bytes at offset 46"));
    EXPECT_TRUE(rec(s).calls(BlockOp::WriteRun).empty());
    EXPECT_EQ(s.descriptor_free_head(), 2u);
    // delete_stream's read.
    rec(s).shorten_nth(BlockOp::ReadRun, 1, 20);
    EXPECT_EQ(err(s.delete_stream(0)), io("short read of descriptor table: 20 of 21 bytes at offset 4"));
    EXPECT_FALSE(stored_descriptor(s, 0).is_free());

    // User streams keep the short count.
    auto h = ok(s.open_stream(1, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(3000, 1)));
    rec(s).shorten_nth(BlockOp::ReadRun, 1, 1000);
    std::vector<std::byte> buf(3000);
    EXPECT_EQ(ok(s.read(h, 0, buf)), 1000u);
    ok(s.close_stream(h));
}

// One handle used from several threads.
TEST_F(L3OneHandleManyThreads, CloseWaitsForAWriteOnTheSameHandle) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    auto gate = rec(s).hold_nth(BlockOp::WriteRun, 1);
    const auto data = pattern_bytes(5000, 1);
    auto writer = std::async(std::launch::async, [&] { return s.write(h, 0, data); });
    gate->wait_arrived();                   // the tree has grown; the data is on its way
    EXPECT_EQ(ok(s.stream_length(h)), 0u);  // accessors do not wait
    auto closer = std::async(std::launch::async, [&] { return s.close_stream(h); });
    const KuvError gone = not_found("invalid stream handle");
    wait_until([&] { return !s.stream_length(h).has_value(); });  // the close has begun
    std::vector<std::byte> buf(10);
    EXPECT_EQ(err(s.read(h, 0, buf)), gone);
    EXPECT_EQ(err(s.close_stream(h)), gone);
    EXPECT_EQ(stored_descriptor(s, id), (StreamDescriptor{0, 0, 0, 0}));  // not written back yet
    gate->release();
    EXPECT_EQ(ok(writer.get()), 5000u);
    ok(closer.get());
    const StreamDescriptor d = stored_descriptor(s, id);
    EXPECT_EQ(d.size, 5000u);
    EXPECT_EQ(d.reserved, 8192u);
    EXPECT_EQ(err(s.write(h, 0, buf)), gone);
    EXPECT_EQ(err(s.stream_reserved(h)), gone);
    const auto r = ok(s.open_stream(id, OpenMode::Read));
    EXPECT_EQ(read_all(s, r), data);
    ok(s.close_stream(r));
}

TEST_F(L3OneHandleManyThreads, TwoExtendingWritesThroughOneHandleBothSurvive) {
    const auto low = pattern_bytes(5000, 1);
    const auto high = pattern_bytes(3000, 2);
    StreamId id;
    {
        TestStreams s = make(12);
        id = ok(s.create_stream(false));
        const auto h = ok(s.open_stream(id, OpenMode::Write));
        auto gate = rec(s).hold_nth(BlockOp::WriteRun, 1);
        auto first = std::async(std::launch::async, [&] { return s.write(h, 0, low); });
        gate->wait_arrived();
        auto second = std::async(std::launch::async, [&] { return s.write(h, 20000, high); });
        gate->release();
        EXPECT_EQ(ok(first.get()), 5000u);
        EXPECT_EQ(ok(second.get()), 3000u);
        EXPECT_EQ(ok(s.stream_length(h)), 23000u);
        EXPECT_EQ(ok(s.stream_reserved(h)), 6u * 4096);
        ok(s.close_stream(h));
    }

    TestStreams again = reopen(OpenMode::Read);
    const auto r = ok(again.open_stream(id, OpenMode::Read));
    const auto all = read_all(again, r);
    ASSERT_EQ(all.size(), 23000u);
    EXPECT_TRUE(std::equal(low.begin(), low.end(), all.begin()));
    EXPECT_TRUE(std::equal(high.begin(), high.end(), all.begin() + 20000));
    ok(again.close_stream(r));
}

TEST_F(L3OneHandleManyThreads, AReadWaitsForAWriteOnTheSameHandleAndSeesIt) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(100, 1)));
    auto gate = rec(s).hold_nth(BlockOp::WriteRun, 1);
    const auto data = pattern_bytes(6000, 2);
    auto writer = std::async(std::launch::async, [&] { return s.write(h, 0, data); });
    gate->wait_arrived();
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::byte> buf(8000);
        auto got = s.read(h, 0, buf);
        done = true;
        buf.resize(got ? *got : 0);
        return buf;
    });
    EXPECT_FALSE(done.load());  // it cannot pass the write
    gate->release();
    EXPECT_EQ(ok(writer.get()), 6000u);
    EXPECT_EQ(reader.get(), data);
    ok(s.close_stream(h));
}

TEST_F(L3OneHandleManyThreads, ReadsThroughOneHandleStillRunSideBySide) {
    TestStreams s = make(12);
    const StreamId id = ok(s.create_stream(false));
    const auto h = ok(s.open_stream(id, OpenMode::Write));
    ok(s.write(h, 0, pattern_bytes(8000, 1)));
    auto gate = rec(s).hold_nth(BlockOp::ReadRun, 1);
    auto held = std::async(std::launch::async, [&] {
        std::vector<std::byte> buf(100);
        return s.read(h, 0, buf);
    });
    gate->wait_arrived();
    // A second read on the same handle completes while the first is held.
    std::vector<std::byte> buf(100);
    EXPECT_EQ(ok(s.read(h, 5000, buf)), 100u);
    gate->release();
    EXPECT_EQ(ok(held.get()), 100u);
    ok(s.close_stream(h));
}

}  // namespace
}  // namespace vadoze
