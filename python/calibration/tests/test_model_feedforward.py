"""Commands from the arm's model: the motor command that makes the model's
link follow a reference leaves the simulated arm at rest when the model is
the arm, its inverse dynamics are pinocchio's on the model's corrected
bodies, the check against raw returns the caller's fallback, limits that
bind are reported or held, and bad input is refused naming the argument."""

import shutil

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, write_arm_model

T = 0.001
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.2, -1.4, 1.4, -1.9, -1.3, 0.6])
STIFFNESS = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
DAMPING = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)


def quintic(start=START, goal=GOAL, duration_s=1.0, rest_s=0.1):
    u = np.clip((np.arange(int(round((duration_s + 2 * rest_s) / T)) + 1) * T - rest_s) / duration_s, 0.0, 1.0)
    return start + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (goal - start)


def as_dict(model, payload_range_kg=None):
    values = {"urdf_path": model.urdf_path, "stiffness_nm_rad": model.stiffness_nm_rad,
              "damping_nms_rad": model.damping_nms_rad, "hardening_rad2": model.hardening_rad2,
              "mass_scale": model.mass_scale, "com_offset_m": model.com_offset_m,
              "inertia_scale": model.inertia_scale, "added_mass_kg": model.added_mass_kg,
              "added_mass_offset_m": model.added_mass_offset_m}
    if payload_range_kg is not None:
        values["payload_range_kg"] = payload_range_kg
    return values


def corrected_model(urdf=None):
    return ArmModel(urdf or vc.example_ur5_urdf(), STIFFNESS * [1.02, 0.97, 1.0, 1.05, 0.98, 1.0], DAMPING,
                    hardening_rad2=[0, 60, 100, 0, 0, 0], mass_scale=[1, 0.9, 1.12, 1, 0.95, 1.05],
                    inertia_scale=[[1.1, 1.0, 0.9], [1, 1, 1], [0.95, 1.1, 1.0], [1, 1, 1], [1, 1, 1.2], [1, 1, 1]],
                    com_offset_m=np.linspace(-0.004, 0.006, 18).reshape(6, 3), added_mass_kg=0.05,
                    added_mass_offset_m=[0.05, 0.0, 0.01])


def write_model_file(path, model, payload_range_kg=(0.0, 3.0)):
    document = arm_model_document(model, list(payload_range_kg), [1.5], np.atleast_2d(START),
                                  {"name": "test", "free": [], "held_out_errors": {}, "chosen_by": "test"},
                                  {}, {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})
    return write_arm_model(path, document)


def rest_row(command):
    moving = np.flatnonzero(np.any(np.diff(command, axis=0) != 0.0, axis=1))
    return 0 if len(moving) == 0 else moving[-1] + 1


def residual_mm(arm, command, hold_s=2.0):
    return arm.residual_mm(command, T, rest_row(command), hold_s=hold_s)


def test_the_inverse_dynamics_are_pinocchios_on_the_corrected_bodies_with_the_payload():
    import pinocchio as pin

    model = corrected_model()
    payload, com = 1.5, np.array([0.01, 0.0, 0.03])
    # A cubic in time: the derivatives' fourth-order differences are exact,
    # so the rows clear of the held ends must be pinocchio's RNEA itself.
    time = np.arange(301) * T
    coefficients = np.array([START, [0.4, -0.3, 0.5, 0.2, -0.6, 0.9], [1.0, 0.5, -0.8, 1.5, 0.3, -1.2],
                             [-2.0, 1.0, 1.5, -0.5, 2.0, 0.7]])
    reference = sum(c * time[:, None] ** p for p, c in enumerate(coefficients))
    velocity = sum(p * c * time[:, None] ** (p - 1) for p, c in enumerate(coefficients) if p > 0)
    acceleration = sum(p * (p - 1) * c * time[:, None] ** (p - 2) for p, c in enumerate(coefficients) if p > 1)
    _, diagnostics = _shaper_core.process_model_feedforward(reference, T, arm_model=as_dict(model), payload_kg=payload,
                                                            payload_com_m=com, check_against_raw=False,
                                                            reference_smoothing="none")
    rigid = model.rigid(payload, com)
    expected = np.array([pin.rnea(rigid.model, rigid.data, q, v, a)
                         for q, v, a in zip(reference, velocity, acceleration)])
    inner = slice(4, -4)
    np.testing.assert_allclose(diagnostics["reference_torque_nm"][inner], expected[inner], rtol=1e-9, atol=1e-8)


# An undamped arm keeps whatever the command's sampling leaves it, for ever.
@pytest.mark.parametrize("hardening, payload, damping_scale, share_of_raw", [
    (None, 0.0, 1.0, 1e-5), (100.0, 1.5, 1.0, 1e-5), (300.0, 3.0, 0.5, 1e-5), (None, 1.5, 0.0, 1e-4)],
    ids=["linear", "hardening-1.5kg", "stiff-hardening-3kg-half-damping", "undamped"])
def test_the_exact_models_command_leaves_the_simulated_arm_at_rest(hardening, payload, damping_scale, share_of_raw):
    arm = vc.ElasticArm(damping_nms_rad=DAMPING * damping_scale, payload_kg=payload, hardening_rad2=hardening)
    model = ArmModel(arm.urdf_path, STIFFNESS, DAMPING * damping_scale,
                     hardening_rad2=None if hardening is None else np.full(6, hardening))
    reference = quintic()
    command, diagnostics = _shaper_core.process_model_feedforward(reference, T, arm_model=as_dict(model),
                                                                  payload_kg=payload)
    assert diagnostics["output"] == "feedforward"
    raw = residual_mm(arm, reference)
    shaped = residual_mm(arm, command)
    # The integrator's own precision at its default step, by step halving.
    held = np.vstack([command, np.repeat(command[-1:], 2000, axis=0)])
    halving = np.abs(arm.play(held, T, steps_per_sample=2).tool_positions_m
                     - arm.play(held, T, steps_per_sample=4).tool_positions_m).max() * 1e3
    assert shaped < share_of_raw * raw + 10 * halving, (shaped, raw, halving)
    # The command starts and ends holding the link at the reference's ends.
    np.testing.assert_allclose(arm.equilibrium(command[0]), reference[0], atol=1e-9)
    np.testing.assert_allclose(arm.equilibrium(command[-1]), reference[-1], atol=1e-9)
    assert diagnostics["settle_delay_s"] <= 0.1


def plain_model(stiffness_scale=1.0, hardening=None):
    return ArmModel(vc.example_ur5_urdf(), STIFFNESS * stiffness_scale, DAMPING, hardening_rad2=hardening)


def differences(command, order):
    return np.abs(np.diff(command, n=order, axis=0) / T**order).max(axis=0)


@pytest.mark.parametrize("quantity, order", [("velocity", 1), ("acceleration", 2), ("jerk", 3)])
def test_limits_that_bind_are_reported_with_their_figures_or_held_by_slowing_the_reference(quantity, order):
    reference = quintic(duration_s=0.8)
    model = as_dict(plain_model())
    free, _ = _shaper_core.process_model_feedforward(reference, T, arm_model=model, payload_kg=0.0,
                                                     check_against_raw=False)
    peaks = differences(free, order)
    limit = 0.8 * peaks
    field = {"velocity": "max_velocity_rad_s", "acceleration": "max_acceleration_rad_s2", "jerk": "max_jerk_rad_s3"}
    limits = _shaper_core.control.shaper.ResidualSwitchLimits(**{field[quantity]: limit})
    reported, diagnostics = _shaper_core.process_model_feedforward(reference, T, arm_model=model, payload_kg=0.0,
                                                                   limits=limits,
                                                                   check_against_raw=False)
    np.testing.assert_array_equal(reported, free)
    excesses = diagnostics["limit_excesses"]
    assert {e["joint"] for e in excesses} == set(range(6)) and {e["quantity"] for e in excesses} == {quantity}
    for excess in excesses:
        assert excess["limit"] == limit[excess["joint"]]
        assert excess["peak"] == pytest.approx(peaks[excess["joint"]], rel=1e-12)
    held, diagnostics = _shaper_core.process_model_feedforward(reference, T, arm_model=model, payload_kg=0.0,
                                                               limits=limits,
                                                               limit_policy="stretch_timing",
                                                               check_against_raw=False)
    assert diagnostics["limit_excesses"] == []
    assert np.all(differences(held, order) <= limit)
    assert 1.0 < diagnostics["time_stretch"] < 1.0 / 0.8**(1.0 / order) * 1.1
    assert len(held) > len(free)


def test_limits_the_stretch_cannot_reach_are_reported_not_passed_silently():
    reference = quintic(duration_s=0.5)
    limits = _shaper_core.control.shaper.ResidualSwitchLimits(max_velocity_rad_s=np.full(6, 0.1))
    _, diagnostics = _shaper_core.process_model_feedforward(reference, T, arm_model=as_dict(plain_model()),
                                                            payload_kg=0.0,
                                                            limits=limits, limit_policy="stretch_timing",
                                                            max_time_stretch=2.0, check_against_raw=False)
    assert diagnostics["time_stretch"] == 2.0
    assert diagnostics["limit_excesses"] and all(e["peak"] > 0.1 for e in diagnostics["limit_excesses"])


def test_shaping_the_reference_adds_the_zvd_delay_of_the_goals_lowest_mode_and_buys_robustness():
    reference = quintic()
    arm = vc.ElasticArm()
    command, diagnostics = _shaper_core.process_model_feedforward(reference, T, arm_model=as_dict(plain_model()),
                                                                  payload_kg=0.0,
                                                                  reference_shaping="lowest_mode_at_goal",
                                                                  check_against_raw=False)
    goal_command = command[-1]
    modes = arm.linear_modes(goal_command)
    omega, zeta = modes.frequencies_rad_s[0], modes.damping_ratios[0]
    np.testing.assert_allclose(diagnostics["shaping_modes"], [[omega, zeta]], rtol=1e-9)
    zvd_length_s = 2 * np.pi / (omega * np.sqrt(1 - zeta**2))
    assert zvd_length_s <= diagnostics["shaping_delay_s"] < zvd_length_s + T
    # The arm 10 % softer than the model: the shaped reference leaves less.
    softer = vc.ElasticArm(stiffness_nm_rad=0.9 * STIFFNESS)
    plain, _ = _shaper_core.process_model_feedforward(reference, T, arm_model=as_dict(plain_model()), payload_kg=0.0,
                                                      check_against_raw=False)
    raw = residual_mm(softer, reference)
    assert residual_mm(softer, command) < 0.5 * residual_mm(softer, plain) < raw


def test_the_file_and_the_model_in_code_give_the_same_command(tmp_path):
    model = corrected_model()
    path = write_model_file(tmp_path / "arm_model.json", model)
    reference = quintic(duration_s=0.6)
    from_file, _ = _shaper_core.process_model_feedforward(reference, T, arm_model_file=path, payload_kg=1.5,
                                                          check_against_raw=False)
    in_code, _ = _shaper_core.process_model_feedforward(reference, T, arm_model=as_dict(model, (0.0, 3.0)),
                                                        payload_kg=1.5, check_against_raw=False)
    np.testing.assert_array_equal(from_file, in_code)


COULOMB_NM = np.array([0.0, 1.4, 0.4, 0.05, 0.01, 0.01])
COULOMB_NM_PER_KG = np.array([0.0, 0.2, 0.1, 0.0, 0.0, 0.0])


@pytest.mark.parametrize("payload_kg", [0.0, 1.5, 3.0])
def test_friction_growing_with_the_payload_is_inverted_at_the_payload_stated(tmp_path, payload_kg):
    """The fault: the native model reads the growth but builds its arm at
    another payload (or none), or the file's writer and the native reader
    disagree on it: the command from a file whose friction grows must be,
    to the bit, the command from a file that states the friction the
    calibration package puts on the arm carrying that payload; a growth
    of zeros changes nothing, so files without it give what they gave."""
    effects = vc.JointEffects(coulomb_nm=COULOMB_NM, viscous_nms_rad=np.full(6, 0.02),
                              coulomb_nm_per_kg=COULOMB_NM_PER_KG)
    cases = {"growing": effects, "at the payload": effects.at_payload(payload_kg),
             "bare": vc.JointEffects(coulomb_nm=COULOMB_NM, viscous_nms_rad=np.full(6, 0.02)),
             "no growth": vc.JointEffects(coulomb_nm=COULOMB_NM, viscous_nms_rad=np.full(6, 0.02),
                                          coulomb_nm_per_kg=np.zeros(6))}
    reference = quintic(duration_s=0.6)
    commands = {}
    for name, case in cases.items():
        path = write_model_file(tmp_path / f"{name}.json", corrected_model().with_parameters(effects=case))
        commands[name], _ = _shaper_core.process_model_feedforward(reference, T, arm_model_file=path,
                                                                   payload_kg=payload_kg, check_against_raw=False)
    np.testing.assert_array_equal(commands["growing"], commands["at the payload"])
    np.testing.assert_array_equal(commands["no growth"], commands["bare"])
    if payload_kg > 0.0:
        assert np.abs(commands["growing"] - commands["bare"]).max() > 1e-5


@pytest.fixture
def model_file(tmp_path):
    return write_model_file(tmp_path / "arm_model.json", plain_model())


def another_urdf(tmp_path):
    copy = tmp_path / "ur5_edited.urdf"
    text = open(vc.example_ur5_urdf(), encoding="utf-8").read()
    copy.write_text(text.replace("<robot", "<!-- edited --><robot", 1), encoding="utf-8")
    return copy


NAN_REFERENCE = quintic(duration_s=0.3)
NAN_REFERENCE[40, 2] = np.nan
LIMITS = _shaper_core.control.shaper.ResidualSwitchLimits


@pytest.mark.parametrize("arguments, message", [
    (lambda tmp: dict(urdf_path=another_urdf(tmp)), r"was identified with another URDF than .*ur5_edited\.urdf"),
    (lambda tmp: dict(payload_kg=4.0),
     r"payload_kg 4 kg lies outside the payload range the arm model was identified for, \[0, 3\] kg"),
    (lambda tmp: dict(reference_rad=NAN_REFERENCE), r"reference_rad must be finite; row 40 joint 2 is nan"),
    (lambda tmp: dict(limits=LIMITS(max_velocity_rad_s=[1, 1, 0, 1, 1, 1])),
     r"limits\.max_velocity_rad_s is 0 on joint 2, which the reference moves: no command can hold it"),
    (lambda tmp: dict(limits=LIMITS(position_bounds_rad=[np.full(6, -0.5), np.full(6, 3.0)])),
     r"limits\.position_bounds_rad exclude joint 0's static command"),
    (lambda tmp: dict(reference_shaping="zvd"), r"reference_shaping must be one of 'none'"),
    (lambda tmp: dict(fallback="shaped"), r"fallback must be one of 'raw', 'shaped_reference'"),
    (lambda tmp: dict(sample_time_s=0.0), r"sample_time_s must be finite and positive"),
], ids=["another-urdf", "payload-outside-range", "nan-reference", "zero-velocity-limit", "position-bounds",
        "unknown-shaping", "unknown-fallback", "sample-time"])
def test_bad_input_is_refused_naming_the_argument(model_file, tmp_path, arguments, message):
    call = dict(reference_rad=quintic(duration_s=0.3), sample_time_s=T, arm_model_file=model_file, payload_kg=1.5)
    call.update(arguments(tmp_path))
    with pytest.raises(ValueError, match=message):
        _shaper_core.process_model_feedforward(call.pop("reference_rad"), call.pop("sample_time_s"), **call)


@pytest.mark.parametrize("fallback", ["raw", "shaped_reference"])
def test_a_command_predicted_worse_than_raw_gives_way_to_the_callers_fallback(fallback):
    # A ramp has corners: its inverse asks for impulses of acceleration that
    # a sampled command cannot carry, and the model predicts more vibration
    # than the ramp itself leaves.
    s = np.clip(np.arange(900) / 600.0, 0.0, 1.0)
    reference = START + 0.1 * s[:, None] * (GOAL - START)
    model = as_dict(plain_model())
    # Unsmoothed: smoothing the ends would round the ramp's corners too.
    command, diagnostics = _shaper_core.process_model_feedforward(reference, T, arm_model=model, payload_kg=0.0,
                                                                  fallback=fallback, reference_smoothing="none")
    assert diagnostics["output"] == fallback
    assert diagnostics["predicted_residual_m"] >= diagnostics["raw_residual_m"] > 0.0
    assert diagnostics["fallback_reason"].startswith("the predicted residual ")
    arm = vc.ElasticArm()
    if fallback == "raw":
        np.testing.assert_array_equal(command, reference)
    else:
        assert residual_mm(arm, command) < residual_mm(arm, reference)
    # The model's prediction is the simulated arm's own (the same arm).
    unchecked, _ = _shaper_core.process_model_feedforward(reference, T, arm_model=model, payload_kg=0.0,
                                                          check_against_raw=False, reference_smoothing="none")
    assert residual_mm(arm, unchecked, hold_s=1.0) == pytest.approx(1e3 * diagnostics["predicted_residual_m"], rel=1e-6)


def test_the_models_rigid_robot_as_dynamics_is_pinocchios_on_the_corrected_bodies():
    # Fault caught: a model's elastic arm built in Python on other bodies
    # than the feedforward's own (a correction or the payload dropped).
    model = corrected_model()
    payload, com = 1.5, np.array([0.01, 0.0, 0.03])
    dynamics = _shaper_core.arm_model_dynamics(arm_model=as_dict(model), payload_kg=payload, payload_com_m=com)
    rigid = model.rigid(payload, com)
    for pose in (START, GOAL):
        np.testing.assert_allclose(dynamics.get_mass_matrix(pose), rigid.mass_matrix(pose), rtol=1e-12, atol=1e-12)
        # The dynamics give the torque gravity exerts; pinocchio the one that holds it.
        np.testing.assert_allclose(-dynamics.get_gravity_torque(pose), rigid.gravity_nm(pose), rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError, match="payload_kg"):
        _shaper_core.arm_model_dynamics(arm_model=as_dict(model, (0.0, 3.0)), payload_kg=4.0)
