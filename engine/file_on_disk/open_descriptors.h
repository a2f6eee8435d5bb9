// The container descriptors open in this process, and what a process made by
// fork() does with them.
//
// A child of fork() gets a copy of every descriptor, and with it a share of
// the open file description that holds the container's flock lock, but none
// of the parent's other threads. Its copies are not its own containers: a
// write through one would interleave with the parent's, a close of the
// recorded number would hit whatever file the child has opened under it
// since, and merely keeping one keeps the file open, and the parent's lock
// alive should the parent end without closing. So a child lets go of them
// at the fork itself, before any code of its own runs: a pthread_atfork
// child handler closes every registered descriptor and marks its owner
// inherited. An inherited owner never reads, writes, locks or closes a
// descriptor again.
//
// The registry mutex is taken by every open, close and fork() of the
// process, so no system call is made under it: open() and close() can wait
// in the system for as long as it takes (a FIFO without a writer, a network
// file system that does not answer), and such a wait must hold back nothing
// but its own call. A descriptor is registered just after its open()
// returns and unregistered just before its close(), each in a short
// critical section of its own; its owner takes the lock only after the
// registration and releases it explicitly (flock LOCK_UN) before the
// unregistration. The prepare handler takes the mutex and holds it across
// fork(), so the list a child inherits is never half edited, and every
// number in it is open in the parent on its owner's file all through the
// fork (which copies the descriptor table and the memory at different
// instants while the other threads run on): a number is listed only between
// its open() and its close(), its owner cannot unlist it while the fork
// holds the mutex, and another thread that gets the number back from open()
// after that close() registers it only then. (Listed before its open() returned or after its close(), a number
// could name another file of the parent at the fork, whose copy the child's
// handler would then close.) The mutex is a leaf: nothing else is taken
// while it is held.
//
// What a child inherits from a container, by where its owner was at the fork:
// - registered (open, perhaps locked): the handler closes the child's copy
//   and marks the owner inherited. Until the handler has run, the copy
//   shares the open file description, and with it any lock on it, but the
//   parent's release (LOCK_UN) ends the lock on the description for every
//   copy, so the lock still ends with the parent's close();
// - being opened (open() returned, not yet registered): the child's copy of
//   the new description stays open, unlisted. No lock was taken through it
//   yet; the parent may take one afterwards, on the description the copy
//   shares, and its close() releases that lock explicitly as above;
// - being closed (unregistered, close() not yet made): the child's copy
//   stays open, unlisted, with no lock on the description any more.
// An unlisted copy is never read, written, locked or closed in the child:
// only the object being opened or destroyed knows its number, and only the
// parent thread opening or destroying it can reach that object, a thread
// the child does not have. The child keeps the copy, an open file
// description of the container, until it ends or runs another program
// (the descriptor is close-on-exec); and as the number stays open there,
// no open() of the child's own gets it. The one window left: a parent that
// ends without closing (a kill, a signal, _exit) a container it was opening
// at the fork leaves that container's lock alive through such a copy until
// the child ends or runs another program.
//
// The child's handler makes its close() calls on the child's only thread:
// one that waits in the system holds back nothing but that child's return
// from fork().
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

    int fd = -1;  // set once, before the registration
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
    // Registers d, whose fd open() has just returned.
    void add(OpenDescriptor& d) noexcept;
    // Unregisters d before its fd is closed (and after its lock has been
    // released). An inherited d is in no list any more and is left alone.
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
