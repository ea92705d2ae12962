"""Model, planning and dynamics objects used from several threads at once.
A model workspace and a trajectory-QP workspace admit one call at a time and
refuse any other as busy; a bundle and a Dynamics object serve any number of
threads; a request may change while it is planned, since each plan runs on a
copy taken under the interpreter lock."""

import threading

import numpy as np
import pytest

import _shaper_core
from conftest import EXAMPLE_BUNDLE, UR5_URDF
from hammer import Target, check, counts_during, digest, run
from switch_problems import rest_to_rest_request

model = _shaper_core.model
trajopt = _shaper_core.util.trajopt


def features(bundle, samples, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform([0.0, 200.0, 0.1], [90.0, 900.0, 5.0], size=(samples, bundle.axis_count, 3))


class SharedModelWorkspace(Target):
    def __init__(self):
        super().__init__("ModelWorkspace")
        self.bundle = model.ModelBundle.load(str(EXAMPLE_BUNDLE))
        self.workspace = model.ModelWorkspace(self.bundle)
        self.features = features(self.bundle, 4000, 1)
        self.expected = digest(self.bundle.infer_sequence(self.features, model.ModelWorkspace(self.bundle)))

    def call(self, k):
        return self.bundle.infer_sequence(self.features, self.workspace)

    def check(self):
        assert all(digest(result) == self.expected for result in self.admitted)


class SharedBundle(Target):
    """One bundle, a workspace per call: nothing to refuse."""

    expect_refusals = False

    def __init__(self, bundle):
        super().__init__("ModelBundle")
        self.bundle = bundle
        self.features = features(bundle, 1000, 2)
        self.expected = digest(bundle.infer_sequence(self.features, model.ModelWorkspace(bundle)))

    def call(self, k):
        return self.bundle.infer_sequence(self.features, model.ModelWorkspace(self.bundle))

    def check(self):
        assert self.refused == 0 and all(digest(result) == self.expected for result in self.admitted)


def plan_digest(plan):
    trajectory, report = plan
    return digest([trajectory.positions, trajectory.velocities, np.array([report.objective_value])])


class SharedQpWorkspace(Target):
    def __init__(self):
        super().__init__("TrajectoryQpWorkspace")
        self.request = rest_to_rest_request(samples=300, dt=0.005)
        self.workspace = trajopt.TrajectoryQpWorkspace()
        self.expected = plan_digest(trajopt.plan_trajectory_qp(self.request))

    def call(self, k):
        return trajopt.plan_trajectory_qp(self.request, self.workspace)

    def check(self):
        # Cached or built, every admitted plan is the single-thread one, and
        # the cache counted each exactly once.
        digests = {plan_digest(plan) for plan in self.admitted}
        assert len(digests) == 1
        np.testing.assert_allclose(self.admitted[0][0].positions,
                                   trajopt.plan_trajectory_qp(self.request)[0].positions, atol=1e-9)
        final = trajopt.plan_trajectory_qp(self.request, self.workspace)[1]
        assert final.solver_cache_hits + final.solver_cache_misses == len(self.admitted) + 1
        assert final.solver_cache_misses == 1


def test_eight_threads_on_one_model_workspace_and_one_qp_workspace():
    bundle_target = SharedModelWorkspace()
    targets = [bundle_target, SharedBundle(bundle_target.bundle), SharedQpWorkspace()]
    check(targets, run(targets))


def test_a_request_changed_while_it_is_planned():
    """Planners and writers share one request; each plan sees the request as
    it was at one moment, one of the two states the writers alternate."""
    request = rest_to_rest_request(samples=200, dt=0.005)
    ends = ([1.0, 2.0], [-0.5, 0.7])
    expected = []
    for end in ends:
        request.q1 = end
        expected.append(plan_digest(trajopt.plan_trajectory_qp(request)))
    cost = trajopt.TrajectoryQpPositionCost()
    cost.quadratic_matrix = np.zeros((400, 400))
    cost.linear_vector = np.zeros(400)
    cost.name = "zero"
    stop = threading.Event()
    results, failures = [], []

    def plan():
        while not stop.is_set() and len(results) < 40:
            try:
                results.append(plan_digest(trajopt.plan_trajectory_qp(request)))
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(error)

    def write(k):
        while not stop.is_set():
            request.q1 = ends[k % 2]
            k += 1
            # Changes that leave the problem the same: a zero cost and its removal.
            request.additional_position_costs = [cost] if k % 3 else []
            _ = request.additional_position_costs, request.limits, request.q1

    planners = [threading.Thread(target=plan) for _ in range(4)]
    writers = [threading.Thread(target=write, args=(i,)) for i in range(4)]
    for thread in planners + writers:
        thread.start()
    for thread in planners:
        thread.join(timeout=60)
    stop.set()
    for thread in writers:
        thread.join()
    assert not failures
    assert len(results) >= 40 and set(results) <= set(expected)


def test_eight_threads_querying_one_dynamics_get_the_sequential_results():
    dynamics = _shaper_core.Dynamics(UR5_URDF)
    rng = np.random.default_rng(5)
    batch = rng.uniform(-np.pi, np.pi, size=(200, 6))
    calls = [lambda: dynamics.get_mass_matrices_batch(batch), lambda: dynamics.get_jacobian_matrices_batch(batch),
             lambda: dynamics.get_forward_kinematics_batch(batch)[0], lambda: dynamics.get_gravity_torques_batch(batch)]
    expected = [digest([call()]) for call in calls]
    mismatches, failures = [], []
    start = threading.Barrier(8)

    def work(offset):
        start.wait()
        for k in range(40):
            index = (k + offset) % len(calls)
            try:
                if digest([calls[index]()]) != expected[index]:
                    mismatches.append(index)
            except Exception as error:  # noqa: BLE001 - reported below
                failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures and not mismatches


@pytest.mark.parametrize("call", ["infer_sequence", "plan_trajectory_qp", "dynamics batch", "model load"])
def test_other_threads_run_while_a_long_call_computes(call, write_bundle):
    if call == "infer_sequence":
        bundle = model.ModelBundle.load(str(EXAMPLE_BUNDLE))
        workspace = model.ModelWorkspace(bundle)
        data = features(bundle, 40000, 3)
        long_call = lambda: bundle.infer_sequence(data, workspace)  # noqa: E731
    elif call == "plan_trajectory_qp":
        request = rest_to_rest_request(samples=3000, dt=0.001)
        long_call = lambda: trajopt.plan_trajectory_qp(request)  # noqa: E731
    elif call == "dynamics batch":
        dynamics = _shaper_core.Dynamics(UR5_URDF)
        batch = np.random.default_rng(1).uniform(-1.0, 1.0, size=(20000, 6))
        long_call = lambda: dynamics.get_mass_matrices_batch(batch)  # noqa: E731
    else:
        directory = write_bundle("example-six-axis")
        # One load takes a fraction of a millisecond: enough of them that a
        # busy machine still schedules the counting thread meanwhile.
        long_call = lambda: [model.ModelBundle.load(directory) for _ in range(400)]  # noqa: E731

    during = counts_during(long_call)
    assert during > 1000, during
