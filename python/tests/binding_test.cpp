// The binding's internal operations, called from C++ inside an embedded
// interpreter where `vadoze` is a built-in module, against the very classes
// the module exports.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "embedded_python.h"
#include "lib.h"

namespace {

using vadoze::EntryType;
using vadoze::InternalError;
using vadoze::KuvError;
using vadoze::OpenMode;
using vadoze::py::PyRef;
using Kind = KuvError::Kind;
using namespace std::string_literals;

// str(object) as UTF-8 bytes, embedded NULs kept.
std::string text_of(PyObject* object) {
    // A failed str() yields a marker text instead of throwing, with its Python error left pending
    // for TearDown to report.
    PyRef str(PyObject_Str(object));
    if (!str) return "<str failed>";
    Py_ssize_t size = 0;
    // The size that PyUnicode_AsUTF8AndSize returns lets embedded NULs through. The bytes belong
    // to `str`, and the std::string copy is made in the return expression, before `str` is
    // released.
    const char* data = PyUnicode_AsUTF8AndSize(str.get(), &size);
    return data ? std::string(data, static_cast<std::size_t>(size)) : "<not UTF-8>";
}

// Each test gets a namespace holding the imported module as `vadoze`.
class Binding : public testing::Test {
protected:
    // Every test gets a new dict, used as both globals and locals. The import binds the cached
    // module from sys.modules, so all tests share one module object and one set of classes.
    void SetUp() override {
        // A test that left an exception pending would otherwise be blamed on this one.
        ASSERT_FALSE(PyErr_Occurred());
        ns_ = PyRef(PyDict_New());
        ASSERT_TRUE(ns_);
        // importlib.util and types are used by the exec tests, to make new module objects and a
        // ModuleType subclass.
        run("import importlib.util, sys, types, vadoze");
        // PyDict_GetItemString returns a borrowed reference, so borrow takes a strong one; module_
        // then keeps the module alive on its own.
        module_ = PyRef::borrow(PyDict_GetItemString(ns_.get(), "vadoze"));
        ASSERT_TRUE(module_);
    }
    // A test that leaves an exception pending fails here. Clearing it keeps the next test's SetUp
    // check from failing as well.
    void TearDown() override {
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
    }

    PyObject* module() const { return module_.get(); }
    // The module's definition, so that the exec tests can run its exec slot again through
    // PyModule_ExecDef.
    PyModuleDef* def() const { return PyModule_GetDef(module_.get()); }
    // A new reference, or an empty PyRef with the getattr error pending.
    PyRef attr(const char* name) const { return PyRef(PyObject_GetAttrString(module_.get(), name)); }

    // ASSERT_EQ here returns from this helper only, so the calling test goes on after a failed
    // store.
    void set(const char* name, PyObject* object) { ASSERT_EQ(PyDict_SetItemString(ns_.get(), name, object), 0); }

    // Runs statements; a Python exception fails the test.
    void run(const std::string& code) {
        // Py_file_input runs statements. Because globals and locals are the same dict, their
        // assignments are visible to later eval and set calls.
        PyRef result(PyRun_String(code.c_str(), Py_file_input, ns_.get(), ns_.get()));
        if (!result) report(code);
    }
    // Evaluates an expression; a Python exception fails the test.
    PyRef eval(const std::string& expression) {
        // Py_eval_input accepts a single expression, and its value is returned.
        PyRef result(PyRun_String(expression.c_str(), Py_eval_input, ns_.get(), ns_.get()));
        // report takes the exception out of the indicator, so a failed eval is reported once and
        // the caller gets an empty PyRef.
        if (!result) report(expression);
        return result;
    }
    // Comparing with 1 makes both a false result and an IsTrue error (-1) count as false.
    bool truth(const std::string& expression) {
        PyRef result = eval(expression);
        return result && PyObject_IsTrue(result.get()) == 1;
    }
    // A failed eval gives "<failed>", which differs from any expected text the tests compare with.
    std::string text(const std::string& expression) {
        PyRef result = eval(expression);
        return result ? text_of(result.get()) : "<failed>";
    }

private:
    // fetch_error clears the indicator, so TearDown does not count the same failure again. The
    // message names the exception's type, its str, and the code that raised it.
    void report(const std::string& code) {
        PyRef error = vadoze::py::fetch_error();
        ADD_FAILURE() << "Python raised " << (error ? text_of(PyObject_Type(error.get())) : "?") << ": "
                      << (error ? text_of(error.get()) : "") << "\n  in: " << code;
    }

    // Globals of every run, eval and set of the test.
    PyRef ns_;
    PyRef module_;
};

// --- KuvError ---------------------------------------------------------------

TEST_F(Binding, ToPyErrRaisesKuvErrorWithTheDisplayTextForEveryVariant) {
    // Each KuvError kind with the display prefix its text must start with.
    struct Case {
        Kind kind;
        std::string prefix;
    };
    const Case cases[] = {
        {Kind::NotFound, "not found: "},
        {Kind::AlreadyExists, "already exists: "},
        {Kind::NotEmpty, "not empty: "},
        {Kind::InvalidPath, "invalid path: "},
        {Kind::LockConflict, "lock conflict: "},
        {Kind::SeekOutOfBounds, "seek out of bounds: "},
        {Kind::Io, "I/O error: "},
        {Kind::ReadOnly, "read-only: "},
        {Kind::WrongPassword, "wrong password: "},
        {Kind::EncryptionRequired, "encryption required: "},
    };
    // Slashes, both quote kinds and non-ASCII bytes, to show that the text reaches Python without
    // escaping.
    const std::string message = "a/b 'q' \"dq\" \xc3\xbc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // to_py_err returns nullptr with KuvError pending, the form a method returns directly.
        EXPECT_EQ(vadoze::py::to_py_err(KuvError(c.kind, message)), nullptr);
        // Fetching clears the indicator before the next case raises again.
        PyRef error = vadoze::py::fetch_error();
        ASSERT_TRUE(error);
        set("e", error.get());
        // `is` rules out subclasses. Unlike vadoze.InternalError, KuvError derives from Exception.
        EXPECT_TRUE(truth("type(e) is vadoze.KuvError and isinstance(e, Exception)"));
        EXPECT_TRUE(truth("len(e.args) == 1 and type(e.args[0]) is str"));
        // For NotFound the expected text is "not found: " followed by the message, with nothing
        // added.
        EXPECT_EQ(text("e.args[0]"), c.prefix + message);
        EXPECT_EQ(text("str(e)"), c.prefix + message);
    }
}

TEST_F(Binding, ToPyErrKeepsNulBytesAndReplacesInvalidUtf8) {
    // The `s` suffix keeps the NUL. A plain literal would build the string only up to it. The 0xFF
    // byte is invalid UTF-8.
    EXPECT_EQ(vadoze::py::to_py_err(KuvError(Kind::NotFound, "a\0b\xff/c"s)), nullptr);
    PyRef error = vadoze::py::fetch_error();
    ASSERT_TRUE(error);
    set("e", error.get());
    // The C++ escapes yield Python escapes: the NUL appears as \x00, and 0xFF as U+FFFD.
    EXPECT_TRUE(truth("e.args == ('not found: a\\x00b\\ufffd/c',)"));
    // Re-encoded as UTF-8, the replacement character's three bytes stand where 0xFF was, and the
    // NUL is kept.
    EXPECT_EQ(text("e"), "not found: a\0b\xef\xbf\xbd/c"s);
}

TEST_F(Binding, FixedTextKuvErrorHasNoPrefix) {
    // Returns nullptr with KuvError pending, like to_py_err.
    EXPECT_EQ(vadoze::py::raise_kuv_error("Kuv file has been closed"), nullptr);
    PyRef error = vadoze::py::fetch_error();
    ASSERT_TRUE(error);
    set("e", error.get());
    // The text is the whole argument, with no variant prefix.
    EXPECT_TRUE(truth("type(e) is vadoze.KuvError and e.args == ('Kuv file has been closed',)"));
}

// --- DirEntry ---------------------------------------------------------------

TEST_F(Binding, DirEntryShowsItsNameUnescaped) {
    // Expected repr, plus the class attribute the entry's entry_type must be, compared by
    // identity.
    struct Case {
        std::string name;
        EntryType type;
        std::string repr;
        const char* type_object;
    };
    // Quote, backslash, NUL, non-ASCII and empty names. The repr puts each name between single
    // quotes as it is, with no escaping.
    const Case cases[] = {
        {"a.txt", EntryType::Stream, "DirEntry('a.txt', STREAM)", "vadoze.EntryType.STREAM"},
        {"it's", EntryType::Directory, "DirEntry('it's', DIRECTORY)", "vadoze.EntryType.DIRECTORY"},
        {"back\\slash", EntryType::Stream, "DirEntry('back\\slash', STREAM)", "vadoze.EntryType.STREAM"},
        {"nul\0byte"s, EntryType::Directory, "DirEntry('nul\0byte', DIRECTORY)"s, "vadoze.EntryType.DIRECTORY"},
        {"\xc3\xa9t\xc3\xa9", EntryType::Stream, "DirEntry('\xc3\xa9t\xc3\xa9', STREAM)", "vadoze.EntryType.STREAM"},
        {"", EntryType::Stream, "DirEntry('', STREAM)", "vadoze.EntryType.STREAM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repr);
        // A copy is made because make_dir_entry moves from its rvalue argument and `c` is const.
        PyRef entry(vadoze::py::make_dir_entry(std::string(c.name), c.type));
        ASSERT_TRUE(entry);
        set("e", entry.get());
        EXPECT_TRUE(truth("type(e) is vadoze.DirEntry"));
        EXPECT_EQ(text("repr(e)"), c.repr);
        // str gives the same text as repr.
        EXPECT_EQ(text("str(e)"), c.repr);
        EXPECT_TRUE(truth("type(e.name) is str"));
        EXPECT_EQ(text("e.name"), c.name);
        // The variant objects are single objects, so identity with the class attribute must hold.
        EXPECT_TRUE(truth(std::string("e.entry_type is ") + c.type_object));
    }
}

TEST_F(Binding, DirEntriesWithEqualFieldsAreDistinct) {
    // The literal becomes a temporary std::string that binds to the rvalue parameter.
    PyRef first(vadoze::py::make_dir_entry("a.txt", EntryType::Stream));
    PyRef second(vadoze::py::make_dir_entry("a.txt", EntryType::Stream));
    ASSERT_TRUE(first && second);
    set("a", first.get());
    set("b", second.get());
    EXPECT_TRUE(truth("a == a and not (a != a)"));
    // Equal fields do not make entries equal: comparison goes by identity.
    EXPECT_TRUE(truth("not (a == b) and a != b"));
    // A set of two distinct entries keeps both, and an entry's hash stays the same between calls.
    EXPECT_TRUE(truth("len({a, b}) == 2 and hash(a) == hash(a)"));
    EXPECT_TRUE(truth("a.entry_type is b.entry_type"));
}

TEST_F(Binding, DirEntryRefusesAssignment) {
    PyRef entry(vadoze::py::make_dir_entry("x", EntryType::Directory));
    ASSERT_TRUE(entry);
    set("e", entry.get());
    // Assigning or deleting either field, and adding a new attribute, must all raise
    // AttributeError.
    for (const char* statement :
         {"e.name = 'y'", "e.entry_type = vadoze.EntryType.STREAM", "del e.name", "del e.entry_type", "e.extra = 1"}) {
        SCOPED_TRACE(statement);
        // Any exception other than AttributeError escapes the try and fails the test inside run.
        run(std::string("try:\n    ") + statement +
            "\n    outcome = 'assigned'\nexcept AttributeError:\n    outcome = 'refused'\n");
        EXPECT_EQ(text("outcome"), "refused");
    }
    // The refused attempts changed neither field.
    EXPECT_TRUE(truth("e.name == 'x' and e.entry_type is vadoze.EntryType.DIRECTORY"));
}

// --- Variant objects, instance checks, instances and their types -----------------

TEST_F(Binding, VariantConversionsReturnTheClassAttributes) {
    // Captureless lambdas convert to plain function pointers, so one array can hold the calls for
    // both enums.
    struct Case {
        PyObject* (*convert)();
        const char* attribute;
    };
    const Case cases[] = {
        {[] { return vadoze::py::variant_object(OpenMode::Read); }, "vadoze.OpenMode.READ"},
        {[] { return vadoze::py::variant_object(OpenMode::Write); }, "vadoze.OpenMode.WRITE"},
        {[] { return vadoze::py::variant_object(EntryType::Stream); }, "vadoze.EntryType.STREAM"},
        {[] { return vadoze::py::variant_object(EntryType::Directory); }, "vadoze.EntryType.DIRECTORY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        PyRef expected = eval(c.attribute);
        // variant_object returns a new reference, which the PyRef gives back at the end of the
        // iteration.
        PyRef object(c.convert());
        EXPECT_EQ(object.get(), expected.get());
    }
    // A value the conversion has no variant for is reported by a C++ InternalError, which guarded
    // turns into vadoze.InternalError at the boundary.
    EXPECT_THROW(vadoze::py::variant_object(static_cast<OpenMode>(2)), InternalError);
    EXPECT_THROW(vadoze::py::make_dir_entry("x", static_cast<EntryType>(7)), InternalError);
}

TEST_F(Binding, InstanceChecksTellTheClassesApart) {
    // tp_alloc makes a bare Kuv without create or open, enough for the instance checks. kuv_type
    // returns a borrowed type.
    PyRef kuv(vadoze::py::kuv_type()->tp_alloc(vadoze::py::kuv_type(), 0));
    PyRef entry(vadoze::py::make_dir_entry("x", EntryType::Stream));
    ASSERT_TRUE(kuv && entry);
    set("k", kuv.get());
    set("d", entry.get());
    struct Case {
        const char* expression;
        // Expected results of is_kuv, is_open_mode, is_entry_type and is_dir_entry, in that order.
        bool kuv, open_mode, entry_type, dir_entry;
    };
    const Case cases[] = {
        {"k", true, false, false, false},
        {"vadoze.OpenMode.READ", false, true, false, false},
        {"vadoze.OpenMode.WRITE", false, true, false, false},
        {"vadoze.EntryType.DIRECTORY", false, false, true, false},
        {"d", false, false, false, true},
        {"1", false, false, false, false},
        {"vadoze.OpenMode", false, false, false, false},
        {"None", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        PyRef object = eval(c.expression);
        ASSERT_TRUE(object);
        EXPECT_EQ(vadoze::py::is_kuv(object.get()), c.kuv);
        EXPECT_EQ(vadoze::py::is_open_mode(object.get()), c.open_mode);
        EXPECT_EQ(vadoze::py::is_entry_type(object.get()), c.entry_type);
        EXPECT_EQ(vadoze::py::is_dir_entry(object.get()), c.dir_entry);
    }
    EXPECT_TRUE(truth("type(k) is vadoze.Kuv"));
    EXPECT_EQ(vadoze::py::open_mode_of(eval("vadoze.OpenMode.WRITE").get()), OpenMode::Write);
    EXPECT_EQ(vadoze::py::open_mode_of(eval("vadoze.OpenMode.READ").get()), OpenMode::Read);
    // Any object that is not an OpenMode gives nullopt, including a variant of the other enum.
    EXPECT_EQ(vadoze::py::open_mode_of(eval("1").get()), std::nullopt);
    EXPECT_EQ(vadoze::py::open_mode_of(eval("vadoze.EntryType.DIRECTORY").get()), std::nullopt);
}

TEST_F(Binding, AnInstanceHoldsAReferenceToItsType) {
    // Instances of both types must hold one strong reference to their type, taken when made and
    // given back when freed.
    for (PyTypeObject* type : {vadoze::py::kuv_type(), vadoze::py::dir_entry_type()}) {
        SCOPED_TRACE(type->tp_name);
        const Py_ssize_t before = Py_REFCNT(type);
        // Kuv through its bare allocation, DirEntry through its maker.
        PyRef instance = type == vadoze::py::kuv_type()
                             ? PyRef(type->tp_alloc(type, 0))
                             : PyRef(vadoze::py::make_dir_entry("a", EntryType::Stream));
        ASSERT_TRUE(instance);
        EXPECT_EQ(Py_REFCNT(type), before + 1);
        // Move assignment from an empty PyRef releases the instance, so the type's count must
        // return to its earlier value.
        instance = PyRef();
        EXPECT_EQ(Py_REFCNT(type), before);
    }
}

// --- Module exec ----------------------------------------------------------------

constexpr const char* five_names = "['Kuv', 'OpenMode', 'EntryType', 'DirEntry', 'KuvError']";

// Running exec again appends the five names to the existing __all__ list, and rebinds the same
// objects.
TEST_F(Binding, ExecAgainAppendsTheNamesAndBindsTheSameObjects) {
    // saved keeps the objects, and saved_all the list object, so that identity can be checked
    // afterwards.
    run("saved = [getattr(vadoze, n) for n in vadoze.__all__]\nsaved_all = vadoze.__all__");
    ASSERT_EQ(PyModule_ExecDef(module(), def()), 0);
    // The same list now holds ten names: the five twice.
    EXPECT_TRUE(truth(std::string("vadoze.__all__ == ") + five_names + " * 2"));
    EXPECT_TRUE(truth("vadoze.__all__ is saved_all"));
    // zip stops after the five saved objects.
    EXPECT_TRUE(truth("all(getattr(vadoze, n) is o for n, o in zip(vadoze.__all__, saved))"));
    // The module is shared by every test, so __all__ is trimmed back to its five names.
    run("del vadoze.__all__[5:]");

    // Twice on a second module object made from the spec.
    run("fresh = importlib.util.module_from_spec(vadoze.__spec__)");
    PyRef fresh = eval("fresh");
    ASSERT_TRUE(fresh);
    ASSERT_EQ(PyModule_ExecDef(fresh.get(), def()), 0);
    // The first exec starts __all__ with the five names; the second appends them again.
    ASSERT_EQ(PyModule_ExecDef(fresh.get(), def()), 0);
    EXPECT_TRUE(truth(std::string("fresh.__all__ == ") + five_names + " * 2"));
    // Both module objects get the same process-wide classes, not new ones.
    EXPECT_TRUE(truth("all(getattr(fresh, n) is getattr(vadoze, n) for n in vadoze.__all__)"));
    EXPECT_TRUE(truth("fresh.OpenMode.READ is vadoze.OpenMode.READ"));
}

TEST_F(Binding, ExecTakesAnyListAsAllAndRefusesEverythingElse) {
    struct Case {
        const char* setup;   // run with the module object as `m`
        const char* error;   // expected TypeError text, or nullptr for success
        const char* all;     // expected __all__ afterwards
    };
    const Case cases[] = {
        {"pass", nullptr, five_names},
        {"m.__all__ = []", nullptr, five_names},
        {"m.__all__ = ['x']", nullptr, "['x', 'Kuv', 'OpenMode', 'EntryType', 'DirEntry', 'KuvError']"},
        {"class L(list): pass\nm.__all__ = L(['x'])", nullptr,
         "['x', 'Kuv', 'OpenMode', 'EntryType', 'DirEntry', 'KuvError']"},
        {"m.__all__ = ('x',)", "__all__ must be a list", "('x',)"},
        {"m.__all__ = None", "__all__ must be a list", "None"},
        {"m.__all__ = 'Kuv'", "__all__ must be a list", "'Kuv'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        // Each case starts from a new module object. `before` is None when module_from_spec set no
        // __all__.
        run("m = importlib.util.module_from_spec(vadoze.__spec__)\nbefore = getattr(m, '__all__', None)");
        run(c.setup);
        PyRef m = eval("m");
        ASSERT_TRUE(m);
        // 0 on success; -1 with an exception pending.
        const int rc = PyModule_ExecDef(m.get(), def());
        if (c.error == nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(truth("all(getattr(m, n) is getattr(vadoze, n) for n in vadoze.__all__)"));
            // An existing list is extended in place, never replaced.
            EXPECT_TRUE(truth("before is None or m.__all__ is before"));
        } else {
            EXPECT_EQ(rc, -1);
            PyRef error = vadoze::py::fetch_error();
            ASSERT_TRUE(error);
            // The exact type is checked, not a subclass of TypeError.
            EXPECT_EQ(Py_TYPE(error.get()), reinterpret_cast<PyTypeObject*>(PyExc_TypeError));
            EXPECT_EQ(text_of(error.get()), c.error);
            // A non-list __all__ is refused before any name is bound.
            EXPECT_TRUE(truth("not hasattr(m, 'Kuv')"));
        }
        // On failure __all__ stays as the setup left it.
        EXPECT_EQ(text("repr(m.__all__)"), c.all);
    }
}

// Refusing lets only __all__ be set, so exec fails at the first class it binds.
TEST_F(Binding, ExecPassesOnTheErrorOfSettingAnAttribute) {
    run("class Refusing(types.ModuleType):\n"
        "    def __setattr__(self, name, value):\n"
        "        if name != '__all__':\n"
        "            raise RuntimeError('refused ' + name)\n"
        "        super().__setattr__(name, value)\n"
        "m = Refusing('refusing')\n");
    PyRef m = eval("m");
    ASSERT_TRUE(m);
    EXPECT_EQ(PyModule_ExecDef(m.get(), def()), -1);
    PyRef error = vadoze::py::fetch_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(Py_TYPE(error.get()), reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError));
    // Kuv is the first name exec binds, and its error passes through unchanged.
    EXPECT_EQ(text_of(error.get()), "refused Kuv");
    // The name was appended to __all__ before binding the attribute failed, and it stays there.
    EXPECT_EQ(text("m.__all__"), "['Kuv']");
}

// --- C++ exceptions at the boundary ---------------------------------------------

std::function<PyObject*()> boundary_body;
// The body's C++ exceptions pass through this plain function into the guarded wrapper.
PyObject* call_boundary_body(PyObject*, PyObject*) { return boundary_body(); }
// guarded gives the same signature marked noexcept, which PyMethodDef stores as its PyCFunction.
PyMethodDef boundary_method = {"boom", vadoze::py::guarded<call_boundary_body>, METH_NOARGS, nullptr};

TEST_F(Binding, CppExceptionsReachPythonAsInternalErrorOrMemoryError) {
    PyRef function(PyCFunction_New(&boundary_method, nullptr));
    ASSERT_TRUE(function);
    set("boom", function.get());
    // Starts true, so the final check fails unless the released-section case ran and found the
    // lock released.
    bool gil_held_inside = true;
    struct Case {
        const char* name;
        std::function<PyObject*()> body;
        const char* caught_as;  // the first except clause that matches
        const char* type;       // qualified name of the exception's type
        std::string args;       // repr of its args
        std::string stderr_text;
    };
    // InternalError and every other C++ exception become vadoze.InternalError, which is caught
    // only by except BaseException. bad_alloc becomes an argument-less MemoryError and writes
    // nothing to stderr.
    const Case cases[] = {
        {"InternalError", [] () -> PyObject* { throw InternalError("broken invariant: x"); }, "BaseException",
         "vadoze.InternalError", "('broken invariant: x',)", "internal error: broken invariant: x\n"},
        {"other std::exception", [] () -> PyObject* { throw std::runtime_error("other failure"); },
         "BaseException", "vadoze.InternalError", "('other failure',)", "internal error: other failure\n"},
        {"not a std::exception", [] () -> PyObject* { throw 42; }, "BaseException", "vadoze.InternalError",
         "('unknown C++ exception',)", "internal error: unknown C++ exception\n"},
        {"bad_alloc", [] () -> PyObject* { throw std::bad_alloc(); }, "Exception", "builtins.MemoryError", "()",
         ""},
        {"thrown with the interpreter lock released",
         [&] () -> PyObject* {
             // EngineCall's destructor takes the lock back while the exception leaves, so guarded
             // raises it with the lock held.
             return vadoze::py::without_gil([&]() -> PyObject* {
                 gil_held_inside = PyGILState_Check() != 0;
                 throw InternalError("in released section");
             });
         },
         "BaseException", "vadoze.InternalError", "('in released section',)",
         "internal error: in released section\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // boom reads the global at each call, so each case replaces the body before calling it.
        boundary_body = c.body;
        // raise_internal_error writes its line to stderr, and the captured text is compared per
        // case.
        testing::internal::CaptureStderr();
        // except Exception comes first, so only a non-Exception such as vadoze.InternalError
        // reaches the second clause.
        run("try:\n"
            "    boom()\n"
            "    caught = ('nothing', None)\n"
            "except Exception as e:\n"
            "    caught = ('Exception', e)\n"
            "except BaseException as e:\n"
            "    caught = ('BaseException', e)\n"
            "t = type(caught[1])\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(text("caught[0]"), c.caught_as);
        EXPECT_EQ(text("t.__module__ + '.' + t.__qualname__"), c.type);
        EXPECT_EQ(text("repr(caught[1].args)"), c.args);
    }
    // Inside without_gil, the body ran without the interpreter lock.
    EXPECT_FALSE(gil_held_inside);
    EXPECT_TRUE(PyGILState_Check());

    // One InternalError class for the process, and not a module attribute.
    PyRef type = eval("t");
    // The raised class is the one internal_error_type returns, made once for the process.
    EXPECT_EQ(type.get(), vadoze::py::internal_error_type());
    EXPECT_TRUE(truth("issubclass(t, BaseException) and not issubclass(t, Exception)"));
    EXPECT_TRUE(truth("not hasattr(vadoze, 'InternalError') and 'InternalError' not in vadoze.__all__"));
}

TEST_F(Binding, InternalErrorKeepsAPendingPythonErrorAsItsContext) {
    PyRef function(PyCFunction_New(&boundary_method, nullptr));
    ASSERT_TRUE(function);
    set("boom", function.get());
    // A ValueError is pending when the body ends through vadoze::panic, and the boundary's
    // exception takes it as __context__.
    boundary_body = []() -> PyObject* {
        PyErr_SetString(PyExc_ValueError, "what CPython said");
        vadoze::panic("Failed to initialize new exception type.");
    };
    testing::internal::CaptureStderr();
    run("try:\n    boom()\nexcept BaseException as e:\n    caught = e\n");
    // The captured text is discarded; capturing only keeps the message out of the test output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(text("caught"), "Failed to initialize new exception type.");
    EXPECT_TRUE(truth("type(caught.__context__) is ValueError"));
    EXPECT_EQ(text("caught.__context__"), "what CPython said");
}

TEST_F(Binding, WithoutGilReturnsTheResultWithTheLockBack) {
    bool held_inside = true;
    // The work returns a plain int; without_gil returns it once the lock is back.
    const int result = vadoze::py::without_gil([&] {
        held_inside = PyGILState_Check() != 0;
        return 7;
    });
    EXPECT_EQ(result, 7);
    EXPECT_FALSE(held_inside);
    EXPECT_TRUE(PyGILState_Check());
}

// --- Process-wide cells ---------------------------------------------------------------

TEST_F(Binding, ProcessCellMakesItsObjectOnce) {
    // A local cell, separate from the module's, so the test sees its first making.
    vadoze::py::ProcessCell cell;
    int calls = 0;
    auto make = [&] {
        ++calls;
        return PyLong_FromLong(1234567);
    };
    // The cell keeps the one reference make created, and get hands it out borrowed.
    PyObject* first = cell.get(make);
    ASSERT_NE(first, nullptr);
    // The second request returns through peek, without calling make.
    EXPECT_EQ(cell.get(make), first);
    EXPECT_EQ(cell.peek(), first);
    EXPECT_EQ(calls, 1);
    // The cell never gives its reference back, so the test drops it before the cell goes away.
    Py_DECREF(first);
}

TEST_F(Binding, ProcessCellStaysEmptyAfterAFailedMaking) {
    vadoze::py::ProcessCell cell;
    // The maker fails with a Python error: get returns nullptr and stores nothing.
    EXPECT_EQ(cell.get([] {
        PyErr_SetString(PyExc_MemoryError, "no room");
        return static_cast<PyObject*>(nullptr);
    }),
              nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
    PyErr_Clear();
    EXPECT_EQ(cell.peek(), nullptr);

    // The adopted lock_guard unlocks the mutex while the exception leaves get, so the next request
    // is not blocked.
    EXPECT_THROW(cell.get([]() -> PyObject* { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(cell.peek(), nullptr);

    // The third maker runs, which shows both failures left the cell empty and its mutex free.
    PyObject* made = cell.get([] { return PyLong_FromLong(7654321); });  // the mutex was let go
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(cell.peek(), made);
    Py_DECREF(made);
}

// Every thread asks while the maker runs. The maker gives up the interpreter
// lock and waits until all threads have asked, then needs the lock back: it
// gets it only because the waiting threads wait with the lock released.
TEST_F(Binding, ProcessCellRequestsWaitForTheOneMakerWithoutTheInterpreterLock) {
    constexpr int thread_count = 6;
    vadoze::py::ProcessCell cell;
    // Counts the threads that have asked; the maker waits for all six.
    std::latch asked(thread_count);
    std::atomic<int> calls = 0;
    // The maker holds the cell's mutex and releases the interpreter lock while it waits for the
    // latch.
    auto make = [&] {
        ++calls;
        Py_BEGIN_ALLOW_THREADS
        asked.wait();
        Py_END_ALLOW_THREADS
        return PyLong_FromLong(9876543);
    };
    std::vector<PyObject*> results(thread_count, nullptr);
    std::vector<std::thread> threads;
    // The main thread releases the lock so that workers can take it, and it joins them without the
    // lock.
    Py_BEGIN_ALLOW_THREADS
    for (int i = 0; i < thread_count; ++i) {
        threads.emplace_back([&, i] {
            PyGILState_STATE state = PyGILState_Ensure();
            // Counting down before get lets the maker, which waits for every count, finish once
            // all threads have asked.
            asked.count_down();
            // The first thread to take the mutex runs make. The others wait in lock_releasing_gil
            // with the lock released, then find the object through peek.
            results[i] = cell.get(make);
            PyGILState_Release(state);
        });
    }
    for (std::thread& thread : threads) thread.join();
    Py_END_ALLOW_THREADS
    EXPECT_EQ(calls.load(), 1);
    ASSERT_NE(results[0], nullptr);
    for (PyObject* result : results) EXPECT_EQ(result, results[0]);
    // One reference was made, so it is dropped once.
    Py_DECREF(results[0]);
}

// --- Kuv ----------------------------------------------------------------------

// create and open succeed in the engine but the Python object cannot be made:
// the storage object is destroyed at once, so nothing stays open or locked,
// and MemoryError is raised.
TEST_F(Binding, KuvWhoseObjectCannotBeMadeLeavesNothingOpen) {
    PyTypeObject* type = vadoze::py::kuv_type();
    ASSERT_NE(type, nullptr);
    // refused is True only when the call raises MemoryError.
    run("import os, tempfile\n"
        "directory = tempfile.TemporaryDirectory()\n"
        "path = os.path.join(directory.name, 'c.kuv')\n"
        "def refused(call):\n"
        "    try:\n"
        "        call()\n"
        "    except MemoryError:\n"
        "        return True\n"
        "    return False\n");
    // The process-wide Kuv type's allocator is replaced, so the engine succeeds and only the
    // Python object cannot be made.
    const allocfunc saved = type->tp_alloc;
    // The captureless lambda converts to allocfunc. PyErr_NoMemory sets MemoryError and returns
    // nullptr.
    type->tp_alloc = [](PyTypeObject*, Py_ssize_t) -> PyObject* { return PyErr_NoMemory(); };
    const bool create_refused = truth("refused(lambda: vadoze.Kuv.create(path))");
    // create left the file on disk. Opening it for writing is refused only by the allocation, not
    // by a lock.
    const bool open_refused = truth("refused(lambda: vadoze.Kuv.open(path, vadoze.OpenMode.WRITE))");
    // The allocator is restored before the checks, so the type works again for the rest of the
    // process.
    type->tp_alloc = saved;
    EXPECT_TRUE(create_refused);
    EXPECT_TRUE(open_refused);
    EXPECT_TRUE(truth("os.path.exists(path)"));
    // A write open that succeeds shows no lock remains from the refused calls. The store is empty
    // and verifies with no problems.
    run("k = vadoze.Kuv.open(path, vadoze.OpenMode.WRITE)\n"
        "assert k.list() == [] and k.verify() == []\n"
        "k.close()\n"
        "directory.cleanup()\n");
}

}  // namespace
