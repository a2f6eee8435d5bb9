// Helpers of the path-operation, verification and optimize tests: building
// trees through the public operations, a snapshot of a whole tree, a damage
// builder that writes raw directory streams through layer 3, a runner on a
// small stack, and a bounded wait for hook windows.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kuv/directory_format.h"
#include "kuv/tests/kuv_test_support.h"

namespace vadoze {
inline void PrintTo(const DirEntry& e, std::ostream* os) {
    *os << (e.entry_type == EntryType::Directory ? "dir " : "stream ") << '"' << e.name << '"';
}
}  // namespace vadoze

namespace vadoze::testing_support {

inline std::string show(const Result<void>& r) { return r ? "ok" : r.error().display(); }
template <class T>
std::string show(const Result<T>& r) {
    return r ? "ok" : r.error().display();
}

inline std::span<const std::byte> bytes_of(std::string_view s) { return as_byte_span(s); }

// What a tree holds, as seen through the public operations: every path with
// its type, and for a stream its bytes and compressed flag.
struct TreeNode {
    EntryType type = EntryType::Stream;
    Bytes bytes;
    bool compressed = false;
    bool operator==(const TreeNode&) const = default;
};
using Tree = std::map<std::string, TreeNode>;

template <class K>
Bytes read_all(K& kuv, std::uint64_t handle) {
    Bytes out(static_cast<std::size_t>(kuv.stream_length(handle).value_or(0)));
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = kuv.read(handle, std::span(out).subspan(done));
        if (!n || *n == 0) break;
        done += static_cast<std::size_t>(*n);
    }
    out.resize(done);
    return out;
}

template <class K>
Tree snapshot(K& kuv) {
    Tree tree;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        auto listed = kuv.list(dir);
        EXPECT_TRUE(listed.has_value()) << dir << ": " << show(listed);
        if (!listed) continue;
        for (const auto& e : *listed) {
            const std::string path = dir.empty() ? e.name : dir + "/" + e.name;
            TreeNode node;
            node.type = e.entry_type;
            if (e.entry_type == EntryType::Directory) {
                pending.push_back(path);
            } else {
                auto h = kuv.open_stream(path, OpenMode::Read);
                EXPECT_TRUE(h.has_value()) << path << ": " << show(h);
                if (!h) continue;
                node.compressed = kuv.is_stream_compressed(*h).value_or(false);
                node.bytes = read_all(kuv, *h);
                EXPECT_TRUE(kuv.close_stream(*h).has_value());
            }
            tree.emplace(path, std::move(node));
        }
    }
    return tree;
}

// Creates a stream at `path` holding `data`.
template <class K>
void put_stream(K& kuv, std::string_view path, std::span<const std::byte> data, bool compressed = false) {
    auto h = kuv.create_stream(path, compressed);
    ASSERT_TRUE(h.has_value()) << path << ": " << show(h);
    if (!data.empty()) {
        ASSERT_EQ(kuv.write(*h, data).value(), data.size());
    }
    ASSERT_TRUE(kuv.close_stream(*h).has_value());
}

template <class K>
void expect_clean(K& kuv) {
    auto report = kuv.verify();
    ASSERT_TRUE(report.has_value()) << show(report);
    EXPECT_EQ(*report, std::vector<std::string>{});
}

// The id an entry names in a directory, read through the cache.
template <class K>
StreamId id_of(K& kuv, std::string_view path, bool directory) {
    const auto [parent, leaf] = split_parent_leaf(path);
    const StreamId dir = kuv.resolve_dir_stream_id(parent).value();
    const std::string name = directory ? std::string(leaf) + "/" : std::string(leaf);
    return kuv.find_entry_in_dir(dir, name).value().value();
}

// ---- Damage builder ----------------------------------------------------------
// Writes directory streams as raw bytes through layer 3, below every check
// of the path operations, and invalidates the cached copies.

template <class K>
void write_directory(K& kuv, StreamId dir, const std::vector<StreamEntry>& entries) {
    write_stream(kuv, dir, build_directory_stream(entries));
    kuv.invalidate_dir_cache(dir);
}

template <class K>
void write_raw(K& kuv, StreamId dir, std::span<const std::byte> bytes) {
    write_stream(kuv, dir, bytes);
    kuv.invalidate_dir_cache(dir);
}

// A new layer-3 stream holding the given directory entries.
template <class K>
StreamId new_directory(K& kuv, const std::vector<StreamEntry>& entries) {
    const StreamId id = kuv.streams().create_stream(false).value();
    if (!entries.empty()) write_directory(kuv, id, entries);
    return id;
}

// A container whose layer-3 header records no compressed-block shift (what
// layer 3 allows and the filing layer's create refuses), with an empty root.
inline void create_uncompressed_container(const std::string& path, std::uint8_t block_size_shift) {
    auto streams = TestL3::create(path, block_size_shift, 0, std::deque<std::uint16_t>{L4_HEADER_SIZE}, std::nullopt);
    ASSERT_TRUE(streams.has_value()) << show(streams);
    const StreamId root = streams->create_stream(false).value();
    ASSERT_TRUE(streams->write_admin_slot(1, serialize_header(root)).has_value());
}

// ---- Threads -------------------------------------------------------------------

// Runs `fn` on a thread with a stack of `stack_bytes`, and waits for it.
inline void run_on_small_stack(std::function<void()> fn, std::size_t stack_bytes = 256 * 1024) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Waits, a bounded time, until `ready` holds; false if it never did. Used by
// hooks to let another thread reach a lock before the hook's own thread goes on.
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace vadoze::testing_support
