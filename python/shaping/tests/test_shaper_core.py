"""ShaperCore on the UR5 with the example bundle: construction, the closed
session, conversions of arguments and results, and the lifecycle of the
session and of the windowed buffers it hands out."""

import gc
import re
import weakref

import numpy as np
import pytest

import _shaper_core
from backend_scene import HOME, State, configuration, derivative, quintic_move, session
from conftest import UR5_URDF

shaper = _shaper_core.control.shaper
window = _shaper_core.control.window
FIXED, ADAPTIVE = shaper.ModalInferenceStrategy.FIXED, shaper.ModalInferenceStrategy.ADAPTIVE
COMMAND = quintic_move()


@pytest.fixture
def core():
    return session()


def test_none_is_an_empty_reference_and_a_bad_configuration_is_refused_again():
    with pytest.raises(RuntimeError) as refused:
        _shaper_core.ShaperCore(None)
    assert str(refused.value) == ""
    with pytest.raises(FileNotFoundError):
        _shaper_core.ShaperCore(configuration(model_directory="no/such/bundle"))
    with pytest.raises(ValueError) as refused:
        _shaper_core.ShaperCore(configuration(num_joints=5, num_axes=5))
    assert refused.value.args == (f"num_joints does not match the URDF movable-joint count (5 against 6 in {UR5_URDF})",)


# Every member that reaches the session, with arguments that convert.
CLOSED = {
    "reset": lambda c: c.reset(),
    "set_tcp_payload_mass_kg": lambda c: c.set_tcp_payload_mass_kg(1.0),
    "shaping_diagnostics": lambda c: c.shaping_diagnostics,
    "last_residual_switch_diagnostics": lambda c: c.last_residual_switch_diagnostics,
    "last_effective_modal_params_by_axis": lambda c: c.last_effective_modal_params_by_axis,
    "last_effective_modal_params_sequence": lambda c: c.last_effective_modal_params_sequence,
    "compute_forward_kinematics": lambda c: c.compute_forward_kinematics(HOME),
    "compute_inertia": lambda c: c.compute_inertia(HOME),
    "cartesian_to_polar": lambda c: c.cartesian_to_polar([0.3, 0.1, 0.4]),
    "finite_difference_first": lambda c: c.finite_difference_first(COMMAND),
    "finite_difference_second": lambda c: c.finite_difference_second(COMMAND),
    "compute_nn_inputs": lambda c: c.compute_nn_inputs(State(HOME)),
    "build_shaper_feature_tensor": lambda c: c.build_shaper_feature_tensor([State(HOME)]),
    "infer_fitted_modes": lambda c: c.infer_fitted_modes(State(HOME)),
    "infer_fitted_mode_sequence": lambda c: c.infer_fitted_mode_sequence([State(HOME)]),
    "process_sample": lambda c: c.process_sample(HOME),
    "shape_sample": lambda c: c.shape_sample(HOME),
    "process_task_space_trajectory": lambda c: c.process_task_space_trajectory(np.zeros((5, 3)), HOME),
    "process_task_space_trajectory with ik_solver":
        lambda c: c.process_task_space_trajectory(np.zeros((5, 3)), HOME, ik_solver=lambda t, s: s),
    "create_task_space_windowed_buffer": lambda c: c.create_task_space_windowed_buffer(np.zeros((5, 3)), HOME),
    "process_trajectory": lambda c: c.process_trajectory(COMMAND),
    "qualify_windowed_buffer": lambda c: c.qualify_windowed_buffer(COMMAND, window_s=0.1),
    "select a window": lambda c: c.qualify_windowed_buffer(COMMAND, window_candidates_s=[0.1]),
    "create_windowed_buffer": lambda c: c.create_windowed_buffer(COMMAND, window_s=0.1),
    "shape_trajectory": lambda c: c.shape_trajectory(COMMAND),
}


# The members whose result classes `control.window` registers only after
# them: their signatures name those classes by hand, and must name the
# classes they really return.
LATER_REGISTERED_RESULTS = {
    "process_task_space_trajectory": lambda c, path: c.process_task_space_trajectory(path, HOME),
    "create_task_space_windowed_buffer": lambda c, path: c.create_task_space_windowed_buffer(path, HOME),
    "qualify_windowed_buffer": lambda c, path: c.qualify_windowed_buffer(COMMAND, window_s=0.1),
    "create_windowed_buffer": lambda c, path: c.create_windowed_buffer(COMMAND, window_s=0.1),
}


@pytest.mark.parametrize("name", LATER_REGISTERED_RESULTS)
def test_window_members_name_the_python_class_they_return(core, name):
    signature = getattr(_shaper_core.ShaperCore, name).__doc__.splitlines()[0]
    path = np.tile(core.compute_forward_kinematics(HOME), (5, 1))
    result = LATER_REGISTERED_RESULTS[name](core, path)
    assert re.search(r" -> (\S+)$", signature).group(1) == f"{type(result).__module__}.{type(result).__qualname__}"


@pytest.fixture(scope="module")
def closed_core():
    core = session()
    core.process_trajectory(COMMAND, residual_shaping_strategy=None)
    core.close()
    return core


@pytest.mark.parametrize("call", CLOSED.values(), ids=CLOSED.keys())
def test_a_closed_session_refuses_every_member_with_code_9(closed_core, call):
    with pytest.raises(RuntimeError) as refused:
        call(closed_core)
    assert refused.value.args == ("shaper core session is closed",)
    assert refused.value.code == 9


def test_a_closed_session_still_answers_its_three_properties(closed_core):
    assert closed_core.configuration.num_joints == 6
    assert closed_core.capabilities.native_backend_available is True
    assert closed_core.current_vibration_shaping_weight == 1.0
    assert closed_core.close() is None


def test_a_new_or_reset_session_remembers_nothing(core):
    def remembered():
        return (core.last_effective_modal_params_by_axis, core.last_effective_modal_params_sequence,
                core.last_residual_switch_diagnostics)

    assert remembered() == (None, None, None)
    core.process_trajectory(COMMAND[:20], residual_shaping_strategy=None)
    by_axis, sequence, _ = remembered()
    assert len(by_axis) == 6 and by_axis[0].shape == (1, 2) and by_axis[0].dtype == np.float64
    assert isinstance(sequence, list) and len(sequence) == 20 and all(len(sample) == 6 for sample in sequence)
    np.testing.assert_array_equal(sequence[-1][3], by_axis[3])
    core.reset()
    assert remembered() == (None, None, None)


def test_the_configuration_keeps_the_session_alive_and_shows_the_payload():
    core = session()
    alive = weakref.ref(core)
    seen = core.configuration
    capabilities = core.capabilities
    core.set_tcp_payload_mass_kg(2.0)
    assert core.configuration.tcp_payload_mass_kg == 2.0
    # A record read before the change is a copy of the record as it was.
    assert seen.tcp_payload_mass_kg == 0.0
    del core
    gc.collect()
    assert alive() is not None
    del seen
    gc.collect()
    assert alive() is not None and capabilities.native_backend_available
    del capabilities
    gc.collect()
    assert alive() is None


def test_a_payload_given_with_a_trajectory_is_applied_first(core):
    core.process_trajectory(COMMAND[:10], residual_shaping_strategy=None, tcp_payload_mass_kg=1.25)
    assert core.configuration.tcp_payload_mass_kg == 1.25
    with pytest.raises(ValueError, match="^tcp_payload_mass_kg must be finite and nonnegative$"):
        core.set_tcp_payload_mass_kg(-1.0)
    assert core.configuration.tcp_payload_mass_kg == 1.25


@pytest.mark.parametrize("strategy, expected_rows", [(None, "plain"), ("aligned_tail", "aligned")])
def test_the_residual_strategy_is_text_or_none(core, strategy, expected_rows):
    plain = session().shape_trajectory(COMMAND, residual_shaping_strategy=None)
    shaped = core.shape_trajectory(COMMAND, residual_shaping_strategy=strategy)
    assert (shaped.positions.shape == plain.positions.shape) == (expected_rows == "plain")


@pytest.mark.parametrize("strategy", ["other", "ALIGNED_TAIL", 0, b"aligned_tail"])
def test_any_other_residual_strategy_is_refused(core, strategy):
    for call in (lambda: core.shape_trajectory(COMMAND, residual_shaping_strategy=strategy),
                 lambda: core.process_trajectory(COMMAND, residual_shaping_strategy=strategy),
                 lambda: core.create_windowed_buffer(COMMAND, window_s=0.1, residual_shaping_strategy=strategy)):
        with pytest.raises(ValueError) as refused:
            call()
        assert refused.value.args == ("residual_shaping_strategy must be 'aligned_tail' or None",)
        assert refused.value.field == "residual_shaping_strategy"


def test_a_strategy_that_names_no_member_is_refused_before_the_session(core):
    for call in (lambda s: core.process_trajectory(COMMAND[:5], modal_inference_strategy=s),
                 lambda s: core.process_sample(HOME, modal_inference_strategy=s),
                 lambda s: core.shape_sample(HOME, modal_inference_strategy=s),
                 lambda s: core.shape_trajectory(COMMAND[:5], modal_inference_strategy=s),
                 lambda s: core.create_windowed_buffer(COMMAND, window_s=0.1, modal_inference_strategy=s),
                 lambda s: core.qualify_windowed_buffer(COMMAND, window_s=0.1, modal_inference_strategy=s),
                 lambda s: core.process_task_space_trajectory(np.zeros((3, 3)), HOME, modal_inference_strategy=s)):
        with pytest.raises(ValueError) as refused:
            call(shaper.ModalInferenceStrategy(7))
        assert refused.value.args == ("modal_inference_strategy must be a ModalInferenceStrategy",)
        with pytest.raises(TypeError):
            call("fixed")
    assert core.last_effective_modal_params_sequence is None


MATRIX_REFUSALS = {
    "3-D command": (dict(command=np.zeros((2, 2, 2))),
                    "command must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (2, 2, 2).",
                    "command"),
    "scalar velocity": (dict(command_dot=1.0),
                        "command_dot must be one-dimensional or two-dimensional, got 0. Expected shape (n,) or (m, n); got ().",
                        "command_dot"),
    "2-D time": (dict(time_vector=np.zeros((2, 2))), "time_vector must be one-dimensional. Expected shape (n,); got (2, 2).",
                 None),
    "2-D profile": (dict(vibration_shaping_weight_profile=[[1.0]]),
                    "vibration_shaping_weight_profile must be one-dimensional. Expected shape (n,); got (1, 1).", None),
    "3-D modes item": (dict(fixed_modal_params_by_axis=[np.zeros((1, 1, 2))]),
                       "fixed_modal_params_by_axis must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (1, 1, 2).",
                       "fixed_modal_params_by_axis"),
    "native shape": (dict(command=np.zeros((4, 5))),
                     "position_rad must be shaped [N, num_joints]. Expected shape (N, 6) with N >= 1; got (4, 5).",
                     "position_rad"),
    "native time length": (dict(time_vector=[0.0, 0.1]),
                           "time_s length must match command samples. Expected shape (4,); got (2,).", "time_s"),
    "native time": (dict(time_vector=[0.0, 0.0, 0.1, 0.2]), "time_s must be strictly increasing", "time_s"),
    "infinite time": (dict(time_vector=[0.0, 0.1, 0.2, np.inf]), "time_s must contain only finite values", "time_s"),
    "native fixed modes with adaptive": (
        dict(fixed_modal_params_by_axis=[np.array([[20.0, 0.05]])] * 6, modal_inference_strategy=ADAPTIVE),
        "fixed_modal_params_by_axis requires fixed modal inference", "fixed_modal_params_by_axis"),
}


@pytest.mark.parametrize("changes, message, field", MATRIX_REFUSALS.values(), ids=MATRIX_REFUSALS.keys())
def test_trajectory_arguments_are_refused_by_name_and_leave_the_session(core, changes, message, field):
    # The payload rides along: a refused request must not keep it either.
    arguments = {"command": COMMAND[:4], "residual_shaping_strategy": None, "tcp_payload_mass_kg": 1.5, **changes}
    with pytest.raises(ValueError) as refused:
        core.process_trajectory(**arguments)
    assert refused.value.args == (message,)
    assert refused.value.field == field
    assert core.last_effective_modal_params_sequence is None
    assert core.configuration.tcp_payload_mass_kg == 0.0


def test_fixed_modes_are_any_sequence_of_matrices(core):
    modes = [np.array([[20.0 + a, 0.06]]) for a in range(6)]
    expected = session().process_trajectory(COMMAND, residual_shaping_strategy=None, fixed_modal_params_by_axis=modes)
    for given in (tuple(modes), np.stack(modes), [m.tolist() for m in modes]):
        got = session().process_trajectory(COMMAND, residual_shaping_strategy=None, fixed_modal_params_by_axis=given)
        np.testing.assert_array_equal(got.positions, expected.positions)
    with pytest.raises(TypeError, match="^Object of type 'float' is not an instance of 'sequence'$"):
        core.process_trajectory(COMMAND, fixed_modal_params_by_axis=1.0)


def test_a_flat_list_is_a_column_and_one_sample_differences_to_zeros(core):
    column = core.finite_difference_first([1.0, 2.0, 4.0])
    assert column.shape == (3, 1)
    np.testing.assert_allclose(column.ravel(), np.gradient([1.0, 2.0, 4.0], 0.004, edge_order=1))
    np.testing.assert_array_equal(core.finite_difference_second([[1.0, 2.0]]), [[0.0, 0.0]])
    with pytest.raises(ValueError, match="^samples must contain only finite values$"):
        core.finite_difference_first([0.0, np.nan])


VECTOR_REFUSALS = {
    "forward kinematics 2-D": (lambda c: c.compute_forward_kinematics([HOME]),
                               "joint_angles must be one-dimensional. Expected shape (n,); got (1, 6)."),
    "forward kinematics length": (lambda c: c.compute_forward_kinematics(HOME[:5]),
                                  "joint_angles_rad length must match num_joints. Expected shape (6,); got (5,)."),
    "inertia non-finite": (lambda c: c.compute_inertia(np.full(6, np.inf)),
                           "joint_angles_rad must contain only finite values"),
    "polar 2-D": (lambda c: c.cartesian_to_polar([[1.0, 2.0, 3.0]]),
                  "xyz must be one-dimensional. Expected shape (n,); got (1, 3)."),
    "polar length": (lambda c: c.cartesian_to_polar([1.0, 2.0]), "xyz must have shape (3,). Expected shape (3,); got (2,)."),
    "state joints": (lambda c: c.compute_nn_inputs(State(0.0)), "state.joint_angles must be one-dimensional. Expected shape (n,); got ()."),
    "state tcp": (lambda c: c.infer_fitted_modes(State(HOME, [[0.0, 0.0, 0.0]])),
                  "state.tcp_position must be one-dimensional. Expected shape (n,); got (1, 3)."),
    "train angles": (lambda c: c.compute_nn_inputs(State(HOME), [[0.0]]),
                     "train_base_angles_rad must be one-dimensional. Expected shape (n,); got (1, 1)."),
    "sample command": (lambda c: c.process_sample([HOME]),
                       "command must be one-dimensional. Expected shape (n,); got (1, 6)."),
    "sample length": (lambda c: c.process_sample(HOME[:5]),
                      "command_rad length must match num_joints. Expected shape (6,); got (5,)."),
    "sample velocity": (lambda c: c.shape_sample(HOME, command_dot=0.0),
                        "command_dot must be one-dimensional. Expected shape (n,); got ()."),
    "sample transition": (lambda c: c.process_sample(HOME, max_transition_s=-1.0),
                          "max_transition_s must be finite and nonnegative"),
}


@pytest.mark.parametrize("call, message", VECTOR_REFUSALS.values(), ids=VECTOR_REFUSALS.keys())
def test_vector_arguments_are_refused_with_their_message(core, call, message):
    with pytest.raises(ValueError) as refused:
        call(core)
    assert refused.value.args == (message,)


def test_states_need_their_attributes_and_a_length(core):
    with pytest.raises(TypeError, match="^state must be a robot state with the attribute 'joint_angles'; got object$"):
        core.infer_fitted_modes(object())
    with pytest.raises(TypeError):
        core.infer_fitted_mode_sequence(iter([State(HOME)]))


def test_features_and_modes_of_states(core):
    states = [State(HOME), State(HOME + 0.1), State(HOME, core.compute_forward_kinematics(HOME))]
    tensor = core.build_shaper_feature_tensor(states)
    assert tensor.dtype == np.float32 and tensor.shape[:2] == (3, 6)
    np.testing.assert_array_equal(tensor[0], tensor[2])
    empty = core.build_shaper_feature_tensor([])
    assert empty.dtype == np.float32 and empty.shape == (0, 0, 0)
    sequence = core.infer_fitted_mode_sequence(states)
    assert sequence[1] == core.infer_fitted_modes(states[1])
    axis, modes = sequence[0][2]
    assert axis == 2 and all(isinstance(value, float) for pair in modes for value in pair)
    elevation, radius, inertia = core.compute_nn_inputs(State(HOME))
    assert isinstance(elevation, float) and isinstance(radius, float)
    np.testing.assert_array_equal(inertia, core.compute_inertia(HOME))


def test_the_sample_members_differ_by_the_weight_transition():
    def first_samples(call):
        fresh = session()
        fresh.process_sample(HOME, vibration_shaping_weight=0.0, vibration_weight_transition_s=0.0)
        return [call(fresh, row)[0] for row in COMMAND[:30]]

    shaped = first_samples(lambda c, row: c.shape_sample(row))
    processed = first_samples(lambda c, row: c.process_sample(row))
    ramp_0_1 = first_samples(lambda c, row: c.process_sample(row, vibration_weight_transition_s=0.1))
    ramp_0_2 = first_samples(lambda c, row: c.process_sample(row, vibration_weight_transition_s=0.2))
    np.testing.assert_array_equal(shaped, ramp_0_1)
    assert not np.array_equal(shaped, processed) and not np.array_equal(ramp_0_1, ramp_0_2)


def handle_is_closed(handle):
    return not handle.has_next() and handle.pop_window() is None and handle.fill_available() == 0


CLOSERS = {
    "reset": lambda c: c.reset(),
    "close": lambda c: c.close(),
    "payload": lambda c: c.set_tcp_payload_mass_kg(0.5),
    "resetting request": lambda c: c.process_trajectory(COMMAND[::-1], residual_shaping_strategy=None),
    "payload with a request": lambda c: c.process_trajectory(COMMAND[:3], reset_on_discontinuity=False,
                                                             residual_shaping_strategy=None, tcp_payload_mass_kg=0.0),
    "task-space reset": lambda c: c.process_task_space_trajectory(
        np.tile(c.compute_forward_kinematics(HOME), (5, 1)), HOME, residual_shaping_strategy=None),
}


@pytest.mark.parametrize("close", CLOSERS.values(), ids=CLOSERS.keys())
def test_the_parent_closes_its_handles(core, close):
    core.process_trajectory(COMMAND[:3], residual_shaping_strategy=None)
    joint = core.create_windowed_buffer(COMMAND, window_s=0.1, residual_shaping_strategy=None)
    target = np.tile(core.compute_forward_kinematics(HOME), (40, 1))
    task = core.create_task_space_windowed_buffer(target, HOME, window_s=0.05, residual_shaping_strategy=None)
    assert type(joint) is window.TrajectoryWindowHandle and type(task) is window.TaskSpaceWindowHandle
    assert joint.has_next() and task.has_next()
    close(core)
    assert handle_is_closed(joint) and handle_is_closed(task)


def test_a_handle_outlives_its_parent():
    # Both roads get the same derivatives: windows would derive theirs by
    # first differences, whole trajectories by centred ones.
    given = dict(command_dot=derivative(COMMAND), command_ddot=derivative(derivative(COMMAND)),
                 residual_shaping_strategy=None, finalize_tail=False)
    parent = session()
    handle = parent.create_windowed_buffer(COMMAND, window_s=0.1, **given)
    expected = session().process_trajectory(COMMAND, **given).positions
    del parent
    gc.collect()
    handle.fill_available()
    rows = []
    while (shaped := handle.pop_window()) is not None:
        rows.append(shaped.positions)
    np.testing.assert_array_equal(np.vstack(rows), expected)


def test_window_arguments_are_checked_in_order(core):
    with pytest.raises(TypeError):
        core.create_windowed_buffer(COMMAND)
    with pytest.raises(TypeError):
        core.create_windowed_buffer(COMMAND, window_s=0.1, prefill_windows=-1)
    with pytest.raises(TypeError):
        core.create_windowed_buffer(COMMAND, window_s=0.1, residual_switch_limits=object())
    with pytest.raises(ValueError, match=r"^window_s must be finite and positive\.$"):
        core.create_windowed_buffer(COMMAND, window_s=0.0)
    with pytest.raises(ValueError) as refused:
        core.qualify_windowed_buffer(COMMAND)
    assert refused.value.args == ("window_candidates_s must be provided when window_s is None",)
    assert refused.value.field == "window_candidates_s"
    with pytest.raises(ValueError, match=r"^command must be one-dimensional or two-dimensional, got 3\. Expected shape \(n,\) or \(m, n\); got \(1, 1, 1\)\.$"):
        core.qualify_windowed_buffer(np.zeros((1, 1, 1)))
    with pytest.raises(ValueError, match=r"^window_candidates_s must be one-dimensional\. Expected shape \(n,\); got \(1, 1\)\.$"):
        core.qualify_windowed_buffer(COMMAND, window_candidates_s=[[0.1]])
    with pytest.raises(ValueError, match=r"^window_candidates_s must contain at least one value\.$"):
        core.qualify_windowed_buffer(COMMAND, window_candidates_s=[])
    with pytest.raises(ValueError, match=r"^window_s must be finite and positive\.$"):
        core.qualify_windowed_buffer(COMMAND, window_s=0.0)
    with pytest.raises(RuntimeError):
        core.qualify_windowed_buffer(COMMAND, window_s="long")
    assert core.qualify_windowed_buffer(COMMAND, window_s=0.5, window_candidates_s="ignored").window_s == 0.5
    with pytest.raises(ValueError, match=r"^window candidate durations must be finite and positive\.$"):
        core.qualify_windowed_buffer(COMMAND, window_candidates_s=[0.1, -1.0], window_compute_fraction_limit=1e-12)
    with pytest.raises(RuntimeError, match=r"^No window candidate passed real-time qualification\.$"):
        core.qualify_windowed_buffer(COMMAND, window_candidates_s=[0.1], window_compute_fraction_limit=1e-12)


def test_task_space_arguments_are_checked_in_order(core):
    with pytest.raises(ValueError, match=r"^command must be one-dimensional or two-dimensional, got 3\. Expected shape \(n,\) or \(m, n\); got \(2, 3, 1\)\.$"):
        core.process_task_space_trajectory(np.zeros((2, 3, 1)), HOME, ik_solver=42)
    with pytest.raises(ValueError, match=r"^initial_joint_angles must be one-dimensional\. Expected shape \(n,\); got \(1, 6\)\.$"):
        core.process_task_space_trajectory(np.zeros((2, 3)), [HOME], ik_solver=42)
    # The task command's own shape is the session's to check.
    with pytest.raises(ValueError) as refused:
        core.process_task_space_trajectory(np.zeros((2, 5)), HOME, ik_solver=42)
    assert refused.value.args == ("ik_solver must be callable or None",) and refused.value.field == "ik_solver"
    with pytest.raises(ValueError, match=r"^task command must be shaped \(N, 3\) or \(N, 7\)\. Expected shape \(N, 3\) or \(N, 7\) with N >= 1; got \(2, 5\)\.$"):
        core.process_task_space_trajectory(np.zeros((2, 5)), HOME)
    with pytest.raises(ValueError, match=r"^initial_joint_angles_rad length must match num_joints\. Expected shape \(6,\); got \(5,\)\.$"):
        core.process_task_space_trajectory(np.zeros((2, 3)), HOME[:5])
    with pytest.raises(ValueError, match=r"^window_s must be finite and non-negative\.$"):
        core.create_task_space_windowed_buffer(np.zeros((4, 3)), HOME, window_s=-1.0)
    target = np.tile(core.compute_forward_kinematics(HOME), (40, 1))
    handle = core.create_task_space_windowed_buffer(target, HOME, residual_shaping_strategy=None)
    assert handle.has_next() and handle.pop_window() is not None
