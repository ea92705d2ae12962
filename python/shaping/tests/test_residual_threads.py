"""Residual switch planning from several threads. One planner admits one call
at a time (plan, reset or last_diagnostics) and refuses the others as busy;
one request serves planners on many threads at once, since it is only read.

A planner keeps its solvers between plans, and a warm solver's result
differs from a cold one's in the last bits: the first plan of a planner is
compared with a first plan, every later one with a later one."""

import threading

import _shaper_core
from hammer import Target, check, digest, run
from residual_scene import delayed_request

shaper = _shaper_core.control.shaper


def solution_digest(result):
    segment = result.solution.trajectory
    return result.solution.start_index, digest([segment.positions, segment.velocities, segment.accelerations,
                                               segment.jerks, segment.time])


class SharedPlanner(Target):
    """Plans, resets and reads the diagnostics of one planner in turn."""

    def __init__(self):
        super().__init__("ResidualSwitchPlanner")
        self.request = delayed_request(search_policy=shaper.ResidualSwitchSearchPolicy.SHORTEST_FEASIBLE)
        self.planner = shaper.ResidualSwitchPlanner(0.01)
        self.planner.plan(self.request)
        reference = self.planner.plan(self.request)
        self.expected = solution_digest(reference)
        self.expected_attempts = reference.diagnostics.attempted_duration_samples

    def call(self, k):
        operation = k % 3
        if operation == 0:
            return "plan", solution_digest(self.planner.plan(self.request))
        if operation == 1:
            self.planner.reset()
            return "reset", None
        diagnostics = self.planner.last_diagnostics
        return "diagnostics", None if diagnostics is None else diagnostics.attempted_duration_samples

    def check(self):
        for operation, value in self.admitted:
            if operation == "plan":
                assert value == self.expected
            elif operation == "diagnostics":
                assert value is None or value == self.expected_attempts
        assert {operation for operation, _ in self.admitted} == {"plan", "reset", "diagnostics"}


def test_eight_threads_on_one_planner_get_results_or_busy():
    targets = [SharedPlanner()]
    check(targets, run(targets))


def cold_and_warm(request):
    planner = shaper.ResidualSwitchPlanner(0.01)
    return [solution_digest(planner.plan(request)) for _ in range(2)]


def test_planners_on_many_threads_share_one_request():
    # The request's trajectories carry positions only: their derivatives are
    # derived when the request is built, so no planner writes into it.
    request = delayed_request(search_policy=shaper.ResidualSwitchSearchPolicy.SHORTEST_FEASIBLE)
    cold, warm = cold_and_warm(request)
    results, start = [], threading.Barrier(4)

    def plan():
        planner = shaper.ResidualSwitchPlanner(0.01)
        start.wait()
        results.append([solution_digest(planner.plan(request)) for _ in range(20)])

    threads = [threading.Thread(target=plan) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [[cold] + [warm] * 19] * 4
