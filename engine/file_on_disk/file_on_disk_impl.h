// Member definitions of BasicFileOnDisk<Os>. Included by file_on_disk.cpp,
// which instantiates the production FileOnDisk, and by tests that instantiate
// it over a scripted OS-call policy. Other code includes file_on_disk.h.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "file_layer/l1_format.h"
#include "file_on_disk/file_on_disk.h"
#include "file_on_disk/host_path.h"
#include "kuv/format.h"

namespace vadoze {

namespace file_on_disk_detail {

// The most one read or write call is asked to move.
inline constexpr std::size_t MAX_CALL_BYTES = 2147483647;  // 2^31 - 1

inline std::unexpected<KuvError> system_error(int errnum) { return fail_io(os_error_text(errnum)); }

// An error of a step, with the step's context around its message.
inline std::unexpected<KuvError> in_context(std::string_view context, const KuvError& error) {
    return fail_io(format(context, error.message()));
}

// What every call on an inherited object gives: the child of fork() closed
// the descriptor at the fork, and its number may name another file by now.
inline std::unexpected<KuvError> inherited_error() { return system_error(EBADF); }

}  // namespace file_on_disk_detail

// The lock is released first, explicitly: a child of fork() may hold a copy
// of the descriptor (one forked while this object was being opened keeps
// it, one forked just now has not yet run its handler), and the lock is the
// shared open file description's, so close() alone would leave it alive
// through that copy. Then the unregistration, and close() after it, outside
// the registry mutex, as close() can wait in the system (open_descriptors.h).
template <OsFileCalls Os>
BasicFileOnDisk<Os>::State::~State() {
    if (descriptor.fd < 0 || inherited()) return;  // never opened, or closed at a fork
    while (Os::flock(descriptor.fd, LOCK_UN) != 0 && errno == EINTR) {
    }
    auto& registry = file_on_disk_detail::DescriptorRegistry::get();
    {
        auto held = registry.lock();
        registry.remove(descriptor);
    }
    // Not retried: on Linux the descriptor is gone even when close reports EINTR.
    Os::close(descriptor.fd);
}

template <OsFileCalls Os>
int BasicFileOnDisk<Os>::open_registered(State& state, const char* path, int flags, mode_t mode) {
    auto& registry = file_on_disk_detail::DescriptorRegistry::get();
    // Outside the registry mutex: an open can wait in the system for good.
    const int fd = Os::open(path, flags, mode);
    if (fd < 0) return fd;
    state.descriptor.fd = fd;
    auto held = registry.lock();
    registry.add(state.descriptor);
    return fd;
}

template <OsFileCalls Os>
typename BasicFileOnDisk<Os>::State& BasicFileOnDisk<Os>::state() const {
    if (!state_) panic("FileOnDisk used after it was moved from");
    return *state_;
}

template <OsFileCalls Os>
Result<std::size_t> BasicFileOnDisk<Os>::read_full(int fd, std::uint64_t offset, std::span<std::byte> out) {
    using namespace file_on_disk_detail;
    std::size_t total = 0;
    // A call may move less than asked (Linux stops at 0x7ffff000 bytes, a
    // signal may cut it short), so keep going until the buffer is full or a
    // call reports the end of the file.
    while (total < out.size()) {
        std::size_t want = std::min(out.size() - total, MAX_CALL_BYTES);
        ssize_t n = Os::pread(fd, out.data() + total, want, static_cast<off_t>(offset + total));
        if (n < 0) {
            int e = errno;
            if (e == EINTR) continue;
            return system_error(e);
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

template <OsFileCalls Os>
Result<void> BasicFileOnDisk<Os>::write_all(int fd, std::uint64_t offset, std::span<const std::byte> in) {
    using namespace file_on_disk_detail;
    std::size_t done = 0;
    while (done < in.size()) {
        std::size_t want = std::min(in.size() - done, MAX_CALL_BYTES);
        ssize_t n = Os::pwrite(fd, in.data() + done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            int e = errno;
            if (e == EINTR) continue;
            return system_error(e);
        }
        if (n == 0) return fail_io(std::string(l1::WRITE_ZERO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

template <OsFileCalls Os>
Created<BasicFileOnDisk<Os>> BasicFileOnDisk<Os>::create(std::string_view path, std::uint64_t data_offset) {
    using namespace file_on_disk_detail;
    // Made before the descriptor, which it then owns from its open on.
    auto state = std::make_unique<State>();
    // Up to the exclusive open nothing is created: whatever is at the path
    // after one of these failures is not this call's.
    Result<int> opened = [&]() -> Result<int> {
        // Both refusals come before anything touches the disk.
        KUV_TRY(std::string c_path, host_c_path(path, l1::CREATE_FAILED));
        KUV_TRY_VOID(l1::check_data_offset(data_offset));

        struct stat st;
        if (Os::stat_path(c_path.c_str(), &st) == 0) return fail(KuvError::Kind::AlreadyExists, std::string(path));

        int fd = open_registered(*state, c_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return fail_io(format(l1::CREATE_FAILED, os_error_text(errno)));
        return fd;
    }();
    if (!opened) return CreateFailure::before_file(std::move(opened).error());
    const int fd = *opened;
    // From here on the descriptor closes (with `state`) on every return; the file stays.

    return after_file_made([&]() -> Result<BasicFileOnDisk> {
        if (Os::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail_io(format(l1::LOCKED, os_error_text(errno)));

        auto header = l1::encode_header(data_offset);
        if (auto written = write_all(fd, 0, header); !written) {
            return in_context(l1::HEADER_WRITE_FAILED, written.error());
        }
        return BasicFileOnDisk(std::move(state), data_offset);
    }());
}

template <OsFileCalls Os>
Result<BasicFileOnDisk<Os>> BasicFileOnDisk<Os>::open(std::string_view path, OpenMode mode) {
    using namespace file_on_disk_detail;
    KUV_TRY(std::string c_path, host_c_path(path, l1::OPEN_FAILED));
    bool write = mode == OpenMode::Write;

    auto state = std::make_unique<State>();
    int fd = open_registered(*state, c_path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) return fail_io(format(l1::OPEN_FAILED, os_error_text(errno)));
    // Every failure below closes the descriptor (with `state`), which drops a lock taken.

    if (Os::flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        int e = errno;
        if (write) return fail_io(format(l1::LOCKED, os_error_text(e)));
        return fail_io(format(l1::LOCKED, e == EWOULDBLOCK ? l1::READ_LOCK_WOULD_BLOCK : l1::READ_LOCK_FAILED));
    }

    std::array<std::byte, L1_HEADER_SIZE> header{};
    auto got = read_full(fd, 0, header);
    if (!got) return in_context(l1::HEADER_READ_FAILED, got.error());
    if (*got < header.size()) return fail_io(format(l1::HEADER_READ_FAILED, l1::FILL_FAILED));
    KUV_TRY(std::uint64_t data_offset, l1::decode_header(header));
    return BasicFileOnDisk(std::move(state), data_offset);
}

template <OsFileCalls Os>
Result<std::size_t> BasicFileOnDisk<Os>::read(std::uint64_t offset, std::span<std::byte> out) const {
    State& s = state();
    if (s.inherited()) return file_on_disk_detail::inherited_error();
    if (offset >= l1::MAX_POSITION || out.size() >= l1::MAX_POSITION) {
        return file_on_disk_detail::system_error(EINVAL);
    }
    if (out.empty()) return std::size_t{0};
    std::lock_guard lock(s.mutex);
    return read_full(s.fd(), offset, out);
}

template <OsFileCalls Os>
Result<void> BasicFileOnDisk<Os>::write(std::uint64_t offset, std::span<const std::byte> in) const {
    State& s = state();
    if (s.inherited()) return file_on_disk_detail::inherited_error();
    if (offset >= l1::MAX_POSITION || in.size() >= l1::MAX_POSITION) {
        return file_on_disk_detail::system_error(EINVAL);
    }
    // Nothing to write: no system call, so nothing can report zero bytes.
    if (in.empty()) return {};
    std::lock_guard lock(s.mutex);
    return write_all(s.fd(), offset, in);
}

template <OsFileCalls Os>
Result<std::uint64_t> BasicFileOnDisk<Os>::len() const {
    State& s = state();
    if (s.inherited()) return file_on_disk_detail::inherited_error();
    std::lock_guard lock(s.mutex);
    struct stat st;
    if (Os::fstat(s.fd(), &st) != 0) return file_on_disk_detail::system_error(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

template <OsFileCalls Os>
Result<void> BasicFileOnDisk<Os>::set_len(std::uint64_t length) const {
    State& s = state();
    if (s.inherited()) return file_on_disk_detail::inherited_error();
    if (length >= l1::MAX_POSITION) return file_on_disk_detail::system_error(EINVAL);
    std::lock_guard lock(s.mutex);
    while (Os::ftruncate(s.fd(), static_cast<off_t>(length)) != 0) {
        int e = errno;
        if (e != EINTR) return file_on_disk_detail::system_error(e);
    }
    return {};
}

template <OsFileCalls Os>
Result<std::vector<std::string>> BasicFileOnDisk<Os>::verify() const {
    // Two separate steps under the mutex; all four checks always run.
    KUV_TRY(std::uint64_t length, len());
    std::array<std::byte, L1_HEADER_SIZE> header{};  // a short file leaves zeros
    KUV_TRY_VOID(read(0, header));
    return l1::header_problems(length, header, data_offset_);
}

}  // namespace vadoze
