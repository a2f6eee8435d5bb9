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

A normal exit also keeps what closing every container would have kept
(exit_keeps.py): a directory edit inside the engine finishes, a container
that readers inside calls still hold after close() is closed, and so is one
that is never collected; and a call that never ends holds the exit only up
to its bound (gate_scenarios.exit_past_a_held_call).
"""

from conftest import run_failure, run_gated, run_in_batches

from vadoze import Kuv, OpenMode

# How the program leaves, and the status the process must end with.
# os._exit skips the finalisation: the control case.
WAYS = [("exit-0", 0), ("exit-3", 3), ("end", 0), ("os-exit-4", 4)]
RUNS_PER_WAY = 6
AT_ONCE = 4


def test_exit_while_daemon_threads_are_inside_calls(tmp_path):
    runs = [(n, how, status) for n in range(RUNS_PER_WAY) for how, status in WAYS]

    def command(i):
        n, how, _ = runs[i]
        return ["busy_exit.py", str(tmp_path / f"{how}-{n}.kuv"), "encrypted" if n % 2 else "plain", how]

    failures = [f"{runs[i][1]} " + run_failure(runs[i][0], status, out, err) + f" (expected {runs[i][2]})"
                for i, status, out, err in run_in_batches(len(runs), AT_ONCE, command)
                if status != runs[i][2] or out or err]
    assert not failures, f"{len(failures)} of {len(runs)} runs went wrong:\n" + "\n".join(failures)


# exit_keeps.py: a normal exit keeps what closing every container would have
# kept. Runs go AT_ONCE at a time, each child burning the interpreter lock. A
# directory edit is cut only when the exit meets it inside the engine, which
# more runs catch.
KEEPS_RUNS = {"edits": 96, "readers": 16, "idle": 16, "finaliser": 16}


def check_kept(path, big):
    """The problems of a container that exit_keeps.py left, reopened."""
    problems = []
    k = Kuv.open(path, OpenMode.READ)
    try:
        for n in range(10):
            h = k.open_stream(f"s{n}", OpenMode.READ)
            if k.read(h, 10000) != b"x" * 5000:
                problems.append(f"s{n} does not read back")
            k.close_stream(h)
        if big:
            h = k.open_stream("big", OpenMode.READ)
            if k.read(h, 2 << 20) != b"b" * (1 << 20):
                problems.append(f"big has {k.stream_length(h)} bytes")
        problems += k.verify()
    except Exception as e:  # noqa: BLE001 (any failure to read is the finding)
        problems.append(repr(e))
    finally:
        k.close()
    return problems


def run_keeps(tmp_path, scenario, check):
    runs = KEEPS_RUNS[scenario]
    failures = []
    for n, status, out, err in run_in_batches(
            runs, AT_ONCE, lambda n: ["exit_keeps.py", scenario, str(tmp_path / f"{scenario}-{n}.kuv")]):
        if status != 0 or out or err:
            failures.append(run_failure(n, status, out, err))
        elif check:
            problems = check_kept(str(tmp_path / f"{scenario}-{n}.kuv"), big=scenario != "edits")
            if problems:
                failures.append(f"run {n}: {problems[:5]}")
    assert not failures, f"{len(failures)} of {runs} runs went wrong:\n" + "\n".join(failures)


def test_exit_lets_a_directory_edit_inside_the_engine_finish(tmp_path):
    run_keeps(tmp_path, "edits", check=True)


def test_exit_closes_a_container_that_readers_inside_calls_still_hold(tmp_path):
    run_keeps(tmp_path, "readers", check=True)


def test_exit_closes_a_container_that_is_never_collected(tmp_path):
    run_keeps(tmp_path, "idle", check=True)


def test_exit_while_a_finaliser_runs_inside_an_argument_conversion(tmp_path):
    run_keeps(tmp_path, "finaliser", check=False)


def test_exit_waits_for_a_call_that_never_ends_only_up_to_its_bound(tmp_path):
    # The held write stays inside the engine; the exit gives up on it after
    # its bound, and still closes the container that no call uses.
    done = run_gated("exit_past_a_held_call", tmp_path)
    assert done.stdout == "held\n" and done.stderr == ""
    k = Kuv.open(str(tmp_path / "kept.kuv"), OpenMode.READ)
    h = k.open_stream("big", OpenMode.READ)
    assert k.read(h, 2 << 20) == b"b" * (1 << 20)
    assert k.verify() == []
    k.close()


# Runs of optimize_exit.py, and how many go at once. The exit falls while
# threads are inside key setup, random draws or block runs of encrypted
# containers; no process-wide state they use may be torn down under them.
OPTIMIZE_RUNS = 96
OPTIMIZE_AT_ONCE = 8


def test_exit_while_threads_make_and_optimize_encrypted_containers(tmp_path):
    def command(n):
        directory = tmp_path / f"run-{n}"
        directory.mkdir()
        return ["optimize_exit.py", str(directory)]

    failures = [run_failure(*run) for run in run_in_batches(OPTIMIZE_RUNS, OPTIMIZE_AT_ONCE, command)
                if run[1] != 3]
    assert not failures, f"{len(failures)} of {OPTIMIZE_RUNS} runs went wrong:\n" + "\n".join(failures)
