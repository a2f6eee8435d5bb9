// The whole container through the filing object: a mutated small container
// (see ContainerInput; the seeds use the patched form over the base images)
// opened for Write with the mode's password, then one fixed script: walk the
// tree (list every directory), read every stream whole, verify, one write (a
// new stream or an overwrite of a listed one, read back through its handle),
// one delete (a stream, or a directory with rmdir), walk again, close, and
// open again for Read, walk and verify.
//
// Every step may end in a clean KuvError. When the container starts sound
// (the walk lists every directory, every stream reads whole, verify reports
// nothing), every step must succeed and the container must follow a model of
// its tree (path -> bytes): the written bytes read back through the handle,
// the second walk and the walk after reopening find the model exactly, and
// verify still reports nothing. Reads, directories and depth are bounded, so
// a stored length of terabytes or a directory that names its own ancestor
// ends the walk early (the container then does not count as sound).
//
// Script (bytes after the mode byte, as in ContainerInput; missing ones are 0):
//   u8 write kind: 0 create plain, 1 create compressed, 2-3 overwrite
//   u8 which directory (create) or stream (overwrite); u8 name number (create)
//   u16 offset (overwrite; at most the stream's length), u16 length (mod 12000),
//   u8 contents seed (top bit: compressible text, else noise)
//   u8 which entry to delete (streams first, then directories below the root)
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "fuzz/support/fuzz_containers.h"
#include "fuzz/support/fuzz_support.h"
#include "kuv/kuv_impl.h"

namespace vadoze::fuzz {
namespace {

using Kind = KuvError::Kind;

inline constexpr std::size_t MAX_DIRS = 32;
inline constexpr std::size_t MAX_DEPTH = 8;
inline constexpr std::size_t MAX_STREAMS = 64;
inline constexpr std::uint64_t READ_BUDGET = std::uint64_t{1} << 20;  // bytes read by the first walk
inline constexpr std::size_t READ_CHUNK = 16384;

// What a walk found: every stream's bytes by path, and every directory path
// ("" is the root). `whole` when nothing failed and no bound was reached.
struct Tree {
    std::map<std::string, Bytes> streams;
    std::set<std::string> dirs;
    bool whole = true;
    bool operator==(const Tree&) const = default;
};

std::string join(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

std::string show(const Result<void>& r) { return r ? std::string("ok") : r.error().display(); }

// Reads the stream at `path` whole through a Read handle, within `budget`.
std::optional<Bytes> read_whole(FuzzKuv& k, const std::string& path, std::uint64_t& budget) {
    auto h = k.open_stream(path, OpenMode::Read);
    if (!h) return std::nullopt;
    std::optional<Bytes> out;
    auto length = k.stream_length(*h);
    if (length && *length <= budget) {
        budget -= *length;
        Bytes bytes(static_cast<std::size_t>(*length));
        std::size_t got = 0;
        bool failed = false;
        while (got < bytes.size()) {
            const auto chunk = std::span(bytes).subspan(got, std::min(READ_CHUNK, bytes.size() - got));
            auto n = k.read(*h, chunk);
            if (!n) {
                failed = true;
                break;
            }
            FUZZ_CHECK(*n <= chunk.size(), "read of {} returned {} bytes for a buffer of {}", path, *n, chunk.size());
            FUZZ_CHECK(*n > 0, "read of {} ended at {} of its {} bytes without an error", path, got, bytes.size());
            got += static_cast<std::size_t>(*n);
            auto at = k.tell(*h);
            FUZZ_CHECK(at && *at == got, "position after reading {} bytes of {}", got, path);
        }
        if (!failed) {
            std::byte extra[1];
            auto n = k.read(*h, extra);
            if (n) {
                FUZZ_CHECK(*n == 0, "read past the end of {} returned {} bytes", path, *n);
                out = std::move(bytes);
            }
        }
    }
    auto closed = k.close_stream(*h);
    FUZZ_CHECK(closed.has_value(), "close of a Read handle on {}: {}", path, closed.error().display());
    return out;
}

// The walks after the edits may meet the one stream the write made and its
// bytes beyond the first walk's bounds (`slack`).
Tree walk(FuzzKuv& k, bool slack = false) {
    Tree tree;
    std::uint64_t budget = READ_BUDGET + (slack ? 65536 : 0);
    const std::size_t max_streams = MAX_STREAMS + (slack ? 1 : 0);
    std::deque<std::pair<std::string, std::size_t>> pending{{"", 0}};
    tree.dirs.insert("");
    while (!pending.empty()) {
        auto [dir, depth] = pending.front();
        pending.pop_front();
        auto entries = k.list(dir);
        if (!entries) {
            tree.whole = false;
            continue;
        }
        FUZZ_CHECK(std::is_sorted(entries->begin(), entries->end(),
                                  [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; }),
                   "listing of '{}' is not sorted by name", dir);
        for (const DirEntry& e : *entries) {
            const std::string path = join(dir, e.name);
            if (e.entry_type == EntryType::Directory) {
                if (depth + 1 > MAX_DEPTH || tree.dirs.size() >= MAX_DIRS || !tree.dirs.insert(path).second) {
                    tree.whole = false;
                    continue;
                }
                pending.emplace_back(path, depth + 1);
            } else {
                if (tree.streams.size() >= max_streams || tree.streams.contains(path)) {
                    tree.whole = false;
                    continue;
                }
                auto bytes = read_whole(k, path, budget);
                if (!bytes) {
                    tree.whole = false;
                    continue;
                }
                tree.streams.emplace(path, std::move(*bytes));
            }
        }
    }
    return tree;
}

// verify's report, or nothing when it fails.
std::optional<std::vector<std::string>> verify(FuzzKuv& k) {
    auto problems = k.verify();
    if (!problems) return std::nullopt;
    return std::move(*problems);
}

std::string first_problem(const std::optional<std::vector<std::string>>& problems) {
    if (!problems) return "verify failed";
    return problems->empty() ? std::string("nothing") : problems->front();
}

template <class T>
T pick(Input& script, const std::vector<T>& from) {
    return from[script.below(static_cast<std::uint32_t>(from.size()))];
}

// The write step. In a sound container every call must succeed (or refuse a
// taken path), and `model` follows it.
void write_step(FuzzKuv& k, Input& script, bool sound, Tree& model) {
    const std::uint8_t kind = script.u8() % 4;
    const std::uint8_t which = script.u8();
    const std::uint8_t name_number = script.u8();
    const std::uint16_t offset = script.u16();
    const std::size_t length = script.u16() % 12000;
    const std::uint8_t seed = script.u8();
    const Bytes data = (seed & 0x80) != 0 ? text_bytes(length, seed) : noise_bytes(length, seed);

    std::vector<std::string> streams;
    for (const auto& [path, bytes] : model.streams) streams.push_back(path);
    const std::vector<std::string> dirs(model.dirs.begin(), model.dirs.end());
    const bool overwrite = kind >= 2 && !streams.empty();

    std::string path;
    Result<std::uint64_t> handle = fail(Kind::Io, "not opened");
    std::uint64_t at = 0;
    Bytes expected;
    if (overwrite) {
        path = streams[which % streams.size()];
        handle = k.open_stream(path, OpenMode::Write);
        expected = model.streams[path];
        at = std::min<std::uint64_t>(offset, expected.size());
    } else {
        const std::string& dir = dirs[which % dirs.size()];
        path = join(dir, format("new{}", name_number % 4));
        handle = k.create_stream(path, kind == 1);
        if (sound && (model.streams.contains(path) || model.dirs.contains(path))) {
            FUZZ_CHECK(!handle && handle.error() == KuvError(Kind::AlreadyExists, path), "create of the taken path {}: {}",
                       path, handle ? std::string("ok") : handle.error().display());
            return;
        }
    }
    if (!handle) {
        FUZZ_CHECK(!sound, "{} of {} failed: {}", overwrite ? "open for Write" : "create_stream", path,
                   handle.error().display());
        return;
    }
    if (expected.size() < at + data.size()) expected.resize(at + data.size());
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));

    bool ok = true;
    auto sought = k.seek(*handle, at);
    FUZZ_CHECK(!sound || sought, "seek to {} in {}: {}", at, path, show(sought));
    if (sought) {
        auto written = k.write(*handle, data);
        FUZZ_CHECK(!sound || written, "write to {}: {}", path, written ? std::string("ok") : written.error().display());
        if (written) FUZZ_CHECK(*written == data.size(), "write of {} bytes to {} wrote {}", data.size(), path, *written);
        ok = written.has_value();
    } else {
        ok = false;
    }
    if (ok) {
        // Back through the same handle, before the close stores anything.
        auto length_now = k.stream_length(*handle);
        auto rewound = k.seek(*handle, 0);
        if (sound) {
            FUZZ_CHECK(length_now && *length_now == expected.size(), "length of {} after the write", path);
            FUZZ_CHECK(rewound, "seek to 0 in {}: {}", path, show(rewound));
            Bytes back(expected.size() + 1);
            std::size_t got = 0;
            while (got < back.size()) {
                auto n = k.read(*handle, std::span(back).subspan(got));
                FUZZ_CHECK(n.has_value(), "read back of {}: {}", path, n.error().display());
                if (*n == 0) break;
                got += static_cast<std::size_t>(*n);
            }
            back.resize(got);
            FUZZ_CHECK(back == expected, "{} reads back {} bytes, not the {} written", path, back.size(), expected.size());
        }
    }
    auto closed = k.close_stream(*handle);
    FUZZ_CHECK(!sound || closed, "close of the Write handle on {}: {}", path, show(closed));
    if (sound) {
        model.streams[path] = std::move(expected);
        std::uint64_t budget = READ_BUDGET + 65536;
        auto again = read_whole(k, path, budget);
        FUZZ_CHECK(again && *again == model.streams[path], "{} does not read back after its close", path);
    }
}

// The delete step: delete_stream of a stream or rmdir of a directory.
void delete_step(FuzzKuv& k, Input& script, bool sound, Tree& model) {
    std::vector<std::string> candidates;
    for (const auto& [path, bytes] : model.streams) candidates.push_back(path);
    const std::size_t stream_count = candidates.size();
    for (const auto& dir : model.dirs) {
        if (!dir.empty()) candidates.push_back(dir);
    }
    if (candidates.empty()) return;
    const std::size_t index = script.u8() % candidates.size();
    const std::string path = candidates[index];
    if (index < stream_count) {
        auto deleted = k.delete_stream(path);
        FUZZ_CHECK(!sound || deleted, "delete_stream({}): {}", path, show(deleted));
        if (sound) model.streams.erase(path);
        return;
    }
    const std::string below = path + "/";
    const bool empty = std::none_of(model.streams.begin(), model.streams.end(),
                                    [&](const auto& s) { return s.first.starts_with(below); }) &&
                       std::none_of(model.dirs.begin(), model.dirs.end(), [&](const auto& d) { return d.starts_with(below); });
    auto removed = k.rmdir(path);
    if (!sound) return;
    if (empty) {
        FUZZ_CHECK(removed, "rmdir of the empty directory {}: {}", path, show(removed));
        model.dirs.erase(path);
    } else {
        FUZZ_CHECK(!removed && removed.error() == KuvError(Kind::NotEmpty, path), "rmdir of the full directory {}: {}",
                   path, show(removed));
    }
}

void check_tree(const Tree& found, const Tree& model, const char* when) {
    FUZZ_CHECK(found.whole, "{}: the walk of a sound container failed", when);
    FUZZ_CHECK(found.dirs == model.dirs, "{}: {} directories, the model has {}", when, found.dirs.size(), model.dirs.size());
    for (const auto& [path, bytes] : model.streams) {
        auto it = found.streams.find(path);
        FUZZ_CHECK(it != found.streams.end(), "{}: {} is missing", when, path);
        FUZZ_CHECK(it->second == bytes, "{}: {} holds {} bytes, not the model's {}", when, path, it->second.size(),
                   bytes.size());
    }
    FUZZ_CHECK(found.streams.size() == model.streams.size(), "{}: {} streams, the model has {}", when,
               found.streams.size(), model.streams.size());
}

void run(const ContainerInput& in) {
    const Password password = password_for(in.mode);
    auto opened = FuzzKuv::open_inner(CONTAINER_PATH, OpenMode::Write, password);
    check_password_outcome(expected_password_outcome(in.file, in.mode), opened ? nullptr : &opened.error());
    if (!opened) return;
    std::unique_ptr<FuzzKuv> kuv = std::move(*opened);

    Tree model = walk(*kuv);
    const auto problems = verify(*kuv);
    const bool sound = model.whole && problems && problems->empty();

    Input script(in.script);
    write_step(*kuv, script, sound, model);
    delete_step(*kuv, script, sound, model);
    if (sound) {
        check_tree(walk(*kuv, true), model, "after the edits");
        const auto after = verify(*kuv);
        FUZZ_CHECK(after && after->empty(), "verify after the edits reports {}", first_problem(after));
    }
    auto flushed = kuv->flush_open_streams();
    FUZZ_CHECK(!sound || flushed, "close: {}", show(flushed));
    kuv.reset();

    auto reopened = FuzzKuv::open_inner(CONTAINER_PATH, OpenMode::Read, password);
    if (!reopened) {
        FUZZ_CHECK(!sound, "a sound container does not open again: {}", reopened.error().display());
        return;
    }
    const Tree found = walk(**reopened, true);
    const auto final_problems = verify(**reopened);
    if (sound) {
        check_tree(found, model, "after reopening");
        FUZZ_CHECK(final_problems && final_problems->empty(), "verify after reopening reports {}",
                   first_problem(final_problems));
    }
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze::fuzz;
    if (size > 400000) return -1;
    no_panic("container", [&] {
        vadoze::MemStore store;
        const ContainerInput in = install_container(store, data, size);
        run(in);
    });
    return 0;
}
