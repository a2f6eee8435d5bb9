"""Kill trials and crash points: what a container holds after its writer
dies without warning.

Kill trials: a writer process (kill_writer.py) works through a seeded plan
on a real container and is killed with SIGKILL at a random moment. Two
workloads: mixed operations (directories made, moved and removed; plain and
compressed streams created, written, truncated, closed, reopened, renamed,
deleted), and a loop of directory edits (mkdir and rmdir in the root of a
container whose ten streams were closed in an earlier session).
Crash points (crash_points.py, with the I/O gate): the file as a kill at
each single write of a shorter plan would leave it.

What must hold afterwards, checked against the plan's model as of the last
step the writer completed:
- the container opens, or the open fails with a KuvError;
- every stream closed before that step, and not open for writing since,
  reads back identical with its compressed flag;
- no stream or directory shows up that the plan never made;
- verify reports nothing but leaks: blocks that no stream claims (what open
  handles had allocated), slots of a stream's block tree beyond the units of
  its stored descriptor (what open handles had reserved), and, when a
  directory edit or a layer-3 create or delete was in flight, a stream that
  no directory names or a descriptor slot that is marked free but off the
  free list;
- a container with nothing worse than leaks takes new work without new
  problems.

The engine syncs nothing and writes a stream's descriptor, a directory's
included, only when its handle closes. Some kills therefore land in windows
that the design leaves open, and a trial that does is counted as "exposed"
(never as a pass of the checks above), with what it found:
- an edit of a directory (mkdir, rmdir, create_stream, delete_stream and the
  renames) rewrites the directory's entries, table and footer in place and
  records the new length only at the close of its handle; a kill in between
  leaves the directory unreadable, and every stream below it unreachable;
- a rename between two directories removes the entry from one before adding
  it to the other; a kill in between leaves the entry in neither;
- a truncation, or a rewrite of a stored compressed chunk, frees blocks at
  once while the stream's stored descriptor still names them until the close.
Anything else that goes wrong fails the test. In particular, a closed stream
that can no longer be read back must come with at least one "L4: " problem
from verify (the damaged directory on its path), except the entry left in
neither directory by a rename between two, which layer 4 cannot see and
layer 3 reports as an orphaned stream. Each tally line gives how many kills
lost closed streams.

KILL_TRIALS=N (default 5, for each workload) and KILL_SEED set the kill
trials; CRASH_POINTS=all runs the crash points of every configuration
(default: the first)."""

import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import TESTS_DIR, gate_library
from kill_writer import WORKLOADS, Plan, join, parent_of, under
from vadoze import EntryType, Kuv, KuvError, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE
TRIALS = int(os.environ.get("KILL_TRIALS", "5"))
SEED = int(os.environ.get("KILL_SEED", "20240611"))
PASSWORD = b"kill-trial password"

# (block shift, chunk shift, encrypted): small blocks give deep block trees
# and directories of several blocks early; then the defaults.
CONFIGS = [(9, 12, False), (12, 15, False), (9, 13, True)]

ORPHANED_BLOCK = re.compile(r"L2: block \d+ is orphaned \(not claimed by any stream, not on free list\)")
ORPHANED_STREAM = re.compile(r"L3: stream \d+ exists in stream descriptors but is not claimed by L4 \(orphaned stream\)")
LOST_SLOT = re.compile(r"L3: slot \d+ is marked free but not reachable from free list")
TREE_BEYOND_UNITS = re.compile(
    r"L3: stream \d+: \d+ slots beyond its \d+ units are not SENTINEL \(first: block \d+ slot \d+\)")

# The steps that run a layer-3 create or delete.
MAKES_OR_DELETES = {"mkdir", "create", "rmdir", "delete"}


# --- The step in flight --------------------------------------------------------------

def edited_dirs(step):
    """The directories whose streams a step rewrites ([] for none)."""
    kind = step[0]
    if kind in ("mkdir", "rmdir", "create", "delete"):
        return [parent_of(step[1])]
    if kind in ("rename_stream", "rename_dir"):
        return [parent_of(step[1]), parent_of(step[2])]
    return []


def moved_path(step, path):
    """Where a rename in flight puts `path` once it is done, or None."""
    if step[0] == "rename_stream" and path == step[1]:
        return step[2]
    if step[0] == "rename_dir" and under(path, step[1]):
        return step[2] + path[len(step[1]):]
    return None


def leak_kind(problem, in_flight):
    """The kind of leak a problem reports, or None when it is more."""
    if ORPHANED_BLOCK.fullmatch(problem):
        return "blocks"
    if TREE_BEYOND_UNITS.fullmatch(problem):
        return "tree slots"
    if ORPHANED_STREAM.fullmatch(problem) and edited_dirs(in_flight):
        return "streams"
    if LOST_SLOT.fullmatch(problem) and in_flight[0] in MAKES_OR_DELETES:
        return "slots"
    return None


# --- Reading a container back ---------------------------------------------------------

def walk(k, directory=""):
    """(directories, streams) reachable from directory, as paths."""
    dirs, streams = [], []
    for entry in k.list(directory):
        path = join(directory, entry.name)
        if entry.entry_type is EntryType.DIRECTORY:
            dirs.append(path)
            below = walk(k, path)
            dirs += below[0]
            streams += below[1]
        else:
            streams.append(path)
    return dirs, streams


def read_whole(k, path):
    h = k.open_stream(path, R)
    try:
        return k.read(h, k.stream_length(h)), k.is_stream_compressed(h)
    finally:
        k.close_stream(h)


def read_at(k, path):
    """(content, compressed) of the stream at path, or the KuvError."""
    try:
        return read_whole(k, path)
    except KuvError as error:
        return error


def unreadable(k, directory):
    try:
        k.list(directory)
        return False
    except KuvError:
        return True


def replay(seed, steps, workload="mixed"):
    plan = Plan(seed, workload)
    for _ in plan.steps(steps):
        pass
    return plan


def moves_between_directories(step):
    return step[0] in ("rename_stream", "rename_dir") and parent_of(step[1]) != parent_of(step[2])


class Outcome:
    """What one check found: kind is "clean", "leaks", "exposed" or
    "unopenable"; lost counts the closed streams that no longer read back."""

    def __init__(self, kind, step, checked=0, leaks=None, exposed=(), error=None, lost=0):
        self.kind, self.step, self.checked, self.lost = kind, step, checked, lost
        self.leaks, self.exposed, self.error = leaks or {}, list(exposed), error

    def __str__(self):
        found = "; ".join(self.exposed) if self.exposed else self.error
        return f"{self.kind} with {self.step} in flight: {found}"


def check_container(path, password, seed, last, where, workload="mixed"):
    """Checks the container at path against the model of `seed` after `last`
    completed steps, the next step being in flight. A fault fails the
    calling test; otherwise returns the Outcome."""
    plan = replay(seed, last, workload)
    ahead = replay(seed, last + 1, workload)  # what the step in flight may already have done
    in_flight = replay(seed, last, workload).draw()
    where = f"{where}: after step {last} with {in_flight[:3]} in flight"
    edited = edited_dirs(in_flight)
    reshaped = sorted(p for p, entry in plan.open.items() if entry[2])

    try:
        k = Kuv.open(path, R, password)
    except KuvError as error:
        return Outcome("unopenable", in_flight[0], error=str(error), lost=len(plan.closed_streams()))
    exposed = []
    lost = []  # (path, moved by the rename in flight) of closed streams that no longer read back
    walk_failed = False
    try:
        broken = [d for d in dict.fromkeys(edited) if unreadable(k, d)]
        checked = 0
        for name, (content, compressed) in sorted(plan.streams.items()):
            if name in plan.open:
                continue
            got = read_at(k, name)
            moved = moved_path(in_flight, name)
            if got == (content, compressed):
                checked += 1
                continue
            if moved is not None and read_at(k, moved) == (content, compressed):
                checked += 1  # the rename in flight had completed
                continue
            if in_flight[0] == "delete" and name == in_flight[1] and str(got) == f"not found: {name}":
                continue  # so had the deletion
            if any(under(name, d) for d in broken):
                exposed.append(f"{name} is below a directory left unreadable")
                lost.append((name, False))
                continue
            if moved is not None and isinstance(got, KuvError):
                exposed.append(f"{name} left its old directory but is not in the new one")
                lost.append((name, True))
                continue
            if edited and isinstance(got, KuvError):
                # A directory on its path lists but its name table was left
                # behind by the edit in flight: lookups miss the entry.
                exposed.append(f"{name} cannot be found: {got}")
                lost.append((name, False))
                continue
            shown = got if isinstance(got, KuvError) else f"{len(got[0])} bytes, compressed={got[1]}"
            pytest.fail(f"{where}: the closed stream {name} ({len(content)} bytes) reads back wrong: {shown}")

        try:
            dirs, streams = walk(k)
        except KuvError as error:
            if not edited:
                pytest.fail(f"{where}: listing the tree fails: {error}")
            exposed.append(f"listing the tree fails: {error}")
            walk_failed = True
            dirs, streams = [], []
        for name in streams:
            assert name in plan.streams or name in ahead.streams, f"{where}: unknown stream {name}"
        for name in dirs:
            assert name in plan.dirs or name in ahead.dirs, f"{where}: unknown directory {name}"

        # Streams open at the kill hold whatever reached the file: reading
        # them gives bytes or a KuvError, nothing worse.
        for name in plan.open:
            read_at(k, name)

        problems = k.verify()
    finally:
        k.close()
    assert type(problems) is list and all(type(p) is str for p in problems)
    leaks = {}
    damage = []
    for problem in problems:
        kind = leak_kind(problem, in_flight)
        if kind is None:
            damage.append(problem)
        else:
            leaks[kind] = leaks.get(kind, 0) + 1
    if damage:
        # Only a directory edit or a close cut short, or a handle that freed
        # blocks its stream's stored descriptor names, may leave more.
        if not edited and in_flight[0] != "close" and not reshaped:
            pytest.fail(f"{where}: verify reports more than leaks: {damage[:10]}")
        exposed.append(f"verify: {damage[:3]}{' ...' if len(damage) > 3 else ''} "
                       f"(directories edited: {edited}, handles that freed stored blocks: {reshaped})")
    if lost or walk_failed:
        # What cannot be read back is damage that verify must report.
        if not any(p.startswith("L4: ") for p in problems):
            left_in_neither = moves_between_directories(in_flight) and all(moved for _, moved in lost)
            if not (left_in_neither and leaks.get("streams")):
                pytest.fail(f"{where}: {[name for name, _ in lost] or exposed} cannot be read back, "
                            f"and verify reports no L4 problem: {problems[:10]}")
    if exposed:
        return Outcome("exposed", in_flight[0], checked, leaks, exposed, lost=len(lost))
    keeps_working(path, password, where, problems)
    return Outcome("leaks" if leaks else "clean", in_flight[0], checked, leaks)


def keeps_working(path, password, where, problems):
    """A container with nothing worse than leaks takes new work: streams in
    a new directory, written and read back, add no problem."""
    k = Kuv.open(path, W, password)
    try:
        k.mkdir("after kill")
        data = bytes(range(256)) * 300
        for compressed in (False, True):
            name = f"after kill/{compressed}"
            h = k.create_stream(name, compressed)
            k.write(h, data)
            k.close_stream(h)
            assert read_whole(k, name) == (data, compressed), f"{where}: new work reads back wrong"
        assert k.verify() == problems, f"{where}: new work changed what verify reports"
    finally:
        k.close()


class Tally:
    """Counts outcomes; `summary` is the line the long runs print."""

    def __init__(self, what):
        self.what, self.kinds, self.checked, self.notes = what, {}, 0, []
        self.losing, self.lost = 0, 0  # checks that lost closed streams, and how many streams

    def add(self, outcome, where):
        self.kinds[outcome.kind] = self.kinds.get(outcome.kind, 0) + 1
        self.checked += outcome.checked
        if outcome.lost:
            self.losing += 1
            self.lost += outcome.lost
        if outcome.kind in ("exposed", "unopenable"):
            self.notes.append(f"{where}: {outcome}")

    def summary(self):
        total = sum(self.kinds.values())
        kinds = ", ".join(f"{n} {kind}" for kind, n in sorted(self.kinds.items()))
        return "\n".join([f"{self.what}: {total} ({kinds}); {self.checked} closed streams read back identical; "
                          f"{self.losing} of {total} lost closed streams ({self.lost} streams)",
                          *self.notes])


# --- Kill trials ------------------------------------------------------------------------

class Trial:
    def __init__(self, number, directory, workload="mixed"):
        rng = random.Random(SEED * 1000 + number + (WORKLOADS.index(workload) << 40))
        self.number, self.workload = number, workload
        self.seed = rng.randrange(2**32)
        self.shift, self.chunk, encrypted = CONFIGS[number % len(CONFIGS)]
        self.password = PASSWORD if encrypted else None
        # The kill comes after this acknowledgement (within the loop of
        # dir_edits, after its setup) and this many seconds later.
        self.target = Plan(self.seed, workload).setup_steps + rng.randrange(1, 160)
        self.delay = rng.uniform(0, 0.004)
        self.path = os.path.join(directory, f"trial{number}.kuv")

    def __str__(self):
        return (f"{self.workload} trial {self.number} (plan {self.seed}, shifts {self.shift}/{self.chunk}, "
                f"{'encrypted' if self.password else 'plain'}, kill {self.delay * 1000:.2f} ms after ack {self.target})")


def run_writer(trial, timeout=120):
    """Runs the writer until the trial's moment, kills it and returns the
    number of the last step it acknowledged."""
    command = [sys.executable, os.path.join(TESTS_DIR, "kill_writer.py"), trial.path, str(trial.seed),
               str(trial.shift), str(trial.chunk), trial.workload]
    if trial.password is not None:
        command.append(trial.password.hex())
    writer = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, cwd=TESTS_DIR)
    watchdog = threading.Timer(timeout, writer.kill)
    watchdog.start()
    last = None
    try:
        for line in writer.stdout:
            if line.startswith("ack "):
                last = int(line.split()[1])
                if last == trial.target:
                    time.sleep(trial.delay)  # the random moment itself, not an ordering of threads
                    writer.send_signal(signal.SIGKILL)
                    break
            elif line == "done\n":
                writer.send_signal(signal.SIGKILL)
                break
        for line in writer.stdout:  # what it acknowledged before the signal landed
            if line.startswith("ack "):
                last = int(line.split()[1])
        status = writer.wait()
        errors = writer.stderr.read()
    finally:
        watchdog.cancel()
        for stream in (writer.stdout, writer.stderr, writer.stdin):
            stream.close()
    if status != -signal.SIGKILL or last is None:
        pytest.fail(f"{trial}: the writer ended with status {status} after ack {last}\n{errors}")
    return last


@pytest.mark.parametrize("workload", WORKLOADS)
def test_a_killed_writer_leaves_a_container_that_opens_and_verifies(tmp_path, workload):
    tally = Tally(f"kill trials, {workload} ({os.cpu_count()} cores)")
    for number in range(TRIALS):
        trial = Trial(number, str(tmp_path), workload)
        last = run_writer(trial)
        # ack 0 comes once the container is made; step n's ack is n
        tally.add(check_container(trial.path, trial.password, trial.seed, last, str(trial), workload), str(trial))
        os.remove(trial.path)
    print("\n" + tally.summary())
    assert sum(tally.kinds.values()) == TRIALS


# --- Crash points --------------------------------------------------------------------

# The crash points are the writes of steps FIRST to LAST of the plan. In the
# mixed plan the first 40 steps have made a few dozen streams in a few
# directories; in dir_edits the crash points are the writes of 12 mkdir and
# rmdir steps after the setup.
CRASH_STEPS = {"mixed": (40, 70), "dir_edits": (Plan(0, "dir_edits").setup_steps + 1,
                                                Plan(0, "dir_edits").setup_steps + 12)}
CRASH_CONFIGS = CONFIGS if os.environ.get("CRASH_POINTS") == "all" else CONFIGS[1:2]
CRASH_CASES = [(*config, workload) for workload in WORKLOADS for config in CRASH_CONFIGS]


@pytest.mark.parametrize("shift, chunk, encrypted, workload", CRASH_CASES,
                         ids=[f"{s}-{c}-{'encrypted' if e else 'plain'}-{w}" for s, c, e, w in CRASH_CASES])
def test_a_kill_at_any_write_leaves_a_container_that_opens_and_verifies(tmp_path, shift, chunk, encrypted, workload):
    library = gate_library()
    seed = 77 + shift + (100 if encrypted else 0)
    password = PASSWORD if encrypted else None
    first, last = CRASH_STEPS[workload]
    env = dict(os.environ)
    preload = env.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = f"{preload}:{library}" if preload else library
    env["VADOZE_IO_GATE"] = library
    command = [sys.executable, os.path.join(TESTS_DIR, "crash_points.py"), str(tmp_path), str(seed),
               str(first), str(last), str(shift), str(chunk), workload]
    if password is not None:
        command.append(password.hex())
    done = subprocess.run(command, cwd=TESTS_DIR, env=env, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        pytest.fail(f"crash_points.py failed with status {done.returncode}\n{done.stdout}\n{done.stderr}")
    lines = done.stdout.split("\n")
    writes = int(lines[-2].split()[1])
    points = [tuple(map(int, line.split()[1:])) for line in lines if line.startswith("point ")]
    assert [nth for nth, _ in points] == list(range(1, writes + 1))
    tally = Tally(f"crash points, {workload} (plan {seed}, shifts {shift}/{chunk}, "
                  f"{'encrypted' if encrypted else 'plain'})")
    for nth, step in points:
        where = f"write {nth} of {writes}"
        snapshot = str(tmp_path / f"point{nth}.kuv")
        tally.add(check_container(snapshot, password, seed, step - 1, where, workload), where)
        os.remove(snapshot)
    print("\n" + tally.summary())
    assert tally.checked > 0
