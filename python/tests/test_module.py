"""The module vadoze as Python sees it: its attributes, its classes, the
variant objects of OpenMode and EntryType, and what import does twice."""

import importlib
import importlib.util
import operator

import pytest

import vadoze
from vadoze import DirEntry, EntryType, Kuv, KuvError, OpenMode

FIVE = ["Kuv", "OpenMode", "EntryType", "DirEntry", "KuvError"]


def public_names(obj):
    return {name for name in dir(obj) if not name.startswith("__")}


def test_all_lists_the_five_names_in_order():
    assert vadoze.__all__ == FIVE
    assert type(vadoze.__all__) is list
    assert public_names(vadoze) == set(FIVE)
    assert vadoze.__doc__ == ""
    assert not hasattr(vadoze, "InternalError")


# One row per class: the instance to poke at (None when Python cannot get one
# yet), the names it offers, and whether the class behaves like a normal
# class (the exception) or like one that only the module may instantiate.
KUV_METHODS = {
    "create", "open", "close", "mkdir", "rmdir", "list", "rename_dir", "create_stream", "open_stream",
    "close_stream", "delete_stream", "rename_stream", "read", "write", "seek", "tell", "stream_length",
    "truncate", "reserve", "stream_reserved", "is_stream_compressed", "is_encrypted", "verify", "optimize",
}

CLASSES = [
    pytest.param(Kuv, "builtins", "Kuv", None, KUV_METHODS, id="Kuv"),
    pytest.param(OpenMode, "builtins", "OpenMode", OpenMode.READ, {"READ", "WRITE"}, id="OpenMode"),
    pytest.param(EntryType, "builtins", "EntryType", EntryType.STREAM, {"STREAM", "DIRECTORY"},
                 id="EntryType"),
    pytest.param(DirEntry, "builtins", "DirEntry", None, {"name", "entry_type"}, id="DirEntry"),
]


@pytest.mark.parametrize("cls, module, name, instance, names", CLASSES)
def test_value_class_properties(cls, module, name, instance, names):
    assert (cls.__module__, cls.__name__, cls.__qualname__, cls.__doc__) == (module, name, name, None)
    assert cls.__bases__ == (object,)
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert public_names(cls) == names
    for args in [(), (0,), ("x", 1)]:
        with pytest.raises(TypeError, match="cannot create"):
            cls(*args)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (cls,), {})
    with pytest.raises(TypeError):
        exec(f"class Derived(vadoze.{name}):\n    pass\n", {"vadoze": vadoze})
    if instance is not None:
        assert type(instance) is cls
        with pytest.raises(AttributeError):
            instance.extra = 1
        assert not hasattr(instance, "__dict__")
        with pytest.raises(TypeError):
            __import__("weakref").ref(instance)


def test_kuv_error_is_an_ordinary_exception_class():
    assert (KuvError.__module__, KuvError.__name__, KuvError.__qualname__) == ("vadoze", "KuvError", "KuvError")
    assert KuvError.__doc__ is None
    assert KuvError.__bases__ == (Exception,)
    assert repr(KuvError) == "<class 'vadoze.KuvError'>"
    assert public_names(KuvError) == public_names(Exception)
    assert KuvError().args == ()
    error = KuvError("not found: a/b")
    assert error.args == ("not found: a/b",) and str(error) == "not found: a/b"
    error.note = 1  # instances have a __dict__, like every exception
    assert error.note == 1

    class Derived(KuvError):
        pass

    with pytest.raises(KuvError):
        raise Derived("x")


VARIANTS = [
    (OpenMode.READ, OpenMode, "OpenMode.READ", 0),
    (OpenMode.WRITE, OpenMode, "OpenMode.WRITE", 1),
    (EntryType.STREAM, EntryType, "EntryType.STREAM", 0),
    (EntryType.DIRECTORY, EntryType, "EntryType.DIRECTORY", 1),
]


@pytest.mark.parametrize("variant, cls, text, number", VARIANTS, ids=[v[2] for v in VARIANTS])
def test_variant_conversions(variant, cls, text, number):
    attribute = text.split(".")[1]
    assert getattr(cls, attribute) is variant
    assert type(variant) is cls
    assert repr(variant) == text and str(variant) == text and f"{variant}" == text
    assert int(variant) == number and type(int(variant)) is int
    assert bool(variant) is True
    assert cls.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        hash(variant)
    with pytest.raises(TypeError):
        {variant}
    with pytest.raises(TypeError):
        operator.index(variant)
    with pytest.raises(TypeError):
        [0, 1][variant]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index")


R, W = OpenMode.READ, OpenMode.WRITE
S, D = EntryType.STREAM, EntryType.DIRECTORY

# (left, operator, right, expected result)
COMPARISONS = [
    (R, "==", R, True), (R, "!=", R, False), (R, "==", W, False), (R, "!=", W, True),
    (S, "==", S, True), (S, "==", D, False), (D, "!=", S, True),
    (W, "==", 1, True), (1, "==", W, True), (W, "!=", 1, False), (1, "!=", W, False),
    (R, "==", 0, True), (0, "==", R, True), (R, "==", 1, False), (R, "!=", 1, True),
    (D, "==", 1, True), (1, "==", D, True), (S, "==", 1, False),
    (W, "==", True, True), (True, "==", W, True), (R, "==", False, True), (R, "==", True, False),
    (R, "==", 0.0, False), (R, "!=", 0.0, True), (0.0, "==", R, False), (W, "==", 1.0, False),
    (R, "==", EntryType.STREAM, False), (R, "!=", EntryType.STREAM, True),
    (EntryType.STREAM, "==", R, False), (W, "==", D, False),
    (R, "==", 2**70, False), (R, "!=", 2**70, True), (2**70, "==", R, False),
    (R, "==", -(2**70), False), (W, "==", 2**64 + 1, False), (R, "==", -1, False),
    (R, "==", Index(0), True), (Index(1), "==", W, True), (R, "==", Index(1), False),
    (R, "==", Index(2**70), False), (R, "!=", Index(0), False),
    (R, "==", RaisingIndex(), False), (R, "!=", RaisingIndex(), True),
    (R, "==", "0", False), (R, "==", None, False), (R, "!=", None, True), (R, "==", [], False),
]

OPERATORS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le,
             ">": operator.gt, ">=": operator.ge}


@pytest.mark.parametrize("left, op, right, expected", COMPARISONS,
                         ids=[f"{a!r}{op}{b!r}" for a, op, b, _ in COMPARISONS])
def test_variant_equality(left, op, right, expected):
    assert OPERATORS[op](left, right) is expected


ORDERINGS = [(R, W), (W, R), (R, R), (R, 1), (1, W), (S, D), (R, S), (R, 0.5), (R, RaisingIndex()),
             (RaisingIndex(), R), (R, 2**70)]


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
@pytest.mark.parametrize("left, right", ORDERINGS, ids=[f"{a!r},{b!r}" for a, b in ORDERINGS])
def test_variant_ordering_raises_type_error(left, right, op):
    with pytest.raises(TypeError, match="not supported between instances"):
        OPERATORS[op](left, right)


def test_variants_work_as_list_members_by_equality():
    assert [R, W].index(W) == 1
    assert 1 in [W] and W in [1] and R not in [S]
    assert [R, W] == [0, 1]


def test_reload_leaves_the_module_as_it_was():
    all_list = vadoze.__all__
    objects = [getattr(vadoze, name) for name in FIVE]
    assert importlib.reload(vadoze) is vadoze
    assert vadoze.__all__ is all_list and all_list == FIVE
    assert [getattr(vadoze, name) for name in FIVE] == objects
    assert all(getattr(vadoze, name) is obj for name, obj in zip(FIVE, objects))


def test_second_module_object_binds_the_same_objects():
    spec = vadoze.__spec__
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not vadoze
    assert second.__all__ == FIVE and second.__all__ is not vadoze.__all__
    for name in FIVE:
        assert getattr(second, name) is getattr(vadoze, name)
    assert second.OpenMode.READ is OpenMode.READ and second.EntryType.DIRECTORY is EntryType.DIRECTORY
    assert vadoze.__all__ == FIVE
    with pytest.raises(second.KuvError):
        raise KuvError("same class")
