"""Tap-schedule smoothing from Python: the settings and their refusals, the
shaper's diagnostics, and a ShaperCore session that opts in, judged by
finite differences of the command it returns."""

import numpy as np
import pytest

import _shaper_core
import backend_scene

runtime = _shaper_core.control.runtime
ADAPTIVE = _shaper_core.control.shaper.ModalInferenceStrategy.ADAPTIVE


def peaks(positions, dt):
    """Largest |second| and |third| difference over dt², dt³, per column."""
    padded = np.vstack([np.repeat(positions[:1], 3, axis=0), positions, np.repeat(positions[-1:], 3, axis=0)])
    return (np.abs(np.diff(padded, 2, axis=0)).max(axis=0) / dt ** 2,
            np.abs(np.diff(padded, 3, axis=0)).max(axis=0) / dt ** 3)


@pytest.mark.parametrize("arguments, message", [
    (dict(blend_time_constant_s=0.0), "blend_time_constant_s must be positive and finite"),
    (dict(blend_time_constant_s=float("nan")), "blend_time_constant_s must be positive and finite"),
    (dict(max_fade_rate=-0.1), "max_fade_rate must be positive and finite"),
    (dict(max_delay_rate=float("inf")), "max_delay_rate must be positive and finite"),
])
def test_bad_settings_are_refused_by_name(arguments, message):
    with pytest.raises(ValueError, match=message):
        runtime.TapScheduleSmoothing(**arguments)


def test_a_shaper_reports_its_settings_and_what_they_did():
    assert runtime.ImpulseShaper(0.001).tap_schedule_smoothing is None
    shaper = runtime.ImpulseShaper(0.001, None, "accrued_phase", runtime.TapScheduleSmoothing(0.05, None, None))
    assert shaper.tap_schedule_smoothing.blend_time_constant_s == 0.05
    # A second mode entering halfway through a ramp: the taps fade, the
    # command never steps.
    ramp = np.linspace(0.0, 1.0, 800)
    one, two = np.array([[20.0, 0.05]]), np.array([[20.0, 0.05], [45.0, 0.03]])
    shaped = np.array([shaper.shape_sample(float(x), one if i < 400 else two)[0] for i, x in enumerate(ramp)])
    assert shaper.tap_schedule_diagnostics.blended_samples > 0
    assert shaper.tap_schedule_diagnostics.held_samples == 0
    assert np.abs(np.diff(shaped)).max() <= 3.0 * np.abs(np.diff(ramp)).max()


def test_a_shared_impulse_policy_refuses_smoothing():
    with pytest.raises(ValueError, match="tap_schedule_smoothing requires the per_axis impulse policy"):
        backend_scene.configuration(tap_schedule_smoothing=runtime.TapScheduleSmoothing())


@pytest.mark.parametrize("timing", ["instantaneous", "accrued_phase"])
def test_a_session_that_opts_in_keeps_the_command_smooth_and_ends_on_the_goal(timing):
    raw = backend_scene.quintic_move()
    configuration = backend_scene.per_axis_configuration(impulse_timing=timing,
                                                         tap_schedule_smoothing=runtime.TapScheduleSmoothing())
    assert configuration.tap_schedule_smoothing.max_fade_rate == 0.02
    shaped = _shaper_core.ShaperCore(configuration).process_trajectory(
        raw, residual_shaping_strategy=None, modal_inference_strategy=ADAPTIVE).positions
    raw_acceleration, raw_jerk = peaks(raw, backend_scene.DT)
    acceleration, jerk = peaks(shaped, backend_scene.DT)
    assert np.all(acceleration <= 1.5 * raw_acceleration)
    assert np.all(jerk <= 5.0 * raw_jerk)
    np.testing.assert_allclose(shaped[-1], raw[-1], atol=1e-9)


def test_a_session_says_per_axis_what_the_smoothing_did():
    raw = backend_scene.quintic_move()
    arguments = dict(residual_shaping_strategy=None, modal_inference_strategy=ADAPTIVE)
    plain = _shaper_core.ShaperCore(backend_scene.per_axis_configuration(impulse_timing="accrued_phase"))
    plain.process_trajectory(raw, **arguments)
    assert all(axis.blended_samples == 0 for axis in plain.tap_schedule_diagnostics)
    held = _shaper_core.ShaperCore(backend_scene.per_axis_configuration(
        impulse_timing="accrued_phase", tap_schedule_smoothing=runtime.TapScheduleSmoothing(max_delay_rate=1e-6)))
    held.process_trajectory(raw, **arguments)
    axes = held.tap_schedule_diagnostics
    assert len(axes) == raw.shape[1]
    # The network's modes drift along the move: with so low a limit every
    # axis falls back to fixed modes for part of it, and says so.
    assert all(axis.held_samples > 0 for axis in axes)
    assert backend_scene.session().tap_schedule_diagnostics == ()
