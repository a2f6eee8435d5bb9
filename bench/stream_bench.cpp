// Layer-3 throughput on the production stack (StreamsOnDisk: FileOnDisk,
// 4096-byte blocks) against baselines.
//
//   stream_bench [directory] [plain] [compressed] [truncate] [large]
//
// The containers and the baseline files go in one directory (by default
// "stream_bench_data" beside this program in the build tree); nothing is
// synced on either side. Without section names every section runs. Each pair
// runs twice in the same process, in alternating order, and the better time
// of each side is kept. Prints each pair's figures and "ratio: X.XX (target
// ...)" where the pair has a target. Asserts nothing.
//
// plain (a plain container, plain streams):
//   1. sequential: 256 MiB written through one Write handle in 1 MiB calls
//      and closed, then read back in 1 MiB calls through a Read handle;
//      baseline pwrite / pread of the same bytes on a plain file;
//   2. random reads: 100,000 reads of 4 KiB at aligned offsets of that stream
//      (fixed seed, the same offsets on both sides) against pread;
//   3. small streams: 10,000 × (create_stream, open_stream Write, write
//      4 KiB, close_stream) against 10,000 × (open O_CREAT|O_EXCL, write
//      4 KiB, close) in a fresh directory.
// compressed (32 KiB cblocks): 256 MiB of text-like bytes (a fixed word list
//   and seed) and 256 MiB of random bytes, each written in 1 MiB calls into a
//   fresh compressed stream of a fresh container and closed, then read back
//   in 1 MiB calls after a reopen; baseline: LZ4_compress_default over the
//   same 32 KiB units into a reused buffer, and LZ4_decompress_safe over its
//   outputs. Targets on the text: write >= 0.7, read >= 0.8 of the baseline.
//   Without targets: the random data, an encrypted container (text), and the
//   engine's decoder alone (both forms) against LZ4_decompress_safe.
// truncate: a 1 GiB plain stream written in 1 MiB calls, then truncated to
//   0 (target: at most 0.1 of the write time); without targets, a 1 GiB
//   compressed stream (text) truncated to 0 and a 1 GiB plain stream
//   truncated to 1 byte, which frees its units one at a time.
// large (16 MiB blocks, the largest): a 256 MiB plain stream (16 units
//   under one index block) read in 256 KiB calls, as optimize copies a
//   stream, against pread of the same bytes in the same calls; no target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kuv/endian.h"
#include "streams_from_blocks/lz4/lz4_block.h"
#include "streams_from_blocks/streams_on_disk.h"

namespace {

using namespace vadoze;

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t kSequentialBytes = 256 * MiB;
constexpr std::size_t kChunk = MiB;
constexpr std::size_t kSmall = 4096;
constexpr int kRandomReads = 100000;
constexpr int kSmallStreams = 10000;

// Prints the message with the program's prefix and ends the process with status 1. std::exit skips
// destructors of automatic objects, so open PosixFile descriptors and handles are left for process
// exit to release.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "stream_bench: %s\n", what.c_str());
    std::exit(1);
}

// Unwraps a Result, or ends the run with the given label and the error's display text. The value
// is moved out of the Result, which `r` owns by value.
template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().display());
    return std::move(*r);
}
// The Result<void> overload checks for failure only, because there is no value to return.
void must(Result<void> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().display());
}

// Times `work` with steady_clock, so changes to the system clock do not affect the figure.
// Everything inside the lambda is counted, including any open or close it performs.
double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs both sides twice, engine first in round one and baseline first in
// round two; returns the best time of each.
std::pair<double, double> best_of_two(const std::function<double()>& engine, const std::function<double()>& baseline) {
    // The call order is engine, baseline, baseline, engine. Each side therefore runs once first
    // and once right after the other side, which evens out cache warm-up. Example: runs of 2.0,
    // 1.5, 1.4 and 1.8 s give {1.8, 1.4}.
    double e = engine();
    double b = baseline();
    b = std::min(b, baseline());
    e = std::min(e, engine());
    return {e, b};
}

// Both branches print baseline_s / engine_s; `faster` changes only the wording. With equal byte
// counts, the time ratio equals engine MB/s over baseline MB/s. Example: engine 0.5 s and baseline
// 0.4 s gives 0.80.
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

// Owns one descriptor, opened with O_CLOEXEC and mode 0666 before the umask. A failed open ends
// the run, so `fd` is valid for the object's whole lifetime.
struct PosixFile {
    int fd;
    PosixFile(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0666)) {
        if (fd < 0) die("open " + path + ": " + std::strerror(errno));
    }
    ~PosixFile() { ::close(fd); }
    // One pwrite call must move every byte; a partial transfer is treated as an error and ends the
    // run.
    void pwrite_all(std::span<const std::byte> data, std::uint64_t offset) const {
        if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(data.size()))
            die("pwrite");
    }
    // One pread call must fill `out` entirely, so reading past the end of the file also ends the
    // run.
    void pread_all(std::span<std::byte> out, std::uint64_t offset) const {
        if (::pread(fd, out.data(), out.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(out.size()))
            die("pread");
    }
};

// Resolves the running binary through Linux's /proc/self/exe so the data lands in the build tree.
// If that link cannot be read, a path relative to the working directory is returned.
std::string default_directory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "stream_bench_data";
    return (exe.parent_path() / "stream_bench_data").string();
}

void run_plain(const std::filesystem::path& dir) {
    const std::string container = (dir / "stream_bench.kuv").string();
    const std::string plain = (dir / "stream_bench.plain").string();

    // One 1 MiB buffer of pseudo-random bytes (seed 1) is shared by both write sides. kChunk is a
    // multiple of 8, so store_u64 never writes past its end.
    std::vector<std::byte> chunk(kChunk);
    std::mt19937_64 fill(1);
    for (std::size_t i = 0; i < kChunk; i += 8) store_u64(chunk.data() + i, fill());
    std::vector<std::byte> in(kChunk);

    // 1. Sequential.
    StreamId id = 0;
    // Deleting and creating the container happen outside the timed part; only open, writes and
    // close are measured. `id` is captured by reference, so after both rounds it names the stream
    // in the container left by the last engine run, which is the one the reads open.
    auto engine_write = [&] {
        std::filesystem::remove(container);
        auto s = must(StreamsOnDisk::create(container, 12, 15, {11}, std::nullopt), "create");
        id = must(s.create_stream(false), "create_stream");
        return seconds_of([&] {
            const auto h = must(s.open_stream(id, OpenMode::Write), "open_stream");
            for (std::size_t at = 0; at < kSequentialBytes; at += kChunk) {
                // Stamps the chunk's first 8 bytes with its stream offset so reads can tell chunks
                // apart. For example, the chunk at 3 MiB starts with 3145728. The stamp changes
                // the shared buffer before each write on both sides.
                store_u64(chunk.data(), at);
                // write reports the number of bytes stored; anything short of a full chunk ends
                // the run.
                if (must(s.write(h, at, chunk), "write") != kChunk) die("short write");
            }
            must(s.close_stream(h), "close_stream");
        });
    };
    // The file is removed outside the timing, but open with O_TRUNC, the writes and the close done
    // by PosixFile's destructor all fall inside it.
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

    // Opens the container read-only, after both write rounds so the read rounds see the final
    // files. The single container object is shared by the sequential and random read lambdas.
    auto s = must(StreamsOnDisk::open(container, OpenMode::Read, std::nullopt), "open");
    const PosixFile base(plain, O_RDONLY);
    auto engine_read = [&] {
        return seconds_of([&] {
            // Unlike the random-read test, opening and closing the stream handle count toward the
            // sequential read time.
            const auto h = must(s.open_stream(id, OpenMode::Read), "open_stream");
            for (std::size_t at = 0; at < kSequentialBytes; at += kChunk) {
                if (must(s.read(h, at, in), "read") != kChunk) die("short read");
                // Only the 8-byte stamp is compared, which keeps comparison cost out of the
                // measured read time while still catching a chunk served from the wrong offset.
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
    // The fixed seed makes the offsets identical across both sides and both rounds.
    std::mt19937_64 rng(42);
    // The 256 MiB stream holds 65536 blocks of 4 KiB, so each offset is a block index below 65536
    // times 4096. For example, an index of 10 gives offset 40960. Every read lies inside the
    // stream and is 4 KiB aligned.
    for (auto& o : offsets) o = (rng() % (kSequentialBytes / kSmall)) * kSmall;
    auto engine_random = [&] {
        // The handle is opened before timing starts, so only the 100,000 reads are measured.
        const auto h = must(s.open_stream(id, OpenMode::Read), "open_stream");
        const double t = seconds_of([&] {
            for (const auto o : offsets) {
                // Reads into the first 4 KiB of `in`; only the length is checked, not the
                // contents.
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
    // The byte count is 100,000 × 4096 = 409.6 MB, which turns both times into MB/s.
    print_pair("random reads, 100,000 x 4 KiB", random_e, random_b, double(kRandomReads) * kSmall, 0.7, false);

    // 3. Small streams.
    const std::string small_container = (dir / "stream_bench_small.kuv").string();
    const std::filesystem::path small_dir = dir / "stream_bench_small_files";
    // The 4 KiB payload is a view of the start of `chunk`, so its first 8 bytes still hold the
    // last offset stamp. The contents do not matter to this test.
    const auto payload = std::span(chunk).first(kSmall);
    // Each round starts from a new container, and all 10,000 streams pile up in that one
    // container.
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
    // Clearing and recreating the directory before each round is required: with O_EXCL, the second
    // round would otherwise fail on the files left by the first.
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
    // With `faster` set, target 2.0 means the engine should finish in half the baseline time.
    const auto [small_e, small_b] = best_of_two(engine_small, baseline_small);
    print_pair("small streams, 10,000 x (create, open, write 4 KiB, close)", small_e, small_b,
               double(kSmallStreams) * kSmall, 2.0, true);

    // Removes every file and directory this section created, so later sections start with free
    // space.
    std::filesystem::remove(small_container);
    std::filesystem::remove_all(small_dir);
    std::filesystem::remove(container);
    std::filesystem::remove(plain);
}

// ---------------------------------------------------------------------------
// Compressed streams

constexpr std::size_t kCblock = 32768;
// 256 MiB divides evenly into 8192 units of 32 KiB and into 256 calls of 1 MiB, which the unit and
// call loops below rely on.
constexpr std::size_t kCompressedBytes = 256 * MiB;

// Text-like bytes: words from a fixed list, separated by blanks, commas and
// line breaks.
std::vector<std::byte> text_like(std::size_t n, std::uint64_t seed) {
    static const char* const words[] = {
        "the",      "stream",  "block",     "of",        "container", "directory", "and",    "a",
        "to",       "compressed", "index",  "redirector", "free",     "list",      "is",     "in",
        "write",    "read",    "bytes",     "zero",      "pyramid",   "leaf",      "with",   "handle",
        "offset",   "length",  "reserve",   "truncate",  "verify",    "cipher",    "key",    "layer",
        "open",     "close",   "rename",    "delete",    "path",      "descriptor", "storage", "engine",
        "file",     "system",  "table",     "header",    "slot",      "number",    "count",  "size"};
    // Seeding makes the output depend only on `seed`, so each call with the same seed returns the
    // same bytes.
    std::mt19937_64 rng(seed);
    std::vector<std::byte> out;
    // The loop can overshoot `n` by at most one word plus one separator (at most 11 bytes), so 32
    // extra bytes avoid reallocation.
    out.reserve(n + 32);
    while (out.size() < n) {
        const char* w = words[rng() % std::size(words)];
        for (const char* p = w; *p; ++p) out.push_back(std::byte(*p));
        // Values 0 to 15 give a line break with odds 1/16, a comma 1/16 and a blank 14/16.
        const auto r = rng() % 16;
        out.push_back(std::byte(r == 0 ? '\n' : r == 1 ? ',' : ' '));
    }
    // Trims the last word's overshoot so the result is exactly `n` bytes, possibly cutting a word.
    out.resize(n);
    return out;
}

// Fills 8 bytes per step, so `n` must be a multiple of 8; every call here passes 256 MiB or 1 MiB.
std::vector<std::byte> random_bytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::byte> out(n);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < n; i += 8) store_u64(out.data() + i, rng());
    return out;
}

// liblz4 over the same 32 KiB units: each unit's block, kept for decoding.
struct Lz4Units {
    // Holds one compressed LZ4 block per 32 KiB unit, in data order; `compressed` is the sum of
    // their sizes.
    std::vector<std::vector<char>> blocks;
    std::size_t compressed = 0;
};

// Runs untimed. Each call reads a full kCblock from `at`, so the data size must be a multiple of
// kCblock. The output is sized by LZ4_compressBound so compression never lacks room, then shrunk
// to the real size.
Lz4Units compress_units(const std::vector<std::byte>& data) {
    Lz4Units u;
    for (std::size_t at = 0; at < data.size(); at += kCblock) {
        std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(kCblock)));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()) + at, out.data(), kCblock,
                                           static_cast<int>(out.size()));
        if (n <= 0) die("LZ4_compress_default failed");
        out.resize(static_cast<std::size_t>(n));
        u.compressed += out.size();
        u.blocks.push_back(std::move(out));
    }
    return u;
}

// Reuses one output buffer, so only compression work is timed, with no allocation or copy of
// results. `total` is checked after timing so the loop's results are used.
double baseline_compress(const std::vector<std::byte>& data) {
    std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(kCblock)));
    std::size_t total = 0;
    const double t = seconds_of([&] {
        for (std::size_t at = 0; at < data.size(); at += kCblock) {
            const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()) + at, out.data(), kCblock,
                                               static_cast<int>(out.size()));
            if (n <= 0) die("LZ4_compress_default failed");
            total += static_cast<std::size_t>(n);
        }
    });
    if (total == 0) die("nothing compressed");
    return t;
}

// Each block must expand to exactly kCblock bytes, matching what compress_units was given.
double baseline_decompress(const Lz4Units& units) {
    std::vector<char> out(kCblock);
    return seconds_of([&] {
        for (const auto& b : units.blocks) {
            if (LZ4_decompress_safe(b.data(), out.data(), static_cast<int>(b.size()), kCblock) != kCblock) {
                die("LZ4_decompress_safe failed");
            }
        }
    });
}

// Decodes liblz4's own output with the engine's decoder: CblockBuffer::decode when `wild` is set,
// otherwise decode_lz4_block_exact into a vector of exactly kCblock bytes. Either form must report
// kCblock bytes, so this also checks that the formats are compatible.
double own_decode(const Lz4Units& units, bool wild) {
    CblockBuffer buffer(kCblock);
    std::vector<std::byte> exact(kCblock);
    return seconds_of([&] {
        for (const auto& b : units.blocks) {
            const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(b.data()), b.size());
            const auto r = wild ? buffer.decode(in) : decode_lz4_block_exact(in, exact);
            if (!r || *r != kCblock) die("own decoder failed");
        }
    });
}

struct EngineTimes {
    double write;
    double read;
};

// A fresh container with one compressed stream holding `data`, written in
// 1 MiB calls and closed; then reopened and read back in 1 MiB calls.
EngineTimes engine_compressed(const std::string& path, const std::vector<std::byte>& data, Password password) {
    // Removes any earlier file so create starts from nothing. Creation and create_stream stay
    // outside the write timing.
    std::filesystem::remove(path);
    StreamId id = 0;
    double write = 0;
    {
        // This scope ends before the reopen, so the container object is destroyed and the reads go
        // through a freshly opened one. `true` asks for a compressed stream.
        auto s = must(StreamsOnDisk::create(path, 12, 15, {11}, password), "create");
        id = must(s.create_stream(true), "create_stream");
        write = seconds_of([&] {
            const auto h = must(s.open_stream(id, OpenMode::Write), "open_stream");
            for (std::size_t at = 0; at < data.size(); at += kChunk) {
                // subspan(at, kChunk) needs the data size to be a multiple of 1 MiB, which holds
                // for the 256 MiB sets.
                if (must(s.write(h, at, std::span(data).subspan(at, kChunk)), "write") != kChunk) die("short write");
            }
            must(s.close_stream(h), "close_stream");
        });
    }
    // Reopens with the same password that was used to create the container.
    auto s = must(StreamsOnDisk::open(path, OpenMode::Read, password), "open");
    std::vector<std::byte> in(kChunk);
    const auto h = must(s.open_stream(id, OpenMode::Read), "open_stream");
    const double read = seconds_of([&] {
        for (std::size_t at = 0; at < data.size(); at += kChunk) {
            if (must(s.read(h, at, in), "read") != kChunk) die("short read");
            // Only 64 bytes per chunk are compared while timing; the full comparison comes after.
            if (std::memcmp(in.data(), data.data() + at, 64) != 0) die("read back the wrong chunk");
        }
    });
    // Once, outside the timing: every byte.
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        // Full byte check, outside the timing, so a fast but wrong decode cannot pass.
        must(s.read(h, at, in), "read");
        if (std::memcmp(in.data(), data.data() + at, kChunk) != 0) die("compressed stream read back wrong bytes");
    }
    must(s.close_stream(h), "close_stream");
    return {write, read};
}

// The ratio is baseline_s / engine_s, which equals engine throughput over baseline throughput
// because both sides cover the same bytes.
void print_throughputs(const char* name, double engine_s, double baseline_s, double bytes,
                       std::optional<double> target) {
    std::printf("%s\n  engine:   %9.3f s  %9.1f MB/s\n  baseline: %9.3f s  %9.1f MB/s\n", name, engine_s,
                bytes / engine_s / 1e6, baseline_s, bytes / baseline_s / 1e6);
    if (target) {
        std::printf("  ratio: %.2f (target >= %.2f; engine throughput / baseline throughput)\n", baseline_s / engine_s,
                    *target);
    } else {
        std::printf("  ratio: %.2f (engine throughput / baseline throughput; no target)\n", baseline_s / engine_s);
    }
}

void run_compressed(const std::filesystem::path& dir) {
    const std::string container = (dir / "stream_bench_compressed.kuv").string();
    // A fixed 8-byte password, used only for the encrypted runs.
    const auto password_bytes = std::vector<std::byte>(8, std::byte{'p'});
    const Password password{std::span<const std::byte>(password_bytes)};
    struct Data {
        const char* name;
        std::vector<std::byte> bytes;
        std::optional<double> write_target;
        std::optional<double> read_target;
    };
    // Fixed seeds 7 and 8. Only the text-like set carries targets, 0.7 for write and 0.8 for read.
    Data sets[] = {{"text-like", text_like(kCompressedBytes, 7), 0.7, 0.8},
                   {"random", random_bytes(kCompressedBytes, 8), std::nullopt, std::nullopt}};
    for (Data& d : sets) {
        // Computed once per set, untimed; the blocks feed baseline_decompress and both own_decode
        // forms.
        const Lz4Units units = compress_units(d.bytes);
        // The printed ratio is input size over compressed size. For example, 268435456 over
        // 67108864 prints 4.00.
        std::printf("compressed streams, %s data: 256 MiB, LZ4 ratio %.2f\n", d.name,
                    static_cast<double>(d.bytes.size()) / static_cast<double>(units.compressed));
        // 1e30 is larger than any real time, so the first std::min always takes the measured
        // value.
        EngineTimes best{1e30, 1e30};
        double compress = 1e30;
        double decompress = 1e30;
        // The baselines run after the engine in round 0 and before it in round 1, the same
        // alternation that best_of_two uses.
        for (int round = 0; round < 2; ++round) {
            if (round == 1) {
                compress = std::min(compress, baseline_compress(d.bytes));
                decompress = std::min(decompress, baseline_decompress(units));
            }
            const EngineTimes e = engine_compressed(container, d.bytes, std::nullopt);
            best.write = std::min(best.write, e.write);
            best.read = std::min(best.read, e.read);
            if (round == 0) {
                compress = std::min(compress, baseline_compress(d.bytes));
                decompress = std::min(decompress, baseline_decompress(units));
            }
        }
        const double bytes = static_cast<double>(d.bytes.size());
        print_throughputs("  write, 1 MiB calls, vs LZ4_compress_default per 32 KiB", best.write, compress, bytes,
                          d.write_target);
        print_throughputs("  read, 1 MiB calls, vs LZ4_decompress_safe per 32 KiB", best.read, decompress, bytes,
                          d.read_target);
        // Each decoder form runs twice and the better time is kept, without alternating against
        // the baseline.
        const double wild = std::min(own_decode(units, true), own_decode(units, true));
        const double exact = std::min(own_decode(units, false), own_decode(units, false));
        print_throughputs("  own decoder, slack-buffer form, vs LZ4_decompress_safe", wild, decompress, bytes,
                          std::nullopt);
        print_throughputs("  own decoder, exact-buffer form, vs LZ4_decompress_safe", exact, decompress, bytes,
                          std::nullopt);
        // The encrypted run uses only the text-like set and is compared with the unencrypted LZ4
        // baselines measured above.
        if (std::string(d.name) == "text-like") {
            EngineTimes enc{1e30, 1e30};
            for (int round = 0; round < 2; ++round) {
                const EngineTimes e = engine_compressed(container, d.bytes, password);
                enc.write = std::min(enc.write, e.write);
                enc.read = std::min(enc.read, e.read);
            }
            print_throughputs("  encrypted container, write, vs LZ4_compress_default", enc.write, compress, bytes,
                              std::nullopt);
            print_throughputs("  encrypted container, read, vs LZ4_decompress_safe", enc.read, decompress, bytes,
                              std::nullopt);
        }
    }
    std::filesystem::remove(container);
}

// ---------------------------------------------------------------------------
// Truncation

constexpr std::size_t kTruncateBytes = 1024 * MiB;

// Holds the best write and truncate times for one truncate case.
struct TruncateTimes {
    double write;
    double truncate;
};

// A fresh container with one stream of 1 GiB written in 1 MiB calls (the
// chunk repeated) and closed, then truncated to `to` and closed.
TruncateTimes engine_truncate(const std::string& path, bool compressed, const std::vector<std::byte>& chunk,
                              std::uint64_t to) {
    std::filesystem::remove(path);
    // Each call builds a new container, so the two rounds of a case truncate streams of equal
    // shape.
    auto s = must(StreamsOnDisk::create(path, 12, 15, {11}, std::nullopt), "create");
    const StreamId id = must(s.create_stream(compressed), "create_stream");
    const double write = seconds_of([&] {
        const auto h = must(s.open_stream(id, OpenMode::Write), "open_stream");
        // The same 1 MiB chunk is written at every offset; write's returned byte count is not
        // checked here.
        for (std::size_t at = 0; at < kTruncateBytes; at += kChunk) must(s.write(h, at, chunk), "write");
        must(s.close_stream(h), "close_stream");
    });
    // The timed part includes opening and closing the Write handle around truncate.
    const double truncate = seconds_of([&] {
        const auto h = must(s.open_stream(id, OpenMode::Write), "open_stream");
        must(s.truncate(h, to), "truncate");
        must(s.close_stream(h), "close_stream");
    });
    // verify returns a list of problems; an empty list is required. It runs outside the timing.
    if (!must(s.verify(std::vector<StreamId>{id}), "verify").empty()) die("verify found problems after truncation");
    return {write, truncate};
}

void run_truncate(const std::filesystem::path& dir) {
    const std::string container = (dir / "stream_bench_truncate.kuv").string();
    // Fixed seeds 9 and 10; each 1 MiB chunk is repeated 1024 times to make up 1 GiB.
    const auto random_chunk = random_bytes(kChunk, 9);
    const auto text_chunk = text_like(kChunk, 10);
    struct Case {
        const char* name;
        bool compressed;
        // Points at the two chunk vectors above, which outlive the loop.
        const std::vector<std::byte>* chunk;
        std::uint64_t to;
        bool target;
    };
    const Case cases[] = {
        {"1 GiB plain stream truncated to 0", false, &random_chunk, 0, true},
        {"1 GiB compressed stream (text-like) truncated to 0", true, &text_chunk, 0, false},
        {"1 GiB plain stream truncated to 1 byte (one free per unit)", false, &random_chunk, 1, false},
    };
    for (const Case& c : cases) {
        // There is no baseline here: each case runs twice and the better write time and better
        // truncate time are kept separately.
        TruncateTimes best{1e30, 1e30};
        for (int round = 0; round < 2; ++round) {
            const TruncateTimes t = engine_truncate(container, c.compressed, *c.chunk, c.to);
            best.write = std::min(best.write, t.write);
            best.truncate = std::min(best.truncate, t.truncate);
        }
        std::printf("%s\n  write:    %9.3f s  %9.1f MB/s\n  truncate: %9.3f s\n", c.name, best.write,
                    static_cast<double>(kTruncateBytes) / best.write / 1e6, best.truncate);
        if (c.target) {
            // For example, a write of 2.0 s and a truncate of 0.15 s gives 0.075, within the 0.10
            // target.
            std::printf("  ratio: %.3f (target <= 0.10; truncate time / write time)\n", best.truncate / best.write);
        } else {
            std::printf("  ratio: %.3f (truncate time / write time; no target)\n", best.truncate / best.write);
        }
    }
    std::filesystem::remove(container);
}

}  // namespace

void run_large(const std::filesystem::path& dir) {
    const std::string container = (dir / "stream_bench_large.kuv").string();
    const std::string plain = (dir / "stream_bench_large.plain").string();
    constexpr std::size_t kBytes = 256 * MiB;
    constexpr std::size_t kCall = 256 * 1024;
    // Fills 256 MiB with seed 3 and keeps it in memory so every read can be checked against it.
    std::vector<std::byte> data(kBytes);
    std::mt19937_64 fill(3);
    for (std::size_t i = 0; i < kBytes; i += 8) store_u64(data.data() + i, fill());
    std::filesystem::remove(container);
    StreamId id = 0;
    {
        // Uses 24 for both shifts (16 MiB blocks). The whole 256 MiB goes in one untimed write,
        // and the scope closes the container before the reopen.
        auto s = must(StreamsOnDisk::create(container, 24, 24, {11}, std::nullopt), "create");
        id = must(s.create_stream(false), "create_stream");
        const auto h = must(s.open_stream(id, OpenMode::Write), "open_stream");
        if (must(s.write(h, 0, data), "write") != kBytes) die("short write");
        must(s.close_stream(h), "close_stream");
    }
    {
        // The baseline file is written in one untimed pwrite; the scope closes it before it is
        // reopened read-only.
        PosixFile f(plain, O_RDWR | O_CREAT | O_TRUNC);
        f.pwrite_all(data, 0);
    }
    auto s = must(StreamsOnDisk::open(container, OpenMode::Read, std::nullopt), "open");
    const PosixFile base(plain, O_RDONLY);
    std::vector<std::byte> in(kCall);
    auto engine_read = [&] {
        return seconds_of([&] {
            const auto h = must(s.open_stream(id, OpenMode::Read), "open_stream");
            for (std::size_t at = 0; at < kBytes; at += kCall) {
                if (must(s.read(h, at, in), "read") != kCall) die("short read");
                // Checks the first 8 bytes of each 256 KiB call against the source data.
                if (load_u64(in.data()) != load_u64(data.data() + at)) die("read back the wrong bytes");
            }
            must(s.close_stream(h), "close_stream");
        });
    };
    auto baseline_read = [&] {
        return seconds_of([&] {
            for (std::size_t at = 0; at < kBytes; at += kCall) {
                base.pread_all(in, at);
                if (load_u64(in.data()) != load_u64(data.data() + at)) die("baseline read back the wrong bytes");
            }
        });
    };
    const auto [read_e, read_b] = best_of_two(engine_read, baseline_read);
    // The ratio is read_b / read_e, which is engine throughput over baseline throughput.
    std::printf("16 MiB blocks: read of 256 MiB in 256 KiB calls\n  engine:   %9.3f s  %9.1f MB/s\n"
                "  baseline: %9.3f s  %9.1f MB/s\n  ratio: %.2f (no target; engine throughput / baseline)\n",
                read_e, kBytes / read_e / 1e6, read_b, kBytes / read_b / 1e6, read_b / read_e);
    std::filesystem::remove(container);
    std::filesystem::remove(plain);
}

// Any argument that is not an exact section name is taken as the directory, and the last such
// argument wins.
int main(int argc, char** argv) {
    std::filesystem::path dir = default_directory();
    std::set<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "plain" || arg == "compressed" || arg == "truncate" || arg == "large") {
            sections.insert(arg);
        } else {
            dir = arg;
        }
    }
    // If no section is named, every section runs.
    const bool all = sections.empty();
    std::filesystem::create_directories(dir);
    // hardware_concurrency can report 0 when the count is unknown.
    std::printf("stream_bench: directory %s, %u hardware threads\n", dir.c_str(), std::thread::hardware_concurrency());
    // Sections always run in this fixed order, whatever order the arguments were given in.
    if (all || sections.contains("plain")) run_plain(dir);
    if (all || sections.contains("compressed")) run_compressed(dir);
    if (all || sections.contains("truncate")) run_truncate(dir);
    if (all || sections.contains("large")) run_large(dir);
    return 0;
}
