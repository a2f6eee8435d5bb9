/*
 * Builds the in-memory containers that the fuzz seeds and harnesses start from, and turns short
 * patch bodies back into full images. bare_store and filing_container each fill a fresh MemStore
 * at CONTAINER_PATH through the engine and return the stored bytes; when encryption is asked for,
 * a ScopedFixedRandom fed with harness_random_bytes is held for the whole build so the encrypted
 * output comes out the same each run. base_image builds each BASES recipe once, through
 * container_to_image, and caches it by index. patched_image reads the body format that
 * make_patch_body writes: one base index, then four-byte XOR edits. Any engine failure during a
 * build prints the error and ends the process.
 */
#include "fuzz/support/fuzz_containers.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "encryption/encryption_testing.h"
#include "kuv/directory_format.h"
#include "kuv/endian.h"
#include "kuv/kuv_impl.h"

namespace vadoze::fuzz {
namespace {

// Turns an engine failure into a message naming the step, then exits with status 1; on success the
// value is moved out.
template <class T>
T must(Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "fuzz containers: %s: %s\n", what, r.error().display().c_str());
        std::exit(1);
    }
    return std::move(*r);
}
void must(Result<void> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "fuzz containers: %s: %s\n", what, r.error().display().c_str());
        std::exit(1);
    }
}

// Writes data from offset 0 with one write call, then closes the stream.
void write_stream(const FuzzStreams& s, StreamId id, std::span<const std::byte> data) {
    auto h = must(s.open_stream(id, OpenMode::Write), "open for write");
    must(s.write(h, 0, data), "write");
    must(s.close_stream(h), "close");
}

// A new filing container. A cblock shift of 0, which the filing layer's
// create refuses, is made as layer 3 makes it: a container without
// compression, with an empty root and the layer-4 header.
std::unique_ptr<FuzzKuv> new_filing_container(std::uint8_t shift, std::uint8_t cshift, Password password) {
    // A nonzero cblock shift goes straight through the filing layer's create.
    if (cshift != 0) return must(FuzzKuv::create(CONTAINER_PATH, shift, cshift, password), "create container");
    {
        // The one admin slot size is L4_HEADER_SIZE, matching what is written into slot 1 below.
        auto s = must(FuzzStreams::create(CONTAINER_PATH, shift, 0, {static_cast<std::uint16_t>(L4_HEADER_SIZE)},
                                          password),
                      "create streams");
        const StreamId root = must(s.create_stream(false), "create root");
        must(s.write_admin_slot(1, serialize_header(root)), "write the layer-4 header");
    }
    // The braces end s's lifetime before the same path is opened again as a FuzzKuv.
    return must(FuzzKuv::open_inner(CONTAINER_PATH, OpenMode::Write, password), "open container");
}

}  // namespace

// Same n and seed always give the same bytes; words are chosen by an xorshift state taken modulo
// the nine words and split by spaces, and output stops at exactly n bytes, even mid-word.
Bytes text_bytes(std::size_t n, unsigned seed) {
    static const char* const words[] = {"stream", "block", "of", "the", "directory", "index", "leaf", "zero", "key"};
    Bytes out;
    unsigned x = seed * 2654435761u + 1;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        for (const char* p = words[x % 9]; *p != 0 && out.size() < n; ++p) out.push_back(static_cast<std::byte>(*p));
        if (out.size() < n) out.push_back(std::byte{' '});
    }
    return out;
}

// Each byte is the top 8 bits of a linear congruential state stepped once per byte; n of 0 gives
// an empty result.
Bytes noise_bytes(std::size_t n, unsigned seed) {
    Bytes out(n);
    unsigned x = seed * 747796405u + 2891336453u;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::byte>(x >> 24);
    }
    return out;
}

Bytes bare_store(std::uint8_t shift, bool encrypted) {
    MemStore store;
    std::optional<encryption_testing::ScopedFixedRandom> random;
    // Held in an optional so the fixed random source lasts until the function returns, and only
    // when encrypting.
    if (encrypted) random.emplace(harness_random_bytes());
    const Password password = encrypted ? Password(as_bytes(HARNESS_PASSWORD)) : Password();
    {
        auto blocks = must(FuzzBlocks::create(CONTAINER_PATH, shift, {28, 11}, password), "create block store");
        // 150 blocks: indices 0, 2, ... 148 are freed together (75 blocks), then the other 75 one
        // at a time.
        auto got = must(blocks.allocate_blocks(150), "allocate");
        // Every other block in one batch, then the rest one by one: trunks
        // made by both operations, and extents of one block.
        std::vector<BlockNum> scattered;
        for (std::size_t i = 0; i < got.size(); i += 2) scattered.push_back(got[i]);
        must(blocks.deallocate_blocks(scattered), "free scattered");
        for (std::size_t i = 1; i < got.size(); i += 2) must(blocks.deallocate_block(got[i]), "free one");
        // Some taken again, so that trunks hold partly used extents.
        auto again = must(blocks.allocate_blocks(20), "allocate again");
        must(blocks.deallocate_blocks(again), "free again");
    }
    // Read only after blocks has been destroyed at the end of the braces.
    return store.contents(CONTAINER_PATH);
}

// Five streams: docs, plain, packed, an empty one entered as docs/empty, and one written with 3000
// bytes and then deleted. The root lists docs/, plain.bin and packed.txt.
Bytes filing_container(std::uint8_t shift, std::uint8_t cshift, bool encrypted, std::size_t plain_units,
                       std::size_t cblocks, std::vector<Bytes>* dir_streams) {
    MemStore store;
    std::optional<encryption_testing::ScopedFixedRandom> random;
    if (encrypted) random.emplace(harness_random_bytes());
    const Password password = encrypted ? Password(as_bytes(HARNESS_PASSWORD)) : Password();
    {
        auto kuv = new_filing_container(shift, cshift, password);
        const FuzzStreams& s = kuv->streams();
        const bool compression = cshift != 0;
        const StreamId sub = must(s.create_stream(false), "create sub");
        const StreamId plain = must(s.create_stream(false), "create plain");
        const StreamId packed = must(s.create_stream(compression), "create compressed");
        const StreamId empty = must(s.create_stream(false), "create empty");
        const StreamId gone = must(s.create_stream(compression), "create doomed");
        write_stream(s, plain, noise_bytes(plain_units << shift, 1));
        // The size uses cshift only with compression on, and cblocks << that shift must exceed 100
        // or the unsigned size wraps.
        write_stream(s, packed, text_bytes((cblocks << (compression ? cshift : shift)) - 100, 2));
        write_stream(s, gone, text_bytes(3000, 3));
        must(s.delete_stream(gone), "delete");

        auto root = must(s.open_stream_blocking(kuv->root_dir_id(), OpenMode::Write), "open root");
        must(kuv->add_entry_to_dir_handle(kuv->root_dir_id(), root, "docs/", sub, "docs"), "add docs");
        must(kuv->add_entry_to_dir_handle(kuv->root_dir_id(), root, "plain.bin", plain, "plain.bin"), "add plain");
        must(kuv->add_entry_to_dir_handle(kuv->root_dir_id(), root, "packed.txt", packed, "packed.txt"), "add packed");
        must(s.close_stream(root), "close root");
        auto docs = must(s.open_stream_blocking(sub, OpenMode::Write), "open docs");
        must(kuv->add_entry_to_dir_handle(sub, docs, "empty", empty, "docs/empty"), "add empty");
        must(s.close_stream(docs), "close docs");

        // Root first, then docs, each read whole by its current length.
        if (dir_streams != nullptr) {
            for (StreamId d : {kuv->root_dir_id(), sub}) {
                auto h = must(s.open_stream(d, OpenMode::Read), "open dir");
                Bytes bytes(must(s.stream_length(h), "length"));
                must(s.read(h, 0, bytes), "read dir");
                must(s.close_stream(h), "close dir");
                dir_streams->push_back(std::move(bytes));
            }
        }
    }
    return store.contents(CONTAINER_PATH);
}


namespace {

// encrypted must match what make builds, since base_image_encrypted reports it without building
// the image.
struct BaseRecipe {
    bool encrypted;
    Bytes (*make)();
};

// The index into this table is what seed bodies and make_seeds refer to; entries 3 and 4 are the
// bare stores.
const BaseRecipe BASES[] = {
    {false, [] { return filing_container(9, 10, false, 3, 5); }},
    {true, [] { return filing_container(9, 10, true, 3, 5); }},
    {false, [] { return filing_container(9, 12, false, 130, 2); }},
    {false, [] { return bare_store(9, false); }},
    {true, [] { return bare_store(9, true); }},
    {false, [] { return filing_container(12, 13, false, 3, 3); }},
};
constexpr std::size_t BASE_COUNT = sizeof(BASES) / sizeof(BASES[0]);

}  // namespace

std::size_t base_image_count() { return BASE_COUNT; }

// Indices wrap modulo the six recipes, as in base_image.
bool base_image_encrypted(std::size_t index) { return BASES[index % BASE_COUNT].encrypted; }

const Bytes& base_image(std::size_t index) {
    // Each image is built on first use and kept for the process; the vector never resizes, so
    // returned references stay valid.
    static std::vector<std::optional<Bytes>> images(BASE_COUNT);
    auto& slot = images[index % BASE_COUNT];
    if (!slot) slot = container_to_image(BASES[index % BASE_COUNT].make());
    return *slot;
}

Bytes patched_image(std::span<const std::byte> body) {
    Input in(body);
    // The first body byte picks the base modulo six, for example 7 picks base 1, and the image is
    // a copy, so the cache is never changed.
    Bytes image = base_image(in.u8());
    if (image.empty()) return image;
    // Each edit takes four bytes: a 24-bit offset over three bytes and an XOR mask; one to three
    // leftover bytes are ignored.
    while (in.remaining() >= 4) {
        const std::uint32_t offset = in.u16() | (std::uint32_t{in.u8()} << 16);
        // The offset wraps by the image size, so any value lands inside the image.
        image[offset % image.size()] ^= static_cast<std::byte>(in.u8());
    }
    return image;
}

Bytes make_patch_body(std::size_t base, std::span<const std::pair<std::uint32_t, std::uint8_t>> changes) {
    // The base index keeps only its low 8 bits, and each change adds four bytes, so a body holds 1
    // + 4 × changes bytes.
    Bytes out{static_cast<std::byte>(base)};
    for (const auto& [offset, mask] : changes) {
        out.push_back(static_cast<std::byte>(offset & 0xFF));
        out.push_back(static_cast<std::byte>((offset >> 8) & 0xFF));
        // Only 24 bits of each offset are kept; higher bits are dropped.
        out.push_back(static_cast<std::byte>((offset >> 16) & 0xFF));
        out.push_back(static_cast<std::byte>(mask));
    }
    return out;
}

}  // namespace vadoze::fuzz
