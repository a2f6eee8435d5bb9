// optimize over the layer-1 probe on real files: the N-th file call of the
// whole run (source and destination) fails, for every N. Each run must fail,
// leave the container byte-identical and remove the temporary file; the
// container still opens and verifies clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "blocks_in_file/blocks_in_file_impl.h"
#include "file_layer/testing/probe_file.h"
#include "file_on_disk/file_on_disk.h"
#include "kuv/kuv_impl.h"
#include "kuv/tests/path_test_support.h"
#include "streams_from_blocks/streams_from_blocks_impl.h"

namespace vadoze {

using SweepKuv = Kuv<StreamsFromBlocks<BlocksInFile<Probe<FileOnDisk>, BLOCK_CACHE_BUDGET>>>;

namespace testing_support {
namespace {

namespace fs = std::filesystem;

Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return to_bytes(s);
}

TEST(OptimizeSweepTest, EveryFailedFileCallLeavesTheContainerAsItWas) {
    TempDir dir;
    const std::string path = dir.path(), temp = path + ".optimize.tmp";
    {
        auto k = std::move(SweepKuv::create(path, 9, 10, std::nullopt).value());
        ASSERT_TRUE(k->mkdir("d").has_value());
        ASSERT_TRUE(k->mkdir("d/empty").has_value());
        put_stream(*k, "d/plain", pattern_bytes(2500, 1));
        put_stream(*k, "gone", pattern_bytes(4000, 2));
        ASSERT_TRUE(k->delete_stream("gone").has_value());
        put_stream(*k, "z", pattern_bytes(3000, 3), true);
        put_stream(*k, "e", {});
    }
    const Bytes original = file_bytes(path);
    std::uint64_t n = 1;
    for (;; ++n) {
        Result<std::uint64_t> r = std::unexpected(KuvError(Kind::Io, "not run"));
        bool fired = false;
        {
            ProbeRegistry probes;
            probes.all().fail(Trigger::nth_call(n), KuvError(Kind::Io, "injected"));
            r = SweepKuv::optimize(path, std::nullopt);
            fired = probes.all().pending() == 0;
        }
        if (!fired) {
            // N is past the last call: the run went through.
            EXPECT_TRUE(r.has_value()) << show(r);
            break;
        }
        EXPECT_FALSE(r.has_value()) << "call " << n;
        ASSERT_EQ(file_bytes(path), original) << "call " << n << ": " << show(r);
        ASSERT_FALSE(fs::exists(temp)) << "call " << n << ": " << show(r);
        auto k = SweepKuv::open_inner(path, OpenMode::Read, std::nullopt);
        ASSERT_TRUE(k.has_value()) << show(k);
        expect_clean(**k);
    }
    EXPECT_GT(n, 50u);  // the sweep covered a real run
    ::testing::Test::RecordProperty("file_calls", std::to_string(n - 1));
    auto k = std::move(SweepKuv::open_inner(path, OpenMode::Read, std::nullopt).value());
    expect_clean(*k);
    EXPECT_EQ(snapshot(*k).at("d/plain").bytes, pattern_bytes(2500, 1));
}

}  // namespace
}  // namespace testing_support
}  // namespace vadoze
