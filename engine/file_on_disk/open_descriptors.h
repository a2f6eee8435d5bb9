// The container descriptors open in this process, and what a process made by
// fork() does with them.
//
// A child of fork() gets a copy of every descriptor, and with it a share of
// the open file description that holds the container's flock lock, but none
// of the parent's other threads. Its copies are not its own containers: a
// write through one would interleave with the parent's, a close of the
// recorded number would hit whatever file the child has opened under it
// since, and merely keeping one keeps the parent's lock alive after the
// parent has closed. So a child lets go of all of them at the fork itself,
// before any code of its own runs: a pthread_atfork child handler closes
// every registered descriptor and marks its owner inherited. An inherited
// owner never reads, writes, locks or closes a descriptor again.
//
// Every descriptor is registered under the registry mutex in the same
// critical section as the open() that made it, and unregistered in the same
// one as the close() that ends it; the prepare handler takes that mutex and
// holds it across fork(). So a fork sees each descriptor either open and
// registered or not open at all, and the list it inherits is never half
// edited. The mutex is a leaf: nothing else is taken while it is held.
//
// The registry is constant-initialised and has no destructor to run, so it
// exists before any code runs and a thread still closing a container while
// the process exits finds it intact.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace vadoze::file_on_disk_detail {

// One descriptor of a container, in the registry while it is open here.
struct OpenDescriptor {
    OpenDescriptor() = default;
    OpenDescriptor(const OpenDescriptor&) = delete;
    OpenDescriptor& operator=(const OpenDescriptor&) = delete;

    int fd = -1;  // set once, at the registration
    // Set in a child of fork(), at the fork: fd has been closed there and
    // may name another file by now.
    std::atomic<bool> inherited{false};
    OpenDescriptor* prev = nullptr;  // guarded by the registry mutex
    OpenDescriptor* next = nullptr;  // guarded by the registry mutex
};

class DescriptorRegistry {
public:
    // The process's registry. Throws std::bad_alloc when the fork handlers
    // could not be installed (pthread_atfork ran out of memory as the library
    // was loaded): then no descriptor may be opened.
    static DescriptorRegistry& get();

    // Registered descriptors right now (takes the mutex itself).
    std::size_t count();

    // Holds the registry mutex; the calls below need it held.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // Registers d, whose fd was just opened.
    void add(OpenDescriptor& d) noexcept;
    // Unregisters d before its fd is closed. An inherited d is in no list
    // any more and is left alone.
    void remove(OpenDescriptor& d) noexcept;

    DescriptorRegistry(const DescriptorRegistry&) = delete;
    DescriptorRegistry& operator=(const DescriptorRegistry&) = delete;
    ~DescriptorRegistry() = default;  // trivial: nothing runs at exit

private:
    constexpr DescriptorRegistry() = default;
    static DescriptorRegistry& instance() noexcept;
    static const bool handlers_installed_;

    static void before_fork() noexcept;
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;

    std::mutex mutex_;
    OpenDescriptor* head_ = nullptr;  // guarded by mutex_
};

}  // namespace vadoze::file_on_disk_detail
