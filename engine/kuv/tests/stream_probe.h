// StreamProbe<L3>: a StreamLayer decorator for the filing layer's tests, over
// any StreamLayer (the production layer 3 or another double). It counts calls per
// operation and, on chosen calls, fails them, shortens a read, reports another
// stream length, serves a read itself, or runs a hook (e.g. waits on a latch)
// before or after the inner call; it can also report another container size.
//
// Usage:
//   StreamProbeControl control;
//   ScopedStreamProbe install(control);           // factories attach to it
//   auto kuv = Kuv<StreamProbe<L3>>::create(...);  // or take kuv->streams().control()
//   control.fail(StreamOp::Write, 1, KuvError(KuvError::Kind::Io, "disk full"));
//   EXPECT_EQ(control.calls(StreamOp::Read), 2);
//
// Triggers count calls made after the action is armed: n = 1 is the next call
// of that operation; n = 0 means every call until clear(). fail_when picks
// its calls by a predicate over the call instead (for instance the writes
// through one handle), for its first `times` matches. When several actions
// match one call, every hook runs and the first failing action, short read,
// length report or read server (in arming order) decides the call.
//
// After-hooks of the opens and of create_stream see what the call returned
// in StreamCall::result (the new handle's value or the new id), so a test can
// learn which handle a directory was opened on.
//
// Thread safety: the control's counters and actions are safe from any thread;
// hooks run with no probe lock held, so they may block.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "stream_layer/stream_layer.h"

namespace vadoze::testing_support {

enum class StreamOp : std::uint8_t {
    Create,
    Open,
    CreateStream,
    DeleteStream,
    OpenStream,
    OpenStreamBlocking,
    CloseStream,
    Read,
    Write,
    Reserve,
    Truncate,
    StreamLength,
    StreamReserved,
    IsStreamCompressed,
    Verify,
    ReadAdminSlot,
    WriteAdminSlot,
};
inline constexpr std::size_t STREAM_OP_COUNT = 17;

// What an action sees of the call it acts on.
struct StreamCall {
    StreamOp op;
    std::uint64_t handle;  // the handle's value, or the stream id for opens and delete_stream
    std::uint64_t offset;  // read/write: offset; reserve/truncate: the byte count
    std::size_t size;      // read/write: bytes asked for
    std::uint64_t result = 0;  // After-hooks of opens / create_stream: the handle or id returned
};

enum class HookPhase : std::uint8_t { Before, After };

class StreamProbeControl {
public:
    using Hook = std::function<void(const StreamCall&)>;
    // Serves a read in place of the inner layer: fills the buffer and
    // returns the count, or returns nothing to let the call through.
    using ReadServer = std::function<std::optional<std::size_t>(const StreamCall&, std::span<std::byte>)>;

    StreamProbeControl() = default;
    StreamProbeControl(const StreamProbeControl&) = delete;
    StreamProbeControl& operator=(const StreamProbeControl&) = delete;

    std::uint64_t calls(StreamOp op) const noexcept { return calls_[index(op)].load(); }
    // Calls of every operation.
    std::uint64_t calls() const noexcept {
        std::uint64_t n = 0;
        for (const auto& c : calls_) n += c.load();
        return n;
    }
    void reset_counts() noexcept {
        for (auto& c : calls_) c.store(0);
    }

    void fail(StreamOp op, std::uint64_t n, KuvError error) {
        Action a;
        a.error = std::move(error);
        arm(op, n, std::move(a));
    }
    // Fails the first `times` calls of `op` (0 = every one) for which
    // `when` holds; `when` runs under the control's lock and must not block.
    // With `after_inner` the inner call runs first and its result is then
    // replaced by the error (a close whose descriptor was written but whose
    // caller saw a failure); not for read and stream_length.
    void fail_when(StreamOp op, std::function<bool(const StreamCall&)> when, KuvError error,
                   std::uint64_t times = 1, bool after_inner = false) {
        Action a;
        a.error = std::move(error);
        a.when = std::move(when);
        a.remaining = times;
        a.after_inner = after_inner;
        arm(op, 0, std::move(a));
    }
    // The read asks the inner layer for at most `keep` bytes.
    void short_read(std::uint64_t n, std::size_t keep) {
        Action a;
        a.keep = keep;
        arm(StreamOp::Read, n, std::move(a));
    }
    // stream_length answers `length` (after the inner call, whose errors pass).
    void report_length(std::uint64_t n, std::uint64_t length) {
        Action a;
        a.length = length;
        arm(StreamOp::StreamLength, n, std::move(a));
    }
    // container_size answers `bytes` from now on (0: the inner layer's answer again).
    void report_container_size(std::uint64_t bytes) noexcept { container_size_.store(bytes); }
    std::uint64_t reported_container_size() const noexcept { return container_size_.load(); }
    void serve_reads(ReadServer server) {
        Action a;
        a.server = std::move(server);
        arm(StreamOp::Read, 0, std::move(a));
    }
    void hook(StreamOp op, std::uint64_t n, Hook fn, HookPhase phase = HookPhase::Before) {
        Action a;
        a.hook = std::move(fn);
        a.phase = phase;
        arm(op, n, std::move(a));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        actions_.clear();
    }

    // ---- used by StreamProbe ----
    struct Decision {
        std::optional<KuvError> error;
        std::optional<KuvError> error_after;  // replaces the result of the inner call
        std::optional<std::size_t> keep;
        std::optional<std::uint64_t> length;
        ReadServer server;
        std::vector<Hook> before, after;
    };
    Decision begin(StreamOp op, const StreamCall& call) {
        calls_[index(op)].fetch_add(1);
        Decision d;
        std::lock_guard lock(mutex_);
        const std::uint64_t seq = ++seq_[index(op)];
        for (auto it = actions_.begin(); it != actions_.end();) {
            if (it->op != op || (it->target != 0 && it->target != seq) || (it->when && !it->when(call))) {
                ++it;
                continue;
            }
            if (it->when) {
                auto& slot = it->after_inner ? d.error_after : d.error;
                if (it->error && !slot) slot = it->error;
                const bool last = it->remaining == 1;
                if (it->remaining > 1) --it->remaining;
                it = last ? actions_.erase(it) : std::next(it);
                continue;
            }
            if (it->error && !d.error) d.error = it->error;
            if (it->keep && !d.keep) d.keep = it->keep;
            if (it->length && !d.length) d.length = it->length;
            if (it->server && !d.server) d.server = it->server;
            if (it->hook) (it->phase == HookPhase::Before ? d.before : d.after).push_back(it->hook);
            it = it->target != 0 ? actions_.erase(it) : std::next(it);
        }
        return d;
    }

    // The control that StreamProbe factories attach to, when one is installed.
    static StreamProbeControl*& installed() noexcept {
        static StreamProbeControl* current = nullptr;
        return current;
    }

private:
    struct Action {
        StreamOp op = StreamOp::Create;
        std::uint64_t target = 0;  // the op's call number at which it fires; 0 = every call
        std::optional<KuvError> error;
        std::optional<std::size_t> keep;
        std::optional<std::uint64_t> length;
        ReadServer server;
        Hook hook;
        HookPhase phase = HookPhase::Before;
        std::function<bool(const StreamCall&)> when;  // fail_when's predicate
        std::uint64_t remaining = 0;                  // fail_when: matches left; 0 = unbounded
        bool after_inner = false;
    };
    static std::size_t index(StreamOp op) noexcept { return static_cast<std::size_t>(op); }
    void arm(StreamOp op, std::uint64_t n, Action a) {
        std::lock_guard lock(mutex_);
        a.op = op;
        a.target = n == 0 ? 0 : seq_[index(op)] + n;
        actions_.push_back(std::move(a));
    }

    std::array<std::atomic<std::uint64_t>, STREAM_OP_COUNT> calls_{};
    std::atomic<std::uint64_t> container_size_{0};
    std::mutex mutex_;
    std::array<std::uint64_t, STREAM_OP_COUNT> seq_{};  // guarded by mutex_; never reset
    std::vector<Action> actions_;                       // guarded by mutex_
};

// Installs a control for the StreamProbe factories called in its scope.
class ScopedStreamProbe {
public:
    explicit ScopedStreamProbe(StreamProbeControl& control) : previous_(StreamProbeControl::installed()) {
        StreamProbeControl::installed() = &control;
    }
    ~ScopedStreamProbe() { StreamProbeControl::installed() = previous_; }
    ScopedStreamProbe(const ScopedStreamProbe&) = delete;
    ScopedStreamProbe& operator=(const ScopedStreamProbe&) = delete;

private:
    StreamProbeControl* previous_;
};

template <StreamLayer L3>
class StreamProbe {
public:
    // An injected failure stops the call before layer 3 creates anything;
    // layer 3's own failures keep its answer to whether the file was made.
    static Created<StreamProbe> create(std::string_view path, std::uint8_t block_size_shift,
                                       std::uint8_t compressed_block_size_shift, std::deque<std::uint16_t> slot_sizes,
                                       Password password) {
        auto control = attach();
        auto d = control->begin(StreamOp::Create, {StreamOp::Create, 0, 0, 0});
        run(d.before, {StreamOp::Create, 0, 0, 0});
        if (d.error) return CreateFailure::before_file(*d.error);
        Created<L3> inner =
            L3::create(path, block_size_shift, compressed_block_size_shift, std::move(slot_sizes), password);
        if (!inner) return CreateFailure::of(std::move(inner));
        run(d.after, {StreamOp::Create, 0, 0, 0});
        return StreamProbe(std::move(*inner), std::move(control));
    }

    static Result<StreamProbe> open(std::string_view path, OpenMode mode, Password password) {
        auto control = attach();
        auto d = control->begin(StreamOp::Open, {StreamOp::Open, 0, 0, 0});
        run(d.before, {StreamOp::Open, 0, 0, 0});
        if (d.error) return std::unexpected(*d.error);
        KUV_TRY(L3 inner, L3::open(path, mode, password));
        run(d.after, {StreamOp::Open, 0, 0, 0});
        return StreamProbe(std::move(inner), std::move(control));
    }

    Result<StreamId> create_stream(bool compressed) const {
        return call(StreamOp::CreateStream, {}, [&] { return inner_.create_stream(compressed); });
    }
    Result<void> delete_stream(StreamId id) const {
        return call(StreamOp::DeleteStream, {StreamOp::DeleteStream, id, 0, 0}, [&] { return inner_.delete_stream(id); });
    }
    Result<BlockStreamHandle> open_stream(StreamId id, OpenMode mode) const {
        return call(StreamOp::OpenStream, {StreamOp::OpenStream, id, 0, 0}, [&] { return inner_.open_stream(id, mode); });
    }
    Result<BlockStreamHandle> open_stream_blocking(StreamId id, OpenMode mode) const {
        return call(StreamOp::OpenStreamBlocking, {StreamOp::OpenStreamBlocking, id, 0, 0},
                    [&] { return inner_.open_stream_blocking(id, mode); });
    }
    Result<void> close_stream(BlockStreamHandle handle) const {
        return call(StreamOp::CloseStream, {StreamOp::CloseStream, handle.value(), 0, 0},
                    [&] { return inner_.close_stream(handle); });
    }

    Result<std::size_t> read(const BlockStreamHandle& handle, std::uint64_t offset, std::span<std::byte> out) const {
        const StreamCall c{StreamOp::Read, handle.value(), offset, out.size()};
        auto d = control_->begin(StreamOp::Read, c);
        run(d.before, c);
        Result<std::size_t> r = [&]() -> Result<std::size_t> {
            if (d.error) return std::unexpected(*d.error);
            if (d.server) {
                if (auto served = d.server(c, out)) return *served;
            }
            return inner_.read(handle, offset, d.keep ? out.first(std::min(*d.keep, out.size())) : out);
        }();
        run(d.after, c);
        return r;
    }
    Result<std::size_t> write(const BlockStreamHandle& handle, std::uint64_t offset,
                              std::span<const std::byte> in) const {
        return call(StreamOp::Write, {StreamOp::Write, handle.value(), offset, in.size()},
                    [&] { return inner_.write(handle, offset, in); });
    }
    Result<void> reserve(const BlockStreamHandle& handle, std::uint64_t n) const {
        return call(StreamOp::Reserve, {StreamOp::Reserve, handle.value(), n, 0}, [&] { return inner_.reserve(handle, n); });
    }
    Result<void> truncate(const BlockStreamHandle& handle, std::uint64_t n) const {
        return call(StreamOp::Truncate, {StreamOp::Truncate, handle.value(), n, 0},
                    [&] { return inner_.truncate(handle, n); });
    }
    Result<std::uint64_t> stream_length(const BlockStreamHandle& handle) const {
        const StreamCall c{StreamOp::StreamLength, handle.value(), 0, 0};
        auto d = control_->begin(StreamOp::StreamLength, c);
        run(d.before, c);
        Result<std::uint64_t> r = d.error ? Result<std::uint64_t>(std::unexpected(*d.error)) : inner_.stream_length(handle);
        if (r && d.length) r = *d.length;
        run(d.after, c);
        return r;
    }
    Result<std::uint64_t> stream_reserved(const BlockStreamHandle& handle) const {
        return call(StreamOp::StreamReserved, {StreamOp::StreamReserved, handle.value(), 0, 0},
                    [&] { return inner_.stream_reserved(handle); });
    }
    Result<bool> is_stream_compressed(const BlockStreamHandle& handle) const {
        return call(StreamOp::IsStreamCompressed, {StreamOp::IsStreamCompressed, handle.value(), 0, 0},
                    [&] { return inner_.is_stream_compressed(handle); });
    }
    Result<std::vector<std::string>> verify(std::span<const StreamId> claimed) const {
        return call(StreamOp::Verify, {}, [&] { return inner_.verify(claimed); });
    }
    Result<std::vector<std::byte>> read_admin_slot(std::uint8_t slot) const {
        return call(StreamOp::ReadAdminSlot, {StreamOp::ReadAdminSlot, slot, 0, 0},
                    [&] { return inner_.read_admin_slot(slot); });
    }
    Result<void> write_admin_slot(std::uint8_t slot, std::span<const std::byte> in) const {
        return call(StreamOp::WriteAdminSlot, {StreamOp::WriteAdminSlot, slot, 0, in.size()},
                    [&] { return inner_.write_admin_slot(slot, in); });
    }
    bool is_encrypted() const noexcept { return inner_.is_encrypted(); }
    std::uint8_t block_size_shift() const noexcept { return inner_.block_size_shift(); }
    std::uint8_t compressed_block_size_shift() const noexcept { return inner_.compressed_block_size_shift(); }
    std::uint64_t container_size() const {
        const std::uint64_t reported = control_->reported_container_size();
        return reported != 0 ? reported : inner_.container_size();
    }

    const L3& inner() const noexcept { return inner_; }
    StreamProbeControl& control() const noexcept { return *control_; }

private:
    StreamProbe(L3 inner, std::shared_ptr<StreamProbeControl> control)
        : inner_(std::move(inner)), control_(std::move(control)) {}

    static std::shared_ptr<StreamProbeControl> attach() {
        if (StreamProbeControl* c = StreamProbeControl::installed()) {
            return std::shared_ptr<StreamProbeControl>(c, [](StreamProbeControl*) {});
        }
        return std::make_shared<StreamProbeControl>();
    }

    static std::uint64_t result_value(const BlockStreamHandle& h) { return h.value(); }
    static std::uint64_t result_value(StreamId id) { return id; }
    template <class T>
    static std::uint64_t result_value(const T&) {
        return 0;
    }

    static void run(const std::vector<StreamProbeControl::Hook>& hooks, const StreamCall& c) {
        for (const auto& h : hooks) h(c);
    }

    template <class F>
    auto call(StreamOp op, StreamCall c, F&& inner_call) const -> decltype(inner_call()) {
        c.op = op;
        auto d = control_->begin(op, c);
        run(d.before, c);
        decltype(inner_call()) r = d.error ? decltype(inner_call())(std::unexpected(*d.error)) : inner_call();
        if (!d.error && d.error_after) r = std::unexpected(*d.error_after);
        if constexpr (!std::is_void_v<typename decltype(inner_call())::value_type>) {
            if (r) c.result = result_value(*r);
        }
        run(d.after, c);
        return r;
    }

    L3 inner_;
    std::shared_ptr<StreamProbeControl> control_;
};

}  // namespace vadoze::testing_support
