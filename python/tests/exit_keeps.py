"""Programs that leave the interpreter normally while a container is still in
use, for test_interpreter_exit.py:

    python exit_keeps.py SCENARIO CONTAINER

Each first writes ten streams s0 .. s9 of 5000 bytes and closes them, and
keeps two threads burning the interpreter lock, so that threads coming back
from the storage engine queue for it when finalisation begins. Then:

- "edits": a daemon thread loops on mkdir and rmdir in the root while the
  main thread calls sys.exit(0);
- "readers": the main thread writes 1 MiB on a stream "big" that it leaves
  open, three daemon threads read in a loop (until a call meets the closed
  object), and the main thread calls k.close(), then sys.exit(0);
- "idle": the same 1 MiB on an open handle, the object never closed, and a
  daemon thread that only sleeps in a function of this module (its frame
  keeps the module's globals, so the object is never collected);
- "finaliser": two daemon threads call seek with an __index__ that raises
  after making an object whose finaliser works a while, then sys.exit(0)
  (no check of the container: the run must only end with status 0 and
  print nothing).

Each must end with status 0 and print nothing; the test then checks the
container.
"""

import sys
import threading
import time

from vadoze import Kuv, KuvError, OpenMode

BIG = 1 << 20


def daemon(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()


def burner():
    n = 0
    while True:
        n += 1


def prepare(path):
    k = Kuv.create(path)
    for n in range(10):
        h = k.create_stream(f"s{n}")
        k.write(h, b"x" * 5000)
        k.close_stream(h)
    return k


def edits(k):
    started = threading.Event()

    def spin():
        while True:
            k.mkdir("d")
            started.set()
            k.rmdir("d")

    daemon(spin)
    started.wait()
    time.sleep(0.05)
    sys.exit(0)


def readers(k):
    h = k.create_stream("big")
    k.write(h, b"b" * BIG)
    ready = threading.Semaphore(0)

    def read(n):
        r = k.open_stream(f"s{n}", OpenMode.READ)
        ready.release()
        try:
            while True:
                k.seek(r, 0)
                k.read(r, 5000)
        except KuvError:
            pass  # "Kuv file has been closed": a call that began after the close

    for n in range(3):
        daemon(read, n)
    for _ in range(3):
        ready.acquire()
    k.close()
    sys.exit(0)


def idle(k):
    h = k.create_stream("big")
    k.write(h, b"b" * BIG)

    def sleep():
        while True:
            time.sleep(1)

    daemon(sleep)
    sys.exit(0)


class SlowFinaliser:
    def __del__(self):
        n = 0
        for i in range(100000):
            n += i


class RaisingIndex:
    def __index__(self):
        s = SlowFinaliser()  # noqa: F841 (released while the error leaves)
        raise TypeError("not an index")


def finaliser(k):
    h = k.create_stream("s")

    def spin():
        while True:
            try:
                k.seek(h, RaisingIndex())
            except TypeError:
                pass

    for _ in range(2):
        daemon(spin)
    time.sleep(0.3)
    sys.exit(0)


def main():
    scenario, path = sys.argv[1:3]
    k = prepare(path)
    if scenario != "edits":  # the edits' thread should be inside the engine most of the time
        for _ in range(2):
            daemon(burner)
    {"edits": edits, "readers": readers, "idle": idle, "finaliser": finaliser}[scenario](k)


main()
