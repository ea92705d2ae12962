"""Two payloads set the scale of an arm's bodies and springs; one hardly does.

Modes alone cannot tell an arm from one whose stiffness, damping and
masses are all scaled alike: only a payload, whose mass is known, sets the
scale. Modes recorded at one payload hardly show it; the bodies' priors
then keep the URDF's masses, and an arm whose links are all lighter than
its URDF says is fitted with springs as much too stiff: its modes come out
right at that payload, and the model's commands treat every other payload
as if it were off. Recorded at two payloads, the same fit finds the
springs. Checked on the simulated arm on a URDF whose links are all
lighter, never on the model that made the observations."""

import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.model import model_identification as mi
from vantrel_calibration.model import model_start
from vantrel_calibration.model.arm_model import ArmModel

from arm_observations import observe

T = 0.001
URDF = vc.example_ur5_urdf()
UR5_K = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
UR5_D = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
# Every link's mass and moments this much off the URDF's, and each link a
# little more or less besides.
LIGHTER = 0.9
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
BODIES = ("stiffness", "damping", "mass", "com", "inertia", "added_mass")


def lighter_urdf(path):
    """The URDF with every link's mass and moments scaled by LIGHTER and
    each by a factor of its own within ±4 %."""
    robot = ElementTree.parse(URDF).getroot()
    rng = np.random.default_rng(5)
    for link in robot.findall("link"):
        inertial = link.find("inertial")
        if inertial is None:
            continue
        factor = LIGHTER * rng.uniform(0.96, 1.04)
        mass = inertial.find("mass")
        mass.set("value", repr(float(mass.get("value")) * factor))
        inertia = inertial.find("inertia")
        for key in ("ixx", "ixy", "ixz", "iyy", "iyz", "izz"):
            inertia.set(key, repr(float(inertia.get(key)) * factor))
    ElementTree.ElementTree(robot).write(path)
    return str(path)


@pytest.fixture(scope="module")
def lighter(tmp_path_factory):
    """The arm on the lighter URDF, observed at the default plan's poses at
    1.5 kg, and again with every other pose without the payload, split by
    hand and as the plan with a second payload of 0 kg says; its model
    fitted to each with corrected bodies."""
    path = lighter_urdf(tmp_path_factory.mktemp("lighter") / "ur5_lighter.urdf")

    def make_arm(payload_kg):
        return vc.ElasticArm(path, stiffness_nm_rad=UR5_K, damping_nms_rad=UR5_D, payload_kg=payload_kg)

    truth = ArmModel(path, UR5_K, UR5_D)
    poses = vc.workspace_plan(URDF).poses_rad
    plan = vc.workspace_plan(URDF, second_payload_kg=0.0)
    bare = plan.payloads_kg == 0.0
    recorded = {"one payload": observe(make_arm(1.5), truth, poses, seed=3),
                "two payloads": observe(make_arm(1.5), truth, poses[0::2], seed=3)
                + observe(make_arm(0.0), truth, poses[1::2], seed=4),
                "the plan's two payloads": observe(make_arm(1.5), truth, plan.poses_rad[~bare], seed=5)
                + observe(make_arm(0.0), truth, plan.poses_rad[bare], seed=6)}
    fits = {}
    for name, observations in recorded.items():
        start = mi.fit_model(observations, model_start.initial_model(URDF, observations),
                             free=("stiffness", "damping")).model
        fits[name] = mi.fit_model(observations, start, free=BODIES)
    return make_arm, fits


def quintic(duration_s=1.0, rest_s=0.1):
    u = np.clip((np.arange(int(round((duration_s + 2 * rest_s) / T)) + 1) * T - rest_s) / duration_s, 0.0, 1.0)
    return START + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (GOAL - START)


def gain(arm, model, payload_kg):
    reference = quintic()
    model_dict = {key: getattr(model, key) for key in ("urdf_path", "stiffness_nm_rad", "damping_nms_rad",
                                                       "hardening_rad2", "mass_scale", "com_offset_m",
                                                       "inertia_scale", "added_mass_kg", "added_mass_offset_m")}
    command, _ = _shaper_core.process_model_feedforward(reference, T, arm_model=model_dict, payload_kg=payload_kg,
                                                        check_against_raw=False)

    def residual_mm(c):
        moving = np.flatnonzero(np.any(np.diff(c, axis=0) != 0.0, axis=1))
        return arm.residual_mm(c, T, int(moving[-1]) + 1, hold_s=2.0)

    return residual_mm(reference) / residual_mm(command)


@pytest.mark.parametrize("two", ["two payloads", "the plan's two payloads"])
def test_two_payloads_find_the_springs_one_does_not(lighter, two):
    _, fits = lighter
    # Held near the URDF's masses, the springs come out as much too stiff.
    assert np.median(fits["one payload"].model.stiffness_nm_rad / UR5_K) > 1.05
    np.testing.assert_allclose(fits[two].model.stiffness_nm_rad, UR5_K, rtol=0.03)


@pytest.mark.parametrize("two_payloads", ["two payloads", "the plan's two payloads"])
@pytest.mark.parametrize("payload_kg", [0.0, 3.0])
def test_two_payloads_command_other_payloads_better(lighter, payload_kg, two_payloads):
    make_arm, fits = lighter
    arm = make_arm(payload_kg)
    one, two = (gain(arm, fits[name].model, payload_kg) for name in ("one payload", two_payloads))
    assert two > 3.0 * one and two > 100.0, (one, two)
