// What directory edits allocate: a directory whose descriptor claims far more
// bytes than the container holds is refused by every edit before anything is
// sized by that length, and the edits' buffer pool keeps no spare larger than
// the container's edits of sound directories can need.
#include <gtest/gtest.h>

#include "kuv/tests/path_test_support.h"
#include "streams_from_blocks/pyramid.h"

namespace vadoze::testing_support {
namespace {

// Makes the descriptor of stream `id` in the closed container at `path` claim
// `length` bytes through a pyramid of depth 2 whose every slot names one
// block: a level-2 index block whose slots all name one level-1 index block,
// whose slots all name one zero-filled data block. So every byte of the
// claimed length reads (as zeros), from a container of a few blocks.
void claim_length_through_pyramid(const std::string& path, StreamId id, std::uint64_t length) {
    auto streams = StreamsOnDisk::open(path, OpenMode::Write, std::nullopt);
    ASSERT_TRUE(streams.has_value()) << show(streams);
    const auto& blocks = streams->blocks();
    const std::uint64_t block = std::uint64_t{1} << blocks.block_size_shift();
    const std::uint64_t fanout = block / 4;
    const std::uint64_t units = (length + block - 1) / block;
    ASSERT_EQ(pyramid_depth(units, fanout), 2u);
    const std::vector<BlockNum> made = blocks.allocate_blocks(3).value();
    const BlockNum top = made[0], middle = made[1], leaf = made[2];
    Bytes image(static_cast<std::size_t>(block));
    auto fill_slots = [&](BlockNum child) {
        for (std::uint64_t s = 0; s < fanout; ++s) store_u32(image.data() + 4 * s, child);
    };
    fill_slots(middle);
    ASSERT_TRUE(blocks.write_block(top, 0, image, BlockCacheKind::Uncached).has_value());
    fill_slots(leaf);
    ASSERT_TRUE(blocks.write_block(middle, 0, image, BlockCacheKind::Uncached).has_value());
    std::fill(image.begin(), image.end(), std::byte{0});
    ASSERT_TRUE(blocks.write_block(leaf, 0, image, BlockCacheKind::Uncached).has_value());
    // The descriptor table is small: its top block is its first data block,
    // or the index block that names it, and that holds the descriptor.
    const StreamDescriptor table = streams->streams_descriptor();
    const std::uint64_t table_units = (std::max(table.size, table.reserved) + block - 1) / block;
    ASSERT_LE(pyramid_depth(table_units, fanout), 1u);
    ASSERT_LT(descriptor_offset(id) + DESCRIPTOR_SIZE, block);
    BlockNum holder = table.top_block;
    if (pyramid_depth(table_units, fanout) == 1) {
        std::byte slot[4];
        ASSERT_TRUE(blocks.read_block(table.top_block, 0, slot, BlockCacheKind::Uncached).has_value());
        holder = load_u32(slot);
    }
    const DescriptorBytes claimed = encode_descriptor(StreamDescriptor{length, top, units * block, 0});
    ASSERT_TRUE(blocks.write_block(holder, descriptor_offset(id), claimed, BlockCacheKind::Uncached).has_value());
}

class EditBoundsTest : public ::testing::Test {
protected:
    // A container of 4 KiB blocks with the directories empty/ and d/ and the
    // stream s; the descriptor of empty/ then claims `claimed` bytes.
    void make(std::uint64_t claimed) {
        {
            auto made = TestKuv::create(path(), 12, 15, std::nullopt);
            ASSERT_TRUE(made.has_value()) << show(made);
            ASSERT_TRUE((*made)->mkdir("empty").has_value());
            ASSERT_TRUE((*made)->mkdir("d").has_value());
            put_stream(**made, "s", bytes_of("sss"));
            empty_ = id_of(**made, "empty", true);
        }
        claim_length_through_pyramid(path(), empty_, claimed);
        auto opened = TestKuv::open_inner(path(), OpenMode::Write, std::nullopt);
        ASSERT_TRUE(opened.has_value()) << show(opened);
        kuv_ = std::move(*opened);
    }
    std::string path() const { return dir_.path(); }
    TestKuv& kuv() { return *kuv_; }

    TempDir dir_;
    std::unique_ptr<TestKuv> kuv_;
    StreamId empty_ = 0;
};

TEST_F(EditBoundsTest, EveryEditInADirectoryLongerThanTheContainerRefusesBeforeSizingAnything) {
    constexpr std::uint64_t CLAIMED = std::uint64_t{256} << 20;
    ASSERT_NO_FATAL_FAILURE(make(CLAIMED));
    const std::uint64_t container = kuv().streams().container_size();
    ASSERT_LT(container, std::uint64_t{1} << 20);
    const std::string refused = format("I/O error: directory stream length {} exceeds container size {}", CLAIMED, container);
    const Bytes root_before = read_stream(kuv(), kuv().root_dir_id());
    struct Case {
        const char* label;
        std::function<std::string(TestKuv&)> run;
    };
    const Case cases[] = {
        {"mkdir inside it", [](TestKuv& k) { return show(k.mkdir("empty/x")); }},
        {"create_stream inside it", [](TestKuv& k) { return show(k.create_stream("empty/x", false)); }},
        {"delete_stream inside it", [](TestKuv& k) { return show(k.delete_stream("empty/x")); }},
        {"rmdir inside it", [](TestKuv& k) { return show(k.rmdir("empty/x")); }},
        {"rename_stream into it", [](TestKuv& k) { return show(k.rename_stream("s", "empty/s")); }},
        {"rename_dir into it", [](TestKuv& k) { return show(k.rename_dir("d", "empty/d")); }},
        {"rename_stream out of it", [](TestKuv& k) { return show(k.rename_stream("empty/x", "x")); }},
        {"open_stream inside it", [](TestKuv& k) { return show(k.open_stream("empty/x", OpenMode::Read)); }},
        {"list of it", [](TestKuv& k) { return show(k.list("empty")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.run(kuv()), refused);
        // No buffer of the edits was sized by the claimed length.
        EXPECT_LT(kuv().scratch().largest_given(), container);
    }
    // Nothing changed: the root holds the same entries, and a refused mkdir
    // or create_stream left no stream behind.
    EXPECT_EQ(read_stream(kuv(), kuv().root_dir_id()), root_before);
    const std::vector<std::string> report = kuv().verify().value();
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.front(), format("L4: failed to read entries from directory stream {}: {}", empty_, refused));
    for (const auto& problem : report) EXPECT_FALSE(problem.find("orphaned stream") != std::string::npos) << problem;
    // Edits elsewhere go on.
    ASSERT_TRUE(kuv().mkdir("d/x").has_value());
    EXPECT_EQ(kuv().list("d").value(), (std::vector<DirEntry>{{"x", EntryType::Directory}}));
}

// A large edit keeps its buffer for the next one, within the bound; a spare
// above the bound (here left by an edit while the probe claimed a container
// large enough for the claimed directory) goes at the next return.
TEST_F(EditBoundsTest, ThePoolKeepsAtMostTheBoundOfTheContainer) {
    constexpr std::uint64_t CLAIMED = std::uint64_t{8} << 20;
    ASSERT_NO_FATAL_FAILURE(make(CLAIMED));
    auto bound = [&] { return kuv_detail::scratch_keep_limit(kuv().streams().container_size()); };

    // A sound directory whose name table is larger than what the pool always
    // keeps: 40000 entries, 320000 bytes of table.
    std::vector<StreamEntry> entries;
    for (int i = 0; i < 40000; ++i) entries.push_back({format("n{:05}", i), 1000u + static_cast<StreamId>(i)});
    const StreamId big = new_directory(kuv(), entries);
    write_directory(kuv(), kuv().root_dir_id(),
                    {{"empty/", empty_}, {"d/", id_of(kuv(), "d", true)}, {"s", id_of(kuv(), "s", false)}, {"big/", big}});
    ASSERT_TRUE(kuv().mkdir("big/new").has_value());
    const std::size_t kept = kuv().scratch().retained_bytes();
    EXPECT_GT(kept, ScratchPool::KEEP_ALWAYS);
    EXPECT_LE(kept, bound());
    ASSERT_TRUE(kuv().rmdir("big/new").has_value());
    EXPECT_EQ(kuv().scratch().retained_bytes(), kept);  // the same buffer served again

    // While the container claims 64 MiB, the claimed directory of 8 MiB is
    // within the length bound: its lookup sizes a buffer by it, and the pool
    // keeps it, being below that container's bound.
    kuv().streams().control().report_container_size(std::uint64_t{64} << 20);
    EXPECT_EQ(show(kuv().delete_stream("empty/x")), "not found: empty/x");
    EXPECT_GT(kuv().scratch().retained_bytes(), CLAIMED);
    // In the container as it is, one small edit elsewhere frees it.
    kuv().streams().control().report_container_size(0);
    ASSERT_TRUE(kuv().mkdir("small").has_value());
    EXPECT_LE(kuv().scratch().retained_bytes(), bound());
    EXPECT_GE(kuv().scratch().retained_bytes(), kept);  // the large sound edit's buffer stays
}

}  // namespace
}  // namespace vadoze::testing_support
