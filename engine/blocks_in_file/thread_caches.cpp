/*
 * Gives each thread its own GuardedCache for each registry it uses. A thread-local list records,
 * for each registry, its id, the cache the registry owns and a weak reference back to the
 * registry. find scans only the calling thread's list. find_or_make hands a new cache to the
 * registry under its mutex, then records it in that list. When a thread ends, its list's
 * destructor returns each cache to the registry that is still alive through drop; a registry
 * already destroyed has freed its caches itself.
 */
#include "blocks_in_file/thread_caches.h"

#include <algorithm>
#include <atomic>

namespace vadoze::blocks_detail {

namespace {

// Starts at 1 and only grows, so no two registries in the process share an id. Relaxed order is
// enough because only uniqueness matters.
std::atomic<std::uint64_t> next_store_id{1};

// The caches the calling thread owns, one per store it used through PerThread.
struct ThreadEntry {
    std::uint64_t id;
    GuardedCache* cache;  // owned by the registry; valid while the store lives
    std::weak_ptr<ThreadCacheRegistry> registry;
};

struct ThreadEntries {
    std::vector<ThreadEntry> entries;

    ThreadEntries() = default;
    ThreadEntries(const ThreadEntries&) = delete;
    ThreadEntries& operator=(const ThreadEntries&) = delete;
    ~ThreadEntries() {
        for (ThreadEntry& e : entries) {
            // The lock fails once the store is gone; its caches were already freed with it, so the
            // entry is skipped.
            if (auto registry = e.registry.lock()) registry->drop(e.cache);
        }
    }
};

ThreadEntries& this_thread_entries() {
    thread_local ThreadEntries entries;
    return entries;
}

}  // namespace

std::shared_ptr<ThreadCacheRegistry> ThreadCacheRegistry::make(std::size_t capacity) {
    return std::make_shared<ThreadCacheRegistry>(Tag{}, next_store_id.fetch_add(1, std::memory_order_relaxed),
                                                 capacity);
}

GuardedCache* ThreadCacheRegistry::find() const {
    for (const ThreadEntry& e : this_thread_entries().entries) {
        if (e.id == id_) return e.cache;
    }
    return nullptr;
}

GuardedCache& ThreadCacheRegistry::find_or_make() {
    if (GuardedCache* cache = find()) return *cache;
    auto& entries = this_thread_entries().entries;
    // Entries of destroyed stores are pruned only here, when a thread makes a new cache.
    std::erase_if(entries, [](const ThreadEntry& e) { return e.registry.expired(); });
    auto owned = std::make_unique<GuardedCache>(capacity_);
    GuardedCache* cache = owned.get();
    // After this reserve, the push_back below cannot reallocate or throw. A throw after the cache
    // joined the registry would leave a cache that no thread's list refers to.
    entries.reserve(entries.size() + 1);
    {
        std::lock_guard lock(mutex_);
        caches_.push_back(std::move(owned));
    }
    entries.push_back(ThreadEntry{id_, cache, weak_from_this()});
    return *cache;
}

std::size_t ThreadCacheRegistry::live() const {
    std::lock_guard lock(mutex_);
    return caches_.size();
}

void ThreadCacheRegistry::drop(const GuardedCache* cache) {
    std::unique_ptr<GuardedCache> doomed;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(caches_.begin(), caches_.end(), [&](const auto& c) { return c.get() == cache; });
        // A cache that is no longer listed is ignored.
        if (it == caches_.end()) return;
        // The cache is moved out and freed when doomed goes out of scope, after the lock is
        // released. Swapping in the last element removes it in constant time without keeping
        // order.
        doomed = std::move(*it);
        *it = std::move(caches_.back());
        caches_.pop_back();
    }
    // freed here, outside the registry mutex
}

}  // namespace vadoze::blocks_detail
