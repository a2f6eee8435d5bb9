// The whole container through the filing object: a mutated small container
// (see ContainerInput; the seeds use the patched form over the base images)
// opened for Write with the mode's password, then one fixed script: walk the
// tree (list every directory), read every stream whole, verify, one write (a
// new stream or an overwrite of a listed one, read back through its handle),
// one delete (a stream, or a directory with rmdir), walk again, close, and
// open again for Read, walk and verify.
//
// Every step may end in a clean KuvError. A container that starts sound (the
// walk lists every directory, every stream reads whole, verify reports
// nothing) must follow a model of its tree (path -> bytes): the written bytes
// read back through the handle, the second walk and the walk after reopening
// find the model, verify still reports nothing, and it opens again.
//
// Damage that only writing meets can still fail an edit of a sound
// container, with an Io error. The container is strict when its image is a
// base image unchanged: there every step must succeed. Elsewhere a failed
// overwrite leaves that stream's bytes unknown, a failed create or delete
// leaves the tree unknown, and afterwards verify may report blocks that
// belong to no stream, or slots of a tree beyond its stream's stored units
// (a failed operation undoes nothing it completed); the container must still
// open again.
//
// Reads, directories and depth are bounded, so a stored length of terabytes or
// a directory that names its own ancestor ends the walk early (the container
// then does not count as sound).
//
// A container that verify passes has only names that paths reach: in every
// directory the walk lists, each name is listed once (a stream x and a
// directory x/ would both list as x), is one valid path component, and its
// path opens the stream or lists the directory without NotFound or
// InvalidPath.
//
// A container without a cblock shift (0) never makes a compressed stream; in
// a sound one the create is refused with "compression not configured for
// this filesystem", at a taken name too, and the tree stays as it was.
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

// What a walk found: every stream's bytes by path, the streams that did not
// read whole, and every directory path ("" is the root). `complete` when
// every directory listed and no bound was reached.
struct Tree {
    std::map<std::string, Bytes> streams;
    std::set<std::string> unreadable;
    std::set<std::string> dirs;
    // Listed entries that their paths do not reach, each with why.
    std::vector<std::string> unreached;
    bool complete = true;
    bool whole() const { return complete && unreadable.empty(); }
};

// The tree a sound container must hold, with the streams whose bytes a failed
// write left unknown (their paths stay in `tree.streams`), whether anything
// failed, and whether the tree itself is still known.
struct Model {
    Tree tree;
    std::set<std::string> unknown;
    bool failed = false;
    bool tree_known = true;  // false after a failed create or delete
};

std::string join(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

std::string show(const Result<void>& r) { return r ? std::string("ok") : r.error().display(); }
template <class T>
std::string show(const Result<T>& r) {
    return r ? std::string("ok") : r.error().display();
}

// Whether an error says that a path does not lead to an entry.
bool misses_the_entry(const KuvError& e) { return e.kind() == Kind::NotFound || e.kind() == Kind::InvalidPath; }

// Reads the stream at `path` whole through a Read handle, within `budget`.
// A refused open is recorded in `refused`.
std::optional<Bytes> read_whole(FuzzKuv& k, const std::string& path, std::uint64_t& budget,
                                std::optional<KuvError>* refused = nullptr) {
    auto h = k.open_stream(path, OpenMode::Read);
    if (!h) {
        if (refused) *refused = h.error();
        return std::nullopt;
    }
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
            tree.complete = false;
            if (misses_the_entry(entries.error())) {
                tree.unreached.push_back(format("directory '{}': {}", dir, entries.error().display()));
            }
            continue;
        }
        FUZZ_CHECK(std::is_sorted(entries->begin(), entries->end(),
                                  [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; }),
                   "listing of '{}' is not sorted by name", dir);
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const DirEntry& e = (*entries)[i];
            const std::string path = join(dir, e.name);
            if (i > 0 && (*entries)[i - 1].name == e.name) {
                tree.unreached.push_back(format("'{}' is listed twice", path));
            }
            if (!validate_path(path) || split_parent_leaf(path).second != e.name) {
                tree.unreached.push_back(format("'{}' is not a valid path ending in its name", path));
            }
            if (e.entry_type == EntryType::Directory) {
                if (depth + 1 > MAX_DEPTH || tree.dirs.size() >= MAX_DIRS || !tree.dirs.insert(path).second) {
                    tree.complete = false;
                    continue;
                }
                pending.emplace_back(path, depth + 1);
            } else {
                if (tree.streams.size() + tree.unreadable.size() >= max_streams || tree.streams.contains(path) ||
                    tree.unreadable.contains(path)) {
                    tree.complete = false;
                    continue;
                }
                std::optional<KuvError> refused;
                auto bytes = read_whole(k, path, budget, &refused);
                if (bytes) {
                    tree.streams.emplace(path, std::move(*bytes));
                } else {
                    tree.unreadable.insert(path);
                }
                if (refused && misses_the_entry(*refused)) {
                    tree.unreached.push_back(format("stream '{}': {}", path, refused->display()));
                }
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

// Whether a report is clean, allowing the leaks of a failure (blocks that
// belong to no stream, slots of a tree beyond its stream's stored units).
bool clean(const std::optional<std::vector<std::string>>& problems, bool failed) {
    return problems && std::all_of(problems->begin(), problems->end(),
                                   [&](const std::string& p) { return failed && is_failure_leak(p); });
}

std::string first_problem(const std::optional<std::vector<std::string>>& problems) {
    if (!problems) return "verify failed";
    return problems->empty() ? std::string("nothing") : problems->front();
}

// A failure in a sound container: none is allowed in a strict one, and only
// an Io error elsewhere.
void allow_failure(bool strict, const char* what, const std::string& path, const KuvError& error) {
    FUZZ_CHECK(!strict && error.kind() == Kind::Io, "{} of {} in a sound container failed: {}", what, path,
               error.display());
}

// What the script edits may choose from: the model's tree in a sound
// container whose tree is known, else the first walk's paths.
struct Choices {
    std::vector<std::string> streams;
    std::vector<std::string> dirs;
};
Choices choices(const Tree& found, const std::optional<Model>& model) {
    const Tree& tree = model && model->tree_known ? model->tree : found;
    Choices c;
    for (const auto& [path, bytes] : tree.streams) c.streams.push_back(path);
    c.streams.insert(c.streams.end(), tree.unreadable.begin(), tree.unreadable.end());
    c.dirs.assign(tree.dirs.begin(), tree.dirs.end());
    return c;
}

// The write step: a new stream, or an overwrite at an offset up to the
// stream's length, read back through the handle before its close and after.
void write_step(FuzzKuv& k, Input& script, bool strict, const Tree& found, std::optional<Model>& model) {
    const std::uint8_t kind = script.u8() % 4;
    const std::uint8_t which = script.u8();
    const std::uint8_t name_number = script.u8();
    const std::uint16_t offset = script.u16();
    const std::size_t length = script.u16() % 12000;
    const std::uint8_t seed = script.u8();
    const Bytes data = (seed & 0x80) != 0 ? text_bytes(length, seed) : noise_bytes(length, seed);

    const Choices c = choices(found, model);
    const bool overwrite = kind >= 2 && !c.streams.empty();
    std::string path;
    Result<std::uint64_t> handle = fail(Kind::Io, "not opened");
    if (overwrite) {
        path = c.streams[which % c.streams.size()];
        handle = k.open_stream(path, OpenMode::Write);
    } else {
        path = join(c.dirs[which % c.dirs.size()], format("new{}", name_number % 4));
        // Without a cblock shift a compressed create is refused before the
        // name is looked at, and changes nothing.
        if (kind == 1 && k.compressed_block_size_shift() == 0) {
            auto refused = k.create_stream(path, true);
            FUZZ_CHECK(!refused, "a compressed stream {} was made without a cblock shift", path);
            const KuvError not_configured(Kind::Io, "compression not configured for this filesystem");
            FUZZ_CHECK(!model || refused.error() == not_configured, "compressed create of {} without a cblock shift: {}",
                       path, show(refused));
            return;
        }
        if (model && (model->tree.streams.contains(path) || model->tree.dirs.contains(path))) {
            auto refused = k.create_stream(path, kind == 1);
            FUZZ_CHECK(!refused && refused.error() == KuvError(Kind::AlreadyExists, path),
                       "create of the taken path {}: {}", path, show(refused));
            return;
        }
        handle = k.create_stream(path, kind == 1);
    }
    if (!handle) {
        if (model) {
            allow_failure(strict, overwrite ? "open for Write" : "create_stream", path, handle.error());
            model->failed = true;
            if (!overwrite) model->tree_known = false;  // the directory edit may have failed half way
        }
        return;
    }
    // Known bytes from here on: the stream's model entry.
    std::optional<Bytes> expected;
    if (model) expected = overwrite ? model->tree.streams[path] : Bytes{};
    auto length_before = k.stream_length(*handle);
    FUZZ_CHECK(!model || (length_before && *length_before == expected->size()), "length of {} on open: {}", path,
               show(length_before));
    const std::uint64_t at = std::min<std::uint64_t>(offset, length_before ? *length_before : 0);
    if (expected) {
        if (expected->size() < at + data.size()) expected->resize(at + data.size());
        std::copy(data.begin(), data.end(), expected->begin() + static_cast<std::ptrdiff_t>(at));
    }

    bool ok = false;
    auto sought = k.seek(*handle, at);
    FUZZ_CHECK(!model || sought, "seek to {} in {}: {}", at, path, show(sought));
    if (sought) {
        auto written = k.write(*handle, data);
        if (written) {
            FUZZ_CHECK(*written == data.size(), "write of {} bytes to {} wrote {}", data.size(), path, *written);
            ok = true;
        } else if (model) {
            allow_failure(strict, "write", path, written.error());
        }
    }
    if (ok && model) {
        // Back through the same handle, before the close stores anything.
        auto length_now = k.stream_length(*handle);
        FUZZ_CHECK(length_now && *length_now == expected->size(), "length of {} after the write: {}", path,
                   show(length_now));
        auto rewound = k.seek(*handle, 0);
        FUZZ_CHECK(rewound, "seek to 0 in {}: {}", path, show(rewound));
        Bytes back(expected->size() + 1);
        std::size_t got = 0;
        while (got < back.size()) {
            auto n = k.read(*handle, std::span(back).subspan(got));
            FUZZ_CHECK(n.has_value(), "read back of {}: {}", path, n.error().display());
            if (*n == 0) break;
            got += static_cast<std::size_t>(*n);
        }
        back.resize(got);
        FUZZ_CHECK(back == *expected, "{} reads back {} bytes, not the {} written", path, back.size(), expected->size());
    }
    auto closed = k.close_stream(*handle);
    if (!model) return;
    if (!closed) {
        allow_failure(strict, "close of the Write handle", path, closed.error());
        ok = false;
    }
    model->tree.streams[path] = ok ? std::move(*expected) : Bytes{};
    if (!ok) {
        model->failed = true;
        model->unknown.insert(path);
        return;
    }
    std::uint64_t budget = READ_BUDGET + 65536;
    auto again = read_whole(k, path, budget);
    FUZZ_CHECK(again && *again == model->tree.streams[path], "{} does not read back after its close", path);
}

// The delete step: delete_stream of a stream or rmdir of a directory.
void delete_step(FuzzKuv& k, Input& script, bool strict, const Tree& found, std::optional<Model>& model) {
    const Choices c = choices(found, model);
    std::vector<std::string> candidates = c.streams;
    for (const auto& dir : c.dirs) {
        if (!dir.empty()) candidates.push_back(dir);
    }
    if (candidates.empty()) return;
    const std::size_t index = script.u8() % candidates.size();
    const std::string path = candidates[index];
    const bool checked = model && model->tree_known;
    if (index < c.streams.size()) {
        auto deleted = k.delete_stream(path);
        if (!checked) return;
        if (deleted) {
            model->tree.streams.erase(path);
            model->unknown.erase(path);
        } else {
            allow_failure(strict, "delete_stream", path, deleted.error());
            model->failed = true;
            model->tree_known = false;
        }
        return;
    }
    const std::string below = path + "/";
    auto under = [&](const std::string& p) { return p.starts_with(below); };
    const bool empty = std::none_of(c.streams.begin(), c.streams.end(), under) &&
                       std::none_of(c.dirs.begin(), c.dirs.end(), under);
    auto removed = k.rmdir(path);
    if (!checked) return;
    if (!empty) {
        FUZZ_CHECK(!removed && removed.error() == KuvError(Kind::NotEmpty, path), "rmdir of the full directory {}: {}",
                   path, show(removed));
    } else if (removed) {
        model->tree.dirs.erase(path);
    } else {
        allow_failure(strict, "rmdir", path, removed.error());
        model->failed = true;
        model->tree_known = false;
    }
}

// A container that verify passes has only names that paths reach.
void check_reached(const Tree& found, const std::optional<std::vector<std::string>>& problems, const char* when) {
    if (!problems || !problems->empty()) return;
    FUZZ_CHECK(found.unreached.empty(), "{}: verify reports nothing, but {}", when, found.unreached.front());
}

void check_tree(const Tree& found, const Model& model, const char* when) {
    FUZZ_CHECK(found.complete, "{}: the walk of a sound container failed", when);
    FUZZ_CHECK(found.dirs == model.tree.dirs, "{}: {} directories, the model has {}", when, found.dirs.size(),
               model.tree.dirs.size());
    for (const auto& path : found.unreadable) {
        FUZZ_CHECK(model.unknown.contains(path), "{}: {} does not read whole", when, path);
    }
    for (const auto& [path, bytes] : model.tree.streams) {
        auto it = found.streams.find(path);
        if (model.unknown.contains(path)) {
            FUZZ_CHECK(it != found.streams.end() || found.unreadable.contains(path), "{}: {} is missing", when, path);
            continue;
        }
        FUZZ_CHECK(it != found.streams.end(), "{}: {} is missing", when, path);
        FUZZ_CHECK(it->second == bytes, "{}: {} holds {} bytes, not the model's {}", when, path, it->second.size(),
                   bytes.size());
    }
    FUZZ_CHECK(found.streams.size() + found.unreadable.size() == model.tree.streams.size(),
               "{}: {} streams, the model has {}", when, found.streams.size() + found.unreadable.size(),
               model.tree.streams.size());
}

void run(const ContainerInput& in, bool base_unchanged) {
    const Password password = password_for(in.mode);
    auto opened = FuzzKuv::open_inner(CONTAINER_PATH, OpenMode::Write, password);
    check_password_outcome(expected_password_outcome(in.file, in.mode), opened ? nullptr : &opened.error());
    FUZZ_CHECK(opened || !base_unchanged, "a base container does not open: {}", show(opened));
    if (!opened) return;
    std::unique_ptr<FuzzKuv> kuv = std::move(*opened);

    const Tree found = walk(*kuv);
    const auto problems = verify(*kuv);
    check_reached(found, problems, "the first walk");
    const bool sound = found.whole() && problems && problems->empty();
    FUZZ_CHECK(sound || !base_unchanged, "a base container is not sound: {}", first_problem(problems));
    std::optional<Model> model;
    if (sound) model = Model{found, {}, false, true};

    Input script(in.script);
    write_step(*kuv, script, base_unchanged, found, model);
    delete_step(*kuv, script, base_unchanged, found, model);
    if (model && model->tree_known) {
        const Tree edited = walk(*kuv, true);
        check_tree(edited, *model, "after the edits");
        const auto after = verify(*kuv);
        check_reached(edited, after, "the walk after the edits");
        FUZZ_CHECK(clean(after, model->failed), "verify after the edits reports {}", first_problem(after));
    }
    auto flushed = kuv->flush_open_streams();
    FUZZ_CHECK(!model || flushed, "close: {}", show(flushed));
    kuv.reset();

    auto reopened = FuzzKuv::open_inner(CONTAINER_PATH, OpenMode::Read, password);
    if (!reopened) {
        FUZZ_CHECK(!model, "a sound container does not open again: {}", reopened.error().display());
        return;
    }
    const Tree again = walk(**reopened, true);
    const auto final_problems = verify(**reopened);
    check_reached(again, final_problems, "the walk after reopening");
    if (model && model->tree_known) {
        check_tree(again, *model, "after reopening");
        FUZZ_CHECK(clean(final_problems, model->failed), "verify after reopening reports {}",
                   first_problem(final_problems));
    }
}

// Whether the input is a base image in the patched form without a change
// that alters it, in its own encryption (such a container is sound, and
// every step of the script must succeed on it).
bool base_unchanged(const std::uint8_t* data, std::size_t size) {
    Input reader(data, size);
    const std::uint8_t mode = reader.u8();
    reader.bytes(reader.u8());
    const auto body = reader.rest();
    if ((mode & MODE_PATCHED) == 0 || body.empty()) return false;
    const std::size_t base = static_cast<std::uint8_t>(body[0]) % base_image_count();
    if (base == 3 || base == 4) return false;  // the bare stores hold no filing layer
    const bool encrypted = base_image_encrypted(base);
    if (((mode & MODE_ENCRYPT) != 0) != encrypted) return false;
    if (encrypted && (mode & MODE_PASSWORD_MASK) != MODE_PASSWORD_RIGHT) return false;
    if (!encrypted && (mode & MODE_PASSWORD_MASK) != MODE_PASSWORD_NONE) return false;
    return patched_image(body) == base_image(base);
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze::fuzz;
    if (size > 400000) return -1;
    no_panic("container", [&] {
        vadoze::MemStore store;
        const ContainerInput in = install_container(store, data, size);
        if (costly_key_derivation(in.file, in.mode)) return;
        run(in, base_unchanged(data, size));
    });
    return 0;
}
