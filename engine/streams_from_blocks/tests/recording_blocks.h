// RecordingBlocks<Inner>: a BlockLayer decorator for tests of the layers
// above. It forwards every call to the Inner block layer and
//   - records each call with its arguments and result in a BlockRecorder
//     (block, offset, length and cache kind of single-block calls and the
//     bytes written by write_block; first block, offset and length of runs;
//     the count and returned list of allocate_blocks; the list given to
//     deallocate_blocks, as passed; clear_thread_cache; admin-slot writes);
//   - fails the k-th call that matches a rule with a chosen KuvError, before
//     it reaches the inner layer;
//   - shortens the k-th matching run read to a chosen byte count;
//   - holds the k-th matching call on a Gate until the test releases it, so
//     that interleavings are forced without sleeping.
//
// Usage:
//   auto rec = std::make_shared<BlockRecorder>();
//   RecordingBlocks<Inner>::use_recorder_for_next(rec);   // else a fresh one
//   auto s = StreamsFromBlocks<RecordingBlocks<Inner>>::create(...);
//   rec->fail_nth(BlockOp::Allocate, 1, KuvError(Io, "boom"));
//   auto gate = rec->hold_nth(BlockOp::WriteAdminSlot, 1);
//   ... gate->wait_arrived(); ... gate->release();
//   auto calls = rec->calls();                            // a snapshot
//
// Thread safety: the decorator is as thread-safe as Inner; the recorder's
// log and rules are under one mutex, never held across an inner call or a
// hold.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "block_layer/block_layer.h"
#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze {

enum class BlockOp {
    ReadBlock,
    WriteBlock,
    ReadRun,
    WriteRun,
    ClearThreadCache,
    Allocate,
    DeallocateOne,
    DeallocateMany,
    ReadAdminSlot,
    WriteAdminSlot,
    Verify,
};

struct BlockCall {
    BlockOp op = BlockOp::ReadBlock;
    BlockNum block = 0;          // single-block calls, deallocate_block; runs: the first block
    std::uint64_t offset = 0;    // byte offset into the (first) block
    std::uint64_t length = 0;    // bytes asked for; allocate_blocks: the count
    BlockCacheKind kind = BlockCacheKind::Uncached;
    std::vector<BlockNum> blocks;  // allocate_blocks: the result; deallocate_blocks: the list as passed
    std::vector<std::byte> data;   // write_block and write_admin_slot: the bytes written
    std::uint8_t slot = 0;         // admin-slot calls
    bool ok = true;                // the call succeeded
    std::uint64_t count = 0;       // the count it returned
    std::thread::id thread = std::this_thread::get_id();
};

// A one-shot meeting point: the held call arrives and waits until released.
class Gate {
public:
    void arrive_and_wait() {
        std::unique_lock lk(m_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_; });
    }
    void wait_arrived() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return arrived_; });
    }
    bool arrived() const {
        std::lock_guard lk(m_);
        return arrived_;
    }
    void release() {
        std::lock_guard lk(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool released_ = false;
};

class BlockRecorder {
public:
    using Match = std::function<bool(const BlockCall&)>;

    std::vector<BlockCall> calls() const {
        std::lock_guard lk(m_);
        return log_;
    }
    // Calls of one kind only.
    std::vector<BlockCall> calls(BlockOp op) const {
        std::lock_guard lk(m_);
        std::vector<BlockCall> out;
        for (const auto& c : log_) {
            if (c.op == op) out.push_back(c);
        }
        return out;
    }
    void clear() {
        std::lock_guard lk(m_);
        log_.clear();
    }

    // The k-th call (from 1, counted from now) of `op` that `match` accepts
    // fails with `error` without reaching the inner layer.
    void fail_nth(BlockOp op, std::uint64_t k, KuvError error, Match match = {}) {
        add(Rule{op, std::move(match), k, Action::Fail, std::move(error), 0, nullptr});
    }
    // The k-th matching run read returns only its first `keep` bytes.
    void shorten_nth(BlockOp op, std::uint64_t k, std::uint64_t keep, Match match = {}) {
        add(Rule{op, std::move(match), k, Action::Shorten, KuvError(KuvError::Kind::Io, ""), keep, nullptr});
    }
    // The k-th matching call waits on the returned gate before it runs.
    std::shared_ptr<Gate> hold_nth(BlockOp op, std::uint64_t k, Match match = {}) {
        auto gate = std::make_shared<Gate>();
        add(Rule{op, std::move(match), k, Action::Hold, KuvError(KuvError::Kind::Io, ""), 0, gate});
        return gate;
    }

    // What the decorator does with one call, decided before it runs.
    struct Decision {
        std::optional<KuvError> error;
        std::optional<std::uint64_t> keep;
        std::shared_ptr<Gate> hold;
    };

    Decision decide(const BlockCall& call) {
        Decision out;
        std::lock_guard lk(m_);
        for (auto& r : rules_) {
            if (r.done || r.op != call.op || (r.match && !r.match(call))) continue;
            if (--r.countdown != 0) continue;
            r.done = true;
            switch (r.action) {
                case Action::Fail: out.error = r.error; break;
                case Action::Shorten: out.keep = r.keep; break;
                case Action::Hold: out.hold = r.gate; break;
            }
        }
        return out;
    }

    void record(BlockCall call) {
        std::lock_guard lk(m_);
        log_.push_back(std::move(call));
    }

private:
    enum class Action { Fail, Shorten, Hold };
    struct Rule {
        BlockOp op;
        Match match;
        std::uint64_t countdown;
        Action action;
        KuvError error;
        std::uint64_t keep;
        std::shared_ptr<Gate> gate;
        bool done = false;
    };

    void add(Rule r) {
        std::lock_guard lk(m_);
        rules_.push_back(std::move(r));
    }

    mutable std::mutex m_;
    std::vector<BlockCall> log_;
    std::deque<Rule> rules_;
};

template <BlockLayer Inner>
class RecordingBlocks {
public:
    // The recorder the next create or open attaches (once); without one a
    // fresh recorder is made.
    static void use_recorder_for_next(std::shared_ptr<BlockRecorder> recorder) {
        next_recorder() = std::move(recorder);
    }

    static Created<RecordingBlocks> create(std::string_view path, std::uint8_t shift,
                                           std::deque<std::uint16_t> slots, Password password) {
        Created<Inner> inner = Inner::create(path, shift, std::move(slots), password);
        if (!inner) return CreateFailure::of(std::move(inner));
        return RecordingBlocks(std::move(*inner), take_next());
    }
    static Result<RecordingBlocks> open(std::string_view path, OpenMode mode, Password password) {
        KUV_TRY(Inner inner, Inner::open(path, mode, password));
        return RecordingBlocks(std::move(inner), take_next());
    }

    RecordingBlocks(Inner inner, std::shared_ptr<BlockRecorder> recorder)
        : inner_(std::move(inner)), recorder_(std::move(recorder)) {}

    BlockRecorder& recorder() const noexcept { return *recorder_; }
    const Inner& inner() const noexcept { return inner_; }

    std::uint8_t block_size_shift() const { return inner_.block_size_shift(); }
    bool is_encrypted() const { return inner_.is_encrypted(); }
    std::uint64_t total_blocks() const { return inner_.total_blocks(); }
    std::uint64_t container_size() const { return inner_.container_size(); }

    Result<std::uint64_t> read_block(BlockNum block, std::uint64_t offset, std::span<std::byte> out,
                                     BlockCacheKind kind) const {
        BlockCall c = make_call(BlockOp::ReadBlock, block, offset, out.size(), kind);
        return run_counted(std::move(c), [&] { return inner_.read_block(block, offset, out, kind); });
    }
    Result<std::uint64_t> write_block(BlockNum block, std::uint64_t offset, std::span<const std::byte> in,
                                      BlockCacheKind kind) const {
        BlockCall c = make_call(BlockOp::WriteBlock, block, offset, in.size(), kind);
        c.data.assign(in.begin(), in.end());
        return run_counted(std::move(c), [&] { return inner_.write_block(block, offset, in, kind); });
    }
    Result<std::uint64_t> read_contiguous_blocks(BlockNum first, std::uint64_t offset, std::span<std::byte> out) const {
        BlockCall c = make_call(BlockOp::ReadRun, first, offset, out.size());
        const auto d = before(c);
        if (d.error) return finish(std::move(c), std::unexpected(*d.error));
        auto target = d.keep ? out.first(std::min<std::uint64_t>(*d.keep, out.size())) : out;
        return finish(std::move(c), inner_.read_contiguous_blocks(first, offset, target));
    }
    Result<std::uint64_t> write_contiguous_blocks(BlockNum first, std::uint64_t offset,
                                                  std::span<const std::byte> in) const {
        BlockCall c = make_call(BlockOp::WriteRun, first, offset, in.size());
        return run_counted(std::move(c), [&] { return inner_.write_contiguous_blocks(first, offset, in); });
    }
    void clear_thread_cache() const {
        BlockCall c = make_call(BlockOp::ClearThreadCache);
        before(c);
        inner_.clear_thread_cache();
        recorder_->record(std::move(c));
    }
    Result<std::vector<BlockNum>> allocate_blocks(std::uint32_t count) const {
        BlockCall c = make_call(BlockOp::Allocate, 0, 0, count);
        const auto d = before(c);
        if (d.error) {
            c.ok = false;
            recorder_->record(std::move(c));
            return std::unexpected(*d.error);
        }
        auto r = inner_.allocate_blocks(count);
        c.ok = r.has_value();
        if (r) c.blocks = *r;
        recorder_->record(std::move(c));
        return r;
    }
    Result<void> deallocate_block(BlockNum block) const {
        BlockCall c = make_call(BlockOp::DeallocateOne, block);
        return run_void(std::move(c), [&] { return inner_.deallocate_block(block); });
    }
    Result<void> deallocate_blocks(std::span<BlockNum> list) const {
        BlockCall c = make_call(BlockOp::DeallocateMany);
        c.blocks.assign(list.begin(), list.end());
        c.length = list.size();
        return run_void(std::move(c), [&] { return inner_.deallocate_blocks(list); });
    }
    Result<std::vector<std::byte>> read_admin_slot(std::uint8_t index) const {
        BlockCall c = make_call(BlockOp::ReadAdminSlot);
        c.slot = index;
        const auto d = before(c);
        if (d.error) return finish_plain<std::vector<std::byte>>(std::move(c), std::unexpected(*d.error));
        return finish_plain(std::move(c), inner_.read_admin_slot(index));
    }
    Result<void> write_admin_slot(std::uint8_t index, std::span<const std::byte> in) const {
        BlockCall c = make_call(BlockOp::WriteAdminSlot);
        c.slot = index;
        c.length = in.size();
        c.data.assign(in.begin(), in.end());
        return run_void(std::move(c), [&] { return inner_.write_admin_slot(index, in); });
    }
    Result<std::vector<std::string>> verify(std::span<const BlockNum> claimed) const {
        BlockCall c = make_call(BlockOp::Verify);
        c.blocks.assign(claimed.begin(), claimed.end());
        const auto d = before(c);
        if (d.error) return finish_plain<std::vector<std::string>>(std::move(c), std::unexpected(*d.error));
        return finish_plain(std::move(c), inner_.verify(claimed));
    }

private:
    static BlockCall make_call(BlockOp op, BlockNum block = 0, std::uint64_t offset = 0, std::uint64_t length = 0,
                               BlockCacheKind kind = BlockCacheKind::Uncached) {
        BlockCall c;
        c.op = op;
        c.block = block;
        c.offset = offset;
        c.length = length;
        c.kind = kind;
        return c;
    }
    static std::shared_ptr<BlockRecorder>& next_recorder() {
        static std::shared_ptr<BlockRecorder> next;
        return next;
    }
    static std::shared_ptr<BlockRecorder> take_next() {
        auto r = std::exchange(next_recorder(), nullptr);
        return r ? r : std::make_shared<BlockRecorder>();
    }

    BlockRecorder::Decision before(const BlockCall& c) const {
        auto d = recorder_->decide(c);
        if (d.hold) d.hold->arrive_and_wait();
        return d;
    }
    Result<std::uint64_t> finish(BlockCall c, Result<std::uint64_t> r) const {
        c.ok = r.has_value();
        if (r) c.count = *r;
        recorder_->record(std::move(c));
        return r;
    }
    template <class T>
    Result<T> finish_plain(BlockCall c, Result<T> r) const {
        c.ok = r.has_value();
        recorder_->record(std::move(c));
        return r;
    }
    template <class F>
    Result<std::uint64_t> run_counted(BlockCall c, F&& call) const {
        const auto d = before(c);
        if (d.error) return finish(std::move(c), std::unexpected(*d.error));
        return finish(std::move(c), call());
    }
    template <class F>
    Result<void> run_void(BlockCall c, F&& call) const {
        const auto d = before(c);
        if (d.error) return finish_plain<void>(std::move(c), std::unexpected(*d.error));
        return finish_plain<void>(std::move(c), call());
    }

    Inner inner_;
    std::shared_ptr<BlockRecorder> recorder_;
};

}  // namespace vadoze
