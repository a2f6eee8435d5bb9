/*
 * Implements the cache with uint32 indices into nodes_ rather than pointers, so growing the vector
 * never breaks a link. unlink and push_front keep head_, tail_ and every live node's prev and next
 * consistent. Removed nodes stay in nodes_ with their buffers, chained from free_ through next.
 * put takes a node from that chain before growing nodes_, and evicts the tail only when neither is
 * possible.
 */
#include "blocks_in_file/lru_cache.h"

#include <utility>

#include "kuv/error.h"

namespace vadoze {

LruCache::LruCache(std::size_t capacity) : capacity_(capacity) {
    // NIL marks an absent link, so every index must stay below it; a capacity of NIL or more could
    // hand out NIL as a real index.
    if (capacity == 0 || capacity >= NIL) panic("LruCache: capacity out of range");
    map_.reserve(capacity);
}

void LruCache::unlink(std::uint32_t i) noexcept {
    Node& n = nodes_[i];
    if (n.prev != NIL) {
        nodes_[n.prev].next = n.next;
    } else {
        head_ = n.next;
    }
    if (n.next != NIL) {
        nodes_[n.next].prev = n.prev;
    } else {
        tail_ = n.prev;
    }
    // The node is left detached, so remove can reuse next as its free-chain link.
    n.prev = n.next = NIL;
}

void LruCache::push_front(std::uint32_t i) noexcept {
    Node& n = nodes_[i];
    n.prev = NIL;
    n.next = head_;
    if (head_ != NIL) nodes_[head_].prev = i;
    head_ = i;
    if (tail_ == NIL) tail_ = i;
}

LruCache::Image* LruCache::get(BlockNum key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    const std::uint32_t i = it->second;
    if (head_ != i) {
        unlink(i);
        push_front(i);
    }
    return &nodes_[i].image;
}

const LruCache::Image* LruCache::peek(BlockNum key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &nodes_[it->second].image;
}

void LruCache::put(BlockNum key, Image& image) {
    if (auto it = map_.find(key); it != map_.end()) {
        const std::uint32_t i = it->second;
        // The swap hands the caller the old image as its spare buffer without copying.
        std::swap(nodes_[i].image, image);
        if (head_ != i) {
            unlink(i);
            push_front(i);
        }
        return;
    }
    std::uint32_t i;
    if (free_ != NIL) {
        i = free_;
        // A reused node still holds the removed entry's buffer, which the swap below passes back
        // to the caller.
        free_ = nodes_[i].next;
        map_.emplace(key, i);
    } else if (nodes_.size() < capacity_) {
        i = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        map_.emplace(key, i);
    } else {
        // Full: the least recently used entry gives up its node (and its map
        // node, so nothing is allocated).
        i = tail_;
        unlink(i);
        auto handle = map_.extract(nodes_[i].key);
        handle.key() = key;
        handle.mapped() = i;
        map_.insert(std::move(handle));
    }
    Node& n = nodes_[i];
    n.key = key;
    std::swap(n.image, image);
    push_front(i);
}

bool LruCache::remove(BlockNum key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    const std::uint32_t i = it->second;
    map_.erase(it);
    unlink(i);
    nodes_[i].next = free_;
    free_ = i;
    return true;
}

void LruCache::clear() noexcept {
    map_.clear();
    // Dropping nodes_ also frees the nodes on the free chain, so free_ must be reset along with
    // head_ and tail_.
    nodes_.clear();
    head_ = tail_ = free_ = NIL;
}

std::vector<BlockNum> LruCache::keys_by_recency() const {
    std::vector<BlockNum> keys;
    keys.reserve(map_.size());
    for (std::uint32_t i = head_; i != NIL; i = nodes_[i].next) keys.push_back(nodes_[i].key);
    return keys;
}

}  // namespace vadoze
