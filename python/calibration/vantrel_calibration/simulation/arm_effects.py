"""How a real arm differs from the URDF that describes it, for the simulated
arm to differ the same way.

A calibration is told a URDF; the arm it measures is never quite that robot.
`ArmEffects` names the differences a real arm has: springs that stiffen under
load (strain-wave gears), links whose masses, centres of mass and rotational
inertias are off the URDF's, and a sensor on the tool that nobody declared.
`true_arm` draws them, reproducibly from a seed, and writes the URDF of the
arm as it really is; `ElasticArm(..., effects=ArmEffects(...))` simulates that
arm while it is still told the URDF it was given. Three more differences live
in the joints rather than in the URDF: a motor that follows the command
through its position servo instead of exactly, friction on the links, and
springs soft about zero stretch (a gear's backlash zone).

Every effect is off by default: `ArmEffects()` rewrites the URDF with every
number as it was, the very same robot.
"""

from dataclasses import dataclass, field
import math
import os
import xml.etree.ElementTree as ElementTree

import numpy as np

# The link the TCP frame is read from; the sensor hangs on it, so that the
# TCP itself does not move.
TOOL_LINK = "tool0"
# The name of the sensor's link, suffixed when the URDF already uses it.
SENSOR_LINK = "undeclared_sensor"
# The sensor is a small solid sphere: a body, unlike a declared payload's
# point mass, with a rotational inertia of its own, however small.
SENSOR_RADIUS_M = 0.01
# A drawn error's magnitude lies between this fraction of the error and the
# error itself: "0.15" means 10 to 15 % off, never nearly right by chance.
LEAST_FRACTION = 2.0 / 3.0


def _number(value, name):
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number; got {value!r}") from None
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite; got {number}")
    return number


def _joint_values(value, name, positive, at_most_one=False):
    """A scalar or one value per joint, as a float or a tuple: finite and
    > 0 (`positive`) or ≥ 0, and at most 1 (`at_most_one`)."""
    try:
        values = np.asarray(value, dtype=float)
    except (TypeError, ValueError):
        values = np.array(np.nan)
    bad = values.ndim > 1 or values.size == 0 or not np.all(np.isfinite(values)) \
        or np.any(values <= 0.0 if positive else values < 0.0) or (at_most_one and np.any(values > 1.0))
    if bad:
        rule = ("finite scalar in (0, 1]" if at_most_one else "finite, positive scalar") if positive \
            else "finite, non-negative scalar"
        raise ValueError(f"{name} must be a {rule} or one value per joint; got {value!r}")
    return float(values) if values.ndim == 0 else tuple(values.tolist())


def _relative_error(value, name):
    error = _number(value, name)
    if not 0.0 <= error < 1.0:
        raise ValueError(f"{name} must be at least 0 and below 1; got {error}")
    return error


@dataclass(frozen=True)
class ArmEffects:
    """The ways the simulated arm differs from the URDF it is given; each
    off by default.

    Parameters
    ----------
    hardening_rad2 : float or array_like of shape (n,), optional
        c of every joint's spring, 1/rad², finite and ≥ 0: each spring
        transmits K (δ + c δ³) over its stretch δ = q_cmd − q, as a
        strain-wave gear stiffens under load. A scalar serves every joint.
        None (the default): linear springs.
    link_mass_error : float, default 0
        Relative, 0 ≤ e < 1: the mass of every link with an ``<inertial>``
        is multiplied by 1 ± u, u uniform in [2/3 e, e] and the sign at
        random (0.15: every link 10–15 % off).
    link_inertia_error : float, default 0
        Relative, 0 ≤ e < 1: each of the three principal moments of every
        link's rotational inertia about its centre of mass is multiplied by
        its own 1 ± u, drawn as the mass's; the principal axes stay. One
        scale per link cannot represent it. Where the moments so drawn would
        break the triangle inequality (a disc-like link), the largest is
        lowered to the sum of the other two, so the tensor stays physical;
        the factors reported are those applied. Independent of the mass
        error: the rotational inertia does not follow the mass.
    link_com_error_m : float, default 0
        m, finite and ≥ 0: the centre of mass of every link is moved by a
        distance uniform in [2/3, 1] times this, in a direction uniform
        over the sphere.
    sensor_mass_kg : float, default 0
        kg, finite and ≥ 0: a sensor of this mass that the calibration is
        not told of, fixed to the TCP link "tool0" as a link of its own (a
        solid sphere of 1 cm radius). The TCP stays where it is; the
        declared payload stays what it is.
    sensor_offset_m : array_like, shape (3,), default (0.05, 0, 0)
        Where the sensor's centre sits, m, from the TCP frame's origin along
        its axes: by default where the default `Accelerometer` sits.
    seed : int, default 0
        The draws of the link errors; one seed, one arm. Each link takes the
        same draws whatever the errors' sizes, so that a larger error moves
        the same links the same way, further.
    servo_bandwidth_hz : float or array_like of shape (n,), optional
        Hz, finite and > 0 (drives: 25–40 Hz): each motor follows the
        command through a position servo of this closed-loop bandwidth (a
        rotor under a PID loop with feedforward of the command's rate,
        loaded by its joint's spring) instead of exactly; the run's
        `motor_angles_rad` are then its encoder's. None (the default): the
        motors are the command.
    servo_damping_ratio : float or array_like of shape (n,), default 0.7
        The loop's damping ratio, finite and > 0; only with a bandwidth.
    servo_integral_ratio : float or array_like of shape (n,), default 0
        The servo's integral pole as a fraction of its bandwidth, in
        [0, 1]; 0, the PD loop, whose motor stands its load over its
        stiffness off the command at rest. An integral puts the motor on
        the command, but can make a barely damped joint ring up. Only with
        a bandwidth.
    rotor_inertia_kgm2 : float or array_like of shape (n,), optional
        The rotor's inertia through the gear, kg·m², finite and > 0; None
        (the default): 10 K / (2π bandwidth)², a loop ten times as stiff as
        the joint's spring. Only with a bandwidth.
    coulomb_fraction : float, optional
        Coulomb friction on every link, as a fraction of that joint's
        gravity torque at `coulomb_pose_rad` on the true arm, finite, in
        [0, 1) (real arms: 0.02–0.03). None (the default): none.
    coulomb_nm : array_like of shape (n,), optional
        Coulomb friction per joint, N·m, finite and ≥ 0, instead of a
        fraction (not both).
    coulomb_pose_rad : array_like of shape (n,), optional
        The pose whose gravity torques `coulomb_fraction` scales, rad; None
        (the default): the zero pose (the UR5 stretched out, its shoulder
        and elbow most loaded).
    viscous_nms_rad : float or array_like of shape (n,), optional
        Viscous friction b on every link, N·m·s/rad, finite and ≥ 0. None
        (the default): none. Friction opposes the link's rate q̇ as
        b q̇ + F_c tanh(q̇ / v_s), v_s = 1 mrad/s: the arm comes to rest
        off its static equilibrium.
    soft_zone_ratio : float or array_like of shape (n,), optional
        r in (0, 1]: each spring's tangent stiffness at zero stretch over K;
        with `soft_zone_width_rad`, springs soft about zero stretch,
        K [δ − (1 − r) w (√π/2) erf(δ/w)] (+ K c δ³ with hardening), r K at
        zero, K well beyond w. None (the default): the cubic springs.
    soft_zone_width_rad : float or array_like of shape (n,), optional
        w, the soft zone's half-width, rad, finite and > 0 (1–3 mrad);
        given with `soft_zone_ratio`.

    Raises
    ------
    ValueError
        Naming the field: "<field> must be finite", "<field> must be at
        least 0 and below 1", "<field> must be non-negative", "sensor_offset_m
        must have shape (3,)", "seed must be a non-negative integer",
        "<field> must be a finite, positive scalar or one value per joint",
        "<field> needs <other>", "coulomb_fraction and coulomb_nm are given
        both".
    """

    hardening_rad2: object = None
    link_mass_error: float = 0.0
    link_inertia_error: float = 0.0
    link_com_error_m: float = 0.0
    sensor_mass_kg: float = 0.0
    sensor_offset_m: tuple = (0.05, 0.0, 0.0)
    seed: int = 0
    servo_bandwidth_hz: object = None
    servo_damping_ratio: object = None
    servo_integral_ratio: object = None
    rotor_inertia_kgm2: object = None
    coulomb_fraction: float = None
    coulomb_nm: object = None
    coulomb_pose_rad: object = None
    viscous_nms_rad: object = None
    soft_zone_ratio: object = None
    soft_zone_width_rad: object = None

    def _check_joint_effects(self):
        ratio = self.servo_integral_ratio
        if ratio is not None:
            values = _joint_values(ratio, "servo_integral_ratio", False)
            if np.any(np.asarray(values) > 1.0):
                raise ValueError(f"servo_integral_ratio must be a finite scalar in [0, 1] or one value per joint; got "
                                 f"{ratio!r}")
            object.__setattr__(self, "servo_integral_ratio", values)
        for name, positive, at_most_one in (("servo_bandwidth_hz", True, False), ("servo_damping_ratio", True, False),
                                            ("rotor_inertia_kgm2", True, False), ("coulomb_nm", False, False),
                                            ("viscous_nms_rad", False, False), ("soft_zone_ratio", True, True),
                                            ("soft_zone_width_rad", True, False)):
            value = getattr(self, name)
            if value is not None:
                object.__setattr__(self, name, _joint_values(value, name, positive, at_most_one))
        if self.coulomb_fraction is not None:
            fraction = _relative_error(self.coulomb_fraction, "coulomb_fraction")
            object.__setattr__(self, "coulomb_fraction", fraction)
            if self.coulomb_nm is not None:
                raise ValueError("coulomb_fraction and coulomb_nm are given both: give one")
        if self.coulomb_pose_rad is not None:
            pose = np.asarray(self.coulomb_pose_rad, dtype=float)
            if pose.ndim != 1 or not np.all(np.isfinite(pose)):
                raise ValueError(f"coulomb_pose_rad must be finite, one angle per joint; got {self.coulomb_pose_rad!r}")
            if self.coulomb_fraction is None:
                raise ValueError("coulomb_pose_rad needs coulomb_fraction")
            object.__setattr__(self, "coulomb_pose_rad", tuple(pose.tolist()))
        for name in ("servo_damping_ratio", "servo_integral_ratio", "rotor_inertia_kgm2"):
            if getattr(self, name) is not None and self.servo_bandwidth_hz is None:
                raise ValueError(f"{name} needs servo_bandwidth_hz")
        if (self.soft_zone_ratio is None) != (self.soft_zone_width_rad is None):
            given, needed = (("soft_zone_ratio", "soft_zone_width_rad") if self.soft_zone_width_rad is None
                             else ("soft_zone_width_rad", "soft_zone_ratio"))
            raise ValueError(f"{given} needs {needed}")

    def __post_init__(self):
        self._check_joint_effects()
        if self.hardening_rad2 is not None:
            hardening = np.asarray(self.hardening_rad2, dtype=float)
            if hardening.ndim > 1 or not np.all(np.isfinite(hardening)) or np.any(hardening < 0.0):
                raise ValueError("hardening_rad2 must be a finite, non-negative scalar or one value per joint; "
                                 f"got {self.hardening_rad2!r}")
            object.__setattr__(self, "hardening_rad2",
                               float(hardening) if hardening.ndim == 0 else tuple(hardening.tolist()))
        object.__setattr__(self, "link_mass_error", _relative_error(self.link_mass_error, "link_mass_error"))
        object.__setattr__(self, "link_inertia_error",
                           _relative_error(self.link_inertia_error, "link_inertia_error"))
        for name in ("link_com_error_m", "sensor_mass_kg"):
            value = _number(getattr(self, name), name)
            if value < 0.0:
                raise ValueError(f"{name} must be non-negative; got {value}")
            object.__setattr__(self, name, value)
        offset = np.asarray(self.sensor_offset_m, dtype=float)
        if offset.shape != (3,) or not np.all(np.isfinite(offset)):
            raise ValueError(f"sensor_offset_m must have shape (3,) and be finite; got {self.sensor_offset_m!r}")
        object.__setattr__(self, "sensor_offset_m", tuple(offset.tolist()))
        if isinstance(self.seed, bool) or not isinstance(self.seed, (int, np.integer)) or self.seed < 0:
            raise ValueError(f"seed must be a non-negative integer; got {self.seed!r}")


def joint_effect_arguments(effects, dynamics):
    """The keyword arguments of `_shaper_core.ElasticJointArm` for the
    joint effects of `effects` on the arm of `dynamics` (the true arm's):
    each scalar spread over the joints,
    a Coulomb fraction turned into N·m by that arm's gravity torques."""
    n = dynamics.num_joints

    def spread(value):
        if value is None:
            return None
        return np.full(n, float(value)) if np.ndim(value) == 0 else np.asarray(value, dtype=float)

    arguments = dict(servo_bandwidth_hz=spread(effects.servo_bandwidth_hz),
                     servo_damping_ratio=spread(effects.servo_damping_ratio),
                     servo_integral_ratio=spread(effects.servo_integral_ratio),
                     rotor_inertia_kgm2=spread(effects.rotor_inertia_kgm2),
                     coulomb_nm=spread(effects.coulomb_nm), viscous_nms_rad=spread(effects.viscous_nms_rad),
                     soft_zone_ratio=spread(effects.soft_zone_ratio),
                     soft_zone_width_rad=spread(effects.soft_zone_width_rad))
    if effects.coulomb_fraction is not None:
        pose = np.zeros(n) if effects.coulomb_pose_rad is None else np.asarray(effects.coulomb_pose_rad)
        if pose.shape != (n,):
            raise ValueError(f"coulomb_pose_rad must have shape ({n},); got {pose.shape}")
        arguments["coulomb_nm"] = effects.coulomb_fraction * np.abs(dynamics.get_gravity_torque(pose))
    return {name: value for name, value in arguments.items() if value is not None}


@dataclass(frozen=True)
class LinkError:
    """What was drawn for one link, as applied to its ``<inertial>``.

    `mass_factor` multiplies the mass; `inertia_factors` the three principal
    moments about the centre of mass (along the inertial frame's x, y, z
    when the URDF's tensor is diagonal, else in ascending order of the
    moments); `com_shift_m` moves the centre of mass, m, along the link
    frame's axes."""

    mass_factor: float
    inertia_factors: tuple
    com_shift_m: tuple


@dataclass(frozen=True)
class TrueArm:
    """The arm as it is, against the URDF it is described by.

    `urdf_text` is its URDF; `link_errors` maps every link with an
    ``<inertial>``, in the file's order, to what was drawn for it;
    `sensor_link` is the undeclared sensor's link, None without one."""

    urdf_text: str
    link_errors: dict = field(default_factory=dict)
    sensor_link: str = None


def _format(value):
    # The shortest text that reads back as the same double: an unperturbed
    # number survives the rewrite exactly.
    return repr(float(value))


def _vector_text(values):
    return " ".join(_format(value) for value in values)


def _read_vector(text, what):
    values = [float(piece) for piece in (text or "0 0 0").split()]
    if len(values) != 3:
        raise ValueError(f"{what} must hold three numbers; got {text!r}")
    return np.array(values)


def _drawn_factors(signs, magnitudes, error):
    return 1.0 + np.where(signs > 0, 1.0, -1.0) * error * (LEAST_FRACTION + (1.0 - LEAST_FRACTION) * magnitudes)


def _scaled_inertia(tensor, factors):
    """The tensor with its principal moments scaled, kept physical; and the
    factors applied."""
    if np.all(factors == 1.0):
        # Unperturbed, the tensor is written back as it was read, not as
        # its eigendecomposition gives it back.
        return tensor, factors
    if np.count_nonzero(tensor - np.diag(np.diag(tensor))) == 0:
        # Principal already: keep the axes as written, whatever the order of
        # the moments (an eigensolver would sort them and may turn the axes
        # of equal moments).
        moments, axes = np.diag(tensor).copy(), np.eye(3)
    else:
        moments, axes = np.linalg.eigh(tensor)
    scaled = moments * factors
    largest = int(np.argmax(scaled))
    others = scaled.sum() - scaled[largest]
    if scaled[largest] > others:
        scaled[largest] = others
    applied = np.where(moments > 0.0, scaled / np.where(moments > 0.0, moments, 1.0), factors)
    return axes @ np.diag(scaled) @ axes.T, applied


def _perturb_link(link, inertial, effects, rng, path):
    name = link.get("name")
    # The same number of draws for every link, whatever is switched on.
    signs = rng.integers(0, 2, size=4)
    magnitudes = rng.random(5)
    direction = rng.normal(size=3)
    try:
        mass_element = inertial.find("mass")
        inertia_element = inertial.find("inertia")
        mass_kg = float(mass_element.get("value"))
        keys = ("ixx", "ixy", "ixz", "iyy", "iyz", "izz")
        ixx, ixy, ixz, iyy, iyz, izz = (float(inertia_element.get(key)) for key in keys)
        origin = inertial.find("origin")
        com_m = _read_vector(None if origin is None else origin.get("xyz"), "origin xyz")
    except (AttributeError, TypeError, ValueError) as error:
        raise ValueError(f"{path}: link '{name}' has an <inertial> this cannot read ({error})") from None

    mass_factor = float(_drawn_factors(signs[:1], magnitudes[:1], effects.link_mass_error)[0])
    mass_element.set("value", _format(mass_kg * mass_factor))

    tensor = np.array([[ixx, ixy, ixz], [ixy, iyy, iyz], [ixz, iyz, izz]])
    factors = _drawn_factors(signs[1:], magnitudes[1:4], effects.link_inertia_error)
    scaled, applied = _scaled_inertia(tensor, factors)
    for (row, column), key in zip(((0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)), keys):
        inertia_element.set(key, _format(scaled[row, column]))

    length_m = effects.link_com_error_m * (LEAST_FRACTION + (1.0 - LEAST_FRACTION) * magnitudes[4])
    shift_m = length_m * direction / np.linalg.norm(direction)
    if origin is None:
        origin = ElementTree.SubElement(inertial, "origin", {"rpy": "0 0 0"})
    origin.set("xyz", _vector_text(com_m + shift_m))
    return LinkError(mass_factor, tuple(applied.tolist()), tuple(shift_m.tolist()))


def _add_sensor(robot, effects, path):
    links = {link.get("name") for link in robot.findall("link")}
    if TOOL_LINK not in links:
        raise ValueError(f"sensor_mass_kg needs the TCP link '{TOOL_LINK}' to carry the sensor; {path} has none")
    name, suffix = SENSOR_LINK, 1
    while name in links:
        name, suffix = f"{SENSOR_LINK}_{suffix}", suffix + 1
    mass_kg = effects.sensor_mass_kg
    moment = _format(0.4 * mass_kg * SENSOR_RADIUS_M**2)
    link = ElementTree.SubElement(robot, "link", {"name": name})
    inertial = ElementTree.SubElement(link, "inertial")
    ElementTree.SubElement(inertial, "mass", {"value": _format(mass_kg)})
    ElementTree.SubElement(inertial, "origin", {"xyz": "0 0 0", "rpy": "0 0 0"})
    ElementTree.SubElement(inertial, "inertia", {"ixx": moment, "ixy": "0", "ixz": "0", "iyy": moment, "iyz": "0",
                                                 "izz": moment})
    joint = ElementTree.SubElement(robot, "joint", {"name": f"{TOOL_LINK}-{name}_fixed_joint", "type": "fixed"})
    ElementTree.SubElement(joint, "origin", {"xyz": _vector_text(effects.sensor_offset_m), "rpy": "0 0 0"})
    ElementTree.SubElement(joint, "parent", {"link": TOOL_LINK})
    ElementTree.SubElement(joint, "child", {"link": name})
    return name


def true_arm(urdf_path, effects):
    """The arm of `urdf_path` as it really is under `effects`: its URDF and
    what was drawn.

    Every link with an ``<inertial>`` takes its drawn errors (see
    `ArmEffects`); a massless link stays massless. With a `sensor_mass_kg`,
    the sensor is a link of its own fixed to "tool0". Nothing else of the
    URDF changes; its comments are not kept.

    Raises
    ------
    ValueError
        "<path>: not a URDF (...)" for a file that is not XML with a
        ``<robot>`` root; "<path>: link '<name>' has an <inertial> this
        cannot read (...)"; "sensor_mass_kg needs the TCP link 'tool0' to
        carry the sensor; <path> has none".
    OSError
        The file cannot be read.
    """
    if not isinstance(effects, ArmEffects):
        raise TypeError(f"effects must be an ArmEffects; got {type(effects).__name__}")
    path = os.fspath(urdf_path)
    try:
        robot = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as error:
        raise ValueError(f"{path}: not a URDF ({error})") from None
    if robot.tag != "robot":
        raise ValueError(f"{path}: not a URDF (its root is <{robot.tag}>, not <robot>)")
    rng = np.random.default_rng(effects.seed)
    link_errors = {}
    for link in robot.findall("link"):
        inertial = link.find("inertial")
        if inertial is not None:
            link_errors[link.get("name")] = _perturb_link(link, inertial, effects, rng, path)
    sensor_link = _add_sensor(robot, effects, path) if effects.sensor_mass_kg > 0.0 else None
    ElementTree.indent(robot, space="  ")
    text = ElementTree.tostring(robot, encoding="unicode")
    return TrueArm('<?xml version="1.0" encoding="utf-8"?>\n' + text + "\n", link_errors, sensor_link)


def write_true_urdf(urdf_path, effects, out_path):
    """Writes the URDF of `true_arm(urdf_path, effects)` to `out_path` and
    returns that `TrueArm`. Raises as `true_arm`, and OSError when
    `out_path` cannot be written."""
    arm = true_arm(urdf_path, effects)
    with open(out_path, "w", encoding="utf-8") as out:
        out.write(arm.urdf_text)
    return arm
