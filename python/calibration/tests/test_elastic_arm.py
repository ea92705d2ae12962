"""The simulated elastic-joint arm against independent references: SciPy's
adaptive integrator over pinocchio's own Python bindings, the accelerometer
against the twice-differentiated position of its mounting point, and the
linear modes against the free vibration they predict; with linear springs
and with springs that harden under load, whose equilibrium is checked
against SciPy's root finder and whose stiffness against finite differences.
The accelerometer's quantisation and range against their definitions."""

import numpy as np
import pinocchio as pin
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import root

import vantrel_calibration as vc

# Springs that stiffen under load: at POSE the arm's weight stretches the
# elbow's by 17 mrad, where its tangent stiffness is 1.45 times its K.
HARDENING_RAD2 = 500.0


@pytest.fixture(scope="module")
def arm():
    return vc.ElasticArm()


@pytest.fixture(scope="module")
def hardened_arm():
    return vc.ElasticArm(hardening_rad2=HARDENING_RAD2)


@pytest.fixture(params=["linear", "hardening"])
def any_arm(request, arm, hardened_arm):
    return arm if request.param == "linear" else hardened_arm


def spring_torque(arm, stretch_rad):
    """K (δ + c δ³), from the law rather than from the arm."""
    hardening = 0.0 if arm.hardening_rad2 is None else arm.hardening_rad2
    return arm.stiffness_nm_rad * (stretch_rad + hardening * stretch_rad**3)


@pytest.fixture(scope="module")
def model():
    model = pin.buildModelFromUrdf(vc.example_ur5_urdf())
    return model, model.createData()


POSE = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
MOVE = np.array([0.05, -0.04, 0.06, 0.03, -0.05, 0.08])


def quintic_command(samples=400, move_samples=150, period_s=0.001):
    u = np.clip(np.arange(samples) / move_samples, 0.0, 1.0)[:, None]
    return POSE + (10 * u**3 - 15 * u**4 + 6 * u**5) * MOVE, period_s


def test_matches_scipys_integrator_over_pinocchios_own_dynamics(any_arm, model):
    arm = any_arm
    pin_model, data = model
    command, period_s = quintic_command()
    run = arm.play(command, period_s)
    damping = arm.damping_nms_rad
    slopes = np.vstack([np.diff(command, axis=0) / period_s, np.zeros((1, 6))])

    def rate(t, state):
        q, v = state[:6], state[6:]
        i = min(int(t / period_s), len(command) - 2)
        motor = command[i] + (t - i * period_s) * slopes[i]
        torque = spring_torque(arm, motor - q) + damping * (slopes[i] - v)
        return np.concatenate([v, pin.aba(pin_model, data, q, v, torque)])

    start = np.concatenate([arm.equilibrium(command[0]), np.zeros(6)])
    times = np.arange(len(command)) * period_s
    reference = solve_ivp(rate, (0.0, times[-1]), start, t_eval=times, rtol=1e-10, atol=1e-12, max_step=period_s)
    assert reference.success
    np.testing.assert_allclose(run.link_angles_rad, reference.y[:6].T, atol=1e-8)
    np.testing.assert_allclose(run.link_velocities_rad_s, reference.y[6:].T, atol=1e-6)
    # The motion is there to be compared: it deviates from the command.
    assert np.abs(run.link_angles_rad - command).max() > 1e-3


def test_accelerometer_reads_the_mounting_points_acceleration_less_gravity(arm, model):
    pin_model, data = model
    command, period_s = quintic_command()
    offset = np.array([0.05, 0.02, -0.01])
    run = arm.play(command, period_s, vc.Accelerometer(sample_time_s=period_s, offset_m=tuple(offset)),
                   steps_per_sample=8)
    tool = pin_model.getFrameId("tool0")
    points, rotations = [], []
    for q in run.link_angles_rad:
        pin.framesForwardKinematics(pin_model, data, q)
        placement = data.oMf[tool]
        points.append(placement.translation + placement.rotation @ offset)
        rotations.append(placement.rotation.copy())
    points = np.array(points)
    acceleration = (points[2:] - 2 * points[1:-1] + points[:-2]) / period_s**2
    expected = np.array([r.T @ (a - pin_model.gravity.linear) for r, a in zip(rotations[1:-1], acceleration)])
    # Central differences are good to O(T² × the fourth derivative).
    np.testing.assert_allclose(run.accelerometer_m_s2[1:-1], expected, atol=2e-3 * np.abs(expected - expected[0]).max())
    assert np.abs(expected - expected[0]).max() > 0.5


def test_accelerometer_keeps_its_own_rate_and_noise(arm):
    command, period_s = quintic_command(samples=101)
    quiet = arm.play(command, period_s, vc.Accelerometer(sample_time_s=0.0025))
    noisy = arm.play(command, period_s, vc.Accelerometer(sample_time_s=0.0025, noise_m_s2=0.05, seed=3))
    assert quiet.accelerometer_m_s2.shape == (41, 3)  # 0, 2.5, ..., 100 ms
    np.testing.assert_allclose(quiet.accelerometer_time_s, np.arange(41) * 0.0025)
    assert np.std(noisy.accelerometer_m_s2 - quiet.accelerometer_m_s2) == pytest.approx(0.05, rel=0.2)


def test_free_vibration_rings_at_the_linear_modes(any_arm):
    # A small step, then rest: each joint's free motion is a sum of the
    # linearised modes, which a least-squares fit of them must explain.
    arm = any_arm
    period_s = 0.001
    command = np.repeat(POSE[None], 3000, axis=0)
    command[1:, 2] += 1e-4
    run = arm.play(command, period_s)
    modes = arm.linear_modes(command[-1])
    t = np.arange(1, 3000) * period_s
    poles = -modes.damping_ratios * modes.frequencies_rad_s + 1j * modes.frequencies_rad_s * np.sqrt(
        1 - modes.damping_ratios**2)
    basis = np.hstack([np.exp(np.outer(t, poles)).real, np.exp(np.outer(t, poles)).imag, np.ones((len(t), 1))])
    motion = run.link_angles_rad[1:]
    solution, *_ = np.linalg.lstsq(basis, motion, rcond=None)
    unexplained = motion - basis @ solution
    assert np.abs(unexplained).max() < 1e-3 * np.ptp(motion, axis=0).max()


def test_joint_torques_are_what_the_springs_and_dampers_transmit(any_arm):
    arm = any_arm
    command, period_s = quintic_command(samples=50)
    run = arm.play(command, period_s)
    slopes = np.vstack([np.diff(command, axis=0) / period_s, np.zeros((1, 6))])
    expected = spring_torque(arm, command - run.link_angles_rad) + arm.damping_nms_rad * (
        slopes - run.link_velocities_rad_s)
    np.testing.assert_allclose(run.joint_torques_nm, expected, rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("pose", [POSE, np.array([0.4, -1.2, 1.4, -2.2, -1.2, 0.7])], ids=["start", "reach"])
@pytest.mark.parametrize("hardening", [HARDENING_RAD2, (300.0, 600.0, 900.0, 200.0, 400.0, 1000.0)],
                         ids=["shared", "per_joint"])
def test_equilibrium_of_hardening_springs_is_the_root_of_springs_against_gravity(model, pose, hardening):
    pin_model, data = model
    arm = vc.ElasticArm(hardening_rad2=hardening)

    def unbalanced(q):
        return spring_torque(arm, pose - q) - pin.computeGeneralizedGravity(pin_model, data, q)

    reference = root(unbalanced, pose, method="hybr", tol=1e-12)
    assert np.abs(unbalanced(reference.x)).max() < 1e-9
    rest = arm.equilibrium(pose)
    np.testing.assert_allclose(rest, reference.x, atol=1e-11)
    # Stiffer under load than the linear springs, it sags visibly less.
    linear_sag = np.abs(pose - vc.ElasticArm().equilibrium(pose)).max()
    assert np.abs(pose - rest).max() < 0.9 * linear_sag


@pytest.mark.parametrize("hardening", [None, HARDENING_RAD2], ids=["linear", "hardening"])
def test_linearised_stiffness_is_the_derivative_of_springs_against_gravity(model, hardening):
    pin_model, data = model
    arm = vc.ElasticArm(hardening_rad2=hardening)
    rest = arm.equilibrium(POSE)
    mass, stiffness = arm.native.linearised_mass_and_stiffness(POSE)

    def restoring(q):
        return pin.computeGeneralizedGravity(pin_model, data, q) - spring_torque(arm, POSE - q)

    step = 1e-6
    columns = [(restoring(rest + step * e) - restoring(rest - step * e)) / (2 * step) for e in np.eye(6)]
    np.testing.assert_allclose(stiffness, np.array(columns).T, atol=1e-6 * np.abs(stiffness).max())
    np.testing.assert_allclose(mass, pin.crba(pin_model, data, rest), atol=1e-12)


def test_hardening_springs_raise_the_modes_as_the_load_stretches_them(arm, hardened_arm):
    linear = arm.linear_modes(POSE).frequencies_rad_s
    hardened = hardened_arm.linear_modes(POSE).frequencies_rad_s
    # Every spring at least as stiff: no mode lower, the elbow's higher.
    assert np.all(hardened > linear * (1 - 1e-9))
    assert (hardened / linear).max() > 1.05
    assert hardened_arm.hardening_rad2 == pytest.approx(np.full(6, HARDENING_RAD2))
    assert arm.hardening_rad2 is None


def test_a_payload_lowers_the_modes(arm):
    loaded = vc.ElasticArm(payload_kg=2.0)
    assert np.all(loaded.linear_modes(POSE).frequencies_rad_s[:3] < arm.linear_modes(POSE).frequencies_rad_s[:3])


@pytest.mark.parametrize("arguments, message", [
    (dict(urdf_path="robot.urdf"), "stiffness_nm_rad is required for a robot other than the default UR5"),
    (dict(stiffness_nm_rad=[700.0] * 5), "stiffness_nm_rad must have shape (6,)"),
    (dict(stiffness_nm_rad=[700.0] * 5 + [0.0]), "stiffness_nm_rad must be finite and positive"),
    (dict(damping_nms_rad=[1.0] * 5 + [-1.0]), "damping_nms_rad must be finite and non-negative"),
])
def test_refuses_bad_joints(arguments, message, tmp_path):
    if arguments.get("urdf_path"):
        # Another robot than the UR5: its file with one mass changed (the
        # UR5's own file, named by its path, is the default robot).
        other = tmp_path / "robot.urdf"
        other.write_text(open(vc.example_ur5_urdf()).read().replace('mass value="8.393"', 'mass value="9.0"'))
        arguments["urdf_path"] = str(other)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        vc.ElasticArm(**arguments)


@pytest.mark.parametrize("command, period_s, message", [
    (np.zeros((5, 5)), 0.001, r"command_rad must have shape \(N, 6\); got \(5, 5\)"),
    (np.full((5, 6), np.nan), 0.001, "command_rad must be finite"),
    (np.zeros((5, 6)), 0.0, "sample_time_s must be finite and positive"),
])
def test_refuses_bad_commands(arm, command, period_s, message):
    with pytest.raises(ValueError, match=message):
        arm.play(command, period_s, steps_per_sample=2)


def test_quantised_readings_are_multiples_of_the_step_spread_by_noise_and_rounding(arm):
    # A MEMS part's step, 3.9 mg, under noise of about half a step: the
    # rounding then adds an error uniform over a step, of variance step²/12,
    # independent of the noise (the Gaussian's characteristic function at
    # 2π/step is 5e-3: the classical condition for the step's error to be
    # uniform and uncorrelated).
    step, noise = 0.0383, 0.02
    command, period_s = quintic_command(samples=4001)
    quiet = arm.play(command, period_s, vc.Accelerometer(sample_time_s=0.00125)).accelerometer_m_s2
    rounded = arm.play(command, period_s, vc.Accelerometer(sample_time_s=0.00125, quantization_m_s2=step))
    noisy = arm.play(command, period_s, vc.Accelerometer(sample_time_s=0.00125, noise_m_s2=noise, seed=5,
                                                         quantization_m_s2=step)).accelerometer_m_s2
    for readings in (rounded.accelerometer_m_s2, noisy):
        np.testing.assert_allclose(readings / step, np.round(readings / step), rtol=0, atol=1e-9)
    assert np.abs(rounded.accelerometer_m_s2 - quiet).max() <= step / 2 * (1 + 1e-12)
    error = noisy - quiet
    assert error.size == 3 * 3201
    assert np.std(error) == pytest.approx(np.hypot(noise, step / np.sqrt(12)), rel=0.03)
    assert np.std(error) > 1.1 * noise  # the rounding's share shows
    assert abs(np.mean(error)) < 4 * np.std(error) / np.sqrt(error.size)


def test_full_scale_clips_at_the_largest_code(arm):
    step, full_scale = 0.0383, 5.0
    command, period_s = quintic_command(samples=200)
    quiet = arm.play(command, period_s, vc.Accelerometer()).accelerometer_m_s2
    read = arm.play(command, period_s, vc.Accelerometer(quantization_m_s2=step, full_scale_m_s2=full_scale))
    largest = step * np.floor(full_scale / step)  # the largest code within the range
    beyond = np.abs(quiet) > full_scale
    within = np.abs(quiet) < largest - step / 2
    assert beyond.any() and within.any()  # gravity's 9.81 m/s² is out of range, the rest within
    np.testing.assert_array_equal(read.accelerometer_m_s2[beyond], np.sign(quiet[beyond]) * largest)
    np.testing.assert_allclose(read.accelerometer_m_s2[within], step * np.round(quiet[within] / step), atol=1e-12)
    assert np.abs(read.accelerometer_m_s2).max() == largest
    unquantised = arm.play(command, period_s, vc.Accelerometer(full_scale_m_s2=full_scale)).accelerometer_m_s2
    np.testing.assert_array_equal(unquantised, np.clip(quiet, -full_scale, full_scale))


@pytest.mark.parametrize("arguments, message", [
    (dict(quantization_m_s2=-0.01), "quantization_m_s2 must be finite and non-negative"),
    (dict(quantization_m_s2=float("nan")), "quantization_m_s2 must be finite and non-negative"),
    (dict(full_scale_m_s2=0.0), "full_scale_m_s2 must be finite and positive"),
    (dict(full_scale_m_s2=float("inf")), "full_scale_m_s2 must be finite and positive"),
])
def test_accelerometer_refuses_a_bad_step_or_range(arguments, message):
    with pytest.raises(ValueError, match=message):
        vc.Accelerometer(**arguments)


@pytest.mark.parametrize("hardening, message", [
    ([500.0] * 5, r"hardening_rad2 must have shape \(6,\); got \(5,\)"),
    (-1.0, "hardening_rad2 must be finite and non-negative"),
    ([500.0] * 5 + [float("nan")], "hardening_rad2 must be finite and non-negative"),
])
def test_refuses_bad_hardening(hardening, message):
    with pytest.raises(ValueError, match=message):
        vc.ElasticArm(hardening_rad2=hardening)


RESIDUAL_COMMAND = np.repeat(np.array([[0.3, -1.2, 1.3, -2.0, -1.3, 0.8]]), 20, axis=0)


# What the residual and the distances it takes the largest of refuse; a
# rest index only the residual takes.
PLAYED_REFUSALS = [
    (dict(sample_time_s=0.0), "sample_time_s"),  # ZeroDivisionError before
    (dict(sample_time_s=np.inf), "sample_time_s"),
    (dict(hold_s=np.inf), "hold_s"),  # OverflowError before
    (dict(hold_s=1e308), "hold_s"),
    (dict(hold_s=-1.0), "hold_s"),
    (dict(command_rad=RESIDUAL_COMMAND[:, :5]), "command_rad"),
    (dict(command_rad=RESIDUAL_COMMAND * np.nan), "command_rad"),
    (dict(command_rad="still"), "command_rad"),
]
REST_INDEX_REFUSALS = [
    (dict(rest_index=20), "rest_index"),  # an empty maximum before
    (dict(rest_index=1.5), "rest_index"),
]


@pytest.mark.parametrize("method, change, argument",
                         [("residual_mm", *case) for case in PLAYED_REFUSALS + REST_INDEX_REFUSALS]
                         + [("distances_from_rest_mm", *case) for case in PLAYED_REFUSALS])
def test_the_residual_refuses_what_it_cannot_play_naming_the_argument(arm, method, change, argument):
    """A bad argument that reaches the simulator (a ZeroDivisionError, an
    OverflowError, an empty maximum, an hour-long run) instead of a
    ValueError naming it fails here."""
    request = {**dict(command_rad=RESIDUAL_COMMAND, sample_time_s=0.001, hold_s=0.1), **change}
    if method == "residual_mm":
        request.setdefault("rest_index", 0)
    with pytest.raises(ValueError, match=argument):
        getattr(arm, method)(**request)


def test_the_distances_from_rest_are_those_the_residual_takes_the_largest_of(arm):
    """A plot of the distances that drifts from the residual (another rest
    point, a hold of another length, samples shifted) fails here."""
    goal = RESIDUAL_COMMAND[0] + 0.05
    command = np.vstack([RESIDUAL_COMMAND[0] + np.linspace(0.0, 1.0, 40)[:, None] * (goal - RESIDUAL_COMMAND[0]),
                         np.repeat(goal[None], 10, axis=0)])
    distances = arm.distances_from_rest_mm(command, 0.001, hold_s=0.3)
    assert distances.shape == (len(command) + 300,)
    for rest_index in (39, 45):
        assert distances[rest_index:].max() == arm.residual_mm(command, 0.001, rest_index, hold_s=0.3)
    # The arm rings after the fast move: the distances are not a constant.
    assert distances[39:].max() > 10 * distances[39:].min() > 0.0
