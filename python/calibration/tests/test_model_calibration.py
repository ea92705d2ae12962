"""Calibrating the arm's model, whole: an arm off its URDF (stiffening
springs, links off, an undeclared sensor) recorded by a MEMS accelerometer
over a short plan gives a model that predicts the arm's modes where it was
never measured, and a bundle that states its domain; recordings of another
robot, an axis left with too little, and payloads outside the model's range
are refused naming the file or the argument, with nothing written; the
command line does it all from files."""

import collections
import contextlib
import io
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.bundle import model_calibration as mc
from vantrel_calibration.report import model_report
from vantrel_calibration.simulation.arm_effects import ArmEffects
from vantrel_calibration.model.arm_model_file import read_arm_model
from vantrel_calibration.identify.identification import group_repeats
from vantrel_calibration.bundle.workspace_network import TrainingSettings

PAYLOAD_KG = 1.5
SENSOR = vc.Accelerometer(sample_time_s=0.00125, noise_m_s2=0.05, quantization_m_s2=0.0383, offset_m=(0.05, 0, 0),
                          seed=3)
EFFECTS = ArmEffects(hardening_rad2=100.0, link_mass_error=0.15, link_inertia_error=0.15, link_com_error_m=0.01,
                     sensor_mass_kg=0.05, seed=4)
# Enough to check the whole road, not the networks' accuracy (their own
# suite does that).
QUICK = TrainingSettings(pose_count=3000, payload_levels=4, steps=1500)
HELD_OUT = np.array([[0.4, -1.2, 1.4, -1.9, 1.1, 0.3], [-2.0, -0.5, -1.0, 0.5, -1.4, 2.0],
                     [1.0, -2.2, 2.4, -2.8, 0.3, -0.7]])


def arm(payload_kg=PAYLOAD_KG):
    return vc.ElasticArm(payload_kg=payload_kg, effects=EFFECTS)


@pytest.fixture(scope="module")
def recordings():
    plan = vc.workspace_plan(vc.example_ur5_urdf(), sensor=SENSOR, count=8)
    return vc.record_on_arm(arm(), plan.experiments, SENSOR, measure_joint_angles=False)


# What `calibrated`'s calibration said on stderr as it worked, line by line.
PROGRESS = []


@pytest.fixture(scope="module")
def calibrated(recordings, tmp_path_factory):
    bundle = tmp_path_factory.mktemp("calibrated") / "bundle"
    said = io.StringIO()
    with contextlib.redirect_stderr(said):
        calibration = mc.calibrate_model(recordings, vc.example_ur5_urdf(), bundle, payload_range_kg=(0.0, 3.0),
                                         training=QUICK)
    PROGRESS[:] = said.getvalue().splitlines()
    return calibration


def test_every_long_step_of_the_calibration_says_what_it_does(calibrated):
    """A step that takes minutes without a word looks like a hung command:
    each says what it does as it starts and that it is done."""
    # Not a loop's count nor a long call's heartbeat ("still running after
    # N s ..."), which a busy machine prints and an idle one may not.
    started = [re.sub(r"\d+", "N", line) for line in PROGRESS
               if line.endswith(" ...") and not re.search(r": (\d+ of \d+|still running after \d+ s) \.\.\.$", line)]
    # Steps alone: no swings to fit, no validation moves to predict.
    assert started == ["identifying modes: N ...", "fitting the model's springs and damping ...",
                       "fitting the model's structures: N ...", "choosing the modes each axis is shaped for ...",
                       "sampling the model's modes: N ...", "training the networks: N ...",
                       "following the networks along moves ...", "writing the bundle ..."], PROGRESS
    assert len([line for line in PROGRESS if "done in" in line]) == len(started), PROGRESS


def test_the_model_predicts_the_arm_where_it_was_not_measured(calibrated):
    assert calibrated.refused == []
    assert calibrated.fit.held_out["chosen"] == "load-stiffening springs, corrected bodies"
    for payload_kg in (0.0, 3.0):
        truth = np.array([arm(payload_kg).linear_modes(q).frequencies_rad_s for q in HELD_OUT])
        error = np.abs(calibrated.fit.model.modes(HELD_OUT, payload_kg).frequencies_rad_s / truth - 1)
        assert np.median(error) < 0.005 and error.max() < 0.03, payload_kg


def test_the_bundle_states_its_domain_and_carries_its_model(calibrated):
    import _shaper_core

    bundle = _shaper_core.model.ModelBundle.load(calibrated.bundle_path)
    assert bundle.domain.payload_kg == (0.0, 3.0)
    assert bundle.feature_schema.feature_names[:7] == [f"j{k}_rad" for k in range(6)] + ["m0_kg_m2"]
    model, document = read_arm_model(calibrated.arm_model_path)
    np.testing.assert_array_equal(model.modes(HELD_OUT, 1.0).frequencies_rad_s,
                                  calibrated.fit.model.modes(HELD_OUT, 1.0).frequencies_rad_s)
    assert document["payload_range_kg"] == [0.0, 3.0]
    assert document["structure"]["name"] == calibrated.fit.held_out["chosen"]
    with open(os.path.join(calibrated.bundle_path, "model_bundle.json"), encoding="utf-8") as stream:
        manifest = json.load(stream)
    assert manifest["metadata"]["arm_model"] == "arm_model.json"
    assert manifest["metadata"]["identified_payloads_kg"] == [1.5]
    assert manifest["calibrated_with"]["payload_kg"] == 1.5
    lines = model_report.summary_lines(calibrated)
    assert lines[0].startswith(f"recordings: {calibrated.recordings} (0 left out)")
    assert any(line.startswith("model structure: load-stiffening springs, corrected bodies") for line in lines)
    assert f"payloads identified: 1.5 kg ({len(calibrated.observations)} experiments at 8 poses)" in lines


def test_weighing_by_noise_predicts_as_well_and_says_so_in_the_file(recordings, calibrated, tmp_path):
    """The frequencies weighed by the noise their recordings leave: the
    model still predicts the arm where it was not measured, and its file
    says how it was fitted; the default's file is as it was. A default
    payload asked of the calibration is the one the feedforward takes when
    none is stated (it was dropped: such a call was refused)."""
    by_noise = mc.calibrate_model(recordings, vc.example_ur5_urdf(), tmp_path / "bundle", payload_range_kg=(0.0, 3.0),
                                  show_progress=False, training=QUICK, mode_weights="noise", default_payload_kg=1.0)
    for payload_kg in (0.0, 3.0):
        truth = np.array([arm(payload_kg).linear_modes(q).frequencies_rad_s for q in HELD_OUT])
        error = np.abs(by_noise.fit.model.modes(HELD_OUT, payload_kg).frequencies_rad_s / truth - 1)
        assert np.median(error) < 0.005 and error.max() < 0.03, payload_kg
    stated = read_arm_model(by_noise.arm_model_path)[1]["structure"]["mode_weights"]
    assert stated == {"by": "noise", "model_error_floor": by_noise.fit.model_error_floor}
    assert "mode_weights" not in read_arm_model(calibrated.arm_model_path)[1]["structure"]
    # The feedforward's own reader takes the file as it is.
    import _shaper_core

    held = np.repeat(HELD_OUT[:1], 50, axis=0)
    command, _ = _shaper_core.process_model_feedforward(held, 0.001, arm_model_file=by_noise.arm_model_path,
                                                        payload_kg=1.0, check_against_raw=False)
    assert command.shape[1] == 6 and np.isfinite(command).all()
    defaulted, diagnostics = _shaper_core.process_model_feedforward(
        held, 0.001, arm_model_file=by_noise.arm_model_path, check_against_raw=False)
    np.testing.assert_array_equal(defaulted, command)
    assert diagnostics["payload_source"] == "arm_model_file"
    assert "default_payload_kg" not in read_arm_model(calibrated.arm_model_path)[1]
    said = [line for line in model_report.summary_lines(by_noise) if "weighed by its own standard deviation" in line]
    assert len(said) == 1 and "--mode-weights noise" in said[0]
    assert not any("weighed by" in line for line in model_report.summary_lines(calibrated))


@pytest.mark.parametrize("option, message", [
    (dict(mode_weights="snr"), "mode_weights must be one of 'share', 'noise'; got 'snr'"),
    (dict(effects=("servo", "backlash")), "effects names no effect the move fit knows: 'backlash'"),
])
def test_an_unknown_option_is_refused_before_any_recording_is_read(tmp_path, option, message):
    with pytest.raises(ValueError, match=message):
        mc.calibrate_model([], vc.example_ur5_urdf(), tmp_path / "bundle", **option)
    assert os.listdir(tmp_path) == []


def renamed(recording, **changes):
    return vc.Recording(**{**vars(recording), **changes})


@pytest.mark.parametrize("change, message", [
    # A recording that names its joints alone, as every one before the
    # URDF's digest, is held to them.
    (lambda r: renamed(r, joint_names=tuple(f"j{k}" for k in range(6)), urdf_sha256=None), "are not the URDF's"),
    (lambda r: renamed(r, joint_names=tuple(f"j{k}" for k in range(6))), "a recording made on another robot"),
    # Same joints, another URDF: what an edited or another robot's file is.
    (lambda r: renamed(r, urdf_sha256="0" * 64), r"a recording made on another robot \(joints \['shoulder_pan_joint',"
                                                 r".*URDF digest 000000000000\.\.\.\) than the URDF .*ur5_robot.urdf "
                                                 r"\(joints \['shoulder_pan_joint'.*digest [0-9a-f]{12}\.\.\.\)"),
    (lambda r: renamed(r, pose_rad=r.pose_rad + [0, 0, 4.0, 0, 0, 0], command_rad=r.command_rad + [0, 0, 4.0, 0, 0, 0]),
     "outside the URDF's limits"),
    (lambda r: renamed(r, pose_rad=np.r_[r.pose_rad, 0.0], command_rad=np.c_[r.command_rad, np.zeros(len(r.command_rad))],
                       joint_names=None), "has 7 joints; the URDF has 6"),
])
def test_a_recording_of_another_robot_is_refused_by_name_and_nothing_written(recordings, tmp_path, change, message):
    odd = renamed(change(recordings[5]), path="/recordings/odd.npz")
    with pytest.raises(mc.ModelCalibrationError, match=message) as raised:
        mc.calibrate_model(recordings[:5] + [odd] + recordings[6:], vc.example_ur5_urdf(), tmp_path / "bundle",
                           show_progress=False, training=QUICK)
    assert str(raised.value).startswith("/recordings/odd.npz: ")
    assert os.listdir(tmp_path) == []


def test_an_axis_left_with_too_little_stops_it_saying_what_to_do(recordings, tmp_path):
    poses = sorted({tuple(r.pose_rad) for r in recordings})
    kept = [r for r in recordings if r.excited_axis != 5 or tuple(r.pose_rad) in poses[:2]]
    with pytest.raises(mc.ModelCalibrationError, match="axis 5 keeps a usable recording at 2 poses.*Record its steps "
                                                      "again"):
        mc.calibrate_model(kept, vc.example_ur5_urdf(), tmp_path / "bundle", show_progress=False, training=QUICK)
    assert os.listdir(tmp_path) == []


def test_a_recording_without_a_mode_is_left_out_with_its_reason(recordings):
    import _shaper_core

    quiet = recordings[0]
    rng = np.random.default_rng(0)
    noise_only = renamed(quiet, tool_acceleration_m_s2=9.81 + 0.05 * rng.standard_normal(
        quiet.tool_acceleration_m_s2.shape), path="/recordings/noise.npz")
    observations, refused = mc.identify_recordings([noise_only] + recordings[1:8],
                                                   _shaper_core.Dynamics(vc.example_ur5_urdf()), show_progress=False)
    assert [path for path, _ in refused] == ["/recordings/noise.npz"]
    assert "no mode stands above the noise" in refused[0][1]
    # Every other experiment (its repeats together) is identified.
    assert len(observations) == len(group_repeats(recordings[1:8]))


def test_a_bundle_for_another_payload_range_comes_from_the_model_alone(calibrated, tmp_path):
    with pytest.raises(ValueError, match=r"the payload range \[0, 4\] kg .* lies outside the payload range the arm "
                                         r"model of .* vouches for, \[0, 3\] kg"):
        mc.bundle_from_arm_model(calibrated.arm_model_path, tmp_path / "heavy", payload_range_kg=(0.0, 4.0),
                                 training=QUICK)
    assert os.listdir(tmp_path) == []
    light = mc.bundle_from_arm_model(calibrated.arm_model_path, tmp_path / "light", payload_range_kg=(0.0, 1.0),
                                     training=QUICK)
    import _shaper_core

    assert _shaper_core.model.ModelBundle.load(light.path).domain.payload_kg == (0.0, 1.0)
    assert light.ranks == mc.mode_ranks(calibrated.fit.model, *light.joint_box_rad, (0.0, 1.0), 2)[0]


def test_a_truncated_arm_model_writes_no_bundle(calibrated, tmp_path):
    broken = tmp_path / "arm_model.json"
    text = open(calibrated.arm_model_path).read()
    broken.write_text(text[: len(text) // 2])
    with pytest.raises(ValueError, match="is not a whole JSON arm model"):
        mc.bundle_from_arm_model(broken, tmp_path / "bundle", training=QUICK)
    assert sorted(os.listdir(tmp_path)) == ["arm_model.json"]


def test_the_command_line_plans_simulates_and_refuses_by_flag(tmp_path, calibrated):
    # The whole road through the command, calibration included, is the
    # calibration guide's (docs/guides/calibrate-an-arm.md), which docs/tests runs as written.
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}

    def run(*arguments):
        return subprocess.run([sys.executable, "-m", "vantrel_calibration", *map(str, arguments)], cwd=tmp_path,
                              capture_output=True, text=True, env=environment, timeout=600)

    urdf = vc.example_ur5_urdf()
    planned = run("plan", "--urdf", urdf, "--poses", 6, "--sensor-noise", 0.05, "--sensor-rate", 800, "--out",
                  "plan.npz")
    assert planned.returncode == 0, planned.stderr
    assert "plan: 6 poses x 6 axes" in planned.stdout
    simulated = run("simulate", "plan.npz", "--out", "recordings", "--noise", 0.05, "--sensor-rate", 800,
                    "--quantization", 0.0383, "--hardening", 100, "--payload", 1.0, "--link-mass-error", 0.1)
    assert simulated.returncode == 0, simulated.stderr
    assert vc.read_recording(tmp_path / "recordings" / "pose000_axis0.npz").joint_names[0] == "shoulder_pan_joint"
    for arguments, message in ((("recordings", "--urdf", urdf, "--bundle", "bundle", "--payload-range", 3, 1),
                                "lower <= upper"),
                               (("bundle", "--arm-model", calibrated.arm_model_path, "--bundle", "other",
                                 "--payload-range", 0, 5), "vouches for, [0, 3] kg"),
                               (("bundle", "--arm-model", tmp_path / "missing.json", "--bundle", "other"),
                                "missing.json: cannot be read"),
                               # The box is the flag's to mend, not the URDF's limits.
                               (("bundle", "--arm-model", calibrated.arm_model_path, "--bundle", "other", "--lower",
                                 0, 0, 0, "--upper", 1, 1, 1), "--lower gives 3 angles; the URDF")):
        refused = run(*arguments)
        assert refused.returncode == 2, refused.stderr
        assert message in refused.stderr and "Traceback" not in refused.stderr
    assert sorted(os.listdir(tmp_path)) == ["plan.npz", "recordings"]


def test_the_bundle_states_the_period_and_payload_of_its_recordings(recordings, calibrated, tmp_path):
    import _shaper_core

    stated = _shaper_core.model.ModelBundle.load(calibrated.bundle_path).calibrated_with
    assert (stated.sample_time_s, stated.payload_kg) == (recordings[0].command_sample_time_s, PAYLOAD_KG)
    # A bundle for another range, from the model alone, takes the period of
    # the bundle its arm model lies in, or the one it is told, and the
    # payload only when its range holds it.
    light = mc.bundle_from_arm_model(calibrated.arm_model_path, tmp_path / "light", payload_range_kg=(0.0, 1.0),
                                     training=QUICK)
    stated = _shaper_core.model.ModelBundle.load(light.path).calibrated_with
    assert (stated.sample_time_s, stated.payload_kg) == (recordings[0].command_sample_time_s, None)
    told = mc.bundle_from_arm_model(calibrated.arm_model_path, tmp_path / "told", training=QUICK, sample_time_s=0.004)
    stated = _shaper_core.model.ModelBundle.load(told.path).calibrated_with
    assert (stated.sample_time_s, stated.payload_kg) == (0.004, PAYLOAD_KG)


def test_the_arm_models_modes_in_the_shaping_stack_follow_the_arm_along_moves(calibrated):
    """What the networks miss on this arm (4.3 % at worst along the results page's
    moves): with adaptive_mode_source="arm_model" a session shapes with the
    identified model's own modes, within 3 % of the arm's along moves drawn
    across the workspace, at payloads 0, the calibrated one and twice it."""
    import _shaper_core

    rng = np.random.default_rng(11)
    dynamics = _shaper_core.Dynamics(vc.example_ur5_urdf())
    lower, upper = (np.asarray(limit) for limit in dynamics.joint_limits)
    # The elbow short of its fold, where the arm's modes leave the model's
    # linear range (links touching).
    lower[2], upper[2] = -2.8, 2.8
    ends = rng.uniform(lower, upper, (4, 2, 6))
    poses = np.concatenate([start + np.linspace(0.0, 1.0, 25)[:, None] * (goal - start) for start, goal in ends])
    Pose = collections.namedtuple("Pose", "joint_angles tcp_position")
    states = [Pose(q, None) for q in poses]
    worst = {}
    for payload_kg in (0.0, PAYLOAD_KG, 2 * PAYLOAD_KG):
        session = _shaper_core.ShaperCore.from_bundle(calibrated.bundle_path, tcp_payload_mass_kg=payload_kg,
                                                      adaptive_mode_source="arm_model")
        inferred = session.infer_fitted_mode_sequence(states)
        errors, exact = [], arm(payload_kg)
        for q, axes in zip(poses, inferred):
            truth = exact.linear_modes(q).frequencies_rad_s
            for axis, pairs in axes:
                errors += list(np.abs(np.array([w for w, _ in pairs]) / truth[calibrated.ranks[axis]] - 1))
        worst[payload_kg] = max(errors)
    assert max(worst.values()) < 0.03, worst
