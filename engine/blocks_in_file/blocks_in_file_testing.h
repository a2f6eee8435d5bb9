// BlocksInFileInspector: what tests may see of a BlocksInFile beyond the
// BlockLayer interface: the thread caches and the shared cache, the block
// count and free-list head under the state mutex, and the private cache
// operations. Test code only.
//
// Thread safety: each call takes the lock that guards what it reads, so it
// is safe beside the store's own operations; "the calling thread" means the
// thread that makes the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "blocks_in_file/blocks_in_file.h"

namespace vadoze {

class BlocksInFileInspector {
public:
    template <class S>
    static bool thread_has_cache(const S& s) {
        return s.core_->thread_caches->find() != nullptr;
    }
    template <class S>
    static std::size_t live_thread_caches(const S& s) {
        return s.core_->thread_caches->live();
    }
    // Whether the calling thread's cache holds the block (false without one).
    template <class S>
    static bool thread_cache_holds(const S& s, BlockNum block) {
        auto* cache = s.core_->thread_caches->find();
        if (cache == nullptr) return false;
        std::lock_guard lock(cache->mutex);
        return cache->lru.contains(block);
    }
    // Entries in the calling thread's cache (0 without one).
    template <class S>
    static std::size_t thread_cache_size(const S& s) {
        auto* cache = s.core_->thread_caches->find();
        if (cache == nullptr) return 0;
        std::lock_guard lock(cache->mutex);
        return cache->lru.size();
    }
    template <class S>
    static bool shared_cache_holds(const S& s, BlockNum block) {
        std::lock_guard lock(s.core_->shared_cache.mutex);
        return s.core_->shared_cache.lru.contains(block);
    }
    template <class S>
    static std::size_t shared_cache_size(const S& s) {
        std::lock_guard lock(s.core_->shared_cache.mutex);
        return s.core_->shared_cache.lru.size();
    }
    // How many caches of the store (every thread's and the shared one) hold the block.
    template <class S>
    static std::size_t caches_holding(const S& s, BlockNum block) {
        std::size_t n = shared_cache_holds(s, block) ? 1 : 0;
        s.core_->thread_caches->for_each([&](auto& cache) {
            std::lock_guard lock(cache.mutex);
            if (cache.lru.contains(block)) ++n;
        });
        return n;
    }
    // The cached plaintext image of the block in the calling thread's cache
    // or the shared cache; empty when not cached there.
    template <class S>
    static std::vector<std::byte> cached_image(const S& s, BlockNum block, BlockCacheKind kind) {
        auto* cache = kind == BlockCacheKind::Shared ? &s.core_->shared_cache : s.core_->thread_caches->find();
        if (cache == nullptr) return {};
        std::lock_guard lock(cache->mutex);
        const auto* image = cache->lru.peek(block);
        return image == nullptr ? std::vector<std::byte>{} : *image;
    }
    template <class S>
    static std::size_t cache_capacity(const S& s) {
        return s.cache_capacity_;
    }
    template <class S>
    static std::uint64_t total_blocks(const S& s) {
        std::lock_guard lock(s.core_->state_mutex);
        return s.core_->state.total_blocks;
    }
    template <class S>
    static BlockNum free_list_head(const S& s) {
        std::lock_guard lock(s.core_->state_mutex);
        return s.core_->state.free_list_head;
    }
    template <class S>
    static std::vector<std::byte> block0_image(const S& s) {
        std::lock_guard lock(s.core_->state_mutex);
        return s.core_->state.block0;
    }
    template <class S>
    static std::uint64_t data_offset(const S& s) {
        return s.data_offset_;
    }
    template <class S>
    static void evict_from_all_caches(const S& s, BlockNum block) {
        s.evict_from_all_caches(block);
    }
    template <class S>
    static void cache_put(const S& s, BlockNum block, std::vector<std::byte> image, BlockCacheKind kind) {
        s.cache_put(block, std::move(image), kind);
    }
};

}  // namespace vadoze
