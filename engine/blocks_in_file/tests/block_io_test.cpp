// Single-block and multi-block I/O: the layer-1 calls each path makes, per
// cache kind, plain and encrypted; what the caches hold afterwards; short and
// end-of-file reads; and the range checks with their texts.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "blocks_test_util.h"
#include "encryption/tests/xts_reference.h"

namespace vadoze::blocks_test {
namespace {

using Kind = KuvError::Kind;
constexpr BlockCacheKind U = BlockCacheKind::Uncached;
constexpr BlockCacheKind PT = BlockCacheKind::PerThread;
constexpr BlockCacheKind SH = BlockCacheKind::Shared;

// A budget of 512 bytes with 512-byte blocks: every cache holds one block.
using OneEntry = BlocksInFile<Probe<MemFile>, 512>;
// Matches the shift 9 passed to make_store: 2^9 = 512, so a 512-byte budget holds one block per
// cache.
constexpr std::size_t BS = 512;

const char* kind_name(BlockCacheKind k) { return k == U ? "Uncached" : k == PT ? "PerThread" : "Shared"; }

// Blocks 1..4 of a fresh store hold pattern_bytes(4 * BS, 7).
struct Fixture {
    MemStore store;
    ProbeRegistry probes;
    // Declared after store and probes, so it is built after them and destroyed before them; the
    // optional lets the constructor build it in place.
    std::optional<OneEntry> blocks;
    std::vector<std::byte> content = pattern_bytes(4 * BS, 7);

    explicit Fixture(bool encrypted) {
        blocks.emplace(make_store<OneEntry>("c.kuv", 9, encrypted));
        // Block 0 is the superblock, so a fresh store hands out blocks 1 to 4 first.
        EXPECT_EQ(must(blocks->allocate_blocks(4)), (std::vector<BlockNum>{1, 2, 3, 4}));
        must(blocks->write_contiguous_blocks(1, 0, content));
        // Without the reset, the setup's layer-1 calls would count toward every expectation.
        control().reset_counts();
    }
    ProbeControl& control() { return probes.control("c.kuv"); }
    std::uint64_t reads() { return control().calls(FileOp::Read); }
    std::uint64_t writes() { return control().calls(FileOp::Write); }
    std::span<const std::byte> expected(BlockNum b, std::size_t offset, std::size_t len) const {
        // content starts at block 1, so block b begins at (b - 1) * BS; block 2 at offset 10 is
        // content[522].
        return std::span(content).subspan((b - 1) * BS + offset, len);
    }
    // Reads and checks the bytes against the model.
    void read(BlockNum b, std::size_t offset, std::size_t len, BlockCacheKind kind) {
        // The 0xAA fill makes any byte the read leaves untouched fail the comparison.
        std::vector<std::byte> buf(len, std::byte{0xAA});
        EXPECT_EQ(must(blocks->read_block(b, offset, buf, kind)), len);
        EXPECT_TRUE(std::ranges::equal(buf, expected(b, offset, len))) << "block " << b << " at " << offset;
    }
    void write(BlockNum b, std::size_t offset, std::span<const std::byte> data, BlockCacheKind kind) {
        EXPECT_EQ(must(blocks->write_block(b, offset, data, kind)), data.size());
        // Keeps the model in step with the store, so later reads check the patched bytes.
        std::ranges::copy(data, content.begin() + static_cast<std::ptrdiff_t>((b - 1) * BS + offset));
    }
};

TEST(BlocksCacheIo, LayerOneCallsPerSequenceKindAndEncryption) {
    struct Expect {
        std::uint64_t reads, writes;
    };
    struct Sequence {
        const char* name;
        std::function<void(Fixture&, BlockCacheKind)> run;
        // [plain, encrypted][Uncached, PerThread, Shared]
        Expect expect[2][3];
        // False when the reads run on other threads, so the main thread is expected to have no
        // thread cache afterwards.
        bool on_main_thread = true;
    };
    const auto patch = pattern_bytes(3, 99);
    const std::vector<Sequence> sequences = {
        {"two ranges of one block on one thread",
         [](Fixture& f, BlockCacheKind k) {
             // Uncached goes to layer 1 for both reads; a cached kind loads block 1 once and
             // serves the second range from its entry.
             f.read(1, 0, 10, k);
             f.read(1, 100, 20, k);
         },
         {{{2, 0}, {1, 0}, {1, 0}}, {{2, 0}, {1, 0}, {1, 0}}}},
        {"two ranges of one block on two threads",
         [](Fixture& f, BlockCacheKind k) {
             // Each thread gets its own thread cache, so PerThread loads the block twice while
             // Shared still loads it once.
             std::thread([&] { f.read(1, 0, 10, k); }).join();
             std::thread([&] { f.read(1, 100, 20, k); }).join();
         },
         {{{2, 0}, {2, 0}, {1, 0}}, {{2, 0}, {2, 0}, {1, 0}}},
         false},
        {"a, b, a with one entry",
         [](Fixture& f, BlockCacheKind k) {
             // With one entry, reading block 2 evicts block 1, so the third read misses again and
             // every kind makes 3 reads.
             f.read(1, 0, 8, k);
             f.read(2, 0, 8, k);
             f.read(1, 8, 8, k);
         },
         {{{3, 0}, {3, 0}, {3, 0}}, {{3, 0}, {3, 0}, {3, 0}}}},
        {"a, a, b, b with one entry",
         [](Fixture& f, BlockCacheKind k) {
             // The second read of each block hits, so cached kinds make 2 reads (one per block)
             // against 4 for Uncached.
             f.read(1, 0, 8, k);
             f.read(1, 500, 12, k);
             f.read(2, 0, 512, k);
             f.read(2, 511, 1, k);
         },
         {{{4, 0}, {2, 0}, {2, 0}}, {{4, 0}, {2, 0}, {2, 0}}}},
        {"write of an uncached block, then a read",
         [&](Fixture& f, BlockCacheKind k) {
             // Plain writes go straight out without a read. An encrypted write must read the whole
             // block first, so Uncached makes 2 reads; cached kinds keep the patched image, and
             // the next read hits it.
             f.write(3, 5, patch, k);
             // Plain: the write does not add the block. Encrypted: the
             // patched image enters the cache of the call's kind.
             const bool cached = f.blocks->is_encrypted() && k != U;
             EXPECT_EQ(Inspect::thread_cache_holds(*f.blocks, 3), cached && k == PT);
             EXPECT_EQ(Inspect::shared_cache_holds(*f.blocks, 3), cached && k == SH);
             f.read(3, 0, 16, k);
         },
         {{{1, 1}, {1, 1}, {1, 1}}, {{2, 1}, {1, 1}, {1, 1}}}},
        {"read, write, read of a cached block",
         [&](Fixture& f, BlockCacheKind k) {
             // The second read still sees the patch through the cache, so a write must update the
             // cached image. Encrypted Uncached reads three times: read, read-modify-write, read.
             f.read(4, 0, 16, k);
             f.write(4, 5, patch, k);
             f.read(4, 0, 16, k);
         },
         {{{2, 1}, {1, 1}, {1, 1}}, {{3, 1}, {1, 1}, {1, 1}}}},
    };
    for (bool encrypted : {false, true}) {
        for (const Sequence& s : sequences) {
            for (BlockCacheKind kind : {U, PT, SH}) {
                SCOPED_TRACE(format("{}, {}, {}", s.name, kind_name(kind), encrypted ? "encrypted" : "plain"));
                Fixture f(encrypted);
                s.run(f, kind);
                // The bool encrypted picks row 0 (plain) or row 1 (encrypted).
                const Expect e = s.expect[encrypted][static_cast<int>(kind)];
                EXPECT_EQ(f.reads(), e.reads);
                EXPECT_EQ(f.writes(), e.writes);
                if (e.writes > 0) {
                    // A plain write moves the bytes asked for; an encrypted one a whole block.
                    EXPECT_EQ(f.control().bytes(FileOp::Write), encrypted ? BS : patch.size());
                }
                // Only PerThread calls make a thread cache; only Shared calls fill the shared one.
                EXPECT_EQ(Inspect::thread_has_cache(*f.blocks), kind == PT && s.on_main_thread);
                if (kind != SH) {
                    EXPECT_EQ(Inspect::shared_cache_size(*f.blocks), 0u);
                }
                if (kind == U) {
                    EXPECT_EQ(Inspect::live_thread_caches(*f.blocks), 0u);
                }
            }
        }
    }
}

TEST(BlocksCacheIo, AnEncryptedOneByteWriteWritesOneWholeBlockAndCachesThePlaintext) {
    for (BlockCacheKind kind : {U, PT, SH}) {
        SCOPED_TRACE(kind_name(kind));
        Fixture f(true);
        // Changes one byte, at offset 100 of block 2.
        f.write(2, 100, bytes_of({0x5A}), kind);
        EXPECT_EQ(f.writes(), 1u);
        EXPECT_EQ(f.control().bytes(FileOp::Write), BS);
        // Block b is stored at 143 + b * BS when encrypted, so block 2 begins at byte 1167.
        const auto stored = f.store.read_raw("c.kuv", 143 + 2 * BS, BS);
        // The block number 2 is passed to the reference decryption, matching the block that was
        // written.
        const auto plain = test_support::reference_xts_decrypt(fixed_master_key(), 2, stored);
        EXPECT_TRUE(std::ranges::equal(plain, f.expected(2, 0, BS)));
        const auto in_thread = Inspect::cached_image(*f.blocks, 2, PT);
        const auto in_shared = Inspect::cached_image(*f.blocks, 2, SH);
        // An empty image is expected from the cache the call did not use.
        EXPECT_EQ(in_thread, kind == PT ? plain : std::vector<std::byte>{});
        EXPECT_EQ(in_shared, kind == SH ? plain : std::vector<std::byte>{});
    }
}

TEST(BlocksCacheIo, ShortReadAtTheEndOfTheFileReturnsZerosAndCachesNothing) {
    for (bool encrypted : {false, true}) {
        for (BlockCacheKind kind : {U, PT, SH}) {
            SCOPED_TRACE(format("{}, {}", kind_name(kind), encrypted ? "encrypted" : "plain"));
            Fixture f(encrypted);
            // These are the data offsets of block 0: 14 in a plain file, 143 in an encrypted one.
            const std::uint64_t data_offset = encrypted ? 143 : 14;
            // Block 4 loses its second half.
            f.store.set_length("c.kuv", data_offset + 4 * BS + BS / 2);
            std::vector<std::byte> buf(BS, std::byte{0xAA});
            // The short read still reports the full length asked for.
            EXPECT_EQ(must(f.blocks->read_block(4, 0, buf, kind)), BS);
            std::vector<std::byte> expected = f.store.read_raw("c.kuv", data_offset + 4 * BS, BS / 2);
            expected.resize(BS);  // zeros where the read did not reach, before decryption
            // The zero padding is ciphertext, so after decryption the tail is not zeros.
            if (encrypted) expected = test_support::reference_xts_decrypt(fixed_master_key(), 4, expected);
            EXPECT_EQ(buf, expected);
            // A partial image is never cached.
            EXPECT_FALSE(Inspect::thread_cache_holds(*f.blocks, 4));
            EXPECT_FALSE(Inspect::shared_cache_holds(*f.blocks, 4));
            // A block wholly past the end reads as zeros (plain) without an error.
            std::fill(buf.begin(), buf.end(), std::byte{0xAA});
            // Block 9 lies wholly past the end, and the read still returns BS; only plain contents
            // are checked.
            EXPECT_EQ(must(f.blocks->read_block(9, 0, buf, kind)), BS);
            if (!encrypted) {
                EXPECT_EQ(buf, std::vector<std::byte>(BS));
            }
        }
    }
}

TEST(BlocksCacheIo, ShortLayerOneReadsAreRepeatedUntilComplete) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        MemStore store;
        const auto content = pattern_bytes(4 * BS, 8);
        {
            auto blocks = make_store<MemBlocks>("c.kuv", 9, encrypted);
            must(blocks.allocate_blocks(4));
            must(blocks.write_contiguous_blocks(1, 0, content));
            must(blocks.deallocate_block(4));  // block 4 becomes a trunk
        }
        ProbeRegistry probes;
        // Every layer-1 read from here on returns short.
        probes.control("c.kuv").short_transfer(Trigger::every(FileOp::Read), 7);
        // Opening reads the header, the config and block 0 in pieces.
        auto blocks = reopen_store<ProbeBlocks>("c.kuv", encrypted);
        // Slot 1 holds 11 bytes, all zero on a fresh store.
        EXPECT_EQ(must(blocks.read_admin_slot(1)), std::vector<std::byte>(11));
        for (BlockCacheKind kind : {U, PT, SH}) {
            std::vector<std::byte> buf(300);
            EXPECT_EQ(must(blocks.read_block(2, 100, buf, kind)), 300u);
            EXPECT_TRUE(std::ranges::equal(buf, std::span(content).subspan(BS + 100, 300))) << kind_name(kind);
        }
        // The pieces made a whole image, so it was cached.
        EXPECT_TRUE(Inspect::thread_cache_holds(blocks, 2));
        EXPECT_TRUE(Inspect::shared_cache_holds(blocks, 2));
        // Starts 10 bytes into block 1 and ends 20 bytes before the end of block 3.
        std::vector<std::byte> run(3 * BS - 30);
        EXPECT_EQ(must(blocks.read_contiguous_blocks(1, 10, run)), run.size());
        EXPECT_TRUE(std::ranges::equal(run, std::span(content).subspan(10, run.size())));
        // The encrypted read-modify-write reads its block in pieces too.
        must(blocks.write_block(3, 0, bytes_of({1, 2}), U));
        std::vector<std::byte> block3(BS);
        must(blocks.read_contiguous_blocks(3, 0, block3));
        EXPECT_EQ(block3[0], std::byte{1});
        EXPECT_TRUE(std::ranges::equal(std::span(block3).subspan(2), std::span(content).subspan(2 * BS + 2, BS - 2)));
        // Allocation and verify read the trunk in pieces.
        EXPECT_EQ(must(blocks.verify(std::vector<BlockNum>{1, 2, 3})), std::vector<std::string>{});
        // Block 4, freed above, is the block handed back, so the trunk was read correctly.
        EXPECT_EQ(must(blocks.allocate_blocks(1)), std::vector<BlockNum>{4});
    }
}

TEST(BlocksContiguousIo, EncryptedShapes) {
    struct Case {
        const char* name;
        bool write;
        BlockNum first;
        std::uint64_t offset, len;
        std::uint64_t reads, read_bytes, writes, write_bytes;
    };
    // Encrypted runs read and write whole covering blocks. (BS - 10, 20) spans bytes 502 to 521,
    // which touches blocks 1 and 2, so it moves 2 * BS. An offset past the first block starts the
    // run at a later block. An aligned write has no partial block, so it skips the read.
    const std::vector<Case> cases = {
        {"aligned read of two blocks", false, 1, 0, 2 * BS, 1, 2 * BS, 0, 0},
        {"(10, 20) covers one block", false, 1, 10, 20, 1, BS, 0, 0},
        {"(bs - 10, 20) covers two blocks", false, 1, BS - 10, 20, 1, 2 * BS, 0, 0},
        {"offset past the first block starts at its block", false, 1, BS + 10, 20, 1, BS, 0, 0},
        {"aligned write skips the read", true, 1, 0, 2 * BS, 0, 0, 1, 2 * BS},
        {"(10, 20) write covers one block", true, 2, 10, 20, 1, BS, 1, BS},
        {"(bs - 10, 20) write covers two blocks", true, 2, BS - 10, 20, 1, 2 * BS, 1, 2 * BS},
        {"write of whole blocks at an offset past the first", true, 1, 2 * BS, BS, 0, 0, 1, BS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(true);
        if (c.write) {
            const auto data = pattern_bytes(c.len, 55);
            EXPECT_EQ(must(f.blocks->write_contiguous_blocks(c.first, c.offset, data)), c.len);
            // Mirrors the write into the model, so the per-block check below covers it.
            std::ranges::copy(data, f.content.begin() + static_cast<std::ptrdiff_t>((c.first - 1) * BS + c.offset));
        } else {
            std::vector<std::byte> buf(c.len);
            EXPECT_EQ(must(f.blocks->read_contiguous_blocks(c.first, c.offset, buf)), c.len);
            EXPECT_TRUE(std::ranges::equal(buf, std::span(f.content).subspan((c.first - 1) * BS + c.offset, c.len)));
        }
        EXPECT_EQ(f.reads(), c.reads);
        EXPECT_EQ(f.control().bytes(FileOp::Read), c.read_bytes);
        EXPECT_EQ(f.writes(), c.writes);
        EXPECT_EQ(f.control().bytes(FileOp::Write), c.write_bytes);
        // Every block as stored decrypts to the model.
        for (BlockNum b = 1; b <= 4; ++b) {
            const auto stored = f.store.read_raw("c.kuv", 143 + b * BS, BS);
            EXPECT_TRUE(std::ranges::equal(test_support::reference_xts_decrypt(fixed_master_key(), b, stored),
                                           f.expected(b, 0, BS)))
                << "block " << b;
        }
    }
}

TEST(BlocksContiguousIo, PlainRunsMoveStraightWithOneCall) {
    Fixture f(false);
    std::vector<std::byte> buf(3 * BS - 20);
    EXPECT_EQ(must(f.blocks->read_contiguous_blocks(1, 10, buf)), buf.size());
    EXPECT_TRUE(std::ranges::equal(buf, std::span(f.content).subspan(10, buf.size())));
    EXPECT_EQ(f.reads(), 1u);
    // Plain runs move exactly the bytes asked for, not whole blocks.
    EXPECT_EQ(f.control().bytes(FileOp::Read), buf.size());
    const auto data = pattern_bytes(2 * BS + 5, 66);
    EXPECT_EQ(must(f.blocks->write_contiguous_blocks(2, 3, data)), data.size());
    EXPECT_EQ(f.writes(), 1u);
    EXPECT_EQ(f.control().bytes(FileOp::Write), data.size());
    // Block 2 begins at 14 + 2 * 512 in a plain file; the run was written at offset 3 within it.
    EXPECT_EQ(f.store.read_raw("c.kuv", 14 + 2 * BS + 3, data.size()), data);
    // Length 0: no transfer at all.
    f.control().reset_counts();
    // Empty spans return 0 and reach layer 1 not at all.
    EXPECT_EQ(must(f.blocks->read_contiguous_blocks(1, 0, {})), 0u);
    EXPECT_EQ(must(f.blocks->write_contiguous_blocks(1, 0, {})), 0u);
    EXPECT_EQ(f.control().calls(), 0u);
}

TEST(BlocksContiguousIo, ReadsAcrossTheEndOfTheFile) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        Fixture f(encrypted);
        std::vector<std::byte> buf(3 * BS, std::byte{0xAA});
        // Blocks 3 and 4 exist, block 5 does not.
        auto got = must(f.blocks->read_contiguous_blocks(3, 0, buf));
        if (!encrypted) {
            // A plain read reports only the bytes the file held and zero-fills the rest.
            EXPECT_EQ(got, 2 * BS);
            EXPECT_TRUE(std::ranges::equal(std::span(buf).first(2 * BS), f.expected(3, 0, 2 * BS)));
            EXPECT_EQ(std::vector<std::byte>(buf.begin() + 2 * BS, buf.end()), std::vector<std::byte>(BS));
        } else {
            // An encrypted read reports the full length; only the blocks that exist are checked.
            EXPECT_EQ(got, 3 * BS);
            EXPECT_TRUE(std::ranges::equal(std::span(buf).first(2 * BS), f.expected(3, 0, 2 * BS)));
        }
    }
}

TEST(BlocksContiguousIo, EncryptedRunsAbove64MiBGoWindowByWindow) {
    MemStore store;
    ProbeRegistry probes;
    constexpr std::uint64_t bs = 4096;
    // Shift 12 gives 4096-byte blocks.
    auto blocks = make_store<ProbeBlocks>("c.kuv", 12, true);
    const std::uint64_t window = BLOCK_IO_WINDOW;
    // Four blocks beyond one window, enough for the run below.
    const std::uint32_t count = static_cast<std::uint32_t>(window / bs + 4);
    ASSERT_EQ(must(blocks.allocate_blocks(count)).back(), count);
    ProbeControl& c = probes.control("c.kuv");
    // Written at offset 10 of block 1, these bytes reach into block window / bs + 3, so the second
    // window holds 3 blocks.
    const auto data = pattern_bytes(window + 2 * bs, 77);

    c.reset_counts();
    EXPECT_EQ(must(blocks.write_contiguous_blocks(1, 10, data)), data.size());
    // First window: 64 MiB covering blocks read and written; second: the
    // three blocks holding the rest.
    EXPECT_EQ(c.calls(FileOp::Write), 2u);
    EXPECT_EQ(c.bytes(FileOp::Write), window + 3 * bs);
    // Both windows have a partly covered block, the first at its start and the second at its end,
    // so each is read before it is written.
    EXPECT_EQ(c.calls(FileOp::Read), 2u);
    EXPECT_EQ(c.bytes(FileOp::Read), window + 3 * bs);

    c.reset_counts();
    std::vector<std::byte> back(data.size());
    EXPECT_EQ(must(blocks.read_contiguous_blocks(1, 10, back)), data.size());
    EXPECT_EQ(c.calls(FileOp::Read), 2u);
    EXPECT_TRUE(back == data);

    // Up to 64 MiB stays one call.
    c.reset_counts();
    back.resize(window);
    // Starts on a block boundary and covers exactly window / bs blocks, so one read suffices.
    EXPECT_EQ(must(blocks.read_contiguous_blocks(2, 0, back)), window);
    EXPECT_EQ(c.calls(FileOp::Read), 1u);
    // Block 2 begins bs - 10 bytes into data, because data started at offset 10 of block 1.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + (bs - 10)));
}

TEST(BlocksContiguousIo, NeverTouchesACache) {
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        Fixture f(encrypted);
        f.read(2, 0, 4, PT);
        f.read(2, 0, 4, SH);
        const auto thread_image = Inspect::cached_image(*f.blocks, 2, PT);
        const auto shared_image = Inspect::cached_image(*f.blocks, 2, SH);
        ASSERT_EQ(thread_image.size(), BS);
        const auto data = pattern_bytes(3 * BS, 5);
        // Rewrites block 2 without going through either cache.
        must(f.blocks->write_contiguous_blocks(1, 0, data));
        std::vector<std::byte> buf(4 * BS);
        must(f.blocks->read_contiguous_blocks(1, 0, buf));
        // The cached images stay as they were, though block 2 now holds other bytes.
        EXPECT_EQ(Inspect::cached_image(*f.blocks, 2, PT), thread_image);
        EXPECT_EQ(Inspect::cached_image(*f.blocks, 2, SH), shared_image);
        EXPECT_EQ(Inspect::shared_cache_size(*f.blocks), 1u);
        EXPECT_EQ(Inspect::thread_cache_size(*f.blocks), 1u);
        // Contiguous calls on a fresh thread create no thread cache for it.
        std::thread([&] {
            must(f.blocks->read_contiguous_blocks(1, 0, buf));
            must(f.blocks->write_contiguous_blocks(2, 0, data));
            EXPECT_FALSE(Inspect::thread_has_cache(*f.blocks));
        }).join();
        // Only the main thread's cache is live.
        EXPECT_EQ(Inspect::live_thread_caches(*f.blocks), 1u);
    }
}

TEST(BlocksIoChecks, RangeSentinelAndBlockNumberTexts) {
    MemStore store;
    ProbeRegistry probes;
    auto blocks = must(ProbeBlocks::create("c.kuv", 12, SLOTS, std::nullopt));
    // total_blocks counts block 0, so three allocations give 4.
    must(blocks.allocate_blocks(3));  // total_blocks 4
    ProbeControl& c = probes.control("c.kuv");
    c.reset_counts();
    std::vector<std::byte> two(2), hundred(100), one(1), ten(10);
    const std::uint64_t huge = ~std::uint64_t{0};
    struct Case {
        const char* name;
        std::function<Result<std::uint64_t>()> call;
        std::string message;  // empty: succeeds
    };
    // The sentinel test runs before the range test. An offset + len that would overflow is still
    // refused. Writes need 1 <= block < total_blocks. A run is refused by the block span its bytes
    // cover: (3, 4090, 10) covers bytes 4090 to 4099, so blocks 3 to 4. (1, 3 * 4096, 1) starts in
    // block 4, so blocks 4 to 4.
    const std::vector<Case> cases = {
        {"sentinel", [&] { return blocks.read_block(SENTINEL, 0, ten, PT); },
         "read_block: block index 4294967295 is sentinel"},
        {"sentinel comes before the range", [&] { return blocks.read_block(SENTINEL, 5000, hundred, U); },
         "read_block: block index 4294967295 is sentinel"},
        {"read past the block end", [&] { return blocks.read_block(1, 4095, two, SH); },
         "read_block: offset 4095 + len 2 exceeds block_size 4096"},
        {"read of the last byte", [&] { return blocks.read_block(1, 4095, one, U); }, ""},
        {"read with an offset that would wrap", [&] { return blocks.read_block(1, huge, two, U); },
         "read_block: offset 18446744073709551615 + len 2 exceeds block_size 4096"},
        {"write past the block end", [&] { return blocks.write_block(1, 4000, hundred, PT); },
         "write_block: offset 4000 + len 100 exceeds block_size 4096"},
        {"write with an offset that would wrap", [&] { return blocks.write_block(1, huge - 1, two, U); },
         "write_block: offset 18446744073709551614 + len 2 exceeds block_size 4096"},
        {"write to block 0", [&] { return blocks.write_block(0, 0, ten, U); },
         "write_block: block 0 out of range (total_blocks 4)"},
        {"write to total_blocks", [&] { return blocks.write_block(4, 0, ten, SH); },
         "write_block: block 4 out of range (total_blocks 4)"},
        {"write to sentinel", [&] { return blocks.write_block(SENTINEL, 0, ten, PT); },
         "write_block: block 4294967295 out of range (total_blocks 4)"},
        {"run over block 0", [&] { return blocks.write_contiguous_blocks(0, 4000, hundred); },
         "write_contiguous_blocks: blocks 0 to 1 out of range (total_blocks 4)"},
        {"run past the last block", [&] { return blocks.write_contiguous_blocks(3, 4090, ten); },
         "write_contiguous_blocks: blocks 3 to 4 out of range (total_blocks 4)"},
        {"run whose offset passes the last block", [&] { return blocks.write_contiguous_blocks(1, 3 * 4096, one); },
         "write_contiguous_blocks: blocks 4 to 4 out of range (total_blocks 4)"},
        {"run from sentinel", [&] { return blocks.write_contiguous_blocks(SENTINEL, 0, one); },
         "write_contiguous_blocks: blocks 4294967295 to 4294967295 out of range (total_blocks 4)"},
        {"run up to the last byte", [&] { return blocks.write_contiguous_blocks(1, 3 * 4096 - 10, ten); }, ""},
        // Reads stay permissive: block 0 and blocks past the end read without error.
        {"read of block 0", [&] { return blocks.read_block(0, 0, ten, U); }, ""},
        {"run read past the end", [&] { return blocks.read_contiguous_blocks(9, 0, ten); }, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.reset_counts();
        auto r = k.call();
        if (k.message.empty()) {
            // On an unexpected failure, prints the error text.
            EXPECT_TRUE(r) << r.error().display();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::Io);
        EXPECT_EQ(r.error().message(), k.message);
        // A refused call must reach layer 1 not at all, so every check runs before any I/O.
        EXPECT_EQ(c.calls(), 0u) << "a refused call reached layer 1";
    }
}

}  // namespace
}  // namespace vadoze::blocks_test
