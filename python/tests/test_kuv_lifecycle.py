"""Making, opening, optimizing, closing and dropping Kuv objects: what
reaches the file, what the file lock allows, and what a closed object does."""

import gc
import os
import pathlib

import pytest

from conftest import PASSWORD
from vadoze import EntryType, Kuv, KuvError, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE
CLOSED = "Kuv file has been closed"
LOCKED_READ = "I/O error: Kuv file is locked by another process: lock acquisition failed because the operation would block"
LOCKED_WRITE = "I/O error: Kuv file is locked by another process: Resource temporarily unavailable (os error 11)"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.fixture(scope="module")
def encrypted(tmp_path_factory):
    """One encrypted container for the module (Argon2id makes every create
    and open with a password cost tens of milliseconds): the stream "s"
    holds b"secret data"."""
    path = str(tmp_path_factory.mktemp("enc") / "e.kuv")
    k = Kuv.create(path, password=PASSWORD)
    h = k.create_stream("s")
    k.write(h, b"secret data")
    k.close()
    return path


def file_bytes(path):
    return pathlib.Path(path).read_bytes()


def error_text(call, *args, **kwargs):
    with pytest.raises(KuvError) as raised:
        call(*args, **kwargs)
    assert len(raised.value.args) == 1
    return str(raised.value)


# --- create --------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, shift, chunk", [
    ({}, 12, 15),
    ({"compressed_block_size_shift": None}, 12, 15),
    ({"block_size_shift": 9, "compressed_block_size_shift": 9}, 9, 9),
    ({"block_size_shift": Index(10), "compressed_block_size_shift": Index(20)}, 10, 20),
    ({"block_size_shift": 13}, 13, 15),
])
def test_create_records_the_shifts_in_the_file(path, kwargs, shift, chunk):
    k = Kuv.create(path, **kwargs)
    assert k.is_encrypted() is False
    h = k.create_stream("z", True)
    k.write(h, b"abc" * 5000)
    k.close()
    data = file_bytes(path)
    assert data[:10] == b"kuvkuvkuv\x01" and int.from_bytes(data[10:12], "little") == 14
    assert data[12] == shift and data[13] == 0               # layer-2 header: shift, plain
    assert data[26:32] == b"zudu  " and data[32] == 4        # admin slot 0: the layer-3 header
    assert data[53] == chunk                                 # its compressed-block shift
    k = Kuv.open(path, R)
    h = k.open_stream("z", R)
    assert k.is_stream_compressed(h) is True and k.read(h, 20000) == b"abc" * 5000
    k.close()


@pytest.mark.parametrize("shift, refused, sound", [
    (12, [1, 9, 11], [0, 12, 22, 30]),
    (16, [1, 9, 15], [0, 16, 30]),
])
def test_open_refuses_a_stored_chunk_shift_below_the_block_shift_but_0(path, shift, refused, sound):
    k = Kuv.create(path, block_size_shift=shift, compressed_block_size_shift=shift)
    stream_bytes = os.urandom(3000)
    h = k.create_stream("s", False)
    k.write(h, stream_bytes)
    k.close()
    data = bytearray(file_bytes(path))
    assert data[26:32] == b"zudu  " and data[53] == shift
    for stored in refused + sound:
        data[53] = stored
        pathlib.Path(path).write_bytes(data)
        for mode in (R, W):
            if stored in refused:
                assert error_text(Kuv.open, path, mode) == (
                    f"I/O error: compressed_block_size_shift ({stored}) must be >= block_size_shift ({shift})")
                continue
            k = Kuv.open(path, mode)
            try:
                assert k.verify() == []
                h = k.open_stream("s", R)
                assert k.read(h, 5000) == stream_bytes
            finally:
                k.close()


def test_a_stored_chunk_shift_of_0_means_no_compressed_streams(path):
    k = Kuv.create(path)
    h = k.create_stream("s", False)
    k.write(h, b"plain")
    k.close()
    data = bytearray(file_bytes(path))
    assert data[53] == 15
    data[53] = 0
    pathlib.Path(path).write_bytes(data)
    k = Kuv.open(path, W)
    for name in ("s", "t"):  # refused before the name is looked at
        assert error_text(k.create_stream, name, True) == "I/O error: compression not configured for this filesystem"
    h = k.create_stream("t", False)
    k.write(h, b"more")
    k.close_stream(h)
    assert k.verify() == []
    k.close()
    before = file_bytes(path)
    assert before[53] == 0
    k = Kuv.open(path, R)
    assert contents(k, ["s", "t"]) == {"s": (b"plain", False), "t": (b"more", False)}
    assert k.verify() == []
    k.close()
    # The copy's create refuses the shift; the source is closed again.
    assert error_text(Kuv.optimize, path) == \
        "I/O error: compressed_block_size_shift (0) must be >= block_size_shift (12)"
    assert not os.path.exists(path + ".optimize.tmp")
    assert file_bytes(path) == before
    Kuv.open(path, W).close()


@pytest.mark.parametrize("kwargs, text", [
    ({"compressed_block_size_shift": 11},
     "I/O error: compressed_block_size_shift (11) must be >= block_size_shift (12)"),
    ({"block_size_shift": 8}, "I/O error: block_size_shift must be >= 9 (minimum 512 bytes for superblock)"),
    ({"block_size_shift": True, "compressed_block_size_shift": True},
     "I/O error: block_size_shift must be >= 9 (minimum 512 bytes for superblock)"),
    ({"block_size_shift": 40, "compressed_block_size_shift": 40}, None),
    ({"block_size_shift": 255, "compressed_block_size_shift": 255}, None),
    ({"block_size_shift": 12, "compressed_block_size_shift": 255}, None),
])
def test_engine_refusals_of_create_leave_no_file(tmp_path, kwargs, text):
    path = str(tmp_path / "c.kuv")
    message = error_text(Kuv.create, path, **kwargs)
    if text is not None:
        assert message == text
    else:
        assert message.startswith("I/O error: ")
    assert list(tmp_path.iterdir()) == []


def test_create_refuses_an_existing_path_and_leaves_it(tmp_path):
    existing = tmp_path / "taken"
    existing.write_bytes(b"not a container")
    relative = os.path.relpath(existing)
    assert error_text(Kuv.create, relative) == f"already exists: {relative}"
    assert existing.read_bytes() == b"not a container"


@pytest.mark.parametrize("method, args", [
    ("create", ()), ("open", (OpenMode.WRITE,)), ("open", (OpenMode.READ,)), ("optimize", ()),
])
def test_host_path_with_nul_is_refused_before_any_system_call(tmp_path, method, args):
    Kuv.create(str(tmp_path / "a")).close()
    before = sorted(p.name for p in tmp_path.iterdir())
    message = error_text(getattr(Kuv, method), str(tmp_path / "a") + "\x00b", *args)
    assert message.startswith("I/O error: ") and message.endswith("path contains a NUL byte")
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_empty_password_makes_an_encrypted_container(path):
    k = Kuv.create(path, password=b"")
    assert k.is_encrypted() is True
    k.close()
    data = file_bytes(path)
    assert int.from_bytes(data[10:12], "little") == 143 and data[13] == 1
    assert b"zudu" not in data  # block 0 is encrypted too
    assert error_text(Kuv.open, path, R) == "encryption required: file is encrypted but no password was provided"
    k = Kuv.open(path, R, b"")
    assert k.is_encrypted() is True and k.list() == []
    k.close()


# --- open ----------------------------------------------------------------------

@pytest.mark.parametrize("held, wanted, text", [
    (W, R, LOCKED_READ),
    (W, W, LOCKED_WRITE),
    (R, W, LOCKED_WRITE),
    (R, R, None),
])
def test_open_against_the_file_lock_in_one_process(path, held, wanted, text):
    Kuv.create(path).close()
    holder = Kuv.open(path, held)
    try:
        if text is None:
            other = Kuv.open(path, wanted)
            assert other.list() == []
            other.close()
        else:
            assert error_text(Kuv.open, path, wanted) == text
    finally:
        holder.close()
    Kuv.open(path, W).close()  # the lock went with the objects


def test_create_holds_the_container_for_write(path):
    k = Kuv.create(path)
    assert error_text(Kuv.open, path, R) == LOCKED_READ
    k.close()
    Kuv.open(path, R).close()


def test_open_for_read_refuses_changes(path):
    k = Kuv.create(path)
    k.close_stream(k.create_stream("s"))
    k.close()
    k = Kuv.open(path, mode=R)
    for call, args in [(k.mkdir, ("d",)), (k.create_stream, ("t",)), (k.open_stream, ("s", W)),
                       (k.delete_stream, ("s",)), (k.rename_stream, ("s", "t")), (k.rmdir, ("",)),
                       (k.rename_dir, ("a", "b"))]:
        assert error_text(call, *args) == "read-only: Kuv file is opened for reading"
    h = k.open_stream("s", R)
    assert k.read(h, 10) == b""
    k.close()


def test_open_of_a_missing_or_foreign_file(tmp_path):
    missing = str(tmp_path / "missing.kuv")
    assert error_text(Kuv.open, missing, R) == \
        "I/O error: failed to open Kuv file: No such file or directory (os error 2)"
    foreign = tmp_path / "foreign"
    foreign.write_bytes(b"x" * 64)
    assert error_text(Kuv.open, str(foreign), W) == "I/O error: not a Kuv file (bad magic)"


def test_password_errors(encrypted, tmp_path):
    assert error_text(Kuv.open, encrypted, R) == \
        "encryption required: file is encrypted but no password was provided"
    assert error_text(Kuv.open, encrypted, R, b"wrong") == "wrong password: password verification hash mismatch"
    plain = str(tmp_path / "plain.kuv")
    Kuv.create(plain).close()
    assert error_text(Kuv.open, plain, R, PASSWORD) == "I/O error: password provided but file is not encrypted"
    k = Kuv.open(encrypted, R, password=PASSWORD)
    assert k.is_encrypted() is True
    h = k.open_stream("s", R)
    assert k.read(h, 100) == b"secret data"
    k.close()


def test_no_text_shows_the_password(encrypted, tmp_path, capfd):
    texts = []
    for call in [lambda: Kuv.open(encrypted, R),
                 lambda: Kuv.open(encrypted, R, PASSWORD[:-1]),
                 lambda: Kuv.open(encrypted, W, PASSWORD + b"x"),
                 lambda: Kuv.optimize(encrypted, b"wrong " + PASSWORD),
                 lambda: Kuv.open(str(tmp_path / "none"), R, PASSWORD),
                 lambda: Kuv.create(encrypted, password=PASSWORD),
                 lambda: Kuv.create(str(tmp_path / "x"), 12, 11, PASSWORD),
                 lambda: Kuv.create(str(tmp_path / "y"), password=PASSWORD.decode("latin-1"))]:
        with pytest.raises(Exception) as raised:
            call()
        texts += [str(raised.value), repr(raised.value), repr(raised.value.args)]
    k = Kuv.open(encrypted, R, PASSWORD)
    texts += [repr(k), repr(k.list()), str(k.verify())]
    k.close()
    out, err = capfd.readouterr()
    texts += [out, err]
    for secret in (PASSWORD, PASSWORD[:8], PASSWORD[-8:]):
        for text in texts:
            assert secret not in text.encode("utf-8", "surrogateescape")
            assert secret.decode("latin-1") not in text


# --- optimize ------------------------------------------------------------------

def fragmented(path, password=None):
    """A container with free space between its streams; returns the
    expected contents of the survivors by path."""
    k = Kuv.create(path, password=password)
    k.mkdir("d")
    kept = {}
    for i in range(40):
        name = f"d/s{i}" if i % 2 else f"s{i}"
        h = k.create_stream(name, i % 3 == 0)
        data = bytes([i]) * (3000 + 997 * i)
        k.write(h, data)
        k.reserve(h, 64 * 1024)
        k.close_stream(h)
        kept[name] = data
    for i in range(0, 40, 4):
        name = f"d/s{i}" if i % 2 else f"s{i}"
        k.delete_stream(name)
        del kept[name]
    k.close()
    return kept


def contents(k, names):
    out = {}
    for name in names:
        h = k.open_stream(name, R)
        out[name] = (k.read(h, k.stream_length(h)), k.is_stream_compressed(h))
        k.close_stream(h)
    return out


def test_optimize_reclaims_free_space_and_keeps_every_byte(path):
    kept = fragmented(path)
    before_size = os.path.getsize(path)
    k = Kuv.open(path, R)
    before = contents(k, kept)
    listing = [(e.name, e.entry_type) for e in k.list()] + [(e.name, e.entry_type) for e in k.list("d")]
    k.close()
    reclaimed = Kuv.optimize(path)
    assert type(reclaimed) is int and reclaimed > 0
    assert reclaimed == before_size - os.path.getsize(path)
    assert not os.path.exists(path + ".optimize.tmp")
    k = Kuv.open(path, R)
    assert contents(k, kept) == before
    assert [(e.name, e.entry_type) for e in k.list()] + [(e.name, e.entry_type) for e in k.list("d")] == listing
    assert k.verify() == []
    k.close()
    assert Kuv.optimize(path) == 0  # nothing left to reclaim


def test_optimize_of_an_encrypted_container(encrypted):
    assert error_text(Kuv.optimize, encrypted) == \
        "encryption required: file is encrypted but no password was provided"
    assert Kuv.optimize(encrypted, PASSWORD) >= 0
    k = Kuv.open(encrypted, R, PASSWORD)
    assert contents(k, ["s"]) == {"s": (b"secret data", False)}
    k.close()


@pytest.mark.parametrize("mode", [R, W])
def test_optimize_of_a_held_container_is_refused_by_the_lock(path, mode):
    Kuv.create(path).close()
    before = file_bytes(path)
    k = Kuv.open(path, mode)
    assert error_text(Kuv.optimize, path) == LOCKED_WRITE
    k.close()
    assert file_bytes(path) == before
    assert not os.path.exists(path + ".optimize.tmp")
    assert Kuv.optimize(path) >= 0


def test_optimize_leaves_a_file_at_the_temporary_path(path):
    fragmented(path)
    before = file_bytes(path)
    temporary = pathlib.Path(path + ".optimize.tmp")
    temporary.write_bytes(b"someone else's")
    assert error_text(Kuv.optimize, path) == f"already exists: {path}.optimize.tmp"
    assert temporary.read_bytes() == b"someone else's"
    assert file_bytes(path) == before


# --- close and drop ------------------------------------------------------------

def test_close_twice_returns_none(kuv):
    assert kuv.close() is None
    assert kuv.close() is None


# Every method but close, with arguments that would be valid on an open object.
ALL_OTHER_METHODS = [
    ("mkdir", ("d2",)), ("rmdir", ("d",)), ("list", ()), ("list", ("d",)), ("rename_dir", ("d", "e")),
    ("create_stream", ("t",)), ("create_stream", ("t", True)), ("open_stream", ("s", R)), ("close_stream", (0,)),
    ("delete_stream", ("s",)), ("rename_stream", ("s", "t")), ("read", (0, 1)), ("write", (0, b"x")),
    ("seek", (0, 0)), ("tell", (0,)), ("stream_length", (0,)), ("truncate", (0, 0)), ("reserve", (0, 10)),
    ("stream_reserved", (0,)), ("is_stream_compressed", (0,)), ("is_encrypted", ()), ("verify", ()),
]


@pytest.mark.parametrize("name, args", ALL_OTHER_METHODS, ids=[f"{m[0]}-{i}" for i, m in enumerate(ALL_OTHER_METHODS)])
def test_every_method_refuses_a_closed_object(path, name, args):
    k = Kuv.create(path)
    k.mkdir("d")
    h = k.create_stream("s")
    assert h == 0
    k.close()
    with pytest.raises(KuvError) as raised:
        getattr(k, name)(*args)
    assert raised.value.args == (CLOSED,)
    k.close()
    k = Kuv.open(path, R)  # nothing was done to the container
    assert [e.name for e in k.list()] == ["d", "s"] and k.list("d") == []
    k.close()


def test_close_with_open_handles_persists_their_data(path):
    k = Kuv.create(path)
    k.close_stream(k.create_stream("other"))
    plain = k.create_stream("plain")
    packed = k.create_stream("packed", compressed=True)
    k.write(plain, b"p" * 70000)
    k.write(packed, b"q" * 300000)
    reader = k.open_stream("other", R)
    assert k.close() is None
    k = Kuv.open(path, R)
    assert contents(k, ["plain", "packed"]) == {"plain": (b"p" * 70000, False), "packed": (b"q" * 300000, True)}
    assert k.verify() == []
    k.close()
    assert (plain, packed, reader) == (1, 2, 3)


def test_an_object_dropped_open_flushes_and_unlocks(path, capfd):
    k = Kuv.create(path)
    h = k.create_stream("s")
    k.write(h, b"kept" * 1000)
    del k
    gc.collect()
    k = Kuv.open(path, W)
    h = k.open_stream("s", R)
    assert k.read(h, 10000) == b"kept" * 1000
    k.close()
    assert capfd.readouterr().err == ""


def test_a_closed_object_is_collected_quietly(path, capfd):
    k = Kuv.create(path)
    k.close()
    del k
    gc.collect()
    Kuv.open(path, W).close()
    assert capfd.readouterr() == ("", "")
