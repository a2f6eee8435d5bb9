// Directory edits through a handle: the filing object's find_name_in_handle,
// add_entry_to_dir_handle and remove_entry_from_dir_handle on a directory
// stream holding the input's bytes, in a fresh in-memory container.
//
// On any bytes every call must end in a value or a clean KuvError. When the
// bytes are a well-formed directory (empty, or what build_directory_stream
// makes of their entries) without repeated names, the edits must follow a
// model list: an addition appends unless the name or its twin is present
// (AlreadyExists with the path), a removal closes the gap (NotFound with the
// path when absent), lookups agree, and after each edit the stream is a
// complete, sorted name table over exactly the model's entries (empty when
// the model is).
//
// Input: u8 L, L script bytes, then the directory stream. Script ops:
//   0 look up, 1 add, 2 remove, each with a name: u8 n, then n bytes mapped to
//   [a-h] with a directory mark when the length byte's top bit is set; a name
//   may instead be an entry's name of the model (op byte bit 3).
//   3 add a name of 65536 bytes (refused).
#include <algorithm>
#include <map>

#include "fuzz/support/fuzz_support.h"
#include "kuv/kuv_impl.h"
#include "kuv/directory_format.h"
#include "kuv/endian.h"

namespace vadoze::fuzz {
namespace {


Bytes read_all(const FuzzStreams& s, const BlockStreamHandle& h) {
    auto length = s.stream_length(h);
    FUZZ_CHECK(length.has_value(), "stream_length: {}", length.error().display());
    Bytes out(static_cast<std::size_t>(*length));
    auto n = s.read(h, 0, out);
    FUZZ_CHECK(n && *n == out.size(), "directory stream read back short");
    return out;
}

std::string make_name(Input& script, const std::vector<StreamEntry>& model, std::uint8_t op) {
    if ((op & 0x08) != 0 && !model.empty()) {
        const auto& e = model[script.below(static_cast<std::uint32_t>(model.size()))];
        return (op & 0x10) != 0 ? twin_name(e.name) : e.name;
    }
    const std::uint8_t n = script.u8();
    std::string name;
    for (std::size_t i = 0; i < std::size_t{(n & 0x7Fu) % 12u} + 1; ++i) name += static_cast<char>('a' + script.u8() % 8);
    if ((n & 0x80) != 0) name += DIR_MARK;
    return name;
}

// The stream must hold exactly the model: entries in order, and one slot per
// entry, sorted by hash, naming the entry's offset.
void check_matches(const Bytes& stream, const std::vector<StreamEntry>& model) {
    if (model.empty()) {
        FUZZ_CHECK(stream.empty(), "a directory without entries is {} bytes long", stream.size());
        return;
    }
    auto entries = parse_entries(stream);
    FUZZ_CHECK(entries.has_value(), "edited stream does not parse: {}", entries.error().display());
    FUZZ_CHECK(*entries == model, "edited stream holds {} entries, the model {}", entries->size(), model.size());
    const std::uint32_t entries_len = load_u32(stream.data() + stream.size() - 4);
    FUZZ_CHECK(stream.size() == entries_len + DIR_SLOT_SIZE * model.size() + DIR_FOOTER_SIZE, "stream length");
    auto slots = parse_name_table_slots(std::span(stream).subspan(entries_len), static_cast<std::uint32_t>(model.size()));
    FUZZ_CHECK(std::is_sorted(slots.begin(), slots.end(), [](const NameSlot& a, const NameSlot& b) { return a.hash < b.hash; }),
               "name table not sorted");
    std::vector<NameSlot> want;
    std::uint32_t offset = 0;
    for (const auto& e : model) {
        want.push_back({fnv1a(e.name), offset});
        offset += static_cast<std::uint32_t>(DIR_ENTRY_HEADER_SIZE + e.name.size());
    }
    auto by_offset = [](const NameSlot& a, const NameSlot& b) { return a.entry_offset < b.entry_offset; };
    std::sort(slots.begin(), slots.end(), by_offset);
    FUZZ_CHECK(slots == want, "name table does not name the entries");
}

void run(const ContainerInput& in, std::span<const std::byte> stream_bytes) {
    auto kuv = FuzzKuv::create(CONTAINER_PATH, 9, 9, std::nullopt);
    FUZZ_CHECK(kuv.has_value(), "create: {}", kuv.error().display());
    FuzzKuv& k = **kuv;
    const FuzzStreams& s = k.streams();

    auto dir = s.create_stream(false);
    FUZZ_CHECK(dir.has_value(), "create_stream: {}", dir.error().display());
    {
        auto h = s.open_stream(*dir, OpenMode::Write);
        FUZZ_CHECK(h.has_value(), "open_stream: {}", h.error().display());
        auto w = s.write(*h, 0, stream_bytes);
        FUZZ_CHECK(w && *w == stream_bytes.size(), "write of the directory stream");
        FUZZ_CHECK(s.close_stream(*h).has_value(), "close");
    }

    std::vector<StreamEntry> model;
    bool modelled = stream_bytes.empty();
    if (!modelled) {
        auto entries = parse_entries(stream_bytes);
        if (entries && build_directory_stream(*entries) == Bytes(stream_bytes.begin(), stream_bytes.end())) {
            std::map<std::string, int> seen;
            bool repeated = false;
            for (const auto& e : *entries) repeated |= seen[e.name]++ > 0 || seen.contains(twin_name(e.name));
            if (!repeated) {
                model = *entries;
                modelled = true;
            }
        }
    }

    auto h = s.open_stream_blocking(*dir, OpenMode::Write);
    FUZZ_CHECK(h.has_value(), "open_stream_blocking: {}", h.error().display());
    Input script(in.script);
    StreamId next_id = 1000;
    for (int step = 0; step < 24 && !script.empty(); ++step) {
        const std::uint8_t op = script.u8();
        auto length = s.stream_length(*h);
        FUZZ_CHECK(length.has_value(), "stream_length");
        const std::string path = format("dir/step{}", step);
        switch (op % 4) {
            case 0: {
                const std::string name = make_name(script, model, op);
                if (*length == 0) break;  // the handle lookup needs a stream of at least one byte
                auto found = k.find_name_in_handle(*h, *length, name);
                if (!found) {
                    FUZZ_CHECK(found.error().kind() == KuvError::Kind::Io, "lookup: {}", found.error().display());
                    FUZZ_CHECK(!modelled, "lookup failed in a sound directory: {}", found.error().display());
                    break;
                }
                if (modelled) {
                    auto it = std::find_if(model.begin(), model.end(), [&](const StreamEntry& e) { return e.name == name; });
                    const std::optional<StreamId> want =
                        it == model.end() ? std::nullopt : std::optional<StreamId>(it->stream_id);
                    FUZZ_CHECK(*found == want, "lookup disagrees with the model");
                }
                break;
            }
            case 1: {
                const std::string name = make_name(script, model, op);
                const StreamId id = next_id++;
                auto added = k.add_entry_to_dir_handle(*dir, *h, name, id, path);
                if (!modelled) {
                    if (!added) {
                        const auto kind = added.error().kind();
                        FUZZ_CHECK(kind == KuvError::Kind::Io || kind == KuvError::Kind::AlreadyExists, "add: {}",
                                   added.error().display());
                    }
                    break;
                }
                const bool present = std::any_of(model.begin(), model.end(), [&](const StreamEntry& e) {
                    return e.name == name || e.name == twin_name(name);
                });
                if (present) {
                    FUZZ_CHECK(!added && added.error() == KuvError(KuvError::Kind::AlreadyExists, path),
                               "add of a present name: {}", added ? std::string("ok") : added.error().display());
                } else {
                    FUZZ_CHECK(added.has_value(), "add: {}", added.error().display());
                    model.push_back({name, id});
                }
                check_matches(read_all(s, *h), model);
                break;
            }
            case 2: {
                const std::string name = make_name(script, model, op);
                auto removed = k.remove_entry_from_dir_handle(*dir, *h, name, path);
                if (!modelled) {
                    if (!removed) {
                        const auto kind = removed.error().kind();
                        FUZZ_CHECK(kind == KuvError::Kind::Io || kind == KuvError::Kind::NotFound, "remove: {}",
                                   removed.error().display());
                    }
                    break;
                }
                auto it = std::find_if(model.begin(), model.end(), [&](const StreamEntry& e) { return e.name == name; });
                if (it == model.end()) {
                    FUZZ_CHECK(!removed && removed.error() == KuvError(KuvError::Kind::NotFound, path),
                               "remove of an absent name: {}", removed ? std::string("ok") : removed.error().display());
                } else {
                    FUZZ_CHECK(removed && *removed == it->stream_id, "remove: {}",
                               removed ? std::string("wrong id") : removed.error().display());
                    model.erase(it);
                }
                check_matches(read_all(s, *h), model);
                break;
            }
            case 3: {
                auto added = k.add_entry_to_dir_handle(*dir, *h, std::string(MAX_STORED_NAME_LEN + 1, 'x'), 1, path);
                FUZZ_CHECK(!added, "a name of 65536 bytes was added");
                break;
            }
        }
    }
    FUZZ_CHECK(s.close_stream(*h).has_value(), "close of the directory handle");
}

}  // namespace
}  // namespace vadoze::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadoze::fuzz;
    if (size > 100000) return -1;
    no_panic("directory edits", [&] {
        vadoze::MemStore store;
        // The script is read as in a container input; the rest is the stream
        // itself (no mode byte).
        Input reader(data, size);
        ContainerInput in;
        in.script = reader.bytes(reader.u8());
        const auto stream = reader.rest();
        run(in, stream);
    });
    return 0;
}
