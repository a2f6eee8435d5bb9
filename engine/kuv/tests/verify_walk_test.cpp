// verify of whole containers with crafted damage: directory streams written
// raw through layer 3 (shared and repeated ids, free slots, short streams,
// cycles, a huge recorded length), and a 10000-deep chain walked and
// optimized on a thread with a 256 KiB stack.
#include <gtest/gtest.h>

#include <functional>

#include "kuv/tests/path_test_support.h"

namespace vadoze::testing_support {
namespace {

std::string repeated(StreamId id) { return "L4: stream ID " + std::to_string(id) + " appears in multiple directory entries"; }

std::string table_fault(StreamId dir, const std::string& found) {
    return "L4: name table of directory stream " + std::to_string(dir) + " does not match its entries: " + found;
}

std::string orphan(StreamId id) {
    return "L3: stream " + std::to_string(id) + " exists in stream descriptors but is not claimed by L4 (orphaned stream)";
}

// The directory stream of `entries` with its name table changed by `edit`.
Bytes with_table(const std::vector<StreamEntry>& entries, const std::function<void(std::vector<NameSlot>&)>& edit) {
    Bytes data = build_directory_stream(entries);
    const std::uint32_t entries_len = static_cast<std::uint32_t>(data.size() - 4 - 8 * entries.size());
    std::vector<NameSlot> slots =
        parse_name_table_slots(std::span(data).subspan(entries_len), static_cast<std::uint32_t>(entries.size()));
    edit(slots);
    data.resize(entries_len);
    const Bytes tail = serialize_table_and_footer(slots, entries_len);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

struct DamageCase {
    std::string label;
    // Damages the container and returns the report verify must give.
    std::function<std::vector<std::string>(TestKuv&)> build;
};

// Each case on a fresh container of 512-byte blocks: verify gives exactly
// the report its build returns.
void expect_reports(const std::vector<DamageCase>& cases) {
    for (const auto& c : cases) {
        TempDir dir;
        auto kuv = std::move(TestKuv::create(dir.path(), 9, 12, std::nullopt).value());
        const std::vector<std::string> expected = c.build(*kuv);
        auto report = kuv->verify();
        ASSERT_TRUE(report.has_value()) << c.label << ": " << show(report);
        EXPECT_EQ(*report, expected) << c.label;
    }
}

TEST(VerifyWalkTest, ReportsCraftedDamage) {
    const std::vector<DamageCase> cases = {
        {"a new container", [](TestKuv&) { return std::vector<std::string>{}; }},
        {"two entries name one stream, and an orphan",
         [](TestKuv& k) {
             const StreamId s = k.streams().create_stream(false).value();
             const StreamId orphan = k.streams().create_stream(false).value();
             write_directory(k, k.root_dir_id(), {{"a", s}, {"b", s}});
             return std::vector<std::string>{
                 repeated(s), "L3: stream " + std::to_string(orphan) +
                                  " exists in stream descriptors but is not claimed by L4 (orphaned stream)"};
         }},
        {"three entries name one stream",
         [](TestKuv& k) {
             const StreamId s = k.streams().create_stream(false).value();
             write_directory(k, k.root_dir_id(), {{"a", s}, {"b", s}, {"c", s}});
             return std::vector<std::string>{repeated(s), repeated(s)};
         }},
        {"a directory entry names a free slot",
         [](TestKuv& k) {
             std::vector<StreamId> made;
             for (int i = 0; i < 7; ++i) made.push_back(k.streams().create_stream(false).value());
             EXPECT_EQ(made.back(), 7u);
             for (StreamId id : made) EXPECT_TRUE(k.streams().delete_stream(id).has_value());
             write_directory(k, k.root_dir_id(), {{"x/", 7}});
             return std::vector<std::string>{
                 "L4: failed to open directory stream 7 for verification: not found: stream 7",
                 "L3: stream 7 claimed by L4 but not found in stream descriptors"};
         }},
        {"a directory stream of 2 bytes, the walk goes on",
         [](TestKuv& k) {
             const StreamId d = k.streams().create_stream(false).value();
             write_raw(k, d, to_bytes("ab"));
             const StreamId e = new_directory(k, {});
             write_directory(k, k.root_dir_id(), {{"d/", d}, {"e/", e}});
             return std::vector<std::string>{"L4: failed to read entries from directory stream " + std::to_string(d) +
                                             ": I/O error: directory stream too short for footer"};
         }},
        {"an entry leads back to the root",
         [](TestKuv& k) {
             write_directory(k, k.root_dir_id(), {{"loop/", 0}});
             return std::vector<std::string>{repeated(0)};
         }},
        {"an entry leads back to an ancestor, and a directory is shared",
         [](TestKuv& k) {
             const StreamId s = k.streams().create_stream(false).value();
             const StreamId b = k.streams().create_stream(false).value();
             const StreamId a = new_directory(k, {{"b/", b}});
             const StreamId shared = new_directory(k, {{"s", s}});
             write_directory(k, b, {{"up/", a}, {"x/", shared}});
             write_directory(k, k.root_dir_id(), {{"a/", a}, {"y/", shared}});
             // Walk order: 0, a, b, a (not entered), shared, s, shared (not entered).
             return std::vector<std::string>{repeated(a), repeated(shared)};
         }},
        {"a directory records a length of 2^40",
         [](TestKuv& k) {
             const StreamId d = new_directory(k, {});
             write_directory(k, k.root_dir_id(), {{"d/", d}});
             // The walk's second length is d's: a descriptor whose length is damaged.
             k.streams().control().report_length(2, std::uint64_t{1} << 40);
             return std::vector<std::string>{
                 "L4: failed to read entries from directory stream " + std::to_string(d) +
                 ": I/O error: directory stream length 1099511627776 exceeds container size " +
                 std::to_string(k.streams().container_size())};
         }},
        {"the root's two slots swap their entry offsets; the walk still enters alpha/",
         [](TestKuv& k) {
             const StreamId kept = k.streams().create_stream(false).value();
             const StreamId alpha = new_directory(k, {{"kept", kept}});
             const StreamId beta = k.streams().create_stream(false).value();
             const std::vector<StreamEntry> root = {{"alpha/", alpha}, {"beta", beta}};
             std::vector<NameSlot> good;
             write_raw(k, k.root_dir_id(), with_table(root, [&](std::vector<NameSlot>& s) {
                           good = s;
                           std::swap(s[0].entry_offset, s[1].entry_offset);
                       }));
             // The lookups through the table now miss both names.
             EXPECT_EQ(show(k.list("alpha")), "not found: parent directory does not exist");
             const std::string found_name = good[0].entry_offset == 0 ? "beta" : "alpha/";
             return std::vector<std::string>{table_fault(
                 0, format("slot 0 gives hash 0x{:x} for the entry at offset {}, whose name hashes to 0x{:x}",
                           good[0].hash, good[1].entry_offset, fnv1a(found_name)))};
         }},
        {"a wrong hash in a subdirectory, and a slot missing in the next",
         [](TestKuv& k) {
             const StreamId s = k.streams().create_stream(false).value();
             const StreamId t = k.streams().create_stream(false).value();
             const StreamId d = k.streams().create_stream(false).value();
             write_raw(k, d, with_table({{"s", s}}, [](std::vector<NameSlot>& slots) { slots[0].hash += 1; }));
             const StreamId e = k.streams().create_stream(false).value();
             write_raw(k, e, with_table({{"t", t}, {"u", s}}, [](std::vector<NameSlot>& slots) { slots.pop_back(); }));
             write_directory(k, k.root_dir_id(), {{"d/", d}, {"e/", e}});
             return std::vector<std::string>{
                 table_fault(d, format("slot 0 gives hash 0x{:x} for the entry at offset 0, whose name hashes to 0x{:x}",
                                       fnv1a("s") + 1, fnv1a("s"))),
                 table_fault(e, "slot count 1, entry count 2"), repeated(s)};
         }},
        {"a root whose footer says no entries while its slots remain",
         [](TestKuv& k) {
             const StreamId a = new_directory(k, {});
             const StreamId b = k.streams().create_stream(false).value();
             Bytes root = build_directory_stream(std::vector<StreamEntry>{{"a/", a}, {"b", b}});
             store_u32(root.data() + root.size() - 4, 0);
             write_raw(k, k.root_dir_id(), root);
             EXPECT_EQ(k.list("").value(), std::vector<DirEntry>{});
             const std::size_t slots = (root.size() - 4) / 8;
             return std::vector<std::string>{
                 table_fault(0, format("slot count {}, entry count 0", slots)), orphan(a), orphan(b)};
         }},
    };
    expect_reports(cases);
}

std::string invalid_name(StreamId dir, const std::string& name, StreamId id) {
    return format("L4: entry '{}' (stream {}) of directory stream {} has an invalid name", name, id, dir);
}

std::string same_leaf(StreamId dir, const std::string& name, StreamId id, const std::string& first, StreamId first_id) {
    return format("L4: entry '{}' (stream {}) of directory stream {} has the same leaf name as entry '{}' (stream {})",
                  name, id, dir, first, first_id);
}

// Directories whose name tables match their entries, but whose names paths
// cannot reach: each such entry is one problem, and the walk goes on into
// every directory entry all the same (no stream is left unclaimed).
TEST(VerifyWalkTest, ReportsEntryNamesThatNoPathReaches) {
    const std::vector<DamageCase> cases = {
        {"sound names: blanks, leading dots, three dots, UTF-8, a NUL, a stream beside a longer directory",
         [](TestKuv& k) {
             std::vector<StreamEntry> root;
             for (const std::string& name : std::vector<std::string>{"a b", ".hidden", "...", "\xC3\xA9t\xC3\xA9", std::string("n\0l", 3), "x", "x y/", "xx/"}) {
                 root.push_back({name, name.ends_with('/') ? new_directory(k, {}) : k.streams().create_stream(false).value()});
             }
             write_directory(k, k.root_dir_id(), root);
             return std::vector<std::string>{};
         }},
        {"abd renamed to abc in the file, the table rebuilt to match",
         [](TestKuv& k) {
             for (const char* name : {"abc", "abd", "zz"}) put_stream(k, name, bytes_of(name));
             std::vector<StreamEntry> root = parse_entries(read_stream(k, k.root_dir_id())).value();
             EXPECT_EQ(root[1].name, "abd");
             root[1].name = "abc";
             write_raw(k, k.root_dir_id(), build_directory_stream(root));
             // Both names open the first stream: the second is out of reach.
             const std::uint64_t h = k.open_stream("abc", OpenMode::Read).value();
             EXPECT_EQ(read_all(k, h), to_bytes("abc"));
             EXPECT_TRUE(k.close_stream(h).has_value());
             return std::vector<std::string>{same_leaf(0, "abc", root[1].stream_id, "abc", root[0].stream_id)};
         }},
        {"a stream a/d, and l/te/ in place of the directory late/",
         [](TestKuv& k) {
             const StreamId s = k.streams().create_stream(false).value();
             const StreamId inner = k.streams().create_stream(false).value();
             const StreamId late = new_directory(k, {{"inner", inner}});
             write_directory(k, k.root_dir_id(), {{"a/d", s}, {"l/te/", late}});
             EXPECT_EQ(show(k.open_stream("a/d", OpenMode::Read)), "not found: parent directory does not exist");
             EXPECT_EQ(show(k.list("l/te")), "not found: parent directory does not exist");
             return std::vector<std::string>{invalid_name(0, "a/d", s), invalid_name(0, "l/te/", late)};
         }},
        {". .. and the empty name, as streams and as directories",
         [](TestKuv& k) {
             std::vector<StreamEntry> root;
             std::vector<std::string> expected;
             for (const std::string& name : std::vector<std::string>{".", "..", "", "./", "../", "/", "ok"}) {
                 const StreamId id = name.ends_with('/') ? new_directory(k, {}) : k.streams().create_stream(false).value();
                 root.push_back({name, id});
                 if (name != "ok") expected.push_back(invalid_name(0, name, id));
             }
             write_directory(k, k.root_dir_id(), root);
             return expected;
         }},
        {"a stream x beside a directory x/, either one first",
         [](TestKuv& k) {
             const StreamId x = k.streams().create_stream(false).value();
             const StreamId xd = new_directory(k, {});
             const StreamId y = k.streams().create_stream(false).value();
             const StreamId yd = new_directory(k, {});
             write_directory(k, k.root_dir_id(), {{"x", x}, {"x/", xd}, {"y/", yd}, {"y", y}});
             return std::vector<std::string>{same_leaf(0, "x/", xd, "x", x), same_leaf(0, "y", y, "y/", yd)};
         }},
        {"a second dir/ entry names a stream",
         [](TestKuv& k) {
             const StreamId kept = k.streams().create_stream(false).value();
             const StreamId d = new_directory(k, {{"kept", kept}});
             const StreamId s = k.streams().create_stream(false).value();
             write_directory(k, k.root_dir_id(), {{"dir/", d}, {"dir/", s}});
             return std::vector<std::string>{same_leaf(0, "dir/", s, "dir/", d)};
         }},
        {"two entries .. are two invalid names, not a repeated leaf",
         [](TestKuv& k) {
             const StreamId a = k.streams().create_stream(false).value();
             const StreamId b = k.streams().create_stream(false).value();
             write_directory(k, k.root_dir_id(), {{"..", a}, {"..", b}});
             return std::vector<std::string>{invalid_name(0, "..", a), invalid_name(0, "..", b)};
         }},
        {"faults in two subdirectories, in walk order, after a table fault of the first",
         [](TestKuv& k) {
             const StreamId s = k.streams().create_stream(false).value();
             const StreamId t = k.streams().create_stream(false).value();
             const StreamId u = k.streams().create_stream(false).value();
             const StreamId d = k.streams().create_stream(false).value();
             write_raw(k, d, with_table({{"..", s}}, [](std::vector<NameSlot>& slots) { slots[0].hash += 1; }));
             const StreamId e = new_directory(k, {{"q", t}, {"q/", u}});
             write_directory(k, k.root_dir_id(), {{"d/", d}, {"e/", e}});
             return std::vector<std::string>{
                 table_fault(d, format("slot 0 gives hash 0x{:x} for the entry at offset 0, whose name hashes to 0x{:x}",
                                       fnv1a("..") + 1, fnv1a(".."))),
                 invalid_name(d, "..", s), same_leaf(e, "q/", u, "q", t)};
         }},
    };
    expect_reports(cases);
}

TEST(VerifyWalkTest, ClaimsADirectoryItCannotReadAndFailsOnlyWhenACloseFails) {
    TempDir dir;
    auto kuv = std::move(TestKuv::create(dir.path(), 9, 12, std::nullopt).value());
    ASSERT_TRUE(kuv->mkdir("a").has_value());
    put_stream(*kuv, "a/s", bytes_of("s"));
    put_stream(*kuv, "t", bytes_of("t"));
    std::vector<StreamId> ids;
    std::vector<std::string> problems;
    ASSERT_TRUE(kuv->collect_stream_ids_recursive(kuv->root_dir_id(), ids, problems).has_value());
    const StreamId a = id_of(*kuv, "a", true), s = id_of(*kuv, "a/s", false), t = id_of(*kuv, "t", false);
    EXPECT_EQ(ids, (std::vector<StreamId>{0, a, s, t}));
    EXPECT_EQ(problems, std::vector<std::string>{});

    // a cannot be read: still claimed, its entries are not, layer 3 says so.
    kuv->streams().control().fail(StreamOp::Read, 2, KuvError(Kind::Io, "bad block"));
    EXPECT_EQ(kuv->verify().value(),
              (std::vector<std::string>{
                  "L4: failed to read entries from directory stream " + std::to_string(a) + ": I/O error: bad block",
                  "L3: stream " + std::to_string(s) +
                      " exists in stream descriptors but is not claimed by L4 (orphaned stream)"}));
    // A failed close after a good read fails the whole call.
    int closes = 0;
    kuv->streams().control().fail_when(
        StreamOp::CloseStream, [&](const StreamCall&) { return ++closes == 2; }, KuvError(Kind::Io, "close failed"), 1,
        true);
    EXPECT_EQ(show(kuv->verify()), "I/O error: close failed");
    expect_clean(*kuv);
}

TEST(VerifyWalkTest, ADeepChainIsWalkedAndOptimizedOnASmallStack) {
    constexpr int DEPTH = 10000;
    TempDir dir;
    const std::string path = dir.path();
    {
        auto kuv = std::move(TestKuv::create(path, 12, 12, std::nullopt).value());
        std::vector<StreamId> chain;
        for (int i = 0; i < DEPTH; ++i) chain.push_back(kuv->streams().create_stream(false).value());
        put_stream(*kuv, "top", bytes_of("top"));
        const StreamId leaf = kuv->streams().create_stream(false).value();
        write_stream(*kuv, leaf, to_bytes("bottom"));
        for (int i = 0; i + 1 < DEPTH; ++i) write_directory(*kuv, chain[i], {{"d/", chain[i + 1]}});
        write_directory(*kuv, chain.back(), {{"leaf", leaf}});
        write_directory(*kuv, kuv->root_dir_id(), {{"d/", chain[0]}, {"top", id_of(*kuv, "top", false)}});
        run_on_small_stack([&] { expect_clean(*kuv); });
    }
    Result<std::uint64_t> reclaimed = std::unexpected(KuvError(Kind::Io, "not run"));
    run_on_small_stack([&] { reclaimed = TestKuv::optimize(path, std::nullopt); });
    ASSERT_TRUE(reclaimed.has_value()) << show(reclaimed);
    auto kuv = std::move(TestKuv::open_inner(path, OpenMode::Read, std::nullopt).value());
    std::vector<StreamId> ids;
    std::vector<std::string> problems;
    run_on_small_stack([&] {
        ASSERT_TRUE(kuv->collect_stream_ids_recursive(kuv->root_dir_id(), ids, problems).has_value());
        expect_clean(*kuv);
    });
    EXPECT_EQ(ids.size(), std::size_t{DEPTH} + 3);  // root, the chain, its leaf, top
    EXPECT_EQ(problems, std::vector<std::string>{});
    // The copy runs in name order, depth first: the chain before "top".
    EXPECT_EQ(ids[1], 1u);
    EXPECT_EQ(ids.back(), static_cast<StreamId>(DEPTH + 2));
}

}  // namespace
}  // namespace vadoze::testing_support
