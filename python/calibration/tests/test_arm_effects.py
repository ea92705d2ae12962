"""The simulated arm that differs from the URDF it is given: its dynamics
against pinocchio's Python bindings over the URDF it writes, and against the
nominal robot with the drawn errors applied to pinocchio's own inertias; the
undeclared sensor against the same mass declared as a payload; the draws'
ranges and physics over a sweep of seeds; what the calibration is still
told; and the refusals."""

import dataclasses
import os

import xml.etree.ElementTree as ElementTree

import numpy as np
import pinocchio as pin
import pytest

import _shaper_core
import vantrel_calibration as vc

EFFECTS = vc.ArmEffects(link_mass_error=0.15, link_inertia_error=0.15, link_com_error_m=0.01, sensor_mass_kg=0.2,
                        seed=3)
POSES = [np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]), np.array([0.4, -1.2, 1.4, -2.2, -1.2, 0.7]),
         np.array([1.1, -0.6, 0.5, -0.9, 0.8, -1.3])]


@pytest.fixture(scope="module")
def true_arm():
    return vc.ElasticArm(effects=EFFECTS)


def mass_matrix(model, q):
    upper = pin.crba(model, model.createData(), q)
    return np.triu(upper) + np.triu(upper, 1).T


def gravity_torque(model, q):
    """The torque gravity exerts on the joints, as the Dynamics reports it."""
    return -pin.computeGeneralizedGravity(model, model.createData(), q)


def nominal_with_drawn_errors(true):
    """The nominal UR5 in pinocchio with the drawn errors applied to its
    bodies directly, not through a URDF. Each of the UR5's moving bodies is
    one massive link (the massless frames on it add nothing), and its
    inertias are principal along the link's axes, as the URDF writes them."""
    nominal_model = pin.buildModelFromUrdf(vc.example_ur5_urdf())
    model = pin.buildModelFromUrdf(vc.example_ur5_urdf())
    for name, error in true.link_errors.items():
        frame = model.frames[model.getFrameId(name, pin.BODY)]
        if frame.parentJoint == 0 or model.frames[frame.parentFrame].type != pin.JOINT:
            continue  # fixed to the world, or one of the massless frames on a link: nothing to move
        nominal = frame.placement.actInv(nominal_model.inertias[frame.parentJoint])
        assert np.count_nonzero(nominal.inertia - np.diag(np.diag(nominal.inertia))) == 0
        link = pin.Inertia(nominal.mass * error.mass_factor, nominal.lever + np.array(error.com_shift_m),
                           np.diag(np.diag(nominal.inertia) * np.array(error.inertia_factors)))
        model.inertias[frame.parentJoint] = frame.placement.act(link)
    if true.sensor_link is not None:
        tool = model.frames[model.getFrameId("tool0", pin.BODY)]
        mass = EFFECTS.sensor_mass_kg
        sensor = pin.Inertia(mass, np.array(EFFECTS.sensor_offset_m), np.eye(3) * 0.4 * mass * 0.01**2)
        model.inertias[tool.parentJoint] += tool.placement.act(sensor)
    return model


@pytest.mark.parametrize("q", POSES)
def test_the_true_arms_dynamics_are_pinocchios_over_the_urdf_it_wrote(true_arm, q):
    model = pin.buildModelFromXML(true_arm.true_urdf_text)
    np.testing.assert_allclose(true_arm.dynamics.get_mass_matrix(q), mass_matrix(model, q), rtol=0, atol=1e-12)
    np.testing.assert_allclose(true_arm.dynamics.get_gravity_torque(q), gravity_torque(model, q), rtol=0, atol=1e-10)


@pytest.mark.parametrize("q", POSES)
def test_the_true_arm_is_the_nominal_one_off_by_the_drawn_errors(true_arm, q):
    nominal = pin.buildModelFromUrdf(vc.example_ur5_urdf())
    expected = nominal_with_drawn_errors(true_arm.true_arm)
    mass = true_arm.dynamics.get_mass_matrix(q)
    gravity = true_arm.dynamics.get_gravity_torque(q)
    np.testing.assert_allclose(mass, mass_matrix(expected, q), rtol=0, atol=1e-12)
    np.testing.assert_allclose(gravity, gravity_torque(expected, q), rtol=0, atol=1e-10)
    # Off the nominal robot by about the errors drawn.
    change = np.abs(np.diag(mass) / np.diag(mass_matrix(nominal, q)) - 1.0)
    assert 0.03 < change.max() < 0.3
    shoulder = abs(gravity[1] / gravity_torque(nominal, q)[1] - 1.0)
    assert 0.02 < shoulder < 0.3


def test_draws_lie_in_their_ranges_and_the_moments_move_apart():
    drawn = [vc.true_arm(vc.example_ur5_urdf(), dataclasses.replace(EFFECTS, sensor_mass_kg=0.0, seed=seed))
             for seed in range(10)]
    errors = [error for true in drawn for error in true.link_errors.values()]
    masses = np.array([error.mass_factor for error in errors])
    assert np.all((np.abs(masses - 1.0) >= 0.1 - 1e-12) & (np.abs(masses - 1.0) <= 0.15 + 1e-12))
    assert 0.3 < np.mean(masses > 1.0) < 0.7
    shifts = np.linalg.norm([error.com_shift_m for error in errors], axis=1)
    assert np.all((shifts >= 0.01 * 2 / 3 - 1e-12) & (shifts <= 0.01 + 1e-12))
    moments = np.array([error.inertia_factors for error in errors])
    # A few disc-like links may have their largest moment lowered; the rest
    # lie in range.
    in_range = (np.abs(moments - 1.0) >= 0.1 - 1e-12) & (np.abs(moments - 1.0) <= 0.15 + 1e-12)
    assert np.mean(in_range) > 0.9
    # Independent per moment: one scale per link would not represent them.
    assert np.mean(np.ptp(moments, axis=1) > 0.1) > 0.5


@pytest.mark.parametrize("seed", range(20))
def test_large_inertia_errors_keep_every_link_physical(seed):
    true = vc.true_arm(vc.example_ur5_urdf(), vc.ArmEffects(link_mass_error=0.6, link_inertia_error=0.6, seed=seed))
    model = pin.buildModelFromXML(true.urdf_text)
    for inertia in model.inertias[1:]:
        moments = np.linalg.eigvalsh(inertia.inertia)
        assert moments.min() > 0.0
        assert moments[0] + moments[1] >= moments[2] * (1 - 1e-12)
    # The project's own screen of a URDF's inertials accepts it.
    with_file = vc.ElasticArm(effects=vc.ArmEffects(link_mass_error=0.6, link_inertia_error=0.6, seed=seed))
    assert with_file.true_urdf_text == true.urdf_text


def panda_urdf():
    return os.path.join(os.path.dirname(vc.example_ur5_urdf()), "..", "..", "panda_description", "urdf", "panda.urdf")


def inertia_tensors(root):
    tensors = {}
    for link in root.findall("link"):
        tensor = link.find("inertial/inertia")
        if tensor is not None:
            xx, xy, xz, yy, yz, zz = (float(tensor.get(key)) for key in ("ixx", "ixy", "ixz", "iyy", "iyz", "izz"))
            tensors[link.get("name")] = np.array([[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]])
    return tensors


def test_tilted_inertias_keep_their_principal_axes_and_scale_their_moments():
    # The Panda's links have inertia tensors off their frames' axes.
    true = vc.true_arm(panda_urdf(), vc.ArmEffects(link_inertia_error=0.3, seed=1))
    nominal = inertia_tensors(ElementTree.parse(panda_urdf()).getroot())
    perturbed = inertia_tensors(ElementTree.fromstring(true.urdf_text))
    tilted = [name for name, tensor in nominal.items() if np.count_nonzero(tensor - np.diag(np.diag(tensor)))]
    assert len(tilted) >= 5
    for name in tilted:
        moments, axes = np.linalg.eigh(nominal[name])
        in_axes = axes.T @ perturbed[name] @ axes
        scale = np.abs(moments).max()
        np.testing.assert_allclose(in_axes - np.diag(np.diag(in_axes)), 0.0, atol=1e-12 * scale)
        np.testing.assert_allclose(np.diag(in_axes), moments * true.link_errors[name].inertia_factors, rtol=1e-12,
                                   atol=1e-15 * scale)
    # Without effects, every tensor is written back as it was.
    unchanged = vc.true_arm(panda_urdf(), vc.ArmEffects())
    for name, tensor in inertia_tensors(ElementTree.fromstring(unchanged.urdf_text)).items():
        np.testing.assert_array_equal(tensor, nominal[name])


def test_no_effects_is_the_very_same_arm():
    command = np.repeat(POSES[0][None], 300, axis=0)
    command[100:, 1] += 0.01
    nominal = vc.ElasticArm()
    same = vc.ElasticArm(effects=vc.ArmEffects())
    assert same.true_urdf_text is not None and same.true_arm.sensor_link is None
    played, replayed = nominal.play(command, 0.001), same.play(command, 0.001)
    for name in ("link_angles_rad", "joint_torques_nm", "tool_positions_m"):
        np.testing.assert_array_equal(getattr(replayed, name), getattr(played, name))


def test_the_sensor_hangs_off_the_tool_without_moving_it_and_weighs_as_a_payload():
    sensor = vc.ArmEffects(sensor_mass_kg=0.5, sensor_offset_m=(0.03, -0.02, 0.06))
    arm = vc.ElasticArm(effects=sensor)
    nominal = vc.ElasticArm()
    declared = vc.ElasticArm(payload_kg=0.5, payload_com_m=sensor.sensor_offset_m)
    assert arm.true_arm.sensor_link in arm.dynamics.link_names
    for q in POSES:
        for mine, theirs in zip(arm.dynamics.get_forward_kinematics(q), nominal.dynamics.get_forward_kinematics(q)):
            np.testing.assert_array_equal(mine, theirs)
        # A payload is a point mass; the sensor a sphere of 1 cm radius.
        sphere_kg_m2 = 0.4 * 0.5 * 0.01**2
        np.testing.assert_allclose(arm.dynamics.get_mass_matrix(q), declared.dynamics.get_mass_matrix(q), rtol=0,
                                   atol=1.01 * sphere_kg_m2)
        np.testing.assert_allclose(arm.dynamics.get_gravity_torque(q), declared.dynamics.get_gravity_torque(q),
                                   rtol=0, atol=1e-12)
    # Its weight sags the tool further at rest.
    rest = arm.tool_position_m(arm.equilibrium(POSES[0]))
    assert rest[2] < nominal.tool_position_m(nominal.equilibrium(POSES[0]))[2] - 1e-4


def test_the_calibration_is_still_told_the_urdf_and_the_declared_payload():
    arm = vc.ElasticArm(payload_kg=1.0, effects=EFFECTS)
    assert arm.urdf_path == vc.example_ur5_urdf()
    assert arm.payload_kg == 1.0
    # The true robot's file was temporary.
    assert not os.path.exists(arm.dynamics.urdf_file)
    assert arm.effects is EFFECTS


def test_a_seed_is_an_arm():
    again = vc.true_arm(vc.example_ur5_urdf(), EFFECTS)
    other = vc.true_arm(vc.example_ur5_urdf(), dataclasses.replace(EFFECTS, seed=4))
    assert again == vc.ElasticArm(effects=EFFECTS).true_arm
    assert other.urdf_text != again.urdf_text


def test_a_true_urdf_written_to_a_file_loads_as_the_true_arm(tmp_path, true_arm):
    written = vc.write_true_urdf(vc.example_ur5_urdf(), EFFECTS, tmp_path / "true.urdf")
    assert written == true_arm.true_arm
    loaded = _shaper_core.Dynamics(tmp_path / "true.urdf")
    np.testing.assert_array_equal(loaded.get_mass_matrix(POSES[1]), true_arm.dynamics.get_mass_matrix(POSES[1]))


def test_hardening_comes_from_the_effects_as_from_the_argument():
    from_effects = vc.ElasticArm(effects=vc.ArmEffects(hardening_rad2=500.0))
    from_argument = vc.ElasticArm(hardening_rad2=500.0)
    np.testing.assert_array_equal(from_effects.hardening_rad2, np.full(6, 500.0))
    np.testing.assert_array_equal(from_effects.equilibrium(POSES[0]), from_argument.equilibrium(POSES[0]))


NO_TOOL_URDF = """<robot name="stick">
  <link name="base"/>
  <link name="stick">
    <inertial><mass value="1"/><inertia ixx="0.01" ixy="0" ixz="0" iyy="0.01" iyz="0" izz="0.001"/></inertial>
  </link>
  <joint name="hinge" type="revolute">
    <parent link="base"/><child link="stick"/><axis xyz="0 1 0"/>
    <limit lower="-3" upper="3" effort="10" velocity="1"/>
  </joint>
</robot>
"""


@pytest.mark.parametrize("fields, message", [
    (dict(link_mass_error=1.0), "link_mass_error must be at least 0 and below 1; got 1.0"),
    (dict(link_inertia_error=-0.1), "link_inertia_error must be at least 0 and below 1"),
    (dict(link_com_error_m=float("nan")), "link_com_error_m must be finite"),
    (dict(sensor_mass_kg=-0.2), "sensor_mass_kg must be non-negative"),
    (dict(sensor_offset_m=(0.1, 0.0)), r"sensor_offset_m must have shape \(3,\)"),
    (dict(seed=-1), "seed must be a non-negative integer"),
    (dict(seed=1.5), "seed must be a non-negative integer"),
    (dict(hardening_rad2=-1.0), "hardening_rad2 must be a finite, non-negative scalar or one value per joint"),
])
def test_effects_refuse_bad_fields(fields, message):
    with pytest.raises(ValueError, match=message):
        vc.ArmEffects(**fields)


def test_refuses_what_cannot_be_built(tmp_path):
    with pytest.raises(ValueError, match="hardening_rad2 is given twice: as an argument and in effects"):
        vc.ElasticArm(hardening_rad2=100.0, effects=vc.ArmEffects(hardening_rad2=200.0))
    with pytest.raises(TypeError, match="effects must be an ArmEffects; got dict"):
        vc.ElasticArm(effects={"sensor_mass_kg": 0.1})
    stick = tmp_path / "stick.urdf"
    stick.write_text(NO_TOOL_URDF)
    with pytest.raises(ValueError, match=f"sensor_mass_kg needs the TCP link 'tool0' to carry the sensor; {stick}"):
        vc.true_arm(stick, vc.ArmEffects(sensor_mass_kg=0.1))
    not_urdf = tmp_path / "plan.xml"
    not_urdf.write_text("<plan/>")
    with pytest.raises(ValueError, match="not a URDF"):
        vc.true_arm(not_urdf, vc.ArmEffects())
