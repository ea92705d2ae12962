"""The arm's physical model: the rigid robot of its URDF, corrected where
measurements show the URDF to be wrong, behind a spring and a damper in
every joint.

The link side obeys M(q) q̈ + C(q, q̇) q̇ + g(q) = τ_spring(δ) + D (q̇_cmd − q̇),
δ = q_cmd − q, with a spring per joint that may stiffen with its load,
τ_spring = K (δ + c δ³) (c = 0: a linear spring; strain-wave gears stiffen as
the torque grows). The rigid bodies are the URDF's, each joint's moving body
with its mass scaled by `mass_scale`, its centre of mass moved by
`com_offset_m` and its rotational inertia about the centre of mass scaled
along the body's axes by `inertia_scale`, plus a point
mass the user may not have declared (a sensor, its bracket) on the tool
frame, and the payload the caller states, as a point mass at the tool point.
A model may also state what its joints do beyond spring and damper
(`JointEffects`: a servo on each motor, link friction, a soft zone); its
feedforward and its simulated arm then honour them.

At a pose (the motor command, held still) and a payload the model gives the
arm's static equilibrium and its linearised modes: the eigenvalues of
s² M + s D + K_t with K_t = K (1 + 3 c δ²) + ∂g/∂q at the equilibrium, and
how far each mode moves the tool point after a step of each joint's
command. Everything follows from a handful of parameters per joint, at any
pose and any payload: what fitted curves of modes cannot give.

pinocchio (its Python bindings) computes the rigid-body terms.
"""

from dataclasses import dataclass, field, replace
import functools
import hashlib
import math
import os
import stat

import numpy as np
from scipy import special

from ..recording.file_checks import open_regular_file
from .joint_effects import JointEffects

TOOL_FRAME = "tool0"
# The limits a continuous joint has, rad: a full turn either way, as the C++
# model gives it.
CONTINUOUS_JOINT_LIMIT_RAD = 2.0 * math.pi
# The largest URDF read, bytes: URDFs name their meshes and are kilobytes to
# a few megabytes; the C++ reader's `kMaxUrdfBytes` is the same.
MAX_URDF_BYTES = 16 * 1024 * 1024
GRAVITY_M_S2 = 9.81
# Newton's method for the static equilibrium converges quadratically from the
# linear spring's solution; a step below this leaves the link angles within
# far less than a micro-radian, which no mode notices.
_EQUILIBRIUM_TOLERANCE_RAD = 1e-10
_EQUILIBRIUM_ITERATIONS = 50
_EQUILIBRIUM_HALVINGS = 40


@functools.lru_cache(maxsize=8)
def _parsed_urdf(urdf_path, modified_ns):
    """pinocchio's model of a URDF, parsed once per file version: a fit
    builds the corrected model thousands of times, from copies."""
    import pinocchio as pin

    return pin.buildModelFromUrdf(urdf_path)


def _urdf_model(urdf_path):
    try:
        status = os.stat(urdf_path)
    except OSError as error:
        raise ValueError(f"{urdf_path}: cannot read the URDF ({error.strerror})") from None
    # pinocchio's parser would wait on a FIFO and read a device for ever.
    if not stat.S_ISREG(status.st_mode):
        raise ValueError(f"{urdf_path}: cannot read the URDF (it is not a regular file)")
    if status.st_size > MAX_URDF_BYTES:
        raise ValueError(f"{urdf_path}: cannot read the URDF (it holds {status.st_size} bytes, more than a URDF's "
                         f"{MAX_URDF_BYTES})")
    modified_ns = status.st_mtime_ns
    return _parsed_urdf(urdf_path, modified_ns).copy()


@functools.lru_cache(maxsize=8)
def _reduced_urdf(urdf_path, modified_ns, held):
    """pinocchio's reduced model of a URDF with the joints of `held` (pairs
    of name and position) locked, built once per file version and held
    joints."""
    import pinocchio as pin

    model = _parsed_urdf(urdf_path, modified_ns)
    reference = pin.neutral(model)
    for name, position in held:
        joint = model.joints[model.getJointId(name)]
        if joint.nq == 1:
            reference[joint.idx_q] = position
        else:
            reference[joint.idx_q:joint.idx_q + 2] = math.cos(position), math.sin(position)
    return pin.buildReducedModel(model, [model.getJointId(name) for name, _ in held], reference)


class RobotSelectionError(ValueError):
    """A held joint or a tool frame the URDF does not have; `argument` is
    "held_joints" or "tool_frame"."""

    def __init__(self, argument, message):
        self.argument = argument
        super().__init__(message)


def robot_model(urdf_path, held_joints=None, tool_frame=None):
    """pinocchio's model of the robot an arm model moves, and its tool
    frame's id: the URDF with the joints of `held_joints` ({name: position},
    rad or m) locked there (`pin.buildReducedModel`), the tool the link
    `tool_frame` (None: no tool looked for, its id None). The C++ `DynamicsModel` builds the same robot from a
    `JointSelection` and refuses alike.

    Raises
    ------
    ValueError
        "<urdf>: cannot read the URDF (...)". `RobotSelectionError`
        (argument "held_joints" or "tool_frame"): "held joints must leave at
        least one joint to move", "held joint '<j>' is not a movable joint
        of the URDF", "held joint '<j>' at <v> must lie within its limits
        [<lo>, <hi>]" (each ending "(in <urdf>)"); "tool_frame '<l>' is not
        a link of the URDF (in <urdf>)" ("<urdf>: the URDF has no link
        'tool0' for the tool point" for the default tool).
    """
    import pinocchio as pin

    urdf_path = os.fspath(urdf_path)
    model = _urdf_model(urdf_path)
    held = dict(held_joints or {})
    if held:
        movable = {model.names[j]: model.joints[j] for j in range(1, model.njoints)}
        if len(held) >= len(movable):
            raise RobotSelectionError("held_joints", f"held joints must leave at least one joint to move (in "
                                                     f"{urdf_path})")
        for name in sorted(held):
            joint, position = movable.get(name), float(held[name])
            if joint is None:
                raise RobotSelectionError("held_joints", f"held joint '{name}' is not a movable joint of the URDF (in "
                                                         f"{urdf_path})")
            if joint.nq == 1:
                lower, upper = model.lowerPositionLimit[joint.idx_q], model.upperPositionLimit[joint.idx_q]
            else:
                lower, upper = -CONTINUOUS_JOINT_LIMIT_RAD, CONTINUOUS_JOINT_LIMIT_RAD
            if not (math.isfinite(position) and lower <= position <= upper):
                raise RobotSelectionError("held_joints", f"held joint '{name}' at {position:g} must lie within its "
                                                         f"limits [{lower:g}, {upper:g}] (in {urdf_path})")
        model = _reduced_urdf(urdf_path, os.stat(urdf_path).st_mtime_ns,
                              tuple((name, float(held[name])) for name in sorted(held))).copy()
    if tool_frame is None:
        return model, None
    if not model.existFrame(tool_frame, pin.BODY):
        raise RobotSelectionError("tool_frame", f"{urdf_path}: the URDF has no link '{TOOL_FRAME}' for the tool point"
                                  if tool_frame == TOOL_FRAME else
                                  f"tool_frame '{tool_frame}' is not a link of the URDF (in {urdf_path})")
    return model, model.getFrameId(tool_frame, pin.BODY)


def urdf_digest(urdf_path):
    """The SHA-256 of a URDF file's bytes: what an arm model refers to.

    Only a regular file of at most `MAX_URDF_BYTES` is read (a FIFO or a
    device is never opened, a larger file never read): `ValueError`
    "<path>: is not a regular file" or "<path>: holds N bytes, more than a
    URDF's M"; `OSError` for a file that cannot be looked at."""
    os.stat(urdf_path)
    with open_regular_file(urdf_path, MAX_URDF_BYTES, lambda reason: ValueError(f"{urdf_path}: {reason}"),
                           "a URDF's") as stream:
        return hashlib.sha256(stream.read(MAX_URDF_BYTES + 1)).hexdigest()


@functools.lru_cache(maxsize=4)
def _lower_triangle(n):
    """The indices of an n × n matrix's strict lower triangle."""
    return np.tril_indices(n, -1)


def _row_norms(rows):
    """Each row's Euclidean norm, summed as `np.linalg.norm` sums one
    vector, so that a pose's search is the same alone or among others."""
    return np.array([math.sqrt(row.dot(row)) for row in rows])


@dataclass(frozen=True)
class ModelModes:
    """The model's modes at some poses, lowest frequency first.

    `frequencies_rad_s` and `damping_ratios` [poses, modes]: |s| and
    −Re(s)/|s| of the damped eigenvalues. `tool_amplitudes_m_per_rad`
    [poses, joints, modes]: the amplitude of the tool point's oscillation in
    each mode after an ideal step of 1 rad of each joint's command (from the
    undamped modes); `shares` the same, each row divided by its sum.
    `equilibrium_rad` [poses, joints]: the link angles at rest."""

    frequencies_rad_s: np.ndarray
    damping_ratios: np.ndarray
    tool_amplitudes_m_per_rad: np.ndarray
    equilibrium_rad: np.ndarray

    @property
    def shares(self):
        total = self.tool_amplitudes_m_per_rad.sum(axis=-1, keepdims=True)
        return self.tool_amplitudes_m_per_rad / np.where(total > 0.0, total, 1.0)


@dataclass(frozen=True)
class ArmModel:
    """The parameters of an arm's physical model (see the module's text).

    Per joint: `stiffness_nm_rad` K (> 0), `hardening_rad2` c (≥ 0, 1/rad²),
    `damping_nms_rad` D (≥ 0), and, per joint's moving body (in the frame
    of its joint): `mass_scale` (> 0, 1 = the URDF's), `com_offset_m`
    [joints, 3] and `inertia_scale` [joints, 3] (> 0): the inertia tensor
    about the centre of mass becomes S I S with S = diag(√scale), which
    scales a diagonal tensor's moments one by one (a single value per joint
    scales all three). `added_mass_kg` sits at
    `added_mass_offset_m` in the tool frame. `urdf_path` is the robot, and
    `urdf_sha256` the digest of the file the parameters were identified
    with (None: not checked). `effects`: the joints' servo, friction and
    soft zone (`JointEffects`, one value per joint), or None: none.
    `held_joints` {name: position, rad or m}: the URDF's joints held still
    (a gripper's fingers), whose links ride on the body that carries them
    (`robot_model`); the model's joints are the others, in the URDF's order
    (None: every joint). `tool_frame`: the link of the tool point."""

    urdf_path: str
    stiffness_nm_rad: np.ndarray
    damping_nms_rad: np.ndarray
    hardening_rad2: np.ndarray = None
    mass_scale: np.ndarray = None
    inertia_scale: np.ndarray = None
    com_offset_m: np.ndarray = None
    added_mass_kg: float = 0.0
    added_mass_offset_m: np.ndarray = field(default_factory=lambda: np.zeros(3))
    urdf_sha256: str = None
    effects: JointEffects = None
    held_joints: dict = None
    tool_frame: str = TOOL_FRAME

    def __post_init__(self):
        n = len(np.atleast_1d(self.stiffness_nm_rad))
        set_ = object.__setattr__
        set_(self, "urdf_path", os.fspath(self.urdf_path))
        held = dict(self.held_joints or {})
        for name, position in held.items():
            if not isinstance(name, str) or not name or isinstance(position, bool) or \
                    not isinstance(position, (int, float)) or not math.isfinite(position):
                raise ValueError(f"held_joints must map joint names to finite positions; got {self.held_joints}")
        set_(self, "held_joints", {name: float(held[name]) for name in sorted(held)})
        if not isinstance(self.tool_frame, str) or not self.tool_frame:
            raise ValueError(f"tool_frame must be the name of a link of the URDF; got {self.tool_frame!r}")
        for name, default, low, strict in (("stiffness_nm_rad", None, 0.0, True), ("damping_nms_rad", None, 0.0, False),
                                           ("hardening_rad2", 0.0, 0.0, False), ("mass_scale", 1.0, 0.0, True)):
            value = getattr(self, name)
            value = np.full(n, default, dtype=float) if value is None else np.array(value, dtype=float)
            if value.shape != (n,) or not np.all(np.isfinite(value)) or np.any(value < low) \
                    or (strict and np.any(value == low)):
                raise ValueError(f"{name} must hold {n} finite values {'>' if strict else '>='} {low:g}; got {value}")
            value.setflags(write=False)
            set_(self, name, value)
        scale = np.ones((n, 3)) if self.inertia_scale is None else np.array(self.inertia_scale, dtype=float)
        if scale.shape == (n,):
            scale = np.repeat(scale[:, None], 3, axis=1)
        if scale.shape != (n, 3) or not np.all(np.isfinite(scale)) or np.any(scale <= 0.0):
            raise ValueError(f"inertia_scale must hold {n} or {n} x 3 finite values > 0; got {scale}")
        offset = np.zeros((n, 3)) if self.com_offset_m is None else np.array(self.com_offset_m, dtype=float)
        if offset.shape != (n, 3) or not np.all(np.isfinite(offset)):
            raise ValueError(f"com_offset_m must hold {n} x 3 finite values; got {offset}")
        for name, value in (("inertia_scale", scale), ("com_offset_m", offset)):
            value.setflags(write=False)
            set_(self, name, value)
        mass = float(self.added_mass_kg)
        if not np.isfinite(mass) or mass < 0.0:
            raise ValueError(f"added_mass_kg must be finite and >= 0; got {self.added_mass_kg}")
        set_(self, "added_mass_kg", mass)
        offset = np.array(self.added_mass_offset_m, dtype=float)
        if offset.shape != (3,) or not np.all(np.isfinite(offset)):
            raise ValueError(f"added_mass_offset_m must hold 3 finite values; got {offset}")
        offset.setflags(write=False)
        set_(self, "added_mass_offset_m", offset)
        if self.effects is not None:
            if not isinstance(self.effects, JointEffects):
                raise ValueError(f"effects must be a JointEffects or None; got {type(self.effects).__name__}")
            if self.effects.joint_count != n:
                raise ValueError(f"effects must hold {n} values per field, one per joint; got "
                                 f"{self.effects.joint_count}")

    @property
    def joint_count(self):
        return len(self.stiffness_nm_rad)

    def with_parameters(self, **changes):
        """A copy with some parameters changed."""
        return replace(self, **changes)

    def rigid(self, payload_kg=0.0, payload_com_m=(0.0, 0.0, 0.0)):
        """The model's rigid bodies with a payload: a `RigidArm`."""
        return RigidArm(self, payload_kg, payload_com_m)

    def modes(self, poses_rad, payload_kg=0.0, payload_com_m=(0.0, 0.0, 0.0), amplitudes=True):
        """The model's modes at every pose of `poses_rad` [poses, joints]
        (motor angles at rest), carrying `payload_kg`: a `ModelModes`
        (without `amplitudes`, its tool amplitudes are NaN: faster)."""
        return self.rigid(payload_kg, payload_com_m).modes(poses_rad, amplitudes)


class RigidArm:
    """An `ArmModel`'s rigid bodies with one payload, built once for many
    poses: pinocchio's model and data with the corrections applied."""

    def __init__(self, arm_model, payload_kg=0.0, payload_com_m=(0.0, 0.0, 0.0)):
        import pinocchio as pin

        self.pin = pin
        self.arm_model = arm_model
        payload = float(payload_kg)
        if not np.isfinite(payload) or payload < 0.0:
            raise ValueError(f"payload_kg must be finite and >= 0; got {payload_kg}")
        model, self.tool_frame = robot_model(arm_model.urdf_path, arm_model.held_joints, arm_model.tool_frame)
        if model.nq != arm_model.joint_count or model.nv != arm_model.joint_count:
            raise ValueError(f"{arm_model.urdf_path}: the URDF has {model.nv} joints; the arm model "
                             f"{arm_model.joint_count}")
        for joint in range(1, model.njoints):
            inertia = model.inertias[joint]
            k = joint - 1
            root = np.sqrt(arm_model.inertia_scale[k])
            model.inertias[joint] = pin.Inertia(inertia.mass * arm_model.mass_scale[k],
                                                inertia.lever + arm_model.com_offset_m[k],
                                                root[:, None] * inertia.inertia * root[None, :])
        frame = model.frames[self.tool_frame]
        for mass, offset in ((arm_model.added_mass_kg, arm_model.added_mass_offset_m),
                             (payload, np.asarray(payload_com_m, dtype=float))):
            if mass > 0.0:
                point = pin.Inertia(mass, frame.placement.act(offset), np.zeros((3, 3)))
                model.inertias[frame.parentJoint] = model.inertias[frame.parentJoint] + point
        model.gravity.linear = np.array([0.0, 0.0, -GRAVITY_M_S2])
        self.model = model
        self.data = model.createData()
        self.payload_kg = payload

    def gravity_nm(self, q):
        return self.pin.computeGeneralizedGravity(self.model, self.data, q)

    def mass_matrix(self, q):
        mass = self.pin.crba(self.model, self.data, q)
        # crba fills the upper triangle; the lower one is its mirror.
        lower = _lower_triangle(len(mass))
        mass[lower] = mass.T[lower]
        return mass

    def tool_jacobian_m_rad(self, q):
        """The tool point's translational Jacobian, world axes."""
        pin = self.pin
        return pin.computeFrameJacobian(self.model, self.data, q, self.tool_frame, pin.LOCAL_WORLD_ALIGNED)[:3]

    def spring_torque_nm(self, deflection_rad):
        """K (δ + c δ³), less K (1 − r) w (√π / 2) erf(δ / w) where the
        springs have a soft zone (`JointEffects`)."""
        m = self.arm_model
        torque = m.stiffness_nm_rad * (deflection_rad + m.hardening_rad2 * deflection_rad ** 3)
        soft = self._soft_zone()
        if soft is not None:
            softness, width = soft
            torque = torque - m.stiffness_nm_rad * softness * width * (0.5 * math.sqrt(math.pi)) * \
                special.erf(deflection_rad / width)
        return torque

    def spring_stiffness_nm_rad(self, deflection_rad):
        """The springs' tangent stiffness at a deflection."""
        m = self.arm_model
        stiffness = m.stiffness_nm_rad * (1.0 + 3.0 * m.hardening_rad2 * deflection_rad ** 2)
        soft = self._soft_zone()
        if soft is not None:
            softness, width = soft
            stiffness = stiffness - m.stiffness_nm_rad * softness * np.exp(-(deflection_rad / width) ** 2)
        return stiffness

    def _soft_zone(self):
        """(1 − r, w) of the springs' soft zone, None without one."""
        effects = self.arm_model.effects
        if effects is None or effects.soft_zone_ratio is None:
            return None
        return 1.0 - effects.soft_zone_ratio, effects.soft_zone_width_rad

    def equilibrium(self, command_rad, start_rad=None):
        """The link angles at rest under the motor angles `command_rad`:
        τ_spring(q_cmd − q) = g(q), by Newton's method, from `start_rad`
        (default: where linear springs would hold the command's gravity).

        Raises
        ------
        ValueError
            No equilibrium: springs too soft to carry the arm.
        """
        command = np.asarray(command_rad, dtype=float)
        return self._equilibria(command[None], None if start_rad is None else np.asarray(start_rad)[None])[0]

    def _equilibria(self, commands, starts):
        """`equilibrium` under every row of `commands` [poses, joints], each
        from its row of `starts` (None: the linear springs' rest). The
        poses iterate together, each stopping where its own Newton's steps
        do, so that every pose takes the steps it takes alone: the
        interpreter's cost per step is paid once for all of them."""
        pin = self.pin
        count, n = commands.shape
        if starts is None:
            q = np.array([command - self.gravity_nm(command) / self.arm_model.stiffness_nm_rad
                          for command in commands]).reshape(count, n)
        else:
            q = np.array(starts, dtype=float).reshape(count, n)
        soft = self._soft_zone() is not None
        sag = self._motor_sag
        diagonal = np.arange(n)
        gravity, gravity_dq = np.empty((count, n)), np.empty((count, n, n))
        active = np.arange(count)
        step = np.zeros((count, n))
        for _ in range(_EQUILIBRIUM_ITERATIONS):
            for p in active:
                gravity[p] = self.gravity_nm(q[p])
                gravity_dq[p] = pin.computeGeneralizedGravityDerivatives(self.model, self.data, q[p])
            command, at, load, load_dq = commands[active], q[active], gravity[active], gravity_dq[active]
            deflection = self._rest_stretch(command, at, load)
            tangent = self.spring_stiffness_nm_rad(deflection)
            jacobian = np.zeros_like(load_dq)
            jacobian[:, diagonal, diagonal] = tangent
            jacobian = jacobian + load_dq
            if sag is not None:
                jacobian += (tangent * sag)[:, :, None] * load_dq
            residual = self.spring_torque_nm(deflection) - load
            moved = np.linalg.solve(jacobian, residual[:, :, None])[:, :, 0]
            if soft:
                # A spring soft about zero is far softer there than beyond:
                # a full step taken from its soft side overshoots, and is
                # halved until it lowers the torque left over.
                moved = self._halved_until_better(command, at, moved, _row_norms(residual))
            q[active] = at + moved
            step[active] = moved
            active = active[~(np.max(np.abs(moved), axis=1) < _EQUILIBRIUM_TOLERANCE_RAD)]
            if not len(active):
                return q
        if np.all(np.isfinite(q[active])) and np.all(np.max(np.abs(step[active]), axis=1) < 1e-9):
            return q
        raise ValueError("no static equilibrium under the command: the joints are too soft to carry the arm")

    def _rest_stretch(self, command, q, gravity):
        """The springs' stretch at rest with the links at q: the motors
        stand off their commands by what their springs carry, the gravity
        torque, over their servos' stiffness (`_motor_sag`; `gravity` is
        read only then)."""
        sag = self._motor_sag
        return command - q if sag is None else command - q - sag * gravity

    def _halved_until_better(self, commands, q, steps, norms):
        """Each row of `steps` [poses, joints] from `q`, halved until the
        torque left over under its command falls below its row of
        `norms`."""
        steps = steps.copy()
        pending = np.arange(len(steps))
        for _ in range(_EQUILIBRIUM_HALVINGS):
            trial = q[pending] + steps[pending]
            gravity = np.array([self.gravity_nm(at) for at in trial]).reshape(trial.shape)
            left = self.spring_torque_nm(self._rest_stretch(commands[pending], trial, gravity)) - gravity
            pending = pending[~(_row_norms(left) < norms[pending])]
            if not len(pending):
                break
            steps[pending] = 0.5 * steps[pending]
        return steps

    @functools.cached_property
    def _servo_gains(self):
        """(K_p, K_d, K_i, J_m) of the motors' servos, per joint, None
        without servos: the poles of each loop alone at −ζω ± iω√(1 − ζ²)
        and −ρω, ω = 2π · bandwidth (`JointEffects`)."""
        effects = self.arm_model.effects
        if effects is None or effects.servo_bandwidth_hz is None:
            return None
        omega = 2.0 * math.pi * effects.servo_bandwidth_hz
        zeta, rho, rotor = effects.servo_damping_ratio, effects.servo_integral_ratio, effects.rotor_inertia_kgm2
        return (rotor * (omega ** 2 + 2.0 * zeta * rho * omega ** 2), rotor * (2.0 * zeta * omega + rho * omega),
                rotor * rho * omega ** 3, rotor)

    @functools.cached_property
    def _motor_sag(self):
        """Per joint, how far a motor stands off its command per N·m its
        spring carries at rest: 1 / K_p under a PD loop, 0 under one with
        an integral; None without servos."""
        gains = self._servo_gains
        if gains is None:
            return None
        proportional, _, integral, _ = gains
        return np.where(integral > 0.0, 0.0, 1.0 / proportional)

    def linearised(self, command_rad, start_rad=None):
        """(equilibrium q, M, K_t, tangent spring stiffness per joint) at
        rest under `command_rad` (`equilibrium`'s search from `start_rad`)."""
        command = np.asarray(command_rad, dtype=float)
        return tuple(part[0] for part in self._linearised(
            command[None], None if start_rad is None else np.asarray(start_rad)[None]))

    def _linearised(self, commands, starts):
        """`linearised` under every row of `commands` [poses, joints], each
        part stacked by pose."""
        pin = self.pin
        count, n = commands.shape
        q = self._equilibria(commands, starts)
        gravity = None if self._motor_sag is None else np.array([self.gravity_nm(at) for at in q]).reshape(count, n)
        springs = self.spring_stiffness_nm_rad(self._rest_stretch(commands, q, gravity))
        stiffness = np.zeros((count, n, n))
        stiffness[:, np.arange(n), np.arange(n)] = springs
        stiffness = stiffness + np.array([pin.computeGeneralizedGravityDerivatives(self.model, self.data, at)
                                          for at in q]).reshape(count, n, n)
        masses = np.array([self.mass_matrix(at) for at in q]).reshape(count, n, n)
        return q, masses, 0.5 * (stiffness + stiffness.transpose(0, 2, 1)), springs

    def modes(self, poses_rad, amplitudes=True, starts_rad=None):
        """`ModelModes` at every pose of `poses_rad` [poses, joints]; without
        `amplitudes` (a fit needs only frequencies), its tool amplitudes are
        NaN. `starts_rad` [poses, joints], e.g. the equilibria of a model
        with nearly the same parameters, start each equilibrium's search."""
        from scipy.linalg import eigh

        poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
        count, n = poses.shape
        if n != self.arm_model.joint_count:
            raise ValueError(f"poses_rad must have shape (N, {self.arm_model.joint_count}); got {poses.shape}")
        servos = self._servo_gains
        if servos is not None:
            return self._modes_with_servos(poses, amplitudes, starts_rad, servos)
        systems = np.zeros((count, 2 * n, 2 * n))
        tool_amplitudes = np.full((count, n, n), np.nan)
        damping = np.diag(self.arm_model.damping_nms_rad)
        equilibria, masses, stiffnesses, springs = self._linearised(poses, starts_rad)
        inverse = np.linalg.inv(masses)
        systems[:, :n, n:] = np.eye(n)
        systems[:, n:, :n] = -inverse @ stiffnesses
        systems[:, n:, n:] = -inverse @ damping
        if amplitudes:
            for p in range(count):
                tool_amplitudes[p] = self._tool_amplitudes(equilibria[p], masses[p], stiffnesses[p], springs[p])
        values = np.linalg.eigvals(systems)
        # One of each conjugate pair, lowest first.
        values = np.where(values.imag >= 0.0, values, np.conj(values))
        order = np.argsort(np.abs(values), axis=1, kind="stable")
        values = np.take_along_axis(values, order, axis=1)[:, ::2]
        magnitudes = np.abs(values)
        return ModelModes(magnitudes, -values.real / magnitudes, tool_amplitudes, equilibria)

    def _tool_amplitudes(self, q, mass, stiffness, springs):
        """[joints, modes]: how far a step of each motor's command rings
        each undamped mode at the tool point, per radian."""
        from scipy.linalg import eigh

        # Undamped, mass-normalised shapes φ: a step of motor j's command
        # leaves φ_k (φ_k[j] k_j) / ω_k² ringing in mode k about the new rest.
        squares, shapes = eigh(stiffness, mass)
        tool = self.tool_jacobian_m_rad(q) @ shapes
        participation = shapes * springs[:, None] / np.maximum(squares, 1e-300)[None, :]
        return np.abs(participation) * np.linalg.norm(tool, axis=0)[None, :]

    def _modes_with_servos(self, poses, amplitudes, starts_rad, servos):
        """`modes` of an arm whose motors follow their commands through
        servos: the links and the rotors together, each rotor J_m θ̈ =
        −K_p θ − K_d θ̇ + u − (what its spring and damper transmit),
        u̇ = −K_i θ, about the rest. Of their modes, the joints' count that
        move the links most (kinetic energy) are the arm's; the rotors'
        own ring near their loops' bandwidth. The tool amplitudes take each
        servo as the spring K_p in series with its joint's (the rotor's
        inertia left out), or as rigid under an integral. Only a joint
        with an integral has its state: one that never moved would add a
        root at zero whose static deflection moves the links as a mode
        does, and could be chosen as one (the native model,
        `ServoLinkEigenvalues`, builds the same system)."""
        proportional, derivative, integral, rotor = servos
        count, n = poses.shape
        damping = self.arm_model.damping_nms_rad
        integrating = np.flatnonzero(integral > 0.0)
        size = 4 * n + len(integrating)
        systems = np.zeros((count, size, size))
        tool_amplitudes = np.full((count, n, n), np.nan)
        links, motors, link_rates, motor_rates = (slice(k * n, (k + 1) * n) for k in range(4))
        equilibria, masses, stiffnesses, springs = self._linearised(poses, starts_rad)
        inverse = np.linalg.inv(masses)
        systems[:, links, link_rates] = np.eye(n)
        systems[:, motors, motor_rates] = np.eye(n)
        systems[:, link_rates, links] = -inverse @ stiffnesses
        systems[:, link_rates, motors] = inverse * springs[:, None, :]
        systems[:, link_rates, link_rates] = -inverse * damping[None, :]
        systems[:, link_rates, motor_rates] = inverse * damping[None, :]
        # The rotors' rows are diagonal in each block.
        joint = np.arange(n)
        for columns, values in ((links, springs / rotor), (motors, -(springs + proportional) / rotor),
                                (link_rates, damping / rotor), (motor_rates, -(damping + derivative) / rotor)):
            systems[:, motor_rates.start + joint, columns.start + joint] = values
        states = 4 * n + np.arange(len(integrating))
        systems[:, 3 * n + integrating, states] = 1.0 / rotor[integrating]
        systems[:, states, n + integrating] = -integral[integrating]
        if amplitudes:
            for p in range(count):
                series = np.where(integral > 0.0, springs[p], springs[p] * proportional / (springs[p] + proportional))
                tool_amplitudes[p] = self._tool_amplitudes(equilibria[p], masses[p],
                                                           stiffnesses[p] - np.diag(springs[p] - series), series)
        values, vectors = np.linalg.eig(systems)
        link_part, motor_part = vectors[:, links, :], vectors[:, motors, :]
        link_energy = np.einsum("pik,pij,pjk->pk", link_part.conj(), masses, link_part).real
        motor_energy = np.einsum("pik,i,pik->pk", motor_part.conj(), rotor, motor_part).real
        # One of each conjugate pair (a real root, a mode that no longer
        # rings, counts as its own pair), ranked by its links' share of the
        # energy; the joints' count of them, lowest first.
        share = link_energy / np.maximum(link_energy + motor_energy, 1e-300)
        share = np.where(values.imag >= 0.0, share, -1.0)
        chosen = np.sort(np.argsort(-share, axis=1, kind="stable")[:, :n], axis=1)
        values = np.take_along_axis(values, chosen, axis=1)
        order = np.argsort(np.abs(values), axis=1, kind="stable")
        values = np.take_along_axis(values, order, axis=1)
        magnitudes = np.abs(values)
        return ModelModes(magnitudes, -values.real / magnitudes, tool_amplitudes, equilibria)
