// Key setup: the key wrap and derivation known answers, the config's
// 129-byte form, and the life of an encryption config from creation to every
// way an opening can fail. Expected values come from the RFCs, from pinned
// bytes, or from references built here directly on the libraries.

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "encryption/detail.h"
#include "encryption/encryption.h"
#include "encryption/encryption_testing.h"
#include "kuv/endian.h"
#include "test_support.h"

namespace vadoze {
namespace {

using test_support::as_bytes;
using test_support::bytes_from_hex;
using test_support::counting_bytes;
using test_support::patterned;

// Takes the buffer by value and encrypts that copy in place, so one plaintext block can be given
// to two ciphers and the results compared.
std::vector<std::byte> encrypt_one(const XtsCipher& cipher, std::uint64_t block, std::vector<std::byte> buf) {
    encrypt_block(cipher, block, buf);
    return buf;
}

// ---- references built on the libraries directly ----

std::vector<std::byte> reference_argon2id(std::string_view password, std::span<const std::byte> salt,
                                          std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t lanes) {
    // Argon2id's raw call takes the time cost before memory cost and lanes. Callers split the 64
    // bytes into a 32-byte key-wrapping key and a 32-byte half that is hashed for password
    // verification.
    std::vector<std::byte> out(64);
    int rc = argon2id_hash_raw(t_cost, m_cost, lanes, password.data(), password.size(), salt.data(), salt.size(),
                               out.data(), out.size());
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    return out;
}

// One-shot SHA-256. Only the return code is checked, not the written length.
std::array<std::byte, 32> reference_sha256(std::span<const std::byte> data) {
    std::array<std::byte, 32> out{};
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                         nullptr),
              1);
    return out;
}

// enc 1 wraps with AES-256 key wrap and enc 0 unwraps; a null IV selects the cipher's default.
// Returns an empty vector when the update step fails.
std::vector<std::byte> reference_wrap(std::span<const std::byte> kek, std::span<const std::byte> data, int enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // OpenSSL refuses to initialise a wrap-mode cipher unless this flag is set on the context.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, EVP_aes_256_wrap(), reinterpret_cast<const unsigned char*>(kek.data()), nullptr,
                                 enc, nullptr),
              1);
    // Wrapping adds an 8-byte integrity block, which the 16 spare bytes cover. The vector is then
    // trimmed to the length written: 64 bytes in gives 72 out, and unwrapping 72 gives 64.
    std::vector<std::byte> out(data.size() + 16);
    int len = 0;
    int ok = EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1) return {};
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// A config made here without create_encryption: any costs, any master key
// (including one create would refuse), derived and wrapped independently.
EncryptionConfig craft_config(std::string_view password, std::span<const std::byte> master_key,
                              std::uint32_t m_cost = 8, std::uint32_t t_cost = 1, std::uint32_t p_cost = 1) {
    // Follows the same steps as key setup: a fixed salt from seed 4242, a 64-byte derivation, the
    // upper 32 bytes hashed as the verification value, and the master key wrapped under the lower
    // 32.
    EncryptionConfig config;
    auto salt = patterned(16, 4242);
    std::memcpy(config.salt.data(), salt.data(), 16);
    config.m_cost = m_cost;
    config.t_cost = t_cost;
    config.p_cost = p_cost;
    auto derived = reference_argon2id(password, config.salt, m_cost, t_cost, p_cost);
    config.verification_hash = reference_sha256(std::span(derived).subspan(32, 32));
    auto wrapped = reference_wrap(std::span(derived).first(32), master_key, 1);
    // A 64-byte master key wraps to 64 + 8 = 72 bytes.
    EXPECT_EQ(wrapped.size(), 72u);
    // The copy is capped, so an empty result from a failed wrap copies nothing.
    std::memcpy(config.wrapped_master_key.data(), wrapped.data(), std::min<std::size_t>(72, wrapped.size()));
    return config;
}

// Records the error text as a test failure when the result holds no cipher, so the comparison that
// follows shows why it failed.
const XtsCipher& ok_cipher(const Result<XtsCipher>& r) {
    if (!r) ADD_FAILURE() << r.error().display();
    return *r;
}

// ASSERT_FALSE here returns only from this helper, and the calling test goes on. The message must
// match exactly.
void expect_error(const auto& result, KuvError::Kind kind, std::string_view message) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kind);
    EXPECT_EQ(result.error().message(), message);
}

// ---- known answers ----

TEST(CryptoKnownAnswers, KeyWrapRfc3394Section4_6) {
    // The RFC's 256-bit KEK is the bytes 00 to 1F, which is what counting_bytes gives.
    auto kek = counting_bytes(32);
    auto data = bytes_from_hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    auto expected = bytes_from_hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
    std::span<const std::byte, 32> kek32(kek.data(), 32);

    // 32 data bytes wrap to 32 + 8 = 40.
    std::vector<std::byte> wrapped(40);
    ASSERT_TRUE(encryption_detail::aes256_key_wrap(kek32, data, wrapped));
    EXPECT_EQ(wrapped, expected);

    // The unwrap buffer is larger than the 32 plaintext bytes, so only its first 32 are compared.
    std::vector<std::byte> unwrapped(48);
    ASSERT_TRUE(encryption_detail::aes256_key_unwrap(kek32, expected, unwrapped));
    EXPECT_EQ(std::vector<std::byte>(unwrapped.begin(), unwrapped.begin() + 32), data);

    // Any changed byte breaks the integrity value, and the output is wiped.
    for (std::size_t pos : {0u, 7u, 8u, 39u}) {
        auto damaged = expected;
        damaged[pos] ^= std::byte{0x01};
        // The buffer is prefilled with 0x5A, so an all-zero result shows that the failed unwrap
        // overwrote it.
        std::vector<std::byte> out(48, std::byte{0x5A});
        expect_error(encryption_detail::aes256_key_unwrap(kek32, damaged, out), KuvError::Kind::WrongPassword,
                     "AES-KW unwrap failed");
        EXPECT_TRUE(std::ranges::all_of(out, [](std::byte b) { return b == std::byte{0}; })) << pos;
    }
}

TEST(CryptoKnownAnswers, Argon2idDerivation) {
    auto salt = counting_bytes(16);
    SecretBytes<64> out;
    // 19456 KiB of memory, 2 passes and 1 lane, the same costs create_encryption writes into a new
    // config.
    ASSERT_TRUE(encryption_detail::derive_key(as_bytes("secret"), std::span<const std::byte, 16>(salt.data(), 16),
                                              19456, 2, 1, out));
    std::vector<std::byte> got(out.data(), out.data() + 64);
    // Only the first and last 8 of the 64 bytes are pinned.
    EXPECT_EQ(std::vector<std::byte>(got.begin(), got.begin() + 8), bytes_from_hex("42a4144168f88235"));
    EXPECT_EQ(std::vector<std::byte>(got.end() - 8, got.end()), bytes_from_hex("a627a84c450bdd2f"));
}

TEST(CryptoKnownAnswers, DerivationFailureCarriesLibraryText) {
    auto salt = counting_bytes(16);
    SecretBytes<64> out;
    // Zero lanes makes the library return ARGON2_LANES_TOO_FEW, and that error's text must follow
    // the prefix.
    expect_error(encryption_detail::derive_key(as_bytes("secret"), std::span<const std::byte, 16>(salt.data(), 16), 8,
                                               1, 0, out),
                 KuvError::Kind::Io,
                 std::string("argon2id derivation failed: ") + argon2_error_message(ARGON2_LANES_TOO_FEW));
}

// ---- the 129-byte form ----

TEST(EncryptionConfigFormat, FieldsAtTheirOffsets) {
    EncryptionConfig config;
    // Each field gets its own fill range (0xA0.., 0x40.., 0x80..), so any shifted offset shows up
    // in the comparison.
    auto salt = counting_bytes(16, 0xA0);
    std::memcpy(config.salt.data(), salt.data(), 16);
    config.m_cost = 0x11223344;
    config.t_cost = 0x55667788;
    config.p_cost = 0x1FE;  // only the low byte is stored
    auto hash = counting_bytes(32, 0x40);
    std::memcpy(config.verification_hash.data(), hash.data(), 32);
    auto wrapped = counting_bytes(72, 0x80);
    std::memcpy(config.wrapped_master_key.data(), wrapped.data(), 72);

    auto bytes = serialize_config(config);
    std::vector<std::byte> expected;
    auto append = [&](const std::vector<std::byte>& b) { expected.insert(expected.end(), b.begin(), b.end()); };
    append(salt);
    // The costs are stored little-endian: m_cost at 16, t_cost at 20, then one byte of p_cost at
    // 24. The hash follows at 25 and the wrapped key at 57, for 16 + 4 + 4 + 1 + 32 + 72 = 129
    // bytes.
    append(bytes_from_hex("44332211 88776655 FE"));
    append(hash);
    append(wrapped);
    ASSERT_EQ(expected.size(), ENCRYPTION_CONFIG_SIZE);
    EXPECT_EQ(std::vector<std::byte>(bytes.begin(), bytes.end()), expected);

    auto back = deserialize_config(bytes);
    ASSERT_TRUE(back);
    // Reading back gives p_cost 0xFE, not 0x1FE, so the expected config is narrowed the same way.
    EncryptionConfig widened = config;
    widened.p_cost = 0xFE;
    EXPECT_EQ(*back, widened);

    // Further bytes are ignored.
    std::vector<std::byte> longer(bytes.begin(), bytes.end());
    longer.resize(300, std::byte{0xEE});
    auto from_longer = deserialize_config(longer);
    ASSERT_TRUE(from_longer);
    EXPECT_EQ(*from_longer, widened);
}

TEST(EncryptionConfigFormat, ShortConfigRefused) {
    std::vector<std::byte> bytes(200);
    // 128 is one byte short, 0 is empty, and 57 stops exactly where the wrapped key would start.
    for (std::size_t len : {128u, 0u, 57u}) {
        expect_error(deserialize_config(std::span(bytes).first(len)), KuvError::Kind::Io,
                     "encryption config too short: " + std::to_string(len) + " < 129");
    }
}

// ---- creation and opening ----

// Creation with fixed random bytes, checked field by field against a
// derivation, hash and unwrap done here on the libraries.
TEST(EncryptionConfigLifecycle, CreateIsByteExactWithFixedRandom) {
    // Creation draws exactly these 80 bytes: 16 of salt, then the 64-byte master key, as the
    // checks below confirm.
    auto random = patterned(80, 7);
    encryption_testing::ScopedFixedRandom fixed(random);
    auto created = create_encryption(as_bytes("pass phrase"));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(fixed.drawn(), 80u);
    const EncryptionConfig& config = created->config;

    EXPECT_TRUE(std::ranges::equal(config.salt, std::span(random).first(16)));
    EXPECT_EQ(config.m_cost, 19456u);
    EXPECT_EQ(config.t_cost, 2u);
    EXPECT_EQ(config.p_cost, 1u);
    auto bytes = serialize_config(config);
    EXPECT_EQ(load_u32(bytes.data() + 16), 19456u);
    EXPECT_EQ(load_u32(bytes.data() + 20), 2u);
    EXPECT_EQ(bytes[24], std::byte{1});

    auto derived = reference_argon2id("pass phrase", config.salt, 19456, 2, 1);
    EXPECT_EQ(config.verification_hash, reference_sha256(std::span(derived).subspan(32, 32)));
    // Unwrapping with the lower half of an independent derivation must give back the 64 random
    // bytes that follow the salt.
    auto master = reference_wrap(std::span(derived).first(32), config.wrapped_master_key, 0);
    ASSERT_EQ(master.size(), 64u);
    EXPECT_TRUE(std::ranges::equal(master, std::span(random).subspan(16, 64)));

    // The returned cipher is keyed with that master key.
    SecretBytes<64> key;
    std::memcpy(key.data(), master.data(), 64);
    // A cipher built separately from the same key must encrypt block 77 to the same bytes.
    auto reference = cipher_from_master_key(key.span());
    auto block = patterned(4096, 3);
    EXPECT_EQ(encrypt_one(created->cipher, 77, block), encrypt_one(ok_cipher(reference), 77, block));
}

TEST(EncryptionConfigLifecycle, RoundTripWithRightWrongAndEmptyPasswords) {
    auto block = patterned(512, 11);
    struct Case {
        std::string created_with;
        std::vector<std::string> refused;
    };
    // Each refused password differs from the right one by a dropped character, a trailing space,
    // being empty, or an embedded NUL that the length-counted password keeps. For the empty
    // password, any single byte is enough.
    const Case cases[] = {
        {"correct horse", {"correct hors", "correct horse ", "", std::string("correct horse\0", 14)}},
        {"", {"x", std::string(1, '\0'), " "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("created with \"" + c.created_with + "\"");
        auto created = create_encryption(as_bytes(c.created_with));
        ASSERT_TRUE(created) << created.error().display();
        // Block number 3 is the tweak, so the reopened cipher must reproduce exactly this
        // ciphertext.
        auto ciphertext = encrypt_one(created->cipher, 3, block);

        // The config survives its 129-byte form.
        auto stored = deserialize_config(serialize_config(created->config));
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, created->config);

        auto reopened = open_encryption(*stored, as_bytes(c.created_with));
        ASSERT_TRUE(reopened) << reopened.error().display();
        EXPECT_EQ(encrypt_one(*reopened, 3, block), ciphertext);

        for (const std::string& wrong : c.refused) {
            expect_error(open_encryption(*stored, as_bytes(wrong)), KuvError::Kind::WrongPassword,
                         "password verification hash mismatch");
        }
    }
    // The empty password is the same whether its span has a data pointer or not.
    auto created = create_encryption({});
    ASSERT_TRUE(created);
    std::string empty;
    EXPECT_TRUE(open_encryption(created->config, as_bytes(empty)));
}

TEST(EncryptionConfigLifecycle, DamagedWrappedKeyFailsUnwrapWithRightPassword) {
    auto created = create_encryption(as_bytes("pw"));
    ASSERT_TRUE(created);
    auto bytes = serialize_config(created->config);
    // These are the first byte of the integrity block, the first byte of the wrapped key data, and
    // the last byte of the config.
    for (std::size_t pos : {CONFIG_WRAPPED_KEY_OFFSET, CONFIG_WRAPPED_KEY_OFFSET + 8, ENCRYPTION_CONFIG_SIZE - 1}) {
        auto damaged = bytes;
        damaged[pos] ^= std::byte{0x80};
        auto config = deserialize_config(damaged);
        ASSERT_TRUE(config);
        // The right password passes the hash check, so the damage is caught by the key wrap's
        // integrity check and reported as WrongPassword.
        expect_error(open_encryption(*config, as_bytes("pw")), KuvError::Kind::WrongPassword, "AES-KW unwrap failed");
        // A wrong password still fails at the hash, before the unwrap.
        expect_error(open_encryption(*config, as_bytes("wp")), KuvError::Kind::WrongPassword,
                     "password verification hash mismatch");
    }
}

TEST(EncryptionConfigLifecycle, StoredCostsCheckedBeforeDerivation) {
    struct Case {
        std::uint32_t m_cost, t_cost, p_cost;
        const char* message;  // nullptr: accepted, so the derivation runs and the hash decides
    };
    // The cases fix the order of the checks: minimum memory (at least 8, and 8 per lane, computed
    // without 32-bit wrap), maximum memory (1048576), time (1 to 64), then lanes (at least 1). So
    // {0, 0, 0} reports memory, and 0x80000000 is too small rather than too large because 8 x
    // 0x20000000 is 2^32.
    const Case cases[] = {
        {0, 2, 1, "argon2id params: memory cost is too small"},
        {7, 2, 1, "argon2id params: memory cost is too small"},
        {8, 2, 2, "argon2id params: memory cost is too small"},
        {15, 2, 2, "argon2id params: memory cost is too small"},
        {0, 0, 0, "argon2id params: memory cost is too small"},
        {8 * 255 - 1, 2, 255, "argon2id params: memory cost is too small"},
        {19456, 0, 1, "argon2id params: time cost is too small"},
        {19456, 0, 0, "argon2id params: time cost is too small"},
        {19456, 2, 0, "argon2id params: not enough threads"},
        {8, 1, 0, "argon2id params: not enough threads"},
        {1048577, 2, 1, "argon2id params: memory cost is too large"},
        {0xFFFFFFFF, 0xFFFFFFFF, 1, "argon2id params: memory cost is too large"},
        {19456, 65, 1, "argon2id params: time cost is too large"},
        {8, 0xFFFFFFFF, 1, "argon2id params: time cost is too large"},
        // 8 x p_cost does not fit in 32 bits.
        {0x80000000, 2, 0x20000000, "argon2id params: memory cost is too small"},
        // Accepted: the derivation runs and the hash decides.
        {8, 1, 1, nullptr},
        {16, 1, 2, nullptr},
        {8 * 255, 1, 255, nullptr},
    };
    auto created = create_encryption(as_bytes("pw"));
    ASSERT_TRUE(created);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "m " << c.m_cost << " t " << c.t_cost << " p " << c.p_cost);
        // The costs are set on the struct directly, not through the 129-byte form, so p_cost can
        // hold values above 255.
        EncryptionConfig config = created->config;
        config.m_cost = c.m_cost;
        config.t_cost = c.t_cost;
        config.p_cost = c.p_cost;
        if (c.message != nullptr) {
            expect_error(open_encryption(config, as_bytes("pw")), KuvError::Kind::Io, c.message);
        } else {
            // Accepted costs derive a different key from the right password, so the stored hash no
            // longer matches.
            expect_error(open_encryption(config, as_bytes("pw")), KuvError::Kind::WrongPassword,
                         "password verification hash mismatch");
        }
    }
}

// A config made outside create_encryption, with other costs and lanes, opens
// to the master key it wraps.
TEST(EncryptionConfigLifecycle, OpensIndependentlyCraftedConfig) {
    auto master = patterned(64, 5);
    SecretBytes<64> key;
    std::memcpy(key.data(), master.data(), 64);
    auto reference = cipher_from_master_key(key.span());
    for (std::uint32_t lanes : {1u, 2u, 4u}) {
        SCOPED_TRACE(lanes);
        // 64 KiB and 3 passes differ from create's defaults, and 64 KiB is at least 8 per lane for
        // up to 4 lanes.
        auto config = craft_config("crafted", master, 64, 3, lanes);
        // The stored form keeps the lane count, since any count up to 255 fits in the one p_cost
        // byte.
        auto stored = deserialize_config(serialize_config(config));
        ASSERT_TRUE(stored);
        auto opened = open_encryption(*stored, as_bytes("crafted"));
        ASSERT_TRUE(opened) << opened.error().display();
        auto block = patterned(1024, 8);
        EXPECT_EQ(encrypt_one(*opened, 12345, block), encrypt_one(ok_cipher(reference), 12345, block));
    }
}

// Equal XTS key halves are refused when the cipher is made, so no block
// operation can meet them later.
TEST(EncryptionConfigLifecycle, IdenticalKeyHalvesRefused) {
    const std::string_view message = "invalid master key: XTS data and tweak keys are identical";
    auto half = patterned(32, 21);
    // The same 32 bytes appear twice, so the data key half equals the tweak key half.
    std::vector<std::byte> master(half);
    master.insert(master.end(), half.begin(), half.end());

    SecretBytes<64> key;
    std::memcpy(key.data(), master.data(), 64);
    expect_error(cipher_from_master_key(key.span()), KuvError::Kind::Io, message);

    // One differing byte anywhere is enough.
    for (std::size_t pos : {0u, 31u, 32u, 63u}) {
        SecretBytes<64> nearly;
        std::memcpy(nearly.data(), master.data(), 64);
        // Bytes 0, 31, 32 and 63 are the two ends of each half.
        nearly.data()[pos] ^= std::byte{1};
        EXPECT_TRUE(cipher_from_master_key(nearly.span())) << pos;
    }

    // create_encryption would refuse this key, so craft_config wraps it directly. Opening unwraps
    // it and then fails when building the cipher, with Io rather than WrongPassword.
    auto config = craft_config("known password", master);
    expect_error(open_encryption(config, as_bytes("known password")), KuvError::Kind::Io, message);

    // Sixteen bytes of salt, followed by the bad key as the master key that create draws next.
    std::vector<std::byte> random = patterned(16, 1);
    random.insert(random.end(), master.begin(), master.end());
    encryption_testing::ScopedFixedRandom fixed(random);
    expect_error(create_encryption(as_bytes("pw")), KuvError::Kind::Io, message);
}

TEST(EncryptionConfigLifecycle, RandomSourceFailure) {
    // With 0 bytes the salt draw fails, with 16 the master key draw fails, and 79 is one byte
    // short of the 80 needed.
    for (std::size_t available : {0u, 16u, 79u}) {
        auto random = patterned(available, 2);
        encryption_testing::ScopedFixedRandom fixed(random);
        expect_error(create_encryption(as_bytes("pw")), KuvError::Kind::Io,
                     "random source failed: fixed random bytes exhausted");
    }
    // Without an override the secure source is used: two creations differ.
    auto a = create_encryption(as_bytes("pw"));
    auto b = create_encryption(as_bytes("pw"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->config.salt, b->config.salt);
    EXPECT_NE(a->config.wrapped_master_key, b->config.wrapped_master_key);
}

}  // namespace
}  // namespace vadoze
