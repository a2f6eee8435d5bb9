"""The class Kuv as Python sees it before any storage work: its method table,
the matching of arguments to parameters, and the conversion of every kind of
argument. A closed object is used wherever a call must get past matching and
conversion without touching a container: an accepted argument then reaches
the closed-object check."""

import pathlib
import types
import weakref

import pytest

from vadoze import EntryType, Kuv, KuvError, OpenMode

CLOSED = "Kuv file has been closed"

# (name, kind, text signature), in the order of the method table.
METHODS = [
    ("create", "static", "(path, block_size_shift=12, compressed_block_size_shift=None, password=None)"),
    ("open", "static", "(path, mode, password=None)"),
    ("close", "noargs", "($self)"),
    ("mkdir", "method", "($self, path)"),
    ("rmdir", "method", "($self, path)"),
    ("list", "method", '($self, path="")'),
    ("rename_dir", "method", "($self, old_path, new_path)"),
    ("create_stream", "method", "($self, path, compressed=False)"),
    ("open_stream", "method", "($self, path, mode)"),
    ("close_stream", "method", "($self, handle)"),
    ("delete_stream", "method", "($self, path)"),
    ("rename_stream", "method", "($self, old_path, new_path)"),
    ("read", "method", "($self, handle, length)"),
    ("write", "method", "($self, handle, data)"),
    ("seek", "method", "($self, handle, pos)"),
    ("tell", "method", "($self, handle)"),
    ("stream_length", "method", "($self, handle)"),
    ("truncate", "method", "($self, handle, new_len)"),
    ("reserve", "method", "($self, handle, n_bytes)"),
    ("stream_reserved", "method", "($self, handle)"),
    ("is_stream_compressed", "method", "($self, handle)"),
    ("is_encrypted", "noargs", "($self)"),
    ("verify", "noargs", "($self)"),
    ("optimize", "static", "(path, password=None)"),
]

STATIC_DOCS = {
    "create": "Create a new Kuv file. Compression support is always enabled.\n"
              "If `compressed_block_size_shift` is None, uses the default (15 = 32 KB).\n"
              "If `password` is provided, the file is encrypted with AES-XTS.",
    "open": "Open an existing Kuv file.\n"
            "If the file is encrypted, `password` must be provided.",
    "optimize": "Optimize a Kuv file by rewriting it without free blocks.\n"
                "Removes free blocks and rewrites streams contiguously for maximum locality.\n"
                "Returns the number of bytes reclaimed.\n"
                "For encrypted files, the password must be provided.",
}


# --- Surface ------------------------------------------------------------------

def test_method_table_holds_the_24_methods_in_order():
    own = [name for name in Kuv.__dict__ if not name.startswith("__")]
    assert own == [name for name, _, _ in METHODS]
    assert {name for name in Kuv.__dict__ if name.startswith("__")} <= {"__doc__", "__module__"}


@pytest.mark.parametrize("name, kind, signature", METHODS, ids=[m[0] for m in METHODS])
def test_method_kind_signature_and_doc(name, kind, signature):
    raw = Kuv.__dict__[name]
    method = getattr(Kuv, name)
    if kind == "static":
        assert type(raw) is staticmethod
        assert isinstance(method, types.BuiltinFunctionType)
        assert method.__doc__ == STATIC_DOCS[name]
    else:
        assert type(raw).__name__ == "method_descriptor"
        assert method.__doc__ is None
    assert method.__name__ == name and method.__qualname__ == f"Kuv.{name}"
    assert method.__text_signature__ == signature


def test_class_has_no_protocols_of_its_own(kuv):
    for slot in ("__enter__", "__exit__", "__dict__", "__weakref__", "__len__", "__iter__"):
        assert not hasattr(kuv, slot)
    assert type(kuv).__repr__ is object.__repr__
    assert type(kuv).__eq__ is object.__eq__
    assert repr(kuv).startswith("<builtins.Kuv object at 0x")
    assert kuv == kuv and kuv != object()
    with pytest.raises(TypeError):
        weakref.ref(kuv)
    with pytest.raises(AttributeError):
        kuv.extra = 1
    with pytest.raises((TypeError, AttributeError)):
        with kuv:
            pass


def test_static_methods_work_through_an_instance(kuv, tmp_path):
    other = str(tmp_path / "other.kuv")
    made = kuv.create(other)
    assert type(made) is Kuv and made is not kuv
    made.close()
    again = kuv.open(other, OpenMode.READ)
    again.close()
    assert kuv.optimize(other) >= 0


# --- Argument matching --------------------------------------------------------

R = OpenMode.READ

# (method name, args, kwargs, expected TypeError text). The methods: rename_dir
# (two required), close_stream (one required), open (static: required and
# optional), create_stream (required and optional), list (only optional),
# create (static: one required, three optional).
MATCHING = [
    ("rename_dir", (), {}, "Kuv.rename_dir() missing 2 required positional arguments: 'old_path' and 'new_path'"),
    ("rename_dir", ("a",), {}, "Kuv.rename_dir() missing 1 required positional argument: 'new_path'"),
    ("rename_dir", (), {"new_path": "b"}, "Kuv.rename_dir() missing 1 required positional argument: 'old_path'"),
    ("rename_dir", ("a", "b", "c"), {}, "Kuv.rename_dir() takes 2 positional arguments but 3 were given"),
    ("rename_dir", ("a", "b"), {"x": 1}, "Kuv.rename_dir() got an unexpected keyword argument 'x'"),
    ("rename_dir", ("a",), {"old_path": "b"}, "Kuv.rename_dir() got multiple values for argument 'old_path'"),
    # too many wins over a bad keyword; keywords are judged in call order and
    # before missing parameters; matching comes before any conversion
    ("rename_dir", ("a", "b", "c"), {"x": 1}, "Kuv.rename_dir() takes 2 positional arguments but 3 were given"),
    ("rename_dir", ("a",), {"x": 1}, "Kuv.rename_dir() got an unexpected keyword argument 'x'"),
    ("rename_dir", ("a",), {"old_path": "b", "x": 1},
     "Kuv.rename_dir() got multiple values for argument 'old_path'"),
    ("rename_dir", ("a",), {"x": 1, "old_path": "b"}, "Kuv.rename_dir() got an unexpected keyword argument 'x'"),
    ("rename_dir", (1,), {}, "Kuv.rename_dir() missing 1 required positional argument: 'new_path'"),
    ("close_stream", (1, 2), {}, "Kuv.close_stream() takes 1 positional arguments but 2 were given"),
    ("close_stream", (), {}, "Kuv.close_stream() missing 1 required positional argument: 'handle'"),
    ("close_stream", (), {"handles": 1}, "Kuv.close_stream() got an unexpected keyword argument 'handles'"),
    ("open", (), {}, "Kuv.open() missing 2 required positional arguments: 'path' and 'mode'"),
    ("open", ("p",), {}, "Kuv.open() missing 1 required positional argument: 'mode'"),
    ("open", (), {"password": b"", "mode": R}, "Kuv.open() missing 1 required positional argument: 'path'"),
    ("open", ("p", R, None, 4), {}, "Kuv.open() takes from 2 to 3 positional arguments but 4 were given"),
    ("open", ("p",), {"modes": R}, "Kuv.open() got an unexpected keyword argument 'modes'"),
    ("open", ("p", R), {"password": None, "path": "p"}, "Kuv.open() got multiple values for argument 'path'"),
    ("create_stream", ("s", True, 3), {},
     "Kuv.create_stream() takes from 1 to 2 positional arguments but 3 were given"),
    ("create_stream", (), {"compressed": True}, "Kuv.create_stream() missing 1 required positional argument: 'path'"),
    ("create_stream", ("s", True), {"compressed": True},
     "Kuv.create_stream() got multiple values for argument 'compressed'"),
    ("list", ("a", "b"), {}, "Kuv.list() takes from 0 to 1 positional arguments but 2 were given"),
    ("list", (), {"p": ""}, "Kuv.list() got an unexpected keyword argument 'p'"),
    ("list", ("",), {"path": ""}, "Kuv.list() got multiple values for argument 'path'"),
    ("create", (), {}, "Kuv.create() missing 1 required positional argument: 'path'"),
    ("create", (), {"block_size_shift": 12}, "Kuv.create() missing 1 required positional argument: 'path'"),
    ("create", ("p", 12, 15, None, 5), {}, "Kuv.create() takes from 1 to 4 positional arguments but 5 were given"),
    ("create", ("p",), {"shift": 12}, "Kuv.create() got an unexpected keyword argument 'shift'"),
    ("create", ("p", 12), {"block_size_shift": 12}, "Kuv.create() got multiple values for argument 'block_size_shift'"),
    ("optimize", ("p", None, 1), {}, "Kuv.optimize() takes from 1 to 2 positional arguments but 3 were given"),
    ("optimize", (), {"password": None}, "Kuv.optimize() missing 1 required positional argument: 'path'"),
]


@pytest.mark.parametrize("name, args, kwargs, text", MATCHING,
                         ids=[f"{m[0]}-{i}" for i, m in enumerate(MATCHING)])
def test_argument_matching_errors(closed, tmp_path, name, args, kwargs, text):
    with pytest.raises(TypeError) as raised:
        getattr(closed, name)(*args, **kwargs)
    assert str(raised.value) == text
    assert type(raised.value) is TypeError and raised.value.__cause__ is None
    assert list(tmp_path.iterdir()) == [tmp_path / "closed.kuv"]


@pytest.mark.parametrize("name, args, kwargs", [
    ("rename_dir", (), {"new_path": "b", "old_path": "a"}),
    ("read", (), {"length": 1, "handle": 0}),
    ("create_stream", ("s",), {}),
    ("create_stream", (), {"path": "s", "compressed": True}),
    ("list", (), {}),
    ("list", (), {"path": "d"}),
    ("seek", (0,), {"pos": 0}),
])
def test_every_parameter_can_be_given_by_keyword(closed, name, args, kwargs):
    with pytest.raises(KuvError, match=f"^{CLOSED}$"):
        getattr(closed, name)(*args, **kwargs)


def test_static_methods_take_keywords(tmp_path):
    path = str(tmp_path / "k.kuv")
    Kuv.create(path=path, password=None, compressed_block_size_shift=None, block_size_shift=12).close()
    Kuv.open(mode=OpenMode.READ, path=path).close()
    assert Kuv.optimize(password=None, path=path) >= 0


@pytest.mark.parametrize("name", ["close", "is_encrypted", "verify"])
def test_methods_without_parameters_refuse_arguments(kuv, name):
    with pytest.raises(TypeError, match=rf"^Kuv\.{name}\(\) takes no arguments \(1 given\)$"):
        getattr(kuv, name)(1)
    with pytest.raises(TypeError, match=rf"^Kuv\.{name}\(\) takes no keyword arguments$"):
        getattr(kuv, name)(x=1)
    assert kuv.is_encrypted() is False  # the object still works afterwards


# --- Argument conversion --------------------------------------------------------

class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class IntSub(int):
    def __index__(self):  # never used: an int subclass is read directly
        return 99


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexRaises:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class Outer:
    class Inner:
        pass


def type_error_from_value_error():
    try:
        raise ValueError("root cause")
    except ValueError as cause:
        error = TypeError("index refused")
        error.__cause__ = cause
        return error


def make_numpy_like(name, truth):
    """A stand-in for a NumPy boolean scalar: a type named `name` whose
    __module__ is "numpy"; `truth` is a bool or an exception to raise."""
    def __bool__(self):
        if isinstance(truth, BaseException):
            raise truth
        return truth
    cls = type(name, (), {"__bool__": __bool__})
    cls.__module__ = "numpy"
    return cls()


def call(kuv, name, *args):
    return getattr(kuv, name)(*args)


# (method, args, exception type, exact text or None for CPython's own text)
REFUSALS = [
    # str rule
    ("mkdir", (1,), TypeError, "argument 'path': 'int' object is not an instance of 'str'"),
    ("mkdir", (None,), TypeError, "argument 'path': 'None' is not an instance of 'str'"),
    ("mkdir", (b"a",), TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
    ("mkdir", (pathlib.PurePosixPath("a"),), TypeError,
     "argument 'path': 'PurePosixPath' object is not an instance of 'str'"),
    ("mkdir", (Outer.Inner(),), TypeError, "argument 'path': 'Outer.Inner' object is not an instance of 'str'"),
    ("mkdir", ("a\ud800",), UnicodeEncodeError, None),
    ("list", (None,), TypeError, "argument 'path': 'None' is not an instance of 'str'"),
    ("rename_dir", (1, 2), TypeError, "argument 'old_path': 'int' object is not an instance of 'str'"),
    ("rename_stream", ("a", 2), TypeError, "argument 'new_path': 'int' object is not an instance of 'str'"),
    # integer rule
    ("tell", (-1,), OverflowError, None),
    ("tell", (2**64,), OverflowError, None),
    ("tell", (Index(-1),), OverflowError, None),
    ("tell", (1.0,), TypeError, "argument 'handle': 'float' object cannot be interpreted as an integer"),
    ("tell", (None,), TypeError, "argument 'handle': 'NoneType' object cannot be interpreted as an integer"),
    ("tell", ("1",), TypeError, "argument 'handle': 'str' object cannot be interpreted as an integer"),
    ("tell", (IndexRaises(ValueError("no")),), ValueError, "no"),
    ("read", (0, -1), OverflowError, None),
    ("read", (0, 1.5), TypeError, "argument 'length': 'float' object cannot be interpreted as an integer"),
    ("seek", (0, 1.5), TypeError, "argument 'pos': 'float' object cannot be interpreted as an integer"),
    ("truncate", (0, 1.5), TypeError, "argument 'new_len': 'float' object cannot be interpreted as an integer"),
    ("reserve", (0, 1.5), TypeError, "argument 'n_bytes': 'float' object cannot be interpreted as an integer"),
    ("reserve", (0, 2**64), OverflowError, None),
    # bool rule
    ("create_stream", ("s", 1), TypeError, "argument 'compressed': 'int' object is not an instance of 'bool'"),
    ("create_stream", ("s", 0), TypeError, "argument 'compressed': 'int' object is not an instance of 'bool'"),
    ("create_stream", ("s", None), TypeError, "argument 'compressed': 'None' is not an instance of 'bool'"),
    ("create_stream", ("s", "yes"), TypeError, "argument 'compressed': 'str' object is not an instance of 'bool'"),
    ("create_stream", ("s", make_numpy_like("int_", True)), TypeError,
     "argument 'compressed': 'int_' object is not an instance of 'bool'"),
    ("create_stream", ("s", make_numpy_like("bool_", TypeError("no truth"))), TypeError,
     "argument 'compressed': no truth"),
    ("create_stream", ("s", make_numpy_like("bool_", ValueError("ambiguous"))), ValueError, "ambiguous"),
    # bytes rule
    ("write", (0, bytearray(b"x")), TypeError, "argument 'data': 'bytearray' object is not an instance of 'bytes'"),
    ("write", (0, memoryview(b"x")), TypeError,
     "argument 'data': 'memoryview' object is not an instance of 'bytes'"),
    ("write", (0, "x"), TypeError, "argument 'data': 'str' object is not an instance of 'bytes'"),
    ("write", (0, None), TypeError, "argument 'data': 'None' is not an instance of 'bytes'"),
    # OpenMode rule
    ("open_stream", ("s", 1), TypeError, "argument 'mode': 'int' object is not an instance of 'OpenMode'"),
    ("open_stream", ("s", None), TypeError, "argument 'mode': 'None' is not an instance of 'OpenMode'"),
    ("open_stream", ("s", EntryType.STREAM), TypeError,
     "argument 'mode': 'EntryType' object is not an instance of 'OpenMode'"),
    # the first failing parameter in signature order is the one reported
    ("read", ("x", "y"), TypeError, "argument 'handle': 'str' object cannot be interpreted as an integer"),
    ("open_stream", (1, 1), TypeError, "argument 'path': 'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("name, args, error, text", REFUSALS, ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)])
def test_refused_arguments_raise_their_conversion_error_even_when_closed(closed, name, args, error, text):
    with pytest.raises(error) as raised:
        call(closed, name, *args)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value) == text
    if error is TypeError and "object is not an instance" in str(raised.value):
        assert raised.value.__cause__ is None


# Accepted edge values reach the closed-object check.
ACCEPTED = [
    ("mkdir", (StrSub("a"),)), ("mkdir", ("",)), ("mkdir", ("a\x00b",)), ("list", ()), ("list", ("",)),
    ("tell", (True,)), ("tell", (False,)), ("tell", (IntSub(3),)), ("tell", (Index(5),)), ("tell", (2**64 - 1,)),
    ("read", (0, 0)), ("read", (0, 2**64 - 1)),
    ("create_stream", ("s", True)), ("create_stream", ("s", False)),
    ("create_stream", ("s", make_numpy_like("bool_", True))),
    ("create_stream", ("s", make_numpy_like("bool", False))),
    ("write", (0, BytesSub(b"x"))), ("write", (0, b"")),
    ("open_stream", ("s", OpenMode.READ)), ("open_stream", ("s", OpenMode.WRITE)),
]


@pytest.mark.parametrize("name, args", ACCEPTED, ids=[f"{a[0]}-{i}" for i, a in enumerate(ACCEPTED)])
def test_accepted_arguments_reach_the_closed_check(closed, name, args):
    with pytest.raises(KuvError) as raised:
        call(closed, name, *args)
    assert raised.value.args == (CLOSED,)


def test_real_numpy_booleans_are_accepted(closed):
    numpy = pytest.importorskip("numpy")
    for value in (numpy.bool_(True), numpy.bool_(False)):
        with pytest.raises(KuvError, match=f"^{CLOSED}$"):
            closed.create_stream("s", value)
    with pytest.raises(TypeError, match="^argument 'compressed': '.*' object is not an instance of 'bool'$"):
        closed.create_stream("s", numpy.int64(1))


@pytest.mark.parametrize("error_maker", [
    lambda: TypeError("plain"),
    type_error_from_value_error,
], ids=["no-cause", "with-cause"])
def test_wrapped_type_error_carries_the_first_errors_cause(closed, error_maker):
    first = error_maker()
    with pytest.raises(TypeError) as raised:
        closed.seek(0, IndexRaises(first))
    assert str(raised.value) == f"argument 'pos': {first}"
    assert raised.value is not first
    assert raised.value.__cause__ is first.__cause__


def test_subclass_of_type_error_passes_unchanged(closed):
    class MyTypeError(TypeError):
        pass
    first = MyTypeError("mine")
    with pytest.raises(MyTypeError) as raised:
        closed.tell(IndexRaises(first))
    assert raised.value is first


# (keyword arguments of create, exception type, exact text or None)
CREATE_REFUSALS = [
    ({"path": 1}, TypeError, "argument 'path': 'int' object is not an instance of 'str'"),
    ({"block_size_shift": None}, TypeError,
     "argument 'block_size_shift': 'NoneType' object cannot be interpreted as an integer"),
    ({"block_size_shift": 12.0}, TypeError,
     "argument 'block_size_shift': 'float' object cannot be interpreted as an integer"),
    ({"block_size_shift": "12"}, TypeError,
     "argument 'block_size_shift': 'str' object cannot be interpreted as an integer"),
    ({"block_size_shift": 256}, OverflowError, "out of range integral type conversion attempted"),
    ({"block_size_shift": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"block_size_shift": Index(300)}, OverflowError, "out of range integral type conversion attempted"),
    ({"block_size_shift": 2**64}, OverflowError, None),
    ({"block_size_shift": -(2**64)}, OverflowError, None),
    ({"compressed_block_size_shift": 256}, OverflowError, "out of range integral type conversion attempted"),
    ({"compressed_block_size_shift": 1.0}, TypeError,
     "argument 'compressed_block_size_shift': 'float' object cannot be interpreted as an integer"),
    ({"compressed_block_size_shift": IndexRaises(ValueError("v"))}, ValueError, "v"),
    ({"password": "secret"}, TypeError, "argument 'password': 'str' object is not an instance of 'bytes'"),
    ({"password": bytearray(b"secret")}, TypeError,
     "argument 'password': 'bytearray' object is not an instance of 'bytes'"),
    ({"password": 0}, TypeError, "argument 'password': 'int' object is not an instance of 'bytes'"),
]


@pytest.mark.parametrize("kwargs, error, text", CREATE_REFUSALS, ids=[str(c[0]) for c in CREATE_REFUSALS])
def test_bad_argument_of_create_creates_no_file(tmp_path, kwargs, error, text):
    arguments = {"path": str(tmp_path / "new.kuv"), **kwargs}
    with pytest.raises(error) as raised:
        Kuv.create(**arguments)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value) == text
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name, kwargs, text", [
    ("open", {"mode": 1}, "argument 'mode': 'int' object is not an instance of 'OpenMode'"),
    ("open", {"mode": OpenMode.READ, "password": "pw"},
     "argument 'password': 'str' object is not an instance of 'bytes'"),
    ("optimize", {"password": memoryview(b"pw")},
     "argument 'password': 'memoryview' object is not an instance of 'bytes'"),
])
def test_bad_argument_of_open_and_optimize(tmp_path, name, kwargs, text):
    path = str(tmp_path / "c.kuv")
    Kuv.create(path).close()
    before = pathlib.Path(path).read_bytes()
    with pytest.raises(TypeError) as raised:
        getattr(Kuv, name)(path, **kwargs)
    assert str(raised.value) == text
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.kuv"]
    assert pathlib.Path(path).read_bytes() == before
