// Scratch memory of the directory lookups and edits through a handle, kept by
// the filing object from one edit to the next.
//
// An edit of a directory of n entries reads and rewrites its 8n-byte name
// table. Allocating (and zero-filling) fresh buffers of that size for every
// edit lets the allocator hand the memory back to the system and fault it in
// again each time, which costs several times the edit's own bytes; so the
// edits borrow their buffers from a ScratchPool instead, and no byte of them
// is initialised before it is overwritten.
//
// Memory kept: at most SPARES buffers. A buffer of at most KEEP_ALWAYS bytes
// stays until the object goes; a larger one is freed once IDLE_RETURNS
// buffers have come back without it being used, and is not lent to a need
// more than four times smaller. So after a huge directory shrinks (or its
// edits stop) its buffers go within IDLE_RETURNS edits of other directories,
// and the object keeps about SPARES * KEEP_ALWAYS bytes at most besides the
// buffers of its recent edits. Each return also names the most a spare may
// hold (the owner's bound for what its edits can need): a larger buffer,
// the one given back or a spare, is freed at that return, not kept.
//
// Thread safety: take and give may run on any threads at once (one mutex,
// held only for the choice of a spare and its return, never while the
// caller waits for anything else; memory is freed after it is let go). A
// buffer taken is its taker's alone until given back, so edits of different
// directories on many threads never share one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>

namespace vadoze {

// Bytes whose contents are never initialised nor kept: get(n) hands out n
// bytes of whatever the buffer held, and growing it drops the old bytes
// rather than copying them.
class ScratchBytes {
public:
    ScratchBytes() noexcept = default;
    // A buffer moved from is empty.
    ScratchBytes(ScratchBytes&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          capacity_(std::exchange(other.capacity_, 0)),
          last_returned_(other.last_returned_) {}
    ScratchBytes& operator=(ScratchBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = std::move(other.bytes_);
            capacity_ = std::exchange(other.capacity_, 0);
            last_returned_ = other.last_returned_;
        }
        return *this;
    }

    // The first n bytes, contents unspecified; the buffer grows to n plus
    // half again when it holds fewer, so a need that creeps up by a few
    // bytes per edit reallocates rarely. Throws std::bad_alloc.
    std::span<std::byte> get(std::size_t n) {
        if (n > capacity_) {
            const std::size_t want =
                n <= std::numeric_limits<std::size_t>::max() / 3 * 2 ? n + n / 2 : n;
            bytes_.reset();  // the old bytes go before the new ones come
            capacity_ = 0;
            bytes_.reset(new std::byte[want]);  // default-initialised: not zeroed
            capacity_ = want;
        }
        return {bytes_.get(), n};
    }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    friend class ScratchPool;
    std::unique_ptr<std::byte[]> bytes_;
    std::size_t capacity_ = 0;
    std::uint64_t last_returned_ = 0;  // the pool's return count when it last came back
};

class ScratchPool {
public:
    static constexpr std::size_t SPARES = 16;
    static constexpr std::size_t KEEP_ALWAYS = 256 * 1024;
    static constexpr std::uint64_t IDLE_RETURNS = 64;

    ScratchPool() noexcept = default;
    ScratchPool(const ScratchPool&) = delete;
    ScratchPool& operator=(const ScratchPool&) = delete;

    // A buffer for a need of n bytes: the smallest spare that holds them
    // and is not more than four times too large (one of at most
    // KEEP_ALWAYS bytes always fits a smaller need), else an empty one.
    ScratchBytes take(std::size_t n) noexcept {
        std::lock_guard lock(mutex_);
        std::size_t best = count_;
        for (std::size_t i = 0; i < count_; ++i) {
            const std::size_t cap = spares_[i].capacity_;
            if (cap < n || (cap > KEEP_ALWAYS && cap / 4 > n)) continue;
            if (best == count_ || cap < spares_[best].capacity_) best = i;
        }
        if (best == count_) return ScratchBytes{};
        ScratchBytes out = std::move(spares_[best]);
        spares_[best] = std::move(spares_[--count_]);
        return out;
    }

    // Takes a buffer back; frees the large spares that IDLE_RETURNS returns
    // of other buffers have passed since their own, every buffer (this one
    // included) of more than max(KEEP_ALWAYS, keep_at_most) bytes, and the
    // least recently returned spare when all SPARES places are full.
    void give(ScratchBytes bytes, std::size_t keep_at_most = std::numeric_limits<std::size_t>::max()) noexcept {
        std::array<std::unique_ptr<std::byte[]>, SPARES + 1> freed;  // freed after the lock
        std::size_t n_freed = 0;
        const std::size_t limit = keep_at_most > KEEP_ALWAYS ? keep_at_most : KEEP_ALWAYS;
        std::lock_guard lock(mutex_);
        bytes.last_returned_ = ++returns_;
        if (bytes.capacity_ > largest_given_) largest_given_ = bytes.capacity_;
        for (std::size_t i = 0; i < count_;) {
            ScratchBytes& s = spares_[i];
            if (s.capacity_ > limit || (s.capacity_ > KEEP_ALWAYS && returns_ - s.last_returned_ >= IDLE_RETURNS)) {
                freed[n_freed++] = std::move(s.bytes_);
                s.capacity_ = 0;
                s = std::move(spares_[--count_]);
            } else {
                ++i;
            }
        }
        if (bytes.capacity_ > limit) {
            freed[n_freed++] = std::move(bytes.bytes_);
        } else if (count_ == SPARES) {
            std::size_t oldest = 0;
            for (std::size_t i = 1; i < count_; ++i) {
                if (spares_[i].last_returned_ < spares_[oldest].last_returned_) oldest = i;
            }
            freed[n_freed++] = std::move(spares_[oldest].bytes_);
            spares_[oldest] = std::move(bytes);  // its old bytes were moved to `freed`
        } else {
            spares_[count_++] = std::move(bytes);
        }
    }

    // The bytes the spares hold (not counting buffers taken), for tests.
    std::size_t retained_bytes() const {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (std::size_t i = 0; i < count_; ++i) total += spares_[i].capacity_;
        return total;
    }
    // The bytes of the largest buffer ever given back, kept or not, for tests.
    std::size_t largest_given() const {
        std::lock_guard lock(mutex_);
        return largest_given_;
    }

private:
    mutable std::mutex mutex_;
    std::array<ScratchBytes, SPARES> spares_;  // [0, count_) guarded by mutex_
    std::size_t count_ = 0;
    std::uint64_t returns_ = 0;
    std::size_t largest_given_ = 0;
};

// One buffer of an edit: taken from the pool at the first get (when the need
// is known), given back when the lease ends with the most a spare may hold.
class ScratchLease {
public:
    explicit ScratchLease(ScratchPool& pool,
                          std::size_t keep_at_most = std::numeric_limits<std::size_t>::max()) noexcept
        : pool_(pool), keep_at_most_(keep_at_most) {}
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() {
        if (taken_) pool_.give(std::move(bytes_), keep_at_most_);
    }

    // As ScratchBytes::get; spans handed out before stay valid while later
    // calls ask for no more bytes than the buffer holds.
    std::span<std::byte> get(std::size_t n) {
        if (!taken_) {
            bytes_ = pool_.take(n);
            taken_ = true;
        }
        return bytes_.get(n);
    }

private:
    ScratchPool& pool_;
    std::size_t keep_at_most_;
    ScratchBytes bytes_;
    bool taken_ = false;
};

}  // namespace vadoze
