"""What each interpreter lifetime of interpreter_lifetimes.cpp does in Python,
on the built module `vadoze`:

    lifetime_steps.lifetime(n, directory, past_the_bound) -> thread id or 0

Lifetime n:
- reads back what every earlier lifetime m left: c{m}.kuv, closed by its
  program, and left{m}.kuv, closed only by that lifetime's exit; each must
  hold its stream and verify clean;
- creates c{n}.kuv, writes a stream and closes it, reads it back, closes the
  container, and reopens it to verify it;
- creates left{n}.kuv with 1 MiB written on a handle that stays open, the
  object held by a daemon thread that blocks for good, so only the exit
  closes it;
- forks a child that writes fork{n}.kuv and must end with status 0 (fork
  handlers installed twice would leave the child or the parent waiting for
  a lock that the first handler took).

Past the bound (the I/O gate preloaded): lifetime 1 also parks a write to
held.kuv inside its pwrite and returns the native id of the writing thread,
so that lifetime's exit gives up on the call after its bound; lifetime 2
lets the write go, and the program waits for the thread to park before it
ends the lifetime. Every failed check raises.
"""

import os
import threading
import warnings

from vadoze import Kuv, OpenMode

BIG = 1 << 20
HELD_BYTES = 100000


def own_bytes(n):
    return f"lifetime {n} ".encode() * 1000


def read_stream(path, name):
    k = Kuv.open(path, OpenMode.READ)
    try:
        h = k.open_stream(name, OpenMode.READ)
        data = k.read(h, 4 << 20)
        k.close_stream(h)
        problems = k.verify()
    finally:
        k.close()
    assert problems == [], f"{path}: {problems}"
    return data


def lifetime(n, directory, past_the_bound):
    for m in range(1, n):
        assert read_stream(os.path.join(directory, f"c{m}.kuv"), "s") == own_bytes(m)
        assert read_stream(os.path.join(directory, f"left{m}.kuv"), "big") == b"b" * BIG

    path = os.path.join(directory, f"c{n}.kuv")
    k = Kuv.create(path)
    h = k.create_stream("s")
    assert k.write(h, own_bytes(n)) == len(own_bytes(n))
    k.close_stream(h)
    h = k.open_stream("s", OpenMode.READ)
    assert k.read(h, 1 << 20) == own_bytes(n)
    k.close_stream(h)
    k.close()
    assert read_stream(path, "s") == own_bytes(n)

    left = Kuv.create(os.path.join(directory, f"left{n}.kuv"))
    h = left.create_stream("big")
    left.write(h, b"b" * BIG)
    # The thread's frame is never cleared at the exit, so `left` is never
    # collected.
    block = threading.Event()
    threading.Thread(target=lambda: (left, block.wait()), daemon=True).start()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            k = Kuv.create(os.path.join(directory, f"fork{n}.kuv"))
            h = k.create_stream("s")
            k.write(h, own_bytes(n))
            k.close()
            status = 0
        finally:
            os._exit(status)  # the child never returns into the program
    assert os.waitpid(pid, 0)[1] == 0, "the forked child failed"

    if not past_the_bound:
        return 0
    from gate_scenarios import Call, Gate

    gate = Gate()
    if n == 1:
        held_path = os.path.join(directory, "held.kuv")
        held = Kuv.create(held_path)
        w = held.create_stream("w")
        gate.arm(held_path)
        gate.hold(Gate.WRITE)
        call = Call(held.write, w, b"w" * HELD_BYTES)
        call.start()
        gate.wait_held()
        return call.native_id
    gate.disarm()  # lets the held write go
    return 0
