"""Rest-to-rest moves timed as a working move is: as fast as the URDF's
velocity and effort limits let a quintic go.

A calibration must see the arm as its work will drive it: the springs
deflect as far as the moves stretch them, and what small steps cannot reach
(a spring that stiffens with load on a joint gravity never loads) shows
only in moves this fast. The timing is the one the project's example moves
use: the quintic's peak velocity within each joint's velocity limit, and
its peak acceleration times the largest inertia the joint meets along the
straight joint path within its effort limit.
"""

import math

import numpy as np

# Peaks of s(u) = 10u³ − 15u⁴ + 6u⁵ over a move of duration 1: velocity and
# acceleration per unit of distance.
_PEAK_VELOCITY = 15.0 / 8.0
_PEAK_ACCELERATION = 10.0 / math.sqrt(3.0)
# Poses along the joint path at which the inertia is looked at.
_PATH_SAMPLES = 32


def urdf_limits(urdf_path, held_joints=None):
    """The URDF's (lower, upper, velocity, effort) limits per joint, from
    pinocchio's reading of it; of the joints `held_joints` ({name:
    position}) leaves to move."""
    from ..model.arm_model import robot_model

    model, _ = robot_model(urdf_path, held_joints)
    return (np.array(model.lowerPositionLimit), np.array(model.upperPositionLimit), np.array(model.velocityLimit),
            np.array(model.effortLimit))


def move_duration_s(dynamics, urdf_path, start_rad, goal_rad, sample_time_s, speed=1.0, held_joints=None):
    """The duration of the quintic from `start_rad` to `goal_rad` that
    holds the URDF's velocity and effort limits scaled by `speed` (≤ 1
    slows it), rounded up to whole samples; 0 for no move. `held_joints`
    as for `urdf_limits`."""
    start, goal = np.asarray(start_rad, dtype=float), np.asarray(goal_rad, dtype=float)
    distance = np.abs(goal - start)
    if not np.any(distance > 0.0):
        return 0.0
    _, _, velocity, effort = urdf_limits(urdf_path, held_joints)
    path = start + np.linspace(0.0, 1.0, _PATH_SAMPLES)[:, None] * (goal - start)
    inertia = np.einsum("pjj->pj", dynamics.get_mass_matrices_batch(path)).max(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        by_velocity = np.where(velocity > 0.0, _PEAK_VELOCITY * distance / (speed * velocity), 0.0)
        by_effort = np.where(effort > 0.0, np.sqrt(_PEAK_ACCELERATION * distance * inertia / (speed * effort)), 0.0)
    duration = float(max(np.max(by_velocity), np.max(by_effort)))
    return math.ceil(duration / sample_time_s - 1e-9) * sample_time_s


def quintic(start_rad, goal_rad, duration_s, sample_time_s):
    """The rest-to-rest quintic from `start_rad` to `goal_rad` over
    `duration_s`, sampled every `sample_time_s`, both ends included
    ([samples, joints])."""
    start, goal = np.asarray(start_rad, dtype=float), np.asarray(goal_rad, dtype=float)
    samples = max(1, int(round(duration_s / sample_time_s)))
    u = np.linspace(0.0, 1.0, samples + 1)[:, None]
    return start + (10.0 * u ** 3 - 15.0 * u ** 4 + 6.0 * u ** 5) * (goal - start)


def held(rows_rad, seconds, sample_time_s):
    """`seconds` of the last row of `rows_rad`, as rows."""
    return np.repeat(np.asarray(rows_rad, dtype=float)[-1:], int(round(seconds / sample_time_s)), axis=0)
