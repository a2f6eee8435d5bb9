// Directory editing through a handle, lookups, and the directory cache.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "kuv/endian.h"
#include "kuv/tests/kuv_test_support.h"

namespace vadoze::testing_support {
namespace {

// Two short names with the same FNV-1a hash.
constexpr std::string_view COLLIDE_A = "bgpvu";
constexpr std::string_view COLLIDE_B = "b13ea";

class KuvDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto k = TestKuv::create(dir_.path(), 12, 15, std::nullopt);
        ASSERT_TRUE(k.has_value()) << k.error().display();
        kuv_ = std::move(*k);
        root_ = kuv_->root_dir_id();
    }
    const TestL3& l3() const { return kuv_->streams(); }
    StreamProbeControl& control() const { return kuv_->streams().control(); }

    // Runs `edit` with the directory open for Write, as the path operations do.
    template <class F>
    auto with_dir(StreamId dir, F&& edit) -> decltype(edit(std::declval<const BlockStreamHandle&>())) {
        auto h = l3().open_stream_blocking(dir, OpenMode::Write);
        if (!h) return std::unexpected(h.error());
        auto r = edit(*h);
        auto closed = l3().close_stream(*h);
        EXPECT_TRUE(closed.has_value()) << closed.error().display();
        return r;
    }
    Result<void> add(StreamId dir, std::string_view name, StreamId id, std::string_view path = "p") {
        return with_dir(dir, [&](const BlockStreamHandle& h) { return kuv_->add_entry_to_dir_handle(dir, h, name, id, path); });
    }
    Result<StreamId> remove(StreamId dir, std::string_view name, std::string_view path = "p") {
        return with_dir(dir, [&](const BlockStreamHandle& h) { return kuv_->remove_entry_from_dir_handle(dir, h, name, path); });
    }
    Result<std::optional<StreamId>> find_in_handle(StreamId dir, std::string_view name) {
        return with_dir(dir, [&](const BlockStreamHandle& h) -> Result<std::optional<StreamId>> {
            KUV_TRY(std::uint64_t len, l3().stream_length(h));
            return kuv_->find_name_in_handle(h, len, name);
        });
    }
    StreamId new_dir(StreamId parent, std::string_view leaf) {
        const StreamId id = l3().create_stream(false).value();
        EXPECT_TRUE(add(parent, std::string(leaf) + "/", id).has_value());
        return id;
    }

    TempDir dir_;
    std::unique_ptr<TestKuv> kuv_;
    StreamId root_ = 0;
};

TEST_F(KuvDirectoryTest, AdditionsAndRemovalsGiveTheBuiltBytes) {
    std::vector<StreamEntry> expected;
    const std::vector<StreamEntry> adds = {{"a", 11}, {"dir/", 12}, {"\xC3\xA9t\xC3\xA9", 13}, {"x y", 14},
                                           {std::string("n\0l", 3), 15}, {"last/", 16}};
    for (const auto& e : adds) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(add(root_, e.name, e.stream_id).has_value());
        expected.push_back(e);
        EXPECT_EQ(read_stream(*kuv_, root_), build_directory_stream(expected));
    }
    for (const std::string& name : std::vector<std::string>{"x y", "a", "last/", "dir/", std::string("n\0l", 3)}) {
        SCOPED_TRACE(name);
        auto it = std::find_if(expected.begin(), expected.end(), [&](auto& e) { return e.name == name; });
        auto removed = remove(root_, name);
        ASSERT_TRUE(removed.has_value()) << removed.error().display();
        EXPECT_EQ(*removed, it->stream_id);
        expected.erase(it);
        EXPECT_EQ(read_stream(*kuv_, root_), build_directory_stream(expected));
    }
    // Removing the only entry leaves an empty stream.
    ASSERT_TRUE(remove(root_, "\xC3\xA9t\xC3\xA9").has_value());
    EXPECT_EQ(read_stream(*kuv_, root_), Bytes{});
    EXPECT_EQ(error_of(remove(root_, "a", "some/path")), err(Kind::NotFound, "some/path"));
}

TEST_F(KuvDirectoryTest, EqualHashesPutTheNewSlotInFront) {
    ASSERT_TRUE(add(root_, "m", 1).has_value());
    ASSERT_TRUE(add(root_, COLLIDE_A, 2).has_value());
    ASSERT_TRUE(add(root_, COLLIDE_B, 3).has_value());
    const Bytes data = read_stream(*kuv_, root_);
    const std::uint32_t entries_len = load_u32(data.data() + data.size() - 4);
    const auto table = std::span(data).subspan(entries_len, 3 * 8);
    const SlotRange run = find_hash_range(table, 3, fnv1a(COLLIDE_A));
    ASSERT_EQ(run.end - run.first, 2u);
    // B was added last, after A: its slot stands in front of A's.
    const std::uint32_t offset_of_a = 7, offset_of_b = 7 + 11;
    EXPECT_EQ(slot_offset(table, run.first), offset_of_b);
    EXPECT_EQ(slot_offset(table, run.first + 1), offset_of_a);
    for (auto [name, id] : std::vector<std::pair<std::string_view, StreamId>>{{COLLIDE_A, 2}, {COLLIDE_B, 3}, {"m", 1}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_in_handle(root_, name).value(), id);
        EXPECT_EQ(kuv_->find_entry_in_dir(root_, name).value(), id);
    }
    // Removing the front one keeps the other findable.
    EXPECT_EQ(remove(root_, COLLIDE_B).value(), 3u);
    EXPECT_EQ(find_in_handle(root_, COLLIDE_A).value(), 2u);
    EXPECT_EQ(find_in_handle(root_, COLLIDE_B).value(), std::nullopt);
    EXPECT_EQ(read_stream(*kuv_, root_), build_directory_stream(std::vector<StreamEntry>{{"m", 1}, {std::string(COLLIDE_A), 2}}));
}

TEST_F(KuvDirectoryTest, RemovingTheFirstEntryMovesTheRestInChunks) {
    std::vector<StreamEntry> entries;
    for (std::uint32_t i = 0; i < 70; ++i) entries.push_back({format("{}-", i) + std::string(1000, 'a' + i % 26), i});
    write_stream(*kuv_, root_, build_directory_stream(entries));
    // 69 entries of 1000-odd bytes behind the first: two chunks.
    control().reset_counts();
    ASSERT_EQ(remove(root_, entries.front().name).value(), 0u);
    EXPECT_EQ(control().calls(StreamOp::Write), 3u);    // two chunks, then table and footer
    EXPECT_EQ(control().calls(StreamOp::Read), 6u);     // footer, table, header, name, two chunks
    EXPECT_EQ(control().calls(StreamOp::Truncate), 1u);
    entries.erase(entries.begin());
    // Offsets lowered by the removed size: the bytes are those built afresh.
    EXPECT_EQ(read_stream(*kuv_, root_), build_directory_stream(entries));
    // Removing the last entry of the region moves nothing.
    control().reset_counts();
    ASSERT_EQ(remove(root_, entries.back().name).value(), 69u);
    EXPECT_EQ(control().calls(StreamOp::Write), 1u);
    entries.pop_back();
    EXPECT_EQ(read_stream(*kuv_, root_), build_directory_stream(entries));
}

// One layer-3 call of an edit: reads and writes with their offset and size,
// truncates with the new length, length queries.
struct L3Call {
    StreamOp op;
    std::uint64_t at = 0;
    std::size_t size = 0;
    bool operator==(const L3Call&) const = default;
};
void PrintTo(const L3Call& c, std::ostream* os) {
    const char* names[] = {"read", "write", "truncate", "length"};
    const StreamOp ops[] = {StreamOp::Read, StreamOp::Write, StreamOp::Truncate, StreamOp::StreamLength};
    for (std::size_t i = 0; i < 4; ++i) {
        if (ops[i] == c.op) *os << names[i];
    }
    *os << "(" << c.at << ", " << c.size << ")";
}
L3Call read_at(std::uint64_t at, std::size_t size) { return {StreamOp::Read, at, size}; }
L3Call write_at(std::uint64_t at, std::size_t size) { return {StreamOp::Write, at, size}; }
L3Call truncate_to(std::uint64_t length) { return {StreamOp::Truncate, length, 0}; }
const L3Call LENGTH{StreamOp::StreamLength, 0, 0};

// Records the reads, writes, truncates and length queries of the probe's
// layer 3 while it lives.
class L3Trace {
public:
    explicit L3Trace(StreamProbeControl& control) : control_(control) {
        for (StreamOp op : {StreamOp::Read, StreamOp::Write, StreamOp::Truncate, StreamOp::StreamLength}) {
            control_.hook(op, 0, [this](const StreamCall& c) {
                std::lock_guard lock(mutex_);
                calls_.push_back(c.op == StreamOp::StreamLength ? LENGTH : L3Call{c.op, c.offset, c.size});
            });
        }
    }
    ~L3Trace() { control_.clear(); }
    std::vector<L3Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    StreamProbeControl& control_;
    std::mutex mutex_;
    std::vector<L3Call> calls_;
};

// The directory stream that additions of `entries` in that order make: the
// bytes of build_directory_stream, except that among equal hashes the slot
// of the later entry stands first.
Bytes as_added(const std::vector<StreamEntry>& entries) {
    Bytes out = build_directory_stream(entries);
    if (entries.empty()) return out;
    std::vector<NameSlot> slots;
    std::uint32_t offset = 0;
    for (const auto& e : entries) {
        slots.push_back({fnv1a(e.name), offset});
        offset += static_cast<std::uint32_t>(6 + e.name.size());
    }
    std::reverse(slots.begin(), slots.end());
    std::stable_sort(slots.begin(), slots.end(), [](auto& a, auto& b) { return a.hash < b.hash; });
    const Bytes tail = serialize_table_and_footer(slots, offset);
    out.resize(offset);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Every edit's layer-3 calls, in order: an addition reads the footer, the
// table and the candidates of its hash run, then writes once; a removal
// moves what follows the entry front to back in chunks of at most 65536
// bytes, then writes the table and footer once and truncates once.
TEST_F(KuvDirectoryTest, EditsMakeExactlyTheseLayer3Calls) {
    // A directory whose entries region is larger than two chunks: "m" (7
    // bytes), COLLIDE_A (11 bytes), then 140 entries of 1000-odd bytes.
    std::vector<StreamEntry> entries = {{"m", 1}, {std::string(COLLIDE_A), 2}};
    for (std::uint32_t i = 0; i < 140; ++i) entries.push_back({format("{}-", 100 + i) + std::string(996, 'k'), 10 + i});
    auto entries_len = [](const std::vector<StreamEntry>& es) {
        std::uint64_t n = 0;
        for (const auto& e : es) n += 6 + e.name.size();
        return n;
    };
    auto stream_len = [&](const std::vector<StreamEntry>& es) { return entries_len(es) + 8 * es.size() + 4; };
    auto offset_of = [&](const std::vector<StreamEntry>& es, std::size_t i) {
        return entries_len(std::vector<StreamEntry>(es.begin(), es.begin() + static_cast<std::ptrdiff_t>(i)));
    };
    write_stream(*kuv_, root_, build_directory_stream(entries));
    const std::uint64_t region = entries_len(entries);
    ASSERT_EQ(region, 7u + 11 + 140 * 1006);

    struct Case {
        const char* label;
        std::function<bool()> edit;  // true when it succeeded
        std::function<std::vector<L3Call>()> expected;
        std::function<void()> model;  // the change to `entries`
    };
    const std::string first_big = entries[2].name;
    const std::string last_big = entries.back().name;
    // The removal of the last entry, the one looked up: its header and name
    // are read, nothing moves.
    auto removing_the_last = [&] {
        const std::uint64_t len = stream_len(entries), n = entries.size(), at = offset_of(entries, n - 1);
        const std::size_t name_len = entries.back().name.size();
        return std::vector<L3Call>{LENGTH, read_at(len - 4, 4), read_at(at + 6 + name_len, 8 * n), read_at(at, 6),
                                   read_at(at + 6, name_len), write_at(at, 8 * (n - 1) + 4),
                                   truncate_to(at + 8 * (n - 1) + 4)};
    };
    const Case cases[] = {
        {"addition whose hash run holds a name of the same length",
         [&] { return add(root_, COLLIDE_B, 3).has_value(); },
         [&] {
             const std::uint64_t len = stream_len(entries), n = entries.size();
             // The candidate COLLIDE_A: header, then its name; the twin
             // "b13ea/" has no candidate.
             return std::vector<L3Call>{LENGTH, read_at(len - 4, 4), read_at(region, 8 * n), read_at(7, 6),
                                        read_at(13, 5), write_at(region, 11 + 8 * (n + 1) + 4)};
         },
         [&] { entries.push_back({std::string(COLLIDE_B), 3}); }},
        {"removal of an entry with more than two chunks behind it",
         [&] { return remove(root_, first_big).has_value(); },
         [&] {
             const std::uint64_t len = stream_len(entries), n = entries.size(), at = offset_of(entries, 2);
             const std::uint64_t behind = entries_len(entries) - at - 1006;
             const std::uint64_t new_region = entries_len(entries) - 1006;
             EXPECT_GT(behind, 2u * 65536);
             const std::size_t last = static_cast<std::size_t>(behind - 2 * 65536);
             return std::vector<L3Call>{
                 LENGTH, read_at(len - 4, 4), read_at(entries_len(entries), 8 * n), read_at(at, 6),
                 read_at(at + 6, 1000), read_at(at + 1006, 65536), write_at(at, 65536),
                 read_at(at + 1006 + 65536, 65536), write_at(at + 65536, 65536),
                 read_at(at + 1006 + 2 * 65536, last), write_at(at + 2 * 65536, last),
                 write_at(new_region, 8 * (n - 1) + 4), truncate_to(new_region + 8 * (n - 1) + 4)};
         },
         [&] { entries.erase(entries.begin() + 2); }},
        // Both COLLIDE names are candidates; the front slot is COLLIDE_B's.
        {"removal of the last entry of the region moves nothing",
         [&] { return remove(root_, COLLIDE_B).has_value(); }, [&] { return removing_the_last(); },
         [&] { entries.pop_back(); }},
        {"removal of the last big entry", [&] { return remove(root_, last_big).has_value(); },
         [&] { return removing_the_last(); }, [&] { entries.pop_back(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<L3Call> expected = c.expected();
        std::vector<L3Call> calls;
        {
            L3Trace trace(control());
            ASSERT_TRUE(c.edit());
            calls = trace.calls();
        }
        EXPECT_EQ(calls, expected);
        c.model();
        EXPECT_EQ(read_stream(*kuv_, root_), as_added(entries));
    }

    // The smallest directories: the first addition is one write of the
    // whole stream, removing the only entry one truncate to 0.
    const StreamId empty = l3().create_stream(false).value();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            L3Trace trace(control());
            ASSERT_TRUE(add(empty, "a", 5).has_value());
            EXPECT_EQ(trace.calls(), (std::vector<L3Call>{LENGTH, write_at(0, 19)}));
        }
        EXPECT_EQ(read_stream(*kuv_, empty), build_directory_stream(std::vector<StreamEntry>{{"a", 5}}));
        {
            L3Trace trace(control());
            ASSERT_EQ(remove(empty, "a").value(), 5u);
            EXPECT_EQ(trace.calls(), (std::vector<L3Call>{LENGTH, read_at(15, 4), read_at(7, 8), read_at(0, 6),
                                                          read_at(6, 1), truncate_to(0)}));
        }
        EXPECT_EQ(read_stream(*kuv_, empty), Bytes{});
    }
}

// Edits of many directories at once, each thread on its own, of sizes far
// apart so that buffers of every size pass between the threads: every
// directory ends as its own edits made it.
TEST_F(KuvDirectoryTest, ThreadsEditingTheirOwnDirectoriesKeepTheirBytes) {
    constexpr std::uint32_t THREADS = 8, ROUNDS = 30;
    std::vector<StreamId> dirs;
    std::vector<std::vector<StreamEntry>> models(THREADS);
    for (std::uint32_t t = 0; t < THREADS; ++t) {
        dirs.push_back(new_dir(root_, format("d{}", t)));
        // From 40 entries of 101 bytes up to 640 of 108, more than a chunk.
        for (std::uint32_t i = 0; i < 10 * (t + 1) * (t + 1) + 30; ++i) {
            models[t].push_back({format("{}-{}-", t, 1000 + i) + std::string(94 + t, 'p'), 100000 * t + i});
        }
        write_stream(*kuv_, dirs[t], build_directory_stream(models[t]));
    }
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            auto& model = models[t];
            for (std::uint32_t i = 0; i < ROUNDS; ++i) {
                const StreamEntry e{format("new-{}-{}", t, i) + std::string(i % 7, 'q'), 100000 * t + 50000 + i};
                ASSERT_TRUE(add(dirs[t], e.name, e.stream_id).has_value());
                model.push_back(e);
                if (i % 2 == 1) {
                    // The front entry: everything behind it moves.
                    ASSERT_EQ(remove(dirs[t], model.front().name).value(), model.front().stream_id);
                    model.erase(model.begin());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::uint32_t t = 0; t < THREADS; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(read_stream(*kuv_, dirs[t]), as_added(models[t]));
    }
}

// The buffers come back to the object and serve the next edits; a large one
// does not stay once the edits that needed it have stopped.
TEST_F(KuvDirectoryTest, EditBuffersAreReusedAndALargeOneDoesNotStay) {
    // A table of 320,000 bytes, above what the pool keeps unconditionally.
    std::vector<StreamEntry> big;
    for (std::uint32_t i = 0; i < 40000; ++i) big.push_back({format("e{}", i), i});
    const StreamId big_dir = l3().create_stream(false).value();
    write_stream(*kuv_, big_dir, build_directory_stream(big));
    const StreamId small_dir = new_dir(root_, "small");

    ASSERT_TRUE(add(big_dir, "x1", 1).has_value());
    ASSERT_EQ(remove(big_dir, "e7").value(), 7u);  // a table buffer and a move buffer
    const std::size_t kept = kuv_->scratch().retained_bytes();
    EXPECT_GE(kept, 8u * 40001 + 6 + 2 + 4);
    // Further edits and lookups of the big directory take the same buffers.
    ASSERT_TRUE(add(big_dir, "x2", 2).has_value());
    ASSERT_EQ(remove(big_dir, "e8").value(), 8u);
    EXPECT_TRUE(find_in_handle(big_dir, "x1").value().has_value());
    EXPECT_EQ(kuv_->scratch().retained_bytes(), kept);

    // Edits of a small directory neither take the big buffer nor let it
    // stay: once enough of them have passed it, only small buffers remain.
    // (The first addition, to the empty directory, borrows nothing.)
    for (std::uint64_t i = 0; i <= ScratchPool::IDLE_RETURNS; ++i) {
        ASSERT_TRUE(add(small_dir, format("s{}", i), 10 + static_cast<StreamId>(i)).has_value());
    }
    EXPECT_LT(kuv_->scratch().retained_bytes(), ScratchPool::KEEP_ALWAYS);
    EXPECT_EQ(find_in_handle(small_dir, "s3").value(), 13u);
}

TEST_F(KuvDirectoryTest, NameAndTwinRefusalsWriteNothing) {
    ASSERT_TRUE(add(root_, "s", 1).has_value());
    ASSERT_TRUE(add(root_, "d/", 2).has_value());
    const Bytes before = read_stream(*kuv_, root_);
    struct Case {
        std::string name, path;
    };
    const Case cases[] = {{"s", "a/s"}, {"s/", "x/s"}, {"d/", "d"}, {"d", "q/d"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control().reset_counts();
        EXPECT_EQ(error_of(add(root_, c.name, 9, c.path)), err(Kind::AlreadyExists, c.path));
        EXPECT_EQ(control().calls(StreamOp::Write), 0u);
        EXPECT_EQ(control().calls(StreamOp::Truncate), 0u);
    }
    EXPECT_EQ(read_stream(*kuv_, root_), before);
    // Lookups see only the exact stored name.
    EXPECT_EQ(find_in_handle(root_, "s/").value(), std::nullopt);
    EXPECT_EQ(find_in_handle(root_, "d").value(), std::nullopt);
    EXPECT_EQ(find_in_handle(root_, "d/").value(), 2u);
}

TEST_F(KuvDirectoryTest, TinyStreamIsRefusedByEveryHandleOperation) {
    write_stream(*kuv_, root_, to_bytes("ab"));
    const KuvError small = err(Kind::Io, "directory stream too small for footer");
    control().reset_counts();
    EXPECT_EQ(error_of(add(root_, "x", 1)), small);
    EXPECT_EQ(error_of(remove(root_, "x")), small);
    EXPECT_EQ(error_of(find_in_handle(root_, "x")), small);
    EXPECT_EQ(control().calls(StreamOp::Write), 0u);
    EXPECT_EQ(control().calls(StreamOp::Truncate), 0u);
    EXPECT_EQ(read_stream(*kuv_, root_), to_bytes("ab"));
}

TEST_F(KuvDirectoryTest, NameLengthLimit) {
    const std::string longest(MAX_STORED_NAME_LEN, 'n');
    ASSERT_TRUE(add(root_, longest, 5).has_value());
    EXPECT_EQ(kuv_->find_entry_in_dir(root_, longest).value(), 5u);
    EXPECT_EQ(find_in_handle(root_, longest).value(), 5u);
    // One byte more is refused before any layer-3 call of the edit.
    const std::string too_long(MAX_STORED_NAME_LEN + 1, 'n');
    auto h = l3().open_stream_blocking(root_, OpenMode::Write).value();
    control().reset_counts();
    EXPECT_EQ(error_of(kuv_->add_entry_to_dir_handle(root_, h, too_long, 6, "p")),
              err(Kind::InvalidPath, "name too long: 65536 bytes (at most 65535)"));
    EXPECT_EQ(control().calls(), 0u);
    // A longer name can never be found.
    EXPECT_EQ(kuv_->find_name_in_handle(h, l3().stream_length(h).value(), too_long).value(), std::nullopt);
    ASSERT_TRUE(l3().close_stream(h).has_value());
}

// A directory that claims an entries region of almost 4 GiB in a container
// that claims to hold it: its footer and table are served by the probe,
// nothing else of it exists.
TEST_F(KuvDirectoryTest, EntriesRegionLimit) {
    ASSERT_TRUE(add(root_, "real", 1).has_value());
    const std::uint32_t entries_len = 0xFFFFFFF0u;
    const std::uint64_t length = std::uint64_t{entries_len} + 8 + 4;
    control().report_container_size(length);
    Bytes tail;
    tail.resize(12);
    store_u32(tail.data(), fnv1a("other"));
    store_u32(tail.data() + 4, 0);
    store_u32(tail.data() + 8, entries_len);
    control().report_length(0, length);
    control().serve_reads([&](const StreamCall& c, std::span<std::byte> out) -> std::optional<std::size_t> {
        if (c.offset < entries_len || c.offset + out.size() > length) return std::nullopt;
        std::copy_n(tail.begin() + static_cast<std::ptrdiff_t>(c.offset - entries_len), out.size(), out.begin());
        return out.size();
    });
    struct Case {
        std::string name;
        std::uint64_t would_be;
    };
    // 0xFFFFFFF0 + 6 + 9 = 2^32 - 1 fits; one byte more does not.
    const Case cases[] = {{"012345678", 0}, {"0123456789", 4294967296u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control().reset_counts();
        auto h = l3().open_stream_blocking(root_, OpenMode::Write).value();
        if (c.would_be == 0) control().fail(StreamOp::Write, 1, err(Kind::Io, "reached the write"));
        auto r = kuv_->add_entry_to_dir_handle(root_, h, c.name, 2, "p");
        if (c.would_be == 0) {
            // Accepted: it gets as far as its write.
            EXPECT_EQ(error_of(r), err(Kind::Io, "reached the write"));
            EXPECT_EQ(control().calls(StreamOp::Write), 1u);
        } else {
            EXPECT_EQ(error_of(r), err(Kind::Io, format("directory too large: entries region would be {} bytes "
                                                      "(limit 4294967295)", c.would_be)));
            EXPECT_EQ(control().calls(StreamOp::Write), 0u);
        }
        (void)l3().close_stream(h);
    }
}

// A corrupted directory whose "q" slot points where the bytes spell an entry
// (some id, length 1, the name "q") that does not lie inside the entries
// region.
struct Crafted {
    const char* label;
    Bytes data;
    std::uint32_t q_slot;    // index of the "q" slot in the table
    std::uint64_t q_offset;  // where it points
};

Crafted assemble(const char* label, Bytes entries_region, std::vector<NameSlot> slots, std::uint64_t q_offset) {
    std::stable_sort(slots.begin(), slots.end(), [](auto& a, auto& b) { return a.hash < b.hash; });
    const auto q = std::find_if(slots.begin(), slots.end(), [](auto& s) { return s.hash == fnv1a("q"); });
    q->entry_offset = static_cast<std::uint32_t>(q_offset);
    Crafted c{label, entries_region, static_cast<std::uint32_t>(q - slots.begin()), q_offset};
    const auto tail = serialize_table_and_footer(slots, static_cast<std::uint32_t>(entries_region.size()));
    c.data.insert(c.data.end(), tail.begin(), tail.end());
    return c;
}

// The whole candidate lies in the table: another slot's hash field reads as
// the id, its offset field as the length 1 and the name "q".
Crafted candidate_in_table() {
    Bytes region = build_directory_stream(std::vector<StreamEntry>{{"zz", 1}});
    region.resize(8);
    const NameSlot decoy{0x12345678u, 0x0001u | (std::uint32_t{'q'} << 16)};
    std::vector<NameSlot> slots = {{fnv1a("zz"), 0}, decoy, {fnv1a("q"), 0}};
    std::stable_sort(slots.begin(), slots.end(), [](auto& a, auto& b) { return a.hash < b.hash; });
    const auto decoy_at = std::find(slots.begin(), slots.end(), decoy) - slots.begin();
    return assemble("candidate in the table", region, slots, 8 + 8 * decoy_at);
}

// The candidate's header is the last 6 bytes of the entries region (the tail
// of a name); its one name byte is the first byte of the table, the low byte
// of the smallest hash.
Crafted name_past_the_region() {
    const std::string tricky("QQQQ\x01\x00", 6);
    const Bytes region = serialize_entry_data({tricky, 7});
    return assemble("name past the entries region", region, {{0x71u, 0}, {fnv1a(tricky), 0}, {fnv1a("q"), 0}}, 6);
}

// The slot points past the end of the stream.
Crafted candidate_past_the_end() {
    Bytes region = serialize_entry_data({"zz", 1});
    return assemble("candidate past the stream's end", region, {{fnv1a("zz"), 0}, {fnv1a("q"), 0}}, 0xFFFFFF00u);
}

TEST_F(KuvDirectoryTest, CandidateOutsideTheEntriesRegionNeverMatches) {
    for (const Crafted& c : {candidate_in_table(), name_past_the_region(), candidate_past_the_end()}) {
        SCOPED_TRACE(c.label);
        if (c.q_offset < c.data.size()) {
            // The bytes at the slot's offset do spell (id, 1, "q").
            ASSERT_EQ(load_u16(c.data.data() + c.q_offset + 4), 1u);
            ASSERT_EQ(static_cast<char>(c.data[c.q_offset + 6]), 'q');
        }
        write_stream(*kuv_, root_, c.data);
        kuv_->invalidate_dir_cache(root_);

        control().reset_counts();
        EXPECT_EQ(find_in_handle(root_, "q").value(), std::nullopt);
        EXPECT_EQ(error_of(remove(root_, "q", "path/q")), err(Kind::NotFound, "path/q"));
        EXPECT_EQ(control().calls(StreamOp::Write), 0u);
        EXPECT_EQ(control().calls(StreamOp::Truncate), 0u);
        // The in-memory reader reports the slot as corruption.
        EXPECT_EQ(error_of(kuv_->find_entry_in_dir(root_, "q")),
                  err(Kind::Io, format("directory name table slot {} points outside the entries region: offset {}",
                                       c.q_slot, c.q_offset)));
    }
}

TEST_F(KuvDirectoryTest, ShortReadsAreRefusedBeforeAnythingIsWrittenOrCached) {
    std::vector<StreamEntry> entries;
    for (std::uint32_t i = 0; i < 80; ++i) entries.push_back({format("entry-{}", i) + std::string(900, 'e'), 100 + i});
    const Bytes data = build_directory_stream(entries);
    write_stream(*kuv_, root_, data);
    const std::uint32_t entries_len = load_u32(data.data() + data.size() - 4);
    const std::uint64_t table = data.size() - 4 - entries_len;

    struct Case {
        const char* label;
        std::uint64_t nth_read;  // which read of the operation is cut short
        std::size_t keep;
        std::function<KuvError()> run;
        std::uint64_t asked;
    };
    const Case cases[] = {
        {"whole directory in get_dir_content", 1, 100, [&] { return error_of(kuv_->get_dir_content(root_)); }, data.size()},
        {"footer in read_name_table", 1, 2, [&] { return error_of(add(root_, "new", 1)); }, 4},
        {"table in read_name_table", 2, 8, [&] { return error_of(add(root_, "new", 1)); }, table},
        {"candidate header", 3, 5, [&] { return error_of(remove(root_, entries[0].name)); }, 6},
        {"tail move", 5, 1000, [&] { return error_of(remove(root_, entries[0].name)); }, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        control().short_read(c.nth_read, c.keep);
        control().reset_counts();
        EXPECT_EQ(c.run(), err(Kind::Io, format("short read of directory stream: got {} of {} bytes", c.keep, c.asked)));
        EXPECT_EQ(control().calls(StreamOp::Write), 0u);
        EXPECT_EQ(control().calls(StreamOp::Truncate), 0u);
        EXPECT_EQ(read_stream(*kuv_, root_), data);
        // Nothing cached: the next lookup reads the stream.
        control().reset_counts();
        EXPECT_EQ(kuv_->find_entry_in_dir(root_, entries[3].name).value(), 103u);
        EXPECT_EQ(control().calls(StreamOp::OpenStreamBlocking), 1u);
        kuv_->invalidate_dir_cache(root_);
    }
}

TEST_F(KuvDirectoryTest, OverlongLengthsAreRefusedBeforeAllocating) {
    ASSERT_TRUE(add(root_, "a", 1).has_value());
    const std::uint64_t too_long = MAX_DIRECTORY_STREAM_LEN + 1;
    const KuvError refused = err(Kind::Io, "directory stream too long: 9203501348 bytes");
    control().report_length(0, too_long);
    control().reset_counts();
    EXPECT_EQ(error_of(kuv_->get_dir_content(root_)), refused);
    EXPECT_EQ(error_of(find_in_handle(root_, "a")), refused);
    EXPECT_EQ(error_of(add(root_, "b", 2)), refused);
    EXPECT_EQ(control().calls(StreamOp::Read), 0u);
    EXPECT_EQ(control().calls(StreamOp::Write), 0u);
    control().clear();
    // The largest length a writer can produce passes the check in a handle
    // lookup, which then reads the footer (this stream has none there), in
    // a container that claims to be that large.
    control().report_container_size(MAX_DIRECTORY_STREAM_LEN);
    control().report_length(1, MAX_DIRECTORY_STREAM_LEN);
    EXPECT_EQ(error_of(find_in_handle(root_, "a")), err(Kind::Io, "short read of directory stream: got 0 of 4 bytes"));
    // In the container as it is, that length is refused before the footer is read.
    control().report_container_size(0);
    control().report_length(1, MAX_DIRECTORY_STREAM_LEN);
    control().reset_counts();
    EXPECT_EQ(error_of(find_in_handle(root_, "a")),
              err(Kind::Io, format("directory stream length {} exceeds container size {}", MAX_DIRECTORY_STREAM_LEN,
                                   l3().container_size())));
    EXPECT_EQ(control().calls(StreamOp::Read), 0u);
}

TEST_F(KuvDirectoryTest, ResolveDirectoryPaths) {
    const StreamId a = new_dir(root_, "a");
    const StreamId b = new_dir(a, "b");
    const StreamId c = new_dir(b, "c d");
    const StreamId s = l3().create_stream(false).value();
    ASSERT_TRUE(add(a, "file", s).has_value());
    const KuvError missing = err(Kind::NotFound, "parent directory does not exist");
    struct Case {
        std::string path;
        std::optional<StreamId> id;
    };
    const Case cases[] = {
        {"", root_}, {"a", a}, {"a/b", b}, {"a/b/c d", c},
        {"a/file", std::nullopt},  // a stream is not a directory
        {"a/file/x", std::nullopt}, {"x", std::nullopt}, {"a/b/c", std::nullopt}, {"b", std::nullopt},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.path);
        auto r = kuv_->resolve_dir_stream_id(cs.path);
        if (cs.id) {
            EXPECT_EQ(r.value(), *cs.id);
        } else {
            EXPECT_EQ(error_of(r), missing);
        }
    }
    // On a warm cache resolution makes no layer-3 call.
    control().reset_counts();
    EXPECT_EQ(kuv_->resolve_dir_stream_id("a/b/c d").value(), c);
    EXPECT_EQ(control().calls(), 0u);
}

TEST_F(KuvDirectoryTest, CacheHitsAndRefills) {
    ASSERT_TRUE(add(root_, "a", 1).has_value());
    control().reset_counts();
    auto first = kuv_->get_dir_content(root_).value();
    EXPECT_EQ(control().calls(StreamOp::OpenStreamBlocking), 1u);
    EXPECT_EQ(control().calls(StreamOp::Read), 1u);  // the whole stream in one read
    control().reset_counts();
    auto second = kuv_->get_dir_content(root_).value();
    EXPECT_EQ(control().calls(), 0u);
    EXPECT_EQ(first.get(), second.get());  // the same shared snapshot, no copy
    // An edit invalidates; the snapshot held keeps its bytes.
    ASSERT_TRUE(add(root_, "b", 2).has_value());
    control().reset_counts();
    auto third = kuv_->get_dir_content(root_).value();
    EXPECT_EQ(control().calls(StreamOp::OpenStreamBlocking), 1u);
    EXPECT_EQ(*first, build_directory_stream(std::vector<StreamEntry>{{"a", 1}}));
    EXPECT_EQ(*third, build_directory_stream(std::vector<StreamEntry>{{"a", 1}, {"b", 2}}));
    // Invalidation works for any id, also one never read.
    kuv_->invalidate_dir_cache(12345);
    kuv_->invalidate_dir_cache(root_);
    control().reset_counts();
    EXPECT_EQ(kuv_->find_entry_in_dir(root_, "b").value(), 2u);
    EXPECT_EQ(control().calls(StreamOp::OpenStreamBlocking), 1u);
}

TEST_F(KuvDirectoryTest, FailedEditsInvalidateOnceTheyHaveWritten) {
    std::vector<StreamEntry> entries;
    for (std::uint32_t i = 0; i < 30; ++i) entries.push_back({format("e{}", i) + std::string(3000, 'x'), i});
    write_stream(*kuv_, root_, build_directory_stream(entries));
    const KuvError injected = err(Kind::Io, "injected");
    struct Case {
        const char* label;
        StreamOp op;
        std::uint64_t nth;
        bool reaches_write;
        std::function<KuvError()> run;
    };
    const Case cases[] = {
        {"add: the write", StreamOp::Write, 1, true, [&] { return error_of(add(root_, "new", 99)); }},
        {"remove: first chunk", StreamOp::Write, 1, true, [&] { return error_of(remove(root_, entries[0].name)); }},
        {"remove: second chunk", StreamOp::Write, 2, true, [&] { return error_of(remove(root_, entries[0].name)); }},
        {"remove: table", StreamOp::Write, 3, true, [&] { return error_of(remove(root_, entries[0].name)); }},
        {"remove: truncate", StreamOp::Truncate, 1, true, [&] { return error_of(remove(root_, entries[0].name)); }},
        {"add: reading the table", StreamOp::Read, 2, false, [&] { return error_of(add(root_, "new", 99)); }},
        {"remove: reading a chunk", StreamOp::Read, 5, false, [&] { return error_of(remove(root_, entries[0].name)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(kuv_->get_dir_content(root_).has_value());  // cached
        control().fail(c.op, c.nth, injected);
        EXPECT_EQ(c.run(), injected);
        control().reset_counts();
        ASSERT_TRUE(kuv_->get_dir_content(root_).has_value());
        EXPECT_EQ(control().calls(StreamOp::OpenStreamBlocking), c.reaches_write ? 1u : 0u);
        // Put the directory back as it was for the next case.
        write_stream(*kuv_, root_, build_directory_stream(entries));
        kuv_->invalidate_dir_cache(root_);
    }
}

TEST_F(KuvDirectoryTest, FillOverlappingAnEditIsNotCached) {
    ASSERT_TRUE(add(root_, "a", 1).has_value());
    // Hold the fill after it noted the generation (at its open), or after it
    // closed its handle; run a whole edit meanwhile.
    for (auto [op, phase] : {std::pair{StreamOp::OpenStreamBlocking, HookPhase::Before},
                             std::pair{StreamOp::CloseStream, HookPhase::After}}) {
        SCOPED_TRACE(static_cast<int>(op));
        kuv_->invalidate_dir_cache(root_);
        std::latch held(1), release(1);
        control().hook(op, 1, [&](const StreamCall&) {
            held.count_down();
            release.wait();
        }, phase);
        Result<DirContent> filled = std::unexpected(err(Kind::Io, "not run"));
        std::thread fill([&] { filled = kuv_->get_dir_content(root_); });
        held.wait();
        const std::string name = phase == HookPhase::Before ? "b" : "c";
        ASSERT_TRUE(add(root_, name, 2).has_value());
        release.count_down();
        fill.join();
        ASSERT_TRUE(filled.has_value()) << filled.error().display();
        // It returns what it read (before or after the edit, depending on
        // where it was held) and leaves the cache empty.
        const auto entries = parse_entries(**filled).value();
        EXPECT_EQ(entries.size(), phase == HookPhase::Before ? 2u : 1u);
        control().reset_counts();
        ASSERT_TRUE(kuv_->get_dir_content(root_).has_value());
        EXPECT_EQ(control().calls(StreamOp::OpenStreamBlocking), 1u);
        ASSERT_TRUE(remove(root_, name).has_value());
    }
}

TEST_F(KuvDirectoryTest, ConcurrentEditsAndCachedLookups) {
    const StreamId d1 = new_dir(root_, "one");
    const StreamId d2 = new_dir(root_, "two");
    constexpr int EDITORS = 4, READERS = 3, ROUNDS = 60;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::vector<std::set<std::string>> kept(EDITORS);
    for (int t = 0; t < EDITORS; ++t) {
        threads.emplace_back([&, t] {
            const StreamId dir = t % 2 == 0 ? d1 : d2;
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string name = format("t{}-{}", t, i);
                ASSERT_TRUE(add(dir, name, 1000 * t + i).has_value());
                if (i % 3 == 1) {
                    ASSERT_EQ(remove(dir, name).value(), StreamId(1000 * t + i));
                } else {
                    kept[t].insert(name);
                }
            }
        });
    }
    for (int t = 0; t < READERS; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                EXPECT_EQ(kuv_->resolve_dir_stream_id("one").value(), d1);
                EXPECT_EQ(kuv_->resolve_dir_stream_id("two").value(), d2);
                auto content = kuv_->get_dir_content(d1).value();
                EXPECT_TRUE(parse_entries(*content).has_value());
                EXPECT_TRUE(kuv_->find_entry_in_dir(d2, "t1-0").has_value());
            }
        });
    }
    for (int t = 0; t < EDITORS; ++t) threads[t].join();
    done.store(true);
    for (std::size_t t = EDITORS; t < threads.size(); ++t) threads[t].join();
    for (StreamId dir : {d1, d2}) {
        EXPECT_EQ(*kuv_->get_dir_content(dir).value(), read_stream(*kuv_, dir));
    }
    for (int t = 0; t < EDITORS; ++t) {
        const StreamId dir = t % 2 == 0 ? d1 : d2;
        for (const auto& name : kept[t]) EXPECT_TRUE(kuv_->find_entry_in_dir(dir, name).value().has_value()) << name;
    }
}

}  // namespace
}  // namespace vadoze::testing_support
