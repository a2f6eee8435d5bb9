// Block encryption and key management of an encrypted container.
//
// Every block, block 0 included, is one AES-256-XTS data unit (IEEE 1619)
// whose tweak is the block number as a 128-bit little-endian value, under a
// random 64-byte master key made once per container. The master key is kept
// only wrapped (RFC 3394) under a key-encryption key derived from the password
// with Argon2id (version 0x13, 64-byte output); see encryption_config.h.
//
// XtsCipher holds the keyed AES-256-XTS pair (data key = master key bytes
// 0..31, tweak key = bytes 32..63). It is immutable after construction and may
// be shared by any number of threads without locking; every block operation
// below is safe to call concurrently on one cipher. Destroying the cipher
// frees, and thereby wipes, every key schedule it made. Key material passes
// through SecretBytes buffers only; no error text carries a password or key.
//
// Runs of blocks (encrypt_blocks, decrypt_blocks, alloc_blocks_encrypt_zero)
// are spread over the process-wide worker pool, started by the first large
// run; the calling thread waits. The pool's tasks take no lock of the engine,
// so a caller may hold its own locks while it waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "encryption/encryption_config.h"
#include "encryption/secret_bytes.h"
#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze {

inline constexpr std::size_t MASTER_KEY_SIZE = 64;

// The largest data unit the cipher transforms: 2^24 bytes (2^20 AES blocks).
// The smallest is 16 bytes. The block layer keeps its blocks within 2^9..2^24.
inline constexpr std::size_t XTS_MAX_DATA_UNIT = std::size_t{1} << 24;
inline constexpr std::size_t XTS_MIN_DATA_UNIT = 16;

class XtsCipher {
public:
    XtsCipher(XtsCipher&&) noexcept;
    XtsCipher& operator=(XtsCipher&&) noexcept;
    XtsCipher(const XtsCipher&) = delete;
    XtsCipher& operator=(const XtsCipher&) = delete;
    ~XtsCipher();

    struct Impl;

private:
    explicit XtsCipher(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;

    friend Result<XtsCipher> cipher_from_master_key(std::span<const std::byte, MASTER_KEY_SIZE>);
    friend const Impl& cipher_impl(const XtsCipher&);
};

// What create_encryption makes: the config to store and the cipher to keep.
struct NewEncryption {
    EncryptionConfig config;
    XtsCipher cipher;
};

// Container creation: draws the salt (16 bytes), then the master key (64
// bytes) from the secure random source, derives with Argon2id 19456 KiB, 2
// passes, 1 lane, and wraps the master key. Every password is accepted, the
// empty one included. Errors (all Io): "random source failed: {}",
// "argon2id derivation failed: {}", "invalid master key: ..." (identical key
// halves, with probability 2^-256), and the library failures "sha-256 failed:
// {}", "key wrap failed: {}", "cipher setup failed: {}".
Result<NewEncryption> create_encryption(std::span<const std::byte> password);

// Container opening: checks the stored costs ("argon2id params: {}"), derives,
// compares the verification hash (WrongPassword "password verification hash
// mismatch"), unwraps the master key (WrongPassword "AES-KW unwrap failed")
// and keys the cipher.
Result<XtsCipher> open_encryption(const EncryptionConfig& config, std::span<const std::byte> password);

// Keys both directions up front. Identical halves: Io "invalid master key: XTS
// data and tweak keys are identical"; any other setup failure: Io "cipher
// setup failed: {}" with the library's error text.
Result<XtsCipher> cipher_from_master_key(std::span<const std::byte, MASTER_KEY_SIZE> master_key);

// One whole buffer as one data unit, in place, tweak = block. The buffer holds
// XTS_MIN_DATA_UNIT to XTS_MAX_DATA_UNIT bytes (a whole block); anything else is
// a broken invariant (panic). These cannot fail otherwise.
void encrypt_block(const XtsCipher& cipher, std::uint64_t block, std::span<std::byte> buf);
void decrypt_block(const XtsCipher& cipher, std::uint64_t block, std::span<std::byte> buf);

// A run of consecutive whole blocks in place, block k of the buffer with tweak
// first + k, on the worker pool. Only the whole blocks of the buffer are
// transformed; a buffer without one is left alone. block_size must be a valid
// data unit.
void encrypt_blocks(const XtsCipher& cipher, std::span<std::byte> buf, std::size_t block_size, std::uint64_t first);
void decrypt_blocks(const XtsCipher& cipher, std::span<std::byte> buf, std::size_t block_size, std::uint64_t first);

// Encrypted zero blocks, one per listed block number, in list order: block i
// of the result is block_size zero bytes encrypted with tweak blocks[i]. Built
// on the worker pool into one buffer.
class EncryptedZeroBlocks {
public:
    EncryptedZeroBlocks() = default;
    EncryptedZeroBlocks(std::size_t block_size, std::size_t count)
        : block_size_(block_size), bytes_(block_size * count) {}

    std::size_t size() const noexcept { return block_size_ == 0 ? 0 : bytes_.size() / block_size_; }
    bool empty() const noexcept { return bytes_.empty(); }
    std::size_t block_size() const noexcept { return block_size_; }
    // The encrypted image for the i-th listed block.
    std::span<const std::byte> operator[](std::size_t i) const noexcept {
        return std::span<const std::byte>(bytes_).subspan(i * block_size_, block_size_);
    }
    // All images back to back, in list order.
    std::span<const std::byte> bytes() const noexcept { return bytes_; }
    std::span<std::byte> mutable_bytes() noexcept { return bytes_; }

private:
    std::size_t block_size_ = 0;
    std::vector<std::byte> bytes_;
};

EncryptedZeroBlocks alloc_blocks_encrypt_zero(const XtsCipher& cipher, std::size_t block_size,
                                              std::span<const BlockNum> blocks);

}  // namespace vadoze
