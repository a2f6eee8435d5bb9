// The whole-stack reliability tests' shared parts: a model of a container's
// tree, a fixed workload of path and handle operations through Kuv that keeps
// the model in step, a reader of the real tree that reports instead of
// asserting, the verify problems that only mean leaked space, and a cheap
// key-derivation cost for encrypted test containers.
#pragma once

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encryption/encryption_config.h"
#include "file_layer/testing/mem_file.h"
#include "kuv/kuv.h"
#include "kuv/tests/kuv_test_support.h"
#include "streams_from_blocks/testing/problem_shapes.h"

namespace vadoze::reliability {

using testing_support::Bytes;
using testing_support::pattern_bytes;
using Kind = KuvError::Kind;

// ---- Model -----------------------------------------------------------------

// One path of a tree. A stream is `finished` from the close that wrote its
// descriptor until a Write handle is opened on it again; only then are its
// bytes a promise of the container. The bytes are shared and never changed
// in place, so models copy cheaply.
struct Node {
    bool dir = false;
    std::shared_ptr<const Bytes> data = std::make_shared<const Bytes>();
    bool compressed = false;
    bool finished = false;

    const Bytes& bytes() const { return *data; }
    bool operator==(const Node& o) const {
        return dir == o.dir && compressed == o.compressed && finished == o.finished &&
               (data == o.data || *data == *o.data);
    }
};
using Model = std::map<std::string, Node>;

inline std::string describe(const Node& n) {
    if (n.dir) return "dir";
    return std::string(n.finished ? "stream" : "open stream") + (n.compressed ? " (compressed, " : " (") +
           std::to_string(n.bytes().size()) + " bytes)";
}

// ---- Reading the real tree ---------------------------------------------------

// Every path below the root with its type and, for streams, bytes and flag.
// Problems (an unlistable directory, an unreadable stream) are collected as
// texts, never asserted, so a caller can judge them.
struct ReadTree {
    Model tree;
    std::vector<std::string> problems;
};

template <class K>
ReadTree read_tree(K& kuv) {
    ReadTree out;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        auto listed = kuv.list(dir);
        if (!listed) {
            out.problems.push_back("list '" + dir + "': " + listed.error().display());
            continue;
        }
        for (const DirEntry& e : *listed) {
            const std::string path = dir.empty() ? e.name : dir + "/" + e.name;
            Node node;
            if (e.entry_type == EntryType::Directory) {
                node.dir = true;
                pending.push_back(path);
                out.tree.emplace(path, std::move(node));
                continue;
            }
            node.finished = true;
            auto h = kuv.open_stream(path, OpenMode::Read);
            if (!h) {
                out.problems.push_back("open '" + path + "': " + h.error().display());
                out.tree.emplace(path, std::move(node));
                continue;
            }
            node.compressed = kuv.is_stream_compressed(*h).value_or(false);
            auto len = kuv.stream_length(*h);
            if (len) {
                Bytes bytes(static_cast<std::size_t>(*len));
                std::size_t done = 0;
                while (done < bytes.size()) {
                    auto n = kuv.read(*h, std::span(bytes).subspan(done));
                    if (!n) {
                        out.problems.push_back("read '" + path + "': " + n.error().display());
                        break;
                    }
                    if (*n == 0) break;
                    done += static_cast<std::size_t>(*n);
                }
                if (done < bytes.size()) out.problems.push_back("short stream '" + path + "'");
                bytes.resize(done);
                node.data = std::make_shared<const Bytes>(std::move(bytes));
            }
            auto closed = kuv.close_stream(*h);
            if (!closed) out.problems.push_back("close '" + path + "': " + closed.error().display());
            out.tree.emplace(path, std::move(node));
        }
    }
    return out;
}

// ---- Leaks -----------------------------------------------------------------

// The verify problems that only say that space is held by nothing reachable,
// which a failed operation may leave (it undoes nothing it completed):
//  - a block neither claimed by a stream nor on the free list (layer 2);
//  - a stream with a descriptor that no directory names (layer 3): the entry
//    of a removal goes before its layer-3 deletion, and a new stream exists
//    before its entry;
//  - a descriptor slot marked free that the free list no longer reaches
//    (layer 3): create_stream advances the list head before it writes the
//    new descriptor;
//  - slots of a stream's tree beyond the units of its stored descriptor
//    (layer 3): a write or reserve grows the tree before the handle's close
//    stores the larger reservation.
inline bool is_leak(std::string_view p) {
    using namespace problem_shapes;
    return is_orphaned_block(p) ||
           numbered(p, {"L3: stream ", " exists in stream descriptors but is not claimed by L4 (orphaned stream)"}) ||
           numbered(p, {"L3: slot ", " is marked free but not reachable from free list"}) || is_slots_beyond_units(p);
}

inline std::vector<std::string> non_leaks(const std::vector<std::string>& problems) {
    std::vector<std::string> out;
    for (const auto& p : problems) {
        if (!is_leak(p)) out.push_back(p);
    }
    return out;
}

// ---- The workload --------------------------------------------------------------

// The container every workload uses: 512-byte blocks (fanout 128, so a plain
// stream reaches depth 2 past 64 KiB) and 1 KiB chunks for compressed streams.
inline constexpr std::uint8_t SHIFT = 9;
inline constexpr std::uint8_t CSHIFT = 10;

// Bytes that LZ4 shrinks: short text lines with a counter.
inline Bytes text_bytes(std::size_t n, std::uint32_t seed) {
    Bytes out;
    out.reserve(n + 64);
    for (std::uint32_t i = 0; out.size() < n; ++i) {
        const std::string line = "line " + std::to_string(seed) + "." + std::to_string(i) + " of the log\n";
        for (char c : line) out.push_back(static_cast<std::byte>(c));
    }
    out.resize(n);
    return out;
}

// One step is one public operation (a handle operation may be preceded by a
// seek, which makes no layer-1 call). `run` makes the call; `apply` is what a
// success makes of the model, so a failed step still tells the state it was
// going to.
template <class K>
struct Step {
    std::string what;
    std::function<Result<void>(K& kuv, std::map<std::string, std::uint64_t>& handles)> run;
    std::function<void(Model&)> apply;
    std::vector<std::string> edits;  // the directories whose streams the step rewrites ("" = the root)
};

template <class K>
class Workload {
public:
    using Handles = std::map<std::string, std::uint64_t>;

    // Steps after the container is made or opened; the last one leaves no
    // handle open.
    static std::vector<Step<K>> steps() {
        Workload w;
        w.mkdir("docs");
        w.mkdir("docs/old");
        w.mkdir("media");
        // A plain stream across unit boundaries (depth 1).
        w.create("docs/a.txt", false);
        for (std::uint32_t i = 0; i < 3; ++i) w.write("docs/a.txt", pattern_bytes(700, 10 + i));
        w.close("docs/a.txt");
        // A plain stream that passes 128 units: depth 1, then 2.
        w.create("media/big", false);
        for (std::uint32_t i = 0; i < 5; ++i) w.write("media/big", pattern_bytes(14000, 20 + i));
        w.close("media/big");
        // A compressed stream across chunk boundaries, then reserved past
        // 128 chunks (a redirector tree of depth 2) and written again.
        w.create("media/z", true);
        for (std::uint32_t i = 0; i < 4; ++i) w.write("media/z", text_bytes(1500, 30 + i));
        w.reserve("media/z", 129 * 1024 + 1);
        w.write("media/z", text_bytes(1000, 35));
        w.close("media/z");
        // A compressed stream that LZ4 cannot shrink: three blocks a chunk.
        w.create("docs/old/r", true);
        w.write("docs/old/r", pattern_bytes(3000, 40));
        w.close("docs/old/r");
        // Enough streams to extend the descriptor table a second time (24
        // slots a batch with 512-byte blocks) and to spread "docs" over two
        // blocks.
        for (int i = 0; i < 17; ++i) {
            const std::string p = note(i);
            w.create(p, i % 4 == 3);
            w.write(p, text_bytes(40 + 30 * static_cast<std::size_t>(i), 50 + static_cast<std::uint32_t>(i)));
            w.close(p);
        }
        // Moves across parents and within one.
        w.rename_stream("docs/a.txt", "media/a.txt");
        w.rename_dir("docs/old", "media/old");
        w.rename_stream("media/z", "media/zz");
        // A whole-container check between the changes (layer 1's own check
        // and its length query run here).
        w.verify();
        // Truncations of both kinds that lower the depth, then growth again.
        w.open("media/big");
        w.truncate("media/big", 40000);
        w.write_at("media/big", 40000, pattern_bytes(1000, 60));
        w.close("media/big");
        w.open("media/zz");
        w.truncate("media/zz", 2500);
        w.write_at("media/zz", 2500, text_bytes(700, 61));
        w.close("media/zz");
        // Removals: a stream, one entry in the middle of a two-block
        // directory, then space freed and taken again.
        w.remove("media/a.txt");
        w.remove(note(3));
        w.create("docs/tmp", false);
        w.write("docs/tmp", pattern_bytes(1500, 70));
        w.close("docs/tmp");
        w.remove("docs/tmp");
        w.create("docs/reuse", false);
        w.write("docs/reuse", pattern_bytes(2000, 71));
        w.close("docs/reuse");
        w.mkdir("e");
        w.rmdir("e");
        w.verify();
        return std::move(w.steps_);
    }

    static std::string note(int i) {
        std::string n = std::to_string(i);
        if (n.size() < 2) n = "0" + n;
        return "docs/note-" + n + "-of-the-seventeen-notes";
    }

private:
    void add(std::string what, std::function<Result<void>(K&, Handles&)> run, std::function<void(Model&)> apply,
             std::vector<std::string> edits = {}) {
        steps_.push_back(Step<K>{std::move(what), std::move(run), std::move(apply), std::move(edits)});
    }
    static std::string parent(const std::string& p) {
        const auto slash = p.rfind('/');
        return slash == std::string::npos ? std::string() : p.substr(0, slash);
    }

    static Result<void> as_void(Result<std::uint64_t> r) {
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    }
    static std::uint64_t handle_of(const Handles& handles, const std::string& path) {
        auto it = handles.find(path);
        // A missing handle means an earlier step failed and the run went on.
        if (it == handles.end()) panic("workload: no handle for " + path);
        return it->second;
    }

    void mkdir(std::string p) {
        add("mkdir " + p, [p](K& k, Handles&) { return k.mkdir(p); },
            [p](Model& m) { m[p] = Node{.dir = true}; }, {parent(p)});
    }
    void rmdir(std::string p) {
        add("rmdir " + p, [p](K& k, Handles&) { return k.rmdir(p); }, [p](Model& m) { m.erase(p); }, {parent(p)});
    }
    void create(std::string p, bool compressed) {
        add("create_stream " + p,
            [p, compressed](K& k, Handles& h) -> Result<void> {
                KUV_TRY(std::uint64_t n, k.create_stream(p, compressed));
                h[p] = n;
                return {};
            },
            [p, compressed](Model& m) { m[p] = Node{.compressed = compressed}; }, {parent(p)});
    }
    void open(std::string p) {
        add("open_stream " + p + " for writing",
            [p](K& k, Handles& h) -> Result<void> {
                KUV_TRY(std::uint64_t n, k.open_stream(p, OpenMode::Write));
                h[p] = n;
                return {};
            },
            [p](Model& m) { m[p].finished = false; });
    }
    void close(std::string p) {
        add("close_stream " + p,
            [p](K& k, Handles& h) -> Result<void> {
                const std::uint64_t n = handle_of(h, p);
                h.erase(p);
                return k.close_stream(n);
            },
            [p](Model& m) { m[p].finished = true; });
    }
    void write_at(std::string p, std::uint64_t at, Bytes data) {
        const std::size_t size = data.size();
        add("write " + std::to_string(size) + " bytes at " + std::to_string(at) + " of " + p,
            [p, at, data](K& k, Handles& h) -> Result<void> {
                const std::uint64_t n = handle_of(h, p);
                KUV_TRY_VOID(k.seek(n, at));
                KUV_TRY(std::uint64_t put, k.write(n, data));
                if (put != data.size()) return fail_io("short count from write: " + std::to_string(put));
                return {};
            },
            [p, at, data](Model& m) {
                Bytes b = m[p].bytes();
                if (b.size() < at + data.size()) b.resize(static_cast<std::size_t>(at + data.size()));
                std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
                m[p].data = std::make_shared<const Bytes>(std::move(b));
            });
    }
    void write(std::string p, Bytes data) {
        // Appends: the offset is the length the steps so far leave.
        const std::uint64_t at = pending_length(p);
        lengths_[p] = at + data.size();
        write_at(std::move(p), at, std::move(data));
    }
    // A report with problems counts as a failure of the step.
    void verify() {
        add("verify",
            [](K& k, Handles&) -> Result<void> {
                KUV_TRY(std::vector<std::string> problems, k.verify());
                if (!problems.empty()) return fail_io("verify reported: " + problems.front());
                return {};
            },
            [](Model&) {});
    }
    void reserve(std::string p, std::uint64_t n) {
        add("reserve " + std::to_string(n) + " bytes of " + p,
            [p, n](K& k, Handles& h) { return k.reserve(handle_of(h, p), n); }, [](Model&) {});
    }
    void truncate(std::string p, std::uint64_t n) {
        lengths_[p] = n;
        add("truncate " + p + " to " + std::to_string(n),
            [p, n](K& k, Handles& h) { return k.truncate(handle_of(h, p), n); },
            [p, n](Model& m) {
                Bytes b = m[p].bytes();
                b.resize(static_cast<std::size_t>(n));
                m[p].data = std::make_shared<const Bytes>(std::move(b));
            });
    }
    void remove(std::string p) {
        add("delete_stream " + p, [p](K& k, Handles&) { return k.delete_stream(p); }, [p](Model& m) { m.erase(p); },
            {parent(p)});
    }
    void rename_stream(std::string from, std::string to) {
        lengths_[to] = lengths_[from];
        add("rename_stream " + from + " " + to, [from, to](K& k, Handles&) { return k.rename_stream(from, to); },
            [from, to](Model& m) {
                m[to] = m.at(from);
                m.erase(from);
            },
            {parent(from), parent(to)});
    }
    void rename_dir(std::string from, std::string to) {
        for (auto& [path, len] : std::map<std::string, std::uint64_t>(lengths_)) {
            if (path.starts_with(from + "/")) lengths_[to + path.substr(from.size())] = len;
        }
        add("rename_dir " + from + " " + to, [from, to](K& k, Handles&) { return k.rename_dir(from, to); },
            [from, to](Model& m) {
                Model moved;
                for (auto it = m.begin(); it != m.end();) {
                    if (it->first == from || it->first.starts_with(from + "/")) {
                        moved[to + it->first.substr(from.size())] = std::move(it->second);
                        it = m.erase(it);
                    } else {
                        ++it;
                    }
                }
                m.merge(moved);
            },
            {parent(from), parent(to)});
    }
    std::uint64_t pending_length(const std::string& p) const {
        auto it = lengths_.find(p);
        return it == lengths_.end() ? 0 : it->second;
    }

    std::vector<Step<K>> steps_;
    std::map<std::string, std::uint64_t> lengths_;  // stream lengths as the steps so far leave them
};

// ---- Judging a tree after a failed step ------------------------------------------

// The container after a step failed (and the object was closed) must hold,
// for every path, what the model held before the step or what the step was
// to make of it, with one choice for all the paths the step touches. A
// finished stream keeps its bytes exactly; a stream with a Write handle open
// during the step (or created by it) may hold anything, since its new length
// reaches the container only at a close. Returns the differences found.
inline std::vector<std::string> judge_tree(const Model& before, const Model& after, const Model& actual) {
    auto unsure = [](const std::optional<Node>& n) { return n && !n->dir && !n->finished; };
    auto lookup = [](const Model& m, const std::string& p) -> std::optional<Node> {
        auto it = m.find(p);
        if (it == m.end()) return std::nullopt;
        return it->second;
    };
    auto same = [](const std::optional<Node>& want, const std::optional<Node>& got) {
        if (!want || !got) return !want && !got;
        if (want->dir || got->dir) return want->dir == got->dir;
        if (!want->finished) return true;  // any content
        return want->bytes() == got->bytes() && want->compressed == got->compressed;
    };
    std::vector<std::string> touched;
    std::map<std::string, bool> paths;
    for (const auto* m : {&before, &after, &actual}) {
        for (const auto& [p, n] : *m) paths[p] = true;
    }
    std::vector<std::string> out;
    bool fits_before = true, fits_after = true;
    std::vector<std::string> before_misses, after_misses;
    for (const auto& [p, unused] : paths) {
        const auto b = lookup(before, p), a = lookup(after, p), x = lookup(actual, p);
        const bool changed = !(b == a);
        if (!changed || (unsure(b) && unsure(a))) {
            // Untouched by the step (an open stream may have changed inside).
            if (!same(b, x)) {
                out.push_back(p + ": want " + (b ? describe(*b) : "nothing") + ", found " +
                              (x ? describe(*x) : "nothing"));
            }
            continue;
        }
        if (!same(b, x)) {
            fits_before = false;
            before_misses.push_back(p);
        }
        if (!same(a, x)) {
            fits_after = false;
            after_misses.push_back(p);
        }
    }
    if (!fits_before && !fits_after) {
        std::string text = "the touched paths fit neither the state before nor after the step:";
        for (const auto& p : before_misses) {
            const auto b = lookup(before, p), x = lookup(actual, p);
            text += " [" + p + ": before " + (b ? describe(*b) : "nothing") + ", found " + (x ? describe(*x) : "nothing") + "]";
        }
        for (const auto& p : after_misses) {
            const auto a = lookup(after, p);
            text += " [" + p + ": after " + (a ? describe(*a) : "nothing") + "]";
        }
        out.push_back(text);
    }
    return out;
}

// ---- Encrypted containers with a cheap key derivation ------------------------------

// Argon2id at the real cost (19 MiB, 2 passes) takes tens of milliseconds a
// derivation. A container made with fixed random bytes has a known salt and
// master key, so its encryption config can be made again with the lowest
// costs that open accepts: the blocks stay as they are, only the key-wrap
// record changes.
inline constexpr std::uint32_t CHEAP_M_COST = 8;
inline constexpr std::uint32_t CHEAP_T_COST = 1;

inline std::array<std::byte, ENCRYPTION_CONFIG_SIZE> cheap_config(std::span<const std::byte> password,
                                                                  std::span<const std::byte, 16> salt,
                                                                  std::span<const std::byte, 64> master) {
    std::array<std::uint8_t, 64> derived{};
    if (argon2id_hash_raw(CHEAP_T_COST, CHEAP_M_COST, 1, password.data(), password.size(), salt.data(), salt.size(),
                          derived.data(), derived.size()) != ARGON2_OK) {
        panic("argon2id failed");
    }
    EncryptionConfig config;
    std::copy(salt.begin(), salt.end(), config.salt.begin());
    config.m_cost = CHEAP_M_COST;
    config.t_cost = CHEAP_T_COST;
    config.p_cost = 1;
    unsigned int hash_len = 0;
    if (EVP_Digest(derived.data() + 32, 32, reinterpret_cast<unsigned char*>(config.verification_hash.data()),
                   &hash_len, EVP_sha256(), nullptr) != 1) {
        panic("sha-256 failed");
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    int len = 0, tail = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, derived.data(), nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(config.wrapped_master_key.data()), &len,
                                      reinterpret_cast<const unsigned char*>(master.data()), 64) == 1 &&
                    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(config.wrapped_master_key.data()) + len,
                                        &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || len + tail != 72) panic("key wrap failed");
    return serialize_config(config);
}

// File offset of the encryption config: after the 12-byte layer-1 header
// and the 2-byte layer-2 header.
inline constexpr std::uint64_t CONFIG_FILE_OFFSET = 14;

}  // namespace vadoze::reliability
