"""Scenarios that run in a child interpreter with the I/O gate preloaded
(started by conftest.run_gated). Each parks a storage call inside its file
I/O, or fails one of its transfers, and checks what Python sees meanwhile
and afterwards. A failed check raises, so the child exits non-zero and the
parent test fails with this process's output.

Run as: python -c "import gate_scenarios; gate_scenarios.main()" NAME ARG..."""

import ctypes
import errno
import gc
import os
import sys
import threading

from vadoze import Kuv, KuvError, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE
TIMEOUT_MS = 60_000
LOCKED_WRITE = "I/O error: Kuv file is locked by another process: Resource temporarily unavailable (os error 11)"


class Gate:
    """The gate library's controls, through ctypes (whose calls release the
    interpreter lock, so waiting here lets the parked thread's caller run)."""

    READ, WRITE = 1, 2

    def __init__(self):
        lib = ctypes.CDLL(os.environ["VADOZE_IO_GATE"])
        lib.io_gate_arm.argtypes = [ctypes.c_char_p]
        lib.io_gate_hold.argtypes = [ctypes.c_int, ctypes.c_long]
        lib.io_gate_fail.argtypes = [ctypes.c_int, ctypes.c_long, ctypes.c_int]
        lib.io_gate_wait_held.argtypes = [ctypes.c_long]
        lib.io_gate_record.argtypes = [ctypes.c_long]
        lib.io_gate_record_count.restype = ctypes.c_long
        self.lib = lib

    def arm(self, path):
        assert self.lib.io_gate_arm(os.fsencode(os.path.realpath(path))) == 0

    def hold(self, kinds, nth=1):
        self.lib.io_gate_hold(kinds, nth)

    def fail(self, kinds, err, nth=1):
        self.lib.io_gate_fail(kinds, nth, err)

    def wait_held(self):
        assert self.lib.io_gate_wait_held(TIMEOUT_MS) == 1, "no call reached the gate"

    def is_held(self):
        return self.lib.io_gate_is_held() == 1

    def release(self):
        self.lib.io_gate_release()

    def records(self):
        """(kind, held the interpreter lock) of every matching call so far."""
        out = []
        for i in range(self.lib.io_gate_record_count()):
            value = self.lib.io_gate_record(i)
            out.append((value & 3, bool(value & 4)))
        return out

    def clear(self):
        self.lib.io_gate_clear_records()

    def disarm(self):
        self.lib.io_gate_disarm()


class Call(threading.Thread):
    """One call on its own thread; finish() returns its result or raises its error."""

    def __init__(self, function, *args):
        super().__init__(daemon=True)
        self.function, self.args = function, args
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.function(*self.args)
        except BaseException as error:  # handed to the main thread
            self.error = error

    def finish(self):
        self.join(TIMEOUT_MS / 1000)
        assert not self.is_alive(), "the call did not finish"
        if self.error is not None:
            raise self.error
        return self.result


def write_stream(k, path, data, compressed=False):
    h = k.create_stream(path, compressed)
    assert k.write(h, data) == len(data)
    k.close_stream(h)


def read_stream(k, path):
    h = k.open_stream(path, R)
    data = k.read(h, k.stream_length(h))
    k.close_stream(h)
    return data


def python_work():
    """Plain Python, which runs only while the parked call has let the
    interpreter lock go."""
    return sum(i * i for i in range(20000))


def busy_container(directory):
    """A container open for Write with a cached directory, a data stream,
    a Write handle on "open" holding unflushed data, a work directory and
    a Read handle on "other" (the handle the main thread queries)."""
    path = os.path.join(directory, "c.kuv")
    k = Kuv.create(path)
    k.mkdir("cached")
    k.mkdir("work")
    write_stream(k, "cached/x", b"x")
    write_stream(k, "data", bytes(range(256)) * 4096)  # 1 MiB
    write_stream(k, "other", b"o" * 777)
    assert [e.name for e in k.list("cached")] == ["x"]  # fills the cache
    unflushed = k.create_stream("open")
    k.write(unflushed, b"u" * 5000)
    other = k.open_stream("other", R)
    k.seek(other, 7)
    return path, k, other, unflushed


# --- The interpreter lock is released while each kind of call does I/O ---

def held_call(kind, directory):
    path, k, other, unflushed = busy_container(directory)
    second = os.path.join(directory, "second.kuv")
    target = path
    queries = True  # the main thread calls methods on k meanwhile
    if kind == "mkdir":
        gate_kind, call, expect = Gate.WRITE, (k.mkdir, "work/new"), None
    elif kind == "read":
        r = k.open_stream("data", R)
        gate_kind, call, expect = Gate.READ, (k.read, r, 1 << 20), bytes(range(256)) * 4096
    elif kind == "write":
        w = k.create_stream("work/w")
        gate_kind, call, expect = Gate.WRITE, (k.write, w, b"w" * 100000), 100000
    elif kind == "close_stream":
        w = k.create_stream("work/w")
        k.write(w, b"w" * 3000)
        gate_kind, call, expect = Gate.WRITE, (k.close_stream, w), None
    elif kind == "verify":
        k.close_stream(unflushed)  # its blocks would count as orphaned until then
        gate_kind, call, expect = Gate.READ, (k.verify,), []
    elif kind == "close":
        gate_kind, call, expect, queries = Gate.WRITE, (k.close,), None, False
    elif kind in ("create", "open", "optimize"):
        k.close()
        queries = False
        target = second
        if kind == "create":
            gate_kind, call = Gate.WRITE, (Kuv.create, second)
        else:
            Kuv.create(second).close()
            gate_kind = Gate.READ
            call = (Kuv.open, second, R) if kind == "open" else (Kuv.optimize, second)
        expect = "object"
    else:
        raise ValueError(kind)

    gate = Gate()
    gate.arm(target)
    gate.hold(gate_kind)
    thread = Call(*call)
    thread.start()
    gate.wait_held()
    assert python_work() > 0
    if queries:
        assert k.tell(other) == 7 and k.stream_length(other) == 777
        assert [e.name for e in k.list("cached")] == ["x"]
    assert gate.is_held()
    gate.release()
    result = thread.finish()
    records = gate.records()
    gate.disarm()
    assert records, "the call made no I/O on the file"
    held_record = next(r for r in records if r[0] == gate_kind)
    assert held_record == (gate_kind, False), records
    assert all(not gil for _, gil in records), records
    if expect == "object":
        assert result is not None
        if isinstance(result, Kuv):
            result.close()
    else:
        assert result == expect, result
    if kind == "close":
        k = Kuv.open(path, R)
        assert read_stream(k, "open") == b"u" * 5000
    if kind in ("mkdir", "write", "close_stream", "read", "verify"):
        k.close()
        k = Kuv.open(path, R)
        assert k.verify() == []
        assert read_stream(k, "open") == b"u" * 5000
    if kind in ("close_stream", "write"):
        k.close()
        k = Kuv.open(path, R)
        assert read_stream(k, "work/w") == (b"w" * 3000 if kind == "close_stream" else b"w" * 100000)
    k.close()
    print("ok", kind, len(records))


# --- close while a call is parked -------------------------------------------------

def close_while_held(directory):
    path, k, other, unflushed = busy_container(directory)
    gate = Gate()
    gate.arm(path)
    gate.hold(Gate.WRITE)
    thread = Call(k.mkdir, "work/late")
    thread.start()
    gate.wait_held()
    assert k.close() is None  # returns at once: the parked call still holds a reference
    try:
        k.list()
        raise AssertionError("a closed object answered")
    except KuvError as error:
        assert error.args == ("Kuv file has been closed",)
    try:
        Kuv.open(path, W)
        raise AssertionError("the file was not locked any more")
    except KuvError as error:
        assert str(error) == LOCKED_WRITE, str(error)
    assert gate.is_held()
    gate.release()
    assert thread.finish() is None  # the parked call completed against the open storage
    gate.disarm()
    k = Kuv.open(path, W)  # the last reference went with the call: unlocked
    assert [e.name for e in k.list("work")] == ["late"]
    assert read_stream(k, "open") == b"u" * 5000  # flushed by the destruction
    assert k.verify() == []
    k.close()
    print("ok")


# --- Where the last reference goes decides where the destruction runs ------------

def destruction_point(kind, directory):
    path, k, other, unflushed = busy_container(directory)
    gate = Gate()
    gate.arm(path)
    if kind == "mkdir":
        gate.hold(Gate.WRITE)
        thread = Call(k.mkdir, "work/last")
    elif kind == "read":
        r = k.open_stream("data", R)
        gate.hold(Gate.READ)
        thread = Call(k.read, r, 1 << 20)
    else:
        raise ValueError(kind)
    thread.start()
    gate.wait_held()
    assert k.close() is None
    gate.clear()
    gate.release()
    thread.finish()
    writes = [gil for kind_, gil in gate.records() if kind_ == Gate.WRITE]
    gate.disarm()
    assert writes, "nothing was written after the release"
    if kind == "mkdir":
        # mkdir gives its reference up inside the released section
        assert writes == [False] * len(writes), writes
    else:
        # read gives it up after taking the lock back: the flush runs with it
        assert writes == [True] * len(writes), writes
    k = Kuv.open(path, R)
    assert read_stream(k, "open") == b"u" * 5000
    assert k.verify() == []
    k.close()
    print("ok", kind, len(writes))


def drop_releases_the_lock_for_the_flush(directory):
    path, k, other, unflushed = busy_container(directory)
    gate = Gate()
    gate.arm(path)
    del k
    gc.collect()
    writes = [gil for kind, gil in gate.records() if kind == Gate.WRITE]
    gate.disarm()
    assert writes and writes == [False] * len(writes), writes
    k = Kuv.open(path, W)
    assert read_stream(k, "open") == b"u" * 5000
    k.close()
    print("ok")


# --- A flush that fails ----------------------------------------------------------

def close_with_failing_flush(directory):
    path, k, other, unflushed = busy_container(directory)
    gate = Gate()
    gate.arm(path)
    gate.fail(Gate.WRITE, errno.EIO)  # the descriptor write of the open Write handle
    try:
        k.close()
        raise AssertionError("close reported success")
    except KuvError as error:
        assert str(error) == "I/O error: Input/output error (os error 5)", str(error)
    gate.disarm()
    try:
        k.tell(other)
        raise AssertionError("the object stayed open")
    except KuvError as error:
        assert error.args == ("Kuv file has been closed",)
    assert k.close() is None
    k = Kuv.open(path, W)  # closed and unlocked all the same
    assert read_stream(k, "other") == b"o" * 777
    k.close()
    print("ok")


def drop_with_failing_flush(directory):
    path, k, other, unflushed = busy_container(directory)
    gate = Gate()
    gate.arm(path)
    gate.fail(Gate.WRITE, errno.EIO)
    sys.stderr.flush()
    print("--- drop", file=sys.stderr, flush=True)
    del k
    gc.collect()
    print("--- dropped", file=sys.stderr, flush=True)
    gate.disarm()
    k = Kuv.open(path, W)
    k.close()
    print("ok")


# --- The interpreter's exit past a call that never ends ---

def exit_past_a_held_call(directory):
    """A write on one container is held inside its pwrite for good; another
    container has a handle open with 1 MiB written on it. The program leaves
    by sys.exit(0): the exit waits for the held call up to its bound, then
    closes the idle container (the test reopens it) and ends."""
    held_path = os.path.join(directory, "held.kuv")
    kept_path = os.path.join(directory, "kept.kuv")
    held = Kuv.create(held_path)
    kept = Kuv.create(kept_path)
    h = kept.create_stream("big")
    kept.write(h, b"b" * (1 << 20))
    w = held.create_stream("w")
    gate = Gate()
    gate.arm(held_path)
    gate.hold(Gate.WRITE)
    Call(held.write, w, b"w" * 100000).start()
    gate.wait_held()
    print("held", flush=True)
    sys.exit(0)


def main():
    name, *args = sys.argv[1:]
    globals()[name](*args)
