"""A Kuv object inherited through os.fork(): in the child it counts as
closed and never writes to the container, whatever the child does with it
or however the child ends; the parent's object, data and file lock are left
as they were. Each test runs a scenario of fork_scenarios.py in a child
interpreter (with the I/O gate preloaded, which records the child's I/O on
the container)."""

import pytest

from conftest import run_gated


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
