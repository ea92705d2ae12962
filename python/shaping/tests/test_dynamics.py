"""`_shaper_core.Dynamics` on the UR5 and the Panda of example-robot-data,
each query compared with pinocchio's own Python bindings at random
configurations (shapes, row order, x, y, z, w quaternions, a TCP payload),
batches with single queries, and the argument refusals."""

import gc
import pathlib
import re
import sys
import warnings
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # pinocchio's own hppfcl import
    import pinocchio as pin

import _shaper_core
from conftest import PANDA_URDF, ROOT, UR5_URDF

sys.path.insert(0, str(ROOT / "dynamics" / "tests"))
from pinocchio_reference import (add_fixed_link, body_frames, child_link, configuration,  # noqa: E402
                                 public_limits, tcp_link)

# name: (URDF, payload kg, payload centre of mass in the TCP frame, m)
ROBOTS = {
    "ur5": (UR5_URDF, 0.0, [0.0, 0.0, 0.0]),
    "ur5 with payload": (UR5_URDF, 2.5, [0.01, -0.02, 0.05]),
    "panda": (PANDA_URDF, 0.0, [0.0, 0.0, 0.0]),
    "panda with payload": (PANDA_URDF, 0.8, [0.0, 0.01, 0.02]),
}


class Reference:
    """pinocchio's model of the robot; a payload is a URDF link holding the
    point mass, fixed to the TCP link, which pinocchio merges itself."""

    def __init__(self, urdf, payload_kg, com_m, directory):
        loaded = pin.buildModelFromUrdf(str(urdf))
        self.tcp = tcp_link(loaded)
        self.links = [frame.name for frame in body_frames(loaded)]
        self.children = [child_link(loaded, name) for name in list(loaded.names)[1:]]
        self.lower, self.upper = public_limits(loaded)
        if payload_kg > 0.0:
            tree = ElementTree.parse(urdf)
            add_fixed_link(tree.getroot(), self.tcp, "payload_point_mass", com_m, mass=payload_kg)
            urdf = pathlib.Path(directory) / "with_point_mass.urdf"
            tree.write(urdf)
        self.model = pin.buildModelFromUrdf(str(urdf))
        self.data = self.model.createData()

    def frame(self, name):
        return self.model.getFrameId(name, pin.FrameType.BODY)

    def at(self, angles):
        q = configuration(self.model, angles)
        pin.framesForwardKinematics(self.model, self.data, q)
        pin.computeJointJacobians(self.model, self.data, q)
        pin.updateFramePlacements(self.model, self.data)
        return q

    def placement(self, name):
        return self.data.oMf[self.frame(name)]

    def jacobian(self, name):
        return pin.getFrameJacobian(self.model, self.data, self.frame(name), pin.ReferenceFrame.LOCAL_WORLD_ALIGNED)

    def mass_matrix(self, q):
        mass = pin.crba(self.model, self.data, q)
        return np.triu(mass) + np.triu(mass, 1).T

    def gravity_torque(self, q, g_world):
        self.model.gravity.linear = -np.asarray(g_world, float)
        try:
            return pin.computeGeneralizedGravity(self.model, self.data, q).copy()
        finally:
            self.model.gravity.linear = np.array([0.0, 0.0, -9.81])


@pytest.fixture(scope="module", params=list(ROBOTS), ids=list(ROBOTS))
def robot(request, tmp_path_factory):
    urdf, payload_kg, com_m = ROBOTS[request.param]
    reference = Reference(urdf, payload_kg, com_m, tmp_path_factory.mktemp("urdf"))
    dynamics = _shaper_core.Dynamics(str(urdf), tcp_payload=payload_kg if payload_kg else None,
                                     tcp_payload_com=com_m if payload_kg else None)
    rng = np.random.default_rng(7)
    lower, upper = np.maximum(reference.lower, -np.pi), np.minimum(reference.upper, np.pi)
    return dynamics, reference, [rng.uniform(lower, upper) for _ in range(3)]


def same_rotation_quaternion(actual, expected):
    return np.allclose(actual, expected, atol=1e-12) or np.allclose(actual, -expected, atol=1e-12)


def test_the_model(robot):
    dynamics, reference, _ = robot
    assert dynamics.joint_names == list(reference.model.names)[1:]
    assert dynamics.link_names == reference.links and dynamics.num_joints == len(reference.lower)
    lower, upper = dynamics.joint_limits
    np.testing.assert_array_equal(lower, reference.lower)
    np.testing.assert_array_equal(upper, reference.upper)


def test_poses_match_pinocchio(robot):
    dynamics, reference, samples = robot
    for angles in samples:
        reference.at(angles)
        tcp = reference.placement(reference.tcp)
        position, quaternion = dynamics.get_forward_kinematics(angles)
        np.testing.assert_allclose(position, tcp.translation, atol=1e-12)
        assert same_rotation_quaternion(quaternion, pin.Quaternion(tcp.rotation).coeffs())  # x, y, z, w
        np.testing.assert_allclose(dynamics.get_transformation_matrix(angles), tcp.homogeneous, atol=1e-12)
        np.testing.assert_allclose(dynamics.get_rotation_matrix(angles), tcp.rotation, atol=1e-12)
        link = reference.links[3]
        np.testing.assert_allclose(dynamics.get_transformation_matrix(angles, link),
                                   reference.placement(link).homogeneous, atol=1e-12)
        transforms = dynamics.get_link_transforms(angles)
        assert transforms.shape == (len(reference.links), 4, 4)
        by_name = dynamics.get_link_transform_dict(angles)
        assert list(by_name) == reference.links
        for name, transform in zip(reference.links, transforms):
            np.testing.assert_allclose(transform, reference.placement(name).homogeneous, atol=1e-12)
            assert np.array_equal(by_name[name], transform)
        origins = dynamics.get_position_vectors(angles)
        assert len(origins) == dynamics.num_joints
        for j, origin in enumerate(origins, start=1):
            np.testing.assert_allclose(origin, reference.data.oMi[j].translation, atol=1e-12)


def test_individual_transforms_are_the_child_links_and_the_last_is_the_tcp(robot):
    dynamics, reference, samples = robot
    angles = samples[0]
    reference.at(angles)
    n = dynamics.num_joints
    for index in range(n):
        name = reference.tcp if index == n - 1 else reference.children[index]
        expected = reference.placement(name).homogeneous
        np.testing.assert_allclose(dynamics.get_individual_transformation_matrix(index, angles), expected, atol=1e-12)
        np.testing.assert_allclose(dynamics.get_individual_rotation_matrix(index, angles), expected[:3, :3],
                                   atol=1e-12)
    with pytest.raises(IndexError) as caught:
        dynamics.get_individual_transformation_matrix(n, angles)
    assert caught.value.field == "index"


def test_jacobians_axes_mass_and_gravity_match_pinocchio(robot):
    dynamics, reference, samples = robot
    for angles in samples:
        q = reference.at(angles)
        jacobian = dynamics.get_jacobian_matrix(angles)
        assert jacobian.shape == (6, dynamics.num_joints)
        np.testing.assert_allclose(jacobian, reference.jacobian(reference.tcp), atol=1e-12)
        link = reference.links[4]
        np.testing.assert_allclose(dynamics.get_jacobian_matrix(angles, link_name=link), reference.jacobian(link),
                                   atol=1e-12)
        for j, axis in enumerate(dynamics.get_joint_axes(angles)):
            column = jacobian[:, j]
            expected = column[:3] if reference.model.joints[j + 1].shortname().startswith("JointModelP") else column[3:]
            np.testing.assert_allclose(axis, expected, atol=1e-12)
        np.testing.assert_allclose(dynamics.get_mass_matrix(angles), reference.mass_matrix(q), rtol=1e-10,
                                   atol=1e-12)
        for g_world in ([0.0, 0.0, -9.81], [1.2, -0.7, -9.0]):
            np.testing.assert_allclose(dynamics.get_gravity_torque(angles, g_world),
                                       reference.gravity_torque(q, g_world), rtol=1e-10, atol=1e-10)
        assert np.array_equal(dynamics.get_gravity_torque(angles), dynamics.get_gravity_torque(angles, [0, 0, -9.81]))


def test_batches_equal_single_queries(robot):
    dynamics, _, samples = robot
    batch = np.array(samples)
    singles = {
        "get_mass_matrices_batch": "get_mass_matrix", "get_jacobian_matrices_batch": "get_jacobian_matrix",
        "get_transformation_matrices_batch": "get_transformation_matrix",
        "get_rotation_matrices_batch": "get_rotation_matrix",
    }
    for batched, single in singles.items():
        stacked = getattr(dynamics, batched)(batch)
        assert stacked.shape[0] == len(samples)
        for row, angles in zip(stacked, samples):
            assert np.array_equal(row, getattr(dynamics, single)(angles))
    positions, quaternions = dynamics.get_forward_kinematics_batch(batch)
    assert positions.shape == (3, 3) and quaternions.shape == (3, 4)
    for i, angles in enumerate(samples):
        position, quaternion = dynamics.get_forward_kinematics(angles)
        assert np.array_equal(positions[i], position) and np.array_equal(quaternions[i], quaternion)
    torques = dynamics.get_gravity_torques_batch(batch, [0.5, 0.0, -9.0])
    for row, angles in zip(torques, samples):
        assert np.array_equal(row, dynamics.get_gravity_torque(angles, [0.5, 0.0, -9.0]))


def test_empty_batches_keep_their_shapes(robot):
    dynamics, _, _ = robot
    n = dynamics.num_joints
    empty = np.zeros((0, n))
    assert dynamics.get_mass_matrices_batch(empty).shape == (0, n, n)
    assert dynamics.get_jacobian_matrices_batch(empty).shape == (0, 6, n)
    assert dynamics.get_transformation_matrices_batch(empty).shape == (0, 4, 4)
    assert dynamics.get_rotation_matrices_batch(empty).shape == (0, 3, 3)
    assert dynamics.get_gravity_torques_batch(empty).shape == (0, n)


def test_inverse_kinematics_reaches_a_reachable_pose(robot, capsys):
    dynamics, _, samples = robot
    target = np.concatenate(dynamics.get_forward_kinematics(samples[0]))
    solution, report = dynamics.get_inverse_kinematics(target, samples[0] + 0.05, max_iters=500, get_report=True)
    assert report.converged and 0 < report.num_iterations < 500 and capsys.readouterr().out == ""
    position, quaternion = dynamics.get_forward_kinematics(solution)
    np.testing.assert_allclose(position, target[:3], atol=1e-7)
    assert report.position_error.shape == (3,) and report.position_error_mag < 1e-8
    assert report.rotation_error_mag == pytest.approx(np.linalg.norm(report.rotation_error), abs=1e-15)


# --- The UR5 alone: arguments and refusals -------------------------------------------------------------


@pytest.fixture(scope="module")
def ur5():
    return _shaper_core.Dynamics(str(UR5_URDF))


Q = [0.1, -0.8, 0.9, -1.2, 0.4, 0.3]


def test_construction_arguments(ur5):
    marker = object()
    for given in (str(UR5_URDF), str(UR5_URDF).encode(), UR5_URDF):
        loaded = _shaper_core.Dynamics(given, True, robot_object=marker)
        assert loaded.urdf_file == pathlib.Path(UR5_URDF).resolve() and loaded.robot_object is marker
        assert np.array_equal(loaded.get_mass_matrix(Q), ur5.get_mass_matrix(Q))
    assert ur5.robot_object is None and ur5.tcp_payload == 0.0 and list(ur5.tcp_payload_com) == [0.0, 0.0, 0.0]
    assert _shaper_core.Dynamics(UR5_URDF, tcp_payload="1.5").tcp_payload == 1.5
    assert _shaper_core.CONTINUOUS_JOINT_LIMIT == (-6.283185307179586, 6.283185307179586)
    assert _shaper_core.PINOCCHIO_UNIVERSE_JOINT_INDEX == 0


@pytest.mark.parametrize("arguments, error, message", [
    ({"tcp_payload_com": [0.0, 0.0]}, ValueError, r"^tcp_payload_com must be a 3-vector\. Expected shape \(3,\); got \(2,\)\.$"),
    ({"tcp_payload_com": [[0.0, 0.0, 0.0]]}, ValueError, r"^tcp_payload_com must be one-dimensional\. Expected shape \(n,\); got \(1, 3\)\.$"),
    ({"tcp_payload": -1.0}, ValueError, "tcp_payload must be a finite value"),
    ({"tcp_payload": "heavy"}, ValueError, "could not convert"),
    ({"initial_angles": [0.0] * 5}, ValueError, r"^Expected 6 joint angles, received shape \(5,\)$"),
    ({"initial_angles": 0.5}, ValueError, r"^initial_angles must be one-dimensional\. Expected shape \(n,\); got \(\)\.$"),
    ({"urdf_file": "/nonexistent/robot.urdf"}, FileNotFoundError, "URDF file not found at /nonexistent/robot.urdf"),
    ({"urdf_file": 3}, TypeError, None),
])
def test_construction_refusals(arguments, error, message):
    arguments = {"urdf_file": UR5_URDF, **arguments}
    with pytest.raises(error, match=message):
        _shaper_core.Dynamics(**arguments)


def chain(joints):
    """A serial chain of `joints` revolute joints below the root link l0."""
    parts = ['<robot name="chain"><link name="l0"/>']
    for i in range(1, joints + 1):
        parts.append(f'<link name="l{i}"/><joint name="j{i}" type="revolute"><parent link="l{i - 1}"/>'
                     f'<child link="l{i}"/><origin xyz="0 0 0.1"/><axis xyz="0 0 1"/>'
                     '<limit lower="-1" upper="1" effort="1" velocity="1"/></joint>')
    return "".join(parts) + "</robot>"


def one_link(mass):
    return ('<robot name="r"><link name="base"/><link name="l1"><inertial><mass value="' + mass + '"/>'
            '<inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial></link>'
            '<joint name="j1" type="revolute"><parent link="base"/><child link="l1"/><axis xyz="0 0 1"/>'
            '<limit lower="-1" upper="1" effort="1" velocity="1"/></joint></robot>')


TOOL0_ALONE = '<robot name="r"><link name="tool0"/></robot>'
NO_JOINT = ("RuntimeError", "Cannot select TCP frame without moving links (in {path})", "urdf_path")
NO_MASS = ("ValueError", "URDF joint 'j1' moves no mass: its link 'l1' and the links it carries have no inertial with "
                         "a positive mass, so the mass matrix is singular (in {path})", "urdf_path")

# URDFs that once crashed a query (a frame Jacobian without degrees of
# freedom, a stack overflow in the recursive build) or gave a mass matrix
# that is not one: each query runs in a new interpreter, so that a crash
# fails its row instead of the run.
HOSTILE_URDFS = {
    "tool0 alone, joint axes": (TOOL0_ALONE, "get_joint_axes([])", NO_JOINT),
    "tool0 alone, Jacobian": (TOOL0_ALONE, "get_jacobian_matrix([])", NO_JOINT),
    "tool0 alone, link Jacobian": (TOOL0_ALONE, "get_jacobian_matrix([], 'tool0')", NO_JOINT),
    "tool0 alone, Jacobian batch": (TOOL0_ALONE, "get_jacobian_matrices_batch(np.zeros((2, 0)))", NO_JOINT),
    "6000-link chain": (chain(6000), "get_mass_matrix(np.zeros(6000))",
                        ("ValueError", "URDF kinematic tree must not be deeper than 256 joints; link 'l257' lies 257 "
                                       "joints below its root (in {path})", "urdf_path")),
    "negative mass": (one_link("-1"), "get_mass_matrix([0.0])",
                      ("ValueError", "URDF link 'l1' inertial mass must be non-negative, got -1 (in {path})",
                       "urdf_path")),
    "mass 1e308": (one_link("1e308"), "get_mass_matrix([0.0])",
                   ("ValueError", "URDF link 'l1' inertial mass must be at most 1e+06 kg, got 1e+308 (in {path})",
                    "urdf_path")),
    "mass nan": (one_link("nan"), "get_mass_matrix([0.0])",
                 ("ValueError", "URDF link 'l1' inertial mass must be a finite number, got 'nan' (in {path})",
                  "urdf_path")),
    # These loaded and gave a mass matrix with a zero row.
    "axis 0 0 0": (one_link("1").replace('<axis xyz="0 0 1"/>', '<axis xyz="0 0 0"/>'), "get_mass_matrix([0.0])",
                   ("ValueError", "URDF joint 'j1' axis must be three finite numbers that give a direction, got "
                                  "'0 0 0' (in {path})", "urdf_path")),
    "moving link without inertial": (re.sub("<inertial>.*</inertial>", "", one_link("1")), "get_mass_matrix([0.0])",
                                     NO_MASS),
    "moving link of no mass": (one_link("0").replace('ixx="0.1"', 'ixx="0"').replace('iyy="0.1"', 'iyy="0"')
                               .replace('izz="0.1"', 'izz="0"'), "get_mass_matrix([0.0])", NO_MASS),
}


@pytest.mark.parametrize("urdf, query, expected", HOSTILE_URDFS.values(), ids=HOSTILE_URDFS.keys())
def test_a_hostile_urdf_is_refused_at_load(child_outcome, tmp_path, urdf, query, expected):
    path = tmp_path / "robot.urdf"
    path.write_text(urdf)
    outcome = child_outcome("import numpy as np\nimport _shaper_core",
                            f"_shaper_core.Dynamics({str(path)!r}).{query}")
    assert outcome == (expected[0], expected[1].format(path=path), expected[2])


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.get_mass_matrix(0.5), ValueError, r"^joint_angles must be one-dimensional\. Expected shape \(n,\); got \(\)\.$"),
    (lambda d: d.get_mass_matrix(Q[:5]), ValueError, r"^Expected 6 joint angles, received shape \(5,\)$"),
    (lambda d: d.get_mass_matrices_batch(Q), ValueError, r"^joint_angles_batch must be two-dimensional\. Expected shape \(m, n\); got \(6,\)\.$"),
    (lambda d: d.get_mass_matrices_batch([Q[:5]]), ValueError, r"^Expected joint angle batch shape \(num_samples, 6\), received shape \(1, 5\)$"),
    (lambda d: d.get_individual_transformation_matrix(-1, "invalid"), IndexError, "^Joint index -1 out of range$"),
    (lambda d: d.get_individual_rotation_matrix(1.0, Q), TypeError, None),
    (lambda d: d.get_gravity_torque(Q, [0.0, -9.81]), ValueError, r"^g_world must be a 3-vector\. Expected shape \(3,\); got \(2,\)\.$"),
    (lambda d: d.get_gravity_torque(Q, [0.0, 0.0, np.inf]), ValueError, "gravity vector must be a finite"),
    (lambda d: d.get_jacobian_matrix(Q, "no_such_link"), KeyError, "no_such_link"),
    (lambda d: d.get_jacobian_matrix(Q, 5), TypeError, None),
    (lambda d: d.get_inverse_kinematics("bad", "bad", max_iters=-1), ValueError, "^max_iters must be nonnegative$"),
    (lambda d: d.get_inverse_kinematics(np.zeros(7), Q, max_iters=1.5), TypeError, None),
    (lambda d: d.get_inverse_kinematics(np.zeros(6), Q), ValueError, "Target position must be a finite"),
    (lambda d: d.get_inverse_kinematics(np.r_[0.3, 0, 0.3, 0, 0, 0, 1.0], Q, np.zeros((6, 3))), ValueError,
     r"^joint_limits must provide one \(lower, upper\) pair per public joint$"),
    (lambda d: d.get_inverse_kinematics(np.r_[0.3, 0, 0.3, 0, 0, 0, 1.0], Q, np.zeros((2, 6))), ValueError,
     "joint_limits must provide"),
    (lambda d: d.get_inverse_kinematics(np.r_[0.3, 0, 0.3, 0, 0, 0, 1.0], Q, np.zeros(6)), ValueError,
     "joint_limits must provide"),
    (lambda d: d.get_inverse_kinematics(np.r_[0.3, 0, 0.3, 0, 0, 0, 1.0], Q, None, 200, 1e-8, 0.1, 0.001, None, True),
     TypeError, None),
])
def test_query_refusals(ur5, call, error, message):
    with pytest.raises(error, match=message):
        call(ur5)


def test_inverse_kinematics_without_iterations_warns_and_returns_the_seed(ur5, capsys):
    target = np.r_[0.3, 0.1, 0.4, 0.0, 0.0, 0.0, 1.0]
    solution = ur5.get_inverse_kinematics(target, Q, max_iters=0)
    assert np.array_equal(solution, Q)
    solution, report = ur5.get_inverse_kinematics(target, Q, max_iters=0, get_report=True)
    assert not report.converged and report.num_iterations == 0
    assert capsys.readouterr().out == "Warning: IK did not converge within the maximum iterations (0 iters).\n" * 2
    limits = np.column_stack(ur5.joint_limits)
    assert np.array_equal(ur5.get_inverse_kinematics(target, Q, limits, max_iters=0), Q)


def test_results_are_new_arrays(ur5):
    com = ur5.tcp_payload_com
    com[0] = 5.0
    lower, _ = ur5.joint_limits
    lower[0] = 99.0
    assert ur5.tcp_payload_com[0] == 0.0 and ur5.joint_limits[0][0] != 99.0
    first = ur5.get_mass_matrix([0, 0, 0, 0, 0, 0])  # ints are accepted
    first[:] = 0.0
    assert ur5.get_mass_matrix(np.zeros(6)).any()
    assert ur5.compute_params() is None and ur5.initialize_model() is None
    gc.collect()
