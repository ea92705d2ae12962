"""Networks trained on a model's modes over the whole workspace, judged
against the model itself: the exact simulated arm along moves drawn across
its joint limits at the ends and the middle of a payload range, a smooth
made-up arm whose modes are known in closed form, the bundle the shaping
stack loads, and the feature rows it computes for them."""

import dataclasses
import json
import os

import numpy as np
import pinocchio as pin
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.bundle import bundle
from vantrel_calibration.simulation import elastic_arm
from vantrel_calibration.bundle import workspace_features as wf
from vantrel_calibration.bundle import workspace_network as wn


class PinocchioArm:
    """The modes of `vc.ElasticArm` (default UR5, its stiffness and damping),
    computed with pinocchio's Python bindings for many poses at once: the
    static equilibrium K (q_cmd - q) = g(q) by Newton's method, then the
    quadratic eigenproblem of M(q), D and K + dg/dq as a first-order one.
    The payload is a point mass on the last joint's body at "tool0"."""

    def __init__(self):
        self.model = pin.buildModelFromUrdf(vc.example_ur5_urdf())
        self.stiffness = np.array(elastic_arm.UR5_STIFFNESS_NM_RAD)
        self.damping = np.diag(elastic_arm.UR5_DAMPING_NMS_RAD)
        self._loaded = {}

    @property
    def lower_rad(self):
        return self.model.lowerPositionLimit.copy()

    @property
    def upper_rad(self):
        return self.model.upperPositionLimit.copy()

    def _with_payload(self, payload_kg):
        if payload_kg not in self._loaded:
            model = self.model.copy()
            tool = model.frames[model.getFrameId("tool0")]
            point = pin.Inertia(payload_kg, tool.placement.translation, np.zeros((3, 3)))
            model.inertias[tool.parentJoint] = model.inertias[tool.parentJoint] + point
            self._loaded[payload_kg] = (model, model.createData())
        return self._loaded[payload_kg]

    def __call__(self, poses_rad, payload_kg):
        model, data = self._with_payload(float(payload_kg))
        command = np.asarray(poses_rad, dtype=float)
        count, n = command.shape
        q, gravity, gravity_dq = command.copy(), np.empty((count, n)), np.empty((count, n, n))
        for _ in range(50):
            for i in range(count):
                gravity_dq[i] = pin.computeGeneralizedGravityDerivatives(model, data, q[i])
                gravity[i] = data.g
            residual = self.stiffness * (command - q) - gravity
            step = np.linalg.solve(gravity_dq + np.diag(self.stiffness), residual[..., None])[..., 0]
            q += step
            if np.all(np.abs(step).max(axis=1) <= 1e-13 * (1.0 + np.abs(q).max(axis=1))):
                break
        mass = np.empty((count, n, n))
        for i in range(count):
            gravity_dq[i] = pin.computeGeneralizedGravityDerivatives(model, data, q[i])
            mass[i] = pin.crba(model, data, q[i])
        mass = np.triu(mass) + np.transpose(np.triu(mass, 1), (0, 2, 1))
        stiffness = 0.5 * (gravity_dq + np.transpose(gravity_dq, (0, 2, 1))) + np.diag(self.stiffness)
        system = np.zeros((count, 2 * n, 2 * n))
        system[:, :n, n:] = np.eye(n)
        system[:, n:, :n] = -np.linalg.solve(mass, stiffness)
        system[:, n:, n:] = -np.linalg.solve(mass, np.broadcast_to(self.damping, (count, n, n)))
        values = np.linalg.eigvals(system)
        upper = np.where(values.imag > 0.0, values, np.nan)
        order = np.argsort(np.where(np.isnan(upper), np.inf, np.abs(upper)), axis=1)[:, :n]
        values = np.take_along_axis(upper, order, axis=1)
        return np.abs(values), -values.real / np.abs(values)


UR5_RANKS = [[0, 1], [0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4], [4, 5]]
PAYLOADS_KG = (0.0, 3.0)


@pytest.fixture(scope="module")
def ur5():
    return PinocchioArm()


@pytest.fixture(scope="module")
def ur5_features():
    return wf.dynamics_features(vc.example_ur5_urdf())


@pytest.fixture(scope="module")
def trained_ur5(ur5, ur5_features):
    return wn.train_workspace_networks(ur5, ur5.lower_rad, ur5.upper_rad, PAYLOADS_KG, UR5_RANKS, seed=1,
                                       features=ur5_features)


def test_the_pinocchio_arm_has_the_elastic_arms_modes(ur5):
    rng = np.random.default_rng(4)
    poses = rng.uniform(ur5.lower_rad, ur5.upper_rad, (20, 6))
    for payload in (0.0, 3.0):
        arm = vc.ElasticArm(payload_kg=payload)
        frequencies, damping = ur5(poses, payload)
        for pose, w, z in zip(poses, frequencies, damping):
            exact = arm.linear_modes(pose)
            np.testing.assert_allclose(w, exact.frequencies_rad_s, rtol=1e-10)
            np.testing.assert_allclose(z, exact.damping_ratios, rtol=1e-9)


@pytest.fixture(scope="module")
def ur5_move_reports(ur5, ur5_features, trained_ur5):
    lo, hi = PAYLOADS_KG
    return vc.errors_along_moves(trained_ur5.networks, ur5, ur5.lower_rad, ur5.upper_rad, [lo, 0.5 * (lo + hi), hi],
                                 move_count=8, seed=11, features=ur5_features)


# Along moves across the joint limits at the payload range's ends and
# middle: what the networks must reach (relative frequency error median and
# worst, damping ratio error median), and, until they do, what they reach.
GOAL = (0.005, 0.015, 0.10)
REACHED = (0.005, 0.040, 0.05)


@pytest.mark.parametrize("median, worst, damping_median", [
    pytest.param(*GOAL, marks=pytest.mark.xfail(strict=True, reason="with the inertias and gravity torques the "
                                                 "median is reached, but the trunk a minute trains fits the "
                                                 "regions where the wrist modes turn and cross to 2-3 % only")),
    REACHED,
], ids=["goal", "reached"])
def test_networks_follow_the_arm_along_moves_across_the_workspace(ur5_move_reports, median, worst, damping_median):
    for axis, report in enumerate(ur5_move_reports):
        assert report.frequency_error_median <= median, (axis, report)
        assert report.frequency_error_max <= worst, (axis, report)
        assert report.damping_error_median <= damping_median, (axis, report)


# Joint stiffnesses 1 % off the arm's, alternately high and low: a model as
# close to the arm as the networks (0.2-0.5 % median against their
# 0.25-0.4 %), whose error, being physical, changes only slowly along a move.
CLOSE_STIFFNESS_SCALE = np.array([1.01, 0.99, 1.01, 0.99, 1.01, 0.99])


class ModelAsNetwork:
    """A model's modes in a network's place: feature rows are the joint
    angles, then the payload."""

    def __init__(self, model, ranks):
        self.model, self.ranks = model, tuple(ranks)

    def modes(self, rows):
        frequencies, damping = np.empty((len(rows), len(self.ranks))), np.empty((len(rows), len(self.ranks)))
        for payload in np.unique(rows[:, -1]):
            at = rows[:, -1] == payload
            w, z = self.model(rows[at, :-1], payload)
            frequencies[at], damping[at] = w[:, list(self.ranks)], z[:, list(self.ranks)]
        return frequencies, damping


@pytest.fixture(scope="module")
def close_model_reports(ur5):
    close = PinocchioArm()
    close.stiffness = close.stiffness * CLOSE_STIFFNESS_SCALE
    lo, hi = PAYLOADS_KG
    return vc.errors_along_moves([ModelAsNetwork(close, ranks) for ranks in UR5_RANKS], ur5, ur5.lower_rad,
                                 ur5.upper_rad, [lo, 0.5 * (lo + hi), hi], move_count=8, seed=11)


# What the networks' errors cost a shaper along the same moves (the median
# timing residual), as a multiple of what the close model's cost: the goal,
# and what they reach: 35-215 times as much on these axes.
@pytest.mark.parametrize("times", [
    pytest.param(1.0, marks=pytest.mark.xfail(strict=True, reason="a ReLU network's error changes along a move "
                                              "by 1-3 % over 0.05-1 rad of travel, where a ZVD timed by accrued "
                                              "phase turns it into vibration; a model as close moves by 0.2-0.6 %")),
    400.0,
], ids=["goal", "reached"])
def test_the_networks_errors_cost_a_shaper_no_more_than_a_model_as_close(ur5_move_reports, close_model_reports,
                                                                          times):
    for axis, (network, close) in enumerate(zip(ur5_move_reports, close_model_reports)):
        assert close.frequency_error_median <= 2.0 * network.frequency_error_median, (axis, close, network)
        assert network.timing_residual_median <= times * close.timing_residual_median, (axis, network, close)


# The main job's start and goal, a 1.5 s quintic with the arm at rest
# before and after: unloaded, the arm's exact modes leave a hundredth of
# the raw move's residual.
SHORT_MOVE_RAD = (np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]), np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8]))
SHORT_MOVE_S = 1.5
SAMPLE_TIME_S = 0.001


def short_move():
    start, goal = SHORT_MOVE_RAD
    progress = np.linspace(0.0, 1.0, int(round(SHORT_MOVE_S / SAMPLE_TIME_S)) + 1)
    progress = progress**3 * (10.0 - 15.0 * progress + 6.0 * progress**2)
    move = start + progress[:, None] * (goal - start)
    return np.vstack([np.repeat(move[:1], 200, axis=0), move, np.repeat(move[-1:], 2500, axis=0)])


def shaped(command, modes):
    """Each joint shaped for its axis's modes [samples, modes, 2] at every
    sample, taps at accrued phase."""
    rows = [_shaper_core.control.runtime.ImpulseShaper(SAMPLE_TIME_S, None, "accrued_phase").shape_trajectory(
        command[:, joint], axis_modes)[0] for joint, axis_modes in enumerate(modes)]
    return np.array(rows).T


def arm_modes(arm, command):
    found = [arm.linear_modes(pose) for pose in command]
    return [np.array([[[m.frequencies_rad_s[r], m.damping_ratios[r]] for r in ranks] for m in found])
            for ranks in UR5_RANKS]


def residual_mm(arm, command):
    moving = np.flatnonzero(np.abs(command - command[-1]).max(axis=1) > 1e-9)
    return arm.residual_mm(command, SAMPLE_TIME_S, int(moving[-1]) + 1)


@pytest.mark.parametrize("source, times", [
    pytest.param("networks", 1.1, marks=pytest.mark.xfail(strict=True, reason="the networks' error changes along "
                                                          "the move within the modes' periods")),
    ("networks", 12.0),
    ("a model as close", 1.1),
], ids=["networks: goal", "networks: reached", "a model as close"])
def test_shaping_a_short_move_leaves_what_the_arms_own_modes_leave(ur5_features, trained_ur5, source, times):
    # On the simulated arm itself: the networks leave 7.6 times what the
    # arm's exact modes leave, the close model as much as they do.
    arm = vc.ElasticArm()
    command = short_move()
    if source == "networks":
        rows = ur5_features.rows(command, 0.0)
        modes = [np.stack(network.modes(rows), axis=2) for network in trained_ur5.networks]
    else:
        modes = arm_modes(vc.ElasticArm(stiffness_nm_rad=np.array(elastic_arm.UR5_STIFFNESS_NM_RAD)
                                        * CLOSE_STIFFNESS_SCALE), command)
    exact = residual_mm(arm, shaped(command, arm_modes(arm, command)))
    assert exact < 0.02 * residual_mm(arm, command)
    assert residual_mm(arm, shaped(command, modes)) <= times * exact


BASE_RAD_S = np.array([12.0, 30.0, 70.0])
SMOOTH_BOX = (np.array([-2 * np.pi, -2 * np.pi, -np.pi]), np.array([2 * np.pi, 2 * np.pi, np.pi]))
SMOOTH_PAYLOADS_KG = (0.5, 2.0)
SMALL = wn.TrainingSettings(pose_count=15000, payload_levels=8, hidden_widths=(32, 32), steps=15000)


def smooth_arm(poses_rad, payload_kg):
    """A made-up three-joint arm whose modes never cross: they rise with
    cos q1 and fall with sin q2 and the payload, damped at 3-5 %. Joint 0
    does not change them."""
    q = np.asarray(poses_rad, dtype=float)
    shape = (1.0 + 0.15 * np.cos(q[:, 1]) - 0.1 * np.sin(q[:, 2])) / np.sqrt(1.0 + 0.2 * payload_kg)
    damping = 0.04 + 0.01 * np.cos(q[:, 1])[:, None] * np.array([1.0, -0.5, 0.2])
    return shape[:, None] * BASE_RAD_S, damping


@pytest.fixture(scope="module")
def trained_smooth():
    return wn.train_workspace_networks(smooth_arm, *SMOOTH_BOX, SMOOTH_PAYLOADS_KG, [[0], [0, 1], [1, 2]], seed=3,
                                       settings=SMALL)


def test_a_smooth_arm_is_followed_closely_and_its_still_joint_gets_no_features(trained_smooth):
    assert trained_smooth.moving_joints == (1, 2)
    rng = np.random.default_rng(5)
    poses = rng.uniform(*SMOOTH_BOX, (3000, 3))
    for payload in (0.5, 1.3, 2.0):
        frequencies, damping = smooth_arm(poses, payload)
        for network in trained_smooth.networks:
            w, z = network.modes(np.c_[poses, np.full(len(poses), payload)])
            ranks = list(network.ranks)
            error = np.abs(w / frequencies[:, ranks] - 1.0)
            assert np.median(error) < 0.004 and error.max() < 0.025, (payload, network.ranks)
            assert np.median(np.abs(z / damping[:, ranks] - 1.0)) < 0.015


def test_outside_the_box_and_the_payload_range_modes_stay_those_of_its_edge(trained_smooth):
    rng = np.random.default_rng(6)
    inside = rng.uniform(*SMOOTH_BOX, (50, 3))
    lower, upper = SMOOTH_BOX
    for network in trained_smooth.networks:
        for payload, edge in ((-3.0, 0.5), (0.2, 0.5), (2.5, 2.0), (40.0, 2.0)):
            np.testing.assert_array_equal(network.outputs(np.c_[inside, np.full(50, payload)]),
                                          network.outputs(np.c_[inside, np.full(50, edge)]))
        beyond = inside.copy()
        beyond[:, 1] = upper[1] + rng.uniform(0.0, 100.0, 50)
        faces = inside.copy()
        faces[:, 1] = upper[1]
        np.testing.assert_allclose(network.outputs(np.c_[beyond, np.ones(50)]),
                                   network.outputs(np.c_[faces, np.ones(50)]), rtol=1e-12)


def test_no_input_gives_modes_outside_the_band_the_model_spans(trained_smooth):
    # The model's extremes over the domain: the cos and sin terms at their
    # ends, the payload at its ends.
    lowest = (1.0 - 0.15 - 0.1) / np.sqrt(1.0 + 0.2 * 2.0) * BASE_RAD_S
    highest = (1.0 + 0.15 + 0.1) / np.sqrt(1.0 + 0.2 * 0.5) * BASE_RAD_S
    wild = np.random.default_rng(7).normal(0.0, 1e4, (2000, 4))
    for network in trained_smooth.networks:
        w, z = network.modes(wild)
        ranks = list(network.ranks)
        assert np.all(w >= wn.FREQUENCY_BAND_MARGIN * lowest[ranks] * (1 - 1e-9))
        assert np.all(w <= highest[ranks] / wn.FREQUENCY_BAND_MARGIN * (1 + 1e-9))
        assert np.all((z > 0.0) & (z < 1.0))


def test_a_periodic_joint_gives_the_same_modes_a_turn_apart(trained_smooth):
    rng = np.random.default_rng(8)
    rows = np.c_[rng.uniform(*SMOOTH_BOX, (200, 3)), rng.uniform(*SMOOTH_PAYLOADS_KG, 200)]
    rows[:, 1] = rng.uniform(-2 * np.pi, 0.0, 200)
    turned = rows.copy()
    turned[:, 1] += 2 * np.pi
    for network in trained_smooth.networks:
        np.testing.assert_allclose(network.outputs(turned), network.outputs(rows), rtol=1e-9, atol=1e-9)


def write(directory, networks, joint_count, rows, names=None, units=None):
    """The bundle of `networks`, checked at the feature `rows` [poses,
    features] (the same for every axis); by default named as today's joint
    features, the payload standing in the slot of a feature every build of
    the shaping stack knows (it checks names and units only)."""
    features = np.repeat(np.asarray(rows, dtype=float)[:, None, :], len(networks), axis=1)
    names = wn.feature_names(joint_count, "inertia") if names is None else names
    units = wn.feature_units(joint_count, "kg_m2") if units is None else units
    return bundle.write_bundle(directory, networks, joint_count, np.zeros(joint_count), names, units, features)


def write_ur5(directory, trained, rows):
    """The UR5 bundle under its own feature names; skips the test where
    this build of the shaping stack does not compute them (its schema
    refuses their names, and one name may not stand in for several)."""
    features = trained.features
    try:
        return write(directory, trained.networks, 6, rows, features.names, features.units)
    except bundle.BundleError as refused:
        if f"unsupported feature {features.names[6]}" not in str(refused):
            raise
        pytest.skip(f"this build of the shaping stack does not know the features {features.names[6:]}: {refused}")


def test_the_bundle_loads_and_infers_the_networks_modes(tmp_path, ur5, trained_ur5):
    poses = np.random.default_rng(9).uniform(ur5.lower_rad, ur5.upper_rad, (10, 6))
    rows = np.vstack([trained_ur5.features.rows(poses, payload) for payload in (0.0, 1.3, 3.0)])
    directory = write_ur5(tmp_path / "bundle", trained_ur5, rows[:5])
    loaded = _shaper_core.model.ModelBundle.load(directory)
    assert (loaded.artifact_version, loaded.mode_counts) == (2, [len(r) for r in UR5_RANKS])
    workspace = _shaper_core.model.ModelWorkspace(loaded)
    for row in rows:
        orders, outputs = loaded.infer_batch(np.repeat(row[None].astype(np.float32), 6, axis=0), workspace)
        for axis, network in enumerate(trained_ur5.networks):
            w, z = network.modes(row.astype(np.float32).astype(float))
            got = np.asarray(outputs[axis][:2 * network.mode_count], dtype=float)
            np.testing.assert_allclose(got[0::2], w[0], rtol=1e-4)
            np.testing.assert_allclose(np.exp(got[1::2]), z[0], rtol=1e-3)
            assert orders[axis][0] > 0.99
    assert all(network.multiply_adds <= 25_000 for network in trained_ur5.networks)


def test_the_shaping_stack_computes_the_rows_the_networks_were_trained_on(tmp_path, ur5, trained_ur5):
    poses = np.random.default_rng(10).uniform(ur5.lower_rad, ur5.upper_rad, (10, 6))
    directory = write_ur5(tmp_path / "bundle", trained_ur5, trained_ur5.features.rows(poses[:2], 0.0))
    for payload in (0.0, 1.3, 3.0):
        configuration = _shaper_core.BackendConfiguration(
            sample_time_s=0.004, model_directory=str(directory), urdf_filepath=vc.example_ur5_urdf(), num_axes=6,
            side_length_m=0.125, base_height_m=0.29, num_joints=6, probability_threshold=0.5,
            shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False,
            residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False,
            tcp_payload_mass_kg=payload)
        core = _shaper_core.ShaperCore(configuration)
        tensor = core.build_shaper_feature_tensor([State(pose) for pose in poses])
        expected = trained_ur5.features.rows(poses, payload).astype(np.float32)
        for axis in range(6):
            np.testing.assert_allclose(tensor[:, axis, :], expected, rtol=1e-6, atol=1e-6)


class State:
    """A robot state as the shaping stack's state arguments take it."""

    def __init__(self, joint_angles):
        self.joint_angles = np.asarray(joint_angles, dtype=float)
        self.tcp_position = None


@pytest.mark.parametrize("payload_kg", [0.0, 2.2])
def test_the_dynamics_features_are_the_robots_inertias_and_gravity_torques(ur5, ur5_features, payload_kg):
    # Independent of `_shaper_core`: pinocchio's own mass matrix and gravity
    # of the URDF with a point payload at "tool0", gravity as a force on the
    # joints (the torque that holds them, negated).
    assert ur5_features.names[:6] == tuple(f"j{k}_rad" for k in range(6))
    # The base turns about the vertical and the payload sits on the last
    # axis: the base's gravity torque, the last joint's and its inertia
    # never change, and cost the first layer a column each for nothing.
    assert ur5_features.names[6:] == ("m0_kg_m2", "m1_kg_m2", "m2_kg_m2", "m3_kg_m2", "m4_kg_m2", "g1_n_m", "g2_n_m",
                                      "g3_n_m", "g4_n_m")
    assert ur5_features.units == ("rad",) * 6 + ("kg_m2",) * 5 + ("n_m",) * 4
    model, data = ur5._with_payload(payload_kg)
    poses = np.random.default_rng(12).uniform(ur5.lower_rad, ur5.upper_rad, (15, 6))
    rows = ur5_features.rows(poses, payload_kg)
    for pose, row in zip(poses, rows):
        np.testing.assert_array_equal(row[:6], pose)
        np.testing.assert_allclose(row[6:11], np.diag(pin.crba(model, data, pose))[:5], rtol=1e-12)
        np.testing.assert_allclose(row[11:], -pin.computeGeneralizedGravity(model, data, pose)[1:5], rtol=1e-10,
                                   atol=1e-12)


def test_a_feature_set_from_no_urdf_is_refused_by_name(tmp_path):
    with pytest.raises(ValueError, match="urdf_path"):
        wf.dynamics_features(tmp_path / "no_robot.urdf")


def test_the_same_inputs_give_the_same_bundle_to_the_byte_and_another_seed_another(tmp_path):
    quick = dataclasses.replace(SMALL, pose_count=2000, steps=300)
    rows = np.c_[np.zeros((2, 3)), [0.5, 2.0]]
    written = []
    for name, seed in (("first", 4), ("again", 4), ("other", 5)):
        trained = wn.train_workspace_networks(smooth_arm, *SMOOTH_BOX, SMOOTH_PAYLOADS_KG, [[0, 1], [2]], seed=seed,
                                              settings=quick)
        written.append((tmp_path / name / bundle.WEIGHTS))
        write(tmp_path / name, trained.networks, 3, rows)
    first, again, other = (path.read_bytes() for path in written)
    assert first == again
    assert first != other
    assert json.loads(first)["version"] == 1  # two modes at most: today's format


class Recorder:
    """A model that notes every call, to show that bad arguments are
    refused before the model is asked anything."""

    def __init__(self, answer=smooth_arm):
        self.calls = 0
        self.answer = answer

    def __call__(self, poses, payload):
        self.calls += 1
        return self.answer(poses, payload)


GOOD = dict(lower_rad=SMOOTH_BOX[0], upper_rad=SMOOTH_BOX[1], payload_range_kg=SMOOTH_PAYLOADS_KG,
            axis_ranks=[[0], [1, 2]], settings=dataclasses.replace(SMALL, pose_count=100, steps=1))


@pytest.mark.parametrize("change, message", [
    (dict(lower_rad=[0.0, 0.0]), "lower_rad and upper_rad"),
    (dict(upper_rad=[1.0, -7.0, 1.0]), "lower_rad must be below upper_rad"),
    (dict(lower_rad=[-1.0, np.nan, -1.0]), "lower_rad must be below upper_rad"),
    (dict(payload_range_kg=(2.0, 1.0)), "payload_range_kg"),
    (dict(payload_range_kg=(-1.0, 1.0)), "payload_range_kg"),
    (dict(payload_range_kg=(0.0, np.inf)), "payload_range_kg"),
    (dict(axis_ranks=[[0], [0, 1, 2, 0]]), r"axis_ranks\[1\]"),
    (dict(axis_ranks=[[0], [3]]), r"axis_ranks\[1\]"),
    (dict(axis_ranks=[[]]), r"axis_ranks\[0\]"),
    (dict(axis_ranks=[]), "axis_ranks"),
    (dict(settings=dataclasses.replace(SMALL, steps=0)), "settings.steps"),
    (dict(settings=dataclasses.replace(SMALL, hidden_widths=())), "settings.hidden_widths"),
    (dict(settings=dataclasses.replace(SMALL, learning_rate=-1.0)), "settings.learning_rate"),
    (dict(settings=dataclasses.replace(SMALL, knots_per_turn=4)), "settings.knots_per_turn"),
    (dict(settings=dataclasses.replace(SMALL, hard_fraction=1.5)), "settings.hard_fraction"),
    (dict(settings=dataclasses.replace(SMALL, angle_sums=((1,),))), "settings.angle_sums"),
    (dict(features=wf.joint_features(4)), "features must start"),
    (dict(features="j0_rad"), "features must be a FeatureSet"),
])
def test_bad_arguments_are_refused_by_name_before_the_model_is_asked(change, message):
    model = Recorder()
    with pytest.raises(ValueError, match=message):
        wn.train_workspace_networks(model, **{**GOOD, **change})
    assert model.calls == 0


@pytest.mark.parametrize("answer", [
    lambda poses, payload: (smooth_arm(poses, payload)[0][:, :2], smooth_arm(poses, payload)[1][:, :2]),
    lambda poses, payload: (smooth_arm(poses, payload)[0][:, ::-1], smooth_arm(poses, payload)[1]),
    lambda poses, payload: (smooth_arm(poses, payload)[0], -smooth_arm(poses, payload)[1]),
    lambda poses, payload: (np.full((len(poses), 3), np.nan), smooth_arm(poses, payload)[1]),
], ids=["too few modes", "unsorted", "negative damping", "not finite"])
def test_a_model_that_answers_wrongly_is_named(answer):
    with pytest.raises(ValueError, match="modes_fn"):
        wn.train_workspace_networks(Recorder(answer), **GOOD)
