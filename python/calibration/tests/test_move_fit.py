"""The model fitted to the arm's swings, sample by sample (`move_fit`).

Small steps keep every spring near its rest: a joint that gravity never
loads (the UR5's vertical first axis) shows nothing of how its spring
stiffens, and a hardening shared by every joint takes the loaded joints'
value. A swing loads each spring as a working move does. The simulated arm
here has a different hardening on every joint and its accelerometer
sits 25 mm off where its recordings say: the modes alone cannot tell
either, the swings must. Judged on the simulated arm, never on the model
that was fitted."""

import dataclasses

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, write_arm_model
from vantrel_calibration.model.move_effects import COULOMB_SCALE_NM, EffectParameters
from vantrel_calibration.model.move_fit import (SENSOR_OFFSET_PRIOR_M, STEPS_PER_SAMPLE, MoveRecording, _MoveProblem,
                                                _move_rows, elastic_arm, fit_moves, fit_moves_choosing_effects,
                                                move_free, springs_warnings)
from vantrel_calibration.simulation.arm_effects import joint_effect_arguments
from vantrel_calibration.recording.recording import Recording
from vantrel_calibration.plan.swings import plan_swings

from swing_arms import (GOAL, HARDENING_RAD2, PAYLOAD_KG, SENSOR_AT_M, START, STATED_SENSOR_AT_M, STIFFNESS, T, URDF,
                        make_arm, modal_fit_and_swings, springs_fits, swing_recordings)


@pytest.fixture(scope="module")
def fits():
    """The modal fit and the fit to the arm's recorded swings that refines
    it."""
    return springs_fits()


def test_the_swings_find_each_joints_spring_and_where_the_sensor_sits(fits):
    modal, moves, _ = fits
    # The modes alone give every joint the loaded joints' hardening.
    assert np.ptp(modal.model.hardening_rad2) == 0.0
    assert abs(modal.model.hardening_rad2[0] / HARDENING_RAD2[0] - 1.0) > 0.5
    np.testing.assert_allclose(moves.model.hardening_rad2, HARDENING_RAD2, rtol=0.1)
    np.testing.assert_allclose(moves.model.stiffness_nm_rad, STIFFNESS, rtol=0.01)
    # Found about the place the recordings state.
    np.testing.assert_allclose(STATED_SENSOR_AT_M + moves.sensor_offset_m, SENSOR_AT_M, rtol=0, atol=0.002)
    # The model follows every swing to the sensor's noise.
    assert all(0.8 < rms < 1.2 for rms in moves.move_rms.values()), moves.move_rms
    assert moves.unmatched == ()
    # The modes it writes are paired as the modal fit paired them.
    assert len(moves.pairs) == len(modal.pairs)
    assert np.median(np.abs(moves.frequency_errors)) < 0.01


def gain(arm, model, tmp_path, payload_kg, goal=GOAL, duration_s=1.0):
    """Times less tool-point residual than raw: the feedforward of a
    quintic from START to `goal` over `duration_s` (the main job's move by
    default) from `model`, played on the arm."""
    document = arm_model_document(model, [0.0, 3.0], [PAYLOAD_KG], np.atleast_2d(START),
                                  {"name": "test", "free": [], "held_out_errors": {}, "chosen_by": "test"}, {},
                                  {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})
    path = write_arm_model(tmp_path / "arm_model.json", document)
    u = np.clip((np.arange(round((duration_s + 0.2) / T) + 1) * T - 0.1) / duration_s, 0.0, 1.0)
    reference = START + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (goal - START)
    command, _ = _shaper_core.process_model_feedforward(reference, T, arm_model_file=path, payload_kg=payload_kg,
                                                        check_against_raw=False)

    def residual_mm(c):
        moving = np.flatnonzero(np.any(np.diff(c, axis=0) != 0.0, axis=1))
        return arm.residual_mm(c, T, int(moving[-1]) + 1, hold_s=2.0)

    return residual_mm(reference) / residual_mm(command)


@pytest.mark.parametrize("payload_kg", [0.0, PAYLOAD_KG, 3.0])
def test_the_swings_model_commands_a_wide_swing_of_the_unloaded_axis(fits, tmp_path, payload_kg):
    modal, moves, _ = fits
    arm = make_arm(payload_kg)
    from_modes, from_swings = (gain(arm, fit.model, tmp_path, payload_kg) for fit in (modal, moves))
    assert from_swings > 1000.0 and from_swings > 20.0 * from_modes, (from_modes, from_swings)


def test_the_held_out_error_grows_when_a_swing_is_left_out(fits):
    # Left out, a swing is predicted by the others: no better than fitted,
    # and still near its noise where the others pin every parameter.
    _, moves, _ = fits
    held_out = moves.held_out_error()
    fitted = np.mean(list(moves.move_rms.values()))
    assert fitted <= held_out < 1.5 * fitted


def make_effect_arm(payload_kg):
    """An arm beyond springs and dampers: a motor servo, and springs soft
    about their rest."""
    return vc.ElasticArm(stiffness_nm_rad=STIFFNESS, payload_kg=payload_kg, effects=vc.ArmEffects(
        hardening_rad2=HARDENING_RAD2, servo_bandwidth_hz=30.0, soft_zone_ratio=0.5, soft_zone_width_rad=0.002))


@pytest.fixture(scope="module")
def effect_modal():
    """The arm with effects: its modal fit, modes and recorded swings."""
    return modal_fit_and_swings(make_effect_arm(PAYLOAD_KG))


@pytest.fixture(scope="module")
def effect_fits(effect_modal):
    """On the arm with effects: the modal fit, its swings, and the move fit
    that chooses whether to add the effects."""
    modal, observations, recordings = effect_modal
    springs = fit_moves(modal, observations, recordings, move_free(modal.free))
    # Judged here: the effects chosen from the springs the modal fit
    # starts; the second start has its own test (below), which spares the
    # suite a second fit of these swings.
    chosen = fit_moves_choosing_effects(modal, observations, recordings, move_free(modal.free), scan_start=False)
    return springs, chosen


def test_swings_the_model_cannot_follow_are_named(effect_fits):
    # No model of springs and dampers follows the swings of an arm with a
    # servo and soft springs, and the fit must say so rather than pass the
    # model on as if it described the arm.
    springs, _ = effect_fits
    assert len(springs.unmatched) >= 3, springs.move_rms


def test_the_arm_s_effects_are_chosen_where_its_swings_show_them(effect_fits):
    """The fault: a model of springs alone predicts the swings of an arm
    with a servo and springs soft about their rest no better than several
    times their noise; the effects fitted to them must predict held-out
    swings far better."""
    springs, chosen = effect_fits
    assert "soft_zone" in chosen.effects, chosen.compared
    errors = chosen.compared
    assert min(error for name, error in errors.items() if name != "springs") < 0.5 * errors["springs"], errors
    assert max(chosen.move_rms.values()) < 0.5 * max(springs.move_rms.values()), (springs.move_rms, chosen.move_rms)


@pytest.mark.parametrize("payload_kg", [0.0, PAYLOAD_KG, 3.0])
def test_the_effects_fitted_command_the_arm_that_has_them(effect_fits, tmp_path, payload_kg):
    # Judged on the arm: the feedforward of the model with its effects
    # against that of springs alone, fitted to the same swings.
    springs, chosen = effect_fits
    arm = make_effect_arm(payload_kg)
    from_springs, from_effects = (gain(arm, fit.model, tmp_path, payload_kg) for fit in (springs, chosen))
    assert from_effects > 1.5 * from_springs and from_effects > 25.0, (from_springs, from_effects)


def test_an_effects_fit_that_cannot_be_integrated_is_no_candidate(effect_modal, monkeypatch):
    """The fault: one try of the effects whose tangent run diverged at the
    fit's 1 ms step (a servo or spring driven too stiff) ended the whole
    calibration; it is left out and the others still compete."""
    from vantrel_calibration.model import move_fit

    modal, observations, recordings = effect_modal
    fit = move_fit.fit_moves

    def diverging(*arguments, **options):
        if options.get("effects"):
            raise RuntimeError("the integration diverged: the step is too long for the stiffest joint")
        return fit(*arguments, **options)

    monkeypatch.setattr(move_fit, "fit_moves", diverging)
    kept = move_fit.fit_moves_choosing_effects(modal, observations, recordings, move_free(modal.free),
                                               scan_start=False)
    assert list(kept.compared) == ["springs"] and not kept.effects


def fitted_friction_model(arm):
    """The model the move fit writes of `arm` (the URDF's UR5 with its own
    springs and Coulomb friction) when it finds the arm's friction
    exactly: springs and bodies as they are, friction from the fit's own
    coordinates."""
    coulomb_nm = joint_effect_arguments(arm.effects, arm.dynamics)["coulomb_nm"]
    parameters = EffectParameters(("friction",), arm.stiffness_nm_rad)
    x = parameters.start()
    x[parameters.slices["coulomb"]] = coulomb_nm / COULOMB_SCALE_NM
    return ArmModel(URDF, arm.stiffness_nm_rad, arm.damping_nms_rad, effects=parameters.effects(x))


@pytest.mark.parametrize("payload_kg", [0.0, PAYLOAD_KG])
def test_a_fitted_friction_is_inverted_as_sharply_as_the_arm_s_turns_over(tmp_path, payload_kg):
    """The fault: the model the fit wrote had friction's sign turn over
    within the fit's own smoothing, 20 mrad/s, and the feedforward that
    inverted it let go of the Coulomb torque while the link still slid into
    its goal: the link stopped short by up to F_c / K and crept on for
    seconds. On a 0.3 rad move, whose raw residual is half a millimetre,
    that left a third of it (3x); exact friction leaves nothing."""
    arm = vc.ElasticArm(payload_kg=payload_kg, effects=vc.ArmEffects(coulomb_fraction=0.025))
    model = fitted_friction_model(arm)
    assert gain(arm, model, tmp_path, payload_kg, goal=START + 0.3) > 1000.0


def test_the_fit_integrates_a_sharp_friction_as_its_step_resolves_it():
    """The fault: a model whose friction turns over at 1 mrad/s (as the fit
    writes it, and a refinement reads it back) integrated at the fit's one
    step per millisecond is off the converged run by 35 micrometres at the
    tool where a swing reverses its link, integration error the fit would
    take for the arm's; the fit's arm smooths the sign to what that step
    resolves."""
    arm = vc.ElasticArm(payload_kg=PAYLOAD_KG, effects=vc.ArmEffects(coulomb_fraction=0.025))
    fitted = elastic_arm(fitted_friction_model(arm), PAYLOAD_KG)
    swing = plan_swings(_shaper_core.Dynamics(URDF), URDF, vc.workspace_plan(URDF).poses_rad)[0]
    command = swing.command(T, 0.3, 1.0)
    coarse, fine = (np.array(fitted.simulate(command, T, steps, None, None).tool_positions_m)
                    for steps in (STEPS_PER_SAMPLE, 8 * STEPS_PER_SAMPLE))
    assert np.abs(coarse - fine).max() < 1e-6


def test_an_arm_of_springs_alone_keeps_the_springs(fits):
    # Effects the swings do not show are not added: fitted to an arm of
    # springs and dampers they lower no held-out error.
    modal, _, observations = fits
    recordings = swing_recordings(make_arm(PAYLOAD_KG), vc.workspace_plan(URDF).poses_rad)
    chosen = fit_moves_choosing_effects(modal, observations, recordings, move_free(modal.free))
    assert chosen.effects == () and chosen.model.effects is None, chosen.compared


@pytest.mark.parametrize("effects", [("gears",), ("servo", "backlash")])
def test_an_effect_the_fit_does_not_know_is_refused_by_name(effects):
    with pytest.raises(ValueError, match="effects names no effect the move fit knows"):
        fit_moves(None, [], [], (), effects=effects)


@pytest.mark.parametrize("group, joint", [("stiffness", 1), ("damping", 2), ("servo_bandwidth", 1),
                                          ("servo_bandwidth", 3), ("soft_ratio", 2)])
def test_the_encoders_rows_are_the_derivatives_of_their_residuals(effect_modal, group, joint):
    """The fault: encoder rows of the Jacobian that are not those of their
    residuals (another move's, another scale, a sign, the command's) steer
    the fit wrong without failing it. Checked by central differences of the
    residuals themselves."""
    modal, observations, recordings = effect_modal
    swing = recordings[1]
    run = make_effect_arm(PAYLOAD_KG).play(swing.command_rad, T)
    move = MoveRecording.from_recording(dataclasses.replace(swing, motor_angles_rad=np.array(run.motor_angles_rad),
                                                            motor_angles_sample_time_s=T))
    problem = _MoveProblem(modal, observations, [move], move_free(modal.free), "noise",
                           effects=("servo", "soft_zone"))
    x = problem.x0()
    rows = _move_rows(problem, len(problem.residual(x)))[0][1]
    slices = problem.parameters.slices
    column = (slices[group].start if group in slices else problem.base + problem.effects.slices[group].start) + joint
    h = 1e-5 * max(1.0, abs(x[column]))
    plus, minus = x.copy(), x.copy()
    plus[column] += h
    minus[column] -= h
    difference = (problem.residual(plus)[rows] - problem.residual(minus)[rows]) / (2 * h)
    analytic = problem.jacobian(x)[rows, column]
    scale = np.abs(difference).max()
    assert scale > 0.0
    assert np.abs(analytic - difference).max() < 1e-4 * scale


@pytest.mark.parametrize("period_s", [T, 2 * T, 0.75 * T])
def test_encoders_at_any_period_are_read_at_the_commands_samples_with_their_noise(period_s):
    """The fault: encoders logged at another rate than the command compared
    sample for sample with the model's motors (a lag growing along the
    move), or their noise taken as the floor where they are noisier."""
    samples = 2000
    command = np.zeros((samples, 6))
    command[400:, 1] = np.linspace(0.0, 0.2, samples - 400)
    recorded = np.arange(int((samples - 1) * T / period_s) + 1) * period_s
    rng = np.random.default_rng(1)
    def ramp(times):
        # Still until the command moves at 0.4 s, then turning at 0.1 rad/s.
        return np.column_stack([0.1 * np.maximum(times - 0.4, 0.0) + j for j in range(6)])

    motors = ramp(recorded) + 2e-5 * rng.standard_normal((len(recorded), 6))
    readings = 0.05 * rng.standard_normal((int(samples * T / 0.00125), 3))
    move = MoveRecording.from_recording(Recording(
        1, command[0], command, T, PAYLOAD_KG, tool_acceleration_m_s2=readings, tool_acceleration_sample_time_s=0.00125,
        experiment="swing", motor_angles_rad=motors, motor_angles_sample_time_s=period_s))
    times = np.arange(len(move.motor_angles_rad)) * T
    assert times[-1] <= recorded[-1] + 1e-12 and len(move.motor_angles_rad) >= samples - 2
    np.testing.assert_allclose(move.motor_angles_rad, ramp(times), atol=2e-4)
    # Measured at rest, before the command moves.
    assert 1.5e-5 < move.encoder_noise_rad < 3e-5


@pytest.mark.parametrize("bandwidth_hz", [25.0, 40.0])
def test_a_servo_s_rotor_is_sized_at_the_bandwidth_the_fit_reached(fits, bandwidth_hz):
    """The fault: a servo's rotor sized once, on the start's springs at
    30 Hz, gives a 40 Hz (or 25 Hz) loop a gain three quarters too high (a
    third too low), so the model at the arm's very parameters misses its
    swing by many times the noise and the fit settles elsewhere. Sized
    again from the bandwidth and springs reached, it follows the swing to
    the noise, as with a 30 Hz loop."""
    modal, _, observations = fits
    arm = vc.ElasticArm(stiffness_nm_rad=STIFFNESS, payload_kg=PAYLOAD_KG, effects=vc.ArmEffects(
        hardening_rad2=HARDENING_RAD2, servo_bandwidth_hz=bandwidth_hz))
    swing = swing_recordings(arm, vc.workspace_plan(URDF).poses_rad)[1]
    problem = _MoveProblem(modal, observations, [MoveRecording.from_recording(swing)], move_free(modal.free),
                           "noise", effects=("servo",))
    truth = ArmModel(URDF, STIFFNESS, arm.damping_nms_rad, hardening_rad2=HARDENING_RAD2)
    x = problem.x0()
    x[:problem.base] = problem.parameters.vector(truth)
    x[problem.base:problem.modelled][problem.effects.slices["servo_bandwidth"]] = np.log(bandwidth_hz / 30.0)
    x[problem.modelled + 3:] = (SENSOR_AT_M - STATED_SENSOR_AT_M) / SENSOR_OFFSET_PRIOR_M

    def readings_rms():
        residual = problem.residual(x)
        return np.sqrt(np.mean(residual[_move_rows(problem, len(residual))[0][0]] ** 2))

    at_30_hz = readings_rms()
    assert problem.size_rotor(x)
    assert at_30_hz > 5.0 and readings_rms() < 1.2, (at_30_hz, readings_rms())


def test_springs_the_steps_saw_far_off_are_fitted_again_from_the_swings_own_stiffness(fits):
    """The fault: a modal fit many times off on some joints (a shoulder that
    friction held still through the steps, twelve times too stiff; a base
    joint seen through a soft zone, at 0.4 of its stiffness) starts the
    springs' least squares in a wrong valley, the sensor's offset trading
    against a spring, and every effect is then fitted from there. Fitted
    again from each joint's stiffness scanned on the swings, the fit kept
    must be the one whose readings are predicted better held out: the
    arm's own springs, the swings followed to their noise."""
    modal, _, observations = fits
    off = dataclasses.replace(modal, model=modal.model.with_parameters(
        stiffness_nm_rad=modal.model.stiffness_nm_rad * [0.4, 12.0, 1.0, 1.0, 1.0, 1.0]))
    recordings = swing_recordings(make_arm(PAYLOAD_KG), vc.workspace_plan(URDF).poses_rad)[:3]
    kept = fit_moves_choosing_effects(off, observations, recordings, move_free(modal.free), effects=())
    # The start from the modes ends far off, and is said to.
    assert kept.starts["the modes"] > 3.0 * kept.starts["stiffness scanned on the swings"], kept.starts
    np.testing.assert_allclose(kept.model.stiffness_nm_rad, STIFFNESS, rtol=0.02)
    assert max(kept.move_rms.values()) < 1.3, kept.move_rms
    assert any("joint 1" in warning for warning in kept.springs_warnings), kept.springs_warnings


@pytest.mark.parametrize("offset_m, stiffness_factor, warned", [
    ((0.0, 0.015, -0.019), 1.0, ()),
    ((0.014, -0.002, -0.0201), 1.0, ("sensor",)),
    ((0.0, 0.0, 0.0), 4.0, ()),
    ((0.0, 0.0, 0.0), 6.0, ("joint 2 6x",)),
    ((0.0, 0.0, 0.0), 0.15, ("joint 2 0.15x",)),
    ((-0.03, 0.0, 0.0), 0.1, ("sensor", "joint 2 0.1x")),
])
def test_suspect_springs_are_warned_of(fits, offset_m, stiffness_factor, warned):
    """The fault: a springs-only fit in a wrong valley (the sensor's offset
    traded against a spring: 20 mm on an axis, a joint 7 times stiffer than
    the modes say, another 30 times softer) passed on unremarked, or a
    sound one warned of (an offset within its prior, a spring moved less
    than 5 times)."""
    modal, moves, _ = fits
    factors = np.ones(6)
    factors[2] = stiffness_factor
    fit = dataclasses.replace(moves, sensor_offset_m=np.array(offset_m), model=modal.model.with_parameters(
        stiffness_nm_rad=modal.model.stiffness_nm_rad * factors))
    warnings = springs_warnings(fit, modal.model)
    assert len(warnings) == len(warned), warnings
    for warning, expected in zip(warnings, warned):
        assert expected in warning, warnings
