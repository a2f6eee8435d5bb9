// XtsCipher: AES-256-XTS keyed once per direction, working copies of the
// keyed contexts for the threads that transform blocks, and the runs of
// blocks spread over the worker pool.
//
// Keying happens once, in cipher_from_master_key. A block operation never
// re-keys: it checks a working copy out of the cipher's lock-free slot pool
// (copying a keyed context when the pool is empty, which copies the key
// schedules without expanding the key again), sets only the tweak, runs one
// update over the whole data unit in place, and puts the copy back. A context
// is thus used by one thread at a time. Freeing a context wipes its key
// schedules.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encryption/detail.h"
#include "encryption/encryption.h"
#include "encryption/encryption_testing.h"
#include "kuv/endian.h"
#include "kuv/format.h"

namespace vadoze {

namespace {

using encryption_detail::take_openssl_error;

std::atomic<std::size_t> g_live_contexts{0};

// Runs of at most this many bytes stay on the calling thread: below it the
// hand-off to the pool costs more than it saves. Tuned with the small-run
// series of block_layer_bench (4096-byte blocks: 8 blocks are faster on the
// calling thread, 16 on the pool).
constexpr std::size_t DEFAULT_INLINE_RUN_LIMIT = 32 * 1024;
std::atomic<std::size_t> g_inline_run_limit{DEFAULT_INLINE_RUN_LIMIT};

constexpr std::size_t KEY_HALF = MASTER_KEY_SIZE / 2;

// AES-256-XTS, fetched once per process and kept for its lifetime.
struct XtsAlgorithm {
    EVP_CIPHER* cipher = nullptr;
    std::string error;
};

const XtsAlgorithm& xts_algorithm() {
    // Made once and never destroyed: a thread still keying a cipher while
    // the process exits must not find the error text freed under it.
    static const XtsAlgorithm& algorithm = *[] {
        auto* a = new XtsAlgorithm;
        a->cipher = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
        if (a->cipher == nullptr) a->error = take_openssl_error();
        return a;
    }();
    return algorithm;
}

// ---- The worker pool in a process made by fork() -------------------------
//
// oneTBB's pool is not fork-safe. A child of fork() inherits the pool's state
// (its arenas and task queues, the list and sleep states of its workers, the
// locks and waits of the parent's threads, its allocator's state) but none
// of the threads, so a call into the library there may wait for ever for a
// worker or a lock that no longer exists. So a process made by fork() never
// calls into the library: every run stays on the calling thread there.
//
// Why this is fork-safe. The handler is installed as the engine is loaded,
// before any run can reach the pool, so every fork that follows a call into
// the pool runs it (and so does every later one, whether the parent's pool
// had started or not). It runs in the child before fork() returns there, on
// the child's only thread, and only stores a flag: no lock, no allocation.
// Every later call in the child, on any thread, comes after that store (the
// threads the child starts later are ordered after it by their creation),
// sees the flag and makes no call into oneTBB at all, not even
// max_concurrency, so nothing inherited from the pool is read or waited for.
// The calling-thread path uses only the cipher's own working contexts. If
// the handler could not be installed, no process uses the pool.
constinit std::atomic<bool> g_forked{false};

void note_fork_in_child() noexcept { g_forked.store(true, std::memory_order_relaxed); }

const bool g_fork_handler_installed = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;

// ---- The worker pool at process exit -------------------------------------
//
// exit() does not wait for the process's other threads, and it runs the
// static destructors of oneTBB and of the C++ runtime, which a run inside
// the pool still uses (a run entering parallel_for then calls into a
// destroyed object). So the engine's own exit handler, registered as the
// engine loads and therefore run before the destructors of the libraries it
// was loaded after, closes the pool to new runs (they stay on their calling
// thread) and waits for the runs inside it to leave. A run inside the pool is
// CPU work on one window of blocks, with no lock and no I/O, so it leaves
// within milliseconds; the wait is bounded by POOL_EXIT_WAIT all the same.
//
// A run enters by counting itself in and then checking that the pool is not
// closed; the handler closes it and then reads the count. Both are
// sequentially consistent, so either the handler sees the run counted (and
// waits for it) or the run sees the pool closed (and stays on its thread).
constexpr auto POOL_EXIT_WAIT = std::chrono::seconds(5);
constinit std::atomic<bool> g_pool_closed{false};
constinit std::atomic<int> g_runs_in_pool{0};

void close_pool_at_exit() noexcept {
    g_pool_closed.store(true);
    const auto until = std::chrono::steady_clock::now() + POOL_EXIT_WAIT;
    while (g_runs_in_pool.load() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

const bool g_exit_handler_installed = std::atexit(close_pool_at_exit) == 0;

// A run's place in the pool, if it may use the pool at all: not in a process
// made by fork(), not once the process has begun to exit, and only while
// both handlers are installed.
class PoolEntry {
public:
    PoolEntry() noexcept {
        if (!g_fork_handler_installed || !g_exit_handler_installed || g_forked.load(std::memory_order_relaxed)) {
            return;
        }
        g_runs_in_pool.fetch_add(1);
        entered_ = !g_pool_closed.load();
        if (!entered_) g_runs_in_pool.fetch_sub(1);
    }
    ~PoolEntry() {
        if (entered_) g_runs_in_pool.fetch_sub(1);
    }
    PoolEntry(const PoolEntry&) = delete;
    PoolEntry& operator=(const PoolEntry&) = delete;

    explicit operator bool() const noexcept { return entered_; }

private:
    bool entered_ = false;
};

void free_context(EVP_CIPHER_CTX* ctx) noexcept {
    if (ctx == nullptr) return;
    EVP_CIPHER_CTX_free(ctx);
    encryption_detail::note_context_freed();
}

// Spreads the threads over the pool's slots so that they rarely meet.
std::size_t thread_slot_hint() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t hint = next.fetch_add(1, std::memory_order_relaxed);
    return hint;
}

// Idle working copies of one keyed context. Checking out and in are a few
// atomic operations; a copy that finds no free slot is freed.
class ContextPool {
public:
    static constexpr std::size_t SLOTS = 64;

    ~ContextPool() {
        for (auto& slot : slots_) free_context(slot.exchange(nullptr, std::memory_order_acquire));
    }

    EVP_CIPHER_CTX* take() noexcept {
        std::size_t start = thread_slot_hint();
        for (std::size_t i = 0; i < SLOTS; ++i) {
            auto& slot = slots_[(start + i) % SLOTS];
            if (slot.load(std::memory_order_relaxed) == nullptr) continue;
            if (EVP_CIPHER_CTX* ctx = slot.exchange(nullptr, std::memory_order_acquire)) return ctx;
        }
        return nullptr;
    }

    void give(EVP_CIPHER_CTX* ctx) noexcept {
        std::size_t start = thread_slot_hint();
        for (std::size_t i = 0; i < SLOTS; ++i) {
            auto& slot = slots_[(start + i) % SLOTS];
            EVP_CIPHER_CTX* expected = nullptr;
            if (slot.load(std::memory_order_relaxed) == nullptr &&
                slot.compare_exchange_strong(expected, ctx, std::memory_order_release, std::memory_order_relaxed)) {
                return;
            }
        }
        free_context(ctx);
    }

private:
    std::array<std::atomic<EVP_CIPHER_CTX*>, SLOTS> slots_{};
};

enum Direction : int { DECRYPT = 0, ENCRYPT = 1 };

}  // namespace

struct XtsCipher::Impl {
    // The keyed contexts, one per direction; only ever copied after keying.
    std::array<EVP_CIPHER_CTX*, 2> keyed{nullptr, nullptr};
    // Copying reads the keyed context; serialised so no two threads read it
    // through the library at once. Taken only when a pool is empty.
    mutable std::mutex copy_mutex;
    mutable std::array<ContextPool, 2> pools;

    ~Impl() {
        for (EVP_CIPHER_CTX* ctx : keyed) free_context(ctx);
    }

    EVP_CIPHER_CTX* check_out(Direction dir) const {
        if (EVP_CIPHER_CTX* ctx = pools[dir].take()) return ctx;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr) panic(format("cipher context allocation failed: {}", take_openssl_error()));
        encryption_detail::note_context_made();
        int ok;
        {
            std::lock_guard lock(copy_mutex);
            ok = EVP_CIPHER_CTX_copy(ctx, keyed[dir]);
        }
        if (ok != 1) {
            free_context(ctx);
            panic(format("cipher context copy failed: {}", take_openssl_error()));
        }
        return ctx;
    }

    void check_in(Direction dir, EVP_CIPHER_CTX* ctx) const noexcept { pools[dir].give(ctx); }
};

const XtsCipher::Impl& cipher_impl(const XtsCipher& cipher) {
    if (!cipher.impl_) panic("XtsCipher used after it was moved from");
    return *cipher.impl_;
}

XtsCipher::XtsCipher(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
XtsCipher::XtsCipher(XtsCipher&&) noexcept = default;
XtsCipher& XtsCipher::operator=(XtsCipher&&) noexcept = default;
XtsCipher::~XtsCipher() = default;

Result<XtsCipher> cipher_from_master_key(std::span<const std::byte, MASTER_KEY_SIZE> master_key) {
    if (CRYPTO_memcmp(master_key.data(), master_key.data() + KEY_HALF, KEY_HALF) == 0) {
        return fail_io("invalid master key: XTS data and tweak keys are identical");
    }
    const XtsAlgorithm& algorithm = xts_algorithm();
    if (algorithm.cipher == nullptr) return fail_io(format("cipher setup failed: {}", algorithm.error));

    auto impl = std::make_unique<XtsCipher::Impl>();
    for (int dir : {DECRYPT, ENCRYPT}) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        if (ctx == nullptr) return fail_io(format("cipher setup failed: {}", take_openssl_error()));
        encryption_detail::note_context_made();
        impl->keyed[dir] = ctx;
        if (EVP_CipherInit_ex2(ctx, algorithm.cipher, reinterpret_cast<const unsigned char*>(master_key.data()),
                               nullptr, dir, nullptr) != 1) {
            return fail_io(format("cipher setup failed: {}", take_openssl_error()));
        }
    }
    return XtsCipher(std::move(impl));
}

namespace {

void check_data_unit(std::size_t size) {
    if (size < XTS_MIN_DATA_UNIT || size > XTS_MAX_DATA_UNIT) {
        panic(format("XTS data unit of {} bytes is outside {}..{}", size, XTS_MIN_DATA_UNIT, XTS_MAX_DATA_UNIT));
    }
}

// One data unit in place with a checked-out context. The context was keyed
// with a valid key and the unit's size was checked, so a failure here is a
// broken invariant.
void transform_unit(EVP_CIPHER_CTX* ctx, std::uint64_t block, std::byte* data, std::size_t size) {
    std::array<unsigned char, 16> tweak{};
    store_u64(reinterpret_cast<std::byte*>(tweak.data()), block);
    auto* p = reinterpret_cast<unsigned char*>(data);
    int out_len = 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, tweak.data(), -1, nullptr) != 1 ||
        EVP_CipherUpdate(ctx, p, &out_len, p, static_cast<int>(size)) != 1 ||
        out_len != static_cast<int>(size)) {
        panic(format("XTS transform of block {} failed: {}", block, take_openssl_error()));
    }
}

// A working context for the calling scope, returned to the pool at its end
// (also when a transform panics).
class CheckedOut {
public:
    CheckedOut(const XtsCipher::Impl& impl, Direction dir) : impl_(&impl), dir_(dir), ctx_(impl.check_out(dir)) {}
    ~CheckedOut() {
        if (ctx_ != nullptr) impl_->check_in(dir_, ctx_);
    }
    CheckedOut(CheckedOut&& other) noexcept
        : impl_(other.impl_), dir_(other.dir_), ctx_(std::exchange(other.ctx_, nullptr)) {}
    CheckedOut(const CheckedOut&) = delete;
    CheckedOut& operator=(const CheckedOut&) = delete;
    CheckedOut& operator=(CheckedOut&&) = delete;

    EVP_CIPHER_CTX* get() const noexcept { return ctx_; }

private:
    const XtsCipher::Impl* impl_;
    Direction dir_;
    EVP_CIPHER_CTX* ctx_;
};

void transform_block(const XtsCipher& cipher, Direction dir, std::uint64_t block, std::span<std::byte> buf) {
    const XtsCipher::Impl& impl = cipher_impl(cipher);
    check_data_unit(buf.size());
    CheckedOut ctx(impl, dir);
    transform_unit(ctx.get(), block, buf.data(), buf.size());
}

// Runs body(i) for every i below `tasks` on the pool; returns (or throws)
// once every task has ended.
//
// libtbb is not instrumented, so ThreadSanitizer sees neither that a task
// starts after parallel_for is called nor that parallel_for returns after
// every task has ended. A TSan build states both itself: the caller releases
// at the address of the Tasks object once it is made, and each task acquires
// there before it reads anything; each task releases at `end` as it leaves,
// and the caller acquires there when parallel_for is done. Both addresses
// belong to this run, so its tasks stay unordered among themselves and runs
// on other threads stay unordered with it. parallel_for calls the object it
// is given in place (it keeps a reference), so `this` is that address.
template <class Body>
void run_tasks(std::size_t tasks, const Body& body) {
#if defined(__SANITIZE_THREAD__)
    struct Tasks {
        const Body& body;
        char& end;
        void operator()(std::size_t i) const {
            __tsan_acquire(const_cast<Tasks*>(this));
            struct Leave {
                char& end;
                ~Leave() { __tsan_release(&end); }
            } leave{end};
            body(i);
        }
    };
    char end = 0;
    struct Done {
        char& end;
        ~Done() { __tsan_acquire(&end); }
    } done{end};
    const Tasks run{body, end};
    __tsan_release(const_cast<Tasks*>(&run));
    tbb::parallel_for(std::size_t{0}, tasks, run);
#else
    tbb::parallel_for(std::size_t{0}, tasks, body);
#endif
}

// Runs `units` data units of unit_size bytes. unit(ctx, k) transforms unit k.
// Split as ceil(units / t) consecutive units per task over the pool's t
// workers; a small run, one that makes a single task, any run in a process
// made by fork() and any run once the process has begun to exit stays on the
// calling thread. The calling thread checks out one context per task up
// front, so the tasks touch nothing shared but their own bytes.
template <class Unit>
void run_units(const XtsCipher::Impl& impl, Direction dir, std::size_t units, std::size_t unit_size, Unit&& unit) {
    if (units == 0) return;
    std::size_t total = units * unit_size;
    std::size_t tasks = 1;
    std::size_t per = units;
    std::optional<PoolEntry> pool;
    if (total > g_inline_run_limit.load(std::memory_order_relaxed) && units > 1) pool.emplace();
    if (pool && *pool) {
        auto t = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
        per = (units + t - 1) / t;
        tasks = (units + per - 1) / per;
    }
    if (tasks == 1) {
        CheckedOut ctx(impl, dir);
        for (std::size_t k = 0; k < units; ++k) unit(ctx.get(), k);
        return;
    }
    std::vector<CheckedOut> contexts;
    contexts.reserve(tasks);
    for (std::size_t i = 0; i < tasks; ++i) contexts.emplace_back(impl, dir);
    run_tasks(tasks, [&](std::size_t i) {
        EVP_CIPHER_CTX* ctx = contexts[i].get();
        std::size_t begin = i * per;
        std::size_t end = std::min(units, begin + per);
        for (std::size_t k = begin; k < end; ++k) unit(ctx, k);
    });
}

void transform_blocks(const XtsCipher& cipher, Direction dir, std::span<std::byte> buf, std::size_t block_size,
                      std::uint64_t first) {
    const XtsCipher::Impl& impl = cipher_impl(cipher);
    check_data_unit(block_size);
    std::size_t n = buf.size() / block_size;
    std::byte* base = buf.data();
    run_units(impl, dir, n, block_size, [&](EVP_CIPHER_CTX* ctx, std::size_t k) {
        transform_unit(ctx, first + k, base + k * block_size, block_size);
    });
}

}  // namespace

void encrypt_block(const XtsCipher& cipher, std::uint64_t block, std::span<std::byte> buf) {
    transform_block(cipher, ENCRYPT, block, buf);
}

void decrypt_block(const XtsCipher& cipher, std::uint64_t block, std::span<std::byte> buf) {
    transform_block(cipher, DECRYPT, block, buf);
}

void encrypt_blocks(const XtsCipher& cipher, std::span<std::byte> buf, std::size_t block_size, std::uint64_t first) {
    transform_blocks(cipher, ENCRYPT, buf, block_size, first);
}

void decrypt_blocks(const XtsCipher& cipher, std::span<std::byte> buf, std::size_t block_size, std::uint64_t first) {
    transform_blocks(cipher, DECRYPT, buf, block_size, first);
}

EncryptedZeroBlocks alloc_blocks_encrypt_zero(const XtsCipher& cipher, std::size_t block_size,
                                              std::span<const BlockNum> blocks) {
    const XtsCipher::Impl& impl = cipher_impl(cipher);
    check_data_unit(block_size);
    EncryptedZeroBlocks out(block_size, blocks.size());
    std::byte* base = out.mutable_bytes().data();
    run_units(impl, ENCRYPT, blocks.size(), block_size, [&](EVP_CIPHER_CTX* ctx, std::size_t k) {
        transform_unit(ctx, blocks[k], base + k * block_size, block_size);
    });
    return out;
}

namespace encryption_detail {

void note_context_made() noexcept { g_live_contexts.fetch_add(1, std::memory_order_relaxed); }
void note_context_freed() noexcept { g_live_contexts.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace encryption_detail

namespace encryption_testing {

std::size_t live_key_contexts() { return g_live_contexts.load(std::memory_order_relaxed); }

ScopedInlineRunLimit::ScopedInlineRunLimit(std::size_t bytes)
    : previous_(g_inline_run_limit.exchange(bytes, std::memory_order_relaxed)) {}

ScopedInlineRunLimit::~ScopedInlineRunLimit() { g_inline_run_limit.store(previous_, std::memory_order_relaxed); }

}  // namespace encryption_testing

}  // namespace vadoze
