// Shared helpers of the filing-layer tests: the layer-3 stack under test
// (a StreamProbe over the stream layer), fresh container paths, and handles
// made by a layer-3 open plus registration.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "kuv/kuv.h"
#include "streams_from_blocks/streams_on_disk.h"
#include "kuv/tests/stream_probe.h"

// A test program that links vadoze_kuv_test_stacks gets the stream probe over
// the production stream layer and Kuv over it compiled once, in
// kuv_test_stacks.cpp (the library defines VADOZE_KUV_TEST_STACKS for its
// users); without it, each translation unit instantiates what it uses from
// the template bodies.
#ifdef VADOZE_KUV_TEST_STACKS
namespace vadoze {
extern template class testing_support::StreamProbe<StreamsOnDisk>;
extern template class Kuv<testing_support::StreamProbe<StreamsOnDisk>>;
}  // namespace vadoze
#else
#include "kuv/kuv_impl.h"
#endif

namespace vadoze {
// Failures show an error in its display form.
inline void PrintTo(const KuvError& e, std::ostream* os) { *os << e.display(); }
}  // namespace vadoze

namespace vadoze::testing_support {

using TestL3 = StreamProbe<StreamsOnDisk>;
using TestKuv = Kuv<TestL3>;
using Kind = KuvError::Kind;
using Bytes = std::vector<std::byte>;

// A fresh container path in a directory of its own, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kuv_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(std::string_view name = "c.kuv") const { return (dir_ / std::string(name)).string(); }

private:
    std::filesystem::path dir_;
};

inline Bytes pattern_bytes(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::byte>(x);
    }
    return out;
}

inline Bytes to_bytes(std::string_view s) {
    Bytes out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::byte>(s[i]);
    return out;
}

// A Result<void> or Result<bool> as a Result<std::uint64_t> (0 or the bool).
inline Result<std::uint64_t> as_u64(const Result<void>& r) {
    if (!r) return std::unexpected(r.error());
    return 0;
}
inline Result<std::uint64_t> as_u64(const Result<bool>& r) {
    if (!r) return std::unexpected(r.error());
    return *r ? 1 : 0;
}

inline KuvError err(Kind kind, std::string message) { return KuvError(kind, std::move(message)); }

// The error of a result, or a marker error when it succeeded (so that an
// expectation of failure fails cleanly).
template <class T>
KuvError error_of(const Result<T>& r) {
    return r ? KuvError(Kind::Io, "<unexpected success>") : r.error();
}

// Opens stream `id` through layer 3 and registers it as a layer-4 handle.
template <class K>
std::uint64_t open_handle(K& kuv, StreamId id, OpenMode mode) {
    auto h = kuv.streams().open_stream(id, mode);
    EXPECT_TRUE(h.has_value()) << h.error().display();
    auto n = kuv.register_handle(*h, id, mode);
    EXPECT_TRUE(n.has_value());
    return *n;
}

// The whole stored bytes of a stream, read through a fresh layer-3 handle.
// The handle is closed on every path, so a failure never leaves a lock held.
template <class K>
Bytes read_stream(K& kuv, StreamId id) {
    auto h = kuv.streams().open_stream_blocking(id, OpenMode::Read);
    EXPECT_TRUE(h.has_value()) << h.error().display();
    if (!h) return {};
    auto len = kuv.streams().stream_length(*h);
    Bytes out(len.value_or(0));
    auto n = kuv.streams().read(*h, 0, out);
    EXPECT_TRUE(n.has_value()) << n.error().display();
    out.resize(n.value_or(0));
    auto closed = kuv.streams().close_stream(*h);
    EXPECT_TRUE(closed.has_value()) << closed.error().display();
    return out;
}

// Replaces a stream's bytes through a fresh layer-3 Write handle.
template <class K>
void write_stream(K& kuv, StreamId id, std::span<const std::byte> bytes) {
    auto h = kuv.streams().open_stream_blocking(id, OpenMode::Write);
    ASSERT_TRUE(h.has_value()) << h.error().display();
    auto truncated = kuv.streams().truncate(*h, 0);
    EXPECT_TRUE(truncated.has_value()) << truncated.error().display();
    if (truncated && !bytes.empty()) {
        auto written = kuv.streams().write(*h, 0, bytes);
        EXPECT_TRUE(written.has_value()) << written.error().display();
    }
    auto closed = kuv.streams().close_stream(*h);
    EXPECT_TRUE(closed.has_value()) << closed.error().display();
}

}  // namespace vadoze::testing_support
