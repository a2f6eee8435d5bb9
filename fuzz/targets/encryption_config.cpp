// The encryption config: deserialize_config on raw bytes (and its round trip
// through serialize_config), and open_encryption on configs with cheap stored
// costs, built by an independent reference from a password, salt and master
// key taken from the input, then possibly damaged, opened with the right
// password or another one.
//
// Input: byte 0 picks the form.
//   even: raw form: the rest is a config (and more); when its costs are cheap
//         it is also opened with a password from the input.
//   odd:  built form: costs, salt, master key, password, then damage:
//         byte 1 m_cost (8 p_cost + value), byte 2 t_cost (1 + value % 3),
//         byte 3 p_cost (1 + value % 4), 16 salt bytes, 64 key bytes, a short
//         password, a flag byte (bit 0: open with another password), then
//         pairs (offset, xor mask) applied to the 129 stored bytes.
#include <algorithm>
#include <array>
#include <cstring>

#include "fuzz/support/fuzz_support.h"

namespace vadoze::fuzz {
namespace {

// Argon2id runs the target accepts: at most 4 MiB and 3 passes.
bool cheap(const EncryptionConfig& c) { return c.m_cost <= 4096 && c.t_cost <= 3 && c.p_cost <= 64; }

// Whether the cipher is the one of the master key: same ciphertext for one block.
bool same_cipher(const XtsCipher& cipher, std::span<const std::byte, MASTER_KEY_SIZE> key) {
    auto reference = cipher_from_master_key(key);
    FUZZ_CHECK(reference.has_value(), "reference cipher: {}", reference.error().display());
    Bytes a(512), b(512);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<std::byte>(i * 7);
    encrypt_block(cipher, 77, a);
    encrypt_block(*reference, 77, b);
    return a == b;
}

void raw_form(Input& in) {
    const auto bytes = in.bytes(200);
    auto config = deserialize_config(bytes);
    if (bytes.size() < ENCRYPTION_CONFIG_SIZE) {
        FUZZ_CHECK(!config && config.error() == KuvError(KuvError::Kind::Io,
                                                          format("encryption config too short: {} < {}", bytes.size(),
                                                                 ENCRYPTION_CONFIG_SIZE)),
                   "short config");
        return;
    }
    FUZZ_CHECK(config.has_value(), "deserialize_config of {} bytes: {}", bytes.size(), config.error().display());
    const auto again = serialize_config(*config);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()), "serialize_config does not round-trip");
    FUZZ_CHECK(config->p_cost <= 0xFF, "p_cost wider than its stored byte");
    if (!cheap(*config)) return;
    const auto password = in.short_bytes(32);
    auto opened = open_encryption(*config, password);
    if (opened) return;  // a forged config that the password fits is fine
    const auto kind = opened.error().kind();
    FUZZ_CHECK(kind == KuvError::Kind::Io || kind == KuvError::Kind::WrongPassword, "open_encryption: {}",
               opened.error().display());
}

void built_form(Input& in) {
    const std::uint32_t extra_memory = in.u8();
    const std::uint32_t t_cost = 1 + in.u8() % 3;
    const std::uint32_t p_cost = 1 + in.u8() % 4;
    const std::uint32_t m_cost = 8 * p_cost + extra_memory;
    std::array<std::byte, CONFIG_SALT_SIZE> salt{};
    std::array<std::byte, MASTER_KEY_SIZE> key{};
    auto s = in.bytes(salt.size());
    std::copy(s.begin(), s.end(), salt.begin());
    auto k = in.bytes(key.size());
    std::copy(k.begin(), k.end(), key.begin());
    // Equal XTS key halves are refused when the cipher is keyed.
    if (std::equal(key.begin(), key.begin() + 32, key.begin() + 32)) key[0] ^= std::byte{1};
    const auto password = in.short_bytes(32);
    const bool other_password = (in.u8() & 1) != 0;

    const EncryptionConfig good = reference_config(password, salt, m_cost, t_cost, p_cost, key);
    auto stored = serialize_config(good);
    while (in.remaining() >= 2) {
        const std::size_t at = in.u8() % ENCRYPTION_CONFIG_SIZE;
        stored[at] ^= static_cast<std::byte>(in.u8());
    }
    const auto original = serialize_config(good);
    std::array<bool, ENCRYPTION_CONFIG_SIZE> touched{};
    for (std::size_t i = 0; i < stored.size(); ++i) touched[i] = stored[i] != original[i];

    auto config = deserialize_config(stored);
    FUZZ_CHECK(config.has_value(), "deserialize_config: {}", config.error().display());
    if (!cheap(*config)) return;

    Bytes used(password.begin(), password.end());
    if (other_password) used.push_back(std::byte{'!'});
    auto opened = open_encryption(*config, used);

    const auto in_range = [&](std::size_t from, std::size_t to) {
        return std::any_of(touched.begin() + from, touched.begin() + to, [](bool t) { return t; });
    };
    const bool kdf_inputs_changed = in_range(CONFIG_SALT_OFFSET, CONFIG_HASH_OFFSET);
    const bool hash_changed = in_range(CONFIG_HASH_OFFSET, CONFIG_WRAPPED_KEY_OFFSET);
    const bool wrap_changed = in_range(CONFIG_WRAPPED_KEY_OFFSET, ENCRYPTION_CONFIG_SIZE);

    if (!kdf_inputs_changed && !hash_changed && !other_password) {
        if (!wrap_changed) {
            FUZZ_CHECK(opened.has_value(), "right password refused: {}", opened.error().display());
            FUZZ_CHECK(same_cipher(*opened, key), "unlocked a different master key");
        } else {
            // RFC 3394 integrity: any change of the wrapped key is caught.
            FUZZ_CHECK(!opened && opened.error() == KuvError(KuvError::Kind::WrongPassword, "AES-KW unwrap failed"),
                       "damaged wrapped key: {}", opened ? std::string("accepted") : opened.error().display());
        }
        return;
    }
    if (!kdf_inputs_changed && (other_password || hash_changed)) {
        FUZZ_CHECK(!opened && opened.error() == KuvError(KuvError::Kind::WrongPassword,
                                                          "password verification hash mismatch"),
                   "mismatched hash: {}", opened ? std::string("accepted") : opened.error().display());
        return;
    }
    // Changed salt or costs (all of which enter the derivation): a refusal of
    // the costs or a hash mismatch, never success.
    FUZZ_CHECK(!opened, "config with changed salt or costs accepted");
    const KuvError& e = opened.error();
    const bool refused_costs = e.kind() == KuvError::Kind::Io && e.message().starts_with("argon2id params: ");
    const bool mismatch = e == KuvError(KuvError::Kind::WrongPassword, "password verification hash mismatch");
    FUZZ_CHECK(refused_costs || mismatch, "changed salt or costs: {}", e.display());
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze::fuzz;
    if (size == 0 || size > 1024) return -1;
    Input in(data + 1, size - 1);
    no_panic("encryption config", [&] {
        if ((data[0] & 1) == 0) {
            raw_form(in);
        } else {
            built_form(in);
        }
    });
    return 0;
}
