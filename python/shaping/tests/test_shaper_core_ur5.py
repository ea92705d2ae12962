"""ShaperCore end to end on the UR5 with the example bundle: the bindings
give exactly what the native session gives, shaping leaves far less
residual vibration than the raw command (simulated by SciPy), the aligned
tail keeps every limit (recomputed by NumPy), window streams concatenate to
the whole trajectory, and qualification reports what its windows show."""

import math

import numpy as np
import pytest
from scipy import signal

import _shaper_core
import _shaper_core_testing as testing
from backend_scene import DT, UR5_ARGUMENTS, derivative, per_axis_configuration, quintic_move, session

shaper = _shaper_core.control.shaper
FIXED, ADAPTIVE = shaper.ModalInferenceStrategy.FIXED, shaper.ModalInferenceStrategy.ADAPTIVE
RAW = quintic_move()
PER_AXIS = dict(UR5_ARGUMENTS, shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False)
SETTLE_S = 0.6


def native_spec(arguments):
    return {key: arguments[key] for key in ("sample_time_s", "model_directory", "urdf_filepath", "num_axes",
                                            "num_joints", "shared_impulse_policy",
                                            "shared_impulse_shapes_all_joints")}


CASES = {
    "fixed": (UR5_ARGUMENTS, dict(adaptive=False)),
    "fixed given modes": (UR5_ARGUMENTS, dict(adaptive=False, fixed_modes=[np.array([[17.0 + a, 0.06], [60.0, 0.1]])
                                                                           for a in range(6)])),
    "adaptive": (UR5_ARGUMENTS, dict(adaptive=True)),
    "adaptive per axis": (PER_AXIS, dict(adaptive=True)),
    "adaptive per axis, aligned tail, weight 0.8": (PER_AXIS, dict(adaptive=True, aligned_tail=True, weight=0.8)),
}


@pytest.mark.parametrize("arguments, request_", CASES.values(), ids=CASES.keys())
def test_process_trajectory_is_bit_identical_to_the_native_session(arguments, request_):
    expected = testing.native_process_trajectory(native_spec(arguments), RAW, **request_)
    core = _shaper_core.ShaperCore(_shaper_core.BackendConfiguration(**arguments))
    shaped = core.process_trajectory(
        RAW.tolist(), residual_shaping_strategy="aligned_tail" if request_.get("aligned_tail") else None,
        vibration_shaping_weight=request_.get("weight", 1.0),
        fixed_modal_params_by_axis=request_.get("fixed_modes"),
        modal_inference_strategy=ADAPTIVE if request_["adaptive"] else FIXED)
    for got, want in zip((shaped.positions, shaped.velocities, shaped.accelerations, shaped.time), expected):
        assert got.tobytes() == np.ascontiguousarray(want).tobytes()


@pytest.mark.parametrize("adaptive", [False, True])
@pytest.mark.parametrize("transition_s", [None, 0.1])
def test_process_sample_is_bit_identical_to_the_native_session(adaptive, transition_s):
    expected = testing.native_process_samples(native_spec(PER_AXIS), RAW[:120], adaptive, transition_s)
    core = _shaper_core.ShaperCore(per_axis_configuration())
    rows = [core.process_sample(row, vibration_weight_transition_s=transition_s,
                                modal_inference_strategy=ADAPTIVE if adaptive else FIXED) for row in RAW[:120]]
    for part, want in enumerate(expected):
        assert np.array([row[part] for row in rows]).tobytes() == np.ascontiguousarray(want).tobytes()


def residual_amplitudes(command, modes_by_axis, samples):
    """Per joint, the largest free oscillation left in the last 0.3 s of
    `samples` by each of the joint's modes (wn in rad/s, damping ratio)
    driven by `command` (held once it ends), through scipy.signal.lsim."""
    held = np.vstack([command, np.repeat(command[-1:], samples - len(command), axis=0)])
    t = np.arange(samples) * DT
    amplitudes = []
    for joint, modes in enumerate(modes_by_axis):
        rise = held[:, joint] - held[0, joint]
        worst = 0.0
        for wn, zeta in modes:
            _, response, _ = signal.lsim(signal.lti([wn * wn], [1.0, 2.0 * zeta * wn, wn * wn]), rise, t)
            worst = max(worst, np.abs(response[-int(0.3 / DT):] - rise[-1]).max())
        amplitudes.append(worst)
    return np.array(amplitudes)


@pytest.mark.parametrize("configure, strategy, factor", [
    (lambda: session(), FIXED, 100.0),
    (lambda: session(), ADAPTIVE, 100.0),
    # Modes that change with every pose, simulated here at the goal's.
    (lambda: _shaper_core.ShaperCore(per_axis_configuration()), ADAPTIVE, 5.0),
], ids=["fixed", "adaptive shared", "adaptive per axis"])
def test_shaping_leaves_far_less_residual_vibration_than_the_raw_command(configure, strategy, factor):
    core = configure()
    shaped = core.process_trajectory(RAW, residual_shaping_strategy=None, modal_inference_strategy=strategy).positions
    modes = core.last_effective_modal_params_by_axis
    samples = len(shaped) + int(SETTLE_S / DT)
    raw, after = residual_amplitudes(RAW, modes, samples), residual_amplitudes(shaped, modes, samples)
    assert np.all(raw > 5e-5)
    assert np.all(after * factor < raw), (raw, after)


def limits_above_the_raw_command(modal_config=None, **settings):
    velocity = np.diff(RAW, axis=0) / DT
    acceleration = np.diff(velocity, axis=0) / DT
    jerk = np.diff(acceleration, axis=0) / DT
    return shaper.ResidualSwitchLimits(
        max_velocity_rad_s=1.2 * np.abs(velocity).max(axis=0), max_acceleration_rad_s2=1.2 * np.abs(acceleration).max(0),
        max_jerk_rad_s3=1.2 * np.abs(jerk).max(axis=0), search_resolution_s=0.02, max_qp_attempts=12,
        search_policy=shaper.ResidualSwitchSearchPolicy.SHORTEST_FEASIBLE, modal_config=modal_config, **settings)


@pytest.mark.parametrize("modal_config", [None, shaper.ResidualSwitchModalConfig(1e5, 0.5, 1.0 / DT)],
                         ids=["command space", "modal aware"])
def test_the_aligned_tail_keeps_every_limit_at_the_native_rate(modal_config):
    # The segment's limits and its gain over the raw command: judged against
    # plain shaping a command-space segment is declined, so the comparison
    # is off for it.
    limits = limits_above_the_raw_command(
        modal_config, max_residual_ratio_to_plain_shaping=2.0 if modal_config else np.inf)
    core = session()
    aligned = core.process_trajectory(RAW, residual_switch_limits=limits, residual_transition_margin_s=0.1).positions
    diagnostics = core.last_residual_switch_diagnostics
    assert diagnostics.selected_candidate is not None, diagnostics.fallback_detail
    plain = session().process_trajectory(RAW, residual_shaping_strategy=None).positions
    assert len(aligned) < len(plain)
    np.testing.assert_allclose(aligned[-1], RAW[-1], rtol=0.0, atol=1e-12)
    velocity = np.diff(aligned, axis=0) / DT
    acceleration = np.diff(velocity, axis=0) / DT
    jerk = np.diff(acceleration, axis=0) / DT
    for values, bound in ((velocity, limits.max_velocity_rad_s), (acceleration, limits.max_acceleration_rad_s2),
                          (jerk, limits.max_jerk_rad_s3)):
        assert np.all(np.abs(values) <= bound * (1.0 + 1e-6))
    modes = core.last_effective_modal_params_by_axis
    samples = len(plain) + int(SETTLE_S / DT)
    assert np.all(residual_amplitudes(aligned, modes, samples) * 5.0 < residual_amplitudes(RAW, modes, samples))


# Limit vectors the record keeps unchecked reach the session's own check:
# refused by name before any planning, on both ways in, and the session
# shapes the next move as a fresh one would.
@pytest.mark.parametrize("changes, message", [
    (dict(max_velocity_rad_s=[1.0, math.nan, 1.0, 1.0, 1.0, 1.0]), "max_velocity_rad_s must be finite and nonnegative"),
    (dict(max_acceleration_rad_s2=[-1.0] + [10.0] * 5), "max_acceleration_rad_s2 must be finite and nonnegative"),
    (dict(max_jerk_rad_s3=[100.0] * 5), "max_jerk_rad_s3 length must match num_joints. Expected shape (6,); got (5,)."),
], ids=["NaN velocity", "negative acceleration", "jerk of five joints"])
@pytest.mark.parametrize("way_in", ["process_trajectory", "create_windowed_buffer"])
def test_bad_limit_vectors_are_refused_before_any_planning(changes, message, way_in):
    good = limits_above_the_raw_command()
    limits = shaper.ResidualSwitchLimits(**{**{name: getattr(good, name) for name in (
        "max_velocity_rad_s", "max_acceleration_rad_s2", "max_jerk_rad_s3")}, **changes})
    core = session()
    extra = dict(window_s=0.1) if way_in == "create_windowed_buffer" else {}
    with pytest.raises(ValueError) as caught:
        getattr(core, way_in)(RAW, residual_switch_limits=limits, residual_transition_margin_s=0.1, **extra)
    assert caught.value.args == (message,) and caught.value.field == message.split()[0]
    after = core.process_trajectory(RAW, residual_shaping_strategy=None).positions
    assert after.tobytes() == session().process_trajectory(RAW, residual_shaping_strategy=None).positions.tobytes()


def drain(handle):
    windows = []
    handle.fill_available()
    while (window := handle.pop_window()) is not None:
        windows.append(window)
    return windows


@pytest.mark.parametrize("strategy", [FIXED, ADAPTIVE], ids=["fixed", "adaptive"])
def test_concatenated_windows_equal_the_whole_trajectory(strategy):
    given = dict(command_dot=derivative(RAW), command_ddot=derivative(derivative(RAW)), vibration_shaping_weight=0.7,
                 residual_shaping_strategy=None, modal_inference_strategy=strategy)
    whole = session().process_trajectory(RAW, **given)
    handle = session().create_windowed_buffer(RAW, window_s=0.1, **given)
    windows = drain(handle)
    tail = handle.finalize_tail()
    while tail is not None:
        windows.append(tail)
        tail = handle.finalize_tail()
    assert [w.start_index for w in windows[1:]] == [w.stop_index for w in windows[:-1]]
    for part in ("positions", "velocities", "accelerations"):
        np.testing.assert_allclose(np.vstack([getattr(w, part) for w in windows]), getattr(whole, part),
                                   rtol=0.0, atol=1e-12)
    np.testing.assert_allclose(np.concatenate([w.time for w in windows]), whole.time, rtol=0.0, atol=1e-12)


# A planner whose search range is empty cannot make the switch: the stream
# gives plain shaping, as process_trajectory() does, and its handle says that
# no raw rows went out, without a diagnostics query. (Where a stream does hand
# out the raw command, the windowing service's own tests show the flag turn.)
@pytest.mark.parametrize("limits, action",
                         [(None, None), (shaper.ResidualSwitchLimits(max_search_s=DT), "full_shaper")],
                         ids=["aligned blend", "declined switch"])
def test_the_handle_says_whether_it_handed_out_raw_rows(limits, action):
    core = session()
    handle = core.create_windowed_buffer(RAW, window_s=0.1, residual_switch_limits=limits)
    assert handle.fill_available() > 1 and handle.handed_out_raw_rows is False
    windows = drain(handle)
    assert handle.handed_out_raw_rows is False
    diagnostics = core.last_residual_switch_diagnostics
    assert (diagnostics.fallback_action if diagnostics is not None else None) == action
    if action is not None:
        core.reset()
        plain = core.process_trajectory(RAW, residual_shaping_strategy=None).positions
        np.testing.assert_array_equal(np.vstack([w.positions for w in windows]), plain)
    handle.close()
    assert handle.handed_out_raw_rows is False


# Planned on a worker while the windows before it go out, the switch of a
# move after two seconds at rest comes long before its window is asked for:
# the stream is the whole trajectory, and qualification waits for the switch
# up to its deadline instead of holding a first window that plans it to the
# budget.
def test_a_switch_planned_on_a_worker_leaves_the_stream_the_whole_trajectory():
    raw = quintic_move(rest_before_s=2.0)
    arguments = dict(residual_switch_limits=limits_above_the_raw_command(max_residual_ratio_to_plain_shaping=np.inf),
                     residual_transition_margin_s=0.1)
    whole = session().process_trajectory(raw, **arguments)
    core = session()
    handle = core.create_windowed_buffer(raw, window_s=0.1, plan_switch_on_worker=True, **arguments)
    windows = []
    while handle.has_next():
        handle.prefill()
        while (window := handle.pop_window()) is not None:
            windows.append(window)
    for part, want in (("positions", whole.positions), ("velocities", whole.velocities),
                       ("accelerations", whole.accelerations), ("time", whole.time)):
        got = np.concatenate([getattr(w, part) for w in windows])
        assert got.tobytes() == np.ascontiguousarray(want).tobytes(), part
    diagnostics = core.last_residual_switch_diagnostics
    assert diagnostics.selected_candidate is not None and diagnostics.window_timing_qualified
    assert handle.handed_out_raw_rows is False

    on_worker = core.qualify_windowed_buffer(raw, window_s=0.1, plan_switch_on_worker=True, **arguments)
    assert on_worker.passed and on_worker.waited_for == "switch_deadline"
    assert on_worker.switch_deadline_margin_s > 0.0
    planned_inline = core.qualify_windowed_buffer(raw, window_s=0.1, **arguments)
    assert planned_inline.waited_for == "window_compute" and planned_inline.switch_deadline_margin_s is not None
    assert "waited_for='switch_deadline'" in repr(on_worker)


@pytest.mark.parametrize("strategy, popped_first", [(None, 1), ("aligned_tail", 0)], ids=["plain", "aligned"])
def test_an_early_tail_is_refused_and_the_stream_goes_on_unchanged(strategy, popped_first):
    # The tail follows the last command window: asked for while command
    # windows remain, it would flush the shapers and repeat their indices.
    made = dict(window_s=0.1, residual_shaping_strategy=strategy)
    handle = session().create_windowed_buffer(RAW, **made)
    windows = []
    if popped_first:
        assert handle.prefill() == 1
        windows.append(handle.pop_window())
        assert (windows[0].start_index, windows[0].stop_index) == (0, 25)
    refused = (r"^finalize_tail\(\) cannot run while command windows remain \(\d+ not shaped yet\): the tail follows "
               r"the last command window; produce them with prefill\(\) or fill_available\(\) first\.$")
    with pytest.raises(RuntimeError, match=refused):
        handle.finalize_tail()
    windows += drain(handle)
    assert handle.finalize_tail() is None and not handle.has_next()
    expected = drain(session().create_windowed_buffer(RAW, **made))
    assert [(w.start_index, w.stop_index, w.is_tail) for w in windows] == \
        [(w.start_index, w.stop_index, w.is_tail) for w in expected]
    for got, want in zip(windows, expected):
        for part in ("positions", "velocities", "accelerations", "time"):
            assert getattr(got, part).tobytes() == getattr(want, part).tobytes()


@pytest.mark.parametrize("prefill", [0, 1, 2])
def test_qualification_reports_what_its_windows_show(prefill):
    core = session()
    result = core.qualify_windowed_buffer(RAW, residual_shaping_strategy=None, window_s=0.1, prefill_windows=prefill,
                                          window_compute_fraction_limit=0.5)
    # The same stream, drained here: its window count and durations.
    windows = drain(session().create_windowed_buffer(RAW, residual_shaping_strategy=None, window_s=0.1))
    durations = np.array([len(w.positions) * DT for w in windows])
    assert (result.window_s, result.compute_fraction_limit, result.prefill_windows) == (0.1, 0.5, prefill)
    assert result.measured_windows == len(windows)
    assert 0.0 < result.p99_window_s <= result.max_window_s <= result.qualification_elapsed_s
    # Production far faster than playback: every window after playback
    # starts is early. Playback cannot start before the first window exists,
    # so without prefill, as with one, the first window is ready exactly when
    # playback starts; with two it is ready one compute time before.
    if prefill in (0, 1):
        assert result.underruns == 0 and result.min_buffer_margin_s == 0.0
    else:
        # The margin is a difference of sums of compute times: it may exceed
        # the window it equals by the sums' rounding.
        assert result.underruns == 0 and 0.0 < result.min_buffer_margin_s <= result.max_window_s * (1.0 + 1e-9)
    assert result.passed == (result.underruns == 0 and result.max_window_s <= 0.5 * durations.min())
    failing = core.qualify_windowed_buffer(RAW, residual_shaping_strategy=None, window_s=0.1,
                                           window_compute_fraction_limit=1e-12)
    assert not failing.passed
    # Selection returns the first candidate that passes, timed as a whole.
    chosen = core.qualify_windowed_buffer(RAW, residual_shaping_strategy=None, window_candidates_s=[0.2, 0.1])
    assert chosen.window_s == 0.2 and chosen.passed
    assert core.last_residual_switch_diagnostics is None
