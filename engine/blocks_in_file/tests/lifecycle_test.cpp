// Creating and opening block stores: the refusals of create, the order of
// open's checks (lock, header, shift, password, length, block 0), encrypted
// round trips, and what the password never reaches.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "blocks_test_util.h"

namespace vadoze::blocks_test {
namespace {

using Kind = KuvError::Kind;

// ASSERT_FALSE in a void helper returns only from the helper, so on an unexpected success the kind
// and message checks are skipped and the caller's test carries on.
void expect_error(const auto& result, Kind kind, std::string_view message) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kind);
    EXPECT_EQ(result.error().message(), message);
}

// Each bad shift or slot layout is tried once without a password and once with one. The same
// message both times, and no file afterwards, show the refusal comes before any key work or file
// creation.
TEST(BlocksCreate, RefusalsComeBeforeTheDiskIsTouched) {
    struct Case {
        const char* name;
        std::uint8_t shift;
        std::deque<std::uint16_t> slots;
        std::string_view message;
    };
    // Slot sizes cost 10 fixed bytes plus 2 per slot plus each payload: {500, 0} needs 10 + 502 +
    // 2 = 514 and {65535} needs 10 + 2 + 65535 = 65547, against 512 at shift 9.
    const std::vector<Case> cases = {
        {"shift 8", 8, SLOTS, "block_size_shift must be >= 9 (minimum 512 bytes for superblock)"},
        {"shift 0", 0, SLOTS, "block_size_shift must be >= 9 (minimum 512 bytes for superblock)"},
        {"shift 25", 25, SLOTS, "block_size_shift must be <= 24 (maximum 16777216 bytes per block)"},
        {"shift 255", 255, SLOTS, "block_size_shift must be <= 24 (maximum 16777216 bytes per block)"},
        {"256 slots", 12, std::deque<std::uint16_t>(256, 1), "too many admin slots: 256 (maximum 255)"},
        {"slots one byte too big", 9, {500, 0}, "admin slots do not fit in block 0: need 514 bytes, block size 512"},
        {"one huge slot", 9, {65535}, "admin slots do not fit in block 0: need 65547 bytes, block size 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStore store;
        // A fresh MemStore per case keeps a file left by one password run from hiding a failure in
        // the other.
        for (Password pw : {Password(), password("pw")}) {
            expect_error(MemBlocks::create("c.kuv", c.shift, c.slots, pw), Kind::Io, c.message);
            EXPECT_FALSE(store.exists("c.kuv"));
        }
    }
}

// Each limit is accepted exactly at its edge: a block 0 filled to its last byte, zero slots, 255
// slots and shift 24.
TEST(BlocksCreate, AcceptsTheBoundsOfShiftAndSlots) {
    MemStore store;
    auto small = must(MemBlocks::create("a.kuv", 9, {500}, std::nullopt));  // 10 + 2 + 500 = 512
    // The length is the 14 bytes that come before block 0 plus one 512-byte block 0.
    EXPECT_EQ(store.length("a.kuv"), 14u + 512u);
    auto none = must(MemBlocks::create("b.kuv", 9, {}, std::nullopt));
    // With no slots, every index is out of range, starting with 0.
    EXPECT_EQ(none.read_admin_slot(0).error().message(), "admin slot index 0 out of range (have 0 slots in block 0)");
    // 255 empty slots need 10 + 255 * 2 = 520 bytes, more than a 512-byte block, so shift 12 is
    // used to give them room.
    auto many = must(MemBlocks::create("m.kuv", 12, std::deque<std::uint16_t>(255, 0), std::nullopt));
    EXPECT_EQ(must(many.read_admin_slot(254)).size(), 0u);
    {
        // The scope closes the 16 MiB store before the reopen below, since an open file holds the
        // lock that open checks first.
        auto big = must(MemBlocks::create("c.kuv", 24, SLOTS, std::nullopt));
        EXPECT_EQ(store.length("c.kuv"), 14u + (1u << 24));
        // One 16 MiB block already exceeds the cache budget, yet the capacity never drops below
        // one block.
        EXPECT_EQ(Inspect::cache_capacity(big), 1u);
    }
    EXPECT_EQ(must(MemBlocks::open("c.kuv", OpenMode::Read, std::nullopt)).block_size_shift(), 24);
}

TEST(BlocksCreate, ExistingPathIsAlreadyExists) {
    MemStore store;
    must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    auto again = MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::AlreadyExists);
}

// file_made must match whether the path exists after the call, for refusals, layer failures and
// success alike.
TEST(BlocksCreate, SaysWhetherItMadeTheFile) {
    const KuvError injected(Kind::Io, "injected");
    struct Case {
        const char* name;
        std::uint8_t shift;
        std::deque<std::uint16_t> slots;
        // NoRandomBytes asks for an encrypted store while the random source has no bytes to give.
        enum { Plain, Encrypted, NoRandomBytes } keys;
        // arm sets up faults on the probe before create runs: fail makes the call fail without
        // acting, and fail_after lets it act first, which is how the file comes to exist in that
        // case.
        std::function<void(ProbeControl&)> arm;
        std::string error;  // display form; empty for success
        bool made;
    };
    // Cases that need no injected fault use this no-op arm.
    const auto none = [](ProbeControl&) {};
    const std::vector<Case> cases = {
        // Refused before the file layer is asked for anything.
        {"shift refused", 8, SLOTS, Case::Plain, none,
         "I/O error: block_size_shift must be >= 9 (minimum 512 bytes for superblock)", false},
        {"slots refused", 9, {500, 0}, Case::Plain, none,
         "I/O error: admin slots do not fit in block 0: need 514 bytes, block size 512", false},
        {"no random bytes for the keys", 9, SLOTS, Case::NoRandomBytes, none,
         "I/O error: random source failed: fixed random bytes exhausted", false},
        // The file layer's answer, passed on.
        {"file layer refuses", 9, SLOTS, Case::Plain,
         [&](ProbeControl& c) { c.fail(Trigger::nth(FileOp::Create, 1), injected); }, "I/O error: injected", false},
        {"file layer made the file, then failed", 9, SLOTS, Case::Plain,
         [&](ProbeControl& c) { c.fail_after(Trigger::nth(FileOp::Create, 1), injected); }, "I/O error: injected",
         true},
        // The file exists: every failure from here on leaves it.
        {"layer-2 header write", 9, SLOTS, Case::Plain,
         [&](ProbeControl& c) { c.fail(Trigger::nth(FileOp::Write, 1), injected); }, "I/O error: injected", true},
        {"sizing for block 0", 9, SLOTS, Case::Encrypted,
         [&](ProbeControl& c) { c.fail(Trigger::nth(FileOp::SetLen, 1), injected); }, "I/O error: injected", true},
        {"block 0 write", 9, SLOTS, Case::Plain,
         [&](ProbeControl& c) { c.fail(Trigger::nth(FileOp::Write, 2), injected); }, "I/O error: injected", true},
        {"success", 9, SLOTS, Case::Encrypted, none, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStore store;
        ProbeRegistry probes;
        c.arm(probes.control("c.kuv"));
        std::optional<encryption_testing::ScopedFixedRandom> no_random;
        // An empty fixed random source makes the first request for key bytes fail, before any file
        // call.
        if (c.keys == Case::NoRandomBytes) no_random.emplace(std::span<const std::byte>());
        // Plain uses a default Password(); both other kinds pass "pw", so NoRandomBytes reaches
        // key generation.
        auto made = ProbeBlocks::create("c.kuv", c.shift, c.slots, c.keys == Case::Plain ? Password() : password("pw"));
        // display() includes the kind prefix ("I/O error: "), and an empty string stands for
        // success.
        EXPECT_EQ(made ? std::string() : made.error().display(), c.error);
        EXPECT_EQ(made.file_made(), c.made);
        EXPECT_EQ(store.exists("c.kuv"), c.made);
    }
    // A path that names something is not the call's either.
    MemStore store;
    // A pre-existing file of three bytes is neither claimed as made nor altered.
    store.put("c.kuv", bytes_of({1, 2, 3}));
    auto taken = MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), Kind::AlreadyExists);
    EXPECT_FALSE(taken.file_made());
    EXPECT_EQ(store.contents("c.kuv"), bytes_of({1, 2, 3}));
}

// Each shift's capacity times its block size stays within one budget: 4096 * 512, 512 * 4096 and
// 32 * 65536 are all 2 MiB. At shift 21 one block fills it, and at shift 22 one block still stays
// as the minimum.
TEST(BlocksCreate, CacheCapacityFollowsTheBudget) {
    MemStore store;
    const std::vector<std::pair<std::uint8_t, std::size_t>> cases = {
        {9, 4096}, {12, 512}, {16, 32}, {21, 1}, {22, 1}};
    for (auto [shift, capacity] : cases) {
        const std::string path = "c" + std::to_string(shift);
        EXPECT_EQ(Inspect::cache_capacity(must(MemBlocks::create(path, shift, SLOTS, std::nullopt))), capacity)
            << int(shift);
    }
    // A second template argument of 512 with 512-byte blocks also gives the minimum of one block.
    EXPECT_EQ(Inspect::cache_capacity(must(BlocksInFile<MemFile, 512>::create("tiny", 9, SLOTS, std::nullopt))), 1u);
}

// The message embeds the four magic bytes as read. std::string(4, '\0') is needed because a string
// literal would stop at the first NUL.
const std::string FOUR_NULS = std::string("block 0 magic mismatch: expected 'blk0', got '") + std::string(4, '\0') + "'";

TEST(BlocksOpen, DamagedHeadersAndBlock0AreRefused) {
    struct Case {
        const char* name;
        // Offset 12 is the shift byte, 13 the encrypted flag, 14 the start of block 0 (its magic),
        // and 18 block 0's version.
        std::uint64_t offset;  // file offset of the patch
        std::vector<std::byte> bytes;
        std::string_view message;
    };
    // Block offset 9 holds the slot count and 40 slot 1's length field. The bad magic comes back
    // with each invalid UTF-8 byte shown as U+FFFD.
    const std::vector<Case> cases = {
        {"shift 8", 12, bytes_of({8}), "unsupported block_size_shift: 8"},
        {"shift 0", 12, bytes_of({0}), "unsupported block_size_shift: 0"},
        {"shift 25", 12, bytes_of({25}), "unsupported block_size_shift: 25"},
        {"shift 255", 12, bytes_of({255}), "unsupported block_size_shift: 255"},
        // An encrypted flag with a bad shift fails on the shift, before any password work.
        {"shift 40, encrypted", 12, bytes_of({40, 1}), "unsupported block_size_shift: 40"},
        {"block 0 zeroed", 14, std::vector<std::byte>(512), FOUR_NULS},
        {"magic not UTF-8", 14, bytes_of({'b', 0xFF, 'k', 0xC3}),
         "block 0 magic mismatch: expected 'blk0', got 'b\xEF\xBF\xBDk\xEF\xBF\xBD'"},
        {"version 2", 18, bytes_of({2}), "unsupported block 0 version: 2"},
        {"slot length past the block", 14 + 40, bytes_of({0xF0, 0x01}), "block 0 slot payload extends beyond block"},
        {"too many slot records", 14 + 9, bytes_of({255}), "block 0 slot registry truncated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemStore store;
        must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
        store.write_raw("c.kuv", c.offset, c.bytes);
        expect_error(MemBlocks::open("c.kuv", OpenMode::Read, std::nullopt), Kind::Io, c.message);
    }
}

// A 500-byte slot ends at byte 511 of block 0. Raising the count byte to 2 makes the second length
// field start at 512, past the block.
TEST(BlocksOpen, SlotRegistryTruncatedAtTheBlockEnd) {
    MemStore store;
    // One slot that fills block 0 up to its last byte, then a second record
    // whose length field would start past the end.
    must(MemBlocks::create("c.kuv", 9, {500}, std::nullopt));
    store.write_raw("c.kuv", 14 + 9, bytes_of({2}));
    expect_error(MemBlocks::open("c.kuv", OpenMode::Read, std::nullopt), Kind::Io, "block 0 slot registry truncated");
}

TEST(BlocksOpen, FileTooShortForBlock0IsRefusedAndPartialBlocksAreIgnored) {
    MemStore store;
    must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    // 525 is one byte short of 14 + 512. At 13 the shift byte is present, while at 12 it is cut
    // off and read as 0.
    for (std::uint64_t length : {525u, 14u, 13u, 12u}) {
        store.set_length("c.kuv", length);
        auto r = MemBlocks::open("c.kuv", OpenMode::Read, std::nullopt);
        ASSERT_FALSE(r);
        // A file cut inside the layer-2 header reads its shift as 0.
        EXPECT_EQ(r.error().message(), length >= 13 ? format("file too short to hold block 0 ({} < 526)", length)
                                                     : "unsupported block_size_shift: 0");
    }
    // Emptying c.kuv leaves it aside; the rest uses a fresh d.kuv.
    store.put("c.kuv", {});
    must(MemBlocks::create("d.kuv", 9, SLOTS, std::nullopt));
    // Three whole 512-byte blocks plus 100 stray bytes: total_blocks counts only the whole ones,
    // and the next allocation hands out block 3.
    store.set_length("d.kuv", 14 + 512 * 3 + 100);
    auto blocks = must(MemBlocks::open("d.kuv", OpenMode::Write, std::nullopt));
    EXPECT_EQ(blocks.total_blocks(), 3u);
    EXPECT_EQ(Inspect::total_blocks(blocks), 3u);
    EXPECT_EQ(must(blocks.allocate_blocks(1)), std::vector<BlockNum>{3});
}

TEST(BlocksOpen, AnEncryptedByteOtherThanOneMeansPlain) {
    MemStore store;
    must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    // Only a flag byte of exactly 1 marks encryption. A 2 opens as plain, so a password is then
    // refused.
    store.write_raw("c.kuv", 13, bytes_of({2}));
    EXPECT_FALSE(must(MemBlocks::open("c.kuv", OpenMode::Read, std::nullopt)).is_encrypted());
    expect_error(MemBlocks::open("c.kuv", OpenMode::Read, password("pw")), Kind::Io,
                 "password provided but file is not encrypted");
}

TEST(BlocksOpen, PasswordRules) {
    MemStore store;
    must(MemBlocks::create("plain.kuv", 9, SLOTS, std::nullopt));
    {
        // empty_password() is a real password that makes an encrypted store, unlike passing no
        // password.
        auto blocks = must(MemBlocks::create("empty.kuv", 9, SLOTS, empty_password()));
        EXPECT_TRUE(blocks.is_encrypted());
    }
    // Bytes 12 and 13 hold shift 9 and the encrypted flag 1.
    EXPECT_EQ(store.read_raw("empty.kuv", 10, 4), bytes_of({143, 0, 9, 1}));

    expect_error(MemBlocks::open("plain.kuv", OpenMode::Read, password("pw")), Kind::Io,
                 "password provided but file is not encrypted");
    expect_error(MemBlocks::open("plain.kuv", OpenMode::Read, empty_password()), Kind::Io,
                 "password provided but file is not encrypted");
    expect_error(MemBlocks::open("empty.kuv", OpenMode::Read, std::nullopt), Kind::EncryptionRequired,
                 "file is encrypted but no password was provided");
    expect_error(MemBlocks::open("empty.kuv", OpenMode::Read, password("x")), Kind::WrongPassword,
                 "password verification hash mismatch");
    EXPECT_TRUE(must(MemBlocks::open("empty.kuv", OpenMode::Read, empty_password())).is_encrypted());
}

// While another handle holds the file open for writing, every open fails on the lock, whether the
// password is missing, wrong or right. The lock is therefore checked before any password work.
TEST(BlocksOpen, TheLockIsTakenBeforeAnyPasswordWork) {
    MemStore store;
    must(MemBlocks::create("plain.kuv", 9, SLOTS, std::nullopt));
    must(MemBlocks::create("enc.kuv", 9, SLOTS, password("right")));
    for (const char* path : {"plain.kuv", "enc.kuv"}) {
        auto holder = must(MemFile::open(path, OpenMode::Write));
        for (Password pw : {Password(), password("wrong"), password("right")}) {
            auto r = MemBlocks::open(path, OpenMode::Read, pw);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), Kind::Io) << r.error().display();
            EXPECT_TRUE(r.error().message().starts_with("Kuv file is locked by another process: "))
                << r.error().display();
        }
    }
}

// Admin slots and block data written under a password must read back after reopening with the same
// password.
TEST(BlocksOpen, EncryptedRoundTripWithAdminSlotsAndBlocks) {
    MemStore store;
    const auto l3 = pattern_bytes(28, 1);
    const auto l4 = pattern_bytes(11, 2);
    const auto data = pattern_bytes(3 * 512 - 7, 3);
    const auto index = pattern_bytes(100, 4);
    {
        auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, password("pw")));
        ASSERT_TRUE(blocks.write_admin_slot(0, l3));
        ASSERT_TRUE(blocks.write_admin_slot(1, l4));
        EXPECT_EQ(must(blocks.allocate_blocks(4)), (std::vector<BlockNum>{1, 2, 3, 4}));
        // Starting at offset 7 of block 1, 3 * 512 - 7 bytes end exactly at the end of block 3.
        EXPECT_EQ(must(blocks.write_contiguous_blocks(1, 7, data)), data.size());
        // Block 4 is written through the per-thread cache at offset 12, and read back below
        // through the shared cache after reopening.
        EXPECT_EQ(must(blocks.write_block(4, 12, index, BlockCacheKind::PerThread)), index.size());
    }
    // Nothing of the plaintext is stored in the clear.
    const auto file = store.contents("c.kuv");
    // Neither slot 0's payload nor the first 64 bytes of the data may appear verbatim anywhere in
    // the file.
    EXPECT_EQ(std::search(file.begin(), file.end(), l3.begin(), l3.end()), file.end());
    EXPECT_EQ(std::search(file.begin(), file.end(), data.begin(), data.begin() + 64), file.end());

    auto blocks = must(MemBlocks::open("c.kuv", OpenMode::Read, password("pw")));
    EXPECT_TRUE(blocks.is_encrypted());
    // Block 0 counts toward total_blocks, so four allocated blocks give 5.
    EXPECT_EQ(blocks.total_blocks(), 5u);
    EXPECT_EQ(must(blocks.read_admin_slot(0)), l3);
    EXPECT_EQ(must(blocks.read_admin_slot(1)), l4);
    std::vector<std::byte> back(data.size());
    EXPECT_EQ(must(blocks.read_contiguous_blocks(1, 7, back)), data.size());
    EXPECT_EQ(back, data);
    std::vector<std::byte> index_back(index.size());
    must(blocks.read_block(4, 12, index_back, BlockCacheKind::Shared));
    EXPECT_EQ(index_back, index);
    EXPECT_EQ(must(blocks.verify(std::vector<BlockNum>{1, 2, 3, 4})), std::vector<std::string>{});
}

// Damaging one stored byte in the wrapped key makes the unwrap fail. This is reported as
// WrongPassword even though the password is right.
TEST(BlocksOpen, ADamagedWrappedKeyWithTheRightPasswordFailsTheUnwrap) {
    MemStore store;
    must(MemBlocks::create("c.kuv", 9, SLOTS, password("pw")));
    store.flip("c.kuv", 14 + 57 + 20);
    expect_error(MemBlocks::open("c.kuv", OpenMode::Read, password("pw")), Kind::WrongPassword,
                 "AES-KW unwrap failed");
}

// Slot indexes are checked against the slot count, and payload lengths must match the slot's size
// exactly, neither shorter nor longer.
TEST(BlocksAdminSlots, IndexAndLengthChecks) {
    MemStore store;
    auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    expect_error(blocks.read_admin_slot(2), Kind::Io, "admin slot index 2 out of range (have 2 slots in block 0)");
    expect_error(blocks.write_admin_slot(255, pattern_bytes(11, 0)), Kind::Io,
                 "admin slot index 255 out of range (have 2 slots in block 0)");
    expect_error(blocks.write_admin_slot(1, pattern_bytes(10, 0)), Kind::Io, "admin slot 1: expected 11 bytes, got 10");
    expect_error(blocks.write_admin_slot(0, pattern_bytes(29, 0)), Kind::Io, "admin slot 0: expected 28 bytes, got 29");
    // A slot never written reads back as zero bytes of its full size.
    EXPECT_EQ(must(blocks.read_admin_slot(1)), std::vector<std::byte>(11));
}

TEST(BlocksAdminSlots, AFailedWriteKeepsItsPayloadForTheNextFlush) {
    MemStore store;
    ProbeRegistry probes;
    const auto l3 = pattern_bytes(28, 5);
    const auto l4 = pattern_bytes(11, 6);
    {
        auto blocks = must(ProbeBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
        // Only the first write fails, so the later slot write in this scope goes through.
        probes.control("c.kuv").fail(Trigger::nth(FileOp::Write, 1), KuvError(Kind::Io, "disk full"));
        expect_error(blocks.write_admin_slot(1, l4), Kind::Io, "disk full");
        // The object already serves the new payload while the disk still holds zeros at slot 1's
        // payload (block offset 42).
        EXPECT_EQ(must(blocks.read_admin_slot(1)), l4);
        EXPECT_EQ(store.read_raw("c.kuv", 14 + 42, 11), std::vector<std::byte>(11));
        // This later write stores block 0 with both slots, including the payload whose own write
        // failed, as the reopen below shows.
        ASSERT_TRUE(blocks.write_admin_slot(0, l3));
    }
    auto blocks = must(MemBlocks::open("c.kuv", OpenMode::Read, std::nullopt));
    EXPECT_EQ(must(blocks.read_admin_slot(0)), l3);
    EXPECT_EQ(must(blocks.read_admin_slot(1)), l4);
}

TEST(BlocksOpen, ReadOnlyStoreReadsButRefusesWrites) {
    MemStore store;
    must(MemBlocks::create("c.kuv", 9, SLOTS, std::nullopt));
    auto blocks = must(MemBlocks::open("c.kuv", OpenMode::Read, std::nullopt));
    EXPECT_EQ(must(blocks.read_admin_slot(0)), std::vector<std::byte>(28));
    // A read-only open refuses admin slot writes and allocation.
    EXPECT_FALSE(blocks.write_admin_slot(0, pattern_bytes(28, 1)));
    EXPECT_FALSE(blocks.allocate_blocks(1));
}

TEST(BlocksSecrets, NoErrorTextCarriesThePassword) {
    MemStore store;
    const std::string secret = "s3cr3t-Pa55phrase-0123456789";
    must(MemBlocks::create("enc.kuv", 9, SLOTS, password(secret)));
    must(MemBlocks::create("plain.kuv", 9, SLOTS, std::nullopt));
    std::vector<KuvError> errors;
    // ASSERT_FALSE returns only from the lambda, so an unexpected success skips recording and the
    // remaining calls still run.
    auto collect = [&](auto r) {
        ASSERT_FALSE(r);
        errors.push_back(r.error());
    };
    // Each error path sees the secret: wrong password, password on a plain file, existing path,
    // bad shift, locked file and damaged key.
    collect(MemBlocks::open("enc.kuv", OpenMode::Read, password(secret + "x")));
    collect(MemBlocks::open("plain.kuv", OpenMode::Read, password(secret)));
    collect(MemBlocks::create("enc.kuv", 9, SLOTS, password(secret)));
    collect(MemBlocks::create("new.kuv", 8, SLOTS, password(secret)));
    {
        auto holder = must(MemFile::open("enc.kuv", OpenMode::Write));
        collect(MemBlocks::open("enc.kuv", OpenMode::Read, password(secret)));
    }
    store.flip("enc.kuv", 14 + 57);
    collect(MemBlocks::open("enc.kuv", OpenMode::Read, password(secret)));
    for (const KuvError& e : errors) {
        // Searching for the first eight characters also catches an error text that carries only
        // part of the secret.
        EXPECT_EQ(e.display().find(secret.substr(0, 8)), std::string::npos) << e.display();
    }
    // The container holds no copy of the password either.
    const auto file = store.contents("enc.kuv");
    const auto pw = text_bytes(secret);
    EXPECT_EQ(std::search(file.begin(), file.end(), pw.begin(), pw.end()), file.end());
}

// The caller's buffer is overwritten, emptied and released after create, yet later writes and
// reads still round-trip.
TEST(BlocksSecrets, TheStoreDoesNotDependOnTheCallersPasswordBuffer) {
    MemStore store;
    std::string buffer = "a password that goes away";
    auto blocks = must(MemBlocks::create("c.kuv", 9, SLOTS, password(buffer)));
    std::fill(buffer.begin(), buffer.end(), 'X');
    buffer.clear();
    buffer.shrink_to_fit();
    must(blocks.allocate_blocks(2));
    const auto data = pattern_bytes(1024, 9);
    ASSERT_TRUE(blocks.write_contiguous_blocks(1, 0, data));
    std::vector<std::byte> back(1024);
    ASSERT_TRUE(blocks.read_contiguous_blocks(1, 0, back));
    EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace vadoze::blocks_test
