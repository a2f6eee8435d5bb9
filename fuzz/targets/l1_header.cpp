// The layer-1 header: FileOnDisk::open on a real file and MemFile::open on an
// in-memory file holding the input's bytes, for Read and for Write, then
// verify and a read through the opened object. Both implementations must
// agree with each other and with the header rules: open succeeds exactly when
// the magic and version are right, with data_offset taken from bytes 10-11.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "file_layer/l1_format.h"
#include "file_on_disk/file_on_disk.h"
#include "fuzz/support/fuzz_support.h"
#include "kuv/endian.h"

namespace vadoze::fuzz {
namespace {

// One private file per process, rewritten for each input.
const std::string& disk_path() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/vadoze_fuzz_l1_XXXXXX";
        int fd = ::mkstemp(pattern.data());
        FUZZ_CHECK(fd >= 0, "mkstemp failed");
        ::close(fd);
        std::atexit([] { ::unlink(disk_path().c_str()); });
        return pattern;
    }();
    return path;
}

void put_disk_file(std::span<const std::byte> bytes) {
    int fd = ::open(disk_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "cannot rewrite {}", disk_path());
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        FUZZ_CHECK(n > 0, "write to {} failed", disk_path());
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string outcome(const Result<std::uint64_t>& r) {
    return r ? format("ok data_offset {}", *r) : r.error().display();
}

// The problems verify must report on an untouched file of these bytes.
std::vector<std::string> expected_problems(std::span<const std::byte> file, std::uint64_t data_offset) {
    std::array<std::byte, L1_HEADER_SIZE> header{};
    std::copy_n(file.begin(), std::min(file.size(), header.size()), header.begin());
    return l1::header_problems(file.size(), header, data_offset);
}

template <class F>
Result<std::uint64_t> exercise(const char* name, std::string_view path, OpenMode mode, std::span<const std::byte> file) {
    auto opened = F::open(path, mode);
    if (!opened) {
        FUZZ_CHECK(opened.error().kind() == KuvError::Kind::Io, "{} open: not Io: {}", name, opened.error().display());
        return std::unexpected(opened.error());
    }
    const F& f = *opened;
    auto length = f.len();
    FUZZ_CHECK(length && *length == file.size(), "{} len", name);
    auto problems = f.verify();
    FUZZ_CHECK(problems.has_value(), "{} verify failed: {}", name, problems.error().display());
    FUZZ_CHECK(*problems == expected_problems(file, f.data_offset()), "{} verify reported {} problems", name,
               problems->size());
    // A read straddling the end returns the bytes before it and leaves the rest.
    const std::uint64_t at = file.empty() ? 0 : f.data_offset() % (file.size() + 1);
    Bytes buf(64, std::byte{0xA5});
    auto got = f.read(at, buf);
    FUZZ_CHECK(got.has_value(), "{} read: {}", name, got.error().display());
    const std::size_t want = at >= file.size() ? 0 : std::min<std::size_t>(64, file.size() - at);
    FUZZ_CHECK(*got == want, "{} read count {} != {}", name, *got, want);
    FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + want, file.begin() + at), "{} read bytes", name);
    FUZZ_CHECK(std::all_of(buf.begin() + want, buf.end(), [](std::byte b) { return b == std::byte{0xA5}; }),
               "{} read wrote past the count", name);
    return f.data_offset();
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze;
    using namespace vadoze::fuzz;
    if (size > 4096) return -1;
    const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);

    Result<std::uint64_t> expected = fail_io(format("failed to read Kuv header magic: {}", l1::FILL_FAILED));
    if (size >= L1_HEADER_SIZE) expected = l1::decode_header(file.first<L1_HEADER_SIZE>());

    no_panic("l1 header", [&] {
        put_disk_file(file);
        MemStore store;
        store.put(CONTAINER_PATH, file);
        for (OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
            auto disk = exercise<FileOnDisk>("FileOnDisk", disk_path(), mode, file);
            auto mem = exercise<MemFile>("MemFile", CONTAINER_PATH, mode, file);
            FUZZ_CHECK(outcome(disk) == outcome(expected), "FileOnDisk: {} but the header says {}", outcome(disk),
                       outcome(expected));
            FUZZ_CHECK(outcome(mem) == outcome(disk), "MemFile: {} but FileOnDisk: {}", outcome(mem), outcome(disk));
        }
    });
    return 0;
}
