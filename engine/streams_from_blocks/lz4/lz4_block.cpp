// The LZ4 block codec: liblz4 for compression, the engine's own decoder.
//
// The decoder is one loop, instantiated twice. Each sequence's checks are made
// in the order of the fault list in lz4_block.h, and no byte is written
// outside the buffer before them, so both instantiations agree on every block.
// They differ only in how they copy:
//   - strided copies (16 or 8 bytes at a time, or a repeated 16-byte pattern
//     for short match offsets) may write up to STRIDE_OVERRUN bytes past the
//     end of what they copy. The wild form always uses them, since its buffer
//     has CBLOCK_SLACK bytes of slack; the exact form uses them only while the
//     overrun stays inside its buffer, and finishes a match that ends close to
//     the end of the buffer byte by byte.
//   - literal strides also read past the literals, so they run only while the
//     input has STRIDE_OVERRUN bytes more; otherwise memcpy.
// Overrun bytes inside the capacity are overwritten by later sequences or by
// the final zero fill.
//
// Most sequences of compressible data are short (under 15 literals, a match
// under 19 bytes). While input and output are far from their ends, such a
// sequence cannot run out of either, so a tight inner loop decodes it with
// fixed-size copies and checks only its offset.
#include "streams_from_blocks/lz4/lz4_block.h"

#include <lz4.h>

#include <climits>
#include <cstring>

#include "kuv/format.h"

namespace vadoze {

namespace {

using u8 = unsigned char;

static_assert(sizeof(std::size_t) == 8, "decoded and literal lengths are 64-bit");

enum class Fault : std::uint8_t { None, ExpectedByte, LiteralOutOfInput, OutputTooSmall, BadOffset };

struct Decoded {
    Fault fault;
    // The decoded length; for OutputTooSmall the output length that was needed.
    std::size_t length;
};

// A strided copy of n bytes starting at p writes only below p + n + STRIDE_OVERRUN.
constexpr std::size_t STRIDE_OVERRUN = 16;
static_assert(STRIDE_OVERRUN <= CBLOCK_SLACK);

// The short-sequence path needs, from the token on, this much input (token,
// 16 bytes read for at most 14 literals, the offset) and output (at most 14
// literals and an 18-byte match, with the strides' overrun: 48 bytes).
constexpr std::size_t SHORT_IN_ROOM = 32;
constexpr std::size_t SHORT_OUT_ROOM = 64;

// Literals shorter than this go as 16-byte strides; longer runs are memcpy.
constexpr std::size_t LITERAL_STRIDE_MAX = 64;

inline void copy8(u8* d, const u8* s) { std::memcpy(d, s, 8); }
inline void copy16(u8* d, const u8* s) { std::memcpy(d, s, 16); }

// For a match offset below 8: the largest multiple of the offset that is at
// most 16, the step by which a 16-byte pattern of period `offset` repeats.
constexpr std::uint8_t PATTERN_STEP[8] = {0, 16, 16, 15, 16, 15, 12, 14};

// Adds length extension bytes to len: each byte is added, and the extension
// goes on while the byte is 255. False when the input ends first.
inline bool add_length_extension(const u8*& ip, const u8* iend, std::size_t& len) {
    for (;;) {
        if (ip == iend) [[unlikely]] return false;
        const unsigned b = *ip++;
        len += b;
        if (b != 255) return true;
    }
}

// Sets out[p] = out[p - offset] for p in [op, op + n), as if byte by byte;
// 0 < offset <= op - start of output, n > 0. Strided: writes below op + n + STRIDE_OVERRUN.
inline void copy_match_strided(u8* op, std::size_t offset, std::size_t n) {
    u8* const end = op + n;
    const u8* match = op - offset;
    if (offset >= 16) {
        // Each stride reads 16 bytes that end at or before its own start.
        do {
            copy16(op, match);
            op += 16;
            match += 16;
        } while (op < end);
    } else if (offset >= 8) {
        do {
            copy8(op, match);
            op += 8;
            match += 8;
        } while (op < end);
    } else {
        u8 pattern[16];
        for (std::size_t i = 0; i < offset; ++i) pattern[i] = match[i];
        for (std::size_t i = offset; i < 16; ++i) pattern[i] = pattern[i - offset];
        const std::size_t step = PATTERN_STEP[offset];
        do {
            std::memcpy(op, pattern, 16);
            op += step;
        } while (op < end);
    }
}

// As copy_match_strided, writing nothing at or past op + room (n <= room).
inline void copy_match_careful(u8* op, std::size_t offset, std::size_t n, std::size_t room) {
    if (room > STRIDE_OVERRUN) {
        // Here room < n + STRIDE_OVERRUN, so the strided part is shorter than n.
        const std::size_t strided = room - STRIDE_OVERRUN;
        copy_match_strided(op, offset, strided);
        op += strided;
        n -= strided;
    }
    const u8* match = op - offset;
    for (std::size_t i = 0; i < n; ++i) op[i] = match[i];
}

template <bool Wild>
Decoded decode(const u8* const src, const std::size_t src_len, u8* const dst, const std::size_t capacity) {
    const u8* ip = src;
    const u8* const iend = src + src_len;
    u8* op = dst;
    u8* const oend = dst + capacity;
    // The short-sequence path runs while ip < short_in_end and op < short_out_end.
    const u8* const short_in_end = src_len > SHORT_IN_ROOM ? iend - SHORT_IN_ROOM : src;
    u8* const short_out_end = capacity > SHORT_OUT_ROOM ? oend - SHORT_OUT_ROOM : dst;
    for (;;) {
        // Short sequences far from both ends: no length extension, and room
        // enough that neither a literal nor a match can run out of input or
        // output, so only the offset needs checking.
        while (ip < short_in_end && op < short_out_end) {
            const unsigned token = *ip;
            if (token >= 0xF0 || (token & 15) == 15) break;
            const std::size_t lit = token >> 4;
            copy16(op, ip + 1);
            ip += 1 + lit;
            op += lit;
            const std::size_t offset = static_cast<std::size_t>(ip[0]) | (static_cast<std::size_t>(ip[1]) << 8);
            ip += 2;
            const std::size_t match_len = (token & 15) + 4;
            // offset 0 wraps round to the largest value
            if (offset - 1 >= static_cast<std::size_t>(op - dst)) [[unlikely]] return {Fault::BadOffset, 0};
            if (offset >= 8) [[likely]] {
                const u8* match = op - offset;
                copy8(op, match);
                copy8(op + 8, match + 8);
                copy8(op + 16, match + 16);
            } else {
                copy_match_strided(op, offset, match_len);
            }
            op += match_len;
        }

        if (ip == iend) [[unlikely]] return {Fault::ExpectedByte, 0};
        const unsigned token = *ip++;

        std::size_t lit = token >> 4;
        if (lit == 15 && !add_length_extension(ip, iend, lit)) return {Fault::ExpectedByte, 0};
        const std::size_t in_left = static_cast<std::size_t>(iend - ip);
        if (lit > in_left) [[unlikely]] return {Fault::LiteralOutOfInput, 0};
        const std::size_t out_left = static_cast<std::size_t>(oend - op);
        if (lit > out_left) [[unlikely]]
            return {Fault::OutputTooSmall, static_cast<std::size_t>(op - dst) + lit};
        if (lit < LITERAL_STRIDE_MAX && in_left >= lit + STRIDE_OVERRUN &&
            (Wild || out_left >= lit + STRIDE_OVERRUN)) [[likely]] {
            const u8* s = ip;
            u8* d = op;
            u8* const e = op + lit;
            do {
                copy16(d, s);
                d += 16;
                s += 16;
            } while (d < e);
        } else if (lit != 0) {
            std::memcpy(op, ip, lit);
        }
        ip += lit;
        op += lit;
        if (ip == iend) return {Fault::None, static_cast<std::size_t>(op - dst)};

        if (iend - ip < 2) [[unlikely]] return {Fault::ExpectedByte, 0};
        const std::size_t offset = static_cast<std::size_t>(ip[0]) | (static_cast<std::size_t>(ip[1]) << 8);
        ip += 2;
        std::size_t match_len = token & 15;
        if (match_len == 15 && !add_length_extension(ip, iend, match_len)) return {Fault::ExpectedByte, 0};
        match_len += 4;
        if (offset == 0 || offset > static_cast<std::size_t>(op - dst)) [[unlikely]]
            return {Fault::BadOffset, 0};
        const std::size_t room = static_cast<std::size_t>(oend - op);
        if (match_len > room) [[unlikely]]
            return {Fault::OutputTooSmall, static_cast<std::size_t>(op - dst) + match_len};
        if (Wild || room >= match_len + STRIDE_OVERRUN) [[likely]] {
            copy_match_strided(op, offset, match_len);
        } else {
            copy_match_careful(op, offset, match_len, room);
        }
        op += match_len;
    }
}

Result<std::size_t> finish(Decoded d, u8* dst, std::size_t capacity) {
    switch (d.fault) {
    case Fault::None:
        if (capacity != d.length) std::memset(dst + d.length, 0, capacity - d.length);
        return d.length;
    case Fault::ExpectedByte:
        return fail_io("lz4 decompression failed: expected another byte, found none");
    case Fault::LiteralOutOfInput:
        return fail_io("lz4 decompression failed: literal is out of bounds of the input");
    case Fault::OutputTooSmall:
        return fail_io(format(
            "lz4 decompression failed: provided output is too small for the decompressed data, actual {}, expected {}",
            capacity, d.length));
    case Fault::BadOffset:
        return fail_io("lz4 decompression failed: the offset to copy is not contained in the decompressed buffer");
    }
    panic("lz4 decoder: unknown fault");
}

const u8* in_bytes(std::span<const std::byte> s) { return reinterpret_cast<const u8*>(s.data()); }
u8* out_bytes(std::span<std::byte> s) { return reinterpret_cast<u8*>(s.data()); }

}  // namespace

Result<void> check_compressed_len(std::uint64_t compressed_len, std::uint64_t cblock_size) {
    const std::uint64_t limit = compressed_len_limit(cblock_size);
    if (compressed_len > limit)
        return fail_io(format("compressed_len {} exceeds the limit {} for one cblock", compressed_len, limit));
    return {};
}

Result<std::size_t> decode_lz4_block_wild(std::span<const std::byte> block, std::span<std::byte> out,
                                          std::size_t capacity) {
    if (out.size() < capacity || out.size() - capacity < CBLOCK_SLACK)
        panic(format("decode_lz4_block_wild: buffer of {} bytes lacks the slack for capacity {}", out.size(),
                     capacity));
    return finish(decode<true>(in_bytes(block), block.size(), out_bytes(out), capacity), out_bytes(out), capacity);
}

Result<std::size_t> decode_lz4_block_exact(std::span<const std::byte> block, std::span<std::byte> out) {
    return finish(decode<false>(in_bytes(block), block.size(), out_bytes(out), out.size()), out_bytes(out),
                  out.size());
}

CblockBuffer::CblockBuffer(std::size_t size)
    : size_(size), data_(std::make_unique<std::byte[]>(size + CBLOCK_SLACK)) {}

Result<std::size_t> CblockBuffer::decode(std::span<const std::byte> block) {
    return decode_lz4_block_wild(block, {data_.get(), size_ + CBLOCK_SLACK}, size_);
}

struct Lz4BlockCompressor::State {
    LZ4_stream_t stream;
    std::unique_ptr<std::byte[]> out;
    std::size_t out_capacity = 0;
};

Lz4BlockCompressor::Lz4BlockCompressor() : state_(std::make_unique<State>()) {}
Lz4BlockCompressor::~Lz4BlockCompressor() = default;
Lz4BlockCompressor::Lz4BlockCompressor(Lz4BlockCompressor&&) noexcept = default;
Lz4BlockCompressor& Lz4BlockCompressor::operator=(Lz4BlockCompressor&&) noexcept = default;

Result<std::span<const std::byte>> Lz4BlockCompressor::compress(std::span<const std::byte> valid,
                                                                std::uint64_t cblock) {
    if (valid.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE))
        return fail_io(format("lz4 compression failed for cblock {}", cblock));
    if (!state_) state_ = std::make_unique<State>();  // moved-from object in use again
    State& st = *state_;
    const std::uint64_t capacity = lz4_output_capacity(valid.size());
    if (st.out_capacity < capacity) {
        st.out = std::make_unique_for_overwrite<std::byte[]>(capacity);
        st.out_capacity = capacity;
    }
    static const char empty_input = 0;
    const char* src = valid.empty() ? &empty_input : reinterpret_cast<const char*>(valid.data());
    const int dst_capacity = static_cast<int>(capacity < INT_MAX ? capacity : INT_MAX);
    // The ext-state form resets the state on every call: the bytes of LZ4_compress_default.
    const int n = LZ4_compress_fast_extState(&st.stream, src, reinterpret_cast<char*>(st.out.get()),
                                             static_cast<int>(valid.size()), dst_capacity, 1);
    if (n <= 0) return fail_io(format("lz4 compression failed for cblock {}", cblock));
    return std::span<const std::byte>(st.out.get(), static_cast<std::size_t>(n));
}

}  // namespace vadoze
