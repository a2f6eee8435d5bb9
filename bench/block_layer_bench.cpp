// Block-layer benchmarks. Each case measures an operation and a baseline in
// the same run; after all benchmarks ran, every registered ratio line prints
// the two throughputs and measured / (baseline x scale) against its target.
// Nothing is asserted.
//
// To add a case: register its benchmarks with BENCHMARK(...) (set bytes
// processed, use real time when work leaves the calling thread) and add one
// RATIOS entry naming the two runs.

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <optional>

#include "block_layer/block_layer.h"
#include "blocks_in_file/blocks_in_file.h"
#include "encryption/encryption.h"
#include "encryption/encryption_testing.h"
#include "file_layer/testing/temp_dir.h"
#include "file_on_disk/file_on_disk.h"

namespace {

using namespace vadoze;

constexpr std::size_t MiB = std::size_t{1} << 20;

// ---- shared fixtures ----

const XtsCipher& bench_cipher() {
    // Built once, on the first call, from a fixed key, so every benchmark shares one cipher and
    // key setup stays outside all timed loops. A setup error aborts, since nothing can be measured
    // without a cipher.
    static const XtsCipher cipher = [] {
        SecretBytes<MASTER_KEY_SIZE> key;
        for (std::size_t i = 0; i < MASTER_KEY_SIZE; ++i) key.data()[i] = std::byte(i * 7 + 1);
        auto c = cipher_from_master_key(key.span());
        if (!c) {
            std::fprintf(stderr, "cipher setup failed: %s\n", c.error().display().c_str());
            std::abort();
        }
        return std::move(*c);
    }();
    return cipher;
}

// Holds one buffer per requested size, filled once with a fixed pattern, so a benchmark and its
// baseline work on the same bytes. References stay valid because std::map never moves its nodes
// when later sizes are added.
std::vector<std::byte>& buffer(std::size_t bytes) {
    static std::map<std::size_t, std::vector<std::byte>> buffers;
    auto& b = buffers[bytes];
    // A request for zero bytes stays empty and skips the fill each time.
    if (b.empty()) {
        b.resize(bytes);
        for (std::size_t i = 0; i < bytes; ++i) b[i] = std::byte(i * 131 + 17);
    }
    return b;
}

// Number of threads the current task arena may use. It is reported as a counter and serves as the
// scale of the parallel ratio.
int pool_concurrency() { return tbb::this_task_arena::max_concurrency(); }

// ---- Parallel encryption ----
// encrypt_blocks over a 64 MiB run of 4096-byte blocks on the pool, against a
// single-thread loop of encrypt_block over the same buffer.

constexpr std::size_t RUN_BYTES = 64 * MiB;
constexpr std::size_t BLOCK = 4096;

// Each iteration passes the whole 64 MiB buffer to encrypt_blocks. Bytes processed is iterations x
// 64 MiB. Real time is used because the work runs on pool threads, where the calling thread's CPU
// time would undercount it.
void BM_EncryptBlocksParallel(benchmark::State& state) {
    auto& buf = buffer(RUN_BYTES);
    const XtsCipher& cipher = bench_cipher();
    for (auto _ : state) {
        // The trailing 1 lines up with the 1 + k numbering of the single-thread loop below, so
        // both runs cover the same block numbers.
        encrypt_blocks(cipher, buf, BLOCK, 1);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * RUN_BYTES));
    state.counters["pool_threads"] = pool_concurrency();
}
BENCHMARK(BM_EncryptBlocksParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncryptBlockLoopSingleThread(benchmark::State& state) {
    auto& buf = buffer(RUN_BYTES);
    const XtsCipher& cipher = bench_cipher();
    for (auto _ : state) {
        // 64 MiB / 4096 gives 16384 calls, each on its own 4096-byte subspan, numbered 1 .. 16384.
        for (std::size_t k = 0; k < RUN_BYTES / BLOCK; ++k) {
            encrypt_block(cipher, 1 + k, std::span(buf).subspan(k * BLOCK, BLOCK));
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * RUN_BYTES));
}
BENCHMARK(BM_EncryptBlockLoopSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small runs of 4096-byte blocks on the calling thread against the pool, to
// place the limit below which encrypt_blocks stays on the calling thread.
void BM_SmallRun(benchmark::State& state, bool on_pool) {
    // Range(2, 128) with multiplier 2 gives 2, 4, 8, 16, 32, 64 and 128 blocks, that is 8 KiB up
    // to 512 KiB per iteration.
    const auto blocks = static_cast<std::size_t>(state.range(0));
    auto& buf = buffer(blocks * BLOCK);
    const XtsCipher& cipher = bench_cipher();
    // A limit of 0 sends every run to the pool; SIZE_MAX keeps every run on the calling thread.
    // The limit is scoped, so it lasts only for this benchmark.
    encryption_testing::ScopedInlineRunLimit limit(on_pool ? 0 : SIZE_MAX);
    for (auto _ : state) {
        encrypt_blocks(cipher, buf, BLOCK, 1);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * BLOCK));
}
BENCHMARK_CAPTURE(BM_SmallRun, calling_thread, false)->RangeMultiplier(2)->Range(2, 128)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallRun, pool, true)->RangeMultiplier(2)->Range(2, 128)->UseRealTime();

// ---- block stores on real files ----

using DiskBlocks = BlocksInFile<FileOnDisk>;
// Block size as a shift: 1 << 12 = 4096 bytes, the same size as BLOCK.
constexpr std::uint8_t STORE_SHIFT = 12;
constexpr std::size_t STORE_BLOCK = std::size_t{1} << STORE_SHIFT;

// Aborts rather than returning, so a store error ends the whole program instead of just this
// benchmark.
[[noreturn]] void bench_fail(const char* what, const KuvError& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.display().c_str());
    std::abort();
}

// Takes the label first, unlike bench::must in bench_support.h.
template <class T>
T bench_must(const char* what, Result<T> r) {
    if (!r) bench_fail(what, r.error());
    return std::move(*r);
}

// A store of `bytes` of data blocks from block 1 on, written once so the page
// cache is warm.
DiskBlocks make_disk_store(const std::string& path, std::size_t bytes, bool encrypted) {
    static const std::string password = "bench password";
    // Encrypted stores are opened with the bytes of the fixed password; plain stores get a default
    // Password.
    const Password pw = encrypted ? Password(std::as_bytes(std::span(password.data(), password.size()))) : Password();
    DiskBlocks store = bench_must("create", DiskBlocks::create(path, STORE_SHIFT, std::deque<std::uint16_t>{28, 11}, pw));
    // For example, 64 MiB / 4096 = 16384 blocks and 8 x 4096 bytes gives 8. Anything under one
    // block gives 0, and the store is left with no data blocks.
    const auto count = static_cast<std::uint32_t>(bytes / STORE_BLOCK);
    if (count > 0) {
        bench_must("allocate", store.allocate_blocks(count));
        // Writing through the store leaves its pages in the page cache, so timed reads and writes
        // do not start cold.
        bench_must("fill", store.write_contiguous_blocks(1, 0, buffer(bytes)));
    }
    return store;
}

// ---- Plain contiguous runs ----
// write_contiguous_blocks and read_contiguous_blocks from block 1 of a store
// on FileOnDisk, against pwrite and pread of the same sizes at the same
// offsets on a second file of the same size. Encrypted runs for information.

constexpr std::size_t STORE_RUN_MAX = 64 * MiB;

// The plain and encrypted stores each hold 64 MiB from block 1. The raw file is sized like the
// plain container and gets the same bytes at the same offsets, so pwrite and pread touch the same
// range of a file.
struct RunFiles {
    TempDir dir;
    std::optional<DiskBlocks> plain;
    std::optional<DiskBlocks> encrypted;
    int raw_fd = -1;
    // With 4096-byte blocks this is 14 + 4096 = 4110, the layout the zero-fill baseline also uses
    // for block b.
    std::uint64_t offset = 14 + STORE_BLOCK;  // block 1 of the plain store

    RunFiles() {
        plain.emplace(make_disk_store(dir.path("plain.kuv"), STORE_RUN_MAX, false));
        encrypted.emplace(make_disk_store(dir.path("encrypted.kuv"), STORE_RUN_MAX, true));
        // O_EXCL makes creation fail if the name already exists in the temporary directory.
        raw_fd = ::open(dir.path("raw.bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw_fd < 0 || ::ftruncate(raw_fd, static_cast<off_t>(plain->container_size() + 14)) != 0) {
            std::perror("raw baseline file");
            std::abort();
        }
        // Fills the raw file once, warming its pages just as make_disk_store warms the stores.
        raw_write(buffer(STORE_RUN_MAX));
    }
    // Closes the descriptor before the members, dir included, are destroyed.
    ~RunFiles() { ::close(raw_fd); }

    // Loops over short writes. A result of 0 or less aborts, which covers both errors and a call
    // that makes no progress and would otherwise spin forever.
    void raw_write(std::span<const std::byte> data) const {
        for (std::size_t done = 0; done < data.size();) {
            ssize_t n = ::pwrite(raw_fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    void raw_read(std::span<std::byte> out) const {
        for (std::size_t done = 0; done < out.size();) {
            ssize_t n = ::pread(raw_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
};

// Created on first use, before the timed loop of whichever run benchmark comes first. It stays
// alive, shared by every run benchmark, until program exit.
RunFiles& run_files() {
    static RunFiles files;
    return files;
}

enum class RunSide { Store, EncryptedStore, Raw };

// Each iteration rewrites the first `bytes` of the region from block 1: 256 blocks for 1 MiB,
// 16384 for 64 MiB.
void BM_RunWrite(benchmark::State& state, RunSide side) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    RunFiles& f = run_files();
    // Taken from the same buffer as the initial fill, so rewriting leaves the file contents
    // unchanged.
    const std::span<const std::byte> data = std::span(buffer(STORE_RUN_MAX)).first(bytes);
    for (auto _ : state) {
        if (side == RunSide::Raw) {
            f.raw_write(data);
        } else {
            const DiskBlocks& store = side == RunSide::Store ? *f.plain : *f.encrypted;
            bench_must("write run", store.write_contiguous_blocks(1, 0, data));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_RunRead(benchmark::State& state, RunSide side) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    RunFiles& f = run_files();
    // Allocated once, outside the loop, so allocation is not part of the timing.
    std::vector<std::byte> out(bytes);
    for (auto _ : state) {
        if (side == RunSide::Raw) {
            f.raw_read(out);
        } else {
            const DiskBlocks& store = side == RunSide::Store ? *f.plain : *f.encrypted;
            bench_must("read run", store.read_contiguous_blocks(1, 0, out));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Capture names plus the argument and the real-time suffix form run names such as
// "BM_RunWrite/store/1048576/real_time". RATIOS looks these up exactly, so a rename silently drops
// the ratio line.
BENCHMARK_CAPTURE(BM_RunWrite, store, RunSide::Store)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_RunWrite, pwrite, RunSide::Raw)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_RunRead, store, RunSide::Store)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_RunRead, pread, RunSide::Raw)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_RunWrite, encrypted_store, RunSide::EncryptedStore)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_RunRead, encrypted_store, RunSide::EncryptedStore)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();

// ---- Single-block latency ----
// read_block and write_block of 4 bytes of one block, through each cache kind,
// on FileOnDisk; the cached reads are hits after the first call.

struct LatencyFiles {
    TempDir dir;
    std::optional<DiskBlocks> plain;
    std::optional<DiskBlocks> encrypted;
    LatencyFiles() {
        // Only 8 data blocks are needed: the latency benchmarks use blocks 3 and 4.
        plain.emplace(make_disk_store(dir.path("plain.kuv"), 8 * STORE_BLOCK, false));
        encrypted.emplace(make_disk_store(dir.path("encrypted.kuv"), 8 * STORE_BLOCK, true));
    }
};

LatencyFiles& latency_files() {
    static LatencyFiles files;
    return files;
}

void BM_ReadBlock4(benchmark::State& state, BlockCacheKind kind, bool encrypted) {
    const DiskBlocks& store = encrypted ? *latency_files().encrypted : *latency_files().plain;
    std::array<std::byte, 4> out{};
    // This untimed first read loads block 3 into a cached kind, so the loop measures hits. With
    // Uncached, every call still goes through the store to the file.
    bench_must("read_block", store.read_block(3, 100, out, kind));
    for (auto _ : state) {
        bench_must("read_block", store.read_block(3, 100, out, kind));
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_WriteBlock4(benchmark::State& state, BlockCacheKind kind, bool encrypted) {
    const DiskBlocks& store = encrypted ? *latency_files().encrypted : *latency_files().plain;
    std::array<std::byte, 4> data{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
    std::array<std::byte, 4> out{};
    // Without this warm-up read, the first timed write under a cached kind would have to load
    // block 4 first.
    bench_must("read_block", store.read_block(4, 0, out, kind));  // a cached kind holds the block
    for (auto _ : state) {
        bench_must("write_block", store.write_block(4, 200, data, kind));
        // The first byte changes on each call and wraps after 255, so successive writes carry
        // different bytes.
        data[0] = std::byte(static_cast<unsigned>(data[0]) + 1);
    }
}

constexpr BlockCacheKind UNCACHED = BlockCacheKind::Uncached;
constexpr BlockCacheKind PER_THREAD = BlockCacheKind::PerThread;
constexpr BlockCacheKind SHARED = BlockCacheKind::Shared;
// These run without UseRealTime, so their names carry no "/real_time" suffix, matching the
// LATENCIES entries.
BENCHMARK_CAPTURE(BM_ReadBlock4, per_thread_hit, PER_THREAD, false)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_ReadBlock4, shared_hit, SHARED, false)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_ReadBlock4, plain_uncached, UNCACHED, false)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_ReadBlock4, encrypted_uncached, UNCACHED, true)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_ReadBlock4, encrypted_per_thread_hit, PER_THREAD, true)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_WriteBlock4, per_thread, PER_THREAD, false)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_WriteBlock4, shared, SHARED, false)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_WriteBlock4, plain_uncached, UNCACHED, false)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_WriteBlock4, encrypted_per_thread, PER_THREAD, true)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(BM_WriteBlock4, encrypted_uncached, UNCACHED, true)->Unit(benchmark::kNanosecond);

// ---- Allocation from a scattered free list ----
// allocate_blocks of 8192 blocks freed as single-block extents (every other
// block of the store, so 16 trunks, each used up and handed out as well), on
// FileOnDisk, against pwrite of one zero block at each of the same offsets on
// a second file: the zero-fill any such allocation has to do. The free list
// is rebuilt outside the timing.

constexpr std::uint32_t SCATTERED_FREE = 8192;

struct ScatteredFiles {
    TempDir dir;
    std::optional<DiskBlocks> store;
    // Stepping by 2 from 2 to 16384 gives exactly 8192 blocks, leaving every odd block allocated
    // between them.
    std::vector<BlockNum> freed;  // the even blocks 2 .. 2 x SCATTERED_FREE
    int raw_fd = -1;

    ScatteredFiles() {
        // 2 x 8192 x 4096 bytes = 64 MiB, so the store has 16384 data blocks, all allocated and
        // filled before any are freed.
        store.emplace(make_disk_store(dir.path("scattered.kuv"), std::size_t{2} * SCATTERED_FREE * STORE_BLOCK, false));
        for (BlockNum b = 2; b <= 2 * SCATTERED_FREE; b += 2) freed.push_back(b);
        raw_fd = ::open(dir.path("raw.bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The raw file only needs to span the same offsets; its contents are never read.
        if (raw_fd < 0 || ::ftruncate(raw_fd, static_cast<off_t>(store->container_size() + 14)) != 0) {
            std::perror("raw baseline file");
            std::abort();
        }
    }
    ~ScatteredFiles() { ::close(raw_fd); }

    void free_again() {
        // Hands over a copy, so `freed` stays intact for the next iteration whatever
        // deallocate_blocks does with its argument.
        std::vector<BlockNum> list = freed;
        if (auto r = store->deallocate_blocks(list); !r) bench_fail("free", r.error());
    }
};

ScatteredFiles& scattered_files() {
    static ScatteredFiles files;
    return files;
}

void BM_AllocateScattered(benchmark::State& state) {
    ScatteredFiles& f = scattered_files();
    for (auto _ : state) {
        // Freeing runs with the timer paused, so each timed allocation starts from the 8192 freed
        // single-block extents.
        state.PauseTiming();
        f.free_again();
        state.ResumeTiming();
        auto got = bench_must("allocate", f.store->allocate_blocks(SCATTERED_FREE));
        benchmark::DoNotOptimize(got.data());
    }
    // Counts 8192 x 4096 = 32 MiB per iteration, the same amount as the zero-fill baseline, so the
    // two throughputs compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SCATTERED_FREE * STORE_BLOCK));
}

void BM_ZeroFillScattered(benchmark::State& state) {
    ScatteredFiles& f = scattered_files();
    const std::vector<std::byte> zeros(STORE_BLOCK);
    for (auto _ : state) {
        for (BlockNum b : f.freed) {
            // For example, block 2 lies at 14 + 2 x 4096 = 8206.
            const auto at = static_cast<off_t>(14 + std::uint64_t{b} * STORE_BLOCK);
            // A short or failed write aborts instead of being retried.
            if (::pwrite(f.raw_fd, zeros.data(), zeros.size(), at) != static_cast<ssize_t>(zeros.size())) std::abort();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SCATTERED_FREE * STORE_BLOCK));
}

BENCHMARK(BM_AllocateScattered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZeroFillScattered)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- ratio lines ----

struct Ratio {
    const char* label;
    const char* measured;  // benchmark run names
    const char* baseline;
    // A null scale means 1, and the line prints the plain quotient measured / baseline.
    std::function<double()> scale;  // the baseline is multiplied by this
    const char* scale_text;
    // A target of 0 marks the line "information only".
    double target;
};

// With a scale, the parallel line compares against perfect scaling. With 8 threads, 1 GB/s on one
// thread and 6 GB/s on the pool, the ratio is 6 / (1 x 8) = 0.75, which meets 0.7.
const std::vector<Ratio> RATIOS = {
    {"Parallel encryption (64 MiB of 4096-byte blocks)", "BM_EncryptBlocksParallel/real_time",
     "BM_EncryptBlockLoopSingleThread/real_time", [] { return static_cast<double>(pool_concurrency()); }, "cores",
     0.7},
    {"Plain contiguous write, 1 MiB (write_contiguous_blocks vs pwrite)", "BM_RunWrite/store/1048576/real_time",
     "BM_RunWrite/pwrite/1048576/real_time", nullptr, "", 0.9},
    {"Plain contiguous write, 64 MiB (write_contiguous_blocks vs pwrite)", "BM_RunWrite/store/67108864/real_time",
     "BM_RunWrite/pwrite/67108864/real_time", nullptr, "", 0.9},
    {"Plain contiguous read, 1 MiB (read_contiguous_blocks vs pread)", "BM_RunRead/store/1048576/real_time",
     "BM_RunRead/pread/1048576/real_time", nullptr, "", 0.9},
    {"Plain contiguous read, 64 MiB (read_contiguous_blocks vs pread)", "BM_RunRead/store/67108864/real_time",
     "BM_RunRead/pread/67108864/real_time", nullptr, "", 0.9},
    {"Encrypted contiguous write, 1 MiB (vs pwrite)", "BM_RunWrite/encrypted_store/1048576/real_time",
     "BM_RunWrite/pwrite/1048576/real_time", nullptr, "", 0},
    {"Encrypted contiguous write, 64 MiB (vs pwrite)", "BM_RunWrite/encrypted_store/67108864/real_time",
     "BM_RunWrite/pwrite/67108864/real_time", nullptr, "", 0},
    {"Encrypted contiguous read, 1 MiB (vs pread)", "BM_RunRead/encrypted_store/1048576/real_time",
     "BM_RunRead/pread/1048576/real_time", nullptr, "", 0},
    {"Encrypted contiguous read, 64 MiB (vs pread)", "BM_RunRead/encrypted_store/67108864/real_time",
     "BM_RunRead/pread/67108864/real_time", nullptr, "", 0},
    {"Allocation of 8192 scattered free blocks, 16 trunks used up (vs pwrite of their zero blocks)",
     "BM_AllocateScattered/real_time", "BM_ZeroFillScattered/real_time", nullptr, "", 0},
};

// Latency lines: nanoseconds per call of two runs and their quotient.
struct Latency {
    const char* label;
    const char* slow;  // benchmark run names
    const char* fast;
};

// Each line prints slow / fast nanoseconds per call. For example, 800 ns against 20 ns gives 40.0.
const std::vector<Latency> LATENCIES = {
    {"read_block 4 bytes: plain Uncached / PerThread hit", "BM_ReadBlock4/plain_uncached",
     "BM_ReadBlock4/per_thread_hit"},
    {"read_block 4 bytes: plain Uncached / Shared hit", "BM_ReadBlock4/plain_uncached", "BM_ReadBlock4/shared_hit"},
    {"read_block 4 bytes: encrypted Uncached / PerThread hit", "BM_ReadBlock4/encrypted_uncached",
     "BM_ReadBlock4/encrypted_per_thread_hit"},
    {"read_block 4 bytes: encrypted Uncached / Shared hit", "BM_ReadBlock4/encrypted_uncached",
     "BM_ReadBlock4/shared_hit"},
    {"write_block 4 bytes: plain Uncached / PerThread", "BM_WriteBlock4/plain_uncached", "BM_WriteBlock4/per_thread"},
    {"write_block 4 bytes: plain Uncached / Shared", "BM_WriteBlock4/plain_uncached", "BM_WriteBlock4/shared"},
    {"write_block 4 bytes: encrypted Uncached / PerThread", "BM_WriteBlock4/encrypted_uncached",
     "BM_WriteBlock4/encrypted_per_thread"},
};

// Keeps every run's throughput while printing as usual: with repetitions the
// median, otherwise the last run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Only plain iteration runs and "median" aggregates are kept. Once a name has a median, later
    // iteration runs of that name no longer overwrite it; without repetitions, each iteration run
    // replaces the previous one, so the last one wins.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            std::string name = run.run_name.str();
            const bool take = median || !medians_.contains(name);
            if (median) medians_.insert(name);
            if (take) {
                // GetAdjustedRealTime is per iteration in the run's time unit; dividing by the
                // unit's multiplier gives seconds. For example, 3.5 in milliseconds becomes 0.0035
                // s, or 3.5e6 ns.
                ns_per_call[name] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            }
            // Only benchmarks that called SetBytesProcessed have this counter; the latency
            // benchmarks record ns_per_call only.
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            if (take) bytes_per_second[name] = it->second.value;
        }
        // Passes the runs on unchanged, so console output looks as usual.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> bytes_per_second;
    std::map<std::string, double> ns_per_call;

private:
    // Names that already have a median recorded.
    std::set<std::string> medians_;
};

void print_ratios(const RecordingReporter& reporter) {
    std::printf("\npool concurrency: %d\n", pool_concurrency());
    for (const Ratio& r : RATIOS) {
        auto m = reporter.bytes_per_second.find(r.measured);
        auto b = reporter.bytes_per_second.find(r.baseline);
        // A run excluded by a filter is missing from the map, and its line is left out.
        if (m == reporter.bytes_per_second.end() || b == reporter.bytes_per_second.end()) continue;
        double scale = r.scale ? r.scale() : 1.0;
        // Throughput over scaled baseline throughput; above 1 means the measured side moves more
        // bytes per second.
        double ratio = m->second / (b->second * scale);
        if (!r.scale) {
            std::printf("%s\n  measured %.3f GB/s, baseline %.3f GB/s (1 GB = 10^9 bytes), measured / baseline = %.3f",
                        r.label, m->second / 1e9, b->second / 1e9, ratio);
            if (r.target == 0) {
                std::printf(" (information only)\n");
            } else {
                std::printf(" (target >= %.2f)\n", r.target);
            }
            continue;
        }
        std::printf("%s\n  measured %.3f GB/s, baseline %.3f GB/s (1 GB = 10^9 bytes), "
                    "measured / (baseline x %s %.0f) = %.3f (target >= %.2f)\n",
                    r.label, m->second / 1e9, b->second / 1e9, r.scale_text, scale, ratio, r.target);
    }
    for (const Latency& l : LATENCIES) {
        auto slow = reporter.ns_per_call.find(l.slow);
        auto fast = reporter.ns_per_call.find(l.fast);
        if (slow == reporter.ns_per_call.end() || fast == reporter.ns_per_call.end()) continue;
        std::printf("%s\n  %.1f ns / %.1f ns per call = %.1f\n", l.label, slow->second, fast->second,
                    slow->second / fast->second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Initialize removes the flags the benchmark library knows; anything left over makes the
    // program exit with status 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    // Lines are printed only after every selected benchmark has finished, since each line may need
    // runs from different benchmarks.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
