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

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "encryption/encryption.h"
#include "encryption/encryption_testing.h"

namespace {

using namespace vadoze;

constexpr std::size_t MiB = std::size_t{1} << 20;

// ---- shared fixtures ----

const XtsCipher& bench_cipher() {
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

std::vector<std::byte>& buffer(std::size_t bytes) {
    static std::map<std::size_t, std::vector<std::byte>> buffers;
    auto& b = buffers[bytes];
    if (b.empty()) {
        b.resize(bytes);
        for (std::size_t i = 0; i < bytes; ++i) b[i] = std::byte(i * 131 + 17);
    }
    return b;
}

int pool_concurrency() { return tbb::this_task_arena::max_concurrency(); }

// ---- Parallel encryption ----
// encrypt_blocks over a 64 MiB run of 4096-byte blocks on the pool, against a
// single-thread loop of encrypt_block over the same buffer.

constexpr std::size_t RUN_BYTES = 64 * MiB;
constexpr std::size_t BLOCK = 4096;

void BM_EncryptBlocksParallel(benchmark::State& state) {
    auto& buf = buffer(RUN_BYTES);
    const XtsCipher& cipher = bench_cipher();
    for (auto _ : state) {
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
    const auto blocks = static_cast<std::size_t>(state.range(0));
    auto& buf = buffer(blocks * BLOCK);
    const XtsCipher& cipher = bench_cipher();
    encryption_testing::ScopedInlineRunLimit limit(on_pool ? 0 : SIZE_MAX);
    for (auto _ : state) {
        encrypt_blocks(cipher, buf, BLOCK, 1);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * BLOCK));
}
BENCHMARK_CAPTURE(BM_SmallRun, calling_thread, false)->RangeMultiplier(2)->Range(2, 128)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallRun, pool, true)->RangeMultiplier(2)->Range(2, 128)->UseRealTime();

// ---- ratio lines ----

struct Ratio {
    const char* label;
    const char* measured;  // benchmark run names
    const char* baseline;
    std::function<double()> scale;  // the baseline is multiplied by this
    const char* scale_text;
    double target;
};

const std::vector<Ratio> RATIOS = {
    {"Parallel encryption (64 MiB of 4096-byte blocks)", "BM_EncryptBlocksParallel/real_time",
     "BM_EncryptBlockLoopSingleThread/real_time", [] { return static_cast<double>(pool_concurrency()); }, "cores",
     0.7},
};

// Keeps every run's throughput while printing as usual: with repetitions the
// median, otherwise the last run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            std::string name = run.run_name.str();
            if (median || !medians_.contains(name)) bytes_per_second[name] = it->second.value;
            if (median) medians_.insert(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> bytes_per_second;

private:
    std::set<std::string> medians_;
};

void print_ratios(const RecordingReporter& reporter) {
    std::printf("\npool concurrency: %d\n", pool_concurrency());
    for (const Ratio& r : RATIOS) {
        auto m = reporter.bytes_per_second.find(r.measured);
        auto b = reporter.bytes_per_second.find(r.baseline);
        if (m == reporter.bytes_per_second.end() || b == reporter.bytes_per_second.end()) continue;
        double scale = r.scale ? r.scale() : 1.0;
        double ratio = m->second / (b->second * scale);
        std::printf("%s\n  measured %.3f GB/s, baseline %.3f GB/s (1 GB = 10^9 bytes), "
                    "measured / (baseline x %s %.0f) = %.3f (target >= %.2f)\n",
                    r.label, m->second / 1e9, b->second / 1e9, r.scale_text, scale, ratio, r.target);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
