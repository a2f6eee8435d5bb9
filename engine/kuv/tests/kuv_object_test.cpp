// The filing object: create and open, the handle table and positioned I/O,
// flush and destruction.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "kuv/tests/kuv_test_support.h"

namespace vadoze::testing_support {
namespace {

// Fixture giving each test its own TempDir. make and reopen both work on dir_.path() itself, so a
// test that needs more than one container builds further paths with dir_.path(name).
class KuvObjectTest : public ::testing::Test {
protected:
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void. The failure message, and so k.error(), is evaluated only when the
    // expectation fails. On failure it returns nullptr, which callers check with ASSERT_TRUE.
    std::unique_ptr<TestKuv> make(std::uint8_t bs = 12, std::uint8_t cbs = 15) {
        auto k = TestKuv::create(dir_.path(), bs, cbs, std::nullopt);
        EXPECT_TRUE(k.has_value()) << k.error().display();
        return k ? std::move(*k) : nullptr;
    }
    // Opens the fixture's container again in the given mode. It reports failure the same way make
    // does, returning nullptr after a failed expectation.
    std::unique_ptr<TestKuv> reopen(OpenMode mode) {
        auto k = TestKuv::open_inner(dir_.path(), mode, std::nullopt);
        EXPECT_TRUE(k.has_value()) << k.error().display();
        return k ? std::move(*k) : nullptr;
    }
    TempDir dir_;
};

// A fresh object has root id 0, write mode, no encryption, the requested shifts and an empty root
// stream. Admin slot 1 holds 11 bytes: the identifier "filing", the version byte 4 that the
// version check below expects, and four zero bytes.
TEST_F(KuvObjectTest, CreateMakesAnEmptyRootNamedInSlotOne) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    EXPECT_EQ(kuv->root_dir_id(), 0u);
    EXPECT_EQ(kuv->mode(), OpenMode::Write);
    EXPECT_FALSE(kuv->is_encrypted());
    EXPECT_EQ(kuv->block_size_shift(), 12);
    EXPECT_EQ(kuv->compressed_block_size_shift(), 15);
    EXPECT_EQ(read_stream(*kuv, 0), Bytes{});
    EXPECT_EQ(kuv->streams().read_admin_slot(1).value(),
              to_bytes(std::string_view("filing\x04\x00\x00\x00\x00", 11)));
    // Dropping the object lets go of the container so that it can be opened again below.
    kuv.reset();

    // Both modes must see the stored root id, and mode() reports the mode that was asked for.
    for (OpenMode mode : {OpenMode::Read, OpenMode::Write}) {
        auto again = reopen(mode);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->root_dir_id(), 0u);
        EXPECT_EQ(again->mode(), mode);
    }
}

// With a compressed shift of 11 below a block shift of 12, the create is refused. The probe's call
// count of zero and the missing path show that the refusal came before any stream operation was
// made.
TEST_F(KuvObjectTest, ShiftCheckComesBeforeAnythingIsCreated) {
    StreamProbeControl control;
    ScopedStreamProbe install(control);
    // The probe is installed above, so any layer-3 call made by this create would be counted.
    auto refused = TestKuv::create(dir_.path(), 12, 11, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), err(Kind::Io, "compressed_block_size_shift (11) must be >= block_size_shift (12)"));
    EXPECT_FALSE(refused.file_made());
    EXPECT_EQ(control.calls(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_.path()));
    // Equal shifts are accepted.
    auto equal = TestKuv::create(dir_.path(), 12, 12, std::nullopt);
    // The rule is >=, so a compressed shift equal to the block shift passes and is kept as given.
    ASSERT_TRUE(equal.has_value()) << equal.error().display();
    EXPECT_EQ((*equal)->compressed_block_size_shift(), 12);
}

// A second create on an existing path passes layer 3's AlreadyExists error through with the path
// as its message. It reports that no file was made, although one exists from the first create.
TEST_F(KuvObjectTest, CreateReturnsLowerLayerErrorsUnchanged) {
    ASSERT_TRUE(make());
    auto again = TestKuv::create(dir_.path(), 12, 15, std::nullopt);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), err(Kind::AlreadyExists, dir_.path()));
    EXPECT_FALSE(again.file_made());

    // Whether the file was made: layer 3's answer when its create fails,
    // made once layer 3 has created the container.
    StreamProbeControl control;
    ScopedStreamProbe install(control);
    // Each stage of creation fails once in turn. Only a failing Create leaves no file; once the
    // container exists, a later failure in CreateStream or WriteAdminSlot leaves it on disk and
    // file_made() says so.
    for (StreamOp op : {StreamOp::Create, StreamOp::CreateStream, StreamOp::WriteAdminSlot}) {
        SCOPED_TRACE(int(op));
        control.fail(op, 1, err(Kind::Io, "injected"));
        // A distinct path per operation keeps an earlier iteration's leftover file from turning
        // this create into AlreadyExists.
        const std::string path = dir_.path("other" + std::to_string(int(op)));
        auto failed = TestKuv::create(path, 12, 15, std::nullopt);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), err(Kind::Io, "injected"));
        const bool made = op != StreamOp::Create;
        EXPECT_EQ(failed.file_made(), made);
        EXPECT_EQ(std::filesystem::exists(path), made);
    }
}

// Each case writes a bad slot-1 header into a fresh container and expects a Kind::Io refusal on
// open. The cases are a wrong-case identifier, a non-UTF-8 byte, and version 3. The 0xFF byte
// appears in the message as the UTF-8 replacement character, so the identifier is decoded lossily
// for display.
TEST_F(KuvObjectTest, OpenRefusesABadLayerFourHeader) {
    struct Case {
        std::string slot;
        const char* message;
    };
    const Case cases[] = {
        {std::string("filinG\x04\0\0\0\0", 11), "expected L4 identifier 'filing', got 'filinG'"},
        {std::string("fil\xFFng\x04\0\0\0\0", 11), "expected L4 identifier 'filing', got 'fil\xEF\xBF\xBDng'"},
        {std::string("filing\x03\0\0\0\0", 11), "unsupported L4 format version: 3 (expected 4)"},
    };
    // Counts the cases so each one gets its own path.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = dir_.path("c" + std::to_string(n++));
        {
            auto kuv = TestKuv::create(path, 12, 15, std::nullopt);
            ASSERT_TRUE(kuv.has_value());
            ASSERT_TRUE((*kuv)->streams().write_admin_slot(1, to_bytes(c.slot)).has_value());
        }
        auto opened = TestKuv::open_inner(path, OpenMode::Read, std::nullopt);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), err(Kind::Io, c.message));
        // The failed open let the container go: it opens for writing at once.
        EXPECT_TRUE(TestL3::open(path, OpenMode::Write, std::nullopt).has_value());
    }
    // A root id other than 0 is taken as stored.
    {
        auto kuv = make();
        ASSERT_TRUE(kuv);
        ASSERT_TRUE(kuv->streams().write_admin_slot(1, serialize_header(7)).has_value());
    }
    // The root id read back is the 7 just written into the header.
    EXPECT_EQ(reopen(OpenMode::Read)->root_dir_id(), 7u);
}

// Numbering is per object: it starts at 0 and rises by one on each successful open. It does not
// fall back when a handle is closed, and a flush does not reset it. Closing handle 1 still gives 2
// next.
TEST_F(KuvObjectTest, HandlesAreNumberedFromZeroAndNeverReused) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    const StreamId a = kuv->streams().create_stream(false).value();
    const StreamId b = kuv->streams().create_stream(false).value();
    EXPECT_EQ(open_handle(*kuv, a, OpenMode::Read), 0u);
    EXPECT_EQ(open_handle(*kuv, a, OpenMode::Read), 1u);
    ASSERT_TRUE(kuv->close_stream(1).has_value());
    EXPECT_EQ(open_handle(*kuv, b, OpenMode::Write), 2u);
    // A layer-3 open that fails registers nothing.
    EXPECT_FALSE(kuv->streams().open_stream(b, OpenMode::Write).has_value());
    EXPECT_FALSE(kuv->streams().open_stream(999, OpenMode::Read).has_value());
    // Number 3 comes directly after 2, so neither failed open above used up a number.
    EXPECT_EQ(open_handle(*kuv, a, OpenMode::Read), 3u);
    ASSERT_TRUE(kuv->flush_open_streams().has_value());
    // The flush closed handles 0, 2 and 3, yet numbering carries on at 4.
    EXPECT_EQ(open_handle(*kuv, b, OpenMode::Write), 4u);
    kuv.reset();
    // Every object counts from 0.
    auto again = reopen(OpenMode::Write);
    // A new object on the same container counts from 0 again.
    EXPECT_EQ(open_handle(*again, a, OpenMode::Read), 0u);
}

// Every method that takes a handle rejects a stale or never-issued number with the same NotFound
// error. The cases cover a closed write handle, a read handle closed by flush, an arbitrary 77,
// and the largest value.
TEST_F(KuvObjectTest, UnknownHandlesGiveInvalidStreamHandle) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    const StreamId s = kuv->streams().create_stream(false).value();
    const std::uint64_t h = open_handle(*kuv, s, OpenMode::Write);
    const std::uint64_t r = open_handle(*kuv, kuv->root_dir_id(), OpenMode::Read);
    ASSERT_TRUE(kuv->close_stream(h).has_value());
    const KuvError invalid = err(Kind::NotFound, "invalid stream handle");
    // Closing the same handle twice fails the second time.
    EXPECT_EQ(error_of(kuv->close_stream(h)), invalid);
    // This flush also closes r, so r is stale inside the loop.
    ASSERT_TRUE(kuv->flush_open_streams().has_value());
    ASSERT_TRUE(kuv->flush_open_streams().has_value());  // nothing open: succeeds
    Bytes buf(4);
    for (std::uint64_t n : {h, r, std::uint64_t{77}, UINT64_MAX}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(error_of(kuv->close_stream(n)), invalid);
        EXPECT_EQ(error_of(kuv->read(n, buf)), invalid);
        EXPECT_EQ(error_of(kuv->write(n, buf)), invalid);
        EXPECT_EQ(error_of(kuv->seek(n, 0)), invalid);
        EXPECT_EQ(error_of(kuv->tell(n)), invalid);
        EXPECT_EQ(error_of(kuv->truncate(n, 0)), invalid);
        EXPECT_EQ(error_of(kuv->reserve(n, 0)), invalid);
        EXPECT_EQ(error_of(kuv->stream_length(n)), invalid);
        EXPECT_EQ(error_of(kuv->stream_reserved(n)), invalid);
        EXPECT_EQ(error_of(kuv->is_stream_compressed(n)), invalid);
    }
}

// One scripted run of positioned I/O over one stream.
enum class Op { Write, Read, Seek, Tell, Truncate, Reserve, Length, Reserved, Compressed };
// One scripted call on the handle. result is checked only when no error is expected, while
// position_after is checked after every step.
struct Step {
    const char* label;
    Op op;
    std::uint64_t arg;                  // bytes to write/read, position, length
    std::optional<KuvError> error;      // the expected failure, if any
    std::uint64_t result;               // count, tell, length or reserved
    // Position reported by tell after the step. For failing steps it must equal the position from
    // before the step.
    std::uint64_t position_after;
};

// Runs the steps in order. Writes take their bytes from content at the current position, so stream
// offset i always holds content[i]. Reads can then compare what they return against content at the
// same offset. content must cover the highest offset written or read.
void run_script(TestKuv& kuv, std::uint64_t h, const Bytes& content, std::span<const Step> steps) {
    for (const auto& s : steps) {
        SCOPED_TRACE(s.label);
        // Needs a value before the switch assigns one. Every Op sets r, so this 0 is never the
        // checked result.
        Result<std::uint64_t> r = 0;
        switch (s.op) {
            case Op::Write: {
                const std::uint64_t at = kuv.tell(h).value();
                // The slice runs from the current position to position plus arg, so the stream
                // mirrors content byte for byte.
                Bytes data(content.begin() + static_cast<std::ptrdiff_t>(at),
                           content.begin() + static_cast<std::ptrdiff_t>(at + s.arg));
                r = kuv.write(h, data);
                break;
            }
            case Op::Read: {
                const std::uint64_t at = kuv.tell(h).value();
                // Prefilling with 0xEE means a zero-filled buffer cannot pass the comparison by
                // accident. Only the first *r bytes are compared.
                Bytes buf(s.arg, std::byte{0xEE});
                r = kuv.read(h, buf);
                if (r) {
                    Bytes expected(content.begin() + static_cast<std::ptrdiff_t>(at),
                                   content.begin() + static_cast<std::ptrdiff_t>(at + *r));
                    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)), expected);
                }
                break;
            }
            // These calls go through as_u64 so every step yields a Result<std::uint64_t>. The
            // scripts expect 0 from a successful seek, truncate or reserve, and 0 as the
            // compressed flag of a plain stream.
            case Op::Seek: r = as_u64(kuv.seek(h, s.arg)); break;
            case Op::Tell: r = kuv.tell(h); break;
            case Op::Truncate: r = as_u64(kuv.truncate(h, s.arg)); break;
            case Op::Reserve: r = as_u64(kuv.reserve(h, s.arg)); break;
            case Op::Length: r = kuv.stream_length(h); break;
            case Op::Reserved: r = kuv.stream_reserved(h); break;
            case Op::Compressed: r = as_u64(kuv.is_stream_compressed(h)); break;
        }
        if (s.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *s.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, s.result);
        }
        // tell must succeed after every step, failed ones included. This is how the script shows
        // that a refused step leaves the position where it was.
        EXPECT_EQ(kuv.tell(h).value(), s.position_after);
    }
}

// Worked through the steps: writes of 10 and 90 reach length 100. From 95, a 10-byte read returns
// 5 and stops at 100. Truncating to 40 pulls the position down to 40, while truncating to 30 with
// the position at 20 leaves it there. Reserving 10000 bytes with 4096-byte blocks rounds up to 3
// blocks, which is 12288.
TEST_F(KuvObjectTest, PositionedIoScript) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    const StreamId s = kuv->streams().create_stream(false).value();
    const Bytes content = pattern_bytes(200, 1);
    // Reading is allowed through a write handle, but the reverse is refused with this LockConflict
    // error.
    const KuvError not_writing = err(Kind::LockConflict, "stream is not opened for writing");

    const std::uint64_t w = open_handle(*kuv, s, OpenMode::Write);
    const Step write_steps[] = {
        {"new stream", Op::Length, 0, {}, 0, 0},
        {"write 10 to an empty stream", Op::Write, 10, {}, 10, 10},
        {"length follows the write at once", Op::Length, 0, {}, 10, 10},
        {"write up to 100", Op::Write, 90, {}, 90, 100},
        {"a write handle reads too", Op::Seek, 95, {}, 0, 95},
        {"read across the end", Op::Read, 10, {}, 5, 100},
        {"read at the end", Op::Read, 10, {}, 0, 100},
        {"seek to the length", Op::Seek, 100, {}, 0, 100},
        {"seek past the length", Op::Seek, 101,
         err(Kind::SeekOutOfBounds, "position 101 exceeds stream length 100"), 0, 100},
        {"truncate below the position", Op::Truncate, 40, {}, 0, 40},
        {"truncated length", Op::Length, 0, {}, 40, 40},
        {"seek back", Op::Seek, 20, {}, 0, 20},
        {"truncate above the position", Op::Truncate, 30, {}, 0, 20},
        {"truncate beyond the length changes nothing", Op::Truncate, 1000, {}, 0, 20},
        {"length unchanged", Op::Length, 0, {}, 30, 20},
        {"read inside", Op::Read, 4, {}, 4, 24},
        {"reserve", Op::Reserve, 10000, {}, 0, 24},
        {"reserved in whole blocks", Op::Reserved, 0, {}, 12288, 24},
        {"plain stream", Op::Compressed, 0, {}, 0, 24},
    };
    run_script(*kuv, w, content, write_steps);
    // The length of 30 and the reservation of 12288 outlive this close, as the read script checks.
    ASSERT_TRUE(kuv->close_stream(w).has_value());

    // A newly opened handle starts at position 0, whatever position the closed handle had reached.
    const std::uint64_t r = open_handle(*kuv, s, OpenMode::Read);
    const Step read_steps[] = {
        {"the closed write handle's length", Op::Length, 0, {}, 30, 0},
        {"write through a read handle", Op::Write, 5, not_writing, 0, 0},
        {"truncate through a read handle", Op::Truncate, 0, not_writing, 0, 0},
        {"reserve through a read handle", Op::Reserve, 1, not_writing, 0, 0},
        {"nothing changed", Op::Length, 0, {}, 30, 0},
        {"reserved", Op::Reserved, 0, {}, 12288, 0},
        {"compressed flag", Op::Compressed, 0, {}, 0, 0},
        {"seek", Op::Seek, 28, {}, 0, 28},
        {"read", Op::Read, 100, {}, 2, 30},
        {"tell", Op::Tell, 0, {}, 30, 30},
    };
    run_script(*kuv, r, content, read_steps);
}

// Each layer-3 failure is passed through unchanged and leaves the position at 50. Seek fails here
// through StreamLength because it checks the target against the stream's length, as in the earlier
// "exceeds stream length" error.
TEST_F(KuvObjectTest, FailedLayerThreeCallsLeaveThePosition) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    const StreamId s = kuv->streams().create_stream(false).value();
    const std::uint64_t h = open_handle(*kuv, s, OpenMode::Write);
    ASSERT_EQ(kuv->write(h, pattern_bytes(50, 2)).value(), 50u);
    auto& control = kuv->streams().control();
    const KuvError injected = err(Kind::Io, "injected");
    Bytes buf(10);
    control.fail(StreamOp::Read, 1, injected);
    EXPECT_EQ(error_of(kuv->read(h, buf)), injected);
    control.fail(StreamOp::Write, 1, injected);
    EXPECT_EQ(error_of(kuv->write(h, buf)), injected);
    control.fail(StreamOp::StreamLength, 1, injected);
    EXPECT_EQ(error_of(kuv->seek(h, 0)), injected);
    control.fail(StreamOp::Truncate, 1, injected);
    EXPECT_EQ(error_of(kuv->truncate(h, 0)), injected);
    control.fail(StreamOp::Reserve, 1, injected);
    EXPECT_EQ(error_of(kuv->reserve(h, 100)), injected);
    EXPECT_EQ(kuv->tell(h).value(), 50u);
    // A failed layer-3 close still removes the layer-4 handle.
    control.fail(StreamOp::CloseStream, 1, injected);
    // The close reports layer 3's error, yet the handle is gone afterwards, so tell finds it
    // invalid.
    EXPECT_EQ(error_of(kuv->close_stream(h)), injected);
    EXPECT_EQ(error_of(kuv->tell(h)), err(Kind::NotFound, "invalid stream handle"));
}

// A flush closes every open handle even after a close fails, and it returns the first error it
// met.
TEST_F(KuvObjectTest, FlushClosesEveryHandleAndReturnsTheFirstError) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    std::vector<std::uint64_t> handles;
    for (int i = 0; i < 4; ++i) {
        const StreamId s = kuv->streams().create_stream(false).value();
        handles.push_back(open_handle(*kuv, s, OpenMode::Write));
    }
    auto& control = kuv->streams().control();
    // The counts are reset after the four opens so that the call numbers below count only
    // CloseStream calls made by this flush.
    control.reset_counts();
    control.fail(StreamOp::CloseStream, 2, err(Kind::Io, "second"));
    control.fail(StreamOp::CloseStream, 3, err(Kind::Io, "third"));
    // The flush returns "second", not "third", and four CloseStream calls show that it went on
    // past both failures.
    EXPECT_EQ(error_of(kuv->flush_open_streams()), err(Kind::Io, "second"));
    EXPECT_EQ(control.calls(StreamOp::CloseStream), 4u);
    for (auto h : handles) EXPECT_FALSE(kuv->tell(h).has_value());
}

// Destroying the object with a write handle still open closes that handle cleanly. No stderr line
// is written, and the 5000 bytes, more than one 4096-byte block, are readable after reopening.
TEST_F(KuvObjectTest, DestructionClosesWriteHandles) {
    StreamId s;
    const Bytes data = pattern_bytes(5000, 3);
    {
        auto kuv = make();
        ASSERT_TRUE(kuv);
        s = kuv->streams().create_stream(false).value();
        const std::uint64_t h = open_handle(*kuv, s, OpenMode::Write);
        ASSERT_EQ(kuv->write(h, data).value(), data.size());
        ::testing::internal::CaptureStderr();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto kuv = reopen(OpenMode::Read);
    EXPECT_EQ(read_stream(*kuv, s), data);
}

// When closing fails during destruction, exactly one stderr line is written, even with two handles
// open. The line has the "Kuv Drop: error flushing open streams: " prefix followed by the error's
// display text. The container is still released afterwards.
TEST_F(KuvObjectTest, FailedCloseDuringDestructionWritesOneLine) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    const StreamId s = kuv->streams().create_stream(false).value();
    open_handle(*kuv, s, OpenMode::Write);
    open_handle(*kuv, kuv->root_dir_id(), OpenMode::Read);
    kuv->streams().control().fail(StreamOp::CloseStream, 0, err(Kind::Io, "disk on fire"));
    ::testing::internal::CaptureStderr();
    kuv.reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Kuv Drop: error flushing open streams: I/O error: disk on fire\n");
    // The file was closed all the same: it opens for writing at once.
    EXPECT_TRUE(reopen(OpenMode::Write));
}

// Six threads, each with its own stream and handle, write 20 chunks of 3000 bytes, 60000 in all.
// They then read the chunks back newest first, with a seek before each read. The latch makes all
// writes start together once every handle is open.
TEST_F(KuvObjectTest, ThreadsWithTheirOwnHandles) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    constexpr int THREADS = 6;
    constexpr std::size_t CHUNK = 3000, CHUNKS = 20;
    std::vector<StreamId> ids;
    // Streams are created on the main thread before any worker starts, so ids is never resized
    // while threads read it.
    for (int t = 0; t < THREADS; ++t) ids.push_back(kuv->streams().create_stream(false).value());
    std::vector<std::thread> threads;
    std::latch start(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop variable changes. Everything else is shared by
        // reference and outlives the joins below.
        threads.emplace_back([&, t] {
            const std::uint64_t h = open_handle(*kuv, ids[t], OpenMode::Write);
            const Bytes all = pattern_bytes(CHUNK * CHUNKS, 100 + t);
            start.arrive_and_wait();
            for (std::size_t c = 0; c < CHUNKS; ++c) {
                ASSERT_EQ(kuv->write(h, std::span(all).subspan(c * CHUNK, CHUNK)).value(), CHUNK);
            }
            EXPECT_EQ(kuv->tell(h).value(), all.size());
            // Read the chunks back in reverse order, each after a seek.
            Bytes back(CHUNK);
            // Counts c down from 19 to 0. Each read of 3000 bytes leaves the position at the end
            // of chunk c.
            for (std::size_t c = CHUNKS; c-- > 0;) {
                ASSERT_TRUE(kuv->seek(h, c * CHUNK).has_value());
                ASSERT_EQ(kuv->read(h, back).value(), CHUNK);
                ASSERT_TRUE(std::equal(back.begin(), back.end(), all.begin() + c * CHUNK));
                EXPECT_EQ(kuv->tell(h).value(), (c + 1) * CHUNK);
            }
            ASSERT_TRUE(kuv->close_stream(h).has_value());
        });
    }
    for (auto& t : threads) t.join();
    // After all threads have closed their handles, each stream holds exactly its own pattern.
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(read_stream(*kuv, ids[t]), pattern_bytes(CHUNK * CHUNKS, 100 + t));
}

// A handle's position belongs to the handle, not to the thread using it. Thread t starts at t*1000
// because each earlier thread was joined first.
TEST_F(KuvObjectTest, OneHandleUsedFromSeveralThreadsInTurn) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    const StreamId s = kuv->streams().create_stream(false).value();
    const std::uint64_t h = open_handle(*kuv, s, OpenMode::Write);
    const Bytes all = pattern_bytes(8 * 1000, 9);
    // Each thread writes its part after the previous one finished; the
    // position carries over from thread to thread.
    for (int t = 0; t < 8; ++t) {
        std::thread([&, t] {
            EXPECT_EQ(kuv->tell(h).value(), std::uint64_t(t) * 1000);
            EXPECT_EQ(kuv->write(h, std::span(all).subspan(t * 1000, 1000)).value(), 1000u);
        }).join();
    }
    // A fresh thread seeks to 0 and reads all 8000 bytes in one call.
    std::thread([&] {
        Bytes back(all.size());
        ASSERT_TRUE(kuv->seek(h, 0).has_value());
        EXPECT_EQ(kuv->read(h, back).value(), all.size());
        EXPECT_EQ(back, all);
    }).join();
    // A handle opened on one thread may be closed on another.
    std::thread([&] { EXPECT_TRUE(kuv->close_stream(h).has_value()); }).join();
    EXPECT_EQ(read_stream(*kuv, s), all);
}

// When the handle is closed from inside the layer-3 call, the layer-4 operation reports an invalid
// handle instead of its result. Seek is hooked through StreamLength because that is the layer-3
// call it makes.
TEST_F(KuvObjectTest, HandleClosedDuringAnOperationReportsInvalidHandle) {
    auto kuv = make();
    ASSERT_TRUE(kuv);
    const StreamId s = kuv->streams().create_stream(false).value();
    auto& control = kuv->streams().control();
    struct Case {
        const char* label;
        StreamOp op;
        std::function<KuvError(TestKuv&, std::uint64_t)> run;
    };
    const Case cases[] = {
        {"read", StreamOp::Read, [](TestKuv& k, std::uint64_t h) { Bytes b(4); return error_of(k.read(h, b)); }},
        {"write", StreamOp::Write, [](TestKuv& k, std::uint64_t h) { return error_of(k.write(h, pattern_bytes(4, 1))); }},
        {"seek", StreamOp::StreamLength, [](TestKuv& k, std::uint64_t h) { return error_of(k.seek(h, 0)); }},
        {"truncate", StreamOp::Truncate, [](TestKuv& k, std::uint64_t h) { return error_of(k.truncate(h, 0)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs a new handle, because the previous case's hook closed the last one.
        const std::uint64_t h = open_handle(*kuv, s, OpenMode::Write);
        // The layer-4 record goes away while the layer-3 call runs.
        control.hook(c.op, 1, [&](const StreamCall&) { EXPECT_TRUE(kuv->close_stream(h).has_value()); },
                     HookPhase::After);
        EXPECT_EQ(c.run(*kuv, h), err(Kind::NotFound, "invalid stream handle"));
    }
}

// One thread writes and truncates through a handle while another closes it.
// The close waits for the operation running on the layer-3 handle, so no
// descriptor ever names freed blocks: verification finds at most blocks that
// belong to no stream (written by an operation whose result the close did not
// keep), and a stream written alongside is intact.
TEST_F(KuvObjectTest, CloseRacingWritesAndTruncatesLeavesConsistentStreams) {
    // Shifts of 9 and 12 give 512-byte blocks, so each 3000-byte write spans six blocks and a race
    // has many block allocations to land among.
    auto kuv = make(9, 12);
    ASSERT_TRUE(kuv);
    const StreamId target = kuv->streams().create_stream(false).value();
    const StreamId other = kuv->streams().create_stream(false).value();
    const std::uint64_t other_h = open_handle(*kuv, other, OpenMode::Write);
    const Bytes chunk = pattern_bytes(3000, 5);
    Bytes other_expected;
    constexpr int ROUNDS = 150;
    // Each round opens a new handle to target, lets the worker run a few operations, then closes
    // the handle under it.
    for (int round = 0; round < ROUNDS; ++round) {
        const std::uint64_t h = open_handle(*kuv, target, OpenMode::Write);
        std::atomic<int> ops{0};
        std::thread worker([&] {
            for (int i = 0;; ++i) {
                // The worker repeats write, write, truncate to 1000 until the close makes an
                // operation fail. The only failure accepted is the invalid handle error.
                Result<std::uint64_t> r = i % 3 == 2 ? as_u64(kuv->truncate(h, 1000)) : kuv->write(h, chunk);
                if (!r) {
                    EXPECT_EQ(r.error(), err(Kind::NotFound, "invalid stream handle"));
                    return;
                }
                ops.fetch_add(1);
            }
        });
        // Close after a few operations (never by sleeping: wait for the count).
        const int after = round % 7;
        while (ops.load() < after) std::this_thread::yield();
        // The close must succeed even when it meets an operation in flight, and it ends the
        // worker's loop.
        EXPECT_TRUE(kuv->close_stream(h).has_value());
        worker.join();
        // The other stream grows alongside, through its own handle.
        const Bytes part = pattern_bytes(700, 1000 + round);
        ASSERT_EQ(kuv->write(other_h, part).value(), part.size());
        other_expected.insert(other_expected.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(kuv->close_stream(other_h).has_value());
    // These are every stream the test made. Any block not owned by them is reported, and only the
    // orphaned-block message is allowed.
    const StreamId claimed[] = {kuv->root_dir_id(), target, other};
    const auto problems = kuv->streams().verify(claimed).value();
    for (const auto& p : problems) {
        EXPECT_TRUE(p.starts_with("L2: block ") && p.ends_with(" is orphaned (not claimed by any stream, not on free list)"))
            << p;
    }
    EXPECT_EQ(read_stream(*kuv, other), other_expected);
}

}  // namespace
}  // namespace vadoze::testing_support
