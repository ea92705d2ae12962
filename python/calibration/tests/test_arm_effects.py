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
from turntable import TURNTABLE_INERTIA_KGM2, TURNTABLE_URDF, servo_gains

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


# The joints' effects: a motor behind a position servo, friction on the
# links, springs soft about zero. Each on a single link turning about the
# vertical (`turntable`).


@pytest.fixture(scope="module")
def turntable(tmp_path_factory):
    path = tmp_path_factory.mktemp("turntable") / "turntable.urdf"
    path.write_text(TURNTABLE_URDF)
    return _shaper_core.Dynamics(str(path))


def ramp_command(move_rad, ramp_samples, hold_samples, rest_samples=5):
    """Rest, a ramp of `move_rad` at constant rate, then a hold."""
    u = np.clip((np.arange(rest_samples + ramp_samples + hold_samples) - rest_samples) / ramp_samples, 0.0, 1.0)
    return (move_rad * u)[:, None]


def exact_linear_run(system, command, period_s):
    """The linear system x' = A x + B [c; c'] stepped exactly over each
    interval of the command, held linearly as the arm holds it: augmented by
    (c, c'), one matrix exponential per interval."""
    from scipy.linalg import expm

    n = len(system[0])
    augmented = np.zeros((n + 2, n + 2))
    augmented[:n, :n], augmented[:n, n:] = system
    augmented[n, n + 1] = 1.0
    transition = expm(augmented * period_s)
    state = np.zeros(n + 2)
    states = []
    for i in range(len(command)):
        states.append(state[:n].copy())
        if i + 1 == len(command):
            break
        state[n] = command[i, 0]
        state[n + 1] = (command[i + 1, 0] - command[i, 0]) / period_s
        state = transition @ state
    return np.array(states)


@pytest.mark.parametrize("stiffness_nm_rad, damping, rho", [(1e-9, 0.0, 0.0), (1e-9, 0.0, 0.2), (300.0, 0.5, 0.0),
                                                             (300.0, 5.0, 0.2)],
                         ids=["PD alone", "PID alone", "PD loaded by its spring", "PID loaded by its spring"])
def test_the_servo_places_the_poles_it_promises(turntable, stiffness_nm_rad, damping, rho):
    """Catches gains that miss the promised bandwidth and damping, a feed-
    forward that is not the command's rate, and a load torque on the motor
    of the wrong sign or size: the run against the linear system written by
    hand, whose loop gains come from the promised poles alone (J_m times the
    polynomial of -zeta w +- i w sqrt(1 - zeta^2) and -rho w)."""
    bandwidth_hz, zeta, rotor_kgm2 = 30.0, 0.7, 0.05
    omega = 2 * np.pi * bandwidth_hz
    # The PD loop's integral pole at zero: its integral is no state.
    promised = [complex(-zeta * omega, omega * np.sqrt(1 - zeta**2)),
                complex(-zeta * omega, -omega * np.sqrt(1 - zeta**2)), -rho * omega]
    kp, kd, ki = servo_gains(bandwidth_hz, zeta, rotor_kgm2, rho)
    arm = _shaper_core.ElasticJointArm(turntable, [stiffness_nm_rad], [damping], servo_bandwidth_hz=[bandwidth_hz],
                                       servo_damping_ratio=[zeta], rotor_inertia_kgm2=[rotor_kgm2],
                                       servo_integral_ratio=[rho])
    k, d, i, j = stiffness_nm_rad, damping, TURNTABLE_INERTIA_KGM2, rotor_kgm2
    # x = (q, q', theta, theta', u); inputs (c, c').
    a = np.array([[0, 1, 0, 0, 0],
                  [-k / i, -d / i, k / i, d / i, 0],
                  [0, 0, 0, 1, 0],
                  [k / j, d / j, -(kp + k) / j, -(kd + d) / j, 1 / j],
                  [0, 0, -ki, 0, 0]])
    b = np.array([[0, 0], [0, 0], [0, 0], [kp / j, kd / j], [ki, 0]])
    if stiffness_nm_rad < 1.0:
        loop = np.linalg.eigvals(a[2:, 2:])
        np.testing.assert_allclose(np.sort_complex(loop), np.sort_complex(promised), rtol=1e-6, atol=1e-9)
    period_s = 0.001
    command = ramp_command(0.2, 40, 400)
    run = arm.simulate(command, period_s, 4)
    expected = exact_linear_run((a, b), command, period_s)
    np.testing.assert_allclose(run.motor_angles_rad[:, 0], expected[:, 2], rtol=0, atol=2e-9)
    np.testing.assert_allclose(run.link_angles_rad[:, 0], expected[:, 0], rtol=0, atol=2e-9)
    lag = np.abs(run.motor_angles_rad[:, 0] - command[:, 0]).max()
    assert lag > 1e-4  # the motor does not simply follow the command


def test_coulomb_friction_stops_the_link_as_the_textbook_says(turntable):
    """Catches friction of the wrong size or sign, friction on the motor
    instead of the link, and a smooth sign that acts away from zero speed:
    a link dragged by its damper at a steady rate, then let go, slows as
    I v' = -D v - F_c, v(t) = (v0 + F_c/D) exp(-D t / I) - F_c/D, and stops
    at t = (I/D) ln(1 + D v0 / F_c), where it stays."""
    coulomb, damping, period_s = 0.5, 2.0, 0.001
    arm = _shaper_core.ElasticJointArm(turntable, [1e-9], [damping], coulomb_nm=[coulomb])
    command = ramp_command(2.0, 2000, 1000)  # 1 rad/s for 2 s: 23 time constants I/D
    run = arm.simulate(command, period_s, 4)
    v = run.link_velocities_rad_s[:, 0]
    stop = 5 + 2000  # the command's last moving sample
    v0 = v[stop]
    # Dragged at steady state, the damper carries the friction.
    assert v0 == pytest.approx(1.0 - coulomb / damping, rel=1e-6)
    t = (np.arange(len(v)) - stop) * period_s
    inertia = TURNTABLE_INERTIA_KGM2
    expected = (v0 + coulomb / damping) * np.exp(-damping * t / inertia) - coulomb / damping
    sliding = (t >= 0) & (expected > 0.05)  # fifty times the smooth sign's scale
    np.testing.assert_allclose(v[sliding], expected[sliding], rtol=1e-6, atol=1e-8)
    stopped_s = inertia / damping * np.log(1.0 + damping * v0 / coulomb)
    after = t > stopped_s + 0.05
    assert np.abs(v[after]).max() < 1e-4
    assert np.ptp(run.link_angles_rad[after, 0]) < 1e-5


def test_the_soft_springs_torque_is_its_energys_slope(turntable):
    """Catches a soft zone whose torque is not the stated law (checked with
    SciPy's erf) or whose integration leaks energy: undamped, the link swings
    through the soft zone with K [d - (1 - r) w (sqrt(pi)/2) erf(d/w)] and
    keeps I v^2 / 2 + E(d), E the law's integral written in closed form."""
    from scipy.special import erf

    k, ratio, width = 300.0, 0.25, 0.002
    arm = _shaper_core.ElasticJointArm(turntable, [k], [0.0], soft_zone_ratio=[ratio], soft_zone_width_rad=[width])
    command = np.vstack([[[0.0]], np.full((1500, 1), 0.01)])
    run = arm.simulate(command, 0.001, 8)
    stretch = command[:, 0] - run.link_angles_rad[:, 0]
    soft = (1.0 - ratio) * width * np.sqrt(np.pi) / 2.0
    np.testing.assert_allclose(run.joint_torques_nm[1:, 0], k * (stretch - soft * erf(stretch / width))[1:],
                               rtol=0, atol=1e-10)
    energy = 0.5 * TURNTABLE_INERTIA_KGM2 * run.link_velocities_rad_s[:, 0] ** 2 + k * (
        0.5 * stretch**2 - soft * (stretch * erf(stretch / width)
                                   + width * (np.exp(-(stretch / width) ** 2) - 1.0) / np.sqrt(np.pi)))
    assert np.abs(energy[1:] - energy[1]).max() < 1e-9 * energy[1]
    assert np.abs(stretch[1:]).min() < width / 4  # it swings through the soft zone


def test_friction_moves_the_residual_to_where_the_arm_comes_to_rest():
    """Catches a residual still measured about the frictionless equilibrium,
    which friction keeps the arm off: with friction the tool's distance is
    taken from its own final position after the hold."""
    command = np.vstack([np.repeat(POSES[0][None], 5, axis=0),
                         POSES[0] + np.linspace(0.0, 1.0, 200)[:, None] * np.array([0.1, -0.1, 0.1, 0.1, 0.1, 0.1])])
    arm = vc.ElasticArm(effects=vc.ArmEffects(coulomb_fraction=0.03))
    residual = arm.residual_mm(command, 0.001, 204, hold_s=3.0)
    held = np.vstack([command, np.repeat(command[-1:], 3000, axis=0)])
    run = arm.play(held, 0.001)
    rest = run.tool_positions_m[-1]
    off_equilibrium_mm = 1e3 * np.linalg.norm(rest - arm.tool_position_m(arm.equilibrium(command[-1])))
    assert off_equilibrium_mm > 1e-3
    assert residual == pytest.approx(1e3 * np.linalg.norm(run.tool_positions_m[204:] - rest, axis=1).max())


def test_coulomb_fraction_is_of_each_joints_gravity_torque_on_the_true_arm():
    """Catches a fraction taken of the wrong torques (the URDF's rather than
    the true arm's, or at another pose): pinocchio's gravity torques over
    the true arm's URDF, at the pose given."""
    effects = vc.ArmEffects(coulomb_fraction=0.02, coulomb_pose_rad=POSES[1], link_mass_error=0.1)
    arm = vc.ElasticArm(effects=effects)
    arguments = vc.simulation.arm_effects.joint_effect_arguments(effects, arm.dynamics)
    model = pin.buildModelFromXML(arm.true_urdf_text)
    expected = 0.02 * np.abs(pin.computeGeneralizedGravity(model, model.createData(), POSES[1]))
    np.testing.assert_allclose(arguments["coulomb_nm"], expected, rtol=1e-9, atol=1e-12)


def test_motor_angles_are_the_command_without_a_servo_and_lag_it_with_one():
    """Catches motor angles that are not the motor's: without a servo the
    command itself, with one a motor that rests where its PD loop's error
    carries its spring, K_p (command - motor) = torque, K_p = J_m (2 pi
    bandwidth)^2, and lags a move beyond that."""
    command = np.vstack([np.repeat(POSES[0][None], 5, axis=0),
                         POSES[0] + np.linspace(0.0, 1.0, 200)[:, None] * 0.1,
                         np.repeat((POSES[0] + 0.1)[None], 1500, axis=0)])
    plain = vc.ElasticArm().play(command, 0.001)
    np.testing.assert_array_equal(plain.motor_angles_rad, command)
    arm = vc.ElasticArm(effects=vc.ArmEffects(servo_bandwidth_hz=30.0))
    servo = arm.play(command, 0.001)
    lag = servo.motor_angles_rad - command
    assert np.abs(lag[:205] - lag[0]).max() > 1e-4
    stiffness = arm.native.rotor_inertia_kgm2 * (2 * np.pi * 30.0) ** 2
    np.testing.assert_allclose(-stiffness * lag[0], servo.joint_torques_nm[0], rtol=1e-9, atol=1e-9)
    assert np.abs(lag[0]).max() > 1e-4


def test_every_joint_effect_off_is_the_arm_without_effects():
    """Catches an effect that acts when it is not asked for: ArmEffects()
    plays the very run the arm without effects plays."""
    command = np.vstack([POSES[0] + np.linspace(0.0, 1.0, 100)[:, None] * 0.05])
    plain = vc.ElasticArm().play(command, 0.001)
    effects = vc.ElasticArm(effects=vc.ArmEffects()).play(command, 0.001)
    np.testing.assert_array_equal(plain.link_angles_rad, effects.link_angles_rad)
    np.testing.assert_array_equal(plain.joint_torques_nm, effects.joint_torques_nm)


@pytest.mark.parametrize("fields, message", [
    (dict(servo_bandwidth_hz=0.0), r"servo_bandwidth_hz must be a finite, positive scalar or one value per joint"),
    (dict(servo_bandwidth_hz=30.0, servo_damping_ratio=-0.7), r"servo_damping_ratio must be a finite, positive"),
    (dict(servo_damping_ratio=0.7), "servo_damping_ratio needs servo_bandwidth_hz"),
    (dict(rotor_inertia_kgm2=0.1), "rotor_inertia_kgm2 needs servo_bandwidth_hz"),
    (dict(coulomb_fraction=1.0), "coulomb_fraction must be at least 0 and below 1"),
    (dict(coulomb_fraction=0.02, coulomb_nm=[1.0] * 6), "coulomb_fraction and coulomb_nm are given both"),
    (dict(coulomb_pose_rad=[0.0] * 6), "coulomb_pose_rad needs coulomb_fraction"),
    (dict(coulomb_nm=[-1.0] * 6), "coulomb_nm must be a finite, non-negative scalar or one value per joint"),
    (dict(viscous_nms_rad=float("nan")), "viscous_nms_rad must be a finite, non-negative"),
    (dict(soft_zone_ratio=1.5, soft_zone_width_rad=0.002), r"soft_zone_ratio must be a finite scalar in \(0, 1\]"),
    (dict(soft_zone_ratio=0.5), "soft_zone_ratio needs soft_zone_width_rad"),
    (dict(soft_zone_width_rad=0.002), "soft_zone_width_rad needs soft_zone_ratio"),
])
def test_joint_effects_refuse_bad_fields(fields, message):
    """Catches a joint effect taken unchecked, or without the field that
    switches it on."""
    with pytest.raises(ValueError, match=message):
        vc.ArmEffects(**fields)


@pytest.mark.parametrize("arguments, message", [
    (dict(servo_bandwidth_hz=[-30.0]), "servo_bandwidth_hz must be finite and positive"),
    (dict(servo_bandwidth_hz=[30.0, 30.0]), r"servo_bandwidth_hz must have shape \(1,\); got \(2,\)"),
    (dict(servo_bandwidth_hz=[30.0], servo_integral_ratio=[1.5]),
     r"servo_integral_ratio must be finite and in \[0, 1\]"),
    (dict(servo_damping_ratio=[0.7]), "servo_damping_ratio needs servo_bandwidth_hz"),
    (dict(coulomb_nm=[float("inf")]), "coulomb_nm must be finite and non-negative"),
    (dict(coulomb_nm=[1.0], coulomb_velocity_rad_s=0.0), "coulomb_velocity_rad_s must be finite and positive"),
    (dict(coulomb_velocity_rad_s=0.01), "coulomb_velocity_rad_s needs coulomb_nm or viscous_nms_rad"),
    (dict(soft_zone_ratio=[0.5]), "soft_zone_ratio needs soft_zone_width_rad"),
    (dict(soft_zone_ratio=[0.5], soft_zone_width_rad=[0.0]), "soft_zone_width_rad must be finite and positive"),
])
def test_the_native_arm_refuses_bad_effects_naming_the_argument(turntable, arguments, message):
    """Catches the binding's effects taken unchecked or refused under another
    name."""
    with pytest.raises(ValueError, match=message):
        _shaper_core.ElasticJointArm(turntable, [300.0], [0.5], **arguments)


EFFECT_PARAMETERS = {"coulomb": ("coulomb_nm", 1e-5), "viscous": ("viscous_nms_rad", 1e-5),
                     "soft_ratio": ("soft_zone_ratio", 1e-5), "soft_width": ("soft_zone_width_rad", 1e-8),
                     "servo_bandwidth": ("servo_bandwidth_hz", 1e-4)}


@pytest.mark.parametrize("parameter", list(EFFECT_PARAMETERS))
def test_the_tangent_run_differentiates_the_effects_parameters(turntable, parameter):
    """Catches a wrong or missing derivative by an effect's own parameter
    (friction's on the motor, the soft zone's width through erf): the
    tangent run against central differences of simulate, on a servo-driven
    link that rubs and has a soft zone, swung through it and back."""
    effects = dict(servo_bandwidth_hz=[30.0], rotor_inertia_kgm2=[0.05], coulomb_nm=[0.4], viscous_nms_rad=[0.2],
                   soft_zone_ratio=[0.4], soft_zone_width_rad=[0.002], coulomb_velocity_rad_s=0.01)
    command = np.sin(np.linspace(0.0, 3 * np.pi, 400))[:, None] * 0.05

    def run(**changes):
        arguments = {**effects, **changes}
        return _shaper_core.ElasticJointArm(turntable, [300.0], [0.5], **arguments)

    tangent = run().simulate_tangent(command, 0.001, 4, joint_parameters=[(parameter, 0)])
    field, step = EFFECT_PARAMETERS[parameter]
    plus = run(**{field: [effects[field][0] + step]}).simulate(command, 0.001, 4)
    minus = run(**{field: [effects[field][0] - step]}).simulate(command, 0.001, 4)
    difference = (plus.link_angles_rad - minus.link_angles_rad).ravel() / (2 * step)
    analytic = tangent.link_angle_sensitivity[:, 0]
    assert np.abs(difference).max() > 0.0
    assert np.abs(analytic - difference).max() < 1e-5 * np.abs(difference).max()


def test_the_tangent_run_refuses_an_effect_the_arm_lacks(turntable):
    """Catches a direction taken by an effect the arm does not have."""
    arm = _shaper_core.ElasticJointArm(turntable, [300.0], [0.5])
    with pytest.raises(ValueError, match=r"joint_parameters\[0\] names a parameter of link friction; the arm has none"):
        arm.simulate_tangent(np.zeros((3, 1)), 0.001, joint_parameters=[("coulomb", 0)])
