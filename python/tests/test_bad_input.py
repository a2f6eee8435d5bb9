"""Bad input from Python, case by case: path syntax ("." and "..", slashes,
empty components) in every path parameter of every method, names that
cannot be stored (overlong, lone surrogates), odd names that are valid,
integers out of range and of the wrong type in every integer parameter,
extreme values the engine must refuse or absorb, handles never issued or
already closed, and a Kuv closed by another thread. Every case ends in the
exception and text the system gives, a TypeError, a ValueError (the
UnicodeEncodeError of a lone surrogate) or an OverflowError, and leaves the
container as it was."""

import gc
import threading

import pytest

from conftest import tree
from vadoze import EntryType, Kuv, KuvError, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE
CLOSED = "Kuv file has been closed"
DOT = "invalid path: path cannot contain . or .."
SLASH = "invalid path: path must not start or end with /"
EMPTY = "invalid path: path contains empty component"
HANDLE = "not found: invalid stream handle"
TOO_LONG = "invalid path: name too long"


class Box:
    """A Kuv with what its tests compare against: calls go to the Kuv."""

    def __init__(self, k, path):
        self.k, self.path = k, path
        self.before = tree(k)
        self.problems = k.verify()  # the open handle's blocks, not yet any stream's

    def __getattr__(self, name):
        return getattr(self.k, name)


@pytest.fixture
def box(kuv, path):
    """The directory d holding the closed stream d/s (b"payload") and the
    empty directory d/e; the stream t open for Write as handle 1, holding
    b"open"; handle 2 on d/s for Read."""
    kuv.mkdir("d")
    kuv.mkdir("d/e")
    h = kuv.create_stream("d/s")
    kuv.write(h, b"payload")
    kuv.close_stream(h)
    assert kuv.create_stream("t") == 1
    kuv.write(1, b"open")
    assert kuv.open_stream("d/s", R) == 2
    return Box(kuv, path)


def unchanged(box):
    k = box.k
    assert tree(k) == box.before
    assert (k.tell(1), k.stream_length(1), k.tell(2)) == (4, 4, 0)
    k.seek(2, 0)
    assert k.read(2, 100) == b"payload"
    k.seek(2, 0)
    assert k.verify() == box.problems


def raises(call, error, text=None, prefix=None):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error, raised.value
    if text is not None:
        assert str(raised.value) == text
    if prefix is not None:
        assert str(raised.value).startswith(prefix), str(raised.value)
    if error is KuvError:
        assert len(raised.value.args) == 1
    return raised.value


# --- Path syntax in every path parameter -------------------------------------------------

# (path, text) for paths the syntax check refuses. The check looks at the two
# ends first, then at the components in order, the first bad one deciding.
BAD_PATHS = [
    (".", DOT), ("..", DOT), ("d/.", DOT), ("./d", DOT), ("d/../s", DOT), ("d/./s", DOT), ("d/e/..", DOT),
    ("../../etc/passwd", DOT), ("d/.//s", DOT),
    ("/d", SLASH), ("d/", SLASH), ("/", SLASH), ("//", SLASH), ("/./", SLASH), ("d/s/", SLASH), ("./", SLASH),
    ("d//s", EMPTY), ("d//./s", EMPTY), ("d/e//x", EMPTY),
]

# Every path parameter, as (method, arguments with None for the bad path).
PATH_SLOTS = [
    ("mkdir", (None,)), ("rmdir", (None,)), ("list", (None,)),
    ("rename_dir", (None, "d2")), ("rename_dir", ("d/e", None)),
    ("create_stream", (None, False)), ("create_stream", (None, True)),
    ("open_stream", (None, R)), ("open_stream", (None, W)),
    ("delete_stream", (None,)), ("rename_stream", (None, "u")), ("rename_stream", ("d/s", None)),
]


def fill(args, path):
    return tuple(path if a is None else a for a in args)


@pytest.mark.parametrize("name, args", PATH_SLOTS, ids=[f"{m}-{i}" for i, (m, _) in enumerate(PATH_SLOTS)])
def test_path_syntax_is_refused_in_every_path_parameter(box, name, args):
    for path, text in BAD_PATHS:
        raises(lambda: getattr(box, name)(*fill(args, path)), KuvError, text)
    unchanged(box)


@pytest.mark.parametrize("name, args", PATH_SLOTS, ids=[f"{m}-{i}" for i, (m, _) in enumerate(PATH_SLOTS)])
def test_lone_surrogates_raise_unicode_encode_error(box, name, args):
    for path in ["\ud800", "d/\udfff", "ok\udcff", "\udcff/s", "\ud83d\ude00\ud800", "./\ud800"]:
        error = raises(lambda: getattr(box, name)(*fill(args, path)), UnicodeEncodeError)
        assert isinstance(error, ValueError) and error.reason == "surrogates not allowed"
    unchanged(box)


@pytest.mark.parametrize("method, args", [
    ("create", ()), ("open", (R,)), ("open", (W,)), ("optimize", ()),
])
def test_lone_surrogates_in_a_host_path_create_nothing(tmp_path, method, args):
    raises(lambda: getattr(Kuv, method)(str(tmp_path / "c\udcff.kuv"), *args), UnicodeEncodeError)
    assert list(tmp_path.iterdir()) == []


# Paths that look odd but are valid: they make real entries.
ODD_NAMES = ["...", ". ", " .", ".hidden", "..\x00", "\x00", "a b", "é", "\U0001F600", "\\", "'\"", "\t\n"]


@pytest.mark.parametrize("name", ODD_NAMES, ids=[repr(n) for n in ODD_NAMES])
def test_odd_but_valid_names_round_trip(kuv, name):
    kuv.mkdir(name)
    h = kuv.create_stream(f"{name}/{name}", True)
    kuv.write(h, name.encode() * 100)
    kuv.close_stream(h)
    assert [(e.name, e.entry_type) for e in kuv.list()] == [(name, EntryType.DIRECTORY)]
    assert repr(kuv.list(name)[0]) == f"DirEntry('{name}', STREAM)"
    kuv.rename_stream(f"{name}/{name}", name + "x")
    h = kuv.open_stream(name + "x", R)
    assert kuv.read(h, 10000) == name.encode() * 100
    kuv.close_stream(h)
    kuv.delete_stream(name + "x")
    kuv.rmdir(name)
    assert kuv.list() == [] and kuv.verify() == []


# --- Names that cannot be stored ---------------------------------------------------------

def test_the_longest_storable_names(kuv):
    """A stored name holds at most 65535 bytes, a directory's mark included."""
    kuv.mkdir("d" * 65534)
    h = kuv.create_stream("s" * 65535)
    kuv.close_stream(h)
    kuv.rename_stream("s" * 65535, f"{'d' * 65534}/{'é' * 32767}")  # 65534 bytes of UTF-8
    kuv.rename_dir("d" * 65534, "e" * 65534)
    assert [(e.name, e.entry_type) for e in kuv.list()] == [("e" * 65534, EntryType.DIRECTORY)]
    assert [e.name for e in kuv.list("e" * 65534)] == ["é" * 32767]
    assert kuv.verify() == []


OVERLONG = [
    ("mkdir", ("d" * 65535,)),
    ("mkdir", ("d/" + "x" * 65535,)),
    ("mkdir", ("é" * 40000,)),
    ("create_stream", ("s" * 65536,)),
    ("create_stream", ("d/" + "s" * 100000,)),
    ("create_stream", ("s" * (16 << 20),)),
    ("rename_stream", ("d/s", "u" * 65536)),
    ("rename_dir", ("d/e", "u" * 65535)),
    ("rename_dir", ("d/e", "d/" + "u" * 65535)),
]


@pytest.mark.parametrize("name, args", OVERLONG, ids=[f"{m}-{i}" for i, (m, _) in enumerate(OVERLONG)])
def test_overlong_names_are_refused_and_change_nothing(box, name, args):
    raises(lambda: getattr(box, name)(*args), KuvError, prefix=TOO_LONG)
    unchanged(box)


LONG_PATHS = [
    ("open_stream", ("x" * 70000 + "/s", R), "not found: parent directory does not exist"),
    ("list", ("x" * 70000,), "not found: parent directory does not exist"),
    ("open_stream", ("/".join(["d"] * 20000), R), "not found: parent directory does not exist"),
    ("mkdir", ("/".join(["a"] * 20000),), "not found: parent directory does not exist"),
    ("open_stream", ("d/" + "s" * 70000, R), "not found: d/" + "s" * 70000),
    ("delete_stream", ("d/" + "s" * 70000,), "not found: d/" + "s" * 70000),
]


@pytest.mark.parametrize("name, args, text", LONG_PATHS, ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(LONG_PATHS)])
def test_long_paths_that_name_nothing_are_not_found(box, name, args, text):
    raises(lambda: getattr(box, name)(*args), KuvError, text)
    unchanged(box)


# --- Integers ----------------------------------------------------------------------------

# Every integer parameter, as (method, arguments with None for the bad value).
INT_SLOTS = [
    ("close_stream", (None,)), ("read", (None, 1)), ("read", (2, None)), ("write", (None, b"x")),
    ("seek", (None, 0)), ("seek", (2, None)), ("tell", (None,)), ("stream_length", (None,)),
    ("truncate", (None, 0)), ("truncate", (1, None)), ("reserve", (None, 0)), ("reserve", (1, None)),
    ("stream_reserved", (None,)), ("is_stream_compressed", (None,)),
]
PARAMETER = {("read", 1): "length", ("seek", 1): "pos", ("truncate", 1): "new_len", ("reserve", 1): "n_bytes"}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


OUT_OF_RANGE = [-1, -(2**63), 2**64, 2**64 + 1, 2**200, -(2**200), Index(-5), Index(2**70)]
NOT_INTEGERS = [(1.0, "float"), ("1", "str"), (b"1", "bytes"), (None, "NoneType"), ([1], "list"),
                (1j, "complex"), (OpenMode.READ, "builtins.OpenMode")]


@pytest.mark.parametrize("name, args", INT_SLOTS, ids=[f"{m}-{i}" for i, (m, _) in enumerate(INT_SLOTS)])
def test_integer_parameters_refuse_what_is_out_of_range_or_no_integer(box, name, args):
    position = args.index(None)
    parameter = PARAMETER.get((name, position), "handle")
    for value in OUT_OF_RANGE:
        raises(lambda: getattr(box, name)(*fill(args, value)), OverflowError)
    for value, type_name in NOT_INTEGERS:
        raises(lambda: getattr(box, name)(*fill(args, value)), TypeError,
               f"argument '{parameter}': '{type_name}' object cannot be interpreted as an integer")
    unchanged(box)


@pytest.mark.parametrize("value", [-1, 256, 2**64, -(2**70)])
@pytest.mark.parametrize("parameter", ["block_size_shift", "compressed_block_size_shift"])
def test_shifts_out_of_range_create_nothing(tmp_path, parameter, value):
    raises(lambda: Kuv.create(str(tmp_path / "c.kuv"), **{parameter: value}), OverflowError)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kwargs, text", [
    ({"block_size_shift": 0}, "I/O error: block_size_shift must be >= 9 (minimum 512 bytes for superblock)"),
    ({"block_size_shift": 25, "compressed_block_size_shift": 25}, "I/O error: block_size_shift must be <= 24"),
    ({"compressed_block_size_shift": 31}, "I/O error: compressed_block_size_shift (31) must be <= 30"),
    ({"block_size_shift": 255, "compressed_block_size_shift": 0},
     "I/O error: compressed_block_size_shift (0) must be >= block_size_shift (255)"),
])
def test_shifts_the_engine_refuses_create_nothing(tmp_path, kwargs, text):
    error = raises(lambda: Kuv.create(str(tmp_path / "c.kuv"), **kwargs), KuvError)
    assert str(error).startswith(text)
    assert list(tmp_path.iterdir()) == []


def test_extreme_values_reach_the_engine_and_are_refused_or_absorbed(box):
    top = 2**64 - 1
    raises(lambda: box.seek(1, top), KuvError, f"seek out of bounds: position {top} exceeds stream length 4")
    raises(lambda: box.seek(2, 2**63), KuvError, f"seek out of bounds: position {2**63} exceeds stream length 7")
    for n in (top, 2**63, 2**48 + 1):  # more units than there are block numbers
        raises(lambda: box.reserve(1, n), KuvError, prefix=f"I/O error: cannot reserve {n} bytes: ")
    box.truncate(1, top)  # never grows the stream
    box.truncate(1, 2**63)
    assert box.read(2, 0) == b"" and box.tell(2) == 0
    unchanged(box)


# --- Handles never issued or already closed ------------------------------------------------

HANDLE_CALLS = [
    ("close_stream", ()), ("read", (1,)), ("write", (b"x",)), ("seek", (0,)), ("tell", ()),
    ("stream_length", ()), ("truncate", (0,)), ("reserve", (10,)), ("stream_reserved", ()),
    ("is_stream_compressed", ()),
]


@pytest.mark.parametrize("name, rest", HANDLE_CALLS, ids=[c[0] for c in HANDLE_CALLS])
def test_handles_never_issued_or_closed_are_not_found(box, name, rest):
    box.close_stream(box.open_stream("d/s", R))  # handle 3, closed at once
    other = Kuv.create(box.path + ".other")
    try:
        for _ in range(6):  # the other object's handles 0 to 5 mean nothing here
            other.close_stream(other.create_stream(f"x{_}"))
        for handle in (0, 3, 4, 5, 99, 2**32, 2**63, 2**64 - 1):
            raises(lambda: getattr(box, name)(handle, *rest), KuvError, HANDLE)
    finally:
        other.close()
    unchanged(box)


# --- A Kuv closed by another thread -----------------------------------------------------

EVERY_CALL = [
    ("mkdir", ("n",)), ("rmdir", ("d/e",)), ("list", ()), ("list", ("d",)), ("rename_dir", ("d/e", "e2")),
    ("create_stream", ("n",)), ("open_stream", ("d/s", R)), ("close_stream", (2,)), ("delete_stream", ("d/s",)),
    ("rename_stream", ("d/s", "u")), ("read", (2, 10)), ("write", (1, b"x")), ("seek", (2, 0)), ("tell", (2,)),
    ("stream_length", (2,)), ("truncate", (1, 0)), ("reserve", (1, 0)), ("stream_reserved", (2,)),
    ("is_stream_compressed", (2,)), ("is_encrypted", ()), ("verify", ()),
]


def test_a_kuv_closed_by_another_thread_refuses_every_call(box, path):
    closer = threading.Thread(target=box.close)
    closer.start()
    closer.join(60)
    assert not closer.is_alive()
    for name, args in EVERY_CALL:
        raises(lambda: getattr(box, name)(*args), KuvError, CLOSED)
    box.close()
    k = Kuv.open(path, R)  # the open handle's data reached the file
    h = k.open_stream("t", R)
    assert k.read(h, 10) == b"open"
    k.close()


def test_calls_racing_a_close_complete_or_are_refused(path):
    """Threads keep calling while the main thread closes the object: each
    thread sees its calls succeed up to some point and be refused with
    "Kuv file has been closed" from then on, nothing else; what their
    successful writes wrote is in the container afterwards."""
    k = Kuv.create(path)
    threads = 8
    handles = [k.create_stream(f"s{i}", i % 2 == 1) for i in range(threads)]
    started = threading.Barrier(threads + 1)
    outcomes = [[] for _ in range(threads)]
    written = [0] * threads

    def work(i):
        started.wait(60)
        chunk = bytes([i]) * 1000
        calls = [lambda: k.write(handles[i], chunk), lambda: k.tell(handles[i]), k.list, k.is_encrypted]
        for turn in range(10**9):
            try:
                result = calls[turn % len(calls)]()
                if turn % len(calls) == 0:
                    assert result == len(chunk)
                    written[i] += result
                outcomes[i].append("ok")
            except KuvError as error:
                outcomes[i].append(str(error))
                if outcomes[i][-4:] == [CLOSED] * 4:
                    return

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    started.wait(60)
    while sum(written) < threads * 20000:  # let every thread get some work in
        k.verify()
    k.close()
    for worker in workers:
        worker.join(120)
    assert not any(worker.is_alive() for worker in workers)
    for seen in outcomes:
        first = seen.index(CLOSED)
        assert set(seen[:first]) <= {"ok"} and set(seen[first:]) == {CLOSED}, seen[max(0, first - 2):first + 2]
    k = Kuv.open(path, R)
    for i in range(threads):
        h = k.open_stream(f"s{i}", R)
        assert k.read(h, written[i] + 1) == bytes([i]) * written[i]
    assert k.verify() == []
    k.close()


# --- Arguments whose conversion runs Python code --------------------------------------

def test_an_index_that_closes_the_object_meets_the_closed_check(kuv):
    h = kuv.create_stream("s")

    class Closing:
        def __index__(self):
            kuv.close()
            return 1

    raises(lambda: kuv.read(h, Closing()), KuvError, CLOSED)
    raises(lambda: kuv.tell(h), KuvError, CLOSED)


def test_an_index_that_drops_every_other_reference_leaves_the_call_its_object(path):
    holder = {"k": Kuv.create(path)}
    k = holder["k"]
    h = k.create_stream("s")
    k.write(h, b"abcdef")
    k.seek(h, 0)
    del k

    class Dropping:
        def __index__(self):
            holder.clear()
            gc.collect()
            return 4

    method = Kuv.read
    assert method(holder["k"], h, Dropping()) == b"abcd"  # the call's own arguments keep it alive
    gc.collect()
    k = Kuv.open(path, R)  # collected and closed once the call was done
    h = k.open_stream("s", R)
    assert k.read(h, 10) == b"abcdef"
    k.close()
