// The filing object over the production stack on real files, behind the
// stream-layer probe: container files, their locks, and what reaches the
// file when handles are closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "kuv/kuv_production.h"
#include "kuv/tests/kuv_test_support.h"
#include "kuv/tests/stream_probe.h"
#include "streams_from_blocks/streams_on_disk.h"

namespace vadoze::testing_support {
namespace {

using DiskL3 = StreamProbe<StreamsOnDisk>;
using DiskKuv = Kuv<DiskL3>;

class KuvOnDiskTest : public ::testing::Test {
protected:
    TempDir dir_;
};

// A refused create leaves no file behind. A created container holds a lock that refuses other
// opens until its object is destroyed at the inner scope's closing brace.
TEST_F(KuvOnDiskTest, CreateAndReopenAContainerFile) {
    const std::string path = dir_.path();
    // The compressed shift 11 is below the block shift 12, so create fails before anything is
    // written, and the path must still not exist afterwards.
    auto refused = DiskKuv::create(path, 12, 11, std::nullopt);
    EXPECT_EQ(error_of(refused), err(Kind::Io, "compressed_block_size_shift (11) must be >= block_size_shift (12)"));
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        auto kuv = DiskKuv::create(path, 12, 12, std::nullopt);
        ASSERT_TRUE(kuv.has_value()) << kuv.error().display();
        EXPECT_EQ((*kuv)->root_dir_id(), 0u);
        // The expected value is built with an explicit length of 11 because the literal holds
        // embedded zero bytes, which a plain string_view would cut off.
        EXPECT_EQ((*kuv)->streams().read_admin_slot(1).value(),
                  to_bytes(std::string_view("filing\x04\x00\x00\x00\x00", 11)));
        EXPECT_EQ(read_stream(**kuv, 0), Bytes{});
        // The container is locked while open.
        EXPECT_FALSE(DiskKuv::open_inner(path, OpenMode::Read, std::nullopt).has_value());
    }
    // Creating again on an existing path is refused with the path as message, even with different
    // shifts, so create never overwrites a container.
    EXPECT_EQ(error_of(DiskKuv::create(path, 12, 15, std::nullopt)), err(Kind::AlreadyExists, path));
    auto reader = DiskKuv::open_inner(path, OpenMode::Read, std::nullopt);
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    EXPECT_EQ((*reader)->mode(), OpenMode::Read);
    // The reopened container reports the compressed shift of the successful create (12), not the
    // 15 of the refused one.
    EXPECT_EQ((*reader)->compressed_block_size_shift(), 12);
    // Its handles are Read handles.
    const std::uint64_t h = open_handle(**reader, 0, OpenMode::Read);
    // The first handle registered on a freshly opened container gets number 0.
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(error_of((*reader)->write(h, to_bytes("x"))),
              err(Kind::LockConflict, "stream is not opened for writing"));
}

TEST_F(KuvOnDiskTest, HandlesWriteThroughToTheFileWhenClosedOrDestroyed) {
    const std::string path = dir_.path();
    // Different seeds give different contents, so a swapped or mixed-up stream would fail the
    // final comparisons.
    const Bytes closed_data = pattern_bytes(10000, 1), open_data = pattern_bytes(70000, 2);
    StreamId a, b;
    {
        // Block shift 9 makes 512-byte blocks, which the reservation check below depends on.
        auto kuv = std::move(DiskKuv::create(path, 9, 12, std::nullopt).value());
        a = kuv->streams().create_stream(false).value();
        b = kuv->streams().create_stream(false).value();
        const std::uint64_t ha = open_handle(*kuv, a, OpenMode::Write);
        const std::uint64_t hb = open_handle(*kuv, b, OpenMode::Write);
        EXPECT_EQ(kuv->write(ha, closed_data).value(), closed_data.size());
        EXPECT_EQ(kuv->write(hb, open_data).value(), open_data.size());
        // Seeking to 100 and reading 50 bytes leaves the position at 150, so a read advances the
        // handle by the bytes it returned.
        ASSERT_TRUE(kuv->seek(hb, 100).has_value());
        Bytes back(50);
        EXPECT_EQ(kuv->read(hb, back).value(), 50u);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), open_data.begin() + 100));
        EXPECT_EQ(kuv->tell(hb).value(), 150u);
        EXPECT_EQ(error_of(kuv->seek(hb, 70001)), err(Kind::SeekOutOfBounds, "position 70001 exceeds stream length 70000"));
        ASSERT_TRUE(kuv->reserve(ha, 20000).has_value());
        // 20000 bytes in 512-byte blocks rounds up to 40 blocks, which is 20480.
        EXPECT_EQ(kuv->stream_reserved(ha).value(), 20480u);
        EXPECT_FALSE(kuv->is_stream_compressed(ha).value());
        ASSERT_TRUE(kuv->close_stream(ha).has_value());
        ::testing::internal::CaptureStderr();
    }  // hb is still open: destruction closes it
    // Capture started before the closing brace, so an empty string shows that closing hb during
    // destruction printed nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Reopening for Write succeeds only because destruction released the lock; both streams then
    // read back whole.
    auto kuv = std::move(DiskKuv::open_inner(path, OpenMode::Write, std::nullopt).value());
    EXPECT_EQ(read_stream(*kuv, a), closed_data);
    EXPECT_EQ(read_stream(*kuv, b), open_data);
}

TEST_F(KuvOnDiskTest, FailedCloseDuringDestructionWritesOneLineAndReleasesTheFile) {
    const std::string path = dir_.path();
    {
        auto kuv = std::move(DiskKuv::create(path, 12, 15, std::nullopt).value());
        const StreamId s = kuv->streams().create_stream(false).value();
        open_handle(*kuv, s, OpenMode::Write);
        // The probe makes CloseStream fail with this error, so the destructor's flush of the
        // still-open handle fails.
        kuv->streams().control().fail(StreamOp::CloseStream, 1, err(Kind::Io, "device gone"));
        ::testing::internal::CaptureStderr();
    }
    // The destructor reports the failure as a single line that ends with the error's display form.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Kuv Drop: error flushing open streams: I/O error: device gone\n");
    // Reopening for Write succeeds, so the file lock was released even though the close failed.
    EXPECT_TRUE(DiskKuv::open_inner(path, OpenMode::Write, std::nullopt).has_value());
}

TEST_F(KuvOnDiskTest, DirectoryAdditionsCacheAndStaleFills) {
    auto kuv = std::move(DiskKuv::create(dir_.path(), 12, 15, std::nullopt).value());
    auto& control = kuv->streams().control();
    const StreamId root = kuv->root_dir_id();
    std::vector<StreamEntry> expected;
    // The helper opens the root through layer 3, adds under that handle and closes whatever the
    // add returned, so a refused add never leaves the root locked.
    auto add = [&](const std::string& name, StreamId id) {
        auto h = kuv->streams().open_stream_blocking(root, OpenMode::Write).value();
        auto r = kuv->add_entry_to_dir_handle(root, h, name, id, name);
        EXPECT_TRUE(kuv->streams().close_stream(h).has_value());
        return r;
    };
    for (const auto& [name, id] : std::vector<std::pair<std::string, StreamId>>{{"a", 1}, {"d/", 2}, {"b", 3}}) {
        ASSERT_TRUE(add(name, id).has_value());
        expected.push_back({name, id});
        EXPECT_EQ(read_stream(*kuv, root), build_directory_stream(expected));
    }
    // "d" is refused while "d/" exists, and the message names the rejected entry.
    EXPECT_EQ(error_of(add("d", 9)), err(Kind::AlreadyExists, "d"));
    EXPECT_EQ(kuv->resolve_dir_stream_id("d").value(), 2u);
    // A hit makes no layer-3 call.
    control.reset_counts();
    // The root's entries are already cached from earlier operations, so this lookup makes zero
    // layer-3 calls after the reset.
    EXPECT_EQ(kuv->find_entry_in_dir(root, "b").value(), 3u);
    EXPECT_EQ(control.calls(), 0u);
    // A fill held after its close while an edit runs is returned, not cached.
    kuv->invalidate_dir_cache(root);
    std::latch held(1), release(1);
    // After the fill's close of the root, the hook signals held and blocks until release, pausing
    // the fill after it has read the old content.
    control.hook(StreamOp::CloseStream, 1, [&](const StreamCall&) {
        held.count_down();
        release.wait();
    }, HookPhase::After);
    Result<DirContent> filled = std::unexpected(err(Kind::Io, "not run"));
    std::thread fill([&] { filled = kuv->get_dir_content(root); });
    held.wait();
    // The edit succeeds while the fill is paused, because the fill's layer-3 handle is already
    // closed.
    ASSERT_TRUE(add("c", 4).has_value());
    release.count_down();
    fill.join();
    ASSERT_TRUE(filled.has_value());
    // The fill returns what it read before "c" was added; expected was not updated for "c".
    EXPECT_EQ(**filled, build_directory_stream(expected));
    control.reset_counts();
    EXPECT_EQ(kuv->find_entry_in_dir(root, "c").value(), 4u);
    // The stale fill was not cached, so finding "c" needs exactly one fresh blocking open of the
    // root.
    EXPECT_EQ(control.calls(StreamOp::OpenStreamBlocking), 1u);
}

}  // namespace
}  // namespace vadoze::testing_support
