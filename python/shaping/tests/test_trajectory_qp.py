"""`_shaper_core.util.trajopt`: the request, cost and report records, the
checked conversion of cost matrices from SciPy, and plans compared with a
NumPy KKT solve (boundary rows only) and with SciPy's trust-constr (active
limits), whose report violations are recomputed from the plan."""

import pathlib
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import _shaper_core
from conftest import ROOT
from switch_problems import rest_to_rest_request

sys.path.insert(0, str(ROOT / "solver" / "tests" / "reference"))
from make_trajectory_qp_reference import base_case, solve_case  # noqa: E402  (SciPy's trust-constr optimum)

trajopt = _shaper_core.util.trajopt
timing = _shaper_core.util.timing


# --- Records ----------------------------------------------------------------------------------


def test_a_new_request_and_cost():
    request = trajopt.TrajectoryQpRequest()
    assert (request.w_acc, request.w_jerk, request.w_track, request.feasible_only) == (1.0, 0.01, 0.0, False)
    for name in ["q0", "qd0", "qdd0", "q1", "qd1", "qdd1", "N", "dt", "qtraj_ref"]:
        assert getattr(request, name) is None, name
    assert request.additional_position_costs == []
    assert all(getattr(request.limits, box) is None for box in ["q", "qd", "qdd", "qddd"])
    cost = trajopt.TrajectoryQpPositionCost()
    matrix = cost.quadratic_matrix
    assert type(matrix) is sp.csc_matrix and matrix.shape == (0, 0) and matrix.nnz == 0
    assert cost.linear_vector.shape == (0,) and cost.constant_term == 0.0 and cost.name == ""


def test_planning_a_new_request_is_refused():
    with pytest.raises(ValueError, match=r"^N must be at least 2 or inferred from qtraj_ref\.$"):
        trajopt.plan_trajectory_qp(trajopt.TrajectoryQpRequest())


def test_vectors_and_optionals():
    request = trajopt.TrajectoryQpRequest()
    request.qd1 = [1, 2]
    value = request.qd1
    assert value.dtype == np.float64 and list(value) == [1.0, 2.0] and not value.flags.writeable
    with pytest.raises(ValueError):
        value[0] = 5.0
    request.qd1 = None
    assert request.qd1 is None and list(value) == [1.0, 2.0]  # a copy survives the clearing
    request.N = 12
    with pytest.raises(TypeError):
        request.N = -1
    with pytest.raises(TypeError):
        request.N = 2.5
    assert request.N == 12
    request.dt = None
    assert request.dt is None
    with pytest.raises(TypeError):
        request.q0 = "abc"


def test_limits_refer_to_the_request_and_assignment_copies_into_them():
    request = trajopt.TrajectoryQpRequest()
    limits = request.limits
    request.limits = timing.JointStateLimits(qd=timing.JointStateBox([-1.0], [1.0]))
    assert list(limits.qd.upper) == [1.0]
    del request
    assert list(limits.qd.lower) == [-1.0]  # kept alive by the view
    with pytest.raises(TypeError):
        trajopt.TrajectoryQpRequest().limits = None


def test_the_reference_and_the_costs_are_held_as_copies():
    request = trajopt.TrajectoryQpRequest()
    reference = timing.JointTrajectory(np.arange(6.0).reshape(3, 2), dt=0.1)
    request.qtraj_ref = reference
    assert request.qtraj_ref is not reference and np.array_equal(request.qtraj_ref.positions, reference.positions)
    request.qtraj_ref = None
    assert request.qtraj_ref is None

    first, second = trajopt.TrajectoryQpPositionCost(), trajopt.TrajectoryQpPositionCost()
    first.name, second.name = "first", "second"
    request.additional_position_costs = (first, second)
    costs = request.additional_position_costs
    assert [c.name for c in costs] == ["first", "second"]
    costs.append(trajopt.TrajectoryQpPositionCost())
    costs[0].name = "renamed"
    assert [c.name for c in request.additional_position_costs] == ["first", "second"]
    with pytest.raises(TypeError):
        request.additional_position_costs = [first, "not a cost"]
    with pytest.raises(TypeError):
        request.additional_position_costs = "ab"
    assert len(request.additional_position_costs) == 2


def test_names_are_utf8_text():
    cost = trajopt.TrajectoryQpPositionCost()
    cost.name = "Gelenk ü"
    cost.name = cost.name.encode()
    cost.name = bytearray(b"plain")
    assert cost.name == "plain"
    with pytest.raises(ValueError) as caught:
        cost.name = b"\xff\xfe"
    assert caught.value.field == "name" and cost.name == "plain"


# --- Cost matrices ----------------------------------------------------------------------------------

DENSE = np.array([[4.0, 0.0, 1.0], [0.0, 0.0, 0.0], [1.0, 0.0, 3.0], [0.0, 2.0, 0.0]])


@pytest.mark.parametrize("form", ["csc", "coo", "csr", "dense", "nested list", "float32 csc", "csc_array",
                                  "int64 indices"])
def test_the_quadratic_matrix_round_trips(form):
    value = {"csc": lambda: sp.csc_matrix(DENSE), "coo": lambda: sp.coo_matrix(DENSE),
             "csr": lambda: sp.csr_matrix(DENSE), "dense": lambda: DENSE, "nested list": lambda: DENSE.tolist(),
             "float32 csc": lambda: sp.csc_matrix(DENSE.astype(np.float32)), "csc_array": lambda: sp.csc_array(DENSE),
             "int64 indices": lambda: int64_indices(sp.csc_matrix(DENSE))}[form]()
    cost = trajopt.TrajectoryQpPositionCost()
    cost.quadratic_matrix = value
    first, second = cost.quadratic_matrix, cost.quadratic_matrix
    assert type(first) is sp.csc_matrix and first is not second
    assert first.dtype == np.float64 and first.indices.dtype == np.int32 and first.indptr.dtype == np.int32
    assert first.shape == DENSE.shape and np.array_equal(first.toarray(), DENSE)
    first.data[:] = -1.0
    assert np.array_equal(second.toarray(), DENSE) and np.array_equal(cost.quadratic_matrix.toarray(), DENSE)


def int64_indices(matrix):
    matrix.indices = matrix.indices.astype(np.int64)
    matrix.indptr = matrix.indptr.astype(np.int64)
    return matrix


def test_unsorted_and_repeated_entries_are_stored_as_scipy_reads_them():
    # Column 0 lists rows 2, 0, 2: SciPy reads the repeated entry as a sum.
    given = sp.csc_matrix((np.array([1.0, 2.0, 5.0, 7.0]), np.array([2, 0, 2, 1]), np.array([0, 3, 4])), shape=(3, 2))
    assert not given.has_canonical_format
    cost = trajopt.TrajectoryQpPositionCost()
    cost.quadratic_matrix = given
    stored = cost.quadratic_matrix
    canonical = given.copy()
    canonical.sum_duplicates()
    assert stored.has_canonical_format
    assert np.array_equal(stored.indptr, canonical.indptr) and np.array_equal(stored.indices, canonical.indices)
    assert np.array_equal(stored.data, canonical.data) and np.array_equal(stored.toarray(), given.toarray())


def spoiled(change):
    matrix = sp.csc_matrix(np.array([[2.0, 1.0, 0.0], [1.0, 2.0, 0.0], [0.0, 0.0, 3.0]]))
    change(matrix)
    return matrix


def set_attribute(name, value):
    return lambda matrix: setattr(matrix, name, value)


MALFORMED = {
    "row index at rows": set_attribute("indices", np.array([0, 1, 0, 3, 2], np.int32)),
    "negative row index": set_attribute("indices", np.array([0, -1, 0, 1, 2], np.int32)),
    # As int32 this index would wrap to 1, inside the matrix.
    "row index wrapping at 32 bits": set_attribute("indices", np.array([0, 2 ** 32 + 1, 0, 1, 2], np.int64)),
    "indptr too short": set_attribute("indptr", np.array([0, 2, 4], np.int32)),
    "indptr too long": set_attribute("indptr", np.array([0, 2, 4, 5, 5], np.int32)),
    "indptr not from 0": set_attribute("indptr", np.array([1, 2, 4, 5], np.int32)),
    "indptr decreasing": set_attribute("indptr", np.array([0, 3, 2, 5], np.int32)),
    "indptr end past the entries": set_attribute("indptr", np.array([0, 2, 4, 6], np.int32)),
    "indices shorter than nnz": set_attribute("indices", np.array([0, 1, 0, 1], np.int32)),
    "data shorter than nnz": set_attribute("data", np.array([2.0, 1.0, 1.0, 2.0])),
    "data of two dimensions": set_attribute("data", np.ones((5, 1))),
    "rows beyond 32 bits": set_attribute("_shape", (2 ** 31, 3)),
    "columns beyond 32 bits": lambda m: (setattr(m, "_shape", (3, 2 ** 32 + 3)),),
    "negative rows": set_attribute("_shape", (-3, 3)),
}


@pytest.mark.parametrize("change", MALFORMED.values(), ids=MALFORMED.keys())
def test_a_malformed_matrix_is_refused_and_the_cost_kept(change):
    cost = trajopt.TrajectoryQpPositionCost()
    cost.quadratic_matrix = np.diag([1.0, 2.0])
    value = spoiled(change)
    with pytest.raises(ValueError) as caught:
        cost.quadratic_matrix = value
    assert caught.value.field == "quadratic_matrix" and caught.value.args[0].startswith("quadratic_matrix ")
    assert np.array_equal(cost.quadratic_matrix.toarray(), np.diag([1.0, 2.0]))


@pytest.mark.parametrize("array", ["data", "indices", "indptr"])
def test_read_only_arrays_are_refused_as_not_writeable(array):
    cost = trajopt.TrajectoryQpPositionCost()
    value = sp.csc_matrix(np.eye(3))
    getattr(value, array).flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        cost.quadratic_matrix = value
    assert cost.quadratic_matrix.shape == (0, 0)


def test_what_csc_matrix_refuses_is_a_type_error():
    cost = trajopt.TrajectoryQpPositionCost()
    with pytest.raises(TypeError):
        cost.quadratic_matrix = object()
    with pytest.raises(TypeError):
        cost.quadratic_matrix = np.ones((2, 2, 2))
    assert cost.quadratic_matrix.shape == (0, 0)


# --- Plans --------------------------------------------------------------------------------------------


def kkt_plan(N, dt, w_acc, w_jerk, boundary, cost=None):
    """The equality-constrained QP over x = (p, v, a) written out and solved
    through its KKT system; one joint per column of the boundary values."""
    n = len(boundary["q0"])
    size = N * n
    identity = np.eye(size)
    zero = np.zeros((size, size))
    select = {"p": np.hstack([identity, zero, zero]), "v": np.hstack([zero, identity, zero]),
              "a": np.hstack([zero, zero, identity])}
    step = np.kron(np.eye(N, k=1)[:-1] - np.eye(N)[:-1], np.eye(n))  # x(k+1) - x(k)
    mean = np.kron(0.5 * (np.eye(N, k=1)[:-1] + np.eye(N)[:-1]), np.eye(n))
    # Objective w_acc Σa² + w_jerk Σ((a(k+1) - a(k))/dt)²·dt (+ ½pᵀQp + cᵀp).
    hessian = 2 * w_acc * select["a"].T @ select["a"] + 2 * w_jerk / dt * (step @ select["a"]).T @ (step @ select["a"])
    gradient = np.zeros(3 * size)
    if cost is not None:
        quadratic, linear = cost
        hessian += select["p"].T @ quadratic @ select["p"]
        gradient += select["p"].T @ linear
    rows = [step @ select["p"] - dt * mean @ select["v"], step @ select["v"] - dt * mean @ select["a"]]
    rhs = [np.zeros((N - 1) * n)] * 2
    first, last = np.kron(np.eye(N)[:1], np.eye(n)), np.kron(np.eye(N)[-1:], np.eye(n))
    for name, picks, variable in [("q0", first, "p"), ("qd0", first, "v"), ("qdd0", first, "a"), ("q1", last, "p"),
                                  ("qd1", last, "v"), ("qdd1", last, "a")]:
        rows.append(picks @ select[variable])
        rhs.append(np.asarray(boundary[name], float))
    constraints = np.vstack(rows)
    kkt = np.block([[hessian, constraints.T], [constraints, np.zeros((len(constraints), len(constraints)))]])
    solution = np.linalg.solve(kkt, np.concatenate([-gradient, np.concatenate(rhs)]))[: 3 * size]
    return [solution[k * size:(k + 1) * size].reshape(N, n) for k in range(3)]


BOUNDARY = {"q0": [0.0, 0.3], "qd0": [0.0, 0.1], "qdd0": [0.0, 0.0], "q1": [1.0, -0.4], "qd1": [0.0, 0.0],
            "qdd1": [0.5, 0.0]}


def request_with(N, dt, boundary, **weights):
    request = trajopt.TrajectoryQpRequest()
    request.N, request.dt = N, dt
    for name, value in boundary.items():
        setattr(request, name, value)
    for name, value in weights.items():
        setattr(request, name, value)
    return request


@pytest.mark.parametrize("N, dt, w_acc, w_jerk", [(30, 0.02, 1.0, 0.01), (12, 0.1, 0.5, 0.0), (40, 0.01, 1.0, 1.0)])
def test_a_plan_with_boundary_rows_only_equals_the_kkt_solution(N, dt, w_acc, w_jerk):
    trajectory, report = trajopt.plan_trajectory_qp(request_with(N, dt, BOUNDARY, w_acc=w_acc, w_jerk=w_jerk))
    positions, velocities, accelerations = kkt_plan(N, dt, w_acc, w_jerk, BOUNDARY)
    scale = np.abs(positions).max()
    np.testing.assert_allclose(trajectory.positions, positions, atol=1e-6 * scale)
    np.testing.assert_allclose(trajectory.velocities, velocities, atol=1e-6 * np.abs(velocities).max())
    np.testing.assert_allclose(trajectory.accelerations, accelerations, atol=1e-6 * np.abs(accelerations).max())
    np.testing.assert_allclose(trajectory.time, np.arange(N) * dt, atol=1e-12)
    assert report.status == "Solved" and report.is_optimal and (report.sample_count, report.dof) == (N, 2)
    assert report.solver_name == "CLARABEL_DIRECT" and report.max_boundary_residual < 1e-7


def test_an_additional_position_cost_enters_the_plan():
    N, dt = 20, 0.05
    size = N * 2
    target = np.zeros(size)
    target[2 * 10: 2 * 10 + 2] = [2.0, -1.0]
    quadratic = 200.0 * np.diag((target != 0).astype(float))
    cost = trajopt.TrajectoryQpPositionCost()
    cost.quadratic_matrix = sp.coo_matrix(quadratic)
    cost.linear_vector = -quadratic @ target
    cost.constant_term = 0.5 * target @ quadratic @ target
    cost.name = "middle target"
    request = request_with(N, dt, BOUNDARY)
    request.additional_position_costs = [cost]
    trajectory, report = trajopt.plan_trajectory_qp(request)
    positions, _, _ = kkt_plan(N, dt, 1.0, 0.01, BOUNDARY, (quadratic, -quadratic @ target))
    np.testing.assert_allclose(trajectory.positions, positions, atol=1e-6 * np.abs(positions).max())
    assert report.additional_position_cost_names == ["middle target"]


def violation(values, box):
    return max(0.0, float(np.max(values - box.upper)), float(np.max(box.lower - values)))


def limited_cases():
    rest = base_case("rest to rest, velocity box", 14, 2, 0.05)
    rest.update(q0=[0.0, 0.2], qd0=[0.0, 0.0], qdd0=[0.0, 0.0], q1=[1.0, -0.5], qd1=[0.0, 0.0], qdd1=[0.0, 0.0])
    rest["limits"] = {"qd": [[-1.8, -1.2], [1.8, 1.2]]}
    track = base_case("tracking clipped by a position box", 16, 1, 0.04)
    t = np.arange(16) * 0.04
    track.update(w_acc=0.01, w_jerk=0.0001, w_track=20.0, reference=(0.9 * np.sin(5.0 * t))[:, None].tolist(),
                 q0=[0.0])
    track["limits"] = {"q": [[-0.6], [0.7]], "qdd": [[-30.0], [30.0]]}
    jerk = base_case("rest to rest, jerk box", 12, 1, 0.05)
    jerk.update(w_jerk=0.0, q0=[0.0], qd0=[0.0], qdd0=[0.0], q1=[0.15], qd1=[0.0], qdd1=[0.0])
    jerk["limits"] = {"qddd": [[-40.0], [40.0]]}
    return {case["name"]: case for case in (rest, track, jerk)}


@pytest.mark.parametrize("case", limited_cases().values(), ids=limited_cases().keys())
def test_a_plan_with_active_limits_agrees_with_trust_constr_and_its_report_with_the_plan(case):
    expected = solve_case(dict(case))["expected"]
    request = trajopt.TrajectoryQpRequest()
    request.N, request.dt, request.w_acc, request.w_jerk = case["N"], case["dt"], case["w_acc"], case["w_jerk"]
    for name in ["q0", "qd0", "qdd0", "q1", "qd1", "qdd1"]:
        if case.get(name) is not None:
            setattr(request, name, case[name])
    if case["w_track"]:
        request.w_track = case["w_track"]
        request.qtraj_ref = timing.JointTrajectory(np.array(case["reference"]), dt=case["dt"])
    boxes = {name: timing.JointStateBox(*bounds) for name, bounds in case["limits"].items()}
    request.limits = timing.JointStateLimits(**boxes)
    trajectory, report = trajopt.plan_trajectory_qp(request)
    np.testing.assert_allclose(trajectory.positions, expected["positions"], atol=2e-4)
    np.testing.assert_allclose(report.objective_value, expected["objective"], rtol=1e-4)
    # Some bound is active at the optimum.
    quantities = {"q": trajectory.positions, "qd": trajectory.velocities, "qdd": trajectory.accelerations,
                  "qddd": trajectory.jerks}
    margins = [min(np.min(box.upper - quantities[name]), np.min(quantities[name] - box.lower))
               for name, box in boxes.items()]
    assert min(margins) < 1e-5
    # The report's violations are those of the returned plan.
    limits = request.limits
    for field, box, values in [("max_position_limit_violation_rad", limits.q, trajectory.positions),
                               ("max_velocity_limit_violation_rad_s", limits.qd, trajectory.velocities),
                               ("max_acceleration_limit_violation_rad_s2", limits.qdd, trajectory.accelerations),
                               ("max_jerk_limit_violation_rad_s3", limits.qddd, trajectory.jerks)]:
        assert getattr(report, field) == pytest.approx(0.0 if box is None else violation(values, box), abs=1e-12)
    p, v, a, dt = trajectory.positions, trajectory.velocities, trajectory.accelerations, case["dt"]
    assert report.max_position_dynamics_residual_rad == pytest.approx(
        np.max(np.abs(p[1:] - p[:-1] - dt / 2 * (v[1:] + v[:-1]))), abs=1e-14)
    assert report.max_velocity_dynamics_residual_rad_s == pytest.approx(
        np.max(np.abs(v[1:] - v[:-1] - dt / 2 * (a[1:] + a[:-1]))), abs=1e-13)
    assert report.all_constraints_satisfied == (report.max_constraint_violation <= 1e-6)


def test_repeated_plans_reuse_the_workspace_solver():
    request = rest_to_rest_request()
    workspace = trajopt.TrajectoryQpWorkspace()
    reports = [trajopt.plan_trajectory_qp(request, workspace)[1] for _ in range(3)]
    assert [r.solver_cache_hit for r in reports] == [False, True, True]
    assert [(r.solver_cache_hits, r.solver_cache_misses) for r in reports] == [(0, 1), (1, 1), (2, 1)]
    assert reports[-1].solver_cache_entry_count == 1 and reports[-1].solver_cache_estimated_bytes > 0
    request.q1 = [0.5, 1.5]  # new numbers, same shape
    assert trajopt.plan_trajectory_qp(request=request, workspace=workspace)[1].solver_cache_hit
    alone = trajopt.plan_trajectory_qp(request, None)
    assert len(alone) == 2 and alone[1].solver_cache_misses == 1 and alone[1].solver_cache_entry_count == 0


def test_planner_refusals_and_the_report_record():
    request = rest_to_rest_request()
    request.w_track = 1.0
    with pytest.raises(ValueError, match=r"^w_track requires qtraj_ref\.$"):
        trajopt.plan_trajectory_qp(request)
    request = rest_to_rest_request()
    request.feasible_only = True
    request.additional_position_costs = [trajopt.TrajectoryQpPositionCost()]
    with pytest.raises(ValueError, match="additional_position_costs cannot be supplied when feasible_only is True."):
        trajopt.plan_trajectory_qp(request)
    request = rest_to_rest_request()
    request.limits = timing.JointStateLimits(qd=timing.JointStateBox([-0.01, -0.01], [0.01, 0.01]))
    with pytest.raises(RuntimeError, match="^Trajectory optimization failed with status: "):
        trajopt.plan_trajectory_qp(request)
    with pytest.raises(TypeError):
        trajopt.plan_trajectory_qp(request, "workspace")
    _, report = trajopt.plan_trajectory_qp(rest_to_rest_request())
    with pytest.raises(AttributeError):
        report.status = "Solved"
    assert report.num_iters is not None and report.setup_time_s is None and report.additional_position_cost_names == []
