// Secrets of encrypted containers as Python code meets them: the password and
// the master key never reach the container file, an error text, a repr or
// standard error, and the keyed cipher contexts (the only key material a
// container keeps once it is open) go with the object, however it ends.
//
// The interpreter is embedded with `vadoze` as a built-in module, so the
// process-wide seams of the encryption module apply to the Python calls: the
// secure random source hands out fixed bytes (so every master key is known
// here), the keyed contexts alive are counted, and every wipe of a secret
// buffer is observed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "encryption/encryption_testing.h"
#include "embedded_python.h"
#include "lib.h"

namespace {

using vadoze::py::PyRef;
namespace testing_seams = vadoze::encryption_testing;

using Bytes = std::vector<unsigned char>;

// Bytes that look random and are the same on every run.
Bytes pseudo_random(std::uint64_t seed, std::size_t n) {
    Bytes out(n);
    // Xorshift steps with shifts 13, 7 and 17 drive the bytes; the +1 makes seed 0 start at 1
    // instead of 0, a state xorshift would keep forever and so hand out only zero bytes.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each output byte is bits 24 to 31 of the state after one step, so a seed yields the same
        // bytes on every run and every machine.
        b = static_cast<unsigned char>(x >> 24);
    }
    return out;
}

// What the random source hands out to one container creation: the salt,
// then the master key.
struct Draw {
    Bytes salt;
    Bytes key;
};

// The key seed is offset by 1000 so that for small seeds a draw's 64-byte key does not come from
// the seed of another draw's 16-byte salt; each draw is 80 bytes.
Draw draw(std::uint64_t seed) { return {pseudo_random(seed, 16), pseudo_random(seed + 1000, 64)}; }

// The order must match the order in which the random source is drained, one creation after
// another: the salt, then the key.
std::vector<std::byte> concat(const std::vector<Draw>& draws) {
    std::vector<std::byte> out;
    for (const Draw& d : draws) {
        for (const Bytes* part : {&d.salt, &d.key}) {
            for (unsigned char b : *part) out.push_back(std::byte{b});
        }
    }
    return out;
}

bool contains(const std::string& haystack, const Bytes& needle) {
    // Each char is compared as unsigned so bytes above 0x7F match; an empty needle would match at
    // the start of any non-empty haystack.
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, unsigned char b) {
               return static_cast<unsigned char>(a) == b;
           }) != haystack.end();
}

// Two digits per byte, high nibble first; the test scans for both cases since a text may print
// either.
std::string hex(const unsigned char* p, std::size_t n, bool upper) {
    static const char* lower_digits = "0123456789abcdef";
    static const char* upper_digits = "0123456789ABCDEF";
    const char* digits = upper ? upper_digits : lower_digits;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The first window of `width` bytes of the key that the text holds, raw or as
// hex digits, or -1.
long key_window_in(const std::string& text, const Bytes& key, std::size_t width) {
    // With a 64-byte key and width 16 there are 49 windows, at offsets 0 to 48; a width larger
    // than the key gives no window and so -1.
    for (std::size_t i = 0; i + width <= key.size(); ++i) {
        const Bytes window(key.begin() + static_cast<long>(i), key.begin() + static_cast<long>(i + width));
        // Each window is looked for raw, as lowercase hex and as uppercase hex, and the first
        // offset found is returned.
        if (contains(text, window) || text.find(hex(window.data(), width, false)) != std::string::npos ||
            text.find(hex(window.data(), width, true)) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes, so binary content and NUL bytes survive in the returned
    // string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Block `block` of an encrypted container decrypted with `key`: the check
// that the key the test scans for is the one the container uses.
Bytes decrypt_block(const std::string& file, const Bytes& key, std::size_t data_offset, std::size_t block_size,
                    std::uint64_t block) {
    Bytes out(block_size);
    // The XTS tweak is the block number as 8 little-endian bytes followed by 8 zero bytes, e.g.
    // block 3 gives 03 00 00 00 00 00 00 00 and then zeros.
    unsigned char tweak[16] = {};
    for (int i = 0; i < 8; ++i) tweak[i] = static_cast<unsigned char>(block >> (8 * i));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // Block n starts at data_offset + n * block_size; nothing checks this against the file size,
    // so callers assert the length first.
    const auto* in = reinterpret_cast<const unsigned char*>(file.data() + data_offset + block * block_size);
    // The 64-byte key gives AES-256-XTS its two halves, and the whole block is decrypted in one
    // update call.
    const bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), tweak) == 1 &&
                    EVP_DecryptUpdate(ctx, out.data(), &n, in, static_cast<int>(block_size)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // On any failure the result is empty, which callers can tell apart from a real block.
    if (!ok) out.clear();
    return out;
}

// The first four bytes of block 0 decrypted with `key` ("blk0" for the
// container's own master key).
std::string block0_magic(const std::string& file, const Bytes& key) {
    // Assumes the data area begins at byte 143 with 512-byte blocks, the same offsets the tests
    // use to damage a copy.
    const Bytes block = decrypt_block(file, key, 143, 512, 0);
    // An empty or short result gives an empty string, so a failed decryption never compares equal
    // to "blk0".
    return block.size() < 4 ? std::string() : std::string(block.begin(), block.begin() + 4);
}

// Standard error (file descriptor 2) goes to a file while an object lives.
class CapturedStderr {
public:
    explicit CapturedStderr(const std::filesystem::path& path) : path_(path) {
        // Flushes first so that output buffered before the switch still goes to the old standard
        // error.
        std::fflush(stderr);
        // Keeps a duplicate of the old descriptor 2 so that finish can put it back.
        saved_ = dup(2);
        FILE* file = std::fopen(path.c_str(), "w");
        dup2(fileno(file), 2);
        // The FILE can be closed at once because descriptor 2 now holds its own reference to the
        // file.
        std::fclose(file);
    }
    // Flushes, restores the old standard error and returns everything written meanwhile; it is
    // meant to be called once.
    std::string finish() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        // Marking the saved descriptor as gone keeps the destructor from restoring a second time.
        saved_ = -1;
        return file_bytes(path_);
    }
    ~CapturedStderr() {
        if (saved_ >= 0) finish();
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

// 42 bytes that end in three bytes above 0x7F, so the scans also cover non-ASCII bytes of a
// password.
constexpr const char* PASSWORD = "correct horse battery staple, 42 and a \xe2\x9c\x93";

class Secrets : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PyErr_Occurred());
        // The process id and the test name keep concurrent runs and separate tests out of each
        // other's directory.
        directory_ = std::filesystem::temp_directory_path() /
                     ("vadoze-secrets-" + std::to_string(getpid()) + "-" +
                      testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        // One dictionary serves as both globals and locals, so names defined by one run call
        // remain visible to later ones.
        ns_ = PyRef(PyDict_New());
        ASSERT_TRUE(ns_);
        // failing() records str, repr and repr(args) of whatever the call raises and returns the
        // exception; if nothing is raised it raises AssertionError, which makes run report a
        // failure.
        run("import gc, threading, vadoze\n"
            "from vadoze import Kuv, KuvError, OpenMode\n"
            "R, W = OpenMode.READ, OpenMode.WRITE\n"
            "texts = []\n"
            "def failing(call):\n"
            "    try:\n"
            "        call()\n"
            "    except BaseException as e:\n"
            "        texts.extend([str(e), repr(e), repr(e.args)])\n"
            "        return e\n"
            "    raise AssertionError('no error')\n");
        set_str("directory", directory_.string());
        set_str("path", (directory_ / "c.kuv").string());
        // The password reaches Python as bytes, which is the form passed to Kuv.create, Kuv.open
        // and Kuv.optimize.
        PyRef password(PyBytes_FromString(PASSWORD));
        ASSERT_EQ(PyDict_SetItemString(ns_.get(), "PASSWORD", password.get()), 0);
    }
    void TearDown() override {
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
        // Collects garbage before the directory goes, so containers dropped by the test are
        // finalized while their files still exist.
        run("gc.collect()");
        std::filesystem::remove_all(directory_);
    }

    void set_str(const char* name, const std::string& value) {
        PyRef text(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
        ASSERT_EQ(PyDict_SetItemString(ns_.get(), name, text.get()), 0);
    }
    void run(const std::string& code) {
        // Py_file_input runs statements, not an expression, so the result only signals success or
        // failure.
        PyRef result(PyRun_String(code.c_str(), Py_file_input, ns_.get(), ns_.get()));
        if (!result) {
            PyRef error = vadoze::py::fetch_error();
            // Reports the pending error's repr, or "?" when no repr or UTF-8 form can be made.
            PyRef shown(error ? PyObject_Repr(error.get()) : nullptr);
            const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : "?";
            ADD_FAILURE() << "Python raised " << (text ? text : "?") << "\n  in: " << code;
        }
    }
    // The texts the Python code collected, as UTF-8, joined by newlines.
    std::string collected_texts() {
        PyRef joined(PyRun_String("'\\n'.join(texts)", Py_eval_input, ns_.get(), ns_.get()));
        if (!joined) {
            ADD_FAILURE() << "texts cannot be joined";
            // Clears the error so that TearDown's check for a pending Python error does not fail a
            // second time.
            PyErr_Clear();
            return {};
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(joined.get(), &size);
        return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    }
    std::filesystem::path container() const { return directory_ / "c.kuv"; }

    std::filesystem::path directory_;
    PyRef ns_;
};

// The body of work every encrypted container here gets: directories, plain
// and compressed streams across many blocks (zero bytes included, whose
// encryption is easiest to tell apart), a truncation and a deletion.
constexpr const char* FILL = R"(
k.mkdir("d")
for name, compressed, data in [("d/zeros", False, bytes(70000)), ("d/packed", True, b"abc" * 30000),
                               ("text", False, b"lorem ipsum " * 5000), ("gone", True, bytes(range(256)) * 50)]:
    h = k.create_stream(name, compressed)
    k.write(h, data)
    if name == "text":
        k.truncate(h, 20000)
    k.close_stream(h)
k.delete_stream("gone")
)";

void expect_no_secret(const std::string& bytes, const Bytes& password, const std::vector<Bytes>& keys,
                      const std::string& what) {
    EXPECT_FALSE(contains(bytes, password)) << what << " holds the password";
    // Checks every 8-byte window of the password, 35 of them for the 42-byte password, and not
    // just the whole of it.
    for (std::size_t i = 0; i + 8 <= password.size(); ++i) {
        EXPECT_FALSE(contains(bytes, Bytes(password.begin() + static_cast<long>(i),
                                           password.begin() + static_cast<long>(i + 8))))
            << what << " holds 8 bytes of the password from byte " << i;
    }
    for (const Bytes& key : keys) {
        EXPECT_EQ(key_window_in(bytes, key, 16), -1) << what << " holds 16 bytes of a master key";
    }
}

Bytes password_bytes() { return Bytes(PASSWORD, PASSWORD + std::strlen(PASSWORD)); }

TEST_F(Secrets, TheFileNeverHoldsThePasswordOrSixteenBytesOfTheMasterKey) {
    const Draw first = draw(1);
    const Draw second = draw(2);  // the fresh container of optimize
    // Two creations' worth of bytes, 160 in all: the first for Kuv.create and the second for the
    // fresh container built by optimize.
    testing_seams::ScopedFixedRandom fixed(concat({first, second}));
    // The scan finds a key where it is, raw or as hex.
    const std::string planted = "xx" + std::string(first.key.begin() + 20, first.key.begin() + 40) + "yy";
    ASSERT_EQ(key_window_in(planted, first.key, 16), 20);
    // Uppercase hex of key bytes 48 to 63 checks the last window and the hex path of the scan.
    ASSERT_EQ(key_window_in("..." + hex(first.key.data() + 48, 16, true), first.key, 16), 48);

    run(std::string("k = Kuv.create(path, 9, 12, PASSWORD)\n") + FILL);
    // A creation drains exactly 80 bytes: the 16-byte salt and the 64-byte key of the first draw.
    EXPECT_EQ(fixed.drawn(), 80u);
    // The file is captured while the container is still open, so the scan also sees a state from
    // before close.
    const std::string while_open = file_bytes(container());
    run("k.close()");
    const std::string closed = file_bytes(container());
    // The key scanned for is the container's: block 0 decrypts to its magic.
    ASSERT_GE(closed.size(), 143u + 512u);
    EXPECT_EQ(closed.substr(0, 9), "kuvkuvkuv");
    // Decrypting to the magic with the first key, and not with the second, ties the key being
    // scanned for to this container.
    EXPECT_EQ(block0_magic(closed, first.key), "blk0");
    EXPECT_NE(block0_magic(closed, second.key), "blk0");

    expect_no_secret(while_open, password_bytes(), {first.key}, "the file while open");
    expect_no_secret(closed, password_bytes(), {first.key}, "the closed file");

    // Reopened, read, written again; refused openings write nothing.
    run("for wrong in [None, b'', PASSWORD[:-1], PASSWORD + b'x']:\n"
        "    failing(lambda: Kuv.open(path, W, wrong))\n"
        "k = Kuv.open(path, W, PASSWORD)\n"
        "h = k.open_stream('d/packed', R)\n"
        "assert k.read(h, 10**6) == b'abc' * 30000\n"
        "k.close_stream(h)\n"
        "h = k.create_stream('more', True)\n"
        "k.write(h, bytes(9000))\n"
        "k.close()\n");
    // The refused openings pass None, an empty password, one byte short and one byte extra; the
    // file is scanned after them and after the reopened session.
    expect_no_secret(file_bytes(container()), password_bytes(), {first.key}, "the file after a reopen");

    // optimize copies into a container with a key of its own.
    run("assert Kuv.optimize(path, PASSWORD) >= 0");
    // Optimize drains the second 80 bytes, so its container has a new salt and key.
    EXPECT_EQ(fixed.drawn(), 160u);
    const std::string optimized = file_bytes(container());
    EXPECT_EQ(block0_magic(optimized, second.key), "blk0");
    expect_no_secret(optimized, password_bytes(), {first.key, second.key}, "the optimized file");
    // Optimize leaves no temporary copy next to the container.
    EXPECT_FALSE(std::filesystem::exists(container().string() + ".optimize.tmp"));
}

TEST_F(Secrets, NoTextShowsThePasswordOrTheMasterKey) {
    const Draw first = draw(3);
    // A 16-byte salt and a 64-byte key made of the same 32 bytes twice; the test's Python code
    // states such a key is refused.
    const Draw same_halves{pseudo_random(4, 16), [] {
                               Bytes half = pseudo_random(5, 32);
                               Bytes key = half;
                               key.insert(key.end(), half.begin(), half.end());
                               return key;
                           }()};
    const Draw second = draw(6);
    testing_seams::ScopedFixedRandom fixed(concat({first, same_halves, second}));
    // Standard error is captured from this point on, so everything the calls below print lands in
    // the file.
    CapturedStderr captured(directory_ / "stderr.txt");

    run(std::string("k = Kuv.create(path, 9, 12, PASSWORD)\n") + FILL +
        "texts += [repr(k), repr(k.list()), repr(k.list('d')), str(k.verify()), repr(k.is_encrypted())]\n"
        "h = k.open_stream('text', R)\n"
        "failing(lambda: k.write(h, b'x'))\n"
        "failing(lambda: k.seek(h, 10**9))\n"
        "k.close()\n"
        // a master key whose two halves are equal is refused
        "failing(lambda: Kuv.create(directory + '/halves.kuv', password=PASSWORD))\n"
        "failing(lambda: Kuv.open(path, R))\n"
        "failing(lambda: Kuv.open(path, R, b'wrong'))\n"
        "failing(lambda: Kuv.optimize(path, b'wrong'))\n"
        "failing(lambda: Kuv.optimize(path))\n"
        "failing(lambda: Kuv.create(path, password=PASSWORD))\n");
    // At least 160 bytes drained shows the creation of halves.kuv took the equal-halves draw
    // before it was refused.
    EXPECT_GE(fixed.drawn(), 160u) << "the key with equal halves was drawn";

    // A damaged copy: the wrapped key, then blocks of the data.
    const std::string good = file_bytes(container());
    std::string wrapped = good;
    // XORs the 20 bytes from offset 54 with 0x5A, the part this test's own comment calls the
    // wrapped key.
    for (std::size_t i = 14 + 40; i < 14 + 60; ++i) wrapped[i] = static_cast<char>(wrapped[i] ^ 0x5A);
    std::ofstream(directory_ / "wrapped.kuv", std::ios::binary) << wrapped;
    std::string blocks = good;
    // Flips every 700th byte from offset 655 on, so data blocks after block 0 are damaged.
    for (std::size_t i = 143 + 512; i < blocks.size(); i += 700) blocks[i] = static_cast<char>(blocks[i] ^ 0xFF);
    std::ofstream(directory_ / "blocks.kuv", std::ios::binary) << blocks;
    // blocks.kuv may be refused at open or fail later at listing, verify or opening a stream;
    // either way the error text is collected.
    run("failing(lambda: Kuv.open(directory + '/wrapped.kuv', R, PASSWORD))\n"
        "try:\n"
        "    k = Kuv.open(directory + '/blocks.kuv', R, PASSWORD)\n"
        "except KuvError as e:\n"
        "    texts.append(str(e))\n"
        "else:\n"
        "    for call in [k.list, lambda: k.list('d'), k.verify, lambda: k.open_stream('d/packed', R)]:\n"
        "        try:\n"
        "            texts.append(repr(call()))\n"
        "        except KuvError as e:\n"
        "            texts.append(str(e))\n"
        "    k.close()\n"
        "import sys\n"
        "sys.stderr.flush()\n");
    // Python buffers its own stderr, hence the flush above before the capture ends.
    const std::string err = captured.finish();
    const std::string texts = collected_texts();
    EXPECT_NE(texts.find("wrong password: "), std::string::npos) << texts;
    EXPECT_NE(texts.find("I/O error: invalid master key"), std::string::npos) << texts;

    expect_no_secret(texts, password_bytes(), {first.key, same_halves.key, second.key}, "the texts");
    expect_no_secret(err, password_bytes(), {first.key, same_halves.key, second.key}, "standard error");
    // The key of the first container is checked with 8-byte windows as well, a stricter scan than
    // the 16 bytes used elsewhere.
    EXPECT_EQ(key_window_in(texts, first.key, 8), -1) << "8 bytes of the key in the texts";
}

TEST_F(Secrets, KeyedContextsGoWithTheObjectHoweverItEnds) {
    // Contexts alive before the test serve as the baseline, so only the ones this test creates are
    // counted.
    const std::size_t before = testing_seams::live_key_contexts();
    auto alive = [&] { return testing_seams::live_key_contexts() - before; };

    run(std::string("k = Kuv.create(path, 9, 12, PASSWORD)\n") + FILL);
    // While the container is open at least two keyed contexts are expected, one per direction
    // according to the message.
    EXPECT_GE(alive(), 2u) << "a keyed context per direction while open";
    run("k.close()");
    EXPECT_EQ(alive(), 0u) << "close";

    // Reading on several threads makes working copies of the contexts.
    run("k = Kuv.open(path, R, PASSWORD)\n"
        "def reader():\n"
        "    for _ in range(20):\n"
        "        h = k.open_stream('d/zeros', R)\n"
        "        assert k.read(h, 10**6) == bytes(70000)\n"
        "        k.close_stream(h)\n"
        "threads = [threading.Thread(target=reader) for _ in range(6)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n");
    // Working copies made for the threads may remain while the container stays open; only the
    // count after close must be zero.
    EXPECT_GE(alive(), 2u);
    run("k.close()");
    EXPECT_EQ(alive(), 0u) << "close after reads on threads";

    run("k = Kuv.open(path, W, PASSWORD)\n"
        "h = k.create_stream('open at the drop')\n"
        "k.write(h, bytes(5000))\n"
        "del k\n"
        "gc.collect()\n");
    // The container is dropped with a stream still open and no close, and the count must still
    // fall to zero.
    EXPECT_EQ(alive(), 0u) << "an object dropped without close";

    // close while other threads are inside calls: the last of them destroys it.
    run("k = Kuv.open(path, R, PASSWORD)\n"
        "go = threading.Barrier(5)\n"
        "outcomes = []\n"
        "def busy():\n"
        "    go.wait()\n"
        "    try:\n"
        "        while True:\n"
        "            h = k.open_stream('d/zeros', R)\n"
        "            k.read(h, 10**6)\n"
        "            k.close_stream(h)\n"
        "    except KuvError as e:\n"
        "        outcomes.append(str(e))\n"
        "threads = [threading.Thread(target=busy) for _ in range(4)]\n"
        "for t in threads: t.start()\n"
        "go.wait()\n"
        "k.close()\n"
        "for t in threads: t.join()\n"
        "assert outcomes == ['Kuv file has been closed'] * 4, outcomes\n");
    // Barrier(5) holds four workers and the main thread; close runs only after all four have
    // started, and each worker must end with exactly the closed-file error.
    EXPECT_EQ(alive(), 0u) << "close while calls ran";

    // Refused openings, a successful optimize and a refused optimize must each leave no keyed
    // context behind.
    run("failing(lambda: Kuv.open(path, R, b'wrong'))\n"
        "failing(lambda: Kuv.open(path, R))\n"
        "assert Kuv.optimize(path, PASSWORD) >= 0\n"
        "failing(lambda: Kuv.optimize(path, b'wrong'))\n");
    EXPECT_EQ(alive(), 0u) << "refused openings and optimize";

    {
        // 20 bytes is fewer than the 80 a creation drains, so Kuv.create runs dry partway through
        // and must fail without leaving a context.
        testing_seams::ScopedFixedRandom exhausted(std::vector<std::byte>(20));
        run("failing(lambda: Kuv.create(directory + '/short.kuv', password=PASSWORD))");
        EXPECT_EQ(alive(), 0u) << "a creation whose random source runs dry";
    }
}

TEST_F(Secrets, KeySetupWipesEveryKeyBufferOnEveryPath) {
    struct Wipe {
        std::size_t n;
        bool zero;
    };
    std::vector<Wipe> wipes;
    std::mutex mutex;
    // The mutex is needed because wipes may be reported from other threads; each wipe records its
    // size and whether the bytes were all zero when observed.
    testing_seams::ScopedWipeObserver observer([&](const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        std::lock_guard lock(mutex);
        wipes.push_back({n, std::all_of(b, b + n, [](unsigned char c) { return c == 0; })});
    });
    // Counts the wipes of one buffer size since the last reset.
    auto count = [&](std::size_t n) {
        std::lock_guard lock(mutex);
        return std::count_if(wipes.begin(), wipes.end(), [n](const Wipe& w) { return w.n == n; });
    };
    // Every wipe since the last step must have left its buffer all zero; clearing makes the next
    // counts belong to the next step only.
    auto reset = [&] {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(std::all_of(wipes.begin(), wipes.end(), [](const Wipe& w) { return w.zero; }));
        wipes.clear();
    };

    run("k = Kuv.create(path, password=PASSWORD)\nk.close()");
    EXPECT_GE(count(64), 2) << "create: the derived key and the master key";
    reset();
    run("k = Kuv.open(path, R, PASSWORD)\nk.close()");
    EXPECT_GE(count(64), 1) << "open: the derived key";
    // The 80-byte wipe is the one the message names as the unwrapped master key.
    EXPECT_GE(count(80), 1) << "open: the unwrapped master key";
    reset();
    run("failing(lambda: Kuv.open(path, R, b'wrong'))");
    EXPECT_GE(count(64), 1) << "a wrong password: the derived key";
    reset();
    run("assert Kuv.optimize(path, PASSWORD) >= 0");
    // Optimize opens the source and creates a container, so at least three 64-byte wipes and one
    // 80-byte wipe are expected.
    EXPECT_GE(count(64), 3) << "optimize: the source's derived key, the new container's two";
    EXPECT_GE(count(80), 1) << "optimize: the source's unwrapped master key";
    reset();
}

}  // namespace
