"""The plan over the workspace: poses spread over the joints' gravity loads
and inertia, above the floor, within the limits; steps sized for the
sensor's noise; repeats within the budget of arm time.

Loads, inertia and where the frames stand are checked with pinocchio's own
Python bindings on the URDF, not with the shaping stack's dynamics the plan
uses; the step sizes against the simulated arm's response.
"""

import dataclasses

import numpy as np
import pinocchio
import pytest

import vantrel_calibration as vc
from vantrel_calibration.plan import step_sizing, workspace

MEMS = vc.Accelerometer(sample_time_s=0.00125, noise_m_s2=0.05, offset_m=(0.05, 0.0, 0.0))


@pytest.fixture(scope="module")
def arm():
    return vc.ElasticArm()


@pytest.fixture(scope="module")
def reference():
    """pinocchio's model of the same URDF and a function giving, for poses,
    |gravity torques|, the inertia's diagonal and the lowest height of any
    joint's frame or the tool point."""
    model = pinocchio.buildModelFromUrdf(vc.example_ur5_urdf())
    data = model.createData()
    tool = model.getFrameId("tool0")

    def describe(poses):
        loads, inertia, lowest = [], [], []
        for q in poses:
            loads.append(np.abs(pinocchio.computeGeneralizedGravity(model, data, q)))
            inertia.append(np.diag(pinocchio.crba(model, data, q)).copy())
            pinocchio.forwardKinematics(model, data, q)
            pinocchio.updateFramePlacements(model, data)
            heights = [data.oMi[j].translation[2] for j in range(1, model.njoints)]
            lowest.append(min(heights + [data.oMf[tool].translation[2]]))
        return np.array(loads), np.array(inertia), np.array(lowest)

    return model, describe


@pytest.fixture(scope="module")
def plan(arm):
    return vc.workspace_plan(arm.dynamics, MEMS)


def test_the_poses_span_every_joints_load_and_the_arm_folded_and_stretched(arm, reference):
    """Against 20 000 random poses within the limits and above the floor:
    each joint gravity loads sees less than 10 % of its largest load and
    more than 90 % of it, and the base's inertia both ends of its range (12
    poses of a Halton sequence over the limits miss one or the other)."""
    model, describe = reference
    poses = vc.plan_workspace_poses(arm.dynamics)
    assert poses.shape == (12, 6)
    assert np.all(poses >= model.lowerPositionLimit) and np.all(poses <= model.upperPositionLimit)
    loads, inertia, lowest = describe(poses)
    assert np.all(lowest > 0.0)
    rng = np.random.default_rng(0)
    many = rng.uniform(model.lowerPositionLimit, model.upperPositionLimit, (20000, 6))
    many_loads, many_inertia, many_lowest = describe(many)
    many_loads, many_inertia = many_loads[many_lowest > 0.0], many_inertia[many_lowest > 0.0]
    largest = many_loads.max(axis=0)
    for joint in np.flatnonzero(largest > 1e-3 * largest.max()):
        assert loads[:, joint].min() < 0.1 * largest[joint], joint
        assert loads[:, joint].max() > 0.9 * largest[joint], joint
    folded, stretched = many_inertia[:, 0].min(), many_inertia[:, 0].max()
    assert inertia[:, 0].min() < folded + 0.1 * (stretched - folded)
    assert inertia[:, 0].max() > stretched - 0.1 * (stretched - folded)


def test_the_poses_are_the_seeds_and_stay_in_a_box_above_a_raised_floor(arm, reference):
    _, describe = reference
    lower, upper = np.array([-1.0, -2.5, -2.0, -2.5, -2.0, -1.0]), np.array([1.0, -0.5, 2.0, 0.5, 2.0, 1.0])
    poses = vc.plan_workspace_poses(vc.example_ur5_urdf(), 8, lower, upper, floor_m=0.05, seed=3)
    np.testing.assert_array_equal(poses, vc.plan_workspace_poses(arm.dynamics, 8, lower, upper, 0.05, seed=3))
    assert not np.array_equal(poses, vc.plan_workspace_poses(arm.dynamics, 8, lower, upper, 0.05, seed=4))
    assert np.all(poses >= lower) and np.all(poses <= upper)
    assert np.all(describe(poses)[2] > 0.05)
    assert len({tuple(pose) for pose in poses}) == 8


@pytest.mark.parametrize("arguments, message", [
    (dict(count=5), "count must be an integer of at least 6"),
    (dict(count=12.0), "count must be an integer"),
    (dict(count=16), r"count = 16 poses take \d+ s of arm time .* more than max_arm_time_s = 480 s"),
    (dict(repeats=2), r"repeats = 2 take \d+ s of arm time, more than max_arm_time_s = 480 s"),
    (dict(repeats=0), "repeats must be a positive integer"),
    (dict(max_arm_time_s=0.0), "max_arm_time_s must be finite and > 0"),
    (dict(floor_m=1.5), "floor_m = 1.5 m and the box leave 0 of 4096 candidate poses"),
    (dict(floor_m=np.nan), "floor_m must be finite"),
    (dict(lower_rad=np.full(6, -7.0), upper_rad=np.zeros(6)), "lower_rad/upper_rad leave the joint limits of joint 0"),
    (dict(lower_rad=np.zeros(6)), "lower_rad and upper_rad must be given together"),
    (dict(lower_rad=np.zeros(5), upper_rad=np.ones(5)), "lower_rad and upper_rad must be 6 finite angles each"),
    (dict(target_snr=-1.0), "target_snr must be finite and > 0"),
    (dict(response_frequency_hz=[2.0, 3.0]), "response_frequency_hz must be one or 6 finite frequencies"),
    (dict(min_step_rad=0.01), "min_step_rad and max_step_rad must be finite with 0 < min <= max"),
    (dict(max_repeats=0), "max_repeats must be a positive integer"),
    # What no simulator can play: a crash or exhausted memory before.
    (dict(sample_time_s=0.0), r"sample_time_s must lie within 1e-06\.\.1 s"),
    (dict(record_s=1e9), r"record_s must be finite, within 0\.\.600 s"),
    (dict(limits="fast"), "limits must be an ExcitationLimits; got str"),
])
def test_a_request_that_cannot_fit_is_refused_naming_the_argument(arm, arguments, message):
    with pytest.raises(ValueError, match=message):
        vc.workspace_plan(arm.dynamics, MEMS, **arguments)


@pytest.mark.parametrize("sensor, message", [
    (dataclasses.replace(MEMS, noise_m_s2=-1.0), "sensor.noise_m_s2 must be finite and >= 0"),
    (dataclasses.replace(MEMS, offset_m=(0.05, 0.0)), "sensor.offset_m must be 3 finite numbers"),
])
def test_a_sensor_without_its_noise_or_place_is_refused(arm, sensor, message):
    with pytest.raises(ValueError, match=message):
        vc.size_steps(arm.dynamics, np.zeros((1, 6)), sensor)


@pytest.mark.parametrize("noise", [np.nan, -0.01, 1e308])
def test_a_plan_for_a_sensor_no_arm_carries_is_refused(arm, noise):
    with pytest.raises(ValueError, match=r"sensor\.noise_m_s2 must be finite and >= 0; got"):
        vc.workspace_plan(arm.dynamics, dataclasses.replace(MEMS, noise_m_s2=noise))


def test_a_robot_that_is_neither_dynamics_nor_a_path_is_refused():
    with pytest.raises(TypeError, match="robot must be a _shaper_core.Dynamics or a URDF path"):
        vc.plan_workspace_poses(42)


def test_the_lever_arms_are_the_sensors_motion_per_joint_rate(arm, reference):
    """The sensor's velocity per joint rate, by central differences of its
    position on pinocchio's kinematics."""
    model, _ = reference
    data = model.createData()
    offset = np.array([0.05, 0.02, -0.03])
    tool = model.getFrameId("tool0")

    def sensor_position(q):
        pinocchio.framesForwardKinematics(model, data, q)
        return data.oMf[tool].translation + data.oMf[tool].rotation @ offset

    poses = np.array([[0.3, -1.2, 1.3, -2.0, -1.3, 0.8], [-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]])
    levers = step_sizing.sensor_lever_arms_m(arm.dynamics, poses, offset)
    for pose, lever in zip(poses, levers):
        for joint in range(6):
            shift = np.zeros(6)
            shift[joint] = 1e-6
            speed = np.linalg.norm(sensor_position(pose + shift) - sensor_position(pose - shift)) / 2e-6
            assert lever[joint] == pytest.approx(speed, rel=1e-6, abs=1e-9), joint


@pytest.mark.parametrize("noise_m_s2, steps_rad, repeats", [
    (0.0, 0.003, 1),  # no noise figure: today's step
    (1e-5, step_sizing.DEFAULT_MIN_STEP_RAD, 1),  # a quiet sensor: the smallest step that moves a geared joint
    (10.0, step_sizing.DEFAULT_MAX_STEP_RAD, step_sizing.DEFAULT_MAX_REPEATS),  # a noisy one: the cap, repeated
])
def test_steps_at_the_ends_of_the_sensors_range(arm, noise_m_s2, steps_rad, repeats):
    sizes = vc.size_steps(arm.dynamics, vc.plan_workspace_poses(arm.dynamics),
                          dataclasses.replace(MEMS, noise_m_s2=noise_m_s2))
    np.testing.assert_array_equal(sizes.steps_rad, steps_rad)
    np.testing.assert_array_equal(sizes.repeats, repeats)


def test_a_step_below_the_cap_swings_the_sensor_well_above_the_noise(arm, plan):
    """On the simulated arm, without noise: every step the cap did not
    limit moves the accelerometer by at least `target_snr` times the
    sensor's noise, and the capped ones are the cap."""
    capped = plan.steps_rad >= step_sizing.DEFAULT_MAX_STEP_RAD
    assert np.all(plan.steps_rad[capped] == step_sizing.DEFAULT_MAX_STEP_RAD)
    assert 0 < np.count_nonzero(~capped) < plan.steps_rad.size
    quiet = dataclasses.replace(MEMS, noise_m_s2=0.0)
    for experiment in plan.experiments:
        p, axis = experiment.pose_index, experiment.excited_axis
        if capped[p, axis] or experiment.repeat:
            continue
        readings = arm.play(experiment.command_rad, experiment.sample_time_s, quiet).accelerometer_m_s2
        swing = np.linalg.norm(readings - readings[-1], axis=1).max()
        assert swing >= step_sizing.DEFAULT_TARGET_SNR * MEMS.noise_m_s2, (p, axis, swing)


def test_repeats_go_to_the_weakest_steps_within_the_budget(plan):
    assert plan.arm_time_s <= workspace.DEFAULT_MAX_ARM_TIME_S
    assert plan.arm_time_s == pytest.approx(vc.arm_time_s(plan.experiments))
    single = plan.snr / np.sqrt(plan.repeats)
    repeated = plan.repeats > 1
    assert repeated.any()
    assert np.all(single[repeated] < step_sizing.DEFAULT_TARGET_SNR)
    # Water-filling: the last repeat each repeated step got went to the
    # weakest then; what stays below the target without its repeats stands
    # at least as high as that.
    shortfall = (plan.snr < step_sizing.DEFAULT_TARGET_SNR) & (plan.repeats < step_sizing.DEFAULT_MAX_REPEATS)
    before_last = single * np.sqrt(plan.repeats - 1)
    assert np.all(plan.snr[shortfall][:, None] >= before_last[repeated][None, :] - 1e-12)
    # The budget is spent: no step's duration is left over.
    shortest = min(experiment.duration_s for experiment in plan.experiments)
    assert plan.arm_time_s > workspace.DEFAULT_MAX_ARM_TIME_S - shortest


def test_a_plan_with_steps_and_repeats_is_stored_and_read_back(plan, tmp_path):
    vc.write_plan(tmp_path / "plan.npz", plan.poses_rad, plan.steps_rad, repeats=plan.repeats)
    stored = vc.read_plan(tmp_path / "plan.npz")
    assert [(e.name, e.pose_index, e.excited_axis, e.repeat) for e in stored] == \
        [(e.name, e.pose_index, e.excited_axis, e.repeat) for e in plan.experiments]
    for a, b in zip(stored, plan.experiments):
        np.testing.assert_array_equal(a.command_rad, b.command_rad)
