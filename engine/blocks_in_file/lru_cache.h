// LruCache: a least-recently-used map from a block number to a block image,
// with a fixed capacity.
//
// Entries live in a node array threaded on an intrusive doubly linked list
// (most recently used at the front) and are found through a hash map, so
// every operation is O(1) on average: get (makes the entry the most recently
// used), peek (leaves recency alone), put (insert or replace; a full cache
// first drops its least recently used entry), remove and clear. Buffers are
// recycled: put hands the caller back the buffer of the entry it displaced,
// or one left by an earlier removal, so a steady stream of misses allocates
// nothing.
//
// Thread safety: none. Each cache is guarded by its owner's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kuv/types.h"

namespace vadoze {

class LruCache {
public:
    using Image = std::vector<std::byte>;

    // capacity ≥ 1.
    explicit LruCache(std::size_t capacity);
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    bool contains(BlockNum key) const { return map_.contains(key); }

    // The entry's image, made the most recently used; null when absent.
    Image* get(BlockNum key);
    // The entry's image, recency untouched; null when absent.
    const Image* peek(BlockNum key) const;

    // Inserts `image` under key, or replaces the entry's image; the entry
    // becomes the most recently used. On return `image` holds a spare buffer
    // (the displaced image, a removed entry's buffer, or nothing) whose bytes
    // are stale.
    void put(BlockNum key, Image& image);

    // Removes the entry; false when there was none. Its buffer is kept for
    // reuse by a later put.
    bool remove(BlockNum key);
    // Removes every entry whose key satisfies pred.
    template <class Pred>
    void remove_if(Pred pred) {
        for (std::uint32_t i = head_; i != NIL;) {
            const std::uint32_t next = nodes_[i].next;
            if (pred(nodes_[i].key)) remove(nodes_[i].key);
            i = next;
        }
    }
    // Removes every entry and releases the buffers.
    void clear() noexcept;

    // Keys from most to least recently used (for tests).
    std::vector<BlockNum> keys_by_recency() const;

private:
    static constexpr std::uint32_t NIL = 0xFFFFFFFFu;
    struct Node {
        BlockNum key = 0;
        std::uint32_t prev = NIL;
        std::uint32_t next = NIL;
        Image image;
    };

    void unlink(std::uint32_t i) noexcept;
    void push_front(std::uint32_t i) noexcept;

    std::size_t capacity_;
    std::vector<Node> nodes_;                         // live and free nodes
    std::unordered_map<BlockNum, std::uint32_t> map_;  // key -> index into nodes_
    std::uint32_t head_ = NIL;                        // most recently used
    std::uint32_t tail_ = NIL;                        // least recently used
    std::uint32_t free_ = NIL;                        // free nodes, chained by next
};

}  // namespace vadoze
