/*
 * Converts EncryptionConfig to and from its 129-byte form at the offsets fixed in
 * encryption_config.h, with store_u32 and load_u32 for the two u32 costs. Deserializing checks
 * only the length and leaves the cost values unchecked.
 */
#include "encryption/encryption_config.h"

#include <cstring>

#include "kuv/endian.h"
#include "kuv/format.h"

namespace vadoze {

std::array<std::byte, ENCRYPTION_CONFIG_SIZE> serialize_config(const EncryptionConfig& config) noexcept {
    std::array<std::byte, ENCRYPTION_CONFIG_SIZE> out{};
    std::memcpy(out.data() + CONFIG_SALT_OFFSET, config.salt.data(), CONFIG_SALT_SIZE);
    store_u32(out.data() + CONFIG_M_COST_OFFSET, config.m_cost);
    store_u32(out.data() + CONFIG_T_COST_OFFSET, config.t_cost);
    // Only the low byte fits in the single-byte field. For example, p_cost 257 is written as 1 and
    // reads back as 1.
    out[CONFIG_P_COST_OFFSET] = static_cast<std::byte>(config.p_cost & 0xFF);
    std::memcpy(out.data() + CONFIG_HASH_OFFSET, config.verification_hash.data(), CONFIG_HASH_SIZE);
    std::memcpy(out.data() + CONFIG_WRAPPED_KEY_OFFSET, config.wrapped_master_key.data(), CONFIG_WRAPPED_KEY_SIZE);
    return out;
}

Result<EncryptionConfig> deserialize_config(std::span<const std::byte> bytes) {
    // Longer input is accepted; only the first 129 bytes are read.
    if (bytes.size() < ENCRYPTION_CONFIG_SIZE) {
        return fail_io(format("encryption config too short: {} < {}", bytes.size(), ENCRYPTION_CONFIG_SIZE));
    }
    EncryptionConfig config;
    std::memcpy(config.salt.data(), bytes.data() + CONFIG_SALT_OFFSET, CONFIG_SALT_SIZE);
    config.m_cost = load_u32(bytes.data() + CONFIG_M_COST_OFFSET);
    config.t_cost = load_u32(bytes.data() + CONFIG_T_COST_OFFSET);
    config.p_cost = std::to_integer<std::uint32_t>(bytes[CONFIG_P_COST_OFFSET]);
    std::memcpy(config.verification_hash.data(), bytes.data() + CONFIG_HASH_OFFSET, CONFIG_HASH_SIZE);
    std::memcpy(config.wrapped_master_key.data(), bytes.data() + CONFIG_WRAPPED_KEY_OFFSET, CONFIG_WRAPPED_KEY_SIZE);
    return config;
}

}  // namespace vadoze
