// TempDir: a fresh directory for tests on real files, removed with all its
// contents when the object is destroyed.
//
// Usage:
//   TempDir dir;
//   auto f = FileOnDisk::create(dir.path("c.kuv"), 14);
// Made under $TMPDIR (or /tmp) with mkdtemp. One object per test; not shared
// between threads while being destroyed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kuv/error.h"

namespace vadoze {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vadoze-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) panic("TempDir: mkdtemp failed");
        root_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& root() const noexcept { return root_; }
    std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

private:
    std::string root_;
};

}  // namespace vadoze
