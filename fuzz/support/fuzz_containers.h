// Containers the engine builds in memory, for seeds and for the patched form
// of container inputs: a base image chosen by number with a list of byte
// changes, so that libFuzzer mutates a short patch list instead of a whole
// image and reaches the structures inside it (block 0, the Streams stream,
// index blocks, redirectors, directory streams, trunks).
//
// Encrypted containers are made with the harness salt and master key
// (harness_random_bytes), so their images (container_to_image) can be turned
// back into files by image_to_file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fuzz/support/fuzz_support.h"

namespace vadoze::fuzz {

// Deterministic contents: word-like text (compresses) and noise (does not).
Bytes text_bytes(std::size_t n, unsigned seed);
Bytes noise_bytes(std::size_t n, unsigned seed);

// A bare block store (layer 2 only, slots of 28 and 11 bytes) whose free list
// holds every block after block 0, in several trunks with extents of one and
// of several blocks.
Bytes bare_store(std::uint8_t shift, bool encrypted);

// A filing container: a root directory naming the directory "docs", a plain
// stream of `plain_units` units and a compressed stream of `cblocks` cblocks;
// "docs" names an empty stream; one compressed stream was deleted (a free
// descriptor slot). With `dir_streams`, the two directory streams' bytes.
// A `cshift` of 0 makes a container without compression, as layer 3's create
// makes it (the filing layer's create refuses it): those two streams are
// plain, the first of `cblocks` blocks.
Bytes filing_container(std::uint8_t shift, std::uint8_t cshift, bool encrypted, std::size_t plain_units,
                       std::size_t cblocks, std::vector<Bytes>* dir_streams = nullptr);

// The base images of the patched form, made once per process (plaintext
// images, see container_to_image):
//   0 plain filing container, 512-byte blocks, 1 KiB cblocks, small streams
//   1 the same encrypted
//   2 plain, a plain stream of depth 2 (130 units)
//   3 bare plain store          4 bare encrypted store
//   5 plain filing container, 4096-byte blocks
std::size_t base_image_count();
const Bytes& base_image(std::size_t index);
// Whether base image `index` is encrypted (its mode needs MODE_ENCRYPT).
bool base_image_encrypted(std::size_t index);

// The patched form, after the mode byte and the script: u8 base index, then
// changes of 4 bytes each, u24 offset (little-endian, taken modulo the image
// size) and an XOR mask. Returns the patched image.
Bytes patched_image(std::span<const std::byte> body);
// The body of a patched input: base index and changes (offset, mask).
Bytes make_patch_body(std::size_t base, std::span<const std::pair<std::uint32_t, std::uint8_t>> changes);

}  // namespace vadoze::fuzz
