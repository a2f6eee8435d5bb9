// The container bytes the block layer writes, compared with the format tables:
// the layer-1 and layer-2 headers, block 0 with its admin-slot registry, the
// encryption config, and block 0 decrypted independently of the engine.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

#include "blocks_test_util.h"
#include "encryption/encryption_testing.h"
#include "encryption/tests/xts_reference.h"

namespace vadoze::blocks_test {
namespace {

// Builds the 12-byte layer-1 header: the 9 text bytes, a byte 1, then data_offset as a
// little-endian u16, e.g. 143 gives 0x8F 0x00.
std::vector<std::byte> l1_header(std::uint16_t data_offset) {
    auto h = text_bytes("kuvkuvkuv");
    h.push_back(std::byte{1});
    h.push_back(std::byte(data_offset & 0xFF));
    h.push_back(std::byte(data_offset >> 8));
    return h;
}

// 12 header bytes, 2 layer-2 bytes, then the 512-byte block 0 make 526; data_offset 14 is 12 + 2.
TEST(BlocksFormat, PlainShift9IsTheWhole526ByteFile) {
    MemStore store;
    must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));

    std::vector<std::byte> expected = l1_header(14);
    expected.push_back(std::byte{9});  // block_size_shift
    expected.push_back(std::byte{0});  // plain
    const auto block0 = fresh_block0(512);
    expected.insert(expected.end(), block0.begin(), block0.end());
    ASSERT_EQ(expected.size(), 526u);
    EXPECT_EQ(store.contents("c.kuv"), expected);
}

// 14 header bytes plus one 4096-byte block give 4110; the byte pair at 12 is the shift 12 and the
// plain flag 0.
TEST(BlocksFormat, PlainShift12Has4110BytesAndTheSlotRegistry) {
    MemStore store;
    auto blocks = must(MemBlocks::create("c.kuv", 12, SLOTS, std::nullopt));
    EXPECT_EQ(store.length("c.kuv"), 4110u);
    EXPECT_EQ(store.read_raw("c.kuv", 12, 2), bytes_of({12, 0}));
    // "blk0", 1, FF FF FF FF, 2, then 1C 00 at 10 and 0B 00 at 40, zeros up to 53.
    std::vector<std::byte> first53 = bytes_of({'b', 'l', 'k', '0', 1, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0x1C, 0x00});
    // Zeros pad from byte 12 up to 40, where slot 1's length 0x0B 0x00 sits, then pad to 53, since
    // slot 1's 11 bytes at 42..52 are still zero.
    first53.resize(40);
    first53.push_back(std::byte{0x0B});
    first53.push_back(std::byte{0x00});
    first53.resize(53);
    EXPECT_EQ(store.read_raw("c.kuv", 14, 53), first53);
    EXPECT_EQ(store.read_raw("c.kuv", 14 + 53, 4096 - 53), std::vector<std::byte>(4096 - 53));
    EXPECT_EQ(blocks.total_blocks(), 1u);
    EXPECT_EQ(blocks.container_size(), 4096u);
    EXPECT_EQ(blocks.block_size_shift(), 12);
    EXPECT_FALSE(blocks.is_encrypted());
}

TEST(BlocksFormat, AdminSlotPayloadsLandAtTheirOffsetsAndSurviveReopening) {
    MemStore store;
    const auto l3 = pattern_bytes(28, 3);
    const auto l4 = pattern_bytes(11, 4);
    {
        auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
        ASSERT_TRUE(blocks.write_admin_slot(0, l3));
        ASSERT_TRUE(blocks.write_admin_slot(1, l4));
    }
    // File offset is 14 plus the block-0 offset: slot 0 data at 12 lands at 26, slot 1 data at 42
    // at 56; the length prefixes at 10 and 40 stay as created.
    EXPECT_EQ(store.read_raw("c.kuv", 14 + 12, 28), l3);
    EXPECT_EQ(store.read_raw("c.kuv", 14 + 42, 11), l4);
    EXPECT_EQ(store.read_raw("c.kuv", 14 + 10, 2), bytes_of({0x1C, 0}));
    EXPECT_EQ(store.read_raw("c.kuv", 14 + 40, 2), bytes_of({0x0B, 0}));
    auto blocks = must(MemBlocks::open("c.kuv", OpenMode::Read, std::nullopt));
    EXPECT_EQ(must(blocks.read_admin_slot(0)), l3);
    EXPECT_EQ(must(blocks.read_admin_slot(1)), l4);
}

// Argon2id (version 0x13, 64-byte output) straight from libargon2.
std::array<std::uint8_t, 64> reference_derive(std::string_view pass, std::span<const std::byte> salt,
                                              std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost) {
    std::array<std::uint8_t, 64> out{};
    // libargon2 takes t_cost before m_cost, the reverse of this helper's order, so the call at 707
    // means 19456 KiB of memory, 2 passes and 1 lane.
    EXPECT_EQ(argon2id_hash_raw(t_cost, m_cost, p_cost, pass.data(), pass.size(), salt.data(), salt.size(),
                                out.data(), out.size()),
              ARGON2_OK);
    return out;
}

std::vector<std::byte> reference_sha256(std::span<const std::uint8_t> in) {
    std::vector<std::byte> out(32);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                         nullptr),
              1);
    return out;
}

// RFC 3394 unwrap with the default initial value, through EVP.
std::vector<std::byte> reference_unwrap(std::span<const std::uint8_t> kek, std::span<const std::byte> wrapped) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // EVP refuses AES key-wrap ciphers unless this flag is set on the context.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    std::vector<std::byte> out(wrapped.size());
    int len = 0, tail = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                reinterpret_cast<const unsigned char*>(wrapped.data()),
                                static_cast<int>(wrapped.size())),
              1);
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    // Unwrapping removes the 8-byte integrity block, so 72 wrapped bytes come back as 64, and len
    // + tail gives that size.
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

TEST(BlocksFormat, EncryptedStoreWithFixedRandomBytesDecryptsIndependently) {
    MemStore store;
    const auto salt = pattern_bytes(16, 21);
    const auto master = pattern_bytes(64, 22);
    std::vector<std::byte> random(salt);
    random.insert(random.end(), master.begin(), master.end());
    {
        encryption_testing::ScopedFixedRandom fixed(random);
        auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, password("correct horse")));
        EXPECT_TRUE(blocks.is_encrypted());
        // The fixed source must supply exactly the 16 salt bytes and the 64 master-key bytes: 80
        // in all.
        EXPECT_EQ(fixed.drawn(), 80u);
    }
    // 655 = 143 + 512: the 14 header bytes, the 129-byte config, then block 0.
    ASSERT_EQ(store.length("c.kuv"), 655u);
    EXPECT_EQ(store.read_raw("c.kuv", 0, 12), l1_header(143));
    // Shift 9, and 1 in place of the plain store's 0.
    EXPECT_EQ(store.read_raw("c.kuv", 12, 2), bytes_of({9, 1}));

    // Every config field at its offset (file offset 14 + field offset).
    EXPECT_EQ(store.read_raw("c.kuv", 14, 16), salt);
    // Offsets follow from the field sizes: salt 16 at 14, m_cost 4 at 30, t_cost 4 at 34, lanes 1
    // at 38, hash 32 at 39, wrapped key 72 at 71, ending at 143.
    EXPECT_EQ(store.read_raw("c.kuv", 30, 4), le32(19456));
    EXPECT_EQ(store.read_raw("c.kuv", 34, 4), le32(2));
    EXPECT_EQ(store.read_raw("c.kuv", 38, 1), bytes_of({1}));
    const auto derived = reference_derive("correct horse", salt, 19456, 2, 1);
    // The stored 32 bytes are the SHA-256 of the second half of the 64-byte Argon2id output; its
    // first half unwraps the master key at 710.
    EXPECT_EQ(store.read_raw("c.kuv", 39, 32), reference_sha256(std::span(derived).subspan(32)));
    const auto wrapped = store.read_raw("c.kuv", 71, 72);
    EXPECT_EQ(reference_unwrap(std::span(derived).first(32), wrapped), master);

    // Block 0 decrypts, with block number 0 as tweak, to the plaintext image.
    const auto stored = store.read_raw("c.kuv", 143, 512);
    // The 64-byte master key serves as the XTS key, and the result must match the plain block-0
    // image with head SENTINEL.
    const auto plain = test_support::reference_xts(std::span<const std::byte, 64>(master.data(), 64), 0, stored, false);
    EXPECT_EQ(plain, fresh_block0(512));
}

}  // namespace
}  // namespace vadoze::blocks_test
