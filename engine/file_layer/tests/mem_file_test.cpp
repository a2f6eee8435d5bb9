// What MemFile and MemStore offer beyond the shared FileLayer contract (that
// one is checked by the contract suite): sparseness, raw access, unlink
// semantics, lock bookkeeping and store installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "file_layer/testing/mem_file.h"
#include "file_layer/testing/error_print.h"
#include "file_layer/testing/test_bytes.h"

namespace vadoze {
namespace {

using Kind = KuvError::Kind;

TEST(MemFileTest, HugeLogicalLengthTakesNoMemory) {
    MemStore store;
    auto f = MemFile::create("big", 14);
    ASSERT_TRUE(f);
    // The end of a 4 KiB block store at block 0xFFFFFFFE.
    const std::uint64_t end = 14 + (std::uint64_t{0xFFFFFFFF} << 12);
    ASSERT_TRUE(f->set_len(end));
    EXPECT_EQ(*f->len(), end);
    EXPECT_EQ(store.length("big"), end);
    EXPECT_LE(store.allocated_bytes("big"), 4096u);

    auto data = pattern_bytes(8192, 1);
    ASSERT_TRUE(f->write(end - 4096 - 100, data));  // straddles the old end, crosses three pages
    EXPECT_EQ(*f->len(), end - 4096 - 100 + 8192);
    EXPECT_LE(store.allocated_bytes("big"), 4 * 4096u);

    std::vector<std::byte> back(8192 + 64, std::byte{0x55});
    auto n = f->read(end - 4096 - 100, back);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 8192u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[8192], std::byte{0x55});  // untouched past the end

    // A middle range never written reads as zeros.
    std::vector<std::byte> middle(4096, std::byte{0x55});
    ASSERT_EQ(*f->read(end / 2, middle), 4096u);
    EXPECT_EQ(middle, std::vector<std::byte>(4096, std::byte{0}));

    // Writing zeros over untouched pages allocates nothing.
    auto before = store.allocated_bytes("big");
    ASSERT_TRUE(f->write(1 << 20, std::vector<std::byte>(1 << 16, std::byte{0})));
    EXPECT_EQ(store.allocated_bytes("big"), before);
}

TEST(MemFileTest, CutThenExtendReadsZerosInsideAPage) {
    MemStore store;
    auto f = MemFile::create("f", 14);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(0, pattern_bytes(10000, 2)));
    ASSERT_TRUE(f->set_len(5000));  // cut inside the second page
    ASSERT_TRUE(f->set_len(9000));
    std::vector<std::byte> tail(4000, std::byte{0x55});
    ASSERT_EQ(*f->read(5000, tail), 4000u);
    EXPECT_EQ(tail, std::vector<std::byte>(4000, std::byte{0}));
    auto head = store.read_raw("f", 0, 5000);
    auto expect = pattern_bytes(10000, 2);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), expect.begin()));
}

TEST(MemFileTest, RawAccessIgnoresLocksAndHeaders) {
    MemStore store;
    auto f = MemFile::create("c.kuv", 14);
    ASSERT_TRUE(f);
    EXPECT_EQ(store.contents("c.kuv"), byte_list({'k', 'u', 'v', 'k', 'u', 'v', 'k', 'u', 'v', 1, 14, 0, 0, 0}));
    EXPECT_EQ(store.read_raw("c.kuv", 12, 100).size(), 2u);  // stops at the end
    EXPECT_TRUE(store.read_raw("c.kuv", 100, 4).empty());

    store.flip("c.kuv", 9, 0x03);  // version 1 -> 2 while the file is open and locked
    EXPECT_EQ(store.read_raw("c.kuv", 9, 1), byte_list({2}));
    EXPECT_EQ(*f->verify(), std::vector<std::string>{"L1: header format version 2 does not match expected 1"});

    store.write_raw("c.kuv", 20, text_bytes("xy"));  // extends, the gap reads as zeros
    EXPECT_EQ(store.read_raw("c.kuv", 14, 8), byte_list({0, 0, 0, 0, 0, 0, 'x', 'y'}));

    store.put("other", text_bytes("not a container"));
    auto o = MemFile::open("other", OpenMode::Read);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error(), KuvError(Kind::Io, "not a Kuv file (bad magic)"));
    EXPECT_EQ(store.paths(), (std::vector<std::string>{"c.kuv", "other"}));
}

TEST(MemFileTest, LockStateFollowsOpensMovesAndDestruction) {
    MemStore store;
    using LS = MemStore::LockState;
    {
        auto w = MemFile::create("c", 14);
        ASSERT_TRUE(w);
        EXPECT_EQ(store.lock_state("c"), (LS{0, true}));
        MemFile moved = std::move(*w);  // the lock moves with the object
        EXPECT_EQ(store.lock_state("c"), (LS{0, true}));
    }
    EXPECT_EQ(store.lock_state("c"), (LS{0, false}));
    {
        auto r1 = MemFile::open("c", OpenMode::Read);
        auto r2 = MemFile::open("c", OpenMode::Read);
        ASSERT_TRUE(r1 && r2);
        EXPECT_EQ(store.lock_state("c"), (LS{2, false}));
        *r1 = std::move(*r2);  // assignment releases the overwritten object's lock
        EXPECT_EQ(store.lock_state("c"), (LS{1, false}));
    }
    EXPECT_EQ(store.lock_state("c"), (LS{0, false}));
    // A failed open leaves no lock behind.
    store.flip("c", 0);
    EXPECT_FALSE(MemFile::open("c", OpenMode::Read));
    EXPECT_EQ(store.lock_state("c"), (LS{0, false}));
}

TEST(MemFileTest, RemoveIsUnlink) {
    MemStore store;
    auto f = MemFile::create("c", 14);
    ASSERT_TRUE(f);
    store.remove("c");
    EXPECT_FALSE(store.exists("c"));
    // The open file keeps its bytes and its lock; the path is free for a new file.
    ASSERT_TRUE(f->write(14, text_bytes("kept")));
    std::vector<std::byte> back(4);
    ASSERT_EQ(*f->read(14, back), 4u);
    EXPECT_EQ(bytes_text(back), "kept");
    auto g = MemFile::create("c", 143);
    ASSERT_TRUE(g);
    EXPECT_EQ(store.length("c"), 143u);
}

TEST(MemFileTest, StoresNestAndFilesOutliveTheirStore) {
    MemStore outer;
    ASSERT_TRUE(MemFile::create("a", 14));
    std::optional<MemFile> survivor;
    {
        MemStore inner;
        EXPECT_EQ(&MemStore::current(), &inner);
        EXPECT_FALSE(MemFile::open("a", OpenMode::Read));  // "a" lives in the outer store
        auto f = MemFile::create("a", 14);
        ASSERT_TRUE(f);
        survivor.emplace(std::move(*f));
    }
    EXPECT_EQ(&MemStore::current(), &outer);
    ASSERT_TRUE(survivor->write(14, text_bytes("z")));  // its node outlived the inner store
    EXPECT_EQ(*survivor->len(), 15u);
    EXPECT_EQ(outer.length("a"), 14u);
}

TEST(MemFileTest, WithoutAStoreIsATestBug) {
    EXPECT_THROW((void)MemFile::create("a", 14), InternalError);
    MemStore store;
    EXPECT_THROW(store.length("missing"), InternalError);
    EXPECT_THROW(store.flip("missing", 0), InternalError);
}

TEST(MemFileTest, ConcurrentWritersOfDistinctPagesAndOneSharedPage) {
    MemStore store;
    auto f = MemFile::create("c", 14);
    ASSERT_TRUE(f);
    constexpr int kThreads = 8;
    constexpr std::size_t kChunk = 3000;  // ranges share pages with their neighbours
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto data = pattern_bytes(kChunk, t);
            for (int round = 0; round < 50; ++round) {
                ASSERT_TRUE(f->write(100 + t * kChunk, data));
                std::vector<std::byte> back(kChunk);
                ASSERT_EQ(*f->read(100 + t * kChunk, back), kChunk);
                ASSERT_EQ(back, data);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(*f->len(), 100 + kThreads * kChunk);
}

}  // namespace
}  // namespace vadoze
