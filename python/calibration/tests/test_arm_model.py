"""The arm's physical model against independent references: the simulated
arm's own linearisation (C++ over pinocchio), a URDF edited by hand for the
body corrections, a root solve for the stiffening spring's equilibrium, and
the tool-point amplitudes a simulated step leaves, identified from its joint
angles."""

import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest
from scipy.optimize import fsolve

import vantrel_calibration as vc
from vantrel_calibration.simulation import elastic_arm
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.identify.identification import identify

POSES = np.array([[-0.8, -1.9, 1.9, -1.6, -1.57, 0.0], [0.3, -0.6, 1.1, -2.4, 1.2, 0.4],
                  [2.0, -2.6, -1.4, 0.9, -0.3, 2.5]])


def nominal(**changes):
    return ArmModel(vc.example_ur5_urdf(), elastic_arm.UR5_STIFFNESS_NM_RAD, elastic_arm.UR5_DAMPING_NMS_RAD,
                    **changes)


@pytest.mark.parametrize("payload_kg", [0.0, 1.5])
def test_the_modes_are_the_simulated_arms_linearisation(payload_kg):
    arm = vc.ElasticArm(payload_kg=payload_kg)
    modes = nominal().modes(POSES, payload_kg)
    for pose, frequencies, damping, rest in zip(POSES, modes.frequencies_rad_s, modes.damping_ratios,
                                                modes.equilibrium_rad):
        expected = arm.linear_modes(pose)
        np.testing.assert_allclose(frequencies, expected.frequencies_rad_s, rtol=1e-9)
        np.testing.assert_allclose(damping, expected.damping_ratios, rtol=1e-7)
        np.testing.assert_allclose(rest, arm.equilibrium(pose), atol=1e-10)


def corrected_urdf(tmp_path, mass_scale, inertia_scale, com_offset_m, added_mass_kg, offset_m):
    """The UR5's URDF with each moving link's mass, centre of mass and
    principal moments changed by hand, and a sensor link on tool0: what the
    model's corrections stand for. (The UR5's links have their inertial
    frames unrotated, on their joints' frames.)"""
    tree = ElementTree.parse(vc.example_ur5_urdf())
    root = tree.getroot()
    moving = [joint.find("child").get("link") for joint in root.findall("joint") if joint.get("type") == "revolute"]
    for k, name in enumerate(moving):
        inertial = root.find(f"link[@name='{name}']/inertial")
        mass = inertial.find("mass")
        mass.set("value", repr(float(mass.get("value")) * float(mass_scale[k])))
        inertia = inertial.find("inertia")
        for axis, key in enumerate(("ixx", "iyy", "izz")):
            inertia.set(key, repr(float(inertia.get(key)) * float(inertia_scale[k][axis])))
        origin = inertial.find("origin")
        centre = np.array([float(v) for v in origin.get("xyz").split()]) + com_offset_m[k]
        origin.set("xyz", " ".join(repr(float(v)) for v in centre))
    sensor = ElementTree.SubElement(root, "link", name="sensor")
    inertial = ElementTree.SubElement(sensor, "inertial")
    ElementTree.SubElement(inertial, "origin", xyz="0 0 0", rpy="0 0 0")
    ElementTree.SubElement(inertial, "mass", value=repr(added_mass_kg))
    ElementTree.SubElement(inertial, "inertia", ixx="0", ixy="0", ixz="0", iyy="0", iyz="0", izz="0")
    joint = ElementTree.SubElement(root, "joint", name="sensor_joint", type="fixed")
    ElementTree.SubElement(joint, "parent", link="tool0")
    ElementTree.SubElement(joint, "child", link="sensor")
    ElementTree.SubElement(joint, "origin", xyz=" ".join(map(repr, offset_m)), rpy="0 0 0")
    path = tmp_path / "corrected.urdf"
    tree.write(path)
    return path


def test_the_body_corrections_are_the_urdf_they_stand_for(tmp_path):
    rng = np.random.default_rng(0)
    mass_scale, inertia_scale = rng.uniform(0.85, 1.15, 6), rng.uniform(0.85, 1.15, (6, 3))
    com_offset, offset = rng.uniform(-0.01, 0.01, (6, 3)), [0.05, 0.01, 0.02]
    corrected = nominal(mass_scale=mass_scale, inertia_scale=inertia_scale, com_offset_m=com_offset,
                        added_mass_kg=0.08, added_mass_offset_m=offset)
    edited = ArmModel(corrected_urdf(tmp_path, mass_scale, inertia_scale, com_offset, 0.08, offset),
                      elastic_arm.UR5_STIFFNESS_NM_RAD, elastic_arm.UR5_DAMPING_NMS_RAD)
    for payload_kg in (0.0, 2.0):
        a, b = corrected.modes(POSES, payload_kg), edited.modes(POSES, payload_kg)
        np.testing.assert_allclose(a.frequencies_rad_s, b.frequencies_rad_s, rtol=1e-9)
        np.testing.assert_allclose(a.tool_amplitudes_m_per_rad, b.tool_amplitudes_m_per_rad, rtol=1e-6, atol=1e-12)
    # And they matter: the uncorrected model's modes are elsewhere.
    assert np.abs(nominal().modes(POSES).frequencies_rad_s / a.frequencies_rad_s - 1).max() > 0.02


def test_a_stiffening_spring_rests_where_its_torque_carries_gravity():
    hardening = np.array([0.0, 80.0, 120.0, 40.0, 40.0, 0.0])
    model = nominal(hardening_rad2=hardening)
    rigid = model.rigid(1.0)
    k = model.stiffness_nm_rad
    for pose in POSES:
        def unbalanced(q):
            deflection = pose - q
            return k * (deflection + hardening * deflection ** 3) - rigid.gravity_nm(q)

        expected = fsolve(unbalanced, pose, xtol=1e-14)
        rest, mass, stiffness, springs = rigid.linearised(pose)
        np.testing.assert_allclose(rest, expected, atol=1e-11)
        # The tangent stiffness: how the unbalanced torque changes with the
        # links, by central differences.
        step = 1e-6
        numeric = np.column_stack([(unbalanced(rest - step * e) - unbalanced(rest + step * e)) / (2 * step)
                                   for e in np.eye(6)])
        np.testing.assert_allclose(stiffness, numeric, rtol=1e-5, atol=1e-4)
    # Where a joint carries load, the stiffening shows in its modes.
    linear, stiff = nominal().modes(POSES).frequencies_rad_s, model.modes(POSES).frequencies_rad_s
    assert np.all(stiff >= linear * (1 - 1e-12)) and (stiff / linear).max() > 1.01


@pytest.mark.parametrize("axis", [1, 2, 4])
def test_the_tool_amplitudes_are_what_a_step_leaves_ringing(axis):
    # The simulated arm's joint angles after a small step, identified, give
    # each mode's tool-point amplitude per rad of an ideal step: the model
    # predicts it from its undamped shapes.
    pose = POSES[0]
    arm = vc.ElasticArm()
    experiment = vc.excitation_plan(pose[None], axes=[axis])[0]
    run = arm.play(experiment.command_rad, experiment.sample_time_s)
    recording = experiment.recording(joint_angles_rad=run.link_angles_rad,
                                     joint_angles_sample_time_s=experiment.sample_time_s)
    identified = identify(recording, tool_jacobian_m_rad=arm.dynamics.get_jacobian_matrix(pose)[:3], max_modes=6)
    modes = nominal().modes(pose[None])
    for mode in identified.modes:
        if mode.share < 0.05:
            continue
        rank = int(np.argmin(np.abs(modes.frequencies_rad_s[0] - mode.frequency_rad_s)))
        assert modes.tool_amplitudes_m_per_rad[0, axis, rank] == pytest.approx(mode.tool_amplitude_m_per_rad,
                                                                              rel=0.06)


@pytest.mark.parametrize("changes, message", [
    (dict(stiffness_nm_rad=[700.0, 0.0, 1, 1, 1, 1]), "stiffness_nm_rad must hold 6 finite values > 0"),
    (dict(damping_nms_rad=[1.0] * 5), "damping_nms_rad must hold 6 finite values >= 0"),
    (dict(hardening_rad2=[-1.0] + [0.0] * 5), "hardening_rad2 must hold 6 finite values >= 0"),
    (dict(mass_scale=[np.nan] * 6), "mass_scale must hold 6 finite values > 0"),
    (dict(added_mass_kg=-0.1), "added_mass_kg must be finite and >= 0"),
    (dict(added_mass_offset_m=[0.0, 0.0]), "added_mass_offset_m must hold 3 finite values"),
])
def test_refuses_parameters_no_arm_has(changes, message):
    arguments = dict(urdf_path=vc.example_ur5_urdf(), stiffness_nm_rad=elastic_arm.UR5_STIFFNESS_NM_RAD,
                     damping_nms_rad=elastic_arm.UR5_DAMPING_NMS_RAD)
    arguments.update(changes)
    with pytest.raises(ValueError, match=message):
        ArmModel(**arguments)


def test_refuses_a_payload_or_pose_it_cannot_take():
    with pytest.raises(ValueError, match="payload_kg must be finite and >= 0"):
        nominal().modes(POSES, -1.0)
    with pytest.raises(ValueError, match=r"poses_rad must have shape \(N, 6\)"):
        nominal().modes(np.zeros((2, 5)))
    with pytest.raises(ValueError, match="no static equilibrium"):
        ArmModel(vc.example_ur5_urdf(), [1e-3] * 6, [0.0] * 6).modes(POSES[:1])


def _ringing_hz(arm, pose, axis, sample_time_s=0.001):
    """The frequency the link of `axis` rings at after a 1 mrad step of its
    command: the peak of its spectrum over 12 s, interpolated."""
    command = np.repeat(pose[None], 12000, axis=0)
    command[100:, axis] += 1e-3
    link = np.asarray(arm.play(command, sample_time_s).link_angles_rad)[300:, axis]
    link = link - link[-2000:].mean()
    padded = 16 * len(link)
    spectrum = np.abs(np.fft.rfft(link * np.hanning(len(link)), padded))
    k = int(np.argmax(spectrum))
    a, b, c = np.log(spectrum[k - 1:k + 2])
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) / (padded * sample_time_s)


@pytest.mark.parametrize("axis, rank", [(0, 0), (5, 5)])
def test_the_modes_of_a_model_with_servos_are_those_the_arm_rings_at(axis, rank):
    """The fault: a model whose modes hold every motor on its command rings
    4-5 % above an arm whose motors follow a 30 Hz servo (its loop a spring
    in series with the joint's), and a fit of such modes pulls every
    stiffness off by as much. Judged on the simulated arm's own ringing."""
    pose = np.array([0.3, -1.2, 1.4, -1.6, -1.57, 0.2])
    k, d = np.array(elastic_arm.UR5_STIFFNESS_NM_RAD), np.array(elastic_arm.UR5_DAMPING_NMS_RAD)
    omega = 2 * np.pi * 30.0
    servos = vc.JointEffects(servo_bandwidth_hz=np.full(6, 30.0), servo_damping_ratio=np.full(6, 0.7),
                             rotor_inertia_kgm2=10.0 * k / omega ** 2, servo_integral_ratio=np.zeros(6))
    arm = vc.ElasticArm(vc.example_ur5_urdf(), k, d, 1.5, effects=vc.ArmEffects(servo_bandwidth_hz=30.0))
    measured = _ringing_hz(arm, pose, axis)
    with_servos, without = (ArmModel(vc.example_ur5_urdf(), k, d, effects=effects).modes(pose[None], 1.5)
                            .frequencies_rad_s[0, rank] / (2 * np.pi) for effects in (servos, None))
    assert abs(with_servos / measured - 1) < 0.005, (measured, with_servos)
    assert without / measured - 1 > 0.03, (measured, without)


_SOFT_ZONE = dict(soft_zone_ratio=np.full(6, 0.3), soft_zone_width_rad=np.full(6, 0.02))
_SERVOS = dict(servo_bandwidth_hz=np.full(6, 30.0), servo_damping_ratio=np.full(6, 0.7),
               rotor_inertia_kgm2=np.full(6, 0.01), servo_integral_ratio=np.zeros(6))


@pytest.mark.parametrize("changes", [
    {},
    {"hardening_rad2": [0, 150, 300, 50, 0, 0], "mass_scale": [1, 0.88, 1.13, 1.05, 0.9, 1.1]},
    {"hardening_rad2": np.full(6, 100.0), "effects": vc.JointEffects(**_SOFT_ZONE)},
    {"effects": vc.JointEffects(**_SERVOS, **_SOFT_ZONE)},
    {"effects": vc.JointEffects(**{**_SERVOS, "servo_integral_ratio": np.full(6, 0.2)})},
], ids=["linear", "stiffening", "soft_zone", "servos_soft_zone", "servos_integral"])
def test_each_pose_has_the_same_modes_among_others_as_alone(changes):
    """The poses' rests are searched together, each with its own Newton's
    steps (and halvings, about a soft zone): a pose's modes, rest and
    linearisation must be those it has alone, to the bit, from the default
    start and from a given one."""
    rigid = nominal(**changes).rigid(1.5)
    poses = np.vstack([POSES, np.random.default_rng(3).uniform(-np.pi, np.pi, (9, 6))])
    together = rigid.modes(poses)
    starts = together.equilibrium_rad + 1e-3
    restarted = rigid.modes(poses, amplitudes=False, starts_rad=starts)
    for p, pose in enumerate(poses):
        alone = rigid.modes(pose[None])
        for field in ("frequencies_rad_s", "damping_ratios", "tool_amplitudes_m_per_rad", "equilibrium_rad"):
            np.testing.assert_array_equal(getattr(together, field)[p], getattr(alone, field)[0], err_msg=field)
        np.testing.assert_array_equal(restarted.frequencies_rad_s[p],
                                      rigid.modes(pose[None], False, starts[p][None]).frequencies_rad_s[0])
        np.testing.assert_array_equal(restarted.equilibrium_rad[p], rigid.equilibrium(pose, starts[p]))
    rest, mass, stiffness, springs = rigid.linearised(poses[4])
    np.testing.assert_array_equal(rest, together.equilibrium_rad[4])
    np.testing.assert_array_equal(mass, mass.T)
    np.testing.assert_array_equal(stiffness, stiffness.T)


def test_a_pose_the_springs_cannot_carry_fails_the_poses_beside_it():
    """A shoulder spring too soft to hold the arm at one pose (where it is
    alone refused) fails the poses searched with it, wherever it stands
    among them."""
    soft = ArmModel(vc.example_ur5_urdf(), [1e4, 10.0, 1e4, 1e4, 1e4, 1e4], [0.0] * 6)
    carried, upright, dropped = POSES[0], np.array([0.0, -np.pi / 2, 0.0, -np.pi / 2, 0.0, 0.0]), POSES[1]
    soft.modes(np.array([carried, upright]))
    with pytest.raises(ValueError, match="no static equilibrium"):
        soft.modes(dropped[None])
    for poses in ([carried, dropped, upright], [dropped, carried]):
        with pytest.raises(ValueError, match="no static equilibrium"):
            soft.modes(np.array(poses))
