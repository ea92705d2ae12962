"""Learning a repeated move from the command line: `learn` takes a folder of
trials and writes the next trial's command, `simulate --trial` plays it as a
cell would (the noise drawn anew, the arm drifting between trials).

The learning is judged on the simulated arm's own tool point, never on the
model: the model's springs are 10 % stiffer than the arm's and linear,
where the arm's stiffen under load. Each refusal names the file or the
flag and writes nothing."""

import json
import os
import re
import shutil
import sys

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.command import cli
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, write_arm_model
from vantrel_calibration.learning.move_trials import learn_trials, write_next_command
from vantrel_calibration.plan.feedforward_session import read_session
from vantrel_calibration.recording.recording import read_recording
from vantrel_calibration.simulation.trial_drift import TrialDrift

T = 0.001
URDF = vc.example_ur5_urdf()
UR5_K = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
UR5_D = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
PAYLOAD_KG = 1.5
HARDENING_RAD2 = 100.0
SENSOR = vc.Accelerometer(sample_time_s=0.00125, offset_m=(0.05, 0.0, 0.0), noise_m_s2=0.05, seed=7)
# The simulated arm, as `simulate` builds it from these flags.
ARM_FLAGS = ["--payload", str(PAYLOAD_KG), "--hardening", str(HARDENING_RAD2), "--noise", "0.05", "--sensor-rate",
             "800"]
# A short move: 0.3 s at rest, 0.6 s of a quintic, 2 s at rest.
START_RAD = np.array([0.0, -1.5, 1.5, -1.6, -1.57, 0.0])
GOAL_RAD = np.array([0.4, -1.2, 1.1, -1.5, -1.3, 0.3])


def short_move():
    u = np.clip((np.arange(int(round(2.9 / T)) + 1) * T - 0.3) / 0.6, 0.0, 1.0)
    return START_RAD + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (GOAL_RAD - START_RAD)


def arm_model_file(path, urdf=URDF):
    model = ArmModel(urdf, UR5_K * 1.1, UR5_D)
    write_arm_model(path, arm_model_document(model, [0.0, 3.0], [PAYLOAD_KG], np.zeros((1, 6)),
                                             {"name": "test", "free": [], "held_out_errors": {},
                                              "chosen_by": "test"}, {},
                                             {"frequency_error_median": 0.0, "frequency_error_max": 0.0,
                                              "modes": [[0, 0, 9.0, 9.0, 1.0]]}))


@pytest.fixture(scope="module")
def arm():
    return vc.ElasticArm(payload_kg=PAYLOAD_KG, hardening_rad2=HARDENING_RAD2)


@pytest.fixture(scope="module")
def made(tmp_path_factory, arm):
    """The arm-model file and the move's session (the feedforward of its raw
    recording), made once."""
    folder = tmp_path_factory.mktemp("made")
    arm_model_file(folder / "arm_model.json")
    command = short_move()
    run = arm.play(command, T, SENSOR)
    (folder / "raw").mkdir()
    vc.write_recording(folder / "raw" / "lift.npz",
                       vc.Recording(0, command[0], command, T, PAYLOAD_KG,
                                    tool_acceleration_m_s2=run.accelerometer_m_s2,
                                    tool_acceleration_sample_time_s=SENSOR.sample_time_s,
                                    accelerometer_offset_m=np.array(SENSOR.offset_m), experiment="move",
                                    joint_names=tuple(arm.joint_names)))
    assert cli.main(["session", str(folder / "raw"), "--arm-model", str(folder / "arm_model.json"), "--out",
                     str(folder / "ref.npz")]) == 0
    return folder


@pytest.fixture
def place(tmp_path, made, monkeypatch):
    """A cell's folder: the arm model, the move, an empty trials folder."""
    monkeypatch.chdir(tmp_path)
    for name in ("arm_model.json", "ref.npz"):
        shutil.copy(made / name, tmp_path / name)
    (tmp_path / "trials").mkdir()
    return tmp_path


LEARN = ["learn", "trials", "--arm-model", "arm_model.json", "--reference", "ref.npz", "--out", "next.npz"]


def simulate(trial, *flags, out="trials"):
    assert cli.main(["simulate", "next.npz", "--out", out, "--trial", str(trial), *ARM_FLAGS, *flags]) == 0


# The fault: a learning road that does not learn: trials replayed out of
# order or into a learner that forgets, the next command not the learner's,
# a trial that rang more built on without saying so, a report that does not
# say what each trial showed.
def test_three_trials_on_the_drifting_arm_bring_the_tool_to_rest(place, arm):
    commands = []
    for trial in range(4):
        assert cli.main(LEARN + ["--report", "report"]) == 0
        session = read_session("next.npz")
        assert session.names == (f"trial{trial}",)
        commands.append(session.commands_rad[0])
        if trial < 3:
            simulate(trial)
    rest = int(np.flatnonzero(np.any(np.diff(commands[0], axis=0) != 0.0, axis=1))[-1]) + 1
    # Each trial's residual on the arm it was played on.
    drift = TrialDrift()
    residuals = [vc.ElasticArm(stiffness_nm_rad=UR5_K * drift.stiffness_scale(k),
                               payload_kg=PAYLOAD_KG * drift.payload_scale(k),
                               hardening_rad2=HARDENING_RAD2).residual_mm(c, T, rest, hold_s=2.0)
                 for k, c in enumerate(commands)]
    assert residuals[-1] < residuals[0] / 10.0, residuals
    report = json.loads((place / "report" / "learning.json").read_text())
    assert [t["recording"] for t in report["trials"]] == ["trial0.npz", "trial1.npz", "trial2.npz"]
    assert report["next_trial"] == 3
    recorded = [t["residual_rms_m_s2"] for t in report["trials"]]
    for before, after, record in zip(recorded, recorded[1:], report["trials"][1:]):
        # No worse than the trial before, within what the noise makes two
        # recordings differ by, or gone back to the best and said so: two
        # RMS of the window's 1,800 readings differ through the noise alone
        # by σ/√1800 = 0.024 σ, and at the floor a trial may record two of
        # those above the one before (trial 2 here, 1.2 of them, since the
        # window starts where the move comes within 1e-9 rad of its goal).
        assert after < before + 0.05 * SENSOR.noise_m_s2 or (record["status"] == "worse"
                                                             and "half the step" in record["message"]), report
    for record in report["trials"]:
        assert record["floor_rms_m_s2"] > 0.0 and record["replays_for_a_hundredth"] >= 1
    assert "trial 2:" in (place / "report" / "learning.txt").read_text()
    pytest.importorskip("matplotlib")
    assert (place / "report" / "learning.png").stat().st_size > 0


def readings(path):
    return read_recording(path).tool_acceleration_m_s2


# The fault: a drift that is ignored (every trial the same arm), or one that
# is not the documented one: the trial's recording must be what the arm with
# its stiffness and payload scaled records, declaring the payload the cell
# was told.
@pytest.mark.parametrize("flags, drifts", [([], True), (["--stiffness-drift", "0", "--payload-drift", "0"], False)],
                         ids=["drift", "no drift"])
def test_the_arm_drifts_between_trials(place, arm, flags, drifts):
    assert cli.main(LEARN) == 0
    for trial in (0, 1):
        simulate(trial, "--noise", "0", *flags, out=f"trial{trial}")
    first, second = readings("trial0/trial0.npz"), readings("trial1/trial0.npz")
    assert (np.max(np.abs(first - second)) > 1e-3) == drifts
    drift = TrialDrift(*((0.0, 0.0) if flags else ()))
    played = vc.ElasticArm(stiffness_nm_rad=UR5_K * drift.stiffness_scale(1),
                           payload_kg=PAYLOAD_KG * drift.payload_scale(1), hardening_rad2=HARDENING_RAD2)
    expected = played.play(read_session("next.npz").commands_rad[0], T,
                           vc.Accelerometer(SENSOR.sample_time_s, SENSOR.offset_m)).accelerometer_m_s2
    np.testing.assert_allclose(second, expected, rtol=0, atol=1e-6)
    assert read_recording("trial1/trial0.npz").payload_kg == PAYLOAD_KG


# The fault: a drift past its bounds, or none at all: the springs' walk stays
# within ±2 % and moves at most half of it from one trial to the next; the
# payload's draws stay within ±2 % and differ from trial to trial.
def test_the_drift_stays_within_its_bounds_and_moves():
    drift = TrialDrift(0.02, 0.02, seed=3)
    stiffness = np.array([drift.stiffness_scale(k) for k in range(40)])
    payload = np.array([drift.payload_scale(k) for k in range(40)])
    assert stiffness[0] == 1.0
    assert np.all(np.abs(stiffness - 1.0) <= 0.02 + 1e-12) and np.all(np.abs(payload - 1.0) <= 0.02 + 1e-12)
    assert np.all(np.abs(np.diff(stiffness)) <= 0.01 + 1e-12)
    assert np.ptp(stiffness) > 0.01 and np.ptp(payload) > 0.01


# The fault: the same noise in every trial (nothing to average, and a
# learner that fits the noise would never be found out), or a trial's noise
# that cannot be drawn again.
def test_the_noise_is_drawn_anew_for_each_trial(place):
    assert cli.main(LEARN) == 0
    still = ["--stiffness-drift", "0", "--payload-drift", "0"]
    for folder, trial in (("a", 0), ("b", 1), ("c", 1)):
        simulate(trial, *still, out=folder)
    a, b, c = (readings(f"{folder}/trial0.npz") for folder in "abc")
    np.testing.assert_array_equal(b, c)
    # Two independent draws of 0.05 m/s² differ by √2 of it.
    assert np.std(a - b) == pytest.approx(np.sqrt(2.0) * SENSOR.noise_m_s2, rel=0.1)


def _other_robot(place, arm):
    text = open(URDF, encoding="utf-8").read().replace("shoulder_pan_joint", "base_joint")
    (place / "other.urdf").write_text(text)
    arm_model_file(place / "arm_model.json", str(place / "other.urdf"))


def _recorded(place, arm, payload_kg=PAYLOAD_KG, command=None, trial=0, **fields):
    command = read_session("given.npz").commands_rad[0] if command is None else command
    run = arm.play(command, T, SENSOR)
    recording = vc.Recording(0, command[0], command, T, payload_kg, tool_acceleration_m_s2=run.accelerometer_m_s2,
                             tool_acceleration_sample_time_s=SENSOR.sample_time_s,
                             accelerometer_offset_m=np.array(SENSOR.offset_m), experiment="move", **fields)
    vc.write_recording(place / "trials" / f"trial{trial}.npz", recording)


def _without_command(place, arm):
    _recorded(place, arm)
    with np.load(place / "trials" / "trial0.npz") as stored:
        arrays = {k: stored[k] for k in stored.files if k != "command_rad"}
    np.savez(place / "trials" / "trial0.npz", **arrays)


REFUSALS = {
    "another command": (lambda place, arm: _recorded(place, arm, command=read_session("given.npz").commands_rad[0]
                                                      + np.where(np.arange(6) == 0, 1e-4, 0.0)), [],
                        r"trials/trial0\.npz: trial 0: command_rad is not the command given"),
    "another command at a later trial": (
        lambda place, arm: (_recorded(place, arm), _recorded(place, arm, trial=1, command=read_session(
            "given.npz").commands_rad[0] + np.where(np.arange(6) == 0, 1e-4, 0.0))), [],
        r"trials/trial1\.npz: trial 1: command_rad is not the command given .*learn such a move anew from trial 0"),
    "no command": (_without_command, [], r"trials/trial0\.npz: missing key 'command_rad'"),
    "another robot's arm model": (_other_robot, [], r"ref\.npz: a session made for another robot"),
    "a trial of another robot": (lambda place, arm: _recorded(place, arm, joint_names=tuple(
        ["base_joint"] + arm.joint_names[1:])), [], r"trials/trial0\.npz: joint_names .* a recording of another robot"),
    "another payload": (lambda place, arm: (_recorded(place, arm), _recorded(place, arm, 3.0, trial=1)), [],
                        r"trials/trial1\.npz: payload_kg is 3 kg; the trials of lift \(ref\.npz\) carry 1\.5 kg"),
    "a trial missing": (lambda place, arm: _recorded(place, arm, trial=1), [], r"trials: holds no trial0\.npz"),
    "a stranger among the trials": (lambda place, arm: _recorded(place, arm, trial="x"), [],
                                    r"trials/trialx\.npz: not a trial's recording"),
    "no such move": (lambda place, arm: None, ["--move", "other"], r"ref\.npz: holds no move 'other'"),
    "the next command among the trials": (lambda place, arm: None, ["--out", "trials/next.npz"],
                                          r"--out trials/next\.npz: in the trials' folder"),
}


# The fault: a trial learnt from that the learner did not give, or of
# another arm, robot or payload, taken in silence, or a refusal that writes
# the next command or the report before it refuses.
@pytest.mark.parametrize("name", sorted(REFUSALS))
def test_a_refused_input_names_its_file_and_writes_nothing(place, arm, capsys, name):
    assert cli.main(LEARN) == 0
    os.rename("next.npz", "given.npz")
    make, extra, message = REFUSALS[name]
    make(place, arm)
    capsys.readouterr()

    arguments = LEARN + ["--report", "report"]
    if "--out" in extra:
        arguments = arguments[:arguments.index("--out")] + ["--report", "report"]
    assert cli.main(arguments + extra) == 2

    error = capsys.readouterr().err
    assert re.search(message, error), error
    assert not os.path.exists("next.npz") and not os.path.exists("trials/next.npz") and not os.path.exists("report")


# The fault: trials learnt before the quick step was the learner's default
# were given the full step's commands. Replayed on the quick step, trial 1
# is not the play of the command it gives, and after an update `learn`
# refused a cell's own trials of a move it was learning.
def test_trials_learnt_on_the_full_step_are_learnt_on(place):
    full = {"quick": False}
    for trial in range(2):
        write_next_command("next.npz", learn_trials("arm_model.json", "ref.npz", "trials", learner_options=full))
        simulate(trial)
    with pytest.raises(ValueError, match=r"trial1\.npz: trial 1: command_rad is not the command given"):
        learn_trials("arm_model.json", "ref.npz", "trials", learner_options={"quick": True})

    assert cli.main(LEARN) == 0

    expected = learn_trials("arm_model.json", "ref.npz", "trials", learner_options=full).learner.command_rad
    np.testing.assert_array_equal(read_session("next.npz").commands_rad[0], expected)


# The fault: a cell that wants the full step (a folder begun on it, or its
# own choice) could not ask for it from the command line.
def test_the_full_step_is_asked_for_by_its_switch(place):
    assert cli.main(LEARN + ["--full-step"]) == 0
    simulate(0)
    assert cli.main(LEARN + ["--full-step"]) == 0

    given = read_session("next.npz").commands_rad[0]
    full = learn_trials("arm_model.json", "ref.npz", "trials", learner_options={"quick": False}).learner.command_rad
    quick = learn_trials("arm_model.json", "ref.npz", "trials").learner.command_rad
    np.testing.assert_array_equal(given, full)
    assert np.abs(quick - full).max() > 1e-9


# The fault: a report that needs matplotlib, which is an optional extra:
# without it the text and the record are written and the plot is left out
# with one line that says so.
def test_without_matplotlib_the_report_is_written_without_its_plot(place, monkeypatch, capsys):
    assert cli.main(LEARN) == 0
    simulate(0)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    capsys.readouterr()

    assert cli.main(LEARN + ["--report", "report"]) == 0

    assert sorted(os.listdir("report")) == ["learning.json", "learning.txt"]
    assert "matplotlib is not installed: learning.png left out" in capsys.readouterr().out
