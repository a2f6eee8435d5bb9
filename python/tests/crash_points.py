"""Crash points: the container file as a kill would leave it at each write of
a workload, made deterministic with the I/O gate.

A SIGKILL loses nothing that a write call had handed to the kernel and
everything after it, so the file at the moment the N-th write is parked in
the gate, copied aside, is exactly what a kill at that write leaves behind.
The workload is the first LAST steps of a kill_writer plan (mixed or
dir_edits); the crash points are the writes of steps FIRST to LAST. For every N from 1 to their
count, this process runs the workload on a fresh container, parks the N-th
of those writes, copies the file, and lets it go.

Run in a child interpreter with the gate preloaded:
    python crash_points.py DIRECTORY SEED FIRST LAST BLOCK_SHIFT CHUNK_SHIFT WORKLOAD [PASSWORD_HEX]
It writes the copies as DIRECTORY/point<N>.kuv and prints one line
"point N STEP" per copy, STEP being the number (from 1) of the plan step in
flight at that write."""

import os
import sys
import threading

from gate_scenarios import Gate
from kill_writer import Plan, carry_out
from vadoze import Kuv, OpenMode

TIMEOUT_S = 60


def copy_file(source, target):
    """Copies with sendfile, which the gate does not see."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        offset = 0
        while offset < size:
            sent = os.sendfile(dst.fileno(), src.fileno(), offset, size - offset)
            assert sent > 0
            offset += sent


class Workload(threading.Thread):
    """Carries out the first `last` steps of the plan on k, one by one,
    noting the number of the step in flight; arms the gate (through `arm`)
    before step `first`; stops early on request. A new session (a step of
    the setup of dir_edits) closes k and opens the container again."""

    def __init__(self, k, path, password, seed, workload, first, last, arm):
        super().__init__(daemon=True)
        self.k, self.path, self.password = k, path, password
        self.seed, self.workload, self.first, self.last, self.arm = seed, workload, first, last, arm
        self.current = 0
        self.stop = False
        self.error = None

    def run(self):
        try:
            plan = Plan(self.seed, self.workload)
            handles = {}
            for number, step in enumerate(plan.steps(self.last), start=1):
                if self.stop:
                    break
                if number == self.first:
                    self.arm()
                self.current = number
                self.k = carry_out(self.k, plan, step, handles, OpenMode.READ, OpenMode.WRITE,
                                   lambda: Kuv.open(self.path, OpenMode.WRITE, self.password))
        except BaseException as error:  # reported by the main thread
            self.error = error


def main():
    directory, seed, first, last, shift, chunk = sys.argv[1], *map(int, sys.argv[2:7])
    workload = sys.argv[7]
    password = bytes.fromhex(sys.argv[8]) if len(sys.argv) > 8 else None
    path = os.path.join(directory, "work.kuv")
    gate = Gate()

    # How many writes the workload makes.
    k = Kuv.create(path, shift, chunk, password)
    run = Workload(k, path, password, seed, workload, first, last, lambda: gate.arm(path))
    run.run()
    if run.error is not None:
        raise run.error
    writes = sum(1 for kind, _ in gate.records() if kind == Gate.WRITE)
    gate.disarm()
    run.k.close()
    os.remove(path)

    for nth in range(1, writes + 1):
        k = Kuv.create(path, shift, chunk, password)

        def arm():
            gate.arm(path)
            gate.hold(Gate.WRITE, nth)
        run = Workload(k, path, password, seed, workload, first, last, arm)
        run.start()
        gate.wait_held()
        copy_file(path, os.path.join(directory, f"point{nth}.kuv"))
        print(f"point {nth} {run.current}", flush=True)
        run.stop = True
        gate.disarm()
        run.join(TIMEOUT_S)
        assert not run.is_alive(), "the workload did not finish"
        if run.error is not None:
            raise run.error
        run.k.close()
        os.remove(path)
    print(f"writes {writes}", flush=True)


if __name__ == "__main__":
    main()
