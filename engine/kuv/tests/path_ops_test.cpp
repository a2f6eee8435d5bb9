// The path operations over the production stream layer behind the probe:
// the order and texts of their checks, list order, the rollbacks and
// put-backs when an edit or a deletion fails, and what a refusal leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "kuv/tests/path_test_support.h"

namespace vadoze::testing_support {
namespace {

class PathOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from a fresh container with 512-byte blocks and 4096-byte compressed
        // blocks.
        auto made = TestKuv::create(path(), 9, 12, std::nullopt);
        ASSERT_TRUE(made.has_value()) << show(made);
        kuv_ = std::move(*made);
    }
    std::string path() const { return dir_.path(); }
    TestKuv& kuv() { return *kuv_; }
    // The probe control belongs to this container's stream layer. Counts, hooks and failures set
    // through it apply only to kuv_'s layer-3 calls.
    StreamProbeControl& probe() { return kuv_->streams().control(); }

    // d/, d/e/, full/ (holding the stream x), and the streams s and d/t.
    void build_tree() {
        ASSERT_TRUE(kuv().mkdir("d").has_value());
        ASSERT_TRUE(kuv().mkdir("d/e").has_value());
        ASSERT_TRUE(kuv().mkdir("full").has_value());
        put_stream(kuv(), "s", bytes_of("sss"));
        put_stream(kuv(), "d/t", bytes_of("ttt"));
        put_stream(kuv(), "full/x", bytes_of("xxx"));
    }

    TempDir dir_;
    std::unique_ptr<TestKuv> kuv_;
};

// One row of the check-order table: run performs an operation and returns its result as text
// through show.
struct Row {
    std::string label;
    std::function<std::string(TestKuv&)> run;
    std::string expected;
};

// At 65535 bytes this leaf is accepted as a stream name. Directory entries carry a trailing '/',
// as in the entries written with write_directory, so the same leaf used as a directory name counts
// 65536 bytes and is refused. Adding one more 'n' makes the stream leaf 65536 bytes.
const std::string LONG_LEAF(65535, 'n');

TEST_F(PathOpsTest, ChecksRunInTheTableOrderWithTheirTexts) {
    build_tree();
    // A missing parent and a parent that is a stream both give this same text.
    const std::string parent = "not found: parent directory does not exist";
    const std::vector<Row> rows = {
        // Root and empty paths.
        {"mkdir root", [](TestKuv& k) { return show(k.mkdir("")); }, "invalid path: cannot create root directory"},
        {"rmdir root", [](TestKuv& k) { return show(k.rmdir("")); }, "invalid path: cannot remove root directory"},
        {"rename_dir from root", [](TestKuv& k) { return show(k.rename_dir("", "x")); },
         "invalid path: cannot rename root directory"},
        {"rename_dir to root", [](TestKuv& k) { return show(k.rename_dir("d", "")); },
         "invalid path: cannot rename root directory"},
        {"create empty", [](TestKuv& k) { return show(k.create_stream("", false)); },
         "invalid path: stream path cannot be empty"},
        {"open empty", [](TestKuv& k) { return show(k.open_stream("", OpenMode::Read)); },
         "invalid path: stream path cannot be empty"},
        {"delete empty", [](TestKuv& k) { return show(k.delete_stream("")); },
         "invalid path: stream path cannot be empty"},
        {"rename_stream from empty", [](TestKuv& k) { return show(k.rename_stream("", "x")); },
         "invalid path: stream path cannot be empty"},
        {"rename_stream to empty", [](TestKuv& k) { return show(k.rename_stream("s", "")); },
         "invalid path: stream path cannot be empty"},
        // Syntax, before any lookup.
        {"leading slash", [](TestKuv& k) { return show(k.mkdir("/a")); },
         "invalid path: path must not start or end with /"},
        {"empty component", [](TestKuv& k) { return show(k.create_stream("nope//b", false)); },
         "invalid path: path contains empty component"},
        {"dot dot", [](TestKuv& k) { return show(k.open_stream("d/../s", OpenMode::Read)); },
         "invalid path: path cannot contain . or .."},
        {"list trailing slash", [](TestKuv& k) { return show(k.list("d/")); },
         "invalid path: path must not start or end with /"},
        {"old syntax before new", [](TestKuv& k) { return show(k.rename_dir("nope/", "a/./b")); },
         "invalid path: path must not start or end with /"},
        {"new syntax before parents", [](TestKuv& k) { return show(k.rename_stream("nope/s", "a/./b")); },
         "invalid path: path cannot contain . or .."},
        // Over-long leaves, refused before anything is made.
        {"mkdir long leaf", [](TestKuv& k) { return show(k.mkdir(LONG_LEAF)); },
         "invalid path: name too long: 65536 bytes (at most 65535)"},
        {"create long leaf", [](TestKuv& k) { return show(k.create_stream("nope/" + LONG_LEAF + "n", false)); },
         "invalid path: name too long: 65536 bytes (at most 65535)"},
        {"rename_dir long new leaf", [](TestKuv& k) { return show(k.rename_dir("nope", LONG_LEAF)); },
         "invalid path: name too long: 65536 bytes (at most 65535)"},
        // Parents.
        {"mkdir missing parent", [](TestKuv& k) { return show(k.mkdir("nope/x")); }, parent},
        {"mkdir parent is a stream", [](TestKuv& k) { return show(k.mkdir("s/x")); }, parent},
        {"create missing parent", [](TestKuv& k) { return show(k.create_stream("d/nope/x", false)); }, parent},
        {"open parent is a stream", [](TestKuv& k) { return show(k.open_stream("s/x", OpenMode::Read)); }, parent},
        {"list missing", [](TestKuv& k) { return show(k.list("nope")); }, parent},
        {"list a stream", [](TestKuv& k) { return show(k.list("d/t")); }, parent},
        {"rename_dir old parent first", [](TestKuv& k) { return show(k.rename_dir("nope/a", "s/b")); }, parent},
        {"rename_dir new parent", [](TestKuv& k) { return show(k.rename_dir("nope", "s/b")); }, parent},
        {"rename_stream new parent", [](TestKuv& k) { return show(k.rename_stream("nope", "s/b")); }, parent},
        // Into itself, after both parents resolved and before anything opens.
        {"rename_dir into itself", [](TestKuv& k) { return show(k.rename_dir("d", "d/e/f")); },
         "invalid path: cannot move directory into itself"},
        {"rename_dir into its child", [](TestKuv& k) { return show(k.rename_dir("d", "d/x")); },
         "invalid path: cannot move directory into itself"},
        {"rename_dir into itself, parent missing", [](TestKuv& k) { return show(k.rename_dir("nope", "nope/x")); },
         parent},
        // The entry itself, with the caller's path.
        {"rmdir missing", [](TestKuv& k) { return show(k.rmdir("d/nope")); }, "not found: d/nope"},
        {"rmdir of a stream", [](TestKuv& k) { return show(k.rmdir("s")); }, "not found: s"},
        {"open a directory", [](TestKuv& k) { return show(k.open_stream("d", OpenMode::Read)); }, "not found: d"},
        {"delete a directory", [](TestKuv& k) { return show(k.delete_stream("d/e")); }, "not found: d/e"},
        {"rename_dir missing", [](TestKuv& k) { return show(k.rename_dir("nope", "d/x")); }, "not found: nope"},
        {"rename_dir of a stream", [](TestKuv& k) { return show(k.rename_dir("s", "x")); }, "not found: s"},
        {"rename_stream missing", [](TestKuv& k) { return show(k.rename_stream("d/nope", "x")); },
         "not found: d/nope"},
        {"rename_stream of a directory", [](TestKuv& k) { return show(k.rename_stream("d", "x")); }, "not found: d"},
        {"mkdir existing", [](TestKuv& k) { return show(k.mkdir("d/e")); }, "already exists: d/e"},
        {"mkdir over a stream", [](TestKuv& k) { return show(k.mkdir("d/t")); }, "already exists: d/t"},
        {"create over a stream", [](TestKuv& k) { return show(k.create_stream("s", false)); }, "already exists: s"},
        {"create over a directory", [](TestKuv& k) { return show(k.create_stream("d", true)); }, "already exists: d"},
        {"rename_dir onto a stream", [](TestKuv& k) { return show(k.rename_dir("d/e", "s")); }, "already exists: s"},
        {"rename_dir onto a directory", [](TestKuv& k) { return show(k.rename_dir("full", "d")); },
         "already exists: d"},
        {"rename_stream onto a directory", [](TestKuv& k) { return show(k.rename_stream("s", "d/e")); },
         "already exists: d/e"},
        {"rename_stream onto a stream", [](TestKuv& k) { return show(k.rename_stream("d/t", "full/x")); },
         "already exists: full/x"},
        {"rmdir not empty", [](TestKuv& k) { return show(k.rmdir("full")); }, "not empty: full"},
        // Renames of a path to itself check and change nothing.
        {"rename_dir to itself", [](TestKuv& k) { return show(k.rename_dir("d/e", "d/e")); }, "ok"},
        {"rename_stream to itself", [](TestKuv& k) { return show(k.rename_stream("d/t", "d/t")); }, "ok"},
        {"rename_stream to itself, missing", [](TestKuv& k) { return show(k.rename_stream("d/u", "d/u")); },
         "not found: d/u"},
    };
    // The state is taken before the rows run, so the checks below can show that every refusal and
    // every self-rename left the tree and the root's raw bytes unchanged.
    const Tree before = snapshot(kuv());
    const Bytes root_before = read_stream(kuv(), kuv().root_dir_id());
    probe().reset_counts();
    for (const auto& row : rows) {
        EXPECT_EQ(row.run(kuv()), row.expected) << row.label;
    }
    // Only the four refused additions made a stream, and deleted it again;
    // nothing else was made, deleted or changed.
    EXPECT_EQ(probe().calls(StreamOp::CreateStream), 4u);
    EXPECT_EQ(probe().calls(StreamOp::DeleteStream), 4u);
    EXPECT_EQ(snapshot(kuv()), before);
    EXPECT_EQ(read_stream(kuv(), kuv().root_dir_id()), root_before);
    expect_clean(kuv());
}

TEST_F(PathOpsTest, AReadObjectRefusesEveryChangeEvenForEmptyPaths) {
    build_tree();
    // Closes the writing object first. The open for reading below needs the container free of it.
    kuv_.reset();
    auto reader = TestKuv::open_inner(path(), OpenMode::Read, std::nullopt);
    ASSERT_TRUE(reader.has_value());
    TestKuv& k = **reader;
    const std::string read_only = "read-only: Kuv file is opened for reading";
    // The read-only check comes before every other check, even the empty-path check, for every
    // change and for opening for writing.
    EXPECT_EQ(show(k.mkdir("")), read_only);
    EXPECT_EQ(show(k.rmdir("")), read_only);
    EXPECT_EQ(show(k.rename_dir("", "")), read_only);
    EXPECT_EQ(show(k.create_stream("", false)), read_only);
    EXPECT_EQ(show(k.delete_stream("")), read_only);
    EXPECT_EQ(show(k.rename_stream("", "")), read_only);
    EXPECT_EQ(show(k.open_stream("", OpenMode::Write)), read_only);
    EXPECT_EQ(show(k.open_stream("s", OpenMode::Write)), read_only);
    // Reading works.
    EXPECT_EQ(show(k.open_stream("", OpenMode::Read)), "invalid path: stream path cannot be empty");
    EXPECT_EQ(k.list("d").value(),
              (std::vector<DirEntry>{{"e", EntryType::Directory}, {"t", EntryType::Stream}}));
    auto h = k.open_stream("d/t", OpenMode::Read);
    ASSERT_TRUE(h.has_value()) << show(h);
    EXPECT_EQ(read_all(k, *h), to_bytes("ttt"));
    EXPECT_TRUE(k.close_stream(*h).has_value());
}

TEST_F(PathOpsTest, OpenStreamsBlockDeletionAndRenamingButNotDirectoryMoves) {
    build_tree();
    auto h = kuv().open_stream("s", OpenMode::Read);
    ASSERT_TRUE(h.has_value());
    // The open-handle check comes before the test of the new name.
    EXPECT_EQ(show(kuv().rename_stream("s", "d")), "lock conflict: cannot rename an open stream");
    // Even a rename to the same name, which succeeds on a closed stream in the table above, is
    // refused while a handle is open.
    EXPECT_EQ(show(kuv().rename_stream("s", "s")), "lock conflict: cannot rename an open stream");
    EXPECT_EQ(show(kuv().delete_stream("s")), "lock conflict: cannot delete an open stream");
    // The read handle also blocks an open for writing. The text names the stream by its id.
    EXPECT_EQ(show(kuv().open_stream("s", OpenMode::Write)), "lock conflict: lock conflict on stream " +
                                                                   std::to_string(id_of(kuv(), "s", false)));
    ASSERT_TRUE(kuv().close_stream(*h).has_value());
    EXPECT_EQ(show(kuv().delete_stream("s")), "ok");
    EXPECT_EQ(show(kuv().open_stream("s", OpenMode::Read)), "not found: s");

    // A directory moves with streams open below it; the handles go on working.
    auto w = kuv().open_stream("d/t", OpenMode::Write);
    auto r = kuv().open_stream("full/x", OpenMode::Read);
    ASSERT_TRUE(w.has_value() && r.has_value());
    // d moves into full while full/x is open, and full itself is then renamed. Neither open handle
    // blocks these moves.
    ASSERT_EQ(show(kuv().rename_dir("d", "full/moved")), "ok");
    ASSERT_EQ(show(kuv().rename_dir("full", "f2")), "ok");
    // Seeking to 3, the end of "ttt", makes the write append, which gives "tttTT".
    ASSERT_TRUE(kuv().seek(*w, 3).has_value());
    EXPECT_EQ(kuv().write(*w, to_bytes("TT")).value(), 2u);
    EXPECT_EQ(read_all(kuv(), *r), to_bytes("xxx"));
    ASSERT_TRUE(kuv().close_stream(*w).has_value());
    ASSERT_TRUE(kuv().close_stream(*r).has_value());
    const Tree tree = snapshot(kuv());
    EXPECT_EQ(tree.at("f2/moved/t").bytes, to_bytes("tttTT"));
    EXPECT_TRUE(tree.contains("f2/moved/e"));
    EXPECT_FALSE(tree.contains("d"));
    expect_clean(kuv());
}

TEST_F(PathOpsTest, CreateStreamGivesAWriteHandleAtZeroAndCompressionIsCheckedFirst) {
    auto h = kuv().create_stream("a", true);
    ASSERT_TRUE(h.has_value());
    // A new stream's handle starts at position 0 with length 0 and keeps the compression flag
    // asked for.
    EXPECT_EQ(kuv().tell(*h).value(), 0u);
    EXPECT_EQ(kuv().stream_length(*h).value(), 0u);
    EXPECT_TRUE(kuv().is_stream_compressed(*h).value());
    // The refused second create neither closes nor damages the handle already open on "a".
    EXPECT_EQ(show(kuv().create_stream("a", false)), "already exists: a");
    // The first handle is still usable.
    EXPECT_EQ(kuv().write(*h, to_bytes("abc")).value(), 3u);
    ASSERT_TRUE(kuv().close_stream(*h).has_value());
    expect_clean(kuv());

    // Without a compressed-block shift, the layer-3 refusal comes before the name test.
    kuv_.reset();
    TempDir other;
    create_uncompressed_container(other.path(), 9);
    auto plain = std::move(TestKuv::open_inner(other.path(), OpenMode::Write, std::nullopt).value());
    put_stream(*plain, "x", bytes_of("1"));
    // "x" already exists, yet the refusal of compression comes first. The name test never runs.
    EXPECT_EQ(show(plain->create_stream("x", true)), "I/O error: compression not configured for this filesystem");
    EXPECT_EQ(show(plain->create_stream("y", true)), "I/O error: compression not configured for this filesystem");
    EXPECT_EQ(show(plain->create_stream("y", false)), "ok");
    ASSERT_TRUE(plain->flush_open_streams().has_value());
    expect_clean(*plain);
}

TEST_F(PathOpsTest, ListSortsByUnsignedBytesShortestPrefixFirst) {
    EXPECT_EQ(kuv().list("").value(), std::vector<DirEntry>{});
    // "\xC3\xA9" is a two-byte UTF-8 name whose first byte, 0xC3, sorts above every ASCII byte
    // when compared as unsigned.
    for (const char* s : {"b", "ab", "B", "z", "\xC3\xA9", "abc"}) put_stream(kuv(), s, {});
    ASSERT_TRUE(kuv().mkdir("a-b").has_value());
    ASSERT_TRUE(kuv().mkdir("a").has_value());
    // The order follows byte values: 'B' (0x42) comes before 'a' (0x61), and '-' (0x2D) puts "a-b"
    // before "ab". Directory "a" sorts before "a-b", so names are compared without a trailing '/'.
    // With the slash, 0x2F would put "a-b/" first.
    EXPECT_EQ(kuv().list("").value(), (std::vector<DirEntry>{{"B", EntryType::Stream},
                                                             {"a", EntryType::Directory},
                                                             {"a-b", EntryType::Directory},
                                                             {"ab", EntryType::Stream},
                                                             {"abc", EntryType::Stream},
                                                             {"b", EntryType::Stream},
                                                             {"z", EntryType::Stream},
                                                             {"\xC3\xA9", EntryType::Stream}}));
    EXPECT_EQ(kuv().list("a-b").value(), std::vector<DirEntry>{});
}

TEST_F(PathOpsTest, RmdirRemovesOnlyEmptyDirectoriesAndForgetsTheirContent) {
    build_tree();
    EXPECT_EQ(show(kuv().rmdir("full")), "not empty: full");
    ASSERT_EQ(show(kuv().delete_stream("full/x")), "ok");
    // The child's cached (empty) content and id go; a later directory that
    // gets the same id is read afresh.
    EXPECT_EQ(kuv().list("full").value(), std::vector<DirEntry>{});
    const StreamId full = id_of(kuv(), "full", true);
    ASSERT_EQ(show(kuv().rmdir("full")), "ok");
    EXPECT_EQ(show(kuv().list("full")), "not found: parent directory does not exist");
    // The root still lists d and s, so rmdir removed only the one entry.
    EXPECT_FALSE(kuv().list("").value() == std::vector<DirEntry>{});
    ASSERT_EQ(show(kuv().mkdir("again")), "ok");
    // The new directory reuses the id that rmdir freed.
    EXPECT_EQ(id_of(kuv(), "again", true), full);
    put_stream(kuv(), "again/inside", bytes_of("i"));
    // The listing shows "inside", so again's content is read afresh rather than taken from full's
    // stale cache.
    EXPECT_EQ(kuv().list("again").value(), (std::vector<DirEntry>{{"inside", EntryType::Stream}}));
    expect_clean(kuv());
}

// ---- Rollbacks -------------------------------------------------------------------

TEST_F(PathOpsTest, AFailedAdditionDeletesTheStreamItMade) {
    build_tree();
    struct Case {
        std::string label;
        std::function<void(StreamProbeControl&)> arm;
        std::function<std::string(TestKuv&)> run;
        std::string expected;
    };
    const KuvError injected(Kind::Io, "injected");
    // The first four cases are refused names. The others fail at a layer-3 call after the stream
    // was made.
    const std::vector<Case> cases = {
        {"mkdir over a directory", [](StreamProbeControl&) {}, [](TestKuv& k) { return show(k.mkdir("d")); },
         "already exists: d"},
        {"mkdir over a stream", [](StreamProbeControl&) {}, [](TestKuv& k) { return show(k.mkdir("s")); },
         "already exists: s"},
        {"create over a stream", [](StreamProbeControl&) {},
         [](TestKuv& k) { return show(k.create_stream("d/t", false)); }, "already exists: d/t"},
        {"create over a directory", [](StreamProbeControl&) {},
         [](TestKuv& k) { return show(k.create_stream("d/e", true)); }, "already exists: d/e"},
        {"mkdir, parent cannot be opened",
         [&](StreamProbeControl& c) { c.fail(StreamOp::OpenStreamBlocking, 1, injected); },
         [](TestKuv& k) { return show(k.mkdir("new")); }, "I/O error: injected"},
        {"create, addition fails", [&](StreamProbeControl& c) { c.fail(StreamOp::Write, 1, injected); },
         [](TestKuv& k) { return show(k.create_stream("d/new", false)); }, "I/O error: injected"},
        {"mkdir, close fails after a failed addition",
         [&](StreamProbeControl& c) {
             // The first write, the addition to the parent, fails, and then the parent's close
             // fails too. The close failure's text is the one reported.
             c.fail(StreamOp::Write, 1, injected);
             c.fail_when(StreamOp::CloseStream, [](const StreamCall&) { return true; },
                         KuvError(Kind::Io, "close failed"), 1, true);
         },
         [](TestKuv& k) { return show(k.mkdir("d/new")); }, "I/O error: close failed"},
    };
    for (const auto& c : cases) {
        // The parents are cached, so the only blocking open is the parent's.
        ASSERT_TRUE(kuv().list("").has_value() && kuv().list("d").has_value());
        std::atomic<std::uint64_t> made{0};
        // Records the id of the stream each addition makes, so the test can check that the id was
        // freed again.
        probe().hook(StreamOp::CreateStream, 1, [&](const StreamCall& call) { made = call.result; },
                     HookPhase::After);
        c.arm(probe());
        EXPECT_EQ(c.run(kuv()), c.expected) << c.label;
        probe().clear();
        // The stream it made went back to the free list: the next one gets its id.
        const StreamId next = kuv().streams().create_stream(false).value();
        EXPECT_EQ(next, made.load()) << c.label;
        // Removes the probe stream again so the next case and the check start from the same state.
        ASSERT_TRUE(kuv().streams().delete_stream(next).has_value());
        expect_clean(kuv());
    }
    // None of the failed additions left a name behind in d.
    EXPECT_EQ(kuv().list("d").value(),
              (std::vector<DirEntry>{{"e", EntryType::Directory}, {"t", EntryType::Stream}}));
}

// Remembers the handle of the latest layer-3 open of stream `id`.
struct HandleOf {
    // For OpenStreamBlocking the call carries the stream id in call.handle and the new handle in
    // call.result. Only opens of id are recorded, and handle keeps the latest one.
    HandleOf(StreamProbeControl& c, StreamId id) {
        c.hook(
            StreamOp::OpenStreamBlocking, 0,
            [this, id](const StreamCall& call) {
                if (call.handle == id) handle = call.result;
            },
            HookPhase::After);
    }
    // Stays UINT64_MAX until an open of the stream is seen, so no write matches before then.
    std::atomic<std::uint64_t> handle{UINT64_MAX};
};

TEST_F(PathOpsTest, AFailedAdditionPutsTheMovedEntryBack) {
    ASSERT_TRUE(kuv().mkdir("a").has_value());
    ASSERT_TRUE(kuv().mkdir("b").has_value());
    ASSERT_TRUE(kuv().mkdir("a/sub").has_value());
    put_stream(kuv(), "a/s", pattern_bytes(3000, 1));
    put_stream(kuv(), "a/sub/inner", pattern_bytes(100, 2));
    put_stream(kuv(), "b/other", pattern_bytes(10, 3));
    const Tree before = snapshot(kuv());
    const KuvError injected(Kind::Io, "injected");
    const StreamId a = id_of(kuv(), "a", true), b = id_of(kuv(), "b", true);

    struct Case {
        std::string label;
        std::function<std::string(TestKuv&)> run;
        StreamId target;  // the directory whose writes fail once the entry is out
    };
    const std::vector<Case> cases = {
        {"rename_stream across parents", [](TestKuv& k) { return show(k.rename_stream("a/s", "b/s")); }, b},
        {"rename_dir across parents", [](TestKuv& k) { return show(k.rename_dir("a/sub", "b/sub")); }, b},
        {"rename_stream in one parent", [](TestKuv& k) { return show(k.rename_stream("a/s", "a/t")); }, a},
        {"rename_dir in one parent", [](TestKuv& k) { return show(k.rename_dir("a/sub", "a/sub2")); }, a},
    };
    for (const auto& c : cases) {
        HandleOf target(probe(), c.target);
        // Across parents the removal edits only a, so every write to b's handle is the addition
        // and removed starts true. In one parent, a receives both edits, so the flag waits for the
        // removal to finish.
        std::atomic<bool> removed{c.target != a};
        // In one parent, the removal's last edit is a truncate: the next write is the addition.
        probe().hook(StreamOp::Truncate, 0, [&](const StreamCall&) { removed = true; }, HookPhase::After);
        // Fails the first write to the target directory's handle once the entry has been taken
        // out. Only the addition meets this failure.
        probe().fail_when(
            StreamOp::Write, [&](const StreamCall& call) { return removed && call.handle == target.handle; },
            injected);
        EXPECT_EQ(c.run(kuv()), "I/O error: injected") << c.label;
        probe().clear();
        // The entry is back where it was, with its content and, for a directory, its subtree.
        EXPECT_EQ(snapshot(kuv()), before) << c.label;
        expect_clean(kuv());
    }
    // Without a failure the same moves go through.
    EXPECT_EQ(show(kuv().rename_stream("a/s", "b/s")), "ok");
    EXPECT_EQ(show(kuv().rename_dir("a/sub", "b/sub")), "ok");
    EXPECT_EQ(snapshot(kuv()).at("b/sub/inner").bytes, pattern_bytes(100, 2));
    expect_clean(kuv());
}

TEST_F(PathOpsTest, AFailedCloseOfTheOldParentStillDeliversTheEntry) {
    ASSERT_TRUE(kuv().mkdir("a").has_value());
    ASSERT_TRUE(kuv().mkdir("b").has_value());
    put_stream(kuv(), "a/s", pattern_bytes(700, 4));
    ASSERT_TRUE(kuv().mkdir("a/dir").has_value());
    const StreamId a = id_of(kuv(), "a", true);
    // One stream and one directory are each moved from a to b.
    for (auto [from, to, is_dir] : {std::tuple{"a/s", "b/s", false}, std::tuple{"a/dir", "b/dir", true}}) {
        // Cached, so the only opens of a are the rename's own.
        ASSERT_TRUE(kuv().list("").has_value() && kuv().list("a").has_value());
        // Recorded afresh each round, because the rename opens a again and gets a new handle.
        HandleOf old_parent(probe(), a);
        // The descriptor is written, then the close reports a failure.
        probe().fail_when(
            StreamOp::CloseStream, [&](const StreamCall& call) { return call.handle == old_parent.handle; },
            KuvError(Kind::Io, "close failed"), 1, true);
        const auto r = is_dir ? kuv().rename_dir(from, to) : kuv().rename_stream(from, to);
        // The close error reaches the caller, even though the move was already written.
        EXPECT_EQ(show(r), "I/O error: close failed");
        probe().clear();
    }
    // Despite the reported errors, both entries have left a and arrived in b.
    EXPECT_EQ(kuv().list("a").value(), std::vector<DirEntry>{});
    EXPECT_EQ(kuv().list("b").value(),
              (std::vector<DirEntry>{{"dir", EntryType::Directory}, {"s", EntryType::Stream}}));
    EXPECT_EQ(snapshot(kuv()).at("b/s").bytes, pattern_bytes(700, 4));
    expect_clean(kuv());
}

TEST_F(PathOpsTest, ARefusedRenameLeavesBothDirectoriesByteIdentical) {
    ASSERT_TRUE(kuv().mkdir("a").has_value());
    ASSERT_TRUE(kuv().mkdir("b").has_value());
    for (const char* p : {"a/s", "a/r", "b/t", "b/u"}) put_stream(kuv(), p, bytes_of(p));
    ASSERT_TRUE(kuv().mkdir("b/d").has_value());
    const StreamId a = id_of(kuv(), "a", true), b = id_of(kuv(), "b", true);
    const Bytes a_before = read_stream(kuv(), a), b_before = read_stream(kuv(), b);
    // Counts from here, so the checks below see only the refused renames.
    probe().reset_counts();
    EXPECT_EQ(show(kuv().rename_stream("a/s", "b/t")), "already exists: b/t");
    EXPECT_EQ(show(kuv().rename_stream("a/s", "b/d")), "already exists: b/d");
    // A clash within one parent is refused the same way as a clash across parents.
    EXPECT_EQ(show(kuv().rename_stream("a/s", "a/r")), "already exists: a/r");
    EXPECT_EQ(show(kuv().rename_dir("b/d", "a/s")), "already exists: a/s");
    EXPECT_EQ(show(kuv().rename_dir("b/d", "b/u")), "already exists: b/u");
    // No writes and no truncates were made, so every clash was found before either directory was
    // edited.
    EXPECT_EQ(probe().calls(StreamOp::Write), 0u);
    EXPECT_EQ(probe().calls(StreamOp::Truncate), 0u);
    EXPECT_EQ(read_stream(kuv(), a), a_before);
    EXPECT_EQ(read_stream(kuv(), b), b_before);
}

// ---- A refused layer-3 deletion puts the entry back -----------------------------

TEST_F(PathOpsTest, RmdirWhileAVerifyWalkReadsTheChildPutsTheDirectoryBack) {
    ASSERT_TRUE(kuv().mkdir("p").has_value());
    ASSERT_TRUE(kuv().mkdir("p/child").has_value());
    const StreamId child = id_of(kuv(), "p/child", true);
    std::promise<void> held, released;
    auto released_future = released.get_future().share();
    // Only the first open of the child is held, so the opens that rmdir and later verifies make
    // pass freely.
    std::atomic<bool> armed{true};
    // The walk's open of the child (for reading) waits, still holding it,
    // until the rmdir below is done.
    probe().hook(
        StreamOp::OpenStreamBlocking, 0,
        [&](const StreamCall& call) {
            // exchange makes the hold happen only once, even if several threads open the child.
            if (call.handle == child && armed.exchange(false)) {
                held.set_value();
                // The 30-second wait keeps a failing test from hanging forever.
                released_future.wait_for(std::chrono::seconds(30));
            }
        },
        HookPhase::After);
    // verify walks the tree and opens p/child for reading. The hook holds that open.
    std::thread walker([&] { (void)kuv().verify(); });
    // Waits until the walk has the child open, so the rmdir below meets it.
    held.get_future().wait();
    // The layer-4 checks pass, but layer 3 refuses to delete the held stream. Its text, "cannot
    // delete open stream" followed by the id, differs from layer 4's "cannot delete an open
    // stream".
    EXPECT_EQ(show(kuv().rmdir("p/child")), "lock conflict: cannot delete open stream " + std::to_string(child));
    released.set_value();
    walker.join();
    probe().clear();
    // After the refusal the directory entry is back in p.
    EXPECT_EQ(kuv().list("p").value(), (std::vector<DirEntry>{{"child", EntryType::Directory}}));
    expect_clean(kuv());
    // With the walk finished, the same rmdir goes through.
    EXPECT_EQ(show(kuv().rmdir("p/child")), "ok");
    expect_clean(kuv());
}

TEST_F(PathOpsTest, DeleteWhileALayer3CloseIsInFlightPutsTheStreamBack) {
    put_stream(kuv(), "s", pattern_bytes(2000, 5));
    auto h = kuv().open_stream("s", OpenMode::Read);
    ASSERT_TRUE(h.has_value());
    std::promise<void> closing, released;
    auto released_future = released.get_future().share();
    // Layer 4 has taken the record out; layer 3 has not closed yet.
    probe().hook(StreamOp::CloseStream, 1, [&](const StreamCall&) {
        closing.set_value();
        released_future.wait_for(std::chrono::seconds(30));
    });
    const StreamId id = id_of(kuv(), "s", false);
    // The close runs on its own thread, because the hook blocks it until released.
    std::thread closer([&] { EXPECT_TRUE(kuv().close_stream(*h).has_value()); });
    closing.get_future().wait();
    // Layer 4 no longer lists a handle for s, so its own check passes. The delete then reaches
    // layer 3, where the stream is still open, and is refused there.
    EXPECT_EQ(show(kuv().delete_stream("s")), "lock conflict: cannot delete open stream " + std::to_string(id));
    released.set_value();
    closer.join();
    // The stream kept its name and its content.
    EXPECT_EQ(snapshot(kuv()).at("s").bytes, pattern_bytes(2000, 5));
    expect_clean(kuv());
    EXPECT_EQ(show(kuv().delete_stream("s")), "ok");
    expect_clean(kuv());
}

TEST_F(PathOpsTest, ALayer3DeleteRefusalIsKnownByItsKindNotItsWording) {
    // The refusal to delete a held stream changes nothing in layer 3, so the
    // name goes back; every other failure may have freed part of the stream,
    // which then stays unnamed. The words of the refusal play no part.
    struct Case {
        std::string label;
        bool directory;
        KuvError failure;
        bool named_afterwards;
    };
    const std::vector<Case> cases = {
        {"rmdir, refused in other words", true, KuvError(KuvError::Kind::LockConflict, "stream is busy"), true},
        {"delete_stream, refused in other words", false, KuvError(KuvError::Kind::LockConflict, "busy"), true},
        {"rmdir, I/O while freeing", true, KuvError(KuvError::Kind::Io, "cannot delete open stream 3"), false},
        {"delete_stream, I/O while freeing", false, KuvError(KuvError::Kind::Io, "cannot delete open stream 3"),
         false},
        {"delete_stream, slot gone", false, KuvError(KuvError::Kind::NotFound, "stream 3"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Names the parent after the case's index (p0, p1, ...), so every case works in a fresh
        // directory of the same container.
        const std::string parent = "p" + std::to_string(&c - cases.data());
        const std::string child = parent + "/x";
        ASSERT_TRUE(kuv().mkdir(parent).has_value());
        if (c.directory) {
            ASSERT_TRUE(kuv().mkdir(child).has_value());
        } else {
            put_stream(kuv(), child, bytes_of("payload"));
        }
        // Only the first layer-3 deletion fails, with this case's kind and text.
        probe().fail(StreamOp::DeleteStream, 1, c.failure);
        // The layer-3 error reaches the caller unchanged.
        EXPECT_EQ(show(c.directory ? kuv().rmdir(child) : kuv().delete_stream(child)), c.failure.display());
        const auto listed = kuv().list(parent);
        ASSERT_TRUE(listed.has_value()) << show(listed);
        const std::vector<DirEntry> named{{"x", c.directory ? EntryType::Directory : EntryType::Stream}};
        // Only a LockConflict puts the name back. An error of any other kind leaves the parent
        // empty, even an Io error whose words match a lock conflict's.
        EXPECT_EQ(*listed, c.named_afterwards ? named : std::vector<DirEntry>{});
        // Only where the name went back does the container still verify clean and the stream keep
        // its bytes.
        if (c.named_afterwards) {
            expect_clean(kuv());
            if (!c.directory) {
                EXPECT_EQ(snapshot(kuv()).at(child).bytes, to_bytes("payload"));
            }
        }
    }
}

TEST_F(PathOpsTest, ADirectoryIdOpenAsAStreamIsRefusedInsteadOfAwaited) {
    // Damage: the stream entry "alias" names the directory d's stream.
    ASSERT_TRUE(kuv().mkdir("d").has_value());
    const StreamId d = id_of(kuv(), "d", true);
    // The root is rewritten to hold both entries, so one directory stream can also be opened as
    // the stream "alias".
    write_directory(kuv(), kuv().root_dir_id(), {{"d/", d}, {"alias", d}});
    // The damaged name is opened for writing as a stream, which holds d's directory stream.
    auto h = kuv().open_stream("alias", OpenMode::Write);
    ASSERT_TRUE(h.has_value()) << show(h);
    const std::string refused = "I/O error: directory stream " + std::to_string(d) + " is open as a stream";
    // Each directory operation on d fails at once with this text rather than waiting for the write
    // handle to close.
    EXPECT_EQ(show(kuv().mkdir("d/x")), refused);
    EXPECT_EQ(show(kuv().list("d")), refused);
    EXPECT_EQ(show(kuv().rmdir("d")), refused);
    const auto report = kuv().verify().value();
    ASSERT_FALSE(report.empty());
    // verify reports the same refusal as its first finding instead of blocking on the held stream.
    EXPECT_EQ(report[0], "L4: failed to open directory stream " + std::to_string(d) + " for verification: " + refused);
    ASSERT_TRUE(kuv().close_stream(*h).has_value());
    // Once the alias handle is closed, d can be listed again.
    EXPECT_EQ(show(kuv().list("d")), "ok");
}

}  // namespace
}  // namespace vadoze::testing_support
