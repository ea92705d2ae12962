"""The effects beyond springs and bodies that a move fit may add to the
arm's model: a position servo between the command and each motor, friction
on each link, and a spring soft about zero stretch (`JointEffects`).

Small steps at rest hardly show them, a move does: a servo lags a fast
command, friction takes energy in proportion to a swing's travel rather
than its speed, and a spring soft about zero rings ever slower as its
ringing dies away. Each effect is a group of per-joint parameters in the
move fit's vector, in coordinates of about one unit per plausible change:

================= =========================== ==================================
group             parameter (tangent name)    coordinate
================= =========================== ==================================
``servo``         bandwidth (servo_bandwidth) log(bandwidth / `SERVO_START_HZ`)
``friction``      Coulomb (coulomb)           F_c / `COULOMB_SCALE_NM`
                  viscous (viscous)           b / `VISCOUS_SCALE_NMS_RAD`
``soft_zone``     ratio (soft_ratio)          logit r
                  half-width (soft_width)     log(w / `SOFT_WIDTH_START_RAD`)
``load_friction`` growth (coulomb_per_kg)     F_1 / `COULOMB_PER_KG_SCALE_NM_KG`
================= =========================== ==================================

``load_friction`` is friction's own refinement, never an effect asked for
by name: a gear's Coulomb friction grows with the load it carries, so the
arm carrying m kg has F_c + m F_1. Swings at one payload cannot tell F_1
from F_c; the move fit tries it where the swings were recorded at two
payloads and friction was kept (`move_fit.fit_moves_choosing_effects`).

Each coordinate has a prior about the plain spring's side: no friction,
a soft zone barely there, a servo of a drive's usual bandwidth; as wide as
the plausible range, so that the moves decide wherever they show the
effect, and a joint they never show it on keeps the plain law.

The servo's loop keeps the ζ of a drive's tuning (`SERVO_DAMPING_RATIO`), a
PD loop (integral ratio 0), and a rotor whose inertia puts its
proportional gain at ten times its joint's stiffness at the start's
bandwidth (`DefaultRotorInertia` of the native model): of the loop, the
moves show its bandwidth best. The move fit sizes the rotor again, the
same way, from the stiffness and bandwidth it has reached before each of
its solves (`size_rotor`): a rotor held at the start's 30 Hz puts a
35 Hz loop's gain a third too high, which the swings show at tens of
times their noise.

Friction's sign is a model's own, as sharp as an arm's Coulomb friction
(`JointEffects`' 1 mrad/s), never the fit's: the fit integrates at 1 ms and
smooths the sign over `FRICTION_SIGN_VELOCITY_RAD_S` for it (`move_fit.
elastic_arm`), which changes a swing's readings by nothing they show, but
a feedforward that inverted it would let go of the Coulomb torque while the
link still slides into its goal (below 20 mrad/s): the link stops short by
up to F_c / K and creeps on for seconds, the whole residual on a small move.
"""

import math

import numpy as np

from .joint_effects import JointEffects

EFFECT_GROUPS = ("servo", "friction", "soft_zone")
# Friction growing with the payload: fitted with "friction", where the
# swings span payloads (see the module's text).
LOAD_FRICTION = "load_friction"
SERVO_START_HZ = 30.0
# A loop faster than this is a motor that follows its command exactly, as far
# as the arm's modes can tell; the fit's 1 ms integration step holds it.
SERVO_MAX_HZ = 200.0
SERVO_DAMPING_RATIO = 0.7
SERVO_LOOP_OVER_SPRING = 10.0
# How far the fit's integration smooths friction's sign, rad/s: wide enough
# for its 1 ms step, far below a swing's speeds.
FRICTION_SIGN_VELOCITY_RAD_S = 0.02
COULOMB_SCALE_NM = 1.0
VISCOUS_SCALE_NMS_RAD = 1.0
# A tenth of a N·m per kg: a few percent of the gravity torque a kilogram
# puts on a shoulder.
COULOMB_PER_KG_SCALE_NM_KG = 0.1
SOFT_RATIO_START = 0.9
# A strain-wave gear is about a third as stiff at no load as loaded; a
# spring far softer about zero would let a joint that gravity tips at some
# pose (a shoulder held upright) fall there, which no real arm does.
SOFT_RATIO_MIN = 0.2
SOFT_WIDTH_START_RAD = 1e-3
# (tangent name, start, prior sigma, lower, upper) per coordinate.
_COORDINATES = {
    "servo": (("servo_bandwidth", 0.0, 1.0, math.log(2.0 / SERVO_START_HZ), math.log(SERVO_MAX_HZ / SERVO_START_HZ)),),
    "friction": (("coulomb", 0.0, 20.0, 0.0, 1e3), ("viscous", 0.0, 20.0, 0.0, 1e3)),
    LOAD_FRICTION: (("coulomb_per_kg", 0.0, 20.0, 0.0, 1e3 / COULOMB_PER_KG_SCALE_NM_KG),),
    "soft_zone": (("soft_ratio", math.log(SOFT_RATIO_START / (1.0 - SOFT_RATIO_START)), 3.0,
                   math.log(SOFT_RATIO_MIN / (1.0 - SOFT_RATIO_MIN)), math.log(0.999 / 0.001)),
                  ("soft_width", 0.0, 2.0, math.log(1e-5 / SOFT_WIDTH_START_RAD), math.log(0.05 / SOFT_WIDTH_START_RAD))),
}


def check_effects(effects):
    """`effects` as a tuple in `EFFECT_GROUPS`' order (`LOAD_FRICTION` last,
    only with "friction"); refuses an unknown group naming it."""
    unknown = [group for group in effects if group not in EFFECT_GROUPS + (LOAD_FRICTION,)]
    if unknown:
        raise ValueError(f"effects names no effect the move fit knows: {unknown[0]!r} (one of "
                         f"{', '.join(EFFECT_GROUPS)})")
    if LOAD_FRICTION in effects and "friction" not in effects:
        raise ValueError(f"effects names {LOAD_FRICTION!r} without 'friction': it grows the friction fitted")
    return tuple(group for group in EFFECT_GROUPS + (LOAD_FRICTION,) if group in effects)


class EffectParameters:
    """The coordinates of the effects `groups` for an arm of `stiffness_nm_rad`
    (the start's: it sets the servo's rotor), as one vector."""

    def __init__(self, groups, stiffness_nm_rad):
        self.groups = check_effects(groups)
        stiffness_nm_rad = np.asarray(stiffness_nm_rad, dtype=float)
        n = len(stiffness_nm_rad)
        self.joint_count = n
        self.slices, start = {}, 0
        for group in self.groups:
            for name, *_ in _COORDINATES[group]:
                self.slices[name] = slice(start, start + n)
                start += n
        self.size = start
        self.size_rotor(stiffness_nm_rad, SERVO_START_HZ)

    def size_rotor(self, stiffness_nm_rad, bandwidth_hz):
        """Sizes each servo's rotor so that its proportional gain is
        `SERVO_LOOP_OVER_SPRING` times `stiffness_nm_rad` at `bandwidth_hz`
        (each per joint, or one for all)."""
        omega = 2.0 * math.pi * np.asarray(bandwidth_hz, dtype=float)
        self.rotor_inertia_kgm2 = SERVO_LOOP_OVER_SPRING * np.asarray(stiffness_nm_rad, dtype=float) / omega ** 2

    def _table(self, column):
        return np.concatenate([np.full(self.joint_count, row[column]) for group in self.groups
                               for row in _COORDINATES[group]]) if self.size else np.zeros(0)

    def start(self):
        return self._table(1)

    def bounds(self):
        return self._table(3), self._table(4)

    def priors(self, x):
        """The prior residuals, about the start over each sigma."""
        return (x - self.start()) * self.prior_slopes()

    def prior_slopes(self):
        """Each prior residual's derivative by its coordinate."""
        return 1.0 / self._table(2)

    def effects(self, x):
        """The `JointEffects` of `x`; None without groups."""
        if not self.groups:
            return None
        values = {name: x[part] for name, part in self.slices.items()}
        n = self.joint_count
        fields = {}
        if "servo" in self.groups:
            fields.update(servo_bandwidth_hz=SERVO_START_HZ * np.exp(values["servo_bandwidth"]),
                          servo_damping_ratio=np.full(n, SERVO_DAMPING_RATIO),
                          rotor_inertia_kgm2=self.rotor_inertia_kgm2, servo_integral_ratio=np.zeros(n))
        if "friction" in self.groups:
            # The sign as sharp as `JointEffects` has it: what the model
            # states and its feedforward inverts (see the module's text).
            fields.update(coulomb_nm=np.maximum(values["coulomb"], 0.0) * COULOMB_SCALE_NM,
                          viscous_nms_rad=np.maximum(values["viscous"], 0.0) * VISCOUS_SCALE_NMS_RAD)
        if LOAD_FRICTION in self.groups:
            fields.update(coulomb_nm_per_kg=np.maximum(values["coulomb_per_kg"], 0.0) * COULOMB_PER_KG_SCALE_NM_KG)
        if "soft_zone" in self.groups:
            fields.update(soft_zone_ratio=1.0 / (1.0 + np.exp(-values["soft_ratio"])),
                          soft_zone_width_rad=SOFT_WIDTH_START_RAD * np.exp(values["soft_width"]))
        return JointEffects(**fields)

    def vector(self, effects):
        """The coordinates of `effects` (`JointEffects`, the groups'
        fields), within the bounds; a group `effects` lacks at its prior's
        centre."""
        x = self.start()
        if effects is None:
            return x
        n = self.joint_count
        given = {}
        if effects.servo_bandwidth_hz is not None:
            given["servo_bandwidth"] = np.log(effects.servo_bandwidth_hz / SERVO_START_HZ)
        if effects.coulomb_nm is not None:
            given.update(coulomb=effects.coulomb_nm / COULOMB_SCALE_NM,
                         viscous=effects.viscous_nms_rad / VISCOUS_SCALE_NMS_RAD,
                         coulomb_per_kg=np.zeros(n) if effects.coulomb_nm_per_kg is None
                         else effects.coulomb_nm_per_kg / COULOMB_PER_KG_SCALE_NM_KG)
        if effects.soft_zone_ratio is not None:
            ratio = np.clip(effects.soft_zone_ratio, 1e-9, 1.0 - 1e-9)
            given.update(soft_ratio=np.log(ratio / (1.0 - ratio)),
                         soft_width=np.log(effects.soft_zone_width_rad / SOFT_WIDTH_START_RAD))
        for name, part in self.slices.items():
            if name in given:
                x[part] = given[name]
        low, high = self.bounds()
        return np.clip(x, low, high)

    def directions(self, x):
        """The tangent run's directions of these coordinates, and each
        direction's derivative by its coordinate (the chain's diagonal).
        A Coulomb growth's direction is its joint's Coulomb's, whose
        derivative by it is the payload's mass (`move_fit` carries it move
        by move): here its slope per kg."""
        effects = self.effects(x)
        directions, slopes = [], []
        for name, part in self.slices.items():
            directions += [(name, j) for j in range(self.joint_count)]
            if name == "servo_bandwidth":
                slopes.append(effects.servo_bandwidth_hz)
            elif name == "coulomb":
                slopes.append(np.full(self.joint_count, COULOMB_SCALE_NM))
            elif name == "viscous":
                slopes.append(np.full(self.joint_count, VISCOUS_SCALE_NMS_RAD))
            elif name == "coulomb_per_kg":
                slopes.append(np.full(self.joint_count, COULOMB_PER_KG_SCALE_NM_KG))
            elif name == "soft_ratio":
                ratio = effects.soft_zone_ratio
                slopes.append(ratio * (1.0 - ratio))
            else:
                slopes.append(effects.soft_zone_width_rad)
        return directions, (np.concatenate(slopes) if slopes else np.zeros(0))

    def in_modes(self):
        """The coordinates the model's modes at rest depend on: the soft
        zone's and the servo's (friction, smooth, vanishes at rest)."""
        columns = [np.arange(part.start, part.stop) for name, part in self.slices.items()
                   if name in ("soft_ratio", "soft_width", "servo_bandwidth")]
        return np.concatenate(columns) if columns else np.zeros(0, dtype=int)

    def natural(self, x, covariance):
        """Each effect parameter's standard deviation in its own units, by
        the `JointEffects` field."""
        spread = np.sqrt(np.maximum(np.diag(covariance), 0.0))
        _, slopes = self.directions(x)
        fields = {"servo_bandwidth": "servo_bandwidth_hz", "coulomb": "coulomb_nm", "viscous": "viscous_nms_rad",
                  "coulomb_per_kg": "coulomb_nm_per_kg",
                  "soft_ratio": "soft_zone_ratio", "soft_width": "soft_zone_width_rad"}
        return {fields[name]: spread[part] * slopes[part] for name, part in self.slices.items()}
