// Concurrent path operations: the writer-preferring namespace lock on its
// own, races fired from probe hooks inside the windows of removals and
// moves (each ends with a clean verify), and a bounded stress run against
// an in-memory model.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "kuv/namespace_lock.h"
#include "kuv/tests/path_test_support.h"

namespace vadoze::testing_support {
namespace {

TEST(NamespaceLockTest, AWaitingWriterKeepsNewReadersOut) {
    NamespaceLock lock;
    std::vector<int> order;
    std::mutex order_mutex;
    auto note = [&](int what) {
        std::lock_guard g(order_mutex);
        order.push_back(what);
    };
    lock.lock_shared();  // the first reader
    std::thread writer([&] {
        std::unique_lock w(lock);
        note(1);
    });
    ASSERT_TRUE(wait_until([&] { return lock.waiting_writers() == 1; }));
    std::thread reader([&] {
        std::shared_lock r(lock);
        note(2);
    });
    ASSERT_TRUE(wait_until([&] { return lock.waiting_readers() == 1; }));
    note(0);
    lock.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Shared holders coexist.
    std::shared_lock a(lock);
    std::shared_lock b(lock);
    EXPECT_EQ(lock.waiting_writers(), 0u);
}

class PathRaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = TestKuv::create(dir_.path(), 9, 12, std::nullopt);
        ASSERT_TRUE(made.has_value()) << show(made);
        kuv_ = std::move(*made);
    }
    TestKuv& kuv() { return *kuv_; }
    StreamProbeControl& probe() { return kuv_->streams().control(); }
    // Inside a hook: lets `other` run until it waits for the namespace lock
    // (a bounded wait; it returns anyway when the other thread never waits).
    void let_wait(std::thread& other, std::function<void()> body, bool writer) {
        other = std::thread(std::move(body));
        const NamespaceLock& lock = kuv().namespace_lock();
        EXPECT_TRUE(wait_until([&] { return (writer ? lock.waiting_writers() : lock.waiting_readers()) > 0; }));
    }

    TempDir dir_;
    std::unique_ptr<TestKuv> kuv_;
};

TEST_F(PathRaceTest, AMkdirInsideAnRmdirWindowFindsNoParent) {
    ASSERT_TRUE(kuv().mkdir("d").has_value());
    std::thread other;
    std::string other_result;
    // Between the emptiness test and the layer-3 deletion of d.
    probe().hook(StreamOp::DeleteStream, 1, [&](const StreamCall&) {
        let_wait(other, [&] { other_result = show(kuv().mkdir("d/x")); }, false);
    });
    EXPECT_EQ(show(kuv().rmdir("d")), "ok");
    other.join();
    EXPECT_EQ(other_result, "not found: parent directory does not exist");
    EXPECT_EQ(kuv().list("").value(), std::vector<DirEntry>{});
    expect_clean(kuv());
}

TEST_F(PathRaceTest, ADeleteAndAReuseBetweenALookupAndItsOpenCannotSwapTheStream) {
    put_stream(kuv(), "p", pattern_bytes(1500, 7));
    ASSERT_TRUE(kuv().list("").has_value());
    std::thread other;
    std::string deleted, made;
    // open_stream("p") has found p's id and not yet opened it.
    probe().hook(StreamOp::OpenStream, 1, [&](const StreamCall&) {
        let_wait(
            other,
            [&] {
                deleted = show(kuv().delete_stream("p"));
                made = show(kuv().mkdir("q"));  // would get p's freed id
            },
            true);
    });
    auto h = kuv().open_stream("p", OpenMode::Read);
    ASSERT_TRUE(h.has_value()) << show(h);
    other.join();
    EXPECT_EQ(deleted, "lock conflict: cannot delete an open stream");
    EXPECT_EQ(made, "ok");
    EXPECT_EQ(read_all(kuv(), *h), pattern_bytes(1500, 7));
    ASSERT_TRUE(kuv().close_stream(*h).has_value());
    expect_clean(kuv());
}

TEST_F(PathRaceTest, ACreateOfTheOldNameCannotTakeThePutBackSlot) {
    ASSERT_TRUE(kuv().mkdir("a").has_value());
    ASSERT_TRUE(kuv().mkdir("b").has_value());
    put_stream(kuv(), "a/s", pattern_bytes(900, 8));
    ASSERT_TRUE(kuv().list("").has_value() && kuv().list("a").has_value() && kuv().list("b").has_value());
    const StreamId b = id_of(kuv(), "b", true);
    std::atomic<std::uint64_t> b_handle{UINT64_MAX};
    probe().hook(
        StreamOp::OpenStreamBlocking, 0,
        [&](const StreamCall& call) {
            if (call.handle == b) b_handle = call.result;
        },
        HookPhase::After);
    std::thread other;
    std::string created;
    // The entry is out of a; its addition to b is about to fail.
    std::atomic<bool> fired{false};
    probe().hook(StreamOp::Write, 0, [&](const StreamCall& call) {
        if (call.handle == b_handle && !fired.exchange(true)) {
            let_wait(other, [&] { created = show(kuv().create_stream("a/s", false)); }, false);
        }
    });
    probe().fail_when(StreamOp::Write, [&](const StreamCall& call) { return call.handle == b_handle; },
                      KuvError(Kind::Io, "injected"));
    EXPECT_EQ(show(kuv().rename_stream("a/s", "b/s")), "I/O error: injected");
    other.join();
    probe().clear();
    EXPECT_EQ(created, "already exists: a/s");
    const Tree tree = snapshot(kuv());
    EXPECT_EQ(tree.at("a/s").bytes, pattern_bytes(900, 8));
    EXPECT_FALSE(tree.contains("b/s"));
    expect_clean(kuv());
}

TEST_F(PathRaceTest, OppositeDirectoryMovesCannotMakeACycle) {
    ASSERT_TRUE(kuv().mkdir("a").has_value());
    ASSERT_TRUE(kuv().mkdir("b").has_value());
    put_stream(kuv(), "a/in_a", bytes_of("A"));
    put_stream(kuv(), "b/in_b", bytes_of("B"));
    std::thread other;
    std::string second;
    // The first move has passed its checks and is editing the root.
    probe().hook(StreamOp::Write, 1, [&](const StreamCall&) {
        let_wait(other, [&] { second = show(kuv().rename_dir("b", "a/b")); }, true);
    });
    EXPECT_EQ(show(kuv().rename_dir("a", "b/a")), "ok");
    other.join();
    EXPECT_EQ(second, "not found: parent directory does not exist");
    const Tree tree = snapshot(kuv());
    EXPECT_EQ(tree.at("b/a/in_a").bytes, to_bytes("A"));
    EXPECT_EQ(tree.at("b/in_b").bytes, to_bytes("B"));
    EXPECT_EQ(kuv().list("").value(), (std::vector<DirEntry>{{"b", EntryType::Directory}}));
    expect_clean(kuv());
}

// ---- Stress ------------------------------------------------------------------------

// Each worker owns the subtree "w{i}" with the directories d0..d3, and also
// moves streams through the shared directory "shared"; the model is what it
// should find there at the end.
struct WorkerModel {
    std::map<std::string, Bytes> streams;  // full path -> bytes
    std::set<std::string> dirs;            // full paths
};

void stress(TestKuv& kuv, int workers, std::chrono::milliseconds run_for) {
    ASSERT_TRUE(kuv.mkdir("shared").has_value());
    std::vector<WorkerModel> models(static_cast<std::size_t>(workers));
    std::vector<std::atomic<const char*>> last(static_cast<std::size_t>(workers));
    std::atomic<bool> stop{false};
    std::atomic<int> running{workers};
    std::mutex done_mutex;
    std::condition_variable done;
    std::atomic<int> unexpected{0};
    std::atomic<std::uint64_t> operations{0};

    auto worker = [&](int w) {
        std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1u);
        WorkerModel& m = models[static_cast<std::size_t>(w)];
        auto& where = last[static_cast<std::size_t>(w)];
        const std::string home = "w" + std::to_string(w);
        auto check = [&](const auto& r, const char* what) {
            if (!r) {
                ++unexpected;
                ADD_FAILURE() << home << " " << what << ": " << r.error().display();
            }
            return r.has_value();
        };
        where = "mkdir home";
        check(kuv.mkdir(home), "mkdir home");
        m.dirs.insert(home);
        int serial = 0;
        while (!stop.load()) {
            ++operations;
            const int op = static_cast<int>(rng() % 8);
            const std::string d = home + "/d" + std::to_string(rng() % 4);
            if (!m.dirs.contains(d)) {
                where = "mkdir";
                if (check(kuv.mkdir(d), "mkdir")) m.dirs.insert(d);
                continue;
            }
            std::vector<std::string> in_d;
            for (const auto& [p, bytes] : m.streams) {
                if (p.starts_with(d + "/")) in_d.push_back(p);
            }
            if (op <= 1) {  // a new stream with data, plain or compressed, through a handle
                where = "create_stream";
                const std::string p = d + "/s" + std::to_string(serial++);
                const bool compressed = op == 1;
                auto h = kuv.create_stream(p, compressed);
                // A verify walk may still hold a directory id that was just freed
                // and handed to this stream: the entry is made, the open refused.
                if (!h && h.error().kind() == KuvError::Kind::LockConflict &&
                    h.error().message().starts_with("lock conflict on stream ")) {
                    m.streams[p] = Bytes{};
                    continue;
                }
                if (!check(h, "create_stream")) continue;
                Bytes data = pattern_bytes(1 + rng() % 5000, static_cast<std::uint32_t>(rng()));
                where = "write";
                check(kuv.write(*h, data), "write");
                if (rng() % 2 == 0) {
                    where = "truncate";
                    const std::size_t keep = data.size() / 2;
                    check(kuv.truncate(*h, keep), "truncate");
                    data.resize(keep);
                }
                where = "close_stream";
                check(kuv.close_stream(*h), "close_stream");
                m.streams[p] = std::move(data);
            } else if (op == 2 && !in_d.empty()) {  // read one back
                where = "open_stream";
                const std::string& p = in_d[rng() % in_d.size()];
                auto h = kuv.open_stream(p, OpenMode::Read);
                if (!check(h, "open_stream")) continue;
                where = "read";
                if (read_all(kuv, *h) != m.streams[p]) {
                    ++unexpected;
                    ADD_FAILURE() << "bytes of " << p;
                }
                check(kuv.close_stream(*h), "close_stream");
            } else if (op == 3 && !in_d.empty()) {
                where = "delete_stream";
                const std::string p = in_d[rng() % in_d.size()];
                if (check(kuv.delete_stream(p), "delete_stream")) m.streams.erase(p);
            } else if (op == 4 && !in_d.empty()) {  // across directories, through the shared one
                where = "rename_stream";
                const std::string p = in_d[rng() % in_d.size()];
                const std::string via = "shared/" + home + "_" + std::to_string(serial++);
                const std::string to = home + "/d" + std::to_string(rng() % 4) + "/m" + std::to_string(serial++);
                if (!check(kuv.rename_stream(p, via), "rename_stream")) continue;
                Bytes bytes = std::move(m.streams[p]);
                m.streams.erase(p);
                if (m.dirs.contains(to.substr(0, to.rfind('/'))) && check(kuv.rename_stream(via, to), "rename back")) {
                    m.streams[to] = std::move(bytes);
                } else {
                    m.streams[via] = std::move(bytes);
                }
            } else if (op == 5) {  // move a whole directory and back
                where = "rename_dir";
                const std::string moved = "shared/" + home + "_dir" + std::to_string(serial++);
                if (!check(kuv.rename_dir(d, moved), "rename_dir")) continue;
                check(kuv.rename_dir(moved, d), "rename_dir back");
            } else if (op == 6 && in_d.empty()) {
                where = "rmdir";
                auto r = kuv.rmdir(d);
                // The verify thread's walk may hold the empty directory open for
                // reading: the removal is then refused and the entry put back.
                const bool held_by_verify = !r && r.error().kind() == KuvError::Kind::LockConflict &&
                                            r.error().message().starts_with("cannot delete open stream ");
                if (held_by_verify) continue;
                if (check(r, "rmdir")) m.dirs.erase(d);
            } else {
                where = "list";
                check(kuv.list(d), "list");
            }
        }
        where = "done";
        std::lock_guard g(done_mutex);
        --running;
        done.notify_all();
    };
    auto verifier = [&] {
        while (!stop.load()) (void)kuv.verify();  // its report is not a snapshot
        std::lock_guard g(done_mutex);
        --running;
        done.notify_all();
    };

    std::vector<std::thread> threads;
    running = workers + 1;
    for (int w = 0; w < workers; ++w) threads.emplace_back(worker, w);
    threads.emplace_back(verifier);
    {
        std::unique_lock g(done_mutex);
        done.wait_for(g, run_for);
    }
    // On a loaded machine (a sanitizer build, other tests at once) the time
    // may pass before the workers have done enough to mean anything: they go
    // on until they have, however long that takes; the watchdog below still
    // catches a run that stops making progress.
    const std::uint64_t enough = static_cast<std::uint64_t>(workers) * 20;
    for (int waited = 0; operations.load() <= enough && waited < 12000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::unique_lock g(done_mutex);
        stop = true;
        // The watchdog: a run that does not end is a deadlock.
        if (!done.wait_for(g, std::chrono::seconds(120), [&] { return running.load() == 0; })) {
            for (int w = 0; w < workers; ++w) {
                std::fprintf(stderr, "worker %d last operation: %s\n", w, last[static_cast<std::size_t>(w)].load());
            }
            std::fflush(stderr);
            std::abort();
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(operations.load(), enough);
    ::testing::Test::RecordProperty("operations", std::to_string(operations.load()));

    expect_clean(kuv);
    const Tree tree = snapshot(kuv);
    std::size_t expected_entries = 1;  // "shared"
    for (int w = 0; w < workers; ++w) {
        const WorkerModel& m = models[static_cast<std::size_t>(w)];
        for (const auto& d : m.dirs) {
            ASSERT_TRUE(tree.contains(d)) << d;
            EXPECT_EQ(tree.at(d).type, EntryType::Directory) << d;
        }
        for (const auto& [p, bytes] : m.streams) {
            ASSERT_TRUE(tree.contains(p)) << p;
            EXPECT_EQ(tree.at(p).bytes, bytes) << p;
        }
        expected_entries += m.dirs.size() + m.streams.size();
    }
    EXPECT_EQ(tree.size(), expected_entries);
}

TEST(PathStressTest, MixedPathOperationsAgreeWithTheModel) {
    TempDir dir;
    auto kuv = std::move(TestKuv::create(dir.path(), 9, 12, std::nullopt).value());
    stress(*kuv, 12, std::chrono::milliseconds(1500));
}

TEST(PathStressTest, MixedPathOperationsOnAnEncryptedContainer) {
    TempDir dir;
    const Bytes password = to_bytes("stress");
    auto kuv = std::move(TestKuv::create(dir.path(), 12, 14, std::span<const std::byte>(password)).value());
    stress(*kuv, 8, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace vadoze::testing_support
