"""`control.shaper`'s discrete modal cascades, checked against the poles of
the continuous modes and against SciPy's zero-order-hold discretisation and
simulation, and the explicit modal switch solves: argument conversion, result
records and the native-rate constraint check recomputed in NumPy."""

import gc

import numpy as np
import pytest
from scipy import signal

import _shaper_core
from hammer import digest
from switch_problems import DT, WINDOW, held_history, quintic_window, switch_arguments

shaper = _shaper_core.control.shaper
timing = _shaper_core.util.timing

ONE_MODE = np.array([[40.0, 0.05]])
TWO_MODES = np.array([[25.0, 0.1], [70.0, 0.08]])


def continuous_mode(wn, zeta):
    """(2ζωn·s + ωn²) / (s² + 2ζωn·s + ωn²) with state (p, v)."""
    return np.array([[0.0, 1.0], [-wn * wn, -2 * zeta * wn]]), np.array([[0.0], [wn * wn]]), \
        np.array([[1.0, 2 * zeta / wn]]), np.zeros((1, 1))


def zoh_response(modes, period_s, command):
    """Each stage discretised by SciPy (zero-order hold) and simulated by
    dlsim from rest; the output after sample k is dlsim's output at k + 1,
    and a second stage takes the first stage's output of the same step."""
    response = np.asarray(command, float)
    for wn, zeta in modes:
        a, b, c, d, _ = signal.cont2discrete(continuous_mode(wn, zeta), period_s, method="zoh")
        _, y, _ = signal.dlsim((a, b, c, d, period_s), np.r_[response, 0.0])
        response = y[1:, 0]
    return response


@pytest.mark.parametrize("modes, period_s", [(ONE_MODE, 0.004), (ONE_MODE, 0.02), (TWO_MODES, 0.005),
                                             (np.array([[300.0, 0.7]]), 0.001)])
def test_the_cascade_discretises_the_modes_exactly(modes, period_s):
    cascade = shaper.build_discrete_modal_cascade(modes, period_s)
    assert cascade.sample_period_s == period_s and np.array_equal(cascade.modes_rad_s, modes)
    poles = np.concatenate([[-z * w + 1j * w * np.sqrt(1 - z * z), -z * w - 1j * w * np.sqrt(1 - z * z)]
                            for w, z in modes])
    eigenvalues = np.linalg.eigvals(cascade.a_matrix)
    np.testing.assert_allclose(np.sort_complex(eigenvalues), np.sort_complex(np.exp(poles * period_s)), atol=1e-12)
    a, b, c, d = cascade.a_matrix, cascade.b_matrix, cascade.c_matrix, cascade.d_matrix
    assert d.shape == (1, 1) and d[0, 0] == 0.0
    dc_gain = (c @ np.linalg.solve(np.eye(len(a)) - a, b))[0, 0]
    assert dc_gain == pytest.approx(1.0, abs=1e-10)

    command = np.r_[np.zeros(5), np.linspace(0.0, 1.0, 40), np.ones(4000)]
    response = shaper.predict_modal_cascade_response(cascade, command, np.zeros(len(a)))
    np.testing.assert_allclose(response, zoh_response(modes, period_s, command), atol=1e-12)
    assert response[-1] == pytest.approx(1.0, abs=1e-3)


def test_cascade_states():
    cascade = shaper.build_discrete_modal_cascade(TWO_MODES, 0.005)
    a, b = cascade.a_matrix, cascade.b_matrix[:, 0]
    rest = shaper.steady_state_modal_cascade_state(cascade, 0.3)
    np.testing.assert_allclose(rest, np.linalg.solve(np.eye(4) - a, b * 0.3), atol=1e-13)
    history = np.array([0.3, 0.3, 0.35, 0.5, 0.8])
    state = rest.copy()
    for command in history:
        state = a @ state + b * command
    np.testing.assert_allclose(shaper.modal_cascade_state_from_command_history(cascade, history), state, atol=1e-13)
    # Starting from that state, the response continues the history's.
    whole = shaper.predict_modal_cascade_response(cascade, np.r_[history, 0.8, 0.8], rest)
    tail = shaper.predict_modal_cascade_response(cascade, [0.8, 0.8], state)
    np.testing.assert_allclose(tail, whole[-2:], atol=1e-13)
    result = shaper.steady_state_modal_cascade_state(cascade, 1.0)
    assert result.flags.writeable


@pytest.mark.parametrize("call, message", [
    (lambda c: shaper.build_discrete_modal_cascade(np.ones((3, 2)), 0.01), "modes_rad_s must contain one or two"),
    (lambda c: shaper.build_discrete_modal_cascade(np.array([[10.0, 1.2]]), 0.01), "damping ratios must be between"),
    (lambda c: shaper.build_discrete_modal_cascade(ONE_MODE, 0.0), "sample_period_s must be finite and positive"),
    (lambda c: shaper.predict_modal_cascade_response(c, [1.0], np.zeros(3)),
     "initial_state has the wrong shape or contains non-finite values"),
    (lambda c: shaper.predict_modal_cascade_response(c, [], np.zeros(2)), "command_rad must be a nonempty finite"),
    (lambda c: shaper.steady_state_modal_cascade_state(c, float("nan")), "command_rad must be finite"),
    (lambda c: shaper.modal_cascade_state_from_command_history(c, []), "command_history_rad must be a nonempty"),
])
def test_cascade_refusals(call, message):
    cascade = shaper.build_discrete_modal_cascade(ONE_MODE, 0.004)
    with pytest.raises(ValueError, match=message):
        call(cascade)


def test_cascade_matrices_are_read_only_views_that_keep_the_cascade_alive():
    cascade = shaper.build_discrete_modal_cascade(TWO_MODES, 0.005)
    expected = cascade.a_matrix.copy()
    views = [cascade.a_matrix, cascade.a_matrix]
    assert np.shares_memory(views[0], views[1])
    with pytest.raises(ValueError):
        views[0][0, 0] = 1.0
    b = cascade.b_matrix
    del cascade, views[1]
    gc.collect()
    assert np.array_equal(views[0], expected) and b.shape == (4, 1)


# --- Explicit modal switch ---------------------------------------------------------------------------


def test_a_solve_matches_its_own_cascade_prediction():
    arguments = switch_arguments(modes_rad_s_by_axis={1: TWO_MODES, 0: ONE_MODE})
    result = shaper.solve_explicit_modal_switch_trajectory(**arguments)
    assert result.report.status in ("Solved", "AlmostSolved")
    assert list(result.modal_states_by_axis) == [0, 1] and list(result.modal_response_by_axis_rad) == [0, 1]
    for axis, modes in [(0, ONE_MODE), (1, TWO_MODES)]:
        cascade = shaper.build_discrete_modal_cascade(modes, DT)
        history = held_history().positions[:, axis]
        window = result.trajectory.positions[:, axis]
        horizon = len(result.modal_response_by_axis_rad[axis]) - WINDOW
        commands = np.r_[window, np.full(horizon, window[-1])]
        start = shaper.modal_cascade_state_from_command_history(cascade, history)
        predicted = shaper.predict_modal_cascade_response(cascade, commands, start)
        np.testing.assert_allclose(result.modal_response_by_axis_rad[axis], predicted, atol=1e-6)
        residual = result.terminal_residual_by_axis_rad[axis]
        np.testing.assert_allclose(residual, predicted[-horizon:] - window[-1], atol=1e-6)
        assert result.terminal_peak_residual_by_axis_rad[axis] == pytest.approx(np.max(np.abs(residual)), abs=1e-12)
        assert result.modal_states_by_axis[axis].shape == (WINDOW + horizon, 2 * len(modes))
    assert result.max_terminal_residual_rad == max(result.terminal_peak_residual_by_axis_rad.values())


def test_result_arrays():
    result = shaper.solve_explicit_modal_switch_trajectory(**switch_arguments())
    states = result.modal_states_by_axis[0]
    assert not states.flags.writeable
    first, second = result.modal_response_by_axis_rad, result.modal_response_by_axis_rad
    assert first is not second and first[0] is not second[0] and first[0].flags.writeable
    first[0][:] = 7.0
    assert not np.any(result.modal_response_by_axis_rad[0] == 7.0)
    with pytest.raises(AttributeError):
        result.max_terminal_residual_rad = 0.0


def test_nested_records_keep_their_owner_alive():
    report = shaper.solve_resampled_explicit_modal_switch_trajectory(**switch_arguments()).coarse_result.report
    trajectory = shaper.solve_explicit_modal_switch_trajectory(**switch_arguments()).trajectory
    gc.collect()
    assert report.status in ("Solved", "AlmostSolved") and report.variable_count > 0
    assert trajectory.N == WINDOW and trajectory.positions.shape == (WINDOW, 2)


def solve_digest(**changes):
    result = shaper.solve_explicit_modal_switch_trajectory(**switch_arguments(**changes))
    return digest([result.trajectory.positions, *result.modal_response_by_axis_rad.values()])


def three_axis(**changes):
    three = {0: ONE_MODE, 1: np.array([[30.0, 0.06]]), 2: np.array([[55.0, 0.04]])}
    window = quintic_window(start=(0.0, 0.2, -0.1), end=(0.5, -0.3, 0.2))
    history = held_history(value=(0.0, 0.2, -0.1))
    return dict(native_reference=window, command_history=history, modes_rad_s_by_axis=three, **changes)


def test_the_residual_bound_is_a_scalar_for_every_axis_or_one_value_per_axis():
    assert solve_digest(**three_axis(max_terminal_residual_rad=0.02)) == solve_digest(
        **three_axis(max_terminal_residual_rad=[0.02, 0.02, 0.02]))
    bounds = np.array([0.03, 0.01, 0.002])
    reversed_view = bounds[::-1].copy()[::-1]  # negative strides, same order as `bounds`
    assert solve_digest(**three_axis(max_terminal_residual_rad=reversed_view)) == solve_digest(
        **three_axis(max_terminal_residual_rad=list(bounds)))
    strided = np.array([0.03, 9.0, 0.01, 9.0, 0.002, 9.0])[::2]
    assert solve_digest(**three_axis(max_terminal_residual_rad=strided)) == solve_digest(
        **three_axis(max_terminal_residual_rad=list(bounds)))
    bounded = shaper.solve_explicit_modal_switch_trajectory(
        **switch_arguments(**three_axis(max_terminal_residual_rad=bounds)))
    for axis, bound in enumerate(bounds):
        assert bounded.terminal_peak_residual_by_axis_rad[axis] <= bound + 1e-6
    with pytest.raises(ValueError, match="^max_terminal_residual_rad must contain one value per modeled axis$"):
        shaper.solve_explicit_modal_switch_trajectory(**switch_arguments(**three_axis(max_terminal_residual_rad=[0.02])))
    with pytest.raises(ValueError, match="^max_terminal_residual_rad must be a scalar or contain one value per"):
        shaper.solve_explicit_modal_switch_trajectory(**switch_arguments(max_terminal_residual_rad=np.ones((2, 2))))
    with pytest.raises(ValueError, match="finite nonnegative"):
        shaper.solve_explicit_modal_switch_trajectory(**switch_arguments(max_terminal_residual_rad=-1.0))
    with pytest.raises(ValueError, match="could not convert"):
        shaper.solve_explicit_modal_switch_trajectory(**switch_arguments(max_terminal_residual_rad="tight"))


def test_defaults_of_the_solves():
    arguments = switch_arguments()
    for name in ["acceleration_weight", "jerk_weight", "tracking_weight"]:
        del arguments[name]
    explicit = shaper.solve_explicit_modal_switch_trajectory(**arguments)
    spelled_out = shaper.solve_explicit_modal_switch_trajectory(**arguments, acceleration_weight=1.0,
                                                                jerk_weight=0.01, tracking_weight=0.0,
                                                                max_terminal_residual_rad=None)
    assert np.array_equal(explicit.trajectory.positions, spelled_out.trajectory.positions)
    resampled = shaper.solve_resampled_explicit_modal_switch_trajectory(**arguments)
    assert resampled.requested_optimization_frequency_hz == 250.0


@pytest.mark.parametrize("change, error", [
    ({"limits": None}, TypeError),
    ({"modes_rad_s_by_axis": {-1: ONE_MODE}}, TypeError),
    ({"modes_rad_s_by_axis": {0: "modes"}}, TypeError),
    ({"native_reference": None}, TypeError),
    ({"modes_rad_s_by_axis": {}}, ValueError),
    ({"modes_rad_s_by_axis": {5: ONE_MODE}}, ValueError),
    ({"terminal_horizon_s": -1.0}, ValueError),
    ({"command_history": timing.JointTrajectory(np.zeros((4, 2)), time=1.0 - DT - 2 * DT * np.arange(3, -1, -1))},
     ValueError),
])
def test_argument_refusals(change, error):
    with pytest.raises(error):
        shaper.solve_explicit_modal_switch_trajectory(**switch_arguments(**change))


def test_a_fixed_tail_is_copied_and_used():
    last = quintic_window().positions[-1]
    tail = timing.JointTrajectory(last + np.outer(np.linspace(0.0, 1.0, 8), [0.02, -0.01]),
                                  time=1.0 + WINDOW * DT + np.arange(8) * DT)
    with_tail = shaper.solve_explicit_modal_switch_trajectory(**switch_arguments(fixed_tail=tail))
    without = shaper.solve_explicit_modal_switch_trajectory(**switch_arguments())
    assert len(with_tail.modal_response_by_axis_rad[0]) == len(without.modal_response_by_axis_rad[0]) + 8


def box_violation(values, box):
    return max(0.0, float(np.max(values - box.upper)), float(np.max(box.lower - values)))


# (optimisation frequency, velocity limit, acceleration limit, jerk limit): a
# velocity limit of 3.5 rad/s binds (the reference peaks at 4.8); coarse
# grids of 100 and 60 Hz overshoot it slightly between their samples.
NATIVE_CHECKS = [(250.0, 3.5, None, 8000.0), (100.0, 3.5, 120.0, None), (60.0, 3.5, None, None),
                 (40.0, 3.5, 200.0, None), (60.0, 4.2, 120.0, None)]


@pytest.mark.parametrize("frequency_hz, velocity, acceleration, jerk", NATIVE_CHECKS)
def test_native_constraints_satisfied_agrees_with_violations_recomputed_at_the_native_rate(frequency_hz, velocity,
                                                                                         acceleration, jerk):
    boxes = {name: timing.JointStateBox([-limit] * 2, [limit] * 2)
             for name, limit in [("qd", velocity), ("qdd", acceleration), ("qddd", jerk)] if limit is not None}
    result = shaper.solve_resampled_explicit_modal_switch_trajectory(
        **switch_arguments(limits=timing.JointStateLimits(**boxes), optimization_frequency_hz=frequency_hz))
    trajectory = result.trajectory
    np.testing.assert_allclose(trajectory.time, quintic_window().time, atol=1e-12)
    recomputed = {"qd": box_violation(trajectory.velocities, boxes["qd"])}
    assert result.max_velocity_limit_violation_rad_per_s == pytest.approx(recomputed["qd"], rel=1e-6, abs=1e-12)
    for name, field, values in [("qdd", "max_acceleration_limit_violation_rad_per_s2", trajectory.accelerations),
                                ("qddd", "max_jerk_limit_violation_rad_per_s3", trajectory.jerks)]:
        recomputed[name] = box_violation(values, boxes[name]) if name in boxes else 0.0
        assert getattr(result, field) == pytest.approx(recomputed[name], rel=1e-6, abs=1e-9)
    assert result.max_position_limit_violation_rad == 0.0
    margins = result.continuous_jerk_limit_margin_rad_per_s3
    worst_margin = -min(margins) if margins and min(margins) < 0 else 0.0
    worst = max(*recomputed.values(), result.max_terminal_residual_bound_violation_rad, worst_margin)
    assert result.native_constraints_satisfied == (worst <= 1e-7)
