// FileLayer: what the block layer needs from a file.
//
// Exclusive creation with the 12-byte layer-1 header, opening under a
// non-blocking advisory lock (shared for Read, exclusive for Write), reads and
// writes at absolute byte offsets, the length, a change of length, and a
// header check. Offsets count from the start of the file (the header is part
// of the file).
//
// create(path, data_offset) fails with AlreadyExists (the path as passed) when
// the path names something; its Created result tells whether the call made
// the file: false for a failure up to and including the exclusive creation,
// true after it (a failed lock or header write leaves the file on disk).
//
// Thread safety: every operation except the two factories is const and may be
// called from any number of threads at once on one object. Objects are
// move-only values owned by the layer above.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kuv/created.h"
#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze {

// Layer-1 header: offset 0, 9 bytes magic "kuvkuvkuv"; offset 9, 1 byte
// version (1); offset 10, u16 data_offset (where block 0 starts).
inline constexpr std::string_view L1_MAGIC = "kuvkuvkuv";
inline constexpr std::uint8_t L1_VERSION = 1;
inline constexpr std::size_t L1_HEADER_SIZE = 12;

template <class F>
concept FileLayer = std::move_constructible<F> &&
    requires(const F& f, std::string_view path, std::uint64_t n, OpenMode mode,
             std::span<std::byte> out, std::span<const std::byte> in) {
        { F::create(path, n) } -> std::same_as<Created<F>>;
        { F::open(path, mode) } -> std::same_as<Result<F>>;
        { f.read(n, out) } -> std::same_as<Result<std::size_t>>;
        { f.write(n, in) } -> std::same_as<Result<void>>;
        { f.len() } -> std::same_as<Result<std::uint64_t>>;
        { f.set_len(n) } -> std::same_as<Result<void>>;
        { f.verify() } -> std::same_as<Result<std::vector<std::string>>>;
        { f.data_offset() } noexcept -> std::same_as<std::uint64_t>;
    };

}  // namespace vadoze
