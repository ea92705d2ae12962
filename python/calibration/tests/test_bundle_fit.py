"""From modes by pose to a bundle: the arm's modes gathered by rank, the
ranks each axis is shaped for, the affine networks, and the bundle the
shaping stack loads, whose networks give the fitted modes."""

from collections import namedtuple
import json
import os

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.bundle import bundle, network_fit
from vantrel_calibration.identify import mode_branches

Mode = namedtuple("Mode", "frequency_rad_s damping_ratio share tool_amplitude_m_per_rad")
Identification = namedtuple("Identification", "pose_rad excited_axis modes")


def arm_modes(pose):
    """Three modes of a made-up arm whose frequencies rise with joint 1."""
    return np.array([15.0, 30.0, 60.0]) * (1.0 + 0.2 * pose[1]), np.array([0.03, 0.04, 0.05])


def identifications(poses, axes=3, drop=None):
    """Per pose and axis the modes, axis a seeing mode a most; `drop` = (pose,
    mode) leaves a mode out of every recording of a pose."""
    shares = np.array([[0.7, 0.2, 0.1], [0.3, 0.6, 0.1], [0.1, 0.3, 0.6]])
    found = []
    for p, pose in enumerate(poses):
        w, z = arm_modes(pose)
        for axis in range(axes):
            modes = tuple(Mode(w[m], z[m], shares[axis, m], 0.0) for m in range(3)
                          if drop is None or drop != (p, m))
            found.append(Identification(pose, axis, modes))
    return found


POSES = np.array([[0.0, s, 0.3] for s in np.linspace(-0.5, 0.5, 7)])


def test_gathers_the_arms_modes_by_rank_and_aligns_a_pose_that_misses_one():
    modes = mode_branches.arm_modes_by_pose(identifications(POSES, drop=(3, 0)), axes=3)
    assert len(modes) == 7
    for p, pose_modes in enumerate(modes):
        expected, _ = arm_modes(POSES[p])
        if p == 3:
            # The missing lowest mode leaves its rank empty; the others keep
            # theirs, in order.
            assert np.isnan(pose_modes.frequencies_rad_s[0])
            np.testing.assert_allclose(pose_modes.frequencies_rad_s[1:], expected[1:])
        else:
            np.testing.assert_allclose(pose_modes.frequencies_rad_s, expected)
    np.testing.assert_allclose(mode_branches.mean_shares(modes)[1], [0.3 * 6 / 7, 0.6, 0.1])


@pytest.mark.parametrize("max_modes, min_share, expected", [
    (1, 0.05, [[0], [1], [2]]),
    (2, 0.05, [[0, 1], [0, 1], [1, 2]]),
    (3, 0.05, [[0, 1, 2], [0, 1, 2], [0, 1, 2]]),
    (3, 0.25, [[0], [0, 1], [1, 2]]),
    (3, 0.95, [[0], [1], [2]]),  # never none: the largest at least
])
def test_chooses_the_ranks_holding_most_of_each_axis(max_modes, min_share, expected):
    modes = mode_branches.arm_modes_by_pose(identifications(POSES), axes=3)
    assert mode_branches.choose_ranks(modes, max_modes, min_share) == expected


def test_the_affine_fit_recovers_an_affine_law_and_clamps_outside_its_band():
    rng = np.random.default_rng(1)
    features = rng.uniform(-1.0, 1.0, (30, 4))
    features[:, 3] = 0.25  # a feature that never changes
    frequencies = np.c_[20.0 + features @ [3.0, -2.0, 1.0, 0.0], 50.0 + features @ [0.0, 5.0, 0.0, 0.0]]
    damping = np.c_[0.03 * np.exp(0.1 * features[:, 0]), np.full(30, 0.05)]
    frequencies[4, 1] = np.nan  # not identified there: ignored
    network = network_fit.fit_axis_network(features, frequencies, damping)
    w, z = network.modes(features)
    valid = np.isfinite(frequencies)
    np.testing.assert_allclose(w[valid], frequencies[valid], rtol=1e-6)
    np.testing.assert_allclose(z, damping, rtol=1e-6)
    far = network.modes(np.array([[40.0, -40.0, 40.0, 0.25]]))[0][0]
    assert far[0] == pytest.approx(2.0 * np.nanmax(frequencies[:, 0]))


def test_a_written_bundle_loads_and_gives_the_fitted_modes(tmp_path):
    dynamics = _shaper_core.Dynamics(vc.example_ur5_urdf())
    rng = np.random.default_rng(2)
    poses = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]) + rng.uniform(-0.3, 0.3, (12, 6))
    features = network_fit.pose_features(dynamics, poses, 6)
    networks = []
    for axis in range(6):
        inertia = features[:, axis, -1]
        modes = axis % 3 + 1  # one, two and three modes
        frequencies = np.stack([(10.0 + 7 * m) * (1.0 + 0.1 * poses[:, 1]) / np.sqrt(inertia / inertia.mean())
                                for m in range(modes)], axis=1)
        networks.append(network_fit.fit_axis_network(features[:, axis], frequencies, np.full(frequencies.shape, 0.04)))
    target = tmp_path / "bundle"
    bundle.write_bundle(target, networks, 6, poses.mean(axis=0), network_fit.feature_names(6),
                        network_fit.feature_units(6), features)
    assert sorted(os.listdir(tmp_path)) == ["bundle"]
    loaded = _shaper_core.model.ModelBundle.load(str(target))
    # Three modes on an axis need the multi-mode format.
    assert (loaded.artifact_version, loaded.mode_counts) == (2, [1, 2, 3, 1, 2, 3])
    configuration = _shaper_core.BackendConfiguration(
        sample_time_s=0.001, model_directory=str(target), urdf_filepath=vc.example_ur5_urdf(), num_axes=6,
        side_length_m=0.125, base_height_m=0.29, num_joints=6, probability_threshold=0.5,
        shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False, residual_path_scope="shaped_axes",
        aligned_tail_require_zero_acceleration_region=False)
    core = _shaper_core.ShaperCore(configuration)
    State = namedtuple("State", "joint_angles tcp_position")
    # The shaping stack computes the features the fit was given...
    tensor = core.build_shaper_feature_tensor([State(q, None) for q in poses])
    np.testing.assert_allclose(tensor, features.astype(np.float32), rtol=1e-6)
    # ...and infers the fitted modes from them.
    for pose, row in zip(poses, features):
        inferred = dict(core.infer_fitted_modes(State(pose, None)))
        for axis, network in enumerate(networks):
            w, z = network.modes(row[axis])
            np.testing.assert_allclose(np.array(inferred[axis]), np.c_[w[0], z[0]], rtol=1e-4)


def test_a_bundle_that_fails_its_check_leaves_nothing_and_an_existing_one_stays(tmp_path):
    dynamics = _shaper_core.Dynamics(vc.example_ur5_urdf())
    poses = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]) + np.linspace(0, 0.2, 5)[:, None]
    features = network_fit.pose_features(dynamics, poses, 6)
    good = network_fit.fit_axis_network(features[:, 0], np.full((5, 1), 20.0), np.full((5, 1), 0.04))
    target = tmp_path / "bundle"
    bundle.write_bundle(target, [good] * 6, 6, poses[0], network_fit.feature_names(6), network_fit.feature_units(6),
                        features)
    before = (target / bundle.WEIGHTS).read_text()
    with pytest.raises(FileExistsError):
        bundle.write_bundle(target, [good] * 6, 6, poses[0], network_fit.feature_names(6),
                            network_fit.feature_units(6), features)
    # A frequency band that excludes the fitted value: the written network
    # disagrees with the one checked against it.
    broken = network_fit.AxisNetwork(good.hidden_weight, good.hidden_bias, good.output_weight, good.output_bias,
                                     good.lower, good.upper * np.nan)
    with pytest.raises(bundle.BundleError):
        bundle.write_bundle(target, [broken] * 6, 6, poses[0], network_fit.feature_names(6),
                            network_fit.feature_units(6), features, overwrite=True)
    assert sorted(os.listdir(tmp_path)) == ["bundle"]
    assert (target / bundle.WEIGHTS).read_text() == before
    manifest = json.loads((target / bundle.MANIFEST).read_text())
    assert manifest["native_artifact_schema_version"] == 1


def test_a_curved_law_is_followed_and_bends_only_in_small_steps():
    rng = np.random.default_rng(3)
    features = rng.uniform(-1.0, 1.0, (60, 3))
    law = 30.0 + 4.0 * features[:, 0] + 6.0 * features[:, 1] ** 2 - 3.0 * features[:, 0] * features[:, 2]
    network = network_fit.fit_axis_network(features, law[:, None], np.full((60, 1), 0.04))
    # Cross-validation takes the quadratic: the affine fit would miss by
    # several rad/s.
    grid = rng.uniform(-1.0, 1.0, (500, 3))
    truth = 30.0 + 4.0 * grid[:, 0] + 6.0 * grid[:, 1] ** 2 - 3.0 * grid[:, 0] * grid[:, 2]
    np.testing.assert_allclose(network.modes(grid)[0][:, 0], truth, rtol=0.01)
    # Along a line through the box the slope changes at many units by a
    # little each: no single bend carries more than a tenth of the curvature.
    t = np.linspace(-1.0, 1.0, 4001)
    line = np.c_[0.3 * t, t, -0.5 * t]
    slope = np.diff(network.modes(line)[0][:, 0]) / np.diff(t)
    bends = np.abs(np.diff(slope))
    assert bends.max() < 0.1 * np.abs(slope[-1] - slope[0])
    assert np.count_nonzero(bends > 1e-9) >= 10


def test_far_from_the_calibrated_poses_each_mode_stays_in_its_own_band():
    """The clamp band of each mode is its own: frequencies from half its
    lowest identified to twice its highest, damping ratios from a fifth of
    its lowest to three times its highest, never above 0.5. Two modes that
    rise with six features at once (so that, far away, every output runs
    past its band's edges), the second damped enough that three times its
    highest damping ratio passes 0.5: far below and far above the
    calibrated box every output sits on its own band's edge."""
    rng = np.random.default_rng(5)
    features = rng.uniform(-1.0, 1.0, (30, 6))
    rise = features.sum(axis=1)
    frequencies = np.c_[20.0 + 3.0 * rise, 50.0 + 7.0 * rise]
    damping = np.c_[0.03 * np.exp(0.6 * rise), 0.1 * np.exp(0.4 * rise)]
    network = network_fit.fit_axis_network(features, frequencies, damping)
    low_w, low_z = network.modes(np.full((1, 6), -60.0))
    np.testing.assert_allclose(low_w[0], 0.5 * frequencies.min(axis=0), rtol=1e-9)
    np.testing.assert_allclose(low_z[0], 0.2 * damping.min(axis=0), rtol=1e-9)
    high_w, high_z = network.modes(np.full((1, 6), 60.0))
    np.testing.assert_allclose(high_w[0], 2.0 * frequencies.max(axis=0), rtol=1e-9)
    np.testing.assert_allclose(high_z[0], [3.0 * damping[:, 0].max(), 0.5], rtol=1e-9)
    assert 3.0 * damping[:, 0].max() < 0.5 < 3.0 * damping[:, 1].max()  # the cap holds the second alone


class Disagreeing:
    """A fitted network that answers as itself but whose stored layers are
    moved: `mode_shift` is added to the mode head's bias (rad/s on a
    frequency), `flip_order` turns the order head's certainty around. What
    it writes parses like any network."""

    def __init__(self, fitted, mode_shift=0.0, flip_order=False):
        self.fitted, self.mode_shift, self.flip_order = fitted, mode_shift, flip_order

    @property
    def mode_count(self):
        return self.fitted.mode_count

    def outputs(self, features):
        return self.fitted.outputs(features)

    def layers(self):
        body, (order_weight, order_bias), (mode_weight, mode_bias) = self.fitted.layers()
        return body, (order_weight, -order_bias if self.flip_order else order_bias), (mode_weight,
                                                                                     mode_bias + self.mode_shift)


@pytest.mark.parametrize("disagreement, message", [
    (dict(mode_shift=np.array([0.5, 0.0])), r"^axis 2: the written network gives \[20\.5"),
    (dict(flip_order=True), r"^axis 2: the written order head disagrees with 1 modes$"),
])
def test_a_written_network_that_disagrees_with_the_fitted_one_is_refused(tmp_path, disagreement, message):
    dynamics = _shaper_core.Dynamics(vc.example_ur5_urdf())
    poses = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]) + np.linspace(0, 0.2, 5)[:, None]
    features = network_fit.pose_features(dynamics, poses, 6)
    good = network_fit.fit_axis_network(features[:, 0], np.full((5, 1), 20.0), np.full((5, 1), 0.04))
    target = tmp_path / "bundle"
    networks = [good, good, Disagreeing(good, **disagreement), good, good, good]
    with pytest.raises(bundle.BundleError, match=message):
        bundle.write_bundle(target, networks, 6, poses[0], network_fit.feature_names(6),
                            network_fit.feature_units(6), features)
    assert os.listdir(tmp_path) == []
