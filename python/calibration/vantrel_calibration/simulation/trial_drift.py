"""The simulated arm playing the trials of a repeated move as a cell plays
them: the same command again and again, the sensor's noise drawn anew each
trial, and the arm itself drifting a little between trials.

Two things drift on a real cell between plays of one move:

- the temperature, which the springs of the gears feel: every joint's
  stiffness is scaled by one factor, `1 + stiffness_fraction * w_k`, where
  `w_k` is a random walk from 0 at trial 0, each trial's step drawn
  uniformly within ±1/2 and the walk held within ±1 (a slow drift: from
  one trial to the next at most half the range, never past ±
  `stiffness_fraction`);
- the payload, one part weighing a little more than the last: trial `k`
  carries `payload_kg * (1 + payload_fraction * u_k)`, `u_k` drawn
  uniformly within ±1 for each trial on its own, while the recording
  declares the payload the cell was told (as a cell's would).

Both are drawn from `seed` and the trial's number alone, so that trial `k`
is the same arm whichever trials were played before it, and the noise of
trial `k`'s readings is drawn from (the accelerometer's seed, `k`).
"""

from dataclasses import dataclass, replace
import math

import numpy as np

from ..plan.excitation import Experiment, record_on_arm

# Trials a drift is drawn for at most: a cell's learning takes a handful,
# and the walk is drawn from trial 0 each time.
MAX_TRIAL = 100_000
# Streams of the seed: the stiffness's walk and the payload's draws are
# drawn apart, so that one does not follow the other.
_STIFFNESS_STREAM, _PAYLOAD_STREAM = 1, 2


@dataclass(frozen=True)
class TrialDrift:
    """How the simulated arm drifts between trials (see the module's text):
    `stiffness_fraction` the springs' largest drift (0.02: ±2 %),
    `payload_fraction` the payload's (0.02: ±2 % of it), both finite
    within 0..0.5, drawn from `seed` (an integer >= 0)."""

    stiffness_fraction: float = 0.02
    payload_fraction: float = 0.02
    seed: int = 0

    def __post_init__(self):
        for name in ("stiffness_fraction", "payload_fraction"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
                    or not math.isfinite(value) or not 0.0 <= value <= 0.5:
                raise ValueError(f"{name} must be finite within 0..0.5; got {value!r}")
        if isinstance(self.seed, bool) or not isinstance(self.seed, (int, np.integer)) or self.seed < 0:
            raise ValueError(f"seed must be an integer >= 0; got {self.seed!r}")

    def stiffness_scale(self, trial):
        """The factor on every joint's stiffness in trial `trial`."""
        trial = _checked_trial(trial)
        steps = np.random.default_rng((int(self.seed), _STIFFNESS_STREAM)).uniform(-0.5, 0.5, trial)
        walk = 0.0
        for step in steps:
            walk = min(1.0, max(-1.0, walk + step))
        return 1.0 + self.stiffness_fraction * walk

    def payload_scale(self, trial):
        """The factor on the payload the arm carries in trial `trial`."""
        trial = _checked_trial(trial)
        draw = np.random.default_rng((int(self.seed), _PAYLOAD_STREAM, trial)).uniform(-1.0, 1.0)
        return 1.0 + self.payload_fraction * float(draw)


def _checked_trial(trial):
    if isinstance(trial, bool) or not isinstance(trial, (int, np.integer)) or not 0 <= trial <= MAX_TRIAL:
        raise ValueError(f"trial must be an integer within 0..{MAX_TRIAL}; got {trial!r}")
    return int(trial)


def play_trial(arm, plan, accelerometer, trial, drift=TrialDrift(), measure_joint_angles=False):
    """Plays every experiment of `plan` on `arm` (an `ElasticArm`) as trial
    `trial` of a repeated move: on the arm drifted by `drift`, its
    accelerometer's noise drawn from (`accelerometer.seed`, `trial`).
    Returns the recordings, each declaring the payload the experiment names
    (the arm's own for one that names none), not the one drifted to, and
    the (stiffness scale, payload scale) played.

    Raises
    ------
    ValueError
        Naming the argument: a `trial` not an integer within
        0..`MAX_TRIAL`, a `drift` not a `TrialDrift`; and as
        `excitation.record_on_arm`.
    """
    if not isinstance(drift, TrialDrift):
        raise ValueError(f"drift must be a TrialDrift; got {type(drift).__name__}")
    stiffness_scale, payload_scale = drift.stiffness_scale(trial), drift.payload_scale(trial)
    sensor = replace(accelerometer, seed=(accelerometer.seed, int(trial)))
    recordings = []
    for experiment in plan:
        if not isinstance(experiment, Experiment):
            raise ValueError(f"plan must be a list of Experiment; it holds a {type(experiment).__name__}")
        declared = arm.payload_kg if experiment.payload_kg is None else float(experiment.payload_kg)
        played = arm.with_payload(declared * payload_scale, stiffness_scale=stiffness_scale)
        recording, = record_on_arm(played, [replace(experiment, payload_kg=None)], sensor,
                                   measure_joint_angles=measure_joint_angles)
        recordings.append(replace(recording, payload_kg=declared))
    return recordings, (stiffness_scale, payload_scale)
