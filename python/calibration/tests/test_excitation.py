"""The excitation plan: poses inside the box, steps within the limits."""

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
