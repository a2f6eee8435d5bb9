// Thread stress on one container of the production stack: 16 threads for a
// bounded time, each with a private subtree (directories and streams, plain
// and compressed, written, appended, truncated, read back, renamed between
// its own directories and through a directory every thread uses, deleted,
// directories emptied and removed), all of them writing their own region of
// shared streams and reading every region, handing open handles to another
// thread to read through, and one of them running verify alongside. Every
// outcome is checked as it happens; at the end verify is clean and every
// thread's subtree holds exactly what its model says, before and after a
// reopen. A watchdog turns a hang into a failure with each thread's last
// operation. Built for ThreadSanitizer too (VADOZE_TSAN), which reports any
// data race on the way.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kuv/endian.h"
#include "kuv/kuv_production.h"
#include "kuv/tests/reliability/workload.h"

namespace vadoze::reliability {
namespace {

using testing_support::TempDir;

constexpr int THREADS = 16;
constexpr int SHARED_STREAMS = 2;          // "common/plain" and "common/packed"
constexpr std::size_t REGION = 256;        // each thread's share of a shared stream
constexpr std::size_t RECORD_HEAD = 12;    // thread, sequence, checksum

const char* shared_path(int k) { return k == 0 ? "common/plain" : "common/packed"; }

// The record a thread writes into its region: self-describing, so a reader
// can tell a whole record from a torn or stale mix.
Bytes make_record(std::uint32_t thread, std::uint32_t seq) {
    Bytes r(REGION);
    const Bytes body = text_bytes(REGION - RECORD_HEAD, thread * 100000 + seq);
    std::copy(body.begin(), body.end(), r.begin() + RECORD_HEAD);
    std::uint32_t sum = 2166136261u;
    for (std::byte b : body) sum = (sum ^ static_cast<std::uint32_t>(b)) * 16777619u;
    store_u32(r.data(), thread);
    store_u32(r.data() + 4, seq);
    store_u32(r.data() + 8, sum);
    return r;
}

// Empty for a region that is all zeros (never written) or a whole record of
// its own thread; else what is wrong with it.
std::string check_region(std::span<const std::byte> region, std::uint32_t thread) {
    if (std::all_of(region.begin(), region.end(), [](std::byte b) { return b == std::byte{0}; })) return {};
    const std::uint32_t owner = load_u32(region.data()), seq = load_u32(region.data() + 4);
    if (owner != thread) return "region " + std::to_string(thread) + " names thread " + std::to_string(owner);
    const Bytes want = make_record(thread, seq);
    if (!std::equal(region.begin(), region.end(), want.begin())) {
        return "region " + std::to_string(thread) + " is not a whole record (seq " + std::to_string(seq) + ")";
    }
    return {};
}

struct ThreadModel {
    std::map<std::string, Bytes> streams;  // full path -> bytes
    std::map<std::string, bool> compressed;
    std::set<std::string> dirs;
    std::array<std::optional<std::uint32_t>, SHARED_STREAMS> region;  // last sequence closed into its region
};

// A handle lent to another thread: it reads the stream through it and
// closes it; the owner leaves the stream alone until then.
struct Loan {
    std::mutex mutex;
    std::optional<std::uint64_t> handle;  // guarded by mutex
    Bytes expected;                       // guarded by mutex
    std::string path;                     // guarded by mutex
    std::atomic<bool> busy{false};        // set by the owner, cleared by the borrower
};

class Stress {
public:
    Stress(KuvOnDisk& kuv, std::chrono::milliseconds run_for) : kuv_(kuv), run_for_(run_for) {}

    void run() {
        ASSERT_TRUE(kuv_.mkdir("shared").has_value());
        ASSERT_TRUE(kuv_.mkdir("common").has_value());
        for (int k = 0; k < SHARED_STREAMS; ++k) {
            auto h = kuv_.create_stream(shared_path(k), k == 1);
            ASSERT_TRUE(h.has_value());
            ASSERT_TRUE(kuv_.write(*h, Bytes(REGION * THREADS)).has_value());
            ASSERT_TRUE(kuv_.close_stream(*h).has_value());
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) threads.emplace_back([this, t] { worker(t); });
        {
            std::unique_lock g(done_mutex_);
            done_.wait_for(g, run_for_, [&] { return running_.load() == 0; });
            stop_ = true;
            // The watchdog: far past the run's time, a thread that has not
            // ended is stuck.
            if (!done_.wait_for(g, std::chrono::seconds(240), [&] { return running_.load() == 0; })) {
                for (int t = 0; t < THREADS; ++t) {
                    std::fprintf(stderr, "thread %d: %llu operations, last: %s\n", t,
                                 static_cast<unsigned long long>(ops_[t].load()), last_[t].load());
                }
                std::fflush(stderr);
                std::abort();
            }
        }
        for (auto& th : threads) th.join();
        // Loans still outstanding are closed by their borrowers before they end.
        std::uint64_t total = 0;
        for (int t = 0; t < THREADS; ++t) total += ops_[t].load();
        ::testing::Test::RecordProperty("operations", std::to_string(total));
        std::printf("[ stress   ] %d threads, %llu operations, %llu handles lent, %llu verify runs\n", THREADS,
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(lent_.load()),
                    static_cast<unsigned long long>(verifies_.load()));
        EXPECT_GT(total, static_cast<std::uint64_t>(THREADS) * 10);
    }

    // The container holds exactly the models, and verify finds nothing.
    template <class K>
    void check(K& kuv) {
        auto report = kuv.verify();
        ASSERT_TRUE(report.has_value()) << report.error().display();
        EXPECT_EQ(*report, std::vector<std::string>{});
        ReadTree tree = read_tree(kuv);
        EXPECT_EQ(tree.problems, std::vector<std::string>{});
        std::size_t expected = 2 + SHARED_STREAMS;  // "shared", "common" and the shared streams
        for (int t = 0; t < THREADS; ++t) {
            const ThreadModel& m = models_[t];
            for (const auto& d : m.dirs) {
                auto it = tree.tree.find(d);
                ASSERT_TRUE(it != tree.tree.end() && it->second.dir) << d;
            }
            for (const auto& [p, bytes] : m.streams) {
                auto it = tree.tree.find(p);
                ASSERT_TRUE(it != tree.tree.end() && !it->second.dir) << p;
                EXPECT_EQ(it->second.bytes(), bytes) << p;
                EXPECT_EQ(it->second.compressed, m.compressed.at(p)) << p;
            }
            expected += m.dirs.size() + m.streams.size();
        }
        EXPECT_EQ(tree.tree.size(), expected);
        for (int k = 0; k < SHARED_STREAMS; ++k) {
            const Bytes& all = tree.tree.at(shared_path(k)).bytes();
            ASSERT_EQ(all.size(), REGION * THREADS);
            for (int t = 0; t < THREADS; ++t) {
                const auto region = std::span(all).subspan(REGION * static_cast<std::size_t>(t), REGION);
                const auto& last = models_[t].region[static_cast<std::size_t>(k)];
                const Bytes want = last ? make_record(static_cast<std::uint32_t>(t), *last) : Bytes(REGION);
                EXPECT_TRUE(std::equal(region.begin(), region.end(), want.begin())) << shared_path(k) << " region " << t;
            }
        }
    }

private:
    // Layer 3 refuses at once an open that meets another handle's lock: the
    // verify walk may hold, for reading, the id of a directory just removed
    // and handed to a new stream; a shared stream may be open elsewhere.
    static bool lock_conflict(const KuvError& e, std::string_view prefix) {
        return e.kind() == Kind::LockConflict && e.message().starts_with(prefix);
    }

    void worker(int t) {
        std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 17u);
        ThreadModel& m = models_[t];
        auto& last = last_[t];
        const std::string home = "t" + std::to_string(t);
        std::uint32_t serial = 0, seq = 0;
        auto fail = [&](const std::string& what) {
            ADD_FAILURE() << home << " " << last.load() << ": " << what;
            stop_ = true;
        };
        auto check = [&](const auto& r) {
            if (!r) fail(r.error().display());
            return r.has_value();
        };
        auto read_all = [&](std::uint64_t h) -> std::optional<Bytes> {
            auto len = kuv_.stream_length(h);
            if (!check(len)) return std::nullopt;
            Bytes out(static_cast<std::size_t>(*len));
            std::size_t done = 0;
            while (done < out.size()) {
                auto n = kuv_.read(h, std::span(out).subspan(done));
                if (!check(n)) return std::nullopt;
                if (*n == 0) break;
                done += static_cast<std::size_t>(*n);
            }
            out.resize(done);
            return out;
        };
        auto streams_in = [&](const std::string& dir) {
            std::vector<std::string> out;
            for (const auto& [p, b] : m.streams) {
                if (p.rfind('/') == dir.size() && p.starts_with(dir + "/")) out.push_back(p);
            }
            return out;
        };
        auto lent = [&](const std::string& p) {
            return loans_[t].busy.load() && [&] {
                std::lock_guard g(loans_[t].mutex);
                return loans_[t].path == p;
            }();
        };

        last = "mkdir home";
        if (check(kuv_.mkdir(home))) m.dirs.insert(home);
        while (!stop_.load()) {
            ++ops_[t];
            borrow((t + THREADS - 1) % THREADS, t);
            const std::string d = home + "/d" + std::to_string(rng() % 4);
            if (!m.dirs.contains(d)) {
                last = "mkdir";
                if (check(kuv_.mkdir(d))) m.dirs.insert(d);
                continue;
            }
            std::vector<std::string> in_d = streams_in(d);
            std::erase_if(in_d, lent);
            const std::string pick = in_d.empty() ? std::string() : in_d[rng() % in_d.size()];
            switch (rng() % 12) {
                case 0:
                case 1: {  // a new stream, written in pieces, maybe truncated
                    last = "create_stream";
                    const std::string p = d + "/s" + std::to_string(serial++);
                    const bool compressed = rng() % 2 == 0;
                    auto h = kuv_.create_stream(p, compressed);
                    if (!h && lock_conflict(h.error(), "lock conflict on stream ")) {
                        m.streams[p] = {};  // the entry was made; the stream is empty
                        m.compressed[p] = compressed;
                        break;
                    }
                    if (!check(h)) break;
                    Bytes data;
                    const int pieces = 1 + static_cast<int>(rng() % 3);
                    for (int i = 0; i < pieces; ++i) {
                        Bytes piece = compressed ? text_bytes(1 + rng() % 3000, rng()) : pattern_bytes(1 + rng() % 3000, rng());
                        last = "write";
                        if (check(kuv_.write(*h, piece))) data.insert(data.end(), piece.begin(), piece.end());
                    }
                    if (rng() % 3 == 0) {
                        last = "truncate";
                        const std::size_t keep = data.size() / 2;
                        if (check(kuv_.truncate(*h, keep))) data.resize(keep);
                    }
                    last = "close_stream";
                    check(kuv_.close_stream(*h));
                    m.streams[p] = std::move(data);
                    m.compressed[p] = compressed;
                    break;
                }
                case 2: {  // append through a Write handle opened again
                    if (pick.empty()) break;
                    last = "open_stream for writing";
                    auto h = kuv_.open_stream(pick, OpenMode::Write);
                    if (!h && lock_conflict(h.error(), "lock conflict on stream ")) break;
                    if (!check(h)) break;
                    Bytes& data = m.streams[pick];
                    Bytes piece = pattern_bytes(1 + rng() % 2000, rng());
                    last = "seek and append";
                    if (check(kuv_.seek(*h, data.size())) && check(kuv_.write(*h, piece))) {
                        data.insert(data.end(), piece.begin(), piece.end());
                    }
                    last = "close_stream";
                    check(kuv_.close_stream(*h));
                    break;
                }
                case 3: {  // read one back
                    if (pick.empty()) break;
                    last = "open_stream";
                    auto h = kuv_.open_stream(pick, OpenMode::Read);
                    if (!check(h)) break;
                    last = "read";
                    auto got = read_all(*h);
                    if (got && *got != m.streams[pick]) fail("bytes of " + pick);
                    last = "close_stream";
                    check(kuv_.close_stream(*h));
                    break;
                }
                case 4: {
                    if (pick.empty()) break;
                    last = "delete_stream";
                    auto r = kuv_.delete_stream(pick);
                    if (!r && lock_conflict(r.error(), "cannot delete open stream ")) break;  // put back
                    if (check(r)) {
                        m.streams.erase(pick);
                        m.compressed.erase(pick);
                    }
                    break;
                }
                case 5: {  // across directories, through the one every thread uses
                    if (pick.empty()) break;
                    last = "rename_stream";
                    const std::string via = "shared/" + home + "_" + std::to_string(serial++);
                    const std::string to_dir = home + "/d" + std::to_string(rng() % 4);
                    const std::string to = to_dir + "/m" + std::to_string(serial++);
                    if (!check(kuv_.rename_stream(pick, via))) break;
                    auto move = [&](const std::string& from, const std::string& dest) {
                        m.streams[dest] = std::move(m.streams[from]);
                        m.compressed[dest] = m.compressed[from];
                        m.streams.erase(from);
                        m.compressed.erase(from);
                    };
                    move(pick, via);
                    last = "rename_stream back";
                    if (m.dirs.contains(to_dir) && check(kuv_.rename_stream(via, to))) move(via, to);
                    break;
                }
                case 6: {  // a whole directory away and back
                    last = "rename_dir";
                    const std::string away = "shared/" + home + "_dir" + std::to_string(serial++);
                    for (const auto& [p, b] : m.streams) {
                        if (p.starts_with(d + "/") && lent(p)) goto next;  // not while a handle is out
                    }
                    if (!check(kuv_.rename_dir(d, away))) break;
                    last = "rename_dir back";
                    check(kuv_.rename_dir(away, d));
                    break;
                }
                case 7: {  // empty a directory, then remove it
                    last = "empty a directory";
                    for (const auto& p : streams_in(d)) {
                        if (lent(p)) goto next;
                    }
                    for (const auto& p : streams_in(d)) {
                        auto r = kuv_.delete_stream(p);
                        if (!r && lock_conflict(r.error(), "cannot delete open stream ")) goto next;
                        if (!check(r)) goto next;
                        m.streams.erase(p);
                        m.compressed.erase(p);
                    }
                    last = "rmdir";
                    auto r = kuv_.rmdir(d);
                    if (!r && lock_conflict(r.error(), "cannot delete open stream ")) break;  // entry put back
                    if (check(r)) m.dirs.erase(d);
                    break;
                }
                case 8: {  // this thread's region of a shared stream
                    const int k = static_cast<int>(rng() % SHARED_STREAMS);
                    last = "open a shared stream for writing";
                    auto h = kuv_.open_stream(shared_path(k), OpenMode::Write);
                    if (!h && lock_conflict(h.error(), "lock conflict on stream ")) break;  // someone else has it
                    if (!check(h)) break;
                    ++seq;
                    last = "write a region";
                    const bool wrote = check(kuv_.seek(*h, REGION * static_cast<std::size_t>(t))) &&
                                       check(kuv_.write(*h, make_record(static_cast<std::uint32_t>(t), seq)));
                    last = "close a shared stream";
                    if (check(kuv_.close_stream(*h)) && wrote) m.region[static_cast<std::size_t>(k)] = seq;
                    break;
                }
                case 9: {  // every region of a shared stream
                    const int k = static_cast<int>(rng() % SHARED_STREAMS);
                    last = "open a shared stream";
                    auto h = kuv_.open_stream(shared_path(k), OpenMode::Read);
                    if (!h && lock_conflict(h.error(), "lock conflict on stream ")) break;  // a writer has it
                    if (!check(h)) break;
                    last = "read the regions";
                    if (auto all = read_all(*h)) {
                        if (all->size() != REGION * THREADS) fail("shared stream length");
                        for (int r = 0; r < THREADS && all->size() == REGION * THREADS; ++r) {
                            const auto region = std::span<const std::byte>(*all).subspan(REGION * static_cast<std::size_t>(r), REGION);
                            if (auto bad = check_region(region, static_cast<std::uint32_t>(r)); !bad.empty()) fail(bad);
                        }
                        const auto& mine = m.region[static_cast<std::size_t>(k)];
                        const auto own = std::span<const std::byte>(*all).subspan(REGION * static_cast<std::size_t>(t), REGION);
                        const Bytes want = mine ? make_record(static_cast<std::uint32_t>(t), *mine) : Bytes(REGION);
                        if (!std::equal(own.begin(), own.end(), want.begin())) fail("own region of " + std::string(shared_path(k)));
                    }
                    last = "close a shared stream";
                    check(kuv_.close_stream(*h));
                    break;
                }
                case 10: {  // lend a Read handle to the next thread
                    if (pick.empty() || loans_[t].busy.load()) break;
                    last = "lend a handle";
                    auto h = kuv_.open_stream(pick, OpenMode::Read);
                    if (!check(h)) break;
                    {
                        std::lock_guard g(loans_[t].mutex);
                        loans_[t].handle = *h;
                        loans_[t].expected = m.streams[pick];
                        loans_[t].path = pick;
                    }
                    loans_[t].busy = true;
                    ++lent_;
                    break;
                }
                default: {
                    if (t == 0 && rng() % 4 == 0) {
                        last = "verify";
                        ++verifies_;
                        check(kuv_.verify());  // not a snapshot while others work
                        break;
                    }
                    last = "list";
                    auto listed = kuv_.list(d);
                    if (!check(listed)) break;
                    std::set<std::string> names;
                    for (const auto& e : *listed) names.insert(d + "/" + e.name);
                    std::set<std::string> want;
                    for (const auto& p : streams_in(d)) want.insert(p);
                    if (names != want) fail("listing of " + d);
                    break;
                }
            }
        next:;
        }
        // Nothing is left lent to this thread: its lender may have gone.
        borrow((t + THREADS - 1) % THREADS, t);
        last = "done";
        std::lock_guard g(done_mutex_);
        --running_;
        done_.notify_all();
    }

    // Reads and closes the handle that thread `from` lent to `me`, if any.
    void borrow(int from, int me) {
        Loan& loan = loans_[from];
        if (!loan.busy.load()) return;
        std::uint64_t h;
        Bytes expected;
        std::string path;
        {
            std::lock_guard g(loan.mutex);
            if (!loan.handle) return;
            h = *loan.handle;
            loan.handle.reset();
            expected = loan.expected;
            path = loan.path;
        }
        last_[me] = "read through a lent handle";
        Bytes got;
        auto len = kuv_.stream_length(h);
        if (len) {
            got.resize(static_cast<std::size_t>(*len));
            std::size_t done = 0;
            while (done < got.size()) {
                auto n = kuv_.read(h, std::span(got).subspan(done));
                if (!n || *n == 0) break;
                done += static_cast<std::size_t>(*n);
            }
            got.resize(done);
        }
        if (got != expected) ADD_FAILURE() << "t" << me << " read " << path << " through a lent handle";
        auto closed = kuv_.close_stream(h);
        if (!closed) ADD_FAILURE() << "t" << me << " close of a lent handle: " << closed.error().display();
        loan.busy = false;
    }

    KuvOnDisk& kuv_;
    const std::chrono::milliseconds run_for_;
    std::array<ThreadModel, THREADS> models_;
    std::array<Loan, THREADS> loans_;
    std::array<std::atomic<const char*>, THREADS> last_{};
    std::array<std::atomic<std::uint64_t>, THREADS> ops_{};
    std::atomic<std::uint64_t> lent_{0}, verifies_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> running_{THREADS};
    std::mutex done_mutex_;
    std::condition_variable done_;
};

void stress_and_check(std::uint8_t shift, std::uint8_t cshift, std::optional<Bytes> password) {
    TempDir dir;
    const Password pw = password ? Password(std::span<const std::byte>(*password)) : std::nullopt;
    const std::string path = dir.path();
    std::unique_ptr<Stress> stress;
    {
        auto made = KuvOnDisk::create(path, shift, cshift, pw);
        ASSERT_TRUE(made.has_value()) << made.error().display();
        stress = std::make_unique<Stress>(**made, std::chrono::milliseconds(2000));
        stress->run();
        stress->check(**made);
    }
    // Everything reached the file.
    auto again = KuvOnDisk::open_inner(path, OpenMode::Read, pw);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    stress->check(**again);
}

TEST(ThreadStressTest, PlainContainer) { stress_and_check(9, 11, std::nullopt); }

TEST(ThreadStressTest, EncryptedContainer) { stress_and_check(12, 13, testing_support::to_bytes("stress password")); }

}  // namespace
}  // namespace vadoze::reliability
