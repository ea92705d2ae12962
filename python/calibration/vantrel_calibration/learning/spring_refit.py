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

What a refit costs is the model's runs (a tangent run, which gives the
Jacobian, costs four plain ones with the springs' twelve directions, seven
with a learner's 90 bumps as well), so by default (`quick`) each is run
only where it tells something: the grid of starts only where the last
estimate misfits the recording far more than it did its own (the first
trial, a spring that drifted), on every other reading up to `start_rows`'
end, stepping as many samples at a time as the model's fastest mode
allows; a tangent run serves every point within `REUSE_LOG_SCALE` of its
springs; the bumps ride on the run the fit is about to end on; the fit
stops once a step gains less than half a unit of χ²; and a run starts at
the rest just before the move, not at the command's first sample.
`quick=False` runs everything anew, as the refit did before.
"""

from dataclasses import dataclass
import math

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
# A refit whose centre (the last estimate) misfits the recording by no more
# than this many times what that estimate's own fit left is in the right
# cycle: a slipped one leaves the ringing's whole energy, hundreds of times
# the noise after a move, and a spring that only drifted a little leaves a
# few times the noise.
CLOSE_MISFIT = 4.0
# The grid tells one cycle from the next as well from every other reading
# (still ten or more to a mode's cycle at the usual rates) over the move's
# last part and the window after it.
GRID_READING_STRIDE = 2
# A tangent run serves springs within this of its own (log-scale per joint,
# and the hardening's shift in prior units, 1 /rad²): a mode then shifts by
# at most a thousandth of its frequency, a tenth of a radian over a second
# of 20 Hz ringing, less than the refit's own scatter from trial to trial.
REUSE_LOG_SCALE = 0.002
REUSE_HARDENING = 0.01
# The grid's runs step a few samples at a time where the model's fastest
# mode (with the grid's stiffest springs) turns by at most this much a step
# (rad): fourth-order Runge-Kutta then slips it by 2e-5 rad a step, a
# hundredth of a radian over a second of steps, and springs stiffening by
# a few tens of per cent under a move's load stay well inside it.
GRID_STEP_PHASE = 0.3
GRID_MOST_STRIDE = 4
# The command's directions cost a tangent run two thirds again: they ride
# only on a run where the fit is about to end: at the estimate itself where
# it knows every spring within ten times the reuse bounds, or after a step
# within those that gained less than this (χ², over the scatter), which
# leaves Gauss-Newton's next step within the reuse bounds; a fit that ends
# elsewhere leaves them to a run of their own.
RIDE_CHI2 = 10.0
RIDE_FACTOR = 10.0
# The fit stops once a step lowers the misfit's χ² by less than this (over
# the scatter): what is left to gain then moves the model's readings less
# than the noise shows, and the springs lie within a fraction of a standard
# deviation of where more steps would take them.
FIT_CHI2 = 0.5


@dataclass(frozen=True)
class SpringEstimate:
    """Per joint, the log of the factor on the model's stiffness, then the
    shift of every joint's hardening in units of `PRIOR_HARDENING_RAD2`,
    as one vector; and the information (inverse covariance) of it, and
    `misfit` what the fit that made it left (mean square per reading and
    axis, over the noise; None for the prior)."""

    parameters: np.ndarray
    information: np.ndarray
    # The mean square, per reading and axis over the noise, of what the fit
    # that made the estimate left (None: the prior, never fitted).
    misfit: float = None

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


@dataclass(frozen=True)
class ModelRun:
    """A model run (or tangent run) of a command from its sample
    `first_sample` on, whose readings start at the command's reading
    `first_reading`: `readings_m_s2` [readings, 3], and, for a tangent run,
    `accelerometer_sensitivity` [readings, 3, directions] and
    `tool_position_sensitivity` [samples, 3, directions], in the
    directions' order (joint parameters, then commands)."""

    first_sample: int
    first_reading: int
    readings_m_s2: np.ndarray
    accelerometer_sensitivity: np.ndarray = None
    tool_position_sensitivity: np.ndarray = None

    def rows(self, values, rows):
        """`values` (one of the reading arrays) at the command's reading rows
        `rows` (a slice, at or after `first_reading`)."""
        return values[rows.start - self.first_reading:rows.stop - self.first_reading]


def model_run(arm, command_rad, sample_time_s, reading_period_s, offset_m, first_reading=0, last_sample=None,
              joint_parameters=(), command_directions=(), stride=1):
    """`arm` playing `command_rad` (differentiated in `joint_parameters` and
    `command_directions` where any is given), with the accelerometer read
    every `reading_period_s` from the command's first sample on, as
    `ModelRun`. Readings before `first_reading` and samples after
    `last_sample` are not needed: the run starts at the latest sample, at or
    before that reading, up to which the command (and every direction's
    signal) rests where it starts and on which a reading falls; the arm is
    at rest there, in the equilibrium the whole run starts in, and the runs
    agree to the integration's own error. It ends at `last_sample`. It may
    step `stride` samples at a time (the command, and every direction,
    taken at every `stride`-th sample from where it starts, its last sample
    held to reach the end): a coarser integration, for a model whose
    fastest mode allows it, whose sensitivities to the tool point follow
    those samples."""
    command_rad = np.asarray(command_rad)
    signals = [np.asarray(signal) for _, signal in command_directions]
    stop = len(command_rad) if last_sample is None else min(len(command_rad), int(last_sample) + 1)
    moving = np.any(command_rad != command_rad[0], axis=1)
    for signal in signals:
        moving |= signal != signal[0]
    resting = int(np.argmax(moving)) - 1 if np.any(moving) else len(command_rad) - 1
    latest = min(resting, int(math.floor(first_reading * reading_period_s / sample_time_s + 1e-9)))
    samples = np.arange(max(latest, 0) + 1)
    readings = samples * sample_time_s / reading_period_s
    on_reading = samples[np.abs(readings - np.round(readings)) < 1e-9]
    first = int(on_reading[-1]) if latest > 0 and len(on_reading) else 0

    def stepped(values):
        values = values[first:stop]
        held = np.repeat(values[-1:], (1 - len(values)) % stride, axis=0)
        return np.concatenate([values, held])[::stride]

    command = stepped(command_rad)
    reading0 = int(round(first * sample_time_s / reading_period_s))
    if not joint_parameters and not command_directions:
        run = arm.simulate(command, stride * sample_time_s, 1, reading_period_s, offset_m)
        return ModelRun(first, reading0, np.array(run.accelerometer_m_s2))
    tangent = arm.simulate_tangent(command, stride * sample_time_s, 1, reading_period_s, offset_m,
                                   joint_parameters=list(joint_parameters),
                                   command_directions=[(joint, stepped(signal)) for (joint, _), signal
                                                       in zip(command_directions, signals)])
    readings = np.array(tangent.run.accelerometer_m_s2)
    return ModelRun(first, reading0, readings,
                    np.array(tangent.accelerometer_sensitivity).reshape(len(readings), 3, -1),
                    np.array(tangent.tool_position_sensitivity).reshape(len(command), 3, -1))


def grid_stride(arm_model, poses_rad, payload_kg, payload_com_m, sample_time_s):
    """How many command samples the grid's runs may step at a time on
    `arm_model` at `payload_kg` (`GRID_STEP_PHASE` of its fastest mode at
    any of `poses_rad`, its springs 25 % stiffer, the grid's stiffest)."""
    fastest = float(np.max(arm_model.with_parameters(stiffness_nm_rad=arm_model.stiffness_nm_rad * np.exp(
        COMMON_SHIFTS[-1])).modes(poses_rad, payload_kg, payload_com_m, amplitudes=False).frequencies_rad_s))
    return int(np.clip(math.floor(GRID_STEP_PHASE / (fastest * sample_time_s)), 1, GRID_MOST_STRIDE))


@dataclass(frozen=True)
class SpringRefit:
    """A refit's estimate, and the tangent run it ended on (`run`, with
    the command directions asked for after the springs' twelve columns;
    None where that run's springs are not the estimate's, within
    `REUSE_LOG_SCALE`, or none was asked for)."""

    estimate: SpringEstimate
    run: ModelRun = None


def refit_springs(make_arm, stiffness_nm_rad, hardening_rad2, estimate, command_rad, sample_time_s, readings_m_s2,
                  reading_period_s, offset_m, rows, noise_m_s2, quick=True, start_rows=None, start_stride=1):
    """The `estimate` updated from one recorded trial.

    `make_arm(stiffness_nm_rad, hardening_rad2)` gives the model's elastic
    arm with those springs; `stiffness_nm_rad` and `hardening_rad2` are the
    model's own. `readings_m_s2` [readings, 3] were recorded with the
    accelerometer every `reading_period_s` at `offset_m` while `command_rad`
    was played; `rows` (a slice of readings) is the span fitted,
    `noise_m_s2` the readings' noise RMS. No spring's hardening goes below
    zero. Where the model cannot match the recording to its noise, the
    fit's own scatter weighs the trial instead, so that a model wrong in
    other ways does not take its springs as known better than they are.

    `quick` (the default) runs the model only where a run tells something
    (see the module's text), the grid of starts judged over `start_rows`
    (a slice of readings from `rows.start`; None: all of `rows`), its runs
    stepping `start_stride` samples at a time (`grid_stride` gives how many
    the model allows);
    `quick=False` is the refit as it was: the whole grid on every trial,
    over `rows`, every run anew and from the command's first sample."""
    return refit_springs_with_run(make_arm, stiffness_nm_rad, hardening_rad2, estimate, command_rad, sample_time_s,
                                  readings_m_s2, reading_period_s, offset_m, rows, noise_m_s2, quick,
                                  start_rows, start_stride).estimate


def refit_springs_with_run(make_arm, stiffness_nm_rad, hardening_rad2, estimate, command_rad, sample_time_s,
                           readings_m_s2, reading_period_s, offset_m, rows, noise_m_s2, quick=True, start_rows=None,
                           start_stride=1, command_directions=()):
    """`refit_springs`, as a `SpringRefit`: with `quick`, its tangent runs
    are differentiated in `command_directions` too ((joint, signal) as
    `simulate_tangent` takes them) where the fit is about to end, so that
    the run it ends on gives the command's sensitivities at the refitted
    springs as well (a learner's bumps add two thirds to a run the fit
    needs anyway, where a run of their own costs as much again)."""
    joints = len(stiffness_nm_rad)
    recorded = centred(readings_m_s2[rows])
    root = cholesky(FORGETTING * estimate.information)
    centre = estimate.parameters
    names = [(name, j) for name in ("stiffness", "hardening") for j in range(joints)]
    directions = list(command_directions) if quick else []
    first = rows.start if quick else 0
    plain = {}
    tangent = {}

    def arm(x):
        return make_arm(*SpringEstimate(x, estimate.information).springs(stiffness_nm_rad, hardening_rad2))

    def run_tangent(x, with_directions):
        tangent.clear()
        tangent["x"] = x.copy()
        tangent["directions"] = bool(with_directions and directions)
        tangent["run"] = model_run(arm(x), command_rad, sample_time_s, reading_period_s, offset_m, first,
                                   joint_parameters=names,
                                   command_directions=directions if tangent["directions"] else ())
        return tangent["run"]

    def within(x, factor=1.0):
        """Whether the last tangent run was at springs within `factor`
        times the reuse bounds of `x`'s (quick), or at `x`'s itself."""
        if not tangent:
            return False
        change = np.abs(x - tangent["x"])
        if not quick:
            return not np.any(change)
        return bool(np.all(change[:joints] <= factor * REUSE_LOG_SCALE) and change[-1] <= factor * REUSE_HARDENING)

    def readings(x):
        # The fit's variables are shifted (see below): the same springs may
        # come back a rounding off.
        if tangent and np.allclose(tangent["x"], x, rtol=0.0, atol=1e-12):
            run = tangent["run"]
        else:
            key = x.tobytes()
            if key not in plain:
                plain.clear()
                plain[key] = model_run(arm(x), command_rad, sample_time_s, reading_period_s, offset_m, first)
            run = plain[key]
        return run.rows(run.readings_m_s2, rows)

    def residual(x):
        misfit = (centred(readings(x)) - recorded).ravel() / noise_m_s2
        return np.concatenate([misfit, root @ (x - centre)])

    def columns():
        """The last tangent run's Jacobian of the centred readings over
        `rows`, over the noise, in the estimate's parameters."""
        run, at = tangent["run"], tangent["x"]
        sensitivity = run.rows(run.accelerometer_sensitivity, rows)[..., :2 * joints]
        # The mean is taken out as the readings' is; by the log-scale,
        # dK/dθ = K e^θ; the common shift moves every c at once.
        sensitivity = sensitivity - sensitivity.mean(axis=0)
        return np.concatenate([sensitivity[..., :joints] * (stiffness_nm_rad * np.exp(at[:joints])),
                               sensitivity[..., joints:].sum(axis=-1, keepdims=True) * PRIOR_HARDENING_RAD2],
                              axis=-1).reshape(-1, joints + 1) / noise_m_s2

    gained = {}

    def jacobian(x):
        misfit = residual(x)[:misfit_rows]
        chi2 = float(misfit @ misfit)
        if not within(x):
            run_tangent(x, within(x, RIDE_FACTOR)
                        and gained.get("chi2", np.inf) - chi2 < RIDE_CHI2 * max(1.0, chi2 / misfit_rows))
        gained["chi2"] = chi2
        return np.vstack([columns(), root])

    lowest = -float(np.min(hardening_rad2)) / PRIOR_HARDENING_RAD2
    lower = np.r_[np.full(joints, -np.inf), lowest]

    def inside(x):
        return np.r_[x[:joints], max(x[-1], lowest + INSIDE_BOUND)]

    misfit_rows = 3 * len(recorded)
    start, gridded = None, False
    if quick and estimate.misfit is not None:
        # The tangent there is the fit's first Jacobian where it starts there;
        # the bumps ride on it where the estimate knows every spring within
        # the riding bounds (one standard deviation), where the fit ends
        # near it.
        start = inside(centre)
        deviation = np.sqrt(np.diag(np.linalg.inv(estimate.information)))
        run_tangent(start, bool(np.all(deviation[:joints] <= RIDE_FACTOR * REUSE_LOG_SCALE)
                                and deviation[-1] <= RIDE_FACTOR * REUSE_HARDENING))
        if np.mean(residual(start)[:misfit_rows] ** 2) > CLOSE_MISFIT * max(1.0, estimate.misfit):
            start = None
    if start is None:
        # Ringing fitted by its phase has a minimum every cycle it can slip:
        # Gauss-Newton starts from the best of a grid of common changes. It
        # starts off the hardening's bound: on it, the trust region's scaling
        # keeps it there.
        starts = [inside(centre + np.r_[np.full(joints, shift), hardening]) for shift in COMMON_SHIFTS
                  for hardening in HARDENING_SHIFTS]
        cost = (lambda x: float(np.sum(residual(x) ** 2))) if not quick else _grid_cost(
            arm, command_rad, sample_time_s, readings_m_s2, reading_period_s, offset_m, rows,
            rows if start_rows is None else start_rows, noise_m_s2, root, centre, start_stride)
        start, gridded = min(starts, key=cost), True
        if quick:
            run_tangent(start, False)
    # Each point the fit steps to has its Jacobian (from a run within the
    # reuse bounds), the point it ends on too. The trust region's first
    # radius is the start's distance from the variables' origin: from the
    # estimate itself (every shift zero) it would creep out by doubling a
    # radius of nothing, a run per doubling; quick, the origin lies a prior
    # deviation away, so that the first steps are Gauss-Newton's own.
    origin = np.r_[np.full(joints, PRIOR_LOG_SCALE), 1.0] if quick and gridded else np.zeros(joints + 1)
    fit = least_squares(lambda y: residual(y - origin), start + origin, jac=lambda y: jacobian(y - origin),
                        bounds=(lower + origin, np.inf), max_nfev=MAX_EVALUATIONS, x_scale="jac",
                        ftol=FIT_CHI2 / misfit_rows if quick else 1e-8)
    fit.x = fit.x - origin
    scatter = max(1.0, float(np.sqrt(np.mean(fit.fun[:misfit_rows] ** 2))))
    data = fit.jac[:misfit_rows] / scatter
    refitted = SpringEstimate(fit.x, data.T @ data + FORGETTING * estimate.information,
                              float(np.mean(fit.fun[:misfit_rows] ** 2)))
    return SpringRefit(refitted, tangent["run"] if tangent["directions"] and within(fit.x) else None)


def _grid_cost(arm, command_rad, sample_time_s, readings_m_s2, reading_period_s, offset_m, rows, start_rows,
               noise_m_s2, root, centre, stride):
    """The cost a grid start is judged by: the misfit over `start_rows`, on
    every `GRID_READING_STRIDE`-th reading, scaled to the rows of `rows`,
    and the prior's term; its runs step `stride` samples at a time. A run
    that does not stay finite is no start."""
    period = GRID_READING_STRIDE * reading_period_s
    first = -(-start_rows.start // GRID_READING_STRIDE)
    last = (start_rows.stop - 1) // GRID_READING_STRIDE
    grid_rows = slice(first, last + 1)
    recorded = centred(readings_m_s2[GRID_READING_STRIDE * first:GRID_READING_STRIDE * last + 1:GRID_READING_STRIDE])
    # Up to the sample the last reading falls on, and one more.
    last_sample = int(math.ceil(last * period / sample_time_s - 1e-9)) + 1
    scale = (rows.stop - rows.start) / (last - first + 1)

    def cost(x):
        run = model_run(arm(x), command_rad, sample_time_s, period, offset_m, first, last_sample, stride=stride)
        misfit = np.sum((centred(run.rows(run.readings_m_s2, grid_rows)) - recorded) ** 2) / noise_m_s2 ** 2
        cost = float(scale * misfit + np.sum((root @ (x - centre)) ** 2))
        return cost if math.isfinite(cost) else math.inf

    return cost
