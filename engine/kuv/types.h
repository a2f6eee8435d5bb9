// Value types shared by every layer and by the Python binding.
// Plain values: safe to copy and use from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vadoze {

// The mode of an open container and of every stream handle.
enum class OpenMode : std::uint8_t { Read = 0, Write = 1 };

// What a directory entry names.
enum class EntryType : std::uint8_t { Stream = 0, Directory = 1 };

// One listing entry: the name (without the "/" that marks a directory in
// storage) and its type.
struct DirEntry {
    std::string name;
    EntryType entry_type;
    bool operator==(const DirEntry&) const = default;
};

// Block number: u32. SENTINEL means "no block" and is never handed out.
using BlockNum = std::uint32_t;
inline constexpr BlockNum SENTINEL = 0xFFFFFFFFu;

}  // namespace vadoze
