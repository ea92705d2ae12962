"""The tangent run of an arm model's elastic arm (`ElasticJointArm.simulate_tangent`)
against central differences of `simulate`: in the joints' parameters and in
perturbations of the command; its body directions carried by the chain rule
to the arm model's own corrections, whose effect on the bodies pinocchio's
Python bindings give, against differences of the model rebuilt with each
correction moved. Then the run it keeps, threads, and its refusals."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.simulation.elastic_arm import UR5_DAMPING_NMS_RAD, UR5_STIFFNESS_NM_RAD
from vantrel_calibration.model.arm_model import ArmModel

T = 0.001
STEPS = 2
# Readings between the command's samples, off the flange.
ACCELEROMETER_S = 0.00125
OFFSET_M = np.array([0.05, 0.01, -0.02])
PAYLOAD_KG, PAYLOAD_COM_M = 1.5, np.array([0.0, 0.01, 0.03])
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.3])
MOVE = np.array([0.15, -0.1, 0.12, 0.2, -0.15, 0.25])
SAMPLES = 160


def command():
    u = np.clip((np.arange(SAMPLES) - 5) / 60.0, 0.0, 1.0)[:, None]
    return START + (10 * u**3 - 15 * u**4 + 6 * u**5) * MOVE


def model(**changes):
    # Springs that harden on some joints and are linear on others; bodies
    # off the URDF's; a sensor's undeclared mass.
    base = ArmModel(vc.example_ur5_urdf(), np.array(UR5_STIFFNESS_NM_RAD) * [1.02, 0.97, 1, 1.05, 0.98, 1],
                    np.array(UR5_DAMPING_NMS_RAD), hardening_rad2=[0, 60, 300, 0, 0, 0],
                    mass_scale=[1, 0.9, 1.12, 1, 0.95, 1.05],
                    inertia_scale=[[1.1, 1, 0.9], [1, 1, 1], [0.95, 1.1, 1], [1, 1, 1], [1, 1, 1.2], [1, 1, 1]],
                    com_offset_m=np.linspace(-0.004, 0.006, 18).reshape(6, 3), added_mass_kg=0.05,
                    added_mass_offset_m=[0.05, 0.0, 0.01])
    return base.with_parameters(**changes)


def elastic_arm(arm_model):
    values = {"urdf_path": arm_model.urdf_path, "stiffness_nm_rad": arm_model.stiffness_nm_rad,
              "damping_nms_rad": arm_model.damping_nms_rad, "hardening_rad2": arm_model.hardening_rad2,
              "mass_scale": arm_model.mass_scale, "com_offset_m": arm_model.com_offset_m,
              "inertia_scale": arm_model.inertia_scale, "added_mass_kg": arm_model.added_mass_kg,
              "added_mass_offset_m": arm_model.added_mass_offset_m}
    dynamics = _shaper_core.arm_model_dynamics(arm_model=values, payload_kg=PAYLOAD_KG, payload_com_m=PAYLOAD_COM_M)
    return _shaper_core.ElasticJointArm(dynamics, arm_model.stiffness_nm_rad, arm_model.damping_nms_rad,
                                        arm_model.hardening_rad2)


def outputs(run):
    """The outputs the sensitivities differentiate, each flattened row by row."""
    return {"accelerometer": run.accelerometer_m_s2.ravel(), "tool": run.tool_positions_m.ravel(),
            "angles": run.link_angles_rad.ravel()}


def sensitivities(tangent, column):
    return {"accelerometer": tangent.accelerometer_sensitivity[:, column],
            "tool": tangent.tool_position_sensitivity[:, column],
            "angles": tangent.link_angle_sensitivity[:, column]}


def simulate(arm, command_rad):
    return arm.simulate(command_rad, T, STEPS, ACCELEROMETER_S, OFFSET_M)


def assert_matches(analytic, differences, tolerance=1e-6):
    for name, difference in differences.items():
        scale = np.max(np.abs(difference))
        assert scale > 0.0, f"{name}: the direction does not move it"
        error = np.max(np.abs(analytic[name] - difference))
        assert error < tolerance * scale, f"{name}: largest {scale:.3g}, error {error:.3g}"


def signal(offset_at_start):
    t = np.arange(SAMPLES) / SAMPLES
    return 0.01 * np.cos(7.0 * t) if offset_at_start else 0.01 * np.sin(3.1 * t) ** 2


JOINT_PARAMETERS = [("stiffness", 1), ("stiffness", 5), ("hardening", 2), ("hardening", 0), ("damping", 3),
                    ("damping", 0)]
COMMANDS = [(2, signal(False)), (4, signal(True))]
FIELD = {"stiffness": "stiffness_nm_rad", "hardening": "hardening_rad2", "damping": "damping_nms_rad"}


@pytest.fixture(scope="module")
def tangent():
    return elastic_arm(model()).simulate_tangent(command(), T, STEPS, ACCELEROMETER_S, OFFSET_M,
                                                 joint_parameters=JOINT_PARAMETERS, body_inertias=range(6),
                                                 command_directions=COMMANDS)


@pytest.mark.parametrize("column", range(len(JOINT_PARAMETERS)), ids=[f"{p}{j}" for p, j in JOINT_PARAMETERS])
def test_joint_parameter_directions_match_differences_of_simulate(tangent, column):
    # Fault caught: a law's parameter derivative wrong or missing, at rest
    # or along the move, or the hardening's lost where a spring is linear.
    parameter, joint = JOINT_PARAMETERS[column]
    values = getattr(model(), FIELD[parameter]).copy()

    def run(step):
        moved = values.copy()
        moved[joint] += step
        return outputs(simulate(elastic_arm(model(**{FIELD[parameter]: moved})), command()))

    # The stretch reaches tens of mrad along the move, where each unit of
    # hardening stiffens the spring by a per cent: a small step keeps the
    # differences' own error below the tolerance.
    h = 1e-2 if parameter == "hardening" else 1e-5 * values[joint]
    if values[joint] == 0.0:
        # A spring cannot soften below linear: a second-order one-sided difference.
        base, one, two = run(0.0), run(h), run(2 * h)
        differences = {name: (4 * one[name] - 3 * base[name] - two[name]) / (2 * h) for name in base}
    else:
        plus, minus = run(h), run(-h)
        differences = {name: (plus[name] - minus[name]) / (2 * h) for name in plus}
    assert_matches(sensitivities(tangent, column), differences)


@pytest.mark.parametrize("index", range(len(COMMANDS)), ids=["from zero", "moving the start"])
def test_command_directions_match_differences_of_simulate(tangent, index):
    # Fault caught: the command's perturbation not held as the command is,
    # or its first sample not moving the equilibrium the run starts from.
    joint, bump = COMMANDS[index]
    arm = elastic_arm(model())
    h = 1e-4

    def run(step):
        moved = command()
        moved[:, joint] += step * bump
        return outputs(simulate(arm, moved))

    plus, minus = run(h), run(-h)
    column = len(JOINT_PARAMETERS) + 60 + index
    assert_matches(sensitivities(tangent, column), {name: (plus[name] - minus[name]) / (2 * h) for name in plus})


def body_parameters(arm_model):
    """pinocchio's dynamic parameters of every joint's body, [joints, 10],
    from the calibration's own model of the bodies (pinocchio's Python
    bindings)."""
    rigid = arm_model.rigid(PAYLOAD_KG, PAYLOAD_COM_M)
    return np.array([rigid.model.inertias[j + 1].toDynamicParameters() for j in range(arm_model.joint_count)])


CORRECTIONS = [("mass_scale", (2,)), ("mass_scale", (5,)), ("com_offset_m", (1, 0)), ("com_offset_m", (2, 2)),
               ("com_offset_m", (4, 1)), ("inertia_scale", (2, 0)), ("inertia_scale", (3, 2)), ("added_mass_kg", ()),
               ("added_mass_offset_m", (0,)), ("added_mass_offset_m", (2,))]


def moved(name, where, step):
    values = np.array(getattr(model(), name), dtype=float)
    if where:
        values[where] += step
    else:
        values = values + step
    return model(**{name: values})


@pytest.mark.parametrize("name, where", CORRECTIONS, ids=[f"{n}{list(w)}" for n, w in CORRECTIONS])
def test_body_directions_carry_the_models_corrections_by_the_chain_rule(tangent, name, where):
    # Fault caught: a body's column that is not the derivative in
    # pinocchio's own parameters of that body in its joint's frame (another
    # frame, order or body, the payload or the added mass left out, gravity
    # missing from the regressor at rest or along the move).
    # Steps that move the arm well above its rounding, where the
    # differences' own error is still small.
    h = 1e-6 if name == "com_offset_m" else 1e-5
    per_correction = ((body_parameters(moved(name, where, h)) - body_parameters(moved(name, where, -h))) / (2 * h))
    columns = slice(len(JOINT_PARAMETERS), len(JOINT_PARAMETERS) + 60)
    chained = {key: value[:, columns] @ per_correction.ravel()
               for key, value in {"accelerometer": tangent.accelerometer_sensitivity,
                                  "tool": tangent.tool_position_sensitivity,
                                  "angles": tangent.link_angle_sensitivity}.items()}
    plus = outputs(simulate(elastic_arm(moved(name, where, h)), command()))
    minus = outputs(simulate(elastic_arm(moved(name, where, -h)), command()))
    assert_matches(chained, {key: (plus[key] - minus[key]) / (2 * h) for key in plus})


def test_the_run_is_simulates_to_the_bit_and_its_arrays_are_read_only(tangent):
    # Fault caught: a tangent that disturbs the run it follows, arrays that
    # a caller could overwrite, or columns of another count.
    plain = simulate(elastic_arm(model()), command())
    for key in ("link_angles_rad", "link_velocities_rad_s", "joint_torques_nm", "tool_positions_m",
                "accelerometer_m_s2"):
        np.testing.assert_array_equal(getattr(tangent.run, key), getattr(plain, key))
    readings = len(plain.accelerometer_m_s2)
    directions = len(JOINT_PARAMETERS) + 60 + len(COMMANDS)
    shapes = {"accelerometer_sensitivity": (3 * readings, directions),
              "tool_position_sensitivity": (3 * SAMPLES, directions),
              "link_angle_sensitivity": (6 * SAMPLES, directions),
              "tool_angular_velocity_rad_s": (readings, 3), "tool_angular_acceleration_rad_s2": (readings, 3)}
    for key, shape in shapes.items():
        array = getattr(tangent, key)
        assert array.shape == shape and not array.flags.writeable, key


def test_threads_on_one_arm_agree_with_one_call():
    # Fault caught: calls that share scratch state through the arm.
    arm = elastic_arm(model())

    def call(_):
        return arm.simulate_tangent(command(), T, STEPS, ACCELEROMETER_S, OFFSET_M,
                                    joint_parameters=JOINT_PARAMETERS, body_inertias=[2, 5],
                                    command_directions=COMMANDS)

    expected = call(None)
    with ThreadPoolExecutor(4) as pool:
        for result in pool.map(call, range(8)):
            np.testing.assert_array_equal(result.accelerometer_sensitivity, expected.accelerometer_sensitivity)
            np.testing.assert_array_equal(result.link_angle_sensitivity, expected.link_angle_sensitivity)


BAD = {
    "unknown parameter": ({"joint_parameters": [("mass", 1)]},
                          r"joint_parameters\[0\] names no parameter of a joint's law: 'mass'"),
    "not a pair": ({"joint_parameters": [("stiffness", 1), "damping"]},
                   r"joint_parameters\[1\] must be a pair \(parameter, joint\)"),
    "joint out of range": ({"joint_parameters": [("damping", 6)]},
                           r"joint_parameters\[0\] names joint 6; the arm's joints are 0 to 5"),
    "joint not an index": ({"body_inertias": [1.5]}, r"body_inertias\[0\] must name a joint by its index"),
    "unknown body": ({"body_inertias": [0, -1]}, r"body_inertias\[1\] names joint -1"),
    "not a sequence": ({"body_inertias": 3}, r"body_inertias must be a sequence"),
    "signal too short": ({"command_directions": [(1, np.zeros(5))]},
                         rf"command_directions\[0\] signal_rad must have shape \({SAMPLES},\); got \(5,\)"),
    "signal not finite": ({"command_directions": [(1, np.full(SAMPLES, np.nan))]},
                          r"command_directions\[0\] signal_rad must be finite"),
    "signal of two dimensions": ({"command_directions": [(1, np.zeros((SAMPLES, 1)))]},
                                 r"command_directions\[0\] signal_rad must be one-dimensional"),
}


@pytest.mark.parametrize("arguments, message", BAD.values(), ids=BAD.keys())
def test_bad_directions_are_refused_naming_the_argument(arguments, message):
    # Fault caught: a direction read outside the arm or the command, or a
    # refusal that does not say which argument.
    arm = elastic_arm(model())
    with pytest.raises(ValueError, match=message) as raised:
        arm.simulate_tangent(command(), T, STEPS, **arguments)
    assert getattr(raised.value, "field", None) == next(iter(arguments))
