// KuvError: the one error type of every storage layer, and Result<T>.
//
// Every fallible engine operation returns Result<T> (std::expected<T, KuvError>).
// A KuvError is a variant plus one owned UTF-8 message; its display form is
// the variant's prefix followed by the message, byte for byte.
//
// InternalError is different: it is thrown (never returned) only when an
// internal invariant of the engine is broken. The Python binding maps it to an
// exception derived from BaseException.
//
// All types here are plain values: safe to copy and to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vadoze {

class KuvError {
public:
    // The ten variants, in their fixed order.
    enum class Kind : std::uint8_t {
        NotFound = 0,
        AlreadyExists = 1,
        NotEmpty = 2,
        InvalidPath = 3,
        LockConflict = 4,
        SeekOutOfBounds = 5,
        Io = 6,
        ReadOnly = 7,
        WrongPassword = 8,
        EncryptionRequired = 9,
    };

    KuvError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

    // The variant's display prefix, e.g. "I/O error: " for Io.
    static std::string_view prefix(Kind kind) noexcept;
    // Prefix followed by message, with nothing added.
    std::string display() const;

    bool operator==(const KuvError&) const = default;

private:
    Kind kind_;
    std::string message_;
};

template <class T>
using Result = std::expected<T, KuvError>;

// Shorthand for returning a failure: `return fail(KuvError::Kind::Io, "...")`.
inline std::unexpected<KuvError> fail(KuvError::Kind kind, std::string message) {
    return std::unexpected<KuvError>(std::in_place, kind, std::move(message));
}
inline std::unexpected<KuvError> fail_io(std::string message) {
    return fail(KuvError::Kind::Io, std::move(message));
}

// "{description} (os error {errnum})" with glibc's English description of the
// error number (independent of the locale), or "Unknown error {n}".
std::string os_error_text(int errnum);

// A broken internal invariant. Thrown only by panic(); nothing else in the
// engine throws except std::bad_alloc.
class InternalError : public std::logic_error {
public:
    explicit InternalError(const std::string& message) : std::logic_error(message) {}
};

[[noreturn]] void panic(const std::string& message);

}  // namespace vadoze

// Propagate the error of a Result expression, or bind its value:
//   KUV_TRY(auto n, file.read(off, buf));
//   KUV_TRY_VOID(file.write(off, bytes));
#define KUV_CONCAT_INNER(a, b) a##b
#define KUV_CONCAT(a, b) KUV_CONCAT_INNER(a, b)
#define KUV_TRY_IMPL(tmp, decl, expr)                          \
    auto tmp = (expr);                                         \
    if (!tmp) return std::unexpected(std::move(tmp).error());  \
    decl = std::move(*tmp)
#define KUV_TRY(decl, expr) KUV_TRY_IMPL(KUV_CONCAT(kuv_try_, __LINE__), decl, expr)
#define KUV_TRY_VOID(expr)                                                                \
    do {                                                                                  \
        auto kuv_try_void_ = (expr);                                                      \
        if (!kuv_try_void_) return std::unexpected(std::move(kuv_try_void_).error());    \
    } while (0)
