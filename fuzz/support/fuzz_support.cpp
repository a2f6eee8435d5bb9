/*
 * Implements the helpers the fuzz targets share: the choice reader, the fixed harness salt, master
 * key, cipher and encryption config, the prediction of what an open must say about the password,
 * and the conversion between plaintext container images and the file bytes the engine reads. A
 * container input flows through install_container, which splits off the mode byte and script and
 * passes the body, patched or raw, to image_to_file. With MODE_ENCRYPT, image_to_file writes the
 * harness config at byte 14 and then encrypts each whole block; container_to_image undoes this for
 * seeds. The harness values are function-local statics built on first use, and the cipher and
 * config are both derived from the same fixed random bytes.
 */
#include "fuzz/support/fuzz_support.h"

#include "fuzz/support/fuzz_containers.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

#include "blocks_in_file/l2_format.h"
#include "file_layer/file_layer.h"
#include "kuv/endian.h"
#include "streams_from_blocks/testing/problem_shapes.h"

namespace vadoze::fuzz {

// Flushes stderr before abort, because abort ends the process without running exit handlers.
void check_failed(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "\n%s:%d: fuzz check failed: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Clamps the request to what is left. For example, asking for 10 bytes with 4 remaining returns 4
// and leaves the reader at the end. The span points into the caller's buffer, so it lives only as
// long as that buffer.
std::span<const std::byte> Input::bytes(std::size_t n) noexcept {
    const std::size_t take = std::min(n, remaining());
    std::span<const std::byte> out(reinterpret_cast<const std::byte*>(data_ + pos_), take);
    pos_ += take;
    return out;
}

// Reinterprets the bytes as chars without any UTF-8 check.
std::string_view Input::short_text(std::size_t max) noexcept { return as_text(short_bytes(max)); }

namespace {

// A fixed pattern, byte i = (i*167+13) & 0xFF (i=0 gives 13, i=1 gives 180, i=2 gives 91). Because
// it never changes, seed images built with it stay decryptable by image_to_file in any later
// process.
std::array<std::byte, CONFIG_SALT_SIZE + MASTER_KEY_SIZE> make_harness_random() {
    std::array<std::byte, CONFIG_SALT_SIZE + MASTER_KEY_SIZE> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>((i * 167 + 13) & 0xFF);
    return out;
}

const std::array<std::byte, CONFIG_SALT_SIZE + MASTER_KEY_SIZE>& harness_random() {
    static const auto bytes = make_harness_random();
    return bytes;
}

const unsigned char* uchars(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* uchars(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

}  // namespace

std::span<const std::byte> harness_random_bytes() { return harness_random(); }
// The salt is the first CONFIG_SALT_SIZE bytes and the master key is the next MASTER_KEY_SIZE
// bytes, in the same buffer.
std::span<const std::byte, CONFIG_SALT_SIZE> harness_salt() {
    return std::span<const std::byte>(harness_random()).first<CONFIG_SALT_SIZE>();
}
std::span<const std::byte, MASTER_KEY_SIZE> harness_master_key() {
    return std::span<const std::byte>(harness_random()).subspan<CONFIG_SALT_SIZE, MASTER_KEY_SIZE>();
}

// Built once; if key setup fails, the process aborts instead of running inputs with no cipher.
const XtsCipher& harness_cipher() {
    static const XtsCipher cipher = [] {
        auto c = cipher_from_master_key(harness_master_key());
        FUZZ_CHECK(c.has_value(), "harness cipher: {}", c.error().display());
        return std::move(*c);
    }();
    return cipher;
}

EncryptionConfig reference_config(std::span<const std::byte> password, std::span<const std::byte, CONFIG_SALT_SIZE> salt,
                                  std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost,
                                  std::span<const std::byte, MASTER_KEY_SIZE> master_key) {
    // The 64-byte Argon2id output is split: bytes 32..63 are hashed into the verification hash,
    // and bytes 0..31 are the AES-256 key-wrap key. An empty password is passed as a null pointer
    // with length 0.
    std::array<std::byte, 64> derived{};
    int rc = argon2id_hash_raw(t_cost, m_cost, p_cost, password.empty() ? nullptr : password.data(), password.size(),
                               salt.data(), salt.size(), derived.data(), derived.size());
    FUZZ_CHECK(rc == ARGON2_OK, "reference argon2id: {}", argon2_error_message(rc));

    EncryptionConfig config;
    std::copy(salt.begin(), salt.end(), config.salt.begin());
    config.m_cost = m_cost;
    config.t_cost = t_cost;
    config.p_cost = p_cost;
    unsigned int hash_len = 0;
    FUZZ_CHECK(EVP_Digest(derived.data() + 32, 32, uchars(config.verification_hash.data()), &hash_len, EVP_sha256(),
                          nullptr) == 1 && hash_len == 32,
               "reference sha-256");

    // OpenSSL refuses wrap-mode ciphers in EVP unless WRAP_ALLOW is set. The length check requires
    // the wrap output to fill wrapped_master_key exactly. The context is freed before the check so
    // that it is released on both paths.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    FUZZ_CHECK(ctx != nullptr, "reference key wrap context");
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int len = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, uchars(derived.data()), nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, uchars(config.wrapped_master_key.data()), &len, uchars(master_key.data()),
                                static_cast<int>(master_key.size())) == 1 &&
              len == static_cast<int>(config.wrapped_master_key.size());
    EVP_CIPHER_CTX_free(ctx);
    FUZZ_CHECK(ok, "reference key wrap");
    return config;
}

// Argon2id runs only once per process, on first use.
const EncryptionConfig& harness_config() {
    static const EncryptionConfig config = reference_config(as_bytes(HARNESS_PASSWORD), harness_salt(), HARNESS_M_COST,
                                                            HARNESS_T_COST, HARNESS_P_COST, harness_master_key());
    return config;
}

Password password_for(std::uint8_t mode) {
    // The mask yields only 0, 2, 4 or 6, so default means MODE_PASSWORD_NONE: nullopt (no password
    // at all), which differs from EMPTY, an empty but present password.
    switch (mode & MODE_PASSWORD_MASK) {
        case MODE_PASSWORD_RIGHT: return as_bytes(HARNESS_PASSWORD);
        case MODE_PASSWORD_WRONG: return as_bytes(WRONG_PASSWORD);
        case MODE_PASSWORD_EMPTY: return std::span<const std::byte>();
        default: return std::nullopt;
    }
}

PasswordOutcome expected_password_outcome(std::span<const std::byte> file, std::uint8_t mode) {
    // Header bytes read here: magic at 0, version at 9, block shift at 12, encrypted flag at 13,
    // config from 14. When any check fails, the engine refuses before it reaches the password, so
    // nothing is predicted.
    if (file.size() < L1_HEADER_SIZE + 2) return PasswordOutcome::Unknown;
    if (std::memcmp(file.data(), L1_MAGIC.data(), L1_MAGIC.size()) != 0) return PasswordOutcome::Unknown;
    if (static_cast<std::uint8_t>(file[9]) != L1_VERSION) return PasswordOutcome::Unknown;
    // The stored shift is checked before the password.
    if (!stored_shift(file)) return PasswordOutcome::Unknown;
    const auto password = mode & MODE_PASSWORD_MASK;
    // A plain file: with no password there is nothing to check; any password given must be
    // rejected as not needed.
    if (static_cast<std::uint8_t>(file[13]) != 1) {
        return password == MODE_PASSWORD_NONE ? PasswordOutcome::Unknown : PasswordOutcome::NotEncrypted;
    }
    if (password == MODE_PASSWORD_NONE) return PasswordOutcome::Required;
    if (file.size() < l2::ENCRYPTED_DATA_OFFSET) return PasswordOutcome::Unknown;
    const auto stored = serialize_config(harness_config());
    // A config other than the harness one can make the right password fail too, so the outcome
    // cannot be told.
    if (!std::equal(stored.begin(), stored.end(), file.begin() + 14)) return PasswordOutcome::Unknown;
    return password == MODE_PASSWORD_RIGHT ? PasswordOutcome::Accepted : PasswordOutcome::Wrong;
}

void check_password_outcome(PasswordOutcome expected, const KuvError* error) {
    using Kind = KuvError::Kind;
    switch (expected) {
        case PasswordOutcome::Unknown: return;
        // A right password may still fail on damage elsewhere; only the two password errors are
        // ruled out. The other cases require the exact error kind and text.
        case PasswordOutcome::Accepted:
            FUZZ_CHECK(error == nullptr || (error->kind() != Kind::WrongPassword && error->kind() != Kind::EncryptionRequired),
                       "right password refused: {}", error->display());
            return;
        case PasswordOutcome::Wrong:
            FUZZ_CHECK(error != nullptr && *error == KuvError(Kind::WrongPassword, "password verification hash mismatch"),
                       "wrong password: {}", error ? error->display() : std::string("accepted"));
            return;
        case PasswordOutcome::Required:
            FUZZ_CHECK(error != nullptr &&
                           *error == KuvError(Kind::EncryptionRequired, "file is encrypted but no password was provided"),
                       "no password: {}", error ? error->display() : std::string("accepted"));
            return;
        case PasswordOutcome::NotEncrypted:
            FUZZ_CHECK(error != nullptr && *error == KuvError(Kind::Io, "password provided but file is not encrypted"),
                       "password on a plain file: {}", error ? error->display() : std::string("accepted"));
            return;
    }
}

bool costly_key_derivation(std::span<const std::byte> file, std::uint8_t mode) {
    // Without a password no key derivation runs. The costs are read from the config stored at byte
    // 14.
    if ((mode & MODE_PASSWORD_MASK) == MODE_PASSWORD_NONE) return false;
    if (file.size() < 14 + ENCRYPTION_CONFIG_SIZE || static_cast<std::uint8_t>(file[13]) != 1) return false;
    const std::byte* config = file.data() + 14;
    return load_u32(config + CONFIG_M_COST_OFFSET) > HARNESS_MAX_M_COST ||
           load_u32(config + CONFIG_T_COST_OFFSET) > HARNESS_MAX_T_COST;
}

bool is_failure_leak(std::string_view problem) {
    return problem_shapes::is_orphaned_block(problem) || problem_shapes::is_slots_beyond_units(problem);
}

std::optional<std::uint8_t> stored_shift(std::span<const std::byte> file) {
    // Byte 12 must exist, so the file needs at least 13 bytes.
    if (file.size() <= 12) return std::nullopt;
    const auto shift = static_cast<std::uint8_t>(file[12]);
    if (shift < MIN_BLOCK_SIZE_SHIFT || shift > MAX_BLOCK_SIZE_SHIFT) return std::nullopt;
    return shift;
}

namespace {

// Applies the harness cipher to every whole block of the file.
template <class Transform>
void transform_blocks(Bytes& file, Transform transform) {
    if (file.size() < L1_HEADER_SIZE) return;
    const auto shift = stored_shift(file);
    if (!shift) return;
    // The data offset is the u16 at byte 10. Only whole blocks are transformed, and the block
    // number is passed to the cipher. Example: shift 9, offset 64 and a 1200-byte file give blocks
    // 0 (64..575) and 1 (576..1087); the 112 trailing bytes stay as they are.
    const std::uint64_t data_offset = load_u16(file.data() + 10);
    const std::uint64_t block_size = std::uint64_t{1} << *shift;
    for (std::uint64_t block = 0; data_offset + (block + 1) * block_size <= file.size(); ++block) {
        transform(block, std::span<std::byte>(file).subspan(data_offset + block * block_size, block_size));
    }
}

}  // namespace

Bytes image_to_file(std::uint8_t mode, std::span<const std::byte> image) {
    Bytes file(image.begin(), image.end());
    // Byte 13 is never set here, so whether the engine treats the file as encrypted depends on the
    // image. Without MODE_ENCRYPT the copy is returned unchanged.
    if ((mode & MODE_ENCRYPT) == 0) return file;
    // With MODE_KEEP_CONFIG the image's own config bytes reach the engine, so mutated configs are
    // exercised. The size check ensures the config area fits.
    if ((mode & MODE_KEEP_CONFIG) == 0 && file.size() >= l2::ENCRYPTED_DATA_OFFSET) {
        const auto config = serialize_config(harness_config());
        std::copy(config.begin(), config.end(), file.begin() + 14);
    }
    transform_blocks(file, [](std::uint64_t block, std::span<std::byte> b) { encrypt_block(harness_cipher(), block, b); });
    return file;
}

// The decryption is correct only for containers whose master key is the harness key. The config is
// replaced so that the image matches what image_to_file writes by default.
Bytes container_to_image(std::span<const std::byte> file) {
    Bytes image(file.begin(), file.end());
    if (image.size() < l2::ENCRYPTED_DATA_OFFSET || static_cast<std::uint8_t>(image[13]) != 1) return image;
    const auto config = serialize_config(harness_config());
    std::copy(config.begin(), config.end(), image.begin() + 14);
    transform_blocks(image, [](std::uint64_t block, std::span<std::byte> b) { decrypt_block(harness_cipher(), block, b); });
    return image;
}

ContainerInput install_container(MemStore& store, const std::uint8_t* data, std::size_t size) {
    ContainerInput in;
    Input reader(data, size);
    in.mode = reader.u8();
    // The length byte is followed by up to that many script bytes, fewer when the input ends
    // early, and the rest is the body. Example: 01 03 aa bb cc … gives mode 1 and a 3-byte script.
    // The script span points into `data`, which must outlive the result.
    in.script = reader.bytes(reader.u8());
    const auto body = reader.rest();
    in.file = (in.mode & MODE_PATCHED) != 0 ? image_to_file(in.mode, patched_image(body)) : image_to_file(in.mode, body);
    store.put(CONTAINER_PATH, in.file);
    return in;
}

Bytes make_container_input(std::uint8_t mode, std::span<const std::byte> script, std::span<const std::byte> image) {
    Bytes out;
    out.push_back(static_cast<std::byte>(mode));
    // The script is cut to 255 bytes because its length is stored in one byte, matching the split
    // in install_container.
    const std::size_t n = std::min<std::size_t>(script.size(), 255);
    out.push_back(static_cast<std::byte>(n));
    out.insert(out.end(), script.begin(), script.begin() + n);
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

}  // namespace vadoze::fuzz
