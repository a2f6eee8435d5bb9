// MemStreams: a small in-memory StreamLayer for the filing layer's tests.
//
// Containers live in a process-wide table keyed by path, so a test can create,
// drop and reopen one. Streams are byte vectors; a Write handle works on its
// own copy of the stream (size and reservation) and stores it back when it is
// closed, as layer 3 does with its working descriptor; stream locks are shared
// for Read and exclusive for Write, refused at once by open_stream and waited
// for by open_stream_blocking. A container open for Write may not be opened
// again until its object is destroyed (the advisory lock).
//
// Thread safety: as the StreamLayer concept says; one mutex per container.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kuv/format.h"
#include "stream_layer/stream_layer.h"

namespace vadoze::testing_support {

// Each object is one open of a shared Container, recorded by its mode. Copies of the same
// container seen through different paths of code all meet in the shared_ptr. Destroying the object
// gives back the container-level lock it took at create or open.
class MemStreams {
public:
    static Result<MemStreams> create(std::string_view path, std::uint8_t block_size_shift,
                                     std::uint8_t compressed_block_size_shift, std::deque<std::uint16_t> slot_sizes,
                                     Password password) {
        // The registry mutex is held for the whole create, so two creates on one path cannot both
        // succeed. The path check comes first, so an existing path reports AlreadyExists even with
        // a bad shift.
        std::lock_guard lock(registry_mutex());
        auto& reg = registry();
        if (reg.contains(std::string(path))) return fail(KuvError::Kind::AlreadyExists, std::string(path));
        if (block_size_shift < 9) return fail_io("block size shift below 9");
        auto c = std::make_shared<Container>();
        c->block_size_shift = block_size_shift;
        c->cshift = compressed_block_size_shift;
        // Only whether a password was given is recorded; its value is not kept.
        c->encrypted = password.has_value();
        // A 28-byte slot is put in front, so the caller's slot i becomes index i+1. For example,
        // slot_sizes {9} gives admin sizes {28, 9}.
        slot_sizes.push_front(28);
        for (auto size : slot_sizes) c->admin.emplace_back(size, std::byte{0});
        // The creator holds the write lock, so any open of the path is refused until this object
        // is destroyed.
        c->writer_open = true;
        reg.emplace(std::string(path), c);
        return MemStreams(c, OpenMode::Write);
    }

    static Result<MemStreams> open(std::string_view path, OpenMode mode, Password) {
        std::lock_guard lock(registry_mutex());
        auto it = registry().find(std::string(path));
        if (it == registry().end()) return fail_io("failed to open Kuv file: No such file or directory (os error 2)");
        auto c = it->second;
        std::lock_guard clock(c->mutex);
        // Readers may share the container, but any writer excludes everything and a Write open
        // needs zero readers. Locks are taken in the order registry mutex, then container mutex.
        if (c->writer_open || (mode == OpenMode::Write && c->readers_open > 0)) {
            return fail_io("failed to lock Kuv file: Resource temporarily unavailable (os error 11)");
        }
        if (mode == OpenMode::Write) {
            c->writer_open = true;
        } else {
            ++c->readers_open;
        }
        return MemStreams(c, mode);
    }

    // Forgets every container (between tests).
    static void reset() {
        std::lock_guard lock(registry_mutex());
        // Objects still alive keep their containers through their shared_ptr; the path only
        // becomes free for a new create.
        registry().clear();
    }

    // The moved-from object is left with a null c_, so its destructor returns early and the counts
    // change only once.
    MemStreams(MemStreams&& other) noexcept : c_(std::move(other.c_)), mode_(other.mode_) {}
    MemStreams& operator=(MemStreams&&) = delete;
    ~MemStreams() {
        if (!c_) return;
        std::lock_guard lock(c_->mutex);
        if (mode_ == OpenMode::Write) {
            c_->writer_open = false;
        } else {
            --c_->readers_open;
        }
    }

    Result<StreamId> create_stream(bool compressed) const {
        if (compressed && c_->cshift == 0) return fail_io("compression not configured for this filesystem");
        std::lock_guard lock(c_->mutex);
        // The lowest freed id is reused before appending. With ids 0 to 2 where 1 was deleted, the
        // next create returns 1.
        for (StreamId id = 0; id < c_->streams.size(); ++id) {
            if (!c_->streams[id]) {
                c_->streams[id] = Stream{{}, 0, compressed};
                return id;
            }
        }
        c_->streams.push_back(Stream{{}, 0, compressed});
        return static_cast<StreamId>(c_->streams.size() - 1);
    }

    Result<void> delete_stream(StreamId id) const {
        std::lock_guard lock(c_->mutex);
        // A lock entry exists only while some handle holds the stream, so any open handle blocks
        // deletion.
        if (c_->locks.contains(id)) return fail(KuvError::Kind::LockConflict, format("cannot delete open stream {}", id));
        if (id >= c_->streams.size() || !c_->streams[id]) return fail(KuvError::Kind::NotFound, format("stream {}", id));
        c_->streams[id].reset();
        return {};
    }

    Result<BlockStreamHandle> open_stream(StreamId id, OpenMode mode) const { return open_inner(id, mode, false); }
    Result<BlockStreamHandle> open_stream_blocking(StreamId id, OpenMode mode) const {
        return open_inner(id, mode, true);
    }

    Result<void> close_stream(BlockStreamHandle handle) const {
        std::lock_guard lock(c_->mutex);
        auto it = c_->handles.find(handle.value());
        if (it == c_->handles.end()) return fail(KuvError::Kind::NotFound, "invalid stream handle");
        Handle h = std::move(it->second);
        c_->handles.erase(it);
        // A Write handle's working copy replaces the stored stream only if the stream still
        // exists. The release that follows wakes every blocked opener.
        if (h.mode == OpenMode::Write && c_->streams[h.id]) *c_->streams[h.id] = std::move(h.work);
        release(h.id, h.mode);
        return {};
    }

    Result<std::size_t> read(const BlockStreamHandle& handle, std::uint64_t offset, std::span<std::byte> out) const {
        std::lock_guard lock(c_->mutex);
        KUV_TRY(Stream * s, view(handle, false));
        if (offset >= s->data.size()) return std::size_t{0};
        // Reads are clamped to the stream's end. A 100-byte stream read at offset 90 into 50 bytes
        // returns 10, and an offset at or past the end returns 0.
        const std::size_t n = std::min<std::uint64_t>(out.size(), s->data.size() - offset);
        std::copy_n(s->data.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
        return n;
    }

    Result<std::size_t> write(const BlockStreamHandle& handle, std::uint64_t offset,
                              std::span<const std::byte> in) const {
        std::lock_guard lock(c_->mutex);
        KUV_TRY(Stream * s, view(handle, true));
        // Writing past the end grows the stream, and resize fills any gap with zero bytes.
        if (offset + in.size() > s->data.size()) s->data.resize(offset + in.size());
        std::copy(in.begin(), in.end(), s->data.begin() + static_cast<std::ptrdiff_t>(offset));
        // The reservation only grows, to the size rounded up to whole blocks. With 512-byte
        // blocks, 10000 bytes gives 10240.
        s->reserved = std::max<std::uint64_t>(s->reserved, round_up(s->data.size()));
        return in.size();
    }

    Result<void> reserve(const BlockStreamHandle& handle, std::uint64_t n) const {
        std::lock_guard lock(c_->mutex);
        KUV_TRY(Stream * s, view(handle, true));
        // A reservation below the current size is refused; otherwise it is rounded up and never
        // lowers an existing larger reservation.
        if (n < s->data.size()) {
            return fail_io(format("cannot reserve {} bytes: stream size is already {}", n, s->data.size()));
        }
        s->reserved = std::max<std::uint64_t>(s->reserved, round_up(n));
        return {};
    }

    Result<void> truncate(const BlockStreamHandle& handle, std::uint64_t n) const {
        std::lock_guard lock(c_->mutex);
        KUV_TRY(Stream * s, view(handle, true));
        // Only shrinking has an effect; n at or above the size leaves both size and reservation
        // unchanged.
        if (n >= s->data.size()) return {};
        s->data.resize(n);
        // Shrinking resets the reservation to the rounded new size, dropping any larger earlier
        // reservation.
        s->reserved = round_up(n);
        return {};
    }

    Result<std::uint64_t> stream_length(const BlockStreamHandle& handle) const {
        std::lock_guard lock(c_->mutex);
        // A Write handle sees its own working copy, and a Read handle sees the stored stream.
        KUV_TRY(Stream * s, view(handle, false));
        return s->data.size();
    }
    Result<std::uint64_t> stream_reserved(const BlockStreamHandle& handle) const {
        std::lock_guard lock(c_->mutex);
        KUV_TRY(Stream * s, view(handle, false));
        return s->reserved;
    }
    Result<bool> is_stream_compressed(const BlockStreamHandle& handle) const {
        std::lock_guard lock(c_->mutex);
        KUV_TRY(Stream * s, view(handle, false));
        return s->compressed;
    }

    // Verification always succeeds with no problems reported, whatever ids are given.
    Result<std::vector<std::string>> verify(std::span<const StreamId>) const { return std::vector<std::string>{}; }

    Result<std::vector<std::byte>> read_admin_slot(std::uint8_t slot) const {
        std::lock_guard lock(c_->mutex);
        if (slot >= c_->admin.size()) return fail_io(format("admin slot {} out of range", slot));
        return c_->admin[slot];
    }
    Result<void> write_admin_slot(std::uint8_t slot, std::span<const std::byte> in) const {
        std::lock_guard lock(c_->mutex);
        if (slot >= c_->admin.size()) return fail_io(format("admin slot {} out of range", slot));
        // Writes must match the slot's fixed size exactly; slots never change size after create.
        if (in.size() != c_->admin[slot].size()) return fail_io("admin slot size mismatch");
        c_->admin[slot].assign(in.begin(), in.end());
        return {};
    }

    bool is_encrypted() const noexcept { return c_->encrypted; }
    std::uint8_t block_size_shift() const noexcept { return c_->block_size_shift; }
    std::uint8_t compressed_block_size_shift() const noexcept { return c_->cshift; }
    // Block 0 and the stored streams' reservations, in whole blocks.
    std::uint64_t container_size() const {
        std::lock_guard lock(c_->mutex);
        // The size counts one block for block 0, plus each live stream's larger of size and
        // reservation in whole blocks. Working copies of open Write handles are not counted. With
        // 4096-byte blocks and one stream of 5000 bytes reserved to 8192, the result is 4096 +
        // 8192 = 12288.
        std::uint64_t bytes = round_up(1);
        for (const auto& s : c_->streams) {
            if (s) bytes += round_up(std::max<std::uint64_t>(s->data.size(), s->reserved));
        }
        return bytes;
    }

    // Direct access for tests: the stored bytes of a stream (as of the last
    // close of a Write handle).
    std::vector<std::byte> stored(StreamId id) const {
        std::lock_guard lock(c_->mutex);
        // at throws for an id past the table, and value throws bad_optional_access for a deleted
        // stream.
        return c_->streams.at(id).value().data;
    }

private:
    struct Stream {
        std::vector<std::byte> data;
        std::uint64_t reserved = 0;
        bool compressed = false;
    };
    // An entry is erased once it has no readers and no writer, so its presence means the stream is
    // held.
    struct Lock {
        std::uint32_t readers = 0;
        bool exclusive = false;
    };
    struct Handle {
        StreamId id;
        OpenMode mode;
        Stream work;  // Write handles: the working copy, stored back at close
    };
    // Every field is guarded by mutex, and released is notified on every lock release.
    struct Container {
        std::mutex mutex;
        std::condition_variable released;
        std::vector<std::optional<Stream>> streams;
        std::vector<std::vector<std::byte>> admin;
        std::map<StreamId, Lock> locks;
        std::unordered_map<std::uint64_t, Handle> handles;
        // Handle numbers only increase, so a closed handle's number is never given out again
        // within a container.
        std::uint64_t next_handle = 0;
        // A cshift of 0 marks compression as unconfigured, which create_stream refuses.
        std::uint8_t block_size_shift = 12, cshift = 0;
        bool encrypted = false;
        bool writer_open = false;
        int readers_open = 0;
    };

    MemStreams(std::shared_ptr<Container> c, OpenMode mode) : c_(std::move(c)), mode_(mode) {}

    static std::mutex& registry_mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<std::string, std::shared_ptr<Container>>& registry() {
        static std::map<std::string, std::shared_ptr<Container>> r;
        return r;
    }

    std::uint64_t round_up(std::uint64_t n) const {
        const std::uint64_t unit = std::uint64_t{1} << c_->block_size_shift;
        // Rounds n up to a multiple of 2^block_size_shift. With shift 9, 20000 becomes 20480, and
        // 0 stays 0.
        return (n + unit - 1) / unit * unit;
    }

    Result<BlockStreamHandle> open_inner(StreamId id, OpenMode mode, bool blocking) const {
        // The Streams stream is refused before taking the mutex, whatever the mode.
        if (id == STREAMS_STREAM_ID) return fail(KuvError::Kind::InvalidPath, "cannot open Streams stream directly");
        std::unique_lock lock(c_->mutex);
        auto compatible = [&] {
            auto it = c_->locks.find(id);
            if (it == c_->locks.end()) return true;
            // Read is compatible unless a writer holds the stream, while Write needs no holder at
            // all, so readers and a writer never overlap.
            return mode == OpenMode::Read ? !it->second.exclusive : (!it->second.exclusive && it->second.readers == 0);
        };
        if (!compatible()) {
            if (!blocking) return fail(KuvError::Kind::LockConflict, format("lock conflict on stream {}", id));
            // The wait rechecks compatible on each wakeup. Existence is checked only after the
            // wait, so a stream deleted while a caller waited yields NotFound.
            c_->released.wait(lock, compatible);
        }
        if (id >= c_->streams.size() || !c_->streams[id]) return fail(KuvError::Kind::NotFound, format("stream {}", id));
        auto& l = c_->locks[id];
        if (mode == OpenMode::Write) {
            l.exclusive = true;
        } else {
            ++l.readers;
        }
        const std::uint64_t number = c_->next_handle++;
        // A Write handle copies the stored stream at open, so its writes stay invisible to later
        // readers until close stores the copy back.
        c_->handles.emplace(number, Handle{id, mode, mode == OpenMode::Write ? *c_->streams[id] : Stream{}});
        return BlockStreamHandle(number);
    }

    void release(StreamId id, OpenMode mode) const {
        auto it = c_->locks.find(id);
        // A missing entry returns without notifying, since no lock was held to release.
        if (it == c_->locks.end()) return;
        if (mode == OpenMode::Write) {
            it->second.exclusive = false;
        } else if (it->second.readers > 0) {
            --it->second.readers;
        }
        if (!it->second.exclusive && it->second.readers == 0) c_->locks.erase(it);
        c_->released.notify_all();
    }

    // The stream a handle works on: its working copy for Write, the stored
    // stream for Read. Called with the container mutex held.
    Result<Stream*> view(const BlockStreamHandle& handle, bool for_write) const {
        auto it = c_->handles.find(handle.value());
        if (it == c_->handles.end()) return fail(KuvError::Kind::NotFound, "invalid stream handle");
        if (it->second.mode == OpenMode::Write) return &it->second.work;
        if (for_write) return fail(KuvError::Kind::LockConflict, "stream is not opened for writing");
        // A Read handle points straight at the stored stream, so it sees what the last Write close
        // stored.
        return &*c_->streams[it->second.id];
    }

    std::shared_ptr<Container> c_;
    OpenMode mode_;
};

// The in-memory layer is checked against the StreamLayer concept at compile time, so a missing or
// mistyped member fails the build.
static_assert(StreamLayer<MemStreams>);

}  // namespace vadoze::testing_support
