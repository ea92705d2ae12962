"""`_shaper_core.util` and `util.timing`: smootherstep, joint-state boxes and
limits, joint trajectories, the sample-aligned first difference, sampling at
given times and resampling, checked against NumPy (`interp`, `diff`,
`gradient`) and SciPy's not-a-knot `CubicSpline`."""

import numpy as np
import pytest
from scipy.interpolate import CubicSpline

import _shaper_core

util = _shaper_core.util
timing = util.timing


def test_submodules():
    assert util.__doc__ == "Native counterparts for vantrel_core.util."
    assert timing.__doc__ == "Native counterparts for vantrel_core.util.timing."
    assert util.smootherstep.__doc__.splitlines()[2] == "Evaluate a clamped quintic transition."
    assert (timing.ANSI_YELLOW, timing.ANSI_RESET) == ("\x1b[33m", "\x1b[0m")


@pytest.mark.parametrize("x", [-1.0, 0.0, 0.1, 0.5, 0.73, 1.0, 2.0, "0.5", 1])
def test_smootherstep_is_the_clamped_quintic(x):
    t = min(max(float(x), 0.0), 1.0)
    assert util.smootherstep(x) == pytest.approx(6 * t ** 5 - 15 * t ** 4 + 10 * t ** 3, abs=1e-15)


@pytest.mark.parametrize("x", [float("nan"), float("inf")])
def test_smootherstep_refuses_what_is_not_finite(x):
    with pytest.raises(ValueError, match="unit_progress must be finite"):
        util.smootherstep(x)


# --- Boxes and limits --------------------------------------------------------------------


@pytest.mark.parametrize("lower, upper, message", [
    ([0.0, 0.0], [1.0], "Lower and upper limits must have matching shapes."),
    ([[0.0, 0.0]], [1.0, 1.0], "Joint-state limits must be one-dimensional. Expected shape (n,) for lower; got (1, 2)."),
    ([0.0, 0.0], 1.0, "Joint-state limits must be one-dimensional. Expected shape (n,) for upper; got ()."),
    ([0.0, np.nan], [1.0, 1.0], "Joint-state limits must contain only finite values."),
    ([0.0, 2.0], [1.0, 1.0], "Lower limits cannot exceed upper limits."),
])
def test_box_refusals(lower, upper, message):
    with pytest.raises(ValueError) as caught:
        timing.JointStateBox(lower, upper)
    assert caught.value.args[0] == message and caught.value.field is None


def test_box_bounds_are_read_only_copies():
    box = timing.JointStateBox([-1, -2], np.array([1.0, 2.0], np.float32))
    assert box.lower.dtype == np.float64 and list(box.lower) == [-1.0, -2.0] and list(box.upper) == [1.0, 2.0]
    with pytest.raises(ValueError):
        box.lower[0] = 5.0
    assert box.lower is not box.lower
    assert timing.JointStateBox([], []).lower.shape == (0,)


def test_limits_hold_copies_of_the_boxes_given():
    box = timing.JointStateBox([-1.0, -2.0], [1.0, 2.0])
    limits = timing.JointStateLimits(q=box)
    assert limits.qd is None and limits.qdd is None and limits.qddd is None
    assert list(limits.q.upper) == [1.0, 2.0] and limits.q is not box
    everything = timing.JointStateLimits(box, box, box, box)
    assert all(list(getattr(everything, name).lower) == [-1.0, -2.0] for name in ["q", "qd", "qdd", "qddd"])
    with pytest.raises(ValueError, match="Position, velocity, acceleration, and jerk limits must have matching shapes."):
        timing.JointStateLimits(q=box, qddd=timing.JointStateBox([0.0], [1.0]))
    with pytest.raises(TypeError):
        timing.JointStateLimits(q=[0.0, 1.0])


# --- Trajectories ----------------------------------------------------------------------


def test_a_flat_list_is_one_joint():
    trajectory = timing.JointTrajectory([0.0, 1.0, 2.0], dt=0.1)
    assert (trajectory.N, trajectory.dof) == (3, 1) and trajectory.positions.shape == (3, 1)
    np.testing.assert_allclose(trajectory.time, [0.0, 0.1, 0.2])
    with pytest.raises(ValueError, match="^Either `time` or `dt` must be provided.$"):
        timing.JointTrajectory([0.0, 1.0])


def test_time_wins_over_dt_and_may_be_a_column():
    trajectory = timing.JointTrajectory(np.zeros((3, 2)), time=[[0.0], [0.5], [2.0]], dt=0.1)
    assert list(trajectory.time) == [0.0, 0.5, 2.0]


@pytest.mark.parametrize("argument", ["positions", "velocities", "accelerations", "jerks"])
def test_arrays_of_three_dimensions_are_refused_by_name(argument):
    arrays = {"positions": np.zeros((4, 2)), argument: np.zeros((4, 2, 1))}
    with pytest.raises(ValueError) as caught:
        timing.JointTrajectory(dt=0.1, **arrays)
    name = f"JointTrajectory.{argument}"
    assert caught.value.args[0] == f"{name} must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (4, 2, 1)."
    assert caught.value.field == name


def test_the_first_faulty_argument_in_conversion_order_is_reported():
    with pytest.raises(ValueError, match="JointTrajectory.jerks"):
        timing.JointTrajectory(np.zeros((2, 2, 2)), velocities=np.zeros((2, 2, 2)), jerks=np.zeros((2, 2, 2)), dt=0.1)
    with pytest.raises(ValueError, match="could not convert"):
        timing.JointTrajectory(np.zeros((2, 2, 2)), dt="x")


def test_derivatives_are_given_or_derived_by_three_point_rules():
    time = np.cumsum(np.r_[0.0, np.linspace(0.01, 0.03, 11)])
    positions = np.column_stack([np.sin(3 * time), time ** 3])
    trajectory = timing.JointTrajectory(positions, time=time)
    velocities = np.gradient(positions, time, axis=0, edge_order=2)
    np.testing.assert_allclose(trajectory.velocities, velocities, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(trajectory.accelerations, np.gradient(velocities, time, axis=0, edge_order=2),
                               rtol=1e-10, atol=1e-10)
    given = timing.JointTrajectory(positions, velocities=np.ones_like(positions), time=time)
    assert np.array_equal(given.qd, np.ones_like(positions))
    for alias, name in [("q", "positions"), ("qd", "velocities"), ("qdd", "accelerations"), ("qddd", "jerks"),
                        ("t", "time")]:
        assert np.array_equal(getattr(trajectory, alias), getattr(trajectory, name))


def test_arrays_read_are_writeable_copies_and_copy_is_deep():
    trajectory = timing.JointTrajectory(np.arange(6.0).reshape(3, 2), dt=0.5)
    positions = trajectory.positions
    positions[0, 0] = 99.0
    assert positions.flags.writeable and trajectory.positions[0, 0] == 0.0
    copy = trajectory.copy()
    assert copy is not trajectory and np.array_equal(copy.qdd, trajectory.qdd) and np.array_equal(copy.t, trajectory.t)


# --- Sample-aligned first difference ---------------------------------------------------------


def aligned_difference(signal, step):
    difference = np.diff(signal, axis=0) / np.reshape(step, (-1,) + (1,) * (signal.ndim - 1))
    return np.concatenate([difference, difference[-1:]], axis=0)


def test_first_difference_keeps_the_shape_of_any_signal():
    rng = np.random.default_rng(3)
    signal = rng.normal(size=(5, 2, 3))
    result = timing.sample_aligned_first_difference(signal, 0.01)
    assert result.shape == (5, 2, 3)
    np.testing.assert_allclose(result, aligned_difference(signal, 0.01), rtol=1e-14)
    np.testing.assert_allclose(timing.sample_aligned_first_difference(signal[:, 0, 0], np.float64(0.5)),
                               aligned_difference(signal[:, 0, 0], 0.5), rtol=1e-14)


def test_a_spacing_with_dimensions_is_one_time_per_sample():
    times = [0.0, 0.1, 0.15, 0.4, 0.41]
    signal = np.arange(10.0).reshape(5, 2) ** 2
    np.testing.assert_allclose(timing.sample_aligned_first_difference(signal, times),
                               aligned_difference(signal, np.diff(times)), rtol=1e-13)
    with pytest.raises(ValueError, match="sample_spacing length must match signal samples."):
        timing.sample_aligned_first_difference(signal, times[:4])
    with pytest.raises(ValueError, match="sample_spacing times must be strictly increasing."):
        timing.sample_aligned_first_difference(signal, [0.0, 0.1, 0.1, 0.2, 0.3])


def test_first_difference_edges():
    assert np.array_equal(timing.sample_aligned_first_difference([[1.0, 2.0]], -1.0), np.zeros((1, 2)))
    with pytest.raises(ValueError) as caught:
        timing.sample_aligned_first_difference(3.0, 0.1)
    assert caught.value.args[0] == "signal_values must have at least one dimension"
    assert caught.value.field == "signal_values"
    with pytest.raises(ValueError, match="sample_spacing must be finite and positive."):
        timing.sample_aligned_first_difference([1.0, 2.0], 0.0)


# --- Sampling and resampling ---------------------------------------------------------------------


def reference_trajectory():
    time = np.linspace(0.0, 1.0, 21)
    positions = np.column_stack([np.sin(2 * np.pi * time), time ** 2, np.exp(-time)])
    return positions, time, timing.JointTrajectory(positions, time=time)


def test_sampling_at_times_interpolates_linearly():
    positions, time, trajectory = reference_trajectory()
    query = [0.0, 0.013, 0.5, 0.77, 1.0]
    sampled = timing.sample_trajectory_at_times(trajectory, query)
    expected = np.column_stack([np.interp(query, time, positions[:, j]) for j in range(3)])
    np.testing.assert_allclose(sampled.positions, expected, rtol=1e-14, atol=1e-15)
    velocities = trajectory.velocities
    np.testing.assert_allclose(
        sampled.velocities, np.column_stack([np.interp(query, time, velocities[:, j]) for j in range(3)]), rtol=1e-13)
    without = timing.sample_trajectory_at_times(trajectory, query, include_derivatives=False)
    np.testing.assert_allclose(without.velocities, np.gradient(without.positions, query, axis=0, edge_order=2),
                               rtol=1e-12)


def test_sampling_refusals_and_the_empty_query():
    _, _, trajectory = reference_trajectory()
    marker = object()
    assert timing.sample_trajectory_at_times(marker, []) is marker  # not even looked at
    with pytest.raises(ValueError) as caught:
        timing.sample_trajectory_at_times(trajectory, [[0.1]])
    assert caught.value.args[0] == "query_time_s must be one-dimensional. Expected shape (n,); got (1, 1)." and caught.value.field is None
    with pytest.raises(ValueError, match="query_time_s must lie inside trajectory.time."):
        timing.sample_trajectory_at_times(trajectory, [0.5, 1.5])
    with pytest.raises(RuntimeError):
        timing.sample_trajectory_at_times("not a trajectory", [0.5])


DT = 0.03
GRIDS = {
    "exact_dt_append_endpoint": np.r_[np.arange(34) * DT, 1.0],
    "exact_dt_trim": np.arange(34) * DT,
    "exact_duration_adjust_dt": np.linspace(0.0, 1.0, 34),
    "exact_dt_extend_endpoint": np.arange(35) * DT,
}


@pytest.mark.parametrize("mode", GRIDS)
def test_linear_resampling_equals_numpy_interp(mode):
    positions, time, trajectory = reference_trajectory()
    resampled = timing.resample_trajectory(trajectory, DT, method="linear", time_grid_mode=mode)
    np.testing.assert_allclose(resampled.time, GRIDS[mode], rtol=0, atol=1e-12)
    query = np.minimum(resampled.time, 1.0)  # points past the end hold the end state
    expected = np.column_stack([np.interp(query, time, positions[:, j]) for j in range(3)])
    np.testing.assert_allclose(resampled.positions, expected, rtol=1e-13, atol=1e-14)


@pytest.mark.parametrize("mode", GRIDS)
def test_cubic_resampling_equals_a_not_a_knot_spline(mode, capsys):
    positions, time, trajectory = reference_trajectory()
    resampled = timing.resample_trajectory(trajectory, DT, time_grid_mode=mode)
    spline = CubicSpline(time, positions, bc_type="not-a-knot")
    inside = resampled.time <= 1.0
    query = resampled.time[inside]
    np.testing.assert_allclose(resampled.time, GRIDS[mode], rtol=0, atol=1e-12)
    np.testing.assert_allclose(resampled.positions[inside], spline(query), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(resampled.velocities[inside], spline(query, 1), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(resampled.accelerations[inside], spline(query, 2), rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(resampled.positions[~inside], spline([1.0] * int(np.sum(~inside))), atol=1e-12)
    assert capsys.readouterr().out == ""


def failing_cubic():
    # Cubic coefficients overflow; straight lines between the samples do not.
    return timing.JointTrajectory(np.array([0.0, 1e308, -1e308, 1e308]), dt=1.0)


def test_a_failing_cubic_warns_once_in_yellow_and_falls_back_to_linear(capsys):
    trajectory = failing_cubic()
    resampled = timing.resample_trajectory(trajectory, 0.5)
    out = capsys.readouterr().out
    assert out == ("\x1b[33mWarning: cubic resampling failed; falling back to linear. Original exception: "
                   "ValueError('Cubic-spline construction produced non-finite coefficients.')\x1b[0m\n")
    linear = timing.resample_trajectory(trajectory, 0.5, "linear")
    assert np.array_equal(resampled.positions, linear.positions) and capsys.readouterr().out == ""
    with pytest.raises(ValueError, match="Cubic-spline construction produced non-finite coefficients."):
        timing.resample_trajectory(trajectory, 0.5, strict=True)
    assert capsys.readouterr().out == ""


def test_resampling_refusals():
    _, _, trajectory = reference_trajectory()
    with pytest.raises(ValueError, match="^Unsupported resampling method: 'quadratic'.$"):
        timing.resample_trajectory(trajectory, 0.01, "quadratic")
    with pytest.raises(ValueError, match="^Unsupported resampling time-grid mode: 'trim'.$"):
        timing.resample_trajectory(trajectory, 0.01, "linear", "trim")
    with pytest.raises(ValueError, match="sample_time_s must be positive."):
        timing.resample_trajectory(trajectory, 0.0, "linear")
    with pytest.raises(TypeError):
        timing.resample_trajectory(trajectory.positions, 0.01)
