#include "file_on_disk/open_descriptors.h"

#include <pthread.h>
#include <unistd.h>

#include <new>
#include <type_traits>

namespace vadoze::file_on_disk_detail {

static_assert(std::is_trivially_destructible_v<std::mutex>);

DescriptorRegistry& DescriptorRegistry::instance() noexcept {
    // Constant-initialised: no guard, and, being trivially destructible, no
    // destructor registered for exit.
    static constinit DescriptorRegistry registry;
    static_assert(std::is_trivially_destructible_v<DescriptorRegistry>);
    return registry;
}

// Installed as the library is loaded, before any code of it can open a
// container on any thread: so no fork can fall between a first registration
// and the handlers' installation.
const bool DescriptorRegistry::handlers_installed_ =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

DescriptorRegistry& DescriptorRegistry::get() {
    // Without the handlers a child would keep its copies: refuse to open.
    if (!handlers_installed_) throw std::bad_alloc();
    return instance();
}

void DescriptorRegistry::add(OpenDescriptor& d) noexcept {
    d.prev = nullptr;
    d.next = head_;
    if (head_ != nullptr) head_->prev = &d;
    head_ = &d;
}

void DescriptorRegistry::remove(OpenDescriptor& d) noexcept {
    if (d.inherited.load(std::memory_order_relaxed)) return;
    if (d.prev != nullptr) {
        d.prev->next = d.next;
    } else {
        head_ = d.next;
    }
    if (d.next != nullptr) d.next->prev = d.prev;
    d.prev = d.next = nullptr;
}

std::size_t DescriptorRegistry::count() {
    std::lock_guard hold(mutex_);
    std::size_t n = 0;
    for (const OpenDescriptor* d = head_; d != nullptr; d = d->next) ++n;
    return n;
}

// The forking thread holds the mutex across fork(), so the child's copy of
// the list is whole and lists only numbers open on their owners' files. No
// other thread holds the mutex for more than a list edit, so this wait is
// short whatever open() or close() another thread is waiting in.
void DescriptorRegistry::before_fork() noexcept { instance().mutex_.lock(); }

void DescriptorRegistry::after_fork_in_parent() noexcept { instance().mutex_.unlock(); }

// Runs in the child before fork() returns there, on its only thread, with
// the mutex still held from before_fork. It only walks the list, closes
// descriptors and stores flags: no allocation and no other lock, so nothing
// a vanished parent thread held can stop it. Each owner stays in memory (the
// child has a copy of it) and sees `inherited` from now on; the list is left
// empty, so the owners' destruction has nothing to unlink.
void DescriptorRegistry::after_fork_in_child() noexcept {
    DescriptorRegistry& registry = instance();
    for (OpenDescriptor* d = registry.head_; d != nullptr;) {
        OpenDescriptor* next = d->next;
        ::close(d->fd);  // not retried: on Linux the descriptor is gone even after EINTR
        d->inherited.store(true, std::memory_order_relaxed);
        d->prev = d->next = nullptr;
        d = next;
    }
    registry.head_ = nullptr;
    registry.mutex_.unlock();
}

}  // namespace vadoze::file_on_disk_detail
