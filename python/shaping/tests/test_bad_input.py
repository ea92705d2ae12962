"""Bad input, one argument at a time: counts past the signed index range,
dense cost matrices whose shape no sparse index reaches, records whose parts
disagree, None where NumPy would read a NaN, objects of the wrong kind and a
transition margin on roads whose residual step never reads it. Each is
refused by name before anything is allocated or changed."""

import numpy as np
import pytest
import scipy.sparse

import _shaper_core
from backend_scene import HOME, State, quintic_move, session
from switch_problems import switch_arguments

runtime = _shaper_core.control.runtime
shaper = _shaper_core.control.shaper
timing = _shaper_core.util.timing
window = _shaper_core.control.window

LARGEST_INDEX = 2**63 - 1
PAST_INDEX = f"must be at most {LARGEST_INDEX}"

# Counts that a signed Eigen::Index cannot hold: converted unchecked, each
# would become negative before the allocation. Each runs in a new
# interpreter, so that a crash fails its row instead of ending the run.
HUGE_COUNT_SETUP = """
import numpy as np
import _shaper_core
shaper = _shaper_core.control.shaper
orchestrator = shaper.ResidualAlignmentOrchestrator(0.01, 2, 2, shaper.ResidualPathScope.ALL_JOINTS, False)
buffer = _shaper_core.control.window.AppendableReferenceBuffer(3)
buffer.append_reference(np.ones((5, 3)))
"""

HUGE_COUNTS = {
    "weight profile of 2**63": ("orchestrator.weight_profile(2**63, 30, 20, 1.0)", "sample_count"),
    "weight profile of uint64 max": ("orchestrator.weight_profile(np.uint64(2**64 - 1), 30, 20, 1.0)",
                                     "sample_count"),
    "window to 2**64 - 1": ("buffer.window_with_terminal_padding(1, 2**64 - 1)", "stop_index"),
    "window to 2**63 + 2": ("buffer.window_with_terminal_padding(1, 2**63 + 2)", "stop_index"),
}


@pytest.mark.parametrize("call, name", HUGE_COUNTS.values(), ids=HUGE_COUNTS.keys())
def test_counts_past_the_index_range_are_refused_by_name(child_outcome, call, name):
    assert child_outcome(HUGE_COUNT_SETUP, call) == ("ValueError", f"{name} {PAST_INDEX}", name)


class FittedAxis:
    def __init__(self, axis_index, modes):
        self.axis_index, self.modes = axis_index, modes


class FittedMode:
    def __init__(self, natural_frequency_rad_s, damping_ratio):
        self.natural_frequency_rad_s, self.damping_ratio = natural_frequency_rad_s, damping_ratio


def payload(**changes):
    return window.WindowPayload(**{"positions": np.zeros((1, 1)), "start_index": 0, "stop_index": 1,
                                   "compute_time_s": 0.0, **changes})


def switch_request(**changes):
    trajectory = timing.JointTrajectory(np.zeros((4, 1)), time=np.arange(4) * 0.01)
    arguments = dict(raw_trajectory=trajectory, shaped_trajectory=trajectory, attach_index=2, latest_start_index=1,
                     earliest_start_index=0, advance_s=0.01, shaping_weight=1.0,
                     state_limits=timing.JointStateLimits(), search_resolution_samples=1, max_qp_attempts=1,
                     tracking_weight=1.0, acceleration_weight=1.0, jerk_weight=0.01)
    return shaper.ResidualSwitchRequest(**{**arguments, **changes})


def reference_buffer():
    buffer = window.AppendableReferenceBuffer(3)
    buffer.append_reference(np.ones((5, 3)))
    return buffer


# The same refusal wherever a count, index or size enters: before it, each
# of these was accepted or answered with some other error.
COUNTS = {
    "orchestrator num_axes": (
        lambda: shaper.ResidualAlignmentOrchestrator(0.01, 2**63, 2**63, shaper.ResidualPathScope.ALL_JOINTS, False),
        "num_axes"),
    "alignment start": (lambda: shaper.find_alignment_advance([0, 1], [0, 1], [0, 1], [0, 1], 2**63),
                        "transition_start_index"),
    "reference joints": (lambda: window.AppendableReferenceBuffer(2**63), "num_joints"),
    "reference wait": (lambda: reference_buffer().wait_until_samples(2**64 - 1, 0.0), "min_samples"),
    "reference hold": (lambda: reference_buffer().extend_hold_to(2**64 - 1), "min_samples"),
    "reference window start": (lambda: reference_buffer().window_with_terminal_padding(2**63, 2**63 + 1),
                               "start_index"),
    "buffer prefill argument": (lambda: window.AsyncWindowBuffer([], prefill_windows=2**63), "prefill_windows"),
    "buffer capacity": (lambda: window.AsyncWindowBuffer([], max_buffered_windows=2**64 - 1),
                        "max_buffered_windows"),
    "buffer prefill": (lambda: window.AsyncWindowBuffer([]).prefill(2**63), "count"),
    "payload index": (lambda: payload(start_index=2**63, stop_index=2**63 + 1), "start_index"),
    "limits attempts": (lambda: shaper.ResidualSwitchLimits(max_qp_attempts=2**63), "max_qp_attempts"),
    "switch request index": (lambda: switch_request(output_stop_index=2**64 - 1), "output_stop_index"),
    "planner workers": (lambda: shaper.ResidualSwitchPlanner(0.01, 2**63), "candidate_worker_count"),
    "inference axes": (lambda: runtime.ModalInferenceService(2**63, 0.5, "per_axis"), "num_axes"),
    "fitted axis index": (
        lambda: runtime.ModalInferenceService.axis_params_from_fitted_modes([FittedAxis(2**63, [FittedMode(9, .1)])]),
        "fitted_modes[0].axis_index"),
    "weight profile samples": (lambda: runtime.WeightingService(0.01, 1.0).profile(2**63, 1.0, None, 8.0, 1.0),
                               "samples"),
    "weight transition": (lambda: runtime.ShapingWeightTransition(0.0, 1.0, 2**63), "duration_samples"),
    "modal switch axis": (lambda: shaper.solve_explicit_modal_switch_trajectory(
        **switch_arguments(modes_rad_s_by_axis={2**63: np.array([[40.0, 0.05]])})), "modes_rad_s_by_axis"),
}


@pytest.mark.parametrize("call, name", COUNTS.values(), ids=COUNTS.keys())
def test_every_count_past_the_signed_index_range_is_refused_by_name(call, name):
    with pytest.raises(ValueError) as refused:
        call()
    assert (refused.value.args, refused.value.field) == ((f"{name} {PAST_INDEX}",), name)


def test_the_largest_signed_index_itself_passes_the_count_check():
    buffer = reference_buffer()
    assert buffer.wait_until_samples(LARGEST_INDEX, 0.0) is False
    with pytest.raises(ValueError, match="^Requested window starts beyond available samples.$"):
        buffer.window_with_terminal_padding(LARGEST_INDEX - 1, LARGEST_INDEX)


# SciPy's conversion reads every element of a dense matrix (about six hours
# for 2**36 rows of a broadcast view); a shape that no 32-bit sparse index
# reaches is refused before the conversion starts.
HUGE_SHAPES = {
    "2**36 rows": lambda: np.broadcast_to(np.zeros((1, 60)), (2**36, 60)),
    "2**31 + 1 rows": lambda: np.broadcast_to(np.zeros((1, 60)), (2**31 + 1, 60)),
    "2**31 + 1 columns": lambda: np.broadcast_to(np.zeros((60, 1)), (60, 2**31 + 1)),
    "a sparse matrix": lambda: scipy.sparse.coo_matrix((2**40, 3)),
}


@pytest.mark.parametrize("value", HUGE_SHAPES.values(), ids=HUGE_SHAPES.keys())
def test_a_cost_matrix_shape_is_checked_before_any_element_is_read(monkeypatch, value):
    def converting(*arguments, **keywords):
        raise AssertionError("the elements were read")

    cost = _shaper_core.util.trajopt.TrajectoryQpPositionCost()
    huge = value()
    monkeypatch.setattr(scipy.sparse, "csc_matrix", converting)
    with pytest.raises(ValueError) as refused:
        cost.quadratic_matrix = huge
    assert (refused.value.args, refused.value.field) == (
        ("quadratic_matrix shape must fit 32-bit sparse indices",), "quadratic_matrix")
    monkeypatch.undo()
    assert cost.quadratic_matrix.shape == (0, 0)


PART_REFUSALS = {
    "time None": (dict(time=None), "time must not be None", "time"),
    "time shorter": (dict(time=np.arange(4.0)), "time must have one entry per row of positions", "time"),
    "time longer": (dict(time=np.arange(6.0)), "time must have one entry per row of positions", "time"),
    "velocities rows": (dict(velocities=np.zeros((4, 2))), "velocities must have the shape of positions",
                        "velocities"),
    "accelerations columns": (dict(accelerations=np.zeros((5, 3))), "accelerations must have the shape of positions",
                              "accelerations"),
}


@pytest.mark.parametrize("changes, message, field", PART_REFUSALS.values(), ids=PART_REFUSALS.keys())
def test_a_shaped_trajectory_of_parts_that_disagree_is_refused(changes, message, field):
    parts = {"positions": np.zeros((5, 2)), "velocities": np.zeros((5, 2)), "accelerations": np.zeros((5, 2)),
             "time": np.arange(5.0), **changes}
    with pytest.raises(ValueError) as refused:
        shaper.ShapedTrajectory(**parts)
    assert (refused.value.args, refused.value.field) == ((message,), field)


@pytest.mark.parametrize("name", ["raw", "shaped", "shaping_weight"])
def test_blend_arguments_that_are_none_are_refused_by_name(name):
    arguments = {"raw": np.zeros((3, 2)), "shaped": np.ones((3, 2)), "shaping_weight": 0.5, name: None}
    with pytest.raises(ValueError) as refused:
        shaper._blend_arrays(**arguments)
    assert (refused.value.args, refused.value.field) == ((f"{name} must not be None",), name)


@pytest.fixture(scope="module")
def core():
    return session()


class OnlyAngles:
    def __init__(self):
        self.joint_angles = HOME


# An argument of the wrong kind names itself and the attribute it lacks.
WRONG_KINDS = {
    "state an int": (lambda c: c.compute_nn_inputs(42), "state", "a robot state", "joint_angles", "int"),
    "state without a TCP": (lambda c: c.infer_fitted_modes(OnlyAngles()), "state", "a robot state", "tcp_position",
                            "OnlyAngles"),
    "state a dict": (lambda c: c.infer_fitted_modes({"joint_angles": HOME, "tcp_position": None}), "state",
                     "a robot state", "joint_angles", "dict"),
    "second of the states": (lambda c: c.build_shaper_feature_tensor([State(HOME), "state"]), "states[1]",
                             "a robot state", "joint_angles", "str"),
    "states of dicts": (lambda c: c.infer_fitted_mode_sequence([{"joint_angles": HOME}]), "states[0]",
                        "a robot state", "joint_angles", "dict"),
    "fitted axis a dict": (lambda c: runtime.ModalInferenceService.axis_params_from_fitted_modes([{}]),
                           "fitted_modes[0]", "fitted axis modes", "axis_index", "dict"),
    "fitted axis without modes": (
        lambda c: runtime.ModalInferenceService.axis_params_from_fitted_modes([FittedMode(9.0, 0.1)]),
        "fitted_modes[0]", "fitted axis modes", "axis_index", "FittedMode"),
    "fitted mode a tuple": (
        lambda c: runtime.ModalInferenceService.axis_params_from_fitted_modes([FittedAxis(0, [(9.0, 0.1)])]),
        "fitted_modes[0].modes[0]", "a fitted mode", "natural_frequency_rad_s", "tuple"),
}


@pytest.mark.parametrize("call, name, kind, attribute, given", WRONG_KINDS.values(), ids=WRONG_KINDS.keys())
def test_an_argument_of_the_wrong_kind_is_a_type_error_naming_it(core, call, name, kind, attribute, given):
    with pytest.raises(TypeError) as refused:
        call(core)
    assert refused.value.args == (f"{name} must be {kind} with the attribute '{attribute}'; got {given}",)


# Roads that never detect an alignment target still refuse a margin that no
# road could use, with the one refusal every road gives.
TASK_ROADS = {
    "plain blend": dict(residual_shaping_strategy=None),
    "weight profile": dict(vibration_shaping_weight_profile=np.ones(5)),
}
TASK_CALLS = {
    "process": lambda c, command, **arguments: c.process_task_space_trajectory(command, HOME, **arguments),
    "windowed buffer": lambda c, command, **arguments: c.create_task_space_windowed_buffer(command, HOME, **arguments),
}


@pytest.mark.parametrize("margin_s", [float("nan"), -1.0, float("inf")])
@pytest.mark.parametrize("road", TASK_ROADS.values(), ids=TASK_ROADS.keys())
@pytest.mark.parametrize("call", TASK_CALLS.values(), ids=TASK_CALLS.keys())
def test_task_space_requests_refuse_a_bad_margin_before_the_reset(call, road, margin_s):
    core = session()
    earlier = core.create_windowed_buffer(quintic_move(), window_s=0.1, residual_shaping_strategy=None)
    command = np.tile(core.compute_forward_kinematics(HOME), (5, 1))
    with pytest.raises(ValueError) as refused:
        call(core, command, residual_transition_margin_s=margin_s, reset_on_start=True, **road)
    assert refused.value.args == ("residual_transition_margin_s must be finite and nonnegative",)
    assert refused.value.field == "residual_transition_margin_s"
    assert earlier.has_next()  # the reset that would have closed it never ran
