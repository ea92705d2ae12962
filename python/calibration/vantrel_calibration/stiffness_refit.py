"""The model's springs refitted to what a recorded move shows, trial after
trial: where the arm rings at other frequencies than its model says.

A model identified from small steps at rest misses what a move brings out:
springs that stiffen with their load ring faster after a move than the
steps showed, a cold gear ringing otherwise than a warm one. A learning
operator built on such a model puts its corrections at the wrong phase
once the ringing has run a few cycles. So each joint's stiffness is
rescaled, by a log-scale per joint, until the model's accelerometer rings
as the recorded one does over the span that matters (the move's last part
and the rest after it); the readings' constant part (gravity, the sensor's
bias) is free.

The estimate is carried from trial to trial as a Gaussian: each refit is
held to the last one by its information (how sharply earlier trials set
each scale), discounted by `FORGETTING` so that a drift is followed. A
trial whose ringing has fallen to the sensor's noise adds little and moves
little; the first trials, which ring most, set the scales.
"""

from dataclasses import dataclass

import numpy as np
from scipy.linalg import cholesky
from scipy.optimize import least_squares

# The first trial's prior: a joint's stiffness known to about 30 % (the
# modal fit's, or the URDF maker's, on a gear that changes with load).
PRIOR_LOG_SCALE = 0.3
# How much of what earlier trials said is kept for the next: a half lets a
# spring that drifts between trials be followed within two or three trials.
FORGETTING = 0.5
# Gauss-Newton from the last estimate converges in a few steps: the
# readings are smooth in the springs' scales over the few percent they move.
MAX_EVALUATIONS = 8
# Common factors on every spring tried before that, ±25 %: a mode off by a
# tenth of its frequency slips a cycle within ten of them, well inside the
# window after a move.
COMMON_SHIFTS = np.log(np.geomspace(0.8, 1.25, 11))


@dataclass(frozen=True)
class StiffnessEstimate:
    """Per joint, the log of the factor on the model's stiffness, and the
    information (inverse covariance) of that estimate."""

    log_scale: np.ndarray
    information: np.ndarray

    @classmethod
    def prior(cls, joints):
        return cls(np.zeros(joints), np.eye(joints) / PRIOR_LOG_SCALE ** 2)

    @property
    def scale(self):
        return np.exp(self.log_scale)


def centred(readings):
    """[readings, 3] less each axis's mean: what is left once the constant
    part (gravity at rest, the sensor's bias) is taken as unknown."""
    return readings - readings.mean(axis=0)


def refit_stiffness(make_arm, stiffness_nm_rad, estimate, command_rad, sample_time_s, readings_m_s2,
                    reading_period_s, offset_m, rows, noise_m_s2):
    """The `estimate` updated from one recorded trial.

    `make_arm(stiffness_nm_rad)` gives the model's elastic arm with those
    springs; `stiffness_nm_rad` is the model's own. `readings_m_s2`
    [readings, 3] were recorded with the accelerometer every
    `reading_period_s` at `offset_m` while `command_rad` was played; `rows`
    (a slice of readings) is the span fitted, `noise_m_s2` the readings'
    noise RMS. Where the model cannot match the recording to its noise, the
    fit's own scatter weighs the trial instead, so that a model wrong in
    other ways does not take its springs' scales as known better than they
    are."""
    recorded = centred(readings_m_s2[rows])
    root = cholesky(FORGETTING * estimate.information)
    centre = estimate.log_scale
    last = {}

    def run(log_scale, directions):
        key = (log_scale.tobytes(), bool(directions))
        if key not in last:
            arm = make_arm(stiffness_nm_rad * np.exp(log_scale))
            last.clear()
            if directions:
                tangent = arm.simulate_tangent(command_rad, sample_time_s, 1, reading_period_s, offset_m,
                                               joint_parameters=[("stiffness", j) for j in range(len(log_scale))])
                last[key] = (np.array(tangent.run.accelerometer_m_s2),
                             np.array(tangent.accelerometer_sensitivity))
            else:
                last[key] = (np.array(arm.simulate(command_rad, sample_time_s, 1, reading_period_s,
                                                   offset_m).accelerometer_m_s2), None)
        return last[key]

    def residual(log_scale):
        readings, _ = run(log_scale, False)
        misfit = (centred(readings[rows]) - recorded).ravel() / noise_m_s2
        return np.concatenate([misfit, root @ (log_scale - centre)])

    def jacobian(log_scale):
        readings, sensitivity = run(log_scale, True)
        count = len(readings)
        sensitivity = sensitivity.reshape(count, 3, -1)[rows]
        # By the log-scale: dK/dθ = K e^θ; the mean is taken out as the
        # readings' is.
        sensitivity = (sensitivity - sensitivity.mean(axis=0)) * (stiffness_nm_rad * np.exp(log_scale))
        return np.vstack([sensitivity.reshape(-1, len(log_scale)) / noise_m_s2, root])

    # Ringing fitted by its phase has a minimum every cycle it can slip:
    # Gauss-Newton starts from the best of a common scale's grid.
    starts = [centre + shift for shift in COMMON_SHIFTS]
    start = min(starts, key=lambda x: float(np.sum(residual(x) ** 2)))
    fit = least_squares(residual, start, jac=jacobian, max_nfev=MAX_EVALUATIONS, x_scale="jac")
    misfit_rows = 3 * len(recorded)
    scatter = max(1.0, float(np.sqrt(np.mean(fit.fun[:misfit_rows] ** 2))))
    data = fit.jac[:misfit_rows] / scatter
    return StiffnessEstimate(fit.x, data.T @ data + FORGETTING * estimate.information)
