// Template bodies of BlocksInFile (see blocks_in_file.h). Included by
// blocks_in_file.cpp for the production stack and by tests that put another
// FileLayer underneath.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <utility>

#include "blocks_in_file/block_ranges.h"
#include "blocks_in_file/blocks_in_file.h"
#include "encryption/encryption.h"
#include "kuv/endian.h"
#include "kuv/format.h"

namespace vadoze {

// ---------------------------------------------------------------- lifecycle

template <FileLayer F, std::size_t CACHE_BUDGET>
BlocksInFile<F, CACHE_BUDGET>::BlocksInFile(F file, std::optional<XtsCipher> cipher,
                                            std::vector<l2::Block0SlotInfo> admin_slots, std::uint8_t shift,
                                            State state)
    : file_(std::move(file)),
      cipher_(std::move(cipher)),
      admin_slots_(std::move(admin_slots)),
      shift_(shift),
      block_size_(std::uint64_t{1} << shift),
      data_offset_(file_.data_offset()),
      cache_capacity_(cache_capacity_for(shift)),
      core_(std::make_unique<Core>(std::move(state), cache_capacity_)) {}

// The entry count is the budget divided by the block size, clamped to 1..MAX_CACHE_BLOCKS. With
// the 2 MiB budget, shift 9 gives 4096 entries, shift 12 gives 512, and shift 24 gives 0, which is
// raised to 1. The shift < 64 test keeps the shift defined for any argument.
template <FileLayer F, std::size_t CACHE_BUDGET>
std::size_t BlocksInFile<F, CACHE_BUDGET>::cache_capacity_for(std::uint8_t shift) noexcept {
    const std::uint64_t entries = shift < 64 ? std::uint64_t{CACHE_BUDGET} >> shift : 0;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(entries, 1, MAX_CACHE_BLOCKS));
}

// Works in three phases: checks and key derivation that never touch the disk and fail as
// before_file, then the layer-1 create whose own Created answer is passed on, then the header,
// block 0 and file length written inside after_file_made, where a failure leaves the file made.
template <FileLayer F, std::size_t CACHE_BUDGET>
Created<BlocksInFile<F, CACHE_BUDGET>> BlocksInFile<F, CACHE_BUDGET>::create(
    std::string_view path, std::uint8_t block_size_shift, std::deque<std::uint16_t> admin_slot_sizes,
    Password password) {
    const std::vector<std::uint16_t> sizes(admin_slot_sizes.begin(), admin_slot_sizes.end());
    std::optional<XtsCipher> cipher;
    // The header starts as the shift byte plus one zero byte. With a password, the
    // HEADER_ENCRYPTED byte is set to ENCRYPTED_FLAG and the serialized config is appended.
    std::vector<std::byte> header{std::byte{block_size_shift}, std::byte{0}};
    // Everything that can be refused is refused before the disk is touched.
    Result<void> ready = [&]() -> Result<void> {
        // A shift of 8 is refused here and one of 25 just below, both as Io errors and before any
        // key derivation.
        if (block_size_shift < MIN_BLOCK_SIZE_SHIFT) {
            return fail_io(format("block_size_shift must be >= {} (minimum {} bytes for superblock)",
                                  MIN_BLOCK_SIZE_SHIFT, std::uint64_t{1} << MIN_BLOCK_SIZE_SHIFT));
        }
        if (block_size_shift > MAX_BLOCK_SIZE_SHIFT) {
            return fail_io(format("block_size_shift must be <= {} (maximum {} bytes per block)",
                                  MAX_BLOCK_SIZE_SHIFT, std::uint64_t{1} << MAX_BLOCK_SIZE_SHIFT));
        }
        KUV_TRY_VOID(l2::check_admin_slots(sizes, std::uint64_t{1} << block_size_shift));
        if (password) {
            // Key derivation runs while no file exists yet, so its failure is still reported as
            // before_file.
            KUV_TRY(NewEncryption made, create_encryption(*password));
            header[l2::HEADER_ENCRYPTED] = std::byte{l2::ENCRYPTED_FLAG};
            const auto config = serialize_config(made.config);
            header.insert(header.end(), config.begin(), config.end());
            cipher.emplace(std::move(made.cipher));
        }
        return {};
    }();
    if (!ready) return CreateFailure::before_file(std::move(ready).error());
    const std::uint64_t block_size = std::uint64_t{1} << block_size_shift;
    // The data offset depends on the password because only the encrypted header carries the config
    // after the shift and flag bytes.
    const std::uint64_t data_offset = password ? l2::ENCRYPTED_DATA_OFFSET : l2::PLAIN_DATA_OFFSET;

    // Whether this call made a file is decided here: a failure of F::create is returned unchanged
    // through CreateFailure::of.
    Created<F> made = F::create(path, data_offset);
    if (!made) return CreateFailure::of(std::move(made));
    return after_file_made([&]() -> Result<BlocksInFile> {
        F file = std::move(*made);
        KUV_TRY_VOID(file.write(l2::HEADER_OFFSET, header));

        std::vector<l2::Block0SlotInfo> slots;
        // build_block0 returns the superblock image and fills slots with each admin slot's
        // placement. The file is then sized to hold exactly block 0, which is why the state below
        // counts one block.
        std::vector<std::byte> block0 = l2::build_block0(block_size, sizes, slots);
        KUV_TRY_VOID(file.set_len(file.data_offset() + block_size));

        // SENTINEL as head means an empty free list, so the first allocation appends block 1.
        BlocksInFile store(std::move(file), std::move(cipher), std::move(slots), block_size_shift,
                           State{std::move(block0), 1, SENTINEL});
        // Block 0 is written only once the store holds its cipher, so an encrypted store stores it
        // encrypted under block number 0.
        KUV_TRY_VOID(store.flush_block0(store.core_->state.block0));
        return store;
    }());
}

// Opens the layer-1 file, checks the shift in its header, then unlocks a cipher when the flag says
// the file is encrypted. It then reads and parses block 0 and derives the block count from the
// file length.
template <FileLayer F, std::size_t CACHE_BUDGET>
Result<BlocksInFile<F, CACHE_BUDGET>> BlocksInFile<F, CACHE_BUDGET>::open(std::string_view path, OpenMode mode,
                                                                          Password password) {
    // The lock is taken before any password work.
    KUV_TRY(F file, F::open(path, mode));

    std::array<std::byte, l2::HEADER_SIZE> header{};
    // read_full zero-fills past the end of the file, so a file shorter than the header reads a
    // shift of 0 and is refused below.
    KUV_TRY_VOID(read_full(file, l2::HEADER_OFFSET, header));
    const auto shift = static_cast<std::uint8_t>(header[l2::HEADER_SHIFT]);
    if (shift < MIN_BLOCK_SIZE_SHIFT || shift > MAX_BLOCK_SIZE_SHIFT) {
        return fail_io(format("unsupported block_size_shift: {}", shift));
    }
    const std::uint64_t block_size = std::uint64_t{1} << shift;

    std::optional<XtsCipher> cipher;
    // The config is read and parsed before the password is looked at, so a malformed config is
    // reported ahead of EncryptionRequired.
    if (static_cast<std::uint8_t>(header[l2::HEADER_ENCRYPTED]) == l2::ENCRYPTED_FLAG) {
        std::array<std::byte, ENCRYPTION_CONFIG_SIZE> raw{};
        KUV_TRY_VOID(read_full(file, l2::CONFIG_OFFSET, raw));
        KUV_TRY(EncryptionConfig config, deserialize_config(raw));
        if (!password) {
            return fail(KuvError::Kind::EncryptionRequired, "file is encrypted but no password was provided");
        }
        KUV_TRY(XtsCipher unlocked, open_encryption(config, *password));
        cipher.emplace(std::move(unlocked));
    } else if (password) {
        return fail_io("password provided but file is not encrypted");
    }

    KUV_TRY(std::uint64_t length, file.len());
    const std::uint64_t data_offset = file.data_offset();
    // A file without a whole block 0 would count no blocks, and allocation
    // would hand out the superblock.
    if (length < data_offset || length - data_offset < block_size) {
        // With shift 12, a file holding data_offset + 4095 bytes is refused here.
        return fail_io(format("file too short to hold block 0 ({} < {})", length, data_offset + block_size));
    }

    std::vector<std::byte> block0(block_size);
    KUV_TRY_VOID(read_full(file, data_offset, block0));
    // Block 0 is decrypted with block number 0 as its tweak, the same number flush_block0 encrypts
    // it under.
    if (cipher) decrypt_block(*cipher, 0, block0);
    KUV_TRY(l2::ParsedBlock0 parsed, l2::parse_block0(block0));

    // Trailing bytes past the last whole block are not counted: with shift 12 and 10000 bytes
    // after data_offset, total is 2.
    const std::uint64_t total = (length - data_offset) >> shift;
    return BlocksInFile(std::move(file), std::move(cipher), std::move(parsed.slots), shift,
                        State{std::move(block0), total, parsed.free_list_head});
}

template <FileLayer F, std::size_t CACHE_BUDGET>
std::uint64_t BlocksInFile<F, CACHE_BUDGET>::total_blocks() const noexcept {
    // The acquire load pairs with the release store in allocate_blocks, so a block counted here
    // also has its file space already set.
    return core_->total_blocks_mirror.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------- raw I/O

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<std::size_t> BlocksInFile<F, CACHE_BUDGET>::read_full(const F& file, std::uint64_t offset,
                                                             std::span<std::byte> out) {
    // got counts the bytes delivered. A read of 0 ends the loop as end of file, and the unfilled
    // tail is zeroed, so callers see zeros past the end.
    std::size_t got = 0;
    while (got < out.size()) {
        KUV_TRY(std::size_t n, file.read(offset + got, out.subspan(got)));
        if (n == 0) break;
        // A larger count would make the next subspan and the fill start past the buffer, so it
        // stops the process instead.
        if (n > out.size() - got) panic("layer-1 read returned more bytes than asked for");
        got += n;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), std::byte{0});
    return got;
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<typename BlocksInFile<F, CACHE_BUDGET>::Image> BlocksInFile<F, CACHE_BUDGET>::read_raw_block(
    BlockNum block) const {
    // A block lying past the end of the file comes back as zeros from read_full, and those zeros
    // are then decrypted like any other image.
    Image image(block_size_);
    KUV_TRY_VOID(read_full(base(block), image));
    if (cipher_) decrypt_block(*cipher_, block, image);
    return image;
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<void> BlocksInFile<F, CACHE_BUDGET>::write_raw_block(BlockNum block, std::span<const std::byte> image) const {
    // A plain store writes the caller's image as is. An encrypted store encrypts a copy, because
    // the image is const and callers such as flush_block0 keep their plaintext.
    if (!cipher_) return file_.write(base(block), image);
    Image encrypted(image.begin(), image.end());
    encrypt_block(*cipher_, block, encrypted);
    return file_.write(base(block), encrypted);
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<void> BlocksInFile<F, CACHE_BUDGET>::flush_block0(std::span<const std::byte> image) const {
    // flush_block0 goes through write_raw_block and so skips write_block's refusal of block 0.
    // That refusal makes it the only path that writes the superblock.
    return write_raw_block(0, image);
}

// ---------------------------------------------------------------- caches

template <FileLayer F, std::size_t CACHE_BUDGET>
blocks_detail::GuardedCache* BlocksInFile<F, CACHE_BUDGET>::cache_of(BlockCacheKind kind) const {
    // PerThread makes the calling thread's cache on first use through find_or_make. Uncached
    // yields nullptr, which every caller treats as having no cache.
    switch (kind) {
        case BlockCacheKind::PerThread:
            return &core_->thread_caches->find_or_make();
        case BlockCacheKind::Shared:
            return &core_->shared_cache;
        case BlockCacheKind::Uncached:
            return nullptr;
    }
    // Reached only for a value outside the three enumerators, for example one cast from an
    // integer.
    panic(format("unknown block cache kind {}", kind));
}

template <FileLayer F, std::size_t CACHE_BUDGET>
void BlocksInFile<F, CACHE_BUDGET>::keep_spare(GuardedCache& cache, Image& image) const {
    // Whatever buffer `image` holds after a put becomes the cache's spare when the current spare
    // is too small. A later miss in read_block then swaps it in instead of allocating a
    // block-sized buffer.
    if (cache.spare.capacity() < block_size_ && image.capacity() >= block_size_) cache.spare.swap(image);
}

template <FileLayer F, std::size_t CACHE_BUDGET>
void BlocksInFile<F, CACHE_BUDGET>::insert_fill(GuardedCache& cache, BlockNum block, Image& image,
                                                std::uint64_t stamp) const {
    // The check and the insert share the cache mutex. An evict that bumps the stamp right after
    // the check must still take this mutex to remove entries, so it deletes the inserted image.
    std::lock_guard lock(cache.mutex);
    // A write, hand-out or free of the block since the miss began may have
    // changed it after our read: the image may be stale, so it stays out.
    if (fill_stamp(block).load(std::memory_order_seq_cst) != stamp) return;
    cache.lru.put(block, image);
    keep_spare(cache, image);
}

template <FileLayer F, std::size_t CACHE_BUDGET>
void BlocksInFile<F, CACHE_BUDGET>::cache_put(BlockNum block, Image image, BlockCacheKind kind) const {
    // Uncached gives no cache, and then the image is simply dropped.
    GuardedCache* cache = cache_of(kind);
    if (cache == nullptr) return;
    std::lock_guard lock(cache->mutex);
    cache->lru.put(block, image);
    keep_spare(*cache, image);
}

template <FileLayer F, std::size_t CACHE_BUDGET>
void BlocksInFile<F, CACHE_BUDGET>::evict(std::span<const BlockNum> blocks, const GuardedCache* keep,
                                          bool bump) const {
    if (blocks.empty()) return;
    if (bump) {
        // Bumping a stamp only ever makes a racing fill skip its insert, so a
        // long list may as well bump every stamp once.
        if (blocks.size() >= FILL_STAMPS) {
            for (auto& stamp : core_->fill_stamps) stamp.fetch_add(1, std::memory_order_seq_cst);
        } else {
            for (BlockNum b : blocks) fill_stamp(b).fetch_add(1, std::memory_order_seq_cst);
        }
    }
    auto remove_from = [&](GuardedCache& cache) {
        // The kept cache is skipped because write_block has already put the new image or patch
        // into it.
        if (&cache == keep) return;
        std::lock_guard lock(cache.mutex);
        if (cache.lru.empty()) return;
        // Removing entry by entry costs one lookup per listed block. When the list is longer than
        // the cache, a single pass over the cache with a binary search per entry is used instead,
        // and that search needs `blocks` sorted ascending.
        if (blocks.size() <= cache.lru.size()) {
            for (BlockNum b : blocks) cache.lru.remove(b);
        } else {
            cache.lru.remove_if([&](BlockNum b) { return std::binary_search(blocks.begin(), blocks.end(), b); });
        }
    };
    // The shared cache is visited first, then each thread cache through the registry, which takes
    // its own mutex before each cache's mutex.
    remove_from(core_->shared_cache);
    core_->thread_caches->for_each(remove_from);
}

template <FileLayer F, std::size_t CACHE_BUDGET>
void BlocksInFile<F, CACHE_BUDGET>::clear_thread_cache() const {
    // find, unlike find_or_make, never creates a cache for a thread that has none.
    if (GuardedCache* cache = core_->thread_caches->find()) {
        std::lock_guard lock(cache->mutex);
        cache->lru.clear();
    }
}

// ---------------------------------------------------------------- single blocks

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<std::uint64_t> BlocksInFile<F, CACHE_BUDGET>::read_block(BlockNum block, std::uint64_t offset,
                                                                std::span<std::byte> buf, BlockCacheKind kind) const {
    // Only SENTINEL is refused by number. Block 0 and blocks beyond total_blocks can be read, and
    // bytes past the end of the file read as zeros.
    if (block == SENTINEL) return fail_io(format("read_block: block index {} is sentinel", block));
    const std::uint64_t len = buf.size();
    // Writing the test as len > block_size - offset keeps offset + len from wrapping: with
    // 4096-byte blocks, offset 4000 and len 200 are refused because 200 > 96.
    if (offset > block_size_ || len > block_size_ - offset) {
        return fail_io(format("read_block: offset {} + len {} exceeds block_size {}", offset, len, block_size_));
    }
    // A plain uncached read fetches just the requested bytes. Every other case works on whole
    // block images, since decryption and caching need the full block.
    if (kind == BlockCacheKind::Uncached && !cipher_) {
        KUV_TRY_VOID(read_full(base(block) + offset, buf));
        return len;
    }

    GuardedCache* cache = cache_of(kind);
    Image image;
    std::uint64_t stamp = 0;
    if (cache != nullptr) {
        std::lock_guard lock(cache->mutex);
        // On a hit the slice is copied out while the lock is still held, so a concurrent eviction
        // cannot free the image during the copy.
        if (const Image* hit = cache->lru.get(block)) {
            std::copy_n(hit->begin() + static_cast<std::ptrdiff_t>(offset), len, buf.begin());
            return len;
        }
        // The spare, possibly empty, is taken as the read buffer. The cache lock is released
        // before the file read, so other threads can use the cache during the miss.
        image.swap(cache->spare);
        // Taken before the file read: a change of the block from here on
        // keeps this image out of the cache.
        stamp = fill_stamp(block).load(std::memory_order_seq_cst);
    }

    image.resize(block_size_);
    // The file read and the decryption run with no lock held. got falls short of the block size
    // when the block reaches past the end of the file.
    KUV_TRY(std::size_t got, read_full(base(block), image));
    // The whole block is decrypted, with its number as the tweak, before the requested slice is
    // copied out.
    if (cipher_) decrypt_block(*cipher_, block, image);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), len, buf.begin());
    // Only a complete image is cached.
    if (cache != nullptr && got == block_size_) insert_fill(*cache, block, image, stamp);
    return len;
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<std::uint64_t> BlocksInFile<F, CACHE_BUDGET>::write_block(BlockNum block, std::uint64_t offset,
                                                                 std::span<const std::byte> data,
                                                                 BlockCacheKind kind) const {
    // Unlike read_block, this call refuses block 0 and any block the store does not count.
    const std::uint64_t len = data.size();
    if (offset > block_size_ || len > block_size_ - offset) {
        return fail_io(format("write_block: offset {} + len {} exceeds block_size {}", offset, len, block_size_));
    }
    // Only flush_block0 writes block 0, and nothing writes past the blocks
    // the store counts (a later append would number them again).
    const std::uint64_t total = total_blocks();
    if (block == 0 || block >= total) {
        return fail_io(format("write_block: block {} out of range (total_blocks {})", block, total));
    }

    GuardedCache* own = cache_of(kind);
    const auto at = static_cast<std::ptrdiff_t>(offset);
    // A plain store writes only the given range to the file and leaves the rest of the block
    // untouched.
    if (!cipher_) {
        KUV_TRY_VOID(file_.write(base(block) + offset, data));
        // The bump comes after the write lands, so any fill that took its stamp before the write
        // fails its check and drops the image it read.
        fill_stamp(block).fetch_add(1, std::memory_order_seq_cst);
        if (own != nullptr) {
            std::lock_guard lock(own->mutex);
            // Only an image already in `own` is patched in place. On a miss nothing is inserted,
            // since a partial write does not yield a whole image.
            if (Image* image = own->lru.get(block)) std::copy(data.begin(), data.end(), image->begin() + at);
        }
    } else {
        // Read-modify-write of the whole block.
        Image image;
        if (own != nullptr) {
            std::lock_guard lock(own->mutex);
            // Copying the cached plaintext saves a file read and decryption. The copy is needed
            // because the image is changed after the lock is released.
            if (const Image* cached = own->lru.peek(block)) image = *cached;
        }
        // Without a cached image, the whole block is read and decrypted so that the bytes outside
        // the range survive the re-encryption.
        if (image.empty()) {
            image.resize(block_size_);
            KUV_TRY_VOID(read_full(base(block), image));
            decrypt_block(*cipher_, block, image);
        }
        std::copy(data.begin(), data.end(), image.begin() + at);
        // Encryption works on a copy so that `image` stays plaintext for the cache put below.
        Image encrypted(image);
        encrypt_block(*cipher_, block, encrypted);
        KUV_TRY_VOID(file_.write(base(block), encrypted));
        fill_stamp(block).fetch_add(1, std::memory_order_seq_cst);
        if (own != nullptr) {
            std::lock_guard lock(own->mutex);
            // `own` receives the full new image, hit or miss, because the encrypted path always
            // has the whole block.
            own->lru.put(block, image);
            keep_spare(*own, image);
        }
    }
    // No other cache may serve the block's image from before this write.
    evict(std::span<const BlockNum>(&block, 1), own, false);
    return len;
}

// ---------------------------------------------------------------- runs of blocks

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<void> BlocksInFile<F, CACHE_BUDGET>::read_window(std::uint64_t first, std::uint64_t offset,
                                                        std::span<std::byte> out) const {
    // covering rounds offset + size up to whole blocks: with shift 12, offset 100 and 5000 bytes
    // give 5100, which rounds to 8192, two blocks.
    const std::uint64_t covering = (offset + out.size() + block_size_ - 1) >> shift_ << shift_;
    // When the range is exactly whole blocks, the caller's buffer is read into and decrypted in
    // place, with no temporary buffer.
    if (offset == 0 && out.size() == covering) {
        // Whole blocks: decrypted in the caller's buffer.
        KUV_TRY_VOID(read_full(base(first), out));
        decrypt_blocks(*cipher_, out, block_size_, first);
        return {};
    }
    // The buffer is left uninitialized because read_full writes every byte of it, zero-filling
    // whatever lies past the end of the file.
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(covering);
    const std::span<std::byte> whole(buffer.get(), covering);
    KUV_TRY_VOID(read_full(base(first), whole));
    // Consecutive blocks are decrypted with tweaks counted up from `first`.
    decrypt_blocks(*cipher_, whole, block_size_, first);
    std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<void> BlocksInFile<F, CACHE_BUDGET>::write_window(std::uint64_t first, std::uint64_t offset,
                                                         std::span<const std::byte> data) const {
    const std::uint64_t covering = (offset + data.size() + block_size_ - 1) >> shift_ << shift_;
    auto buffer = std::make_unique_for_overwrite<std::byte[]>(covering);
    const std::span<std::byte> whole(buffer.get(), covering);
    // Whole blocks are overwritten entirely: their old content is not read.
    if (offset != 0 || data.size() != covering) {
        KUV_TRY_VOID(read_full(base(first), whole));
        decrypt_blocks(*cipher_, whole, block_size_, first);
    }
    std::copy(data.begin(), data.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset));
    // The covering blocks are encrypted in place and go to the file in one transfer starting at
    // base(first).
    encrypt_blocks(*cipher_, whole, block_size_, first);
    return file_.write(base(first), whole);
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<std::uint64_t> BlocksInFile<F, CACHE_BUDGET>::read_contiguous_blocks(BlockNum first, std::uint64_t offset,
                                                                            std::span<std::byte> buf) const {
    // An empty buffer returns 0 without checking or touching anything.
    if (buf.empty()) return 0;
    if (!cipher_) {
        // A plain run is one file read, and got falls short only at the end of the file. Its
        // offset may span several blocks, since base(first) + offset needs no split.
        KUV_TRY(std::size_t got, read_full(base(first) + offset, buf));
        return got;
    }
    // Start at the block the range begins in, then go window by window.
    std::uint64_t block = std::uint64_t{first} + (offset >> shift_);
    std::uint64_t in_block = offset & (block_size_ - 1);
    std::size_t done = 0;
    while (done < buf.size()) {
        // Each window is capped at BLOCK_IO_WINDOW - in_block bytes, so its covering blocks stay
        // within 64 MiB. After a window the block number advances by the whole blocks it spanned,
        // and later windows start at offset 0.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - done, BLOCK_IO_WINDOW - in_block));
        KUV_TRY_VOID(read_window(block, in_block, buf.subspan(done, n)));
        done += n;
        block += (in_block + n) >> shift_;
        in_block = 0;
    }
    // An encrypted read always reports the full size, because past the end of the file read_full
    // supplies zeros that are then decrypted.
    return buf.size();
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<std::uint64_t> BlocksInFile<F, CACHE_BUDGET>::write_contiguous_blocks(BlockNum first, std::uint64_t offset,
                                                                             std::span<const std::byte> data) const {
    if (data.empty()) return 0;
    std::uint64_t block = std::uint64_t{first} + (offset >> shift_);
    std::uint64_t in_block = offset & (block_size_ - 1);
    // last is the block holding the final byte: with shift 12, first 5, offset 0 and 8192 bytes
    // give blocks 5 to 6.
    const std::uint64_t last = block + ((in_block + (data.size() - 1)) >> shift_);
    const std::uint64_t total = total_blocks();
    // The range check covers both plain and encrypted stores and is done before any byte is
    // written.
    if (block == 0 || last >= total) {
        return fail_io(
            format("write_contiguous_blocks: blocks {} to {} out of range (total_blocks {})", block, last, total));
    }
    if (!cipher_) {
        // base(first) + offset is the same position as base(block) + in_block, so the plain run is
        // written in a single transfer.
        KUV_TRY_VOID(file_.write(base(first) + offset, data));
        return data.size();
    }
    std::size_t done = 0;
    while (done < data.size()) {
        // The same windowing as read_contiguous_blocks: each write_window covers at most 64 MiB of
        // blocks.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - done, BLOCK_IO_WINDOW - in_block));
        KUV_TRY_VOID(write_window(block, in_block, data.subspan(done, n)));
        done += n;
        block += (in_block + n) >> shift_;
        in_block = 0;
    }
    return data.size();
}

// ---------------------------------------------------------------- admin slots

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<std::vector<std::byte>> BlocksInFile<F, CACHE_BUDGET>::read_admin_slot(std::uint8_t index) const {
    // admin_slots_ never changes after create or open, so the index check needs no lock.
    if (index >= admin_slots_.size()) {
        return fail_io(format("admin slot index {} out of range (have {} slots in block 0)", index, admin_slots_.size()));
    }
    const l2::Block0SlotInfo slot = admin_slots_[index];
    // state_mutex guards block0 against a concurrent write_admin_slot or free-list change while
    // the payload is copied.
    std::lock_guard lock(core_->state_mutex);
    const auto& block0 = core_->state.block0;
    const auto from = block0.begin() + static_cast<std::ptrdiff_t>(slot.offset);
    // The caller receives its own copy of exactly slot.len bytes.
    return std::vector<std::byte>(from, from + slot.len);
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<void> BlocksInFile<F, CACHE_BUDGET>::write_admin_slot(std::uint8_t index, std::span<const std::byte> bytes) const {
    if (index >= admin_slots_.size()) {
        return fail_io(format("admin slot index {} out of range (have {} slots in block 0)", index, admin_slots_.size()));
    }
    const l2::Block0SlotInfo slot = admin_slots_[index];
    // A payload of any other length is refused, so a slot's neighbours in block 0 are never
    // overwritten.
    if (bytes.size() != slot.len) {
        return fail_io(format("admin slot {}: expected {} bytes, got {}", index, slot.len, bytes.size()));
    }
    // The copy and the flush happen under one lock, so the image written to disk includes this
    // slot, and writes to block 0 reach the file in the order they were made in memory.
    std::lock_guard lock(core_->state_mutex);
    auto& block0 = core_->state.block0;
    std::copy(bytes.begin(), bytes.end(), block0.begin() + static_cast<std::ptrdiff_t>(slot.offset));
    return flush_block0(block0);
}

// ---------------------------------------------------------------- free list

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<void> BlocksInFile<F, CACHE_BUDGET>::check_trunk(BlockNum trunk, std::uint64_t total) const {
    // Only the range is checked. A corrupt head or next pointer is refused before its trunk is
    // read and before a free is recorded in it.
    if (trunk == 0 || trunk >= total) {
        return fail_io(format("corrupt free list: trunk {} out of range (total_blocks {})", trunk, total));
    }
    return {};
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<std::vector<BlockNum>> BlocksInFile<F, CACHE_BUDGET>::allocate_blocks(std::uint32_t count) const {
    // A count of 0 returns at once, without locking, reading trunks or rewriting block 0.
    if (count == 0) return std::vector<BlockNum>{};
    std::vector<BlockNum> blocks;
    {
        // The whole allocation runs under state_mutex: trunks are consumed, blocks are appended,
        // block 0 is flushed, and reused blocks are zero-filled. Cache eviction waits until the
        // lock is released.
        std::lock_guard lock(core_->state_mutex);
        State& state = core_->state;
        const std::size_t n = slot_count();
        // The blocks of the trunks used up so far, each trunk with its extents.
        blocks_detail::BlockRanges used_up;

        // Reuse free blocks, head trunk first.
        while (blocks.size() < count && state.free_list_head != SENTINEL) {
            const BlockNum t = state.free_list_head;
            KUV_TRY_VOID(check_trunk(t, state.total_blocks));
            KUV_TRY(Image trunk, read_raw_block(t));
            // taken_before marks where this trunk's blocks start in `blocks`, so that only they
            // are added to used_up below.
            const std::size_t taken_before = blocks.size();
            bool changed = false;
            // all_empty stays true only while every non-empty slot of this trunk is fully
            // consumed.
            bool all_empty = true;
            for (std::size_t i = 0; i < n; ++i) {
                const l2::Extent e = l2::trunk_slot(trunk, i);
                if (e.start == SENTINEL) continue;
                // count was reached while this slot still holds free blocks, so the trunk is not
                // exhausted.
                if (blocks.size() >= count) {
                    all_empty = false;
                    break;
                }
                // A zero-count extent passes this check, is cleared below, and hands out nothing.
                if (e.count > 0) {
                    const std::uint64_t end = std::uint64_t{e.start} + e.count;
                    // An extent is refused if it starts at block 0, ends past the counted blocks,
                    // or covers the trunk block itself.
                    if (e.start == 0 || end > state.total_blocks || (e.start <= t && t < end)) {
                        return fail_io(format("corrupt free list: trunk {} slot {} holds invalid extent ({}, {})", t,
                                              i, e.start, e.count));
                    }
                }
                const std::uint64_t need = count - blocks.size();
                std::uint64_t from = e.start;
                // Blocks are taken from the end of an extent: from (100, 10) with 3 needed, blocks
                // 107 to 109 are handed out and the slot becomes (100, 7).
                if (e.count > need) {
                    from = std::uint64_t{e.start} + e.count - need;
                    l2::set_trunk_slot(trunk, i, l2::Extent{e.start, static_cast<std::uint32_t>(e.count - need)});
                    all_empty = false;
                } else {
                    l2::set_trunk_slot(trunk, i, l2::EMPTY_EXTENT);
                }
                for (std::uint64_t b = from; b < std::uint64_t{e.start} + e.count; ++b) {
                    blocks.push_back(static_cast<BlockNum>(b));
                }
                changed = true;
            }
            if (all_empty && blocks.size() < count) {
                // An exhausted trunk is itself handed out; it is not written
                // back. Its successor becomes the head, so it must not be a
                // block this call hands out: the caller would own the head
                // trunk. The head stays at t, whose stored image is unchanged.
                const BlockNum next = l2::trunk_next(trunk);
                // used_up collects every trunk and every block taken so far in this call, so next
                // is checked against all of them, not just against the current trunk.
                used_up.add(t, t);
                used_up.add_runs(std::span<const BlockNum>(blocks).subspan(taken_before));
                if (used_up.contains(next)) {
                    return fail_io(format("corrupt free list: next trunk {} is among the blocks handed out", next));
                }
                // The head moves only in memory here. It reaches the disk with the block 0 flush
                // below.
                state.free_list_head = next;
                blocks.push_back(t);
            } else {
                // This branch also takes a trunk that became empty exactly as count was reached.
                // It stays the head and is written back with all slots empty, and the walk stops
                // here.
                if (changed) KUV_TRY_VOID(write_raw_block(t, trunk));
                break;
            }
        }

        // Sorting gives ascending order, and a block that two extents both hold then shows up as
        // an adjacent duplicate.
        std::sort(blocks.begin(), blocks.end());
        if (auto twice = std::adjacent_find(blocks.begin(), blocks.end()); twice != blocks.end()) {
            return fail_io(format("corrupt free list: block {} listed twice", *twice));
        }
        const std::size_t reused = blocks.size();

        // Append the rest at the end of the file.
        const std::uint64_t rest = count - reused;
        if (rest > 0) {
            // The newest block number would be total + rest - 1, which must stay below SENTINEL:
            // with total at SENTINEL - 2, rest 3 is refused.
            if (state.total_blocks + rest > SENTINEL) {
                return fail_io(format("block index overflow: need {} blocks but only {} available before sentinel",
                                      rest, SENTINEL - state.total_blocks));
            }
            blocks.reserve(count);
            // The file grows before the new numbers are counted. The appended blocks are not
            // written.
            KUV_TRY_VOID(file_.set_len(base(state.total_blocks + rest)));
            for (std::uint64_t b = state.total_blocks; b < state.total_blocks + rest; ++b) {
                blocks.push_back(static_cast<BlockNum>(b));
            }
            state.total_blocks += rest;
            // The release store makes write_block and write_contiguous_blocks accept the new
            // blocks only once their file space exists.
            core_->total_blocks_mirror.store(state.total_blocks, std::memory_order_release);
        }

        // Block 0 goes first: should a zero-fill fail, or the process die,
        // the stored list no longer names a trunk that is being zeroed.
        l2::set_free_list_head(state.block0, state.free_list_head);
        // Block 0 is rewritten on every allocation of at least one block, whether or not the head
        // changed.
        KUV_TRY_VOID(flush_block0(state.block0));

        // Zero-fill the reused blocks, one write per block in list order.
        if (reused > 0) {
            if (!cipher_) {
                const Image zeros(block_size_);
                // A plain store writes one shared buffer of zeros to each reused block, in sorted
                // order.
                for (std::size_t i = 0; i < reused; ++i) KUV_TRY_VOID(file_.write(base(blocks[i]), zeros));
            } else {
                // batch is the number of blocks per window, at least one: 16384 at shift 12 and 4
                // at shift 24. This bounds the encrypted zeros held at once.
                const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(1, BLOCK_IO_WINDOW >> shift_));
                for (std::size_t from = 0; from < reused; from += batch) {
                    const std::size_t k = std::min(batch, reused - from);
                    // Each reused block gets zeros encrypted under its own number, since the
                    // ciphertext of zeros differs from block to block.
                    const EncryptedZeroBlocks zeros = alloc_blocks_encrypt_zero(
                        *cipher_, block_size_, std::span<const BlockNum>(blocks).subspan(from, k));
                    for (std::size_t i = 0; i < k; ++i) KUV_TRY_VOID(file_.write(base(blocks[from + i]), zeros[i]));
                }
            }
        }
    }
    // Eviction runs after state_mutex is released, because cache mutexes are never taken with it.
    // The stamps are bumped so a fill that read a block's old contents is not inserted.
    evict(blocks, nullptr, true);
    return blocks;
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<void> BlocksInFile<F, CACHE_BUDGET>::deallocate_block(BlockNum block) const {
    // Block 0 is refused before the lock is taken. The range check needs the current count, so it
    // waits for the lock.
    if (block == 0) return fail_io("cannot deallocate block 0 (superblock)");
    {
        std::lock_guard lock(core_->state_mutex);
        State& state = core_->state;
        if (block >= state.total_blocks) {
            return fail_io(format("cannot deallocate block {}: not below total_blocks ({})", block, state.total_blocks));
        }
        bool new_head = true;
        // The block goes into the first empty slot (start == SENTINEL) of the head trunk as a
        // one-block extent, and that trunk is rewritten.
        if (state.free_list_head != SENTINEL) {
            KUV_TRY_VOID(check_trunk(state.free_list_head, state.total_blocks));
            KUV_TRY(Image trunk, read_raw_block(state.free_list_head));
            const std::size_t n = slot_count();
            for (std::size_t i = 0; i < n; ++i) {
                if (l2::trunk_slot(trunk, i).start != SENTINEL) continue;
                l2::set_trunk_slot(trunk, i, l2::Extent{block, 1});
                KUV_TRY_VOID(write_raw_block(state.free_list_head, trunk));
                new_head = false;
                break;
            }
        }
        // With no head trunk, or no empty slot in it, the freed block itself becomes the head
        // trunk.
        if (new_head) {
            // The block becomes the new head trunk, pointing at the old head.
            KUV_TRY_VOID(write_raw_block(block, l2::init_trunk_block(shift_, state.free_list_head)));
            state.free_list_head = block;
        }
        l2::set_free_list_head(state.block0, state.free_list_head);
        KUV_TRY_VOID(flush_block0(state.block0));
    }
    // The freed block is dropped from every cache, with its stamp bumped, only after state_mutex
    // is released.
    evict_from_all_caches(block);
    return {};
}

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<void> BlocksInFile<F, CACHE_BUDGET>::deallocate_blocks(std::span<BlockNum> blocks) const {
    if (blocks.empty()) return {};
    // A 0 anywhere in the list refuses the whole call before the caller's span is sorted.
    if (std::find(blocks.begin(), blocks.end(), BlockNum{0}) != blocks.end()) {
        return fail_io("cannot deallocate block 0 (superblock)");
    }
    std::sort(blocks.begin(), blocks.end());
    // Runs of consecutive distinct blocks become extents; a repeated entry is
    // freed once.
    std::vector<BlockNum> distinct;
    distinct.reserve(blocks.size());
    // unique_copy removes the repeats that the sort has made adjacent.
    std::unique_copy(blocks.begin(), blocks.end(), std::back_inserter(distinct));
    std::deque<l2::Extent> extents;
    for (BlockNum b : distinct) {
        // Sorted distinct blocks 7, 8, 9 and 12 become the extents (7, 3) and (12, 1).
        if (!extents.empty() && std::uint64_t{extents.back().start} + extents.back().count == b) {
            ++extents.back().count;
        } else {
            extents.push_back(l2::Extent{b, 1});
        }
    }
    {
        std::lock_guard lock(core_->state_mutex);
        State& state = core_->state;
        // After the sort, the largest block is distinct.back(), so one check covers the whole
        // list.
        if (distinct.back() >= state.total_blocks) {
            return fail_io(format("cannot deallocate block {}: not below total_blocks ({})", distinct.back(),
                                  state.total_blocks));
        }
        const std::size_t n = slot_count();
        if (state.free_list_head != SENTINEL) {
            KUV_TRY_VOID(check_trunk(state.free_list_head, state.total_blocks));
            KUV_TRY(Image trunk, read_raw_block(state.free_list_head));
            bool filled = false;
            // Extents first fill the empty slots of the current head trunk, front first, and the
            // trunk is written once if any slot was filled.
            for (std::size_t i = 0; i < n && !extents.empty(); ++i) {
                if (l2::trunk_slot(trunk, i).start != SENTINEL) continue;
                l2::set_trunk_slot(trunk, i, extents.front());
                extents.pop_front();
                filled = true;
            }
            if (filled) KUV_TRY_VOID(write_raw_block(state.free_list_head, trunk));
        }
        while (!extents.empty()) {
            // The first block of the next extent becomes a new head trunk
            // holding the following extents.
            l2::Extent& e = extents.front();
            // The leftover extents need new trunks. Each new trunk takes the first block of the
            // front extent, so (7, 3) yields trunk 7 and the extent (8, 2).
            const BlockNum t = e.start;
            if (e.count > 1) {
                e = l2::Extent{e.start + 1, e.count - 1};
            } else {
                extents.pop_front();
            }
            Image trunk = l2::init_trunk_block(shift_, state.free_list_head);
            // A new trunk holds up to n of the following extents. What does not fit starts another
            // trunk on the next loop turn.
            for (std::size_t i = 0; i < n && !extents.empty(); ++i) {
                l2::set_trunk_slot(trunk, i, extents.front());
                extents.pop_front();
            }
            KUV_TRY_VOID(write_raw_block(t, trunk));
            // Each new trunk becomes the head in memory. Block 0 records only the final head, in
            // the flush below.
            state.free_list_head = t;
        }
        l2::set_free_list_head(state.block0, state.free_list_head);
        KUV_TRY_VOID(flush_block0(state.block0));
    }
    // Only the distinct blocks are evicted and have their stamps bumped, after state_mutex is
    // released.
    evict(distinct, nullptr, true);
    return {};
}

// ---------------------------------------------------------------- verification

template <FileLayer F, std::size_t CACHE_BUDGET>
Result<std::vector<std::string>> BlocksInFile<F, CACHE_BUDGET>::verify(std::span<const BlockNum> claimed) const {
    // Layer-1 problems come first in the list. Layer-2 ones are appended after them.
    KUV_TRY(std::vector<std::string> problems, file_.verify());

    std::uint64_t total;
    BlockNum head;
    {
        // The count and head are read under one lock. The trunk walk below then reads trunks
        // without holding state_mutex.
        std::lock_guard lock(core_->state_mutex);
        total = core_->state.total_blocks;
        head = core_->state.free_list_head;
    }

    KUV_TRY(std::uint64_t length, file_.len());
    // The file must hold exactly the header area plus total whole blocks: 5 blocks at shift 12
    // need data_offset_ + 20480 bytes.
    const std::uint64_t expected = data_offset_ + (total << shift_);
    if (length != expected) {
        problems.push_back(
            format("L2: file size ({}) does not match expected ({}) for {} blocks", length, expected, total));
    }

    // Walk the free list.
    std::unordered_set<BlockNum> free_set;
    const std::size_t n = slot_count();
    std::uint64_t trunks = 0;
    // Each trunk is checked for range, block 0 and repetition before it is read. Trunks go into
    // free_set too, since they are free blocks.
    for (BlockNum t = head; t != SENTINEL;) {
        if (t >= total) {
            problems.push_back(format("L2: free list trunk {} is >= total_blocks ({})", t, total));
            break;
        }
        if (t == 0) {
            problems.push_back("L2: block 0 (superblock) found as trunk on free list");
            break;
        }
        if (!free_set.insert(t).second) {
            problems.push_back(format("L2: trunk cycle detected at block {} after {} trunks", t, trunks));
            break;
        }
        // A chain longer than total_blocks cannot be simple, so this bound ends the walk even when
        // the cycle check misses.
        if (++trunks > total) {
            problems.push_back("L2: trunk chain longer than total_blocks (cycle likely)");
            break;
        }
        KUV_TRY(Image trunk, read_raw_block(t));
        for (std::size_t i = 0; i < n; ++i) {
            const l2::Extent e = l2::trunk_slot(trunk, i);
            if (e.start == SENTINEL) continue;
            // A zero-length slot is reported and skipped, because it frees nothing.
            if (e.count == 0) {
                problems.push_back(
                    format("L2: trunk {}, extent slot {}: zero-length extent at start {}", t, i, e.start));
                continue;
            }
            // The first block of an extent past total ends that extent's scan, which avoids one
            // report per block of a huge bogus extent.
            for (std::uint32_t j = 0; j < e.count; ++j) {
                const BlockNum b = e.start + j;
                if (b >= total) {
                    problems.push_back(
                        format("L2: extent in trunk {} references block {} >= total_blocks ({})", t, b, total));
                    break;
                }
                if (b == 0) problems.push_back("L2: block 0 found in free list extent");
                if (!free_set.insert(b).second) {
                    problems.push_back(format("L2: block {} appears multiple times in free list", b));
                }
            }
        }
        // The walk ends when next is SENTINEL.
        t = l2::trunk_next(trunk);
    }

    // Compare with the claimed blocks; block 0 always counts as claimed.
    std::unordered_set<BlockNum> claimed_set(claimed.begin(), claimed.end());
    // Block 0 counts as claimed, so it is never reported as orphaned.
    claimed_set.insert(0);
    for (BlockNum c : claimed) {
        if (c >= total) problems.push_back(format("L2: claimed block {} is >= total_blocks ({})", c, total));
    }
    // The set is smaller than the list plus block 0 only when an entry repeats or block 0 is
    // itself listed, so the duplicate pass runs only then. A single listing of block 0 passes it
    // without a report.
    if (claimed_set.size() < claimed.size() + 1) {
        std::unordered_set<BlockNum> seen;
        for (BlockNum c : claimed) {
            if (!seen.insert(c).second) problems.push_back(format("L2: block {} claimed by multiple streams", c));
        }
    }
    {
        // The overlap is sorted so the report order does not depend on unordered_set iteration.
        std::vector<BlockNum> both;
        for (BlockNum b : claimed_set) {
            if (free_set.contains(b)) both.push_back(b);
        }
        std::sort(both.begin(), both.end());
        for (BlockNum b : both) {
            problems.push_back(format("L2: block {} is both claimed by a stream and on the free list", b));
        }
    }
    // Every counted block except 0 must be claimed or free. Orphans are reported in ascending
    // order.
    for (std::uint64_t b = 1; b < total; ++b) {
        const auto block = static_cast<BlockNum>(b);
        if (!claimed_set.contains(block) && !free_set.contains(block)) {
            problems.push_back(format("L2: block {} is orphaned (not claimed by any stream, not on free list)", block));
        }
    }

    {
        // Block 0 is parsed last, from the in-memory image under state_mutex, not from the file.
        std::lock_guard lock(core_->state_mutex);
        if (auto parsed = l2::parse_block0(core_->state.block0); !parsed) {
            problems.push_back(format("L2: block 0 parse error: {}", parsed.error()));
        }
    }
    return problems;
}

}  // namespace vadoze
