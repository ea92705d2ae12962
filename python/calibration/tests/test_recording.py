"""The recording format: what is written is read back, and every broken,
truncated or mislabelled file is refused with its path and key."""

import os

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.recording.recording import FORMAT


def experiment():
    return vc.excitation_plan(np.array([[-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]]), axes=[2], record_s=0.5)[0]


def recording():
    e = experiment()
    t = np.arange(len(e.command_rad))
    return e.recording(joint_angles_rad=e.command_rad + 1e-4 * np.sin(t)[:, None], joint_angles_sample_time_s=0.001,
                       tool_acceleration_m_s2=np.c_[np.sin(t), np.cos(t), 9.81 + 0 * t],
                       tool_acceleration_sample_time_s=0.001, accelerometer_offset_m=np.array([0.05, 0, 0]),
                       payload_kg=1.5)


def arrays_of(r):
    return {"format": np.array(FORMAT), "format_version": np.array(1), "excited_axis": np.array(r.excited_axis),
            "pose_rad": r.pose_rad, "command_rad": r.command_rad, "command_sample_time_s": np.array(0.001),
            "payload_kg": np.array(r.payload_kg), "tool_acceleration_m_s2": r.tool_acceleration_m_s2,
            "tool_acceleration_sample_time_s": np.array(0.001)}


def test_a_written_recording_reads_back(tmp_path):
    path = tmp_path / "pose000_axis2.npz"
    written = recording()
    vc.write_recording(path, written)
    read = vc.read_recording(path)
    assert read.path == str(path)
    for name in ("pose_rad", "command_rad", "joint_angles_rad", "tool_acceleration_m_s2", "accelerometer_offset_m"):
        np.testing.assert_array_equal(getattr(read, name), getattr(written, name))
    assert (read.excited_axis, read.payload_kg, read.payload_com_m, read.joint_names) == (2, 1.5, None, None)
    # Nothing but the recording is left in the folder.
    assert os.listdir(tmp_path) == ["pose000_axis2.npz"]


def test_the_joint_names_read_back(tmp_path):
    path = tmp_path / "named.npz"
    names = tuple(f"joint_{k}" for k in range(6))
    vc.write_recording(path, vc.Recording(**{**vars(recording()), "joint_names": names}))
    assert vc.read_recording(path).joint_names == names


def test_the_robot_a_recording_names_reads_back_and_one_that_names_none_reads_as_before(tmp_path):
    """The fault: a recording that carried no URDF digest, so one robot's
    recordings calibrated against another's URDF; or an older recording,
    without it, no longer read."""
    robot = {"urdf_sha256": "ab" * 32, "joint_names": [f"joint_{k}" for k in range(6)]}
    vc.write_recording(tmp_path / "named.npz", vc.Recording(
        **{**vars(recording()), "joint_names": tuple(robot["joint_names"]), "urdf_sha256": robot["urdf_sha256"]}))
    assert vc.read_recording(tmp_path / "named.npz").robot == robot
    np.savez(tmp_path / "old.npz", **arrays_of(recording()))
    assert vc.read_recording(tmp_path / "old.npz").robot is None


def test_a_swing_and_the_motors_encoders_read_back_and_a_step_is_written_as_before(tmp_path):
    # A step's file holds no experiment key, as every step's before it: an
    # older reader still reads it.
    vc.write_recording(tmp_path / "step.npz", recording())
    with np.load(tmp_path / "step.npz") as stored:
        assert "experiment" not in stored.files
    assert vc.read_recording(tmp_path / "step.npz").experiment == "step"
    motors = recording().command_rad[::2]
    swing = vc.Recording(**{**vars(recording()), "experiment": "swing", "motor_angles_rad": motors,
                            "motor_angles_sample_time_s": 0.002})
    vc.write_recording(tmp_path / "swing.npz", swing)
    read = vc.read_recording(tmp_path / "swing.npz")
    assert (read.experiment, read.motor_angles_sample_time_s) == ("swing", 0.002)
    np.testing.assert_array_equal(read.motor_angles_rad, motors)


def test_a_move_may_turn_every_joint_where_a_step_or_swing_turns_one(tmp_path):
    moved = recording().command_rad.copy()
    moved[1:, 4] += 1e-3
    move = vc.Recording(**{**vars(recording()), "command_rad": moved, "experiment": "move"})
    vc.write_recording(tmp_path / "move.npz", move)
    assert vc.read_recording(tmp_path / "move.npz").experiment == "move"
    with pytest.raises(vc.RecordingError, match="command_rad moves axis 4, but excited_axis is 2"):
        vc.write_recording(tmp_path / "swing.npz", vc.Recording(**{**vars(move), "experiment": "swing"}))


def edit(**changes):
    arrays = arrays_of(recording())
    for key, value in changes.items():
        if value is None:
            del arrays[key]
        else:
            arrays[key] = value
    return arrays


def moved_other_axis():
    command = recording().command_rad.copy()
    command[-1, 4] += 1e-3
    return command


def still_command():
    return np.repeat(recording().command_rad[:1], 10, axis=0)


@pytest.mark.parametrize("arrays, key, message", [
    (edit(command_rad=None), "command_rad", "missing key 'command_rad'"),
    (edit(tool_acceleration_m_s=np.zeros((3, 3))), "tool_acceleration_m_s", "unknown key 'tool_acceleration_m_s'"),
    (edit(format=np.array("something_else")), "format", "format is not 'vantrel_arm_recording'"),
    (edit(format_version=np.array(2)), "format_version", "format_version 2 is not supported"),
    (edit(excited_axis=np.array(6)), "excited_axis", "excited_axis must be between 0 and 5; got 6"),
    (edit(excited_axis=np.array(1.0)), "excited_axis", "excited_axis must be an integer; got dtype float64"),
    (edit(excited_axis=np.array(4)), "excited_axis", "command_rad moves axis 2, but excited_axis is 4"),
    (edit(command_rad=moved_other_axis()), "excited_axis", "command_rad moves axis 4, but excited_axis is 2"),
    (edit(command_rad=still_command(), pose_rad=still_command()[0]), "command_rad",
     "command_rad does not move axis 2: no excitation"),
    (edit(pose_rad=np.zeros(6)), "pose_rad", "pose_rad must be the command's first sample"),
    (edit(command_rad=np.zeros((5, 6, 1))), "command_rad", r"command_rad must have shape \(N, joints\)"),
    (edit(tool_acceleration_m_s2=np.zeros((5, 2))), "tool_acceleration_m_s2",
     r"tool_acceleration_m_s2 must have shape \(N, 3\); got \(5, 2\)"),
    (edit(tool_acceleration_m_s2=np.full((5, 3), np.inf)), "tool_acceleration_m_s2",
     "tool_acceleration_m_s2 must be finite"),
    (edit(tool_acceleration_sample_time_s=None), "tool_acceleration_sample_time_s",
     "missing key 'tool_acceleration_sample_time_s'"),
    (edit(tool_acceleration_sample_time_s=np.array(0.0)), "tool_acceleration_sample_time_s",
     "tool_acceleration_sample_time_s must be > 0"),
    (edit(tool_acceleration_m_s2=None, tool_acceleration_sample_time_s=None), "tool_acceleration_m_s2",
     "holds no measured signal"),
    (edit(joint_angles_sample_time_s=np.array(0.001)), "joint_angles_sample_time_s",
     "joint_angles_sample_time_s is given without joint_angles_rad"),
    (edit(payload_kg=np.array(-1.0)), "payload_kg", "payload_kg must be >= 0"),
    (edit(payload_kg=np.array("heavy")), "payload_kg", "payload_kg must be a number"),
    (edit(joint_names=np.array(["a", "b"])), "joint_names", r"joint_names must name each of the 6 joints"),
    (edit(joint_names=np.arange(6)), "joint_names", "joint_names must be text"),
    # The digest names the robot only with its joints, as a plan's does.
    (edit(urdf_sha256=np.array("0" * 64)), "joint_names", "urdf_sha256 is given without joint_names"),
    (edit(joint_names=np.array(list("abcdef")), urdf_sha256=np.array("g" * 64)), "urdf_sha256",
     "urdf_sha256 must be one text of 64 hexadecimal digits"),
    (edit(joint_names=np.array(list("abcdef")), urdf_sha256=np.array(["0" * 64])), "urdf_sha256",
     "urdf_sha256 must be one text of 64 hexadecimal digits"),
    (edit(experiment=np.array("sweep")), "experiment", "experiment must be one of 'step', 'swing', 'move'; got 'sweep'"),
    (edit(experiment=np.array(1)), "experiment", "experiment must be text"),
    (edit(motor_angles_rad=np.zeros((10, 5)), motor_angles_sample_time_s=np.array(0.001)), "motor_angles_rad",
     r"motor_angles_rad must have shape \(N, 6\); got \(10, 5\)"),
    (edit(motor_angles_rad=np.zeros((10, 6))), "motor_angles_sample_time_s",
     "motor_angles_rad is given without motor_angles_sample_time_s"),
    (edit(motor_angles_rad=np.zeros((10, 6)), motor_angles_sample_time_s=np.array(0.001),
          tool_acceleration_m_s2=None, tool_acceleration_sample_time_s=None), "tool_acceleration_m_s2",
     "holds no measured signal"),
])
def test_refuses_a_mislabelled_or_broken_recording(tmp_path, arrays, key, message):
    path = tmp_path / "bad.npz"
    np.savez(path, **arrays)
    with pytest.raises(vc.RecordingError, match=message) as raised:
        vc.read_recording(path)
    assert str(raised.value).startswith(f"{path}: ")
    assert raised.value.key == key


@pytest.mark.parametrize("content", [b"", b"not an archive", None])
def test_refuses_a_file_that_is_not_a_recording(tmp_path, content):
    path = tmp_path / "broken.npz"
    if content is None:
        # A recording cut short, as by a full disk.
        vc.write_recording(path, recording())
        content = path.read_bytes()[: path.stat().st_size // 2]
    path.write_bytes(content)
    with pytest.raises(vc.RecordingError, match="cannot be read as an .npz recording") as raised:
        vc.read_recording(path)
    assert str(raised.value).startswith(f"{path}: ")


def test_refuses_what_is_not_a_regular_file(tmp_path):
    with pytest.raises(vc.RecordingError, match="is not a regular file"):
        vc.read_recording(tmp_path)
    with pytest.raises(vc.RecordingError, match="is not a regular file"):
        vc.read_recording(tmp_path / "missing.npz")


def test_a_refused_write_leaves_no_file(tmp_path):
    bad = recording()
    bad = vc.Recording(**{**vars(bad), "excited_axis": 4})
    with pytest.raises(vc.RecordingError, match="moves axis 2"):
        vc.write_recording(tmp_path / "x.npz", bad)
    assert os.listdir(tmp_path) == []


def test_pickled_objects_are_never_loaded(tmp_path):
    path = tmp_path / "pickled.npz"
    arrays = arrays_of(recording())
    arrays["pose_rad"] = np.array([object()], dtype=object)
    np.savez(path, **arrays)
    with pytest.raises(vc.RecordingError, match="cannot be read as an .npz recording"):
        vc.read_recording(path)


def rows(key, count):
    """`key`'s signal cut to its first `count` rows."""
    return edit(**{key: arrays_of(recording())[key][:count]})


def command_of_rows(count):
    command = recording().command_rad[:count].copy()
    command[-1:, 2] += 1e-3  # it moves its axis, so that only its length is wrong
    return edit(command_rad=command, pose_rad=command[0])


def with_pose(value):
    command = recording().command_rad.copy()
    command[:, 0] = value
    return edit(command_rad=command, pose_rad=command[0])


def tiny_step():
    command = recording().command_rad.copy()
    command[:, 2] = command[0, 2]
    command[-1, 2] += 5e-324
    return edit(command_rad=command)


@pytest.mark.parametrize("arrays, key, message", [
    (rows("tool_acceleration_m_s2", 0), "tool_acceleration_m_s2", "must have at least 4 samples; got 0"),
    (rows("tool_acceleration_m_s2", 3), "tool_acceleration_m_s2", "must have at least 4 samples; got 3"),
    (edit(joint_angles_rad=recording().command_rad[:2], joint_angles_sample_time_s=np.array(0.001)),
     "joint_angles_rad", "must have at least 4 samples; got 2"),
    (command_of_rows(3), "command_rad", "command_rad must have at least 4 samples; got 3"),
    (edit(command_sample_time_s=np.array(1e-300)), "command_sample_time_s", r"within 1e-06\.\.1 s; got 1e-300"),
    (edit(tool_acceleration_sample_time_s=np.array(1e300)), "tool_acceleration_sample_time_s",
     r"within 1e-06\.\.1 s; got 1e\+300"),
    (edit(payload_kg=np.array(1e308)), "payload_kg", r"payload_kg must lie within ±1000 kg"),
    (edit(accelerometer_offset_m=np.array([1e300, 0.0, 0.0])), "accelerometer_offset_m", "within ±10 m"),
    (edit(payload_com_m=np.array([0.0, -11.0, 0.0])), "payload_com_m", "within ±10 m"),
    (with_pose(np.nan), "command_rad", "command_rad must be finite"),
    (with_pose(np.inf), "command_rad", "command_rad must be finite"),
    (with_pose(1e308), "command_rad", r"command_rad must lie within ±100 rad"),
    (edit(tool_acceleration_m_s2=np.full((10, 3), 1e308)), "tool_acceleration_m_s2", "within ±100000 m/s²"),
    (tiny_step(), "command_rad", "command_rad does not move axis 2: no excitation"),
    (edit(command_rad=np.zeros((10, 0)), pose_rad=np.zeros(0)), "command_rad", r"must have shape \(N, joints\)"),
])
def test_refuses_a_recording_no_arm_can_give(tmp_path, arrays, key, message):
    """Each of these was read before, and five of its kinds still became a
    bundle: the garbage sat in a signal the calibration left unused."""
    path = tmp_path / "impossible.npz"
    np.savez(path, **arrays)
    with pytest.raises(vc.RecordingError, match=message) as raised:
        vc.read_recording(path)
    assert str(raised.value).startswith(f"{path}: ")
    assert raised.value.key == key


def test_a_recording_no_arm_can_give_is_not_written_either(tmp_path):
    impossible = vc.Recording(**{**vars(recording()), "payload_kg": 1e308})
    with pytest.raises(vc.RecordingError, match="payload_kg"):
        vc.write_recording(tmp_path / "x.npz", impossible)
    with pytest.raises(vc.RecordingError, match="recording must be a Recording; got dict"):
        vc.write_recording(tmp_path / "x.npz", vars(recording()))
    assert os.listdir(tmp_path) == []
