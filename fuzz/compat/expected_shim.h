// Force-included (-include) by the fuzz build: offers std::expected and its
// companions from vadoze_compat (expected_impl.h) when the standard library
// hides its own, as libstdc++ 12 does under clang 14. With a library that
// has std::expected this header adds nothing.
#pragma once

#ifdef __cplusplus
#include <version>
#if __has_include(<expected>)
#include <expected>
#endif
#if !defined(__cpp_lib_expected)
#include "expected_impl.h"
namespace std {
using vadoze_compat::bad_expected_access;
using vadoze_compat::expected;
using vadoze_compat::unexpect;
using vadoze_compat::unexpect_t;
using vadoze_compat::unexpected;
}  // namespace std
#endif
#endif
