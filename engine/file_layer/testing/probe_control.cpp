/*
 * Counts calls and bytes per file operation and fires armed actions on chosen calls: failures,
 * short transfers and hooks. begin gives each call one sequence number for its operation and one
 * across all operations, under the mutex. It then matches the armed actions against those numbers
 * and fills the caller's Decision. Counters are atomics, so the getters take no lock.
 * ProbeRegistry stacks like MemStore and hands out one shared ProbeControl per path string.
 */
#include <algorithm>

#include "file_layer/testing/mem_file.h"
#include "file_layer/testing/probe_file.h"

namespace vadoze {

static_assert(FileLayer<Probe<MemFile>>);

std::string_view file_op_name(FileOp op) noexcept {
    switch (op) {
        case FileOp::Create: return "create";
        case FileOp::Open: return "open";
        case FileOp::Read: return "read";
        case FileOp::Write: return "write";
        case FileOp::Len: return "len";
        case FileOp::SetLen: return "set_len";
        case FileOp::Verify: return "verify";
        case FileOp::DataOffset: return "data_offset";
    }
    return "?";
}

namespace {
std::size_t index(FileOp op) { return static_cast<std::size_t>(op); }
}  // namespace

// ---- ProbeControl ----------------------------------------------------------

std::uint64_t ProbeControl::calls(FileOp op) const noexcept { return calls_[index(op)].load(); }
std::uint64_t ProbeControl::bytes(FileOp op) const noexcept { return bytes_[index(op)].load(); }
std::uint64_t ProbeControl::calls() const noexcept { return all_calls_.load(); }

// Sequence numbers are left alone, so targets already armed still fire on the same calls.
void ProbeControl::reset_counts() {
    for (std::size_t i = 0; i < FILE_OP_COUNT; ++i) {
        calls_[i].store(0);
        bytes_[i].store(0);
    }
    all_calls_.store(0);
}

void ProbeControl::arm(Trigger when, Action action) {
    // data_offset calls only go through count_data_offset, never begin, so an action on them could
    // never fire.
    if (when.op() == FileOp::DataOffset) panic("ProbeControl: data_offset cannot be a fault site");
    std::lock_guard lock(mutex_);
    action.op = when.op();
    // n of 0 arms a persistent action that fires on every matching call. Otherwise the target is
    // relative: after 3 reads, n of 2 fires on read 5. Without an op, call numbers across all
    // operations are counted instead.
    if (when.n() == 0) {
        action.target = 0;
    } else {
        action.target = (when.op() ? op_seq_[index(*when.op())] : call_seq_) + when.n();
    }
    actions_.push_back(std::move(action));
}

void ProbeControl::fail(Trigger when, KuvError error) {
    Action a{};
    a.kind = ActionKind::Fail;
    a.error = std::move(error);
    arm(when, std::move(a));
}

void ProbeControl::fail_after(Trigger when, KuvError error) {
    Action a{};
    a.kind = ActionKind::FailAfter;
    a.error = std::move(error);
    arm(when, std::move(a));
}

void ProbeControl::short_transfer(Trigger when, std::size_t keep) {
    Action a{};
    a.kind = ActionKind::Short;
    a.keep = keep;
    arm(when, std::move(a));
}

void ProbeControl::hook(Trigger when, std::function<void(const FileCall&)> fn, HookPhase phase) {
    Action a{};
    a.kind = ActionKind::Hook;
    a.fn = std::move(fn);
    a.phase = phase;
    arm(when, std::move(a));
}

void ProbeControl::clear() {
    std::lock_guard lock(mutex_);
    actions_.clear();
}

// Counts only one-shot actions not yet fired; persistent ones are not included.
std::size_t ProbeControl::pending() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(actions_.begin(), actions_.end(), [](const Action& a) { return a.target != 0; }));
}

void ProbeControl::begin(FileOp op, std::string_view path, std::uint64_t offset, std::size_t size,
                         Decision& decision, FileCall& call) {
    std::lock_guard lock(mutex_);
    std::uint64_t op_seq = ++op_seq_[index(op)];
    std::uint64_t call_seq = ++call_seq_;
    calls_[index(op)].fetch_add(1);
    all_calls_.fetch_add(1);
    call = FileCall{op, path, offset, size, op_seq, call_seq};
    // An outcome already placed in decision by the caller takes precedence; matching actions then
    // add only hooks.
    bool decided = decision.error.has_value() || decision.error_after.has_value() || decision.keep.has_value();
    for (auto it = actions_.begin(); it != actions_.end();) {
        bool matches = false;
        if (it->op && *it->op != op) {
            matches = false;
        } else if (it->target == 0) {
            matches = true;
        } else {
            // A one-shot action with an op compares the per-op number, one without compares the
            // overall number.
            matches = it->target == (it->op ? op_seq : call_seq);
        }
        if (!matches) {
            ++it;
            continue;
        }
        switch (it->kind) {
            case ActionKind::Fail:
                // The first matching outcome in arming order wins. Later matching one-shot
                // outcomes are still removed without effect.
                if (!decided) decision.error = *it->error;
                decided = true;
                break;
            case ActionKind::FailAfter:
                if (!decided) decision.error_after = *it->error;
                decided = true;
                break;
            case ActionKind::Short:
                // On an operation other than read or write, a short transfer sets nothing, yet a
                // one-shot one is still removed below.
                if (!decided && (op == FileOp::Read || op == FileOp::Write)) {
                    decision.keep = it->keep;
                    decided = true;
                }
                break;
            case ActionKind::Hook:
                (it->phase == HookPhase::Before ? decision.before : decision.after).push_back(it->fn);
                break;
        }
        // One-shot actions are erased once matched; erase returns the next element.
        it = it->target == 0 ? it + 1 : actions_.erase(it);
    }
}

void ProbeControl::count_bytes(FileOp op, std::uint64_t n) noexcept { bytes_[index(op)].fetch_add(n); }

// Only counts; no sequence number is taken and no action is checked.
void ProbeControl::count_data_offset() noexcept { calls_[index(FileOp::DataOffset)].fetch_add(1); }

// ---- ProbeRegistry ---------------------------------------------------------

namespace {
std::mutex g_registry_mutex;
ProbeRegistry* g_registry = nullptr;  // guarded by g_registry_mutex
}  // namespace

ProbeRegistry::ProbeRegistry() {
    std::lock_guard lock(g_registry_mutex);
    previous_ = g_registry;
    g_registry = this;
}

ProbeRegistry::~ProbeRegistry() {
    std::lock_guard lock(g_registry_mutex);
    if (g_registry == this) g_registry = previous_;
}

ProbeRegistry* ProbeRegistry::current() noexcept {
    std::lock_guard lock(g_registry_mutex);
    return g_registry;
}

// Linear search over exact path strings. The first request makes the control, and later requests
// share it.
std::shared_ptr<ProbeControl> ProbeRegistry::control_ptr(std::string_view path) {
    std::lock_guard lock(mutex_);
    for (auto& [p, c] : controls_) {
        if (p == path) return c;
    }
    controls_.emplace_back(std::string(path), std::make_shared<ProbeControl>());
    return controls_.back().second;
}

ProbeControl& ProbeRegistry::control(std::string_view path) { return *control_ptr(path); }

}  // namespace vadoze
