// Shared set-up of the layer-3 tests: StreamsFromBlocks over the recording
// decorator over the real block layer on the in-memory layer-1 double.
//
// Each test owns a MemStore (installed while the fixture lives), so container
// paths are private to the test. `ok(result)` unwraps a Result or throws,
// which GoogleTest reports as a failure of the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "blocks_in_file/blocks_in_file.h"
#include "blocks_in_file/testing/block_stacks.h"
#include "file_layer/testing/error_print.h"
#include "file_layer/testing/mem_file.h"
#include "file_layer/testing/test_bytes.h"
#include "kuv/endian.h"
#include "streams_from_blocks/compressed.h"
#include "streams_from_blocks/pyramid.h"
#include "streams_from_blocks/streams_from_blocks.h"
#include "streams_from_blocks/tests/recording_blocks.h"

namespace vadoze {

using TestInnerBlocks = BlocksInFile<MemFile, 2097152>;
using TestBlocks = RecordingBlocks<TestInnerBlocks>;
using TestStreams = StreamsFromBlocks<TestBlocks>;

// Compiled once, in stream_fixture.cpp, with the recording decorator and the
// pyramid I/O that the fixture runs on the inner block layer.
extern template class RecordingBlocks<TestInnerBlocks>;
extern template class StreamsFromBlocks<TestBlocks>;
extern template Result<std::uint64_t> pyramid_read<TestInnerBlocks>(const TestInnerBlocks&, const StreamDescriptor&,
                                                                    std::uint64_t, std::span<std::byte>,
                                                                    std::uint64_t, BlockCacheKind);
extern template Result<std::uint64_t> pyramid_write<TestInnerBlocks>(const TestInnerBlocks&, StreamDescriptor&,
                                                                     std::uint64_t, std::span<const std::byte>,
                                                                     std::uint64_t, BlockCacheKind);

template <class T>
T ok(Result<T> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().display());
    return std::move(*r);
}
inline void ok(Result<void> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().display());
}

template <class T>
KuvError err(const Result<T>& r) {
    if (r) throw std::runtime_error("expected an error, got success");
    return r.error();
}

inline KuvError io(std::string message) { return KuvError(KuvError::Kind::Io, std::move(message)); }
inline KuvError not_found(std::string message) { return KuvError(KuvError::Kind::NotFound, std::move(message)); }
inline KuvError lock_conflict(std::string message) {
    return KuvError(KuvError::Kind::LockConflict, std::move(message));
}

inline const char* const CONTAINER = "c.kuv";

// One recorded layer-2 call as a line, for comparing whole call sequences:
//   "read_block B OFF LEN KIND", "write_block B OFF LEN KIND",
//   "read_run B OFF LEN", "write_run B OFF LEN", "allocate N -> [..]",
//   "free B", "free [..]", "clear_thread_cache", "write_admin_slot S", ...
std::string describe(const BlockCall& call);
std::vector<std::string> describe(const std::vector<BlockCall>& calls);
// "[a, b, c]"
std::string block_list(const std::vector<BlockNum>& blocks);

// What a stream must read back, as a byte array per unit. Units the stream
// gains read as zeros, except fresh units of a plain stream in an encrypted
// container (appended blocks read as noise until written): their bytes are
// unknown until written. A write into a compressed stream stores only the
// valid bytes of each cblock it touches, so the rest of such a cblock reads
// as zeros afterwards; truncation keeps the unit that holds the new end as
// it is, so its bytes past the end come back when the stream grows again.
class StreamModel {
public:
    StreamModel(std::uint64_t unit, bool compressed, bool noisy_fresh_units = false)
        : unit_(unit), compressed_(compressed), noisy_(noisy_fresh_units && !compressed) {}

    std::uint64_t size() const { return size_; }
    std::uint64_t reserved() const { return reserved_; }

    void write(std::uint64_t offset, std::span<const std::byte> data) {
        if (data.empty()) return;
        const std::uint64_t end = offset + data.size();
        const std::uint64_t new_size = std::max(size_, end);
        grow(new_size);
        std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
        std::fill(known_.begin() + static_cast<std::ptrdiff_t>(offset),
                  known_.begin() + static_cast<std::ptrdiff_t>(end), true);
        if (compressed_) {
            for (std::uint64_t c = offset / unit_; c * unit_ < end; ++c) {
                const std::uint64_t valid = std::min(unit_, new_size - c * unit_);
                std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(c * unit_ + valid),
                          bytes_.begin() + static_cast<std::ptrdiff_t>((c + 1) * unit_), std::byte{0});
            }
        }
        size_ = new_size;
    }
    // False (and no change) when n is below size, as the stream refuses it.
    bool reserve(std::uint64_t n) {
        if (n < size_) return false;
        grow(n);
        return true;
    }
    void truncate(std::uint64_t length) {
        if (length >= size_) return;
        reserved_ = data_blocks_needed(length, unit_) * unit_;
        bytes_.resize(reserved_);
        known_.resize(reserved_);
        size_ = length;
    }
    // Whether `got` is what a read of `length` bytes at `offset` may return.
    ::testing::AssertionResult matches_at(std::uint64_t offset, std::uint64_t length,
                                          const std::vector<std::byte>& got) const {
        const std::uint64_t want = offset >= size_ ? 0 : std::min(length, size_ - offset);
        if (got.size() != want) {
            return ::testing::AssertionFailure() << "read " << got.size() << " bytes at " << offset << ", expected "
                                                 << want;
        }
        for (std::uint64_t i = 0; i < want; ++i) {
            if (known_[offset + i] && got[i] != bytes_[offset + i]) {
                return ::testing::AssertionFailure() << "first difference at byte " << offset + i;
            }
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult matches(const std::vector<std::byte>& got) const { return matches_at(0, size_, got); }

private:
    void grow(std::uint64_t n) {
        if (n <= reserved_) return;
        reserved_ = data_blocks_needed(n, unit_) * unit_;
        bytes_.resize(reserved_);
        known_.resize(reserved_, !noisy_);
    }

    std::uint64_t unit_;
    bool compressed_;
    bool noisy_;
    std::uint64_t size_ = 0;
    std::uint64_t reserved_ = 0;
    std::vector<std::byte> bytes_;
    std::vector<bool> known_;
};

class StreamsTest : public ::testing::Test {
public:
    // A fresh container as layer 4 makes it (one caller slot of 11 bytes),
    // recorded from the start.
    TestStreams make(std::uint8_t block_size_shift = 12, std::uint8_t cshift = 15,
                     std::deque<std::uint16_t> slots = {11}) {
        auto rec = std::make_shared<BlockRecorder>();
        TestBlocks::use_recorder_for_next(rec);
        return ok(TestStreams::create(CONTAINER, block_size_shift, cshift, std::move(slots), std::nullopt));
    }
    TestStreams reopen(OpenMode mode = OpenMode::Write) {
        return ok(TestStreams::open(CONTAINER, mode, std::nullopt));
    }
    // Opens with a recorder the test has armed beforehand.
    Result<TestStreams> reopen_with(std::shared_ptr<BlockRecorder> rec, OpenMode mode = OpenMode::Write) {
        TestBlocks::use_recorder_for_next(std::move(rec));
        return TestStreams::open(CONTAINER, mode, std::nullopt);
    }

    static BlockRecorder& rec(const TestStreams& s) { return s.blocks().recorder(); }
    static std::uint64_t block_size(const TestStreams& s) { return std::uint64_t{1} << s.block_size_shift(); }

    // A slot of an index block, read past every cache.
    static BlockNum slot_of(const TestStreams& s, BlockNum block, std::uint64_t slot) {
        std::byte b[4];
        ok(s.blocks().inner().read_block(block, 4 * slot, std::span<std::byte>(b, 4), BlockCacheKind::Uncached));
        return load_u32(b);
    }
    static void set_slot(const TestStreams& s, BlockNum block, std::uint64_t slot, BlockNum value) {
        std::byte b[4];
        store_u32(b, value);
        ok(s.blocks().inner().write_block(block, 4 * slot, std::span<const std::byte>(b, 4), BlockCacheKind::Uncached));
        // Caches of the test thread may hold the old image.
        s.blocks().inner().clear_thread_cache();
    }
    // The descriptor in the Streams stream (not a handle's working copy).
    static StreamDescriptor stored_descriptor(const TestStreams& s, StreamId id) {
        DescriptorBytes buf;
        const auto streams = s.streams_descriptor();
        const auto got = ok(pyramid_read(s.blocks().inner(), streams, descriptor_offset(id), std::span<std::byte>(buf),
                                         block_size(s), BlockCacheKind::Uncached));
        if (got != DESCRIPTOR_SIZE) throw std::runtime_error("short descriptor read");
        return decode_descriptor(buf);
    }
    static void store_descriptor(const TestStreams& s, StreamId id, const StreamDescriptor& d) {
        auto streams = s.streams_descriptor();
        const auto bytes = encode_descriptor(d);
        ok(pyramid_write(s.blocks().inner(), streams, descriptor_offset(id), std::span<const std::byte>(bytes),
                         block_size(s), BlockCacheKind::Uncached));
        if (!(streams == s.streams_descriptor())) throw std::runtime_error("store_descriptor grew the table");
    }
    static std::vector<std::byte> streams_bytes(const TestStreams& s) {
        const auto streams = s.streams_descriptor();
        std::vector<std::byte> out(streams.size);
        const auto got = ok(pyramid_read(s.blocks().inner(), streams, 0, std::span<std::byte>(out), block_size(s),
                                         BlockCacheKind::Uncached));
        out.resize(got);
        return out;
    }

    // One whole block, read past every cache.
    static std::vector<std::byte> raw_block(const TestStreams& s, BlockNum block) {
        std::vector<std::byte> out(block_size(s));
        ok(s.blocks().inner().read_block(block, 0, std::span<std::byte>(out), BlockCacheKind::Uncached));
        return out;
    }
    // A redirector as stored, parsed.
    static CompRedir redirector(const TestStreams& s, BlockNum block) {
        CompRedir out;
        ok(parse_comp_redir(raw_block(s, block), block, out));
        return out;
    }
    // Bytes of a plain container's file at an offset inside a block, written
    // as another program would (the container must be closed or reopened
    // afterwards for every cache to see them).
    void patch_block(std::uint64_t block_size, BlockNum block, std::uint64_t offset, std::span<const std::byte> bytes) {
        store_.write_raw(CONTAINER, PLAIN_DATA_OFFSET + block_size * block + offset, bytes);
    }
    static constexpr std::uint64_t PLAIN_DATA_OFFSET = 14;

    static std::vector<std::byte> read_all(const TestStreams& s, const BlockStreamHandle& h) {
        std::vector<std::byte> out(ok(s.stream_length(h)));
        const auto got = ok(s.read(h, 0, std::span<std::byte>(out)));
        out.resize(got);
        return out;
    }

protected:
    MemStore store_;
};

}  // namespace vadoze
