// Whole-stack fault sweep: a fixed workload through Kuv over the fault-
// injecting layer-1 double, with the N-th layer-1 call failing (an error, or a
// short transfer: half a read, or a torn write that stores half and fails)
// for every N of the workload. After each run the object is closed, the
// container reopened with the double healthy, and judged: it opens (or, when
// the fault came while it was being made, fails with a KuvError), every
// stream finished before the failing step reads back byte for byte, the tree
// is what the model held before the step or what the step was to make of it,
// verify reports nothing but leaked space (and, after a truncation cut short,
// the units it freed under the stream's old size), and the container still
// takes new streams. Plain containers, and encrypted ones.
//
// What the container format cannot survive is judged apart, by what the
// faulted call was doing when it failed (see Limit): those runs must still
// reopen (or fail with a KuvError) and keep everything the damage cannot
// reach, but not what it can.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blocks_in_file/blocks_in_file_impl.h"
#include "encryption/encryption_testing.h"
#include "file_layer/testing/probe_file.h"
#include "kuv/kuv_impl.h"
#include "kuv/tests/reliability/workload.h"
#include "kuv/tests/stream_probe.h"
#include "streams_from_blocks/streams_from_blocks_impl.h"

namespace vadoze::reliability {
namespace {

using ProbeHookPhase = ::vadoze::HookPhase;
using testing_support::HookPhase;
using testing_support::ScopedStreamProbe;
using testing_support::StreamCall;
using testing_support::StreamOp;
using testing_support::StreamProbe;
using testing_support::StreamProbeControl;

constexpr const char* PATH = "sweep.kuv";

// ---- Where a layer-1 call comes from --------------------------------------------

// The layer-2 operation running on the test's thread (the sweep's workload is
// single-threaded; the encryption pool's threads make no layer-1 call).
enum class L2Op { None, ReadBlock, WriteBlock, ReadRun, WriteRun, Allocate, Deallocate, AdminSlot, Other };

struct L2Now {
    L2Op op = L2Op::None;
    std::uint64_t length = 0;     // a run: its bytes
    bool block0_written = false;  // inside allocate_blocks: its block-0 flush is done
};
L2Now g_l2;

// The layer-3 call the innermost hook saw begin (a serial number per run),
// and the last run written that ended at a block's end: the first part of a
// write across two blocks that are not consecutive.
std::uint64_t g_l3_call = 0;
struct RunEnd {
    std::uint64_t l3_call = 0;
    std::uint64_t length = 0;
};
std::optional<RunEnd> g_split_run;

class L2Scope {
public:
    explicit L2Scope(L2Op op, std::uint64_t length = 0) : saved_(g_l2) { g_l2 = L2Now{op, length, false}; }
    ~L2Scope() { g_l2 = saved_; }
    L2Scope(const L2Scope&) = delete;
    L2Scope& operator=(const L2Scope&) = delete;

private:
    L2Now saved_;
};

// A BlockLayer that forwards every call and says which one is running.
template <BlockLayer B>
class ContextBlocks {
public:
    static Created<ContextBlocks> create(std::string_view path, std::uint8_t shift, std::deque<std::uint16_t> slots,
                                         Password password) {
        Created<B> inner = B::create(path, shift, std::move(slots), password);
        if (!inner) return CreateFailure::of(std::move(inner));
        return ContextBlocks(std::move(*inner));
    }
    static Result<ContextBlocks> open(std::string_view path, OpenMode mode, Password password) {
        KUV_TRY(B inner, B::open(path, mode, password));
        return ContextBlocks(std::move(inner));
    }
    std::uint8_t block_size_shift() const { return b_.block_size_shift(); }
    bool is_encrypted() const { return b_.is_encrypted(); }
    std::uint64_t total_blocks() const { return b_.total_blocks(); }
    std::uint64_t container_size() const { return b_.container_size(); }
    Result<std::uint64_t> read_block(BlockNum block, std::uint64_t offset, std::span<std::byte> buf,
                                     BlockCacheKind kind) const {
        L2Scope s(L2Op::ReadBlock);
        return b_.read_block(block, offset, buf, kind);
    }
    Result<std::uint64_t> write_block(BlockNum block, std::uint64_t offset, std::span<const std::byte> data,
                                      BlockCacheKind kind) const {
        L2Scope s(L2Op::WriteBlock);
        return b_.write_block(block, offset, data, kind);
    }
    Result<std::uint64_t> read_contiguous_blocks(BlockNum first, std::uint64_t offset, std::span<std::byte> buf) const {
        L2Scope s(L2Op::ReadRun);
        return b_.read_contiguous_blocks(first, offset, buf);
    }
    Result<std::uint64_t> write_contiguous_blocks(BlockNum first, std::uint64_t offset,
                                                  std::span<const std::byte> data) const {
        L2Scope s(L2Op::WriteRun, data.size());
        auto r = b_.write_contiguous_blocks(first, offset, data);
        const std::uint64_t block_size = std::uint64_t{1} << b_.block_size_shift();
        g_split_run.reset();
        if (r && (offset + data.size()) % block_size == 0 && offset % block_size != 0) {
            g_split_run = RunEnd{g_l3_call, data.size()};
        }
        return r;
    }
    void clear_thread_cache() const { b_.clear_thread_cache(); }
    Result<std::vector<BlockNum>> allocate_blocks(std::uint32_t count) const {
        L2Scope s(L2Op::Allocate);
        return b_.allocate_blocks(count);
    }
    Result<void> deallocate_block(BlockNum block) const {
        L2Scope s(L2Op::Deallocate);
        return b_.deallocate_block(block);
    }
    Result<void> deallocate_blocks(std::span<BlockNum> blocks) const {
        L2Scope s(L2Op::Deallocate);
        return b_.deallocate_blocks(blocks);
    }
    Result<std::vector<std::byte>> read_admin_slot(std::uint8_t index) const { return b_.read_admin_slot(index); }
    Result<void> write_admin_slot(std::uint8_t index, std::span<const std::byte> bytes) const {
        L2Scope s(L2Op::AdminSlot);
        return b_.write_admin_slot(index, bytes);
    }
    Result<std::vector<std::string>> verify(std::span<const BlockNum> claimed) const {
        L2Scope s(L2Op::Other);
        return b_.verify(claimed);
    }

private:
    explicit ContextBlocks(B b) : b_(std::move(b)) {}
    B b_;
};

using SweepBlocks = ContextBlocks<BlocksInFile<Probe<MemFile>, BLOCK_CACHE_BUDGET>>;
static_assert(BlockLayer<SweepBlocks>);
using SweepL3 = StreamProbe<StreamsFromBlocks<SweepBlocks>>;
using SweepKuv = Kuv<SweepL3>;

// ---- What the format cannot survive ----------------------------------------------
//
// The container has no journal, and these structures are rewritten in place
// by more than one layer-1 call, or by one call that the double can tear:
//
//  Directory: a directory edit writes the parent's stream in place (an
//    addition over the old name table and footer, a removal moving the tail
//    forward, then table and truncation), and the parent's new length reaches
//    its descriptor only when its handle is closed. A fault after the edit's
//    first write reached the file, up to that close, and a torn write into
//    the directory's blocks, leave the parent's bytes and its recorded length
//    out of step: the parent is unreadable or names the wrong streams, and
//    everything below it is lost from the tree.
//  DescriptorTable: descriptors are 21 bytes packed from offset 4 of the
//    Streams stream, so some lie across two of its blocks, which are not
//    consecutive, and are written in two runs: a fault in the second leaves
//    the descriptor split between its old and new bytes. So does a torn
//    write into the Streams stream (the free-list head too). Verify then
//    reports it; the descriptor is that of the stream the failing step makes,
//    closes, truncates or deletes.
//  FreeList: a torn write of a trunk block can split an extent.
//  OwnMetadata: a torn write into an index or redirector block of the stream
//    the failing step writes can leave a slot half written; that stream is
//    open for writing, so its bytes are not promised, but verify sees the slot.
//
// These runs must still reopen, and every finished stream that the damage
// cannot reach must read back: in the last three, every finished stream. The
// verify report, and outside the directory case nothing else, is left out.
// An encrypted block is rewritten whole (each write a read-modify-write), and
// XTS keeps every 16-byte unit apart, so a torn encrypted write splits the
// block image where the double cuts it: a smaller window than a torn plain
// write of a few bytes, the same kinds of damage.
//
// No limit: a torn write of block 0 (one flush changes one field, and a
// prefix of the new image with the rest of the old holds valid fields), of
// data blocks, and of blocks that allocation is zeroing. Those runs, and
// every run with a fault other than these, must leave a sound container.
enum class Limit { None, Directory, DescriptorTable, FreeList, OwnMetadata };

const char* limit_name(Limit l) {
    switch (l) {
        case Limit::None: return "none";
        case Limit::Directory: return "directory edit";
        case Limit::DescriptorTable: return "descriptor table";
        case Limit::FreeList: return "free list";
        case Limit::OwnMetadata: return "own index block";
    }
    return "?";
}

// The layer-3 calls in progress, outermost first, kept by hooks on every
// operation of the stream-layer probe, and the directory handles that have
// taken a write that their close has not yet matched with a descriptor.
class CallContext {
public:
    explicit CallContext(StreamProbeControl& control) {
        for (std::size_t i = 0; i < testing_support::STREAM_OP_COUNT; ++i) {
            const auto op = static_cast<StreamOp>(i);
            control.hook(op, 0, [this](const StreamCall& c) {
                stack_.push_back(c);
                ids_.push_back(g_l3_call = ++serial_);
            });
            control.hook(
                op, 0,
                [this](const StreamCall& c) {
                    if (c.op == StreamOp::OpenStreamBlocking) directories_.insert(c.result);
                    if (c.op == StreamOp::CloseStream) edited_.erase(c.handle);
                    if (!stack_.empty()) {
                        stack_.pop_back();
                        ids_.pop_back();
                    }
                    g_l3_call = ids_.empty() ? 0 : ids_.back();
                },
                HookPhase::After);
        }
    }
    // A factory that fails returns before its after-hooks.
    void reset() {
        stack_.clear();
        ids_.clear();
        g_l3_call = 0;
    }

    // A layer-1 write went through.
    void written() {
        if (const StreamCall* c = directory_edit()) edited_.insert(c->handle);
    }
    // The directory write or truncation running now, if any.
    const StreamCall* directory_edit() const {
        for (const StreamCall& c : stack_) {
            if ((c.op == StreamOp::Write || c.op == StreamOp::Truncate) && directories_.contains(c.handle)) return &c;
        }
        return nullptr;
    }
    bool directory_pending() const { return !edited_.empty(); }
    bool in(StreamOp op) const {
        for (const StreamCall& c : stack_) {
            if (c.op == op) return true;
        }
        return false;
    }
    // A write, reservation or truncation of a user stream.
    bool stream_change() const {
        for (const StreamCall& c : stack_) {
            if ((c.op == StreamOp::Write || c.op == StreamOp::Truncate || c.op == StreamOp::Reserve) &&
                !directories_.contains(c.handle)) {
                return true;
            }
        }
        return false;
    }

    std::string describe() const {
        static constexpr const char* NAMES[] = {
            "create",      "open",        "create_stream",  "delete_stream",     "open_stream",   "open_stream_blocking",
            "close_stream", "read",       "write",          "reserve",           "truncate",      "stream_length",
            "stream_reserved", "is_stream_compressed", "verify", "read_admin_slot", "write_admin_slot"};
        std::string out;
        for (const StreamCall& c : stack_) {
            if (!out.empty()) out += " > ";
            out += NAMES[static_cast<std::size_t>(c.op)];
            if (on_handle(c.op)) out += directories_.contains(c.handle) ? "(directory)" : "(stream)";
        }
        return out.empty() ? "layer 4 only" : out;
    }

private:
    static bool on_handle(StreamOp op) {
        return op == StreamOp::CloseStream || op == StreamOp::Read || op == StreamOp::Write ||
               op == StreamOp::Reserve || op == StreamOp::Truncate;
    }
    std::vector<StreamCall> stack_;
    std::vector<std::uint64_t> ids_;  // serial numbers of stack_
    std::uint64_t serial_ = 0;
    std::set<std::uint64_t> directories_;  // handles opened by open_stream_blocking
    std::set<std::uint64_t> edited_;
};

// The limit a faulted call falls under.
Limit classify(const CallContext& context, const FileCall& call, bool torn, std::uint64_t data_offset) {
    if (context.directory_pending()) return Limit::Directory;
    const bool writes_table = context.in(StreamOp::CreateStream) || context.in(StreamOp::DeleteStream) ||
                              context.in(StreamOp::CloseStream) ||
                              (context.in(StreamOp::Truncate) && g_l2.op != L2Op::WriteBlock);
    // The second run of a descriptor that lies across two blocks.
    if (writes_table && g_l2.op == L2Op::WriteRun && g_split_run && g_split_run->l3_call == g_l3_call &&
        g_split_run->length + g_l2.length == DESCRIPTOR_SIZE) {
        return Limit::DescriptorTable;
    }
    if (!torn) return Limit::None;
    if (call.offset == data_offset) return Limit::None;  // block 0
    if (g_l2.op == L2Op::Allocate) return g_l2.block0_written ? Limit::None : Limit::FreeList;
    if (g_l2.op == L2Op::Deallocate) return Limit::FreeList;
    if (context.directory_edit() != nullptr) return Limit::Directory;
    // Every write of the Streams stream: slots, head, index blocks, descriptors.
    if (writes_table) return Limit::DescriptorTable;
    if (context.stream_change() && g_l2.op == L2Op::WriteBlock) return Limit::OwnMetadata;
    return Limit::None;
}

// ---- Runs ----------------------------------------------------------------------------

// The long form (VADOZE_LONG_SWEEPS=1) sweeps every call of every variant.
// The default form takes every call of the plain container and every third
// of the encrypted one; a sanitizer build, many times slower, a sample.
bool long_form() {
    const char* v = std::getenv("VADOZE_LONG_SWEEPS");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t PLAIN_STRIDE = 7, ENCRYPTED_STRIDE = 9;
#else
constexpr std::uint64_t PLAIN_STRIDE = 1, ENCRYPTED_STRIDE = 3;
#endif
// Making an encrypted container derives its key twice a run (create, then
// the reopen), at the real cost.
constexpr std::uint64_t CREATE_STRIDE = 4;
std::uint64_t stride(std::uint64_t short_form) { return long_form() ? 1 : short_form; }

enum class Fault { None, Error, Short };

const char* fault_name(Fault f) {
    switch (f) {
        case Fault::None: return "none";
        case Fault::Error: return "error";
        case Fault::Short: return "short transfer";
    }
    return "?";
}

// How a run starts: a container made by Kuv::create, or an image (an
// encrypted container made earlier) opened for writing.
struct RunSetup {
    std::string name;
    std::optional<Bytes> password;
    std::optional<Bytes> image;  // absent: the workload creates the container
    bool only_create = false;    // the workload stops once the container is made

    Password pw() const {
        if (!password) return std::nullopt;
        return std::span<const std::byte>(*password);
    }
    std::uint64_t data_offset() const { return password ? 143 : 14; }
};

struct RunResult {
    bool fired = false;                   // the fault met a call
    std::optional<std::size_t> failed;    // the failing step: 0 makes the container, i + 1 is steps[i]
    std::string error;                    // that step's error
    Model before, after;                  // around the failing step; both the final model when none failed
    std::vector<std::string> edits;       // the directories the failing step edits
    std::optional<FileCall> call;         // the faulted call
    std::string context;                  // layer-3 calls in progress at it
    Limit limit = Limit::None;
    bool reread = false;                  // a failed read in verify that it makes again (see ReadAgain)
    std::string panic;                    // an InternalError's text
};

// Whether verify reads again the bytes of a faulted layer-1 read that it
// made for a layer-2 read or run: every byte of the faulted call is read
// again by later layer-1 reads of layer-2 reads in the same layer-3 verify
// call (a descriptor-table window whose slots are then read one by one; an
// index block of the walk, read again slot by slot). A read that verify skips
// instead (the 4-byte head of the descriptor free list) is not read again.
class ReadAgain {
public:
    void faulted(const FileCall& c, bool in_verify_read) {
        if (c.op != FileOp::Read || !in_verify_read) return;
        watching_ = true;
        l3_call_ = g_l3_call;
        offset_ = c.offset;
        unread_.assign(c.size, true);
    }
    void read(const FileCall& c, bool in_verify_read) {
        if (!watching_ || c.op != FileOp::Read || !in_verify_read || g_l3_call != l3_call_) return;
        const std::uint64_t from = std::max(c.offset, offset_);
        const std::uint64_t to = std::min(c.offset + c.size, offset_ + unread_.size());
        for (std::uint64_t at = from; at < to; ++at) unread_[at - offset_] = false;
    }
    bool all_read_again() const {
        return watching_ && std::none_of(unread_.begin(), unread_.end(), [](bool b) { return b; });
    }

private:
    bool watching_ = false;
    std::uint64_t l3_call_ = 0;
    std::uint64_t offset_ = 0;
    std::vector<bool> unread_;
};

class Sweep {
public:
    Sweep() : steps_(Workload<SweepKuv>::steps()) {}

    RunResult run(const RunSetup& setup, Fault fault, std::uint64_t n, std::vector<FileOp>* log = nullptr) {
        if (store_.exists(PATH)) store_.remove(PATH);
        if (setup.image) store_.put(PATH, *setup.image);
        RunResult r;
        Model model;
        g_l2 = L2Now{};
        g_split_run.reset();
        {
            ProbeRegistry probes;
            StreamProbeControl control;
            ScopedStreamProbe install(control);
            CallContext context(control);
            ReadAgain again;
            const auto in_verify_read = [&] {
                return context.in(StreamOp::Verify) && (g_l2.op == L2Op::ReadBlock || g_l2.op == L2Op::ReadRun);
            };
            if (fault == Fault::Error) {
                probes.all().fail(Trigger::nth_call(n), KuvError(Kind::Io, "injected fault"));
            } else if (fault == Fault::Short) {
                probes.all().short_transfer(Trigger::nth_call(n));
            }
            if (fault != Fault::None) {
                probes.all().hook(Trigger::nth_call(n), [&](const FileCall& c) {
                    r.call = c;
                    r.context = context.describe();
                    const bool torn = fault == Fault::Short && c.op == FileOp::Write;
                    r.limit = classify(context, c, torn, setup.data_offset());
                    again.faulted(c, in_verify_read());
                });
            }
            probes.all().hook(
                Trigger::every_call(),
                [&](const FileCall& c) {
                    if (log != nullptr) log->push_back(c.op);
                    if (fault != Fault::None && c.call_seq > n) again.read(c, in_verify_read());
                    if (c.op != FileOp::Write || (fault != Fault::None && c.call_seq == n)) return;
                    context.written();
                    if (g_l2.op == L2Op::Allocate && c.offset == setup.data_offset() &&
                        c.size == (std::uint64_t{1} << SHIFT)) {
                        g_l2.block0_written = true;
                    }
                },
                ProbeHookPhase::After);
            std::map<std::string, std::uint64_t> handles;
            try {
                std::unique_ptr<SweepKuv> kuv;
                Result<std::unique_ptr<SweepKuv>> made =
                    setup.image ? SweepKuv::open_inner(PATH, OpenMode::Write, setup.pw())
                                : SweepKuv::create(PATH, SHIFT, CSHIFT, setup.pw());
                if (!made) {
                    r.failed = 0;
                    r.error = made.error().display();
                } else {
                    kuv = std::move(*made);
                    for (std::size_t i = 0; i < (setup.only_create ? 0 : steps_.size()); ++i) {
                        context.reset();
                        Model after = model;
                        steps_[i].apply(after);
                        Result<void> done = steps_[i].run(*kuv, handles);
                        if (!done) {
                            r.failed = i + 1;
                            r.error = done.error().display();
                            r.before = std::move(model);
                            r.after = std::move(after);
                            r.edits = steps_[i].edits;
                            break;
                        }
                        model = std::move(after);
                    }
                }
                kuv.reset();  // closes what the workload left open
            } catch (const InternalError& e) {
                r.panic = e.what();
            }
            if (!r.failed) r.before = r.after = model;
            r.fired = fault != Fault::None && probes.all().pending() == 0;
            r.reread = again.all_read_again();
        }
        return r;
    }

    // The judgement of the container a run left: the problems asserted on
    // (empty when sound), and whether a limit case showed its damage.
    struct Judgement {
        std::vector<std::string> problems;
        bool damaged = false;
    };
    Judgement judge(const RunSetup& setup, const RunResult& r) {
        Judgement j;
        std::vector<std::string>& out = j.problems;
        if (!r.panic.empty()) out.push_back("panic: " + r.panic);
        auto reopened = SweepKuv::open_inner(PATH, OpenMode::Write, setup.pw());
        if (!reopened) {
            // Only a container that was never finished may refuse to open.
            const bool unfinished = r.failed && *r.failed == 0 && !setup.image;
            if (!unfinished) out.push_back("reopen failed: " + reopened.error().display());
            return j;
        }
        SweepKuv& kuv = **reopened;
        const bool completed = !r.failed;
        // What the damage of a directory edit may reach: every path below
        // the directories the failing step edits.
        auto reachable = [&](const std::string& path) {
            if (r.limit != Limit::Directory) return false;
            for (const auto& d : r.edits) {
                if (d.empty() || path.starts_with(d + "/")) return true;
            }
            return false;
        };
        auto report = kuv.verify();
        if (!report) {
            out.push_back("verify failed: " + report.error().display());
            return j;
        }
        // What a failed step may leave besides leaks: a truncation of a
        // stream cut short leaves that stream's stored size over units it
        // freed. The stream was open for writing, so its bytes are not
        // promised, and verify reports those units without a leaf.
        const bool truncation_cut = !completed && r.context.find("truncate(stream)") != std::string::npos;
        auto beyond_leaks = [&](const std::vector<std::string>& problems) {
            std::vector<std::string> out = non_leaks(problems);
            if (truncation_cut) std::erase_if(out, [](const std::string& p) { return problem_shapes::is_units_without_leaf(p); });
            return out;
        };
        const std::vector<std::string> verify_problems = completed ? *report : beyond_leaks(*report);
        if (r.limit == Limit::None) {
            for (const auto& p : verify_problems) out.push_back("verify: " + p);
        }
        j.damaged = !verify_problems.empty();
        ReadTree tree = read_tree(kuv);
        for (const auto& p : tree.problems) {
            const auto quote = p.find('\'');
            const std::string path = p.substr(quote + 1, p.rfind('\'') - quote - 1);
            // An unreadable stream is a fault unless it was open for writing.
            const auto b = r.before.find(path), a = r.after.find(path);
            const bool open = (b != r.before.end() && !b->second.dir && !b->second.finished) ||
                              (a != r.after.end() && !a->second.dir && !a->second.finished);
            if (open && !p.starts_with("list")) continue;
            j.damaged = true;
            const bool edited_dir = std::find(r.edits.begin(), r.edits.end(), path) != r.edits.end();
            if (reachable(path) || (p.starts_with("list") && r.limit == Limit::Directory && edited_dir)) continue;
            out.push_back("tree: " + p);
        }
        if (!judge_tree(r.before, r.after, tree.tree).empty()) j.damaged = true;
        auto outside = [&](const Model& m) {
            Model kept;
            for (const auto& [p, node] : m) {
                if (!reachable(p)) kept.emplace(p, node);
            }
            return kept;
        };
        for (const auto& d : judge_tree(outside(r.before), outside(r.after), outside(tree.tree))) {
            out.push_back("tree: " + d);
        }
        if (!out.empty() || r.limit != Limit::None) return j;
        // The container still takes new streams, and stays sound.
        const Bytes plain = pattern_bytes(3000, 90), packed = text_bytes(3000, 91);
        auto put = [&](const std::string& p, const Bytes& bytes, bool compressed) -> Result<void> {
            KUV_TRY(std::uint64_t h, kuv.create_stream(p, compressed));
            auto written = kuv.write(h, bytes);
            KUV_TRY_VOID(kuv.close_stream(h));
            if (!written) return std::unexpected(written.error());
            return {};
        };
        for (auto made : {kuv.mkdir("after"), put("after/p", plain, false), put("after/c", packed, true)}) {
            if (!made) out.push_back("after the run: " + made.error().display());
        }
        auto again = kuv.verify();
        if (!again) {
            out.push_back("verify after new streams failed: " + again.error().display());
        } else {
            for (const auto& p : beyond_leaks(*again)) out.push_back("verify after new streams: " + p);
        }
        ReadTree tree2 = read_tree(kuv);
        const auto p = tree2.tree.find("after/p"), c = tree2.tree.find("after/c");
        if (p == tree2.tree.end() || p->second.bytes() != plain || c == tree2.tree.end() || c->second.bytes() != packed) {
            out.push_back("new streams do not read back");
        }
        return j;
    }

    const std::string& step_name(std::size_t failed) const {
        static const std::string making = "making the container";
        return failed == 0 ? making : steps_[failed - 1].what;
    }

    MemStore& store() { return store_; }

private:
    MemStore store_;
    std::vector<Step<SweepKuv>> steps_;
};

// What a sweep of one setup and one kind of fault saw.
struct Tally {
    std::uint64_t runs = 0, failed_steps = 0, absorbed = 0, unsound = 0;
    std::map<Limit, std::uint64_t> limits, damaged;  // limit cases, and those that showed damage
};

void sweep(Sweep& s, const RunSetup& setup, Fault fault, std::uint64_t stride) {
    SCOPED_TRACE(setup.name);
    // The healthy run: sound, and the call log the sweep walks.
    std::vector<FileOp> log;
    {
        RunResult r = s.run(setup, Fault::None, 0, &log);
        ASSERT_FALSE(r.failed) << s.step_name(*r.failed) << ": " << r.error;
        const auto problems = s.judge(setup, r).problems;
        ASSERT_TRUE(problems.empty()) << testing::PrintToString(problems);
    }
    const std::uint64_t calls = log.size();
    ASSERT_GT(calls, setup.only_create ? 10u : 500u);
    {
        Tally t;
        int shown = 0;
        for (std::uint64_t n = 1; n <= calls; n += stride) {
            const FileOp op = log[n - 1];
            // A short transfer only means something for a read or a write.
            if (fault == Fault::Short && op != FileOp::Read && op != FileOp::Write) continue;
            RunResult r = s.run(setup, fault, n);
            ++t.runs;
            std::vector<std::string> problems;
            if (!r.fired) problems.push_back("the fault met no call");
            // An error always surfaces; a torn write too. A short read is
            // read again and may leave no trace, and so may a failed read in
            // verify whose bytes verify reads again, in parts (a window of
            // the descriptor table, an index block of its walk): its report
            // is of the container as it is. Any other failed read in verify
            // must show.
            const bool must_fail = (fault == Fault::Error && !r.reread) || op == FileOp::Write;
            if (must_fail && !r.failed && r.panic.empty()) problems.push_back("the workload succeeded");
            if (r.failed) ++t.failed_steps;
            if (!r.failed && r.panic.empty()) ++t.absorbed;
            if (r.limit != Limit::None) ++t.limits[r.limit];
            const Sweep::Judgement judged = s.judge(setup, r);
            if (r.limit != Limit::None && judged.damaged) ++t.damaged[r.limit];
            problems.insert(problems.end(), judged.problems.begin(), judged.problems.end());
            if (!problems.empty()) {
                ++t.unsound;
                if (shown++ < 12) {
                    std::string where = r.call ? std::string(file_op_name(r.call->op)) + " at " +
                                                     std::to_string(r.call->offset) + " (" +
                                                     std::to_string(r.call->size) + " bytes)"
                                               : "no call";
                    ADD_FAILURE() << fault_name(fault) << " at layer-1 call " << n << ", " << where << " in "
                                  << r.context << " [limit: " << limit_name(r.limit) << "], step "
                                  << (r.failed ? s.step_name(*r.failed) + " failed: " + r.error : "none failed")
                                  << "\n  " << testing::PrintToString(problems);
                }
            }
        }
        std::string limits;
        for (const auto& [l, count] : t.limits) limits += ", " + std::to_string(count) + " " + limit_name(l) + " (" + std::to_string(t.damaged[l]) + " damaged)";
        std::printf("[ sweep    ] %s, %s: %llu layer-1 calls, %llu runs, %llu failed a step, %llu went through%s; "
                    "%llu unsound\n",
                    setup.name.c_str(), fault_name(fault), static_cast<unsigned long long>(calls),
                    static_cast<unsigned long long>(t.runs), static_cast<unsigned long long>(t.failed_steps),
                    static_cast<unsigned long long>(t.absorbed), limits.c_str(),
                    static_cast<unsigned long long>(t.unsound));
        EXPECT_EQ(t.unsound, 0u);
    }
}

// An encrypted container made with fixed random bytes, its config made again
// with the cheapest costs that open accepts.
Bytes cheap_encrypted_image(Sweep& s, const Bytes& password) {
    const Bytes salt = pattern_bytes(16, 1), master = pattern_bytes(64, 2);
    Bytes random(salt);
    random.insert(random.end(), master.begin(), master.end());
    {
        encryption_testing::ScopedFixedRandom fixed(random);
        auto made = SweepKuv::create(PATH, SHIFT, CSHIFT, std::span<const std::byte>(password));
        if (!made) panic("cannot make the encrypted container: " + made.error().display());
    }
    const auto config = cheap_config(password, std::span<const std::byte, 16>(salt.data(), 16),
                                     std::span<const std::byte, 64>(master.data(), 64));
    s.store().write_raw(PATH, CONFIG_FILE_OFFSET, config);
    Bytes image = s.store().contents(PATH);
    s.store().remove(PATH);
    return image;
}

RunSetup encrypted(Sweep& s) {
    const Bytes password = testing_support::to_bytes("sweep password");
    return RunSetup{"encrypted", password, cheap_encrypted_image(s, password)};
}

TEST(FaultSweepTest, PlainContainerErrors) {
    Sweep s;
    sweep(s, RunSetup{"plain", std::nullopt, std::nullopt}, Fault::Error, stride(PLAIN_STRIDE));
}

TEST(FaultSweepTest, PlainContainerShortTransfers) {
    Sweep s;
    sweep(s, RunSetup{"plain", std::nullopt, std::nullopt}, Fault::Short, stride(PLAIN_STRIDE));
}

TEST(FaultSweepTest, EncryptedContainerErrors) {
    Sweep s;
    sweep(s, encrypted(s), Fault::Error, stride(ENCRYPTED_STRIDE));
}

TEST(FaultSweepTest, EncryptedContainerShortTransfers) {
    Sweep s;
    sweep(s, encrypted(s), Fault::Short, stride(ENCRYPTED_STRIDE));
}

// Making an encrypted container, with the real key derivation.
TEST(FaultSweepTest, EncryptedCreate) {
    Sweep s;
    RunSetup setup{"encrypted create", testing_support::to_bytes("sweep password"), std::nullopt, true};
    for (const Fault fault : {Fault::Error, Fault::Short}) sweep(s, setup, fault, stride(CREATE_STRIDE));
}

}  // namespace
}  // namespace vadoze::reliability
