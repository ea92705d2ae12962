"""The aligned tail of the UR5 at 1 kHz with per-axis shapers, read as a drive
reads it, by NumPy finite differences:

- no road (whole trajectory, window stream, task-space path) hands out a
  one-sample change that neither the raw command nor the shaped branch
  takes: per joint, at most twice the larger of theirs plus 1e-9 rad;
  a blend that would is replaced by the plain blend and recorded, and a
  blend that ramps smoothly is kept;
- a planned switch segment keeps every limit across both splices, three
  rows either side, or the request records its fallback."""

import numpy as np
import pytest

import _shaper_core
from conftest import EXAMPLE_BUNDLE, UR5_URDF

shaper = _shaper_core.control.shaper

DT = 0.001
# The example move: 0.5 s at rest, then a 1.012 s quintic (what the URDF's
# velocity limits need).
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
# Finite differences of doubles at 1 kHz: the tolerance the segment's own
# jerk margins get.
LIMIT_TOLERANCE = 1e-5


def quintic(start, goal, move_s, rest_before_s, rest_after_s=0.0):
    """Positions [samples, joints] of a quintic rest-to-rest move between
    rests, sampled every DT."""
    samples = int(round((rest_before_s + move_s + rest_after_s) / DT)) + 1
    s = np.clip((np.arange(samples) * DT - rest_before_s) / move_s, 0.0, 1.0)
    return start + np.outer(s ** 3 * (10.0 + s * (-15.0 + 6.0 * s)), goal - start)


RAW = quintic(START, GOAL, 1.012, 0.5)


def session():
    return _shaper_core.ShaperCore(_shaper_core.BackendConfiguration(
        sample_time_s=DT, model_directory=str(EXAMPLE_BUNDLE), urdf_filepath=str(UR5_URDF), num_axes=6,
        side_length_m=0.125, base_height_m=0.29, num_joints=6, probability_threshold=0.5,
        shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False, residual_path_scope="shaped_axes",
        aligned_tail_require_zero_acceleration_region=False))


def largest_steps(values):
    return np.abs(np.diff(values, axis=0)).max(axis=0)


def drain(handle):
    windows = []
    while handle.has_next():
        handle.fill_available(1)
        while (window := handle.pop_window()) is not None:
            windows.append(window)
    return np.vstack([w.positions for w in windows])


# Each road: (output, raw, shaped branch, the session that made the output).
# The shaped branch is what the same road gives without the aligned tail (a
# stream derives its own velocities, which pick its modes): at weight 1.0 the
# plain blend is the shaped branch itself.
def trajectory_road(**arguments):
    core = session()
    return (core.process_trajectory(RAW, **arguments).positions, RAW,
            session().process_trajectory(RAW, residual_shaping_strategy=None).positions, core)


def window_road(**arguments):
    core = session()
    return (drain(core.create_windowed_buffer(RAW, window_s=0.1, **arguments)), RAW,
            drain(session().create_windowed_buffer(RAW, window_s=0.1, residual_shaping_strategy=None)), core)


def task_space_road(**arguments):
    core = session()
    path = np.array([core.compute_forward_kinematics(q) for q in RAW])
    return (core.process_task_space_trajectory(path, RAW[0], **arguments).positions, path,
            session().process_task_space_trajectory(path, RAW[0], residual_shaping_strategy=None).positions, core)


ROADS = {"trajectory": trajectory_road, "window": window_road, "task space": task_space_road}


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_the_default_call_steps_no_further_than_its_branches(road):
    output, raw, shaped, core = road()
    assert np.all(largest_steps(output) <= 2.0 * np.maximum(largest_steps(raw), largest_steps(shaped)) + 1e-9)
    # The blend's own step was refused: the plain blend with the constant
    # weight 1.0 is the shaped branch, and the refusal is on record without
    # any limits given.
    np.testing.assert_allclose(output, shaped, rtol=0.0, atol=1e-12)
    diagnostics = core.last_residual_switch_diagnostics
    assert diagnostics is not None
    assert (diagnostics.fallback_reason, diagnostics.failure_stage, diagnostics.fallback_action) == (
        "position_jump", "alignment", "full_shaper")
    assert diagnostics.fallback_detail.startswith("the blend would jump: ")
    assert diagnostics.fallback_reasons[-1] == diagnostics.fallback_detail
    assert diagnostics.attempts == 0 and diagnostics.selected_candidate is None


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_a_smooth_ramp_keeps_the_aligned_blend(road):
    output, raw, shaped, core = road(residual_transition_margin_s=0.2)
    assert np.all(largest_steps(output) <= 2.0 * np.maximum(largest_steps(raw), largest_steps(shaped)) + 1e-9)
    # Aligned: it ends the advance before the shaped branch would, on the
    # raw command's goal, and nothing was refused.
    assert len(output) < len(shaped)
    np.testing.assert_allclose(output[-1], raw[-1], rtol=0.0, atol=1e-9)
    assert core.last_residual_switch_diagnostics is None


def finite_differences(positions):
    velocity = np.diff(positions, axis=0) / DT
    acceleration = np.diff(velocity, axis=0) / DT
    return velocity, acceleration, np.diff(acceleration, axis=0) / DT


def limits_at(raw, share, modal_config, **settings):
    """Limits on the raw command's own peaks divided by `share`."""
    peaks = [np.abs(d).max(axis=0) / share for d in finite_differences(raw)]
    return shaper.ResidualSwitchLimits(max_velocity_rad_s=peaks[0], max_acceleration_rad_s2=peaks[1],
                                       max_jerk_rad_s3=peaks[2], modal_config=modal_config, **settings)


FROM = np.array([0.0, -1.6, 1.5, -1.5, -1.6, 0.0])
# 0.8 s moves after 0.1 s at rest; one of them turns its wrist by only 22
# mrad, so that its jerk limit is a few rad/s³ and a nanoradian is felt.
MOVE = quintic(FROM, FROM + np.array([0.9, 0.5, -0.6, 0.7, 0.8, 1.0]), 0.8, 0.1, 0.2)
NEARLY_STILL_WRIST = quintic(FROM, FROM + np.array([0.9, 0.5, -0.6, 0.7, 0.8, 0.0224]), 0.8, 0.1, 0.2)
MODAL = shaper.ResidualSwitchModalConfig(1e5, 0.5, 1.0 / DT)
# Each case with whether a switch keeps these limits (None: either); where
# none does, the search runs out on segments whose splices break the jerk
# limit.
TIGHT = {
    "nearly still wrist, command space": (NEARLY_STILL_WRIST, None, 0.0, True),
    # At the edge of the jerk limit: the solver's last bits decide whether a
    # segment is found (they differ between processors); either outcome
    # must be sound.
    "nearly still wrist, command space, 0.1 s ramp": (NEARLY_STILL_WRIST, None, 0.1, None),
    "nearly still wrist, modal aware": (NEARLY_STILL_WRIST, MODAL, 0.0, True),
    "nearly still wrist, modal aware, 0.1 s ramp": (NEARLY_STILL_WRIST, MODAL, 0.1, True),
    "move, command space": (MOVE, None, 0.0, False),
    "move, command space, 0.1 s ramp": (MOVE, None, 0.1, True),
    "move, modal aware, 0.1 s ramp": (MOVE, MODAL, 0.1, True),
    "example move, command space, 0.2 s ramp": (RAW, None, 0.2, True),
    "example move, modal aware, 0.2 s ramp": (RAW, MODAL, 0.2, True),
}


@pytest.mark.parametrize("raw, modal_config, margin_s, switches", TIGHT.values(), ids=TIGHT.keys())
def test_a_planned_switch_keeps_every_limit_across_its_splices(raw, modal_config, margin_s, switches):
    # Judged against plain shaping a command-space segment is declined: its
    # splices are checked with the comparison off.
    limits = limits_at(raw, 0.9, modal_config,
                       max_residual_ratio_to_plain_shaping=2.0 if modal_config else np.inf)
    core = session()
    output = core.process_trajectory(raw, residual_switch_limits=limits, residual_transition_margin_s=margin_s).positions
    diagnostics = core.last_residual_switch_diagnostics
    selected = diagnostics.selected_candidate
    if selected is None:
        assert switches is not True, diagnostics.fallback_detail
        assert (diagnostics.fallback_reason, diagnostics.failure_stage) == ("planner_search_exhausted",
                                                                           "candidate_search")
        assert diagnostics.fallback_detail.startswith("a solved candidate was rejected: the spliced output exceeded "
                                                      "its jerk limits")
        plain = session().process_trajectory(raw, residual_shaping_strategy=None).positions
        assert output.tobytes() == plain.tobytes()
        return
    assert switches is not False, "a switch was planned where none keeps the limits"
    start = selected.switch_start_index
    attach = start + selected.duration_samples - 1
    # The segment leaves the raw command on its own row, exactly.
    assert output[start].tobytes() == raw[start].tobytes()
    assert output[:start].tobytes() == raw[:start].tobytes()
    spliced = output[max(start - 3, 0):attach + 4]
    for values, bound in zip(finite_differences(spliced),
                             (limits.max_velocity_rad_s, limits.max_acceleration_rad_s2, limits.max_jerk_rad_s3)):
        assert np.all(np.abs(values) <= bound + LIMIT_TOLERANCE), np.abs(values).max(axis=0) - bound


# A wrist that nearly stands still has a jerk limit of a few rad/s³, at which
# a splice a nanoradian off the raw command reads 14 times the limit: the
# switch is found all the same, its splices laid exactly.
def test_a_nanoradian_off_the_raw_command_keeps_the_switch():
    # The splices, whatever the segment leaves: judged against plain
    # shaping this command-space segment is declined.
    limits = limits_at(NEARLY_STILL_WRIST, 0.9, None, max_residual_ratio_to_plain_shaping=np.inf)
    core = session()
    core.process_trajectory(NEARLY_STILL_WRIST, residual_switch_limits=limits)
    diagnostics = core.last_residual_switch_diagnostics
    assert diagnostics.selected_candidate is not None, diagnostics.attempt_outcomes
