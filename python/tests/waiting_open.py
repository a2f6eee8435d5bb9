"""Programs in which one thread's Kuv.open waits inside the operating system,
for test_waiting_open.py: the open is of a FIFO that has no writer, so the
open call waits there for one. Meanwhile:

    python waiting_open.py calls DIRECTORY

creates, writes, closes and reopens another container, then forks a child
that makes and verifies a container of its own, then gives the FIFO a
writer, so the waiting open ends (refused: a FIFO is no container). Every
step that hangs makes the program dump its threads' stacks and end with
status 1 after HANG_S seconds. Prints "ok".

    python waiting_open.py exit DIRECTORY

writes 1 MiB on a stream "big" of another container and leaves that handle
and that container open (a daemon thread's frame keeps the object, so it is
never collected), then leaves by sys.exit(0) while the open still waits.
The exit waits for the open up to its bound, then closes the container.
Prints "leaving T", T being time.monotonic() just before sys.exit.
"""

import faulthandler
import os
import sys
import threading
import time
import warnings

from vadoze import Kuv, KuvError, OpenMode

# A step that takes this long hangs.
HANG_S = 60
BIG = 1 << 20


def open_in_thread(fifo, *keep):
    """A daemon thread whose Kuv.open of `fifo` waits in the system; `keep`
    stays referenced from its frame. Returns the thread, once it waits
    there, and the list its outcome goes into."""
    outcome = []

    def wait_in_open(*_kept):
        try:
            Kuv.open(fifo, OpenMode.READ).close()
            outcome.append("opened")
        except KuvError as error:
            outcome.append(error)

    thread = threading.Thread(target=wait_in_open, args=keep, daemon=True)
    thread.start()
    # The kernel's name for where a FIFO's opener waits for its other end.
    wchan = f"/proc/self/task/{thread.native_id}/wchan"
    limit = time.monotonic() + HANG_S
    while True:
        with open(wchan) as f:
            if f.read() == "wait_for_partner":
                return thread, outcome
        assert thread.is_alive() and time.monotonic() < limit, "the open never waited on the FIFO"
        time.sleep(0.01)


def new_fifo(directory):
    fifo = os.path.join(directory, "fifo")
    os.mkfifo(fifo)
    return fifo


def step(action, *args):
    """action(*args), with every thread's stack dumped and the process ended
    (status 1) should it still run after HANG_S seconds."""
    faulthandler.dump_traceback_later(HANG_S, exit=True)
    try:
        return action(*args)
    finally:
        faulthandler.cancel_dump_traceback_later()


def own_container(path, data):
    """Creates a container at `path` with `data` in stream "s", closes it,
    reopens it and checks it; its verify problems."""
    k = Kuv.create(path)
    h = k.create_stream("s")
    assert k.write(h, data) == len(data)
    k.close()
    k = Kuv.open(path, OpenMode.READ)
    h = k.open_stream("s", OpenMode.READ)
    assert k.read(h, len(data) + 1) == data
    problems = k.verify()
    k.close()
    return problems


def fork_own_container(path):
    """Forks a child that makes and checks a container of its own; the
    child's exit status."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with a thread running
        pid = os.fork()
    if pid == 0:
        try:
            status = 0 if own_container(path, b"c" * 5000) == [] else 2
        except BaseException:  # noqa: BLE001 (any failure is the child's finding)
            import traceback
            traceback.print_exc()
            status = 1
        os._exit(status)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def calls(directory):
    fifo = new_fifo(directory)
    thread, outcome = open_in_thread(fifo)
    assert step(own_container, os.path.join(directory, "other.kuv"), b"o" * 70000) == []
    assert step(fork_own_container, os.path.join(directory, "child.kuv")) == 0
    assert thread.is_alive(), "the open on the FIFO ended by itself"
    writer = os.open(fifo, os.O_WRONLY)  # the waiting open's other end
    step(thread.join)
    os.close(writer)
    assert len(outcome) == 1 and isinstance(outcome[0], KuvError), outcome
    print("ok")


def exit_(directory):
    k = Kuv.create(os.path.join(directory, "kept.kuv"))
    h = k.create_stream("big")
    k.write(h, b"b" * BIG)
    open_in_thread(new_fifo(directory), k)
    del k
    print("leaving", time.monotonic(), flush=True)
    sys.exit(0)


def main():
    scenario, directory = sys.argv[1:3]
    {"calls": calls, "exit": exit_}[scenario](directory)


main()
