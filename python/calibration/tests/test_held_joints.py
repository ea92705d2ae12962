"""A robot as its vendor ships it: the Panda of example-robot-data, its
seven arm joints moved, its two prismatic fingers held, its tool a link
other than tool0. The model on the moved joints is checked against
pinocchio's own model of the whole robot with the fingers where they are
held, in the calibration's model (Python) and the C++ model alike, and
both refuse a held joint or a tool the URDF does not have alike."""

import numpy as np
import pinocchio as pin
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.model.arm_model import ArmModel, RobotSelectionError, robot_model
from vantrel_calibration.model.arm_model_file import read_arm_model

from panda_robot import ARM_JOINTS, HELD, PANDA, PANDA_STIFFNESS, POSES, TOOL, cosine_move, full_model_and_configuration


@pytest.mark.parametrize("payload_kg", [0.0, 1.5])
def test_the_held_joints_model_is_pinocchios_whole_robot_with_the_fingers_held(payload_kg):
    """The fault: a held joint's links dropped, held at another position
    (neutral instead of the given one, or the two swapped), or the tool and
    the payload on another body; in the calibration's model or the C++
    one. Gravity, mass matrix and the tool's Jacobian of the 7 arm joints
    must be the arm joints' rows of pinocchio's on the whole robot."""
    model = ArmModel(PANDA, np.full(7, 2000.0), np.full(7, 1.0), held_joints=HELD, tool_frame=TOOL)
    rigid = model.rigid(payload_kg)
    native = _shaper_core.arm_model_dynamics(arm_model={"urdf_path": PANDA, "stiffness_nm_rad": np.full(7, 2000.0),
                                                        "damping_nms_rad": np.ones(7), "held_joints": HELD,
                                                        "tool_frame": TOOL}, payload_kg=payload_kg)
    assert list(native.joint_names) == ARM_JOINTS
    for pose in POSES:
        full, q = full_model_and_configuration(pose, payload_kg)
        data = full.createData()
        gravity = pin.computeGeneralizedGravity(full, data, q)[:7]
        mass = pin.crba(full, data, q)
        mass = np.triu(mass) + np.triu(mass, 1).T
        jacobian = pin.computeFrameJacobian(full, data, q, full.getFrameId(TOOL), pin.LOCAL_WORLD_ALIGNED)[:, :7]
        np.testing.assert_allclose(rigid.gravity_nm(pose), gravity, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(rigid.mass_matrix(pose), mass[:7, :7], rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(rigid.tool_jacobian_m_rad(pose), jacobian[:3], rtol=1e-12, atol=1e-12)
        # The C++ query gives the torque gravity exerts: pinocchio's g(q)
        # is the one that holds the arm against it.
        np.testing.assert_allclose(native.get_gravity_torque(pose), -gravity, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(native.get_mass_matrix(pose), mass[:7, :7], rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(native.get_jacobian_matrix(pose), jacobian, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("held, tool, argument, message", [
    ({"panda_thumb_joint": 0.0}, TOOL, "held_joints", "held joint 'panda_thumb_joint' is not a movable joint"),
    ({"panda_finger_joint1": 0.05}, TOOL, "held_joints", "held joint 'panda_finger_joint1' at 0.05 must lie within"),
    ({"panda_finger_joint1": -0.001}, TOOL, "held_joints", "must lie within its limits [0, 0.04]"),
    ({"panda_finger_joint1": float("nan")}, TOOL, "held_joints", "held joint 'panda_finger_joint1' at nan"),
    (dict.fromkeys(ARM_JOINTS, 0.0) | HELD, TOOL, "held_joints", "at least one joint to move"),
    (HELD, "panda_finger_joint1", "tool_frame", "tool_frame 'panda_finger_joint1' is not a link"),
    (HELD, "tool1", "tool_frame", "tool_frame 'tool1' is not a link"),
])
def test_a_held_joint_or_tool_the_urdf_does_not_have_is_refused_alike(held, tool, argument, message):
    """The fault: a joint held beyond its limits (fingers through each
    other), one the URDF does not have taken as nothing held, or a tool
    frame silently replaced by the last link; and the calibration's model
    and the C++ model disagreeing on any of them."""
    with pytest.raises(RobotSelectionError) as raised:
        robot_model(PANDA, held, tool)
    assert raised.value.argument == argument
    assert message in str(raised.value) and PANDA in str(raised.value)
    with pytest.raises(ValueError, match=message.replace("[", r"\[")) as raised:
        _shaper_core.Dynamics(PANDA, held_joints=held, tool_frame=tool)
    assert PANDA in str(raised.value)


def test_a_panda_model_reads_back_from_its_file_and_its_feedforward_runs(tmp_path):
    """The fault: the held joints or the tool lost on the way through the
    file (the model read back moving the fingers, or with the tool on
    another body), or the C++ feedforward unable to run on such a file.
    The file read back gives the same modes as the model written, and
    the feedforward on the file gives commands of the 7 joints that differ
    from the reference by what the springs carry."""
    from vantrel_calibration.model.arm_model_file import arm_model_document, write_arm_model

    model = ArmModel(PANDA, [3000, 3000, 2500, 2500, 800, 600, 300], [3.0, 3.0, 2.5, 2.5, 0.8, 0.6, 0.3],
                     held_joints=HELD, tool_frame=TOOL, added_mass_kg=0.1, added_mass_offset_m=[0.0, 0.0, 0.02])
    path = tmp_path / "arm_model.json"
    write_arm_model(path, arm_model_document(model, [0.0, 2.0], [0.0], POSES, {"name": "test"}, {}, {}))
    read, stored = read_arm_model(path)
    assert stored["urdf"]["held_joints"] == HELD and stored["tool_frame"] == TOOL
    assert read.held_joints == HELD and read.tool_frame == TOOL
    np.testing.assert_array_equal(read.modes(POSES, 1.0).frequencies_rad_s, model.modes(POSES, 1.0).frequencies_rad_s)
    reference = cosine_move(0.4, 0.004)
    command, diagnostics = _shaper_core.process_model_feedforward(reference, 0.004, arm_model_file=str(path),
                                                                  payload_kg=1.0)
    assert diagnostics["output"] == "feedforward"
    command = np.asarray(command)
    assert command.shape[1] == 7 and np.all(np.isfinite(command))
    # At rest the motors stand off the links by what the springs carry:
    # the gravity of the arm with its fingers held and the payload.
    sag = read.rigid(1.0).gravity_nm(reference[-1]) / read.stiffness_nm_rad
    np.testing.assert_allclose(command[-1] - reference[-1], sag, rtol=1e-6, atol=1e-9)


def test_the_panda_as_shipped_plans_simulates_and_calibrates(tmp_path, monkeypatch, capsys):
    """The fault: the Panda as shipped could not be calibrated without a
    URDF written by hand (its fingers stepped as axes, its missing tool0
    refused only after the arm time). With its arm joints named and the
    tool given, `plan` plans the 7 joints, `simulate` plays the plan with
    the fingers held where the plan holds them, and the calibration gives
    an arm-model file that states them, which the C++ feedforward runs on,
    and whose springs are the arm's; its second session plays on the same
    arm."""
    from vantrel_calibration.command import cli
    from vantrel_calibration.bundle.calibration import read_recordings
    from vantrel_calibration.bundle import model_calibration as mc
    from vantrel_calibration.model.joint_selection import JointSelection
    from vantrel_calibration.plan.plan_file import read_plan_robot
    from vantrel_calibration.bundle.workspace_network import TrainingSettings

    monkeypatch.chdir(tmp_path)
    joints = ARM_JOINTS
    assert cli.main(["plan", "--urdf", PANDA, "--joints", *joints, "--hold", "panda_finger_joint1=0.04",
                     "--tool-frame", TOOL, "--poses", "6", "--no-swings", "--validation-moves", "1",
                     "--sensor-noise", "0.02", "--out", "plan.npz"]) == 0, capsys.readouterr().err
    robot = read_plan_robot("plan.npz")
    held = {"panda_finger_joint1": 0.04, "panda_finger_joint2": 0.02}  # the second at the middle of its limits
    assert robot["joint_names"] == joints and robot["held_joints"] == held and robot["tool_frame"] == TOOL
    # The plan states the fingers and the tool: simulate needs them not again.
    assert cli.main(["simulate", "plan.npz", "--urdf", PANDA, "--stiffness", *map(str, PANDA_STIFFNESS),
                     "--noise", "0.02", "--out", "recordings"]) == 0, capsys.readouterr().err
    recordings = read_recordings("recordings")
    assert all(list(r.joint_names) == joints for r in recordings)
    # The recordings name the joints moved, not where the others were held:
    # a calibration without the flags is refused before any work.
    assert cli.main(["recordings", "--urdf", PANDA, "--bundle", "bundle"]) == 2
    assert "not the URDF's panda_finger_joint1, panda_finger_joint2: give --joints" in capsys.readouterr().err
    result = mc.calibrate_model(recordings, PANDA, tmp_path / "bundle", payload_range_kg=(0.0, 1.0),
                                show_progress=False, structures=mc.model_structure.STRUCTURES[:1],
                                training=TrainingSettings(pose_count=1000, payload_levels=2, steps=300),
                                selection=JointSelection(held, TOOL))
    model, stored = read_arm_model(result.arm_model_path)
    assert stored["urdf"]["held_joints"] == held and stored["tool_frame"] == TOOL
    np.testing.assert_allclose(model.stiffness_nm_rad, PANDA_STIFFNESS, rtol=0.1)
    # A move, not a pose held: held still, raw leaves nothing to ring and
    # the check rightly returns it.
    move = cosine_move(0.4, 0.004, share=0.05, rest_s=0.4)
    command, diagnostics = _shaper_core.process_model_feedforward(
        move, 0.004, arm_model_file=str(result.arm_model_path), payload_kg=0.0)
    assert diagnostics["output"] == "feedforward" and np.all(np.isfinite(command))
    # The second session's feedforward states the held joints and the tool
    # as the plan does: simulate plays it on the same arm without the flags.
    assert cli.main(["session", "recordings", "--arm-model", str(result.arm_model_path), "--out",
                     "session.npz"]) == 0, capsys.readouterr().err
    assert cli.main(["simulate", "session.npz", "--urdf", PANDA, "--stiffness", *map(str, PANDA_STIFFNESS),
                     "--noise", "0.02", "--out", "played"]) == 0, capsys.readouterr().err
    assert [list(r.joint_names) for r in read_recordings("played")] == [joints]
    # The calibration's and the bundle's joint box are of the 7 joints the
    # model moves, not the URDF's 9.
    capsys.readouterr()
    for arguments in (["recordings", "--urdf", PANDA, "--bundle", "other", "--joints", *joints, "--tool-frame", TOOL],
                      ["bundle", "--arm-model", str(result.arm_model_path), "--bundle", "other"]):
        assert cli.main(arguments + ["--lower", "0", "0", "--upper", "1", "1"]) == 2
        assert "has 7 joints" in capsys.readouterr().err
