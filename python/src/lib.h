// Internals of the extension module `vadoze`, shared by the module source
// (lib.cpp) and the binding's C++ tests.
//
// What is here: an owning reference (PyRef); the boundary that keeps C++
// exceptions out of CPython (guarded, CaughtFailure); release of the
// interpreter lock around engine work (EngineCall, without_gil, with the
// thread's mark that the interpreter's exit reads) and around a wait
// (GilReleased); process-wide
// objects made once (ProcessCell); the end of threads that CPython stops while
// it finalises (in_python, restore_thread, park_forever); and the operations
// the class methods use:
// to_py_err, the fixed-text KuvError, the DirEntry maker, the variant objects
// and the instance checks.
//
// Threads that CPython ends. While the interpreter finalises, CPython 3.11 to
// 3.13 end every thread but the finalising one that asks for the interpreter
// lock, with pthread_exit, from inside whatever CPython call asked: the
// retake after a released section, but also any call that runs Python code
// (a finaliser that a released reference runs, an __index__, a collection),
// since the evaluation loop gives the lock up and asks for it again. The
// forced unwinding that pthread_exit starts would run the binding's
// destructors without the interpreter lock, abort the process where it meets
// a frame that cannot throw, and abort it too when it starts inside a catch
// block (a forced unwinding cannot be caught while another exception is). So
// every such call is made through in_python (or restore_thread), which parks
// the thread right there; and no catch block of the binding runs Python code
// or takes the interpreter lock back: a handler only records what it caught
// (CaughtFailure), and the Python side of it runs once the handler has ended.
//
// Thread safety: every function here must be called with the interpreter lock
// held (an attached thread state), except the body that without_gil runs,
// which must touch no Python object. ProcessCell is safe for concurrent use;
// the value objects are immutable once made.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kuv/error.h"
#include "kuv/types.h"

namespace vadoze::py {

// ---------------------------------------------------------------------------
// Python code run by the binding

// Blocks the calling thread for good. It runs nothing more, so it touches no
// Python object and keeps whatever its frames hold until the process ends.
[[noreturn]] void park_forever() noexcept;

// The forced unwinding of a thread is caught by reference to
// abi::__forced_unwind, which binds the reference to no object: functions
// that catch it are left out of the sanitizer's null checks.
#define VADOZE_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

// Runs `fn`, CPython calls that may run Python code, and returns its result.
// A thread that CPython ends inside it is parked there (park_forever), so no
// frame of the binding is unwound. `fn` must throw no C++ exception; never
// call this inside a catch block.
template <class Fn>
VADOZE_CATCHES_FORCED_UNWIND decltype(auto) in_python(Fn&& fn) noexcept {
    try {
        return std::forward<Fn>(fn)();
    } catch (const abi::__forced_unwind&) {
        park_forever();
    }
}

// ---------------------------------------------------------------------------
// References

// Owns one strong reference to a Python object (or none). Needs the
// interpreter lock wherever it releases its reference.
class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (nullptr allowed).
    explicit PyRef(PyObject* owned) noexcept : object_(owned) {}
    // Takes a new reference to a borrowed object.
    static PyRef borrow(PyObject* borrowed) noexcept { return PyRef(Py_XNewRef(borrowed)); }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef(std::move(other)).swap(*this);
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    // Releasing the last reference can run a finaliser: through in_python.
    ~PyRef() {
        if (object_ != nullptr) in_python([this] { Py_DECREF(object_); });
    }

    PyObject* get() const noexcept { return object_; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

private:
    PyObject* object_ = nullptr;
};

// Takes the pending Python exception out of the error indicator, normalised
// and with its traceback attached; an empty PyRef when none is pending.
PyRef fetch_error() noexcept;
// Makes `exception` the pending exception again (the reverse of fetch_error).
void restore_error(PyRef exception) noexcept;

// ---------------------------------------------------------------------------
// The boundary between CPython and C++

// Writes "internal error: {message}" to standard error and raises
// vadoze.InternalError (a BaseException subclass, made once per process and
// not a module attribute) with the message as its one argument. An exception
// that was already pending becomes the new one's __context__.
void raise_internal_error(std::string_view message) noexcept;

// A C++ exception caught at the boundary, kept until its catch block has
// ended: take() runs inside the handler and does no Python work; raise()
// runs after it and makes the pending Python exception: std::bad_alloc
// becomes MemoryError; InternalError and every other exception
// vadoze.InternalError (raise_internal_error).
class CaughtFailure {
public:
    // Records the exception being handled. Call only from a catch block.
    void take() noexcept;
    // True once take() has recorded an exception.
    explicit operator bool() const noexcept { return kind_ != Kind::None; }
    // Raises what take() recorded. Call outside every catch block.
    void raise() const noexcept;
    // The boundary's pair, which costs a call that returns nothing:
    // keep_current keeps the exception being handled for this thread (call
    // only from a catch block); raise_kept raises what it kept, as take()
    // and raise() would (call outside every catch block, on the same thread).
    [[gnu::cold]] static void keep_current() noexcept;
    [[gnu::cold]] static void raise_kept() noexcept;

private:
    enum class Kind { None, NoMemory, Internal };
    Kind kind_ = Kind::None;
    std::string message_;           // Internal: the exception's what()
    const char* fixed_ = nullptr;  // Internal, when there is no what() to copy
};

// The value a CPython entry point returns to report a pending exception.
template <class R>
constexpr R error_result() noexcept {
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        static_assert(std::is_integral_v<R>, "entry points return a pointer or an integer");
        return static_cast<R>(-1);
    }
}

// guarded<fn> is `fn` as CPython may call it: the same signature, noexcept,
// with every escaping C++ exception turned into a pending Python exception
// and the error result returned. Every function handed to CPython (slots,
// getters, methods, module exec) goes through it. A forced unwinding never
// gets here (in_python parks the thread where it starts); should one, the
// thread is parked too.
template <auto Fn>
struct Guarded;

template <class R, class... Args, R (*Fn)(Args...)>
struct Guarded<Fn> {
    VADOZE_CATCHES_FORCED_UNWIND static R call(Args... args) noexcept {
        try {
            return Fn(args...);
        } catch (const abi::__forced_unwind&) {
            park_forever();
        } catch (...) {
            CaughtFailure::keep_current();
        }
        CaughtFailure::raise_kept();
        return error_result<R>();
    }
};

template <auto Fn>
inline constexpr auto guarded = &Guarded<Fn>::call;

// ---------------------------------------------------------------------------
// The interpreter lock

// Takes the interpreter lock back (PyEval_RestoreThread). While the
// interpreter finalises, CPython 3.11 to 3.13 end every other thread that asks
// for the lock with pthread_exit, from inside the call; the forced unwinding
// that starts there would reach frames that cannot throw and abort the
// process. Such a thread is parked instead (park_forever), as later CPythons
// park it themselves: no Python code runs in it again, and nothing its
// callers hold (a storage reference, a result object) is released without
// the lock. The forced unwinding is caught here, at the point where CPython
// has decided, rather than foreseen by a finalisation check before the call:
// finalisation can begin while the thread waits inside the call, and the
// finalising thread itself must get the lock back.
void restore_thread(PyThreadState* state) noexcept;

// Releases the interpreter lock for the scope and takes it back at its end
// (restore_thread), also when an exception leaves the scope. For waits that
// are no engine call (lock_releasing_gil); engine work goes through
// without_gil.
class GilReleased {
public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~GilReleased() { restore_thread(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------------------
// Engine calls and the interpreter's exit
//
// What the exit needs to find the calls inside the engine and the storage
// objects they use, as far as the inline engine call needs it; lib.cpp
// ("Live storage objects and the interpreter's exit") explains the whole.

// One thread's mark, on a cache line of its own: written by its thread alone
// (with plain stores), read by the exit. Made on the thread's first engine
// call or use, kept for good, and given to another thread once its own has
// ended.
struct alignas(64) ThreadMark {
    // The lifetime word of the engine call the thread is inside; 0: none.
    std::atomic<std::uint32_t> call{0};
    // The storage object the thread uses; null: none.
    std::atomic<const void*> use{nullptr};
    // Guarded by the exit's mutex:
    ThreadMark* next = nullptr;  // the list of every mark
    bool taken = false;          // a thread owns it
};

// The lifetime word: the number of the interpreter lifetime times two, plus
// one once that lifetime's exit has begun. Never 0, which marks no call.
extern constinit std::atomic<std::uint32_t> lifetime_word;
// True once this process is registered for membarrier's expedited command:
// the thread's side of each handshake with the exit is then only a compiler
// barrier, the exit issuing the command for both.
extern constinit std::atomic<bool> asymmetric_barrier;
// This thread's mark; null before its first engine call or use.
// Initial-exec, so that reading it is one load off the thread pointer.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local ThreadMark* this_thread_mark;

// The thread's mark, made on its first need: a free mark of the list or a
// new one. Throws std::bad_alloc when none can be made.
ThreadMark& claim_thread_mark();
// The end of a call refused because the exit has begun: clears the mark,
// wakes the exit and parks.
[[noreturn]] void park_refused_call(ThreadMark& mark) noexcept;
// The end of a call that finds the exit begun, or its lifetime over, when it
// ends: wakes the exit and parks instead of taking the lock back.
[[noreturn]] void park_late_call() noexcept;

// The thread's side of a handshake with the exit: between the store of its
// mark and its load of what the exit stores.
inline void light_barrier() noexcept {
    if (asymmetric_barrier.load(std::memory_order_relaxed)) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// One call inside the storage engine, for the scope: marked in the calling
// thread's mark, so that the interpreter's exit can wait for it, with the
// interpreter lock released. Made with the lock held. The mark is cleared
// before the lock is taken back (restore_thread), so a thread parked at the
// retake is not inside the engine. A call made once the exit has begun
// parks before it starts; one that ends after the exit has begun, or after
// its interpreter lifetime, parks instead of taking the lock back. A call
// made for a storage object marks its use with the call, until stop_using or
// the end. Throws std::bad_alloc, with the lock still held, when the thread
// has no mark yet and none can be made.
class EngineCall {
public:
    EngineCall() : EngineCall(nullptr) {}
    explicit EngineCall(const void* object) {
        ThreadMark* mark = this_thread_mark;
        if (mark == nullptr) [[unlikely]] mark = &claim_thread_mark();
        const std::uint32_t word = lifetime_word.load(std::memory_order_relaxed);
        if (object != nullptr) mark->use.store(object, std::memory_order_relaxed);
        mark->call.store(word, std::memory_order_relaxed);
        light_barrier();
        // An odd word (the exit has begun) never matches.
        if (lifetime_word.load(std::memory_order_relaxed) != (word & ~std::uint32_t{1})) [[unlikely]] {
            park_refused_call(*mark);
        }
        mark_ = mark;
        lifetime_ = word;
        thread_state_ = PyEval_SaveThread();
    }
    ~EngineCall() {
        stop_using();
        mark_->call.store(0, std::memory_order_release);
        // No barrier: the exit looks at the marks again at short intervals,
        // and a call that misses the exit's word here retakes the lock,
        // where CPython, finalising already, ends the thread.
        if (lifetime_word.load(std::memory_order_relaxed) != lifetime_) [[unlikely]] park_late_call();
        restore_thread(thread_state_);
    }
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;

    // Ends the use of the call's storage object before the call ends (before
    // a reference to it is given up inside the call).
    void stop_using() noexcept { mark_->use.store(nullptr, std::memory_order_release); }

private:
    ThreadMark* mark_;
    std::uint32_t lifetime_;  // the lifetime word the call started in
    PyThreadState* thread_state_;
};

// Runs `work` as one call inside the engine (EngineCall) and returns its
// result once the interpreter lock is back. An exception thrown by `work`
// leaves after the lock has been taken back, so the boundary (guarded) can
// raise it. `work` must not touch any Python object.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    EngineCall call;
    return std::forward<Work>(work)();
}

// Locks `mutex` without deadlocking against the interpreter lock: tries it
// first, and blocks only with the interpreter lock released, so that a
// holder of `mutex` that needs the interpreter lock can finish. The lock is
// never taken back while `mutex` is held, so a thread parked there holds
// neither.
void lock_releasing_gil(std::mutex& mutex);

// ---------------------------------------------------------------------------
// Process-wide objects

// One Python object made on its first request and kept for the life of the
// process (its reference is never released).
// Safe for concurrent use: one maker runs at a time; a request that finds a
// maker running waits for it with the interpreter lock released, then looks
// again. A maker that fails (returns nullptr with a Python error pending, or
// throws) leaves the cell empty for the next request.
class ProcessCell {
public:
    constexpr ProcessCell() noexcept = default;
    ProcessCell(const ProcessCell&) = delete;
    ProcessCell& operator=(const ProcessCell&) = delete;

    // The object, or nullptr when it has not been made yet. Borrowed.
    PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

    // The object (borrowed), made by `make` first if missing. `make` returns
    // a new reference, or nullptr with a Python error pending, which `get`
    // then returns too.
    template <class Make>
    PyObject* get(Make&& make) {
        if (PyObject* made = peek()) return made;
        lock_releasing_gil(mutex_);
        std::lock_guard lock(mutex_, std::adopt_lock);
        if (PyObject* made = peek()) return made;  // another thread made it while we waited
        PyObject* made = std::forward<Make>(make)();
        if (made != nullptr) value_.store(made, std::memory_order_release);
        return made;
    }

private:
    std::atomic<PyObject*> value_{nullptr};
    std::mutex mutex_;  // held by the one running maker
};

// ---------------------------------------------------------------------------
// Classes and exceptions of the module. Each getter returns the process-wide
// object (borrowed), building it on first need; nullptr with a Python error
// pending when that fails.

PyTypeObject* kuv_type();
PyTypeObject* open_mode_type();
PyTypeObject* entry_type_type();
PyTypeObject* dir_entry_type();
// "vadoze.KuvError". If CPython refuses to make it, panics with "Failed to
// initialize new exception type.".
PyObject* kuv_error_type();
// "vadoze.InternalError", base BaseException.
PyObject* internal_error_type();

// Sets KuvError with the error's display text (prefix and message, invalid
// UTF-8 replaced by U+FFFD) as its one argument, consuming the error, and
// returns nullptr, so that a method can `return to_py_err(std::move(e));`.
PyObject* to_py_err(KuvError error) noexcept;
// Sets KuvError with a fixed text (no variant prefix), e.g. "Kuv file has been
// closed"; returns nullptr.
PyObject* raise_kuv_error(std::string_view text) noexcept;

// A new DirEntry holding `name` (moved in, not copied) and `entry_type`.
PyObject* make_dir_entry(std::string&& name, EntryType entry_type);

// New references to the one object of each variant.
PyObject* variant_object(OpenMode mode);
PyObject* variant_object(EntryType entry_type);

// Instance checks: the object's type is the class or a subtype of it.
bool is_kuv(PyObject* object) noexcept;
bool is_open_mode(PyObject* object) noexcept;
bool is_entry_type(PyObject* object) noexcept;
bool is_dir_entry(PyObject* object) noexcept;

// The mode an OpenMode object holds; nothing for any other object.
std::optional<OpenMode> open_mode_of(PyObject* object) noexcept;

}  // namespace vadoze::py

// The module's one exported symbol: returns its definition (multi-phase
// initialisation) and does nothing else.
PyMODINIT_FUNC PyInit_vadoze(void);
