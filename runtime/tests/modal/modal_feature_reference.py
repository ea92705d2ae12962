"""Reference network features of the UR5 of example-robot-data, computed
with pinocchio's own Python bindings and NumPy.

Writes <out>/modal_features.json for modal_feature_reference_test.cpp: per
case the feature names, geometry, base angles and TCP payload it used, and
per robot state the expected [axes, features] matrix. The library under test
is not involved: forward kinematics, the mass matrix and the gravity torques
come from pinocchio here, the payload is a point mass added to the body of
tool0's parent joint at tool0's origin, and the polar coordinates are taken
as the distance from the geometry point and the arcsine of the height over
it.

    python modal_feature_reference.py --robots <example-robot-data>/robots --out <dir>
"""

import argparse
import json
import pathlib

import numpy as np
import pinocchio as pin

URDF = "ur_description/urdf/ur5_robot.urdf"
AXES = 6
STATES_PER_CASE = 8

CASES = [
    {
        "name": "legacy",
        "feature_names": ["v_deg", "r_mm", "inertia"],
        "base_joint_count": 0,
        "reference_angles": [],
        "train_base_angles_rad": [0.4, -0.3],
        "side_length_m": 0.25,
        "base_height_m": 0.089159,
        "feature_frame_translation_m": None,
    },
    {
        "name": "legacy_translated",
        "feature_names": ["v_deg", "r_mm", "inertia"],
        "base_joint_count": 0,
        "reference_angles": [],
        "train_base_angles_rad": [-1.1],
        "side_length_m": -0.1,
        "base_height_m": 0.3,
        "feature_frame_translation_m": [0.02, -0.01, 0.05],
    },
    {
        "name": "joint_angle",
        "feature_names": ["j0_rad", "j1_rad", "v_deg", "r_mm", "inertia"],
        "base_joint_count": 2,
        "reference_angles": [0.25, -0.5],
        "train_base_angles_rad": [0.0],  # not used by a schema with base joints
        "side_length_m": 0.25,
        "base_height_m": 0.089159,
        "feature_frame_translation_m": [0.0, 0.03, -0.02],
    },
]

# Every joint's mass-matrix entry and gravity torque beside the axis's own
# inertia, with two base joints so that the axes past them (whose pose
# features are the reference base's) show whether their joint-space features
# are the actual state's: the UR5's mass matrix and gravity depend on its
# shoulder angle. Without and with a payload.
JOINT_SPACE_NAMES = (["j0_rad", "j1_rad"] + ["m%d_kg_m2" % k for k in range(AXES)] +
                     ["g%d_n_m" % k for k in range(AXES)] + ["inertia", "payload_kg"])
for name, payload_kg in [("joint_space", 0.0), ("joint_space_payload", 2.5)]:
    CASES.append({
        "name": name,
        "feature_names": JOINT_SPACE_NAMES,
        "base_joint_count": 2,
        "reference_angles": [0.4, -1.2],
        "train_base_angles_rad": [0.0],
        "side_length_m": 0.25,
        "base_height_m": 0.089159,
        "feature_frame_translation_m": None,
        "tcp_payload_mass_kg": payload_kg,
    })


class Ur5:
    def __init__(self, urdf, payload_kg=0.0):
        self.model = pin.buildModelFromUrdf(str(urdf))
        self.tcp = self.model.getFrameId("tool0", pin.FrameType.BODY)
        if payload_kg > 0.0:
            tool = self.model.frames[self.tcp]
            self.model.inertias[tool.parentJoint] = self.model.inertias[tool.parentJoint] + pin.Inertia(
                payload_kg, tool.placement.translation, np.zeros((3, 3)))
        self.data = self.model.createData()
        assert self.model.nq == AXES
        # The features are the forces of gravity 9.81 m/s² along -z, which
        # pinocchio's default gravity is; pinocchio gives the torques that
        # balance them.
        assert np.array_equal(self.model.gravity.linear, [0.0, 0.0, -9.81])

    def tcp_position(self, q):
        pin.framesForwardKinematics(self.model, self.data, np.asarray(q))
        return self.data.oMf[self.tcp].translation.copy()

    def mass_diagonal(self, q):
        mass = pin.crba(self.model, self.data, np.asarray(q))
        return np.diag(mass).copy()

    def gravity_forces(self, q):
        return -pin.computeGeneralizedGravity(self.model, self.data, np.asarray(q)).copy()

    def moved_tcp(self, q, base, measured):
        """The TCP (measured, else computed) where it would be with the
        leading joints at `base`."""
        at_base = np.array(q, dtype=float)
        at_base[:len(base)] = base
        actual = self.tcp_position(q)
        return self.tcp_position(at_base) - actual + (actual if measured is None else np.asarray(measured))


def polar(case, position):
    offset = position - np.array([0.0, case["side_length_m"], case["base_height_m"]])
    distance = float(np.linalg.norm(offset))
    return np.degrees(np.arcsin(offset[2] / distance)), 1000.0 * distance


def expected_features(robot, case, q, measured):
    translation = np.zeros(3) if case["feature_frame_translation_m"] is None else np.asarray(
        case["feature_frame_translation_m"])
    inertia = robot.mass_diagonal(q)
    gravity = robot.gravity_forces(q)
    n = case["base_joint_count"]
    if n == 0:
        base = case["train_base_angles_rad"]
        v_deg, r_mm = polar(case, robot.moved_tcp(q, base, measured) + translation)
        return [[v_deg, r_mm, inertia[a]] for a in range(AXES)]

    reference = case["reference_angles"]
    actual = polar(case, robot.moved_tcp(q, reference, measured) + translation)
    at_reference = np.array(q, dtype=float)
    at_reference[:n] = reference
    reference_pose = polar(case, robot.tcp_position(at_reference) + translation)
    rows = []
    for a in range(AXES):
        own = a < n
        base = q[:n] if own else reference
        v_deg, r_mm = actual if own else reference_pose
        values = {"v_deg": v_deg, "r_mm": r_mm, "inertia": inertia[a],
                  "payload_kg": case.get("tcp_payload_mass_kg", 0.0)}
        values.update({"j%d_rad" % k: base[k] for k in range(n)})
        values.update({"m%d_kg_m2" % k: inertia[k] for k in range(AXES)})
        values.update({"g%d_n_m" % k: gravity[k] for k in range(AXES)})
        rows.append([values[name] for name in case["feature_names"]])
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--robots", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    arguments = parser.parse_args()
    urdf = arguments.robots / URDF
    rng = np.random.default_rng(2024)

    cases = []
    for case in CASES:
        robot = Ur5(urdf, case.get("tcp_payload_mass_kg", 0.0))
        states = []
        for index in range(STATES_PER_CASE):
            q = rng.uniform(-np.pi, np.pi, AXES)
            # Every other state carries a measurement a few centimetres off
            # the computed TCP, as a tracker would report it.
            measured = robot.tcp_position(q) + rng.uniform(-0.03, 0.03, 3) if index % 2 else None
            states.append({
                "joint_angles": q.tolist(),
                "tcp_position": None if measured is None else measured.tolist(),
                "features": [[float(v) for v in row] for row in expected_features(robot, case, q.tolist(), measured)],
            })
        cases.append(dict(case, states=states))

    arguments.out.mkdir(parents=True, exist_ok=True)
    reference = {"pinocchio_version": pin.__version__, "urdf": str(urdf), "cases": cases}
    (arguments.out / "modal_features.json").write_text(json.dumps(reference))


if __name__ == "__main__":
    main()
