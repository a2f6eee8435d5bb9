// What the fuzz targets share: the in-memory storage stack they drive, a
// reader that turns fuzz input into choices, the check that turns a broken
// expectation into a crash, and container images.
//
// A container image is the bytes of a container file whose blocks are in
// plaintext. A target that opens containers takes one mode byte and an image
// (ContainerInput); with MODE_ENCRYPT set it encrypts the image's blocks with
// the harness master key before the engine sees them, and, unless
// MODE_KEEP_CONFIG is set, writes the harness encryption config (cheap
// Argon2id costs, password HARNESS_PASSWORD) into the header area first. So
// mutations of an encrypted container land in the plaintext of its blocks,
// where the parsers are, instead of in ciphertext that only decrypts to noise.
// The seed generator turns the containers the engine builds into images with
// container_to_image().
//
// Every target runs one input at a time on the calling thread, each with its
// own MemStore (MemFile paths are private to the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocks_in_file/blocks_in_file.h"
#include "encryption/encryption.h"
#include "encryption/encryption_config.h"
#include "file_layer/testing/mem_file.h"
#include "kuv/error.h"
#include "kuv/format.h"
#include "kuv/kuv.h"
#include "streams_from_blocks/streams_from_blocks.h"

namespace vadoze {
extern template class BlocksInFile<MemFile, 8192>;
extern template class StreamsFromBlocks<BlocksInFile<MemFile, 8192>>;
}  // namespace vadoze

namespace vadoze::fuzz {

using Bytes = std::vector<std::byte>;

// The stack the targets open containers with: the production layers over the
// in-memory file, with small block caches so that eviction happens early.
inline constexpr std::size_t FUZZ_CACHE_BUDGET = 8192;  // as in the extern templates above
using FuzzBlocks = BlocksInFile<MemFile, FUZZ_CACHE_BUDGET>;
using FuzzStreams = StreamsFromBlocks<FuzzBlocks>;
// Kuv is instantiated where it is used (kuv_impl.h), member by member.
using FuzzKuv = Kuv<FuzzStreams>;

// A broken expectation of a target: prints the reason and aborts, which
// libFuzzer reports as a crash and saves the input.
[[noreturn]] void check_failed(const char* file, int line, const std::string& what);
#define FUZZ_CHECK(cond, ...)                                                                  \
    do {                                                                                      \
        if (!(cond)) ::vadoze::fuzz::check_failed(__FILE__, __LINE__, ::vadoze::format(__VA_ARGS__)); \
    } while (0)

// Runs `body`; an InternalError escaping from the engine on stored bytes is a
// fault (a panic is for broken internal invariants, never for damaged
// input), reported like a failed check.
template <class Body>
void no_panic(const char* what, Body&& body) {
    try {
        body();
    } catch (const InternalError& e) {
        check_failed(__FILE__, __LINE__, format("{}: InternalError escaped: {}", what, e.what()));
    }
}

// Fuzz input as a stream of choices; reads past the end yield zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit Input(std::span<const std::byte> bytes)
        : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

    bool empty() const noexcept { return pos_ >= size_; }
    std::size_t remaining() const noexcept { return pos_ >= size_ ? 0 : size_ - pos_; }
    std::uint8_t u8() noexcept { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() noexcept { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() noexcept { return u16() | (std::uint32_t{u16()} << 16); }
    std::uint64_t u64() noexcept { return u32() | (std::uint64_t{u32()} << 32); }
    // A value in [0, bound) (0 when bound is 0).
    std::uint32_t below(std::uint32_t bound) noexcept { return bound == 0 ? 0 : u32() % bound; }
    // Up to n bytes (fewer at the end).
    std::span<const std::byte> bytes(std::size_t n) noexcept;
    // A length-prefixed byte string of at most `max` bytes.
    std::span<const std::byte> short_bytes(std::size_t max) noexcept { return bytes(u8() % (max + 1)); }
    std::string_view short_text(std::size_t max) noexcept;
    std::span<const std::byte> rest() noexcept { return bytes(remaining()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

inline std::span<const std::byte> as_bytes(std::string_view s) noexcept {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
inline std::string_view as_text(std::span<const std::byte> b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- The harness key ------------------------------------------------------

inline constexpr std::string_view HARNESS_PASSWORD = "fuzz password";
inline constexpr std::string_view WRONG_PASSWORD = "not the password";
// Cheap but valid Argon2id costs for the harness config.
inline constexpr std::uint32_t HARNESS_M_COST = 8;
inline constexpr std::uint32_t HARNESS_T_COST = 1;
inline constexpr std::uint32_t HARNESS_P_COST = 1;

// The fixed salt (16 bytes) and master key (64 bytes), back to back, in the
// order create_encryption draws them from the random source.
std::span<const std::byte> harness_random_bytes();
std::span<const std::byte, CONFIG_SALT_SIZE> harness_salt();
std::span<const std::byte, MASTER_KEY_SIZE> harness_master_key();
// The cipher of the harness master key.
const XtsCipher& harness_cipher();

// An independent build of a config: Argon2id (version 0x13, 64-byte output)
// of the password and salt, SHA-256 of its second half, RFC 3394 wrap of the
// master key under its first half (OpenSSL). Aborts when a library refuses.
EncryptionConfig reference_config(std::span<const std::byte> password, std::span<const std::byte, CONFIG_SALT_SIZE> salt,
                                  std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost,
                                  std::span<const std::byte, MASTER_KEY_SIZE> master_key);
// The harness config: HARNESS_PASSWORD, harness salt and key, cheap costs.
const EncryptionConfig& harness_config();

// ---- Container images -----------------------------------------------------

inline constexpr std::uint8_t MODE_ENCRYPT = 0x01;
// Bits 1-2: the password given when opening.
inline constexpr std::uint8_t MODE_PASSWORD_MASK = 0x06;
inline constexpr std::uint8_t MODE_PASSWORD_NONE = 0x00;
inline constexpr std::uint8_t MODE_PASSWORD_RIGHT = 0x02;
inline constexpr std::uint8_t MODE_PASSWORD_WRONG = 0x04;
inline constexpr std::uint8_t MODE_PASSWORD_EMPTY = 0x06;
inline constexpr std::uint8_t MODE_KEEP_CONFIG = 0x08;
// Bit 5: the image is given in the patched form (fuzz_containers.h).
inline constexpr std::uint8_t MODE_PATCHED = 0x20;
// Bits 4, 6 and 7 are the target's own.

inline constexpr std::string_view CONTAINER_PATH = "fuzz.kuv";

// The password a mode byte asks for (a view of static text).
Password password_for(std::uint8_t mode);
// What the engine must say about the password, when the header area tells:
// the layer-1 header is valid and the encrypted byte is 1 with the harness
// config in place, or the byte is not 1.
enum class PasswordOutcome { Unknown, Accepted, Wrong, Required, NotEncrypted };
PasswordOutcome expected_password_outcome(std::span<const std::byte> file, std::uint8_t mode);
// Fails the input when an open's error contradicts the expected outcome.
void check_password_outcome(PasswordOutcome expected, const KuvError* error);

// Whether opening the file with the mode's password would run Argon2id with
// stored costs above HARNESS_MAX_M_COST KiB or HARNESS_MAX_T_COST passes (the
// default costs of a new container are below both). The engine accepts a
// damaged config's costs up to its own bounds (1 GiB, 64 passes: a minute for
// one open), so the container targets skip such inputs to keep every
// execution short; the encryption_config target covers the checks of the costs.
inline constexpr std::uint32_t HARNESS_MAX_M_COST = 32768;
inline constexpr std::uint32_t HARNESS_MAX_T_COST = 3;
bool costly_key_derivation(std::span<const std::byte> file, std::uint8_t mode);

// The file bytes the engine sees for a mode byte and an image.
Bytes image_to_file(std::uint8_t mode, std::span<const std::byte> image);
// The image of a container file made with the harness random bytes: the
// blocks decrypted with the harness key when the container is encrypted, and
// the harness config in the header area. Plain containers come back as they are.
Bytes container_to_image(std::span<const std::byte> file);

// A container input: byte 0 the mode, byte 1 the length L of the target's
// script, L script bytes, then the image (or its patched form). install_container splits it and
// stores the file at CONTAINER_PATH in `store`.
struct ContainerInput {
    std::uint8_t mode = 0;
    std::span<const std::byte> script;
    Bytes file;
};
ContainerInput install_container(MemStore& store, const std::uint8_t* data, std::size_t size);

// The input bytes for a mode, a script and an image (the seeds' form).
Bytes make_container_input(std::uint8_t mode, std::span<const std::byte> script, std::span<const std::byte> image);

// The block size shift a file names at offset 12, or nothing outside 9..24.
std::optional<std::uint8_t> stored_shift(std::span<const std::byte> file);

// Whether a verify problem only reports space that a failed operation may
// leave held by nothing (it undoes nothing it completed): a block that
// belongs to no stream, or slots of a stream's tree beyond the units of its
// stored descriptor (a write or reserve grows the tree before its
// descriptor is stored).
bool is_failure_leak(std::string_view problem);

}  // namespace vadoze::fuzz
