#include "file_layer/testing/mem_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "file_layer/l1_format.h"
#include "kuv/format.h"

namespace vadoze {

namespace mem_detail {

// Page size for the sparse map; offset 5000 falls in page 1 at byte 904.
inline constexpr std::uint64_t PAGE_SIZE = 4096;
using Page = std::array<std::byte, PAGE_SIZE>;

// One file: sparse pages, a length and the advisory lock of its path.
// Invariant: every byte at or past `length` in an allocated page is zero, so
// an extension reads as zeros without touching pages.
struct Node {
    mutable std::mutex mutex;
    std::uint64_t length = 0;                           // guarded by mutex
    // Holds only pages that got a non-zero byte; every index missing from the map reads as zeros.
    std::map<std::uint64_t, std::unique_ptr<Page>> pages;  // page index -> bytes; guarded by mutex
    unsigned shared_locks = 0;                          // guarded by mutex
    bool exclusive = false;                             // guarded by mutex

    // Copies up to out.size() bytes from offset, stopping at the end.
    std::size_t read_at(std::uint64_t offset, std::span<std::byte> out) const {
        // At or past the end nothing is copied and out is left as it was.
        if (offset >= length) return 0;
        // Clamps to the bytes left: with length 100, offset 90 and a 50-byte buffer, only 10 bytes
        // are copied.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length - offset));
        std::size_t done = 0;
        while (done < n) {
            std::uint64_t pos = offset + done;
            std::uint64_t index = pos / PAGE_SIZE;
            std::size_t in_page = static_cast<std::size_t>(pos % PAGE_SIZE);
            std::size_t chunk = std::min<std::size_t>(n - done, PAGE_SIZE - in_page);
            auto it = pages.find(index);
            if (it == pages.end()) {
                std::memset(out.data() + done, 0, chunk);
            } else {
                std::memcpy(out.data() + done, it->second->data() + in_page, chunk);
            }
            done += chunk;
        }
        return n;
    }

    // Caller holds the mutex; no range check happens here, so callers check positions first where
    // needed.
    void write_at(std::uint64_t offset, std::span<const std::byte> in) {
        std::size_t done = 0;
        while (done < in.size()) {
            std::uint64_t pos = offset + done;
            std::uint64_t index = pos / PAGE_SIZE;
            std::size_t in_page = static_cast<std::size_t>(pos % PAGE_SIZE);
            std::size_t chunk = std::min<std::size_t>(in.size() - done, PAGE_SIZE - in_page);
            auto src = in.subspan(done, chunk);
            auto it = pages.find(index);
            if (it == pages.end()) {
                // Zeros over a missing page change nothing: keep the file sparse.
                bool all_zero = std::all_of(src.begin(), src.end(), [](std::byte b) { return b == std::byte{0}; });
                if (!all_zero) {
                    auto page = std::make_unique<Page>();
                    // Zero-filling the new page keeps the invariant for the bytes outside this
                    // chunk, including those past length.
                    page->fill(std::byte{0});
                    std::memcpy(page->data() + in_page, src.data(), chunk);
                    pages.emplace(index, std::move(page));
                }
            } else {
                std::memcpy(it->second->data() + in_page, src.data(), chunk);
            }
            done += chunk;
        }
        // Length only grows here. With length 100, writing 10 bytes at 200 gives 210, and the gap
        // 100..199 reads as zeros through the invariant.
        length = std::max(length, offset + in.size());
    }

    void truncate(std::uint64_t new_length) {
        if (new_length < length) {
            // Rounds up to the first page that lies wholly past the new end. For new_length 5000
            // pages from index 2 are dropped, and bytes 904..4095 of page 1 are zeroed below. For
            // 8192 pages from 2 are dropped and nothing is zeroed. Growing only moves length, so
            // the new bytes read as zeros.
            std::uint64_t first_gone = (new_length + PAGE_SIZE - 1) / PAGE_SIZE;
            pages.erase(pages.lower_bound(first_gone), pages.end());
            std::size_t in_page = static_cast<std::size_t>(new_length % PAGE_SIZE);
            if (in_page != 0) {
                auto it = pages.find(new_length / PAGE_SIZE);
                if (it != pages.end()) std::memset(it->second->data() + in_page, 0, PAGE_SIZE - in_page);
            }
        }
        length = new_length;
    }
};

}  // namespace mem_detail

using mem_detail::Node;

namespace {

// The store MemFile uses; guarded by g_current_mutex.
std::mutex g_current_mutex;
MemStore* g_current = nullptr;

// The lock covers only the pointer lookup; the returned store must outlive its use.
MemStore& installed_store() {
    std::lock_guard lock(g_current_mutex);
    if (g_current == nullptr) panic("MemFile used with no MemStore installed");
    return *g_current;
}

std::unexpected<KuvError> system_error(int errnum) { return fail_io(os_error_text(errnum)); }

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The kernel's checks on a transfer's position: an offset or length of 2^63
// or more, or a range that reaches 2^63, is EINVAL.
bool bad_range(std::uint64_t offset, std::size_t size) {
    // The first two tests bound each value below 2^63, so the sum cannot wrap past 2^64. Offset
    // 2^63-10 with size 10 reaches 2^63 and fails.
    return offset >= l1::MAX_POSITION || size >= l1::MAX_POSITION || offset + size >= l1::MAX_POSITION;
}

}  // namespace

// ---- MemFile ---------------------------------------------------------------

MemFile::MemFile(std::shared_ptr<Node> node, std::string path, OpenMode mode, std::uint64_t data_offset)
    : node_(std::move(node)), path_(std::move(path)), mode_(mode), data_offset_(data_offset) {}

// Drops this handle's own lock before taking over the other's Node. The moved-from pointer is null
// afterwards, so the other's destructor releases nothing, and self-assignment is skipped so a held
// lock is not dropped.
MemFile& MemFile::operator=(MemFile&& other) noexcept {
    if (this != &other) {
        release();
        node_ = std::move(other.node_);
        path_ = std::move(other.path_);
        mode_ = other.mode_;
        data_offset_ = other.data_offset_;
    }
    return *this;
}

MemFile::~MemFile() { release(); }

// Undoes the count that create or open took for this mode. The Node itself lives on while the
// store or other handles still share it.
void MemFile::release() noexcept {
    if (!node_) return;
    {
        std::lock_guard lock(node_->mutex);
        if (mode_ == OpenMode::Write) {
            node_->exclusive = false;
        } else {
            --node_->shared_locks;
        }
    }
    node_.reset();
}

Node& MemFile::node() const {
    if (!node_) panic("MemFile used after it was moved from");
    return *node_;
}

// Checks run in this order: NUL in the path, then data_offset range, then whether the path exists.
// All of them come before the file is made, so each refusal is a before_file failure.
Created<MemFile> MemFile::create(std::string_view path, std::uint64_t data_offset) {
    auto refused = [](KuvError::Kind kind, std::string message) {
        return CreateFailure::before_file(KuvError(kind, std::move(message)));
    };
    if (has_nul(path)) return refused(KuvError::Kind::Io, format(l1::CREATE_FAILED, l1::NUL_IN_PATH));
    if (auto checked = l1::check_data_offset(data_offset); !checked) {
        return CreateFailure::before_file(std::move(checked).error());
    }
    MemStore& store = installed_store();
    auto node = std::make_shared<Node>();
    {
        std::lock_guard lock(store.mutex_);
        // The existence test and the insertion share one hold of the store mutex, so of two
        // creates of one path only one succeeds.
        if (store.files_.contains(path)) return refused(KuvError::Kind::AlreadyExists, std::string(path));
        // The exclusive lock and the header are in place before the Node is published, so an open
        // racing this create finds it locked. With data_offset 14 the file starts at length 14.
        node->exclusive = true;
        node->write_at(0, l1::encode_header(data_offset));
        store.files_.emplace(std::string(path), node);
    }
    return MemFile(std::move(node), std::string(path), OpenMode::Write, data_offset);
}

Result<MemFile> MemFile::open(std::string_view path, OpenMode mode) {
    if (has_nul(path)) return fail_io(format(l1::OPEN_FAILED, l1::NUL_IN_PATH));
    // Holding a shared_ptr keeps the Node alive even if remove runs concurrently.
    auto node = installed_store().find(path);
    if (!node) return fail_io(format(l1::OPEN_FAILED, os_error_text(ENOENT)));
    std::array<std::byte, L1_HEADER_SIZE> header{};
    {
        std::lock_guard lock(node->mutex);
        if (mode == OpenMode::Write) {
            // Write needs no holder at all, while Read is refused only by an exclusive holder. The
            // two refusals use different texts.
            if (node->exclusive || node->shared_locks > 0) {
                return fail_io(format(l1::LOCKED, os_error_text(EWOULDBLOCK)));
            }
        } else if (node->exclusive) {
            return fail_io(format(l1::LOCKED, l1::READ_LOCK_WOULD_BLOCK));
        }
        // A file shorter than the 12-byte header fails here before any lock count is taken.
        if (node->read_at(0, header) < header.size()) {
            return fail_io(format(l1::HEADER_READ_FAILED, l1::FILL_FAILED));
        }
        // A bad header returns before the count is bumped, so a failed open leaves nothing to
        // release.
        KUV_TRY(std::uint64_t data_offset, l1::decode_header(header));
        if (mode == OpenMode::Write) {
            node->exclusive = true;
        } else {
            ++node->shared_locks;
        }
        return MemFile(std::move(node), std::string(path), mode, data_offset);
    }
}

Result<std::size_t> MemFile::read(std::uint64_t offset, std::span<std::byte> out) const {
    Node& n = node();
    if (offset >= l1::MAX_POSITION || out.size() >= l1::MAX_POSITION) return system_error(EINVAL);
    // An empty read returns 0 before the range-sum check, so only non-empty transfers that reach
    // 2^63 get EINVAL.
    if (out.empty()) return std::size_t{0};
    if (bad_range(offset, out.size())) return system_error(EINVAL);
    std::lock_guard lock(n.mutex);
    return n.read_at(offset, out);
}

Result<void> MemFile::write(std::uint64_t offset, std::span<const std::byte> in) const {
    Node& n = node();
    if (offset >= l1::MAX_POSITION || in.size() >= l1::MAX_POSITION) return system_error(EINVAL);
    // Because this comes before the mode check, a zero-length write succeeds even on a handle
    // opened for Read.
    if (in.empty()) return {};
    if (mode_ == OpenMode::Read) return system_error(EBADF);
    if (bad_range(offset, in.size())) return system_error(EINVAL);
    std::lock_guard lock(n.mutex);
    n.write_at(offset, in);
    return {};
}

Result<std::uint64_t> MemFile::len() const {
    Node& n = node();
    std::lock_guard lock(n.mutex);
    return n.length;
}

Result<void> MemFile::set_len(std::uint64_t length) const {
    Node& n = node();
    // Serves both shrinking and growing, through truncate.
    if (length >= l1::MAX_POSITION || mode_ == OpenMode::Read) return system_error(EINVAL);
    std::lock_guard lock(n.mutex);
    n.truncate(length);
    return {};
}

Result<std::vector<std::string>> MemFile::verify() const {
    // Length and header are read under separate holds of the mutex. The data_offset checked is the
    // one this handle decoded at open, not one read again now.
    KUV_TRY(std::uint64_t length, len());
    // Starts zeroed, so a file shorter than 12 bytes leaves zeros where header_problems expects
    // them.
    std::array<std::byte, L1_HEADER_SIZE> header{};
    KUV_TRY_VOID(read(0, header));
    return l1::header_problems(length, header, data_offset_);
}

// ---- MemStore --------------------------------------------------------------

MemStore::MemStore() {
    std::lock_guard lock(g_current_mutex);
    // Stores form a stack: each remembers the one it replaced.
    previous_ = g_current;
    g_current = this;
}

MemStore::~MemStore() {
    std::lock_guard lock(g_current_mutex);
    // Restores only if this store is still the current one; destroying stores out of order leaves
    // the current pointer alone.
    if (g_current == this) g_current = previous_;
}

MemStore& MemStore::current() { return installed_store(); }

std::shared_ptr<Node> MemStore::find(std::string_view path) const {
    std::lock_guard lock(mutex_);
    // files_ uses std::less<>, so a string_view finds an entry without building a std::string.
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second;
}

std::shared_ptr<Node> MemStore::must_find(std::string_view path) const {
    auto node = find(path);
    if (!node) panic(format("MemStore: no file at {}", path));
    return node;
}

bool MemStore::exists(std::string_view path) const { return find(path) != nullptr; }

// std::map iteration gives the paths in sorted order.
std::vector<std::string> MemStore::paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, node] : files_) out.push_back(path);
    return out;
}

std::uint64_t MemStore::length(std::string_view path) const {
    auto node = must_find(path);
    std::lock_guard lock(node->mutex);
    return node->length;
}

std::vector<std::byte> MemStore::read_raw(std::string_view path, std::uint64_t offset, std::size_t size) const {
    auto node = must_find(path);
    std::lock_guard lock(node->mutex);
    // Clamps like read_at: length 100, offset 90 and size 50 give 10 bytes; offset 200 gives an
    // empty vector.
    std::uint64_t available = offset >= node->length ? 0 : node->length - offset;
    std::vector<std::byte> out(static_cast<std::size_t>(std::min<std::uint64_t>(size, available)));
    node->read_at(offset, out);
    return out;
}

std::vector<std::byte> MemStore::contents(std::string_view path) const {
    return read_raw(path, 0, static_cast<std::size_t>(length(path)));
}

// Ignores locks and modes, and has no 2^63 check.
void MemStore::write_raw(std::string_view path, std::uint64_t offset, std::span<const std::byte> bytes) {
    auto node = must_find(path);
    std::lock_guard lock(node->mutex);
    node->write_at(offset, bytes);
}

void MemStore::flip(std::string_view path, std::uint64_t offset, std::uint8_t mask) {
    auto node = must_find(path);
    std::lock_guard lock(node->mutex);
    // Reads, XORs and writes back under one hold of the mutex; mask 0xFF turns 0x0F into 0xF0.
    if (offset >= node->length) panic(format("MemStore: flip at {} beyond the end of {}", offset, path));
    std::byte b[1];
    node->read_at(offset, b);
    b[0] ^= static_cast<std::byte>(mask);
    node->write_at(offset, b);
}

void MemStore::set_length(std::string_view path, std::uint64_t length) {
    auto node = must_find(path);
    std::lock_guard lock(node->mutex);
    node->truncate(length);
}

std::uint64_t MemStore::allocated_bytes(std::string_view path) const {
    auto node = must_find(path);
    std::lock_guard lock(node->mutex);
    // Whole pages only: a 1 TiB file with only its header written reports 4096.
    return node->pages.size() * mem_detail::PAGE_SIZE;
}

MemStore::LockState MemStore::lock_state(std::string_view path) const {
    auto node = must_find(path);
    std::lock_guard lock(node->mutex);
    return LockState{node->shared_locks, node->exclusive};
}

void MemStore::put(std::string_view path, std::span<const std::byte> bytes) {
    std::shared_ptr<Node> node;
    {
        std::lock_guard lock(mutex_);
        // operator[] makes an empty slot for a new path. An existing Node is reused, so open
        // handles see the new bytes and keep their lock counts.
        auto& slot = files_[std::string(path)];
        if (!slot) slot = std::make_shared<Node>();
        node = slot;
    }
    // The store mutex is released before the Node mutex is taken; the two are never held together.
    std::lock_guard lock(node->mutex);
    node->truncate(0);
    node->write_at(0, bytes);
}

void MemStore::remove(std::string_view path) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) panic(format("MemStore: no file at {}", path));
    // Open handles keep the Node through their shared_ptr, and a later create at this path makes a
    // fresh Node.
    files_.erase(it);
}

}  // namespace vadoze
