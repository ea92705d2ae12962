"""The plan's swings: each joint moved far and fast, at the pose where its
inertia is largest, within the URDF's limits and above the floor, stored in
the plan file and played in the plan's payload order.

The URDF's limits and the inertia are checked with pinocchio's own Python
bindings, not with the dynamics the plan uses."""

import numpy as np
import pinocchio
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.plan import swings
from vantrel_calibration.plan.plan_file import read_plan, write_plan

URDF = vc.example_ur5_urdf()
MEMS = vc.Accelerometer(sample_time_s=0.00125, noise_m_s2=0.05, offset_m=(0.05, 0.0, 0.0))
T = 0.001


@pytest.fixture(scope="module")
def plan():
    return vc.workspace_plan(URDF, MEMS, second_payload_kg=0.0, swings=True)


def test_each_joint_swings_at_its_heaviest_pose_within_the_urdfs_limits(plan):
    model = pinocchio.buildModelFromUrdf(URDF)
    data = model.createData()
    inertia = np.array([np.diag(pinocchio.crba(model, data, q)) for q in plan.poses_rad])
    played = [e for e in plan.experiments if e.kind == "swing"]
    assert [e.excited_axis for e in played] == list(range(6))
    for swing, experiment in zip(plan.swings, played):
        j = swing.joint
        # The heaviest pose that leaves room for the swing: here, with the
        # UR5's wide limits, the heaviest of all.
        assert inertia[:, j].max() == pytest.approx(inertia[np.all(plan.poses_rad == swing.pose_rad, axis=1), j][0])
        command = experiment.command_rad
        assert np.all(command >= model.lowerPositionLimit) and np.all(command <= model.upperPositionLimit)
        assert np.ptp(command[:, j]) == pytest.approx(abs(swing.amplitude_rad)) and abs(swing.amplitude_rad) >= 0.3
        velocity = np.abs(np.diff(command[:, j])) / T
        acceleration = np.abs(np.diff(command[:, j], 2)) / T**2
        assert velocity.max() <= model.velocityLimit[j] * (1 + 1e-6)
        assert acceleration.max() * inertia[:, j].max() <= 1.5 * model.effortLimit[j]
        # Held while the arm rings, at both ends.
        assert np.all(command[-int(plan.swing_hold_s / T):] == swing.pose_rad)


def test_the_swings_are_played_before_the_payload_changes_and_count_in_the_arm_time(plan):
    kinds = [(e.kind, e.payload_kg) for e in plan.experiments]
    first_second = kinds.index(("step", 0.0))
    assert {k for k in kinds[first_second - 6:first_second]} == {("swing", None)}
    assert ("swing", None) not in kinds[first_second:]
    assert plan.arm_time_s == pytest.approx(sum(e.duration_s for e in plan.experiments))
    assert plan.arm_time_s <= 480.0


def test_the_swings_are_stored_and_read_back(plan, tmp_path):
    path = write_plan(tmp_path / "plan", plan.poses_rad, plan.steps_rad, repeats=plan.repeats,
                      payloads_kg=plan.payloads_kg, swings=plan.swings, swing_hold_s=plan.swing_hold_s)
    stored = read_plan(path)
    assert [(e.name, e.kind, e.excited_axis, e.payload_kg) for e in stored] == \
        [(e.name, e.kind, e.excited_axis, e.payload_kg) for e in plan.experiments]
    for a, b in zip(stored, plan.experiments):
        np.testing.assert_array_equal(a.command_rad, b.command_rad)
    # A recording of a swing says it is one.
    assert next(e for e in stored if e.kind == "swing").recording(
        tool_acceleration_m_s2=np.zeros((4, 3)), tool_acceleration_sample_time_s=T).experiment == "swing"


def test_swings_at_the_second_payload_too_are_the_same_swings_played_last(plan, tmp_path):
    """The fault: the second payload's swings at other poses or amplitudes
    (their difference would then be more than the payload's), played
    between steps at the first payload (the payload changed twice), or
    lost on the way through the plan file."""
    both = vc.workspace_plan(URDF, MEMS, second_payload_kg=0.0, swings=True, second_payload_swings=True)
    first, second = both.swings[:6], both.swings[6:]
    assert [s.payload_kg for s in first] == [None] * 6 and [s.payload_kg for s in second] == [0.0] * 6
    for a, b in zip(first, second):
        assert (a.joint, a.amplitude_rad, a.duration_s) == (b.joint, b.amplitude_rad, b.duration_s)
        np.testing.assert_array_equal(a.pose_rad, b.pose_rad)
    kinds = [(e.kind, e.payload_kg) for e in both.experiments]
    assert kinds[-6:] == [("swing", 0.0)] * 6 and kinds.count(("swing", None)) == 6
    assert kinds.index(("step", 0.0)) > max(k for k, kind in enumerate(kinds) if kind == ("swing", None))
    path = write_plan(tmp_path / "plan", both.poses_rad, both.steps_rad, repeats=both.repeats,
                      payloads_kg=both.payloads_kg, swings=both.swings, swing_hold_s=both.swing_hold_s)
    assert [(e.name, e.payload_kg) for e in read_plan(path)] == [(e.name, e.payload_kg) for e in both.experiments]
    with pytest.raises(ValueError, match="second_payload_swings needs swings and a second_payload_kg"):
        vc.workspace_plan(URDF, MEMS, swings=True, second_payload_swings=True)


@pytest.mark.parametrize("change, message", [
    (dict(swing_hold_s=None), r"missing key 'swing_hold_s' \(swing_joint, .* give the swings together\)"),
    (dict(swing_joint=np.array([6])), r"swing_joint\[0\] must be a joint of 0\.\.5; got 6"),
    (dict(swing_joint=np.array([0.0])), "swing_joint must be integers"),
    (dict(swing_amplitude_rad=np.array([0.1])), r"swing_amplitude_rad\[0\] must be 0\.3\.\.π rad either way"),
    (dict(swing_duration_s=np.array([0.0])), r"swing_duration_s\[0\] must lie within \(0, 60\] s"),
    (dict(swing_hold_s=np.float64(1e9)), r"swing_hold_s must be one number within 0\.\.60 s"),
    (dict(swing_pose_rad=np.zeros((1, 5))), r"swing_pose_rad must have shape \(1, 6\)"),
    (dict(swing_payload_kg=np.array([-1.0])), "swing_payload_kg must hold payloads within 0..1000 kg"),
])
def test_a_plan_file_with_a_swing_no_arm_can_play_is_refused_naming_the_key(plan, tmp_path, change, message):
    path = write_plan(tmp_path / "plan", plan.poses_rad, plan.steps_rad, swings=plan.swings[:1])
    with np.load(path) as stored:
        arrays = dict(stored)
    for key, value in change.items():
        if value is None:
            del arrays[key]
        else:
            arrays[key] = value
    np.savez(path, **arrays)
    with pytest.raises(ValueError, match=f"{path}: not a plan \\(.*{message}"):
        read_plan(path)


@pytest.mark.parametrize("call, message", [
    (lambda d, poses: swings.plan_swings(d, URDF, poses, amplitude_rad=0.1), "amplitude_rad must be finite within"),
    (lambda d, poses: swings.plan_swings(d, URDF, poses, speed=0.0), r"speed must lie within \(0, 1\]"),
    (lambda d, poses: swings.plan_swings(d, URDF, poses, joints=[6]), "joints must list joints of the poses"),
    (lambda d, poses: swings.plan_swings(d, URDF, poses, floor_m=5.0),
     "no pose of the plan leaves joint 0 room for a swing .* floor_m = 5.0 m"),
    (lambda d, poses: vc.workspace_plan(d, MEMS, swings=True), "swings need robot as a URDF path"),
    (lambda d, poses: vc.workspace_plan(URDF, MEMS, swings=True, swing_hold_s=-1.0),
     r"swing_hold_s must lie within 0\.\.60 s"),
])
def test_a_swing_that_cannot_be_planned_is_refused_naming_the_argument(plan, call, message):
    with pytest.raises(ValueError, match=message):
        call(_shaper_core.Dynamics(URDF), plan.poses_rad)
