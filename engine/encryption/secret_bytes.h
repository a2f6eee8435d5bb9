// SecretBytes<N>: a fixed buffer of N bytes for key material (a derived key,
// a key-encryption key, a master key), wiped when it is dropped.
//
// The bytes live inside the object, never on the heap, so there is exactly one
// copy to wipe. The type is move-only; moving copies the bytes into the
// destination and wipes the source, and the destructor wipes the buffer, so a
// key leaves nothing behind on any path, error paths included. The wipe is one
// the compiler cannot remove.
//
// Thread safety: a plain value; one object is not to be used by two threads
// at once while one of them writes it.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace vadoze {

// Overwrites n bytes at p with zeros in a way the optimiser keeps.
void secure_wipe(void* p, std::size_t n) noexcept;

template <std::size_t N>
class SecretBytes {
public:
    static constexpr std::size_t size() noexcept { return N; }

    SecretBytes() noexcept : bytes_{} {}
    ~SecretBytes() { secure_wipe(bytes_.data(), N); }

    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { secure_wipe(other.bytes_.data(), N); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            secure_wipe(other.bytes_.data(), N);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::byte* data() noexcept { return bytes_.data(); }
    const std::byte* data() const noexcept { return bytes_.data(); }
    std::span<std::byte, N> span() noexcept { return std::span<std::byte, N>(bytes_); }
    std::span<const std::byte, N> span() const noexcept { return std::span<const std::byte, N>(bytes_); }

    // Wipes the bytes now (the object stays usable, all zeros).
    void wipe() noexcept { secure_wipe(bytes_.data(), N); }

private:
    std::array<std::byte, N> bytes_;
};

}  // namespace vadoze
