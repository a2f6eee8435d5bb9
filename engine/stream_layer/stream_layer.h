// StreamLayer: what the filing layer needs from layer 3, numbered byte
// streams inside a container, and BlockStreamHandle, the handle of one open
// stream.
//
// A stream is named by its StreamId and read or changed only through a
// handle. A handle holds its stream's lock from open to close: shared for a
// Read handle, exclusive for a Write handle. open_stream refuses at once with
// LockConflict when the lock is taken; open_stream_blocking waits for it. Every
// offset is an absolute byte position in the stream: layer 3 keeps no
// position. A stream's new size, root and reservation live in the handle until
// a Write handle is closed, which writes them into the descriptor table; a
// truncation that frees blocks the table's copy still names (the whole
// pyramid, or roots it lowers away) writes its result into the table first.
//
// Thread safety: every operation except the two factories is const and may be
// called from any number of threads at once on one object; handles may be
// used from any thread. Operations through one handle are kept apart by the
// layer: reads run in parallel, a write, reserve or truncate runs alone, and a
// close waits for the operations already running on that handle, after which
// every use of the handle fails with NotFound "invalid stream handle".
// Objects are move-only values owned by the layer above; there is no close
// operation for the layer itself, and destroying it writes nothing (close
// every Write handle first).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/created.h"
#include "kuv/error.h"
#include "kuv/types.h"
#include "stream_layer/l3_header.h"
#include "stream_layer/stream_descriptor.h"

namespace vadoze {

// An open stream: an opaque number drawn from a counter that starts at 0 for
// each created or opened container and never hands a number out twice. A
// copyable value; close_stream consumes one copy, and any copy used after the
// close fails with NotFound "invalid stream handle".
class BlockStreamHandle {
public:
    constexpr explicit BlockStreamHandle(std::uint64_t value) noexcept : value_(value) {}
    constexpr std::uint64_t value() const noexcept { return value_; }
    constexpr bool operator==(const BlockStreamHandle&) const noexcept = default;

private:
    std::uint64_t value_;
};

// The password of create and open: absent means no password; an empty span is
// a password like any other (it makes an encrypted container).
using Password = std::optional<std::span<const std::byte>>;

// Every operation returns its result or a KuvError.
//
//   create(path, block_size_shift, compressed_block_size_shift, admin_slot_sizes, password)
//       admin_slot_sizes are the caller's slots: layer 3 puts its own header
//       slot in front, so the caller's first slot becomes admin slot 1. The
//       Created result tells whether the call made the file: a refusal of
//       layer 3's own comes before the block layer's create, whose answer
//       passes through; a failure after it leaves the file made.
//   open(path, mode, password)
//   create_stream(compressed) -> the new stream's id
//   delete_stream(id)          frees the stream's blocks. While a handle holds
//                              the stream (or an open is taking its lock) it
//                              refuses with LockConflict, and that refusal
//                              changes nothing: the stream stays as it was.
//                              No other failure of delete_stream is a
//                              LockConflict.
//   open_stream(id, mode)      refuses a taken stream lock with LockConflict
//   open_stream_blocking(id, mode)  waits for the stream lock
//   close_stream(handle)       a Write handle writes its descriptor back
//   read(handle, offset, buf) -> count (short at the end of the stream)
//   write(handle, offset, data) -> count; reserve(handle, n); truncate(handle, n)
//       need a Write handle (LockConflict "stream is not opened for writing")
//   stream_length / stream_reserved / is_stream_compressed(handle)
//       the handle's working descriptor, no I/O
//   verify(claimed ids) -> problem texts, layer 3's first, then the layers below
//   read_admin_slot / write_admin_slot / is_encrypted / block_size_shift
//       forward to layer 2 (slot indexes as layer 2 numbers them: 0 is layer 3's)
//   compressed_block_size_shift   the container's cblock shift, 0 = not configured
//   container_size            the bytes of all blocks of the container (layer 2's
//                             block count times the block size); no lock, no I/O
template <class S>
concept StreamLayer = std::move_constructible<S> &&
    requires(const S& s, std::string_view path, std::uint8_t shift, std::deque<std::uint16_t> slot_sizes,
             Password password, OpenMode mode, StreamId id, bool compressed, const BlockStreamHandle& handle,
             BlockStreamHandle owned_handle, std::uint64_t n, std::span<std::byte> out,
             std::span<const std::byte> in, std::span<const StreamId> claimed, std::uint8_t slot) {
        { S::create(path, shift, shift, std::move(slot_sizes), password) } -> std::same_as<Created<S>>;
        { S::open(path, mode, password) } -> std::same_as<Result<S>>;
        { s.create_stream(compressed) } -> std::same_as<Result<StreamId>>;
        { s.delete_stream(id) } -> std::same_as<Result<void>>;
        { s.open_stream(id, mode) } -> std::same_as<Result<BlockStreamHandle>>;
        { s.open_stream_blocking(id, mode) } -> std::same_as<Result<BlockStreamHandle>>;
        { s.close_stream(owned_handle) } -> std::same_as<Result<void>>;
        { s.read(handle, n, out) } -> std::same_as<Result<std::size_t>>;
        { s.write(handle, n, in) } -> std::same_as<Result<std::size_t>>;
        { s.reserve(handle, n) } -> std::same_as<Result<void>>;
        { s.truncate(handle, n) } -> std::same_as<Result<void>>;
        { s.stream_length(handle) } -> std::same_as<Result<std::uint64_t>>;
        { s.stream_reserved(handle) } -> std::same_as<Result<std::uint64_t>>;
        { s.is_stream_compressed(handle) } -> std::same_as<Result<bool>>;
        { s.verify(claimed) } -> std::same_as<Result<std::vector<std::string>>>;
        { s.read_admin_slot(slot) } -> std::same_as<Result<std::vector<std::byte>>>;
        { s.write_admin_slot(slot, in) } -> std::same_as<Result<void>>;
        { s.is_encrypted() } noexcept -> std::same_as<bool>;
        { s.block_size_shift() } noexcept -> std::same_as<std::uint8_t>;
        { s.compressed_block_size_shift() } noexcept -> std::same_as<std::uint8_t>;
        { s.container_size() } -> std::same_as<std::uint64_t>;
    };

}  // namespace vadoze

template <>
struct std::hash<vadoze::BlockStreamHandle> {
    std::size_t operator()(const vadoze::BlockStreamHandle& h) const noexcept {
        return std::hash<std::uint64_t>{}(h.value());
    }
};
