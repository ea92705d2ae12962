"""The model checked against the arm: each validation move's residual
vibration read from the accelerometer (`vibration_estimate`), next to what
the model predicts of it (`validation`).

The recorded residual is checked against the simulated arm's own tool
point, never against the model; a model that misdescribes the arm must be
flagged, one that describes it must not."""

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.recording.recording import Recording
from vantrel_calibration.model.validation import MISS_FACTOR, validate_move
from vantrel_calibration.plan.validation_moves import plan_validation_moves
from vantrel_calibration.identify.vibration_estimate import estimate_vibration

from played_moves import HARDENING_RAD2, PAYLOAD_KG, SENSOR, STIFFNESS, T, URDF, played_moves


@pytest.fixture(scope="module")
def arm():
    return vc.ElasticArm(stiffness_nm_rad=STIFFNESS, payload_kg=PAYLOAD_KG, hardening_rad2=HARDENING_RAD2)


@pytest.fixture(scope="module")
def recorded(arm):
    """Four validation moves between the default plan's poses, each played
    raw on the arm with a MEMS-class sensor: (the command, its recording)."""
    return played_moves(arm, 4, 2.0, "move{}")


def rest_index(command):
    return int(np.flatnonzero(np.any(np.diff(command, axis=0) != 0.0, axis=1))[-1]) + 1


def test_the_recorded_residual_is_the_arms_own(arm, recorded):
    resolved = 0
    for command, recording in recorded:
        estimate = estimate_vibration(recording.tool_acceleration_m_s2, SENSOR.sample_time_s, rest_index(command) * T,
                                      SENSOR.noise_m_s2, 2.0 * np.pi * 2.0)
        truth_m = 1e-3 * arm.residual_mm(command, T, rest_index(command), hold_s=0.0)
        # Below the floor the noise sets, a residual is not read.
        if truth_m < 1.5 * estimate.floor_m:
            assert estimate.at_most_m < 2.0 * max(truth_m, estimate.floor_m)
            continue
        resolved += 1
        assert estimate.resolved
        # The sensor sits 5 cm from the tool point on the same link.
        assert estimate.residual_m == pytest.approx(truth_m, rel=0.3), (estimate.residual_m, truth_m)
    assert resolved >= 2


def test_a_still_arm_reads_below_its_floor_and_the_floor_is_the_noises(arm):
    command = np.repeat(np.array([[0.0, -1.6, 1.5, -1.5, -1.6, 0.0]]), 3000, axis=0)
    readings = arm.play(command, T, SENSOR).accelerometer_m_s2
    estimate = estimate_vibration(readings, SENSOR.sample_time_s, 0.3, SENSOR.noise_m_s2, 2.0 * np.pi * 2.0)
    assert not estimate.resolved and estimate.at_most_m == estimate.floor_m
    # Four times the noise, four times the floor; twice the frequency, a
    # quarter of it.
    louder = estimate_vibration(readings, SENSOR.sample_time_s, 0.3, 4 * SENSOR.noise_m_s2, 2.0 * np.pi * 2.0)
    faster = estimate_vibration(readings, SENSOR.sample_time_s, 0.3, SENSOR.noise_m_s2, 2.0 * np.pi * 4.0)
    assert louder.floor_m == pytest.approx(4 * estimate.floor_m) and faster.floor_m == pytest.approx(
        estimate.floor_m / 4)


@pytest.mark.parametrize("scale, flagged", [(1.0, False), (1.6, True)])
def test_a_model_that_misdescribes_the_arm_is_flagged_and_one_that_describes_it_is_not(arm, recorded, scale,
                                                                                         flagged):
    # 1.6 times the arm's stiffness: every mode 26 % fast, the residuals of
    # each move far from what the arm rings with.
    model = ArmModel(URDF, STIFFNESS * scale, arm.damping_nms_rad, hardening_rad2=np.full(6, HARDENING_RAD2))
    validations = [validate_move(model, np.zeros(3), np.zeros(3), recording, 2.0 * np.pi * 2.0)
                   for _, recording in recorded]
    assert any(v.flags for v in validations) == flagged, [v.flags for v in validations]
    if not flagged:
        for v in validations:
            if v.raw.resolved:
                assert 1 / MISS_FACTOR < v.raw.predicted_m / v.raw.recorded_m < MISS_FACTOR
    else:
        assert all(f.startswith("raw: the model predicts") for v in validations for f in v.flags)


@pytest.mark.parametrize("arguments, message", [
    (dict(count=-1), "count must be an integer >= 0"),
    (dict(speed=2.0), r"speed must lie within \(0, 1\]"),
    (dict(floor_m=5.0), "only 0 of count = 3 validation moves could be drawn .* floor_m = 5.0 m"),
    (dict(count=200), r"only \d+ of count = 200 validation moves"),
])
def test_moves_that_cannot_be_drawn_are_refused_naming_the_argument(arguments, message):
    with pytest.raises(ValueError, match=message):
        plan_validation_moves(_shaper_core.Dynamics(URDF), URDF, vc.workspace_plan(URDF).poses_rad,
                              **{"count": 3, **arguments})


def test_the_plans_validation_moves_are_stored_read_back_and_fit_its_arm_time(tmp_path):
    plan = vc.workspace_plan(URDF, SENSOR, swings=True, validation_moves=3)
    moves = [e for e in plan.experiments if e.kind == "move"]
    assert len(moves) == 3 and plan.experiments[-3:] == moves
    # A check, not a calibration: a tenth of the arm time at most.
    assert sum(e.duration_s for e in moves) <= 0.1 * plan.arm_time_s <= 48.0
    path = vc.write_plan(tmp_path / "plan", plan.poses_rad, plan.steps_rad, repeats=plan.repeats,
                         swings=plan.swings, validation_moves=plan.validation_moves)
    stored = vc.read_plan(path)
    assert [(e.name, e.kind) for e in stored] == [(e.name, e.kind) for e in plan.experiments]
    for a, b in zip(stored[-3:], moves):
        np.testing.assert_array_equal(a.command_rad, b.command_rad)
    with np.load(path) as arrays:
        broken = {k: v for k, v in arrays.items() if k != "move_hold_s"}
    np.savez(path, **broken)
    with pytest.raises(ValueError, match=r"not a plan \(missing key 'move_hold_s' \(.* give the validation moves"):
        vc.read_plan(path)


def written_model(tmp_path, stiffness_nm_rad, damping_nms_rad, name):
    from vantrel_calibration.model.arm_model_file import arm_model_document, write_arm_model

    model = ArmModel(URDF, stiffness_nm_rad, damping_nms_rad, hardening_rad2=np.full(6, HARDENING_RAD2))
    document = arm_model_document(model, [0.0, 3.0], [PAYLOAD_KG], np.zeros((1, 6)),
                                  {"name": name, "free": [], "held_out_errors": {}, "chosen_by": "test"}, {},
                                  {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})
    return write_arm_model(tmp_path / f"{name}.json", document)


def played(arm, commands, recorded):
    """The second session: each feedforward command played on the arm."""
    return [Recording(0, c[0], c, T, PAYLOAD_KG, tool_acceleration_m_s2=arm.play(c, T, SENSOR).accelerometer_m_s2,
                      tool_acceleration_sample_time_s=SENSOR.sample_time_s,
                      accelerometer_offset_m=np.array(SENSOR.offset_m), path=f"{raw.path}_feedforward",
                      experiment="move") for c, (_, raw) in zip(commands, recorded)]


@pytest.mark.parametrize("scale, flagged", [(1.0, False), (1.3, True)])
def test_the_feedforwards_gain_is_measured_and_a_model_that_promises_too_much_is_flagged(arm, recorded, tmp_path,
                                                                                         scale, flagged):
    from vantrel_calibration.model.validation import feedforward_commands, validate_feedforward

    path = written_model(tmp_path, STIFFNESS * scale, arm.damping_nms_rad, "model")
    raw = [r for _, r in recorded]
    second = played(arm, feedforward_commands(path, raw), recorded)
    validations = validate_feedforward(path, raw, second, 2.0 * np.pi * 2.0)
    assert any(v.flags for v in validations) == flagged, [v.flags for v in validations]
    for v, (command, _) in zip(validations, recorded):
        truth = arm.residual_mm(command, T, rest_index(command), hold_s=0.0)
        if not flagged and v.raw.resolved:
            # Read from the arm: a lower bound where the feedforward's
            # residual is below the noise's floor, never above the truth's
            # by more than the reading's error.
            assert v.measured_gain > 10.0
        if v.raw.resolved:
            assert v.measured_gain_bound == (not v.feedforward.resolved)
        else:
            # Two noise floors over each other are no gain.
            assert v.measured_gain is None and not v.measured_gain_bound
        assert v.raw.recorded_at_most_m < 2.0 * max(1e-3 * truth, v.raw.floor_m)


def test_a_feedforward_recording_of_another_command_is_refused_naming_it(arm, recorded, tmp_path):
    from vantrel_calibration.model.validation import validate_feedforward

    path = written_model(tmp_path, STIFFNESS, arm.damping_nms_rad, "model")
    raw = [r for _, r in recorded]
    # The raw moves played again in place of their feedforward.
    with pytest.raises(ValueError, match=r"move0: a recording of another command than the feedforward of move0"):
        validate_feedforward(path, raw, raw, 2.0 * np.pi * 2.0)
    with pytest.raises(ValueError, match="feedforward_recordings holds 1 recordings; raw_recordings 4"):
        validate_feedforward(path, raw, raw[:1], 2.0 * np.pi * 2.0)
