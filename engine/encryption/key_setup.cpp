// Key setup: the salt and master key at creation, Argon2id derivation,
// the verification hash, and the RFC 3394 wrap of the master key.

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "encryption/detail.h"
#include "encryption/encryption.h"
#include "encryption/encryption_testing.h"
#include "kuv/format.h"

namespace vadoze {

namespace encryption_detail {

std::string take_openssl_error() {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code == 0) {
        text = "unknown error";
    } else {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

}  // namespace encryption_detail

namespace encryption_testing {

struct ScopedFixedRandom::State {
    std::mutex mutex;
    std::vector<std::byte> bytes;
    std::size_t pos = 0;
};

}  // namespace encryption_testing

namespace {

using encryption_detail::take_openssl_error;

// OpenSSL registers its process-wide cleanup (OPENSSL_cleanup) with atexit at
// its first initialisation unless told not to. exit() does not wait for the
// process's other threads, so that cleanup would free the library's locks,
// random generators and providers under a thread still inside an engine call
// (RAND_bytes of a container being made, say). So the library is initialised
// without it here, once, as the engine is loaded: before the engine's first
// call into libcrypto, on the loading thread. The process's memory goes with
// the process anyway. The first initialisation in the process decides, so a
// program that used libcrypto before it loaded the engine keeps the cleanup.
[[maybe_unused]] const bool g_openssl_initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::atomic<encryption_testing::ScopedFixedRandom::State*> g_fixed_random{nullptr};

using encryption_detail::DERIVED_KEY_SIZE;
using encryption_detail::KEK_SIZE;
using encryption_detail::KEY_WRAP_OVERHEAD;
static_assert(MASTER_KEY_SIZE + KEY_WRAP_OVERHEAD == CONFIG_WRAPPED_KEY_SIZE);

const unsigned char* uchars(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* uchars(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }

// SHA-256 of the second half of the derived key.
Result<std::array<std::byte, CONFIG_HASH_SIZE>> verification_hash_of(const SecretBytes<DERIVED_KEY_SIZE>& derived) {
    std::array<std::byte, CONFIG_HASH_SIZE> hash{};
    unsigned int len = 0;
    if (EVP_Digest(derived.data() + KEK_SIZE, DERIVED_KEY_SIZE - KEK_SIZE, uchars(hash.data()), &len, EVP_sha256(),
                   nullptr) != 1 ||
        len != CONFIG_HASH_SIZE) {
        return fail_io(format("sha-256 failed: {}", take_openssl_error()));
    }
    return hash;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept {
        EVP_CIPHER_CTX_free(ctx);
        encryption_detail::note_context_freed();
    }
};
using WrapCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A context for the AES-256 key wrap (RFC 3394, default initial value) under
// kek, in the given direction.
Result<WrapCtx> wrap_context(std::span<const std::byte, KEK_SIZE> kek, int enc) {
    WrapCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail_io(format("cipher setup failed: {}", take_openssl_error()));
    encryption_detail::note_context_made();
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_wrap(), uchars(kek.data()), nullptr, enc, nullptr) != 1) {
        return fail_io(format("cipher setup failed: {}", take_openssl_error()));
    }
    return ctx;
}

// The Argon2id costs a stored config may ask for.
Result<void> check_argon2_params(const EncryptionConfig& config) {
    auto params_error = [](const char* what) { return fail_io(format("argon2id params: {}", what)); };
    if (config.m_cost < 8 || std::uint64_t{config.m_cost} < 8 * std::uint64_t{config.p_cost}) {
        return params_error("memory cost is too small");
    }
    if (config.t_cost == 0) return params_error("time cost is too small");
    if (config.p_cost == 0) return params_error("not enough threads");
    if (config.m_cost > ARGON2_MAX_M_COST_KIB) return params_error("memory cost is too large");
    if (config.t_cost > ARGON2_MAX_T_COST) return params_error("time cost is too large");
    return {};
}

}  // namespace

namespace encryption_detail {

Result<void> derive_key(std::span<const std::byte> password, std::span<const std::byte, CONFIG_SALT_SIZE> salt,
                        std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost,
                        SecretBytes<DERIVED_KEY_SIZE>& out) {
    if (password.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail_io(format("argon2id derivation failed: {}", argon2_error_message(ARGON2_PWD_TOO_LONG)));
    }
    // The library only reads the password and salt here: with the default
    // flags it never clears the caller's password buffer.
    argon2_context ctx{};
    ctx.out = uchars(out.data());
    ctx.outlen = DERIVED_KEY_SIZE;
    ctx.pwd = password.empty() ? nullptr : const_cast<unsigned char*>(uchars(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<unsigned char*>(uchars(salt.data()));
    ctx.saltlen = CONFIG_SALT_SIZE;
    ctx.secret = nullptr;
    ctx.secretlen = 0;
    ctx.ad = nullptr;
    ctx.adlen = 0;
    ctx.t_cost = t_cost;
    ctx.m_cost = m_cost;
    ctx.lanes = p_cost;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = nullptr;
    ctx.free_cbk = nullptr;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        out.wipe();
        return fail_io(format("argon2id derivation failed: {}", argon2_error_message(rc)));
    }
    return {};
}

Result<void> aes256_key_wrap(std::span<const std::byte, KEK_SIZE> kek, std::span<const std::byte> in,
                             std::span<std::byte> out) {
    if (out.size() != in.size() + KEY_WRAP_OVERHEAD) panic("aes256_key_wrap: output size mismatch");
    KUV_TRY(WrapCtx ctx, wrap_context(kek, 1));
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), uchars(out.data()), &len, uchars(in.data()), static_cast<int>(in.size())) != 1 ||
        len != static_cast<int>(out.size())) {
        return fail_io(format("key wrap failed: {}", take_openssl_error()));
    }
    return {};
}

Result<void> aes256_key_unwrap(std::span<const std::byte, KEK_SIZE> kek, std::span<const std::byte> in,
                               std::span<std::byte> out) {
    if (in.size() < KEY_WRAP_OVERHEAD || out.size() < in.size() + KEY_WRAP_OVERHEAD) {
        panic("aes256_key_unwrap: output buffer too small");
    }
    KUV_TRY(WrapCtx ctx, wrap_context(kek, 0));
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), uchars(out.data()), &len, uchars(in.data()), static_cast<int>(in.size())) != 1 ||
        len != static_cast<int>(in.size() - KEY_WRAP_OVERHEAD)) {
        ERR_clear_error();
        secure_wipe(out.data(), out.size());
        return fail(KuvError::Kind::WrongPassword, "AES-KW unwrap failed");
    }
    return {};
}

Result<void> random_bytes(std::span<std::byte> out) {
    if (auto* fixed = g_fixed_random.load(std::memory_order_acquire)) {
        std::lock_guard lock(fixed->mutex);
        if (fixed->bytes.size() - fixed->pos < out.size()) {
            return fail_io("random source failed: fixed random bytes exhausted");
        }
        std::memcpy(out.data(), fixed->bytes.data() + fixed->pos, out.size());
        fixed->pos += out.size();
        return {};
    }
    if (RAND_bytes(uchars(out.data()), static_cast<int>(out.size())) != 1) {
        return fail_io(format("random source failed: {}", take_openssl_error()));
    }
    return {};
}

}  // namespace encryption_detail

Result<NewEncryption> create_encryption(std::span<const std::byte> password) {
    EncryptionConfig config;
    SecretBytes<MASTER_KEY_SIZE> master_key;
    KUV_TRY_VOID(encryption_detail::random_bytes(config.salt));
    KUV_TRY_VOID(encryption_detail::random_bytes(master_key.span()));

    SecretBytes<DERIVED_KEY_SIZE> derived;
    KUV_TRY_VOID(encryption_detail::derive_key(password, config.salt, ARGON2_M_COST_KIB, ARGON2_T_COST,
                                               ARGON2_P_COST, derived));
    config.m_cost = ARGON2_M_COST_KIB;
    config.t_cost = ARGON2_T_COST;
    config.p_cost = ARGON2_P_COST;
    KUV_TRY(config.verification_hash, verification_hash_of(derived));
    KUV_TRY_VOID(encryption_detail::aes256_key_wrap(derived.span().first<KEK_SIZE>(), master_key.span(),
                                                    config.wrapped_master_key));
    derived.wipe();

    KUV_TRY(XtsCipher cipher, cipher_from_master_key(master_key.span()));
    return NewEncryption{config, std::move(cipher)};
}

Result<XtsCipher> open_encryption(const EncryptionConfig& config, std::span<const std::byte> password) {
    KUV_TRY_VOID(check_argon2_params(config));

    SecretBytes<DERIVED_KEY_SIZE> derived;
    KUV_TRY_VOID(encryption_detail::derive_key(password, config.salt, config.m_cost, config.t_cost,
                                               config.p_cost, derived));
    KUV_TRY(auto hash, verification_hash_of(derived));
    if (CRYPTO_memcmp(hash.data(), config.verification_hash.data(), CONFIG_HASH_SIZE) != 0) {
        return fail(KuvError::Kind::WrongPassword, "password verification hash mismatch");
    }

    // The library works in room up to the input length plus one semiblock.
    SecretBytes<CONFIG_WRAPPED_KEY_SIZE + KEY_WRAP_OVERHEAD> unwrapped;
    KUV_TRY_VOID(encryption_detail::aes256_key_unwrap(derived.span().first<KEK_SIZE>(), config.wrapped_master_key,
                                                      unwrapped.span()));
    derived.wipe();
    return cipher_from_master_key(unwrapped.span().first<MASTER_KEY_SIZE>());
}

namespace encryption_testing {

ScopedFixedRandom::ScopedFixedRandom(std::span<const std::byte> bytes) : state_(new State) {
    state_->bytes.assign(bytes.begin(), bytes.end());
    previous_ = g_fixed_random.exchange(state_, std::memory_order_acq_rel);
}

ScopedFixedRandom::~ScopedFixedRandom() {
    g_fixed_random.store(previous_, std::memory_order_release);
    delete state_;
}

std::size_t ScopedFixedRandom::drawn() const {
    std::lock_guard lock(state_->mutex);
    return state_->pos;
}

}  // namespace encryption_testing

}  // namespace vadoze
