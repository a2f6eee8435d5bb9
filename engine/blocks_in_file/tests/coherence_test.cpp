// Cache coherence across threads: writes, hand-outs and frees on one thread
// reach the caches of every other thread; a cache fill that raced such a
// change stays out of the cache; thread caches end with their thread, and a
// store never sees the caches of a destroyed one.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "blocks_test_util.h"

namespace vadoze::blocks_test {
namespace {

constexpr BlockCacheKind U = BlockCacheKind::Uncached;
constexpr BlockCacheKind PT = BlockCacheKind::PerThread;
constexpr BlockCacheKind SH = BlockCacheKind::Shared;
constexpr std::size_t BS = 512;

const char* kind_name(BlockCacheKind k) { return k == U ? "Uncached" : k == PT ? "PerThread" : "Shared"; }

// A thread that stays alive between the steps a test hands it, so its
// per-thread caches persist; run() waits for the step to finish.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void run(std::function<void()> fn) { start(std::move(fn)).get(); }
    std::future<void> start(std::function<void()> fn) {
        std::packaged_task<void()> task(std::move(fn));
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
        return done;
    }

private:
    void loop() {
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

std::vector<std::byte> read(const auto& blocks, BlockNum b, BlockCacheKind kind) {
    std::vector<std::byte> buf(BS);
    must(blocks.read_block(b, 0, buf, kind));
    return buf;
}

TEST(BlocksCoherence, AWriteOnOneThreadReachesEveryOtherCache) {
    for (bool encrypted : {false, true}) {
        MemStore store;
        auto blocks = make_store<MemBlocks>("c.kuv", 9, encrypted);
        must(blocks.allocate_blocks(12));
        const auto old_bytes = pattern_bytes(BS, 1);
        BlockNum b = 1;
        for (BlockCacheKind reader : {PT, SH}) {
            for (BlockCacheKind writer : {U, PT, SH}) {
                SCOPED_TRACE(format("reader {}, writer {}, {}", kind_name(reader), kind_name(writer),
                                    encrypted ? "encrypted" : "plain"));
                must(blocks.write_contiguous_blocks(b, 0, old_bytes));
                Worker a, w;
                a.run([&] { EXPECT_EQ(read(blocks, b, reader), old_bytes); });
                // The writer has the old image in its own cache of the other kind too.
                w.run([&] { EXPECT_EQ(read(blocks, b, writer == PT ? SH : PT), old_bytes); });
                const auto patch = pattern_bytes(17, b + 40);
                w.run([&] { must(blocks.write_block(b, 100, patch, writer)); });
                auto expected = old_bytes;
                std::ranges::copy(patch, expected.begin() + 100);
                a.run([&] { EXPECT_EQ(read(blocks, b, reader), expected); });
                w.run([&] {
                    EXPECT_EQ(read(blocks, b, PT), expected);
                    EXPECT_EQ(read(blocks, b, SH), expected);
                });
                ++b;
            }
        }
    }
}

TEST(BlocksCoherence, FreeingAndHandingOutEvictEveryThreadsImage) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        MemStore store;
        auto blocks = make_store<MemBlocks>("c.kuv", 9, encrypted);
        must(blocks.allocate_blocks(6));
        must(blocks.write_contiguous_blocks(1, 0, pattern_bytes(6 * BS, 2)));
        Worker a, w;
        a.run([&] {
            for (BlockNum b = 2; b <= 6; ++b) read(blocks, b, PT);
        });
        w.run([&] { read(blocks, 5, SH); });
        ASSERT_EQ(Inspect::caches_holding(blocks, 5), 2u);

        // Freed on another thread: no cache holds the block any more.
        w.run([&] { must(blocks.deallocate_block(3)); });
        EXPECT_EQ(Inspect::caches_holding(blocks, 3), 0u);
        w.run([&] {
            std::vector<BlockNum> list{5, 4};
            must(blocks.deallocate_blocks(list));
        });
        EXPECT_EQ(Inspect::caches_holding(blocks, 4), 0u);
        EXPECT_EQ(Inspect::caches_holding(blocks, 5), 0u);
        EXPECT_EQ(Inspect::caches_holding(blocks, 6), 1u);
        a.run([&] { EXPECT_TRUE(Inspect::thread_has_cache(blocks)); });

        // Caches are filled again, then the blocks are handed out: the next
        // read on the first thread sees the zero-filled blocks.
        a.run([&] { read(blocks, 4, PT); });
        w.run([&] { EXPECT_EQ(must(blocks.allocate_blocks(3)), (std::vector<BlockNum>{3, 4, 5})); });
        EXPECT_EQ(Inspect::caches_holding(blocks, 4), 0u);
        a.run([&] {
            for (BlockNum b = 3; b <= 5; ++b) EXPECT_EQ(read(blocks, b, PT), std::vector<std::byte>(BS)) << b;
        });
    }
}

TEST(BlocksCoherence, EvictFromAllCachesReachesEveryCacheAndMakesNone) {
    MemStore store;
    auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    must(blocks.allocate_blocks(3));
    Worker a, w;
    a.run([&] { read(blocks, 2, PT), read(blocks, 3, PT); });
    w.run([&] { read(blocks, 2, PT), read(blocks, 2, SH); });
    ASSERT_EQ(Inspect::caches_holding(blocks, 2), 3u);
    ASSERT_FALSE(Inspect::thread_has_cache(blocks));
    Inspect::evict_from_all_caches(blocks, 2);
    EXPECT_EQ(Inspect::caches_holding(blocks, 2), 0u);
    EXPECT_EQ(Inspect::caches_holding(blocks, 3), 1u);
    EXPECT_FALSE(Inspect::thread_has_cache(blocks));
    EXPECT_EQ(Inspect::live_thread_caches(blocks), 2u);
    // Evicting a block nobody caches changes nothing.
    Inspect::evict_from_all_caches(blocks, 1);
    EXPECT_EQ(Inspect::caches_holding(blocks, 3), 1u);
}

TEST(BlocksCoherence, ClearThreadCacheEmptiesOnlyTheCallersCache) {
    MemStore store;
    auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    must(blocks.allocate_blocks(2));
    blocks.clear_thread_cache();  // no cache: nothing happens, none is made
    EXPECT_FALSE(Inspect::thread_has_cache(blocks));
    Worker a;
    a.run([&] { read(blocks, 1, PT); });
    read(blocks, 1, PT);
    read(blocks, 2, SH);
    blocks.clear_thread_cache();
    EXPECT_TRUE(Inspect::thread_has_cache(blocks));
    EXPECT_EQ(Inspect::thread_cache_size(blocks), 0u);
    EXPECT_TRUE(Inspect::shared_cache_holds(blocks, 2));
    a.run([&] { EXPECT_TRUE(Inspect::thread_cache_holds(blocks, 1)); });
}

// Thread A misses block b and is held inside its layer-1 read, after the read
// returned the old bytes; the main thread then changes b; A goes on. The
// image A read must not enter its cache, and A's next read sees the change.
TEST(BlocksCoherence, AFillThatRacedAChangeStaysOutOfTheCache) {
    struct Case {
        const char* name;
        BlockCacheKind reader;
        std::function<void(const ProbeBlocks&, BlockNum)> change;  // empty: no change
        bool encrypted = false;
    };
    const auto fresh = pattern_bytes(BS, 3);
    const std::vector<Case> cases = {
        {"no change: the fill is kept", PT, {}},
        {"uncached write", PT, [&](const ProbeBlocks& s, BlockNum b) { must(s.write_block(b, 0, fresh, U)); }},
        {"per-thread write", PT, [&](const ProbeBlocks& s, BlockNum b) { must(s.write_block(b, 0, fresh, PT)); }},
        {"shared write", PT, [&](const ProbeBlocks& s, BlockNum b) { must(s.write_block(b, 0, fresh, SH)); }},
        {"shared reader, uncached write", SH,
         [&](const ProbeBlocks& s, BlockNum b) { must(s.write_block(b, 0, fresh, U)); }},
        {"encrypted write", PT, [&](const ProbeBlocks& s, BlockNum b) { must(s.write_block(b, 0, fresh, U)); }, true},
        {"free", PT, [&](const ProbeBlocks& s, BlockNum b) { must(s.deallocate_block(b)); }},
        {"shared reader, free and hand-out", SH,
         [&](const ProbeBlocks& s, BlockNum b) {
             must(s.deallocate_block(b));
             EXPECT_EQ(must(s.allocate_blocks(1)), std::vector<BlockNum>{b});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStore store;
        ProbeRegistry probes;
        auto blocks = make_store<ProbeBlocks>("c.kuv", 9, c.encrypted);
        must(blocks.allocate_blocks(2));
        const auto old_bytes = pattern_bytes(BS, 4);
        must(blocks.write_contiguous_blocks(2, 0, old_bytes));

        std::latch paused(1), resume(1);
        probes.control("c.kuv").hook(
            Trigger::nth(FileOp::Read, 1),
            [&](const FileCall&) {
                paused.count_down();
                resume.wait();
            },
            HookPhase::After);
        Worker a;
        auto first_read = a.start([&] { EXPECT_EQ(read(blocks, 2, c.reader), old_bytes); });
        paused.wait();
        if (c.change) c.change(blocks, 2);
        resume.count_down();
        first_read.get();

        auto holds = [&] {
            return c.reader == SH ? Inspect::shared_cache_holds(blocks, 2) : Inspect::thread_cache_holds(blocks, 2);
        };
        if (!c.change) {
            a.run([&] { EXPECT_TRUE(holds()); });
            continue;
        }
        a.run([&] {
            EXPECT_FALSE(holds());
            // What the file holds now, whatever the change was.
            std::vector<std::byte> now(BS);
            must(blocks.read_contiguous_blocks(2, 0, now));
            EXPECT_NE(now, old_bytes);
            EXPECT_EQ(read(blocks, 2, c.reader), now);
        });
    }
}

TEST(BlocksThreadCaches, ThreadExitFreesThatThreadsCache) {
    MemStore store;
    auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    must(blocks.allocate_blocks(1));
    EXPECT_EQ(Inspect::live_thread_caches(blocks), 0u);
    std::latch made(3), done(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            read(blocks, 1, PT);
            made.count_down();
            done.wait();
        });
    }
    made.wait();
    EXPECT_EQ(Inspect::live_thread_caches(blocks), 3u);
    done.count_down();
    for (auto& t : threads) t.join();
    EXPECT_EQ(Inspect::live_thread_caches(blocks), 0u);
    // Threads that used only Uncached and Shared calls never made one.
    std::thread([&] {
        read(blocks, 1, U);
        read(blocks, 1, SH);
        blocks.clear_thread_cache();
        Inspect::evict_from_all_caches(blocks, 1);
    }).join();
    EXPECT_EQ(Inspect::live_thread_caches(blocks), 0u);
}

TEST(BlocksThreadCaches, AThreadOutlivingItsStoreMovesOnToNewStores) {
    MemStore store;
    Worker a;
    for (int round = 0; round < 3; ++round) {
        const std::string path = "c" + std::to_string(round) + ".kuv";
        auto blocks = must(MemBlocks::create(path, 9, SLOTS, std::nullopt));
        must(blocks.allocate_blocks(1));
        const auto bytes = pattern_bytes(BS, round + 10);
        must(blocks.write_contiguous_blocks(1, 0, bytes));
        a.run([&] {
            EXPECT_FALSE(Inspect::thread_has_cache(blocks));
            EXPECT_EQ(read(blocks, 1, PT), bytes);
            EXPECT_TRUE(Inspect::thread_cache_holds(blocks, 1));
        });
        EXPECT_EQ(Inspect::live_thread_caches(blocks), 1u);
        // The store dies first; its caches go with it while the thread lives on.
    }
}

TEST(BlocksThreadCaches, ANewStoreWhereAnOldOneLivedDoesNotSeeItsImages) {
    MemStore store;
    std::optional<MemBlocks> slot;
    slot.emplace(must(MemBlocks::create("old.kuv", 9, SLOTS, std::nullopt)));
    must(slot->allocate_blocks(1));
    must(slot->write_contiguous_blocks(1, 0, pattern_bytes(BS, 1)));
    read(*slot, 1, PT);
    ASSERT_TRUE(Inspect::thread_cache_holds(*slot, 1));
    const void* address = &*slot;
    slot.reset();

    slot.emplace(must(MemBlocks::create("new.kuv", 9, SLOTS, std::nullopt)));
    ASSERT_EQ(static_cast<const void*>(&*slot), address);
    must(slot->allocate_blocks(1));
    const auto fresh = pattern_bytes(BS, 2);
    must(slot->write_contiguous_blocks(1, 0, fresh));
    EXPECT_FALSE(Inspect::thread_has_cache(*slot));
    EXPECT_EQ(read(*slot, 1, PT), fresh);
}

// Many threads share one store: each writes and reads its own blocks through
// both caches while others allocate and free around them. Every read must
// return the thread's last write.
TEST(BlocksThreadCaches, ConcurrentUseKeepsEveryThreadsView) {
    MemStore store;
    auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    constexpr int THREADS = 6;
    constexpr BlockNum PER_THREAD = 4;
    must(blocks.allocate_blocks(THREADS * PER_THREAD));
    std::latch start(THREADS + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 200; ++round) {
                const BlockNum b = 1 + t * PER_THREAD + round % PER_THREAD;
                const BlockCacheKind kind = round % 3 == 0 ? SH : PT;
                const auto bytes = pattern_bytes(16, t * 1000 + round);
                must(blocks.write_block(b, 8 * (round % 8), bytes, kind));
                std::vector<std::byte> back(16);
                must(blocks.read_block(b, 8 * (round % 8), back, round % 2 ? PT : SH));
                EXPECT_EQ(back, bytes);
                if (round % 50 == 0) blocks.clear_thread_cache();
            }
        });
    }
    std::thread churn([&] {
        start.arrive_and_wait();
        for (int round = 0; round < 100; ++round) {
            auto got = must(blocks.allocate_blocks(3));
            must(blocks.deallocate_blocks(got));
        }
    });
    for (auto& t : threads) t.join();
    churn.join();
    std::vector<BlockNum> claimed;
    for (BlockNum b = 1; b <= THREADS * PER_THREAD; ++b) claimed.push_back(b);
    auto problems = must(blocks.verify(claimed));
    // The churn leaves its last blocks free; nothing else may show.
    EXPECT_EQ(problems, std::vector<std::string>{});
}

}  // namespace
}  // namespace vadoze::blocks_test
