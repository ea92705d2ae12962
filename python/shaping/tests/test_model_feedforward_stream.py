"""`_shaper_core.ModelFeedforwardStream`: windows of any size and single
samples give `process_model_feedforward`'s command bit for bit (samples four
late), with its limit excesses; before the look-ahead fills, a sample's
command holds the link where pinocchio's gravity says; options that need the
whole reference and bad input are refused naming them, and a refused call
takes nothing."""

import numpy as np
import pinocchio
import pytest

import _shaper_core
from conftest import UR5_URDF

T = 0.001
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.2, -1.4, 1.4, -1.9, -1.3, 0.6])
STIFFNESS = np.array([700.0, 1400.0, 800.0, 600.0, 1000.0, 100.0])
MODEL = {"urdf_path": str(UR5_URDF), "stiffness_nm_rad": STIFFNESS,
         "damping_nms_rad": [1.9, 4.4, 2.1, 1.0, 1.3, 0.1], "hardening_rad2": [0, 60, 100, 0, 0, 0],
         "mass_scale": [1, 0.9, 1.12, 1, 0.95, 1.05], "added_mass_kg": 0.05, "payload_range_kg": [0.0, 3.0]}


def quintic(rows=500, rest=40, start=START, goal=GOAL):
    u = np.clip((np.arange(rows + 2 * rest) - rest) / rows, 0.0, 1.0)
    return start + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (goal - start)


def limits():
    # The quintic's peak velocity is 1.9 rad/s on joint 0; the inverse's jerk
    # is thousands of rad/s^3: both bind.
    return _shaper_core.control.shaper.ResidualSwitchLimits(
        max_velocity_rad_s=np.full(6, 1.2), max_jerk_rad_s3=np.full(6, 2000.0))


def streamed(stream, reference, sizes):
    parts, at, w = [], 0, 0
    while at < len(reference):
        size = sizes[w % len(sizes)]
        parts.append(stream.push(reference[at:at + size]))
        at, w = at + size, w + 1
    parts.append(stream.finish())
    return np.vstack(parts)


# What a stream's rows equal: the whole trajectory without the smoothing of
# the reference's ends (a stream inverts the reference as given) and with
# no effort limit (a stream carries no joint torque).
AS_STREAMED = dict(reference_smoothing="none", max_effort_nm=np.full(6, np.inf))


@pytest.mark.parametrize("sizes", [[1], [2], [3], [4], [5], [10], [100], [100000], [3, 1, 4, 1, 5, 9, 2, 6]],
                         ids=lambda sizes: "-".join(map(str, sizes)))
def test_windows_give_the_whole_trajectory_bit_for_bit(sizes):
    reference = quintic()
    whole, whole_diagnostics = _shaper_core.process_model_feedforward(
        reference, T, arm_model=MODEL, payload_kg=1.5, check_against_raw=False, limits=limits(), **AS_STREAMED)
    stream = _shaper_core.ModelFeedforwardStream(T, arm_model=MODEL, payload_kg=1.5, check_against_raw=False,
                                                 limits=limits())
    command = streamed(stream, reference, sizes)
    assert command.shape == whole.shape
    assert np.array_equal(command, whole)
    diagnostics = stream.diagnostics()
    assert diagnostics["finished"] and diagnostics["command_rows"] == len(whole)
    assert diagnostics["settle_delay_s"] == whole_diagnostics["settle_delay_s"]
    assert diagnostics["limit_excesses"] == whole_diagnostics["limit_excesses"]
    assert {e["quantity"] for e in diagnostics["limit_excesses"]} == {"velocity", "jerk"}
    for key in ("peak_velocity_rad_s", "peak_acceleration_rad_s2", "peak_jerk_rad_s3"):
        assert np.array_equal(diagnostics[key], whole_diagnostics[key])


def test_excesses_are_reported_as_the_rows_come_out():
    reference = quintic()
    stream = _shaper_core.ModelFeedforwardStream(T, arm_model=MODEL, payload_kg=1.5, check_against_raw=False,
                                                 limits=limits())
    stream.push(reference[:40])  # at rest: nothing passes a limit yet
    assert stream.diagnostics()["limit_excesses"] == []
    stream.push(reference[40:300])
    seen = stream.diagnostics()["limit_excesses"]
    assert seen and all(e["time_s"] < stream.diagnostics()["command_rows"] * T for e in seen)


def test_sample_by_sample_is_the_stream_four_samples_late():
    # A plain model (linear springs, the URDF's bodies), so that the static
    # command has a closed form from pinocchio: K (q_cmd - q) = g(q).
    plain = {"urdf_path": str(UR5_URDF), "stiffness_nm_rad": STIFFNESS, "damping_nms_rad": np.full(6, 2.0)}
    reference = quintic(rows=300, rest=10)
    whole, _ = _shaper_core.process_model_feedforward(reference, T, arm_model=plain, payload_kg=0.0,
                                                      check_against_raw=False, **AS_STREAMED)
    stream = _shaper_core.ModelFeedforwardStream(T, arm_model=plain, payload_kg=0.0, check_against_raw=False)
    lag = stream.look_ahead_samples
    assert lag == 4
    out = np.array([stream.process_sample(row) for row in reference])
    tail = stream.finish()
    assert np.array_equal(out[lag:], whole[:len(reference) - lag])
    assert np.array_equal(tail, whole[len(reference) - lag:])

    model = pinocchio.buildModelFromUrdf(str(UR5_URDF))
    gravity = pinocchio.computeGeneralizedGravity(model, model.createData(), reference[0])
    for row in out[:lag]:
        np.testing.assert_allclose(row, reference[0] + gravity / STIFFNESS, rtol=0, atol=1e-12)


def test_the_check_against_raw_is_reported_at_finish():
    reference = quintic(rows=300, rest=50)
    _, whole = _shaper_core.process_model_feedforward(reference, T, arm_model=MODEL, payload_kg=1.5, **AS_STREAMED)
    stream = _shaper_core.ModelFeedforwardStream(T, arm_model=MODEL, payload_kg=1.5)
    streamed(stream, reference, [10])
    diagnostics = stream.diagnostics()
    assert diagnostics["checked"] and whole["checked"]
    assert diagnostics["predicted_residual_m"] == whole["predicted_residual_m"]
    assert diagnostics["raw_residual_m"] == whole["raw_residual_m"]
    assert diagnostics["check_failure"] == ""


@pytest.mark.parametrize("option, value", [("reference_shaping", "lowest_mode_at_goal"),
                                           ("limit_policy", "stretch_timing")])
def test_options_that_need_the_whole_reference_are_refused(option, value):
    with pytest.raises(ValueError, match="a stream cannot") as refused:
        _shaper_core.ModelFeedforwardStream(T, arm_model=MODEL, payload_kg=1.5, limits=limits(), **{option: value})
    assert refused.value.field == option


def test_a_refused_call_takes_nothing():
    reference = quintic(rows=300, rest=20)
    whole, _ = _shaper_core.process_model_feedforward(reference, T, arm_model=MODEL, payload_kg=1.5,
                                                      check_against_raw=False, **AS_STREAMED)
    stream = _shaper_core.ModelFeedforwardStream(T, arm_model=MODEL, payload_kg=1.5, check_against_raw=False)
    with pytest.raises(ValueError) as no_row:
        stream.finish()
    assert no_row.value.field == "reference_rad"
    parts = [stream.push(reference[:100])]
    bad = reference[100:110].copy()
    bad[3, 4] = np.nan
    for window, message in ((bad, "must be finite; row 3 joint 4 is nan"), (np.zeros((3, 5)), "shape"),
                            (np.zeros(6), "two-dimensional")):
        with pytest.raises(ValueError, match=message) as refused:
            stream.push(window)
        assert refused.value.field == "reference_rad"
        assert stream.diagnostics()["reference_rows"] == 100
    with pytest.raises(ValueError):
        stream.process_sample(np.zeros(5))
    parts += [stream.push(reference[100:]), stream.finish()]
    assert np.array_equal(np.vstack(parts), whole)
    for call in (lambda: stream.push(reference[:1]), lambda: stream.process_sample(reference[0]), stream.finish):
        with pytest.raises(RuntimeError, match="finished"):
            call()


# The joints' effects in the arm-model dict, named as the calibration's
# JointEffects fields: PD servos as stiff as ten of each spring, link
# friction.
EFFECTS = {"servo_bandwidth_hz": np.full(6, 30.0), "servo_damping_ratio": np.full(6, 0.7),
           "rotor_inertia_kgm2": 10.0 * STIFFNESS / (2 * np.pi * 30.0) ** 2, "servo_integral_ratio": np.zeros(6),
           "coulomb_nm": [0.3, 1.2, 0.5, 0.05, 0.02, 0.01], "viscous_nms_rad": np.full(6, 0.05),
           "sign_velocity_rad_s": 1e-3}


def test_a_model_with_effects_streams_its_whole_command_and_beats_raw():
    """The faults: the dict's effects dropped (the check then plays an arm
    without them), a stream whose look-ahead is not the servo's, or whose
    rows differ from the whole trajectory's."""
    model = {**MODEL, **EFFECTS}
    reference = quintic(rows=300, rest=50)
    whole, diagnostics = _shaper_core.process_model_feedforward(reference, T, arm_model=model, payload_kg=1.5,
                                                                **AS_STREAMED)
    plain, _ = _shaper_core.process_model_feedforward(reference, T, arm_model=MODEL, payload_kg=1.5, **AS_STREAMED)
    assert diagnostics["look_ahead_samples"] == 5
    assert diagnostics["checked"] and diagnostics["output"] == "feedforward"
    assert diagnostics["predicted_residual_m"] < 1e-3 * diagnostics["raw_residual_m"]
    assert whole.shape != plain.shape or not np.allclose(whole, plain, atol=1e-6)
    stream = _shaper_core.ModelFeedforwardStream(T, arm_model=model, payload_kg=1.5, check_against_raw=False)
    assert stream.look_ahead_samples == 5
    assert np.array_equal(streamed(stream, reference, [7]), whole)


@pytest.mark.parametrize("keys, message", [
    ({"coulomb_nm": np.full(6, 0.1)}, "needs the key 'viscous_nms_rad'"),
    ({"servo_bandwidth_hz": np.full(6, 30.0)}, "needs the key 'servo_damping_ratio'"),
    ({"sign_velocity_rad_s": 1e-3}, "needs the key 'coulomb_nm'"),
])
def test_half_an_effect_in_the_arm_model_is_refused(keys, message):
    """The fault: half an effect silently dropped, or completed with
    defaults the model never stated."""
    with pytest.raises(ValueError, match=message) as refused:
        _shaper_core.ModelFeedforwardStream(T, arm_model={**MODEL, **keys}, payload_kg=1.5)
    assert refused.value.field == "arm_model"


def test_a_tail_that_waits_on_a_servos_integral_names_it():
    """The fault: a command that cannot settle in time blamed on the
    dampers alone, when a servo's integral, far slower, is what it waits
    for."""
    model = {**MODEL, **EFFECTS, "servo_integral_ratio": np.full(6, 0.01)}
    with pytest.raises(ValueError, match=r"servos' integrals with time constants up to 0\.53") as refused:
        _shaper_core.process_model_feedforward(quintic(rows=300, rest=50), T, arm_model=model, payload_kg=1.5,
                                               max_settle_s=0.05)
    assert refused.value.field == "max_settle_s"
