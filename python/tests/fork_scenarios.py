"""Scenarios of a Kuv object inherited through os.fork(), run in a child
interpreter with the I/O gate preloaded (conftest.run_gated). The scenario's
process is the parent; it forks the child whose behaviour is checked, waits
for it, and checks the container afterwards. A failed check in either
process makes the scenario's process exit non-zero (a failed child ends with
status 1, which the parent checks), and the calling test fails with the
output.

Run as: python -c "import fork_scenarios; fork_scenarios.main()" NAME ARG..."""

import gc
import multiprocessing
import os
import subprocess
import sys
import time
import warnings

from gate_scenarios import LOCKED_WRITE, TIMEOUT_MS, Call, Gate, read_stream
from vadoze import Kuv, KuvError, OpenMode

R, W = OpenMode.READ, OpenMode.WRITE
CLOSED = "Kuv file has been closed"
LOCKED_READ = ("I/O error: Kuv file is locked by another process: "
               "lock acquisition failed because the operation would block")
HEAD = b"0123456789"
MORE = bytes(range(256)) * 4096  # 1 MiB

# Every method but close, with arguments valid on the parent's object (the
# container of opened_container).
METHOD_CALLS = [
    ("mkdir", ("d2",)), ("rmdir", ("d",)), ("list", ()), ("list", ("d",)), ("rename_dir", ("d", "e")),
    ("create_stream", ("t",)), ("create_stream", ("t", True)), ("open_stream", ("kept", R)),
    ("close_stream", (0,)), ("delete_stream", ("kept",)), ("rename_stream", ("kept", "t")),
    ("read", (2, 1)), ("write", (0, b"x")), ("seek", (0, 0)), ("tell", (0,)), ("stream_length", (0,)),
    ("truncate", (0, 0)), ("reserve", (0, 10)), ("stream_reserved", (0,)), ("is_stream_compressed", (0,)),
    ("is_encrypted", ()), ("verify", ()),
]


def opened_container(directory):
    """A container open for Write with a directory "d", a closed stream
    "kept", and two open handles: 0, a Write handle on "s" holding HEAD (its
    length is not on disk yet), and 2, a Read handle on "kept"."""
    path = os.path.join(directory, "c.kuv")
    k = Kuv.create(path)
    k.mkdir("d")
    assert k.create_stream("s") == 0
    assert k.write(0, HEAD) == len(HEAD)
    assert k.create_stream("kept") == 1
    k.write(1, b"k" * 3000)
    k.close_stream(1)
    assert k.open_stream("kept", R) == 2
    return path, k


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def descriptors_on(path):
    """How many descriptors of this process are open on the file."""
    real = os.path.realpath(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == real
        except OSError:
            pass  # the descriptor listdir itself used
    return count


def raised_text(call, *args):
    try:
        call(*args)
    except KuvError as error:
        return str(error)
    raise AssertionError(f"{call} raised nothing")


def fork(child):
    """Runs child() in a forked process, which then ends as child() decides
    (by returning, it leaves through the rest of the program: the end of the
    interpreter). An exception in the child ends it with status 1."""
    pid = os.fork()
    if pid == 0:
        try:
            child()
        except SystemExit:
            raise
        except BaseException:
            import traceback
            traceback.print_exc()
            os._exit(1)
        return 0
    return pid


def wait_for(pid):
    """The child's exit status; fails instead of hanging on a stuck child."""
    limit = time.monotonic() + TIMEOUT_MS / 1000
    while time.monotonic() < limit:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError("the child did not end")


def check_parents_data(path, k, extra=b""):
    """The parent's object still works; the container holds HEAD + MORE
    (+ extra) in "s" and verifies clean, before and after a reopen."""
    assert k.verify() == []
    k.close()
    k = Kuv.open(path, R)
    assert read_stream(k, "s") == HEAD + MORE + extra
    assert read_stream(k, "kept") == b"k" * 3000
    assert k.verify() == []
    k.close()


# --- The child leaves, the parent's data stays -------------------------------

def child_ends(how, directory):
    """The parent writes HEAD and forks; while the child waits, the parent
    writes 1 MiB more and closes the stream; then the child ends in the way
    `how` names. The child must not change one byte of the container."""
    path, k = opened_container(directory)
    gate = Gate()
    gate.arm(path)
    go_r, go_w = os.pipe()

    def child():
        nonlocal k
        os.close(go_w)
        assert os.read(go_r, 1) == b"g"  # the parent has written on
        gate.clear()
        if how == "exit":
            sys.exit(0)
        if how == "close":
            assert k.close() is None
        elif how == "collect":
            cycle = [k]
            cycle.append(cycle)  # now only the collector can free the object
            del k, cycle
            assert gc.collect() > 0
        else:
            assert how == "end", how
            return  # the rest of the program runs to its end
        assert gate.records() == [], gate.records()
        sys.exit(0)

    pid = fork(child)
    if pid == 0:
        return
    os.close(go_r)
    assert k.write(0, MORE) == len(MORE)
    k.close_stream(0)
    before = file_bytes(path)
    os.write(go_w, b"g")
    assert wait_for(pid) == 0
    gate.disarm()
    assert file_bytes(path) == before, "the child changed the container"
    check_parents_data(path, k)
    print("ok", how)


# --- Methods of the inherited object in the child ------------------------------

def child_calls_methods(directory):
    """In the child every method but close refuses the inherited object as
    closed and makes no I/O; the child's copy of the descriptor was closed at
    the fork; close returns None twice; a container the child makes itself
    works. The parent's object works on afterwards."""
    path, k = opened_container(directory)
    gate = Gate()
    gate.arm(path)

    def child():
        gate.clear()
        wrong = []
        for name, args in METHOD_CALLS:
            try:
                getattr(k, name)(*args)
                wrong.append(f"{name}{args} answered")
            except KuvError as error:
                if error.args != (CLOSED,):
                    wrong.append(f"{name}{args}: {error.args}")
        # A bad argument still wins over the closed state.
        try:
            k.read(-1, 1)
            wrong.append("read(-1, 1) raised nothing")
        except OverflowError:
            pass
        assert wrong == [], wrong
        assert descriptors_on(path) == 0
        assert k.close() is None
        assert k.close() is None
        assert raised_text(k.list) == CLOSED
        assert gate.records() == [], gate.records()
        own = Kuv.create(os.path.join(directory, "own.kuv"))
        h = own.create_stream("x")
        own.write(h, b"child")
        own.close()
        own = Kuv.open(os.path.join(directory, "own.kuv"), R)
        assert read_stream(own, "x") == b"child"
        own.close()
        sys.exit(0)

    pid = fork(child)
    if pid == 0:
        return
    assert wait_for(pid) == 0
    gate.disarm()
    assert [e.name for e in k.list()] == ["d", "kept", "s"]
    assert k.tell(0) == len(HEAD) and k.stream_length(2) == 3000
    assert k.write(0, MORE) == len(MORE)
    k.close_stream(0)
    check_parents_data(path, k)
    print("ok")


# --- A parent thread was inside a call at the fork -----------------------------

def fork_while_a_call_is_held(directory):
    """A parent thread is parked inside a write (holding the engine's locks
    on the way down, the file's mutex among them) when the process forks. In
    the child, methods and close of the inherited object must neither wait
    for those locks nor do I/O; afterwards the parked write completes in the
    parent. (The dead thread's frames keep their references in the child, so
    this object is never collected there.)"""
    path, k = opened_container(directory)
    gate = Gate()
    gate.arm(path)
    gate.hold(Gate.WRITE)
    parked = Call(k.write, 0, MORE)
    parked.start()
    gate.wait_held()

    def child():
        gate.clear()
        assert raised_text(k.tell, 0) == CLOSED
        assert raised_text(k.list) == CLOSED
        assert raised_text(k.verify) == CLOSED
        assert k.close() is None
        assert descriptors_on(path) == 0
        assert gate.records() == [], gate.records()
        sys.exit(0)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread running
        pid = fork(child)
    if pid == 0:
        return
    assert wait_for(pid) == 0
    assert gate.is_held()
    gate.release()
    assert parked.finish() == len(MORE)
    gate.disarm()
    k.close_stream(0)
    check_parents_data(path, k)
    print("ok")


# --- The file lock stays the parent's -----------------------------------------

def open_in_another_process(path, mode):
    """What Kuv.open of the path with the mode gives in a new interpreter."""
    program = ("import sys\nfrom vadoze import Kuv, KuvError, OpenMode\n"
               "try:\n    Kuv.open(sys.argv[1], getattr(OpenMode, sys.argv[2])).close()\n    print('opened')\n"
               "except KuvError as error:\n    print(error)\n")
    done = subprocess.run([sys.executable, "-c", program, path, "READ" if mode is R else "WRITE"],
                          capture_output=True, text=True, timeout=TIMEOUT_MS / 1000)
    assert done.returncode == 0, done.stderr
    return done.stdout.rstrip("\n")


def child_opens_the_file(directory):
    """A child that opens the container itself meets the parent's lock, with
    its inherited object open or closed. After that child has ended, another
    process still meets the lock. A second child that closes its inherited
    object does not keep the lock alive: once the parent closes, the child
    opens the container for Write itself."""
    path, k = opened_container(directory)

    def first_child():
        for _ in range(2):  # with the inherited copy open, then closed
            assert raised_text(Kuv.open, path, W) == LOCKED_WRITE
            assert raised_text(Kuv.open, path, R) == LOCKED_READ
            assert raised_text(Kuv.optimize, path) == LOCKED_WRITE
            assert k.close() is None
        sys.exit(0)

    pid = fork(first_child)
    if pid == 0:
        return
    assert wait_for(pid) == 0
    assert open_in_another_process(path, W) == LOCKED_WRITE
    assert open_in_another_process(path, R) == LOCKED_READ
    assert k.write(0, MORE) == len(MORE)
    k.close_stream(0)

    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()

    def second_child():
        os.close(ready_r)
        os.close(go_w)
        assert k.close() is None
        os.write(ready_w, b"r")
        assert os.read(go_r, 1) == b"g"  # the parent has closed its object
        own = Kuv.open(path, W)
        assert read_stream(own, "s") == HEAD + MORE
        own.close()
        sys.exit(0)

    pid = fork(second_child)
    if pid == 0:
        return
    os.close(ready_w)
    os.close(go_r)
    assert os.read(ready_r, 1) == b"r"
    assert k.verify() == []
    k.close()
    os.write(go_w, b"g")
    assert wait_for(pid) == 0
    k = Kuv.open(path, R)
    assert read_stream(k, "s") == HEAD + MORE
    assert k.verify() == []
    k.close()
    print("ok")


# --- The child's own files are its own ---------------------------------------

def daemonised_child(victim_mode, directory):
    """A child closes every descriptor above 2 (as a daemon does), makes a
    container of its own, closes its inherited object, opens an unrelated
    file (mode victim_mode), which takes a number the parent's container had
    at the fork, and writes to its own container. The unrelated file stays
    empty, the child's container holds what the child wrote and verifies
    clean, and the parent's container is untouched."""
    path, k = opened_container(directory)
    victim = os.path.join(directory, "victim.txt")
    own_path = os.path.join(directory, "child.kuv")

    def child():
        os.closerange(3, 1024)
        own = Kuv.create(own_path)
        h = own.create_stream("s")
        assert k.close() is None
        f = open(victim, victim_mode)
        own.write(h, b"C" * 8192)
        own.close_stream(h)
        own.close()
        f.close()
        os._exit(0)

    pid = fork(child)
    if pid == 0:
        return
    assert wait_for(pid) == 0
    assert os.path.getsize(victim) == 0
    own = Kuv.open(own_path, R)
    assert read_stream(own, "s") == b"C" * 8192
    assert own.verify() == []
    own.close()
    assert k.write(0, MORE) == len(MORE)
    k.close_stream(0)
    check_parents_data(path, k)
    print("ok")


def child_opens_after_the_parent_closes(mode, directory):
    """A child that keeps its inherited object (never closes it) opens the
    container itself once the parent has closed: the open succeeds (for Read
    or Write, as `mode` says) and reads what the parent wrote."""
    path, k = opened_container(directory)
    mode = R if mode == "READ" else W
    go_r, go_w = os.pipe()

    def child():
        os.close(go_w)
        assert os.read(go_r, 1) == b"g"  # the parent has closed its object
        own = Kuv.open(path, mode)
        assert read_stream(own, "s") == HEAD
        assert own.verify() == []
        own.close()
        assert raised_text(k.list) == CLOSED  # the inherited object is still there, closed
        sys.exit(0)

    pid = fork(child)
    if pid == 0:
        return
    os.close(go_r)
    k.close()
    os.write(go_w, b"g")
    assert wait_for(pid) == 0
    k = Kuv.open(path, R)
    assert read_stream(k, "s") == HEAD
    assert k.verify() == []
    k.close()
    print("ok")


def own_container(path):
    """A fork worker's task: a container of its own, written, reopened and
    verified; its problems (none)."""
    k = Kuv.create(path)
    h = k.create_stream("s")
    k.write(h, b"w" * 10000)
    k.close()
    k = Kuv.open(path, R)
    problems = k.verify()
    assert read_stream(k, "s") == b"w" * 10000
    k.close()
    return problems


def open_text(path):
    """A fork worker's task: what Kuv.open(path, Write) gives."""
    try:
        Kuv.open(path, W).close()
        return "opened"
    except KuvError as error:
        return str(error)


def parent_reopens_while_workers_live(how, directory):
    """Workers forked while the parent's container is open ("pool": a
    multiprocessing pool with the fork start method; "fork": plain forked
    children waiting on a pipe) stay alive while the parent closes its
    container and reopens it for Write; then, with the parent closed again, a
    pool worker opens it for Write itself."""
    path, k = opened_container(directory)
    if how == "pool":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pool = multiprocessing.get_context("fork").Pool(2)
        try:
            owns = [os.path.join(directory, f"w{n}.kuv") for n in range(4)]
            assert pool.map(own_container, owns) == [[]] * 4
            k.close()
            again = Kuv.open(path, W)
            assert read_stream(again, "s") == HEAD
            assert pool.apply(open_text, (path,)) == LOCKED_WRITE
            again.close()
            assert pool.apply(open_text, (path,)) == "opened"
        finally:
            pool.close()
            pool.join()
    else:
        assert how == "fork", how
        # A child lets go of its copies as it starts to run, before its
        # first byte on `ready`; until then it shares the parent's lock.
        ready_r, ready_w = os.pipe()
        go_r, go_w = os.pipe()
        pids = []
        for _ in range(3):
            pid = fork(lambda: (os.close(go_w), os.write(ready_w, b"r"), os.read(go_r, 1), os._exit(0)))
            if pid == 0:
                return
            pids.append(pid)
        os.close(go_r)
        for _ in pids:
            assert os.read(ready_r, 1) == b"r"
        k.close()
        again = Kuv.open(path, W)
        assert read_stream(again, "s") == HEAD
        again.close()
        os.write(go_w, b"ggg")
        for pid in pids:
            assert wait_for(pid) == 0
    k = Kuv.open(path, R)
    assert k.verify() == []
    k.close()
    print("ok")


def main():
    name, *args = sys.argv[1:]
    globals()[name](*args)
