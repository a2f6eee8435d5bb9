// Internals shared by the encryption module's sources; not part of its
// interface (the layers above include encryption.h only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "encryption/encryption_config.h"
#include "encryption/secret_bytes.h"
#include "kuv/error.h"

namespace vadoze::encryption_detail {

// The text of the oldest error on this thread's OpenSSL error queue ("unknown
// error" when it is empty); the queue is cleared afterwards.
std::string take_openssl_error();

// Fills out from the secure random source, or from the test override when
// one is installed. Failure: Io "random source failed: {}".
Result<void> random_bytes(std::span<std::byte> out);

// Argon2id, version 0x13, 64-byte output, no secret and no associated data,
// run on the calling thread. Failure: Io "argon2id derivation failed: {}".
inline constexpr std::size_t DERIVED_KEY_SIZE = 64;
inline constexpr std::size_t KEK_SIZE = 32;
Result<void> derive_key(std::span<const std::byte> password, std::span<const std::byte, CONFIG_SALT_SIZE> salt,
                        std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost,
                        SecretBytes<DERIVED_KEY_SIZE>& out);

// RFC 3394 key wrap with the default initial value under a 32-byte kek.
// wrap: out.size() == in.size() + 8. unwrap: the key lands in the first
// in.size() - 8 bytes of out, which must have room for in.size() + 8 (the
// library's working room); an integrity failure is WrongPassword "AES-KW
// unwrap failed" and leaves out wiped.
inline constexpr std::size_t KEY_WRAP_OVERHEAD = 8;
Result<void> aes256_key_wrap(std::span<const std::byte, KEK_SIZE> kek, std::span<const std::byte> in,
                             std::span<std::byte> out);
Result<void> aes256_key_unwrap(std::span<const std::byte, KEK_SIZE> kek, std::span<const std::byte> in,
                               std::span<std::byte> out);

// Keyed-context accounting behind encryption_testing::live_key_contexts.
void note_context_made() noexcept;
void note_context_freed() noexcept;

}  // namespace vadoze::encryption_detail
