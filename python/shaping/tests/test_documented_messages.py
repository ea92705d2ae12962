"""The documented refusal messages of the three extension modules, word for
word: callers match these texts, so each stands first, as written, and the
detail of the refusal (the shape or count expected and the one given, the
argument it belongs to) follows it, after a full stop where the message has
none of its own. One row per message."""

import numpy as np
import pytest

import _shaper_core
import _tracker_core
import impulse_shaper
from backend_scene import HOME, State, quintic_move, session

shaper = _shaper_core.control.shaper
runtime = _shaper_core.control.runtime
timing = _shaper_core.util.timing
MODE = np.array([[2 * np.pi * 5.0, 0.1]])
HISTORY = np.zeros((3, 2))
CORE = session()


def lifted(**changes):
    arguments = dict(command=np.zeros((4, 2)), params_sequence=[MODE] * 4, initial_input_history=HISTORY,
                     initial_y_history=HISTORY, initial_v_history=HISTORY, initial_a_history=HISTORY, initial_M=0,
                     initial_buffers_seeded=False, sample_time=0.001)
    arguments.update(changes)
    return lambda: impulse_shaper.shape_shared_axes_lifted(**arguments)


def trajectory():
    return timing.JointTrajectory(np.zeros((3, 2)), dt=0.01)


# message as documented, detail after it, the call that refuses.
DOCUMENTED = {
    # The tracker's records.
    "time_s must be one-dimensional and sample-aligned.": (
        "Expected shape (3,); got (2,).",
        lambda: _tracker_core.JointTrajectory(np.zeros(3), time_s=[0.0, 0.1])),
    "positions_rad must be one-dimensional.": (
        "Expected shape (J,); got (1, 2).",
        lambda: _tracker_core.JointSample(np.zeros((1, 2)), time_s=0.0)),
    "JointTrajectory joint count must match JointTrackerConfig.": (
        "Expected joint count 2; got 3.",
        lambda: _tracker_core.JointTracker(_tracker_core.JointTrackerConfig(2, [0], 0.01)).optimize_trajectory(
            _tracker_core.JointTrajectory(np.zeros((4, 3)), sample_time_s=0.01))),
    # The standalone shaper.
    "frf_params must have shape (m,2)": (
        "Expected shape (m, 2); got (2,).",
        lambda: impulse_shaper.ImpulseShaper(0.001).shape_sample(0.0, np.array([30.0, 0.1]))),
    "params_array must have exactly 2 columns": (
        "Expected shape (m, 2); got (2,).",
        lambda: impulse_shaper.ImpulseShaper(0.001).compute_zvd_shaper(np.array([30.0, 0.1]))),
    "params_array cannot be empty": (
        "Expected shape (m, 2) with m >= 1; got (0, 2).",
        lambda: impulse_shaper.ImpulseShaper(0.001).compute_zvd_shaper(np.zeros((0, 2)))),
    "varying_params must have length N": (
        "Expected length 3; got 2.",
        lambda: impulse_shaper.ImpulseShaper(0.001).shape_trajectory(np.zeros(3), [MODE] * 2)),
    "each params must have 2 columns": (
        "Expected shape (N, m, 2) or a list of N (m, 2) arrays for varying_params; got (6, 2).",
        lambda: impulse_shaper.ImpulseShaper(0.001).shape_trajectory(np.zeros(6), np.tile(MODE, (6, 1)))),
    "command and initial histories must be non-empty 2D arrays": (
        "Expected shape (N, A) with A >= 1 for command; got (4, 0).",
        lifted(command=np.zeros((4, 0)))),
    "params_sequence length must match command samples": (
        "Expected length 4; got 3.",
        lifted(params_sequence=[MODE] * 3)),
    "history axis counts must match command axis count": (
        "Expected shape (H, 2) for initial_v_history; got (3, 1).",
        lifted(initial_v_history=np.zeros((3, 1)))),
    "output histories must be non-empty": (
        "Expected shape (H, 2) with H >= 1 for initial_y_history; got (0, 2).",
        lifted(initial_y_history=np.zeros((0, 2)), initial_v_history=np.zeros((0, 2)),
               initial_a_history=np.zeros((0, 2)))),
    "output history lengths must match": (
        "Expected shape (3, 2) for initial_a_history; got (5, 2).",
        lifted(initial_a_history=np.zeros((5, 2)))),
    # The backend module's shaper.
    "x must be a non-empty 1D numpy array": (
        "Expected shape (N,) with N >= 1; got (2, 3).",
        lambda: runtime.ImpulseShaper(0.001).shape_trajectory(np.zeros((2, 3)), MODE)),
    "varying_params must be (m,2) or (N,m,2) ndarray": (
        "Expected shape (m, 2) or (4, m, 2); got (2,).",
        lambda: runtime.ImpulseShaper(0.001).shape_trajectory(np.zeros(4), np.array([30.0, 0.1]))),
    "varying_params list must have length 1 or N": (
        "Expected length 1 or 4; got 2.",
        lambda: runtime.ImpulseShaper(0.001).shape_trajectory(np.zeros(4), [MODE] * 2)),
    "frf_params cannot be empty": (
        "Expected shape (m, 2) with m >= 1; got (0, 2).",
        lambda: runtime.ImpulseShaper(0.001).shape_sample(0.0, np.zeros((0, 2)))),
    "axis_params length must match num_axes": (
        "Expected length 2; got 1.",
        lambda: runtime.ModalInferenceService(2, 0.5, "axis0").shared_params_for_axes([MODE])),
    # Timing and blending.
    "Joint-state limits must be one-dimensional.": (
        "Expected shape (n,) for lower; got (1, 2).",
        lambda: timing.JointStateBox([[0.0, 0.0]], [1.0, 1.0])),
    "query_time_s must be one-dimensional.": (
        "Expected shape (n,); got (1, 1).",
        lambda: timing.sample_trajectory_at_times(trajectory(), [[0.01]])),
    "positions must be two-dimensional": (
        "Expected shape (m, n); got (2,).",
        lambda: shaper._joint_path_coordinate([0.0, 1.0])),
    "raw_position must be one-dimensional": (
        "Expected shape (n,); got (1, 2).",
        lambda: shaper._blend_tail_with_held_raw_endpoint(
            [[0.5, 1.0]], shaper.ShapedTrajectory(np.zeros((2, 2)), np.zeros((2, 2)), np.zeros((2, 2)), [0.1, 0.2]),
            0.5)),
    # The session: its conversions, then its own checks.
    "command must be one-dimensional": (
        "Expected shape (n,); got (1, 6).",
        lambda: CORE.process_sample([HOME])),
    "xyz must be one-dimensional": (
        "Expected shape (n,); got (1, 3).",
        lambda: CORE.cartesian_to_polar([[1.0, 2.0, 3.0]])),
    "xyz must have shape (3,)": (
        "Expected shape (3,); got (2,).",
        lambda: CORE.cartesian_to_polar([1.0, 2.0])),
    "state.tcp_position must be one-dimensional": (
        "Expected shape (n,); got (1, 3).",
        lambda: CORE.compute_nn_inputs(State(HOME, [[0.1, 0.2, 0.3]]))),
    "window_candidates_s must be one-dimensional": (
        "Expected shape (n,); got (1, 1).",
        lambda: CORE.qualify_windowed_buffer(quintic_move(), window_candidates_s=[[0.1]])),
    "initial_joint_angles must be one-dimensional": (
        "Expected shape (n,); got (1, 6).",
        lambda: CORE.process_task_space_trajectory(np.zeros((2, 3)), [HOME])),
    "task command must be shaped (N, 3) or (N, 7)": (
        "Expected shape (N, 3) or (N, 7) with N >= 1; got (2, 5).",
        lambda: CORE.process_task_space_trajectory(np.zeros((2, 5)), HOME)),
    "position_rad must be shaped [N, num_joints]": (
        "Expected shape (N, 6) with N >= 1; got (4, 5).",
        lambda: CORE.process_trajectory(np.zeros((4, 5)))),
    "command_rad length must match num_joints": (
        "Expected shape (6,); got (5,).",
        lambda: CORE.process_sample(HOME[:5])),
    "time_s length must match command samples": (
        "Expected shape (4,); got (2,).",
        lambda: CORE.process_trajectory(np.zeros((4, 6)) + HOME, time_vector=[0.0, 0.1])),
    "command derivatives must match command shape": (
        "Expected shape (4, 6); got (3, 6).",
        lambda: CORE.process_trajectory(np.zeros((4, 6)) + HOME, command_dot=np.zeros((3, 6)))),
    "fixed_modal_params_by_axis length must match num_axes": (
        "Expected length 6; got 1.",
        lambda: CORE.process_trajectory(np.zeros((4, 6)) + HOME, fixed_modal_params_by_axis=[MODE])),
    "max_jerk_rad_s3 length must match num_joints": (
        "Expected shape (6,); got (2,).",
        lambda: CORE.process_trajectory(np.zeros((4, 6)) + HOME, residual_switch_limits=shaper.ResidualSwitchLimits(
            max_jerk_rad_s3=[1.0, 1.0]))),
}


@pytest.mark.parametrize("message", DOCUMENTED, ids=list(DOCUMENTED))
def test_a_documented_message_stands_first_and_its_detail_follows(message):
    detail, call = DOCUMENTED[message]
    with pytest.raises(ValueError) as refused:
        call()
    text = str(refused.value)
    assert text.startswith(message), text
    stop = "" if message.endswith(".") else "."
    assert text == f"{message}{stop} {detail}"
    assert "\n" not in text and len(text) < 200
