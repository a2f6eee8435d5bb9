// The block caches of one block store: GuardedCache (an LruCache under its own
// mutex) and ThreadCacheRegistry, which gives each thread its own cache of the
// store and lets any thread reach every thread's cache to evict from it.
//
// A store is known by an id drawn from a process-wide counter and never
// reused, not by its address: a new store made where a destroyed one lived
// never finds the old store's caches. The registry owns the caches; each
// thread keeps, in thread-local storage, a list of (store id, cache, weak
// registry reference). A thread's cache ends with the earlier of its thread
// and its store: thread exit removes it from the registry of every store
// still alive, and destroying the store frees every cache it owns. Entries of
// destroyed stores are dropped from a thread's list whenever that thread
// makes a new cache.
//
// Thread safety: the registry is safe from any thread. Only the owning thread
// looks up, fills or clears its cache (find, find_or_make); other threads only
// remove entries, through for_each. Lock order: the registry mutex, then one
// cache's mutex. A cache's owner takes the cache's mutex alone. Both are leaf
// locks: nothing else is taken while either is held, and neither is held
// across a file transfer or a cipher call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "blocks_in_file/lru_cache.h"

namespace vadoze::blocks_detail {

struct GuardedCache {
    explicit GuardedCache(std::size_t capacity) : lru(capacity) {}

    std::mutex mutex;
    LruCache lru;           // guarded by mutex
    LruCache::Image spare;  // guarded by mutex: a buffer for the next miss to read into
};

class ThreadCacheRegistry : public std::enable_shared_from_this<ThreadCacheRegistry> {
    struct Tag {};

public:
    // A registry for a new store, with a fresh id; caches of `capacity` entries.
    static std::shared_ptr<ThreadCacheRegistry> make(std::size_t capacity);
    ThreadCacheRegistry(Tag, std::uint64_t id, std::size_t capacity) : id_(id), capacity_(capacity) {}
    ThreadCacheRegistry(const ThreadCacheRegistry&) = delete;
    ThreadCacheRegistry& operator=(const ThreadCacheRegistry&) = delete;

    std::uint64_t id() const noexcept { return id_; }

    // The calling thread's cache of this store, or null.
    GuardedCache* find() const;
    // The calling thread's cache, made (empty) when it has none.
    GuardedCache& find_or_make();

    // Runs fn on every live thread cache, with the registry mutex held (fn
    // takes the cache's mutex itself).
    template <class Fn>
    void for_each(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        for (const auto& cache : caches_) fn(*cache);
    }

    // Thread caches alive right now.
    std::size_t live() const;

    // Thread exit: frees that thread's cache.
    void drop(const GuardedCache* cache);

private:
    const std::uint64_t id_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<GuardedCache>> caches_;  // guarded by mutex_
};

}  // namespace vadoze::blocks_detail
