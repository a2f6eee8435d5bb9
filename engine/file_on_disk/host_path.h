// host_c_path: the one place where the file layer turns a host path into a
// C string for a system call (stat, open).
//
// Paths travel through the engine as length-carrying strings. A system call
// reads a C string, which ends at the first "\0": "a\0b" would name "a", a
// different file from the one the caller gave. So a path holding a NUL byte
// is refused here, before any system call sees it, with the caller's context
// around the reason: host_c_path(p, "failed to open Kuv file: {}") fails with
// Io "failed to open Kuv file: path contains a NUL byte".
//
// Paths inside a container are not host paths and never pass through here.
// Pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "file_layer/l1_format.h"
#include "kuv/error.h"
#include "kuv/format.h"

namespace vadoze {

// `context` is a pattern whose "{}" receives the reason.
inline Result<std::string> host_c_path(std::string_view path, std::string_view context) {
    if (path.find('\0') != std::string_view::npos) return fail_io(format(context, l1::NUL_IN_PATH));
    return std::string(path);
}

}  // namespace vadoze
