// Writes the seed corpora of the fuzz targets, one folder per target under
// the directory given as the only argument, from small containers that the
// engine builds here in memory: bare block stores with a free list, and
// containers with directories, plain and compressed streams, a deleted
// stream, plain and encrypted (made with the harness salt and master key, so
// container_to_image can turn them into images).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support/fuzz_containers.h"
#include "fuzz/support/fuzz_support.h"
#include "kuv/directory_format.h"
#include "kuv/endian.h"
#include "streams_from_blocks/lz4/lz4_block.h"

namespace vadoze::fuzz {
namespace {

// Output root set by main before make_all runs; every seed goes into a folder named after its
// target below it.
std::filesystem::path g_out;
// Running total of seeds written, printed by main and also used to name the path_syntax seeds.
std::size_t g_count = 0;

void seed(const std::string& target, const std::string& name, std::span<const std::byte> bytes) {
    const auto dir = g_out / target;
    std::filesystem::create_directories(dir);
    // If the file cannot be opened the write does nothing and the stream stays failed, so the
    // single check below also catches an unopenable path.
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
    ++g_count;
}

// Each value keeps only its low 8 bits, so callers must pass values from 0 to 255.
Bytes script_bytes(std::initializer_list<int> ops) {
    Bytes out;
    for (int v : ops) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Gives one container to every target that can read it; bare stores come from FuzzBlocks alone, so
// with bare set they skip both streams seeds.
void container_seeds(const std::string& name, const Bytes& file, bool encrypted, bool bare) {
    const Bytes image = container_to_image(file);
    const std::uint8_t enc = encrypted ? MODE_ENCRYPT | MODE_PASSWORD_RIGHT : 0;
    const Bytes fills = script_bytes({0x11, 0x22, 0x33});
    // l1_header gets the raw container file, not the image, cut to at most its first 64 bytes.
    seed("l1_header", name, std::span(file).first(std::min<std::size_t>(file.size(), 64)));
    seed("block0", name + "-read", make_container_input(enc, fills, image));
    seed("block0", name + "-write", make_container_input(enc | 0x10, fills, image));
    if (encrypted) {
        // Both password seeds keep MODE_ENCRYPT but drop MODE_PASSWORD_RIGHT, and run with an
        // empty script.
        seed("block0", name + "-no-password", make_container_input(MODE_ENCRYPT, {}, image));
        seed("block0", name + "-wrong-password", make_container_input(MODE_ENCRYPT | MODE_PASSWORD_WRONG, {}, image));
    }
    const Bytes alloc_script = script_bytes({0, 5, 4, 0, 1, 7, 9, 3, 1, 0, 2, 0, 12, 2, 3, 0, 1, 1, 2, 5, 0, 30, 5});
    seed("free_list", name, make_container_input(enc, alloc_script, image));
    if (!bare) {
        const Bytes write_script = script_bytes({1, 1, 0, 0, 40, 0, 2, 9, 5, 0, 1, 1, 0, 0, 0, 16, 7, 2, 0, 100, 0, 0, 0,
                                                 5, 4, 0, 3, 1, 0, 2, 5});
        seed("streams", name + "-read", make_container_input(enc, {}, image));
        seed("streams", name + "-write", make_container_input(enc | 0x10, write_script, image));
    }
}

// The image offset of the layer-3 header's cblock shift, found by the
// header's identifier.
std::uint32_t cblock_shift_offset(const Bytes& image) {
    // The search runs over the whole image and takes the first match, so an earlier copy of these
    // bytes would be picked instead.
    const auto ident = as_bytes(std::string_view("zudu  "));
    const auto at = std::search(image.begin(), image.end(), ident.begin(), ident.end());
    // Ends the whole run, so callers may only pass images that carry this header; the loop in
    // make_all skips the bare stores before calling it.
    if (at == image.end()) {
        std::fprintf(stderr, "make_seeds: no layer-3 header in a base image\n");
        std::exit(1);
    }
    // The offset counts from the image start, so it indexes base_image directly and can go
    // straight into make_patch_body, which keeps only 24 bits of it.
    return static_cast<std::uint32_t>(at - image.begin()) + 27;
}

// Seeds are written in this fixed order; the path_syntax names take g_count, so adding a seed
// anywhere above them renames those files.
void make_all() {
    // Containers.
    std::vector<Bytes> dirs;
    // Past the fanout of one index block at 512 bytes a block: depth 2.
    container_seeds("plain-512-deep", filing_container(9, 12, false, 130, 3, &dirs), false, false);
    // With shift 9 and cshift 10 the plain stream is 3 << 9 = 1536 bytes of noise and the
    // compressed one (5 << 10) - 100 = 5020 bytes of text.
    container_seeds("plain-512", filing_container(9, 10, false, 3, 5), false, false);
    // With 4096-byte blocks: 3 << 12 = 12288 plain bytes and (3 << 13) - 100 = 24476 compressed
    // ones.
    container_seeds("plain-4096", filing_container(12, 13, false, 3, 3), false, false);
    // Kept in a variable because the stored encryption config seed below is cut from these bytes.
    const Bytes encrypted = filing_container(9, 10, true, 3, 5);
    container_seeds("encrypted-512", encrypted, true, false);
    container_seeds("bare-512", bare_store(9, false), false, true);
    // Without compression: compressed creates are refused, sound or not.
    const Bytes no_compression = filing_container(9, 0, false, 3, 5);
    container_seeds("no-compression-512", no_compression, false, false);
    seed("streams", "no-compression-512-creates",
         make_container_input(0x10, script_bytes({0, 1, 0, 0, 1, 0, 0, 0, 0x40, 0, 7, 5}),
                              container_to_image(no_compression)));
    container_seeds("bare-encrypted-512", bare_store(9, true), true, true);
    // The patched form over every base image, unchanged and with one change.
    for (std::size_t b = 0; b < base_image_count(); ++b) {
        const std::uint8_t enc = base_image_encrypted(b) ? MODE_ENCRYPT | MODE_PASSWORD_RIGHT : 0;
        // The changed offset moves with the base: 600 for base 0 up to 785 for base 5, with XOR
        // mask 0x10.
        const std::pair<std::uint32_t, std::uint8_t> change[] = {{static_cast<std::uint32_t>(600 + 37 * b), 0x10}};
        for (const Bytes& body : {make_patch_body(b, {}), make_patch_body(b, change)}) {
            // The body size tells the two seeds apart: 1 byte unchanged, 5 bytes with one change,
            // giving for example patched-2-1 and patched-2-5.
            const std::string name = format("patched-{}-{}", b, body.size());
            const Bytes alloc_script = script_bytes({0, 5, 4, 0, 1, 7, 9, 3, 1, 0, 2, 0, 12, 2, 3, 0, 5});
            const Bytes write_script = script_bytes({1, 1, 0, 0, 40, 0, 2, 9, 5, 0, 1, 1, 0, 0, 0, 16, 7, 2, 0, 100,
                                                     0, 0, 0, 5, 4, 0, 3, 1, 0, 2, 5});
            seed("block0", name, make_container_input(enc | MODE_PATCHED | 0x10, script_bytes({1, 2}), body));
            seed("free_list", name, make_container_input(enc | MODE_PATCHED, alloc_script, body));
            seed("streams", name + "-read", make_container_input(enc | MODE_PATCHED, {}, body));
            seed("streams", name + "-write", make_container_input(enc | MODE_PATCHED | 0x10, write_script, body));
        }
    }

    // The whole-container script over the filing containers: create a plain
    // stream in the root, a compressed one in "docs", overwrite inside a
    // stream and past its end; delete a stream, the empty "docs/empty" or
    // the full directory "docs".
    const Bytes container_scripts[] = {
        script_bytes({0, 0, 0, 0, 0, 100, 0, 5, 2}),
        script_bytes({1, 1, 1, 0, 0, 0x40, 0x1F, 0x85, 0}),
        script_bytes({2, 1, 0, 0x10, 0, 0, 0x08, 0x07, 3}),
        script_bytes({3, 2, 0, 0xFF, 0xFF, 0x30, 0, 0x90, 1}),
    };
    // Indices 3 and 4 are the two bare_store recipes in BASES; the skip must follow that table.
    for (std::size_t b = 0; b < base_image_count(); ++b) {
        if (b == 3 || b == 4) continue;  // the bare stores hold no directories
        const bool encrypted = base_image_encrypted(b);
        const std::uint8_t enc = encrypted ? MODE_ENCRYPT | MODE_PASSWORD_RIGHT : 0;
        // Offsets 700 for base 0 to 965 for base 5, XOR mask 0x04.
        const std::pair<std::uint32_t, std::uint8_t> change[] = {{static_cast<std::uint32_t>(700 + 53 * b), 0x04}};
        for (std::size_t i = 0; i < std::size(container_scripts); ++i) {
            seed("container", format("patched-{}-script-{}", b, i),
                 make_container_input(enc | MODE_PATCHED, container_scripts[i], make_patch_body(b, {})));
        }
        seed("container", format("patched-{}-changed", b),
             make_container_input(enc | MODE_PATCHED, container_scripts[0], make_patch_body(b, change)));
        // The stored cblock shift set to 0: a container without compression,
        // where the compressed create is refused.
        const std::uint32_t shift_at = cblock_shift_offset(base_image(b));
        // The mask is the stored byte itself, so the XOR in patched_image turns it into 0 whatever
        // shift the base was built with.
        const std::pair<std::uint32_t, std::uint8_t> no_compression[] = {
            {shift_at, static_cast<std::uint8_t>(base_image(b)[shift_at])}};
        seed("container", format("patched-{}-no-compression", b),
             make_container_input(enc | MODE_PATCHED, container_scripts[1], make_patch_body(b, no_compression)));
        seed("streams", format("patched-{}-no-compression", b),
             make_container_input(enc | MODE_PATCHED | 0x10, script_bytes({0, 1, 0, 0, 1, 0, 0, 0, 0x40, 0, 7, 5}),
                                  make_patch_body(b, no_compression)));
        // Password seeds only make sense over the encrypted bases, base 1 among those reached
        // here.
        if (encrypted) {
            seed("container", format("patched-{}-no-password", b),
                 make_container_input(MODE_ENCRYPT | MODE_PATCHED, container_scripts[0], make_patch_body(b, {})));
            seed("container", format("patched-{}-wrong-password", b),
                 make_container_input(MODE_ENCRYPT | MODE_PASSWORD_WRONG | MODE_PATCHED, container_scripts[0],
                                      make_patch_body(b, {})));
        }
    }

    // The same four scripts over the unpatched container without compression, which no base recipe
    // builds.
    for (std::size_t i = 0; i < std::size(container_scripts); ++i) {
        seed("container", format("no-compression-512-script-{}", i),
             make_container_input(0, container_scripts[i], container_to_image(no_compression)));
    }

    // Encryption configs: the stored one, raw, and built ones.
    Bytes raw{std::byte{0}};
    // A zero byte followed by 129 bytes, offsets 14 through 142 of the raw encrypted container
    // file, not of its image.
    raw.insert(raw.end(), encrypted.begin() + 14, encrypted.begin() + 143);
    seed("encryption_config", "stored-default-costs", raw);
    Bytes cheap{std::byte{0}};
    const auto harness = serialize_config(harness_config());
    cheap.insert(cheap.end(), harness.begin(), harness.end());
    // The password length goes in one byte, so it holds only while HARNESS_PASSWORD is at most 255
    // bytes long.
    cheap.push_back(static_cast<std::byte>(HARNESS_PASSWORD.size()));
    const auto pw = as_bytes(HARNESS_PASSWORD);
    cheap.insert(cheap.end(), pw.begin(), pw.end());
    seed("encryption_config", "harness-right-password", cheap);
    for (int variant = 0; variant < 3; ++variant) {
        // Values stay below 256 for variants 0 to 2, the largest being 40.
        Bytes built = script_bytes({1, variant * 20, variant, variant});
        // Eighty noise bytes, with a different seed for each variant.
        const Bytes keys = noise_bytes(16 + 64, 10 + variant);
        built.insert(built.end(), keys.begin(), keys.end());
        // A length byte of 0, 3 or 6 comes just before exactly that many text bytes.
        built.push_back(static_cast<std::byte>(variant * 3));
        const Bytes word = text_bytes(variant * 3, 4);
        built.insert(built.end(), word.begin(), word.end());
        // Totals: 86 bytes for variant 0, 89 for variant 1 and 94 for variant 2 with its two extra
        // bytes.
        built.push_back(static_cast<std::byte>(variant == 1 ? 1 : 0));
        if (variant == 2) {
            built.push_back(std::byte{100});  // damage the wrapped key
            built.push_back(std::byte{0x40});
        }
        seed("encryption_config", format("built-{}", variant), built);
    }

    // LZ4 blocks from the compressor.
    Lz4BlockCompressor compressor;
    const std::vector<std::pair<std::string, Bytes>> samples = {
        {"text", text_bytes(5000, 5)}, {"noise", noise_bytes(300, 6)}, {"zeros", Bytes(4096)}, {"short", text_bytes(13, 7)}, {"empty", {}}};
    for (const auto& [name, data] : samples) {
        // Failure ends the run; success is required even for the empty sample.
        auto block = compressor.compress(data, 0);
        if (!block) {
            std::fprintf(stderr, "make_seeds: compress: %s\n", block.error().display().c_str());
            std::exit(1);
        }
        // Three capacities per sample: exact size, 9 spare bytes, and 32768; for "text" that gives
        // text-5000, text-5009 and text-32768, and for "empty" 0, 9 and 32768.
        for (std::size_t capacity : {data.size(), data.size() + 9, std::size_t{32768}}) {
            Bytes input(2);
            // The capacity is cut to 16 bits; every value here is below 65536.
            store_u16(input.data(), static_cast<std::uint16_t>(capacity));
            input.insert(input.end(), block->begin(), block->end());
            seed("lz4_block", format("{}-{}", name, capacity), input);
        }
    }

    // Directory streams: the containers' own, and built ones.
    std::vector<Bytes> streams = dirs;
    // dirs holds the root and docs directory streams of plain-512-deep in that order, so stream-0
    // and stream-1 are that container's and stream-2 to stream-4 are built here, the last being
    // four zero bytes.
    streams.push_back(build_directory_stream(std::vector<StreamEntry>{{"a", 5}}));
    streams.push_back(build_directory_stream(std::vector<StreamEntry>{{"x/", 1}, {"x", 2}, {"long name with spaces", 3},
                                                                      {"\xC3\xA9t\xC3\xA9", 4}, {"b", 9}}));
    streams.push_back(Bytes(4));
    for (std::size_t i = 0; i < streams.size(); ++i) {
        Bytes lookups = script_bytes({2, 1, 'a', 2, 'x', '/'});
        lookups.insert(lookups.end(), streams[i].begin(), streams[i].end());
        seed("directory_stream", format("stream-{}", i), lookups);
        const Bytes edits = script_bytes({1, 3, 'a', 'b', 'c', 0x19, 0, 2, 3, 'a', 'b', 'c', 0x0A, 0, 1, 0x81, 1, 0, 3,
                                          0x09, 0, 2, 0x81, 1});
        // The leading byte gives the script length, 24 here, so the harness can tell where the
        // edits end and the stream begins.
        Bytes edit{static_cast<std::byte>(edits.size())};
        edit.insert(edit.end(), edits.begin(), edits.end());
        edit.insert(edit.end(), streams[i].begin(), streams[i].end());
        seed("dir_edit", format("stream-{}", i), edit);
    }
    // A dir_edit input with no stream after the script.
    seed("dir_edit", "empty", script_bytes({4, 1, 1, 'q', 0}));

    // Layer-4 headers and paths.
    const auto h0 = serialize_header(0);
    seed("l4_header", "root-0", h0);
    const auto header7 = serialize_header(7);
    Bytes h7(header7.begin(), header7.end());
    // One byte past a valid header, to check that extra trailing input is handled.
    h7.push_back(std::byte{0xEE});
    seed("l4_header", "root-7-longer", h7);
    for (std::string_view p : {"a", "a/b/c", "docs/empty", "a//b", "/a", "a/", ".", "a/../b", "a/.../b", "\xC3\xA9", "\xFF"}) {
        // Named by the running count, not by the path, so names stay plain for bytes like 0xFF.
        seed("path_syntax", format("path-{}", g_count), as_bytes(p));
    }
}

}  // namespace
}  // namespace vadoze::fuzz

int main(int argc, char** argv) {
    // Exit status 2 for a wrong argument count; write failures inside seed exit with 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    // Must be set before make_all, since seed builds every path from it.
    vadoze::fuzz::g_out = argv[1];
    vadoze::fuzz::make_all();
    std::printf("wrote %zu seeds to %s\n", vadoze::fuzz::g_count, argv[1]);
    return 0;
}
