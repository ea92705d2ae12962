"""The Panda of example-robot-data as its vendor ships it (7 arm joints, 2
prismatic fingers, no tool0), with its fingers held and its tool a named
link: the robot the held-joint suites share."""

import os

import numpy as np
import pinocchio as pin

import vantrel_calibration as vc

PANDA = os.path.normpath(os.path.join(os.path.dirname(vc.example_ur5_urdf()), "..", "..", "panda_description", "urdf",
                                      "panda.urdf"))
ARM_JOINTS = [f"panda_joint{k}" for k in range(1, 8)]
# The fingers held unlike each other and off their neutral 0: a position
# dropped, swapped or taken as neutral shows.
HELD = {"panda_finger_joint1": 0.04, "panda_finger_joint2": 0.01}
TOOL = "panda_hand_tcp"
# Springs of the Panda's size, stiffest at the base.
PANDA_STIFFNESS = [2500, 2500, 2000, 2000, 700, 500, 250]
POSES = np.array([[0.0, -0.5, 0.0, -2.0, 0.0, 1.5, 0.7], [1.2, 0.4, -0.8, -1.1, 2.0, 0.3, -2.1]])


def full_model_and_configuration(pose, payload_kg=0.0):
    """pinocchio's model of the whole Panda (9 joints) with gravity as the
    arm model has it, a point payload at the tool's origin, and the
    configuration with the fingers at `HELD`."""
    model = pin.buildModelFromUrdf(PANDA)
    model.gravity.linear = np.array([0.0, 0.0, -9.81])
    tool = model.frames[model.getFrameId(TOOL)]
    model.inertias[tool.parentJoint] += pin.Inertia(payload_kg, tool.placement.translation, np.zeros((3, 3)))
    q = np.concatenate([pose, [HELD["panda_finger_joint1"], HELD["panda_finger_joint2"]]])
    return model, q


def cosine_move(duration_s, sample_time_s, share=0.1, rest_s=0.2):
    """A rest-to-rest cosine move from `POSES[0]` towards `POSES[1]` (by
    `share` of the way), held `rest_s` at its end."""
    times = np.arange(0.0, duration_s + rest_s, sample_time_s)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.clip(times / duration_s, 0.0, 1.0))
    return POSES[0] + np.outer(ramp, POSES[1] - POSES[0]) * share
