"""Puts the joint tracker's window solve beside the peers a user would pick
instead, measured on the same machine right after the native benchmark ran
(bench/run_joint_tracker_comparison.sh runs both):

- NumPy's Cholesky: the same bound-free optimum the NumPy way, the cost
  matrix factored once (numpy.linalg.cholesky) and each window two triangular
  solves (scipy.linalg.solve_triangular), and factored per window
  (scipy.linalg.cho_factor / cho_solve);
- a dense QP solver: DAQP (daqp.solve, locked in requirements.lock) on the
  whole QP with its bounds.

Every figure is the fastest of its runs (the fastest repetition or
iteration, timeit's best repeat), which a loaded machine disturbs least. The window is
the benchmark's N ≈ 245 identity window, rebuilt here from its
definition: ω = 2π·5 rad/s, ζ = 0.7 at 4 ms (SciPy's zero-order hold), a
cosine rise to 1 over the first half of the window, residual e = −w,
H = GᵀG + 0.01·I, q = Gᵀe − 0.01·w, bounds ±2 (none active). The native
figures come from BM_WindowFromFactor/identity/0 (the window) and
BM_AxisWindow/identity/0/1 (its conic solve's fastest iteration). Each peer's
commands are checked against the dense KKT solve of the same QP.

    python bench/compare_joint_tracker_window.py <google-benchmark JSON output>
"""

import json
import math
import sys
import timeit
import warnings

import daqp
import numpy as np
from scipy import linalg, signal

LAM_U = 0.01
BOUND = 2.0
DT = 0.004


def window_qp(horizon):
    w0 = 2.0 * math.pi * 5.0
    # The discrete numerator's leading zero is exact, not a warning's worth.
    warnings.filterwarnings("ignore", category=signal.BadCoefficients)
    discrete = signal.cont2discrete(([w0 * w0], [1.0, 2.0 * 0.7 * w0, w0 * w0]), DT, method="zoh")
    _, (markov,) = signal.dimpulse(discrete[:2] + (DT,), n=horizon + 1)
    g = linalg.toeplitz(markov[1:, 0], np.zeros(horizon))
    i = np.arange(horizon)
    w = 0.5 * (1.0 - np.cos(np.pi * np.minimum(1.0, i / (0.5 * horizon))))
    h = g.T @ g + LAM_U * np.eye(horizon)
    return g, h, w


def best_seconds(call, number=50, repeat=7):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def native_figures(report_path):
    """N, the window's time (BM_WindowFromFactor: real time, and the CPU time
    that a loaded machine does not inflate) and the conic solve's fastest
    iteration (BM_AxisWindow), in seconds."""
    with open(report_path) as report:
        runs = [run for run in json.load(report)["benchmarks"] if run.get("run_type", "iteration") == "iteration"]
    scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}
    window = [run for run in runs if run["name"].startswith("BM_WindowFromFactor/identity/0")]
    conic = [run for run in runs if run["name"].startswith("BM_AxisWindow/identity/0/1")]
    if not window or not conic:
        raise SystemExit("the report needs BM_WindowFromFactor/identity/0 and BM_AxisWindow/identity/0/1")
    real_s = min(run["real_time"] * scale[run["time_unit"]] for run in window)
    cpu_s = min(run["cpu_time"] * scale[run["time_unit"]] for run in window)
    return int(window[0]["N"]), real_s, cpu_s, min(run["fastest_conic_ms"] for run in conic) * 1e-3


def main():
    horizon, native_s, native_cpu_s, conic_s = native_figures(sys.argv[1])
    g, h, w = window_qp(horizon)
    e = -w
    expected = np.linalg.solve(h, -(g.T @ e - LAM_U * w))
    assert np.abs(expected).max() < BOUND, "the window's optimum must lie inside its bounds"
    factor = np.linalg.cholesky(h)

    def numpy_factored_once():
        q = g.T @ e - LAM_U * w
        y = linalg.solve_triangular(factor, -q, lower=True, check_finite=False)
        return linalg.solve_triangular(factor.T, y, lower=False, check_finite=False)

    def numpy_factored_per_window():
        q = g.T @ e - LAM_U * w
        return linalg.cho_solve(linalg.cho_factor(h, lower=True, check_finite=False), -q, check_finite=False)

    peers = [("NumPy Cholesky, factored once", numpy_factored_once),
             ("NumPy Cholesky, factored per window", numpy_factored_per_window)]
    sense = np.zeros(horizon, dtype=np.int32)
    upper, lower = np.full(horizon, BOUND), np.full(horizon, -BOUND)

    def daqp_solve():
        q = g.T @ e - LAM_U * w
        return daqp.solve(h, q, np.eye(horizon), upper, lower, sense)[0]

    peers.append((f"DAQP {getattr(daqp, '__version__', '')} dense QP".replace("  ", " "), daqp_solve))

    print(f"N = {horizon} window with no active bound; native figures from the report, peers timed now")
    print(f"{'solve':44s} {'time':>10s} {'vs native':>10s} {'max |diff| vs KKT':>18s}")
    print(f"{'native: bound-free from the factor (default)':44s} {native_s * 1e3:8.4f}ms {1.0:9.1f}x {'(benchmark)':>18s}")
    print(f"{'  the same, CPU time':44s} {native_cpu_s * 1e3:8.4f}ms {native_cpu_s / native_s:9.1f}x "
          f"{'(benchmark)':>18s}")
    print(f"{'native: conic solve (Clarabel, faer)':44s} {conic_s * 1e3:8.4f}ms {conic_s / native_s:9.1f}x "
          f"{'(benchmark)':>18s}")
    for name, call in peers:
        commands = np.asarray(call())
        seconds = best_seconds(call, number=20 if "DAQP" in name else 50)
        print(f"{name:44s} {seconds * 1e3:8.4f}ms {seconds / native_s:9.1f}x "
              f"{np.abs(commands - expected).max():18.2e}")


if __name__ == "__main__":
    main()
