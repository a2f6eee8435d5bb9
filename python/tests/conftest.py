"""Fixtures shared by the Kuv tests: container paths, open and closed
objects, and the runner that starts a child interpreter with the I/O gate
preloaded."""

import os
import subprocess
import sys

import pytest

from vadoze import EntryType, Kuv

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# A password that no text of the system may ever show.
PASSWORD = b"Pw-\x00-never-shown-\xe2\x9c\x93"


def tree(k, directory=""):
    """Every entry below `directory`, depth first: (path, entry type)."""
    out = []
    for entry in k.list(directory):
        path = f"{directory}/{entry.name}" if directory else entry.name
        out.append((path, entry.entry_type))
        if entry.entry_type is EntryType.DIRECTORY:
            out += tree(k, path)
    return out


@pytest.fixture
def path(tmp_path):
    """The path of a container that does not exist yet."""
    return str(tmp_path / "c.kuv")


@pytest.fixture
def kuv(path):
    """A new plain container, closed at the end of the test."""
    k = Kuv.create(path)
    yield k
    k.close()


@pytest.fixture
def closed(tmp_path):
    """A Kuv object that has been closed."""
    k = Kuv.create(str(tmp_path / "closed.kuv"))
    k.close()
    return k


def gate_library():
    """The path of the I/O gate library, or a skip of the calling test."""
    library = os.environ.get("VADOZE_IO_GATE")
    if not library or not os.path.exists(library):
        pytest.skip("VADOZE_IO_GATE names no built I/O gate library; the gate tests need it")
    return library


def run_gated(scenario, *args, timeout=120, module="gate_scenarios"):
    """Runs <module>.<scenario>(*args) (module: gate_scenarios, or another
    scenario module with a main() alike) in a child interpreter with the I/O
    gate preloaded; returns the completed process (stdout, stderr as text).
    A failed scenario fails the calling test with its output."""
    library = gate_library()
    env = dict(os.environ)
    preload = env.get("LD_PRELOAD", "")
    env["LD_PRELOAD"] = f"{preload}:{library}" if preload else library
    env["VADOZE_IO_GATE"] = library
    command = [sys.executable, "-c", f"import {module}; {module}.main()", scenario, *map(str, args)]
    done = subprocess.run(command, cwd=TESTS_DIR, env=env, capture_output=True, text=True,
                          errors="replace", timeout=timeout)
    if done.returncode != 0:
        pytest.fail(f"scenario {scenario} failed with status {done.returncode}\n"
                    f"--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}")
    return done


def run_in_batches(count, at_once, command, timeout=120):
    """Runs `count` child processes, `at_once` at a time; command(n) gives the
    argument list of run n (its program runs on this interpreter, from this
    folder). Returns (n, status, stdout, stderr) of every run, in order."""
    results = []
    for first in range(0, count, at_once):
        batch = [(n, subprocess.Popen([sys.executable, *command(n)], cwd=TESTS_DIR, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, errors="replace"))
                 for n in range(first, min(first + at_once, count))]
        for n, child in batch:
            out, err = child.communicate(timeout=timeout)
            results.append((n, child.returncode, out, err))
    return results


def run_failure(n, status, out, err):
    """The text a batch test gives for a run that went wrong."""
    return f"run {n}: status {status}\nstdout: {out!r}\nstderr: {err[-2000:]!r}"
