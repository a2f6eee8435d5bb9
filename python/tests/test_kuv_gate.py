"""Lock release, close while a call runs, and the place of destruction,
made deterministic by the I/O gate: each test runs a scenario of
gate_scenarios.py in a child interpreter with the gate preloaded. Without
the gate library (VADOZE_IO_GATE unset) the tests skip."""

import pytest

from conftest import run_gated

KINDS = ["mkdir", "read", "write", "close_stream", "verify", "close", "create", "open", "optimize"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_held_call_has_released_the_interpreter_lock(tmp_path, kind):
    done = run_gated("held_call", kind, tmp_path)
    assert done.stdout.startswith(f"ok {kind}")
    assert done.stderr == ""


def test_close_while_a_call_is_held_returns_at_once(tmp_path):
    done = run_gated("close_while_held", tmp_path)
    assert done.stdout == "ok\n" and done.stderr == ""


@pytest.mark.parametrize("kind", ["mkdir", "read"])
def test_the_last_reference_decides_where_the_flush_runs(tmp_path, kind):
    done = run_gated("destruction_point", kind, tmp_path)
    assert done.stdout.startswith(f"ok {kind}") and done.stderr == ""


def test_dropping_an_open_object_flushes_without_the_interpreter_lock(tmp_path):
    done = run_gated("drop_releases_the_lock_for_the_flush", tmp_path)
    assert done.stdout == "ok\n" and done.stderr == ""


def test_close_whose_flush_fails_raises_and_still_closes(tmp_path):
    done = run_gated("close_with_failing_flush", tmp_path)
    assert done.stdout == "ok\n" and done.stderr == ""


def test_drop_whose_flush_fails_writes_one_diagnostic_line(tmp_path):
    done = run_gated("drop_with_failing_flush", tmp_path)
    assert done.stdout == "ok\n"
    between = done.stderr.split("--- drop\n", 1)[1].split("--- dropped\n", 1)[0]
    assert between == "Kuv Drop: error flushing open streams: I/O error: Input/output error (os error 5)\n"
    assert done.stderr.count("Kuv Drop") == 1
