// NamespaceLock: the readers-writer lock over the directory tree of one Kuv
// object, writer-preferring.
//
// The path operations that only add entries or read the tree take it shared;
// those that remove or move entries take it exclusive, so that no removal or
// move overlaps another path operation. A writer that waits keeps new readers
// out until it has had its turn, so steady shared traffic cannot starve it
// (glibc's default rwlock prefers readers).
//
// Not re-entrant: a thread that holds it in either mode must not ask for it
// again, in any mode. Meets the standard SharedLockable requirements, so
// std::unique_lock and std::shared_lock work with it.
//
// Thread safety: every member is safe from any thread. The internal mutex is
// held only to update the counters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vadoze {

class NamespaceLock {
public:
    NamespaceLock() = default;
    NamespaceLock(const NamespaceLock&) = delete;
    NamespaceLock& operator=(const NamespaceLock&) = delete;

    void lock() {
        std::unique_lock guard(mutex_);
        ++waiting_writers_;
        writer_turn_.wait(guard, [&] { return !writer_ && readers_ == 0; });
        --waiting_writers_;
        writer_ = true;
    }
    void unlock() {
        std::lock_guard guard(mutex_);
        writer_ = false;
        // The next writer goes first; readers are let in when none waits.
        if (waiting_writers_ > 0) {
            writer_turn_.notify_one();
        } else {
            reader_turn_.notify_all();
        }
    }
    void lock_shared() {
        std::unique_lock guard(mutex_);
        ++waiting_readers_;
        reader_turn_.wait(guard, [&] { return !writer_ && waiting_writers_ == 0; });
        --waiting_readers_;
        ++readers_;
    }
    void unlock_shared() {
        std::lock_guard guard(mutex_);
        if (--readers_ == 0 && waiting_writers_ > 0) writer_turn_.notify_one();
    }

    // For tests and diagnostics: how many threads wait in each mode now.
    std::uint32_t waiting_writers() const {
        std::lock_guard guard(mutex_);
        return waiting_writers_;
    }
    std::uint32_t waiting_readers() const {
        std::lock_guard guard(mutex_);
        return waiting_readers_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable writer_turn_;
    std::condition_variable reader_turn_;
    std::uint32_t readers_ = 0;          // guarded by mutex_: shared holders
    std::uint32_t waiting_writers_ = 0;  // guarded by mutex_
    std::uint32_t waiting_readers_ = 0;  // guarded by mutex_
    bool writer_ = false;                // guarded by mutex_: an exclusive holder
};

}  // namespace vadoze
