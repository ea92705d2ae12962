"""Moves played side by side (`move_runs`): the results in the calls'
order whatever order the threads end in, a failure raised as the calls in
turn would raise it, and a move fit's residuals and Jacobian the same to
the bit on one thread or on many."""

import threading

import numpy as np
import pytest

from vantrel_calibration.model import move_runs
from vantrel_calibration.model.move_fit import _MoveProblem, MoveRecording, move_free

from swing_arms import make_arm, modal_fit_and_swings

WAIT_S = 30.0


def test_results_come_in_the_calls_order_though_the_last_ends_first():
    # Each call but the last waits for the one after it to end: they end
    # in reverse, and run in turn they would never end.
    ended = [threading.Event() for _ in range(4)]

    def call(k):
        if k + 1 < len(ended):
            assert ended[k + 1].wait(WAIT_S), f"call {k + 1} never ran beside call {k}"
        ended[k].set()
        return k

    assert move_runs.run_side_by_side(call, range(4), threads=4) == [0, 1, 2, 3]


def test_the_first_failure_in_order_is_raised_once_every_call_has_ended():
    ended = []

    def call(k):
        if k in (1, 3):
            raise RuntimeError(f"call {k} diverged")
        ended.append(k)
        return k

    with pytest.raises(RuntimeError, match="call 1 diverged"):
        move_runs.run_side_by_side(call, range(5), threads=3)
    assert sorted(ended) == [0, 2, 4]


def test_one_thread_runs_the_calls_in_turn_on_the_callers():
    callers = []
    def call(k):
        callers.append((k, threading.get_ident()))
        return k

    assert move_runs.run_side_by_side(call, range(3), threads=1) == [0, 1, 2]
    assert callers == [(k, threading.get_ident()) for k in range(3)]


def test_a_move_fit_s_residuals_and_jacobian_do_not_depend_on_the_threads(monkeypatch):
    """The fault it guards: runs matched to the wrong moves, or a workspace
    shared between threads; either changes the residuals or the tangent
    rows, and a calibration would follow the machine's core count."""
    modal, observations, recordings = modal_fit_and_swings(make_arm(0.0))
    moves = [MoveRecording.from_recording(r) for r in recordings]
    problem = _MoveProblem(modal, observations, moves, move_free(modal.free), "noise")
    x = problem.x0()
    results = {}
    for threads in (1, len(moves)):
        monkeypatch.setattr(move_runs, "available_threads", lambda threads=threads: threads)
        results[threads] = problem.residual(x), problem.jacobian(x)
    (residual_one, jacobian_one), (residual_many, jacobian_many) = results.values()
    assert np.array_equal(residual_one, residual_many)
    assert np.array_equal(jacobian_one, jacobian_many)
