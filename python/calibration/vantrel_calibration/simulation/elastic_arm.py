"""A simulated arm with an elastic joint per axis: the device calibration
measures, for trying it before touching hardware.

The arm is the rigid robot of a URDF (pinocchio's dynamics, optionally with
a payload at the tool point) behind a spring and a damper in every joint; the
motor follows the command exactly. It never reads a shaper bundle: its modes
are its own, whatever a bundle says. On request it differs from its URDF as a
real arm does (`ArmEffects`: springs that stiffen under load or are soft about
zero, links off the URDF's, an undeclared sensor, motors behind a position
servo, friction on the links), and its accelerometer quantises and clips as a
MEMS part does.
"""

from dataclasses import dataclass, field
import functools
import math
import os
import sysconfig
import tempfile

import numpy as np

import _shaper_core

from .arm_effects import ArmEffects, joint_effect_arguments, true_arm

# The stiffness and damping of the default arm, the UR5 of example-robot-data:
# coupled modes of about 2-15 Hz across its workspace, each joint alone
# damped at about 4 % of critical at the main job's start pose.
UR5_STIFFNESS_NM_RAD = (700.0, 1400.0, 800.0, 600.0, 1000.0, 100.0)
UR5_DAMPING_NMS_RAD = (1.9, 4.4, 2.1, 1.0, 1.3, 0.1)
# The damping of any other arm, unless given: this fraction of critical for
# each joint alone at the zero pose.
DEFAULT_DAMPING_RATIO = 0.04
# The longest integration step the arm takes unless told otherwise: the step
# study of its tests shows link angles converged to 1e-10 rad at it.
MAX_STEP_S = 0.0005
# The same with friction on the links: its smooth sign turns over within
# 1 mrad/s, which a reversing link crosses in a fraction of a millisecond;
# at this step a halving moves the run by under 1e-6 rad.
MAX_FRICTION_STEP_S = 0.000125
GRAVITY_M_S2 = 9.81


def example_ur5_urdf():
    """The UR5 of example-robot-data, installed into the interpreter's
    cmeel prefix (it is not an importable package)."""
    return os.path.join(sysconfig.get_path("purelib"), "cmeel.prefix", "share", "example-robot-data", "robots",
                        "ur_description", "urdf", "ur5_robot.urdf")


@dataclass(frozen=True)
class Accelerometer:
    """An accelerometer on the link the last joint moves.

    `offset_m` is where it sits, from the tool frame's origin along the tool
    frame's axes: off the last joint's axis, a turn of that joint shows. It
    reads the specific force (acceleration less gravity, m/s²) along the tool
    frame's axes every `sample_time_s` (an 800 Hz part: 0.00125 s), with
    white Gaussian noise of standard deviation `noise_m_s2` drawn from
    `seed`.

    As a MEMS part's digital output, optionally: `quantization_m_s2`, the
    step of its readings, m/s², finite and ≥ 0 (3.9 mg, 0.0383 m/s², at
    ±8 g in 13 bits); each reading, noise included, is rounded to the
    nearest multiple of it (0, the default: not rounded). `full_scale_m_s2`,
    its range, m/s², finite and > 0 (None, the default: unbounded); readings
    are clipped to ±it, or, when quantised, to the largest multiple of the
    step within it, as the part's largest code.

    Raises
    ------
    ValueError
        "quantization_m_s2 must be finite and non-negative; got ...",
        "full_scale_m_s2 must be finite and positive; got ...".
    """

    sample_time_s: float = 0.001
    offset_m: tuple = (0.05, 0.0, 0.0)
    noise_m_s2: float = 0.0
    seed: int = 0
    quantization_m_s2: float = 0.0
    full_scale_m_s2: float = None

    def __post_init__(self):
        step = self.quantization_m_s2
        if not isinstance(step, (int, float, np.floating, np.integer)) or not math.isfinite(step) or step < 0.0:
            raise ValueError(f"quantization_m_s2 must be finite and non-negative; got {step!r}")
        scale = self.full_scale_m_s2
        if scale is not None and (not isinstance(scale, (int, float, np.floating, np.integer))
                                  or not math.isfinite(scale) or scale <= 0.0):
            raise ValueError(f"full_scale_m_s2 must be finite and positive; got {scale!r}")

    def digitised(self, readings_m_s2):
        """`readings_m_s2` as the part outputs them: rounded to its step,
        then clipped to its range (unchanged with both off)."""
        readings = readings_m_s2
        step = float(self.quantization_m_s2)
        if step > 0.0:
            readings = step * np.round(readings / step)
        if self.full_scale_m_s2 is not None:
            limit = float(self.full_scale_m_s2)
            if step > 0.0:
                limit = step * math.floor(limit / step)
            readings = np.clip(readings, -limit, limit)
        return readings


@dataclass(frozen=True)
class ArmRun:
    """What one run of the arm gives. Command-rate arrays have one row per
    command sample; the accelerometer its own rows (empty without one)."""

    time_s: np.ndarray
    link_angles_rad: np.ndarray  # [samples, joints]
    link_velocities_rad_s: np.ndarray  # [samples, joints]
    joint_torques_nm: np.ndarray  # [samples, joints]
    tool_positions_m: np.ndarray  # [samples, 3]
    accelerometer_time_s: np.ndarray = field(default_factory=lambda: np.zeros(0))
    accelerometer_m_s2: np.ndarray = field(default_factory=lambda: np.zeros((0, 3)))
    # [samples, joints], rad: a motor encoder's; the command itself unless
    # the arm's effects give its motors a servo.
    motor_angles_rad: np.ndarray = None


@dataclass(frozen=True)
class LinearModes:
    """The arm's modes about a pose, lowest frequency first: undamped natural
    frequency |s| and damping ratio -Re(s)/|s| of each eigenvalue s of
    s² M + s D + (K (1 + 3 c δ²) + dg/dq), with the springs' tangent
    stiffness at their stretch δ there (K with linear springs), and the mode
    shapes (complex, [joints, modes], link angles). The damper acts between
    motor and link, D (q_cmd' - q'): with the motor at rest, as here, it
    damps the link's own rate."""

    frequencies_rad_s: np.ndarray
    damping_ratios: np.ndarray
    shapes: np.ndarray


def _is_example_ur5(urdf_path):
    from ..model.arm_model import urdf_digest

    try:
        return urdf_digest(urdf_path) == urdf_digest(example_ur5_urdf())
    except (OSError, ValueError):
        return False


class ElasticArm:
    """The rigid robot of `urdf_path` with a spring and a damper per joint.

    Parameters
    ----------
    urdf_path : str or os.PathLike, optional
        The robot; default the UR5 of example-robot-data.
    stiffness_nm_rad : array_like, shape (n,), optional
        K per joint, N·m/rad; default `UR5_STIFFNESS_NM_RAD` for the default
        UR5, required for any other robot.
    damping_nms_rad : array_like, shape (n,), optional
        D per joint, N·m·s/rad; default `UR5_DAMPING_NMS_RAD` for the default
        UR5, else `DEFAULT_DAMPING_RATIO` of critical for each joint alone at
        the zero pose, 2 ζ √(K_i M_ii(0)), of the arm as it is (with
        `effects`, the true arm's M).
    payload_kg : float, default 0
        A point mass at the tool point.
    payload_com_m : array_like, shape (3,), default (0, 0, 0)
        Its centre of mass in the tool frame, m.
    hardening_rad2 : float or array_like of shape (n,), optional
        c of the springs, 1/rad², finite and ≥ 0, one for every joint or one
        per joint: each spring transmits K (δ + c δ³) over its stretch
        δ = q_cmd − q, stiffening under load as a strain-wave gear does.
        None (the default): linear springs, as without this argument; or
        `effects.hardening_rad2`.
    effects : ArmEffects, optional
        How the arm differs from `urdf_path` (see `ArmEffects`): its
        dynamics are those of the URDF `true_arm` draws, written to a
        temporary file that is removed once loaded, while `urdf_path` and
        `payload_kg` stay what the calibration is told; its joints have the
        effects' servo, friction and soft zone (a Coulomb fraction taken of
        the true arm's gravity torques). None (the default): the arm of
        `urdf_path`.
    selection : joint_selection.JointSelection, optional
        The URDF's joints held still (a gripper's fingers) and the tool's
        link; the arm's joints are the others. None (the default): every
        joint, the tool as `_shaper_core.Dynamics` chooses it.

    Attributes
    ----------
    urdf_path : str
        The URDF the arm was named by, whatever `effects` it has.
    dynamics : _shaper_core.Dynamics
        The rigid robot it simulates: with `effects`, the true arm's (its
        `urdf_file` names the removed temporary file).
    effects : ArmEffects or None
    true_arm : TrueArm or None
        With `effects`, the true arm's URDF text and what was drawn for each
        link.

    Raises
    ------
    ValueError
        "stiffness_nm_rad is required for a robot other than the default
        UR5", "hardening_rad2 is given twice: as an argument and in
        effects", the errors of `ArmEffects`, `true_arm`,
        `_shaper_core.Dynamics` and `_shaper_core.ElasticJointArm` for bad
        values.
    TypeError
        "effects must be an ArmEffects; got <type>".
    """

    def __init__(self, urdf_path=None, stiffness_nm_rad=None, damping_nms_rad=None, payload_kg=0.0,
                 payload_com_m=(0.0, 0.0, 0.0), hardening_rad2=None, effects=None, selection=None):
        # The package's own UR5 named by its path, or a copy of it, is the
        # default robot too, with its stiffness and damping.
        default_robot = urdf_path is None or _is_example_ur5(urdf_path)
        self.urdf_path = os.fspath(example_ur5_urdf() if urdf_path is None else urdf_path)
        self.payload_kg = float(payload_kg)
        self.payload_com_m = np.array(payload_com_m, dtype=float)
        if effects is not None and not isinstance(effects, ArmEffects):
            raise TypeError(f"effects must be an ArmEffects; got {type(effects).__name__}")
        if hardening_rad2 is not None and effects is not None and effects.hardening_rad2 is not None:
            raise ValueError("hardening_rad2 is given twice: as an argument and in effects")
        self.effects = effects
        self.selection = selection
        self.true_arm = None
        if effects is None:
            self.dynamics = _shaper_core.Dynamics(self.urdf_path, tcp_payload=self.payload_kg,
                                                  tcp_payload_com=self.payload_com_m, **self._selected())
        else:
            self.true_arm = true_arm(self.urdf_path, effects)
            self.dynamics = self._load_true_arm()
            if hardening_rad2 is None:
                hardening_rad2 = effects.hardening_rad2
        if stiffness_nm_rad is None:
            if not default_robot:
                raise ValueError("stiffness_nm_rad is required for a robot other than the default UR5")
            stiffness_nm_rad = UR5_STIFFNESS_NM_RAD
        stiffness = np.asarray(stiffness_nm_rad, dtype=float)
        if damping_nms_rad is None:
            if default_robot:
                damping_nms_rad = UR5_DAMPING_NMS_RAD
            else:
                inertia = np.diag(self.dynamics.get_mass_matrix(np.zeros(self.dynamics.num_joints)))
                damping_nms_rad = 2.0 * DEFAULT_DAMPING_RATIO * np.sqrt(np.abs(stiffness) * inertia)
        if hardening_rad2 is not None and np.ndim(hardening_rad2) == 0:
            hardening_rad2 = np.full(self.joint_count, hardening_rad2, dtype=float)
        effect_arguments = {} if effects is None else joint_effect_arguments(effects, self.dynamics)
        self.native = _shaper_core.ElasticJointArm(self.dynamics, stiffness, damping_nms_rad, hardening_rad2,
                                                   **effect_arguments)

    def _load_true_arm(self):
        # Beside nothing the URDF refers to: the rigid dynamics read no mesh.
        with tempfile.TemporaryDirectory(prefix="vantrel_true_arm_") as folder:
            path = os.path.join(folder, os.path.basename(self.urdf_path))
            with open(path, "w", encoding="utf-8") as out:
                out.write(self.true_arm.urdf_text)
            return _shaper_core.Dynamics(path, tcp_payload=self.payload_kg, tcp_payload_com=self.payload_com_m,
                                         **self._selected())

    def _selected(self):
        """`_shaper_core.Dynamics`'s keywords for the held joints and the
        tool (none without a selection: the URDF loads as before)."""
        return {} if self.selection is None else self.selection.dynamics_arguments()

    def with_payload(self, payload_kg, stiffness_scale=1.0):
        """The same arm (URDF, springs, dampers, `effects`) carrying
        `payload_kg` at the tool point instead, its centre of mass where
        this arm's is: the arm a plan's second payload is played on. With
        `stiffness_scale`, every spring's stiffness times it (the dampers
        as they are): the arm warmer or colder, as a trial of a repeated
        move finds it (`trial_drift`)."""
        hardening = None if self.effects is not None and self.effects.hardening_rad2 is not None \
            else self.hardening_rad2
        return ElasticArm(self.urdf_path, float(stiffness_scale) * np.asarray(self.stiffness_nm_rad),
                          self.damping_nms_rad, payload_kg, self.payload_com_m, hardening, self.effects,
                          self.selection)

    @property
    def true_urdf_text(self):
        """The URDF of the arm as it is: with `effects`, the perturbed one;
        else None (the arm is `urdf_path`'s)."""
        return None if self.true_arm is None else self.true_arm.urdf_text

    @property
    def joint_count(self):
        return self.dynamics.num_joints

    @property
    def joint_names(self):
        return list(self.dynamics.joint_names)

    @functools.cached_property
    def urdf_sha256(self):
        """The digest of `urdf_path`'s bytes (`arm_model.urdf_digest`): with
        `joint_names`, the robot its recordings say they were made on, the
        one it is calibrated against. With `effects` it is still the
        nominal URDF's, which the arm differs from as a real one does."""
        from ..model.arm_model import urdf_digest

        return urdf_digest(self.urdf_path)

    @property
    def stiffness_nm_rad(self):
        return self.native.stiffness_nm_rad

    @property
    def damping_nms_rad(self):
        return self.native.damping_nms_rad

    @property
    def hardening_rad2(self):
        """c per joint, 1/rad², or None for linear springs."""
        return self.native.hardening_rad2

    def equilibrium(self, command_rad):
        """The link angles at rest under the motor angles `command_rad`."""
        return self.native.static_equilibrium(command_rad)

    def tool_position_m(self, link_angles_rad):
        """The tool point's world position at some link angles."""
        return self.dynamics.get_forward_kinematics(np.asarray(link_angles_rad, dtype=float))[0]

    def linear_modes(self, command_rad):
        """The arm's modes about its rest under `command_rad` (see
        `LinearModes`)."""
        mass, stiffness = self.native.linearised_mass_and_stiffness(command_rad)
        n = len(mass)
        damping = np.diag(self.damping_nms_rad)
        # The quadratic eigenproblem as a first-order one in (q, q').
        system = np.block([[np.zeros((n, n)), np.eye(n)],
                           [-np.linalg.solve(mass, stiffness), -np.linalg.solve(mass, damping)]])
        values, vectors = np.linalg.eig(system)
        upper = values.imag > 0.0
        values, vectors = values[upper], vectors[:n, upper]
        order = np.argsort(np.abs(values))
        values, vectors = values[order], vectors[:, order]
        return LinearModes(np.abs(values), -values.real / np.abs(values), vectors)

    def play(self, command_rad, sample_time_s, accelerometer=None, steps_per_sample=None):
        """Plays `command_rad` ([samples, joints] motor angles, held linearly
        between samples) from static equilibrium under its first row.

        `steps_per_sample` defaults to enough steps that none is longer than
        `MAX_STEP_S` (`MAX_FRICTION_STEP_S` with friction). With an `Accelerometer`, its readings (noise, and its
        quantisation and range, included) come in `accelerometer_m_s2`."""
        command = np.asarray(command_rad, dtype=float)
        if steps_per_sample is None:
            longest_s = MAX_FRICTION_STEP_S if self.has_friction else MAX_STEP_S
            steps_per_sample = max(1, math.ceil(sample_time_s / longest_s - 1e-9))
        mount = (None, None) if accelerometer is None else (accelerometer.sample_time_s, accelerometer.offset_m)
        run = self.native.simulate(command, sample_time_s, steps_per_sample, *mount)
        readings = np.array(run.accelerometer_m_s2)
        reading_times = np.zeros(0)
        if accelerometer is not None:
            reading_times = np.arange(len(readings)) * accelerometer.sample_time_s
            if accelerometer.noise_m_s2 > 0.0:
                rng = np.random.default_rng(accelerometer.seed)
                readings = readings + rng.normal(0.0, accelerometer.noise_m_s2, readings.shape)
            readings = accelerometer.digitised(readings)
        return ArmRun(np.arange(len(command)) * sample_time_s, np.array(run.link_angles_rad),
                      np.array(run.link_velocities_rad_s), np.array(run.joint_torques_nm),
                      np.array(run.tool_positions_m), reading_times, readings, np.array(run.motor_angles_rad))

    @property
    def has_friction(self):
        """Whether the arm's links rub (`ArmEffects` friction): it then comes
        to rest off its static equilibrium."""
        return self.effects is not None and any(
            getattr(self.effects, name) is not None for name in ("coulomb_fraction", "coulomb_nm", "viscous_nms_rad"))

    def residual_mm(self, command_rad, sample_time_s, rest_index, hold_s=8.0):
        """The tool point's largest distance, mm, from where the arm comes to
        rest under the command's last row, from sample `rest_index` (where
        the command comes to rest) over the command and `hold_s` of it held
        at its last row: the residual vibration a shaper is judged by.

        Where it comes to rest is the static equilibrium under that row; with
        friction (`has_friction`), which stops the links off it, the tool's
        own position at the end of the hold.

        Raises
        ------
        ValueError
            Naming the argument, before the arm is played: `command_rad`
            not finite [samples, joints] of this arm's joints;
            `sample_time_s` outside 1e-6..1 s; `hold_s` not finite within
            0..600 s, or of more than 2^22 samples; `rest_index` not a
            sample of the command.
        """
        command = _checked_residual_request(command_rad, self.joint_count, sample_time_s, rest_index, hold_s)
        return self._distances_from_rest_mm(command, sample_time_s, hold_s)[rest_index:].max()

    def distances_from_rest_mm(self, command_rad, sample_time_s, hold_s=8.0):
        """The tool point's distance, mm, from where the arm comes to rest
        (as `residual_mm` takes it), at every sample of the command and of
        `hold_s` of it held at its last row: what `residual_mm` takes the
        largest of, for plotting how the vibration dies away.

        Raises
        ------
        ValueError
            As `residual_mm`, before the arm is played.
        """
        command = _checked_residual_request(command_rad, self.joint_count, sample_time_s, 0, hold_s)
        return self._distances_from_rest_mm(command, sample_time_s, hold_s)

    def _distances_from_rest_mm(self, command, sample_time_s, hold_s):
        held = np.vstack([command, np.repeat(command[-1:], int(round(hold_s / sample_time_s)), axis=0)])
        run = self.play(held, sample_time_s)
        if self.has_friction:
            rest = run.tool_positions_m[-1]
        else:
            rest = self.tool_position_m(self.equilibrium(command[-1]))
        return 1e3 * np.linalg.norm(run.tool_positions_m - rest, axis=1)


# What `residual_mm` plays: a sample period a controller runs at, and a hold
# of at most ten minutes, of at most 2^22 samples (whose simulation alone
# would take hours).
_SAMPLE_TIME_RANGE_S = (1e-6, 1.0)
_MAX_HOLD_S = 600.0
_MAX_HOLD_SAMPLES = 1 << 22


def _checked_residual_request(command_rad, joints, sample_time_s, rest_index, hold_s):
    """`command_rad` as floats, after refusing what `residual_mm` cannot
    play, naming the argument."""
    try:
        command = np.asarray(command_rad, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"command_rad must be numbers, [samples, {joints}]; got {type(command_rad).__name__}") \
            from None
    if command.ndim != 2 or command.shape[1] != joints or len(command) == 0 or not np.all(np.isfinite(command)):
        raise ValueError(f"command_rad must be finite, [samples, {joints}] with a sample at least; got shape "
                         f"{command.shape}")
    low, high = _SAMPLE_TIME_RANGE_S
    if isinstance(sample_time_s, bool) or not isinstance(sample_time_s, (int, float, np.integer, np.floating)) \
            or not low <= sample_time_s <= high:
        raise ValueError(f"sample_time_s must lie within {low:g}..{high:g} s; got {sample_time_s!r}")
    if isinstance(hold_s, bool) or not isinstance(hold_s, (int, float, np.integer, np.floating)) \
            or not 0.0 <= hold_s <= _MAX_HOLD_S or hold_s / sample_time_s > _MAX_HOLD_SAMPLES:
        raise ValueError(f"hold_s must be finite, within 0..{_MAX_HOLD_S:g} s and {_MAX_HOLD_SAMPLES} samples; got "
                         f"{hold_s!r}")
    if isinstance(rest_index, bool) or not isinstance(rest_index, (int, np.integer)) \
            or not 0 <= rest_index < len(command):
        raise ValueError(f"rest_index must be a sample of the command, 0..{len(command) - 1}; got {rest_index!r}")
    return command
