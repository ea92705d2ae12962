"""A plan that records part of its poses at a second payload: which poses,
in which order, through its file and the command, and played on the
simulated arm at the payload each pose asks for."""

import math
import os

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.model import model_structure
from vantrel_calibration.command import cli
from vantrel_calibration.plan import plan_payloads
from vantrel_calibration.plan.workspace import workspace_plan

URDF = vc.example_ur5_urdf()


@pytest.fixture(scope="module")
def plans():
    """The default plan, and the same with half its poses at 0 kg."""
    return workspace_plan(URDF), workspace_plan(URDF, second_payload_kg=0.0)


def test_the_second_payload_takes_every_other_pose_and_the_payload_changes_once(plans):
    one, two = plans
    # The same poses and the same arm time: only who carries what changes.
    # Farthest-point order alternates between the payloads, so each spreads
    # over the workspace; the plan's own payload is played first.
    np.testing.assert_array_equal(two.poses_rad, np.vstack([one.poses_rad[0::2], one.poses_rad[1::2]]))
    assert two.arm_time_s == one.arm_time_s <= 480.0
    assert one.payloads_kg is None and all(e.payload_kg is None for e in one.experiments)
    payloads = [e.payload_kg for e in two.experiments]
    assert payloads == [None] * 36 + [0.0] * 36
    assert plan_payloads.payload_groups(two.payloads_kg)[1] == (0.0, 6, 11)


@pytest.mark.parametrize("count, share, second", [(12, 0.5, [1, 3, 5, 7, 9, 11]), (12, 0.25, [3, 7, 11]),
                                                  (7, 0.5, [1, 3, 5, 6]), (6, 1 / 3, [2, 5])])
def test_the_second_payload_is_spread_along_the_farthest_point_order(count, share, second):
    taken = plan_payloads.check_second_payload(1.0, share, count)
    first, chosen = plan_payloads.second_payload_order(count, taken)
    assert chosen.tolist() == second
    assert sorted(first.tolist() + chosen.tolist()) == list(range(count))


@pytest.mark.parametrize("options, message", [
    (dict(second_payload_kg=-0.5), "second_payload_kg must be a payload within"),
    (dict(second_payload_kg=math.nan), "second_payload_kg must be a payload within"),
    (dict(second_payload_kg=0.0, second_payload_share=1.0), "second_payload_share must be a fraction"),
    (dict(second_payload_kg=0.0, second_payload_share=0.01), "second_payload_share = 0.01 of 12 poses leaves"),
])
def test_a_second_payload_the_plan_cannot_hold_is_refused_naming_it(options, message):
    with pytest.raises(ValueError, match=message):
        workspace_plan(URDF, **options)


def test_the_plan_file_keeps_each_poses_payload(plans, tmp_path):
    _, two = plans
    path = vc.write_plan(tmp_path / "two", two.poses_rad, two.steps_rad, repeats=two.repeats,
                         payloads_kg=two.payloads_kg)
    stored = np.load(path)
    assert int(stored["format_version"]) == 2
    np.testing.assert_array_equal(stored["payload_kg"], two.payloads_kg)
    back = vc.read_plan(path)
    assert [(e.name, e.payload_kg) for e in back] == [(e.name, e.payload_kg) for e in two.experiments]
    for read, made in zip(back, two.experiments):
        np.testing.assert_array_equal(read.command_rad, made.command_rad)


def test_a_plan_of_one_payload_is_written_and_read_as_before(plans, tmp_path):
    one, _ = plans
    path = vc.write_plan(tmp_path / "one", one.poses_rad, one.steps_rad, repeats=one.repeats)
    assert "format_version" not in np.load(path) and "payload_kg" not in np.load(path)
    # A file from before versions, written by hand: every experiment at the
    # plan's one payload.
    np.savez(tmp_path / "old.npz", poses_rad=one.poses_rad, step_rad=0.003, max_velocity_rad_s=1.0,
             max_acceleration_rad_s2=20.0, max_jerk_rad_s3=400.0, sample_time_s=0.001, rest_before_s=0.2,
             record_s=5.0)
    for file in (path, tmp_path / "old.npz"):
        assert all(e.payload_kg is None for e in vc.read_plan(file))


@pytest.mark.parametrize("change, message", [
    (dict(format_version=np.int64(3)), "format_version must be one of 1, 2; got 3"),
    (dict(format_version=np.array([2, 2])), "format_version must be one of 1, 2"),
    (dict(format_version=np.float64(2.0)), "format_version must be integers"),
    (dict(format_version=np.int64(2), payload_kg=None), "missing key 'payload_kg'"),
    (dict(format_version=None), "payload_kg needs format_version 2"),
    (dict(payload_kg=np.zeros(5)), r"payload_kg must be one number \(kg\) or NaN per pose, shape \(6,\)"),
    (dict(payload_kg=np.array([0.0, 1, 1, 1, 1, -1])), "payload_kg must be NaN .* got -1.0"),
    (dict(payload_kg=np.array([0.0, 1, 1, 1, 1, np.inf])), "payload_kg must be NaN .* got inf"),
    (dict(payload_kg=np.array(["a"] * 6)), "payload_kg must be numbers"),
])
def test_a_malformed_version_2_plan_is_refused_naming_the_file_and_key(tmp_path, change, message):
    arrays = dict(poses_rad=np.zeros((6, 6)), step_rad=0.003, max_velocity_rad_s=1.0, max_acceleration_rad_s2=20.0,
                  max_jerk_rad_s3=400.0, sample_time_s=0.001, rest_before_s=0.2, record_s=5.0,
                  format_version=np.int64(2), payload_kg=np.array([np.nan] * 3 + [0.0] * 3))
    arrays.update(change)
    path = str(tmp_path / "bad.npz")
    np.savez(path, **{key: value for key, value in arrays.items() if value is not None})
    with pytest.raises(ValueError, match=f"^{path}: not a plan \\({message}"):
        vc.read_plan(path)


def test_each_experiment_is_played_at_its_payload(plans):
    _, two = plans
    arm = vc.ElasticArm(payload_kg=1.5, hardening_rad2=50.0)
    sensor = vc.Accelerometer(noise_m_s2=0.0)
    first, second = two.experiments[0], two.experiments[-1]
    recorded = vc.record_on_arm(arm, [first, second], sensor)
    assert [r.payload_kg for r in recorded] == [1.5, 0.0]
    # The arm bare, made on its own, gives the very same signals.
    bare = vc.record_on_arm(vc.ElasticArm(payload_kg=0.0, hardening_rad2=50.0), [second], sensor)[0]
    np.testing.assert_array_equal(recorded[1].tool_acceleration_m_s2, bare.tool_acceleration_m_s2)
    np.testing.assert_array_equal(recorded[1].joint_angles_rad, bare.joint_angles_rad)
    assert not np.array_equal(recorded[0].joint_angles_rad[:, 1] - first.pose_rad[1],
                              bare.joint_angles_rad[:, 1] - second.pose_rad[1])


def test_the_command_plans_and_simulates_two_payloads(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["plan", "--urdf", URDF, "--second-payload", "--poses", "6", "--out", "plan"]) == 0
    said = capsys.readouterr().out
    # 36 steps, a swing of each joint, the shoulder's and elbow's again
    # where gravity leaves them unloaded, and three validation moves.
    assert said.startswith("plan: 6 poses x 6 axes, 47 experiments")
    assert "  pose000-pose002 (3 poses): the payload you calibrate at (simulate: --payload)\n" \
           "  then change the payload once: pose003-pose005 (3 poses): 0 kg at the tool point (the arm bare)" in said
    assert cli.main(["simulate", "plan.npz", "--out", "recordings", "--payload", "2"]) == 0
    assert "payloads recorded: 0, 2 kg" in capsys.readouterr().out
    payloads = {name[:7]: vc.read_recording(os.path.join("recordings", name)).payload_kg
                for name in sorted(os.listdir("recordings"))}
    # The swings and validation moves at the payload calibrated at, before
    # it changes.
    assert payloads == {"pose000": 2.0, "pose001": 2.0, "pose002": 2.0, "pose003": 0.0, "pose004": 0.0,
                        "pose005": 0.0, "swing_j": 2.0, "move0.n": 2.0, "move1.n": 2.0, "move2.n": 2.0}


@pytest.mark.parametrize("flags, payloads", [([], [None, 0.0]), (["--second-payload", "0.5"], [None, 0.5]),
                                             (["--one-payload"], None)])
def test_the_arm_bare_is_the_plans_second_payload_unless_one_is_asked(tmp_path, monkeypatch, flags, payloads):
    """A plan of one payload leaves every stiffness, damping and mass free
    to scale alike: the second payload is the default, and the plans made
    before it stay one flag away (a version 1 file)."""
    monkeypatch.chdir(tmp_path)
    assert cli.main(["plan", "--urdf", URDF, "--poses", "6", "--out", "plan", *flags]) == 0
    stored = sorted({None if np.isnan(p) else float(p) for p in np.load("plan.npz")["payload_kg"]},
                    key=lambda p: -1 if p is None else p) if payloads else None
    assert stored == payloads
    assert int(np.load("plan.npz").get("format_version", 1)) == (1 if payloads is None else 2)


@pytest.mark.parametrize("arguments, message", [
    (["--one-payload", "--second-payload", "1"], "--one-payload and --second-payload 1: a plan has one payload or two"),
    (["--second-payload", "-1"], "--second-payload must be a payload within 0..1000 kg; got -1.0"),
    (["--second-payload", "1", "--second-payload-share", "0"], "--second-payload-share must be a fraction"),
    (["--method", "box", "--lower", *["0"] * 6, "--upper", *["0.1"] * 6, "--second-payload"],
     "--second-payload needs --method workspace"),
])
def test_the_command_refuses_a_second_payload_naming_the_flag(tmp_path, monkeypatch, capsys, arguments, message):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["plan", "--urdf", URDF, "--out", "plan", *arguments]) == 2
    assert message in capsys.readouterr().err
    assert not os.path.exists("plan.npz")


class _Chosen(Exception):
    """Stops the command once it has chosen the structures to fit."""


@pytest.mark.parametrize("arguments, offered", [
    ([], model_structure.STRUCTURES),
    (["--common-hardening"], model_structure.WITH_COMMON_HARDENING),
    (["--structure", model_structure.WITH_COMMON_HARDENING[4].name], model_structure.WITH_COMMON_HARDENING[4:5]),
    (["--structure", model_structure.STRUCTURES[3].name, "--structure", model_structure.STRUCTURES[0].name],
     model_structure.STRUCTURES[0::3]),
])
def test_the_command_offers_the_shared_hardening_only_when_asked(tmp_path, monkeypatch, arguments, offered):
    monkeypatch.chdir(tmp_path)
    os.mkdir("recordings")
    chosen = []

    def calibrate(*_, structures, **__):
        chosen.extend(structures)
        raise _Chosen

    monkeypatch.setattr(cli.calibration_module, "read_recordings", lambda folder: [])
    monkeypatch.setattr(cli.model_calibration, "calibrate_model", calibrate)
    with pytest.raises(_Chosen):
        cli.main(["recordings", "--urdf", URDF, "--bundle", "bundle", *arguments])
    assert [s.name for s in chosen] == [s.name for s in offered]
