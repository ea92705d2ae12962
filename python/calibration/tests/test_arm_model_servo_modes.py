"""The native model's modes of an arm whose motors follow their commands
through servos (`_shaper_core.arm_model_modes`, the modes the shaping
session's "arm_model" source and the model check use): on one joint, the
roots of the link and rotor's characteristic polynomial written by hand;
on the UR5, the calibration model's own (`ArmModel.modes`, NumPy over
pinocchio's Python bindings)."""

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, write_arm_model
from vantrel_calibration.simulation import elastic_arm
from turntable import TURNTABLE_INERTIA_KGM2, TURNTABLE_TOOL_M, TURNTABLE_URDF, servo_gains

UR5_K = np.array(elastic_arm.UR5_STIFFNESS_NM_RAD)
UR5_D = np.array(elastic_arm.UR5_DAMPING_NMS_RAD)
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])


def written(tmp_path, model):
    """The model as an arm-model file, the form the native modes read."""
    return write_arm_model(tmp_path / "arm_model.json", arm_model_document(
        model, [0.0, 3.0], [1.5], np.atleast_2d(np.zeros(model.joint_count)),
        {"name": "test", "free": [], "held_out_errors": {}, "chosen_by": "test"}, {},
        {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []}))


def servos(bandwidth_hz, damping_ratio, rotor_kgm2, integral_ratio):
    return vc.JointEffects(servo_bandwidth_hz=np.atleast_1d(bandwidth_hz),
                           servo_damping_ratio=np.atleast_1d(damping_ratio),
                           rotor_inertia_kgm2=np.atleast_1d(rotor_kgm2),
                           servo_integral_ratio=np.atleast_1d(integral_ratio))


def textbook_link_mode(inertia, stiffness, damping, bandwidth_hz, zeta, rotor, rho):
    """The link's mode of one joint, its motor behind a servo, from the
    determinant of the link's and the rotor's equations written by hand:
    (I s^2 + D s + K)(J s^2 + (D + K_d) s + K + K_p + K_i / s) = (D s + K)^2,
    times s. Of its roots, the one whose motion puts most of its kinetic
    energy in the link, I |q|^2 against J |theta|^2 with
    theta / q = (I s^2 + D s + K) / (D s + K)."""
    kp, kd, ki = servo_gains(bandwidth_hz, zeta, rotor, rho)
    link = np.array([inertia, damping, stiffness])
    coupling = np.array([damping, stiffness])
    rotor_side = np.array([rotor, damping + kd, stiffness + kp])
    transmitted = np.polymul(coupling, coupling)
    if rho > 0.0:
        # The integral's state: the rotor's side and the coupling times s.
        rotor_side, transmitted = np.polyadd(np.polymul(rotor_side, [1.0, 0.0]), [ki]), np.polymul(transmitted,
                                                                                                  [1.0, 0.0])
    roots = np.roots(np.polysub(np.polymul(link, rotor_side), transmitted))
    assert len(roots) == (5 if rho > 0.0 else 4)
    roots = roots[roots.imag >= 0.0]
    motor_over_link = np.polyval(link, roots) / np.polyval(coupling, roots)
    share = inertia / (inertia + rotor * np.abs(motor_over_link) ** 2)
    return roots[np.argmax(share)], roots


@pytest.mark.parametrize("payload_kg, bandwidth_hz, zeta, rotor, rho", [
    (0.0, 100.0, 0.7, 0.01, 0.0),
    (1.0, 5.0, 0.7, 0.5, 0.0),
    (0.0, 30.0, 0.7, 0.05, 0.2),
    (2.0, 60.0, 1.2, 0.02, 0.5),
], ids=["pd_loop_above_the_link", "pd_loop_below_the_link", "pid", "pid_overdamped_loop_with_payload"])
def test_one_joints_mode_is_the_root_of_its_characteristic_polynomial(tmp_path, payload_kg, bandwidth_hz, zeta,
                                                                     rotor, rho):
    """The fault: the model's modes ignored the servo (the check predicted
    the rigid-motor frequency, sqrt(K / I)), built the rotor's row with a
    wrong sign or gain, or took the lowest root for the link's where the
    loop is softer than the joint (there the link swings against its rotor
    in the upper pair, and the lower is the rotor carrying the link on its
    loop)."""
    stiffness, damping = 2000.0, 0.8
    path = tmp_path / "turntable.urdf"
    path.write_text(TURNTABLE_URDF)
    model = ArmModel(path, [stiffness], [damping], effects=servos(bandwidth_hz, zeta, rotor, rho))
    inertia = TURNTABLE_INERTIA_KGM2 + payload_kg * TURNTABLE_TOOL_M**2
    expected, roots = textbook_link_mode(inertia, stiffness, damping, bandwidth_hz, zeta, rotor, rho)
    native = _shaper_core.arm_model_modes(np.array([[0.3], [-1.1]]), arm_model_file=written(tmp_path, model),
                                          payload_kg=payload_kg)
    assert native.shape == (2, 1, 2)
    for pose in native:
        np.testing.assert_allclose(pose[0], [abs(expected), -expected.real / abs(expected)], rtol=1e-9)
    rigid = np.sqrt(stiffness / inertia)
    assert abs(native[0, 0, 0] / rigid - 1) > 1e-3, "the fixture does not tell the servo's mode from the rigid one"
    if bandwidth_hz < 10.0:
        assert abs(expected) > np.abs(roots).min(), "the fixture's link mode is not the upper one"


UR5_SERVOS = {
    "pd": servos(np.full(6, 30.0), np.full(6, 0.7), 10.0 * UR5_K / (2 * np.pi * 30.0) ** 2, np.zeros(6)),
    "mixed_loops": servos([30, 30, 30, 35, 35, 40], [0.7, 0.7, 0.8, 0.7, 0.6, 0.7], [0.2, 0.2, 0.1, 0.05, 0.05, 0.02],
                          [0, 0, 0, 0.05, 0.05, 0]),
    "pid": servos(np.full(6, 40.0), np.full(6, 0.9), np.full(6, 0.3), np.full(6, 0.1)),
}


def ur5_model(effects, corrected):
    """The UR5 behind servos; `corrected`: hardening springs, bodies off the
    URDF's, and a soft zone."""
    if not corrected:
        return ArmModel(vc.example_ur5_urdf(), UR5_K, UR5_D, effects=effects)
    soft = dict(soft_zone_ratio=np.full(6, 0.4), soft_zone_width_rad=np.full(6, 0.003))
    return ArmModel(vc.example_ur5_urdf(), UR5_K * [0.85, 1.1, 0.9, 1.2, 0.95, 1.05], UR5_D * 1.3,
                    hardening_rad2=[0, 150, 300, 50, 0, 0], mass_scale=[1, 0.88, 1.13, 1.05, 0.9, 1.1],
                    com_offset_m=np.linspace(-0.008, 0.01, 18).reshape(6, 3), added_mass_kg=0.05,
                    effects=vc.JointEffects(**{**effects.fields(), **soft}))


def ur5_poses(count, seed):
    """Poses over the UR5's limits with the elbow away from its fold, and a
    move from START to GOAL (each search starting from the sample before)."""
    rng = np.random.default_rng(seed)
    poses = rng.uniform(-np.pi, np.pi, (count, 6))
    poses[:, 2] = rng.uniform(-2.8, 2.8, count)
    u = np.linspace(0.0, 1.0, 15)[:, None]
    return np.vstack([poses, START + (10 * u**3 - 15 * u**4 + 6 * u**5) * (GOAL - START)])


@pytest.mark.parametrize("corrected", [False, True], ids=["as_urdf", "corrected_soft_zone"])
@pytest.mark.parametrize("loops", sorted(UR5_SERVOS))
@pytest.mark.parametrize("payload_kg", [0.0, 2.4])
def test_the_native_servo_modes_are_the_calibration_models(tmp_path, loops, corrected, payload_kg):
    """The fault: the shaping session's and the check's modes of a model
    with servos were those of motors held on their commands (4-5 % above
    the calibration model's, which the fit was made with), or the coupled
    system differed from the calibration's in a term (the integrals'
    states, the damper across the spring, the rotors' energy in the
    choice), the sag of a PD loop's motor at rest, or the ranking."""
    model = ur5_model(UR5_SERVOS[loops], corrected)
    poses = ur5_poses(10, seed=int(payload_kg * 10))
    native = _shaper_core.arm_model_modes(poses, arm_model_file=written(tmp_path, model), payload_kg=payload_kg)
    reference = model.modes(poses, payload_kg, amplitudes=False)
    np.testing.assert_allclose(native[..., 0], reference.frequencies_rad_s, rtol=1e-9, atol=0.0)
    np.testing.assert_allclose(native[..., 1], reference.damping_ratios, rtol=1e-9, atol=1e-12)
    rigid = ur5_model(None, False).modes(poses, payload_kg, amplitudes=False) if not corrected else None
    if rigid is not None:
        assert np.abs(native[..., 0] / rigid.frequencies_rad_s - 1).max() > 0.01
