// Helpers for the block-layer tests: store types over the in-memory doubles,
// passwords, raw views of a container and hand-built trunk blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "blocks_in_file/blocks_in_file.h"
#include "blocks_in_file/blocks_in_file_testing.h"
#include "blocks_in_file/testing/block_stacks.h"
#include "encryption/encryption_testing.h"
#include "file_layer/testing/mem_file.h"
#include "file_layer/testing/probe_file.h"
#include "file_layer/testing/test_bytes.h"
#include "kuv/endian.h"

namespace vadoze::blocks_test {

using MemBlocks = BlocksInFile<MemFile>;
using ProbeBlocks = BlocksInFile<Probe<MemFile>>;
using Inspect = BlocksInFileInspector;

inline std::span<const std::byte> as_bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
inline Password password(std::string_view s) { return Password(as_bytes(s)); }
inline Password empty_password() { return Password(std::span<const std::byte>()); }

inline const std::deque<std::uint16_t> SLOTS{28, 11};

// The value of a result the test needs to go on; a failure ends the test.
template <class S>
S must(Result<S> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().display());
    return std::move(*r);
}
inline void must(Result<void> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().display());
}

inline std::vector<std::byte> bytes_of(std::initializer_list<std::uint8_t> values) { return byte_list(values); }

// u32 little-endian as 4 bytes.
inline std::vector<std::byte> le32(std::uint32_t v) {
    std::vector<std::byte> out(4);
    store_u32(out.data(), v);
    return out;
}

// The plaintext block-0 image a new store with the slot sizes 28 and 11 has,
// written out field by field from the format tables.
inline std::vector<std::byte> fresh_block0(std::size_t block_size, std::uint32_t head = SENTINEL) {
    std::vector<std::byte> image(block_size);
    const auto put = [&](std::size_t at, std::vector<std::byte> bytes) {
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, text_bytes("blk0"));
    put(4, bytes_of({1}));
    put(5, le32(head));
    put(9, bytes_of({2}));
    put(10, bytes_of({0x1C, 0x00}));  // slot 0: 28 bytes at 12..39
    put(40, bytes_of({0x0B, 0x00}));  // slot 1: 11 bytes at 42..52
    return image;
}

struct TrunkSlot {
    std::uint32_t start;
    std::uint32_t count;
};

// A trunk block built from the trunk table: next_trunk, the given slots, the
// other slots {SENTINEL, 0}, spare bytes zero.
inline std::vector<std::byte> trunk_bytes(std::size_t block_size, std::uint32_t next,
                                          const std::vector<TrunkSlot>& slots) {
    std::vector<std::byte> image(block_size);
    store_u32(image.data(), next);
    const std::size_t n = (block_size - 4) / 8;
    for (std::size_t i = 0; i < n; ++i) {
        const TrunkSlot s = i < slots.size() ? slots[i] : TrunkSlot{SENTINEL, 0};
        store_u32(image.data() + 4 + 8 * i, s.start);
        store_u32(image.data() + 8 + 8 * i, s.count);
    }
    return image;
}

// Raw access to a plain container in the installed MemStore.
struct RawPlain {
    std::string path;
    std::uint64_t data_offset = 14;
    std::size_t block_size;

    std::uint64_t base(std::uint64_t block) const { return data_offset + block * block_size; }
    std::vector<std::byte> block(std::uint64_t b) const {
        return MemStore::current().read_raw(path, base(b), block_size);
    }
    void put_block(std::uint64_t b, std::span<const std::byte> bytes) const {
        MemStore::current().write_raw(path, base(b), bytes);
    }
    void set_head(std::uint32_t head) const { MemStore::current().write_raw(path, data_offset + 5, le32(head)); }
    std::uint32_t head() const {
        auto raw = MemStore::current().read_raw(path, data_offset + 5, 4);
        return load_u32(raw.data());
    }
};

// The random bytes encrypted test stores are made with: the salt, then the
// master key, so tests can decrypt stored blocks on their own.
inline const std::vector<std::byte> FIXED_SALT = pattern_bytes(16, 101);
inline const std::vector<std::byte> FIXED_MASTER_KEY = pattern_bytes(64, 102);
inline const std::string TEST_PASSWORD = "test password";

inline std::span<const std::byte, 64> fixed_master_key() {
    return std::span<const std::byte, 64>(FIXED_MASTER_KEY.data(), 64);
}

// A new store at path, encrypted under TEST_PASSWORD with the fixed master
// key when asked.
template <class S>
S make_store(std::string_view path, std::uint8_t shift, bool encrypted) {
    if (!encrypted) return must(S::create(path, shift, SLOTS, std::nullopt));
    std::vector<std::byte> random(FIXED_SALT);
    random.insert(random.end(), FIXED_MASTER_KEY.begin(), FIXED_MASTER_KEY.end());
    encryption_testing::ScopedFixedRandom fixed(random);
    return must(S::create(path, shift, SLOTS, password(TEST_PASSWORD)));
}

template <class S>
S reopen_store(std::string_view path, bool encrypted, OpenMode mode = OpenMode::Write) {
    return must(S::open(path, mode, encrypted ? password(TEST_PASSWORD) : Password()));
}

}  // namespace vadoze::blocks_test
