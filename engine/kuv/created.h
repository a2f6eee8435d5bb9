// Created<T>: what a factory that makes the container file returns.
//
// It is a Result<T> (the new object, or the error) that also says whether
// the call made the file at the path, so that a caller who owns the path can
// clean up after a failed create without guessing from the error:
//   - on success the call made the file;
//   - a failure before anything was created (a refused argument, a failed
//     key derivation, a path that already names something, an exclusive
//     creation that failed) reports file_made() false: whatever is at the
//     path is not the call's;
//   - a failure after the exclusive creation reports true: the file stays
//     on disk as far as it was written (no layer removes a file) and is the
//     caller's to remove.
//
// A failure states this when it is made (CreateFailure::before_file,
// CreateFailure::after_file), and a create that builds on the create of the
// layer below passes that layer's answer on (CreateFailure::of) instead of
// deciding it again. A Created<T> converts to Result<T> for callers that do
// not care; the fact cannot get lost the other way, since Created<T> has no
// constructor from a bare error.
//
// Plain values: safe to copy and to use from any thread.
#pragma once

#include <utility>

#include "kuv/error.h"

namespace vadoze {

template <class T>
class Created;

// A failed create: the error and whether the call had made the file.
struct CreateFailure {
    KuvError error;
    bool file_made;

    static CreateFailure before_file(KuvError error) { return CreateFailure{std::move(error), false}; }
    static CreateFailure after_file(KuvError error) { return CreateFailure{std::move(error), true}; }
    // The failure of the create a layer builds on, with that create's answer.
    template <class U>
    static CreateFailure of(Created<U>&& failed) {
        const bool made = failed.file_made();
        return CreateFailure{std::move(failed).error(), made};
    }
};

template <class T>
class [[nodiscard]] Created : public Result<T> {
public:
    // The new object; the call made its file.
    Created(T value) : Result<T>(std::move(value)), file_made_(true) {}
    Created(CreateFailure failure)
        : Result<T>(std::unexpected(std::move(failure.error))), file_made_(failure.file_made) {}

    // True on success; on failure, whether the call had created the file.
    bool file_made() const noexcept { return file_made_; }

private:
    bool file_made_;
};

// The result of the steps a create runs on the file it has made: a failure
// among them leaves that file behind.
template <class T>
Created<T> after_file_made(Result<T> steps) {
    if (!steps) return CreateFailure::after_file(std::move(steps).error());
    return Created<T>(std::move(*steps));
}

}  // namespace vadoze
