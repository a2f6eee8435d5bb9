// Layer-3 throughput on the production stack (StreamsOnDisk: FileOnDisk,
// 4096-byte blocks, plain) against the bare system calls on plain files.
//
//   stream_bench [directory]
//
// The container and the baseline files go in one directory (by default
// "stream_bench_data" beside this program in the build tree); nothing is
// synced on either side. Each pair runs twice in the same process, in
// alternating order, and the better time of each side is kept. Three pairs:
//   1. sequential: 256 MiB written through one Write handle in 1 MiB calls
//      and closed, then read back in 1 MiB calls through a Read handle;
//      baseline pwrite / pread of the same bytes on a plain file;
//   2. random reads: 100,000 reads of 4 KiB at aligned offsets of that stream
//      (fixed seed, the same offsets on both sides) against pread;
//   3. small streams: 10,000 × (create_stream, open_stream Write, write
//      4 KiB, close_stream) against 10,000 × (open O_CREAT|O_EXCL, write
//      4 KiB, close) in a fresh directory.
// Prints each pair's figures and "ratio: X.XX (target ...)". Asserts nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kuv/endian.h"
#include "streams_from_blocks/streams_on_disk.h"

namespace {

using namespace vadoze;

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t kSequentialBytes = 256 * MiB;
constexpr std::size_t kChunk = MiB;
constexpr std::size_t kSmall = 4096;
constexpr int kRandomReads = 100000;
constexpr int kSmallStreams = 10000;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "stream_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().display());
    return std::move(*r);
}
void must(Result<void> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().display());
}

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs both sides twice, engine first in round one and baseline first in
// round two; returns the best time of each.
std::pair<double, double> best_of_two(const std::function<double()>& engine, const std::function<double()>& baseline) {
    double e = engine();
    double b = baseline();
    b = std::min(b, baseline());
    e = std::min(e, engine());
    return {e, b};
}

void print_pair(const char* name, double engine_s, double baseline_s, double bytes, double target, bool faster) {
    const double mbps_e = bytes / engine_s / 1e6;
    const double mbps_b = bytes / baseline_s / 1e6;
    std::printf("%s\n  engine:   %9.3f s  %9.1f MB/s\n  baseline: %9.3f s  %9.1f MB/s\n", name, engine_s, mbps_e,
                baseline_s, mbps_b);
    if (faster) {
        std::printf("  ratio: %.2f (target >= %.2f; baseline time / engine time)\n", baseline_s / engine_s, target);
    } else {
        std::printf("  ratio: %.2f (target >= %.2f; engine throughput / baseline throughput)\n",
                    baseline_s / engine_s, target);
    }
}

struct PosixFile {
    int fd;
    PosixFile(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {
        if (fd < 0) die("open " + path + ": " + std::strerror(errno));
    }
    ~PosixFile() { ::close(fd); }
    void pwrite_all(std::span<const std::byte> data, std::uint64_t offset) const {
        if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(data.size()))
            die("pwrite");
    }
    void pread_all(std::span<std::byte> out, std::uint64_t offset) const {
        if (::pread(fd, out.data(), out.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(out.size()))
            die("pread");
    }
};

std::string default_directory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "stream_bench_data";
    return (exe.parent_path() / "stream_bench_data").string();
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(default_directory());
    std::filesystem::create_directories(dir);
    const std::string container = (dir / "stream_bench.kuv").string();
    const std::string plain = (dir / "stream_bench.plain").string();
    std::printf("stream_bench: directory %s, %u hardware threads\n", dir.c_str(), std::thread::hardware_concurrency());

    std::vector<std::byte> chunk(kChunk);
    std::mt19937_64 fill(1);
    for (std::size_t i = 0; i < kChunk; i += 8) store_u64(chunk.data() + i, fill());
    std::vector<std::byte> in(kChunk);

    // 1. Sequential.
    StreamId id = 0;
    auto engine_write = [&] {
        std::filesystem::remove(container);
        auto s = must(StreamsOnDisk::create(container, 12, 15, {11}, std::nullopt), "create");
        id = must(s.create_stream(false), "create_stream");
        return seconds_of([&] {
            const auto h = must(s.open_stream(id, OpenMode::Write), "open_stream");
            for (std::size_t at = 0; at < kSequentialBytes; at += kChunk) {
                store_u64(chunk.data(), at);
                if (must(s.write(h, at, chunk), "write") != kChunk) die("short write");
            }
            must(s.close_stream(h), "close_stream");
        });
    };
    auto baseline_write = [&] {
        std::filesystem::remove(plain);
        return seconds_of([&] {
            PosixFile f(plain, O_RDWR | O_CREAT | O_TRUNC);
            for (std::size_t at = 0; at < kSequentialBytes; at += kChunk) {
                store_u64(chunk.data(), at);
                f.pwrite_all(chunk, at);
            }
        });
    };
    const auto [write_e, write_b] = best_of_two(engine_write, baseline_write);
    print_pair("sequential write, 256 MiB in 1 MiB calls", write_e, write_b, kSequentialBytes, 0.9, false);

    auto s = must(StreamsOnDisk::open(container, OpenMode::Read, std::nullopt), "open");
    const PosixFile base(plain, O_RDONLY);
    auto engine_read = [&] {
        return seconds_of([&] {
            const auto h = must(s.open_stream(id, OpenMode::Read), "open_stream");
            for (std::size_t at = 0; at < kSequentialBytes; at += kChunk) {
                if (must(s.read(h, at, in), "read") != kChunk) die("short read");
                if (load_u64(in.data()) != at) die("read back the wrong chunk");
            }
            must(s.close_stream(h), "close_stream");
        });
    };
    auto baseline_read = [&] {
        return seconds_of([&] {
            for (std::size_t at = 0; at < kSequentialBytes; at += kChunk) {
                base.pread_all(in, at);
                if (load_u64(in.data()) != at) die("baseline read back the wrong chunk");
            }
        });
    };
    const auto [read_e, read_b] = best_of_two(engine_read, baseline_read);
    print_pair("sequential read, 256 MiB in 1 MiB calls", read_e, read_b, kSequentialBytes, 0.9, false);

    // 2. Random reads.
    std::vector<std::uint64_t> offsets(kRandomReads);
    std::mt19937_64 rng(42);
    for (auto& o : offsets) o = (rng() % (kSequentialBytes / kSmall)) * kSmall;
    auto engine_random = [&] {
        const auto h = must(s.open_stream(id, OpenMode::Read), "open_stream");
        const double t = seconds_of([&] {
            for (const auto o : offsets) {
                if (must(s.read(h, o, std::span(in).first(kSmall)), "read") != kSmall) die("short read");
            }
        });
        must(s.close_stream(h), "close_stream");
        return t;
    };
    auto baseline_random = [&] {
        return seconds_of([&] {
            for (const auto o : offsets) base.pread_all(std::span(in).first(kSmall), o);
        });
    };
    const auto [random_e, random_b] = best_of_two(engine_random, baseline_random);
    print_pair("random reads, 100,000 x 4 KiB", random_e, random_b, double(kRandomReads) * kSmall, 0.7, false);

    // 3. Small streams.
    const std::string small_container = (dir / "stream_bench_small.kuv").string();
    const std::filesystem::path small_dir = dir / "stream_bench_small_files";
    const auto payload = std::span(chunk).first(kSmall);
    auto engine_small = [&] {
        std::filesystem::remove(small_container);
        auto c = must(StreamsOnDisk::create(small_container, 12, 15, {11}, std::nullopt), "create");
        return seconds_of([&] {
            for (int i = 0; i < kSmallStreams; ++i) {
                const StreamId sid = must(c.create_stream(false), "create_stream");
                const auto h = must(c.open_stream(sid, OpenMode::Write), "open_stream");
                must(c.write(h, 0, payload), "write");
                must(c.close_stream(h), "close_stream");
            }
        });
    };
    auto baseline_small = [&] {
        std::filesystem::remove_all(small_dir);
        std::filesystem::create_directories(small_dir);
        return seconds_of([&] {
            for (int i = 0; i < kSmallStreams; ++i) {
                const std::string path = (small_dir / std::to_string(i)).string();
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0) die("open " + path);
                if (::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) die("write");
                ::close(fd);
            }
        });
    };
    const auto [small_e, small_b] = best_of_two(engine_small, baseline_small);
    print_pair("small streams, 10,000 x (create, open, write 4 KiB, close)", small_e, small_b,
               double(kSmallStreams) * kSmall, 2.0, true);

    std::filesystem::remove(small_container);
    std::filesystem::remove_all(small_dir);
    std::filesystem::remove(container);
    std::filesystem::remove(plain);
    return 0;
}
