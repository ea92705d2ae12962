"""A short plan over the whole workspace, for identifying a physical model
of the arm: a dozen poses chosen for the loads and inertia they put on the
joints, steps sized for the sensor, within a budget of arm time.

Why these poses
---------------
A physical model (each joint's stiffness, which may rise with the torque
it carries, its damping, corrections to the links' inertias) is identified
from how the modes move between poses. What moves them is what the pose
does to the joints: the torque gravity puts on each (a spring that
stiffens with load rings faster under more), and the inertia each drives
(folded or stretched out). A box of joint angles around one move sees a
narrow slice of both; poses spread over the loads and the inertia instead
tell the stiffening from the inertia and hold for the whole workspace.

So `plan_workspace_poses` draws many candidate poses (a scrambled Halton
sequence over the joint limits, or a box), keeps those where every joint's
frame and the tool point stand above a floor, and describes each by
|g_j(q)| / max |g_j| (the joints' gravity torques, each from 0 to its
largest over the candidates) and the log of the joint-space inertia's
diagonal, scaled to [0, 1]. A joint that gravity never loads (a vertical
first axis) or whose inertia does not change is left out of that
description (the joint angles themselves count a thousandth as much, to
tell apart poses that load the arm alike). Farthest-point (maximin)
selection in that space then picks
the poses: first the candidate farthest from the middle, then, one at a
time, the one farthest from all chosen. Maximin fills the corners first, so
each joint sees loads from near zero to its largest and the arm both folded
and stretched, and no two poses repeat each other. The same seed gives the
same poses.
"""

from dataclasses import dataclass, replace
import math
import numbers
import os

import numpy as np

from . import plan_payloads, step_sizing
from .floor import above_floor
from ..model.joint_selection import JointSelection
from . import swings as swings_module
from . import validation_moves as validation_moves_module
from .excitation import (DEFAULT_RECORD_S, DEFAULT_REST_BEFORE_S, DEFAULT_SAMPLE_TIME_S, ExcitationLimits,
                         _checked_limits, arm_time_s, check_sensor, check_timing, excitation_plan)

DEFAULT_WORKSPACE_POSES = 12
# A physical model has about five parameters per joint (stiffness unloaded
# and its rise with load, damping, an inertia correction or two): some 30
# for a six-axis arm. Each pose gives six frequencies and six damping ratios;
# six poses give 72 numbers, more than twice the unknowns, and let each
# joint be seen at three load levels at least twice over. Fewer cannot tell
# a stiffness that rises with load from an inertia that is off.
MIN_WORKSPACE_POSES = 6
# Eight minutes of the arm's time: twelve poses of six axes at 5.28 s an
# experiment take 6.3 min, which leaves time to repeat the weakest steps.
DEFAULT_MAX_ARM_TIME_S = 480.0
# A check, not a second calibration: a few moves say whether the model holds.
MAX_VALIDATION_MOVES = 32
# Candidates the poses are chosen from: many more than chosen, so that the
# extremes of every load and inertia are among them.
_CANDIDATES = 4096
# A joint whose gravity torque never exceeds this fraction of the largest
# joint's, or whose log-inertia spans less than this, does not describe a pose.
_NEGLIGIBLE = 1e-6


@dataclass(frozen=True)
class WorkspacePlan:
    """A plan made by `workspace_plan`: its `poses_rad` [poses, joints], the
    `steps_rad` and `repeats` of each pose and axis ([poses, joints]), the
    `experiments` (`Experiment`s, ready to play), the `arm_time_s` they
    take, and the estimated ratio of each axis's response to the noise,
    with its repeats averaged (`snr`, [poses, joints]; NaN without a
    sensor). With a second payload, `payloads_kg` [poses] gives each
    pose's (kg, NaN for the plan's own; else None). `swings` are its
    `swings.Swing`s (none unless asked for), played after the steps, each
    end held `swing_hold_s`. Store it with `write_plan(path,
    plan.poses_rad, plan.steps_rad, limits, ..., repeats=plan.repeats,
    payloads_kg=plan.payloads_kg, swings=plan.swings,
    swing_hold_s=plan.swing_hold_s)`."""

    poses_rad: np.ndarray
    steps_rad: np.ndarray
    repeats: np.ndarray
    experiments: list
    arm_time_s: float
    snr: np.ndarray
    payloads_kg: np.ndarray = None
    swings: tuple = ()
    swing_hold_s: float = swings_module.DEFAULT_SWING_HOLD_S
    validation_moves: tuple = ()
    move_hold_s: float = validation_moves_module.DEFAULT_MOVE_HOLD_S


def robot_dynamics(robot, selection=None):
    """`robot` as a `_shaper_core.Dynamics`: itself, or made from a URDF
    path with the joints `selection` (`joint_selection.JointSelection`)
    holds and its tool."""
    if isinstance(robot, (str, os.PathLike)):
        import _shaper_core

        return _shaper_core.Dynamics(os.fspath(robot), **(selection or JointSelection()).dynamics_arguments())
    if not hasattr(robot, "get_gravity_torques_batch"):
        raise TypeError(f"robot must be a _shaper_core.Dynamics or a URDF path; got {type(robot).__name__}")
    return robot


def plan_workspace_poses(robot, count=DEFAULT_WORKSPACE_POSES, lower_rad=None, upper_rad=None, floor_m=0.0, seed=0,
                         step_room_rad=step_sizing.DEFAULT_MAX_STEP_RAD):
    """`count` poses [count, joints] spread over the gravity loads and the
    inertia of the robot's joints (see the module's description).

    Parameters
    ----------
    robot : _shaper_core.Dynamics or str or os.PathLike
        The robot, or its URDF.
    count : int, default 12
        Poses, at least `MIN_WORKSPACE_POSES`.
    lower_rad, upper_rad : array_like, shape (n,), optional
        A box of joint angles to choose in; default the URDF's joint limits.
        Either way, `step_room_rad` is kept from the limits for the steps.
    floor_m : float, default 0
        Every joint's frame and the tool point stay above this height, m,
        in the robot's base frame: by default the base's mounting plane.
        The links' bodies between the frames, and collisions with anything
        else, are the user's to check.
    seed : int
        Chooses the candidates: the same seed gives the same poses.

    Raises
    ------
    ValueError
        Naming the argument: `count` not an integer of at least
        `MIN_WORKSPACE_POSES`; a box that is not finite with lower <= upper,
        or that leaves the joint limits (less `step_room_rad`); joint limits
        that are not finite without a box; `floor_m` not finite; a box and
        floor that leave fewer candidate poses than `count`.
    TypeError
        `robot` neither a Dynamics nor a path.
    """
    dynamics = robot_dynamics(robot)
    if isinstance(count, bool) or not isinstance(count, numbers.Integral) or count < MIN_WORKSPACE_POSES:
        raise ValueError(f"count must be an integer of at least {MIN_WORKSPACE_POSES} (a physical model of the arm "
                         f"needs its modes at that many poses); got {count!r}")
    lower, upper = _box(dynamics, lower_rad, upper_rad, step_room_rad)
    if not math.isfinite(floor_m):
        raise ValueError(f"floor_m must be finite; got {floor_m}")
    from scipy.stats import qmc

    candidates = lower + qmc.Halton(d=len(lower), scramble=True, seed=seed).random(_CANDIDATES) * (upper - lower)
    candidates = candidates[above_floor(dynamics, candidates, floor_m)]
    if len(candidates) < count:
        raise ValueError(f"floor_m = {floor_m} m and the box leave {len(candidates)} of {_CANDIDATES} candidate poses "
                         f"with every joint frame and the tool point above the floor; count = {count} needs more: "
                         f"lower floor_m or widen lower_rad/upper_rad")
    # The joint angles, at a thousandth of the weight, only tell apart poses
    # that load the arm alike (a base axis that changes neither load nor
    # inertia).
    angles = 1e-3 * (candidates - lower) / np.where(upper > lower, upper - lower, 1.0)
    features = np.hstack([_load_and_inertia(dynamics, candidates), angles])
    return candidates[_farthest_points(features, count)]


def _box(dynamics, lower_rad, upper_rad, room):
    low, high = (np.asarray(limit, dtype=float) for limit in dynamics.joint_limits)
    if lower_rad is None and upper_rad is None:
        if not np.all(np.isfinite(low) & np.isfinite(high)):
            raise ValueError("the URDF's joint limits are not all finite: give lower_rad and upper_rad")
        return low + room, high - room
    if lower_rad is None or upper_rad is None:
        raise ValueError("lower_rad and upper_rad must be given together")
    lower, upper = np.asarray(lower_rad, dtype=float), np.asarray(upper_rad, dtype=float)
    if lower.shape != low.shape or upper.shape != low.shape or not np.all(np.isfinite(lower) & np.isfinite(upper)) \
            or np.any(lower > upper):
        raise ValueError(f"lower_rad and upper_rad must be {len(low)} finite angles each, with lower <= upper")
    outside = np.flatnonzero((lower - room < low) | (upper + room > high))
    if len(outside):
        k = int(outside[0])
        raise ValueError(f"lower_rad/upper_rad leave the joint limits of joint {k}: [{lower[k]}, {upper[k]}] rad, "
                         f"and {room} rad beyond for a step, against [{low[k]}, {high[k]}] rad")
    return lower, upper


def _load_and_inertia(dynamics, poses):
    """Each pose described by its joints' gravity loads, |g| over the
    largest, and the log of its inertia's diagonal, scaled to [0, 1]; the
    joints that do not tell poses apart left out."""
    loads = np.abs(dynamics.get_gravity_torques_batch(poses))
    largest = loads.max(axis=0)
    loads = loads[:, largest > _NEGLIGIBLE * largest.max()] / largest[largest > _NEGLIGIBLE * largest.max()]
    inertia = np.log(np.einsum("pjj->pj", dynamics.get_mass_matrices_batch(poses)))
    span = np.ptp(inertia, axis=0)
    inertia = (inertia[:, span > _NEGLIGIBLE] - inertia[:, span > _NEGLIGIBLE].min(axis=0)) / span[span > _NEGLIGIBLE]
    return np.hstack([loads, inertia])


def _farthest_points(features, count):
    """Indices of `count` rows of `features` chosen by farthest-point
    selection: first the one farthest from the mean, then the one farthest
    from all chosen so far."""
    chosen = [int(np.argmax(np.sum((features - features.mean(axis=0)) ** 2, axis=1)))]
    distance = np.sum((features - features[chosen[0]]) ** 2, axis=1)
    while len(chosen) < count:
        chosen.append(int(np.argmax(distance)))
        distance = np.minimum(distance, np.sum((features - features[chosen[-1]]) ** 2, axis=1))
    return np.array(chosen)


def workspace_plan(robot, sensor=None, count=DEFAULT_WORKSPACE_POSES, lower_rad=None, upper_rad=None, floor_m=0.0,
                   seed=0, max_arm_time_s=DEFAULT_MAX_ARM_TIME_S, repeats=None, limits=ExcitationLimits(),
                   sample_time_s=DEFAULT_SAMPLE_TIME_S, rest_before_s=DEFAULT_REST_BEFORE_S,
                   record_s=DEFAULT_RECORD_S, second_payload_kg=None,
                   second_payload_share=plan_payloads.DEFAULT_SECOND_PAYLOAD_SHARE, swings=False,
                   swing_hold_s=swings_module.DEFAULT_SWING_HOLD_S, validation_moves=0,
                   move_hold_s=validation_moves_module.DEFAULT_MOVE_HOLD_S, selection=None, unloaded_swings=True,
                   second_payload_swings=False, **sizing):
    """The plan over the workspace: `plan_workspace_poses`, each axis's step
    at each pose sized for `sensor` (`step_sizing.size_steps`, whose options
    `sizing` passes on), and repeats within `max_arm_time_s`.

    Every experiment is played once; then, while the budget lasts, one more
    repeat goes to the experiment whose response stands least above the
    noise (counting the repeats it has), up to the repeats its sizing wants.
    With `repeats` (an integer), every experiment is played that many
    times instead.

    With `second_payload_kg` (opt-in; 0 is the arm bare), a
    `second_payload_share` of the poses is recorded at that payload and the
    rest at the plan's own (whatever the arm carries): the second payload's
    known mass sets the model's scale, which one payload cannot
    (`plan_payloads`). The poses are the same and so is the arm time; the
    second payload takes every k-th pose in farthest-point order (every
    other one for half), and the plan lists the plan's own payload's poses
    first, then the second's, so that the payload changes once.

    With `swings` (opt-in; `robot` a URDF path), each joint also swings
    once, far and fast, at the plan's pose where its inertia is largest
    (`swings.plan_swings`, above `floor_m`), each end held `swing_hold_s`,
    at the plan's own payload: what the steps cannot show of the springs'
    laws and the bodies (`move_fit`). With swings and `unloaded_swings`
    (the default; False: the plans made before it), the joints gravity
    loads swing once more at the pose where their gravity torques vanish
    (`swings.plan_unloaded_swings`): only there do their springs ring
    through zero stretch, where a soft zone's shape shows. With
    `second_payload_swings` too (opt-in, with `swings` and
    `second_payload_kg`), each of those swings is played again at the
    second payload, last: friction that grows with the load the gears
    carry shows as the difference (`move_effects.LOAD_FRICTION`). With
    `validation_moves` (a count, opt-in), that many ordinary moves between
    the plan's poses (`validation_moves.plan_validation_moves`, seeded by
    `seed`), each goal held `move_hold_s`, are played last, at the plan's
    own payload: the calibrated model is checked against them, never
    fitted. Their arm time counts within `max_arm_time_s`, before any
    repeat.

    With `selection` (a `joint_selection.JointSelection`; `robot` a URDF
    path), the plan is for the joints it leaves to move, the others held
    where it holds them, and its tool.

    Raises
    ------
    ValueError
        Those of `plan_workspace_poses` and `size_steps`, and, naming the
        argument: `count` poses that take more than `max_arm_time_s` played
        once each; `repeats` not a positive integer, or more than the budget
        holds; `max_arm_time_s` not finite and > 0. Before any pose is
        chosen: timing `excitation.check_timing` refuses, `limits` not an
        `ExcitationLimits`, a `sensor` `excitation.check_sensor` refuses
        (its noise not finite within 0..10 m/s², ...), naming its field;
        `second_payload_kg` not a payload within 0..1000 kg, or a
        `second_payload_share` not within (0, 1) or that leaves either
        payload without a pose; and whatever `excitation_plan` refuses of
        the plan made.
    """
    check_timing(sample_time_s, rest_before_s, record_s)
    if not isinstance(swings, bool):
        raise ValueError(f"swings must be True or False; got {swings!r}")
    if not isinstance(unloaded_swings, bool):
        raise ValueError(f"unloaded_swings must be True or False; got {unloaded_swings!r}")
    if not isinstance(second_payload_swings, bool):
        raise ValueError(f"second_payload_swings must be True or False; got {second_payload_swings!r}")
    if second_payload_swings and (not swings or second_payload_kg is None):
        raise ValueError("second_payload_swings needs swings and a second_payload_kg: it swings each joint again "
                         "at the second payload")
    if isinstance(validation_moves, bool) or not isinstance(validation_moves, numbers.Integral) \
            or not 0 <= validation_moves <= MAX_VALIDATION_MOVES:
        raise ValueError(f"validation_moves must be an integer within 0..{MAX_VALIDATION_MOVES}; got "
                         f"{validation_moves!r}")
    if not (isinstance(move_hold_s, numbers.Real) and 0.0 <= move_hold_s <= validation_moves_module.MAX_MOVE_HOLD_S):
        raise ValueError(f"move_hold_s must lie within 0..{validation_moves_module.MAX_MOVE_HOLD_S:g} s; got "
                         f"{move_hold_s!r}")
    if not (isinstance(swing_hold_s, numbers.Real) and 0.0 <= swing_hold_s <= swings_module.MAX_SWING_HOLD_S):
        raise ValueError(f"swing_hold_s must lie within 0..{swings_module.MAX_SWING_HOLD_S:g} s; got "
                         f"{swing_hold_s!r}")
    if second_payload_kg is not None:
        # A count that is no count is refused below, naming count.
        valid = isinstance(count, numbers.Integral) and not isinstance(count, bool) and count >= MIN_WORKSPACE_POSES
        taken = plan_payloads.check_second_payload(second_payload_kg, second_payload_share, count if valid else None)
    _checked_limits(limits)
    if sensor is not None:
        check_sensor(sensor)
    if not (math.isfinite(max_arm_time_s) and max_arm_time_s > 0.0):
        raise ValueError(f"max_arm_time_s must be finite and > 0; got {max_arm_time_s}")
    if repeats is not None and (isinstance(repeats, bool) or not isinstance(repeats, numbers.Integral)
                                or repeats < 1):
        raise ValueError(f"repeats must be a positive integer or None; got {repeats!r}")
    dynamics = robot_dynamics(robot, selection)
    held = None if selection is None else selection.held_joints
    poses = plan_workspace_poses(dynamics, count, lower_rad, upper_rad, floor_m, seed,
                                 sizing.get("max_step_rad", step_sizing.DEFAULT_MAX_STEP_RAD))
    payloads = None
    if second_payload_kg is not None:
        first, second = plan_payloads.second_payload_order(len(poses), taken)
        poses = poses[np.concatenate([first, second])]
        payloads = np.concatenate([np.full(len(first), np.nan), np.full(len(second), float(second_payload_kg))])
    sizes = step_sizing.size_steps(dynamics, poses, sensor, **sizing)
    timing = dict(limits=limits, sample_time_s=sample_time_s, rest_before_s=rest_before_s, record_s=record_s)
    swung, swing_experiments = (), []
    if swings:
        if not isinstance(robot, (str, os.PathLike)):
            raise ValueError("swings need robot as a URDF path: their speed is the URDF's velocity and effort "
                             "limits'")
        # At the plan's own payload only: the second payload's steps set the
        # model's scale, and the swings cost the fit most of its time.
        swung = tuple(swings_module.plan_swings(dynamics, robot, poses, floor_m=floor_m,
                                                sample_time_s=sample_time_s, held_joints=held))
        if unloaded_swings:
            box = None if lower_rad is None else (np.asarray(lower_rad, dtype=float),
                                                  np.asarray(upper_rad, dtype=float))
            swung += tuple(swings_module.plan_unloaded_swings(dynamics, robot, poses, floor_m=floor_m,
                                                              sample_time_s=sample_time_s, held_joints=held,
                                                              box_rad=box))
        if second_payload_swings:
            swung += tuple(replace(swing, payload_kg=float(second_payload_kg)) for swing in swung)
        swing_experiments = swings_module.swing_experiments(swung, sample_time_s, rest_before_s, swing_hold_s)
    checked, move_experiments = (), []
    if validation_moves:
        if not isinstance(robot, (str, os.PathLike)):
            raise ValueError("validation_moves need robot as a URDF path: their speed is the URDF's velocity and "
                             "effort limits'")
        checked = tuple(validation_moves_module.plan_validation_moves(
            dynamics, robot, poses, validation_moves, floor_m, seed, sample_time_s=sample_time_s, held_joints=held))
        move_experiments = [m.experiment(k, sample_time_s, rest_before_s, move_hold_s) for k, m in enumerate(checked)]
    others = swing_experiments + move_experiments
    budget_s = max_arm_time_s - arm_time_s(others)
    once = excitation_plan(poses, step_rad=sizes.steps_rad, **timing)
    durations = np.array([e.duration_s for e in once]).reshape(poses.shape)
    if durations.sum() > budget_s:
        raise ValueError(f"count = {count} poses take {durations.sum():.0f} s of arm time with each axis stepped "
                         f"once{_and_others(others)}, more than max_arm_time_s = {max_arm_time_s:g} s")
    if repeats is not None:
        if repeats * durations.sum() > budget_s:
            raise ValueError(f"repeats = {repeats} take {repeats * durations.sum():.0f} s of arm time"
                             f"{_and_others(others)}, more than max_arm_time_s = {max_arm_time_s:g} s")
        counts = np.full(poses.shape, repeats)
    else:
        counts = _repeats_within(sizes, durations, budget_s)
    experiments = excitation_plan(poses, step_rad=sizes.steps_rad, repeats=counts, payloads_kg=payloads, **timing)
    experiments = swings_module.with_swings(experiments, others)
    return WorkspacePlan(poses, sizes.steps_rad, counts, experiments, arm_time_s(experiments),
                         sizes.snr_per_repeat * np.sqrt(counts), payloads, swung, swing_hold_s, checked, move_hold_s)


def _and_others(others):
    """What the swings and validation moves add to a refusal's arm time."""
    if not others:
        return ""
    return f" and {arm_time_s(others):.0f} s of swings and validation moves"


def _repeats_within(sizes, durations, budget_s):
    """Repeats added one at a time to the experiment that stands least above
    the noise, while the budget lasts and it wants more."""
    counts = np.ones(durations.shape, dtype=int)
    if not np.any(sizes.repeats > 1):
        return counts
    spent = durations.sum()
    while True:
        standing = np.where(counts < sizes.repeats, sizes.snr_per_repeat * np.sqrt(counts), np.inf)
        standing = np.where(durations + spent <= budget_s, standing, np.inf)
        weakest = np.unravel_index(int(np.argmin(standing)), standing.shape)
        if not np.isfinite(standing[weakest]):
            return counts
        counts[weakest] += 1
        spent += durations[weakest]
