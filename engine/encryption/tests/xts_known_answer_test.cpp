// Known answers for the block cipher: an independent XTS reference built from
// AES-256-ECB and GF(2^128) doubling (xts_reference.h), a pinned ciphertext,
// and runs of blocks that must equal block-by-block encryption whatever the
// pool size.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "encryption/encryption.h"
#include "encryption/encryption_testing.h"
#include "test_support.h"
#include "xts_reference.h"

namespace vadoze {
namespace {

using test_support::bytes_from_hex;
using test_support::counting_bytes;
using test_support::patterned;
using test_support::reference_xts_decrypt;
using test_support::reference_xts_encrypt;

SecretBytes<64> counting_master_key() {
    SecretBytes<64> key;
    for (std::size_t i = 0; i < 64; ++i) key.data()[i] = std::byte(i);
    return key;
}

XtsCipher make_cipher(const SecretBytes<64>& key) {
    auto cipher = cipher_from_master_key(key.span());
    if (!cipher) ADD_FAILURE() << cipher.error().display();
    return std::move(*cipher);
}

TEST(CryptoKnownAnswers, PinnedBlockFiveOfZeros) {
    auto key = counting_master_key();
    XtsCipher cipher = make_cipher(key);
    std::vector<std::byte> buf(512);
    encrypt_block(cipher, 5, buf);
    auto expected = bytes_from_hex("41047df5c636cd4fcb4cae528f91daa1");
    EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + 16), expected);
}

// Block numbers chosen to catch a big-endian tweak (256, 2^32 + 1 differ
// from their byte swaps), swapped key halves (every case) and a tweak that
// keeps only 32 bits (2^32 + 1 against 1).
TEST(CryptoKnownAnswers, MatchesIndependentXtsReference) {
    struct Case {
        std::uint64_t block;
        std::size_t size;
    };
    const Case cases[] = {
        {0, 512},       {5, 512},      {256, 512},       {(1ull << 32) + 1, 512}, {0, 4096},
        {5, 4096},      {256, 4096},   {(1ull << 32) + 1, 4096}, {7, 65536}, {(1ull << 32) + 1, 1 << 20},
        {0xFFFFFFFEull, 16}, {1, 1u << 24},
    };
    auto key = counting_master_key();
    // A second key whose halves differ in a way that swapping would expose.
    SecretBytes<64> other;
    auto pattern = patterned(64, 99);
    std::memcpy(other.data(), pattern.data(), 64);
    for (const SecretBytes<64>* k : {&key, &other}) {
        XtsCipher cipher = make_cipher(*k);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "block " << c.block << " size " << c.size);
            auto plain = patterned(c.size, static_cast<std::uint32_t>(c.block + c.size));
            auto expected = reference_xts_encrypt(k->span(), c.block, plain);
            auto buf = plain;
            encrypt_block(cipher, c.block, buf);
            ASSERT_EQ(buf, expected);
            decrypt_block(cipher, c.block, buf);
            ASSERT_EQ(buf, plain);
            // And the reference's decryption of the module's output.
            ASSERT_EQ(reference_xts_decrypt(k->span(), c.block, expected), plain);
        }
    }
}

TEST(CryptoKnownAnswers, WrongBlockNumberDoesNotDecrypt) {
    auto key = counting_master_key();
    XtsCipher cipher = make_cipher(key);
    auto plain = patterned(4096, 1);
    auto buf = plain;
    encrypt_block(cipher, 5, buf);
    EXPECT_NE(buf, plain);
    decrypt_block(cipher, 6, buf);
    EXPECT_NE(buf, plain);
}

// encrypt_blocks over n blocks equals n calls of encrypt_block with block
// numbers first .. first + n - 1, for every pool size, including splits whose
// last task is shorter (7 blocks over 2, 3 and 8 workers).
TEST(CryptoKnownAnswers, RunsEqualBlockByBlockForEveryPoolSize) {
    // Send every run of two or more tasks to the pool, so small runs test the
    // split too.
    encryption_testing::ScopedInlineRunLimit all_to_pool(0);
    auto key = counting_master_key();
    XtsCipher cipher = make_cipher(key);
    const std::uint64_t first = (1ull << 32) - 3;  // crosses 2^32 inside the run
    for (int threads : {1, 2, 3, 8}) {
        tbb::task_arena arena(threads);
        for (std::size_t n : {1u, 2u, 7u, 64u}) {
            for (std::size_t bs : {512u, 4096u}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, " << n << " blocks of " << bs);
                auto plain = patterned(n * bs, static_cast<std::uint32_t>(n * 31 + bs));
                auto expected = plain;
                for (std::size_t k = 0; k < n; ++k) {
                    encrypt_block(cipher, first + k, std::span(expected).subspan(k * bs, bs));
                }
                auto run = plain;
                arena.execute([&] { encrypt_blocks(cipher, run, bs, first); });
                ASSERT_EQ(run, expected);
                arena.execute([&] { decrypt_blocks(cipher, run, bs, first); });
                ASSERT_EQ(run, plain);
            }
        }
    }
}

// With the default small-run limit the result is the same bytes.
TEST(CryptoKnownAnswers, RunsUnderDefaultLimitEqualBlockByBlock) {
    auto key = counting_master_key();
    XtsCipher cipher = make_cipher(key);
    for (std::size_t n : {1u, 3u, 16u, 300u}) {
        auto plain = patterned(n * 4096, static_cast<std::uint32_t>(n));
        auto expected = plain;
        for (std::size_t k = 0; k < n; ++k) encrypt_block(cipher, 40 + k, std::span(expected).subspan(k * 4096, 4096));
        auto run = plain;
        encrypt_blocks(cipher, run, 4096, 40);
        ASSERT_EQ(run, expected) << n;
        decrypt_blocks(cipher, run, 4096, 40);
        ASSERT_EQ(run, plain) << n;
    }
}

// Only whole blocks are transformed; a buffer without one is left alone.
TEST(CryptoKnownAnswers, RunsIgnorePartialTrailingBlock) {
    encryption_testing::ScopedInlineRunLimit all_to_pool(0);
    auto key = counting_master_key();
    XtsCipher cipher = make_cipher(key);
    for (std::size_t len : {0u, 100u, 511u, 512u * 3 + 100}) {
        auto plain = patterned(len, 7);
        auto buf = plain;
        encrypt_blocks(cipher, buf, 512, 9);
        std::size_t whole = len / 512 * 512;
        auto expected = plain;
        for (std::size_t k = 0; k < len / 512; ++k) {
            encrypt_block(cipher, 9 + k, std::span(expected).subspan(k * 512, 512));
        }
        EXPECT_EQ(buf, expected) << len;
        EXPECT_TRUE(std::equal(buf.begin() + whole, buf.end(), plain.begin() + whole)) << len;
        decrypt_blocks(cipher, buf, 512, 9);
        EXPECT_EQ(buf, plain) << len;
    }
}

// Encrypted zero blocks come back in list order, each encrypted with its own
// listed number, whatever the order and the pool size.
TEST(CryptoKnownAnswers, EncryptedZeroBlocksFollowTheList) {
    auto key = counting_master_key();
    XtsCipher cipher = make_cipher(key);
    const std::vector<BlockNum> lists[] = {{}, {5}, {9, 3, 4, 0xFFFFFFFE, 3}, [] {
                                               std::vector<BlockNum> v(100);
                                               std::iota(v.rbegin(), v.rend(), 1000u);
                                               return v;
                                           }()};
    for (std::size_t limit : {std::size_t{0}, std::size_t{1} << 30}) {
        encryption_testing::ScopedInlineRunLimit run_limit(limit);
        for (const auto& list : lists) {
            for (int threads : {1, 3, 8}) {
                tbb::task_arena arena(threads);
                EncryptedZeroBlocks blocks;
                arena.execute([&] { blocks = alloc_blocks_encrypt_zero(cipher, 512, list); });
                ASSERT_EQ(blocks.size(), list.size());
                ASSERT_EQ(blocks.bytes().size(), list.size() * 512);
                for (std::size_t i = 0; i < list.size(); ++i) {
                    auto expected = reference_xts_encrypt(key.span(), list[i], std::vector<std::byte>(512));
                    ASSERT_TRUE(std::ranges::equal(blocks[i], expected)) << "entry " << i << " block " << list[i];
                }
            }
        }
    }
}

// One cipher shared by many threads at once, each on its own buffers.
TEST(CryptoKnownAnswers, SharedCipherAcrossThreads) {
    auto key = counting_master_key();
    XtsCipher cipher = make_cipher(key);
    constexpr int THREADS = 8;
    std::vector<std::vector<std::byte>> expected(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        expected[t] = reference_xts_encrypt(key.span(), 100 + t, patterned(4096, t));
    }
    std::vector<std::thread> threads;
    std::array<bool, THREADS> ok{};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            bool good = true;
            for (int round = 0; round < 200; ++round) {
                auto buf = patterned(4096, t);
                encrypt_block(cipher, 100 + t, buf);
                good = good && buf == expected[t];
                decrypt_block(cipher, 100 + t, buf);
                good = good && buf == patterned(4096, t);
            }
            ok[t] = good;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}

// A data unit outside 16 .. 2^24 bytes is a broken invariant of the caller.
TEST(CryptoKnownAnswers, InvalidDataUnitPanics) {
    auto key = counting_master_key();
    XtsCipher cipher = make_cipher(key);
    std::vector<std::byte> small(8), large((1u << 24) + 16);
    EXPECT_THROW(encrypt_block(cipher, 0, small), InternalError);
    EXPECT_THROW(decrypt_block(cipher, 0, std::span<std::byte>()), InternalError);
    EXPECT_THROW(encrypt_block(cipher, 0, large), InternalError);
    std::vector<std::byte> run(1024);
    EXPECT_THROW(encrypt_blocks(cipher, run, 0, 0), InternalError);
    EXPECT_THROW(alloc_blocks_encrypt_zero(cipher, 8, std::vector<BlockNum>{1}), InternalError);
}

}  // namespace
}  // namespace vadoze
