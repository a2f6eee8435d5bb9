// PosixOs: the operating-system calls FileOnDisk makes, as one policy type.
//
// BasicFileOnDisk<Os> calls the file system only through these static
// functions, which follow the POSIX convention (-1 or a negative count with
// errno set). Production uses PosixOs, which forwards to the C library; a
// test substitutes a type of its own with the same functions to deliver
// EINTR, short counts or zero-byte writes on cue (see OsFileCalls).
// Stateless: safe from any thread.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <concepts>
#include <cstddef>

namespace vadoze {

template <class Os>
concept OsFileCalls = requires(const char* path, int fd, int flags, mode_t mode, struct stat* st, void* buf,
                               const void* cbuf, std::size_t n, off_t off) {
    { Os::stat_path(path, st) } -> std::same_as<int>;
    { Os::open(path, flags, mode) } -> std::same_as<int>;
    { Os::close(fd) } -> std::same_as<int>;
    { Os::flock(fd, flags) } -> std::same_as<int>;
    { Os::pread(fd, buf, n, off) } -> std::same_as<ssize_t>;
    { Os::pwrite(fd, cbuf, n, off) } -> std::same_as<ssize_t>;
    { Os::fstat(fd, st) } -> std::same_as<int>;
    { Os::ftruncate(fd, off) } -> std::same_as<int>;
};

struct PosixOs {
    // Status of the object a path names, following symbolic links.
    static int stat_path(const char* path, struct stat* st) { return ::stat(path, st); }
    static int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
    static int close(int fd) { return ::close(fd); }
    static int flock(int fd, int operation) { return ::flock(fd, operation); }
    static ssize_t pread(int fd, void* buf, std::size_t n, off_t off) { return ::pread(fd, buf, n, off); }
    static ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t off) { return ::pwrite(fd, buf, n, off); }
    static int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
    static int ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
};

static_assert(OsFileCalls<PosixOs>);

}  // namespace vadoze
