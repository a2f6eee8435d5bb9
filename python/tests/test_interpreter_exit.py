"""Leaving the interpreter while daemon threads are inside Kuv calls.

Each run is a child interpreter (busy_exit.py) whose daemon threads loop on
writes, reads, directory edits and calls that run Python code inside them
(an __index__) while the main thread leaves, on a plain
container in even runs and an encrypted one in odd runs; runs go four
at a time, and each child keeps two threads burning the interpreter lock, so
the callers are usually queued for the lock when finalisation begins. A
thread that the interpreter ends on its way back from the storage engine
must not take the process down: every run ends with the status its program
gave, and writes nothing to standard error. A program that leaves while
its threads make and optimise encrypted containers (optimize_exit.py) must
end with its own status, never by a signal.
"""

import os
import subprocess
import sys

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# How the program leaves, and the status the process must end with.
# os._exit skips the finalisation: the control case.
WAYS = [("exit-0", 0), ("exit-3", 3), ("end", 0), ("os-exit-4", 4)]
RUNS_PER_WAY = 6
AT_ONCE = 4


def start_child(container, kind, how):
    return subprocess.Popen([sys.executable, os.path.join(TESTS_DIR, "busy_exit.py"), container, kind, how],
                            cwd=TESTS_DIR, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            errors="replace")


def test_exit_while_daemon_threads_are_inside_calls(tmp_path):
    runs = [(n, how, status) for n in range(RUNS_PER_WAY) for how, status in WAYS]
    failures = []
    for first in range(0, len(runs), AT_ONCE):
        batch = runs[first:first + AT_ONCE]
        children = [(n, how, status, start_child(str(tmp_path / f"{how}-{n}.kuv"),
                                                 "encrypted" if n % 2 else "plain", how))
                    for n, how, status in batch]
        for n, how, status, child in children:
            out, err = child.communicate(timeout=120)
            if child.returncode != status or out or err:
                failures.append(f"{how} run {n}: status {child.returncode} (expected {status})\n"
                                f"stdout: {out!r}\nstderr: {err[-2000:]!r}")
    assert not failures, f"{len(failures)} of {len(runs)} runs went wrong:\n" + "\n".join(failures)


# Runs of optimize_exit.py, and how many go at once. The exit falls while
# threads are inside key setup, random draws or block runs of encrypted
# containers; no process-wide state they use may be torn down under them.
OPTIMIZE_RUNS = 96
OPTIMIZE_AT_ONCE = 8


def test_exit_while_threads_make_and_optimize_encrypted_containers(tmp_path):
    failures = []
    for first in range(0, OPTIMIZE_RUNS, OPTIMIZE_AT_ONCE):
        children = []
        for n in range(first, first + OPTIMIZE_AT_ONCE):
            directory = tmp_path / f"run-{n}"
            directory.mkdir()
            children.append((n, subprocess.Popen(
                [sys.executable, os.path.join(TESTS_DIR, "optimize_exit.py"), str(directory)], cwd=TESTS_DIR,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")))
        for n, child in children:
            out, err = child.communicate(timeout=120)
            if child.returncode != 3:
                failures.append(f"run {n}: status {child.returncode}\nstdout: {out!r}\nstderr: {err[-2000:]!r}")
    assert not failures, f"{len(failures)} of {OPTIMIZE_RUNS} runs went wrong:\n" + "\n".join(failures)
