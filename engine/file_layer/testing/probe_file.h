// Probe<F>: a FileLayer wrapper that counts calls and injects faults, over any
// FileLayer F (MemFile or FileOnDisk).
//
// Usage:
//   MemStore store;
//   ProbeRegistry probes;                              // installed while in scope
//   ProbeControl& c = probes.control("c.kuv");          // before or after the open
//   c.fail(Trigger::nth(FileOp::Write, 2), KuvError(KuvError::Kind::Io, "disk full"));
//   auto blocks = BlocksInFile<Probe<MemFile>>::create("c.kuv", ...);  // the layer
//   ...                                                 // above makes the file itself
//   EXPECT_EQ(c.calls(FileOp::Read), 3);
//
//   // A whole-workload sweep: fail the N-th call of every file, then reopen.
//   for (std::uint64_t n = 1;; ++n) {
//       ProbeRegistry probes;
//       probes.all().fail(Trigger::nth_call(n), error);
//       run_workload();                                  // must not crash or lie
//       if (probes.all().pending() > 0) break;            // N passed the workload's end
//       ... reopen with plain MemFile and check what survived ...
//   }
//
//   // Interleave threads: hold reader's 1st read until the writer has written.
//   std::latch written(1);
//   c.hook(Trigger::nth(FileOp::Read, 1), [&](const FileCall&) { written.wait(); });
//
// Controls are found by path: Probe<F>::create and Probe<F>::open attach the
// new file to probes.control(path) of the installed ProbeRegistry (made on
// first use), and also to probes.all(), which sees every call of every probe
// file. So a test reaches the controls of a file that an upper layer made
// itself without any accessor through that layer. With no registry installed
// a probe file gets a control of its own, reachable through control().
//
// Counting: every call is counted per operation (FileOp), factories
// included, with the bytes it moved (read: the count returned; write: the
// bytes written). calls() counts across operations but leaves out
// data_offset, which cannot fail and is no fault site.
//
// Triggers count calls made after the action is armed: nth(op, 1) is the next
// call of op, nth_call(1) the next call of any operation. nth triggers fire
// once, then the probe passes through again; every triggers fire on each call
// until clear().
//   fail:           the call returns the given error without reaching F.
//   fail_after:     the call reaches F, then returns the given error in place
//                   of F's success: a create leaves the file F made on disk
//                   (Created::file_made true), as a failed lock or header
//                   write does; a write's bytes are written. F's own failure
//                   is returned as it is.
//   short_transfer: a read asks F for only `keep` bytes and returns what F
//                   gives (a short count, as a success); a write hands F only
//                   the first `keep` bytes, then returns Io "failed to write
//                   whole buffer" (a torn write). keep defaults to half the
//                   request. On any other operation it fires with no effect.
//   hook:           runs the callback inside the call, before or after F's
//                   call, with no probe lock held (it may block).
// When several actions match one call, the hooks all run, and the first
// matching fail, fail_after or short transfer (path control first) decides
// the call.
//
// Thread safety: Probe<F> is as thread-safe as F. ProbeControl is safe from
// any thread; its counters are exact under concurrency. Installing and
// destroying a registry is for the test's main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "file_layer/file_layer.h"
#include "file_layer/l1_format.h"
#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze {

enum class FileOp : std::uint8_t { Create, Open, Read, Write, Len, SetLen, Verify, DataOffset };
inline constexpr std::size_t FILE_OP_COUNT = 8;
std::string_view file_op_name(FileOp op) noexcept;

// What a hook sees of the call it runs in.
struct FileCall {
    FileOp op;
    std::string_view path;     // the probe file's path
    std::uint64_t offset;      // read/write: the offset; set_len: the length; create: data_offset
    std::size_t size;          // read/write: the bytes asked for
    std::uint64_t op_seq;      // this call's number among the control's calls of op (1-based,
                               // counted from the control's making; reset_counts leaves it)
    std::uint64_t call_seq;    // its number among the control's calls of every operation
};

enum class HookPhase : std::uint8_t { Before, After };

class Trigger {
public:
    static Trigger nth(FileOp op, std::uint64_t n) { return Trigger(op, n); }
    static Trigger nth_call(std::uint64_t n) { return Trigger(std::nullopt, n); }
    static Trigger every(FileOp op) { return Trigger(op, 0); }
    static Trigger every_call() { return Trigger(std::nullopt, 0); }

    std::optional<FileOp> op() const noexcept { return op_; }
    std::uint64_t n() const noexcept { return n_; }  // 0 for every

private:
    Trigger(std::optional<FileOp> op, std::uint64_t n) : op_(op), n_(n) {}
    std::optional<FileOp> op_;
    std::uint64_t n_;
};

class ProbeControl {
public:
    static constexpr std::size_t HALF = static_cast<std::size_t>(-1);

    ProbeControl() = default;
    ProbeControl(const ProbeControl&) = delete;
    ProbeControl& operator=(const ProbeControl&) = delete;

    std::uint64_t calls(FileOp op) const noexcept;
    std::uint64_t bytes(FileOp op) const noexcept;
    std::uint64_t calls() const noexcept;  // every operation but data_offset
    void reset_counts();                   // armed triggers keep counting on

    void fail(Trigger when, KuvError error);
    void fail_after(Trigger when, KuvError error);
    void short_transfer(Trigger when, std::size_t keep = HALF);
    void hook(Trigger when, std::function<void(const FileCall&)> fn, HookPhase phase = HookPhase::Before);
    void clear();                    // disarms every action
    std::size_t pending() const;     // nth actions armed and not yet fired

    // ---- used by Probe<F> ----
    // The decision for one call, taken when the call is counted.
    struct Decision {
        std::optional<KuvError> error;
        std::optional<KuvError> error_after;  // replaces F's success
        std::optional<std::size_t> keep;  // short transfer
        std::vector<std::function<void(const FileCall&)>> before, after;
    };
    // Counts the call and merges the matching actions into `decision`.
    void begin(FileOp op, std::string_view path, std::uint64_t offset, std::size_t size,
               Decision& decision, FileCall& call);
    void count_bytes(FileOp op, std::uint64_t n) noexcept;
    void count_data_offset() noexcept;

private:
    enum class ActionKind : std::uint8_t { Fail, FailAfter, Short, Hook };
    struct Action {
        ActionKind kind;
        std::optional<FileOp> op;
        std::uint64_t target;  // the op_seq or call_seq at which it fires; 0 = every call
        std::optional<KuvError> error;
        std::size_t keep = HALF;
        HookPhase phase = HookPhase::Before;
        std::function<void(const FileCall&)> fn;
    };
    void arm(Trigger when, Action action);

    // Shown to tests; reset_counts sets them to 0.
    std::array<std::atomic<std::uint64_t>, FILE_OP_COUNT> calls_{};
    std::array<std::atomic<std::uint64_t>, FILE_OP_COUNT> bytes_{};
    std::atomic<std::uint64_t> all_calls_{0};
    // The call numbers triggers are measured in; never reset.
    std::array<std::uint64_t, FILE_OP_COUNT> op_seq_{};  // guarded by mutex_
    std::uint64_t call_seq_ = 0;                          // guarded by mutex_
    mutable std::mutex mutex_;
    std::vector<Action> actions_;                                     // guarded by mutex_
};

class ProbeRegistry {
public:
    ProbeRegistry();
    ~ProbeRegistry();
    ProbeRegistry(const ProbeRegistry&) = delete;
    ProbeRegistry& operator=(const ProbeRegistry&) = delete;

    // The installed registry, or null.
    static ProbeRegistry* current() noexcept;

    // The control of the probe files made at this path (the path as the
    // layer above passes it), made on first use.
    ProbeControl& control(std::string_view path);
    std::shared_ptr<ProbeControl> control_ptr(std::string_view path);
    // The control that sees every call of every probe file.
    ProbeControl& all() noexcept { return *all_; }
    std::shared_ptr<ProbeControl> all_ptr() const { return all_; }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<ProbeControl>>> controls_;  // guarded by mutex_
    std::shared_ptr<ProbeControl> all_ = std::make_shared<ProbeControl>();
    ProbeRegistry* previous_;
};

template <FileLayer F>
class Probe {
public:
    // An injected failure stops the call before F creates anything; F's own
    // failures keep F's answer to whether the file was made.
    static Created<Probe> create(std::string_view path, std::uint64_t data_offset) {
        Controls c = attach(path);
        Created<F> r = make_inner<Created<F>>(FileOp::Create, path, data_offset, c,
                                              [&] { return F::create(path, data_offset); });
        if (!r) return CreateFailure::of(std::move(r));
        return Probe(std::move(*r), std::string(path), std::move(c));
    }

    static Result<Probe> open(std::string_view path, OpenMode mode) {
        Controls c = attach(path);
        Result<F> r = make_inner<Result<F>>(FileOp::Open, path, 0, c, [&] { return F::open(path, mode); });
        if (!r) return std::unexpected(std::move(r).error());
        return Probe(std::move(*r), std::string(path), std::move(c));
    }

    Result<std::size_t> read(std::uint64_t offset, std::span<std::byte> out) const {
        ProbeControl::Decision d;
        FileCall call = begin(FileOp::Read, offset, out.size(), d);
        run(d.before, call);
        Result<std::size_t> r = d.error ? Result<std::size_t>(std::unexpected(*d.error))
                                        : inner_.read(offset, out.first(kept(d, out.size())));
        run(d.after, call);
        if (r) count_bytes(FileOp::Read, *r);
        if (r && d.error_after) r = std::unexpected(*d.error_after);
        return r;
    }

    Result<void> write(std::uint64_t offset, std::span<const std::byte> in) const {
        ProbeControl::Decision d;
        FileCall call = begin(FileOp::Write, offset, in.size(), d);
        run(d.before, call);
        Result<void> r;
        if (d.error) {
            r = std::unexpected(*d.error);
        } else if (d.keep) {
            std::size_t keep = kept(d, in.size());
            r = inner_.write(offset, in.first(keep));
            if (r) {
                count_bytes(FileOp::Write, keep);
                r = fail_io(std::string(l1::WRITE_ZERO));
            }
        } else {
            r = inner_.write(offset, in);
            if (r) count_bytes(FileOp::Write, in.size());
            if (r && d.error_after) r = std::unexpected(*d.error_after);
        }
        run(d.after, call);
        return r;
    }

    Result<std::uint64_t> len() const { return simple(FileOp::Len, 0, [&] { return inner_.len(); }); }
    Result<void> set_len(std::uint64_t length) const {
        return simple(FileOp::SetLen, length, [&] { return inner_.set_len(length); });
    }
    Result<std::vector<std::string>> verify() const {
        return simple(FileOp::Verify, 0, [&] { return inner_.verify(); });
    }
    std::uint64_t data_offset() const noexcept {
        controls_.own->count_data_offset();
        if (controls_.all) controls_.all->count_data_offset();
        return inner_.data_offset();
    }

    // The wrapped file, and the control this file counts in (its path's).
    const F& inner() const noexcept { return inner_; }
    ProbeControl& control() const noexcept { return *controls_.own; }
    const std::string& path() const noexcept { return path_; }

private:
    // The path's control and the registry's all(); `all` is null when no
    // registry was installed at the factory call.
    struct Controls {
        std::shared_ptr<ProbeControl> own;
        std::shared_ptr<ProbeControl> all;

        FileCall begin(FileOp op, std::string_view path, std::uint64_t offset, std::size_t size,
                       ProbeControl::Decision& d) const {
            FileCall call{};
            own->begin(op, path, offset, size, d, call);
            if (all) {
                FileCall ignored{};
                all->begin(op, path, offset, size, d, ignored);
            }
            return call;
        }
    };

    Probe(F inner, std::string path, Controls controls)
        : inner_(std::move(inner)), path_(std::move(path)), controls_(std::move(controls)) {}

    // One factory call of F, counted and decided like any other call.
    template <class Inner, class Make>
    static Inner make_inner(FileOp op, std::string_view path, std::uint64_t arg, const Controls& c, Make make) {
        ProbeControl::Decision d;
        FileCall call = c.begin(op, path, arg, 0, d);
        run(d.before, call);
        Inner r = d.error ? injected<Inner>(*d.error, false) : make();
        run(d.after, call);
        // Dropping F's object closes the file it made or opened.
        if (r && d.error_after) r = injected<Inner>(*d.error_after, true);
        return r;
    }
    template <class Inner>
    static Inner injected(KuvError error, bool reached_f) {
        if constexpr (std::is_same_v<Inner, Created<F>>) {
            return reached_f ? CreateFailure::after_file(std::move(error)) : CreateFailure::before_file(std::move(error));
        } else {
            return std::unexpected(std::move(error));
        }
    }

    static Controls attach(std::string_view path) {
        Controls c;
        if (ProbeRegistry* reg = ProbeRegistry::current()) {
            c.own = reg->control_ptr(path);
            c.all = reg->all_ptr();
        } else {
            c.own = std::make_shared<ProbeControl>();
        }
        return c;
    }

    FileCall begin(FileOp op, std::uint64_t offset, std::size_t size, ProbeControl::Decision& d) const {
        return controls_.begin(op, path_, offset, size, d);
    }
    void count_bytes(FileOp op, std::uint64_t n) const noexcept {
        controls_.own->count_bytes(op, n);
        if (controls_.all) controls_.all->count_bytes(op, n);
    }
    static std::size_t kept(const ProbeControl::Decision& d, std::size_t size) {
        if (!d.keep) return size;
        if (*d.keep == ProbeControl::HALF) return size / 2;
        return std::min(*d.keep, size);
    }
    static void run(const std::vector<std::function<void(const FileCall&)>>& hooks, const FileCall& call) {
        for (const auto& fn : hooks) fn(call);
    }
    template <class Fn>
    auto simple(FileOp op, std::uint64_t arg, Fn fn) const -> decltype(fn()) {
        ProbeControl::Decision d;
        FileCall call = begin(op, arg, 0, d);
        run(d.before, call);
        decltype(fn()) r = d.error ? decltype(fn())(std::unexpected(*d.error)) : fn();
        run(d.after, call);
        if (r && d.error_after) r = std::unexpected(*d.error_after);
        return r;
    }

    F inner_;
    std::string path_;
    Controls controls_;
};

}  // namespace vadoze
