// The engine's LZ4 block decoder, both forms, on arbitrary blocks: each form
// runs on exact-size heap buffers (so ASan sees any stray read or write), the
// two must agree byte for byte and message for message, and both must match a
// plain byte-at-a-time decoder of the block rules, zero fill included.
// Against liblz4's LZ4_decompress_safe: where both accept a block they give
// the same bytes; liblz4 may refuse valid blocks near their end (its encoder
// rules), and accepts zero match offsets, which the engine refuses.
// Finally the block is compressed with Lz4BlockCompressor and must decode back.
//
// Input: u16 capacity (a value of 0xFFFF means 65536 + the next u16), the block.
#include <lz4.h>

#include <cstring>
#include <memory>

#include "fuzz/support/fuzz_support.h"
#include "streams_from_blocks/lz4/lz4_block.h"
#include "streams_from_blocks/lz4/testing/lz4_reference.h"

namespace vadoze::fuzz {
namespace {

using lz4_testing::Outcome;

std::string describe(const Outcome& o) { return o.ok ? format("ok({} bytes)", o.bytes.size()) : o.message; }


Outcome outcome_of(const char* form, const Result<std::size_t>& r, const std::byte* out, std::size_t capacity) {
    Outcome o;
    if (!r) {
        FUZZ_CHECK(r.error().kind() == KuvError::Kind::Io, "{}: not Io", form);
        o.message = r.error().message();
        return o;
    }
    FUZZ_CHECK(*r <= capacity, "{}: decoded {} bytes into capacity {}", form, *r, capacity);
    o.ok = true;
    o.bytes.assign(out, out + *r);
    for (std::size_t i = *r; i < capacity; ++i) {
        FUZZ_CHECK(out[i] == std::byte{0}, "{}: no zero fill at {} of {}", form, i, capacity);
    }
    return o;
}

void run(std::span<const std::byte> block_in, std::size_t capacity) {
    // Exact-size copies, so that ASan sees reads past the block.
    auto block_copy = std::make_unique<std::byte[]>(block_in.size() + 1);
    if (!block_in.empty()) std::memcpy(block_copy.get(), block_in.data(), block_in.size());
    const std::span<const std::byte> block(block_copy.get(), block_in.size());

    auto exact = std::make_unique<std::byte[]>(capacity + 1);
    std::memset(exact.get(), 0xAA, capacity);
    const Outcome e =
        outcome_of("exact", decode_lz4_block_exact(block, {exact.get(), capacity}), exact.get(), capacity);

    auto wild = std::make_unique<std::byte[]>(capacity + CBLOCK_SLACK);
    std::memset(wild.get(), 0xAA, capacity + CBLOCK_SLACK);
    const Outcome w = outcome_of("wild", decode_lz4_block_wild(block, {wild.get(), capacity + CBLOCK_SLACK}, capacity),
                                 wild.get(), capacity);
    FUZZ_CHECK(e == w, "exact form: {}, wild form: {}", describe(e), describe(w));

    const Outcome ref = lz4_testing::reference_decode(block, capacity);
    FUZZ_CHECK(e == ref, "decoder: {}, reference: {}", describe(e), describe(ref));

    if (block.size() <= 0x7E000000 && capacity <= 0x7FFFFFFF) {
        auto lib_out = std::make_unique<char[]>(capacity + 1);
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), lib_out.get(),
                                          static_cast<int>(block.size()), static_cast<int>(capacity));
        if (n >= 0 && e.ok) {
            FUZZ_CHECK(static_cast<std::size_t>(n) == e.bytes.size() &&
                           std::equal(e.bytes.begin(), e.bytes.end(), reinterpret_cast<const std::byte*>(lib_out.get())),
                       "liblz4 decodes {} bytes, the engine {}", n, e.bytes.size());
        }
        if (n >= 0 && !e.ok) {
            FUZZ_CHECK(ref.zero_offset, "liblz4 accepts a block the engine refuses: {}", e.message);
        }
    }

    // Whatever the decoder made of it, the compressor's block of the input
    // decodes back to the input.
    const std::span<const std::byte> data = block_in.first(std::min<std::size_t>(block_in.size(), 4096));
    Lz4BlockCompressor compressor;
    auto packed = compressor.compress(data, 0);
    FUZZ_CHECK(packed.has_value(), "compress: {}", packed.error().display());
    Bytes copy(packed->begin(), packed->end());
    CblockBuffer buffer(data.size());
    auto decoded = buffer.decode(copy);
    FUZZ_CHECK(decoded.has_value() && *decoded == data.size() &&
                   std::equal(data.begin(), data.end(), buffer.bytes().begin()),
               "compressed block does not decode back");
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze::fuzz;
    if (size > 200000) return -1;
    Input in(data, size);
    std::size_t capacity = in.u16();
    if (capacity == 0xFFFF) capacity = 65536 + in.u16();
    no_panic("lz4", [&] { run(in.rest(), capacity); });
    return 0;
}
