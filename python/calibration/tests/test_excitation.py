"""The excitation plan: poses inside the box, steps within the limits, repeats
and stored plans."""

import os
import re
import threading
import zipfile

import numpy as np
import pytest

import vantrel_calibration as vc


@pytest.mark.parametrize("step_rad, limits", [
    (0.003, vc.ExcitationLimits()),
    (-0.003, vc.ExcitationLimits(0.05, 5.0, 100.0)),
    (0.02, vc.ExcitationLimits(max_velocity_rad_s=0.2, max_acceleration_rad_s2=np.arange(1.0, 7.0) * 5,
                               max_jerk_rad_s3=1000.0)),
])
def test_steps_keep_the_limits(step_rad, limits):
    period = 0.001
    for axis in range(6):
        profile = vc.step_profile(step_rad, limits, axis, period)
        assert profile[0] == 0.0 and profile[-1] == pytest.approx(step_rad)
        bound = [float(np.broadcast_to(v, (6,))[axis]) for v in
                 (limits.max_velocity_rad_s, limits.max_acceleration_rad_s2, limits.max_jerk_rad_s3)]
        padded = np.concatenate([[0.0] * 3, profile, [profile[-1]] * 3])
        for order, limit in zip((1, 2, 3), bound):
            peak = np.abs(np.diff(padded, order)).max() / period**order
            # Finite differences of the sampled quintic stay within its peaks.
            assert peak <= limit * 1.02, (axis, order, peak, limit)


def test_a_plan_covers_its_box_and_moves_one_axis_per_experiment():
    lower, upper = np.array([-1.0, -2.0, 0.5, -2.0, -2.0, -0.5]), np.array([1.0, -1.0, 2.0, -1.0, -1.0, 1.0])
    poses = vc.plan_poses(lower, upper, 40, seed=4)
    assert np.all(poses >= lower) and np.all(poses <= upper)
    # Spread out: every joint's range is visited from one end to the other.
    assert np.all(poses.min(axis=0) < lower + 0.1 * (upper - lower))
    assert np.all(poses.max(axis=0) > upper - 0.1 * (upper - lower))
    np.testing.assert_array_equal(poses, vc.plan_poses(lower, upper, 40, seed=4))
    plan = vc.excitation_plan(poses[:3], step_rad=0.002, record_s=1.0)
    assert [(e.pose_index, e.excited_axis) for e in plan] == [(p, a) for p in range(3) for a in range(6)]
    for e in plan:
        moved = np.flatnonzero(np.ptp(e.command_rad, axis=0) > 0)
        assert list(moved) == [e.excited_axis]
        assert e.command_rad[-1, e.excited_axis] - e.pose_rad[e.excited_axis] == pytest.approx(0.002)
        np.testing.assert_array_equal(e.command_rad[0], e.pose_rad)
        # At rest for the last second, to record the free vibration.
        assert np.ptp(e.command_rad[-1000:], axis=0).max() == 0.0


@pytest.mark.parametrize("lower, upper, count, message", [
    ([0.0, 1.0], [1.0], 4, "lower_rad and upper_rad must be finite, of one length"),
    ([0.0, 1.0], [1.0, 0.5], 4, "with lower <= upper"),
    ([0.0, np.nan], [1.0, 1.0], 4, "must be finite"),
    ([0.0], [1.0], 0, "count must be positive"),
])
def test_plan_refuses_a_bad_box(lower, upper, count, message):
    with pytest.raises(ValueError, match=message):
        vc.plan_poses(lower, upper, count)


def test_a_stored_plan_gives_the_same_experiments(tmp_path):
    poses = vc.plan_poses([-1.0] * 6, [1.0] * 6, 2, seed=1)
    limits = vc.ExcitationLimits(0.5, np.arange(1.0, 7.0) * 4, 300.0)
    vc.write_plan(tmp_path / "plan.npz", poses, -0.002, limits, record_s=1.5)
    stored = vc.read_plan(tmp_path / "plan.npz")
    made = vc.excitation_plan(poses, step_rad=-0.002, limits=limits, record_s=1.5)
    assert [e.name for e in stored] == [e.name for e in made]
    for a, b in zip(stored, made):
        np.testing.assert_array_equal(a.command_rad, b.command_rad)
    (tmp_path / "other.npz").write_bytes(b"nonsense")
    with pytest.raises(ValueError, match=f"^{tmp_path / 'other.npz'}: not a plan"):
        vc.read_plan(tmp_path / "other.npz")


def test_a_limit_that_is_not_positive_is_named():
    with pytest.raises(ValueError, match="max_jerk_rad_s3 must be finite and positive; got 0.0 for joint 3"):
        vc.step_profile(0.003, vc.ExcitationLimits(max_jerk_rad_s3=[1.0, 1.0, 1.0, 0.0, 1.0, 1.0]), 3, 0.001)


def test_a_box_beyond_the_joint_limits_is_refused():
    limits = (np.full(6, -3.0), np.full(6, 3.0))
    assert vc.plan_poses(np.full(6, -2.0), np.full(6, 2.0), 4, joint_limits_rad=limits).shape == (4, 6)
    upper = np.full(6, 2.0)
    upper[4] = 2.999
    with pytest.raises(ValueError, match="the box leaves the joint limits of joint 4"):
        vc.plan_poses(np.full(6, -2.0), upper, 4, joint_limits_rad=limits)


def test_repeats_follow_their_experiment_with_its_very_command():
    poses = np.array([[0.1, -1.0, 1.0, -1.0, -1.0, 0.0], [0.2, -1.2, 1.1, -1.5, -1.2, 0.3]])
    steps = np.full((2, 6), 0.003)
    steps[1, 4] = -0.005
    repeats = np.ones((2, 6), dtype=int)
    repeats[1, 4] = 3
    plan = vc.excitation_plan(poses, step_rad=steps, repeats=repeats, record_s=1.0)
    assert [e.name for e in plan[10:14]] == ["pose001_axis4", "pose001_axis4_repeat1", "pose001_axis4_repeat2",
                                             "pose001_axis5"]
    assert [e.repeat for e in plan[10:14]] == [0, 1, 2, 0]
    for e in plan[10:13]:
        np.testing.assert_array_equal(e.command_rad, plan[10].command_rad)
        assert e.command_rad[-1, 4] - e.pose_rad[4] == pytest.approx(-0.005)
    assert vc.arm_time_s(plan) == pytest.approx(sum(len(e.command_rad) for e in plan) * 0.001)


@pytest.mark.parametrize("step_rad, repeats, message", [
    (np.full((3, 6), 0.003), 1, r"step_rad must be one number or one per pose and joint, shape \(2, 6\)"),
    (0.0, 1, "step_rad must be finite and not 0"),
    (np.nan, 1, "step_rad must be finite and not 0"),
    (0.003, np.ones((2, 5), dtype=int), r"repeats must be one integer or one per pose and joint, shape \(2, 6\)"),
    (0.003, 0, "repeats must be positive integers"),
    (0.003, 1.5, "repeats must be positive integers"),
])
def test_steps_and_repeats_of_the_wrong_shape_or_value_are_refused(step_rad, repeats, message):
    with pytest.raises(ValueError, match=message):
        vc.excitation_plan(np.zeros((2, 6)), step_rad=step_rad, repeats=repeats)


def test_a_plan_without_repeats_is_stored_as_before(tmp_path):
    """Old readers read it: the same keys, one step for all."""
    vc.write_plan(tmp_path / "plan.npz", np.zeros((2, 6)) + 0.5, 0.003)
    with np.load(tmp_path / "plan.npz") as stored:
        assert sorted(stored.files) == ["max_acceleration_rad_s2", "max_jerk_rad_s3", "max_velocity_rad_s",
                                        "poses_rad", "record_s", "rest_before_s", "sample_time_s", "step_rad"]
        assert stored["step_rad"].shape == ()


def fifo(folder):
    path = folder / "plan.npz"
    os.mkfifo(path)
    return path


def folder(folder):
    return folder


def too_large(folder):
    path = folder / "plan.npz"
    with open(path, "wb") as stream:
        stream.truncate(17 << 20)
    return path


def absurd_shape(folder):
    """A member whose header declares 10^12 poses over a few bytes."""
    path = folder / "plan.npz"
    with zipfile.ZipFile(path, "w") as archive, archive.open("poses_rad.npy", "w") as member:
        np.lib.format.write_array_header_1_0(member, {"descr": "<f8", "fortran_order": False,
                                                      "shape": (10 ** 12, 6)})
        member.write(b"\0" * 48)
    return path


def absurd_commands(folder):
    """A plan of a nanosecond period: ten thousand million samples a step
    (stored by hand: the writer refuses it)."""
    path = folder / "plan.npz"
    np.savez(path, poses_rad=np.zeros((2, 6)), step_rad=0.003, max_velocity_rad_s=1.0, max_acceleration_rad_s2=20.0,
             max_jerk_rad_s3=400.0, sample_time_s=1e-9, rest_before_s=0.2, record_s=5.0)
    return path


@pytest.mark.parametrize("make, reason", [
    (fifo, "not a regular file"),
    (folder, "not a regular file"),
    (too_large, "17825792 bytes, more than a plan's 16777216"),
    (absurd_shape, r"poses_rad.npy declares shape \(1000000000000, 6\)"),
    (absurd_commands, "rest_before_s must be finite and >= 0, of at most 134217728 samples"),
])
def test_a_file_that_is_not_a_plan_is_refused_before_it_is_read(tmp_path, make, reason):
    """A FIFO that nobody writes would block a reader that opened it."""
    path = make(tmp_path)
    outcome = []

    def read():
        try:
            vc.read_plan(path)
        except ValueError as error:
            outcome.append(str(error))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(60.0)
    assert not reader.is_alive(), "read_plan is blocked"
    assert len(outcome) == 1 and outcome[0].startswith(f"{path}: not a plan (")
    assert re.search(reason, outcome[0]), outcome[0]


def test_a_repeats_noise_is_its_own():
    """The first of each experiment reads as before; a repeat's noise is
    drawn afresh, so that averaging repeats divides it."""
    arm = vc.ElasticArm()
    accelerometer = vc.Accelerometer(noise_m_s2=0.05, seed=7)
    plan = vc.excitation_plan(np.array([[0.3, -1.2, 1.3, -2.0, -1.3, 0.8]]), axes=[2], repeats=3, record_s=0.5)
    first, second, third = vc.record_on_arm(arm, plan, accelerometer, measure_joint_angles=False)
    before = vc.record_on_arm(arm, plan[:1], accelerometer, measure_joint_angles=False)[0]
    np.testing.assert_array_equal(first.tool_acceleration_m_s2, before.tool_acceleration_m_s2)
    quiet = arm.play(plan[0].command_rad, 0.001, vc.Accelerometer()).accelerometer_m_s2
    noises = [r.tool_acceleration_m_s2 - quiet for r in (first, second, third)]
    for a, b in ((0, 1), (0, 2), (1, 2)):
        assert abs(np.corrcoef(noises[a].ravel(), noises[b].ravel())[0, 1]) < 0.05


POSE = np.array([[0.3, -1.2, 1.3, -2.0, -1.3, 0.8]])


@pytest.mark.parametrize("call, argument", [
    # Each raised ZeroDivisionError, OverflowError, IndexError, TypeError or
    # AttributeError, or made a plan no simulator can play.
    (lambda: vc.step_profile(0.003, vc.ExcitationLimits(), 0, 0.0), "sample_time_s"),
    (lambda: vc.step_profile(0.003, vc.ExcitationLimits(), 0, np.inf), "sample_time_s"),
    (lambda: vc.step_profile(0.0, vc.ExcitationLimits(), 0, 0.001), "step_rad"),
    (lambda: vc.step_profile(np.inf, vc.ExcitationLimits(), 0, 0.001), "step_rad"),
    (lambda: vc.step_profile(0.003, "fast", 0, 0.001), "limits"),
    (lambda: vc.step_profile(0.003, vc.ExcitationLimits(max_velocity_rad_s=[1.0, 1.0]), 4, 0.001),
     "max_velocity_rad_s"),
    (lambda: vc.step_profile(0.003, vc.ExcitationLimits(max_jerk_rad_s3=object()), 0, 0.001), "max_jerk_rad_s3"),
    (lambda: vc.excitation_plan(POSE, sample_time_s=0.0), "sample_time_s"),
    (lambda: vc.excitation_plan(POSE, record_s=1e308), "record_s"),
    (lambda: vc.excitation_plan(POSE, record_s=1e9), "record_s"),
    (lambda: vc.excitation_plan(POSE, rest_before_s=np.inf), "rest_before_s"),
    (lambda: vc.excitation_plan(POSE, step_rad=0.0), "step_rad"),
    (lambda: vc.excitation_plan(POSE, step_rad=5e-324), "step_rad"),
    (lambda: vc.excitation_plan(POSE, axes=[]), "axes"),
    (lambda: vc.excitation_plan(POSE, axes=[6]), "axes"),
    (lambda: vc.excitation_plan(POSE, axes=[1, 1]), "axes"),
    (lambda: vc.excitation_plan(POSE, repeats=np.inf), "repeats"),
    (lambda: vc.excitation_plan(POSE, repeats=10 ** 9), "repeats"),
    (lambda: vc.excitation_plan(POSE, limits=None), "limits"),
    (lambda: vc.excitation_plan(POSE * np.nan), "poses_rad"),
    (lambda: vc.excitation_plan(POSE + 1e308), "poses_rad"),
    (lambda: vc.excitation_plan(np.zeros((0, 6))), "poses_rad"),
    (lambda: vc.excitation_plan(POSE, sample_time_s=1e-6, record_s=600.0), "record_s"),
    (lambda: vc.excitation_plan(np.zeros((2000, 6)), record_s=600.0), "values, more than a plan's"),
    (lambda: vc.write_plan("never-written.npz", POSE, sample_time_s=0.0), "sample_time_s"),
    (lambda: vc.record_on_arm(None, [], vc.Accelerometer(noise_m_s2=np.nan)), "accelerometer.noise_m_s2"),
    (lambda: vc.record_on_arm(None, [], vc.Accelerometer(noise_m_s2=-0.01)), "accelerometer.noise_m_s2"),
    (lambda: vc.record_on_arm(None, [], vc.Accelerometer(noise_m_s2=1e308)), "accelerometer.noise_m_s2"),
    (lambda: vc.record_on_arm(None, [], vc.Accelerometer(sample_time_s=0.0)), "accelerometer.sample_time_s"),
    (lambda: vc.record_on_arm(None, ["pose000_axis0"]), "plan must be a list of Experiment"),
])
def test_what_no_simulator_can_play_is_refused_naming_the_argument(call, argument):
    with pytest.raises(ValueError, match=re.escape(argument)):
        call()
    assert not os.path.exists("never-written.npz")


# A robot of six joints j0 … j5 whose seventh, j6, is held.
HELD = dict(urdf_sha256=np.array("0" * 64), joint_names=np.array([f"j{k}" for k in range(6)]),
            held_joint_names=np.array(["j6"]), held_positions=np.array([0.02]), tool_frame=np.array("hand"))


def stored_plan(folder, **changes):
    """A plan file as `write_plan` stores one, with `changes` ({key: value},
    None to drop a key)."""
    arrays = {"poses_rad": POSE, "step_rad": np.array(0.003), "max_velocity_rad_s": np.array(1.0),
              "max_acceleration_rad_s2": np.array(20.0), "max_jerk_rad_s3": np.array(400.0),
              "sample_time_s": np.array(0.001), "rest_before_s": np.array(0.2), "record_s": np.array(5.0)}
    arrays.update(changes)
    path = folder / "plan.npz"
    np.savez(path, **{key: value for key, value in arrays.items() if value is not None})
    return path


@pytest.mark.parametrize("changes, key", [
    (dict(sample_time_s=np.array([0.001, 0.001])), "sample_time_s"),  # TypeError before
    (dict(sample_time_s=np.array(0.0)), "sample_time_s"),  # ZeroDivisionError
    (dict(record_s=np.array(1e308)), "record_s"),  # OverflowError
    (dict(record_s=np.array(1e9)), "record_s"),  # memory exhausted
    (dict(max_velocity_rad_s=np.ones(7)), "max_velocity_rad_s"),  # IndexError
    (dict(max_jerk_rad_s3=np.ones((6, 2))), "max_jerk_rad_s3"),
    (dict(step_rad=np.array("large")), "step_rad"),
    (dict(step_rad=np.array(5e-324)), "step_rad"),
    (dict(step_rad=np.array(0.0)), "step_rad"),
    (dict(poses_rad=np.full((1, 6), np.nan)), "poses_rad"),
    (dict(poses_rad=np.zeros((1, 6, 2))), "poses_rad"),
    (dict(poses_rad=np.zeros((1, 0))), "poses_rad"),
    (dict(repeats=np.full((1, 6), 2.0)), "repeats"),
    (dict(repeats=np.full((1, 6), 2 ** 40)), "repeats"),
    (dict(record_s=None), "record_s"),
    (dict(rest_before_s=np.array(True)), "rest_before_s"),
    # The joints a plan holds and its tool: whole, with the robot they
    # belong to, and none of them a joint the plan moves.
    (dict(HELD, tool_frame=None), "tool_frame"),
    (dict(HELD, urdf_sha256=None, joint_names=None), "held_joint_names"),
    (dict(HELD, held_positions=np.array([np.nan])), "held_positions"),
    (dict(HELD, held_positions=np.array([0.0, 0.0])), "held_positions"),
    (dict(HELD, held_joint_names=np.array(["j1"])), "held_joint_names holds j1"),
    (dict(HELD, tool_frame=np.array("")), "tool_frame"),
])
def test_a_plan_file_of_impossible_values_is_refused_naming_the_key(tmp_path, changes, key):
    path = stored_plan(tmp_path, **changes)
    with pytest.raises(ValueError) as raised:
        vc.read_plan(path)
    assert type(raised.value) is ValueError
    assert str(raised.value).startswith(f"{path}: not a plan (")
    assert key in str(raised.value)
