"""Validation moves: ordinary rest-to-rest moves drawn across the
workspace, recorded raw in the calibration's session and again, as the
calibrated model's feedforward commands them, in a second short one.

A model is only as good as what it predicts of the arm, and a prediction
made on the model itself cannot see the model's error. These moves are
never fitted: the model predicts each one's residual vibration, for the
raw command and for its own feedforward, and the recordings say what the
arm did. The calibration reports both, and flags a model whose prediction
misses by more than a factor of two.

Each move's start and goal are drawn uniformly within the joint box, with
every joint frame and the tool point above the floor at both and along the
straight joint path, each joint moving at least `MIN_JOINT_MOVE_RAD` where
the box allows; timed as working moves are (`move_timing`).
"""

from dataclasses import dataclass

import numpy as np

from .move_timing import held, move_duration_s, quintic

DEFAULT_VALIDATION_MOVES = 3
MIN_JOINT_MOVE_RAD = 0.3
# After the move the arm is held long enough for its lowest modes to ring
# down a few periods and to show what the move left.
DEFAULT_MOVE_HOLD_S = 2.0
_PATH_CHECKS = 32
_DRAWS = 2000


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


def plan_validation_moves(dynamics, urdf_path, lower_rad, upper_rad, count=DEFAULT_VALIDATION_MOVES, floor_m=0.0,
                          seed=0, speed=1.0, sample_time_s=0.001):
    """`count` `ValidationMove`s drawn with `seed` within the box
    [lower_rad, upper_rad] (see the module's text).

    Raises
    ------
    ValueError
        Naming the argument: `count` not an integer ≥ 0; `speed` not within
        (0, 1]; a box and floor in which no move can be drawn.
    """
    from .workspace import _above_floor

    if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 0:
        raise ValueError(f"count must be an integer >= 0; got {count!r}")
    if not (isinstance(speed, (int, float)) and 0.0 < speed <= 1.0):
        raise ValueError(f"speed must lie within (0, 1] of the URDF's limits; got {speed!r}")
    lower, upper = np.asarray(lower_rad, dtype=float), np.asarray(upper_rad, dtype=float)
    least = np.minimum(MIN_JOINT_MOVE_RAD, 0.5 * (upper - lower))
    rng = np.random.default_rng(seed)
    moves = []
    for _ in range(_DRAWS):
        if len(moves) == count:
            break
        start, goal = rng.uniform(lower, upper, (2, len(lower)))
        if np.any(np.abs(goal - start) < least):
            continue
        path = start + np.linspace(0.0, 1.0, _PATH_CHECKS)[:, None] * (goal - start)
        if not np.all(_above_floor(dynamics, path, floor_m)):
            continue
        moves.append(ValidationMove(start, goal, move_duration_s(dynamics, urdf_path, start, goal, sample_time_s,
                                                                 speed)))
    if len(moves) < count:
        raise ValueError(f"only {len(moves)} of count = {count} validation moves could be drawn within the box with "
                         f"the arm above floor_m = {floor_m} m: widen the box or lower the floor")
    return moves
