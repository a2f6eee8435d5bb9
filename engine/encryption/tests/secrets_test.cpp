// Secrets: key buffers are wiped when dropped or moved from, the key
// schedules of a destroyed cipher are freed (which wipes them), and no error
// text carries the password.

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "encryption/encryption.h"
#include "encryption/encryption_testing.h"
#include "test_support.h"

namespace vadoze {
namespace {

using test_support::as_bytes;
using test_support::patterned;

bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

void fill(std::byte* p, std::size_t n, unsigned char v) { std::memset(p, v, n); }

// The object lives in storage this test owns, so the bytes can be looked at
// after the destructor ran.
TEST(EncryptionSecrets, SecretBytesWipedOnDestruction) {
    using Key = SecretBytes<64>;
    alignas(Key) unsigned char storage[sizeof(Key)];
    Key* key = new (storage) Key;
    fill(key->data(), 64, 0xA5);
    ASSERT_FALSE(all_zero(storage, sizeof storage));
    key->~Key();
    EXPECT_TRUE(all_zero(storage, sizeof storage));
}

TEST(EncryptionSecrets, SecretBytesWipedOnMove) {
    using Key = SecretBytes<32>;
    alignas(Key) unsigned char source_storage[sizeof(Key)];
    Key* source = new (source_storage) Key;
    fill(source->data(), 32, 0x3C);

    Key moved(std::move(*source));
    EXPECT_TRUE(all_zero(source_storage, sizeof source_storage));
    EXPECT_EQ(moved.data()[0], std::byte{0x3C});
    EXPECT_EQ(moved.data()[31], std::byte{0x3C});

    fill(source->data(), 32, 0x77);
    moved = std::move(*source);
    EXPECT_TRUE(all_zero(source_storage, sizeof source_storage));
    EXPECT_EQ(moved.data()[0], std::byte{0x77});

    moved = std::move(moved);  // self-move keeps the bytes
    EXPECT_EQ(moved.data()[5], std::byte{0x77});
    source->~Key();
}

// Every key buffer that key setup used is wiped before it is given back:
// the derived key and master key (64 bytes) and the unwrap buffer (80).
TEST(EncryptionSecrets, KeySetupWipesItsBuffers) {
    struct Wipe {
        const void* p;
        std::size_t n;
        bool zero;
    };
    std::vector<Wipe> wipes;
    std::mutex mutex;
    encryption_testing::ScopedWipeObserver observer([&](const void* p, std::size_t n) {
        std::lock_guard lock(mutex);
        wipes.push_back({p, n, all_zero(p, n)});
    });
    auto count = [&](std::size_t n) {
        return std::count_if(wipes.begin(), wipes.end(), [n](const Wipe& w) { return w.n == n; });
    };

    auto created = create_encryption(as_bytes("pw"));
    ASSERT_TRUE(created);
    EXPECT_GE(count(64), 2) << "derived key and master key";
    EXPECT_TRUE(std::all_of(wipes.begin(), wipes.end(), [](const Wipe& w) { return w.zero; }));

    wipes.clear();
    ASSERT_TRUE(open_encryption(created->config, as_bytes("pw")));
    EXPECT_GE(count(64), 1) << "derived key";
    EXPECT_GE(count(80), 1) << "unwrap buffer";

    // The error paths too.
    for (const char* password : {"pw", "wrong"}) {
        wipes.clear();
        EncryptionConfig damaged = created->config;
        damaged.wrapped_master_key[10] ^= std::byte{1};
        ASSERT_FALSE(open_encryption(damaged, as_bytes(password)));
        EXPECT_GE(count(64), 1) << password;
    }
    EXPECT_TRUE(std::all_of(wipes.begin(), wipes.end(), [](const Wipe& w) { return w.zero; }));
}

// Destroying a cipher frees every keyed context it made, the working copies
// of all the threads that used it included; the library wipes a context's key
// schedules when it frees it. Failed openings leave none behind either.
TEST(EncryptionSecrets, DestroyedCipherLeavesNoKeySchedule) {
    const std::size_t before = encryption_testing::live_key_contexts();
    {
        auto created = create_encryption(as_bytes("pw"));
        ASSERT_TRUE(created);
        const XtsCipher& cipher = created->cipher;
        EXPECT_EQ(encryption_testing::live_key_contexts(), before + 2);

        encryption_testing::ScopedInlineRunLimit all_to_pool(0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                auto buf = patterned(64 * 512, t);
                tbb::task_arena arena(3);
                arena.execute([&] { encrypt_blocks(cipher, buf, 512, 0); });
                decrypt_block(cipher, 1, std::span(buf).first(512));
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_GT(encryption_testing::live_key_contexts(), before + 2);

        // A move hands the contexts over; the moved-from cipher holds none.
        XtsCipher moved = std::move(created->cipher);
        auto block = patterned(512, 1);
        EXPECT_THROW(encrypt_block(created->cipher, 0, block), InternalError);
        EXPECT_GT(encryption_testing::live_key_contexts(), before + 2);
    }
    EXPECT_EQ(encryption_testing::live_key_contexts(), before);

    auto created = create_encryption(as_bytes("pw"));
    ASSERT_TRUE(created);
    const std::size_t with_one = encryption_testing::live_key_contexts();
    EncryptionConfig damaged = created->config;
    damaged.wrapped_master_key[0] ^= std::byte{1};
    ASSERT_FALSE(open_encryption(damaged, as_bytes("pw")));
    ASSERT_FALSE(open_encryption(created->config, as_bytes("other")));
    EXPECT_EQ(encryption_testing::live_key_contexts(), with_one);
}

TEST(EncryptionSecrets, NoErrorTextCarriesThePassword) {
    const std::string password = "Tr0ub4dor&3-unique-password";
    const std::string wrong = "Tr0ub4dor&3-another-password";
    auto created = create_encryption(as_bytes(password));
    ASSERT_TRUE(created);

    std::vector<KuvError> errors;
    auto collect = [&](const auto& result) {
        ASSERT_FALSE(result.has_value());
        errors.push_back(result.error());
    };
    collect(open_encryption(created->config, as_bytes(wrong)));
    EncryptionConfig damaged = created->config;
    damaged.wrapped_master_key[3] ^= std::byte{1};
    collect(open_encryption(damaged, as_bytes(password)));
    EncryptionConfig bad_costs = created->config;
    bad_costs.t_cost = 0;
    collect(open_encryption(bad_costs, as_bytes(password)));
    {
        auto random = patterned(20, 1);
        encryption_testing::ScopedFixedRandom fixed(random);
        collect(create_encryption(as_bytes(password)));
    }
    ASSERT_EQ(errors.size(), 4u);
    for (const KuvError& e : errors) {
        for (const std::string& secret : {password, wrong, std::string("Tr0ub4dor")}) {
            EXPECT_EQ(e.display().find(secret), std::string::npos) << e.display();
        }
    }
}

}  // namespace
}  // namespace vadoze
