// The layer-4 header: deserialize_header on arbitrary admin-slot payloads.
// It accepts exactly the payloads that start with "filing" and version 4,
// returns the stored root id, and round-trips through serialize_header.
#include <cstring>

#include "fuzz/support/fuzz_support.h"
#include "kuv/directory_format.h"
#include "kuv/endian.h"
#include "kuv/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze;
    using namespace vadoze::fuzz;
    // Inputs over 4096 bytes return -1, which libFuzzer takes as an input not to add to the
    // corpus.
    if (size > 4096) return -1;
    const std::span<const std::byte> payload(reinterpret_cast<const std::byte*>(data), size);
    no_panic("l4 header", [&] {
        auto root = deserialize_header(payload);
        std::string expected;
        // The expected refusal follows the decoder's order of checks: length first, then the
        // six-byte identifier, then the version byte at offset 6. A 3-byte payload expects the
        // too-short message whatever its bytes are.
        if (size < L4_HEADER_SIZE) {
            expected = format("I/O error: L4 payload too short: {} < {}", size, L4_HEADER_SIZE);
        } else if (std::memcmp(data, "filing", 6) != 0) {
            expected = format("I/O error: expected L4 identifier 'filing', got '{}'", utf8_lossy(payload.first(6)));
        } else if (data[6] != 4) {
            expected = format("I/O error: unsupported L4 format version: {} (expected 4)", data[6]);
        }
        if (!expected.empty()) {
            // A refusal must be an error whose displayed text matches word for word.
            FUZZ_CHECK(!root && root.error().display() == expected, "deserialize_header: {}, expected {}",
                       root ? std::string("ok") : root.error().display(), expected);
            return;
        }
        FUZZ_CHECK(root.has_value(), "deserialize_header refused a good header: {}", root.error().display());
        // The accepted root id is the u32 stored right after the version byte, at offsets 7 to 10.
        FUZZ_CHECK(*root == load_u32(payload.data() + 7), "root id");
        const auto again = serialize_header(*root);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), payload.begin()), "header does not round-trip");
    });
    return 0;
}
