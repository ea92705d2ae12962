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
    # Each joint once, then the unloaded pose's swings (their own test).
    assert [e.excited_axis for e in played[:6]] == list(range(6))
    for swing, experiment in zip(plan.swings[:6], played[:6]):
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


def loaded_and_unloaded(poses_rad, pose_rad):
    """Independently of the plan's dynamics (pinocchio's own): the joints
    whose largest gravity torque over `poses_rad` is a tenth of the most
    loaded joint's at least, and the torques at `pose_rad` over those
    largest."""
    model = pinocchio.buildModelFromUrdf(URDF)
    data = model.createData()
    largest = np.abs([pinocchio.computeGeneralizedGravity(model, data, q) for q in poses_rad]).max(axis=0)
    loaded = np.flatnonzero(largest >= 0.1 * largest.max())
    at_pose = pinocchio.computeGeneralizedGravity(model, data, np.asarray(pose_rad))
    return loaded.tolist(), at_pose[loaded] / largest[loaded]


def test_the_joints_gravity_loads_swing_again_where_their_springs_cross_zero(plan):
    """The fault: at every pose the plan swings a joint, gravity holds the
    shoulder's and elbow's springs 4-43 mrad beyond zero stretch, where a
    gear's backlash zone of a few milliradians lies, and a swing carries
    them through it in milliseconds: the swings showed the soft zone's
    offset but not its ratio and width apart. The joints gravity loads
    swing once more where gravity leaves them unloaded, and each ends held
    there, its spring ringing down through the zone."""
    extra = plan.swings[6:]
    loaded, _ = loaded_and_unloaded(plan.poses_rad, plan.poses_rad[0])
    assert loaded == [1, 2] and [s.joint for s in extra] == loaded
    pose = extra[0].pose_rad
    assert all(np.array_equal(s.pose_rad, pose) for s in extra)
    _, unloaded = loaded_and_unloaded(plan.poses_rad, pose)
    assert np.all(np.abs(unloaded) < swings.UNLOADED_TOLERANCE), unloaded
    # On an arm with the calibration guide's payload (the plan knows none)
    # and a soft zone of 2 mrad: the springs' rest there lies inside the
    # zone, and beyond it at every pose the other swings start from.
    arm = vc.ElasticArm(payload_kg=1.5, effects=vc.ArmEffects(soft_zone_ratio=0.3, soft_zone_width_rad=0.002))
    stretch = [np.abs(s.pose_rad - arm.equilibrium(s.pose_rad))[loaded] for s in plan.swings]
    assert np.all(np.array(stretch[6:]) < 0.002), stretch
    assert min(s[0] for s in stretch[:6]) > 0.004, stretch
    played = [e for e in plan.experiments if e.kind == "swing"]
    assert [e.name for e in played[6:]] == ["swing_joint1_2", "swing_joint2_2"]
    for swing, experiment in zip(extra, played[6:]):
        np.testing.assert_allclose(experiment.command_rad[-int(plan.swing_hold_s / T):] - pose, 0.0, atol=1e-12)
        assert abs(swing.amplitude_rad) == pytest.approx(swings.DEFAULT_SWING_RAD)


@pytest.mark.parametrize("upper_shoulder, swung", [(-0.5, [1, 2]), (-2.0, [])])
def test_the_unloaded_pose_stays_in_the_box_the_poses_were_given(upper_shoulder, swung):
    """The fault it guards: the unloaded pose (the UR5 upright) solved
    within the URDF's limits lies wherever gravity leaves the arm
    unloaded, outside a box the user gave to keep the arm clear of its
    cell; within the box, or no unloaded swing where the box has no such
    pose (the shoulder held below -2 rad keeps it loaded)."""
    lower = np.array([-1.0, -3.0, -1.0, -3.0, -3.0, -3.0])
    upper = np.array([1.0, upper_shoulder, 1.0, 0.0, 3.0, 3.0])
    made = vc.workspace_plan(URDF, MEMS, lower_rad=lower, upper_rad=upper, swings=True)
    extra = made.swings[6:]
    assert [s.joint for s in extra] == swung
    for s in extra:
        assert np.all(s.pose_rad >= lower - 1e-12) and np.all(s.pose_rad <= upper + 1e-12), s.pose_rad


def test_a_plan_without_the_unloaded_swings_is_the_plan_made_before(plan):
    # unloaded_swings=False keeps what a plan was: one swing per joint,
    # named as recordings always named them.
    before = vc.workspace_plan(URDF, MEMS, second_payload_kg=0.0, swings=True, unloaded_swings=False)
    assert [s.joint for s in before.swings] == list(range(6))
    assert [e.name for e in before.experiments if e.kind == "swing"] == [f"swing_joint{j}" for j in range(6)]
    for a, b in zip(before.swings, plan.swings):
        np.testing.assert_array_equal(a.pose_rad, b.pose_rad)
    assert before.arm_time_s <= plan.arm_time_s <= 480.0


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
    # Every swing of the first payload (the unloaded pose's too) again.
    n = len(both.swings) // 2
    first, second = both.swings[:n], both.swings[n:]
    assert n >= 6 and len(both.swings) == 2 * n
    assert [s.payload_kg for s in first] == [None] * n and [s.payload_kg for s in second] == [0.0] * n
    for a, b in zip(first, second):
        assert (a.joint, a.amplitude_rad, a.duration_s) == (b.joint, b.amplitude_rad, b.duration_s)
        np.testing.assert_array_equal(a.pose_rad, b.pose_rad)
    kinds = [(e.kind, e.payload_kg) for e in both.experiments]
    assert kinds[-n:] == [("swing", 0.0)] * n and kinds.count(("swing", None)) == n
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
    (lambda d, poses: vc.workspace_plan(URDF, MEMS, swings=True, unloaded_swings="no"),
     "unloaded_swings must be True or False; got 'no'"),
])
def test_a_swing_that_cannot_be_planned_is_refused_naming_the_argument(plan, call, message):
    with pytest.raises(ValueError, match=message):
        call(_shaper_core.Dynamics(URDF), plan.poses_rad)
