// FileOnDisk: the FileLayer over one operating-system file.
//
// create makes the file exclusively (mode 0666 before the umask) with the
// 12-byte layer-1 header followed by zeros up to data_offset, and holds an
// exclusive flock lock; open takes a non-blocking flock lock (exclusive for
// Write, shared for Read) and checks the header. Reads and writes go to
// absolute offsets with pread/pwrite: a read fills the buffer unless the file
// ends first (returning the count up to the end), a write writes every byte.
// Descriptors are close-on-exec, so a program the process starts never holds
// the container or its lock. Destroying the object releases the lock and
// closes the file; nothing is written then, and nothing is ever synced.
// A process made by fork() closes its copy of every descriptor at the fork
// but those of objects still being opened or destroyed then, whose copies it
// never uses (open_descriptors.h); there each object it inherited fails
// every read, write, len and set_len with Io "Bad file descriptor (os error
// 9)" and its destruction closes nothing, while the parent's lock stays with
// the parent.
// A create that fails after the exclusive creation leaves the file on disk
// and says so (Created::file_made).
//
// Thread safety: every operation but the factories is const and may be
// called from any number of threads at once. One mutex per object serialises
// each transfer, len and set_len; it is the innermost lock of the engine and
// nothing else is taken while it is held. The process-wide descriptor
// registry's mutex is held only to register a descriptor after its open()
// and to unregister it before its close() (open_descriptors.h), never
// across a system call and never together with an object's mutex; an open()
// or close() that blocks in the system (a FIFO, a stuck network file
// system) holds back only its own call. Move-only: the mutex and the
// descriptor live on the heap, so moving the object keeps them in place.
//
// The template parameter is the OS-call policy (posix_os.h); FileOnDisk is
// the production instantiation, compiled once in file_on_disk.cpp. Tests
// instantiate BasicFileOnDisk with a scripted policy from file_on_disk_impl.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_layer/file_layer.h"
#include "file_on_disk/open_descriptors.h"
#include "file_on_disk/posix_os.h"
#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze {

template <OsFileCalls Os>
class BasicFileOnDisk {
public:
    static Created<BasicFileOnDisk> create(std::string_view path, std::uint64_t data_offset);
    static Result<BasicFileOnDisk> open(std::string_view path, OpenMode mode);

    Result<std::size_t> read(std::uint64_t offset, std::span<std::byte> out) const;
    Result<void> write(std::uint64_t offset, std::span<const std::byte> in) const;
    Result<std::uint64_t> len() const;
    Result<void> set_len(std::uint64_t length) const;
    Result<std::vector<std::string>> verify() const;
    std::uint64_t data_offset() const noexcept { return data_offset_; }

    BasicFileOnDisk(BasicFileOnDisk&&) noexcept = default;
    BasicFileOnDisk& operator=(BasicFileOnDisk&&) noexcept = default;
    BasicFileOnDisk(const BasicFileOnDisk&) = delete;
    BasicFileOnDisk& operator=(const BasicFileOnDisk&) = delete;
    ~BasicFileOnDisk() = default;

private:
    // The open descriptor; the destructor releases its lock and closes it.
    struct State {
        State() = default;
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        int fd() const noexcept { return descriptor.fd; }
        // A child of fork() has closed fd at the fork: no call may use it.
        bool inherited() const noexcept { return descriptor.inherited.load(std::memory_order_relaxed); }

        std::mutex mutex;  // held across each transfer, len and set_len
        // fd is set once, by open_registered, and fixed from then on;
        // transfers on it hold mutex.
        file_on_disk_detail::OpenDescriptor descriptor;
    };

    BasicFileOnDisk(std::unique_ptr<State> state, std::uint64_t data_offset)
        : state_(std::move(state)), data_offset_(data_offset) {}
    State& state() const;
    // Os::open, and on success the registration of the descriptor in `state`
    // (the open outside the registry mutex). -1 with errno set when the open
    // fails.
    static int open_registered(State& state, const char* path, int flags, mode_t mode);

    // Transfer loops on a descriptor; the caller holds the mutex or owns the
    // descriptor alone. read_full stops early only at the end of the file.
    static Result<std::size_t> read_full(int fd, std::uint64_t offset, std::span<std::byte> out);
    static Result<void> write_all(int fd, std::uint64_t offset, std::span<const std::byte> in);

    std::unique_ptr<State> state_;  // null once moved from
    std::uint64_t data_offset_;
};

extern template class BasicFileOnDisk<PosixOs>;
using FileOnDisk = BasicFileOnDisk<PosixOs>;
static_assert(FileLayer<FileOnDisk>);

}  // namespace vadoze
