"""The path and handle methods of Kuv on real containers: their main paths,
the engine's errors as Python sees them, names holding NUL bytes, and reads
whose buffer cannot be had."""

import os
import re
import struct

import pytest

from vadoze import DirEntry, EntryType, Kuv, KuvError, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE


class IntSub(int):
    def __index__(self):  # never used: an int subclass is read directly
        return 99


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


def numpy_like_true():
    cls = type("bool_", (), {"__bool__": lambda self: True})
    cls.__module__ = "numpy"
    return cls()


def error_text(call, *args):
    with pytest.raises(KuvError) as raised:
        call(*args)
    assert len(raised.value.args) == 1
    return str(raised.value)


def stream_with(k, path, data, compressed=False):
    h = k.create_stream(path, compressed)
    assert k.write(h, data) == len(data)
    k.close_stream(h)


# --- Main paths ------------------------------------------------------------------

def test_directories_and_listing(kuv):
    kuv.mkdir("d")
    kuv.mkdir(StrSub("d/sub"))
    for name in ["b", "ab", "B"]:
        stream_with(kuv, name, b"")
    kuv.mkdir("a-b")
    entries = kuv.list()
    assert type(entries) is list and all(type(e) is DirEntry for e in entries)
    assert [e.name for e in entries] == ["B", "a-b", "ab", "b", "d"]
    assert [e.entry_type for e in entries] == [EntryType.STREAM, EntryType.DIRECTORY, EntryType.STREAM,
                                              EntryType.STREAM, EntryType.DIRECTORY]
    assert entries[1].entry_type is EntryType.DIRECTORY and entries[0].entry_type is EntryType.STREAM
    assert kuv.list() is not kuv.list() and kuv.list()[0] is not entries[0]
    assert [e.name for e in kuv.list("")] == [e.name for e in entries]
    assert [repr(e) for e in kuv.list("d")] == ["DirEntry('sub', DIRECTORY)"]
    assert kuv.list(path="d/sub") == []
    assert kuv.rename_dir("d/sub", "top") is None
    assert kuv.rmdir("top") is None
    assert kuv.list("d") == []
    assert kuv.rmdir("d") is None
    assert [e.name for e in kuv.list()] == ["B", "a-b", "ab", "b"]
    assert kuv.verify() == []


def test_stream_life(kuv):
    kuv.mkdir("d")
    h = kuv.create_stream("d/s")
    assert (kuv.tell(h), kuv.stream_length(h), kuv.is_stream_compressed(h)) == (0, 0, False)
    assert kuv.write(h, b"0123456789" * 10) == 100
    assert (kuv.tell(h), kuv.stream_length(h)) == (100, 100)
    assert kuv.seek(h, 0) is None
    assert kuv.read(h, 4) == b"0123"  # a Write handle reads its own writes
    assert kuv.close_stream(h) is None
    assert kuv.rename_stream("d/s", "t") is None
    r = kuv.open_stream("t", R)
    assert kuv.read(r, 1000) == b"0123456789" * 10
    kuv.close_stream(r)
    assert kuv.delete_stream("t") is None
    assert [e.name for e in kuv.list()] == ["d"]
    assert kuv.verify() == []


def test_read_near_and_at_the_end(kuv):
    stream_with(kuv, "s", bytes(range(100)))
    h = kuv.open_stream("s", R)
    kuv.seek(h, 95)
    data = kuv.read(h, 10)
    assert type(data) is bytes and data == bytes(range(95, 100))
    assert kuv.tell(h) == 100
    assert kuv.read(h, 10) == b"" and kuv.tell(h) == 100
    kuv.seek(h, 50)
    assert kuv.read(h, 0) == b"" and kuv.tell(h) == 50
    assert kuv.read(h, 50) == bytes(range(50, 100)) and kuv.tell(h) == 100
    kuv.seek(h, 100)  # seeking to the length is allowed
    assert error_text(kuv.seek, h, 101) == "seek out of bounds: position 101 exceeds stream length 100"
    assert kuv.tell(h) == 100


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "compressed"])
def test_large_reads_take_both_buffer_paths(kuv, compressed):
    data = bytes(range(256)) * (6 * 4096)  # 6 MiB: above the size read straight into the result
    stream_with(kuv, "big", data, compressed)
    h = kuv.open_stream("big", R)
    assert kuv.is_stream_compressed(h) is compressed
    assert kuv.read(h, 64 << 20) == data  # a short result from a much larger buffer
    kuv.seek(h, 0)
    assert kuv.read(h, 4 << 20) == data[:4 << 20]
    assert kuv.read(h, (4 << 20) + 1) == data[4 << 20:]
    assert kuv.tell(h) == len(data)


def test_write_counts_and_truncate_moves_the_position(kuv):
    h = kuv.create_stream("s")
    assert kuv.write(h, BytesSub(b"x" * 100)) == 100
    assert kuv.write(h, b"") == 0 and kuv.tell(h) == 100
    kuv.truncate(h, 40)
    assert (kuv.tell(h), kuv.stream_length(h)) == (40, 40)
    kuv.seek(h, 20)
    kuv.truncate(h, 30)
    assert (kuv.tell(h), kuv.stream_length(h)) == (20, 30)
    kuv.truncate(h, 1000)  # never grows the stream
    assert (kuv.tell(h), kuv.stream_length(h)) == (20, 30)
    kuv.seek(h, 0)
    assert kuv.read(h, 100) == b"x" * 30


def test_reserve_and_stream_reserved(kuv):
    h = kuv.create_stream("s")
    assert kuv.stream_reserved(h) == 0
    assert kuv.reserve(h, 100000) is None
    reserved = kuv.stream_reserved(h)
    assert type(reserved) is int and reserved >= 100000
    assert (kuv.stream_length(h), kuv.tell(h)) == (0, 0)
    kuv.write(h, b"y" * 10)
    assert error_text(kuv.reserve, h, 5) == "I/O error: cannot reserve 5 bytes: stream size is already 10"
    kuv.close_stream(h)
    r = kuv.open_stream("s", R)
    assert kuv.stream_reserved(r) == reserved and kuv.stream_length(r) == 10


def test_handles_count_from_zero_and_are_never_reused(path):
    k = Kuv.create(path)
    stream_with(k, "a", b"a")  # handle 0
    numbers = [k.open_stream("a", R) for _ in range(3)]
    assert numbers == [1, 2, 3]
    k.close_stream(3)
    assert k.create_stream("b") == 4
    assert error_text(k.tell, 3) == "not found: invalid stream handle"
    assert error_text(k.close_stream, 3) == "not found: invalid stream handle"
    k.close()
    k = Kuv.open(path, R)
    assert k.open_stream("b", R) == 0  # numbering starts again per object
    k.close()


def test_integer_arguments_mean_their_values(kuv):
    stream_with(kuv, "s", b"abcdefgh")                    # handle 0
    handles = [kuv.open_stream("s", R) for _ in range(3)]  # 1, 2, 3
    assert handles == [1, 2, 3]
    kuv.seek(1, 1)
    kuv.seek(2, 2)
    kuv.seek(3, 3)
    assert kuv.tell(True) == 1                 # True is handle 1
    assert kuv.tell(IntSub(2)) == 2            # an int subclass by its value, not its __index__
    assert kuv.tell(Index(3)) == 3             # any other object through __index__
    kuv.seek(Index(1), Index(5))
    assert kuv.read(True, IntSub(2)) == b"fg"
    h = kuv.create_stream("packed", numpy_like_true())
    assert kuv.is_stream_compressed(h) is True


def test_open_stream_modes_and_handle_kinds(kuv):
    stream_with(kuv, "s", b"data")
    r1 = kuv.open_stream("s", R)
    r2 = kuv.open_stream("s", mode=R)
    assert error_text(kuv.open_stream, "s", W) == "lock conflict: lock conflict on stream 1"
    for call, args in [(kuv.write, (r1, b"x")), (kuv.truncate, (r1, 0)), (kuv.reserve, (r1, 10))]:
        assert error_text(call, *args) == "lock conflict: stream is not opened for writing"
    assert (kuv.stream_length(r2), kuv.stream_reserved(r2) >= 4, kuv.is_stream_compressed(r2)) == (4, True, False)
    kuv.close_stream(r1)
    kuv.close_stream(r2)
    w = kuv.open_stream("s", W)
    assert error_text(kuv.open_stream, "s", R) == "lock conflict: lock conflict on stream 1"
    kuv.seek(w, 4)
    kuv.write(w, b"!")
    kuv.close_stream(w)
    r = kuv.open_stream("s", R)
    assert kuv.read(r, 10) == b"data!"


def test_verify_returns_a_list_of_str(kuv):
    kuv.mkdir("d")
    stream_with(kuv, "d/s", b"x" * 5000, True)
    problems = kuv.verify()
    assert type(problems) is list and problems == []


def fnv1a(name):
    value = 0x811C9DC5
    for byte in name:
        value = ((value ^ byte) * 0x01000193) % 2**32
    return value


def test_verify_reports_a_name_table_whose_offsets_were_swapped_in_the_file(path):
    k = Kuv.create(path)
    k.mkdir("alpha")
    stream_with(k, "alpha/kept", b"kept")
    stream_with(k, "beta", b"beta")
    k.close()
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        # The root's entries region, then its two slots: (hash, offset) each.
        entries = re.compile(rb"....\x06\x00alpha/....\x04\x00beta", re.DOTALL)
        found = [m.start() for m in entries.finditer(data)]
        assert len(found) == 1, found
        table = found[0] + 22
        slots = [struct.unpack_from("<II", data, table + 8 * i) for i in range(2)]
        assert sorted(slots) == sorted([(fnv1a(b"alpha/"), 0), (fnv1a(b"beta"), 12)])
        assert struct.unpack_from("<I", data, table + 16)[0] == 22  # the footer: entries_len
        struct.pack_into("<II", data, table, slots[0][0], slots[1][1])
        struct.pack_into("<II", data, table + 8, slots[1][0], slots[0][1])
        f.seek(0)
        f.write(data)

    k = Kuv.open(path, R)
    try:
        assert [e.name for e in k.list("")] == ["alpha", "beta"]
        assert error_text(k.open_stream, "alpha/kept", R) == "not found: parent directory does not exist"
        assert error_text(k.open_stream, "beta", R) == "not found: beta"
        named = b"beta" if slots[1][1] == 12 else b"alpha/"
        assert k.verify() == [
            "L4: name table of directory stream 0 does not match its entries: slot 0 gives hash "
            f"{slots[0][0]:#x} for the entry at offset {slots[1][1]}, whose name hashes to {fnv1a(named):#x}"]
    finally:
        k.close()


def test_verify_reports_a_name_made_twice_in_the_file_with_a_matching_table(path):
    k = Kuv.create(path)
    for name in [b"abc", b"abd", b"zz"]:
        stream_with(k, name.decode(), name)
    k.close()
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        # The root's entries region (three entries, 9 + 9 + 8 bytes), its
        # three slots and its footer.
        entries = re.compile(rb"(....)\x03\x00abc(....)\x03\x00abd(....)\x02\x00zz", re.DOTALL)
        found = list(entries.finditer(data))
        assert len(found) == 1, found
        root = found[0].start()
        ids = [struct.unpack("<I", found[0].group(i))[0] for i in (1, 2, 3)]
        assert struct.unpack_from("<I", data, root + 26 + 24)[0] == 26  # the footer: entries_len
        data[root + 9 + 6:root + 9 + 9] = b"abc"
        # The table rebuilt to match: FNV-1a hashes ascending, equal hashes
        # in entry order, offsets pointing at the entries.
        slots = sorted([(fnv1a(b"abc"), 0), (fnv1a(b"abc"), 9), (fnv1a(b"zz"), 18)], key=lambda s: s[0])
        for i, slot in enumerate(slots):
            struct.pack_into("<II", data, root + 26 + 8 * i, *slot)
        f.seek(0)
        f.write(data)

    k = Kuv.open(path, W)
    try:
        assert [e.name for e in k.list("")] == ["abc", "abc", "zz"]
        r = k.open_stream("abc", R)
        assert k.read(r, 10) == b"abc"  # the second stream cannot be reached
        k.close_stream(r)
        assert k.verify() == [
            f"L4: entry 'abc' (stream {ids[1]}) of directory stream 0 has the same leaf name as entry 'abc' "
            f"(stream {ids[0]})"]
        # The deletion takes the first entry; what remains is sound, and the
        # second stream is reached by its name now.
        k.delete_stream("abc")
        assert k.verify() == []
        r = k.open_stream("abc", R)
        assert k.read(r, 10) == b"abd"
        k.close_stream(r)
    finally:
        k.close()


def test_a_write_too_large_for_its_redirector_leaves_no_orphaned_block(path):
    # 4 KiB blocks list at most 1023 data blocks per redirector; 4 MiB chunks
    # of random bytes need 1025. The write reaches into a second chunk.
    refused = "I/O error: write_block: offset 0 + len 4116 exceeds block_size 4096"
    k = Kuv.create(path, compressed_block_size_shift=22)
    h = k.create_stream("s", compressed=True)
    assert k.write(h, b"a" * 1000) == 1000
    for attempt in range(2):
        if attempt:
            h = k.open_stream("s", W)
            k.seek(h, 1000)
        assert error_text(k.write, h, os.urandom(1 << 22)) == refused
        assert (k.stream_length(h), k.stream_reserved(h)) == (1000, 1 << 22)
        k.close_stream(h)
        assert k.verify() == []
    k.close()
    k = Kuv.open(path, R)
    try:
        assert k.verify() == []
        h = k.open_stream("s", R)
        assert k.read(h, 2000) == b"a" * 1000
    finally:
        k.close()


# --- Engine errors as Python sees them -------------------------------------------

@pytest.fixture
def tree(kuv):
    """d/ holding the stream d/in; the stream s of 100 bytes open for Read as
    handle 2; the stream t."""
    kuv.mkdir("d")
    stream_with(kuv, "d/in", b"in")        # handle 0
    stream_with(kuv, "s", b"s" * 100)      # handle 1
    assert kuv.open_stream("s", R) == 2
    stream_with(kuv, "t", b"")              # handle 3
    return kuv


ERRORS = [
    # the caller's path, exactly as passed
    ("open_stream", ("nope", R), "not found: nope"),
    ("open_stream", ("d", R), "not found: d"),
    ("rmdir", ("s",), "not found: s"),
    ("rmdir", ("d/nope",), "not found: d/nope"),
    ("delete_stream", ("d/nope",), "not found: d/nope"),
    ("rename_stream", ("nope", "x"), "not found: nope"),
    ("rename_dir", ("nope", "x"), "not found: nope"),
    ("mkdir", ("d",), "already exists: d"),
    ("mkdir", ("s",), "already exists: s"),
    ("create_stream", ("d",), "already exists: d"),
    ("create_stream", ("t",), "already exists: t"),
    ("rename_stream", ("t", "d/in"), "already exists: d/in"),
    ("rename_dir", ("d", "t"), "already exists: t"),
    ("rmdir", ("d",), "not empty: d"),
    # handles
    ("tell", (99,), "not found: invalid stream handle"),
    ("read", (0, 1), "not found: invalid stream handle"),
    ("close_stream", (2**64 - 1,), "not found: invalid stream handle"),
    # parents
    ("mkdir", ("x/y",), "not found: parent directory does not exist"),
    ("mkdir", ("s/y",), "not found: parent directory does not exist"),
    ("create_stream", ("nope/s",), "not found: parent directory does not exist"),
    ("list", ("s",), "not found: parent directory does not exist"),
    ("list", ("nope",), "not found: parent directory does not exist"),
    # the root and path syntax
    ("mkdir", ("",), "invalid path: cannot create root directory"),
    ("rmdir", ("",), "invalid path: cannot remove root directory"),
    ("rename_dir", ("", "a"), "invalid path: cannot rename root directory"),
    ("rename_dir", ("d", ""), "invalid path: cannot rename root directory"),
    ("create_stream", ("",), "invalid path: stream path cannot be empty"),
    ("open_stream", ("", R), "invalid path: stream path cannot be empty"),
    ("delete_stream", ("",), "invalid path: stream path cannot be empty"),
    ("rename_stream", ("t", ""), "invalid path: stream path cannot be empty"),
    ("mkdir", ("/a",), "invalid path: path must not start or end with /"),
    ("list", ("d/",), "invalid path: path must not start or end with /"),
    ("create_stream", ("a//b",), "invalid path: path contains empty component"),
    ("open_stream", ("d/../s", R), "invalid path: path cannot contain . or .."),
    # locks and the seek bound
    ("write", (2, b"x"), "lock conflict: stream is not opened for writing"),
    ("delete_stream", ("s",), "lock conflict: cannot delete an open stream"),
    ("rename_stream", ("s", "u"), "lock conflict: cannot rename an open stream"),
    ("seek", (2, 101), "seek out of bounds: position 101 exceeds stream length 100"),
]


@pytest.mark.parametrize("name, args, text", ERRORS, ids=[f"{e[0]}-{i}" for i, e in enumerate(ERRORS)])
def test_engine_errors_reach_python_with_their_display_text(tree, name, args, text):
    assert error_text(getattr(tree, name), *args) == text
    assert [e.name for e in tree.list()] == ["d", "s", "t"]  # a refused call changed nothing
    assert tree.tell(2) == 0


# --- NUL bytes in names --------------------------------------------------------------

def test_nul_is_an_ordinary_name_byte(kuv):
    kuv.mkdir("a\x00b")
    kuv.mkdir("a")
    stream_with(kuv, "a\x00b/s\x00t", b"with nul")
    stream_with(kuv, "a\x00b/s", b"without")
    assert [(e.name, e.entry_type) for e in kuv.list()] == [("a", EntryType.DIRECTORY),
                                                            ("a\x00b", EntryType.DIRECTORY)]
    assert [e.name for e in kuv.list("a\x00b")] == ["s", "s\x00t"]
    assert kuv.list("a") == []
    h = kuv.open_stream("a\x00b/s\x00t", R)
    assert kuv.read(h, 100) == b"with nul"
    kuv.close_stream(h)
    assert error_text(kuv.open_stream, "a\x00b/s\x00", R) == "not found: a\x00b/s\x00"
    kuv.rename_stream("a\x00b/s\x00t", "a/\x00")
    assert [e.name for e in kuv.list("a")] == ["\x00"]
    assert kuv.verify() == []


# --- Reads whose buffer cannot be had ----------------------------------------------

@pytest.mark.parametrize("length", [2**62, 2**63 - 1, 2**63, 2**64 - 1])
def test_read_of_an_impossible_length_raises_memory_error(kuv, length):
    stream_with(kuv, "s", b"abcdef")
    h = kuv.open_stream("s", R)
    kuv.seek(h, 2)
    with pytest.raises(MemoryError):
        kuv.read(h, length)
    assert kuv.tell(h) == 2
    assert kuv.read(h, 3) == b"cde"
    assert kuv.verify() == []


def test_read_on_a_closed_object_allocates_nothing(closed):
    with pytest.raises(KuvError, match="^Kuv file has been closed$"):
        closed.read(0, 2**64 - 1)
    with pytest.raises(OverflowError):
        closed.read(-1, 1)
