// OptimizeOs: the operating-system calls that Kuv::optimize makes on host
// paths, as one struct of functions. Each follows the POSIX convention (0 on
// success, -1 with errno set). The default members call the C library; a test
// replaces one member to fail that call on cue.
//
// Paths reach these functions only through optimize_c_path, so none holds a
// NUL. A default-constructed OptimizeOs is stateless and safe from any
// thread; one with test members is as safe as those members.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "kuv/error.h"
#include "kuv/format.h"

namespace vadoze {

// A host path as the C string these calls take. A path holding "\0" would
// name another file once it is a C string, so it is refused with Io: the
// reason "path contains a NUL byte" fills the "{}" of `context`.
inline Result<std::string> optimize_c_path(std::string_view path, std::string_view context) {
    if (path.find('\0') != std::string_view::npos) return fail_io(format(context, "path contains a NUL byte"));
    return std::string(path);
}

struct OptimizeOs {
    // Status of what a path names, following symbolic links.
    std::function<int(const char*, struct stat*)> stat = [](const char* p, struct stat* st) { return ::stat(p, st); };
    // Status of the path itself: a symbolic link is not followed.
    std::function<int(const char*, struct stat*)> lstat = [](const char* p, struct stat* st) {
        return ::lstat(p, st);
    };
    std::function<int(const char*, mode_t)> chmod = [](const char* p, mode_t mode) { return ::chmod(p, mode); };
    // Replaces `to` with `from` in one step.
    std::function<int(const char*, const char*)> rename = [](const char* from, const char* to) {
        return std::rename(from, to);
    };
    std::function<int(const char*)> unlink = [](const char* p) { return ::unlink(p); };
};

}  // namespace vadoze
