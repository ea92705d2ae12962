"""Swings: one joint moved far and fast, as working moves move it, then
held while the arm rings.

Small steps see the springs near their rest, where a spring that stiffens
with load, or one that is soft about zero, looks linear, and a joint that
gravity never loads (a vertical first axis) shows nothing of its law. A
working move's own inertia stretches every spring far beyond that: on the
UR5 the main job's move deflects the base joint's spring by 38 mrad, which
no step of a few milliradians does. So the plan swings each joint once,
about a radian as fast as the URDF's velocity and effort limits allow
(`move_timing`), there and back, holding each end while the arm rings; the
calibration fits the model to what the accelerometer records of them
(output error), where the springs' laws, the bodies that load them and the
drive between command and motor all show at the deflections that matter.

Each joint swings at the plan's pose where its own inertia is largest (the
deflection a move gives it is its inertia times its acceleration over its
stiffness), away from the limits by the swing, with every joint frame and
the tool point above the floor along the way.

A spring soft about zero stretch (a gear's backlash zone) shows its shape
only where its stretch stays near zero for a while. At those poses gravity
keeps the shoulder's and elbow's springs stretched tens of milliradians
beyond a zone of a few (a UR5's shoulder 43 mrad), and a swing carries them
through it in milliseconds: the swings then show the zone's offset
(1 − r) w √π/2 far better than its ratio r and half-width w apart, and
where friction acts on the same joints the fit trades them against it (a
UR5 with a zone of 0.3 within 2 mrad and friction: 0.58 within 3.3 mrad,
only the offset right). So the joints that
gravity loads also swing once at the unloaded pose (`unloaded_pose`), where
their gravity torques vanish: held there, each spring rings down through
zero stretch, slower inside the zone, and comes to rest within it.
"""

from dataclasses import dataclass
import math

import numpy as np

from .floor import above_floor
from .move_timing import held, move_duration_s, quintic, urdf_limits

DEFAULT_SWING_RAD = 1.0
# A swing shorter than this moves the joint no faster than a step does.
MIN_SWING_RAD = 0.3
# Long enough to see the lowest modes (2 Hz) ring two periods.
DEFAULT_SWING_HOLD_S = 1.0
# Points along a swing's path at which the floor is checked.
_FLOOR_CHECKS = 16
# A joint gravity loads less than this share of the most loaded joint's
# largest load over the plan's poses rests near zero stretch at some of them
# anyway: it gets no swing at the unloaded pose.
UNLOADED_LOAD_SHARE = 0.1
# The unloaded pose's gravity torques, each over its joint's largest over
# the plan's poses, are driven below this: a few tenths of a milliradian of
# stretch on a UR5's shoulder, well inside a gear's backlash zone.
UNLOADED_TOLERANCE = 0.01
# A swing as a plan stores it: no quintic of a radian takes longer, and no
# arm needs longer to ring down.
MAX_SWING_DURATION_S = 60.0
MAX_SWING_HOLD_S = 60.0


@dataclass(frozen=True)
class Swing:
    """One joint's swing: from `pose_rad` by `amplitude_rad` (either sign)
    and back, each way a quintic of `duration_s`, played with `payload_kg`
    (None: the plan's own, whatever the arm carries)."""

    joint: int
    pose_rad: np.ndarray
    amplitude_rad: float
    duration_s: float
    payload_kg: float = None

    def command(self, sample_time_s, rest_before_s, hold_s):
        """The swing's command: `rest_before_s` at the pose, the swing out,
        `hold_s` there, the swing back, `hold_s` at the pose."""
        goal = self.pose_rad.copy()
        goal[self.joint] += self.amplitude_rad
        out = quintic(self.pose_rad, goal, self.duration_s, sample_time_s)
        back = quintic(goal, self.pose_rad, self.duration_s, sample_time_s)
        rows = [held(self.pose_rad[None], rest_before_s, sample_time_s), out, held(out, hold_s, sample_time_s),
                back, held(back, hold_s, sample_time_s)]
        return np.vstack([r for r in rows if len(r)])

    def experiment(self, sample_time_s, rest_before_s, hold_s, repeat=1):
        """The swing as a plan's `Experiment` (kind "swing"), named
        ``swing_joint<j>``, or ``swing_joint<j>_second_payload`` at a
        payload of its own; the `repeat`-th swing of its joint at its
        payload (from 1) has ``_<repeat>`` appended beyond the first."""
        from .excitation import Experiment

        name = f"swing_joint{self.joint}" + ("" if self.payload_kg is None else "_second_payload")
        name += "" if repeat == 1 else f"_{repeat}"
        return Experiment(name, -1, self.pose_rad.copy(), self.joint, self.command(sample_time_s, rest_before_s, hold_s),
                          sample_time_s, 0, self.payload_kg, "swing")


def swing_experiments(swings, sample_time_s, rest_before_s, hold_s):
    """`swings` as `Experiment`s, in their order, each of a name of its
    own: a joint that swings again at the same payload (at the unloaded
    pose) is numbered from its second swing on, so that a plan whose joints
    swing once each names them as it always did."""
    seen, experiments = {}, []
    for swing in swings:
        key = (swing.joint, swing.payload_kg)
        seen[key] = seen.get(key, 0) + 1
        experiments.append(swing.experiment(sample_time_s, rest_before_s, hold_s, seen[key]))
    return experiments


def with_swings(steps, swing_experiments):
    """A plan's experiments with its swings (and validation moves, in the
    order given): those at the plan's own payload after the last step at
    it, the others last, so that the payload changes once."""
    own = [e for e in swing_experiments if e.payload_kg is None]
    others = [e for e in swing_experiments if e.payload_kg is not None]
    last_own = max((k for k, e in enumerate(steps) if e.payload_kg is None), default=len(steps) - 1)
    return steps[:last_own + 1] + own + steps[last_own + 1:] + others


def checked_swings(joints, poses_rad, amplitudes_rad, durations_s, hold_s, joint_count, payloads_kg=None):
    """`Swing`s from a plan's arrays, each checked: `joints` integers of
    `joint_count` joints, `poses_rad` [swings, joints] finite,
    `amplitudes_rad` of `MIN_SWING_RAD`..π either way, `durations_s` within
    (0, `MAX_SWING_DURATION_S`], `hold_s` within 0..`MAX_SWING_HOLD_S`,
    `payloads_kg` (optional) kg within 0..1000 or NaN for the plan's own.

    Raises
    ------
    ValueError
        Naming the array and the swing.
    """
    joints = np.asarray(joints)
    poses = np.asarray(poses_rad, dtype=float)
    amplitudes, durations = np.asarray(amplitudes_rad, dtype=float), np.asarray(durations_s, dtype=float)
    count = len(joints) if joints.ndim == 1 else -1
    if count < 1 or joints.dtype.kind not in "iu":
        raise ValueError(f"swing_joint must list one joint per swing, as integers; got {joints.tolist()!r}")
    if poses.shape != (count, joint_count):
        raise ValueError(f"swing_pose_rad must have shape ({count}, {joint_count}); got {poses.shape}")
    payloads = np.full(count, np.nan) if payloads_kg is None else np.asarray(payloads_kg, dtype=float)
    for name, values in (("swing_amplitude_rad", amplitudes), ("swing_duration_s", durations),
                         ("swing_payload_kg", payloads)):
        if values.shape != (count,):
            raise ValueError(f"{name} must have shape ({count},); got {values.shape}")
    if not np.all(np.isnan(payloads) | ((payloads >= 0.0) & (payloads <= 1000.0))):
        raise ValueError("swing_payload_kg must hold payloads within 0..1000 kg, or NaN for the plan's own")
    if not (np.ndim(hold_s) == 0 and math.isfinite(float(hold_s)) and 0.0 <= float(hold_s) <= MAX_SWING_HOLD_S):
        raise ValueError(f"swing_hold_s must be one number within 0..{MAX_SWING_HOLD_S:g} s; got {hold_s!r}")
    swings = []
    for k in range(count):
        joint, amplitude, duration = int(joints[k]), float(amplitudes[k]), float(durations[k])
        if not 0 <= joint < joint_count:
            raise ValueError(f"swing_joint[{k}] must be a joint of 0..{joint_count - 1}; got {joint}")
        if not np.all(np.isfinite(poses[k])):
            raise ValueError(f"swing_pose_rad[{k}] must be finite")
        if not (math.isfinite(amplitude) and MIN_SWING_RAD <= abs(amplitude) <= math.pi):
            raise ValueError(f"swing_amplitude_rad[{k}] must be {MIN_SWING_RAD}..π rad either way; got {amplitude}")
        if not (math.isfinite(duration) and 0.0 < duration <= MAX_SWING_DURATION_S):
            raise ValueError(f"swing_duration_s[{k}] must lie within (0, {MAX_SWING_DURATION_S:g}] s; got {duration}")
        swings.append(Swing(joint, poses[k].copy(), amplitude, duration,
                            None if math.isnan(payloads[k]) else float(payloads[k])))
    return swings


def swing_arrays(swings, hold_s):
    """A plan file's arrays of `swings` (`checked_swings` reads them
    back)."""
    return {"swing_joint": np.array([s.joint for s in swings], dtype=np.int64),
            "swing_pose_rad": np.array([s.pose_rad for s in swings], dtype=float),
            "swing_amplitude_rad": np.array([s.amplitude_rad for s in swings], dtype=float),
            "swing_duration_s": np.array([s.duration_s for s in swings], dtype=float),
            "swing_hold_s": np.float64(hold_s),
            "swing_payload_kg": np.array([np.nan if s.payload_kg is None else s.payload_kg for s in swings])}


def plan_swings(dynamics, urdf_path, poses_rad, joints=None, amplitude_rad=DEFAULT_SWING_RAD, floor_m=0.0,
                speed=1.0, sample_time_s=0.001, margin_rad=0.05, held_joints=None):
    """One `Swing` per joint of `joints` (default every joint), each at the
    pose of `poses_rad` [poses, joints] where that joint's inertia is
    largest among those that leave room for a swing of at least
    `MIN_SWING_RAD` (up to `amplitude_rad`, either way, `margin_rad` inside
    the URDF's limits) with the arm above `floor_m` all along; timed by the
    URDF's velocity and effort limits times `speed`. `held_joints`
    ({name: position}): the URDF's joints `dynamics` holds still.

    Raises
    ------
    ValueError
        Naming the argument: `amplitude_rad` not finite within
        `MIN_SWING_RAD`..π; `speed` not within (0, 1]; `joints` not joints
        of the poses; and naming the joint when no pose leaves room for its
        swing (widen the poses' box or lower the floor).
    """
    if not (isinstance(amplitude_rad, (int, float)) and MIN_SWING_RAD <= amplitude_rad <= math.pi):
        raise ValueError(f"amplitude_rad must be finite within {MIN_SWING_RAD}..{math.pi:.4f} rad; got "
                         f"{amplitude_rad!r}")
    if not (isinstance(speed, (int, float)) and 0.0 < speed <= 1.0):
        raise ValueError(f"speed must lie within (0, 1] of the URDF's limits; got {speed!r}")
    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    n = poses.shape[1]
    joints = list(range(n)) if joints is None else list(joints)
    if not joints or any(not isinstance(j, (int, np.integer)) or not 0 <= j < n for j in joints):
        raise ValueError(f"joints must list joints of the poses, 0..{n - 1}; got {joints!r}")
    low, high, _, _ = urdf_limits(urdf_path, held_joints)
    inertia = np.einsum("pjj->pj", dynamics.get_mass_matrices_batch(poses))
    swings = []
    for joint in joints:
        swing = None
        for p in np.argsort(-inertia[:, joint], kind="stable"):
            swing = _swing_at(dynamics, urdf_path, poses[p], joint, amplitude_rad, (low, high), floor_m, speed,
                              sample_time_s, margin_rad, held_joints)
            if swing is not None:
                break
        if swing is None:
            raise ValueError(f"no pose of the plan leaves joint {joint} room for a swing of {MIN_SWING_RAD} rad "
                             f"within its limits with the arm above floor_m = {floor_m} m: widen the poses' box "
                             f"or lower the floor")
        swings.append(swing)
    return swings


def _swing_at(dynamics, urdf_path, pose, joint, amplitude_rad, limits, floor_m, speed, sample_time_s, margin_rad,
              held_joints):
    """`joint`'s swing from `pose`, up to `amplitude_rad` whichever way
    first leaves room for `MIN_SWING_RAD` within `limits` (less
    `margin_rad`) with the arm above `floor_m` all along; None where
    neither does."""
    low, high = limits
    for sign in (1.0, -1.0):
        room = (high[joint] - margin_rad - pose[joint]) if sign > 0 else (pose[joint] - low[joint] - margin_rad)
        amplitude = sign * min(amplitude_rad, room)
        if abs(amplitude) < MIN_SWING_RAD or (sign > 0 and room < MIN_SWING_RAD):
            continue
        path = np.repeat(pose[None], _FLOOR_CHECKS, axis=0)
        path[:, joint] += np.linspace(0.0, amplitude, _FLOOR_CHECKS)
        if not np.all(above_floor(dynamics, path, floor_m)):
            continue
        goal = pose.copy()
        goal[joint] += amplitude
        return Swing(int(joint), pose.copy(), float(amplitude),
                     move_duration_s(dynamics, urdf_path, pose, goal, sample_time_s, speed, held_joints))
    return None


def loaded_joints(dynamics, poses_rad):
    """The joints whose largest gravity torque over `poses_rad` is at least
    `UNLOADED_LOAD_SHARE` of the most loaded joint's; and each joint's
    largest, N·m."""
    largest = np.abs(dynamics.get_gravity_torques_batch(np.atleast_2d(poses_rad))).max(axis=0)
    if not largest.max() > 0.0:
        return [], largest
    return [int(j) for j in np.flatnonzero(largest >= UNLOADED_LOAD_SHARE * largest.max())], largest


def unloaded_pose(dynamics, poses_rad, joints, limits, floor_m=0.0, margin_rad=0.05):
    """A pose where gravity puts (almost) no torque on `joints`: each
    joint's gravity torque over its largest at `poses_rad` below
    `UNLOADED_TOLERANCE`, within `limits` ((lower, upper) rad) less
    `margin_rad`, with every joint frame and the tool point above
    `floor_m`. Solved by least squares from each of `poses_rad`, the least
    loaded first, moving the arm as little as it can; None where no start
    reaches one (a URDF's limits that keep the arm loaded)."""
    from scipy.optimize import least_squares

    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    _, largest = loaded_joints(dynamics, poses)
    joints = list(joints)
    scale = np.where(largest[joints] > 0.0, largest[joints], 1.0)
    low, high = (np.asarray(v, dtype=float) for v in limits)
    low, high = low + margin_rad, high - margin_rad

    def loads(pose):
        return dynamics.get_gravity_torques_batch(pose[None])[0][joints] / scale

    order = np.argsort(np.linalg.norm(dynamics.get_gravity_torques_batch(poses)[:, joints] / scale, axis=1),
                       kind="stable")
    # A joint a box holds at one angle stays there.
    free = low < high
    if not np.any(free):
        return None
    for p in order:
        start = np.clip(poses[p], np.minimum(low, high), high)

        def at(x):
            pose = start.copy()
            pose[free] = x
            return pose

        # A small pull towards the start picks, among the unloaded poses,
        # the one nearest it; the loads themselves are driven to zero.
        solved = least_squares(lambda x: np.concatenate([loads(at(x)), 1e-4 * (x - start[free])]), start[free],
                               bounds=(low[free], high[free]), xtol=1e-12, ftol=1e-12)
        pose = at(solved.x)
        if np.max(np.abs(loads(pose))) < UNLOADED_TOLERANCE and above_floor(dynamics, pose[None], floor_m)[0]:
            return pose
    return None


def plan_unloaded_swings(dynamics, urdf_path, poses_rad, amplitude_rad=DEFAULT_SWING_RAD, floor_m=0.0, speed=1.0,
                         sample_time_s=0.001, margin_rad=0.05, held_joints=None, box_rad=None):
    """A `Swing` of each joint gravity loads (`loaded_joints` over
    `poses_rad`) at their `unloaded_pose`, as `plan_swings` sizes and times
    them: none where the arm has no such pose, or no room there for a
    joint's swing (the other swings still show what they can). With
    `box_rad` ((lower, upper) rad, the box the user gave the plan's poses
    in), the unloaded pose lies in it: a pose outside may collide with the
    cell."""
    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    joints, _ = loaded_joints(dynamics, poses)
    if not joints:
        return []
    low, high, _, _ = urdf_limits(urdf_path, held_joints)
    within = (low, high) if box_rad is None else (np.maximum(low, box_rad[0]), np.minimum(high, box_rad[1]))
    pose = unloaded_pose(dynamics, poses, joints, within, floor_m, 0.0 if box_rad is not None else margin_rad)
    if pose is None:
        return []
    swings = [_swing_at(dynamics, urdf_path, pose, joint, amplitude_rad, (low, high), floor_m, speed, sample_time_s,
                        margin_rad, held_joints) for joint in joints]
    return [swing for swing in swings if swing is not None]
