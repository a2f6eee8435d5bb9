// LZ4 block decoding: the engine's own decoder, in its slack-buffer (wild) and
// exact-buffer forms, against liblz4's LZ4_decompress_safe, on the same
// 32 KiB cblocks of text-like, repetitive and random data compressed by
// liblz4. After all benchmarks ran, one ratio line per data kind and form
// prints both throughputs and own / liblz4. Nothing is asserted.
//
// Run: build/<dir>/bench/lz4_block_bench [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "streams_from_blocks/lz4/lz4_block.h"

namespace {

using namespace vadoze;

// Each cblock is 32768 bytes of input that liblz4 compresses as an independent block, so every
// decoder must reproduce exactly this many bytes per block.
constexpr std::size_t CBLOCK = 32768;
constexpr std::size_t CBLOCKS = 256;  // 8 MiB of input per kind

enum class Kind { Text, Repetitive, Random };

// Builds CBLOCK * CBLOCKS bytes of one kind from a generator with a fixed seed, so every run sees
// the same corpus. The loops below may overshoot n, and the final resize trims the result to
// exactly n.
std::vector<std::byte> make_input(Kind kind) {
    std::mt19937_64 rng(2024);
    std::vector<std::byte> b;
    // The 16 spare bytes cover the text loop's overshoot, which is at most a ten-letter word plus
    // one separator. A repetitive run can outgrow it, which costs only a reallocation.
    b.reserve(CBLOCK * CBLOCKS + 16);
    const std::size_t n = CBLOCK * CBLOCKS;
    switch (kind) {
    case Kind::Text: {
        static const char* const words[] = {
            "the",     "stream", "block",   "of",       "container", "directory", "and",   "a",
            "to",      "compressed", "index", "redirector", "free",  "list",      "is",    "in",
            "write",   "read",   "bytes",   "zero",     "pyramid",   "leaf",      "with",  "handle",
            "offset",  "length", "reserve", "truncate", "verify",    "cipher",    "key",   "layer",
            "Kuv",     "open",   "close",   "rename",   "delete",    "mkdir",     "path",  "descriptor"};
        while (b.size() < n) {
            const char* w = words[rng() % std::size(words)];
            for (const char* p = w; *p; ++p) b.push_back(std::byte(*p));
            // With r in 0..15, a newline follows about one word in 16, a comma another one in 16,
            // and a space all the rest.
            const auto r = rng() % 16;
            b.push_back(std::byte(r == 0 ? '\n' : r == 1 ? ',' : ' '));
        }
        break;
    }
    case Kind::Repetitive:
        // Runs of short patterns of changing period, with rare noise.
        while (b.size() < n) {
            // A period of 1..24 never exceeds the 24-byte pattern, so pattern[i % period] stays in
            // bounds and only the first period bytes repeat.
            const std::size_t period = 1 + rng() % 24;
            std::byte pattern[24];
            for (auto& x : pattern) x = std::byte(rng() & 0xff);
            // Runs are 64..2111 bytes long. Inside a run, about one byte in 256 is replaced by a
            // random byte, which breaks up long matches.
            const std::size_t run = 64 + rng() % 2048;
            for (std::size_t i = 0; i < run; ++i)
                b.push_back(rng() % 256 == 0 ? std::byte(rng() & 0xff) : pattern[i % period]);
        }
        break;
    case Kind::Random:
        while (b.size() < n) b.push_back(std::byte(rng() & 0xff));
        break;
    }
    b.resize(n);
    return b;
}

// Holds the compressed blocks of one kind together with the two byte totals that finish() turns
// into throughput and the ratio counter.
struct Corpus {
    std::vector<std::vector<char>> blocks;  // one liblz4 block per cblock
    std::size_t input_bytes = 0;
    std::size_t compressed_bytes = 0;
};

// Builds each kind lazily on its first call and caches it in a function-static map. Each benchmark
// calls this before its timed loop, so compression and verification are never timed. References
// stay valid as other kinds are inserted into the std::map.
const Corpus& corpus(Kind kind) {
    static std::map<Kind, Corpus> all;
    auto [it, fresh] = all.try_emplace(kind);
    Corpus& c = it->second;
    if (fresh) {
        const std::vector<std::byte> input = make_input(kind);
        for (std::size_t i = 0; i < CBLOCKS; ++i) {
            // LZ4_compressBound gives the worst-case output size, so compression never fails for
            // lack of room. The buffer is shrunk to the real size afterwards.
            std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(CBLOCK)));
            const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()) + i * CBLOCK, out.data(),
                                               CBLOCK, static_cast<int>(out.size()));
            // A non-positive result means compression failed, and an incomplete corpus would make
            // every figure meaningless.
            if (n <= 0) std::abort();
            out.resize(static_cast<std::size_t>(n));
            c.compressed_bytes += out.size();
            c.blocks.push_back(std::move(out));
        }
        c.input_bytes = input.size();
        // Every form must decode every block; a benchmark of failures is no benchmark.
        CblockBuffer buf(CBLOCK);
        for (std::size_t i = 0; i < CBLOCKS; ++i) {
            const auto& blk = c.blocks[i];
            // Decodes each block through CblockBuffer and requires a success result, a length of
            // exactly CBLOCK and bytes identical to the original cblock. Any mismatch names the
            // cblock and aborts.
            auto r = buf.decode({reinterpret_cast<const std::byte*>(blk.data()), blk.size()});
            if (!r || *r != CBLOCK || std::memcmp(buf.bytes().data(), input.data() + i * CBLOCK, CBLOCK) != 0) {
                std::fprintf(stderr, "own decoder disagrees on cblock %zu\n", i);
                std::abort();
            }
        }
    }
    return c;
}

void finish(benchmark::State& state, const Corpus& c) {
    // Throughput counts decoded output, iterations times 8 MiB, so MB/s compares output bytes
    // rather than compressed input. For example, 8 MiB compressed to 4 MiB yields a ratio of 2.0.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.input_bytes));
    state.counters["ratio"] = static_cast<double>(c.input_bytes) / static_cast<double>(c.compressed_bytes);
}

void BM_Liblz4(benchmark::State& state, Kind kind) {
    const Corpus& c = corpus(kind);
    // Passing CBLOCK as the output capacity lets liblz4 reject any block that would decode to more
    // than one cblock.
    std::vector<char> out(CBLOCK);
    for (auto _ : state) {
        for (const auto& blk : c.blocks) {
            const int n = LZ4_decompress_safe(blk.data(), out.data(), static_cast<int>(blk.size()), CBLOCK);
            // DoNotOptimize on the result plus ClobberMemory keep the compiler from dropping a
            // decode whose output is otherwise never read.
            benchmark::DoNotOptimize(n);
            benchmark::ClobberMemory();
        }
    }
    finish(state, c);
}

void BM_OwnWild(benchmark::State& state, Kind kind) {
    const Corpus& c = corpus(kind);
    // The buffer is created once, outside the timed loop, so its allocation is not measured; each
    // decode reuses it.
    CblockBuffer buf(CBLOCK);
    for (auto _ : state) {
        for (const auto& blk : c.blocks) {
            auto r = buf.decode({reinterpret_cast<const std::byte*>(blk.data()), blk.size()});
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        }
    }
    finish(state, c);
}

void BM_OwnExact(benchmark::State& state, Kind kind) {
    const Corpus& c = corpus(kind);
    // The output is exactly CBLOCK bytes with no slack, which is the case decode_lz4_block_exact
    // is measured on.
    std::vector<std::byte> out(CBLOCK);
    for (auto _ : state) {
        for (const auto& blk : c.blocks) {
            auto r = decode_lz4_block_exact({reinterpret_cast<const std::byte*>(blk.data()), blk.size()}, out);
            benchmark::DoNotOptimize(r);
            benchmark::ClobberMemory();
        }
    }
    finish(state, c);
}

// Each capture yields a run name such as "BM_OwnWild/text", and the RATIOS entries below look up
// results by exactly these names.
BENCHMARK_CAPTURE(BM_Liblz4, text, Kind::Text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OwnWild, text, Kind::Text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OwnExact, text, Kind::Text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Liblz4, repetitive, Kind::Repetitive)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OwnWild, repetitive, Kind::Repetitive)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OwnExact, repetitive, Kind::Repetitive)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Liblz4, random, Kind::Random)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OwnWild, random, Kind::Random)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OwnExact, random, Kind::Random)->Unit(benchmark::kMicrosecond);

// ---- ratio lines ----

struct Ratio {
    const char* label;
    const char* measured;
    const char* baseline;
    double target;  // 0: printed without a target
};

// Each entry divides the measured throughput by the baseline's. A name that does not match a
// recorded run silently drops its line.
const std::vector<Ratio> RATIOS = {
    {"text-like, own decoder into the slack buffer", "BM_OwnWild/text", "BM_Liblz4/text", 0.8},
    {"text-like, own decoder into an exact buffer", "BM_OwnExact/text", "BM_Liblz4/text", 0},
    {"repetitive, own decoder into the slack buffer", "BM_OwnWild/repetitive", "BM_Liblz4/repetitive", 0.8},
    {"repetitive, own decoder into an exact buffer", "BM_OwnExact/repetitive", "BM_Liblz4/repetitive", 0},
    {"random, own decoder into the slack buffer", "BM_OwnWild/random", "BM_Liblz4/random", 0.8},
    {"random, own decoder into an exact buffer", "BM_OwnExact/random", "BM_Liblz4/random", 0},
};

// Keeps every run's throughput while printing as usual: with repetitions the
// median, otherwise the last run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // A median aggregate always overwrites the entry and marks the name, so later iteration runs
    // cannot replace it. Plain iteration runs overwrite one another until a median appears.
    // Errored runs, other aggregates and runs without bytes_per_second are skipped. Every run is
    // still forwarded to the console output.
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
    // Read by print_ratios once all benchmarks have finished.
    std::map<std::string, double> bytes_per_second;

private:
    std::set<std::string> medians_;
};

// Prints only the entries whose two names both have a result, so running a filtered subset just
// omits lines. For example, 2.4e9 against 3.0e9 bytes/s prints 2400 and 3000 MB/s and 0.800.
void print_ratios(const RecordingReporter& reporter) {
    std::printf("\nLZ4 block decoding, %zu cblocks of %zu bytes per kind (1 MB = 10^6 bytes of decoded output)\n",
                CBLOCKS, CBLOCK);
    for (const Ratio& r : RATIOS) {
        auto m = reporter.bytes_per_second.find(r.measured);
        auto b = reporter.bytes_per_second.find(r.baseline);
        if (m == reporter.bytes_per_second.end() || b == reporter.bytes_per_second.end()) continue;
        const double ratio = m->second / b->second;
        std::printf("%-48s own %8.0f MB/s, liblz4 %8.0f MB/s, own / liblz4 = %.3f", r.label, m->second / 1e6,
                    b->second / 1e6, ratio);
        // A zero target prints the ratio with no target text.
        if (r.target > 0) std::printf(" (target >= %.2f)", r.target);
        std::printf("\n");
    }
}

}  // namespace

// Initialize consumes the benchmark flags, and any argument left over ends the program with status
// 1. The ratios print after RunSpecifiedBenchmarks returns, so every run has been recorded by
// then.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter);
    benchmark::Shutdown();
    return 0;
}
