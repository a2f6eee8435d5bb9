// MemFile: an in-memory FileLayer for tests, and MemStore, the store it lives in.
//
// Usage:
//   MemStore store;                                 // installed while in scope
//   auto f = MemFile::create("c.kuv", 14);          // same header, locks, texts
//   BlocksInFile<MemFile> ...                       // or any layer above
//   store.flip("c.kuv", 0);                          // corrupt a raw byte
//   auto bytes = store.read_raw("c.kuv", 0, 12);     // inspect raw bytes
//
// MemFile keeps FileOnDisk's contract byte for byte: create writes the same
// header and refuses an existing path, a NUL in the path and a data_offset
// outside 12..65535 with the same texts; open checks the header with the same
// messages; the per-path advisory locks follow the same rules (several Read
// opens share a path, a create or Write open excludes every other open) and
// fail with the same texts; a read stops at the end of the file; a gap or an
// extension reads as zeros; verify runs the same four checks. A file opened
// for Read refuses write (EBADF text) and set_len (EINVAL text), as a
// read-only descriptor does.
//
// Files are sparse: 4 KiB pages that were never written with non-zero bytes
// take no memory, so a test may set a logical length of terabytes.
//
// MemStore: the test owns it. Constructing one installs it as the store that
// MemFile::create and MemFile::open use, until it is destroyed (the store
// installed before it comes back then). Using MemFile with no store installed
// is a test bug and panics. The raw accessors act like another program
// working on the file: they ignore locks and headers. remove() behaves like
// unlink: open MemFiles keep their data, the path is free again.
//
// Thread safety: MemFile is safe from any number of threads at once, like
// FileOnDisk; each file has one mutex over its bytes, its length and its lock
// state. MemStore's accessors are safe from any thread too; installing and
// destroying stores is for the test's main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_layer/file_layer.h"
#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze {

namespace mem_detail {
struct Node;
}

class MemFile {
public:
    // Every refusal comes before the file exists (Created::file_made false).
    static Created<MemFile> create(std::string_view path, std::uint64_t data_offset);
    static Result<MemFile> open(std::string_view path, OpenMode mode);

    Result<std::size_t> read(std::uint64_t offset, std::span<std::byte> out) const;
    Result<void> write(std::uint64_t offset, std::span<const std::byte> in) const;
    Result<std::uint64_t> len() const;
    Result<void> set_len(std::uint64_t length) const;
    Result<std::vector<std::string>> verify() const;
    std::uint64_t data_offset() const noexcept { return data_offset_; }

    // The path as passed to create or open, and the mode it holds.
    const std::string& path() const noexcept { return path_; }
    OpenMode mode() const noexcept { return mode_; }

    MemFile(MemFile&& other) noexcept = default;
    MemFile& operator=(MemFile&& other) noexcept;
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    ~MemFile();  // releases the lock

private:
    MemFile(std::shared_ptr<mem_detail::Node> node, std::string path, OpenMode mode,
            std::uint64_t data_offset);
    mem_detail::Node& node() const;
    void release() noexcept;

    std::shared_ptr<mem_detail::Node> node_;  // null once moved from
    std::string path_;
    OpenMode mode_ = OpenMode::Read;
    std::uint64_t data_offset_ = 0;
};

static_assert(FileLayer<MemFile>);

class MemStore {
public:
    // Who holds the advisory lock of a path right now.
    struct LockState {
        unsigned shared = 0;
        bool exclusive = false;
        bool operator==(const LockState&) const = default;
    };

    MemStore();
    ~MemStore();
    MemStore(const MemStore&) = delete;
    MemStore& operator=(const MemStore&) = delete;

    // The installed store; panics when there is none.
    static MemStore& current();

    bool exists(std::string_view path) const;
    std::vector<std::string> paths() const;  // sorted

    // Raw access. Each panics when the path does not exist.
    std::uint64_t length(std::string_view path) const;
    // Up to `size` bytes from `offset`, fewer at the end of the file.
    std::vector<std::byte> read_raw(std::string_view path, std::uint64_t offset, std::size_t size) const;
    // The whole file; meant for small files.
    std::vector<std::byte> contents(std::string_view path) const;
    // Writes at the offset, extending the file (a gap reads as zeros).
    void write_raw(std::string_view path, std::uint64_t offset, std::span<const std::byte> bytes);
    // XORs one byte with the mask (0xFF inverts it); the offset must be inside the file.
    void flip(std::string_view path, std::uint64_t offset, std::uint8_t mask = 0xFF);
    void set_length(std::string_view path, std::uint64_t length);
    // Bytes of the file held in memory (whole pages), to check sparseness.
    std::uint64_t allocated_bytes(std::string_view path) const;
    LockState lock_state(std::string_view path) const;

    // Creates a file with these bytes (no header is added), or replaces the
    // bytes of an existing one; files open at the path see the new bytes.
    void put(std::string_view path, std::span<const std::byte> bytes);
    // Unlinks the path; open files keep their data. Panics when missing.
    void remove(std::string_view path);

private:
    friend class MemFile;
    std::shared_ptr<mem_detail::Node> find(std::string_view path) const;
    std::shared_ptr<mem_detail::Node> must_find(std::string_view path) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<mem_detail::Node>, std::less<>> files_;  // guarded by mutex_
    MemStore* previous_;  // the store installed before this one
};

}  // namespace vadoze
