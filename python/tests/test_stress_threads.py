"""Sixteen Python threads on one Kuv for a bounded time, every call with the
interpreter lock released: private streams in private directories (plain
and compressed; written in several calls, truncated, reopened and rewritten, read
back, renamed, moved through shared directories and deleted), private
subdirectories moved between directories and removed once emptied, a shared
stream whose slots the threads write in turn and read at any time, a shared
compressed stream everyone reads, listings of the shared directories and
verify calls while all of that runs. Afterwards verify is clean and every
private stream holds exactly what its thread wrote, also after a reopen.

The one refusal the threads meet besides the lock conflicts of the shared
log: rmdir of an emptied directory fails with "cannot delete open stream"
when a verify on another thread is reading that directory at the moment
rmdir deletes its stream; the directory then stays, empty, and is counted.

A watchdog fails the test with every thread's stack when the run exceeds
its time by far. STRESS_SECONDS (default 1.5) sets the time of each run."""

import faulthandler
import os
import random
import re
import tempfile
import threading
import time

import pytest

from conftest import PASSWORD, tree
from vadoze import EntryType, Kuv, KuvError, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE
THREADS = 16
SECONDS = float(os.environ.get("STRESS_SECONDS", "1.5"))
GRACE = 120 + 20 * SECONDS  # beyond this the run counts as hung
SLOT = 512                  # bytes of the shared log per thread
SHARED_RO = bytes(random.Random(3).randrange(256) for _ in range(4096)) * 40
LOCKED = "lock conflict: lock conflict on stream "
RMDIR_RACE = re.compile(r"lock conflict: cannot delete open stream \d+")


def thread_data(rng, size):
    if rng.random() < 0.5:
        unit = rng.randbytes(rng.choice([3, 50, 700]))
        return (unit * (size // len(unit) + 1))[:size]
    return rng.randbytes(size)


class Worker(threading.Thread):
    """One thread's share of the run. Everything under t<i>/ and every name
    with the prefix t<i>- is this thread's alone; `expected` maps each of
    its streams to (content, compressed)."""

    def __init__(self, k, index, start, run_for):
        super().__init__(daemon=True, name=f"worker-{index}")
        self.k, self.index, self.start_barrier, self.run_for = k, index, start, run_for
        self.rng = random.Random(1000 + index)
        self.home = f"t{index}"
        self.expected = {}
        self.subdirs = set()   # this thread's directories, wherever they are now
        self.log_record = None  # what this thread last wrote into its slot of the shared log
        self.rmdir_races = 0    # rmdir calls refused while a verify read the directory
        self.counter = 0
        self.ops = {}
        self.error = None

    def name_for(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def run(self):
        try:
            self.start_barrier.wait(timeout=60)
            # Counted from the start together, not from the threads' making:
            # on a loaded machine that alone can take longer than the run.
            deadline = time.monotonic() + self.run_for
            ro = self.k.open_stream("pub/ro", R)
            actions = [self.create, self.create, self.rewrite, self.read_back, self.read_back, self.move_stream,
                       self.move_stream, self.make_subdir, self.move_subdir, self.remove_subdir, self.delete,
                       self.log_write, self.log_read, self.listing]
            while time.monotonic() < deadline:
                action = self.rng.choice(actions)
                action()
                self.ops[action.__name__] = self.ops.get(action.__name__, 0) + 1
                offset = self.rng.randrange(len(SHARED_RO))
                self.k.seek(ro, offset)
                assert self.k.read(ro, 3000) == SHARED_RO[offset:offset + 3000]
                if self.index == 0 and self.rng.random() < 0.05:
                    problems = self.k.verify()  # while the others work: any list of texts
                    assert type(problems) is list and all(type(p) is str for p in problems)
            self.k.close_stream(ro)
        except BaseException as error:  # reported by the main thread
            self.error = error

    # --- private streams ---

    def places(self):
        """Directories where this thread may put a stream."""
        return [self.home, "shared/a", "shared/b", *sorted(self.subdirs)]

    def stream_path(self, directory, name):
        return f"{directory}/{name}" if directory == self.home or directory in self.subdirs \
            else f"{directory}/{self.home}-{name}"

    def create(self):
        rng, k = self.rng, self.k
        path = self.stream_path(rng.choice(self.places()), self.name_for("s"))
        compressed = rng.random() < 0.5
        data = thread_data(rng, rng.choice([0, 100, 5000, 70000]))
        h = k.create_stream(path, compressed)
        for start in range(0, len(data), 9000):
            assert k.write(h, data[start:start + 9000]) == len(data[start:start + 9000])
        if data and rng.random() < 0.3:
            cut = rng.randrange(len(data))
            k.truncate(h, cut)
            data = data[:cut]
        assert (k.stream_length(h), k.is_stream_compressed(h)) == (len(data), compressed)
        k.close_stream(h)
        self.expected[path] = (data, compressed)

    def pick(self):
        return self.rng.choice(sorted(self.expected)) if self.expected else None

    def rewrite(self):
        path = self.pick()
        if path is None:
            return
        data, compressed = self.expected[path]
        k, rng = self.k, self.rng
        h = k.open_stream(path, W)
        offset = rng.randrange(len(data) + 1)
        patch = thread_data(rng, rng.choice([10, 3000, 40000]))
        k.seek(h, offset)
        assert k.write(h, patch) == len(patch)
        data = data[:offset] + patch + data[offset + len(patch):]
        if rng.random() < 0.3:
            cut = rng.randrange(len(data) + 1)
            k.truncate(h, cut)
            data = data[:cut]
        k.close_stream(h)
        self.expected[path] = (data, compressed)

    def read_back(self):
        path = self.pick()
        if path is None:
            return
        data, compressed = self.expected[path]
        h = self.k.open_stream(path, R)
        assert self.k.is_stream_compressed(h) is compressed
        assert self.k.read(h, len(data) + 10) == data, path
        self.k.close_stream(h)

    def move_stream(self):
        path = self.pick()
        if path is None:
            return
        target = self.stream_path(self.rng.choice(self.places()), self.name_for("m"))
        self.k.rename_stream(path, target)
        self.expected[target] = self.expected.pop(path)

    def delete(self):
        path = self.pick()
        if path is None:
            return
        self.k.delete_stream(path)
        del self.expected[path]

    # --- private directories ---

    def make_subdir(self):
        if len(self.subdirs) >= 3:
            return
        parent = self.rng.choice([self.home, "shared/a", "shared/b"])
        path = f"{parent}/{self.home}-{self.name_for('d')}"
        self.k.mkdir(path)
        self.subdirs.add(path)

    def move_subdir(self):
        if not self.subdirs:
            return
        old = self.rng.choice(sorted(self.subdirs))
        new = f"{self.rng.choice([self.home, 'shared/a', 'shared/b'])}/{self.home}-{self.name_for('d')}"
        self.k.rename_dir(old, new)
        self.subdirs.discard(old)
        self.subdirs.add(new)
        self.expected = {(new + p[len(old):] if p.startswith(old + "/") else p): v
                         for p, v in self.expected.items()}

    def remove_subdir(self):
        """Empties one of its directories into its home, then removes it."""
        if not self.subdirs:
            return
        directory = self.rng.choice(sorted(self.subdirs))
        for path in sorted(p for p in self.expected if p.startswith(directory + "/")):
            target = f"{self.home}/{self.name_for('e')}"
            self.k.rename_stream(path, target)
            self.expected[target] = self.expected.pop(path)
        assert self.k.list(directory) == []
        try:
            self.k.rmdir(directory)
        except KuvError as error:
            # A verify on another thread may be reading the emptied directory
            # when rmdir comes to delete its stream: rmdir then fails and
            # leaves the directory in place.
            if RMDIR_RACE.fullmatch(str(error)) is None:
                raise
            self.rmdir_races += 1
            assert self.k.list(directory) == []
            return
        self.subdirs.discard(directory)

    # --- shared ---

    def log_write(self):
        """Writes this thread's slot of the shared log, when no one else
        holds it."""
        try:
            h = self.k.open_stream("pub/log", W)
        except KuvError as error:
            assert str(error).startswith(LOCKED), error
            return
        record = bytes([self.index]) * 8 + self.rng.randbytes(SLOT - 8)
        self.k.seek(h, self.index * SLOT)
        self.k.write(h, record)
        self.k.close_stream(h)
        self.log_record = record

    def log_read(self):
        try:
            h = self.k.open_stream("pub/log", R)
        except KuvError as error:
            assert str(error).startswith(LOCKED), error
            return
        log = self.k.read(h, THREADS * SLOT + 1)
        self.k.close_stream(h)
        assert len(log) == THREADS * SLOT
        mine = log[self.index * SLOT:(self.index + 1) * SLOT]
        assert mine == (self.log_record or bytes(SLOT))  # no one else writes this slot

    def listing(self):
        """The shared directories hold only names with a thread's prefix;
        this thread's own entries there are exactly the ones it put."""
        for directory in ("shared/a", "shared/b"):
            entries = self.k.list(directory)
            assert all(e.name.startswith("t") and "-" in e.name for e in entries)
            mine = {f"{directory}/{e.name}" for e in entries if e.name.startswith(self.home + "-")}
            assert mine == {p for p in [*self.expected, *self.subdirs] if p.rpartition("/")[0] == directory}


def check(k, workers):
    expected = {}
    for worker in workers:
        expected.update(worker.expected)
    for path, (data, compressed) in expected.items():
        h = k.open_stream(path, R)
        assert k.is_stream_compressed(h) is compressed, path
        assert k.read(h, len(data) + 1) == data, path
        k.close_stream(h)
    h = k.open_stream("pub/log", R)
    log = k.read(h, THREADS * SLOT)
    k.close_stream(h)
    for worker in workers:
        assert log[worker.index * SLOT:(worker.index + 1) * SLOT] == (worker.log_record or bytes(SLOT))
    streams = {p for p, kind in tree(k) if kind is EntryType.STREAM}
    assert streams == set(expected) | {"pub/log", "pub/ro"}
    dirs = {p for p, kind in tree(k) if kind is EntryType.DIRECTORY}
    assert dirs == {"pub", "shared", "shared/a", "shared/b", *(w.home for w in workers),
                    *(d for w in workers for d in w.subdirs)}


def watchdog_dump():
    with tempfile.TemporaryFile("w+") as out:
        faulthandler.dump_traceback(file=out, all_threads=True)
        out.seek(0)
        return out.read()


@pytest.mark.parametrize("shift, chunk, password", [(9, 12, None), (12, 15, PASSWORD)], ids=["plain", "encrypted"])
def test_sixteen_threads_share_one_kuv(tmp_path, shift, chunk, password):
    path = str(tmp_path / "stress.kuv")
    k = Kuv.create(path, shift, chunk, password)
    for directory in ("pub", "shared", "shared/a", "shared/b", *(f"t{i}" for i in range(THREADS))):
        k.mkdir(directory)
    for name, data, compressed in (("pub/log", bytes(THREADS * SLOT), False), ("pub/ro", SHARED_RO, True)):
        h = k.create_stream(name, compressed)
        k.write(h, data)
        k.close_stream(h)

    # A backstop for a hang of the main thread itself: dump and exit.
    faulthandler.dump_traceback_later(GRACE + 60, exit=True)
    try:
        start = threading.Barrier(THREADS)
        workers = [Worker(k, i, start, SECONDS) for i in range(THREADS)]
        for worker in workers:
            worker.start()
        give_up = time.monotonic() + GRACE
        for worker in workers:
            worker.join(max(0.0, give_up - time.monotonic()))
        if any(worker.is_alive() for worker in workers):
            pytest.fail(f"threads still running {GRACE:.0f} s after their {SECONDS} s:\n{watchdog_dump()}")
        for worker in workers:
            if worker.error is not None:
                raise worker.error
        ops = sum(sum(w.ops.values()) for w in workers)
        assert ops >= THREADS, "the threads did nothing"
        check(k, workers)
        assert k.verify() == []
        k.close()
        k = Kuv.open(path, R, password)
        check(k, workers)
        assert k.verify() == []
        k.close()
    finally:
        faulthandler.cancel_dump_traceback_later()
    print(f"\n{ops} operations by {THREADS} threads in {SECONDS} s; "
          f"{sum(len(w.expected) for w in workers)} private streams checked; "
          f"{sum(w.rmdir_races for w in workers)} rmdir calls refused during a concurrent verify")
