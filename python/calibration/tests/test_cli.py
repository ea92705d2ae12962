"""The calibration command's refusals: each one line on stderr that names
the flag, exit status 2, no traceback, raised before any work and with
nothing written; and what it says of itself (--version, --help, the
package's help)."""

import os
import pathlib
import pydoc
import re
import subprocess
import sys

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.plan.plan_file import plan_robot, read_plan_robot
from vantrel_calibration.recording.recording import check_recording_robots
from vantrel_calibration.command import cli

URDF = vc.example_ur5_urdf()
# Six poses of the UR5 away from its limits: the smallest plan the command
# writes.
POSES_RAD = vc.plan_poses([-1.0, -2.0, 1.0, -2.0, -2.0, -1.0], [1.0, -1.0, 2.0, -1.0, -1.0, 1.0], 6, seed=1)


@pytest.fixture(scope="module")
def recording():
    """One experiment of the simulated arm, as the arm would record it."""
    experiment = vc.excitation_plan(POSES_RAD[:1], axes=[1], record_s=0.5)
    return vc.record_on_arm(vc.ElasticArm(), experiment, vc.Accelerometer(noise_m_s2=0.01))[0]


@pytest.fixture
def place(tmp_path, recording):
    """A working folder as a user has it: recordings, a plan, a bundle from
    before, the report folder of that bundle, and things that are not what
    their flag wants (a folder for a file, a file for a folder, a link to
    nothing, a URDF that does not parse)."""
    (tmp_path / "recordings").mkdir()
    vc.write_recording(tmp_path / "recordings" / "pose000_axis1.npz", recording)
    vc.write_plan(tmp_path / "plan.npz", POSES_RAD)
    vc.write_plan(tmp_path / "plan_3.npz", POSES_RAD[:, :3])
    other = dict(plan_robot(URDF), urdf_sha256="0" * 64)
    vc.write_plan(tmp_path / "plan_other.npz", POSES_RAD, robot=other)
    (tmp_path / "old_bundle").mkdir()
    (tmp_path / "old_bundle" / "model_bundle.json").write_text("{}\n")
    (tmp_path / "old_bundle_report").mkdir()
    (tmp_path / "old_bundle_report" / "summary.txt").write_text("kept\n")
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "todo.txt").write_text("kept\n")
    (tmp_path / "a_file").write_text("kept\n")
    (tmp_path / "broken.urdf").write_text("<robot name='arm'><link name='base'>\n")
    # The same joints as the recordings', another file: an edited URDF.
    (tmp_path / "edited.urdf").write_bytes(pathlib.Path(URDF).read_bytes() + b"<!-- edited -->\n")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    os.mkfifo(tmp_path / "pipe.npz")
    return tmp_path


def listing(folder):
    """Every entry under `folder` with its kind, size and modification time:
    what a command that writes nothing leaves as it found it."""
    entries = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            entries[os.path.relpath(path, folder)] = (info.st_mode, info.st_size, info.st_mtime_ns)
    return entries


CALIBRATE = ["recordings", "--urdf", URDF, "--bundle", "new_bundle"]
PLAN = ["plan", "--urdf", URDF, "--out", "new_plan.npz"]
SIMULATE = ["simulate", "plan.npz", "--out", "new_recordings"]
BUNDLE = ["bundle", "--arm-model", "old_bundle/arm_model.json", "--bundle", "new_bundle"]
NOT_UTF8 = os.fsdecode(b"robot\xe9.urdf")
# The Panda as example-robot-data ships it: 7 arm joints, 2 prismatic
# fingers, no tool0.
PANDA = os.path.normpath(os.path.join(os.path.dirname(URDF), "..", "..", "panda_description", "urdf", "panda.urdf"))
PANDA_PLAN = ["plan", "--urdf", PANDA, "--out", "new_plan.npz", "--tool-frame", "panda_hand_tcp"]

# (the arguments, what the one line must say): the flag first, then why.
REFUSALS = {
    "a missing URDF": (["recordings", "--urdf", "missing.urdf", "--bundle", "new_bundle"],
                       "--urdf missing.urdf: no such file"),
    "a folder for the URDF": (["recordings", "--urdf", "notes", "--bundle", "new_bundle"], "--urdf notes: not a file"),
    "a URDF that does not parse": (["recordings", "--urdf", "broken.urdf", "--bundle", "new_bundle"],
                                   "--urdf broken.urdf: does not load as a robot"),
    "a URDF name that is not UTF-8": (["recordings", "--urdf", NOT_UTF8, "--bundle", "new_bundle"],
                                      "--urdf 'robot\\udce9.urdf': the file name is not valid UTF-8"),
    "a negative seed": (CALIBRATE + ["--seed", "-1"], "--seed must be a non-negative integer; got -1"),
    "five modes": (CALIBRATE + ["--max-modes", "5"], "--max-modes must be between 1 and 4; got 5"),
    "no modes": (CALIBRATE + ["--max-modes", "0"], "--max-modes must be between 1 and 4; got 0"),
    "a share of nan": (CALIBRATE + ["--min-share", "nan"], "--min-share must be finite"),
    "a share of 2": (CALIBRATE + ["--min-share", "2"], "--min-share must be finite and >= 0 and < 1; got 2"),
    "a negative held-out fraction": (CALIBRATE + ["--method", "modes", "--held-out", "-1"],
                                     "--held-out must be finite and >= 0 and < 1; got -1"),
    "a reversed payload range": (CALIBRATE + ["--payload-range", "3", "1"],
                                 "--payload-range must be finite with 0 <= lower <= upper; got [3, 1]"),
    "three lower angles for six joints": (CALIBRATE + ["--lower", "0", "0", "0", "--upper", "1", "1", "1"],
                                          "--lower gives 3 angles; the URDF"),
    "a lower angle without an upper": (CALIBRATE + ["--lower", "0", "0", "0", "0", "0", "0"],
                                       "--lower and --upper go together"),
    "a box past the URDF's limits": (CALIBRATE + ["--lower", "-9", "0", "0", "0", "0", "0", "--upper", "1", "1", "1",
                                                  "1", "1", "1"], "--lower puts joint 0 at -9 rad, outside the URDF's"),
    "a bundle that exists": (["recordings", "--urdf", URDF, "--bundle", "old_bundle"],
                             "old_bundle exists: choose another folder, or allow overwriting it (--bundle names it; "
                             "--overwrite replaces a bundle)"),
    "a bundle that exists, by the modes method": (["recordings", "--urdf", URDF, "--bundle", "old_bundle", "--method",
                                                   "modes"], "old_bundle exists: choose another folder"),
    "a bundle that exists, from an arm model": (["bundle", "--arm-model", "old_bundle/arm_model.json", "--bundle",
                                                 "old_bundle"], "old_bundle exists: choose another folder"),
    "the recordings as the bundle": (["recordings", "--urdf", URDF, "--bundle", "recordings", "--overwrite"],
                                     "--bundle recordings: it holds the recordings folder"),
    "a parent of the recordings as the bundle": (["recordings", "--urdf", URDF, "--bundle", ".", "--overwrite"],
                                                 "--bundle .: it holds the recordings folder"),
    "the report inside the bundle": (["recordings", "--urdf", URDF, "--bundle", "old_bundle", "--overwrite",
                                      "--report", "old_bundle/report"], "--bundle old_bundle: it holds --report"),
    "a folder that is no bundle, overwritten": (["recordings", "--urdf", URDF, "--bundle", "notes", "--overwrite"],
                                                "exists and is not a bundle"),
    "a file as the bundle": (["recordings", "--urdf", URDF, "--bundle", "a_file", "--overwrite"],
                             "--bundle a_file: exists and is not a folder"),
    "a link to nothing as the bundle": (["recordings", "--urdf", URDF, "--bundle", "dangling"],
                                        "--bundle dangling: a link to"),
    "a file as the report": (CALIBRATE + ["--report", "a_file"], "--report a_file: exists and is not a folder"),
    "a file as the recordings": (["a_file", "--urdf", URDF, "--bundle", "new_bundle"],
                                 "a_file: holds no .npz recordings (it is not a folder)"),
    "a plan of one pose": (PLAN + ["--poses", "1"], "--poses must be at least 6"),
    "a box plan of one pose": (["plan", "--method", "box", "--lower", *["0"] * 6, "--upper", *["0.1"] * 6, "--poses",
                                "1", "--out", "new_plan.npz"], "--poses must be at least 6"),
    "no sample time": (PLAN + ["--sample-time", "0"], "--sample-time must be finite and > 0; got 0"),
    "no step": (PLAN + ["--method", "box", "--lower", *["0"] * 6, "--upper", *["0.1"] * 6, "--step", "0"],
                "--step must be finite and not 0; got 0"),
    "a record of 1e9 s": (PLAN + ["--record", "1e9"], "--record must be finite, within 0..600 s"),
    "a default payload without an arm-model file": (CALIBRATE + ["--method", "modes", "--default-payload", "1"],
                                                    "--default-payload: --method modes writes no arm-model file"),
    "no effect and an effect": (CALIBRATE + ["--effects", "none", "servo"],
                                "--effects none servo: none is springs alone, with no other effect"),
    "steps whose least is above their largest": (PLAN + ["--min-step", "0.02", "--max-step", "0.01"],
                                                 "--min-step 0.02 is above --max-step 0.01 rad"),
    "a step above a radian": (PLAN + ["--max-step", "5"], "--min-step and --max-step must lie within 1e-06..1 rad"),
    "a box plan's largest step": (["plan", "--method", "box", "--lower", *["0"] * 6, "--upper", *["0.1"] * 6,
                                   "--out", "new_plan.npz", "--max-step", "0.01"],
                                  "--max-step needs --method workspace"),
    "second-payload swings without a second payload": (PLAN + ["--second-payload-swings", "--one-payload"],
                                                         "--second-payload-swings needs --method workspace with its "
                                                         "swings and a second payload"),
    "second-payload swings without swings": (PLAN + ["--second-payload-swings", "--no-swings"],
                                             "--second-payload-swings needs --method workspace"),
    "a plan in a missing folder": (["plan", "--urdf", URDF, "--out", "missing/plan.npz"],
                                   "--out missing/plan.npz: the folder"),
    "a FIFO as the plan": (["plan", "--urdf", URDF, "--out", "pipe.npz"],
                           "--out pipe.npz: pipe.npz exists and is not a regular file"),
    "an empty plan name": (["plan", "--urdf", URDF, "--out", ""], "--out is empty"),
    "a plan without a URDF": (["plan", "--out", "new_plan.npz"], "--urdf is needed"),
    "a plan's three lower angles for six joints": (PLAN + ["--lower", "0", "0", "0", "--upper", "1", "1", "1"],
                                                   "--lower gives 3 angles; the URDF"),
    "a plan's box past the URDF's limits": (["plan", "--method", "box", "--urdf", URDF, "--lower", "-9", *["0"] * 5,
                                             "--upper", *["0.1"] * 6, "--out", "new_plan.npz"],
                                            "the box (--lower/--upper) leaves the joint limits of joint 0"),
    "three stiffnesses for six joints": (SIMULATE + ["--stiffness", "1", "2", "3"],
                                         "--stiffness gives 3 values; the robot has 6 joints"),
    "no sensor rate": (SIMULATE + ["--sensor-rate", "0"], "--sensor-rate must be finite and > 0; got 0"),
    "a sensor offset of nan": (SIMULATE + ["--sensor-offset", "nan", "0", "0"], "--sensor-offset must be finite"),
    "a negative noise": (SIMULATE + ["--noise", "-1"], "--noise must be finite and >= 0; got -1"),
    "a negative seed for the simulated arm": (SIMULATE + ["--seed", "-1"], "--seed must be a non-negative integer"),
    "a servo of no bandwidth": (SIMULATE + ["--servo-bandwidth", "0"], "--servo-bandwidth must be finite and > 0"),
    "two servo bandwidths for six joints": (SIMULATE + ["--servo-bandwidth", "30", "40"],
                                            "--servo-bandwidth gives 2 values; the robot has 6 joints"),
    "a servo damping without a servo": (SIMULATE + ["--servo-damping", "0.7"],
                                        "--servo-damping needs --servo-bandwidth"),
    "friction of its whole gravity torque": (SIMULATE + ["--friction", "1"], "--friction must be finite and >= 0 "
                                                                             "and < 1; got 1"),
    "a negative viscous friction": (SIMULATE + ["--viscous-friction", "-0.1"],
                                    "--viscous-friction must be finite and >= 0"),
    "a soft zone stiffer than the spring": (SIMULATE + ["--soft-zone", "1.5", "0.002"],
                                            "--soft-zone RATIO must be finite and > 0 and <= 1; got 1.5"),
    "a soft zone of no width": (SIMULATE + ["--soft-zone", "0.5", "0"], "--soft-zone WIDTH must be finite and > 0"),
    "a missing plan": (["simulate", "missing.npz", "--out", "new_recordings"], "missing.npz: not a plan"),
    "a plan for another robot": (["simulate", "plan_3.npz", "--out", "new_recordings"],
                                 "plan_3.npz: a plan for 3 joints; the robot (--urdf) has 6"),
    # A plan carried no robot, and played on any.
    "a plan made for another robot": (["simulate", "plan_other.npz", "--out", "new_recordings"],
                                      "plan_other.npz: a plan made for another robot (joints ['shoulder_pan_joint'"),
    "a file as the recordings to write": (["simulate", "plan.npz", "--out", "a_file"],
                                          "--out a_file: exists and is not a folder"),
    # Each recording of the earlier run was replaced, without a word.
    "a folder of recordings to simulate into": (["simulate", "plan.npz", "--out", "recordings"],
                                                "--out recordings: holds recordings (1 .npz files, pose000_axis1.npz "
                                                "first): give --overwrite"),
    # A drift is between the trials of a repeated move: alone it would be
    # dropped in silence.
    "a drift without a trial": (SIMULATE + ["--stiffness-drift", "0.01"], "--stiffness-drift needs --trial"),
    "a trial before the first": (SIMULATE + ["--trial", "-1"], "--trial must be an integer within 0..100000; got -1"),
    "a drift of more than half the springs": (SIMULATE + ["--trial", "0", "--stiffness-drift", "0.6"],
                                              "--stiffness-drift must be finite and >= 0 and <= 0.5; got 0.6"),
    # A trial joins the trials before it, but never replaces one.
    "a trial recorded already": (["simulate", "plan.npz", "--out", "recordings", "--trial", "0"],
                                 "--out recordings: holds pose000_axis1.npz, a recording of this trial already"),
    # A robot as its vendor ships it: what the calibration would refuse of
    # the joints held and the tool, refused by the plan, naming the flag.
    "a joint the URDF does not have": (PANDA_PLAN + ["--joints", "panda_joint1", "panda_thumb"],
                                       "--joints panda_thumb: not a movable joint of the URDF"),
    "a finger named to calibrate": (PANDA_PLAN + ["--joints", "panda_joint1", "panda_finger_joint1"],
                                    "--joints panda_finger_joint1: a prismatic joint"),
    "a joint named twice": (PANDA_PLAN + ["--joints", "panda_joint1", "panda_joint1"],
                            "--joints panda_joint1: named twice"),
    "a joint both calibrated and held": (PANDA_PLAN + ["--joints", "panda_joint1", "--hold", "panda_joint1=0"],
                                         "--joints panda_joint1: also held by --hold"),
    "a finger held past its limit": (PANDA_PLAN + ["--hold", "panda_finger_joint1=0.05", "panda_finger_joint2=0"],
                                     "--hold panda_finger_joint1=0.05: the position must be finite and within the "
                                     "joint's limits [0, 0.04]"),
    "a finger held at nan": (PANDA_PLAN + ["--hold", "panda_finger_joint1=nan", "panda_finger_joint2=0"],
                             "--hold panda_finger_joint1=nan: the position must be finite"),
    "a hold without its position": (PANDA_PLAN + ["--hold", "panda_finger_joint1"],
                                    "--hold panda_finger_joint1: give NAME=VALUE"),
    "a finger left to calibrate": (PANDA_PLAN + ["--hold", "panda_finger_joint1=0"],
                                   "its joints panda_finger_joint2 are prismatic"),
    "a tool the URDF does not have": (["plan", "--urdf", PANDA, "--out", "new_plan.npz", "--hold",
                                       "panda_finger_joint1=0", "panda_finger_joint2=0", "--tool-frame", "tool1"],
                                      "--tool-frame tool1: not a link of the URDF"),
    "every joint held": (PLAN + ["--hold", *[f"{name}=0" for name in (
        "shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint", "wrist_1_joint", "wrist_2_joint",
        "wrist_3_joint")]], "--hold holds every joint of the URDF"),
    "held joints without a URDF": (["plan", "--method", "box", "--lower", *["0"] * 6, "--upper", *["0.1"] * 6,
                                    "--hold", "wrist_3_joint=0", "--out", "new_plan.npz"],
                                   "--joints, --hold and --tool-frame need --urdf"),
    "held joints the plan does not hold": (["simulate", "plan_other.npz", "--out", "new_recordings", "--hold",
                                            "wrist_3_joint=0"], "the plan plan_other.npz holds no joint"),
    "held joints by the modes method": (CALIBRATE + ["--method", "modes", "--hold", "wrist_3_joint=0"],
                                        "--joints, --hold and --tool-frame need --method model"),
    "a calibrated joint the URDF does not have": (CALIBRATE + ["--joints", "elbow"],
                                                  "--joints elbow: not a movable joint of the URDF"),
    "a missing arm model": (BUNDLE, "old_bundle/arm_model.json: cannot be read"),
    "no modes from an arm model": (BUNDLE + ["--max-modes", "0"], "--max-modes must be between 1 and 4; got 0"),
}


@pytest.mark.parametrize("arguments, message", list(REFUSALS.values()), ids=list(REFUSALS))
def test_a_refusal_is_one_line_naming_the_flag_and_writes_nothing(place, monkeypatch, capsys, arguments, message):
    monkeypatch.chdir(place)
    before = listing(place)
    assert cli.main(arguments) == 2
    out, err = capsys.readouterr()
    assert out == ""
    # One line and nothing before it: not even a progress line, so no work
    # had begun.
    assert err.endswith("\n") and err.count("\n") == 1, err
    assert err.startswith("vantrel-calibrate: ") and message in err, err
    assert listing(place) == before


@pytest.mark.parametrize("arguments, message", [
    # The URDF parser writes its own lines on the process's stderr.
    (["recordings", "--urdf", "broken.urdf", "--bundle", "new_bundle"], "does not load as a robot"),
    (["simulate", "plan.npz", "--out", "new_recordings", "--stiffness", "1", "2", "3"], "--stiffness"),
    (["recordings", "--urdf", URDF, "--bundle", "recordings", "--overwrite"], "--bundle recordings"),
], ids=["a URDF that does not parse", "three stiffnesses", "the recordings as the bundle"])
def test_the_process_exits_2_with_one_line(place, module_path_environment, arguments, message):
    before = listing(place)
    finished = subprocess.run([sys.executable, "-m", "vantrel_calibration", *arguments], cwd=place,
                              env=module_path_environment, capture_output=True, text=True, timeout=120)
    assert finished.returncode == 2
    assert finished.stdout == ""
    assert len(finished.stderr.splitlines()) == 1 and message in finished.stderr, finished.stderr
    assert listing(place) == before


# Refusals met once the work has begun, after its progress lines: (the
# arguments, what the last line must say, what it must not).
REFUSALS_AT_WORK = {
    "springs too soft to hold the arm": (SIMULATE + ["--stiffness", *["0.001"] * 6],
                                         "the simulated arm cannot play plan.npz with this --stiffness", None),
    # Its keys are the file's to mend, not flags of the command.
    "a plan among the recordings": (["mixed", "--urdf", URDF, "--bundle", "new_bundle"],
                                    "vantrel-calibrate: mixed/pose000_axis0.npz: ", "--max-acceleration"),
    # Named effects the recordings cannot determine are not dropped in
    # silence.
    "effects asked of steps alone": (CALIBRATE + ["--effects", "servo", "friction"],
                                     "--effects servo friction: recordings holds no swings", None),
    # A default the model does not vouch for would be refused by the
    # file's reader only after the minutes of work, or never be usable.
    "a default payload past the range": (CALIBRATE + ["--payload-range", "0", "3", "--default-payload", "4"],
                                         "--default-payload must lie within the payload range [0, 3] kg "
                                         "(--payload-range); got 4", None),
    "a default payload that is no number": (CALIBRATE + ["--default-payload", "nan"],
                                            "--default-payload must lie within the payload range", None),
}


@pytest.mark.parametrize("arguments, message, absent", list(REFUSALS_AT_WORK.values()), ids=list(REFUSALS_AT_WORK))
def test_a_refusal_at_work_is_its_last_line_and_writes_nothing(place, monkeypatch, capsys, arguments, message,
                                                               absent):
    (place / "mixed").mkdir()
    (place / "mixed" / "pose000_axis0.npz").write_bytes((place / "plan.npz").read_bytes())
    monkeypatch.chdir(place)
    before = listing(place)
    assert cli.main(arguments) == 2
    *progress, last = capsys.readouterr().err.splitlines()
    assert last.startswith("vantrel-calibrate: ") and message in last, last
    assert absent is None or absent not in last
    assert all(" ..." in line or "done in" in line for line in progress), progress
    assert listing(place) == before


def test_without_the_default_robot_simulate_names_what_to_install(place, monkeypatch, capsys):
    # What `pip install .[calibrate]` alone gives: no example-robot-data.
    monkeypatch.setattr("vantrel_calibration.simulation.elastic_arm.example_ur5_urdf",
                        lambda: str(place / "missing.urdf"))
    monkeypatch.chdir(place)
    before = listing(place)
    assert cli.main(SIMULATE) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "--urdf is not given" in err and "[examples]" in err, err
    assert listing(place) == before


def test_simulate_plays_on_the_packages_own_ur5_named_by_its_path(place, monkeypatch, capsys):
    """The fault: naming the default robot's own file refused it: "--stiffness
    is required for a robot other than the default UR5"."""
    monkeypatch.chdir(place)
    vc.write_plan(place / "one.npz", POSES_RAD[:1], record_s=0.2)
    assert cli.main(["simulate", "one.npz", "--urdf", URDF, "--out", "recordings", "--overwrite"]) == 0
    assert "simulated 6 experiments" in capsys.readouterr().out


def test_simulate_plays_the_joints_effects_it_is_given(place, monkeypatch, capsys):
    """The fault: the joints' flags not reaching the arm. A servo, friction
    and a soft zone change the recordings the plain arm makes of the same
    plan."""
    monkeypatch.chdir(place)
    vc.write_plan(place / "one.npz", POSES_RAD[:1], record_s=0.2)
    plain = ["simulate", "one.npz", "--urdf", URDF, "--noise", "0", "--out"]
    assert cli.main(plain + ["plain"]) == 0
    assert cli.main(plain + ["effects", "--servo-bandwidth", "30", "--servo-damping", "0.8", "--friction", "0.02",
                             "--viscous-friction", "0.1", "--soft-zone", "0.5", "0.002"]) == 0
    names = sorted(os.listdir(place / "plain"))
    assert names == sorted(os.listdir(place / "effects")) and names
    with np.load(place / "plain" / names[0]) as a, np.load(place / "effects" / names[0]) as b:
        key = next(name for name in a.files if "accel" in name)
        assert a[key].shape == b[key].shape
        assert np.abs(a[key] - b[key]).max() > 1e-3


def test_a_plan_names_the_robot_it_was_made_for(tmp_path, monkeypatch, capsys):
    """The fault: a plan carried no robot identity, so one made for one
    robot played on another."""
    monkeypatch.chdir(tmp_path)
    assert cli.main(PLAN + ["--poses", "6", "--max-arm-time", "600"]) == 0
    assert read_plan_robot("new_plan.npz") == plan_robot(URDF)
    assert read_plan_robot(vc.write_plan(tmp_path / "old.npz", POSES_RAD)) is None  # as every plan before


@pytest.mark.parametrize("method", ["model", "modes"])
def test_recordings_of_another_urdf_are_refused_naming_both_robots(place, monkeypatch, capsys, method):
    """The fault: one robot's recordings calibrated against another's URDF
    of the same joints, the recordings carrying no URDF digest, or it not
    compared."""
    monkeypatch.chdir(place)
    before = listing(place)
    assert cli.main(["recordings", "--urdf", "edited.urdf", "--bundle", "new_bundle", "--method", method]) == 2
    # After the progress of reading them, before any other work.
    *_, err = capsys.readouterr().err.splitlines()
    recorded, edited = plan_robot(URDF)["urdf_sha256"][:12], plan_robot("edited.urdf")["urdf_sha256"][:12]
    assert re.search(rf"recordings/pose000_axis1.npz: a recording made on another robot \(joints \['shoulder_pan_joint'"
                     rf".*URDF digest {recorded}\.\.\.\) than the URDF edited.urdf \(joints "
                     rf"\['shoulder_pan_joint'.*digest {edited}\.\.\.\)", err), err
    assert listing(place) == before


def test_simulate_names_the_robot_in_each_recording(place, monkeypatch):
    """The fault: simulated recordings carrying no robot identity (or
    another robot's), so nothing could refuse them on another URDF. The
    digest is of the URDF's bytes: a copy elsewhere is the same robot."""
    monkeypatch.chdir(place)
    vc.write_plan(place / "one.npz", POSES_RAD[:1], record_s=0.2)
    assert cli.main(["simulate", "one.npz", "--urdf", URDF, "--out", "simulated"]) == 0
    recordings = [vc.read_recording(place / "simulated" / name) for name in os.listdir(place / "simulated")]
    assert recordings and all(r.robot == plan_robot(URDF) for r in recordings)
    (place / "copy.urdf").write_bytes(pathlib.Path(URDF).read_bytes())
    check_recording_robots(recordings, plan_robot("copy.urdf"), "the URDF copy.urdf")


def test_a_robot_as_its_vendor_ships_it_is_refused_before_its_arm_time(tmp_path, monkeypatch, capsys):
    """The fault: the Panda of example-robot-data as shipped (two prismatic
    fingers, no tool0) was planned without a word, its fingers stepped as
    axes, and only the calibration, after the arm time, refused it."""
    panda = os.path.join(os.path.dirname(URDF), "..", "..", "panda_description", "urdf", "panda.urdf")
    monkeypatch.chdir(tmp_path)
    assert cli.main(["plan", "--urdf", panda, "--out", "plan.npz"]) == 2
    err = capsys.readouterr().err
    assert "panda_finger_joint1, panda_finger_joint2 are prismatic" in err
    assert "no link 'tool0' for the tool point" in err
    assert os.listdir(tmp_path) == []


def test_a_folder_name_is_not_a_pattern(place, monkeypatch, capsys, recording):
    # `rec[ab]` as a pattern matches its sibling `reca`, whose recording a
    # calibration of the empty `rec[ab]` must not read.
    (place / "rec[ab]").mkdir()
    (place / "reca").mkdir()
    vc.write_recording(place / "reca" / "pose000_axis1.npz", recording)
    monkeypatch.chdir(place)
    assert cli.main(["rec[ab]", "--urdf", URDF, "--bundle", "new_bundle"]) == 2
    assert capsys.readouterr().err == "vantrel-calibrate: rec[ab]: holds no .npz recordings\n"


@pytest.mark.parametrize("flags, experiments, minutes, swings, moves", [
    ([], 93, 8.0, 8, 3), (["--one-payload"], 92, 7.9, 8, 3), (["--no-unloaded-swings"], 92, 8.0, 6, 3),
    (["--no-swings", "--validation-moves", "0", "--one-payload"], 90, 7.9, 0, 0)])
def test_the_documented_plan_is_written_as_before(tmp_path, monkeypatch, capsys, flags, experiments, minutes, swings,
                                                  moves):
    # The calibration guide's plan: twelve poses and 8 min of arm time, half of them
    # with the arm bare, a swing of each joint, the shoulder's and elbow's
    # again where gravity leaves them unloaded, and three validation moves
    # within it; without the unloaded swings, the plan before them; with
    # one payload, the plan before the second was the default; without
    # swings and moves either, the 90 steps it always had.
    monkeypatch.chdir(tmp_path)
    assert cli.main(["plan", "--urdf", URDF, "--sensor-noise", "0.05", "--sensor-rate", "800", "--out", "plan",
                     *flags]) == 0
    out = capsys.readouterr().out
    assert f"plan: 12 poses x 6 axes, {experiments} experiments, {minutes} min of arm time -> plan" in out
    assert ("swings:" in out, "validation moves:" in out) == (bool(swings), bool(moves))
    assert os.listdir(tmp_path) == ["plan.npz"]
    plan = vc.read_plan(tmp_path / "plan.npz")
    assert [len(plan), sum(e.kind == "swing" for e in plan), sum(e.kind == "move" for e in plan)] == \
        [experiments, swings, moves]


def test_the_plans_steps_can_be_made_large_enough_to_break_away_from_friction(tmp_path, monkeypatch):
    # Friction holds a geared joint's spring a few milliradians off: the
    # default steps (1-5 mrad) barely move it, and a flag must make them
    # larger, everywhere within the bounds given.
    monkeypatch.chdir(tmp_path)
    assert cli.main(["plan", "--urdf", URDF, "--sensor-noise", "0.05", "--sensor-rate", "800", "--out", "plan",
                     "--min-step", "0.004", "--max-step", "0.012"]) == 0
    steps = np.abs([e.command_rad[-1, e.excited_axis] - e.pose_rad[e.excited_axis]
                    for e in vc.read_plan(tmp_path / "plan.npz") if e.kind == "step"])
    assert steps.min() >= 0.004 - 1e-12 and steps.max() <= 0.012 + 1e-12 and steps.max() > 0.005


def test_a_box_plan_may_hold_a_joint_still(tmp_path, monkeypatch, capsys):
    # lower == upper keeps a joint where it is: the plan's box allows it,
    # where a bundle's joint box does not.
    monkeypatch.chdir(tmp_path)
    lower, upper = ["-0.5", "-1.5", "1.0", "-1.5", "-1.5", "0"], ["0.5", "-1.0", "1.5", "-1.0", "-1.0", "0"]
    assert cli.main(["plan", "--method", "box", "--urdf", URDF, "--lower", *lower, "--upper", *upper, "--poses", "6",
                     "--out", "box.npz"]) == 0
    assert "plan: 6 poses x 6 axes, 36 experiments" in capsys.readouterr().out
    assert {e.pose_rad[5] for e in vc.read_plan(tmp_path / "box.npz")} == {0.0}


def test_the_version_is_the_one_the_build_states(capsys):
    with pytest.raises(SystemExit) as finished:
        cli.main(["--version"])
    assert finished.value.code == 0
    stated = re.search(r"project\(vantrel_core VERSION ([0-9.]+)",
                       (pathlib.Path(__file__).parents[3] / "CMakeLists.txt").read_text())
    assert capsys.readouterr().out == f"vantrel-calibrate {stated[1]}\n"


@pytest.mark.parametrize("command, shown", [
    ("plan", ["--sample-time SAMPLE_TIME\n                        s (default: 0.001)", "(default: 480.0)"]),
    ("calibrate", ["(default: 2)", "(default: 0.05)", "(default: model)"]),
    ("simulate", ["(default: 1000.0)", "(default: 0.01)"]),
])
def test_help_shows_every_default_once(capsys, command, shown):
    with pytest.raises(SystemExit):
        cli.main([command, "--help"])
    text = capsys.readouterr().out
    for default in shown:
        assert default in text
    # A flag left out has no default to show, and one the help already
    # states in words is not stated twice.
    assert "(default: None)" not in text and "(default: False)" not in text
    for entry in re.split(r"\n  (?=-)", text.split("options:")[1]):
        assert entry.count("default") <= 1, entry



def test_the_package_help_lists_its_functions():
    text = pydoc.render_doc(vc, renderer=pydoc.plaintext)
    functions = text.split("FUNCTIONS")[1]
    for name in ("calibrate_model", "bundle_from_arm_model", "workspace_plan", "read_recording", "record_on_arm"):
        assert f"\n    {name}(" in functions
    assert "vantrel-calibrate" in text.split("PACKAGE CONTENTS")[0]
    assert set(vc.__all__) <= set(dir(vc))


# A flag parsed but never handed on: the calibration ran with its default
# (a file that stated no default payload, the weights of before).
@pytest.mark.parametrize("flags, option, value", [
    ([], "default_payload_kg", None), (["--default-payload", "1.5"], "default_payload_kg", 1.5),
    ([], "mode_weights", "noise"), (["--mode-weights", "share"], "mode_weights", "share")])
def test_the_calibrations_flags_reach_it(place, monkeypatch, capsys, flags, option, value):
    told = {}

    def calibrate_model(*_, **options):
        told.update(options)
        raise vc.bundle.model_calibration.ModelCalibrationError("stopped here")

    monkeypatch.setattr("vantrel_calibration.bundle.model_calibration.calibrate_model", calibrate_model)
    monkeypatch.chdir(place)
    assert cli.main(["recordings", "--urdf", URDF, "--bundle", "new_bundle", *flags]) == 2
    assert told[option] == value
    assert "stopped here" in capsys.readouterr().err
