/*
 * Builds the text forms of errors: each KuvError kind's display prefix, the display string as
 * prefix plus message, and the OS error text; panic throws InternalError.
 */
#include "kuv/error.h"

#include <cstring>

#include "kuv/format.h"

namespace vadoze {

std::string_view KuvError::prefix(Kind kind) noexcept {
    switch (kind) {
        case Kind::NotFound: return "not found: ";
        case Kind::AlreadyExists: return "already exists: ";
        case Kind::NotEmpty: return "not empty: ";
        case Kind::InvalidPath: return "invalid path: ";
        case Kind::LockConflict: return "lock conflict: ";
        case Kind::SeekOutOfBounds: return "seek out of bounds: ";
        case Kind::Io: return "I/O error: ";
        case Kind::ReadOnly: return "read-only: ";
        case Kind::WrongPassword: return "wrong password: ";
        case Kind::EncryptionRequired: return "encryption required: ";
    }
    // Reached only for a Kind value outside the ten named ones; the empty prefix makes display()
    // just the message.
    return "";
}

std::string KuvError::display() const {
    std::string out(prefix(kind_));
    out += message_;
    return out;
}

std::string os_error_text(int errnum) {
    // glibc gives a null description for an unknown number, so errnum 99999 yields "Unknown error
    // 99999 (os error 99999)".
    const char* desc = strerrordesc_np(errnum);
    if (desc != nullptr) return format("{} (os error {})", std::string_view(desc), errnum);
    return format("Unknown error {} (os error {})", errnum, errnum);
}

void panic(const std::string& message) { throw InternalError(message); }

}  // namespace vadoze
