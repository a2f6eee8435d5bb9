// Test seams of the encryption module, for tests of this module and of the
// layers above it. Production code never uses them.
//
// Each Scoped* object installs its override process-wide for its lifetime and
// restores the previous state when destroyed. Overrides nest but are not meant
// to be installed from two threads at once; the code they steer may run on any
// thread while they are installed.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace vadoze::encryption_testing {

// The secure random source hands out these bytes, in order, instead of its own
// (create_encryption draws the 16-byte salt, then the 64-byte master key).
// A draw beyond them fails as the random source does, with the text
// "fixed random bytes exhausted".
class ScopedFixedRandom {
public:
    explicit ScopedFixedRandom(std::span<const std::byte> bytes);
    ~ScopedFixedRandom();
    ScopedFixedRandom(const ScopedFixedRandom&) = delete;
    ScopedFixedRandom& operator=(const ScopedFixedRandom&) = delete;

    // Bytes handed out so far.
    std::size_t drawn() const;

    struct State;

private:
    State* state_;
    State* previous_;
};

// Called right after every wipe of a secret buffer with the buffer's address
// and length (the storage is still valid during the call, and all zeros).
class ScopedWipeObserver {
public:
    using Observer = std::function<void(const void* p, std::size_t n)>;
    explicit ScopedWipeObserver(Observer observer);
    ~ScopedWipeObserver();
    ScopedWipeObserver(const ScopedWipeObserver&) = delete;
    ScopedWipeObserver& operator=(const ScopedWipeObserver&) = delete;

private:
    Observer observer_;
    const Observer* previous_;
};

// Keyed cipher contexts alive in the process: the two each XtsCipher keys
// when it is made, and the working copies its threads use. They hold key
// schedules, which the library wipes when it frees a context, so the count
// returning to its earlier value proves a destroyed cipher left no key
// schedule behind.
std::size_t live_key_contexts();

// Runs of at most this many bytes are transformed on the calling thread
// instead of the worker pool (same bytes either way); 0 sends every run of
// two or more tasks to the pool.
class ScopedInlineRunLimit {
public:
    explicit ScopedInlineRunLimit(std::size_t bytes);
    ~ScopedInlineRunLimit();
    ScopedInlineRunLimit(const ScopedInlineRunLimit&) = delete;
    ScopedInlineRunLimit& operator=(const ScopedInlineRunLimit&) = delete;

private:
    std::size_t previous_;
};

}  // namespace vadoze::encryption_testing
