"""ShaperCore on the UR5 with bundles whose networks take joint-space
descriptors of the configuration: "m<k>_kg_m2", diagonal entry k of the
joint-space mass matrix, and "g<k>_n_m", the force gravity exerts on joint
k, both with the session's TCP payload and the same for every axis. The
values are checked against pinocchio's own Python bindings, the payload
being a point mass on the body that carries tool0, at tool0's origin; a
network whose mode follows m0_kg_m2 is checked through process_trajectory;
a joint index the robot does not have is refused by name."""

import json
import math
import re

import numpy as np
import pinocchio as pin
import pytest

import _shaper_core
from backend_scene import HOME, State, per_axis_configuration, quintic_move
from conftest import UR5_URDF

shaper = _shaper_core.control.shaper
ADAPTIVE = shaper.ModalInferenceStrategy.ADAPTIVE
AXES = 6
ZETA = 0.05
# Two base joints: the axes past them see the reference base in their pose
# features, and the UR5's mass matrix and gravity depend on its shoulder
# angle, so the actual state's values are told apart from the reference's.
REFERENCE = [0.1, -1.0]
JOINT_SPACE = [f"m{k}_kg_m2" for k in range(AXES)] + [f"g{k}_n_m" for k in range(AXES)]
MOVE = quintic_move(stop=HOME + np.array([0.6, -0.2, 0.25, 0.1, -0.15, 0.2]), start=HOME, move_s=0.4,
                    rest_before_s=0.02, rest_after_s=0.02)


class Ur5Reference:
    """Mass matrix and gravity forces of the UR5 with a point payload on
    tool0, from pinocchio directly."""

    def __init__(self, payload_kg):
        self.model = pin.buildModelFromUrdf(str(UR5_URDF))
        tool = self.model.frames[self.model.getFrameId("tool0", pin.FrameType.BODY)]
        if payload_kg > 0.0:
            self.model.inertias[tool.parentJoint] = self.model.inertias[tool.parentJoint] + pin.Inertia(
                payload_kg, tool.placement.translation, np.zeros((3, 3)))
        self.data = self.model.createData()
        assert np.array_equal(self.model.gravity.linear, [0.0, 0.0, -9.81])

    def mass_diagonal(self, q):
        return np.diag(pin.crba(self.model, self.data, np.asarray(q, dtype=float))).copy()

    def gravity_forces(self, q):
        # pinocchio gives the torques that hold the arm against gravity.
        return -pin.computeGeneralizedGravity(self.model, self.data, np.asarray(q, dtype=float))


def write_bundle(directory, names, mode_weight, base_joint_count=2):
    """Six axes over `names` (units by name), no hidden layer: mode 1 of axis
    a is 20 + 2a + mode_weight · features, damping ratio ZETA, the order
    logit -8 keeping every axis at its first mode."""
    units = ["rad" if n.endswith("_rad") else "n_m" if n.endswith("_n_m") else "kg_m2" for n in names]
    width = len(names)
    manifest = {"schema_version": 1, "model_type": "shaper_nn_v1", "num_axes": AXES,
                "output_sensor": "tcp_accelerometer", "artifact_filenames": ["shaper_models.native.json"],
                "native_artifact_schema_version": 1, "native_artifact_filename": "shaper_models.native.json",
                "feature_names": names, "feature_units": units, "input_feature_count": width,
                "base_joint_count": base_joint_count, "base_joint_reference_angles": REFERENCE[:base_joint_count],
                "calibration_schema_version": 2}
    axes = [{"axis": a, "layers": [],
             "order_head": {"kind": "linear_sigmoid_nan_to_num_clamp", "in_features": width, "out_features": 1,
                            "weight": [[0.0] * width], "bias": [-8.0], "nan_replacement": 0.5, "clamp_min": 1e-6,
                            "clamp_max": 0.999999},
             "mode_head": {"kind": "linear", "in_features": width, "out_features": 4,
                           "weight": [list(mode_weight)] + [[0.0] * width] * 3,
                           "bias": [20.0 + 2.0 * a, math.log(ZETA), 80.0, math.log(ZETA)]}}
            for a in range(AXES)]
    weights = {"schema": "vantrel_shaper_weights", "version": 1, "scalar": "float32",
               "layout": "out_features_by_in_features", "feature_names": names, "feature_units": units,
               "input_feature_count": width, "axes": axes}
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "model_bundle.json").write_text(json.dumps(manifest))
    (directory / "shaper_models.native.json").write_text(json.dumps(weights))
    return str(directory)


def core(directory, payload_kg):
    return _shaper_core.ShaperCore(per_axis_configuration(model_directory=directory, tcp_payload_mass_kg=payload_kg))


def poses():
    rng = np.random.default_rng(7)
    return [HOME, MOVE[-1]] + [rng.uniform(-np.pi, np.pi, AXES) for _ in range(4)]


def expected_tensor(states, payload_kg):
    robot = Ur5Reference(payload_kg)
    rows = []
    for state in states:
        q = np.asarray(state.joint_angles)
        mass, gravity = robot.mass_diagonal(q), robot.gravity_forces(q)
        rows.append([list(q[:2] if a < 2 else REFERENCE) + list(mass) + list(gravity) + [mass[a]]
                     for a in range(AXES)])
    return np.array(rows)


@pytest.fixture(scope="module")
def descriptor_bundle(tmp_path_factory):
    names = ["j0_rad", "j1_rad"] + JOINT_SPACE + ["inertia"]
    return write_bundle(tmp_path_factory.mktemp("descriptors"), names, [0.0] * len(names))


def test_the_features_are_the_robots_with_the_sessions_payload(descriptor_bundle):
    # A measured TCP moves the pose features only; these have none.
    states = [State(q, tcp_position=np.array([0.3, 0.1, 0.4]) if k % 2 else None) for k, q in enumerate(poses())]
    session = core(descriptor_bundle, 0.0)
    for payload_kg in (0.0, 1.8):
        session.set_tcp_payload_mass_kg(payload_kg)
        tensor = session.build_shaper_feature_tensor(states)
        assert tensor.dtype == np.float32 and tensor.shape == (len(states), AXES, 2 + 2 * AXES + 1)
        # The float32 rounding of values exact to about 1e-12 on both sides.
        np.testing.assert_allclose(tensor, expected_tensor(states, payload_kg), rtol=1.2e-7, atol=1e-9)
        np.testing.assert_array_equal(tensor, core(descriptor_bundle, payload_kg).build_shaper_feature_tensor(states))
    # The payload shows: in the base's inertia and in the shoulder's load.
    loaded, empty = (core(descriptor_bundle, m).build_shaper_feature_tensor(states[:1]) for m in (1.8, 0.0))
    assert loaded[0, 0, 2] > empty[0, 0, 2] + 0.1 and abs(loaded[0, 0, 9] - empty[0, 0, 9]) > 1.0


def first_mode_rad_s(axis, m0_kg_m2):
    return 20.0 + 2.0 * axis + 5.0 * m0_kg_m2


@pytest.fixture(scope="module")
def base_inertia_bundle(tmp_path_factory):
    return write_bundle(tmp_path_factory.mktemp("base-inertia"), ["j0_rad", "j1_rad", "m0_kg_m2"], [0.0, 0.0, 5.0])


def test_a_mode_that_follows_the_base_inertia_follows_the_payload(base_inertia_bundle):
    # Every axis's mode follows M₀₀ of the move's last pose, the axes past
    # the base joints too; the payload lengthens the base's reach.
    def shape_and_expect(session, payload_kg, **request):
        session.process_trajectory(MOVE, residual_shaping_strategy=None, modal_inference_strategy=ADAPTIVE,
                                   **request)
        m0 = Ur5Reference(payload_kg).mass_diagonal(MOVE[-1])[0]
        modes = session.last_effective_modal_params_by_axis
        for axis, matrix in enumerate(modes):
            assert matrix.shape == (1, 2)
            # The network computes in float32.
            assert matrix[0, 0] == pytest.approx(first_mode_rad_s(axis, m0), rel=1e-6)
            assert matrix[0, 1] == pytest.approx(ZETA, rel=1e-6)
        return np.array([matrix[0, 0] for matrix in modes])

    session = core(base_inertia_bundle, 0.5)
    light = shape_and_expect(session, 0.5)
    heavy = shape_and_expect(session, 2.5, tcp_payload_mass_kg=2.5)
    assert np.all(heavy - light > 1.0)
    np.testing.assert_array_equal(shape_and_expect(core(base_inertia_bundle, 2.5), 2.5), heavy)


def beyond(family, index):
    return f"{family} feature exceeds available joints. Expected a joint index below 6; got {index}."


@pytest.mark.parametrize("name, message", [("m6_kg_m2", beyond("mass-matrix", 6)),
                                           ("g6_n_m", beyond("gravity", 6)),
                                           ("g12_n_m", beyond("gravity", 12))])
def test_a_joint_the_robot_does_not_have_is_refused_by_name(name, message, tmp_path):
    # The bundle loads and the session is made: the refusal comes with the
    # first state, where a base angle out of range is refused.
    session = core(write_bundle(tmp_path, ["j0_rad", "j1_rad", name], [0.0, 0.0, 0.0]), 0.0)
    for call in (lambda: session.build_shaper_feature_tensor([State(HOME)]),
                 lambda: session.process_trajectory(MOVE, residual_shaping_strategy=None,
                                                    modal_inference_strategy=ADAPTIVE)):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$") as refused:
            call()
        assert refused.value.field == name
