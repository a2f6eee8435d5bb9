// Filing-layer benchmarks, each with its baselines in the same run; the tables
// and ratios print after all benchmarks ran. Nothing is asserted.
//
// 1. Small streams by handle: one directory of 10,000 streams of 4 KiB. Per
//    stream, layer 4 opens the stream by its path (resolved through the
//    directory cache), reads 4 KiB through the handle and closes it; against
//    layer 3 alone by id (open, read, close) and 10,000 host files (open,
//    pread, close).
// 2. Directory lookup in directories of 1,000, 10,000 and 100,000 entries:
//    (a) find_entry_in_dir, a cache hit; (b) find_name_in_buffer; (c)
//    find_name_in_handle through a layer-3 handle (reads the whole table);
//    baselines (d) a linear scan of the entries region and (e) one copy of
//    the directory's bytes, which a cache hit does not make.
// 3. Building a flat directory (--flat-dir, instead of the benchmarks above):
//    a fresh process per size (1,000, 10,000 and 100,000 entries) makes a new
//    container and creates that many streams of 4 KiB in its root, each by
//    create_stream, one write and close; it prints the time per create over
//    the last tenth of the names. The 10,000 row runs again with glibc's trim
//    and mmap thresholds raised (MALLOC_TRIM_THRESHOLD_,
//    MALLOC_MMAP_THRESHOLD_); that size runs three times each way, in turn,
//    and the ratio of the medians default / raised is printed (target <=
//    1.2). --flat-dir=N,M,... picks the sizes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/directory_format.h"
#include "kuv/endian.h"
#include "bench/bench_support.h"
#include "kuv/format.h"
#include "kuv/kuv_production.h"

namespace {

using namespace vadoze;
using vadoze::bench::must;
using Bytes = std::vector<std::byte>;

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "filing_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// A new stream holding `bytes`, written through layer 3.
StreamId make_stream(const KuvOnDisk& kuv, std::span<const std::byte> bytes) {
    const auto& l3 = kuv.streams();
    const StreamId id = must(l3.create_stream(false), "create_stream");
    const BlockStreamHandle h = must(l3.open_stream(id, OpenMode::Write), "open_stream");
    if (!bytes.empty()) must(l3.write(h, 0, bytes), "write");
    must(l3.close_stream(h), "close_stream");
    return id;
}

// ---- 1. Small streams by handle ----

constexpr std::size_t SMALL_COUNT = 10000;
constexpr std::size_t SMALL_SIZE = 4096;

struct SmallStreams {
    TempDir dir;
    std::unique_ptr<KuvOnDisk> kuv;
    StreamId dir_id = 0;
    std::vector<std::string> names;
    std::vector<std::string> paths;  // "small/{name}"
    std::vector<StreamId> ids;
    std::vector<std::string> host_paths;

    static SmallStreams& get() {
        static SmallStreams s;
        return s;
    }

    SmallStreams() {
        kuv = must(KuvOnDisk::create(dir.path("small.kuv"), 12, 15, std::nullopt), "create");
        std::filesystem::create_directory(dir.path("host"));
        Bytes data(SMALL_SIZE);
        std::vector<StreamEntry> entries;
        for (std::size_t i = 0; i < SMALL_COUNT; ++i) {
            for (std::size_t b = 0; b < SMALL_SIZE; ++b) data[b] = std::byte(i * 31 + b);
            names.push_back(format("stream-{}", i));
            ids.push_back(make_stream(*kuv, data));
            entries.push_back({names.back(), ids.back()});
            host_paths.push_back(dir.path(format("host/f{}", i)));
            const int fd = ::open(host_paths.back().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
            ::close(fd);
        }
        dir_id = make_stream(*kuv, build_directory_stream(entries));
        // The directory is "small" in the root, so its streams have paths.
        const std::vector<StreamEntry> root{{"small/", dir_id}};
        const auto& l3 = kuv->streams();
        const BlockStreamHandle h = must(l3.open_stream(kuv->root_dir_id(), OpenMode::Write), "open_stream");
        must(l3.write(h, 0, build_directory_stream(root)), "write");
        must(l3.close_stream(h), "close_stream");
        kuv->invalidate_dir_cache(kuv->root_dir_id());
        for (const auto& name : names) paths.push_back("small/" + name);
    }
};

// Runs one stream's worth of work per iteration, cycling over all streams
// after one untimed pass over them (so every path is warmed alike).
template <class PerStream>
void cycle(benchmark::State& state, PerStream&& one) {
    for (std::size_t i = 0; i < SMALL_COUNT; ++i) one(i);
    std::size_t i = 0;
    for (auto _ : state) {
        one(i);
        if (++i == SMALL_COUNT) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SmallLayer4(benchmark::State& state) {
    auto& s = SmallStreams::get();
    Bytes buf(SMALL_SIZE);
    cycle(state, [&](std::size_t i) {
        const std::uint64_t h = must(s.kuv->open_stream(s.paths[i], OpenMode::Read), "open_stream");
        if (must(s.kuv->read(h, buf), "read") != SMALL_SIZE) std::abort();
        must(s.kuv->close_stream(h), "close_stream");
    });
}

void BM_SmallLayer3(benchmark::State& state) {
    auto& s = SmallStreams::get();
    const auto& l3 = s.kuv->streams();
    Bytes buf(SMALL_SIZE);
    cycle(state, [&](std::size_t i) {
        const BlockStreamHandle h = must(l3.open_stream(s.ids[i], OpenMode::Read), "open_stream");
        if (must(l3.read(h, 0, buf), "read") != SMALL_SIZE) std::abort();
        must(l3.close_stream(h), "close_stream");
    });
}

void BM_SmallHostFiles(benchmark::State& state) {
    auto& s = SmallStreams::get();
    Bytes buf(SMALL_SIZE);
    cycle(state, [&](std::size_t i) {
        const int fd = ::open(s.host_paths[i].c_str(), O_RDONLY);
        if (fd < 0 || ::pread(fd, buf.data(), buf.size(), 0) != static_cast<ssize_t>(SMALL_SIZE)) std::abort();
        ::close(fd);
    });
}

BENCHMARK(BM_SmallLayer4)->Name("small/layer4");
BENCHMARK(BM_SmallLayer3)->Name("small/layer3");
BENCHMARK(BM_SmallHostFiles)->Name("small/host_files");

// ---- 2. Directory lookup ----

const std::size_t LOOKUP_SIZES[] = {1000, 10000, 100000};

struct Directory {
    StreamId id = 0;
    Bytes bytes;
    std::vector<std::string> present, absent;  // in a shuffled order
};

struct Lookups {
    TempDir dir;
    std::unique_ptr<KuvOnDisk> kuv;
    std::map<std::size_t, Directory> dirs;

    static Lookups& get() {
        static Lookups l;
        return l;
    }

    Lookups() {
        kuv = must(KuvOnDisk::create(dir.path("lookup.kuv"), 12, 15, std::nullopt), "create");
        std::mt19937 rng(7);
        for (std::size_t n : LOOKUP_SIZES) {
            Directory d;
            std::vector<StreamEntry> entries;
            for (std::size_t i = 0; i < n; ++i) {
                entries.push_back({format("entry-{}", i), static_cast<StreamId>(i)});
                d.present.push_back(entries.back().name);
                d.absent.push_back(format("absent-{}", i));
            }
            d.bytes = build_directory_stream(entries);
            d.id = make_stream(*kuv, d.bytes);
            std::shuffle(d.present.begin(), d.present.end(), rng);
            std::shuffle(d.absent.begin(), d.absent.end(), rng);
            dirs.emplace(n, std::move(d));
        }
    }
};

// The baseline the name table avoids: walk the entries, compare each name.
std::optional<StreamId> linear_find(std::span<const std::byte> data, std::string_view name) {
    if (data.size() < 4) return std::nullopt;
    const std::uint32_t entries_len = load_u32(data.data() + data.size() - 4);
    std::size_t pos = 0;
    while (pos + 6 <= entries_len) {
        const std::uint16_t len = load_u16(data.data() + pos + 4);
        if (len == name.size() && std::memcmp(data.data() + pos + 6, name.data(), len) == 0) {
            return load_u32(data.data() + pos);
        }
        pos += 6 + std::size_t{len};
    }
    return std::nullopt;
}

enum class Way { Cache, Buffer, Handle, Linear };
const char* way_name(Way w) {
    switch (w) {
        case Way::Cache: return "a_cache";
        case Way::Buffer: return "b_buffer";
        case Way::Handle: return "c_handle";
        case Way::Linear: return "d_linear";
    }
    return "";
}

void BM_Lookup(benchmark::State& state, Way way, std::size_t size, bool present) {
    auto& l = Lookups::get();
    Directory& d = l.dirs.at(size);
    const auto& names = present ? d.present : d.absent;
    std::optional<BlockStreamHandle> handle;
    std::uint64_t length = d.bytes.size();
    if (way == Way::Handle) handle = must(l.kuv->streams().open_stream_blocking(d.id, OpenMode::Read), "open");
    // Warm the cache (and the block caches).
    must(l.kuv->find_entry_in_dir(d.id, names[0]), "find_entry_in_dir");
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& name = names[i];
        std::optional<StreamId> found;
        switch (way) {
            case Way::Cache: found = must(l.kuv->find_entry_in_dir(d.id, name), "find_entry_in_dir"); break;
            case Way::Buffer: found = must(find_name_in_buffer(d.bytes, name), "find_name_in_buffer"); break;
            case Way::Handle: found = must(l.kuv->find_name_in_handle(*handle, length, name), "find_name_in_handle"); break;
            case Way::Linear: found = linear_find(d.bytes, name); break;
        }
        if (found.has_value() != present) std::abort();
        benchmark::DoNotOptimize(found);
        if (++i == names.size()) i = 0;
    }
    if (handle) must(l.kuv->streams().close_stream(*handle), "close");
}

void BM_CopyDirectory(benchmark::State& state, std::size_t size) {
    const Bytes& bytes = Lookups::get().dirs.at(size).bytes;
    for (auto _ : state) {
        Bytes copy(bytes);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

std::string lookup_name(Way way, std::size_t size, bool present) {
    return format("lookup/{}/{}/{}", way_name(way), present ? "present" : "absent", size);
}
std::string copy_name(std::size_t size) { return format("lookup/e_copy/{}", size); }

void register_lookups() {
    for (std::size_t size : LOOKUP_SIZES) {
        for (Way way : {Way::Cache, Way::Buffer, Way::Handle, Way::Linear}) {
            for (bool present : {true, false}) {
                benchmark::RegisterBenchmark(lookup_name(way, size, present).c_str(),
                                             [=](benchmark::State& st) { BM_Lookup(st, way, size, present); });
            }
        }
        benchmark::RegisterBenchmark(copy_name(size).c_str(), [=](benchmark::State& st) { BM_CopyDirectory(st, size); });
    }
}

// ---- 3. Building a flat directory ----

constexpr std::string_view FLAT_DIR_FLAG = "--flat-dir";
constexpr std::string_view FLAT_DIR_CHILD_FLAG = "--flat-dir-child=";
constexpr std::size_t FLAT_DIR_SIZES[] = {1000, 10000, 100000};
constexpr std::size_t FLAT_STREAM_SIZE = 4096;
// The size whose default and raised runs are compared, and how many of each.
constexpr std::size_t RATIO_SIZE = 10000;
constexpr int RATIO_ROUNDS = 3;
// The raised settings: the largest mmap threshold glibc accepts on 64 bits,
// and a trim threshold no edit reaches.
constexpr const char* RAISED_TRIM = "MALLOC_TRIM_THRESHOLD_=1073741824";
constexpr const char* RAISED_MMAP = "MALLOC_MMAP_THRESHOLD_=33554432";

// The child: builds one flat directory of `count` streams and prints
// "<total seconds> <seconds per create over the last tenth>".
int flat_dir_child(std::size_t count) {
    TempDir dir;
    auto kuv = must(KuvOnDisk::create(dir.path("flat.kuv"), 12, 15, std::nullopt), "create");
    const Bytes data(FLAT_STREAM_SIZE, std::byte{0x5a});
    const std::size_t timed_from = count - std::max<std::size_t>(count / 10, 1);
    double tail = 0;
    const double total = vadoze::bench::seconds([&] {
        for (std::size_t i = 0; i < count; ++i) {
            auto one = [&] {
                const std::uint64_t h = must(kuv->create_stream(format("stream-{}", i), false), "create_stream");
                if (must(kuv->write(h, data), "write") != data.size()) std::abort();
                must(kuv->close_stream(h), "close_stream");
            };
            if (i < timed_from) {
                one();
            } else {
                tail += vadoze::bench::seconds(one);
            }
        }
    });
    if (must(kuv->list(""), "list").size() != count) std::abort();
    std::printf("%.6f %.9f\n", total, tail / static_cast<double>(count - timed_from));
    return 0;
}

struct FlatRun {
    double total_s = 0, per_add_s = 0;
};

// Runs this program again as a child for `count` entries, with the malloc
// thresholds of the environment removed or raised.
FlatRun run_flat_child(const char* self, std::size_t count, bool raised) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view var(*e);
        if (var.starts_with("MALLOC_TRIM_THRESHOLD_=") || var.starts_with("MALLOC_MMAP_THRESHOLD_=")) continue;
        env.emplace_back(var);
    }
    if (raised) {
        env.emplace_back(RAISED_TRIM);
        env.emplace_back(RAISED_MMAP);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string flag = format("{}{}", FLAT_DIR_CHILD_FLAG, count);
    char* argv[] = {const_cast<char*>(self), flag.data(), nullptr};

    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "flat directory child for %zu entries failed\n", count);
        std::exit(1);
    }
    FlatRun run;
    if (std::sscanf(text.c_str(), "%lf %lf", &run.total_s, &run.per_add_s) != 2) std::abort();
    return run;
}

// The parent of --flat-dir[=N,M,...].
int flat_dir_table(const char* self, std::string_view arg) {
    std::vector<std::size_t> sizes(std::begin(FLAT_DIR_SIZES), std::end(FLAT_DIR_SIZES));
    if (arg.starts_with("=")) {
        sizes.clear();
        std::string list(arg.substr(1));
        for (char* p = list.data(); *p != '\0';) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(p, &end, 10);
            if (end == p || n == 0 || (*end != ',' && *end != '\0')) {
                std::fprintf(stderr, "usage: --flat-dir[=N,M,...] with counts above 0\n");
                return 2;
            }
            sizes.push_back(static_cast<std::size_t>(n));
            p = *end == ',' ? end + 1 : end;
        }
    } else if (!arg.empty()) {
        std::fprintf(stderr, "usage: --flat-dir[=N,M,...]\n");
        return 2;
    }
    std::printf("== Flat directory: streams of %zu bytes created in the root, one fresh process per row\n",
                FLAT_STREAM_SIZE);
    std::printf("  %8s %-8s %12s %18s\n", "entries", "malloc", "total s", "us per create");
    std::fflush(stdout);
    auto show = [](std::size_t n, bool raised, const FlatRun& r) {
        std::printf("  %8zu %-8s %12.2f %18.1f\n", n, raised ? "raised" : "default", r.total_s, r.per_add_s * 1e6);
        std::fflush(stdout);
    };
    for (std::size_t n : sizes) {
        if (n != RATIO_SIZE) {
            show(n, false, run_flat_child(self, n, false));
            continue;
        }
        // Default and raised alternately, so a change of load meets both.
        std::vector<FlatRun> runs[2];
        for (int round = 0; round < RATIO_ROUNDS; ++round) {
            for (bool raised : {false, true}) runs[raised].push_back(run_flat_child(self, n, raised));
        }
        FlatRun median_of[2];
        for (bool raised : {false, true}) {
            std::vector<double> totals, per_add;
            for (const FlatRun& r : runs[raised]) {
                totals.push_back(r.total_s);
                per_add.push_back(r.per_add_s);
            }
            median_of[raised] = {vadoze::bench::median(totals), vadoze::bench::median(per_add)};
            show(n, raised, median_of[raised]);
        }
        std::printf("  default / raised at %zu (medians of %d runs each): %.2f (target <= 1.2)\n", n, RATIO_ROUNDS,
                    median_of[true].per_add_s > 0 ? median_of[false].per_add_s / median_of[true].per_add_s : 0.0);
        std::fflush(stdout);
    }
    return 0;
}

// ---- Reporting ----

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RecordingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            ns_per_op_[run.benchmark_name()] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Nanoseconds per iteration, or 0 when the run is missing (filtered out).
    double ns(const std::string& name) const {
        auto it = ns_per_op_.find(name);
        return it == ns_per_op_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> ns_per_op_;
};

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void print_tables(const RecordingReporter& r) {
    std::printf("\n== Small streams by handle (%zu streams of %zu bytes)\n", SMALL_COUNT, SMALL_SIZE);
    const double l4 = r.ns("small/layer4"), l3 = r.ns("small/layer3"), host = r.ns("small/host_files");
    auto ops = [](double ns) { return ns > 0 ? 1e9 / ns : 0.0; };
    std::printf("  layer 4 (open by path, read, close):           %12.0f ops/s\n", ops(l4));
    std::printf("  layer 3 by id (open, read, close):             %12.0f ops/s\n", ops(l3));
    std::printf("  host files (open, pread, close):               %12.0f ops/s\n", ops(host));
    std::printf("  layer 4 / layer 3:    %.3f (target >= 0.8)\n", ratio(ops(l4), ops(l3)));
    std::printf("  layer 4 / host files: %.3f\n", ratio(ops(l4), ops(host)));

    std::printf("\n== Directory lookup, ns per lookup\n");
    std::printf("  %8s %-8s %12s %12s %12s %12s %12s\n", "entries", "names", "(a) cache", "(b) buffer",
                "(c) handle", "(d) linear", "(e) copy");
    for (std::size_t size : LOOKUP_SIZES) {
        for (bool present : {true, false}) {
            std::printf("  %8zu %-8s %12.1f %12.1f %12.1f %12.1f %12.1f\n", size, present ? "present" : "absent",
                        r.ns(lookup_name(Way::Cache, size, present)), r.ns(lookup_name(Way::Buffer, size, present)),
                        r.ns(lookup_name(Way::Handle, size, present)), r.ns(lookup_name(Way::Linear, size, present)),
                        r.ns(copy_name(size)));
        }
    }
    for (std::size_t size : LOOKUP_SIZES) {
        for (bool present : {true, false}) {
            std::printf("  (d)/(a) at %zu, %s: %.1f\n", size, present ? "present" : "absent",
                        ratio(r.ns(lookup_name(Way::Linear, size, present)), r.ns(lookup_name(Way::Cache, size, present))));
        }
    }
    for (bool present : {true, false}) {
        std::printf("  (a) at 100000 / (a) at 1000, %s: %.2f (target <= 3)\n", present ? "present" : "absent",
                    ratio(r.ns(lookup_name(Way::Cache, 100000, present)), r.ns(lookup_name(Way::Cache, 1000, present))));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        const std::string_view arg(argv[1]);
        if (arg.starts_with(FLAT_DIR_CHILD_FLAG)) {
            return flat_dir_child(std::strtoull(argv[1] + FLAT_DIR_CHILD_FLAG.size(), nullptr, 10));
        }
        if (arg.starts_with(FLAT_DIR_FLAG)) return flat_dir_table(argv[0], arg.substr(FLAT_DIR_FLAG.size()));
    }
    register_lookups();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_tables(reporter);
    benchmark::Shutdown();
    return 0;
}
