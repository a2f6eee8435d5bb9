// An independent XTS-AES-256 reference (IEEE 1619) for tests: the raw AES-256
// block cipher through ECB without padding, the tweak encrypted with the
// tweak key, and GF(2^128) doubling between 16-byte blocks. It shares no code
// with the encryption module, so tests of any layer can decrypt or encrypt a
// stored block independently. Data units must be a multiple of 16 bytes.
// Tests link OpenSSL::Crypto and GoogleTest for it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vadoze::test_support {

// AES-256 of single 16-byte blocks under one key, in one direction.
class Aes256Ecb {
public:
    Aes256Ecb(const std::byte* key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
        EXPECT_EQ(EVP_CipherInit_ex2(ctx_, EVP_aes_256_ecb(), reinterpret_cast<const unsigned char*>(key), nullptr,
                                     encrypt ? 1 : 0, nullptr),
                  1);
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
    }
    ~Aes256Ecb() { EVP_CIPHER_CTX_free(ctx_); }
    Aes256Ecb(const Aes256Ecb&) = delete;
    Aes256Ecb& operator=(const Aes256Ecb&) = delete;

    void apply(const std::uint8_t in[16], std::uint8_t out[16]) {
        int len = 0;
        EXPECT_EQ(EVP_CipherUpdate(ctx_, out, &len, in, 16), 1);
        EXPECT_EQ(len, 16);
    }

private:
    EVP_CIPHER_CTX* ctx_;
};

// One data unit: T = AES(tweak key, block as 16 little-endian bytes); for
// each 16-byte piece, out = AES(data key, in ^ T) ^ T (AES decryption when
// decrypting), then T = T * x in GF(2^128), little-endian convention. The
// data key is master_key bytes 0..31, the tweak key bytes 32..63.
inline std::vector<std::byte> reference_xts(std::span<const std::byte, 64> master_key, std::uint64_t block,
                                            std::span<const std::byte> in, bool encrypt) {
    std::uint8_t tweak_in[16] = {};
    for (int i = 0; i < 8; ++i) tweak_in[i] = static_cast<std::uint8_t>(block >> (8 * i));
    std::uint8_t t[16];
    Aes256Ecb(master_key.data() + 32, true).apply(tweak_in, t);
    Aes256Ecb data_cipher(master_key.data(), encrypt);

    std::vector<std::byte> out(in.size());
    for (std::size_t off = 0; off + 16 <= in.size(); off += 16) {
        std::uint8_t x[16], y[16];
        for (int i = 0; i < 16; ++i) x[i] = std::to_integer<std::uint8_t>(in[off + i]) ^ t[i];
        data_cipher.apply(x, y);
        for (int i = 0; i < 16; ++i) out[off + i] = std::byte(y[i] ^ t[i]);
        // Multiply by x: shift the 128-bit little-endian value left by one,
        // folding the carry out of bit 127 back in as 0x87.
        std::uint8_t carry = 0;
        for (int i = 0; i < 16; ++i) {
            std::uint8_t next = t[i] >> 7;
            t[i] = static_cast<std::uint8_t>((t[i] << 1) | carry);
            carry = next;
        }
        if (carry) t[0] ^= 0x87;
    }
    return out;
}

inline std::vector<std::byte> reference_xts_encrypt(std::span<const std::byte, 64> master_key, std::uint64_t block,
                                                    std::span<const std::byte> plain) {
    return reference_xts(master_key, block, plain, true);
}

inline std::vector<std::byte> reference_xts_decrypt(std::span<const std::byte, 64> master_key, std::uint64_t block,
                                                    std::span<const std::byte> cipher_text) {
    return reference_xts(master_key, block, cipher_text, false);
}

}  // namespace vadoze::test_support
