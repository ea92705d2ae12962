"""Writes trajectory QPs with active limits and their optima found by SciPy.

Each case is a small fixed-grid joint trajectory problem (positions,
velocities and accelerations of N samples tied by trapezoidal integration,
boundary values, limit boxes, acceleration, jerk and tracking costs, an extra
quadratic position cost) written out with the solution of
scipy.optimize.minimize(method="trust-constr"), so that the planner's answer
is compared against another solver on the same problem. The problem is stated
here from its definition with NumPy operators, independently of how the
planner assembles its sparse matrices.

Usage: make_trajectory_qp_reference.py <output.json>
"""

import json
import sys

import numpy as np
import scipy.sparse as sp
from scipy.optimize import LinearConstraint, minimize


def difference(N):
    """(N-1) x N forward difference x(k+1) - x(k)."""
    return np.eye(N, k=1)[:-1] - np.eye(N)[:-1]


def average(N):
    """(N-1) x N mean of neighbours (x(k) + x(k+1)) / 2."""
    return 0.5 * (np.eye(N, k=1)[:-1] + np.eye(N)[:-1])


def solve_case(case):
    N, n, dt = case["N"], case["n"], case["dt"]
    I = np.eye(n)
    # Signals are [N, n] arrays flattened sample by sample; an operator on the
    # sample axis acts on the flat vector as kron(operator, I).
    D = np.kron(difference(N), I)
    M = np.kron(average(N), I)
    Z = np.zeros((N * n, N * n))
    Sp = np.hstack([np.eye(N * n), Z, Z])
    Sv = np.hstack([Z, np.eye(N * n), Z])
    Sa = np.hstack([Z, Z, np.eye(N * n)])

    H = 2.0 * case["w_acc"] * Sa.T @ Sa + 2.0 * case["w_jerk"] / dt * (D @ Sa).T @ (D @ Sa)
    g = np.zeros(3 * N * n)
    c0 = 0.0
    if case["w_track"]:
        ref = np.asarray(case["reference"]).reshape(-1)
        H += 2.0 * case["w_track"] * Sp.T @ Sp
        g -= 2.0 * case["w_track"] * Sp.T @ ref
        c0 += case["w_track"] * ref @ ref
    for cost in case["costs"]:
        Q = np.zeros((N * n, N * n))
        for r, c, v in zip(cost["rows"], cost["cols"], cost["values"]):
            Q[r, c] += v
        H += Sp.T @ Q @ Sp
        g += Sp.T @ np.asarray(cost["linear"])
        c0 += cost["constant"]

    first = np.kron(np.eye(N)[:1], I)
    last = np.kron(np.eye(N)[-1:], I)
    eq_rows = [D @ Sp - dt * M @ Sv, D @ Sv - dt * M @ Sa]
    eq_rhs = [np.zeros((N - 1) * n), np.zeros((N - 1) * n)]
    for name, select, block in (("q0", first, Sp), ("qd0", first, Sv), ("qdd0", first, Sa),
                                ("q1", last, Sp), ("qd1", last, Sv), ("qdd1", last, Sa)):
        if case.get(name) is not None:
            eq_rows.append(select @ block)
            eq_rhs.append(np.asarray(case[name]))
    # Sparse operators let trust-constr factorise its systems sparsely.
    constraints = [LinearConstraint(sp.csr_matrix(np.vstack(eq_rows)), np.concatenate(eq_rhs),
                                    np.concatenate(eq_rhs))]
    limits = case["limits"]
    for name, operator in (("q", Sp), ("qd", Sv), ("qdd", Sa), ("qddd", D @ Sa / dt)):
        if limits.get(name) is not None:
            lower, upper = (np.asarray(b) for b in limits[name])
            samples = operator.shape[0] // n
            constraints.append(LinearConstraint(sp.csr_matrix(operator), np.tile(lower, samples),
                                                np.tile(upper, samples)))

    def objective(x):
        return 0.5 * x @ H @ x + g @ x + c0

    H_sparse = sp.csr_matrix(H)
    result = minimize(objective, np.zeros(3 * N * n), jac=lambda x: H_sparse @ x + g, hess=lambda x: H_sparse,
                      method="trust-constr", constraints=constraints,
                      options={"gtol": 1e-10, "xtol": 1e-14, "barrier_tol": 1e-10, "maxiter": 20000})
    if result.constr_violation > 1e-7:
        raise RuntimeError(f"{case['name']}: trust-constr did not reach a feasible point: {result.message}")
    x = result.x
    case["expected"] = {
        "positions": x[: N * n].reshape(N, n).tolist(),
        "velocities": x[N * n: 2 * N * n].reshape(N, n).tolist(),
        "accelerations": x[2 * N * n:].reshape(N, n).tolist(),
        "objective": float(objective(x)),
    }
    return case


def base_case(name, N, n, dt):
    return {"name": name, "N": N, "n": n, "dt": dt, "w_acc": 1.0, "w_jerk": 0.01, "w_track": 0.0,
            "reference": None, "costs": [], "limits": {}}


def cases():
    # Rest to rest faster than the velocity box allows unconstrained.
    rest = base_case("RestToRestVelocityBox", 20, 2, 0.05)
    rest.update(q0=[0.0, 0.2], qd0=[0.0, 0.0], qdd0=[0.0, 0.0], q1=[1.0, -0.5], qd1=[0.0, 0.0], qdd1=[0.0, 0.0])
    rest["limits"] = {"qd": [[-1.3, -0.9], [1.3, 0.9]]}

    # Tracking a reference that overshoots the position box, under an
    # acceleration box.
    track = base_case("TrackingClippedByPositionBox", 24, 2, 0.04)
    t = np.arange(24) * 0.04
    reference = np.stack([0.9 * np.sin(4.0 * t), 0.3 + 0.5 * np.cos(3.0 * t)], axis=1)
    track.update(w_acc=0.01, w_jerk=0.0001, w_track=20.0, reference=reference.tolist(), q0=[0.0, 0.5])
    track["limits"] = {"q": [[-0.6, -0.1], [0.7, 0.6]], "qdd": [[-30.0, -30.0], [30.0, 30.0]]}

    # A jerk box shapes a rest-to-rest move of three joints.
    jerk = base_case("RestToRestJerkBox", 18, 3, 0.05)
    jerk.update(w_jerk=0.0, q0=[0.0, 0.0, 0.0], qd0=[0.0] * 3, qdd0=[0.0] * 3, q1=[0.5, -0.3, 0.1],
                qd1=[0.0] * 3, qdd1=[0.0] * 3)
    jerk["limits"] = {"qddd": [[-60.0, -40.0, -60.0], [60.0, 40.0, 60.0]], "qdd": [[-5.0] * 3, [5.0] * 3]}

    # An extra position cost pulls the middle sample towards a target while a
    # velocity box binds.
    extra = base_case("ExtraCostUnderVelocityBox", 16, 2, 0.05)
    extra.update(q0=[0.0, 0.0], qd0=[0.0, 0.0], q1=[0.2, 0.1], qd1=[0.0, 0.0])
    N, n = 16, 2
    mid = 8 * n
    target = np.array([1.0, -0.8])
    rows, cols, values = [], [], []
    for j in range(n):  # 5000·‖p(mid) − target‖² = ½pᵀQp + cᵀp + d
        rows.append(mid + j), cols.append(mid + j), values.append(1e4)
    # A coupling term between the two joints of the middle sample keeps Q
    # symmetric and positive semidefinite but not diagonal.
    rows += [mid, mid + 1]
    cols += [mid + 1, mid]
    values += [2e3, 2e3]
    linear = np.zeros(N * n)
    linear[mid: mid + n] = -1e4 * target
    extra["costs"] = [{"name": "middle target", "rows": rows, "cols": cols, "values": values,
                       "linear": linear.tolist(), "constant": 5e3 * float(target @ target)}]
    extra["limits"] = {"qd": [[-1.0, -1.0], [1.0, 1.0]]}
    return [rest, track, jerk, extra]


def main():
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        json.dump({"cases": [solve_case(c) for c in cases()]}, out)


if __name__ == "__main__":
    main()
