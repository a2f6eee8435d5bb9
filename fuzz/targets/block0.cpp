// Block 0 and its admin slots: BlocksInFile::open on a mutated small store,
// plain or encrypted (see ContainerInput), for Read or Write, then every
// admin slot read, one out of range, and, for Write, each slot written back
// with new bytes and read again after reopening.
//
// The outcome is checked against an independent reading of the file: open
// succeeds exactly when the header, the length and block 0 are sound, and the
// slots it reports are the records of block 0.
//
// Mode bit 4: open for Write.
#include <algorithm>
#include <cstring>

#include "blocks_in_file/l2_format.h"
#include "fuzz/support/fuzz_support.h"
#include "kuv/endian.h"
#include "kuv/utf8.h"

namespace vadoze::fuzz {
namespace {

struct Slot {
    std::size_t offset;
    std::size_t len;
};

// What open must find, when the file can be judged: the slots, or an error
// text that open must give.
struct Expected {
    bool known = false;
    std::optional<std::string> error;  // display form
    std::vector<Slot> slots;
    Bytes block0;
    std::uint64_t total_blocks = 0;
};

Expected judge(std::span<const std::byte> file, std::uint8_t mode) {
    Expected e;
    if (file.size() < L1_HEADER_SIZE || std::memcmp(file.data(), L1_MAGIC.data(), L1_MAGIC.size()) != 0 ||
        static_cast<std::uint8_t>(file[9]) != L1_VERSION) {
        return e;  // layer 1 refuses; its own target checks the texts
    }
    const auto shift = stored_shift(file);
    if (!shift) return e;
    const bool encrypted = file.size() > 13 && static_cast<std::uint8_t>(file[13]) == 1;
    const auto password = mode & MODE_PASSWORD_MASK;
    if (encrypted && expected_password_outcome(file, mode) != PasswordOutcome::Accepted) return e;
    if (!encrypted && password != MODE_PASSWORD_NONE) return e;
    const std::uint64_t data_offset = load_u16(file.data() + 10);
    const std::uint64_t block_size = std::uint64_t{1} << *shift;
    e.known = true;
    if (file.size() < data_offset || file.size() - data_offset < block_size) {
        e.error = format("I/O error: file too short to hold block 0 ({} < {})", file.size(), data_offset + block_size);
        return e;
    }
    e.block0.assign(file.begin() + data_offset, file.begin() + data_offset + block_size);
    if (encrypted) decrypt_block(harness_cipher(), 0, e.block0);
    const Bytes& b = e.block0;
    if (std::memcmp(b.data(), "blk0", 4) != 0) {
        e.error = format("I/O error: block 0 magic mismatch: expected 'blk0', got '{}'",
                         utf8_lossy(std::span(b).first(4)));
        return e;
    }
    if (static_cast<std::uint8_t>(b[4]) != 1) {
        e.error = format("I/O error: unsupported block 0 version: {}", static_cast<unsigned>(b[4]));
        return e;
    }
    const std::size_t count = static_cast<std::uint8_t>(b[9]);
    std::size_t pos = 10;
    for (std::size_t i = 0; i < count; ++i) {
        if (pos + 2 > b.size()) {
            e.error = "I/O error: block 0 slot registry truncated";
            return e;
        }
        const std::size_t len = load_u16(b.data() + pos);
        if (pos + 2 + len > b.size()) {
            e.error = "I/O error: block 0 slot payload extends beyond block";
            return e;
        }
        e.slots.push_back({pos + 2, len});
        pos += 2 + len;
    }
    e.total_blocks = (file.size() - data_offset) >> *shift;
    return e;
}

void run(const ContainerInput& in, Input& script) {
    const bool write = (in.mode & 0x10) != 0;
    const Expected expected = judge(in.file, in.mode);
    auto opened = FuzzBlocks::open(CONTAINER_PATH, write ? OpenMode::Write : OpenMode::Read, password_for(in.mode));
    check_password_outcome(expected_password_outcome(in.file, in.mode), opened ? nullptr : &opened.error());
    if (expected.known) {
        if (expected.error) {
            FUZZ_CHECK(!opened, "open accepted a file that must fail with {}", *expected.error);
            FUZZ_CHECK(opened.error().display() == *expected.error, "open: {}, expected {}", opened.error().display(),
                       *expected.error);
        } else {
            FUZZ_CHECK(opened.has_value(), "open refused a sound file: {}", opened.error().display());
        }
    }
    if (!opened) return;
    const FuzzBlocks& blocks = *opened;
    if (expected.known) {
        FUZZ_CHECK(blocks.total_blocks() == expected.total_blocks, "total_blocks {} != {}", blocks.total_blocks(),
                   expected.total_blocks);
        FUZZ_CHECK(blocks.is_encrypted() == (static_cast<std::uint8_t>(in.file[13]) == 1), "is_encrypted");
    }
    std::size_t slots = 0;
    for (std::size_t index = 0; index <= 255; ++index) {
        auto payload = blocks.read_admin_slot(static_cast<std::uint8_t>(index));
        if (!payload) {
            FUZZ_CHECK(payload.error().display().starts_with("I/O error: admin slot index "), "read_admin_slot: {}",
                       payload.error().display());
            break;
        }
        if (expected.known) {
            FUZZ_CHECK(index < expected.slots.size(), "slot {} beyond the registry", index);
            const Slot& s = expected.slots[index];
            FUZZ_CHECK(payload->size() == s.len &&
                           std::equal(payload->begin(), payload->end(), expected.block0.begin() + s.offset),
                       "slot {} payload differs from block 0", index);
        }
        ++slots;
    }
    if (expected.known) FUZZ_CHECK(slots == expected.slots.size(), "{} slots, registry has {}", slots, expected.slots.size());
    if (!write || slots == 0) return;

    // Rewrite some slots, then reopen: the payloads must survive.
    std::vector<Bytes> wanted;
    for (std::size_t index = 0; index < slots; ++index) {
        auto payload = blocks.read_admin_slot(static_cast<std::uint8_t>(index));
        FUZZ_CHECK(payload.has_value(), "slot {} unreadable", index);
        Bytes next = *payload;
        const auto fill = static_cast<std::byte>(script.u8());
        std::fill(next.begin(), next.end(), fill);
        auto wrong = blocks.write_admin_slot(static_cast<std::uint8_t>(index), Bytes(next.size() + 1));
        FUZZ_CHECK(!wrong, "write_admin_slot accepted a wrong length");
        auto written = blocks.write_admin_slot(static_cast<std::uint8_t>(index), next);
        FUZZ_CHECK(written.has_value(), "write_admin_slot {}: {}", index, written.error().display());
        wanted.push_back(std::move(next));
    }
    const bool encrypted = blocks.is_encrypted();
    opened = std::unexpected(KuvError(KuvError::Kind::Io, "closed"));  // destroys the store, releasing the lock
    auto again = FuzzBlocks::open(CONTAINER_PATH, OpenMode::Read,
                                  encrypted ? Password(as_bytes(HARNESS_PASSWORD)) : Password());
    if (!again) {
        // Only a config the harness did not write can keep the password out.
        FUZZ_CHECK((in.mode & MODE_KEEP_CONFIG) != 0, "reopen: {}", again.error().display());
        return;
    }
    for (std::size_t index = 0; index < slots; ++index) {
        auto payload = again->read_admin_slot(static_cast<std::uint8_t>(index));
        FUZZ_CHECK(payload && *payload == wanted[index], "slot {} lost its payload", index);
    }
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze;
    using namespace vadoze::fuzz;
    if (size > 70000) return -1;
    no_panic("block 0", [&] {
        MemStore store;
        const ContainerInput in = install_container(store, data, size);
        if (costly_key_derivation(in.file, in.mode)) return;
        Input script(in.script);
        run(in, script);
    });
    return 0;
}
