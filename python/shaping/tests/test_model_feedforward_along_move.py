"""`process_model_feedforward(reference_shaping="modes_along_move")`: the
reference shaped, before it is inverted, by fixed ZVDs covering the bands
the model's modes span along the move. Played on the independent simulated
arm (`vantrel_calibration.ElasticArm`) 10 % softer or stiffer than the
model, it leaves less vibration than the reference shaped for the goal's
modes; its settings are refused naming them before anything runs, and a
stream, which cannot see the move's poses before it must emit, refuses it."""

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc

T = 0.001
STIFFNESS = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
DAMPING = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
HARDENING = np.array([0.0, 60.0, 100.0, 0.0, 0.0, 0.0])
# A move across the workspace: the shoulder lifts and the elbow folds, so
# the springs' load and the arm's inertia, hence its modes, change along it.
START = np.array([-1.2, -2.2, 2.3, -1.6, -1.57, 0.0])
GOAL = np.array([0.6, -0.9, 0.7, -2.1, -1.0, 0.9])


def model():
    return {"urdf_path": vc.example_ur5_urdf(), "stiffness_nm_rad": STIFFNESS, "damping_nms_rad": DAMPING,
            "hardening_rad2": HARDENING, "payload_range_kg": [0.0, 3.0]}


def quintic(duration_s=1.5, rest_s=0.1):
    u = np.clip((np.arange(int(round((duration_s + 2 * rest_s) / T)) + 1) * T - rest_s) / duration_s, 0.0, 1.0)
    return START + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (GOAL - START)


def static_commands(arm_model, poses):
    """The motor angles that hold the model's link still at each pose:
    K (d + c d^3) = g(q), solved for d by Newton's method per joint."""
    rigid = arm_model.rigid(0.0)
    commands = []
    for q in poses:
        gravity = rigid.gravity_nm(q)
        deflection = gravity / STIFFNESS
        for _ in range(50):
            deflection -= (STIFFNESS * (deflection + HARDENING * deflection**3) - gravity) / (
                STIFFNESS * (1.0 + 3.0 * HARDENING * deflection**2))
        commands.append(q + deflection)
    return np.array(commands)


def residual_mm(arm, command):
    moving = np.flatnonzero(np.any(np.diff(command, axis=0) != 0.0, axis=1))
    return arm.residual_mm(command, T, 0 if len(moving) == 0 else moving[-1] + 1, hold_s=3.0)


@pytest.mark.parametrize("scale", [0.9, 1.1], ids=["softer", "stiffer"])
def test_the_modes_along_the_move_beat_the_goals_on_an_arm_10_percent_off(scale):
    payload = 1.5
    reference = quintic()
    arm = vc.ElasticArm(stiffness_nm_rad=scale * STIFFNESS, damping_nms_rad=DAMPING, hardening_rad2=HARDENING,
                        payload_kg=payload)
    raw_mm = residual_mm(arm, reference)
    gains, delays = {}, {}
    for shaping in ("lowest_mode_at_goal", "every_mode_at_goal", "modes_along_move"):
        command, diagnostics = _shaper_core.process_model_feedforward(
            reference, T, arm_model=model(), payload_kg=payload, reference_shaping=shaping)
        assert diagnostics["output"] == "feedforward"
        gains[shaping] = raw_mm / residual_mm(arm, command)
        delays[shaping] = diagnostics["shaping_delay_s"]
    # Measured: 145-183 and 355-810 times for the goal's modes, 2e4-6e4 along the move.
    assert gains["modes_along_move"] > 10.0 * max(gains["lowest_mode_at_goal"], gains["every_mode_at_goal"]), gains
    assert gains["modes_along_move"] > 1000.0, gains
    # The price: more ZVDs, each a period of its mode long.
    assert delays["modes_along_move"] > delays["every_mode_at_goal"] > delays["lowest_mode_at_goal"] > 0.0


def test_the_shaping_modes_cover_the_lowest_ranks_asked_for_and_their_delay_is_reported():
    reference = quintic()
    poses = reference[np.unique(np.floor(np.linspace(0, len(reference) - 1, 5) + 0.5).astype(int))]
    _, diagnostics = _shaper_core.process_model_feedforward(
        reference, T, arm_model=model(), payload_kg=0.0, reference_shaping="modes_along_move", along_move_poses=5,
        along_move_band_margin=1.05, along_move_ranks=1, check_against_raw=False)
    # The model's lowest mode at those poses, each held still by its static
    # command, from the calibration package's own linearisation in Python:
    # the band its ZVDs span.
    arm_model = vc.ArmModel(vc.example_ur5_urdf(), STIFFNESS, DAMPING, hardening_rad2=HARDENING)
    lowest = arm_model.modes(static_commands(arm_model, poses), 0.0, amplitudes=False).frequencies_rad_s[:, 0]
    frequencies = diagnostics["shaping_modes"][:, 0]
    assert frequencies.min() == pytest.approx(lowest.min() / 1.05, rel=2e-3)
    assert frequencies.max() == pytest.approx(lowest.max() * 1.05, rel=2e-3)
    assert np.all(frequencies[1:] / frequencies[:-1] <= 1.25 + 1e-12)
    damped = frequencies * np.sqrt(1.0 - diagnostics["shaping_modes"][:, 1] ** 2)
    delay = np.sum(2.0 * np.pi / damped)
    assert delay <= diagnostics["shaping_delay_s"] <= delay + len(frequencies) * T + 1e-12


@pytest.mark.parametrize("argument, value", [("along_move_poses", 1), ("along_move_band_step", 1.0),
                                             ("along_move_band_step", float("nan")),
                                             ("along_move_band_margin", 0.9), ("along_move_ranks", -1)])
def test_bad_cover_settings_are_refused_naming_them(argument, value):
    with pytest.raises(ValueError, match=argument):
        _shaper_core.process_model_feedforward(quintic(), T, arm_model=model(), payload_kg=0.0,
                                               reference_shaping="modes_along_move", **{argument: value})


def test_a_stream_refuses_it_saying_why():
    with pytest.raises(ValueError, match="reference_shaping must be none .*the poses of the whole move"):
        _shaper_core.ModelFeedforwardStream(T, arm_model=model(), payload_kg=0.0,
                                            reference_shaping="modes_along_move")


def test_the_cover_settings_change_nothing_else():
    reference = quintic()
    plain = _shaper_core.process_model_feedforward(reference, T, arm_model=model(), payload_kg=1.5,
                                                   reference_shaping="every_mode_at_goal")
    other = _shaper_core.process_model_feedforward(reference, T, arm_model=model(), payload_kg=1.5,
                                                   reference_shaping="every_mode_at_goal", along_move_poses=3,
                                                   along_move_band_step=1.1, along_move_band_margin=1.3,
                                                   along_move_ranks=2)
    assert np.array_equal(plain[0], other[0])
    assert np.array_equal(plain[1]["shaping_modes"], other[1]["shaping_modes"])
