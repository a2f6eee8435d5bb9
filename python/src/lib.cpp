// The extension module `vadoze`: the classes Kuv, OpenMode, EntryType and
// DirEntry, the exception KuvError, and the mapping of engine errors to it.
//
// Layout of this file:
//   1. errors: fetching and restoring Python exceptions, the C++ boundary;
//   2. the interpreter lock;
//   3. exceptions: KuvError, InternalError, to_py_err;
//   4. the value classes OpenMode and EntryType (one object per variant);
//   5. DirEntry;
//   6. Kuv;
//   7. the module: its exec and its definition.
//
// Every process-wide object (type objects, exception types, variant objects)
// lives in a ProcessCell and is shared by every module object exec fills.
#include "lib.h"

#include <linux/membarrier.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <tuple>
#include <vector>

#include "kuv/format.h"
#include "kuv/kuv_production.h"

namespace vadoze::py {

// ---------------------------------------------------------------------------
// 1. Errors

PyRef fetch_error() noexcept {
    // Normalising the exception and releasing the parts left over can run
    // Python code.
    return in_python([] {
#if PY_VERSION_HEX >= 0x030C0000
        return PyRef(PyErr_GetRaisedException());
#else
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (type == nullptr) return PyRef();
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        return PyRef(value);
#endif
    });
}

void restore_error(PyRef exception) noexcept {
    if (!exception) return;
    PyObject* value = exception.release();
    in_python([value] {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(value);
#else
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                      PyException_GetTraceback(value));
#endif
    });
}

VADOZE_CATCHES_FORCED_UNWIND void raise_internal_error(std::string_view message) noexcept {
    static constexpr std::string_view prefix = "internal error: ";
    std::fwrite(prefix.data(), 1, prefix.size(), stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);

    PyRef pending = fetch_error();
    PyObject* type = nullptr;
    bool failed = false;
    try {
        type = internal_error_type();
    } catch (const abi::__forced_unwind&) {
        park_forever();
    } catch (...) {
        failed = true;  // only a failing mutex can throw here
    }
    if (failed) {
        in_python(PyErr_NoMemory);  // reported as lack of resources
    } else if (type != nullptr) {
        PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
        if (text) in_python([&] { PyErr_SetObject(type, text.get()); });
    }
    if (pending) {
        PyRef raised = fetch_error();
        if (raised) {
            PyObject* context = pending.release();
            in_python([&] { PyException_SetContext(raised.get(), context); });
            restore_error(std::move(raised));
        }
    }
}

void CaughtFailure::take() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        kind_ = Kind::NoMemory;
    } catch (const std::exception& e) {  // InternalError included
        kind_ = Kind::Internal;
        try {
            message_ = e.what();
        } catch (...) {
            kind_ = Kind::NoMemory;
        }
    } catch (...) {
        kind_ = Kind::Internal;
        fixed_ = "unknown C++ exception";
    }
}

namespace {

// What keep_current kept on this thread; null otherwise.
thread_local std::exception_ptr kept_failure;

}  // namespace

void CaughtFailure::keep_current() noexcept { kept_failure = std::current_exception(); }

void CaughtFailure::raise_kept() noexcept {
    // Taken out first: raising runs Python code, which can fail at the
    // boundary of this thread again.
    std::exception_ptr caught = std::exchange(kept_failure, nullptr);
    CaughtFailure failure;
    if (caught) {
        try {
            std::rethrow_exception(std::move(caught));
        } catch (...) {
            failure.take();
        }
    } else {  // an exception that is no C++ one
        failure.kind_ = Kind::Internal;
        failure.fixed_ = "unknown C++ exception";
    }
    failure.raise();
}

void CaughtFailure::raise() const noexcept {
    switch (kind_) {
        case Kind::None: return;
        case Kind::NoMemory: in_python(PyErr_NoMemory); return;
        case Kind::Internal: raise_internal_error(fixed_ != nullptr ? std::string_view(fixed_) : message_); return;
    }
}

// ---------------------------------------------------------------------------
// 2. The interpreter lock

void park_forever() noexcept {
    for (;;) ::pause();
}

void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // C code throws nothing else: the forced unwinding
        // Ending the handler would let the thread go on unwinding: never end it.
        park_forever();
    }
}

void lock_releasing_gil(std::mutex& mutex) {
    while (!mutex.try_lock()) {
        // Wait until the holder lets go, then try again with the lock back.
        GilReleased released;
        std::lock_guard wait(mutex);
    }
}

namespace {

// ---------------------------------------------------------------------------
// Helpers for the classes

PyObject* as_object(PyTypeObject* type) noexcept { return reinterpret_cast<PyObject*>(type); }

PyObject* new_str(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

template <class Fn>
void* slot(Fn fn) noexcept {
    return reinterpret_cast<void*>(fn);
}

// Builds a class from its spec; nullptr with the error pending on failure.
PyTypeObject* build_type(PyType_Spec& spec) {
    return reinterpret_cast<PyTypeObject*>(in_python([&] { return PyType_FromSpec(&spec); }));
}

// Deallocation of an instance whose C++ members were already destroyed:
// frees the object, then releases the reference it held to its type.
void free_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    in_python([type] { Py_DECREF(type); });
}

bool is_instance_of(PyObject* object, const ProcessCell& type_cell) noexcept {
    PyObject* type = type_cell.peek();  // no instance exists before its class
    return type != nullptr && PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type));
}

// Flags shared by the four classes: built only by this module, never
// subclassed.
constexpr unsigned int class_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// ---------------------------------------------------------------------------
// 3. Exceptions

constinit ProcessCell kuv_error_cell;
constinit ProcessCell internal_error_cell;

}  // namespace

PyObject* kuv_error_type() {
    return kuv_error_cell.get([] {
        PyObject* type = in_python(
            [] { return PyErr_NewExceptionWithDoc("vadoze.KuvError", nullptr, PyExc_Exception, nullptr); });
        if (type == nullptr) panic("Failed to initialize new exception type.");
        return type;
    });
}

PyObject* internal_error_type() {
    return internal_error_cell.get([] {
        return in_python([] { return PyErr_NewException("vadoze.InternalError", PyExc_BaseException, nullptr); });
    });
}

VADOZE_CATCHES_FORCED_UNWIND PyObject* raise_kuv_error(std::string_view text) noexcept {
    PyObject* type = nullptr;
    CaughtFailure failure;
    try {
        type = kuv_error_type();
    } catch (const abi::__forced_unwind&) {
        park_forever();
    } catch (...) {
        failure.take();
    }
    if (failure) {
        failure.raise();
        return nullptr;
    }
    if (type == nullptr) return nullptr;
    PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) in_python([&] { PyErr_SetObject(type, message.get()); });
    return nullptr;
}

PyObject* to_py_err(KuvError error) noexcept {
    std::string text;
    CaughtFailure failure;
    try {
        text = error.display();
    } catch (...) {  // no Python code ran: no forced unwinding can come from here
        failure.take();
    }
    if (failure) {
        failure.raise();
        return nullptr;
    }
    return raise_kuv_error(text);
}

// ---------------------------------------------------------------------------
// 4. OpenMode and EntryType

namespace {

template <class E>
struct VariantObject {
    PyObject_HEAD
    E value;
};

// What tells the two enumeration classes apart.
template <class E>
struct EnumClass;

template <>
struct EnumClass<OpenMode> {
    static constexpr const char* type_name = "builtins.OpenMode";
    static constexpr std::array<const char*, 2> attribute = {"READ", "WRITE"};
    static constexpr std::array<std::string_view, 2> repr = {"OpenMode.READ", "OpenMode.WRITE"};
    static constinit inline ProcessCell type_cell;
    static constinit inline std::array<ProcessCell, 2> variant_cells;
};

template <>
struct EnumClass<EntryType> {
    static constexpr const char* type_name = "builtins.EntryType";
    static constexpr std::array<const char*, 2> attribute = {"STREAM", "DIRECTORY"};
    static constexpr std::array<std::string_view, 2> repr = {"EntryType.STREAM", "EntryType.DIRECTORY"};
    static constinit inline ProcessCell type_cell;
    static constinit inline std::array<ProcessCell, 2> variant_cells;
};

// The variant number, 0 or 1.
template <class E>
std::size_t variant_index(E value) {
    const auto index = static_cast<std::size_t>(value);
    if (index > 1) panic(format("invalid {} value {}", EnumClass<E>::type_name, index));
    return index;
}

template <class E>
E variant_of(PyObject* self) noexcept {
    return reinterpret_cast<VariantObject<E>*>(self)->value;
}

template <class E>
PyObject* variant_repr(PyObject* self) {
    return new_str(EnumClass<E>::repr[variant_index(variant_of<E>(self))]);
}

template <class E>
PyObject* variant_int(PyObject* self) {
    return PyLong_FromSize_t(variant_index(variant_of<E>(self)));
}

// Equality against the same class or an integer; no ordering; never raises.
template <class E>
PyObject* variant_richcompare(PyObject* self, PyObject* other, int op) {
    const long number = static_cast<long>(variant_index(variant_of<E>(self)));
    long other_number;
    if (is_instance_of(other, EnumClass<E>::type_cell)) {
        other_number = static_cast<long>(variant_index(variant_of<E>(other)));
    } else {
        other_number = in_python([other] { return PyLong_AsLong(other); });  // may run an __index__
        if (other_number == -1 && PyErr_Occurred()) {
            in_python(PyErr_Clear);
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    switch (op) {
        case Py_EQ: return PyBool_FromLong(number == other_number);
        case Py_NE: return PyBool_FromLong(number != other_number);
        default: Py_RETURN_NOTIMPLEMENTED;
    }
}

template <class E>
void variant_dealloc(PyObject* self) noexcept {
    free_instance(self);
}

template <class E>
PyType_Slot variant_slots[] = {
    {Py_tp_repr, slot(guarded<variant_repr<E>>)},
    {Py_nb_int, slot(guarded<variant_int<E>>)},
    {Py_tp_richcompare, slot(guarded<variant_richcompare<E>>)},
    {Py_tp_dealloc, slot(variant_dealloc<E>)},
    {0, nullptr},
};

template <class E>
PyType_Spec variant_spec = {
    EnumClass<E>::type_name, sizeof(VariantObject<E>), 0, class_flags, variant_slots<E>,
};

template <class E>
PyObject* new_variant_instance(PyTypeObject* type, E value) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self != nullptr) reinterpret_cast<VariantObject<E>*>(self)->value = value;
    return self;
}

// Builds the class with its two class attributes. The variant table is
// filled only once the class is complete, so a failed build leaves both the
// class and the table empty for the next try.
template <class E>
PyObject* make_variant_class() {
    PyRef type(as_object(build_type(variant_spec<E>)));
    if (!type) return nullptr;
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
    std::array<PyRef, 2> variants;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        variants[i] = PyRef(new_variant_instance(type_object, static_cast<E>(i)));
        if (!variants[i]) return nullptr;
        if (in_python([&] { return PyObject_SetAttrString(type.get(), EnumClass<E>::attribute[i], variants[i].get()); }) <
            0) {
            return nullptr;
        }
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
        EnumClass<E>::variant_cells[i].get([&] { return variants[i].release(); });
    }
    return type.release();
}

template <class E>
PyTypeObject* variant_class() {
    return reinterpret_cast<PyTypeObject*>(EnumClass<E>::type_cell.get(make_variant_class<E>));
}

template <class E>
PyObject* variant_object_of(E value) {
    ProcessCell& cell = EnumClass<E>::variant_cells[variant_index(value)];
    PyObject* object = cell.peek();
    if (object == nullptr) {
        PyTypeObject* type = variant_class<E>();  // building the class fills the table
        if (type == nullptr) return nullptr;
        object = cell.get([&] { return new_variant_instance(type, value); });
        if (object == nullptr) return nullptr;
    }
    return Py_NewRef(object);
}

}  // namespace

PyTypeObject* open_mode_type() { return variant_class<OpenMode>(); }
PyTypeObject* entry_type_type() { return variant_class<EntryType>(); }

PyObject* variant_object(OpenMode mode) { return variant_object_of(mode); }
PyObject* variant_object(EntryType entry_type) { return variant_object_of(entry_type); }

bool is_open_mode(PyObject* object) noexcept { return is_instance_of(object, EnumClass<OpenMode>::type_cell); }
bool is_entry_type(PyObject* object) noexcept {
    return is_instance_of(object, EnumClass<EntryType>::type_cell);
}

std::optional<OpenMode> open_mode_of(PyObject* object) noexcept {
    if (!is_open_mode(object)) return std::nullopt;
    return variant_of<OpenMode>(object);
}

// ---------------------------------------------------------------------------
// 5. DirEntry

namespace {

struct DirEntryObject {
    PyObject_HEAD
    std::string name;  // constructed in place after tp_alloc, destroyed in dealloc
    EntryType entry_type;
};

DirEntryObject* as_dir_entry(PyObject* self) noexcept { return reinterpret_cast<DirEntryObject*>(self); }

constinit ProcessCell dir_entry_type_cell;

PyObject* dir_entry_repr(PyObject* self) {
    const DirEntryObject* entry = as_dir_entry(self);
    const char* kind = entry->entry_type == EntryType::Stream ? "STREAM" : "DIRECTORY";
    return new_str(format("DirEntry('{}', {})", entry->name, kind));
}

PyObject* dir_entry_name(PyObject* self, void*) { return new_str(as_dir_entry(self)->name); }

PyObject* dir_entry_entry_type(PyObject* self, void*) { return variant_object(as_dir_entry(self)->entry_type); }

void dir_entry_dealloc(PyObject* self) noexcept {
    std::destroy_at(&as_dir_entry(self)->name);
    free_instance(self);
}

PyGetSetDef dir_entry_getset[] = {
    {"name", guarded<dir_entry_name>, nullptr, nullptr, nullptr},
    {"entry_type", guarded<dir_entry_entry_type>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot dir_entry_slots[] = {
    {Py_tp_repr, slot(guarded<dir_entry_repr>)},
    {Py_tp_getset, dir_entry_getset},
    {Py_tp_dealloc, slot(dir_entry_dealloc)},
    {0, nullptr},
};

PyType_Spec dir_entry_spec = {
    "builtins.DirEntry", sizeof(DirEntryObject), 0, class_flags, dir_entry_slots,
};

}  // namespace

PyTypeObject* dir_entry_type() {
    return reinterpret_cast<PyTypeObject*>(
        dir_entry_type_cell.get([] { return as_object(build_type(dir_entry_spec)); }));
}

PyObject* make_dir_entry(std::string&& name, EntryType entry_type) {
    variant_index(entry_type);  // refuse a value that is neither variant
    PyTypeObject* type = dir_entry_type();
    if (type == nullptr) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    DirEntryObject* entry = as_dir_entry(self);
    std::construct_at(&entry->name, std::move(name));
    entry->entry_type = entry_type;
    return self;
}

bool is_dir_entry(PyObject* object) noexcept { return is_instance_of(object, dir_entry_type_cell); }

// ---------------------------------------------------------------------------
// 6. Kuv
//
// A Kuv object holds the storage object (the layer-4 Kuv over the production
// stack) behind a shared reference. Every method converts its arguments with
// the interpreter lock held, takes a reference of its own (`get`), makes what
// the released section needs, runs exactly one engine call with the lock
// released, and converts the result once the lock is back. Where the
// reference is given up decides where a destruction it triggers runs:
//   - path methods, close_stream and close give it up inside the released
//     section (the destruction runs without the interpreter lock);
//   - the other handle methods and verify give it up after the lock is back;
//   - is_encrypted never releases the lock.

namespace {

// ---- Live storage objects and the interpreter's exit -----------------------
//
// A normal exit (sys.exit, the end of the program, an uncaught exception)
// finalises the interpreter while daemon threads may be inside engine calls
// and while storage objects may still be alive with open handles: held by a
// Kuv object that is never collected (a daemon thread's frame keeps it), or
// by a thread that CPython ended and the binding parked. Left alone, the
// process would end inside those calls, as a kill does, and the handles'
// new lengths would never reach the file.
//
// So the binding marks every call inside the engine (EngineCall, which every
// without_gil section is), with the storage object the call uses, and every
// use of a storage object outside a call (LiveStorage::Use), and keeps a list
// of every live storage object (LiveStorage). Once the interpreter has
// finalised (a Py_AtExit function, when no other thread can run Python code
// any more), finish_at_exit waits up to exit_wait_bound for every call of
// this lifetime inside the engine to end; the threads coming back park at
// the end of their call, holding no engine lock. Then it destroys every
// listed storage object that no call is using, as the last reference would
// (its handles are closed and the file closed). An object still in use once
// the bound has passed is left as it is, since a call of a thread that is
// still running uses it; and no use of it starts any more. os._exit and
// signals skip all of this, as they skip every exit handler.
//
// The marks. Each thread has a mark of its own (ThreadMark): the lifetime
// word (below) of the engine call it is inside, and the storage object it
// uses. Only its thread writes it, with plain stores, so a call takes no
// lock, makes no locked read-modify-write and writes no cache line that
// another thread writes. The exit reads every mark. Two handshakes make that
// sound, both of one shape: the thread stores its mark, then loads what the
// exit stores; the exit stores, then reads the marks. With a full barrier
// between the store and the load on both sides, either the exit sees the
// mark or the thread sees the exit's store:
//   - a call stores its word and its object, then loads the lifetime word,
//     which the exit changes as it begins: either the exit waits for the
//     call and spares its object, or the call parks before it starts;
//   - a use outside a call (is_encrypted, with the interpreter lock held)
//     stores its object, then loads the object's closed flag, which the
//     exit sets before it looks for the objects in use: either the exit
//     spares the object, or the use parks before it touches it.
// The thread's side runs on every call and the exit's once, so the barrier is
// asymmetric: the exit's membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) makes
// every running thread of the process pass a full barrier (a thread that is
// not running passes one when it is switched back in), so the thread's side
// only has to keep the compiler from moving the load above the store. When
// the kernel refuses the registration that command needs, both sides use a
// full fence instead. Neither side relies on the interpreter lock for the
// order, so it holds in a free-threaded build too. The end of a call needs
// no barrier: its cleared mark reaches the exit a little later at worst, and
// the exit looks at the marks again every exit_poll_interval. A call ends
// the use of its object before it gives up a reference to it (stop_using),
// so that a mark never names an object that may have been freed and its
// memory given to another.
//
// Lifetimes. An embedding program can finalise the interpreter and start it
// again, and the module's exec then runs again. The lifetime word holds the
// number of the lifetime and whether its exit has begun. A call keeps the
// word it started in and, at its end, parks instead of taking the lock back
// when the word has changed: when the exit has begun (CPython would end the
// thread at the retake anyway), and when the call outlived its lifetime's
// exit (its thread state went with that lifetime). The exec of a new
// lifetime (start_lifetime) starts a new word, drops from the list the
// objects the last exit destroyed, and registers the exit function again;
// the fork handlers are installed once per process. The marks of calls that
// an earlier exit gave up on keep that lifetime's word, so a later exit does
// not wait for them again, and the objects they use stay listed (closed):
// a later exit destroys each once no call uses it. Left open: a call that
// passed its check just before its lifetime's exit began, and that does not
// get the processor back until the interpreter has been started again,
// retakes with a thread state of the old lifetime, as every daemon thread of
// CPython's own would; only a lock held across the retake would close that.

// How long the exit waits for calls inside the engine: a call can block in
// the operating system for good (an open of a FIFO without a writer, a file
// system that does not answer), or run a hostile key-derivation cost. Past
// the bound the exit goes on all the same: such a call holds only locks of
// its own container (the engine holds no process-wide lock across a system
// call, and the exit none across the destruction of a container), so
// closing the others never waits for it.
constexpr std::chrono::seconds exit_wait_bound{10};
// How often the exit looks at the marks while it waits.
constexpr std::chrono::milliseconds exit_poll_interval{1};

class LiveStorage;

constexpr bool exit_begun(std::uint32_t word) noexcept { return (word & 1) != 0; }

// The process-wide state of the exit. Made once and never destroyed: threads
// still inside calls past the bound use it while the process ends.
struct ExitState {
    std::mutex mutex;  // guards the lists (and every link in them) and the registrations; the wait's mutex
    std::condition_variable idle;
    LiveStorage* first = nullptr;  // every live storage object
    ThreadMark* marks = nullptr;   // every thread mark
    // The lifetime word of the lifetime the exit function is registered
    // for (Py_AtExit), and whether it is registered with std::atexit, which
    // is used once per process when Py_AtExit refuses.
    std::uint32_t exit_registered_for = 0;
    bool registered_at_process_exit = false;
};

ExitState& exit_state() {
    static ExitState* const state = new ExitState;
    return *state;
}

long membarrier(int command) noexcept { return ::syscall(SYS_membarrier, command, 0, 0); }

// Registers this process for the asymmetric barrier; on refusal the marks
// keep using full fences.
void register_asymmetric_barrier() noexcept {
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0) {
        asymmetric_barrier.store(true, std::memory_order_relaxed);
    }
}

// The exit's side: between its store and its reading of the marks. The
// command fails only when the process is not registered, and then every
// mark was made with a full fence.
void heavy_barrier() noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    (void)membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Gives the mark back when its thread ends.
struct MarkRelease {
    MarkRelease() = default;
    MarkRelease(const MarkRelease&) = delete;
    MarkRelease& operator=(const MarkRelease&) = delete;
    ~MarkRelease() {
        ThreadMark* mark = std::exchange(this_thread_mark, nullptr);
        if (mark == nullptr) return;
        ExitState& state = exit_state();
        std::lock_guard lock(state.mutex);
        mark->taken = false;
    }
};

// True while a mark shows a call of the lifetime `word`; the mutex is held.
bool calls_inside(const ExitState& state, std::uint32_t word) noexcept {
    for (const ThreadMark* mark = state.marks; mark != nullptr; mark = mark->next) {
        if (mark->call.load(std::memory_order_acquire) == word) return true;
    }
    return false;
}

// Wakes the exit, which may wait for a call that just ended.
void notify_exit() noexcept {
    ExitState& state = exit_state();
    try {
        std::lock_guard lock(state.mutex);
        state.idle.notify_all();
    } catch (...) {
        // A failing mutex: the exit waits out its bound.
    }
}

}  // namespace

constinit std::atomic<std::uint32_t> lifetime_word{2};
constinit std::atomic<bool> asymmetric_barrier{false};
[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadMark* this_thread_mark = nullptr;

ThreadMark& claim_thread_mark() {
    ExitState& state = exit_state();
    ThreadMark* mark = nullptr;
    {
        std::lock_guard lock(state.mutex);
        for (ThreadMark* free = state.marks; free != nullptr; free = free->next) {
            if (!free->taken) {
                mark = free;
                break;
            }
        }
        if (mark == nullptr) {
            mark = new ThreadMark;
            mark->next = state.marks;
            state.marks = mark;
        }
        mark->taken = true;
    }
    // Should the thread-exit registration fail, the mark is never given
    // back: a few bytes lost, nothing read after it was freed.
    static thread_local MarkRelease release_at_thread_end;
    this_thread_mark = mark;
    return *mark;
}

void park_refused_call(ThreadMark& mark) noexcept {
    mark.use.store(nullptr, std::memory_order_relaxed);
    mark.call.store(0, std::memory_order_release);
    notify_exit();
    park_forever();
}

void park_late_call() noexcept {
    notify_exit();
    park_forever();
}

namespace {

ThreadMark& this_mark() {
    ThreadMark* mark = this_thread_mark;
    return mark != nullptr ? *mark : claim_thread_mark();
}

// A storage object as the binding owns it, in the list of live ones. Shared
// by every reference to it (Storage); the last reference destroys it.
class LiveStorage {
public:
    explicit LiveStorage(std::unique_ptr<KuvOnDisk> kuv) : kuv_(std::move(kuv)) {
        ExitState& state = exit_state();
        std::lock_guard lock(state.mutex);
        next_ = state.first;
        if (next_ != nullptr) next_->prev_ = this;
        state.first = this;
    }
    ~LiveStorage() {
        std::unique_ptr<KuvOnDisk> kuv;
        {
            ExitState& state = exit_state();
            std::lock_guard lock(state.mutex);
            unlink(state);
            kuv = std::move(kuv_);  // empty when an exit destroyed it
        }
        kuv.reset();  // the engine's destruction, outside the list's mutex
    }
    LiveStorage(const LiveStorage&) = delete;
    LiveStorage& operator=(const LiveStorage&) = delete;

    // The engine object, for an engine call made for this object, which
    // marks the use (EngineCall(this)).
    KuvOnDisk& engine(const EngineCall&) noexcept { return *kuv_; }

    // Runs `fn` on the engine object, marked as in use (Use), outside an
    // engine call.
    template <class Fn>
    decltype(auto) use(Fn&& fn) {
        Use in_use(*this);
        return std::forward<Fn>(fn)(*kuv_);
    }

    // Marks a use of the engine object outside an engine call, for the
    // scope, in the thread's mark. A use that would start after an exit has
    // closed the object parks the thread instead. Throws std::bad_alloc when
    // the thread has no mark and none can be made.
    class Use {
    public:
        explicit Use(LiveStorage& live) : mark_(this_mark()) {
            mark_.use.store(&live, std::memory_order_relaxed);
            light_barrier();
            if (live.closed_at_exit_.load(std::memory_order_relaxed)) [[unlikely]] {
                mark_.use.store(nullptr, std::memory_order_release);
                park_forever();
            }
        }
        ~Use() { mark_.use.store(nullptr, std::memory_order_release); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        ThreadMark& mark_;
    };

    // The exit's closing of every listed object; the list's mutex is held.
    static void close_all_at_exit(ExitState& state) noexcept {
        for (LiveStorage* live = state.first; live != nullptr; live = live->next_) {
            live->closed_at_exit_.store(true, std::memory_order_relaxed);
        }
    }

    // The exit's end of every listed object that it closed and that no call
    // uses: each engine object is taken out under the list's mutex and
    // destroyed outside it. The mutex is not held.
    static void destroy_unused_at_exit(ExitState& state) {
        for (;;) {
            std::unique_ptr<KuvOnDisk> kuv;
            {
                std::lock_guard lock(state.mutex);
                for (LiveStorage* live = state.first; live != nullptr; live = live->next_) {
                    if (live->kuv_ && live->closed_at_exit_.load(std::memory_order_relaxed) && !live->in_use(state)) {
                        kuv = std::move(live->kuv_);
                        break;
                    }
                }
            }
            if (!kuv) return;
            kuv.reset();
        }
    }

    // In the exec of a new lifetime: the objects the last exit destroyed
    // leave the list (their owners, Kuv objects of the old lifetime, are
    // never collected); those it spared stay for a later exit. The list's
    // mutex is held.
    static void forget_destroyed(ExitState& state) noexcept {
        for (LiveStorage* live = state.first; live != nullptr;) {
            LiveStorage* next = live->next_;
            if (!live->kuv_) live->unlink(state);
            live = next;
        }
    }

    // In a process made by fork(): the objects listed are the parent's, which
    // the child never destroys (inherited Kuv objects behave as closed), so
    // the child's list starts empty. Runs in the child's fork handler.
    static void forget_all_in_child(ExitState& state) noexcept {
        for (LiveStorage* live = state.first; live != nullptr; live = live->next_) live->listed_ = false;
        state.first = nullptr;
    }

private:
    // Takes the object out of the list; the list's mutex is held.
    void unlink(ExitState& state) noexcept {
        if (!listed_) return;
        (prev_ != nullptr ? prev_->next_ : state.first) = next_;
        if (next_ != nullptr) next_->prev_ = prev_;
        prev_ = next_ = nullptr;
        listed_ = false;
    }

    // True while a thread's mark shows a use of this object; the list's
    // mutex is held.
    bool in_use(const ExitState& state) const noexcept {
        for (const ThreadMark* mark = state.marks; mark != nullptr; mark = mark->next) {
            if (mark->use.load(std::memory_order_acquire) == this) return true;
        }
        return false;
    }

    std::unique_ptr<KuvOnDisk> kuv_;  // guarded by the list's mutex once an exit has closed the object
    LiveStorage* prev_ = nullptr;     // links: guarded by the list's mutex
    LiveStorage* next_ = nullptr;
    bool listed_ = true;  // guarded by the list's mutex; false once out of the list
    std::atomic<bool> closed_at_exit_{false};
};

using Storage = std::shared_ptr<LiveStorage>;

// The Py_AtExit function: waits up to exit_wait_bound for the calls of this
// lifetime inside the engine, then destroys every live storage object that
// no call uses. Runs once per lifetime (a second registration finds the
// exit begun).
void finish_at_exit() noexcept {
    try {
        const std::uint32_t word = lifetime_word.load();
        if (exit_begun(word)) return;
        lifetime_word.store(word | 1);
        heavy_barrier();  // from here, every call is seen marked or parks before it starts
        ExitState& state = exit_state();
        {
            std::unique_lock lock(state.mutex);
            const auto deadline = std::chrono::steady_clock::now() + exit_wait_bound;
            while (calls_inside(state, word) && std::chrono::steady_clock::now() < deadline) {
                // A call that ends wakes the exit when it sees the exit's
                // word, which it may not yet: look again after a while.
                state.idle.wait_for(lock, exit_poll_interval);
            }
            LiveStorage::close_all_at_exit(state);
        }
        heavy_barrier();  // from here, every use is seen marked or parks before it starts
        LiveStorage::destroy_unused_at_exit(state);
    } catch (...) {
        // A failing mutex: leave the objects as they are.
    }
}

// ---- Objects inherited through fork ----------------------------------------
//
// A process made by fork() gets a copy of every Kuv object, its storage
// object included, but none of the parent's other threads: the copy's view of
// each open handle is stale as soon as the parent writes on, and every mutex a
// parent thread held at the fork stays locked. So an inherited object counts
// as closed in the child: every method but close refuses it as a closed
// object, without touching its mutex, and close and collection only leave it
// closed. The storage object is left as it is (leaked): destroying it would
// flush its open handles, that is, write, and take the locks inside it. The
// child touches none of its descriptors: the file layer lets go of every
// container descriptor in the child at the fork itself.

// Bumped in each process made by fork(), by a handler that runs in the child.
// It is not reset with a new interpreter lifetime: the objects of an old
// lifetime are never reached again, and the new ones record the count.
constinit std::atomic<std::uint64_t> fork_count{0};

void before_fork() noexcept { exit_state().mutex.lock(); }
void after_fork_in_parent() noexcept { exit_state().mutex.unlock(); }
void after_fork_in_child() noexcept {
    fork_count.fetch_add(1, std::memory_order_relaxed);
    // Should the registration not carry over to the child, its one thread
    // falls back to full fences.
    if (asymmetric_barrier.load(std::memory_order_relaxed) &&
        membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0) {
        asymmetric_barrier.store(false, std::memory_order_relaxed);
    }
    ExitState& state = exit_state();
    // The parent's other threads do not exist here: their calls are not the
    // child's, and their marks are free. Its exit waits only for its own.
    for (ThreadMark* mark = state.marks; mark != nullptr; mark = mark->next) {
        if (mark == this_thread_mark) continue;
        mark->call.store(0, std::memory_order_relaxed);
        mark->use.store(nullptr, std::memory_order_relaxed);
        mark->taken = false;
    }
    LiveStorage::forget_all_in_child(state);
    state.mutex.unlock();
}

// Makes the module work in the running interpreter lifetime; the module's
// exec calls it every time. Once per process it installs the fork handlers
// and registers for the asymmetric barrier; in a new lifetime (the last
// one's exit has run) it starts a new lifetime word and drops what that exit
// destroyed; and it registers the exit function once per lifetime. False
// with a Python error pending when a handler cannot be installed.
bool start_lifetime() {
    // Its own lock, not the exit state's: pthread_atfork takes the C
    // library's fork lock, which fork() holds while its prepare handler takes
    // the exit state's mutex.
    static constinit std::atomic<bool> fork_handlers{false};
    static constinit std::mutex installing;
    if (!fork_handlers.load()) {
        std::lock_guard lock(installing);
        if (!fork_handlers.load()) {
            exit_state();  // made before any fork handler can need it
            if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
                in_python(PyErr_NoMemory);
                return false;
            }
            fork_handlers.store(true);
        }
    }
    if (!asymmetric_barrier.load(std::memory_order_relaxed)) register_asymmetric_barrier();

    ExitState& state = exit_state();
    bool registered = true;
    {
        std::lock_guard lock(state.mutex);
        std::uint32_t word = lifetime_word.load();
        if (exit_begun(word)) {
            LiveStorage::forget_destroyed(state);
            word += 1;
            lifetime_word.store(word);
        }
        if (state.exit_registered_for != word) {
            if (Py_AtExit(finish_at_exit) == 0) {
                state.exit_registered_for = word;
            } else if (!state.registered_at_process_exit) {
                registered = state.registered_at_process_exit = std::atexit(finish_at_exit) == 0;
            }
        }
    }
    if (!registered) {
        in_python([] { PyErr_SetString(PyExc_RuntimeError, "cannot register the vadoze exit function"); });
    }
    return registered;
}

// The one field of a Kuv object. `mutex` guards `storage` and is held only to
// copy the reference or to move it out, never while storage work runs, and the
// storage object is never destroyed while it is held.
struct KuvInner {
    explicit KuvInner(Storage made) : storage(std::move(made)), made_after_forks(fork_count.load()) {}

    std::mutex mutex;
    Storage storage;  // guarded by mutex; empty once the object is closed
    // The fork count when the object was made; another count means that this
    // is a child's inherited copy.
    const std::uint64_t made_after_forks;
};

struct KuvObject {
    PyObject_HEAD
    KuvInner inner;  // constructed in place after tp_alloc, destroyed in kuv_dealloc
};

KuvInner& inner_of(PyObject* self) noexcept { return reinterpret_cast<KuvObject*>(self)->inner; }

bool inherited(const KuvInner& inner) noexcept {
    return inner.made_after_forks != fork_count.load(std::memory_order_relaxed);
}

constexpr std::string_view closed_text = "Kuv file has been closed";

// A new reference to the storage object, or an empty one with KuvError "Kuv
// file has been closed" raised (also for an inherited object).
Storage get(PyObject* self) {
    KuvInner& inner = inner_of(self);
    Storage storage;
    if (!inherited(inner)) {
        lock_releasing_gil(inner.mutex);
        std::lock_guard lock(inner.mutex, std::adopt_lock);
        storage = inner.storage;
    }
    if (!storage) raise_kuv_error(closed_text);
    return storage;
}

// Moves the reference out of the object, leaving it closed. An inherited
// object gives nothing and stays closed.
Storage take(PyObject* self) {
    KuvInner& inner = inner_of(self);
    if (inherited(inner)) return {};
    lock_releasing_gil(inner.mutex);
    std::lock_guard lock(inner.mutex, std::adopt_lock);
    return std::move(inner.storage);
}

// Gives up a reference inside the engine (with the interpreter lock
// released), so that the destruction it may trigger (flush, file close) runs
// without the lock and the exit waits for it. A pending Python error survives.
void release_without_gil(Storage& storage) noexcept {
    if (!storage) return;
    try {
        without_gil([&] { storage.reset(); });
    } catch (...) {
        // No mark could be made for this thread (std::bad_alloc, thrown with
        // the lock held): below, the reference goes with the lock held, as a
        // handle method's does.
    }
    storage.reset();
}

// ---- Argument matching ----------------------------------------------------
//
// Written by hand so that the texts are the class's own. Counts exclude self.
// Order: too many positional arguments; then each keyword in call order
// (unknown, or naming a parameter already filled); then every missing
// required parameter, in signature order.

struct Signature {
    const char* full_name;              // "Kuv.read()"
    std::span<const char* const> names;  // in signature order
    std::size_t required;               // the first `required` names have no default
};

// Fills values[i] with the argument for names[i] (borrowed), or nullptr when
// it was omitted. False with TypeError raised on a mismatch.
bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> values) {
    const std::size_t count = sig.names.size();
    std::fill(values.begin(), values.end(), nullptr);
    const auto positional = static_cast<std::size_t>(nargs);
    if (positional > count) {
        const char* verb = positional == 1 ? "was" : "were";
        in_python([&] {
            if (sig.required == count) {
                PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", sig.full_name,
                             count, positional, verb);
            } else {
                PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                             sig.full_name, sig.required, count, positional, verb);
            }
        });
        return false;
    }
    for (std::size_t i = 0; i < positional; ++i) values[i] = args[i];

    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t index = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
                index = i;
                break;
            }
        }
        if (index == count) {
            in_python([&] {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.full_name, key);
            });
            return false;
        }
        if (values[index] != nullptr) {
            in_python([&] {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.full_name,
                             sig.names[index]);
            });
            return false;
        }
        values[index] = args[nargs + k];
    }

    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (values[i] == nullptr) missing.push_back(sig.names[i]);
    }
    if (missing.empty()) return true;
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        list += format("'{}'", missing[i]);
    }
    in_python([&] {
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.full_name, missing.size(),
                     missing.size() == 1 ? "argument" : "arguments", list.c_str());
    });
    return false;
}

// ---- Argument conversion --------------------------------------------------

// Replaces a pending error of exactly the type TypeError with a new TypeError
// "argument '{name}': {text}" that carries the first error's __cause__; any
// other error stays as it is.
void wrap_type_error(const char* name) {
    PyRef first = fetch_error();
    if (!first || Py_TYPE(first.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        restore_error(std::move(first));
        return;
    }
    PyRef text(in_python([&] { return PyObject_Str(first.get()); }));
    if (!text) return;  // the error of str() is pending instead
    PyRef message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    PyRef wrapped(in_python([&] { return PyObject_CallOneArg(PyExc_TypeError, message.get()); }));
    if (!wrapped) return;
    if (PyObject* cause = PyException_GetCause(first.get())) {
        in_python([&] { PyException_SetCause(wrapped.get(), cause); });
    }
    restore_error(std::move(wrapped));
}

// The refusal of the instance rules, already wrapped:
// "argument '{name}': '{type}' object is not an instance of '{expected}'".
bool refuse_instance(PyObject* object, const char* name, const char* expected) {
    if (object == Py_None) {
        in_python([&] {
            PyErr_Format(PyExc_TypeError, "argument '%s': 'None' is not an instance of '%s'", name, expected);
        });
        return false;
    }
    PyRef qualname(in_python([object] { return PyType_GetQualName(Py_TYPE(object)); }));
    if (!qualname) return false;
    in_python([&] {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object is not an instance of '%s'", name,
                     qualname.get(), expected);
    });
    return false;
}

// str rule: a str or str subclass, as its UTF-8 text (NUL bytes included).
// The view lives as long as the object.
bool convert_str(PyObject* object, const char* name, std::string_view& out) {
    if (!PyUnicode_Check(object)) return refuse_instance(object, name, "str");
    Py_ssize_t size = 0;
    const char* data = in_python([&] { return PyUnicode_AsUTF8AndSize(object, &size); });
    if (data == nullptr) return false;  // UnicodeEncodeError (lone surrogates), unchanged
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// shift rule: an integer from 0 to 255 (an int, a bool or an __index__ object).
bool convert_shift(PyObject* object, const char* name, std::uint8_t& out) {
    PyRef index(in_python([object] { return PyNumber_Index(object); }));
    if (!index) {
        wrap_type_error(name);
        return false;
    }
    const long value = in_python([&] { return PyLong_AsLong(index.get()); });
    if (value == -1 && PyErr_Occurred()) return false;  // outside the signed 64-bit range
    if (value < 0 || value > 255) {
        in_python([] { PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted"); });
        return false;
    }
    out = static_cast<std::uint8_t>(value);
    return true;
}

// integer rule: an integer from 0 to 2^64 - 1; an int (or subclass) directly,
// any other object through __index__.
bool convert_u64(PyObject* object, const char* name, std::uint64_t& out) {
    PyRef index;
    if (!PyLong_Check(object)) {
        index = PyRef(in_python([object] { return PyNumber_Index(object); }));
        if (!index) {
            wrap_type_error(name);
            return false;
        }
        object = index.get();
    }
    const unsigned long long value = in_python([object] { return PyLong_AsUnsignedLongLong(object); });
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;  // OverflowError
    out = value;
    return true;
}

// True when the object's type is NumPy's boolean scalar (numpy.bool_, or
// numpy.bool in NumPy 2), told by the type's __module__ and __name__.
bool is_numpy_bool(PyObject* object) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
    PyRef module(in_python([type] { return PyObject_GetAttrString(type, "__module__"); }));
    if (!module || !PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
        in_python(PyErr_Clear);
        return false;
    }
    PyRef type_name(in_python([type] { return PyObject_GetAttrString(type, "__name__"); }));
    if (!type_name || !PyUnicode_Check(type_name.get())) {
        in_python(PyErr_Clear);
        return false;
    }
    return PyUnicode_CompareWithASCIIString(type_name.get(), "bool_") == 0 ||
           PyUnicode_CompareWithASCIIString(type_name.get(), "bool") == 0;
}

// bool rule: True or False, or a NumPy boolean scalar by its truth value.
bool convert_bool(PyObject* object, const char* name, bool& out) {
    if (PyBool_Check(object)) {
        out = object == Py_True;
        return true;
    }
    if (object == Py_None || !is_numpy_bool(object)) return refuse_instance(object, name, "bool");
    const int truth = in_python([object] { return PyObject_IsTrue(object); });
    if (truth < 0) {
        wrap_type_error(name);
        return false;
    }
    out = truth == 1;
    return true;
}

// bytes rule: a bytes object or bytes subclass, its buffer read in place. The
// span lives as long as the object.
bool convert_bytes(PyObject* object, const char* name, std::span<const std::byte>& out) {
    if (!PyBytes_Check(object)) return refuse_instance(object, name, "bytes");
    out = std::span<const std::byte>(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(object)),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
    return true;
}

// OpenMode rule: an OpenMode instance; its variant is copied out.
bool convert_mode(PyObject* object, const char* name, OpenMode& out) {
    const std::optional<OpenMode> mode = open_mode_of(object);
    if (!mode) return refuse_instance(object, name, "OpenMode");
    out = *mode;
    return true;
}

// The optional password of the static methods: omitted or None means none.
bool convert_password(PyObject* object, std::optional<std::span<const std::byte>>& out) {
    if (object == nullptr || object == Py_None) return true;
    std::span<const std::byte> bytes;
    if (!convert_bytes(object, "password", bytes)) return false;
    out = bytes;
    return true;
}

// The call's own copy of a password, wiped before it is freed on every path.
class PasswordCopy {
public:
    explicit PasswordCopy(std::optional<std::span<const std::byte>> password) {
        if (!password) return;
        size_ = password->size();
        bytes_ = std::make_unique<std::byte[]>(std::max<std::size_t>(size_, 1));
        std::memcpy(bytes_.get(), password->data(), size_);
    }
    ~PasswordCopy() {
        if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
    }
    PasswordCopy(const PasswordCopy&) = delete;
    PasswordCopy& operator=(const PasswordCopy&) = delete;

    Password get() const noexcept {
        if (!bytes_) return std::nullopt;
        return std::span<const std::byte>(bytes_.get(), size_);
    }

private:
    std::unique_ptr<std::byte[]> bytes_;  // null: no password
    std::size_t size_ = 0;
};

// ---- Results ---------------------------------------------------------------

PyObject* none_or_error(Result<void>&& result) {
    if (!result) return to_py_err(std::move(result).error());
    Py_RETURN_NONE;
}

PyObject* int_or_error(Result<std::uint64_t>&& result) {
    if (!result) return to_py_err(std::move(result).error());
    return PyLong_FromUnsignedLongLong(*result);
}

PyObject* bool_or_error(Result<bool>&& result) {
    if (!result) return to_py_err(std::move(result).error());
    return PyBool_FromLong(*result ? 1 : 0);
}

// ---- The two ways of calling the engine -----------------------------------

// Runs `work(kuv, call)`, with `kuv` the engine object of `live`, as one call
// inside the engine whose use of that object the call marks
// (EngineCall(&live)), and returns its result once the interpreter lock is
// back. `work` must end the use (UseEnds, or call.stop_using()) before it
// gives up a reference to `live`. `work` must not touch any Python object.
template <class Work>
decltype(auto) without_gil_using(LiveStorage& live, Work&& work) {
    EngineCall call(&live);
    return std::forward<Work>(work)(live.engine(call), call);
}

// Ends the engine call's use of its object when the scope ends.
class UseEnds {
public:
    explicit UseEnds(EngineCall& call) noexcept : call_(call) {}
    ~UseEnds() { call_.stop_using(); }
    UseEnds(const UseEnds&) = delete;
    UseEnds& operator=(const UseEnds&) = delete;

private:
    EngineCall& call_;
};

// Runs `call(storage, owned...)` with the interpreter lock released; the
// reference, then the owned arguments, are given up before the lock is taken
// back, also when the call throws. For the path methods and close_stream.
template <class Call, class... Owned>
auto call_releasing_reference(Storage storage, Call call, Owned... owned) {
    LiveStorage& live = *storage;
    return without_gil_using(live, [&](KuvOnDisk& kuv, EngineCall& engine_call) {
        std::tuple<Owned...> arguments(std::move(owned)...);
        Storage reference = std::move(storage);
        UseEnds use_ends(engine_call);  // before the reference goes
        return std::apply([&](auto&... argument) { return call(kuv, argument...); }, arguments);
    });
}

// Runs `call(storage)` with the interpreter lock released and gives up the
// reference once the lock is back. For the other handle methods and verify.
template <class Call>
auto call_keeping_reference(Storage storage, Call call) {
    auto result = without_gil_using(*storage, [&](KuvOnDisk& kuv, EngineCall&) { return call(kuv); });
    storage.reset();
    return result;
}

// A path method: the paths are copied after `get`, and the copies and the
// reference go into the released section.
template <class>
using OwnedPath = std::string;

template <class Convert, class Call, class... Paths>
PyObject* path_method(PyObject* self, Convert convert, Call call, Paths... paths) {
    Storage storage = get(self);
    if (!storage) return nullptr;
    std::tuple<OwnedPath<Paths>...> copies;
    bool no_memory = false;
    try {
        copies = std::tuple<OwnedPath<Paths>...>(std::string(paths)...);
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    if (no_memory) {
        release_without_gil(storage);
        return in_python(PyErr_NoMemory);
    }
    auto result = std::apply(
        [&](auto&... copy) {
            return call_releasing_reference(std::move(storage), call, std::move(copy)...);
        },
        copies);
    return convert(std::move(result));
}

// A handle method that keeps its reference until the lock is back.
template <class Convert, class Call>
PyObject* handle_method(PyObject* self, Convert convert, Call call) {
    Storage storage = get(self);
    if (!storage) return nullptr;
    return convert(call_keeping_reference(std::move(storage), call));
}

// ---- Static methods ---------------------------------------------------------

// Puts a storage object that a create or open made under the binding's
// ownership (LiveStorage), inside the engine call that made it, so that the
// exit finds it even when this thread never gets the interpreter lock back.
// Empty when memory ran out; the object is then destroyed here.
Storage adopt(std::unique_ptr<KuvOnDisk> made) noexcept {
    try {
        return std::make_shared<LiveStorage>(std::move(made));  // on failure `made` still owns it
    } catch (...) {  // std::bad_alloc, or a failing mutex
        return {};
    }
}

// Runs `make` (a create or an open, returning a Result of a new engine
// object) as one call inside the engine, and puts what it made in a new Kuv
// object. If that object cannot be made, the storage object is destroyed at
// once, inside the engine, and the error raised.
template <class Make>
PyObject* make_kuv(Make make) {
    std::optional<KuvError> error;
    Storage storage = without_gil([&]() -> Storage {
        auto made = make();
        if (!made) {
            error.emplace(std::move(made).error());
            return {};
        }
        return adopt(std::move(*made));
    });
    if (error) return to_py_err(std::move(*error));
    if (!storage) return in_python(PyErr_NoMemory);
    PyTypeObject* type = kuv_type();
    PyObject* self = type == nullptr ? nullptr : in_python([type] { return type->tp_alloc(type, 0); });
    if (self == nullptr) {
        PyRef pending = fetch_error();
        release_without_gil(storage);
        restore_error(std::move(pending));
        return nullptr;
    }
    std::construct_at(&inner_of(self), std::move(storage));
    return self;
}

PyObject* create_impl(std::string_view path, std::uint8_t block_size_shift, std::uint8_t compressed_block_size_shift,
                      std::optional<std::span<const std::byte>> password) {
    const std::string owned_path(path);
    const PasswordCopy owned_password(password);
    return make_kuv([&]() -> Result<std::unique_ptr<KuvOnDisk>> {
        return KuvOnDisk::create(owned_path, block_size_shift, compressed_block_size_shift, owned_password.get());
    });
}

PyObject* open_impl(std::string_view path, OpenMode mode, std::optional<std::span<const std::byte>> password) {
    const std::string owned_path(path);
    const PasswordCopy owned_password(password);
    return make_kuv([&] { return KuvOnDisk::open_inner(owned_path, mode, owned_password.get()); });
}

PyObject* optimize_impl(std::string_view path, std::optional<std::span<const std::byte>> password) {
    const std::string owned_path(path);
    const PasswordCopy owned_password(password);
    return int_or_error(without_gil([&] { return KuvOnDisk::optimize(owned_path, owned_password.get()); }));
}

constexpr const char* create_names[] = {"path", "block_size_shift", "compressed_block_size_shift", "password"};
constexpr Signature create_signature{"Kuv.create()", create_names, 1};

PyObject* kuv_create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[4];
    if (!match_arguments(create_signature, args, nargs, kwnames, values)) return nullptr;
    std::string_view path;
    std::uint8_t block_size_shift = 12;
    std::uint8_t compressed_block_size_shift = 15;
    std::optional<std::span<const std::byte>> password;
    if (!convert_str(values[0], "path", path)) return nullptr;
    if (values[1] != nullptr && !convert_shift(values[1], "block_size_shift", block_size_shift)) return nullptr;
    if (values[2] != nullptr && values[2] != Py_None &&
        !convert_shift(values[2], "compressed_block_size_shift", compressed_block_size_shift)) {
        return nullptr;
    }
    if (!convert_password(values[3], password)) return nullptr;
    return create_impl(path, block_size_shift, compressed_block_size_shift, password);
}

constexpr const char* open_names[] = {"path", "mode", "password"};
constexpr Signature open_signature{"Kuv.open()", open_names, 2};

PyObject* kuv_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[3];
    if (!match_arguments(open_signature, args, nargs, kwnames, values)) return nullptr;
    std::string_view path;
    OpenMode mode = OpenMode::Read;
    std::optional<std::span<const std::byte>> password;
    if (!convert_str(values[0], "path", path) || !convert_mode(values[1], "mode", mode) ||
        !convert_password(values[2], password)) {
        return nullptr;
    }
    return open_impl(path, mode, password);
}

constexpr const char* optimize_names[] = {"path", "password"};
constexpr Signature optimize_signature{"Kuv.optimize()", optimize_names, 1};

PyObject* kuv_optimize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!match_arguments(optimize_signature, args, nargs, kwnames, values)) return nullptr;
    std::string_view path;
    std::optional<std::span<const std::byte>> password;
    if (!convert_str(values[0], "path", path) || !convert_password(values[1], password)) return nullptr;
    return optimize_impl(path, password);
}

// ---- Whole-container methods ------------------------------------------------

PyObject* kuv_close(PyObject* self, PyObject*) {
    Storage storage = take(self);
    if (!storage) Py_RETURN_NONE;
    LiveStorage& live = *storage;
    Result<void> flushed = without_gil_using(live, [&](KuvOnDisk& kuv, EngineCall& call) -> Result<void> {
        Storage reference = std::move(storage);
        UseEnds use_ends(call);  // before the reference goes
        if (reference.use_count() != 1) return {};  // a running call destroys it when it ends
        // libstdc++ reads the count relaxed: see every write of the calls that
        // gave up their references before the flush runs.
        std::atomic_thread_fence(std::memory_order_acquire);
        Result<void> result = kuv.flush_open_streams();
        call.stop_using();
        reference.reset();
        return result;
    });
    return none_or_error(std::move(flushed));
}

PyObject* kuv_is_encrypted(PyObject* self, PyObject*) {
    Storage storage = get(self);
    if (!storage) return nullptr;
    const bool encrypted = storage->use([](KuvOnDisk& kuv) { return kuv.is_encrypted(); });
    storage.reset();
    return PyBool_FromLong(encrypted ? 1 : 0);
}

PyObject* kuv_verify(PyObject* self, PyObject*) {
    Storage storage = get(self);
    if (!storage) return nullptr;
    auto problems = call_keeping_reference(std::move(storage), [](KuvOnDisk& kuv) { return kuv.verify(); });
    if (!problems) return to_py_err(std::move(problems).error());
    PyRef list(in_python([&] { return PyList_New(static_cast<Py_ssize_t>(problems->size())); }));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < problems->size(); ++i) {
        const std::string& text = (*problems)[i];
        PyObject* item = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// ---- Path methods -----------------------------------------------------------

PyObject* list_impl(PyObject* self, std::string_view path) {
    auto convert = [](Result<std::vector<DirEntry>>&& entries) -> PyObject* {
        if (!entries) return to_py_err(std::move(entries).error());
        PyRef list(in_python([&] { return PyList_New(static_cast<Py_ssize_t>(entries->size())); }));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < entries->size(); ++i) {
            DirEntry& entry = (*entries)[i];
            PyObject* item = make_dir_entry(std::move(entry.name), entry.entry_type);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    };
    return path_method(self, convert, [](KuvOnDisk& kuv, const std::string& p) { return kuv.list(p); }, path);
}

PyObject* create_stream_impl(PyObject* self, std::string_view path, bool compressed) {
    return path_method(
        self, int_or_error,
        [compressed](KuvOnDisk& kuv, const std::string& p) { return kuv.create_stream(p, compressed); }, path);
}

PyObject* open_stream_impl(PyObject* self, std::string_view path, OpenMode mode) {
    return path_method(
        self, int_or_error, [mode](KuvOnDisk& kuv, const std::string& p) { return kuv.open_stream(p, mode); },
        path);
}

// The four methods with one or two paths and no result.
using OnePathCall = Result<void> (KuvOnDisk::*)(std::string_view);
using TwoPathCall = Result<void> (KuvOnDisk::*)(std::string_view, std::string_view);

PyObject* one_path_impl(PyObject* self, OnePathCall op, std::string_view path) {
    return path_method(
        self, none_or_error, [op](KuvOnDisk& kuv, const std::string& p) { return (kuv.*op)(p); }, path);
}

PyObject* two_path_impl(PyObject* self, TwoPathCall op, std::string_view old_path, std::string_view new_path) {
    return path_method(
        self, none_or_error,
        [op](KuvOnDisk& kuv, const std::string& o, const std::string& n) { return (kuv.*op)(o, n); }, old_path,
        new_path);
}

template <const Signature& Sig, OnePathCall Op>
PyObject* kuv_one_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!match_arguments(Sig, args, nargs, kwnames, values)) return nullptr;
    std::string_view path;
    if (!convert_str(values[0], "path", path)) return nullptr;
    return one_path_impl(self, Op, path);
}

template <const Signature& Sig, TwoPathCall Op>
PyObject* kuv_two_paths(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!match_arguments(Sig, args, nargs, kwnames, values)) return nullptr;
    std::string_view old_path;
    std::string_view new_path;
    if (!convert_str(values[0], "old_path", old_path) || !convert_str(values[1], "new_path", new_path)) {
        return nullptr;
    }
    return two_path_impl(self, Op, old_path, new_path);
}

constexpr const char* path_names[] = {"path"};
constexpr const char* rename_names[] = {"old_path", "new_path"};
constexpr Signature mkdir_signature{"Kuv.mkdir()", path_names, 1};
constexpr Signature rmdir_signature{"Kuv.rmdir()", path_names, 1};
constexpr Signature delete_stream_signature{"Kuv.delete_stream()", path_names, 1};
constexpr Signature rename_dir_signature{"Kuv.rename_dir()", rename_names, 2};
constexpr Signature rename_stream_signature{"Kuv.rename_stream()", rename_names, 2};
constexpr Signature list_signature{"Kuv.list()", path_names, 0};

PyObject* kuv_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!match_arguments(list_signature, args, nargs, kwnames, values)) return nullptr;
    std::string_view path;  // omitted: the root directory
    if (values[0] != nullptr && !convert_str(values[0], "path", path)) return nullptr;
    return list_impl(self, path);
}

constexpr const char* create_stream_names[] = {"path", "compressed"};
constexpr Signature create_stream_signature{"Kuv.create_stream()", create_stream_names, 1};

PyObject* kuv_create_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!match_arguments(create_stream_signature, args, nargs, kwnames, values)) return nullptr;
    std::string_view path;
    bool compressed = false;
    if (!convert_str(values[0], "path", path)) return nullptr;
    if (values[1] != nullptr && !convert_bool(values[1], "compressed", compressed)) return nullptr;
    return create_stream_impl(self, path, compressed);
}

constexpr const char* open_stream_names[] = {"path", "mode"};
constexpr Signature open_stream_signature{"Kuv.open_stream()", open_stream_names, 2};

PyObject* kuv_open_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!match_arguments(open_stream_signature, args, nargs, kwnames, values)) return nullptr;
    std::string_view path;
    OpenMode mode = OpenMode::Read;
    if (!convert_str(values[0], "path", path) || !convert_mode(values[1], "mode", mode)) return nullptr;
    return open_stream_impl(self, path, mode);
}

// ---- Handle methods ---------------------------------------------------------

// close_stream hands its reference to the released section like the path
// methods do.
PyObject* close_stream_impl(PyObject* self, std::uint64_t handle) {
    Storage storage = get(self);
    if (!storage) return nullptr;
    return none_or_error(call_releasing_reference(
        std::move(storage), [handle](KuvOnDisk& kuv) { return kuv.close_stream(handle); }));
}

// Reads of up to this many bytes go straight into the result's own buffer;
// longer ones into a calloc'd buffer whose untouched pages cost nothing, then
// copied.
constexpr std::uint64_t direct_read_limit = std::uint64_t{4} << 20;
// The largest bytes object CPython can make.
constexpr std::uint64_t max_bytes_size = static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - sizeof(PyBytesObject);

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

PyObject* read_impl(PyObject* self, std::uint64_t handle, std::uint64_t length) {
    Storage storage = get(self);
    if (!storage) return nullptr;
    if (length > max_bytes_size) {
        storage.reset();
        return in_python(PyErr_NoMemory);
    }
    const auto size = static_cast<std::size_t>(length);
    if (length <= direct_read_limit) {
        PyObject* result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (result == nullptr) {
            PyRef error = fetch_error();
            storage.reset();
            restore_error(std::move(error));
            return nullptr;
        }
        PyRef owner(result);
        auto* data = reinterpret_cast<std::byte*>(PyBytes_AS_STRING(result));
        // The new object is not shared yet: fill it without the interpreter lock.
        auto count = call_keeping_reference(std::move(storage), [&](KuvOnDisk& kuv) {
            std::memset(data, 0, size);
            return kuv.read(handle, std::span<std::byte>(data, size));
        });
        if (!count) return to_py_err(std::move(count).error());
        const auto n = static_cast<Py_ssize_t>(std::min<std::uint64_t>(*count, length));
        if (n == static_cast<Py_ssize_t>(size)) return owner.release();
        result = owner.release();
        if (in_python([&] { return _PyBytes_Resize(&result, n); }) < 0) return nullptr;  // result freed
        return result;
    }
    std::unique_ptr<std::byte, FreeDeleter> buffer(static_cast<std::byte*>(std::calloc(size, 1)));
    if (!buffer) {
        storage.reset();
        return in_python(PyErr_NoMemory);
    }
    auto count = call_keeping_reference(std::move(storage), [&](KuvOnDisk& kuv) {
        return kuv.read(handle, std::span<std::byte>(buffer.get(), size));
    });
    if (!count) return to_py_err(std::move(count).error());
    const auto n = static_cast<Py_ssize_t>(std::min<std::uint64_t>(*count, length));
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.get()), n);
}

PyObject* write_impl(PyObject* self, std::uint64_t handle, std::span<const std::byte> data) {
    return handle_method(self, int_or_error, [&](KuvOnDisk& kuv) { return kuv.write(handle, data); });
}

// The handle methods with one handle and one more integer, and those with the
// handle alone, by the engine call they make.
using HandleArgCall = Result<void> (KuvOnDisk::*)(std::uint64_t, std::uint64_t);
template <class T>
using HandleQuery = Result<T> (KuvOnDisk::*)(std::uint64_t) const;

constexpr const char* handle_names[] = {"handle"};
constexpr const char* read_names[] = {"handle", "length"};
constexpr const char* write_names[] = {"handle", "data"};
constexpr const char* seek_names[] = {"handle", "pos"};
constexpr const char* truncate_names[] = {"handle", "new_len"};
constexpr const char* reserve_names[] = {"handle", "n_bytes"};
constexpr Signature close_stream_signature{"Kuv.close_stream()", handle_names, 1};
constexpr Signature read_signature{"Kuv.read()", read_names, 2};
constexpr Signature write_signature{"Kuv.write()", write_names, 2};
constexpr Signature seek_signature{"Kuv.seek()", seek_names, 2};
constexpr Signature tell_signature{"Kuv.tell()", handle_names, 1};
constexpr Signature stream_length_signature{"Kuv.stream_length()", handle_names, 1};
constexpr Signature truncate_signature{"Kuv.truncate()", truncate_names, 2};
constexpr Signature reserve_signature{"Kuv.reserve()", reserve_names, 2};
constexpr Signature stream_reserved_signature{"Kuv.stream_reserved()", handle_names, 1};
constexpr Signature is_stream_compressed_signature{"Kuv.is_stream_compressed()", handle_names, 1};

PyObject* kuv_close_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!match_arguments(close_stream_signature, args, nargs, kwnames, values)) return nullptr;
    std::uint64_t handle = 0;
    if (!convert_u64(values[0], "handle", handle)) return nullptr;
    return close_stream_impl(self, handle);
}

PyObject* kuv_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!match_arguments(read_signature, args, nargs, kwnames, values)) return nullptr;
    std::uint64_t handle = 0;
    std::uint64_t length = 0;
    if (!convert_u64(values[0], "handle", handle) || !convert_u64(values[1], "length", length)) return nullptr;
    return read_impl(self, handle, length);
}

PyObject* kuv_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!match_arguments(write_signature, args, nargs, kwnames, values)) return nullptr;
    std::uint64_t handle = 0;
    std::span<const std::byte> data;
    if (!convert_u64(values[0], "handle", handle) || !convert_bytes(values[1], "data", data)) return nullptr;
    return write_impl(self, handle, data);
}

template <const Signature& Sig, HandleArgCall Op>
PyObject* kuv_handle_and_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[2];
    if (!match_arguments(Sig, args, nargs, kwnames, values)) return nullptr;
    std::uint64_t handle = 0;
    std::uint64_t value = 0;
    if (!convert_u64(values[0], "handle", handle) || !convert_u64(values[1], Sig.names[1], value)) return nullptr;
    return handle_method(self, none_or_error, [&](KuvOnDisk& kuv) { return (kuv.*Op)(handle, value); });
}

template <const Signature& Sig, class T, HandleQuery<T> Op, PyObject* (*Convert)(Result<T>&&)>
PyObject* kuv_handle_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* values[1];
    if (!match_arguments(Sig, args, nargs, kwnames, values)) return nullptr;
    std::uint64_t handle = 0;
    if (!convert_u64(values[0], "handle", handle)) return nullptr;
    return handle_method(self, Convert, [&](KuvOnDisk& kuv) { return (kuv.*Op)(handle); });
}

// ---- The class --------------------------------------------------------------

template <auto Fn>
PyCFunction fastcall() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded<Fn>));
}

constexpr int static_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
constexpr int method_flags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kuv_methods[] = {
    {"create", fastcall<kuv_create>(), static_flags,
     "create(path, block_size_shift=12, compressed_block_size_shift=None, password=None)\n--\n\n"
     "Create a new Kuv file. Compression support is always enabled.\n"
     "If `compressed_block_size_shift` is None, uses the default (15 = 32 KB).\n"
     "If `password` is provided, the file is encrypted with AES-XTS."},
    {"open", fastcall<kuv_open>(), static_flags,
     "open(path, mode, password=None)\n--\n\n"
     "Open an existing Kuv file.\n"
     "If the file is encrypted, `password` must be provided."},
    {"close", guarded<kuv_close>, METH_NOARGS, "close($self)\n--\n\n"},
    {"mkdir", fastcall<kuv_one_path<mkdir_signature, &KuvOnDisk::mkdir>>(), method_flags,
     "mkdir($self, path)\n--\n\n"},
    {"rmdir", fastcall<kuv_one_path<rmdir_signature, &KuvOnDisk::rmdir>>(), method_flags,
     "rmdir($self, path)\n--\n\n"},
    {"list", fastcall<kuv_list>(), method_flags, "list($self, path=\"\")\n--\n\n"},
    {"rename_dir", fastcall<kuv_two_paths<rename_dir_signature, &KuvOnDisk::rename_dir>>(), method_flags,
     "rename_dir($self, old_path, new_path)\n--\n\n"},
    {"create_stream", fastcall<kuv_create_stream>(), method_flags, "create_stream($self, path, compressed=False)\n--\n\n"},
    {"open_stream", fastcall<kuv_open_stream>(), method_flags, "open_stream($self, path, mode)\n--\n\n"},
    {"close_stream", fastcall<kuv_close_stream>(), method_flags, "close_stream($self, handle)\n--\n\n"},
    {"delete_stream", fastcall<kuv_one_path<delete_stream_signature, &KuvOnDisk::delete_stream>>(), method_flags,
     "delete_stream($self, path)\n--\n\n"},
    {"rename_stream", fastcall<kuv_two_paths<rename_stream_signature, &KuvOnDisk::rename_stream>>(), method_flags,
     "rename_stream($self, old_path, new_path)\n--\n\n"},
    {"read", fastcall<kuv_read>(), method_flags, "read($self, handle, length)\n--\n\n"},
    {"write", fastcall<kuv_write>(), method_flags, "write($self, handle, data)\n--\n\n"},
    {"seek", fastcall<kuv_handle_and_value<seek_signature, &KuvOnDisk::seek>>(), method_flags,
     "seek($self, handle, pos)\n--\n\n"},
    {"tell",
     fastcall<kuv_handle_query<tell_signature, std::uint64_t, &KuvOnDisk::tell, int_or_error>>(),
     method_flags, "tell($self, handle)\n--\n\n"},
    {"stream_length",
     fastcall<kuv_handle_query<stream_length_signature, std::uint64_t, &KuvOnDisk::stream_length, int_or_error>>(),
     method_flags, "stream_length($self, handle)\n--\n\n"},
    {"truncate", fastcall<kuv_handle_and_value<truncate_signature, &KuvOnDisk::truncate>>(), method_flags,
     "truncate($self, handle, new_len)\n--\n\n"},
    {"reserve", fastcall<kuv_handle_and_value<reserve_signature, &KuvOnDisk::reserve>>(), method_flags,
     "reserve($self, handle, n_bytes)\n--\n\n"},
    {"stream_reserved",
     fastcall<kuv_handle_query<stream_reserved_signature, std::uint64_t, &KuvOnDisk::stream_reserved,
                               int_or_error>>(),
     method_flags, "stream_reserved($self, handle)\n--\n\n"},
    {"is_stream_compressed",
     fastcall<kuv_handle_query<is_stream_compressed_signature, bool, &KuvOnDisk::is_stream_compressed,
                               bool_or_error>>(),
     method_flags, "is_stream_compressed($self, handle)\n--\n\n"},
    {"is_encrypted", guarded<kuv_is_encrypted>, METH_NOARGS, "is_encrypted($self)\n--\n\n"},
    {"verify", guarded<kuv_verify>, METH_NOARGS, "verify($self)\n--\n\n"},
    {"optimize", fastcall<kuv_optimize>(), static_flags,
     "optimize(path, password=None)\n--\n\n"
     "Optimize a Kuv file by rewriting it without free blocks.\n"
     "Removes free blocks and rewrites streams contiguously for maximum locality.\n"
     "Returns the number of bytes reclaimed.\n"
     "For encrypted files, the password must be provided."},
    {nullptr, nullptr, 0, nullptr},
};

constinit ProcessCell kuv_type_cell;

// An open object gives up its reference as `close` does when calls are still
// running, with the interpreter lock released around it, so the destruction
// it may trigger (flush, file close, the diagnostic line) runs without it. An
// inherited object touches nothing of its storage object.
void kuv_dealloc(PyObject* self) noexcept {
    KuvInner& inner = inner_of(self);
    if (inherited(inner)) {
        free_instance(self);  // and `inner` is never destroyed
        return;
    }
    // No other reference to self exists, so no call can hold the mutex.
    Storage storage = std::move(inner.storage);
    std::destroy_at(&inner);
    release_without_gil(storage);
    free_instance(self);
}

PyType_Slot kuv_slots[] = {
    {Py_tp_dealloc, slot(kuv_dealloc)},
    {Py_tp_methods, kuv_methods},
    {0, nullptr},
};

PyType_Spec kuv_spec = {
    "builtins.Kuv", sizeof(KuvObject), 0, class_flags, kuv_slots,
};

}  // namespace

PyTypeObject* kuv_type() {
    return reinterpret_cast<PyTypeObject*>(kuv_type_cell.get([] { return as_object(build_type(kuv_spec)); }));
}

bool is_kuv(PyObject* object) noexcept { return is_instance_of(object, kuv_type_cell); }

// ---------------------------------------------------------------------------
// 7. The module

namespace {

// Appends `name` to the module's __all__ (made as an empty list if missing)
// and binds the module attribute `name` to `object` (borrowed).
int add_to_module(PyObject* module, const char* name, PyObject* object) {
    PyRef all(in_python([module] { return PyObject_GetAttrString(module, "__all__"); }));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        in_python(PyErr_Clear);
        all = PyRef(in_python([] { return PyList_New(0); }));
        if (!all || in_python([&] { return PyObject_SetAttrString(module, "__all__", all.get()); }) < 0) return -1;
    } else if (!PyList_Check(all.get())) {
        in_python([] { PyErr_SetString(PyExc_TypeError, "__all__ must be a list"); });
        return -1;
    }
    PyRef key(PyUnicode_FromString(name));
    if (!key || in_python([&] { return PyList_Append(all.get(), key.get()); }) < 0) {
        panic("could not append __name__ to __all__");
    }
    return in_python([&] { return PyObject_SetAttr(module, key.get(), object); });
}

int module_exec(PyObject* module) {
    struct Add {
        const char* name;
        PyObject* (*object)();
    };
    static constexpr Add adds[] = {
        {"Kuv", [] { return as_object(kuv_type()); }},
        {"OpenMode", [] { return as_object(open_mode_type()); }},
        {"EntryType", [] { return as_object(entry_type_type()); }},
        {"DirEntry", [] { return as_object(dir_entry_type()); }},
        {"KuvError", [] { return kuv_error_type(); }},
    };
    if (!start_lifetime()) return -1;
    for (const Add& add : adds) {
        PyObject* object = add.object();
        if (object == nullptr || add_to_module(module, add.name, object) < 0) return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot(guarded<module_exec>)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vadoze", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace vadoze::py

PyMODINIT_FUNC PyInit_vadoze(void) { return PyModuleDef_Init(&vadoze::py::module_def); }
