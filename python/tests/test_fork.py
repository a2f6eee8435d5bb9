"""A Kuv object inherited through os.fork(): in the child it counts as
closed and never writes to the container, whatever the child does with it
or however the child ends; the child holds none of the parent's
descriptors, so its own files stay its own and the parent's lock lives as
long as the parent holds it; the parent's object, data and file lock are
left as they were. Each test runs a scenario of fork_scenarios.py in a child
interpreter (with the I/O gate preloaded, which records the child's I/O on
the container). A child forked while the parent's encryption pool is busy
finishes its own encrypted container (busy_pool_fork.py, many runs)."""

import os

import pytest

from conftest import run_failure, run_gated, run_in_batches


def run_fork_scenario(name, *args):
    done = run_gated(name, *args, module="fork_scenarios")
    assert done.stderr == ""
    return done.stdout


# How the child ends: sys.exit, the end of the program, close() first, or
# the object freed by the cycle collector first.
@pytest.mark.parametrize("how", ["exit", "end", "close", "collect"])
def test_a_child_that_ends_leaves_the_parents_data(tmp_path, how):
    assert run_fork_scenario("child_ends", how, tmp_path) == f"ok {how}\n"


def test_an_inherited_object_is_closed_in_the_child(tmp_path):
    assert run_fork_scenario("child_calls_methods", tmp_path) == "ok\n"


def test_a_call_running_in_the_parent_at_the_fork_blocks_nothing_in_the_child(tmp_path):
    assert run_fork_scenario("fork_while_a_call_is_held", tmp_path) == "ok\n"


def test_the_file_lock_stays_with_the_parent(tmp_path):
    assert run_fork_scenario("child_opens_the_file", tmp_path) == "ok\n"


# The unrelated file opened read-write or write-only: the child's writes to
# its own container must not land in it, nor be lost.
@pytest.mark.parametrize("victim_mode", ["w+b", "wb"])
def test_a_daemonised_child_writes_only_to_its_own_container(tmp_path, victim_mode):
    assert run_fork_scenario("daemonised_child", victim_mode, tmp_path) == "ok\n"


@pytest.mark.parametrize("mode", ["READ", "WRITE"])
def test_a_child_that_keeps_its_copy_opens_the_file_once_the_parent_has_closed(tmp_path, mode):
    assert run_fork_scenario("child_opens_after_the_parent_closes", mode, tmp_path) == "ok\n"


@pytest.mark.parametrize("how", ["pool", "fork"])
def test_a_parent_reopens_its_container_while_fork_workers_live(tmp_path, how):
    assert run_fork_scenario("parent_reopens_while_workers_live", how, tmp_path) == "ok\n"


# Runs of busy_pool_fork.py, and how many go at once.
POOL_FORK_RUNS = 40
POOL_FORK_AT_ONCE = 4


# The address sanitizer's allocator (GCC 12) is not locked across fork(): a
# child forked while another thread is inside it can wait for its lock for
# good. The plain builds run this test on both interpreters.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="forks while other threads allocate: not under the address sanitizer")
def test_a_child_forked_while_the_encryption_pool_is_busy_finishes(tmp_path):
    def command(n):
        directory = tmp_path / f"run-{n}"
        directory.mkdir()
        return ["busy_pool_fork.py", str(directory)]

    failures = [run_failure(*run) for run in run_in_batches(POOL_FORK_RUNS, POOL_FORK_AT_ONCE, command, timeout=300)
                if run[1] != 0 or run[2] != "ok\n" or run[3]]
    assert not failures, f"{len(failures)} of {POOL_FORK_RUNS} runs went wrong:\n" + "\n".join(failures)
