"""Property-based tests: random sequences of operations on a container and
on an in-memory model of it (directories; streams as bytes with their
compressed flag; open handles with mode and position) agree after every
step, in results, in errors and in the handle numbers issued, and after
the container is closed and opened again.

Names come from a small alphabet so that steps collide: they make, remove
and rename entries that exist, are missing, are open or are non-empty.

HYPOTHESIS_EXAMPLES (default 50) sets the number of examples of the plain
machine (the encrypted one runs a tenth of them) and makes the run random
instead of derandomized."""

import os
import tempfile

import pytest

hypothesis = pytest.importorskip("hypothesis", reason="python3-hypothesis is not importable by this interpreter")
from hypothesis import HealthCheck, settings, strategies as st  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule  # noqa: E402

from vadoze import EntryType, Kuv, KuvError, OpenMode  # noqa: E402

R, W = OpenMode.READ, OpenMode.WRITE
EXAMPLES = int(os.environ.get("HYPOTHESIS_EXAMPLES", "50"))
LONG_RUN = "HYPOTHESIS_EXAMPLES" in os.environ
PARENT = "not found: parent directory does not exist"

NAMES = st.sampled_from(["a", "b", "B", "a-b", "é"])
PATHS = st.lists(NAMES, min_size=1, max_size=3).map("/".join)
DATA = st.one_of(
    st.binary(max_size=300),
    st.tuples(st.binary(min_size=1, max_size=8), st.integers(1, 6000)).map(lambda t: (t[0] * t[1])[:40000]),
)


def parent_of(path):
    return path.rpartition("/")[0]


def inside(path, directory):
    return path.startswith(directory + "/")


class Handle:
    def __init__(self, path, mode):
        self.path, self.mode, self.position = path, mode, 0


class ContainerMachine(RuleBasedStateMachine):
    """The container under test (self.k) and its model: `dirs` ("" is the
    root), `streams` (path -> [committed bytes, compressed]), `handles`
    (number -> Handle) with the working content of Write handles in
    `working` (path -> bytearray), and `next_handle`."""

    password = None

    def __init__(self):
        super().__init__()
        self.directory = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.directory.name, "m.kuv")
        self.k = None

    @initialize(shifts=st.sampled_from([(9, 9), (9, 12), (12, 15)]))
    def make(self, shifts):
        self.k = Kuv.create(self.path, shifts[0], shifts[1], self.password)
        self.dirs = {""}
        self.streams = {}
        self.handles = {}
        self.working = {}
        self.next_handle = 0

    def teardown(self):
        try:
            if self.k is not None:
                self.k.close()
        finally:
            self.directory.cleanup()

    # --- Predictions --------------------------------------------------------------

    def expect(self, call, outcome):
        """Runs call; outcome is a KuvError text (an exact text, or a prefix
        ending in a blank) or None for success. Returns the call's result."""
        if outcome is None:
            return call()
        with pytest.raises(KuvError) as raised:
            call()
        text = str(raised.value)
        if outcome.endswith(" "):
            assert text.startswith(outcome), text
        else:
            assert text == outcome
        return None

    def exists(self, path):
        return path in self.dirs or path in self.streams

    def parent_error(self, path):
        return None if parent_of(path) in self.dirs else PARENT

    def open_on(self, path):
        return [h for h in self.handles.values() if h.path == path]

    def content(self, path):
        return self.working[path] if path in self.working else self.streams[path][0]

    def issue(self, path, mode):
        number = self.next_handle
        self.next_handle += 1
        self.handles[number] = Handle(path, mode)
        if mode is W:
            self.working[path] = bytearray(self.streams[path][0])
        return number

    # --- Drawing arguments: mostly entries that exist, sometimes anything ---

    def draw_path(self, data, pool=None):
        """A path in an existing directory; or, with pool, mostly one of the
        pool (streams or directories); sometimes any path at all."""
        choice = data.draw(st.integers(0, 9))
        if choice == 0:
            return data.draw(PATHS)
        if pool is not None and pool and choice < 7:
            return data.draw(st.sampled_from(sorted(pool)))
        parent = data.draw(st.sampled_from(sorted(self.dirs)))
        leaf = data.draw(NAMES)
        return f"{parent}/{leaf}" if parent else leaf

    def draw_handle(self, data):
        if self.handles and data.draw(st.integers(0, 9)) > 0:
            return data.draw(st.sampled_from(sorted(self.handles)))
        return data.draw(st.integers(0, self.next_handle + 2))

    def moved(self, path, old, new):
        return new + path[len(old):] if path == old or inside(path, old) else path

    # --- Directories ----------------------------------------------------------------

    @rule(data=st.data())
    def mkdir(self, data):
        path = self.draw_path(data)
        error = self.parent_error(path) or (f"already exists: {path}" if self.exists(path) else None)
        self.expect(lambda: self.k.mkdir(path), error)
        if error is None:
            self.dirs.add(path)

    @rule(data=st.data())
    def rmdir(self, data):
        path = self.draw_path(data, self.dirs - {""})
        error = self.parent_error(path)
        if error is None and path not in self.dirs:
            error = f"not found: {path}"
        if error is None and any(inside(p, path) for p in [*self.dirs, *self.streams]):
            error = f"not empty: {path}"
        self.expect(lambda: self.k.rmdir(path), error)
        if error is None:
            self.dirs.discard(path)

    @rule(data=st.data())
    def rename_dir(self, data):
        old, new = self.draw_path(data, self.dirs - {""}), self.draw_path(data)
        error = self.parent_error(old) or self.parent_error(new)
        if error is None and inside(new, old):
            error = "invalid path: "
        if error is None and old not in self.dirs:
            error = f"not found: {old}"
        if error is None and new != old and self.exists(new):
            error = f"already exists: {new}"
        self.expect(lambda: self.k.rename_dir(old, new), error)
        if error is None:
            self.dirs = {self.moved(d, old, new) for d in self.dirs}
            self.streams = {self.moved(p, old, new): v for p, v in self.streams.items()}
            self.working = {self.moved(p, old, new): v for p, v in self.working.items()}
            for h in self.handles.values():
                h.path = self.moved(h.path, old, new)

    # --- Streams by path ----------------------------------------------------------

    @rule(data=st.data(), compressed=st.booleans())
    def create_stream(self, data, compressed):
        path = self.draw_path(data)
        error = self.parent_error(path) or (f"already exists: {path}" if self.exists(path) else None)
        number = self.expect(lambda: self.k.create_stream(path, compressed), error)
        if error is None:
            self.streams[path] = [b"", compressed]
            assert number == self.issue(path, W)

    @rule(data=st.data(), mode=st.sampled_from([R, W]))
    def open_stream(self, data, mode):
        path = self.draw_path(data, self.streams)
        error = self.parent_error(path) or (None if path in self.streams else f"not found: {path}")
        if error is None:
            held = self.open_on(path)
            if any(h.mode is W for h in held) or (mode is W and held):
                error = "lock conflict: lock conflict on stream "
        number = self.expect(lambda: self.k.open_stream(path, mode), error)
        if error is None:
            assert number == self.issue(path, mode)

    @rule(data=st.data())
    def delete_stream(self, data):
        path = self.draw_path(data, self.streams)
        error = self.parent_error(path) or (None if path in self.streams else f"not found: {path}")
        if error is None and self.open_on(path):
            error = "lock conflict: cannot delete an open stream"
        self.expect(lambda: self.k.delete_stream(path), error)
        if error is None:
            del self.streams[path]

    @rule(data=st.data())
    def rename_stream(self, data):
        old, new = self.draw_path(data, self.streams), self.draw_path(data)
        error = self.parent_error(old) or self.parent_error(new)
        if error is None and old not in self.streams:
            error = f"not found: {old}"
        if error is None and self.open_on(old):
            error = "lock conflict: cannot rename an open stream"
        if error is None and new != old and self.exists(new):
            error = f"already exists: {new}"
        self.expect(lambda: self.k.rename_stream(old, new), error)
        if error is None:
            self.streams[new] = self.streams.pop(old)

    # --- Open handles -------------------------------------------------------------

    @rule(choice=st.data())
    def close_stream(self, choice):
        number = self.draw_handle(choice)
        handle = self.handles.get(number)
        self.expect(lambda: self.k.close_stream(number), None if handle else "not found: invalid stream handle")
        if handle is not None:
            del self.handles[number]
            if handle.mode is W:
                self.streams[handle.path][0] = bytes(self.working.pop(handle.path))

    @rule(choice=st.data(), payload=DATA)
    def write(self, choice, payload):
        """Writes at the handle's position, or (half the time) seeks first
        to a place inside the stream and overwrites there."""
        number = self.draw_handle(choice)
        data = payload
        handle = self.handles.get(number)
        if handle is None:
            error = "not found: invalid stream handle"
        else:
            error = None if handle.mode is W else "lock conflict: stream is not opened for writing"
            if choice.draw(st.booleans()):
                handle.position = choice.draw(st.integers(0, len(self.content(handle.path))))
                self.k.seek(number, handle.position)
        count = self.expect(lambda: self.k.write(number, data), error)
        if error is None:
            assert count == len(data)
            content = self.working[handle.path]
            content[handle.position:handle.position + len(data)] = data
            handle.position += len(data)

    @rule(choice=st.data(), length=st.integers(0, 50000))
    def read(self, choice, length):
        number = self.draw_handle(choice)
        handle = self.handles.get(number)
        got = self.expect(lambda: self.k.read(number, length), None if handle else "not found: invalid stream handle")
        if handle is not None:
            want = bytes(self.content(handle.path)[handle.position:handle.position + length])
            assert got == want
            handle.position += len(want)

    @rule(choice=st.data(), where=st.integers(0, 50000))
    def seek(self, choice, where):
        number = self.draw_handle(choice)
        handle = self.handles.get(number)
        if handle is None:
            error = "not found: invalid stream handle"
        else:
            size = len(self.content(handle.path))
            if where % 5:
                where %= size + 2  # mostly within the stream, sometimes one past its end
            error = None if where <= size else f"seek out of bounds: position {where} exceeds stream length {size}"
        self.expect(lambda: self.k.seek(number, where), error)
        if error is None:
            handle.position = where

    @rule(choice=st.data(), new_len=st.integers(0, 50000))
    def truncate(self, choice, new_len):
        number = self.draw_handle(choice)
        handle = self.handles.get(number)
        if handle is None:
            error = "not found: invalid stream handle"
        else:
            if new_len % 5:
                new_len %= len(self.content(handle.path)) + 2  # mostly a cut
            error = None if handle.mode is W else "lock conflict: stream is not opened for writing"
        self.expect(lambda: self.k.truncate(number, new_len), error)
        if error is None:
            del self.working[handle.path][new_len:]
            handle.position = min(handle.position, new_len)

    @rule(choice=st.data(), n_bytes=st.integers(0, 60000))
    def reserve(self, choice, n_bytes):
        number = self.draw_handle(choice)
        handle = self.handles.get(number)
        if handle is None:
            error = "not found: invalid stream handle"
        elif handle.mode is not W:
            error = "lock conflict: stream is not opened for writing"
        else:
            size = len(self.working[handle.path])
            error = f"I/O error: cannot reserve {n_bytes} bytes: stream size is already {size}" if n_bytes < size else None
        self.expect(lambda: self.k.reserve(number, n_bytes), error)
        if error is None:
            assert self.k.stream_reserved(number) >= n_bytes

    @rule(choice=st.data())
    def ask(self, choice):
        number = self.draw_handle(choice)
        handle = self.handles.get(number)
        error = None if handle else "not found: invalid stream handle"
        k = self.k
        tell, length, compressed, reserved = (self.expect(lambda: call(number), error) for call in (
            k.tell, k.stream_length, k.is_stream_compressed, k.stream_reserved))
        if handle is not None:
            size = len(self.content(handle.path))
            assert (tell, length, compressed) == (handle.position, size, self.streams[handle.path][1])
            assert reserved >= size

    # --- The whole container ----------------------------------------------------------

    @rule()
    def reopen(self):
        """Closing writes every open handle's stream; the reopened object
        numbers its handles from 0 again."""
        assert self.k.close() is None
        for handle in self.handles.values():
            if handle.mode is W:
                self.streams[handle.path][0] = bytes(self.working.pop(handle.path))
        self.handles = {}
        self.next_handle = 0
        self.k = Kuv.open(self.path, W, self.password)
        self.agree()
        assert self.k.verify() == []

    @invariant()
    def agree(self):
        """Every open handle has its position and length; every directory
        lists what the model holds; every stream that no Write handle holds
        reads back whole (through a handle of its own, which the model
        counts)."""
        if self.k is None:
            return
        for number, handle in self.handles.items():
            assert (self.k.tell(number), self.k.stream_length(number)) == \
                (handle.position, len(self.content(handle.path)))
        for directory in self.dirs:
            children = {p.rpartition("/")[2]: EntryType.DIRECTORY for p in self.dirs
                        if p and parent_of(p) == directory}
            children.update({p.rpartition("/")[2]: EntryType.STREAM for p in self.streams if parent_of(p) == directory})
            listed = [(e.name, e.entry_type) for e in self.k.list(directory)]
            assert listed == sorted(children.items(), key=lambda item: item[0].encode())
        for path, (content, compressed) in self.streams.items():
            if path in self.working:
                continue
            h = self.k.open_stream(path, R)
            assert h == self.next_handle
            self.next_handle += 1
            assert self.k.is_stream_compressed(h) is compressed
            assert self.k.read(h, len(content) + 1) == content
            self.k.close_stream(h)
        if not self.working:
            assert self.k.verify() == []


class EncryptedContainerMachine(ContainerMachine):
    password = b"model password"


def run(machine, examples):
    machine.TestCase.settings = settings(
        max_examples=examples, stateful_step_count=30, deadline=None, database=None, derandomize=not LONG_RUN,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large])
    machine.TestCase().runTest()


def test_the_container_agrees_with_its_model():
    run(ContainerMachine, EXAMPLES)


def test_an_encrypted_container_agrees_with_its_model():
    run(EncryptedContainerMachine, max(3, EXAMPLES // 10))
