"""Writes the independent reference values the trajectory tests compare with.

Derivatives come from numpy.gradient(edge_order=2), which uses the same
second-order three-point rules on non-uniform grids; linear resampling from
numpy.interp; cubic resampling from scipy.interpolate.CubicSpline with
not-a-knot ends (which also gives the straight line for two samples and the
parabola for three). The time grids are rebuilt here from the rules of the
four grid modes.

Usage: make_trajectory_reference.py <output.json>
"""

import json
import math
import sys

import numpy as np
from scipy.interpolate import CubicSpline

GRID_MODES = ("exact_dt_append_endpoint", "exact_dt_trim", "exact_duration_adjust_dt", "exact_dt_extend_endpoint")


def time_grid(mode, t_start, t_end, dt):
    duration = t_end - t_start
    if duration == 0.0:
        return [t_start]
    steps = duration / dt
    if mode == "exact_dt_append_endpoint":
        n = math.floor(steps)
        grid = [t_start + float(i) * dt for i in range(n + 1)]
        # The end replaces the last point only within a small fraction of a
        # period, and never replaces the start.
        if n >= 1 and grid[-1] >= t_end - (1e-5 * dt + 1e-12):
            grid[-1] = t_end
        else:
            grid.append(t_end)
        return grid
    if mode == "exact_dt_trim":
        return [t_start + float(i) * dt for i in range(math.floor(steps) + 1)]
    if mode == "exact_duration_adjust_dt":
        n = max(1, round(steps))  # Python rounds halves to even
        return [t_start + (float(i) * duration) / float(n) for i in range(n + 1)]
    if mode == "exact_dt_extend_endpoint":
        return [t_start + float(i) * dt for i in range(max(1, math.ceil(steps)) + 1)]
    raise ValueError(mode)


def uneven_times(rng, count, start, low, high):
    return start + np.concatenate(([0.0], np.cumsum(rng.uniform(low, high, count - 1))))


def smooth_positions(times, joints):
    columns = [np.sin(1.3 * (j + 1) * times + 0.4 * j) + 0.2 * j * times for j in range(joints)]
    return np.stack(columns, axis=1) if joints else np.zeros((times.size, 0))


def gradient_case(name, times, positions):
    velocities = np.gradient(positions, times, axis=0, edge_order=2)
    accelerations = np.gradient(velocities, times, axis=0, edge_order=2)
    jerks = np.gradient(accelerations, times, axis=0, edge_order=2)
    return {
        "name": name,
        "time": times.tolist(),
        "positions": positions.tolist(),
        "velocities": velocities.tolist(),
        "accelerations": accelerations.tolist(),
        "jerks": jerks.tolist(),
    }


def resampling_case(name, times, positions, sample_time_s):
    spline = CubicSpline(times, positions, axis=0, bc_type="not-a-knot")
    modes = {}
    for mode in GRID_MODES:
        grid = np.array(time_grid(mode, times[0], times[-1], sample_time_s))
        queries = np.minimum(grid, times[-1])
        linear = np.stack([np.interp(queries, times, positions[:, j]) for j in range(positions.shape[1])], axis=1)
        modes[mode] = {
            "grid": grid.tolist(),
            "linear_positions": linear.tolist(),
            "cubic_positions": spline(queries, 0).tolist(),
            "cubic_velocities": spline(queries, 1).tolist(),
            "cubic_accelerations": spline(queries, 2).tolist(),
        }
    return {
        "name": name,
        "time": times.tolist(),
        "positions": positions.tolist(),
        "sample_time_s": sample_time_s,
        "modes": modes,
    }


def main(path):
    rng = np.random.default_rng(20240611)

    gradient_cases = []
    t = uneven_times(rng, 9, 0.0, 0.01, 0.09)
    gradient_cases.append(gradient_case("uneven_nine_samples", t, smooth_positions(t, 3)))
    t = np.array([0.0, 0.1, 0.35])
    gradient_cases.append(gradient_case("three_uneven_samples", t, smooth_positions(t, 2)))
    t = uneven_times(rng, 40, 2.5, 0.001, 0.004)
    gradient_cases.append(gradient_case("random_walk", t, np.cumsum(rng.normal(size=(40, 4)), axis=0)))

    resampling_cases = []
    t = uneven_times(rng, 25, 0.0, 0.02, 0.08)
    resampling_cases.append(resampling_case("uneven_sine", t, smooth_positions(t, 3), 0.037))
    t = uneven_times(rng, 30, 1000.0, 0.005, 0.02)
    resampling_cases.append(resampling_case("late_start", t, smooth_positions(t - 1000.0, 2), 0.01))
    t = np.array([0.0, 0.2, 0.45, 0.5, 0.9, 1.0])
    resampling_cases.append(resampling_case("period_longer_than_gaps", t, smooth_positions(t, 2), 0.3))
    t = np.array([0.0, 0.3, 0.4, 1.1])
    resampling_cases.append(resampling_case("four_samples", t, smooth_positions(t, 2), 0.1))
    t = np.array([0.0, 0.25, 0.7])
    resampling_cases.append(resampling_case("three_samples", t, smooth_positions(t, 2), 0.1))
    t = np.array([0.5, 1.25])
    resampling_cases.append(resampling_case("two_samples", t, np.array([[1.0, -2.0], [3.0, 0.5]]), 0.2))

    with open(path, "w", encoding="utf-8") as out:
        json.dump({"gradient_cases": gradient_cases, "resampling_cases": resampling_cases}, out)


if __name__ == "__main__":
    main(sys.argv[1])
