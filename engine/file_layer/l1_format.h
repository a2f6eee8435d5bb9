// The layer-1 header and the texts every FileLayer implementation shares.
//
// Header (the first 12 bytes of every container file, little-endian):
//   offset 0, 9 bytes: magic "kuvkuvkuv"
//   offset 9, 1 byte : version, 1
//   offset 10, u16   : data_offset, the absolute offset of block 0
// Bytes 12 up to data_offset belong to the block layer and are written as
// zeros by create.
//
// FileOnDisk and the in-memory MemFile both build, check and verify the
// header through these functions, so the two report byte-identical messages.
// Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "file_layer/file_layer.h"
#include "kuv/endian.h"
#include "kuv/error.h"
#include "kuv/format.h"

namespace vadoze::l1 {

// The data_offset range that create accepts: the header must fit before the
// data, and the stored field is 16 bits wide.
inline constexpr std::uint64_t MIN_DATA_OFFSET = L1_HEADER_SIZE;
inline constexpr std::uint64_t MAX_DATA_OFFSET = 0xFFFF;

// Offsets, lengths and positions of 2^63 and above cannot be expressed as a
// file position; they fail with the system text for EINVAL.
inline constexpr std::uint64_t MAX_POSITION = std::uint64_t{1} << 63;

// Contexts of the factories' failures: "<context>: <system text or reason>".
inline constexpr std::string_view CREATE_FAILED = "failed to create Kuv file: {}";
inline constexpr std::string_view OPEN_FAILED = "failed to open Kuv file: {}";
inline constexpr std::string_view LOCKED = "Kuv file is locked by another process: {}";
inline constexpr std::string_view HEADER_WRITE_FAILED = "failed to write Kuv header: {}";
inline constexpr std::string_view HEADER_READ_FAILED = "failed to read Kuv header magic: {}";
inline constexpr std::string_view READ_LOCK_WOULD_BLOCK =
    "lock acquisition failed because the operation would block";
inline constexpr std::string_view READ_LOCK_FAILED = "lock acquisition failed due to I/O error";
// A transfer that ends early without a system error.
inline constexpr std::string_view FILL_FAILED = "failed to fill whole buffer";
inline constexpr std::string_view WRITE_ZERO = "failed to write whole buffer";
// A host path holding "\0" would name a different file once made a C string.
inline constexpr std::string_view NUL_IN_PATH = "path contains a NUL byte";

// Refuses a data_offset that the u16 field cannot hold or that leaves no room
// for the header.
inline Result<void> check_data_offset(std::uint64_t data_offset) {
    if (data_offset < MIN_DATA_OFFSET || data_offset > MAX_DATA_OFFSET) {
        return fail_io(format("data_offset must be between 12 and 65535, got {}", data_offset));
    }
    return {};
}

// The bytes create writes at offset 0: data_offset bytes, header first, then
// zeros. The caller has checked the range.
inline std::vector<std::byte> encode_header(std::uint64_t data_offset) {
    std::vector<std::byte> buf(data_offset, std::byte{0});
    for (std::size_t i = 0; i < L1_MAGIC.size(); ++i) buf[i] = static_cast<std::byte>(L1_MAGIC[i]);
    buf[9] = static_cast<std::byte>(L1_VERSION);
    store_u16(buf.data() + 10, static_cast<std::uint16_t>(data_offset));
    return buf;
}

inline bool magic_matches(std::span<const std::byte, L1_HEADER_SIZE> header) {
    for (std::size_t i = 0; i < L1_MAGIC.size(); ++i) {
        if (header[i] != static_cast<std::byte>(L1_MAGIC[i])) return false;
    }
    return true;
}

// The header check of open: magic, then version; returns the stored
// data_offset, whatever its value.
inline Result<std::uint64_t> decode_header(std::span<const std::byte, L1_HEADER_SIZE> header) {
    if (!magic_matches(header)) return fail_io("not a Kuv file (bad magic)");
    auto version = static_cast<std::uint8_t>(header[9]);
    if (version != L1_VERSION) return fail_io(format("unsupported header format version: {}", version));
    return std::uint64_t{load_u16(header.data() + 10)};
}

// The problems verify reports, given the file's length, its first 12 bytes
// (zero where the file is shorter) and the object's data_offset. All four
// checks run, in this order.
inline std::vector<std::string> header_problems(std::uint64_t length,
                                                std::span<const std::byte, L1_HEADER_SIZE> header,
                                                std::uint64_t data_offset) {
    std::vector<std::string> problems;
    if (length < data_offset) {
        problems.push_back(format("L1: file size ({}) is less than data_offset ({})", length, data_offset));
    }
    if (!magic_matches(header)) problems.emplace_back("L1: file magic 'kuvkuvkuv' is corrupted");
    auto version = static_cast<std::uint8_t>(header[9]);
    if (version != L1_VERSION) {
        problems.push_back(
            format("L1: header format version {} does not match expected {}", version, L1_VERSION));
    }
    std::uint16_t stored = load_u16(header.data() + 10);
    if (stored != data_offset) {
        problems.push_back(format("L1: data_offset in magic ({}) does not match stored data_offset ({})",
                                  stored, data_offset));
    }
    return problems;
}

}  // namespace vadoze::l1
