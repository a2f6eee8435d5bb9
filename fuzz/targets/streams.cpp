// Layer 3 on a mutated container (see ContainerInput): the descriptor table,
// index blocks, redirector blocks and compressed data. StreamsFromBlocks::open,
// then every stream of the descriptor table opened, measured and read (its
// front, its end and a stretch from its middle), then verify with the streams that
// opened as claimed. With mode bit 4 the container is opened for Write and a
// script of writes, truncations, reservations, creations and deletions runs.
//
// Every failure must be a clean KuvError. When the container starts
// consistent (verify with every stream claimed reports nothing), what the
// script writes into the streams it made must read back, every operation on
// them must succeed, and verify must stay empty but for the leaks of failed
// operations on the container's own streams. A container without a cblock
// shift (0) refuses every compressed create_stream, sound or not.
//
// Script ops (one byte each, arguments after it):
//   0 create a stream (plain or compressed)   1 write at an offset and read back
//   2 truncate                                3 reserve
//   4 delete a stream                         5 verify
#include <algorithm>
#include <map>

#include "fuzz/support/fuzz_support.h"

namespace vadoze::fuzz {
namespace {

inline constexpr std::size_t MAX_STREAMS = 256;
inline constexpr std::uint64_t READ_SPAN = 16384;

struct Live {
    Bytes content;  // known bytes when the container is consistent
    bool known = false;
};

std::vector<std::string> verify(const FuzzStreams& s, const std::vector<StreamId>& claimed, bool& ok) {
    auto problems = s.verify(claimed);
    ok = problems.has_value();
    if (!problems) {
        FUZZ_CHECK(problems.error().kind() == KuvError::Kind::Io, "verify: {}", problems.error().display());
        return {problems.error().display()};
    }
    return *problems;
}

// Reads the stream's front, end and middle; with `expected`, checks them.
void read_stream(const FuzzStreams& s, StreamId id, const Bytes* expected) {
    auto h = s.open_stream(id, OpenMode::Read);
    if (!h) {
        const auto kind = h.error().kind();
        FUZZ_CHECK(kind == KuvError::Kind::Io || kind == KuvError::Kind::NotFound, "open_stream({}): {}", id,
                   h.error().display());
        FUZZ_CHECK(expected == nullptr, "open of a live stream failed: {}", h.error().display());
        return;
    }
    auto length = s.stream_length(*h);
    FUZZ_CHECK(length.has_value(), "stream_length");
    auto reserved = s.stream_reserved(*h);
    FUZZ_CHECK(reserved.has_value(), "stream_reserved");
    FUZZ_CHECK(s.is_stream_compressed(*h).has_value(), "is_stream_compressed");
    if (expected != nullptr) FUZZ_CHECK(*length == expected->size(), "length {} != {}", *length, expected->size());
    const std::uint64_t starts[] = {0, *length > READ_SPAN ? *length - READ_SPAN : 0, *length / 2};
    for (std::uint64_t at : starts) {
        Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(READ_SPAN, *length - std::min(at, *length)) + 7));
        auto n = s.read(*h, at, buf);
        if (!n) {
            FUZZ_CHECK(n.error().kind() == KuvError::Kind::Io, "read: {}", n.error().display());
            FUZZ_CHECK(expected == nullptr, "read of a live stream failed: {}", n.error().display());
            continue;
        }
        FUZZ_CHECK(*n <= buf.size(), "read count");
        if (expected != nullptr) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *length - at));
            FUZZ_CHECK(*n == want, "read {} bytes at {}, expected {}", *n, at, want);
            FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + want, expected->begin() + at), "stream {} reads back wrong at {}",
                       id, at);
        }
    }
    auto closed = s.close_stream(*h);
    FUZZ_CHECK(closed.has_value(), "close of a Read handle: {}", closed.error().display());
}

void run(const ContainerInput& in) {
    const bool write = (in.mode & 0x10) != 0;
    auto opened = FuzzStreams::open(CONTAINER_PATH, write ? OpenMode::Write : OpenMode::Read, password_for(in.mode));
    if (!opened) return;
    const FuzzStreams& s = *opened;

    const std::uint64_t slots = num_slots(s.streams_descriptor().size);
    std::vector<StreamId> live;
    for (StreamId id = 0; id < std::min<std::uint64_t>(slots, MAX_STREAMS); ++id) {
        auto h = s.open_stream(id, OpenMode::Read);
        if (h) {
            live.push_back(id);
            FUZZ_CHECK(s.close_stream(*h).has_value(), "close");
        }
        read_stream(s, id, nullptr);
    }
    FUZZ_CHECK(!s.open_stream(STREAMS_STREAM_ID, OpenMode::Read), "the Streams stream opened from above");
    bool verified = false;
    const bool consistent = slots <= MAX_STREAMS && verify(s, live, verified).empty() && verified;
    if (!write) return;

    // Known contents of the streams the script touches, in a consistent container.
    std::map<StreamId, Bytes> known;
    // A sound structure can still hold compressed data that does not decode,
    // which only reading finds: an operation on a stream the script did not
    // make may fail, and a failed operation may leave blocks that belong to no
    // stream, or slots of a tree beyond its stream's stored units (it undoes
    // nothing it completed). Such leaks are all verify may report then.
    bool failed = false;
    auto acceptable = [&](const std::vector<std::string>& problems) {
        return std::all_of(problems.begin(), problems.end(),
                           [&](const std::string& p) { return failed && is_failure_leak(p); });
    };
    Input script(in.script);
    for (int step = 0; step < 24 && !script.empty(); ++step) {
        const std::uint8_t op = script.u8() % 6;
        auto pick = [&]() -> std::optional<StreamId> {
            if (live.empty()) return std::nullopt;
            return live[script.below(static_cast<std::uint32_t>(live.size()))];
        };
        switch (op) {
            case 0: {
                const bool compressed = (script.u8() & 1) != 0;
                auto id = s.create_stream(compressed);
                if (compressed && s.compressed_block_size_shift() == 0) {
                    // A container without compression refuses it, sound or not.
                    FUZZ_CHECK(!id && id.error() == KuvError(KuvError::Kind::Io,
                                                             "compression not configured for this filesystem"),
                               "compressed create_stream without a cblock shift: {}",
                               id ? std::string("a stream") : id.error().display());
                    break;
                }
                if (!id) {
                    FUZZ_CHECK(!consistent, "create_stream failed: {}", id.error().display());
                    break;
                }
                live.push_back(*id);
                if (consistent) known[*id] = {};
                break;
            }
            case 1: case 2: case 3: {
                auto id = pick();
                if (!id) break;
                auto h = s.open_stream(*id, OpenMode::Write);
                if (!h) {
                    FUZZ_CHECK(!consistent, "open for Write failed: {}", h.error().display());
                    break;
                }
                auto length = s.stream_length(*h);
                FUZZ_CHECK(length.has_value(), "stream_length");
                const bool track = consistent && known.contains(*id);
                if (op == 1) {
                    // No gap: bytes past a stream's end are not defined until written.
                    const std::uint64_t at = std::min<std::uint64_t>(*length, script.u16());
                    Bytes data(script.u16() % 9000 + 1);
                    const std::uint8_t seed = script.u8();
                    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>((i * 31 + seed) % 251);
                    auto w = s.write(*h, at, data);
                    if (!w) {
                        FUZZ_CHECK(!track, "write to a sound stream failed: {}", w.error().display());
                        failed = true;
                    } else {
                        FUZZ_CHECK(*w == data.size(), "short write");
                        if (track) {
                            Bytes& c = known[*id];
                            if (c.size() < at + data.size()) c.resize(at + data.size());
                            std::copy(data.begin(), data.end(), c.begin() + at);
                        }
                        Bytes back(data.size());
                        auto r = s.read(*h, at, back);
                        if (track) FUZZ_CHECK(r && *r == data.size() && back == data, "written bytes do not read back");
                    }
                } else if (op == 2) {
                    const std::uint64_t to = *length == 0 ? 0 : script.u32() % (*length + 1);
                    auto t = s.truncate(*h, to);
                    if (!t) {
                        FUZZ_CHECK(!track, "truncate of a sound stream failed: {}", t.error().display());
                        failed = true;
                    } else if (track && to < known[*id].size()) {
                        known[*id].resize(to);
                    }
                } else {
                    // Below the stream's size is refused; the script asks for more.
                    auto r = s.reserve(*h, *length + script.u16());
                    if (!r) {
                        FUZZ_CHECK(!track, "reserve on a sound stream failed: {}", r.error().display());
                        failed = true;
                    }
                }
                auto closed = s.close_stream(*h);
                if (!closed) FUZZ_CHECK(!consistent, "close of a Write handle failed: {}", closed.error().display());
                if (track) read_stream(s, *id, &known[*id]);
                break;
            }
            case 4: {
                auto id = pick();
                if (!id) break;
                auto d = s.delete_stream(*id);
                if (!d) {
                    FUZZ_CHECK(!consistent, "delete_stream failed: {}", d.error().display());
                    break;
                }
                live.erase(std::find(live.begin(), live.end(), *id));
                known.erase(*id);
                FUZZ_CHECK(!s.open_stream(*id, OpenMode::Read), "a deleted stream opened");
                break;
            }
            case 5: {
                bool ok = false;
                const auto problems = verify(s, live, ok);
                if (consistent) {
                    FUZZ_CHECK(ok && acceptable(problems), "consistent container now reports: {}", problems.front());
                }
                break;
            }
        }
    }
    if (consistent) {
        bool ok = false;
        const auto problems = verify(s, live, ok);
        FUZZ_CHECK(ok && acceptable(problems), "consistent container ends with: {}", problems.front());
        for (const auto& [id, content] : known) read_stream(s, id, &content);
    }
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze::fuzz;
    if (size > 400000) return -1;
    no_panic("streams", [&] {
        vadoze::MemStore store;
        const ContainerInput in = install_container(store, data, size);
        if (costly_key_derivation(in.file, in.mode)) return;
        run(in);
    });
    return 0;
}
