"""Validation moves: ordinary rest-to-rest moves drawn across the
workspace, recorded raw in the calibration's session and again, as the
calibrated model's feedforward commands them, in a second short one.

A model is only as good as what it predicts of the arm, and a prediction
made on the model itself cannot see the model's error. These moves are
never fitted: the model predicts each one's residual vibration, for the
raw command and for its own feedforward, and the recordings say what the
arm did. The calibration reports both, and flags a model whose prediction
misses by more than a factor of two.

Each move goes from one of the plan's poses to another (poses the user has
accepted for the arm, spread over its loads and inertia), drawn at random
among the pairs whose straight joint path keeps every joint frame and the
tool point above the floor and moves some joint `MIN_JOINT_MOVE_RAD` at
least; timed as working moves are (`move_timing`).
"""

from dataclasses import dataclass
import math

import numpy as np

from .floor import above_floor
from .move_timing import held, move_duration_s, quintic

DEFAULT_VALIDATION_MOVES = 3
MIN_JOINT_MOVE_RAD = 0.3
# After the move the arm is held long enough for its lowest modes to ring
# down a few periods and to show what the move left.
DEFAULT_MOVE_HOLD_S = 2.0
# As a plan stores them: no move of a working cell takes longer, nor needs
# longer to ring down.
MAX_MOVE_DURATION_S = 60.0
MAX_MOVE_HOLD_S = 60.0
_PATH_CHECKS = 32


@dataclass(frozen=True)
class ValidationMove:
    """One move from `start_rad` to `goal_rad`, a quintic of `duration_s`."""

    start_rad: np.ndarray
    goal_rad: np.ndarray
    duration_s: float

    def reference(self, sample_time_s, rest_before_s, hold_s):
        """The move as a link reference (and its raw command): at rest at
        its start for `rest_before_s`, the quintic, `hold_s` at its goal."""
        move = quintic(self.start_rad, self.goal_rad, self.duration_s, sample_time_s)
        rows = [held(move[:1], rest_before_s, sample_time_s), move, held(move, hold_s, sample_time_s)]
        return np.vstack([r for r in rows if len(r)])

    def experiment(self, index, sample_time_s, rest_before_s, hold_s):
        """The move as a plan's `Experiment` (kind "move"), named
        ``move<index>``; its excited axis the joint that moves most."""
        from .excitation import Experiment

        axis = int(np.argmax(np.abs(self.goal_rad - self.start_rad)))
        return Experiment(f"move{index}", -1, self.start_rad.copy(), axis,
                          self.reference(sample_time_s, rest_before_s, hold_s), sample_time_s, 0, None, "move")


def checked_moves(starts_rad, goals_rad, durations_s, hold_s, joint_count):
    """`ValidationMove`s from a plan's arrays, each checked.

    Raises
    ------
    ValueError
        Naming the array and the move.
    """
    starts, goals = np.asarray(starts_rad, dtype=float), np.asarray(goals_rad, dtype=float)
    durations = np.asarray(durations_s, dtype=float)
    count = len(durations) if durations.ndim == 1 else -1
    if count < 1:
        raise ValueError(f"move_duration_s must list one duration per move; got shape {durations.shape}")
    for name, values in (("move_start_rad", starts), ("move_goal_rad", goals)):
        if values.shape != (count, joint_count):
            raise ValueError(f"{name} must have shape ({count}, {joint_count}); got {values.shape}")
        if not np.all(np.isfinite(values)):
            raise ValueError(f"{name} must be finite")
    if not (np.ndim(hold_s) == 0 and math.isfinite(float(hold_s)) and 0.0 <= float(hold_s) <= MAX_MOVE_HOLD_S):
        raise ValueError(f"move_hold_s must be one number within 0..{MAX_MOVE_HOLD_S:g} s; got {hold_s!r}")
    for k, duration in enumerate(durations):
        if not (math.isfinite(duration) and 0.0 < duration <= MAX_MOVE_DURATION_S):
            raise ValueError(f"move_duration_s[{k}] must lie within (0, {MAX_MOVE_DURATION_S:g}] s; got {duration}")
        if not np.any(goals[k] != starts[k]):
            raise ValueError(f"move_goal_rad[{k}] is its start: no move")
    return [ValidationMove(starts[k].copy(), goals[k].copy(), float(durations[k])) for k in range(count)]


def move_arrays(moves, hold_s):
    """A plan file's arrays of validation `moves` (`checked_moves` reads
    them back)."""
    return {"move_start_rad": np.array([m.start_rad for m in moves], dtype=float),
            "move_goal_rad": np.array([m.goal_rad for m in moves], dtype=float),
            "move_duration_s": np.array([m.duration_s for m in moves], dtype=float),
            "move_hold_s": np.float64(hold_s)}


def plan_validation_moves(dynamics, urdf_path, poses_rad, count=DEFAULT_VALIDATION_MOVES, floor_m=0.0, seed=0,
                          speed=1.0, sample_time_s=0.001, held_joints=None):
    """`count` `ValidationMove`s between pairs of `poses_rad` [poses,
    joints] (the plan's, which the user has accepted for the arm), drawn
    with `seed` (see the module's text). `held_joints` ({name: position}):
    the URDF's joints `dynamics` holds still.

    Raises
    ------
    ValueError
        Naming the argument: `count` not an integer ≥ 0; `speed` not within
        (0, 1]; poses and a floor between which no move can be drawn.
    """
    if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 0:
        raise ValueError(f"count must be an integer >= 0; got {count!r}")
    if not (isinstance(speed, (int, float)) and 0.0 < speed <= 1.0):
        raise ValueError(f"speed must lie within (0, 1] of the URDF's limits; got {speed!r}")
    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    rng = np.random.default_rng(seed)
    pairs = [(a, b) for a in range(len(poses)) for b in range(len(poses)) if a != b]
    moves = []
    for k in rng.permutation(len(pairs)):
        if len(moves) == count:
            break
        start, goal = poses[pairs[k][0]], poses[pairs[k][1]]
        path = start + np.linspace(0.0, 1.0, _PATH_CHECKS)[:, None] * (goal - start)
        if np.max(np.abs(goal - start)) < MIN_JOINT_MOVE_RAD or not np.all(above_floor(dynamics, path, floor_m)):
            continue
        moves.append(ValidationMove(start.copy(), goal.copy(),
                                    move_duration_s(dynamics, urdf_path, start, goal, sample_time_s, speed,
                                                    held_joints)))
    if len(moves) < count:
        raise ValueError(f"only {len(moves)} of count = {count} validation moves could be drawn between the poses "
                         f"with the arm above floor_m = {floor_m} m all along: give more poses or lower the floor")
    return moves
