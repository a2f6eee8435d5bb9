// optimize on real files: what the copy carries over from a fragmented
// container, the error table with the files it leaves, the temporary path
// that belongs to someone else, permissions, a container cut short, damage
// the copy refuses, and each operating-system call failed through the seam.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "kuv/tests/path_test_support.h"

namespace vadoze::testing_support {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. The tests compare these byte for byte to prove that a failed
// optimize left the container exactly as it was.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes out(chars.size());
    // Copies the characters into the std::byte buffer that Bytes holds, without any conversion.
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

// Rounds n up to a multiple of unit with integer division. For example, round_up(10, 512) = (10 +
// 511) / 512 * 512 = 512, round_up(512, 512) = 512, and round_up(0, 512) = 0.
std::uint64_t round_up(std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; }

// Everything in the container's directory but the container: what optimize left behind.
std::vector<std::string> leftovers(const std::string& container) {
    // Compares full paths to skip only the container itself, but collects bare file names. A stray
    // temporary file therefore shows up as its name, which is easy to read in a failure.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(container).parent_path())) {
        if (e.path() != container) out.push_back(e.path().filename().string());
    }
    return out;
}

// Each test gets its own TempDir. path() is the container inside it. temp() is the side file the
// tests expect optimize to build its copy in before replacing the container.
class OptimizeTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.path(); }
    std::string temp() const { return path() + ".optimize.tmp"; }
    // The default shifts 9 and 12 give 512-byte blocks and 4096-byte compressed blocks, which are
    // the units the shrink test rounds reservations to. On failure it records the error and
    // returns nullptr instead of aborting.
    std::unique_ptr<TestKuv> make(std::uint8_t shift = 9, std::uint8_t cshift = 12, Password password = std::nullopt) {
        auto made = TestKuv::create(path(), shift, cshift, password);
        EXPECT_TRUE(made.has_value()) << show(made);
        return made ? std::move(*made) : nullptr;
    }
    // Opens for writing, so the container must not still be held by another object from the same
    // test.
    std::unique_ptr<TestKuv> reopen(Password password = std::nullopt) {
        auto opened = TestKuv::open_inner(path(), OpenMode::Write, password);
        EXPECT_TRUE(opened.has_value()) << show(opened);
        return opened ? std::move(*opened) : nullptr;
    }
    // A small tree that optimize can shrink.
    void small_tree(TestKuv& k) {
        ASSERT_TRUE(k.mkdir("d").has_value());
        put_stream(k, "d/a", pattern_bytes(3000, 1));
        put_stream(k, "gone", pattern_bytes(20000, 2));
        ASSERT_TRUE(k.delete_stream("gone").has_value());
        put_stream(k, "z", pattern_bytes(5000, 3), true);
    }

    TempDir dir_;
};

TEST_F(OptimizeTest, AFragmentedContainerShrinksAndKeepsEveryStream) {
    Tree before;
    std::uint64_t old_size = 0;
    {
        auto k = make();
        for (const char* d : {"a", "a/b", "empty_dir", "c", "a/b/deep"}) ASSERT_TRUE(k->mkdir(d).has_value());
        // Six streams written round-robin in small slices, so their blocks interleave.
        std::vector<std::pair<std::string, std::uint64_t>> open;
        for (int i = 0; i < 6; ++i) {
            // Odd i gives a/b/s1, a/b/s3, a/b/s5 and even i gives c/s0, c/s2, c/s4. Only c/s4 (i
            // == 4) is compressed.
            const std::string p = (i % 2 ? "a/b/s" : "c/s") + std::to_string(i);
            open.emplace_back(p, k->create_stream(p, i == 4).value());
        }
        // 40 rounds of 300 bytes give each stream 12000 bytes. The seed round*7 + p.size() differs
        // between "c/sN" (size 4) and "a/b/sN" (size 6), so streams in the two directories get
        // different content.
        for (int round = 0; round < 40; ++round) {
            for (auto& [p, h] : open) {
                ASSERT_TRUE(k->write(h, pattern_bytes(300, static_cast<std::uint32_t>(round * 7 + p.size()))).has_value());
            }
        }
        for (auto& [p, h] : open) ASSERT_TRUE(k->close_stream(h).has_value());
        // Deleting three of the six interleaved streams leaves holes scattered between the blocks
        // of the survivors.
        for (const char* p : {"c/s0", "a/b/s3", "c/s2"}) ASSERT_TRUE(k->delete_stream(p).has_value());
        // A large reservation far beyond the data, an empty stream, compressed streams.
        auto r = k->create_stream("a/reserved", false).value();
        ASSERT_TRUE(k->write(r, to_bytes("ten bytes!")).has_value());
        // This reservation alone leaves about 300 KB of unused space, which is why the reclaimed
        // amount below must exceed 300000.
        ASSERT_TRUE(k->reserve(r, 300000).has_value());
        ASSERT_TRUE(k->close_stream(r).has_value());
        put_stream(*k, "empty", {});
        put_stream(*k, "c/zeros", Bytes(100000), true);
        put_stream(*k, "c/noise", pattern_bytes(40000, 9), true);
        auto cr = k->create_stream("c/creserved", true).value();
        ASSERT_TRUE(k->write(cr, pattern_bytes(100, 10)).has_value());
        ASSERT_TRUE(k->reserve(cr, 200000).has_value());
        ASSERT_TRUE(k->close_stream(cr).has_value());
        before = snapshot(*k);
        expect_clean(*k);
    }
    old_size = fs::file_size(path());
    // Every handle was closed when k went out of scope above. optimize has to open the container
    // on its own.
    auto reclaimed = TestKuv::optimize(path(), std::nullopt);
    ASSERT_TRUE(reclaimed.has_value()) << show(reclaimed);
    const std::uint64_t new_size = fs::file_size(path());
    EXPECT_GT(*reclaimed, 300000u);
    // The returned figure is exactly how much the file shrank on disk.
    EXPECT_EQ(*reclaimed, old_size - new_size);
    EXPECT_EQ(leftovers(path()), std::vector<std::string>{});

    auto k = reopen();
    EXPECT_EQ(snapshot(*k), before);  // names, places, types, bytes, compressed flags
    EXPECT_EQ(k->list("empty_dir").value(), std::vector<DirEntry>{});
    for (const auto& [p, node] : before) {
        if (node.type != EntryType::Stream) continue;
        auto h = k->open_stream(p, OpenMode::Read).value();
        // After the copy, each stream's reservation is its length rounded up to its own block
        // unit. For example, a/reserved holds 10 bytes and goes to 512; c/creserved holds 100
        // compressed bytes and goes to 4096; "empty" goes to 0.
        const std::uint64_t unit = node.compressed ? 4096 : 512;
        EXPECT_EQ(k->stream_reserved(h).value(), round_up(node.bytes.size(), unit)) << p;
        ASSERT_TRUE(k->close_stream(h).has_value());
    }
    expect_clean(*k);
}

TEST_F(OptimizeTest, AnEncryptedContainerStaysEncryptedWithANewSalt) {
    const Bytes password = to_bytes("secret");
    const Password pw = std::span<const std::byte>(password);
    Tree before;
    {
        // Uses non-default shifts, so the checks below show that the copy keeps the source's
        // shifts rather than taking defaults.
        auto k = make(12, 15, pw);
        small_tree(*k);
        before = snapshot(*k);
    }
    const Bytes old_file = file_bytes(path());
    // Takes the 16 bytes at offset 14 of the file. The test treats them as the salt.
    const Bytes old_salt(old_file.begin() + 14, old_file.begin() + 30);
    auto reclaimed = TestKuv::optimize(path(), pw);
    ASSERT_TRUE(reclaimed.has_value()) << show(reclaimed);
    EXPECT_GT(*reclaimed, 0u);
    const Bytes file = file_bytes(path());
    const Bytes new_salt(file.begin() + 14, file.begin() + 30);
    EXPECT_NE(new_salt, old_salt);
    // Opening without the password is refused, which proves the copy was written encrypted and not
    // in plain form.
    EXPECT_EQ(error_of(TestKuv::open_inner(path(), OpenMode::Read, std::nullopt)).kind(), Kind::EncryptionRequired);
    auto k = reopen(pw);
    EXPECT_TRUE(k->is_encrypted());
    EXPECT_EQ(k->block_size_shift(), 12);
    EXPECT_EQ(k->compressed_block_size_shift(), 15);
    EXPECT_EQ(snapshot(*k), before);
    expect_clean(*k);
}

TEST_F(OptimizeTest, OpenErrorsCreateNothing) {
    const Bytes password = to_bytes("pw"), wrong = to_bytes("wrong");
    struct Case {
        std::string label;
        bool encrypted;
        std::optional<Bytes> password;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no password for an encrypted container", true, std::nullopt,
         "encryption required: file is encrypted but no password was provided"},
        {"a wrong password", true, wrong, "wrong password: password verification hash mismatch"},
        {"a password for a plain container", false, password, "I/O error: password provided but file is not encrypted"},
    };
    // Each case gets its own directory and container, so a file one case leaves behind cannot
    // affect the next.
    for (const auto& c : cases) {
        TempDir dir;
        const std::string p = dir.path();
        {
            auto k = TestKuv::create(p, 12, 12,
                                     c.encrypted ? Password(std::span<const std::byte>(password)) : Password());
            ASSERT_TRUE(k.has_value());
            small_tree(**k);
        }
        const Bytes bytes = file_bytes(p);
        const Password given = c.password ? Password(std::span<const std::byte>(*c.password)) : Password();
        // The open error is reported with its full text. The checks after it show that neither the
        // container nor the directory gained or lost anything.
        EXPECT_EQ(show(TestKuv::optimize(p, given)), c.expected) << c.label;
        EXPECT_EQ(file_bytes(p), bytes) << c.label;
        EXPECT_EQ(leftovers(p), std::vector<std::string>{}) << c.label;
    }
    // The fixture's container was never created here. The open failure must not leave a container
    // or a temporary file at either path.
    EXPECT_EQ(show(TestKuv::optimize(path(), std::nullopt)),
              "I/O error: failed to open Kuv file: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(path()) || fs::exists(temp()));

    // Held by another object, in this process or another.
    auto k = make();
    small_tree(*k);
    EXPECT_EQ(show(TestKuv::optimize(path(), std::nullopt)),
              "I/O error: Kuv file is locked by another process: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(leftovers(path()), std::vector<std::string>{});
}

TEST_F(OptimizeTest, WhateverIsAtTheTemporaryPathIsLeftUntouched) {
    {
        auto k = make();
        small_tree(*k);
    }
    const Bytes container = file_bytes(path());
    // A file.
    { std::ofstream(temp()) << "mine"; }
    EXPECT_EQ(show(TestKuv::optimize(path(), std::nullopt)), "already exists: " + temp());
    EXPECT_EQ(file_bytes(temp()), to_bytes("mine"));
    fs::remove(temp());
    // A dangling symbolic link: the exclusive creation would fail on it.
    fs::create_symlink(dir_.path("nowhere"), temp());
    EXPECT_EQ(show(TestKuv::optimize(path(), std::nullopt)), "already exists: " + temp());
    EXPECT_TRUE(fs::is_symlink(temp()));
    EXPECT_EQ(fs::read_symlink(temp()), dir_.path("nowhere"));
    fs::remove(temp());
    // Neither refusal touched the container.
    EXPECT_EQ(file_bytes(path()), container);

    // A source without a compressed-block shift opens, but its destination's
    // create refuses that shift; the existence test comes first. The refusal
    // leaves no file, and the source is closed: the container opens again.
    TempDir other;
    const std::string p = other.path(), t = p + ".optimize.tmp";
    // Builds a container with 512-byte blocks and no compressed-block shift. The error text below
    // shows that shift as 0.
    create_uncompressed_container(p, 9);
    const Bytes uncompressed = file_bytes(p);
    { std::ofstream(t) << "theirs"; }
    // With both problems present, the existing file is what gets reported. The existence test
    // therefore runs before the destination's create checks its shifts.
    EXPECT_EQ(show(TestKuv::optimize(p, std::nullopt)), "already exists: " + t);
    EXPECT_EQ(file_bytes(t), to_bytes("theirs"));
    fs::remove(t);
    EXPECT_EQ(show(TestKuv::optimize(p, std::nullopt)),
              "I/O error: compressed_block_size_shift (0) must be >= block_size_shift (9)");
    EXPECT_EQ(leftovers(p), std::vector<std::string>{});
    EXPECT_EQ(file_bytes(p), uncompressed);
    // An open for writing succeeds, so the failed optimize released its hold on the source.
    EXPECT_EQ(show(TestKuv::open_inner(p, OpenMode::Write, std::nullopt)), "ok");
}

TEST_F(OptimizeTest, APathHoldingANulTouchesNoFile) {
    {
        auto k = make();
        small_tree(*k);
    }
    const Bytes container = file_bytes(path());
    // As a C string the path would name the container itself.
    int os_calls = 0;
    // Every seam function counts its call and fails. Any operating-system call made through the
    // seam would show up in os_calls.
    OptimizeOs os;
    os.stat = [&](const char*, struct stat*) { return ++os_calls, -1; };
    os.lstat = [&](const char*, struct stat*) { return ++os_calls, -1; };
    os.chmod = [&](const char*, mode_t) { return ++os_calls, -1; };
    os.rename = [&](const char*, const char*) { return ++os_calls, -1; };
    os.unlink = [&](const char*) { return ++os_calls, -1; };
    // The string is the container path followed by a NUL byte and ".x". It must be rejected before
    // any call could cut it at the NUL and act on the container.
    EXPECT_EQ(show(TestKuv::optimize(path() + std::string("\0.x", 3), std::nullopt, os)),
              "I/O error: failed to open Kuv file: path contains a NUL byte");
    EXPECT_EQ(os_calls, 0);
    EXPECT_EQ(file_bytes(path()), container);
    EXPECT_EQ(leftovers(path()), std::vector<std::string>{});
}

TEST_F(OptimizeTest, AFailedCreateRemovesOnlyAFileItMade) {
    // What another program puts at the temporary path once optimize has
    // found it free.
    enum class Appears { Nothing, File, DanglingLink };
    struct Case {
        std::string label;
        bool uncompressed_source;  // the destination's create fails before layer 1
        Appears appears;
        std::function<void(StreamProbeControl&)> arm;
        std::string expected;
    };
    const KuvError injected(Kind::Io, "injected");
    // Arms no layer-3 failure. The case depends only on what appears at the temporary path.
    const auto none = [](StreamProbeControl&) {};
    const std::vector<Case> cases = {
        {"refused before layer 1", true, Appears::File, none,
         "I/O error: compressed_block_size_shift (0) must be >= block_size_shift (9)"},
        {"layer 3 refuses", false, Appears::File,
         [&](StreamProbeControl& c) { c.fail(StreamOp::Create, 1, injected); }, "I/O error: injected"},
        {"layer 1 finds the file", false, Appears::File, none, "already exists: " + temp()},
        {"the exclusive creation meets a link", false, Appears::DanglingLink, none,
         "I/O error: failed to create Kuv file: File exists (os error 17)"},
        // The create made the file and failed afterwards: it is removed.
        {"the root directory", false, Appears::Nothing,
         [&](StreamProbeControl& c) { c.fail(StreamOp::CreateStream, 1, injected); }, "I/O error: injected"},
        {"the layer-4 header", false, Appears::Nothing,
         [&](StreamProbeControl& c) { c.fail(StreamOp::WriteAdminSlot, 1, injected); }, "I/O error: injected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each case from a fresh container, because the uncompressed and regular sources
        // use different settings.
        std::filesystem::remove(path());
        if (c.uncompressed_source) {
            create_uncompressed_container(path(), 9);
        } else {
            auto k = make();
            small_tree(*k);
        }
        const Bytes container = file_bytes(path());
        OptimizeOs os;
        // Runs the real lstat first, so optimize sees the path as free, and only then plants the
        // file or link. errno is saved and restored because the planting calls may overwrite the
        // errno that lstat left for optimize to read.
        os.lstat = [&](const char* p, struct stat* st) {
            const int r = ::lstat(p, st);
            const int e = errno;
            if (c.appears == Appears::File) std::ofstream(temp()) << "theirs";
            if (c.appears == Appears::DanglingLink) fs::create_symlink(dir_.path("nowhere"), temp());
            errno = e;
            return r;
        };
        StreamProbeControl control;
        // The probe stays installed for this case only, so the failures armed for one case do not
        // carry into the next.
        ScopedStreamProbe install(control);
        c.arm(control);
        EXPECT_EQ(show(TestKuv::optimize(path(), std::nullopt, os)), c.expected);
        // In no case may the source container change, whichever step failed.
        EXPECT_EQ(file_bytes(path()), container);
        // Whatever another program put at the temporary path must survive intact. When nothing was
        // planted, a file that optimize made and then failed on must be gone.
        switch (c.appears) {
            case Appears::Nothing: EXPECT_EQ(leftovers(path()), std::vector<std::string>{}); break;
            case Appears::File: EXPECT_EQ(file_bytes(temp()), to_bytes("theirs")); break;
            case Appears::DanglingLink: EXPECT_EQ(fs::read_symlink(temp()), dir_.path("nowhere")); break;
        }
        // Clears the temporary path so the next case's check finds it free.
        fs::remove(temp());
    }
}

TEST_F(OptimizeTest, ThePermissionBitsOfTheContainerAreKept) {
    // Fixes the umask so the result does not depend on the environment the test runs in. The old
    // value is restored at the end.
    const mode_t old_umask = ::umask(022);
    // Every mode is set with chmod on the container before optimize, so the copy can only get
    // these bits from the container.
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
        fs::remove(path());
        {
            auto k = make();
            small_tree(*k);
        }
        ASSERT_EQ(::chmod(path().c_str(), mode), 0);
        ASSERT_TRUE(TestKuv::optimize(path(), std::nullopt).has_value());
        struct stat st{};
        ASSERT_EQ(::stat(path().c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits and keeps the permission and special bits.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    ::umask(old_umask);
}

TEST_F(OptimizeTest, AStreamThatDeliversLessThanItsLengthFailsTheCopy) {
    {
        auto k = make();
        ASSERT_TRUE(k->mkdir("d").has_value());
        put_stream(*k, "d/big", pattern_bytes(600000, 4));
        put_stream(*k, "d/small", pattern_bytes(10, 5));
    }
    const Bytes container = file_bytes(path());
    {
        // The copy reads 262144, 262144 and 75712 bytes; the last read ends
        // early, as a read past the end of a file cut short does.
        StreamProbeControl control;
        ScopedStreamProbe install(control);
        // Returning 0 for the 75712-byte read makes that read deliver nothing. Returning nullopt
        // lets every other read through normally. The copy therefore stops at 2 × 262144 = 524288
        // of the 600000 bytes.
        control.serve_reads([](const StreamCall& c, std::span<std::byte>) -> std::optional<std::size_t> {
            if (c.size == 75712) return 0;
            return std::nullopt;
        });
        EXPECT_EQ(show(TestKuv::optimize(path(), std::nullopt)),
                  "I/O error: short copy of stream d/big: 524288 of 600000 bytes");
    }
    EXPECT_EQ(file_bytes(path()), container);
    EXPECT_EQ(leftovers(path()), std::vector<std::string>{});

    // A file really cut short: the block layer no longer has the stream's
    // last blocks, and the copy fails before anything is replaced.
    fs::resize_file(path(), fs::file_size(path()) - 3000);
    const Bytes cut = file_bytes(path());
    // A regex is used because the block numbers depend on the layout of the container.
    EXPECT_THAT(show(TestKuv::optimize(path(), std::nullopt)),
                ::testing::MatchesRegex("I/O error: pyramid block [0-9]+ out of range \\(container has [0-9]+ blocks\\)"));
    EXPECT_EQ(file_bytes(path()), cut);
    EXPECT_EQ(leftovers(path()), std::vector<std::string>{});
}

TEST_F(OptimizeTest, DamageTheCopyCannotReproduceChangesNothing) {
    struct Case {
        std::string label;
        std::function<std::vector<StreamEntry>(TestKuv&)> root;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a cycle to the root", [](TestKuv&) { return std::vector<StreamEntry>{{"loop/", 0}}; },
         "I/O error: directory stream 0 is reached more than once"},
        {"a directory named twice",
         [](TestKuv& k) {
             // Two directory entries point at the same empty directory stream, so a tree walk
             // would reach it twice.
             const StreamId d = new_directory(k, {});
             return std::vector<StreamEntry>{{"x/", d}, {"y/", d}};
         },
         "I/O error: directory stream 2 is reached more than once"},
        {"a name holding a slash",
         [](TestKuv& k) { return std::vector<StreamEntry>{{"a/b", k.streams().create_stream(false).value()}}; },
         "I/O error: invalid entry name in directory stream 0"},
        {"a directory named ..", [](TestKuv& k) { return std::vector<StreamEntry>{{"../", new_directory(k, {})}}; },
         "I/O error: invalid entry name in directory stream 0"},
        {"an empty stream name",
         [](TestKuv& k) { return std::vector<StreamEntry>{{"", k.streams().create_stream(false).value()}}; },
         "I/O error: invalid entry name in directory stream 0"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string p = dir.path();
        {
            auto k = std::move(TestKuv::create(p, 9, 12, std::nullopt).value());
            put_stream(*k, "aaa", pattern_bytes(600, 1));
            // The damaged entries plus a valid "aaa" entry are written straight into the root
            // stream. This bypasses the path checks that would refuse such names.
            std::vector<StreamEntry> root = c.root(*k);
            root.push_back({"aaa", id_of(*k, "aaa", false)});
            write_directory(*k, k->root_dir_id(), root);
        }
        const Bytes bytes = file_bytes(p);
        EXPECT_EQ(show(TestKuv::optimize(p, std::nullopt)), c.expected) << c.label;
        // The damage is found before anything is replaced: the container is byte-identical and no
        // temporary file remains.
        EXPECT_EQ(file_bytes(p), bytes) << c.label;
        EXPECT_EQ(leftovers(p), std::vector<std::string>{}) << c.label;
    }
}

TEST_F(OptimizeTest, AContainerWithoutFreeSpaceGivesZero) {
    {
        auto k = make();
        small_tree(*k);
    }
    ASSERT_GT(TestKuv::optimize(path(), std::nullopt).value(), 0u);
    const std::uint64_t size = fs::file_size(path());
    // The first optimize removed all free space, so a second one has nothing left to give back.
    EXPECT_EQ(TestKuv::optimize(path(), std::nullopt).value(), 0u);
    EXPECT_LE(fs::file_size(path()), size);
}

// Fails the `n`-th call of one operating-system function with `errnum`.
struct FailNth {
    int n;
    int errnum;
    int seen = 0;
    bool fire() {
        if (++seen != n) return false;
        errno = errnum;
        return true;
    }
};

TEST_F(OptimizeTest, EachOperatingSystemCallFailsThroughTheSeam) {
    struct Case {
        std::string label;
        std::function<void(OptimizeOs&, FailNth&)> arm;
        FailNth fail;
        std::string expected;
        bool temp_left;  // a complete copy stays at the temporary path
    };
    const std::vector<Case> cases = {
        {"stat of the container",
         [](OptimizeOs& os, FailNth& f) {
             // The failing stat is reported as a permissions failure, because the container's mode
             // is read so that it can be copied to the new file.
             os.stat = [&f](const char* p, struct stat* st) { return f.fire() ? -1 : ::stat(p, st); };
         },
         {1, EACCES}, "I/O error: failed to set permissions on optimized file: Permission denied (os error 13)", false},
        {"lstat of the temporary path",
         [](OptimizeOs& os, FailNth& f) {
             os.lstat = [&f](const char* p, struct stat* st) { return f.fire() ? -1 : ::lstat(p, st); };
         },
         {1, EACCES}, "I/O error: failed to create Kuv file: Permission denied (os error 13)", false},
        {"chmod of the copy",
         [](OptimizeOs& os, FailNth& f) {
             os.chmod = [&f](const char* p, mode_t m) { return f.fire() ? -1 : ::chmod(p, m); };
         },
         {1, EPERM}, "I/O error: failed to set permissions on optimized file: Operation not permitted (os error 1)",
         false},
        {"rename",
         [](OptimizeOs& os, FailNth& f) {
             // EXDEV makes the final rename fail after the copy is complete, so the complete copy
             // stays at the temporary path.
             os.rename = [&f](const char* a, const char* b) { return f.fire() ? -1 : std::rename(a, b); };
         },
         {1, EXDEV}, "I/O error: failed to rename optimized file: Invalid cross-device link (os error 18)", true},
    };
    Tree before;
    {
        auto k = make();
        small_tree(*k);
        before = snapshot(*k);
    }
    const Bytes container = file_bytes(path());
    // Each case is copied out of the const table. arm captures c.fail by reference and the fake
    // call increments its counter, so it needs a writable FailNth that lives as long as this
    // iteration.
    for (auto c : cases) {
        OptimizeOs os;
        c.arm(os, c.fail);
        EXPECT_EQ(show(TestKuv::optimize(path(), std::nullopt, os)), c.expected) << c.label;
        EXPECT_EQ(file_bytes(path()), container) << c.label;
        EXPECT_EQ(fs::exists(temp()), c.temp_left) << c.label;
        if (c.temp_left) {
            auto copy = TestKuv::open_inner(temp(), OpenMode::Read, std::nullopt);
            ASSERT_TRUE(copy.has_value()) << show(copy);
            EXPECT_EQ(snapshot(**copy), before);
            expect_clean(**copy);
            // Closes the copy before removing its file, so the next case finds the temporary path
            // free.
            copy->reset();
            fs::remove(temp());
        }
    }
    // The lengths are best effort: an unreadable old length counts as 0.
    OptimizeOs os;
    // Only the second stat call fails with EIO. The container still holds free space, because the
    // rename case above left it unchanged, yet the run reports 0 instead of failing.
    FailNth second{2, EIO};
    os.stat = [&](const char* p, struct stat* st) { return second.fire() ? -1 : ::stat(p, st); };
    EXPECT_EQ(TestKuv::optimize(path(), std::nullopt, os).value(), 0u);
    auto k = reopen();
    EXPECT_EQ(snapshot(*k), before);
}

}  // namespace
}  // namespace vadoze::testing_support
