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
# How long a scenario may run, from its start up (sanitizers included):
# only a hang goes past it.
SCENARIO_S = 120


def run(scenario, directory):
    """(status, stdout, stderr) of waiting_open.py SCENARIO DIRECTORY, and
    time.monotonic() as it ended; None when it ran for SCENARIO_S seconds
    (then it is killed)."""
    child = subprocess.Popen([sys.executable, "waiting_open.py", scenario, str(directory)], cwd=TESTS_DIR,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    try:
        out, err = child.communicate(timeout=SCENARIO_S)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return None
    return (child.returncode, out, err), time.monotonic()


def test_an_open_waiting_in_the_system_holds_back_no_other_open_close_fork_or_exit(tmp_path):
    (tmp_path / "calls").mkdir()
    calls = run("calls", tmp_path / "calls")
    assert calls is not None, "the calls scenario did not end"
    assert calls[0] == (0, "ok\n", ""), calls[0]

    (tmp_path / "exit").mkdir()
    left = run("exit", tmp_path / "exit")
    assert left is not None, "the exit did not end"
    (status, out, err), ended = left
    assert status == 0 and err == "" and out.startswith("leaving "), left
    took = ended - float(out.split()[1])
    assert took < EXIT_WAIT_BOUND_S + EXIT_MARGIN_S, f"the exit took {took:.1f} s"
    k = Kuv.open(str(tmp_path / "exit" / "kept.kuv"), OpenMode.READ)
    h = k.open_stream("big", OpenMode.READ)
    assert k.read(h, 2 << 20) == b"b" * (1 << 20)
    assert k.verify() == []
    k.close()
