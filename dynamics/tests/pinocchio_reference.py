"""Reference values for the dynamics library from pinocchio's own Python
bindings, on published robots of the example-robot-data package.

Writes <out>/reference.json (and the URDF variants it refers to) for
pinocchio_reference_test.cpp. Every value comes from pinocchio here; the
library under test is not involved. A TCP payload is modelled the way a URDF
author would: an extra link holding the point mass, fixed to the TCP link, so
that pinocchio's URDF reader merges it into the carrying body itself.

    python pinocchio_reference.py --robots <example-robot-data>/robots --out <dir>
"""

import argparse
import json
import pathlib
import xml.etree.ElementTree as ElementTree

import numpy as np
import pinocchio as pin

GRAVITIES = [[0.0, 0.0, -9.81], [1.2, -0.7, -9.0]]
SAMPLES_PER_CASE = 6

# name, URDF below robots/, payload kg, payload centre of mass in the TCP
# frame (m), an extra link whose Jacobian is checked, add a tool0 to this link
CASES = [
    ("ur5", "ur_description/urdf/ur5_robot.urdf", 0.0, [0.0, 0.0, 0.0], "forearm_link", None),
    ("ur5_payload", "ur_description/urdf/ur5_robot.urdf", 2.5, [0.01, -0.02, 0.05], "wrist_2_link", None),
    ("panda", "panda_description/urdf/panda.urdf", 0.0, [0.0, 0.0, 0.0], "panda_link4", None),
    ("panda_payload", "panda_description/urdf/panda.urdf", 0.8, [0.0, 0.01, 0.02], "panda_hand", None),
    # A tool0 on the hand: the TCP rides on the seventh joint while the last
    # joints are the fingers.
    ("panda_tool0_payload", "panda_description/urdf/panda.urdf", 1.1, [0.02, -0.01, 0.06], "panda_leftfinger",
     "panda_hand"),
]


def add_fixed_link(root, parent, name, xyz, rpy="0 0 0", mass=None):
    link = ElementTree.SubElement(root, "link", name=name)
    if mass is not None:
        inertial = ElementTree.SubElement(link, "inertial")
        ElementTree.SubElement(inertial, "origin", xyz="0 0 0", rpy="0 0 0")
        ElementTree.SubElement(inertial, "mass", value=repr(mass))
        ElementTree.SubElement(inertial, "inertia", ixx="0", ixy="0", ixz="0", iyy="0", iyz="0", izz="0")
    joint = ElementTree.SubElement(root, "joint", name=name + "_joint", type="fixed")
    ElementTree.SubElement(joint, "parent", link=parent)
    ElementTree.SubElement(joint, "child", link=name)
    ElementTree.SubElement(joint, "origin", xyz=" ".join(repr(v) for v in xyz), rpy=rpy)


def body_frames(model):
    return [frame for frame in model.frames if frame.type == pin.FrameType.BODY]


def child_link(model, joint_name):
    """The first BODY frame after the joint's JOINT frame."""
    start = model.getFrameId(joint_name, pin.FrameType.JOINT)
    for frame in list(model.frames)[start + 1:]:
        if frame.type == pin.FrameType.BODY:
            return frame.name
        if frame.type == pin.FrameType.JOINT:
            break
    raise RuntimeError("no child link for " + joint_name)


def tcp_link(model):
    names = [frame.name for frame in body_frames(model)]
    return "tool0" if "tool0" in names else child_link(model, model.names[-1])


def public_limits(model):
    lower, upper = [], []
    for joint in list(model.joints)[1:]:
        if joint.nq == 2:
            lower.append(-2.0 * np.pi)
            upper.append(2.0 * np.pi)
        else:
            lower.append(float(model.lowerPositionLimit[joint.idx_q]))
            upper.append(float(model.upperPositionLimit[joint.idx_q]))
    return lower, upper


def configuration(model, angles):
    q = np.zeros(model.nq)
    for joint, angle in zip(list(model.joints)[1:], angles):
        if joint.nq == 2:
            q[joint.idx_q:joint.idx_q + 2] = [np.cos(angle), np.sin(angle)]
        else:
            q[joint.idx_q] = angle
    return q


def sample(model, data, angles, tcp, extra_link, links):
    q = configuration(model, angles)
    pin.framesForwardKinematics(model, data, q)
    transforms = {name: data.oMf[model.getFrameId(name, pin.FrameType.BODY)].homogeneous.tolist() for name in links}
    origins = [data.oMi[j].translation.tolist() for j in range(1, model.njoints)]

    pin.computeJointJacobians(model, data, q)
    pin.updateFramePlacements(model, data)
    jacobians = {
        name: pin.getFrameJacobian(model, data, model.getFrameId(name, pin.FrameType.BODY),
                                   pin.ReferenceFrame.LOCAL_WORLD_ALIGNED).tolist()
        for name in {tcp, extra_link}
    }

    mass = pin.crba(model, data, q)
    mass = np.triu(mass) + np.triu(mass, 1).T

    gravity = []
    for g_world in GRAVITIES:
        model.gravity.linear = -np.asarray(g_world)
        gravity.append(pin.computeGeneralizedGravity(model, data, q).tolist())
    model.gravity.linear = np.array([0.0, 0.0, -9.81])

    return {
        "q": list(angles),
        "link_transforms": transforms,
        "joint_origins": origins,
        "jacobians": jacobians,
        "mass_matrix": mass.tolist(),
        "gravity": gravity,
    }


def build_case(robots, out, index, case):
    name, relative, payload_kg, com_m, extra_link, tool0_parent = case
    source = robots / relative
    tree = ElementTree.parse(source)
    urdf = source
    if tool0_parent is not None:
        add_fixed_link(tree.getroot(), tool0_parent, "tool0", [0.0, 0.0, 0.1034], rpy="0 0 -0.7853981633974483")
        urdf = out / (name + ".urdf")
        tree.write(urdf)

    loaded = pin.buildModelFromUrdf(str(urdf))
    tcp = tcp_link(loaded)
    links = [frame.name for frame in body_frames(loaded)]
    joint_names = list(loaded.names)[1:]
    children = [child_link(loaded, joint) for joint in joint_names]

    if payload_kg > 0.0:
        add_fixed_link(tree.getroot(), tcp, "payload_point_mass", com_m, mass=payload_kg)
        reference_urdf = out / (name + "_with_point_mass.urdf")
        tree.write(reference_urdf)
        model = pin.buildModelFromUrdf(str(reference_urdf))
    else:
        model = loaded
    assert list(model.names)[1:] == joint_names
    data = model.createData()

    lower, upper = public_limits(loaded)
    rng = np.random.default_rng(1000 + index)
    samples = [
        sample(model, data, rng.uniform(np.maximum(lower, -np.pi), np.minimum(upper, np.pi)).tolist(), tcp,
               extra_link, links)
        for _ in range(SAMPLES_PER_CASE)
    ]
    return {
        "urdf": str(urdf),
        "payload_kg": payload_kg,
        "payload_com_m": com_m,
        "joint_names": joint_names,
        "link_names": links,
        "tcp_link": tcp,
        "joint_child_links": children,
        "extra_link": extra_link,
        "lower_limits": lower,
        "upper_limits": upper,
        "gravities": GRAVITIES,
        "samples": samples,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--robots", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    arguments = parser.parse_args()
    arguments.out.mkdir(parents=True, exist_ok=True)
    reference = {
        "pinocchio_version": pin.__version__,
        "cases": {case[0]: build_case(arguments.robots, arguments.out, i, case) for i, case in enumerate(CASES)},
    }
    (arguments.out / "reference.json").write_text(json.dumps(reference))


if __name__ == "__main__":
    main()
