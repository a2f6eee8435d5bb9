// The FileLayer contract, one suite typed over FileOnDisk, MemFile and the
// probe over each: the doubles must behave exactly as the real file does,
// messages included.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "file_layer/l1_format.h"
#include "file_layer/testing/mem_file.h"
#include "file_layer/testing/probe_file.h"
#include "file_layer/testing/temp_dir.h"
#include "file_layer/testing/error_print.h"
#include "file_layer/testing/test_bytes.h"
#include "file_on_disk/file_on_disk.h"

namespace vadoze {
namespace {

using Kind = KuvError::Kind;
using Bytes = std::vector<std::byte>;

// Raw access to the files a FileLayer type works on, bypassing it.
template <class F>
struct Env;

// Raw access for FileOnDisk works on real files inside a TempDir that each Env owns, so every
// fixture gets an empty directory that is removed with all its files when the fixture is
// destroyed.
template <>
struct Env<FileOnDisk> {
    TempDir dir;
    std::string path(std::string_view name) const { return dir.path(name); }
    // access with F_OK answers only whether the path resolves; it returns false on any failure,
    // not just on a missing file.
    bool exists(std::string_view name) const { return ::access(path(name).c_str(), F_OK) == 0; }
    // Reads the whole file as bytes. If the file cannot be opened, the stream reads nothing and
    // the result is empty rather than an error.
    Bytes raw(std::string_view name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text_bytes(s);
    }
    // Creates or truncates the file and writes the bytes as they are, with no header checks, so
    // tests can plant plain files and damaged containers.
    void put(std::string_view name, const Bytes& bytes) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Unlike put, this opens without O_TRUNC and uses pwrite, so only the bytes at offset change.
    // A test can damage a header in place while a FileLayer object still has the file open.
    void poke(std::string_view name, std::uint64_t offset, const Bytes& bytes) const {
        int fd = ::open(path(name).c_str(), O_WRONLY | O_CLOEXEC);
        // gtest's ASSERT macros return from the enclosing function, which is why poke and cut
        // return void.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // truncate works on the path, so it can shorten or extend a file that an object still holds
    // open.
    void cut(std::string_view name, std::uint64_t length) const {
        ASSERT_EQ(::truncate(path(name).c_str(), static_cast<off_t>(length)), 0);
    }
    // Nobody holds the advisory lock: a fresh exclusive flock succeeds.
    bool unlocked(std::string_view name) const {
        // flock locks belong to an open file description, so this second open conflicts even with
        // a lock held in the same process. A file that cannot be opened counts as not unlocked.
        int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return ok;
    }
};

// Raw access for MemFile goes through a MemStore that this Env owns, so every fixture starts with
// an empty store.
template <>
struct Env<MemFile> {
    MemStore store;
    // The "mem/" prefix only makes the store key look like a path; the contract tests compare
    // error messages against this same string.
    std::string path(std::string_view name) const { return "mem/" + std::string(name); }
    bool exists(std::string_view name) const { return store.exists(path(name)); }
    Bytes raw(std::string_view name) const { return store.contents(path(name)); }
    // put, poke and cut are non-const here because they change the store, while the FileOnDisk
    // versions change only the disk.
    void put(std::string_view name, const Bytes& bytes) { store.put(path(name), bytes); }
    void poke(std::string_view name, std::uint64_t offset, const Bytes& bytes) {
        store.write_raw(path(name), offset, bytes);
    }
    void cut(std::string_view name, std::uint64_t length) { store.set_length(path(name), length); }
    // An unlocked file is one whose lock state equals a default-constructed LockState.
    bool unlocked(std::string_view name) const { return store.lock_state(path(name)) == MemStore::LockState{}; }
};

// The probe environment reuses F's raw access and adds a registry. Every Probe file that a test
// makes while the fixture lives therefore attaches to that registry's controls, not to a control
// of its own.
template <class F>
struct Env<Probe<F>> : Env<F> {
    // Members are destroyed before the base, so the registry goes away before the TempDir or
    // MemStore of the base Env.
    ProbeRegistry probes;
};

template <class F>
class FileContractTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each test gets a fresh env.
    Env<F> env;
    std::string path(std::string_view name = "c.kuv") const { return env.path(name); }
};

using FileTypes = ::testing::Types<FileOnDisk, MemFile, Probe<FileOnDisk>, Probe<MemFile>>;
// Gives readable type suffixes to the typed test names. The int index is ignored.
class FileTypeNames {
public:
    template <class T>
    static std::string GetName(int) {
        // Each if constexpr returns only for its own type, so anything else falls through to the
        // last name, which is the fourth listed type.
        if constexpr (std::is_same_v<T, FileOnDisk>) return "FileOnDisk";
        if constexpr (std::is_same_v<T, MemFile>) return "MemFile";
        if constexpr (std::is_same_v<T, Probe<FileOnDisk>>) return "ProbeFileOnDisk";
        return "ProbeMemFile";
    }
};
// Runs every TYPED_TEST below once for each of the four types.
TYPED_TEST_SUITE(FileContractTest, FileTypes, FileTypeNames);

// Builds the 12-byte header: the 9 magic bytes, the version, then data_offset as two little-endian
// bytes. For 143 the last two bytes are 143 and 0; for 65535 they are 0xFF and 0xFF.
Bytes header_bytes(std::uint64_t data_offset, std::uint8_t version = 1) {
    Bytes b = text_bytes("kuvkuvkuv");
    b.push_back(std::byte{version});
    b.push_back(static_cast<std::byte>(data_offset & 0xFF));
    b.push_back(static_cast<std::byte>(data_offset >> 8));
    return b;
}

// The expected message for out-of-range positions and for set_len on a Read open. MemFile must
// produce the same text as the disk.
const std::string kEinval = "Invalid argument (os error 22)";

// A fresh container is exactly data_offset bytes long: the header, then zeros up to the offset.
// For 12 there is no padding at all; for 65535 there are 65523 zero bytes.
TYPED_TEST(FileContractTest, CreateWritesTheHeaderThenZeros) {
    for (std::uint64_t off : {12u, 14u, 143u, 65535u}) {
        SCOPED_TRACE(off);
        // Each offset needs its own file because create refuses an existing path.
        std::string name = "c" + std::to_string(off);
        auto f = TypeParam::create(this->path(name), off);
        ASSERT_TRUE(f) << f.error().display();
        Bytes expect = header_bytes(off);
        expect.resize(off, std::byte{0});
        EXPECT_EQ(this->env.raw(name), expect);
        EXPECT_EQ(*f->len(), off);
        EXPECT_EQ(f->data_offset(), off);
        EXPECT_EQ(*f->verify(), std::vector<std::string>{});
    }
    // The block layer's plain offset, spelled out.
    EXPECT_EQ(this->env.raw("c14"), byte_list({'k', 'u', 'v', 'k', 'u', 'v', 'k', 'u', 'v', 1, 14, 0, 0, 0}));
}

// 0 and 11 are below the 12-byte header, and 65536 does not fit the two-byte field. 2^32 and the
// maximum value check that the value is not truncated first, since the message prints it whole,
// for example "got 4294967296".
TYPED_TEST(FileContractTest, CreateRefusesADataOffsetOutsideTheField) {
    for (std::uint64_t off : {std::uint64_t{0}, std::uint64_t{11}, std::uint64_t{65536}, std::uint64_t{1} << 32,
                              ~std::uint64_t{0}}) {
        SCOPED_TRACE(off);
        // The same path serves every offset, because a refused create leaves nothing behind.
        auto f = TypeParam::create(this->path(), off);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), KuvError(Kind::Io, "data_offset must be between 12 and 65535, got " + std::to_string(off)));
        EXPECT_FALSE(this->env.exists("c.kuv"));  // nothing touched the disk
    }
}

TYPED_TEST(FileContractTest, CreateRefusesAnExistingPathWithThePathAsPassed) {
    // The created object is dropped at once, which releases its lock while the container stays on
    // disk.
    ASSERT_TRUE(TypeParam::create(this->path("kuv"), 14));
    this->env.put("plain", text_bytes("not a container"));
    for (const char* name : {"kuv", "plain"}) {
        SCOPED_TRACE(name);
        Bytes before = this->env.raw(name);
        auto f = TypeParam::create(this->path(name), 143);
        ASSERT_FALSE(f);
        // The error carries the path exactly as it was passed in, and display() puts "already
        // exists: " in front of it.
        EXPECT_EQ(f.error(), KuvError(Kind::AlreadyExists, this->path(name)));
        EXPECT_EQ(f.error().display(), "already exists: " + this->path(name));
        EXPECT_EQ(this->env.raw(name), before);
    }
}

TYPED_TEST(FileContractTest, APathWithANulByteIsRefusedBeforeAnySystemCall) {
    this->env.put("a", text_bytes("keep me"));
    // A two-character length is needed because a string literal would stop at the NUL. Truncated
    // at the NUL, the path would name the existing file "a".
    std::string nul_path = this->path("a") + std::string("\0b", 2);
    auto c = TypeParam::create(nul_path, 14);
    ASSERT_FALSE(c);
    // Not AlreadyExists for "a": the truncated name was never looked at.
    EXPECT_EQ(c.error(), KuvError(Kind::Io, "failed to create Kuv file: path contains a NUL byte"));
    EXPECT_EQ(this->env.raw("a"), text_bytes("keep me"));
    // If the path were truncated, this create would make the file "n". The check below shows that
    // it does not.
    std::string fresh = this->path("n") + std::string("\0x", 2);
    EXPECT_FALSE(TypeParam::create(fresh, 14));
    EXPECT_FALSE(this->env.exists("n"));
    for (OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
        auto o = TypeParam::open(nul_path, mode);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error(), KuvError(Kind::Io, "failed to open Kuv file: path contains a NUL byte"));
    }
}

TYPED_TEST(FileContractTest, ACreateSaysWhetherItMadeTheFile) {
    ASSERT_TRUE(TypeParam::create(this->path("kuv"), 14));
    this->env.put("plain", text_bytes("not a container"));
    struct Case {
        const char* label;
        std::string path;
        std::uint64_t data_offset;
    };
    // Each refusal comes before anything is created: whatever is at the path
    // is not the call's.
    const Case refused[] = {
        {"a container there", this->path("kuv"), 14},
        {"another file there", this->path("plain"), 143},
        {"a NUL in the path", this->path("n") + std::string("\0x", 2), 14},
        {"a data_offset outside the field", this->path("d"), 11},
    };
    // These refusals cover an existing container, an existing plain file, a NUL in the path and a
    // bad offset. Each must report that no file was made.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        auto f = TypeParam::create(c.path, c.data_offset);
        ASSERT_FALSE(f);
        EXPECT_FALSE(f.file_made());
    }
    // Neither the truncated NUL name nor the path with the bad offset may appear on disk.
    EXPECT_FALSE(this->env.exists("n") || this->env.exists("d"));
    EXPECT_EQ(this->env.raw("plain"), text_bytes("not a container"));
    // A successful create also reports file_made.
    auto made = TypeParam::create(this->path("new"), 14);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made.file_made());
}

TYPED_TEST(FileContractTest, OpenFailuresAndTheLockIsLeftFree) {
    struct Case {
        const char* name;
        std::optional<Bytes> contents;  // none: the path does not exist
        const char* message;
    };
    // Empty, 11-byte and 9-byte files all fail with the same header-magic message. Anything
    // shorter than the 12-byte header fails this way, even when all 9 magic bytes are present.
    Bytes magic_only = text_bytes("kuvkuvkuv");
    Bytes valid = header_bytes(14);
    valid.resize(14, std::byte{0});
    Bytes short_header = header_bytes(14);
    short_header.resize(11);
    // This changes only the fourth magic byte, from 'k' to 'K'.
    Bytes bad_magic = header_bytes(14);
    bad_magic[3] = std::byte{'K'};
    const Case cases[] = {
        {"missing", std::nullopt, "failed to open Kuv file: No such file or directory (os error 2)"},
        {"empty", Bytes{}, "failed to read Kuv header magic: failed to fill whole buffer"},
        {"short", short_header, "failed to read Kuv header magic: failed to fill whole buffer"},
        {"magic only", magic_only, "failed to read Kuv header magic: failed to fill whole buffer"},
        {"bad magic", bad_magic, "not a Kuv file (bad magic)"},
        {"version 2", header_bytes(14, 2), "unsupported header format version: 2"},
        {"version 0", header_bytes(14, 0), "unsupported header format version: 0"},
        {"version 255", header_bytes(14, 255), "unsupported header format version: 255"},
    };
    for (const Case& tc : cases) {
        for (OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
            SCOPED_TRACE(std::string(tc.name) + (mode == OpenMode::Read ? " Read" : " Write"));
            // Separate names for the two modes keep the Write attempt from seeing a file that the
            // Read attempt touched.
            std::string name = std::string(tc.name) + (mode == OpenMode::Read ? ".r" : ".w");
            // The "missing" case writes nothing, so the path does not exist.
            if (tc.contents) this->env.put(name, *tc.contents);
            {
                // f lives only inside this block, so the result is gone before the lock and the
                // contents are checked.
                auto f = TypeParam::open(this->path(name), mode);
                ASSERT_FALSE(f);
                EXPECT_EQ(f.error(), KuvError(Kind::Io, tc.message));
            }
            if (tc.contents) {
                // A failed open must leave neither a lock nor any changed byte.
                EXPECT_TRUE(this->env.unlocked(name));
                EXPECT_EQ(this->env.raw(name), *tc.contents);
            }
            // The failed open closed the file: once the file is a container, a
            // Write open of it succeeds.
            this->env.put(name, valid);
            // For the "missing" case, put has just created the file, so this open sees a valid
            // container in every case.
            auto w = TypeParam::open(this->path(name), OpenMode::Write);
            EXPECT_TRUE(w) << w.error().display();
        }
    }
}

// Open does not check the range 12 to 65535 that create enforces. It reports the stored offset,
// and only verify complains.
TYPED_TEST(FileContractTest, OpenAcceptsAnyStoredDataOffset) {
    for (std::uint64_t off : {0u, 11u, 12u, 14u, 143u, 65535u}) {
        SCOPED_TRACE(off);
        Bytes file = header_bytes(off);
        // Every file here is 14 bytes whatever offset it stores, so verify reports a size problem
        // only for offsets above 14. For 143 it reports "file size (14) is less than data_offset
        // (143)".
        file.resize(14, std::byte{0});
        this->env.put("c.kuv", file);
        auto f = TypeParam::open(this->path(), OpenMode::Write);
        ASSERT_TRUE(f) << f.error().display();
        EXPECT_EQ(f->data_offset(), off);
        std::vector<std::string> expect;
        if (off > 14) expect.push_back("L1: file size (14) is less than data_offset (" + std::to_string(off) + ")");
        EXPECT_EQ(*f->verify(), expect);
    }
}

// Read opens share the lock, while Write opens and a live created object hold it exclusively. A
// blocked Read open and a blocked Write open fail with different messages, and MemFile must match
// both.
TYPED_TEST(FileContractTest, LockTable) {
    enum class Holder { None, Create, Read, Write };
    const std::string would_block =
        "Kuv file is locked by another process: lock acquisition failed because the operation would block";
    const std::string busy = "Kuv file is locked by another process: Resource temporarily unavailable (os error 11)";
    struct Case {
        Holder holder;
        OpenMode open;
        std::string error;  // empty: the open succeeds
    };
    const Case cases[] = {
        {Holder::None, OpenMode::Read, ""},          {Holder::None, OpenMode::Write, ""},
        {Holder::Create, OpenMode::Read, would_block}, {Holder::Create, OpenMode::Write, busy},
        {Holder::Read, OpenMode::Read, ""},          {Holder::Read, OpenMode::Write, busy},
        {Holder::Write, OpenMode::Read, would_block},  {Holder::Write, OpenMode::Write, busy},
    };
    // i numbers the cases, and each case gets its own file, so no lock carries over from one case
    // to the next.
    int i = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(i);
        std::string name = "lock" + std::to_string(i++);
        std::optional<TypeParam> holder;
        // The created object is kept as the holder, so the lock that create took stays held.
        if (tc.holder == Holder::Create) {
            holder.emplace(std::move(*TypeParam::create(this->path(name), 14)));
        } else {
            // For the other holders the created object is dropped at once, releasing its lock
            // before the holder opens the file.
            ASSERT_TRUE(TypeParam::create(this->path(name), 14));  // made and released
            if (tc.holder != Holder::None) {
                OpenMode m = tc.holder == Holder::Read ? OpenMode::Read : OpenMode::Write;
                holder.emplace(std::move(*TypeParam::open(this->path(name), m)));
            }
        }
        {
            // f is destroyed at the end of this block, so a successful open does not still hold a
            // lock when the holder is reset.
            auto f = TypeParam::open(this->path(name), tc.open);
            if (tc.error.empty()) {
                EXPECT_TRUE(f) << f.error().display();
            } else {
                ASSERT_FALSE(f);
                EXPECT_EQ(f.error(), KuvError(Kind::Io, tc.error));
            }
        }
        // Destroying the holder releases its lock: both kinds of open succeed.
        holder.reset();
        // Each result is a temporary destroyed at the end of its statement, so the Write open has
        // released the file before the Read open runs.
        EXPECT_TRUE(TypeParam::open(this->path(name), OpenMode::Write));
        EXPECT_TRUE(TypeParam::open(this->path(name), OpenMode::Read));
    }
}

// Moving must carry over both the open file and its lock. If destroying the moved-from object
// closed the file or released the lock, the checks below would fail.
TYPED_TEST(FileContractTest, AMovedObjectKeepsFileAndLock) {
    Result<TypeParam> made = TypeParam::create(this->path(), 14);
    ASSERT_TRUE(made);
    TypeParam moved = std::move(*made);
    // Assigning an error destroys the value that made still held, which is the moved-from object.
    made = std::unexpected(KuvError(Kind::Io, "gone"));  // destroys the moved-from object
    // The moved-to object still holds the lock that create took, and per the lock table that lock
    // blocks a Read open.
    EXPECT_FALSE(TypeParam::open(this->path(), OpenMode::Read));
    ASSERT_TRUE(moved.write(14, text_bytes("still here")));
    // 10 bytes written at offset 14 end at 24.
    EXPECT_EQ(*moved.len(), 24u);
}

TYPED_TEST(FileContractTest, ReadAndWriteAtAcrossAndBeyondTheEnd) {
    auto f = TypeParam::create(this->path(), 14);
    ASSERT_TRUE(f);
    // Six bytes at offset 14 make the file 20 bytes long.
    ASSERT_TRUE(f->write(14, text_bytes("abcdef")));
    ASSERT_EQ(*f->len(), 20u);
    // Bytes past the returned count must keep this value, which shows that a read never writes
    // beyond what it reports.
    const std::byte sentinel{0xA5};
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::size_t count;
        const char* data;
    };
    // A read at or past the end, even at 2^40, succeeds with a count of 0. A read across the end
    // returns only the bytes before it: 3 bytes from 17 to 19.
    const Case cases[] = {
        {14, 6, 6, "abcdef"},  // exactly the data
        {0, 3, 3, "kuv"},      // the header is part of the file
        {17, 10, 3, "def"},    // across the end: the count before it
        {20, 4, 0, ""},        // at the end
        {21, 4, 0, ""},        // beyond it
        {std::uint64_t{1} << 40, 4, 0, ""},
        {14, 0, 0, ""},        // empty
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.offset);
        Bytes buf(tc.size, sentinel);
        auto n = f->read(tc.offset, buf);
        ASSERT_TRUE(n) << n.error().display();
        EXPECT_EQ(*n, tc.count);
        EXPECT_EQ(bytes_text(std::span(buf).first(tc.count)), tc.data);
        // Checks that every byte after the count still holds the sentinel.
        for (std::size_t i = tc.count; i < buf.size(); ++i) EXPECT_EQ(buf[i], sentinel) << i;
    }

    // A write past the end extends the file; the gap reads as zeros.
    ASSERT_TRUE(f->write(30, text_bytes("xyz")));
    // 30 + 3 = 33.
    EXPECT_EQ(*f->len(), 33u);
    // The 13 bytes from 20 to 32 are 10 zeros followed by "xyz".
    Bytes gap(13, sentinel);
    ASSERT_EQ(*f->read(20, gap), 13u);
    EXPECT_EQ(bytes_text(gap), std::string(10, '\0') + "xyz");
    // Overwriting across the end.
    ASSERT_TRUE(f->write(31, text_bytes("1234")));
    // Writing 4 bytes at 31 replaces "yz" and extends the file to 35.
    EXPECT_EQ(*f->len(), 35u);
    // An empty write changes nothing, wherever it points.
    ASSERT_TRUE(f->write(1000, {}));
    EXPECT_EQ(*f->len(), 35u);
    // The expected file is the header, zeros up to 14, "abcdef" at 14, zeros up to 30, then 'x'
    // and "1234".
    Bytes expect = header_bytes(14);
    expect.resize(14, std::byte{0});
    for (auto b : text_bytes("abcdef")) expect.push_back(b);
    expect.resize(30, std::byte{0});
    for (auto b : text_bytes("x1234")) expect.push_back(b);
    EXPECT_EQ(this->env.raw("c.kuv"), expect);
}

TYPED_TEST(FileContractTest, SetLenCutsAndExtendsWithZeros) {
    auto f = TypeParam::create(this->path(), 14);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(14, pattern_bytes(5000, 3)));
    // The file was 5014 bytes, and cutting it to 100 keeps the first 86 pattern bytes.
    ASSERT_TRUE(f->set_len(100));
    EXPECT_EQ(*f->len(), 100u);
    ASSERT_TRUE(f->set_len(9000));
    EXPECT_EQ(*f->len(), 9000u);
    Bytes all(9000);
    ASSERT_EQ(*f->read(0, all), 9000u);
    Bytes expect = pattern_bytes(5000, 3);
    // Bytes 14 to 99 must match the start of the pattern, and everything from 100 on must be zeros
    // from the extension.
    EXPECT_TRUE(std::equal(all.begin() + 14, all.begin() + 100, expect.begin()));
    EXPECT_TRUE(std::all_of(all.begin() + 100, all.end(), [](std::byte b) { return b == std::byte{0}; }));
    ASSERT_TRUE(f->set_len(0));
    EXPECT_EQ(*f->len(), 0u);
    // Extending to 2^32 must succeed for both kinds of file.
    ASSERT_TRUE(f->set_len(std::uint64_t{1} << 32));  // sparse on disk as in memory
    EXPECT_EQ(*f->len(), std::uint64_t{1} << 32);
}

// Positions from 2^63 up cannot be represented as a file offset. Read, write, an empty write and
// set_len all fail there with the EINVAL message.
TYPED_TEST(FileContractTest, PositionsOf2To63AndBeyondAreInvalid) {
    auto f = TypeParam::create(this->path(), 14);
    ASSERT_TRUE(f);
    // This is 2^63, the first position that is refused.
    const std::uint64_t top = std::uint64_t{1} << 63;
    Bytes buf(16, std::byte{0x5A});
    for (std::uint64_t off : {top, top + 1, ~std::uint64_t{0}}) {
        SCOPED_TRACE(off);
        auto r = f->read(off, buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), KuvError(Kind::Io, kEinval));
        auto w = f->write(off, buf);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), KuvError(Kind::Io, kEinval));
        EXPECT_EQ(f->write(off, {}).error(), KuvError(Kind::Io, kEinval));  // as a seek there would
        auto s = f->set_len(off);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), KuvError(Kind::Io, kEinval));
    }
    // A range that would reach 2^63 is refused as well.
    EXPECT_EQ(f->read(top - 1, buf).error(), KuvError(Kind::Io, kEinval));
    // 16 bytes written at 2^63 - 8 would end past 2^63, so the write is refused even though its
    // start is valid.
    EXPECT_EQ(f->write(top - 8, buf).error(), KuvError(Kind::Io, kEinval));
    // Far beyond the end but addressable: nothing to read.
    EXPECT_EQ(*f->read(top - 4096, buf), 0u);
    // None of the refused calls changed the file's length.
    EXPECT_EQ(*f->len(), 14u);
    // No refused read and no empty read touched the buffer.
    EXPECT_EQ(buf, Bytes(16, std::byte{0x5A}));
}

TYPED_TEST(FileContractTest, AReadOpenRefusesChanges) {
    ASSERT_TRUE(TypeParam::create(this->path(), 14));
    auto f = TypeParam::open(this->path(), OpenMode::Read);
    ASSERT_TRUE(f);
    // Writing on a Read open fails with the bad-descriptor message, while set_len below fails with
    // the EINVAL message. Both texts are part of the contract.
    EXPECT_EQ(f->write(14, text_bytes("x")).error(), KuvError(Kind::Io, "Bad file descriptor (os error 9)"));
    EXPECT_EQ(f->set_len(100).error(), KuvError(Kind::Io, kEinval));
    EXPECT_TRUE(f->write(14, {}));  // no bytes, no call
    EXPECT_EQ(*f->len(), 14u);
    Bytes buf(14);
    // Reading still works on a Read open, and the whole 14-byte file comes back.
    EXPECT_EQ(*f->read(0, buf), 14u);
}

// The problems come back in a fixed order: size, magic, version, then offset. A file cut to 12
// bytes keeps the whole header and reports only the size. A file cut to 5 bytes loses part of the
// header and reports all four problems.
TYPED_TEST(FileContractTest, VerifyReportsExactProblems) {
    const std::string size5 = "L1: file size (5) is less than data_offset (14)";
    const std::string size12 = "L1: file size (12) is less than data_offset (14)";
    const std::string magic = "L1: file magic 'kuvkuvkuv' is corrupted";
    const std::string version0 = "L1: header format version 0 does not match expected 1";
    const std::string offset0 = "L1: data_offset in magic (0) does not match stored data_offset (14)";
    struct Case {
        const char* name;
        std::function<void(Env<TypeParam>&)> damage;
        std::vector<std::string> problems;
    };
    // A zeroed header gives an offset field of 0, and verify compares it with the 14 that the
    // object stored at open. Writing 143 into that field after the open is caught the same way.
    const Case cases[] = {
        {"fresh", [](Env<TypeParam>&) {}, {}},
        {"zeroed header", [](Env<TypeParam>& e) { e.poke("c.kuv", 0, Bytes(12, std::byte{0})); },
         {magic, version0, offset0}},
        {"cut to 12", [](Env<TypeParam>& e) { e.cut("c.kuv", 12); }, {size12}},
        {"cut to 5", [](Env<TypeParam>& e) { e.cut("c.kuv", 5); }, {size5, magic, version0, offset0}},
        {"offset changed after open", [](Env<TypeParam>& e) { e.poke("c.kuv", 10, byte_list({143, 0})); },
         {"L1: data_offset in magic (143) does not match stored data_offset (14)"}},
        {"one magic byte", [](Env<TypeParam>& e) { e.poke("c.kuv", 8, text_bytes("V")); }, {magic}},
        {"version 7", [](Env<TypeParam>& e) { e.poke("c.kuv", 9, byte_list({7})); },
         {"L1: header format version 7 does not match expected 1"}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case needs its own Env, because create refuses an existing path and every damage is
        // permanent.
        Env<TypeParam> env;
        auto f = TypeParam::create(env.path("c.kuv"), 14);
        ASSERT_TRUE(f);
        // The damage goes around the open object through raw access, so verify has to read the
        // file again to see it.
        tc.damage(env);
        auto problems = f->verify();
        ASSERT_TRUE(problems) << problems.error().display();
        EXPECT_EQ(*problems, tc.problems);
    }
}

}  // namespace
}  // namespace vadoze
