"""The model's springs refitted to what a recorded move shows, trial after
trial: where the arm rings at other frequencies than its model says.

A model identified from small steps at rest misses what a move brings out:
springs that stiffen with their load ring faster after a move than the
steps showed, a cold gear ringing otherwise than a warm one. A learning
operator built on such a model puts its corrections at the wrong phase
once the ringing has run a few cycles. So each joint's stiffness is
rescaled, by a log-scale per joint, and every spring's hardening shifted by
one common amount, until the model's accelerometer rings as the recorded
one does over the span that matters (the move's last part and the rest
after it); the readings' constant part (gravity, the sensor's bias) is
free.

The estimate is carried from trial to trial as a Gaussian: each refit is
held to the last one by its information (how sharply earlier trials set
each parameter), discounted by `FORGETTING` so that a drift is followed. A
trial whose ringing has fallen to the sensor's noise adds little and moves
little; the first trials, which ring most, set the springs.
"""

from dataclasses import dataclass

import numpy as np
from scipy.linalg import cholesky
from scipy.optimize import least_squares

# The first trial's prior: a joint's stiffness known to about 30 % (the
# modal fit's, or the URDF maker's, on a gear that changes with load), the
# hardening to about that of a strain-wave gear (100 / rad²: 3 % stiffer at
# 10 mrad of stretch, 30 % at 30).
PRIOR_LOG_SCALE = 0.3
PRIOR_HARDENING_RAD2 = 100.0
# How much of what earlier trials said is kept for the next: a half lets a
# spring that drifts between trials be followed within two or three trials.
FORGETTING = 0.5
# Gauss-Newton from the last estimate converges in a few steps: the
# readings are smooth in the springs' parameters over what they move.
MAX_EVALUATIONS = 8
# Common factors on every spring tried before that, ±25 %: a mode off by a
# tenth of its frequency slips a cycle within ten of them, well inside the
# window after a move.
COMMON_SHIFTS = np.log(np.geomspace(0.8, 1.25, 7))
# And shifts of the hardening, in prior deviations: a linear model of a
# strain-wave gear misses about one.
HARDENING_SHIFTS = (0.0, 1.0)
INSIDE_BOUND = 0.01


@dataclass(frozen=True)
class SpringEstimate:
    """Per joint, the log of the factor on the model's stiffness, then the
    shift of every joint's hardening in units of `PRIOR_HARDENING_RAD2`,
    as one vector; and the information (inverse covariance) of it."""

    parameters: np.ndarray
    information: np.ndarray

    @classmethod
    def prior(cls, joints):
        return cls(np.zeros(joints + 1), np.diag(np.r_[np.full(joints, PRIOR_LOG_SCALE ** -2.0), 1.0]))

    @property
    def stiffness_scale(self):
        return np.exp(self.parameters[:-1])

    @property
    def hardening_shift_rad2(self):
        return float(self.parameters[-1]) * PRIOR_HARDENING_RAD2

    def springs(self, stiffness_nm_rad, hardening_rad2):
        """The model's stiffness and hardening with this estimate."""
        return stiffness_nm_rad * self.stiffness_scale, hardening_rad2 + self.hardening_shift_rad2


def centred(readings):
    """[readings, 3] less each axis's mean: what is left once the constant
    part (gravity at rest, the sensor's bias) is taken as unknown."""
    return readings - readings.mean(axis=0)


def refit_springs(make_arm, stiffness_nm_rad, hardening_rad2, estimate, command_rad, sample_time_s, readings_m_s2,
                  reading_period_s, offset_m, rows, noise_m_s2):
    """The `estimate` updated from one recorded trial.

    `make_arm(stiffness_nm_rad, hardening_rad2)` gives the model's elastic
    arm with those springs; `stiffness_nm_rad` and `hardening_rad2` are the
    model's own. `readings_m_s2` [readings, 3] were recorded with the
    accelerometer every `reading_period_s` at `offset_m` while `command_rad`
    was played; `rows` (a slice of readings) is the span fitted,
    `noise_m_s2` the readings' noise RMS. No spring's hardening goes below
    zero. Where the model cannot match the recording to its noise, the
    fit's own scatter weighs the trial instead, so that a model wrong in
    other ways does not take its springs as known better than they are."""
    joints = len(stiffness_nm_rad)
    recorded = centred(readings_m_s2[rows])
    root = cholesky(FORGETTING * estimate.information)
    centre = estimate.parameters
    last = {}

    def arm(x):
        return make_arm(*SpringEstimate(x, estimate.information).springs(stiffness_nm_rad, hardening_rad2))

    def run(x, directions):
        key = (x.tobytes(), bool(directions))
        if key not in last:
            last.clear()
            if directions:
                tangent = arm(x).simulate_tangent(
                    command_rad, sample_time_s, 1, reading_period_s, offset_m,
                    joint_parameters=[(name, j) for name in ("stiffness", "hardening") for j in range(joints)])
                last[key] = (np.array(tangent.run.accelerometer_m_s2), np.array(tangent.accelerometer_sensitivity))
            else:
                last[key] = (np.array(arm(x).simulate(command_rad, sample_time_s, 1, reading_period_s,
                                                      offset_m).accelerometer_m_s2), None)
        return last[key]

    def residual(x):
        readings, _ = run(x, False)
        misfit = (centred(readings[rows]) - recorded).ravel() / noise_m_s2
        return np.concatenate([misfit, root @ (x - centre)])

    def jacobian(x):
        readings, sensitivity = run(x, True)
        sensitivity = sensitivity.reshape(len(readings), 3, -1)[rows]
        # The mean is taken out as the readings' is; by the log-scale,
        # dK/dθ = K e^θ; the common shift moves every c at once.
        sensitivity = sensitivity - sensitivity.mean(axis=0)
        columns = np.concatenate([sensitivity[..., :joints] * (stiffness_nm_rad * np.exp(x[:joints])),
                                  sensitivity[..., joints:].sum(axis=-1, keepdims=True) * PRIOR_HARDENING_RAD2],
                                 axis=-1)
        return np.vstack([columns.reshape(-1, joints + 1) / noise_m_s2, root])

    lowest = -float(np.min(hardening_rad2)) / PRIOR_HARDENING_RAD2
    lower = np.r_[np.full(joints, -np.inf), lowest]
    # Ringing fitted by its phase has a minimum every cycle it can slip:
    # Gauss-Newton starts from the best of a grid of common changes. It
    # starts off the hardening's bound: on it, the trust region's scaling
    # keeps it there.
    starts = [centre + np.r_[np.full(joints, shift), hardening] for shift in COMMON_SHIFTS
              for hardening in HARDENING_SHIFTS]
    starts = [np.r_[x[:joints], max(x[-1], lowest + INSIDE_BOUND)] for x in starts]
    start = min(starts, key=lambda x: float(np.sum(residual(x) ** 2)))
    fit = least_squares(residual, start, jac=jacobian, bounds=(lower, np.inf), max_nfev=MAX_EVALUATIONS,
                        x_scale="jac")
    misfit_rows = 3 * len(recorded)
    scatter = max(1.0, float(np.sqrt(np.mean(fit.fun[:misfit_rows] ** 2))))
    data = fit.jac[:misfit_rows] / scatter
    return SpringEstimate(fit.x, data.T @ data + FORGETTING * estimate.information)
