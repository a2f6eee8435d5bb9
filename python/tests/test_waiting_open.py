"""A Kuv.open that waits inside the operating system (on a FIFO without a
writer) holds back nothing but itself: in the same process, the create and
close of another container and a fork whose child makes a container of its
own all finish while it waits, and a normal exit ends within its bound and
keeps what the other container's open handle wrote (waiting_open.py)."""

import subprocess
import sys
import time

from conftest import TESTS_DIR
from vadoze import Kuv, OpenMode

# How long the exit waits for calls inside the engine (python/src/lib.cpp),
# and what it may take beyond that: only a hang goes past the sum.
EXIT_WAIT_BOUND_S = 10
EXIT_MARGIN_S = 20


def start(scenario, directory):
    return subprocess.Popen([sys.executable, "waiting_open.py", scenario, str(directory)], cwd=TESTS_DIR,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")


def finish(child, timeout):
    """(status, stdout, stderr) of the child, or None once it has run for
    `timeout` seconds (then it is killed)."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return None
    return child.returncode, out, err


def test_an_open_waiting_in_the_system_holds_back_no_other_open_close_fork_or_exit(tmp_path):
    (tmp_path / "exit").mkdir()
    (tmp_path / "calls").mkdir()
    started = time.monotonic()
    leaving = start("exit", tmp_path / "exit")
    # The exit's wait runs meanwhile.
    calls = finish(start("calls", tmp_path / "calls"), timeout=600)
    assert calls is not None, "the calls scenario did not end"
    assert calls == (0, "ok\n", ""), calls

    left = finish(leaving, timeout=max(1.0, started + EXIT_WAIT_BOUND_S + EXIT_MARGIN_S - time.monotonic()))
    assert left is not None, f"the exit did not end within {EXIT_WAIT_BOUND_S + EXIT_MARGIN_S} s"
    assert left == (0, "", ""), left
    k = Kuv.open(str(tmp_path / "exit" / "kept.kuv"), OpenMode.READ)
    h = k.open_stream("big", OpenMode.READ)
    assert k.read(h, 2 << 20) == b"b" * (1 << 20)
    assert k.verify() == []
    k.close()
