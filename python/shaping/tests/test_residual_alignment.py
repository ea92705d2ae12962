"""`control.shaper` residual alignment: the weight profile against the
smootherstep formula, the alignment advance against `numpy.interp` (k·dt
for a path delayed by k samples), the braking onset of trapezoid and S-curve
profiles, and the window plan."""

import gc
import math
import weakref

import numpy as np
import pytest

import _shaper_core

shaper = _shaper_core.control.shaper
timing = _shaper_core.util.timing
Scope = shaper.ResidualPathScope


def orchestrator(dt=0.01, axes=2, joints=2, scope=Scope.ALL_JOINTS, require_zero_acceleration=False):
    return shaper.ResidualAlignmentOrchestrator(dt, axes, joints, scope, require_zero_acceleration)


def smootherstep(x):
    x = np.clip(x, 0.0, 1.0)
    return x ** 3 * (10.0 - 15.0 * x + 6.0 * x * x)


@pytest.mark.parametrize("count, target, start, weight", [
    (5, 3, 1, 0.5), (40, 30, 10, 1.0), (40, 39, 0, 0.25), (12, 6, 6, 0.8), (7, 0, 0, 1.0), (30, 20, 3, 0.0),
])
def test_weight_profile_is_the_smootherstep_ramp(count, target, start, weight):
    i = np.arange(count)
    progress = (i - start) / (target - start) if target > start else (i >= start).astype(float)
    expected = np.where(i < start, 0.0, weight * smootherstep(progress))
    profile = orchestrator().weight_profile(count, target, start, weight)
    np.testing.assert_allclose(profile, expected, rtol=0, atol=1e-15)
    if (count, target, start, weight) == (5, 3, 1, 0.5):
        assert profile.tolist() == [0.0, 0.0, 0.25, 0.5, 0.5]


@pytest.mark.parametrize("arguments, message", [
    ((5, 5, 1, 0.5), "residual weight profile indexes are invalid"),
    ((5, 2, 3, 0.5), "residual weight profile indexes are invalid"),
    ((5, 3, 1, 1.5), "vibration_shaping_weight must be in [0.0, 1.0]"),
    ((5, 9, 1, math.nan), "vibration_shaping_weight must be in [0.0, 1.0]"),  # the weight is checked first
])
def test_weight_profile_refusals(arguments, message):
    with pytest.raises(ValueError) as caught:
        orchestrator().weight_profile(*arguments)
    assert caught.value.args == (message,)


def test_positional_only_arguments():
    aligner = orchestrator()
    with pytest.raises(TypeError):
        aligner.weight_profile(sample_count=5, target_index=3, transition_start_index=1, weight=0.5)
    with pytest.raises(TypeError):
        aligner.path_values(values=np.zeros((2, 2)))
    with pytest.raises(TypeError):
        aligner.weight_profile(5, -1, 0, 0.5)


# --- The alignment advance ------------------------------------------------------------------------


def raw_path(samples=80, dt=0.01):
    """A path coordinate that rests, rises and rests again."""
    s = np.clip((np.arange(samples) - 10) / 50.0, 0.0, 1.0)
    return 2.0 * smootherstep(s), np.arange(samples) * dt


def interp_advance(raw, shaped, shaped_time, raw_time, index):
    """The shaped time at which the shaped path reaches the raw path value
    at `index`, minus the raw time there, from the samples where the shaped
    path keeps rising."""
    kept = [index]
    for k in range(index + 1, len(shaped)):
        if shaped[k] > shaped[kept[-1]] + 1e-12:
            kept.append(k)
    advance = np.interp(raw[index], shaped[kept], shaped_time[kept]) - raw_time[index]
    return advance if advance > 0 else None


@pytest.mark.parametrize("delay", [1, 3, 7])
@pytest.mark.parametrize("index", [15, 30, 45])
def test_a_path_delayed_by_k_samples_is_advanced_by_k_periods(delay, index):
    raw, time = raw_path()
    shaped = np.concatenate([np.full(delay, raw[0]), raw[:-delay]])
    advance = shaper.find_alignment_advance(raw, shaped, time, time, index)
    assert advance == pytest.approx(delay * 0.01, abs=1e-12)
    assert advance == pytest.approx(interp_advance(raw, shaped, time, time, index), abs=1e-15)


@pytest.mark.parametrize("lag_s", [0.013, 0.0271])
def test_a_smoothed_path_against_numpy_interp(lag_s):
    raw, time = raw_path()
    # A lag that is no whole number of samples, on its own, finer time grid.
    shaped_time = np.arange(0.0, 0.85, 0.0037)
    shaped = np.interp(shaped_time - lag_s, time, raw)
    for index in (14, 25, 40):
        advance = shaper.find_alignment_advance(raw, shaped, shaped_time, time, index)
        assert advance == pytest.approx(interp_advance(raw, shaped, shaped_time, time, index), abs=1e-12)


def test_nested_columns_are_read_as_flat_paths():
    raw, time = raw_path()
    shaped = np.concatenate([np.full(3, raw[0]), raw[:-3]])
    flat = shaper.find_alignment_advance(raw, shaped, time, time, 30)
    column = shaper.find_alignment_advance(raw[:, None].tolist(), shaped[:, None], time[:, None].tolist(),
                                           time[:, None], 30)
    assert column == flat


def test_no_advance():
    raw, time = raw_path()
    assert shaper.find_alignment_advance(raw, raw[:20], time[:20], time, 30) is None  # past the shaped end
    assert shaper.find_alignment_advance(raw, raw, time, time, 30) is None  # nothing to advance
    ahead = np.concatenate([raw[2:], np.full(2, raw[-1])])
    assert shaper.find_alignment_advance(raw, ahead, time, time, 30) is None  # shaped runs ahead


@pytest.mark.parametrize("arguments, message", [
    (lambda raw, time: (raw, raw, time, time[:-1], 3), "paths and times must have matching one-dimensional lengths"),
    (lambda raw, time: (raw, raw[:-1], time, time, 3), "paths and times must have matching one-dimensional lengths"),
    (lambda raw, time: (raw, raw, time, time, 80), "transition_start_index is outside the raw path"),
])
def test_advance_refusals(arguments, message):
    with pytest.raises(ValueError) as caught:
        shaper.find_alignment_advance(*arguments(*raw_path()))
    assert caught.value.args == (message,)


# --- The braking onset -----------------------------------------------------------------------------


def profile(kind, braking_start, samples=120, dt=0.01):
    """Path velocities and accelerations of two joints moving together: a
    trapezoid (acceleration steps) or an S-curve (jerk-limited ramps), with
    the final deceleration beginning at `braking_start`."""
    if kind == "trapezoid":
        acceleration = np.zeros(samples)
        acceleration[10:30] = 1.0
        acceleration[braking_start:braking_start + 20] = -1.0
    else:
        jerk = np.zeros(samples)
        jerk[10:15], jerk[25:30] = 1.0, -1.0
        jerk[braking_start:braking_start + 5], jerk[braking_start + 15:braking_start + 20] = -1.0, 1.0
        acceleration = np.cumsum(jerk) * 0.2
    velocity = np.cumsum(acceleration) * dt
    return np.outer(velocity, [1.0, 0.5]), np.outer(acceleration, [1.0, 0.5])


@pytest.mark.parametrize("kind", ["trapezoid", "S-curve"])
@pytest.mark.parametrize("braking_start", [60, 73])
def test_detect_target_finds_the_braking_onset(kind, braking_start):
    velocities, accelerations = profile(kind, braking_start)
    target = orchestrator().detect_target(velocities, accelerations, 0.05)
    # The last sample before the path starts to decelerate.
    onset = int(np.argmax(accelerations[:, 0] < 0)) - 1
    assert (target.target_index, target.transition_start_index, target.switch_earliest_start_index) == \
        (onset, onset - 5, 0)
    limits = shaper.ResidualSwitchLimits(window_target_margin_s=0.03, max_search_s=0.2)
    moved = orchestrator().detect_target(velocities, accelerations, residual_transition_margin_s=0.05,
                                         residual_switch_limits=limits, apply_window_target_margin=True)
    assert (moved.target_index, moved.transition_start_index, moved.switch_earliest_start_index) == \
        (onset - 3, onset - 8, onset - 23)


def test_detect_target_without_a_target():
    aligner = orchestrator()
    assert aligner.detect_target(np.zeros((0, 2)), np.zeros((0, 2)), 0.05) is None
    assert aligner.detect_target(np.zeros((10, 2)), np.zeros((10, 2)), 0.05) is None  # never moves


@pytest.mark.parametrize("velocities, accelerations, message", [
    (np.zeros((4, 2, 1)), np.zeros((4, 2)), "path_velocities_rad_s must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (4, 2, 1)."),
    (np.zeros((4, 2, 1)), np.zeros((4, 2, 1)),
     "path_accelerations_rad_s2 must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (4, 2, 1)."),
    (np.zeros((4, 2)), np.zeros((4, 1)), "path velocities and accelerations must have matching shapes"),
])
def test_detect_target_refusals(velocities, accelerations, message):
    with pytest.raises(ValueError) as caught:
        orchestrator().detect_target(velocities, accelerations, 0.05)
    assert caught.value.args == (message,)
    with pytest.raises(ValueError, match="residual_transition_margin_s must be finite and nonnegative"):
        orchestrator().detect_target(np.zeros((4, 2)), np.zeros((4, 2)), -0.1)


# --- The orchestrator and its plans -------------------------------------------------------------------


@pytest.mark.parametrize("arguments, message, field", [
    ((0.0, 2, 2, Scope.ALL_JOINTS, False), "sample_time_s must be finite and positive", "sample_time_s"),
    ((0.01, 0, 2, Scope.ALL_JOINTS, False), "joint counts must satisfy 0 < num_axes <= num_joints", None),
    ((0.01, 3, 2, Scope.ALL_JOINTS, False), "joint counts must satisfy 0 < num_axes <= num_joints", None),
    ((0.01, 2, 2, Scope(5), False), "residual_path_scope must be a ResidualPathScope", "residual_path_scope"),
])
def test_orchestrator_refusals(arguments, message, field):
    with pytest.raises(ValueError) as caught:
        shaper.ResidualAlignmentOrchestrator(*arguments)
    assert caught.value.args == (message,) and caught.value.field == field
    with pytest.raises(TypeError):
        shaper.ResidualAlignmentOrchestrator(0.01, 2, 2, 1, False)


def test_path_values_take_the_joints_in_scope():
    values = np.arange(12.0).reshape(4, 3)
    np.testing.assert_array_equal(orchestrator(axes=2, joints=3, scope=Scope.SHAPED_AXES).path_values(values),
                                  values[:, :2])
    np.testing.assert_array_equal(orchestrator(axes=2, joints=3).path_values(values.tolist()),
                                  values)
    with pytest.raises(ValueError, match=r"^residual path values must be \(N, num_joints\)$"):
        orchestrator(axes=2, joints=3).path_values(np.zeros((4, 2)))


def trajectory(samples=40, dt=0.01):
    s = np.linspace(0.0, 1.0, samples)
    return timing.JointTrajectory(np.outer(smootherstep(s), [0.4, -0.2, 0.1]), dt=dt)


def test_a_window_plan():
    aligner = orchestrator(axes=2, joints=3, scope=Scope.SHAPED_AXES)
    raw = trajectory()
    target = aligner.detect_target(aligner.path_values(raw.velocities), aligner.path_values(raw.accelerations), 0.05)
    modes = [np.array([[12.0, 0.05]]), np.array([20.0, 0.1])]
    plan = aligner.make_window_plan(raw_trajectory=raw, target=target, shaping_weight=0.75,
                                    modal_params_by_axis=modes)
    np.testing.assert_array_equal(plan.raw_positions_rad, raw.positions)
    np.testing.assert_array_equal(plan.raw_velocities_rad_s, raw.velocities)
    np.testing.assert_array_equal(plan.raw_accelerations_rad_s2, raw.accelerations)
    np.testing.assert_array_equal(plan.time_s, raw.time)
    np.testing.assert_allclose(plan.raw_path_rad, shaper._joint_path_coordinate(raw.positions[:, :2]), atol=1e-15)
    np.testing.assert_array_equal(plan.weight_profile, aligner.weight_profile(
        40, target.target_index, target.transition_start_index, 0.75))
    assert (plan.target_index, plan.transition_start_index, plan.switch_earliest_start_index) == \
        (target.target_index, target.transition_start_index, target.switch_earliest_start_index)
    assert plan.shaping_weight == 0.75 and plan.residual_switch_limits is None
    views = plan.modal_params_by_axis
    assert [v.shape for v in views] == [(1, 2), (2, 1)] and not views[0].flags.writeable
    assert plan.raw_positions_rad is not plan.raw_positions_rad and plan.raw_positions_rad.flags.writeable


def test_a_plans_limits_and_modes_keep_the_plan_alive():
    aligner = orchestrator(axes=3, joints=3)
    raw = trajectory()
    target = aligner.detect_target(raw.velocities, raw.accelerations, 0.05)
    limits = shaper.ResidualSwitchLimits(max_velocity_rad_s=[1.0, 2.0, 3.0])
    plan = aligner.make_window_plan(raw, target, 1.0, limits, [np.array([[9.0, 0.02]])])
    stored, modes = plan.residual_switch_limits, plan.modal_params_by_axis[0]
    assert stored is not limits and stored.max_velocity_rad_s.tolist() == [1.0, 2.0, 3.0]
    watch = weakref.ref(plan)
    del plan
    gc.collect()
    assert watch() is not None
    assert modes.tolist() == [[9.0, 0.02]] and stored.max_velocity_rad_s.tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("changes, error, message", [
    (dict(shaping_weight=1.5), ValueError, "vibration_shaping_weight must be in [0.0, 1.0]"),
    (dict(raw_trajectory=timing.JointTrajectory(np.zeros((40, 2)), dt=0.01)), ValueError,
     "raw trajectory joint count does not match the orchestrator"),
    (dict(target=None), TypeError, None),
    (dict(residual_switch_limits=1.0), TypeError, None),
    (dict(raw_trajectory=np.zeros((40, 3))), TypeError, None),
])
def test_window_plan_refusals(changes, error, message):
    aligner = orchestrator(axes=3, joints=3)
    raw = trajectory()
    arguments = dict(raw_trajectory=raw, target=aligner.detect_target(raw.velocities, raw.accelerations, 0.05),
                     shaping_weight=1.0)
    arguments.update(changes)
    with pytest.raises(error) as caught:
        aligner.make_window_plan(**arguments)
    if message is not None:
        assert caught.value.args == (message,)
