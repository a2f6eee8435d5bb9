// optimize_bench: optimize of a fragmented container against a plain copy of
// the same file. Nothing is asserted; the figures and the ratio are printed.
//
//   optimize_bench [MiB] [dir] [repetitions]
//
// Builds a fragmented container of MiB (default 512) in `dir` (default: the
// current directory): 64 streams written round-robin in 16 KiB slices, so
// their blocks interleave, then every other stream deleted. For each
// repetition (default 3) an untimed fresh copy of the fixture is made, then
// optimize of it is timed against `cp --reflink=never` of the fixture in
// the same run. Prints both times (medians), optimize / cp (target: at most
// 2) and the bytes reclaimed; then compressed and encrypted variants of the
// same shape, without a target. Needs about four times MiB free in `dir`
// (2 GB at the default size).

#include <spawn.h>
#include <sys/wait.h>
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
namespace fs = std::filesystem;

constexpr int STREAMS = 64;
constexpr std::size_t SLICE = 16 * 1024;

// Random bytes, or text-like bytes that LZ4 compresses to about a third.
std::vector<std::byte> slice_data(bool compressible, std::uint32_t seed) {
    std::vector<std::byte> out(SLICE);
    std::uint32_t x = seed * 2654435761u + 7;
    for (std::size_t i = 0; i < out.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = compressible ? static_cast<std::byte>("the quick brown fox "[(i + (x >> 29)) % 20])
                              : static_cast<std::byte>(x >> 24);
    }
    return out;
}

void build(const std::string& path, std::uint64_t mib, bool compressed, Password password) {
    auto kuv = must(KuvOnDisk::create(path, 12, 15, password), "create");
    must(kuv->mkdir("a"), "mkdir");
    must(kuv->mkdir("b"), "mkdir");
    std::vector<std::uint64_t> handles;
    for (int s = 0; s < STREAMS; ++s) {
        handles.push_back(must(kuv->create_stream(format("{}/s{}", s % 2 ? "a" : "b", s), compressed), "create_stream"));
    }
    const std::uint64_t per_stream = (mib << 20) / STREAMS;
    const std::vector<std::byte> data = slice_data(compressed, 1);
    for (std::uint64_t written = 0; written < per_stream; written += SLICE) {
        for (auto h : handles) must(kuv->write(h, data), "write");
    }
    for (auto h : handles) must(kuv->close_stream(h), "close_stream");
    for (int s = 0; s < STREAMS; s += 2) must(kuv->delete_stream(format("b/s{}", s)), "delete_stream");
}

// cp --reflink=never from to, run without a shell.
bool copy_with_cp(const std::string& from, const std::string& to) {
    std::string arg0 = "cp", arg1 = "--reflink=never", a = from, b = to;
    char* argv[] = {arg0.data(), arg1.data(), a.data(), b.data(), nullptr};
    pid_t pid;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run(const std::string& dir, std::uint64_t mib, int repetitions, bool compressed, Password password,
         const char* label, bool target) {
    const std::string fixture = (fs::path(dir) / format("optimize_bench_{}.kuv", ::getpid())).string();
    const std::string copy = fixture + ".copy", cp_copy = fixture + ".cp";
    const double build_s = seconds([&] { build(fixture, mib, compressed, password); });
    const std::uint64_t size = fs::file_size(fixture);
    std::vector<double> optimize_times, cp_times;
    std::uint64_t reclaimed = 0;
    for (int i = 0; i < repetitions; ++i) {
        fs::copy_file(fixture, copy, fs::copy_options::overwrite_existing);  // untimed
        optimize_times.push_back(seconds([&] { reclaimed = must(KuvOnDisk::optimize(copy, password), "optimize"); }));
        fs::remove(cp_copy);
        cp_times.push_back(seconds([&] {
            if (!copy_with_cp(fixture, cp_copy)) {
                std::fprintf(stderr, "cp failed\n");
                std::exit(1);
            }
        }));
    }
    const double o = median(optimize_times), c = median(cp_times);
    std::printf("%-11s fixture %.0f MiB (built in %.1f s), %llu bytes reclaimed (%.0f MiB left)\n", label,
                static_cast<double>(size) / (1 << 20), build_s, static_cast<unsigned long long>(reclaimed),
                static_cast<double>(fs::file_size(copy)) / (1 << 20));
    std::printf("  optimize          %8.1f ms\n", o * 1e3);
    std::printf("  cp --reflink=never%8.1f ms\n", c * 1e3);
    std::printf("  optimize / cp     %8.2f   %s\n", o / c, target ? "(target: at most 2)" : "(no target)");
    fs::remove(fixture);
    fs::remove(copy);
    fs::remove(cp_copy);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::string dir = argc > 2 ? argv[2] : ".";
    const int repetitions = argc > 3 ? std::atoi(argv[3]) : 3;
    if (mib == 0 || repetitions <= 0) {
        std::fprintf(stderr, "usage: optimize_bench [MiB] [dir] [repetitions]\n");
        return 2;
    }
    std::printf("optimize_bench: %llu MiB fixture of %d streams written round-robin in 16 KiB slices, every other\n"
                "stream deleted, 4 KiB blocks; needs about %llu MiB free in %s\n",
                static_cast<unsigned long long>(mib), STREAMS, static_cast<unsigned long long>(4 * mib), dir.c_str());
    run(dir, mib, repetitions, false, std::nullopt, "plain", true);
    run(dir, mib, repetitions, true, std::nullopt, "compressed", false);
    const std::string password = "optimize bench";
    run(dir, mib, repetitions, false, std::as_bytes(std::span(password.data(), password.size())), "encrypted", false);
    return 0;
}
