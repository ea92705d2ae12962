"""The calibration's second session from the command line: the feedforward's
commands for the validation moves (`session`), played on the simulated arm
(`simulate`), read back against the model's prediction (`validate`) into
the arm-model file and the report.

The gain is checked against the simulated arm's own tool point, never
against the model; each refusal names the file and leaves the arm-model
file and the report as they were."""

import dataclasses
import json
import os
import re

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.command import cli
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, read_arm_model, write_arm_model
from vantrel_calibration.plan.feedforward_session import read_session, write_session
from vantrel_calibration.plan.plan_file import plan_robot
from vantrel_calibration.recording.recording import Recording

from played_moves import PAYLOAD_KG, SENSOR, STIFFNESS, T, URDF, played_moves

# The simulated arm of the fixture, as `simulate` builds it from its flags.
ARM_FLAGS = ["--stiffness", *map(str, STIFFNESS), "--hardening", "100", "--payload", str(PAYLOAD_KG),
             "--noise", "0.05", "--sensor-rate", "800", "--sensor-offset", "0.05", "0", "0"]


@pytest.fixture(scope="module")
def arm():
    return vc.ElasticArm(stiffness_nm_rad=STIFFNESS, payload_kg=PAYLOAD_KG, hardening_rad2=100.0)


@pytest.fixture(scope="module")
def moves(arm):
    """Three validation moves played raw on the arm: (the command, its
    recording)."""
    return played_moves(arm, 3, 2.0)


def model_document(stiffness_nm_rad, damping_nms_rad, modes=((0, 0, 9.0, 9.0, 1.0),)):
    model = ArmModel(URDF, stiffness_nm_rad, damping_nms_rad, hardening_rad2=np.full(6, 100.0))
    return arm_model_document(model, [0.0, 3.0], [PAYLOAD_KG], np.zeros((1, 6)),
                              {"name": "test", "free": [], "held_out_errors": {}, "chosen_by": "test"}, {},
                              {"frequency_error_median": 0.0, "frequency_error_max": 0.0,
                               "modes": [list(m) for m in modes]})


@pytest.fixture
def place(tmp_path, arm, moves, monkeypatch):
    """A calibration's folders: the raw recordings (with a step that is no
    validation move), the arm-model file in its bundle, and its report."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "recordings").mkdir()
    for k, (_, recording) in enumerate(moves):
        vc.write_recording(tmp_path / "recordings" / f"move{k}.npz", recording)
    step = vc.record_on_arm(arm, vc.excitation_plan(np.array([moves[0][0][0]]), axes=[1], record_s=0.5), SENSOR)[0]
    vc.write_recording(tmp_path / "recordings" / "pose000_axis1.npz", step)
    (tmp_path / "bundle").mkdir()
    write_arm_model(tmp_path / "bundle" / "arm_model.json", model_document(STIFFNESS, arm.damping_nms_rad))
    (tmp_path / "bundle_report").mkdir()
    (tmp_path / "bundle_report" / "report.json").write_text(json.dumps({"modes": [], "validation": []}))
    return tmp_path


def play_session(tmp_path):
    assert cli.main(["session", "recordings", "--arm-model", "bundle/arm_model.json", "--out", "session"]) == 0
    assert cli.main(["simulate", "session.npz", "--out", "played", *ARM_FLAGS]) == 0


def test_the_second_session_measures_the_feedforwards_gain_on_the_arm(place, arm, moves, capsys):
    before = read_arm_model(place / "bundle" / "arm_model.json")[1]
    play_session(place)
    session = read_session(place / "session.npz")
    assert session.names == ("move0", "move1", "move2") and session.payloads_kg == (PAYLOAD_KG,) * 3
    assert sorted(os.listdir(place / "played")) == ["move0.npz", "move1.npz", "move2.npz"]
    assert cli.main(["validate", "recordings", "played", "--arm-model", "bundle/arm_model.json"]) == 0
    after = read_arm_model(place / "bundle" / "arm_model.json")[1]
    # Only the validation is added: the model and the rest of the file stay.
    assert {k: v for k, v in after.items() if k != "fit"} == {k: v for k, v in before.items() if k != "fit"}
    assert {k: v for k, v in after["fit"].items() if k != "validation"} == before["fit"]
    records = after["fit"]["validation"]
    assert [r["recording"] for r in records] == ["move0.npz", "move1.npz", "move2.npz"]
    for record, (command, _) in zip(records, moves):
        rest = int(np.flatnonzero(np.any(np.diff(command, axis=0) != 0.0, axis=1))[-1]) + 1
        truth_m = 1e-3 * arm.residual_mm(command, T, rest, hold_s=0.0)
        assert record["flags"] == [], record
        if record["raw_resolved"]:
            # The arm is the model's: the gain read off it is large, and
            # the raw residual the arm's own.
            assert record["measured_gain"] > 10.0
            assert record["raw_recorded_m"] == pytest.approx(truth_m, rel=0.3)
        else:
            assert record["measured_gain"] is None
    report = json.loads((place / "bundle_report" / "report.json").read_text())
    assert [r["measured_gain"] for r in report["validation"]] == [r["measured_gain"] for r in records]
    assert report["modes"] == []
    text = (place / "bundle_report" / "validation.txt").read_text()
    assert text.count("validation move") == 3 and "the feedforward on the arm:" in text
    assert "the feedforward on the arm:" in capsys.readouterr().out


def listing(folder):
    return {os.path.relpath(os.path.join(root, name), folder): open(os.path.join(root, name), "rb").read()
            for root, _, files in os.walk(folder) for name in files}


def raw_played_as_feedforward(place):
    os.replace(place / "played" / "move1.npz", place / "elsewhere.npz")
    vc.write_recording(place / "played" / "move1.npz", vc.read_recording(place / "recordings" / "move1.npz"))


def without_accelerometer(place):
    recording = vc.read_recording(place / "played" / "move2.npz")
    vc.write_recording(place / "played" / "move2.npz", Recording(
        0, recording.pose_rad, recording.command_rad, T, PAYLOAD_KG, joint_angles_rad=recording.command_rad,
        joint_angles_sample_time_s=T, experiment="move"))


def without_modes(place):
    document = read_arm_model(place / "bundle" / "arm_model.json")[1]
    write_arm_model(place / "bundle" / "arm_model.json", {**document, "fit": {**document["fit"], "modes": []}})


def made_on_another_robot(name):
    """Rewrites the recording `name` as if made on a UR5 of another URDF:
    same joints, another digest."""
    def spoil(place):
        recording = vc.read_recording(place / name)
        vc.write_recording(place / name, dataclasses.replace(
            recording, joint_names=tuple(plan_robot(URDF)["joint_names"]), urdf_sha256="0" * 64))
    return spoil


@pytest.mark.parametrize("spoil, arguments, message", [
    (raw_played_as_feedforward, None, r"played/move1.npz: a recording of another command than the feedforward of "
                                      r".*recordings/move1.npz"),
    (lambda place: os.remove(place / "played" / "move0.npz"), None, r"played: holds no move0.npz, the feedforward "
                                                                     r"of .*recordings/move0.npz"),
    (lambda place: vc.write_recording(place / "played" / "move7.npz",
                                      vc.read_recording(place / "played" / "move0.npz")), None,
     "played/move7.npz: the feedforward of no validation move in recordings"),
    (without_accelerometer, None, "played/move2.npz: without tool_acceleration_m_s2"),
    (without_modes, None, r"bundle/arm_model.json: .*holds no modes it was fitted to"),
    (None, ["validate", "played", "played", "--arm-model", "bundle/arm_model.json"],
     r"played/move\d.npz: a recording of another command"),
    # One robot's moves validated, or a session made for them, on another's
    # model.
    (made_on_another_robot("played/move1.npz"), None,
     r"played/move1.npz: a recording made on another robot \(.*digest 000000000000\.\.\.\) than the arm model "
     r"bundle/arm_model.json \(joints \['shoulder_pan_joint'"),
    (made_on_another_robot("recordings/move2.npz"), None, r"recordings/move2.npz: a recording made on another robot"),
    (made_on_another_robot("recordings/move2.npz"),
     ["session", "recordings", "--arm-model", "bundle/arm_model.json", "--out", "other"],
     r"recordings/move2.npz: a recording made on another robot .* than the arm model bundle/arm_model.json"),
    (lambda place: [os.remove(place / "recordings" / f"move{k}.npz") for k in range(3)],
     ["session", "recordings", "--arm-model", "bundle/arm_model.json", "--out", "other"],
     r"recordings: holds no validation moves \(recordings of experiment \"move\""),
])
def test_a_session_that_does_not_match_is_refused_naming_the_file_and_nothing_is_written(place, capsys, spoil,
                                                                                         arguments, message):
    play_session(place)
    if spoil is not None:
        spoil(place)
    kept = listing(place)
    capsys.readouterr()
    assert cli.main(arguments or ["validate", "recordings", "played", "--arm-model", "bundle/arm_model.json"]) == 2
    # Progress lines come first; the refusal is one line.
    error = capsys.readouterr().err.splitlines()[-1]
    assert error.startswith("vantrel-calibrate: ")
    assert re.search(message, error), error
    assert listing(place) == kept


def edited(path, **changes):
    with np.load(path) as stored:
        arrays = {k: v for k, v in stored.items() if k not in changes or changes[k] is not None}
    arrays.update({k: v for k, v in changes.items() if v is not None})
    np.savez(path, **arrays)


@pytest.mark.parametrize("changes, message", [
    # A name is the file a recording is written to: never another folder.
    (dict(names=np.array(["../escaped", "move1", "move2"])), "names holds '../escaped', not a plain file name"),
    (dict(names=np.array([".hidden", "move1", "move2"])), "names holds '.hidden'"),
    (dict(names=np.array(["move0", "move0", "move2"])), "names holds a name twice"),
    (dict(lengths=None), "missing key 'lengths'"),
    (dict(extra=np.zeros(2)), "unknown key 'extra'"),
    (dict(format=np.array("vantrel_plan")), "format must be 'vantrel_feedforward_session'"),
    (dict(format_version=np.float64(1.0)), "format_version must be the integer 1"),
    (dict(lengths=np.array([10, 10, 10])), r"command_rad must have shape \(30, 6\)"),
    (dict(payload_kg=np.array([1.5, np.nan, 1.5])), "payload_kg must hold one finite payload"),
    (dict(sample_time_s=np.float64(0.0)), "sample_time_s must be one period"),
    # The joints a session holds and its tool: whole, none of them a joint
    # the session moves.
    (dict(held_joint_names=np.array(["finger"]), held_positions=np.array([0.02])), "missing key 'tool_frame'"),
    (dict(held_joint_names=np.array(["finger"]), held_positions=np.array([np.nan]), tool_frame=np.array("hand")),
     "held_positions must hold one finite position per held joint"),
    (dict(held_joint_names=np.array(["elbow_joint"]), held_positions=np.array([0.0]), tool_frame=np.array("hand")),
     "held_joint_names holds elbow_joint, which joint_names moves"),
])
def test_a_session_file_is_read_only_as_it_was_written(place, changes, message):
    path = write_session(place / "session", place / "bundle" / "arm_model.json",
                         [vc.read_recording(place / "recordings" / f"move{k}.npz") for k in range(3)])
    edited(path, **changes)
    with pytest.raises(ValueError, match=f"session.npz: not a feedforward session \\({message}"):
        read_session(path)
    assert cli.main(["simulate", "session.npz", "--out", "played", *ARM_FLAGS]) == 2
    assert not os.path.exists(place / "played")


def test_a_session_for_another_robot_is_not_played(place, capsys):
    assert cli.main(["session", "recordings", "--arm-model", "bundle/arm_model.json", "--out", "session"]) == 0
    edited(place / "session.npz", urdf_sha256=np.array("0" * 64))
    capsys.readouterr()
    assert cli.main(["simulate", "session.npz", "--out", "played", *ARM_FLAGS]) == 2
    assert "session.npz: a session made for another robot" in capsys.readouterr().err
