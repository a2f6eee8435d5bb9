// EncryptionConfig: the record an encrypted container keeps in the clear in
// its header area (file offsets 14 to 142, right after the 2-byte layer-2
// header), and its 129-byte on-disk form.
//
// It holds no secret: the Argon2id salt and costs, the SHA-256 verification
// hash of the second half of the derived key, and the master key wrapped
// (RFC 3394) under the first half. The algorithms are fixed, so the record has
// no version or algorithm field.
//
// Plain value; serialize_config and deserialize_config are pure functions,
// safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kuv/error.h"

namespace vadoze {

// Byte layout of the 129-byte form, packed, integers little-endian:
//   offset  size  field
//        0    16  salt                random bytes made at creation; the Argon2id salt
//       16     4  m_cost              u32 Argon2id memory cost in KiB (19456 at creation)
//       20     4  t_cost              u32 Argon2id number of passes (2 at creation)
//       24     1  p_cost              Argon2id lanes, low byte only (1 at creation)
//       25    32  verification_hash   SHA-256 of bytes 32..63 of the Argon2id output
//       57    72  wrapped_master_key  RFC 3394 wrap of the 64-byte master key:
//                                     8-byte integrity value, then 64 bytes
inline constexpr std::size_t CONFIG_SALT_OFFSET = 0;
inline constexpr std::size_t CONFIG_SALT_SIZE = 16;
inline constexpr std::size_t CONFIG_M_COST_OFFSET = 16;
inline constexpr std::size_t CONFIG_T_COST_OFFSET = 20;
inline constexpr std::size_t CONFIG_P_COST_OFFSET = 24;
inline constexpr std::size_t CONFIG_HASH_OFFSET = 25;
inline constexpr std::size_t CONFIG_HASH_SIZE = 32;
inline constexpr std::size_t CONFIG_WRAPPED_KEY_OFFSET = 57;
inline constexpr std::size_t CONFIG_WRAPPED_KEY_SIZE = 72;
inline constexpr std::size_t ENCRYPTION_CONFIG_SIZE = 129;

static_assert(CONFIG_WRAPPED_KEY_OFFSET + CONFIG_WRAPPED_KEY_SIZE == ENCRYPTION_CONFIG_SIZE);

// The costs create_encryption writes.
inline constexpr std::uint32_t ARGON2_M_COST_KIB = 19456;
inline constexpr std::uint32_t ARGON2_T_COST = 2;
inline constexpr std::uint32_t ARGON2_P_COST = 1;

// The largest stored costs open_encryption accepts (a damaged config must not
// ask for a derivation that exhausts memory or time).
inline constexpr std::uint32_t ARGON2_MAX_M_COST_KIB = 1048576;
inline constexpr std::uint32_t ARGON2_MAX_T_COST = 64;

struct EncryptionConfig {
    std::array<std::byte, CONFIG_SALT_SIZE> salt{};
    std::uint32_t m_cost = 0;
    std::uint32_t t_cost = 0;
    // Only the low byte is stored; reading widens it again.
    std::uint32_t p_cost = 0;
    std::array<std::byte, CONFIG_HASH_SIZE> verification_hash{};
    std::array<std::byte, CONFIG_WRAPPED_KEY_SIZE> wrapped_master_key{};

    bool operator==(const EncryptionConfig&) const = default;
};

// The fields at their offsets (p_cost keeps its low byte).
std::array<std::byte, ENCRYPTION_CONFIG_SIZE> serialize_config(const EncryptionConfig& config) noexcept;

// Reads the fields from the first 129 bytes; further bytes are ignored.
// Fewer than 129 bytes: Io "encryption config too short: {} < {}".
Result<EncryptionConfig> deserialize_config(std::span<const std::byte> bytes);

}  // namespace vadoze
