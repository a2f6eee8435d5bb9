// verify_bench: whole-container verification against a sequential read of
// the same file. Nothing is asserted; the figures and the ratio are printed.
//
//   verify_bench [MiB] [dir]
//
// Builds a plain container of MiB (default 1024; 0 skips these rows)
// streams of 1 MiB spread over 32 directories, with 4 KiB blocks, in `dir`
// (default: the system's temporary directory); warms it (one read of the
// file, one verify); then times verify (median of 5) and a sequential read
// of the file in 1 MiB pread calls (median of 5), and prints GB/s for both
// (container bytes / time) and verify / read. Target: verify at least 2 GB/s on the warm plain
// container. Then the same for an encrypted container of the same shape,
// with no target.
//
// Then two rows where the descriptor table, not the data, is what verify
// reads, each timed as the median of 5 verifies of a warm plain container:
//   - 16 MiB blocks (the largest block size) with one small stream: the
//     table's first batch of slots fills a whole block;
//   - 4 KiB blocks with 10,000 small streams in 100 directories.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "kuv/format.h"
#include "kuv/kuv_production.h"

namespace {

using namespace vadoze;
using vadoze::bench::must;
using vadoze::bench::median;
using vadoze::bench::seconds;

void build(const std::string& path, std::uint64_t streams, Password password) {
    auto kuv = must(KuvOnDisk::create(path, 12, 15, password), "create");
    std::vector<std::byte> data(1 << 20);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::byte>(x >> 24);
    }
    const std::uint64_t dirs = std::min<std::uint64_t>(32, streams);
    for (std::uint64_t d = 0; d < dirs; ++d) must(kuv->mkdir(format("dir{}", d)), "mkdir");
    for (std::uint64_t s = 0; s < streams; ++s) {
        const auto h = must(kuv->create_stream(format("dir{}/s{}", s % dirs, s), false), "create_stream");
        data[0] = static_cast<std::byte>(s);
        must(kuv->write(h, data), "write");
        must(kuv->close_stream(h), "close_stream");
    }
}

double read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::exit(1);
    std::vector<char> buffer(1 << 20);
    const double t = seconds([&] {
        off_t offset = 0;
        while (true) {
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
            if (n <= 0) break;
            offset += n;
        }
    });
    ::close(fd);
    return t;
}

void run(const std::string& path, std::uint64_t streams, Password password, const char* label, bool target) {
    const double build_s = seconds([&] { build(path, streams, password); });
    const double bytes = static_cast<double>(std::filesystem::file_size(path));
    auto kuv = must(KuvOnDisk::open_inner(path, OpenMode::Read, password), "open");
    (void)read_file(path);
    const auto warm = must(kuv->verify(), "verify");
    if (!warm.empty()) std::printf("  verify reports %zu problems (first: %s)\n", warm.size(), warm[0].c_str());
    std::vector<double> verify_times, read_times;
    for (int i = 0; i < 5; ++i) {
        verify_times.push_back(seconds([&] { (void)must(kuv->verify(), "verify"); }));
        read_times.push_back(read_file(path));
    }
    const double v = median(verify_times);
    std::printf("%-10s container %.0f MiB (built in %.1f s)\n", label, bytes / (1 << 20), build_s);
    std::printf("  verify            %8.3f ms  %7.2f GB/s\n", v * 1e3, bytes / v / 1e9);
    const double r = median(read_times);
    std::printf("  pread 1 MiB       %8.3f ms  %7.2f GB/s\n", r * 1e3, bytes / r / 1e9);
    std::printf("  verify / read     %8.2f   %s\n", r / v, target ? "(target: verify >= 2 GB/s)" : "(no target)");
    kuv.reset();
    std::filesystem::remove(path);
}

// A plain container with `streams` streams of 100 bytes, at most 100 to a
// directory (a flat directory's own edits would dominate the build).
void build_small(const std::string& path, std::uint8_t shift, std::uint64_t streams) {
    // Layer 4 asks for cblocks of at least one block.
    const auto cshift = static_cast<std::uint8_t>(std::max<unsigned>(15, shift));
    auto kuv = must(KuvOnDisk::create(path, shift, cshift, std::nullopt), "create");
    const std::vector<std::byte> data(100, std::byte{0x5a});
    const std::uint64_t dirs = (streams + 99) / 100;
    for (std::uint64_t d = 0; d < dirs; ++d) must(kuv->mkdir(format("d{}", d)), "mkdir");
    for (std::uint64_t s = 0; s < streams; ++s) {
        const auto h = must(kuv->create_stream(format("d{}/s{}", s / 100, s), false), "create_stream");
        must(kuv->write(h, data), "write");
        must(kuv->close_stream(h), "close_stream");
    }
}

void run_table(const std::string& path, std::uint8_t shift, std::uint64_t streams) {
    const double build_s = seconds([&] { build_small(path, shift, streams); });
    const double bytes = static_cast<double>(std::filesystem::file_size(path));
    auto kuv = must(KuvOnDisk::open_inner(path, OpenMode::Read, std::nullopt), "open");
    const auto warm = must(kuv->verify(), "verify");
    if (!warm.empty()) std::printf("  verify reports %zu problems (first: %s)\n", warm.size(), warm[0].c_str());
    std::vector<double> verify_times;
    for (int i = 0; i < 5; ++i) verify_times.push_back(seconds([&] { (void)must(kuv->verify(), "verify"); }));
    std::printf("block shift %2u, %5llu streams: container %.0f MiB (built in %.1f s)\n", unsigned{shift},
                static_cast<unsigned long long>(streams), bytes / (1 << 20), build_s);
    std::printf("  verify            %8.3f ms  (no target)\n", median(verify_times) * 1e3);
    kuv.reset();
    std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    std::printf("verify_bench: %llu streams of 1 MiB in %llu directories, 4 KiB blocks, in %s\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(std::min<std::uint64_t>(32, mib)),
                dir.c_str());
    const std::string path = (std::filesystem::path(dir) / format("verify_bench_{}.kuv", ::getpid())).string();
    if (mib > 0) {
        run(path, mib, std::nullopt, "plain", true);
        const std::string password = "verify bench";
        run(path, mib, std::as_bytes(std::span(password.data(), password.size())), "encrypted", false);
    }
    run_table(path, 24, 1);
    run_table(path, 12, 10000);
    return 0;
}
