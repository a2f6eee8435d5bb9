// Layer-1 throughput against the bare system calls.
//
// A 256 MiB container is made in a temporary directory and stays in the page
// cache. Four cases (4 KiB reads and writes at random 4 KiB-aligned offsets,
// 1 MiB sequential reads and writes over existing bytes) each run through
// FileOnDisk and through plain pread/pwrite on a second descriptor of the
// same file, interleaved in repeated rounds (the order alternating per round)
// so that drift of the machine hits both alike. Prints the median throughput
// of each and the ratio FileOnDisk / baseline against its target.
#include <fcntl.h>
#include <stdlib.h>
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

#include "file_on_disk/file_on_disk.h"

namespace {

using vadoze::FileOnDisk;

constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr std::size_t kSmall = 4096;
constexpr std::size_t kLarge = 1 << 20;
constexpr int kRounds = 21;
constexpr int kSmallOps = 20000;                     // per measurement
constexpr int kLargeOps = kFileSize / kLarge;        // one pass over the file
constexpr double kTarget = 0.95;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "file_layer_bench: %s\n", what.c_str());
    std::exit(1);
}

// One way of moving bytes: FileOnDisk or the bare calls.
struct Io {
    std::function<void(std::uint64_t, std::span<std::byte>)> read;
    std::function<void(std::uint64_t, std::span<const std::byte>)> write;
};

struct Case {
    const char* name;
    std::size_t size;
    bool write;
    bool random;
    int ops;
};

// Seconds for `c.ops` transfers at the given offsets.
double run(const Case& c, const Io& io, const std::vector<std::uint64_t>& offsets, std::vector<std::byte>& buf) {
    auto span = std::span(buf).first(c.size);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.ops; ++i) {
        if (c.write) {
            io.write(offsets[i], span);
        } else {
            io.read(offsets[i], span);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vadoze-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) die("mkdtemp failed");
    const std::string path = dir + "/bench.kuv";

    {
        auto made = FileOnDisk::create(path, 14);
        if (!made) die(made.error().display());
        FileOnDisk file = std::move(*made);

        // Fill the file (the header too: the bench never reopens it); writing
        // leaves every page in the page cache.
        std::vector<std::byte> buf(kLarge);
        std::mt19937_64 rng(42);
        for (auto& b : buf) b = static_cast<std::byte>(rng());
        for (std::uint64_t off = 0; off < kFileSize; off += kLarge) {
            if (auto w = file.write(off, buf); !w) die(w.error().display());
        }

        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) die("second descriptor: " + vadoze::os_error_text(errno));
        // Warm both paths once over the whole file.
        for (std::uint64_t off = 0; off < kFileSize; off += kLarge) {
            if (::pread(fd, buf.data(), kLarge, static_cast<off_t>(off)) != static_cast<ssize_t>(kLarge)) {
                die("warm-up read failed");
            }
        }

        Io layer1{
            [&](std::uint64_t off, std::span<std::byte> out) {
                auto n = file.read(off, out);
                if (!n || *n != out.size()) die("FileOnDisk read failed");
            },
            [&](std::uint64_t off, std::span<const std::byte> in) {
                if (auto w = file.write(off, in); !w) die(w.error().display());
            },
        };
        Io baseline{
            [&](std::uint64_t off, std::span<std::byte> out) {
                if (::pread(fd, out.data(), out.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(out.size())) {
                    die("pread failed");
                }
            },
            [&](std::uint64_t off, std::span<const std::byte> in) {
                if (::pwrite(fd, in.data(), in.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(in.size())) {
                    die("pwrite failed");
                }
            },
        };

        const Case cases[] = {
            {"4 KiB random reads", kSmall, false, true, kSmallOps},
            {"4 KiB random writes", kSmall, true, true, kSmallOps},
            {"1 MiB sequential reads", kLarge, false, false, kLargeOps},
            {"1 MiB sequential writes", kLarge, true, false, kLargeOps},
        };
        std::printf("file_layer_bench: %llu MiB file in the page cache, %d rounds, %u cores\n",
                    static_cast<unsigned long long>(kFileSize >> 20), kRounds, std::thread::hardware_concurrency());
        std::printf("%-26s %16s %16s %8s %8s\n", "case", "FileOnDisk", "pread/pwrite", "ratio", "target");
        for (const Case& c : cases) {
            std::vector<double> t_layer1, t_base;
            std::vector<std::uint64_t> offsets(c.ops);
            for (int round = 0; round < kRounds; ++round) {
                for (int i = 0; i < c.ops; ++i) {
                    offsets[i] = c.random ? (rng() % (kFileSize / kSmall)) * kSmall : std::uint64_t(i) * kLarge;
                }
                // Alternate which goes first, so neither always meets a colder cache.
                if (round % 2 == 0) {
                    t_layer1.push_back(run(c, layer1, offsets, buf));
                    t_base.push_back(run(c, baseline, offsets, buf));
                } else {
                    t_base.push_back(run(c, baseline, offsets, buf));
                    t_layer1.push_back(run(c, layer1, offsets, buf));
                }
            }
            double mib = double(c.ops) * double(c.size) / double(1 << 20);
            double l1 = mib / median(t_layer1);
            double base = mib / median(t_base);
            double ratio = l1 / base;
            bool ok = ratio >= kTarget;
            std::printf("%-26s %10.1f MiB/s %10.1f MiB/s %8.3f %5s%.2f %s\n", c.name, l1, base, ratio, ">= ", kTarget,
                        ok ? "met" : "MISSED");
        }
        ::close(fd);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
