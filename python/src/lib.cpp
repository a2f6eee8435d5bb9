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

#include <array>
#include <cstdio>
#include <memory>
#include <new>

#include "kuv/format.h"

namespace vadoze::py {

// ---------------------------------------------------------------------------
// 1. Errors

PyRef fetch_error() noexcept {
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
}

void restore_error(PyRef exception) noexcept {
    if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

void raise_internal_error(std::string_view message) noexcept {
    static constexpr std::string_view prefix = "internal error: ";
    std::fwrite(prefix.data(), 1, prefix.size(), stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);

    PyRef pending = fetch_error();
    try {
        PyObject* type = internal_error_type();
        if (type != nullptr) {
            PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                            "replace"));
            if (text) PyErr_SetObject(type, text.get());
        }
    } catch (...) {
        // Only a failing mutex can throw here: report it as lack of resources.
        PyErr_NoMemory();
    }
    if (pending) {
        PyRef raised = fetch_error();
        if (raised) {
            PyException_SetContext(raised.get(), pending.release());
            restore_error(std::move(raised));
        }
    }
}

void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {  // InternalError included
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown C++ exception");
    }
}

// ---------------------------------------------------------------------------
// 2. The interpreter lock

void lock_releasing_gil(std::mutex& mutex) {
    if (mutex.try_lock()) return;
    GilReleased released;
    mutex.lock();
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
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// Deallocation of an instance whose C++ members were already destroyed:
// frees the object, then releases the reference it held to its type.
void free_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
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
        PyObject* type = PyErr_NewExceptionWithDoc("vadoze.KuvError", nullptr, PyExc_Exception, nullptr);
        if (type == nullptr) panic("Failed to initialize new exception type.");
        return type;
    });
}

PyObject* internal_error_type() {
    return internal_error_cell.get(
        [] { return PyErr_NewException("vadoze.InternalError", PyExc_BaseException, nullptr); });
}

PyObject* raise_kuv_error(std::string_view text) noexcept {
    try {
        PyObject* type = kuv_error_type();
        if (type == nullptr) return nullptr;
        PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (message) PyErr_SetObject(type, message.get());
    } catch (...) {
        set_error_from_exception();
    }
    return nullptr;
}

PyObject* to_py_err(KuvError error) noexcept {
    try {
        const std::string text = error.display();
        return raise_kuv_error(text);
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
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
        other_number = PyLong_AsLong(other);
        if (other_number == -1 && PyErr_Occurred()) {
            PyErr_Clear();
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
        if (PyObject_SetAttrString(type.get(), EnumClass<E>::attribute[i], variants[i].get()) < 0) {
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

namespace {

struct KuvObject {
    PyObject_HEAD
};

constinit ProcessCell kuv_type_cell;

void kuv_dealloc(PyObject* self) noexcept { free_instance(self); }

PyType_Slot kuv_slots[] = {
    {Py_tp_dealloc, slot(kuv_dealloc)},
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
    PyRef all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = PyRef(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    } else if (!PyList_Check(all.get())) {
        PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
        return -1;
    }
    PyRef key(PyUnicode_FromString(name));
    if (!key || PyList_Append(all.get(), key.get()) < 0) panic("could not append __name__ to __all__");
    return PyObject_SetAttr(module, key.get(), object);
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
