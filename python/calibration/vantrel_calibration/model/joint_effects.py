"""What an arm's joints do beyond their spring and damper: a position servo
that drives each motor, friction on each link, a spring soft about zero
stretch. The simulated arm (`_shaper_core.ElasticJointArm`) has each of
them; an `ArmModel` that states them has its feedforward and its simulation
honour them.

- Servo: the motor, a rotor of inertia J_m, follows the command through a
  PD loop (PID with `servo_integral_ratio` ρ > 0) whose poles sit at
  bandwidth ω = 2π `servo_bandwidth_hz`, damping ratio `servo_damping_ratio`.
- Friction: b q̇ + F_c tanh(q̇ / v_s) opposes each link's rate, F_c
  `coulomb_nm`, b `viscous_nms_rad`, v_s `sign_velocity_rad_s`. A gear's
  Coulomb friction grows with the load it carries: with
  `coulomb_nm_per_kg` F_1, the arm carrying m kg has F_c + m F_1
  (`at_payload`); without it, F_c at every payload.
- Soft zone: the spring transmits K [δ − (1 − r) w (√π/2) erf(δ/w)] (+ its
  hardening), r `soft_zone_ratio`, w `soft_zone_width_rad`.
"""

from dataclasses import dataclass, replace

import numpy as np

# Members that come together: an effect is all of its fields or none.
_GROUPS = {
    "servo": ("servo_bandwidth_hz", "servo_damping_ratio", "rotor_inertia_kgm2", "servo_integral_ratio"),
    "friction": ("coulomb_nm", "viscous_nms_rad"),
    "soft_zone": ("soft_zone_ratio", "soft_zone_width_rad"),
}
# Each field's rule: the lowest value, whether it is excluded, and the
# highest (the simulated arm's own checks).
_RULES = {
    "servo_bandwidth_hz": (0.0, True, np.inf),
    "servo_damping_ratio": (0.0, True, np.inf),
    "rotor_inertia_kgm2": (0.0, True, np.inf),
    "servo_integral_ratio": (0.0, False, 1.0),
    "coulomb_nm": (0.0, False, np.inf),
    "viscous_nms_rad": (0.0, False, np.inf),
    "coulomb_nm_per_kg": (0.0, False, np.inf),
    "soft_zone_ratio": (0.0, True, 1.0),
    "soft_zone_width_rad": (0.0, True, np.inf),
}
# The simulated arm's keyword for a field where it names it otherwise.
_ARM_KEYWORDS = {"sign_velocity_rad_s": "coulomb_velocity_rad_s"}


@dataclass(frozen=True)
class JointEffects:
    """The effects of an arm's joints (see the module's text): each field a
    value per joint, or None where the arm lacks the effect. A servo's four
    fields, friction's two and the soft zone's two come together;
    `sign_velocity_rad_s` (rad/s, > 0) counts only with friction. At least
    one effect. `ValueError` naming the field for anything else."""

    servo_bandwidth_hz: np.ndarray = None
    servo_damping_ratio: np.ndarray = None
    rotor_inertia_kgm2: np.ndarray = None
    servo_integral_ratio: np.ndarray = None
    coulomb_nm: np.ndarray = None
    viscous_nms_rad: np.ndarray = None
    sign_velocity_rad_s: float = 1e-3
    soft_zone_ratio: np.ndarray = None
    soft_zone_width_rad: np.ndarray = None
    coulomb_nm_per_kg: np.ndarray = None

    def __post_init__(self):
        present = [name for name in _RULES if getattr(self, name) is not None]
        if not present:
            raise ValueError("JointEffects needs at least one effect: a servo, friction or a soft zone")
        for group in _GROUPS.values():
            given = [name for name in group if getattr(self, name) is not None]
            if given and len(given) < len(group):
                missing = next(name for name in group if name not in given)
                raise ValueError(f"{missing} must be given with {given[0]}")
        # Every field as long as the first given: a length that differs is
        # the later field's fault.
        count = len(np.atleast_1d(getattr(self, present[0])))
        for name in present:
            lowest, strict, highest = _RULES[name]
            value = np.array(getattr(self, name), dtype=float)
            if value.shape != (count,) or not np.all(np.isfinite(value)) or np.any(value < lowest) \
                    or (strict and np.any(value == lowest)) or np.any(value > highest):
                rule = f"{'>' if strict else '>='} {lowest:g}" + (f" and <= {highest:g}" if highest < np.inf else "")
                raise ValueError(f"{name} must hold {count} finite values {rule}; got {getattr(self, name)}")
            value.setflags(write=False)
            object.__setattr__(self, name, value)
        if self.coulomb_nm_per_kg is not None and self.coulomb_nm is None:
            raise ValueError("coulomb_nm_per_kg needs coulomb_nm: it grows friction the effects do not have")
        velocity = self.sign_velocity_rad_s
        if isinstance(velocity, bool) or not isinstance(velocity, (int, float, np.floating)) \
                or not np.isfinite(velocity) or velocity <= 0.0:
            raise ValueError(f"sign_velocity_rad_s must be a finite number > 0; got {velocity!r}")
        object.__setattr__(self, "sign_velocity_rad_s", float(velocity))

    @property
    def joint_count(self):
        name = next(name for name in _RULES if getattr(self, name) is not None)
        return len(getattr(self, name))

    @property
    def friction(self):
        return self.coulomb_nm is not None

    def fields(self):
        """The fields the effects have, by name (None fields left out;
        `sign_velocity_rad_s` only with friction)."""
        names = [name for name in _RULES if getattr(self, name) is not None and name != "coulomb_nm_per_kg"]
        if self.friction:
            names.insert(names.index("viscous_nms_rad") + 1, "sign_velocity_rad_s")
        if self.coulomb_nm_per_kg is not None:
            names.insert(names.index("sign_velocity_rad_s") + 1, "coulomb_nm_per_kg")
        return {name: getattr(self, name) for name in names}

    def at_payload(self, payload_kg):
        """The effects of the arm carrying `payload_kg`: its Coulomb
        friction grown by `coulomb_nm_per_kg` times the payload, with no
        growth left (these effects as they are without one)."""
        if self.coulomb_nm_per_kg is None:
            return self
        return replace(self, coulomb_nm=self.coulomb_nm + float(payload_kg) * self.coulomb_nm_per_kg,
                       coulomb_nm_per_kg=None)

    def arguments(self, payload_kg=None):
        """The keyword arguments `_shaper_core.ElasticJointArm(dynamics, K,
        D, c, **arguments)` takes for these effects, on the arm carrying
        `payload_kg` (`at_payload`; needed where the friction grows with
        it)."""
        if self.coulomb_nm_per_kg is not None and payload_kg is None:
            raise ValueError("payload_kg must be given: the effects' Coulomb friction grows with the payload")
        effects = self if payload_kg is None else self.at_payload(payload_kg)
        return {_ARM_KEYWORDS.get(name, name): value for name, value in effects.fields().items()}
