/*
 * Zeroes memory through OpenSSL's cleanse call, then passes each wiped range to the observer a
 * test installed, if there is one. ScopedWipeObserver swaps its own observer in when built and
 * restores the one it replaced when destroyed, so observers nest like scopes.
 */
#include "encryption/secret_bytes.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "encryption/encryption_testing.h"

namespace vadoze {

namespace {
std::atomic<const encryption_testing::ScopedWipeObserver::Observer*> g_wipe_observer{nullptr};
}  // namespace

void secure_wipe(void* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n);
    if (const auto* observer = g_wipe_observer.load(std::memory_order_acquire)) (*observer)(p, n);
}

namespace encryption_testing {

ScopedWipeObserver::ScopedWipeObserver(Observer observer)
    : observer_(std::move(observer)), previous_(g_wipe_observer.exchange(&observer_, std::memory_order_acq_rel)) {}

ScopedWipeObserver::~ScopedWipeObserver() { g_wipe_observer.store(previous_, std::memory_order_release); }

}  // namespace encryption_testing

}  // namespace vadoze
