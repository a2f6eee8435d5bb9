// verify of whole containers with crafted damage: directory streams written
// raw through layer 3 (shared and repeated ids, free slots, short streams,
// cycles, a huge recorded length), pyramids that break what their
// descriptors state, and a 10000-deep chain walked and optimized on a thread
// with a 256 KiB stack.
#include <gtest/gtest.h>

#include <functional>

#include "kuv/tests/path_test_support.h"
#include "streams_from_blocks/pyramid_impl.h"

namespace vadoze::testing_support {
namespace {

// The report line for a stream id reached by more than one entry. It appears once per extra entry,
// so three entries naming one stream give two lines.
std::string repeated(StreamId id) { return "L4: stream ID " + std::to_string(id) + " appears in multiple directory entries"; }

// Prefix of a name-table mismatch in directory stream `dir`; `found` is the specific finding.
std::string table_fault(StreamId dir, const std::string& found) {
    return "L4: name table of directory stream " + std::to_string(dir) + " does not match its entries: " + found;
}

// Layer 3's line for a stream that has a descriptor but that the layer-4 walk never claimed.
std::string orphan(StreamId id) {
    return "L3: stream " + std::to_string(id) + " exists in stream descriptors but is not claimed by L4 (orphaned stream)";
}

// The directory stream of `entries` with its name table changed by `edit`.
Bytes with_table(const std::vector<StreamEntry>& entries, const std::function<void(std::vector<NameSlot>&)>& edit) {
    // The stream starts well formed, so only `edit` makes the table disagree with the entries.
    Bytes data = build_directory_stream(entries);
    // The byte length of the entry region: the table is 8 bytes per entry and the footer 4 bytes.
    // With two entries in a 100-byte stream, entries_len = 100 - 4 - 16 = 80.
    const std::uint32_t entries_len = static_cast<std::uint32_t>(data.size() - 4 - 8 * entries.size());
    std::vector<NameSlot> slots =
        parse_name_table_slots(std::span(data).subspan(entries_len), static_cast<std::uint32_t>(entries.size()));
    edit(slots);
    // Keeps the entries as built and drops the old table and footer, which are rebuilt from the
    // edited slots.
    data.resize(entries_len);
    const Bytes tail = serialize_table_and_footer(slots, entries_len);
    data.insert(data.end(), tail.begin(), tail.end());
    return data;
}

struct DamageCase {
    // Used in failure messages to name the case.
    std::string label;
    // Damages the container and returns the report verify must give.
    std::function<std::vector<std::string>(TestKuv&)> build;
    // Verify the container opened again: for damage to what the open object
    // keeps in memory (the layer-3 header).
    bool reopen = false;
};

// Each case on a fresh container (512-byte blocks and 4 KiB chunks unless
// given): verify gives exactly the report its build returns.
void expect_reports(const std::vector<DamageCase>& cases, std::uint8_t shift = 9, std::uint8_t cshift = 12) {
    // Each case gets its own directory and container, so damage from one case never reaches the
    // next.
    for (const auto& c : cases) {
        TempDir dir;
        // Password nullopt: an unencrypted container.
        auto kuv = std::move(TestKuv::create(dir.path(), shift, cshift, std::nullopt).value());
        // build runs on the open container before any reopen, so its expected text may use values
        // read from it, such as container_size.
        const std::vector<std::string> expected = c.build(*kuv);
        if (c.reopen) {
            // The old object is dropped before the reopen, so the new one reads the layer-3 header
            // from disk rather than keeping the damaged in-memory copy.
            kuv.reset();
            kuv = std::move(TestKuv::open_inner(dir.path(), OpenMode::Write, std::nullopt).value());
        }
        auto report = kuv->verify();
        // ASSERT: verify must itself succeed and return the problems as a list, not as an error.
        ASSERT_TRUE(report.has_value()) << c.label << ": " << show(report);
        // Order matters: the report must match the expected lines in the order verify finds them.
        EXPECT_EQ(*report, expected) << c.label;
    }
}

TEST(VerifyWalkTest, ReportsCraftedDamage) {
    const std::vector<DamageCase> cases = {
        {"a new container", [](TestKuv&) { return std::vector<std::string>{}; }},
        {"two entries name one stream, and an orphan",
         [](TestKuv& k) {
             // Creating through streams() adds a descriptor but no directory entry, which is how
             // the second stream becomes an orphan.
             const StreamId s = k.streams().create_stream(false).value();
             const StreamId orphan = k.streams().create_stream(false).value();
             // write_directory replaces the root's entries, so only "a" and "b" claim anything.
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
             // Seven streams are made and all deleted, leaving id 7 a free descriptor slot. The
             // EXPECT pins that the seventh id is 7.
             for (int i = 0; i < 7; ++i) made.push_back(k.streams().create_stream(false).value());
             EXPECT_EQ(made.back(), 7u);
             for (StreamId id : made) EXPECT_TRUE(k.streams().delete_stream(id).has_value());
             // The trailing slash makes the walk try to open 7 as a directory. Layer 3 then also
             // reports the claimed id as missing.
             write_directory(k, k.root_dir_id(), {{"x/", 7}});
             return std::vector<std::string>{
                 "L4: failed to open directory stream 7 for verification: not found: stream 7",
                 "L3: stream 7 claimed by L4 but not found in stream descriptors"};
         }},
        {"a directory stream of 2 bytes, the walk goes on",
         [](TestKuv& k) {
             const StreamId d = k.streams().create_stream(false).value();
             // Two bytes are too few for the footer, so d's entries can't be read; e is still
             // walked and reports nothing.
             write_raw(k, d, to_bytes("ab"));
             const StreamId e = new_directory(k, {});
             write_directory(k, k.root_dir_id(), {{"d/", d}, {"e/", e}});
             return std::vector<std::string>{"L4: failed to read entries from directory stream " + std::to_string(d) +
                                             ": I/O error: directory stream too short for footer"};
         }},
        {"an entry leads back to the root",
         [](TestKuv& k) {
             // The walk reports the entry back to 0 as a repeat instead of entering the root
             // again, so it ends.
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
             // kept, inside alpha/, is claimed only if the walk enters alpha/ despite the bad
             // table.
             const StreamId kept = k.streams().create_stream(false).value();
             const StreamId alpha = new_directory(k, {{"kept", kept}});
             const StreamId beta = k.streams().create_stream(false).value();
             const std::vector<StreamEntry> root = {{"alpha/", alpha}, {"beta", beta}};
             std::vector<NameSlot> good;
             // The callback copies the slots before swapping, so `good` keeps the sound table for
             // the expected text.
             write_raw(k, k.root_dir_id(), with_table(root, [&](std::vector<NameSlot>& s) {
                           good = s;
                           std::swap(s[0].entry_offset, s[1].entry_offset);
                       }));
             // The lookups through the table now miss both names.
             EXPECT_EQ(show(k.list("alpha")), "not found: parent directory does not exist");
             // Which entry slot 0 pointed at depends on the table's slot order. After the swap,
             // slot 0 points at the other entry, whose name is hashed in the report.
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
             // d's only slot gets a hash one above its name's hash.
             write_raw(k, d, with_table({{"s", s}}, [](std::vector<NameSlot>& slots) { slots[0].hash += 1; }));
             const StreamId e = k.streams().create_stream(false).value();
             // e's table loses its last slot, giving one slot for two entries. u names s a second
             // time, so s is also repeated.
             write_raw(k, e, with_table({{"t", t}, {"u", s}}, [](std::vector<NameSlot>& slots) { slots.pop_back(); }));
             write_directory(k, k.root_dir_id(), {{"d/", d}, {"e/", e}});
             // Expected order: d's table fault, then e's table fault, then the repeat of s.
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
             // The last 4 bytes hold the entry count; zeroing it leaves the slots and entries in
             // place.
             store_u32(root.data() + root.size() - 4, 0);
             write_raw(k, k.root_dir_id(), root);
             // Listing follows the footer, so the root looks empty.
             EXPECT_EQ(k.list("").value(), std::vector<DirEntry>{});
             // With the footer count at 0, the expected slot count is the bytes before the 4-byte
             // footer divided by 8.
             const std::size_t slots = (root.size() - 4) / 8;
             // Since no entries are read, neither a (a directory) nor b is claimed, and both are
             // orphans.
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
             // None of these is reported: blanks, leading dots, "...", UTF-8 and an inner NUL are
             // all accepted. "x" does not share a leaf with "x y/" or "xx/".
             for (const std::string& name : std::vector<std::string>{"a b", ".hidden", "...", "\xC3\xA9t\xC3\xA9", std::string("n\0l", 3), "x", "x y/", "xx/"}) {
                 root.push_back({name, name.ends_with('/') ? new_directory(k, {}) : k.streams().create_stream(false).value()});
             }
             write_directory(k, k.root_dir_id(), root);
             return std::vector<std::string>{};
         }},
        {"abd renamed to abc in the file, the table rebuilt to match",
         [](TestKuv& k) {
             // Creates streams through paths, so the root's entries come from the normal write
             // path.
             for (const char* name : {"abc", "abd", "zz"}) put_stream(k, name, bytes_of(name));
             std::vector<StreamEntry> root = parse_entries(read_stream(k, k.root_dir_id())).value();
             EXPECT_EQ(root[1].name, "abd");
             root[1].name = "abc";
             // build_directory_stream rebuilds the table from the renamed entries, so there is no
             // table fault and only the same-leaf fault remains.
             write_raw(k, k.root_dir_id(), build_directory_stream(root));
             // Both names open the first stream: the second is out of reach.
             const std::uint64_t h = k.open_stream("abc", OpenMode::Read).value();
             EXPECT_EQ(read_all(k, h), to_bytes("abc"));
             EXPECT_TRUE(k.close_stream(h).has_value());
             // The first entry keeps the name; the second is the one reported.
             return std::vector<std::string>{same_leaf(0, "abc", root[1].stream_id, "abc", root[0].stream_id)};
         }},
        {"a stream a/d, and l/te/ in place of the directory late/",
         [](TestKuv& k) {
             const StreamId s = k.streams().create_stream(false).value();
             const StreamId inner = k.streams().create_stream(false).value();
             const StreamId late = new_directory(k, {{"inner", inner}});
             // A '/' inside a name makes the entry unreachable. Only a single trailing '/' marks a
             // directory.
             write_directory(k, k.root_dir_id(), {{"a/d", s}, {"l/te/", late}});
             // Path lookup splits at the slash and finds no "a" directory.
             EXPECT_EQ(show(k.open_stream("a/d", OpenMode::Read)), "not found: parent directory does not exist");
             EXPECT_EQ(show(k.list("l/te")), "not found: parent directory does not exist");
             return std::vector<std::string>{invalid_name(0, "a/d", s), invalid_name(0, "l/te/", late)};
         }},
        {". .. and the empty name, as streams and as directories",
         [](TestKuv& k) {
             std::vector<StreamEntry> root;
             std::vector<std::string> expected;
             for (const std::string& name : std::vector<std::string>{".", "..", "", "./", "../", "/", "ok"}) {
                 // The names ending in '/' get real directories, so only the name is at fault, not
                 // what the entry points at.
                 const StreamId id = name.ends_with('/') ? new_directory(k, {}) : k.streams().create_stream(false).value();
                 root.push_back({name, id});
                 // Every name here except "ok" is expected to be invalid.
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
             // Whichever of the pair comes first keeps the name, so x/ is reported after x, and y
             // after y/.
             write_directory(k, k.root_dir_id(), {{"x", x}, {"x/", xd}, {"y/", yd}, {"y", y}});
             return std::vector<std::string>{same_leaf(0, "x/", xd, "x", x), same_leaf(0, "y", y, "y/", yd)};
         }},
        {"a second dir/ entry names a stream",
         [](TestKuv& k) {
             const StreamId kept = k.streams().create_stream(false).value();
             const StreamId d = new_directory(k, {{"kept", kept}});
             const StreamId s = k.streams().create_stream(false).value();
             // d is still walked, so kept is claimed and no orphan is reported.
             write_directory(k, k.root_dir_id(), {{"dir/", d}, {"dir/", s}});
             return std::vector<std::string>{same_leaf(0, "dir/", s, "dir/", d)};
         }},
        {"two entries .. are two invalid names, not a repeated leaf",
         [](TestKuv& k) {
             const StreamId a = k.streams().create_stream(false).value();
             const StreamId b = k.streams().create_stream(false).value();
             // Invalid names aren't compared for repeated leaves, so there are two invalid_name
             // lines and no same_leaf line.
             write_directory(k, k.root_dir_id(), {{"..", a}, {"..", b}});
             return std::vector<std::string>{invalid_name(0, "..", a), invalid_name(0, "..", b)};
         }},
        {"faults in two subdirectories, in walk order, after a table fault of the first",
         [](TestKuv& k) {
             const StreamId s = k.streams().create_stream(false).value();
             const StreamId t = k.streams().create_stream(false).value();
             const StreamId u = k.streams().create_stream(false).value();
             const StreamId d = k.streams().create_stream(false).value();
             // d breaks both its table (hash + 1) and the name rule; the table fault comes before
             // d's name fault.
             write_raw(k, d, with_table({{"..", s}}, [](std::vector<NameSlot>& slots) { slots[0].hash += 1; }));
             // e's table is sound; only the q / q/ leaf clash is reported.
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

// ---- Pyramids crafted below layer 3 ----------------------------------------------
// Descriptors rewritten in the descriptor table through the block layer under
// the open object, as another program would; index slots read the same way.

const auto& blocks_of(TestKuv& k) { return k.streams().inner().blocks(); }
// With shift 12 this gives 4096.
std::uint64_t block_size_of(TestKuv& k) { return std::uint64_t{1} << k.streams().inner().block_size_shift(); }

StreamDescriptor stored_descriptor(TestKuv& k, StreamId id) {
    // The raw bytes of one descriptor.
    DescriptorBytes bytes;
    // Reads the descriptor straight from the Streams stream with pyramid_read, uncached, bypassing
    // layer 3's view.
    const auto got = pyramid_read(blocks_of(k), k.streams().inner().streams_descriptor(), descriptor_offset(id),
                                  std::span<std::byte>(bytes), block_size_of(k), BlockCacheKind::Uncached);
    // The whole descriptor must be read before it is decoded.
    EXPECT_EQ(got.value(), DESCRIPTOR_SIZE);
    return decode_descriptor(bytes);
}

void store_descriptor(TestKuv& k, StreamId id, const StreamDescriptor& d) {
    // A copy of the table's descriptor; pyramid_write may update it.
    StreamDescriptor table = k.streams().inner().streams_descriptor();
    const auto bytes = encode_descriptor(d);
    EXPECT_TRUE(pyramid_write(blocks_of(k), table, descriptor_offset(id), std::span<const std::byte>(bytes),
                              block_size_of(k), BlockCacheKind::Uncached)
                    .has_value());
    // A growth of the table would leave the open object's in-memory descriptor stale, so the write
    // must leave it unchanged.
    EXPECT_EQ(table, k.streams().inner().streams_descriptor());  // the table did not grow
}

BlockNum slot_of(TestKuv& k, BlockNum block, std::uint64_t slot) {
    std::array<std::byte, 4> b;
    // Index slots are 4 bytes each, so slot n starts at byte 4 * n of the block.
    EXPECT_TRUE(blocks_of(k).read_block(block, 4 * slot, std::span<std::byte>(b), BlockCacheKind::Uncached).has_value());
    return load_u32(b.data());
}

// A stream at `path` holding `data`, then reserved to `reserve` bytes (none
// for 0).
StreamId made_stream(TestKuv& k, std::string_view path, const Bytes& data, std::uint64_t reserve, bool compressed) {
    const std::uint64_t h = k.create_stream(path, compressed).value();
    // Skips the write for empty data, so an empty stream has no write call.
    if (!data.empty()) {
        EXPECT_EQ(k.write(h, data).value(), data.size());
    }
    if (reserve != 0) {
        EXPECT_TRUE(k.reserve(h, reserve).has_value());
    }
    EXPECT_TRUE(k.close_stream(h).has_value());
    // Looks up the id through the path, after the close.
    return id_of(k, path, false);
}

// Reads the whole stream at `path`: the count, or the read's error.
Result<std::uint64_t> read_whole(TestKuv& k, std::string_view path) {
    // An open failure is returned as the result without reading.
    KUV_TRY(std::uint64_t h, k.open_stream(path, OpenMode::Read));
    // The buffer is sized from stream_length, so the read asks for the whole stream.
    Bytes buf(k.stream_length(h).value());
    // The read's error is kept, and the close is still attempted.
    auto got = k.read(h, buf);
    EXPECT_TRUE(k.close_stream(h).has_value());
    return got;
}

std::string no_leaf(const std::string& stream, std::uint64_t missing, std::uint64_t units, std::uint64_t unit,
                    BlockNum block, std::uint64_t slot) {
    // The expected line for units with no leaf: the count missing, the unit count, and the first
    // gap's unit, block and slot.
    return format("L3: stream {}: {} of {} units have no leaf (first: unit {}, block {} slot {} is SENTINEL)", stream,
                  missing, units, unit, block, slot);
}

std::string beyond(const std::string& stream, std::uint64_t slots, std::uint64_t units, BlockNum block,
                   std::uint64_t slot) {
    // The expected line for slots past the unit count that are not SENTINEL, with the first one's
    // block and slot.
    return format("L3: stream {}: {} slots beyond its {} units are not SENTINEL (first: block {} slot {})", stream,
                  slots, units, block, slot);
}

// Pyramids whose shape breaks what their descriptors state: every unit below
// the unit count has a leaf, every other slot is SENTINEL, and reserved is a
// whole number of units not below size. Each breach is one problem naming
// the stream, for plain streams, compressed ones (in chunks) and the Streams
// stream; containers of every sound shape stay clean. 4 KiB blocks (fanout
// 1024), 32 KiB chunks.
TEST(VerifyWalkTest, ReportsPyramidsThatBreakTheirInvariants) {
    // Matches expect_reports(cases, 12, 15) below: shift 12 gives 4096-byte blocks, shift 15 gives
    // 32768-byte chunks.
    constexpr std::uint64_t B = 4096, C = 32768;
    const std::vector<DamageCase> cases = {
        {"a unit without a leaf: 8192 bytes, size and reserved raised to 12288",
         [](TestKuv& k) {
             const StreamId s = made_stream(k, "s", pattern_bytes(2 * B, 1), 0, false);
             StreamDescriptor d = stored_descriptor(k, s);
             // Two units have leaves; size and reserved now claim three, so unit 2 has none.
             d.size = d.reserved = 3 * B;
             store_descriptor(k, s, d);
             EXPECT_EQ(slot_of(k, d.top_block, 2), SENTINEL);
             // An ordinary read hits the gap too.
             EXPECT_EQ(show(read_whole(k, "s")), "I/O error: scan_run_from_buffer: sentinel at slot 2");
             // 1 of 3 units is missing, first at unit 2, top block slot 2.
             return std::vector<std::string>{no_leaf(std::to_string(s), 1, 3, 2, d.top_block, 2)};
         }},
        {"the Streams stream's reserved raised by one block over an empty slot",
         [](TestKuv& k) {
             StreamDescriptor table = k.streams().inner().streams_descriptor();
             // 4099 bytes need two 4096-byte units.
             EXPECT_EQ(table.size, 4099u);  // two units
             EXPECT_EQ(slot_of(k, table.top_block, 2), SENTINEL);
             // Three units claimed, with slot 2 still SENTINEL.
             table.reserved += B;
             // persist_l3_header writes the header. The case reopens because the open object keeps
             // its own copy.
             EXPECT_TRUE(k.streams().inner().persist_l3_header(table).has_value());
             return std::vector<std::string>{no_leaf("Streams-stream", 1, 3, 2, table.top_block, 2)};
         },
         true},
        {"a slot past the unit count: reserved lowered below the leaves",
         [](TestKuv& k) {
             // Reserving 3 units gives slot 2 a leaf, which lowering reserved to 2 units then puts
             // past the count.
             const StreamId s = made_stream(k, "s", pattern_bytes(2 * B, 2), 3 * B, false);
             StreamDescriptor d = stored_descriptor(k, s);
             EXPECT_EQ(d.reserved, 3 * B);
             d.reserved = 2 * B;
             store_descriptor(k, s, d);
             return std::vector<std::string>{beyond(std::to_string(s), 1, 2, d.top_block, 2)};
         }},
        {"reserved below size",
         [](TestKuv& k) {
             const StreamId s = made_stream(k, "s", pattern_bytes(2 * B, 3), 0, false);
             StreamDescriptor d = stored_descriptor(k, s);
             // Size stays 8192, so reserved 4096 falls below it.
             d.reserved = B;
             store_descriptor(k, s, d);
             return std::vector<std::string>{
                 format("L3: stream {}: reserved (4096) < size (8192) \u2014 invariant violation", s)};
         }},
        {"reserved not a whole number of units",
         [](TestKuv& k) {
             const StreamId s = made_stream(k, "s", pattern_bytes(2 * B, 4), 0, false);
             StreamDescriptor d = stored_descriptor(k, s);
             // Size is kept below reserved, so only the whole-unit rule breaks: 8100 is not a
             // multiple of 4096.
             d.size = 8000;
             d.reserved = 8100;
             store_descriptor(k, s, d);
             return std::vector<std::string>{format(
                 "L3: stream {}: reserved (8100) is not a whole number of 4096-byte units \u2014 invariant violation",
                 s)};
         }},
        {"the Streams stream's reserved below its size",
         [](TestKuv& k) {
             StreamDescriptor table = k.streams().inner().streams_descriptor();
             // Reserved 4096 falls below the table's 4099 bytes.
             table.reserved = B;
             EXPECT_TRUE(k.streams().inner().persist_l3_header(table).has_value());
             return std::vector<std::string>{
                 "L3: stream Streams-stream: reserved (4096) < size (4099) \u2014 invariant violation"};
         },
         true},
        {"a compressed stream: a chunk without a redirector",
         [](TestKuv& k) {
             // For compressed streams the units are chunks, so two chunks raised to three leave
             // slot 2 without a redirector.
             const StreamId c = made_stream(k, "c", pattern_bytes(2 * C, 5), 0, true);
             StreamDescriptor d = stored_descriptor(k, c);
             EXPECT_EQ(d.reserved, 2 * C);
             d.size = d.reserved = 3 * C;
             store_descriptor(k, c, d);
             return std::vector<std::string>{no_leaf(std::to_string(c), 1, 3, 2, d.top_block, 2)};
         }},
        {"a compressed stream: a redirector past its chunks",
         [](TestKuv& k) {
             // A redirector for a third chunk is reserved, then reserved is lowered to two chunks.
             const StreamId c = made_stream(k, "c", pattern_bytes(2 * C, 6), 3 * C, true);
             StreamDescriptor d = stored_descriptor(k, c);
             d.reserved = 2 * C;
             store_descriptor(k, c, d);
             return std::vector<std::string>{beyond(std::to_string(c), 1, 2, d.top_block, 2)};
         }},
        {"a compressed stream: reserved whole in blocks, not in chunks",
         [](TestKuv& k) {
             // 61000 bytes take two chunks. 15 blocks = 61440 is at least the size and whole in
             // blocks, but not a multiple of 32768.
             const StreamId c = made_stream(k, "c", pattern_bytes(61000, 7), 0, true);
             StreamDescriptor d = stored_descriptor(k, c);
             d.reserved = 15 * B;
             store_descriptor(k, c, d);
             return std::vector<std::string>{format(
                 "L3: stream {}: reserved (61440) is not a whole number of 32768-byte units \u2014 invariant violation",
                 c)};
         }},
        {"depth 2: units without leaves below a leaf index block and below the root",
         [](TestKuv& k) {
             // 1025 units need depth 2: root slot 0 covers units 0 to 1023, and root slot 1 points
             // at x1, whose only leaf is unit 1024.
             const StreamId s = made_stream(k, "s", {}, 1025 * B, false);
             // A container of more blocks than the raised count has units.
             made_stream(k, "filler", {}, 1100 * B, false);
             StreamDescriptor d = stored_descriptor(k, s);
             const BlockNum x1 = slot_of(k, d.top_block, 1);
             d.reserved = 2100 * B;  // x1 covers units 1024 to 2047 and has one leaf; root slot 2 is empty
             store_descriptor(k, s, d);
             // Units 1025 to 2047 under x1 (1023) and 2048 to 2099 under the empty root slot 2
             // (52) are missing. The first gap is unit 1025 at x1 slot 1.
             return std::vector<std::string>{no_leaf(std::to_string(s), 1023 + 52, 2100, 1025, x1, 1)};
         }},
        {"depth 2: leaves and a leaf index block past the unit count",
         [](TestKuv& k) {
             // 2049 units fill x1 (units 1024 to 2047) and give root slot 2 an index block for
             // unit 2048.
             const StreamId s = made_stream(k, "s", {}, 2049 * B, false);
             StreamDescriptor d = stored_descriptor(k, s);
             const BlockNum x1 = slot_of(k, d.top_block, 1);
             d.reserved = 1025 * B;  // x1's slots 1 to 1023 and root slot 2, each the highest on its path
             store_descriptor(k, s, d);
             // The 1023 x1 slots plus root slot 2 make 1024 slots. Root slot 2 counts once, not
             // with the slots beneath it.
             return std::vector<std::string>{beyond(std::to_string(s), 1023 + 1, 1025, x1, 1)};
         }},
        {"sound streams of every shape",
         [](TestKuv& k) {
             // Covers both kinds: empty, partial, one whole unit, several units, reserved past
             // size, reserved only, and depth 2.
             made_stream(k, "empty", {}, 0, false);
             made_stream(k, "one", pattern_bytes(100, 10), 0, false);
             made_stream(k, "unit", pattern_bytes(B, 11), 0, false);
             made_stream(k, "three", pattern_bytes(3 * B - 10, 12), 0, false);
             made_stream(k, "reserved", pattern_bytes(10, 13), 3 * B + 1, false);
             made_stream(k, "reserved-only", {}, 5000, false);
             made_stream(k, "deep", pattern_bytes(5000, 14), 1025 * B, false);
             made_stream(k, "c-empty", {}, 0, true);
             made_stream(k, "c-one", pattern_bytes(100, 15), 0, true);
             made_stream(k, "c-many", pattern_bytes(3 * C + 17, 16), 0, true);
             made_stream(k, "c-reserved", pattern_bytes(10, 17), 3 * C, true);
             made_stream(k, "c-deep", pattern_bytes(10, 18), 1025 * C, true);
             // Truncations: lowering the depth, to one unit, to 0 and grown
             // again, then reserved anew.
             for (const bool compressed : {false, true}) {
                 const std::uint64_t unit = compressed ? C : B;
                 const std::string tag = compressed ? "c-" : "p-";
                 const std::uint64_t h = k.create_stream(tag + "cut", compressed).value();
                 EXPECT_TRUE(k.reserve(h, 1030 * unit).has_value());
                 // Writing after a reserve of 1030 units gives depth 2. The truncate then cuts to
                 // three units' worth, below an index level.
                 EXPECT_TRUE(k.write(h, pattern_bytes(3 * unit, 19)).has_value());
                 EXPECT_TRUE(k.truncate(h, 2 * unit + 5).has_value());
                 EXPECT_TRUE(k.close_stream(h).has_value());
                 const std::uint64_t g = k.create_stream(tag + "regrown", compressed).value();
                 EXPECT_TRUE(k.write(g, pattern_bytes(3 * unit, 20)).has_value());
                 // Cut to one unit, grown by a write, cut to 0, then reserved just over one unit:
                 // each step must leave the shape sound.
                 EXPECT_TRUE(k.truncate(g, 10).has_value());
                 EXPECT_TRUE(k.write(g, pattern_bytes(2 * unit, 21)).has_value());
                 EXPECT_TRUE(k.truncate(g, 0).has_value());
                 EXPECT_TRUE(k.reserve(g, unit + 1).has_value());
                 EXPECT_TRUE(k.close_stream(g).has_value());
             }
             // Enough streams to extend the descriptor table to a third unit.
             EXPECT_TRUE(k.mkdir("many").has_value());
             for (int i = 0; i < 200; ++i) put_stream(k, "many/" + std::to_string(i), {});
             // 200 streams' descriptors push the Streams stream into a third unit.
             EXPECT_EQ(data_blocks_needed(k.streams().inner().streams_descriptor().size, B), 3u);
             return std::vector<std::string>{};
         }},
    };
    // 4 KiB blocks and 32 KiB chunks, as the B and C figures above assume.
    expect_reports(cases, 12, 15);
}

TEST(VerifyWalkTest, ClaimsADirectoryItCannotReadAndFailsOnlyWhenACloseFails) {
    TempDir dir;
    auto kuv = std::move(TestKuv::create(dir.path(), 9, 12, std::nullopt).value());
    ASSERT_TRUE(kuv->mkdir("a").has_value());
    put_stream(*kuv, "a/s", bytes_of("s"));
    put_stream(*kuv, "t", bytes_of("t"));
    std::vector<StreamId> ids;
    std::vector<std::string> problems;
    // Collects the walk's ids in order, with root 0 first.
    ASSERT_TRUE(kuv->collect_stream_ids_recursive(kuv->root_dir_id(), ids, problems).has_value());
    const StreamId a = id_of(*kuv, "a", true), s = id_of(*kuv, "a/s", false), t = id_of(*kuv, "t", false);
    EXPECT_EQ(ids, (std::vector<StreamId>{0, a, s, t}));
    EXPECT_EQ(problems, std::vector<std::string>{});

    // a cannot be read: still claimed, its entries are not, layer 3 says so.
    kuv->streams().control().fail(StreamOp::Read, 2, KuvError(Kind::Io, "bad block"));
    // a is still claimed, so it is not orphaned; its entry s is never reached, so s is.
    EXPECT_EQ(kuv->verify().value(),
              (std::vector<std::string>{
                  "L4: failed to read entries from directory stream " + std::to_string(a) + ": I/O error: bad block",
                  "L3: stream " + std::to_string(s) +
                      " exists in stream descriptors but is not claimed by L4 (orphaned stream)"}));
    // A failed close after a good read fails the whole call.
    int closes = 0;
    // after_inner: the second close after arming really runs, and then its result is replaced by
    // the error. times = 1 spends the action.
    kuv->streams().control().fail_when(
        StreamOp::CloseStream, [&](const StreamCall&) { return ++closes == 2; }, KuvError(Kind::Io, "close failed"), 1,
        true);
    // The close failure ends verify with the error instead of a report.
    EXPECT_EQ(show(kuv->verify()), "I/O error: close failed");
    // Runs with both actions spent, so the probe no longer interferes.
    expect_clean(*kuv);
}

TEST(VerifyWalkTest, ADeepChainIsWalkedAndOptimizedOnASmallStack) {
    constexpr int DEPTH = 10000;
    TempDir dir;
    const std::string path = dir.path();
    {
        auto kuv = std::move(TestKuv::create(path, 12, 12, std::nullopt).value());
        std::vector<StreamId> chain;
        // Ids are taken before any directory is written, so the chain's ids are known when the
        // links are built.
        for (int i = 0; i < DEPTH; ++i) chain.push_back(kuv->streams().create_stream(false).value());
        put_stream(*kuv, "top", bytes_of("top"));
        const StreamId leaf = kuv->streams().create_stream(false).value();
        write_stream(*kuv, leaf, to_bytes("bottom"));
        // Each link holds one entry, "d/", naming the next, so the chain is DEPTH directories
        // deep.
        for (int i = 0; i + 1 < DEPTH; ++i) write_directory(*kuv, chain[i], {{"d/", chain[i + 1]}});
        write_directory(*kuv, chain.back(), {{"leaf", leaf}});
        // The root names the chain first and "top" second.
        write_directory(*kuv, kuv->root_dir_id(), {{"d/", chain[0]}, {"top", id_of(*kuv, "top", false)}});
        // The walk of the full chain must finish within the small stack.
        run_on_small_stack([&] { expect_clean(*kuv); });
    }
    // Starts as an error so the ASSERT fails if the lambda never assigns it.
    Result<std::uint64_t> reclaimed = std::unexpected(KuvError(Kind::Io, "not run"));
    // Runs on the path after the scope above has closed the first container.
    run_on_small_stack([&] { reclaimed = TestKuv::optimize(path, std::nullopt); });
    ASSERT_TRUE(reclaimed.has_value()) << show(reclaimed);
    auto kuv = std::move(TestKuv::open_inner(path, OpenMode::Read, std::nullopt).value());
    std::vector<StreamId> ids;
    std::vector<std::string> problems;
    run_on_small_stack([&] {
        // After optimize, the chain must still walk within the small stack.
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
