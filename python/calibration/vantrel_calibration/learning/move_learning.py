"""Learning a repeated move: the command that leaves the tool at rest at
the goal as soon as the move ends, learnt from the accelerometer's
recordings of earlier plays of it.

A cell plays the same move thousands of times; with the calibration's
accelerometer left on the flange, each play shows what ringing the last
command left. `MoveLearner` takes each play (the command it gave and the
recording of it) and gives the next command:

- the correction is a sum of smooth bumps per joint over the move's last
  `shaping_s` (`bumps_per_joint` of them, each ending at rest with the
  move, so the command still reaches the goal at the same time);
- its size is a Gauss-Newton step on the ringing recorded over `window_s`
  after the move's end, weighed towards the tool's displacement (by 1/ω,
  flat below the window's lowest two cycles: a servo's or a spring law's
  fast ringing fills the readings while barely moving the tool), through the
  arm's model linearised along the best command recorded (the tangent run
  of the model's elastic arm, one column per bump, with the model's servo
  and soft zone, and its friction's viscous part: Coulomb friction,
  linearised at near rest, holds the links); the step is damped
  (Levenberg) by `regularisation` of the operator's largest gain, so that
  what the model gets wrong about the weakly excited directions is not
  amplified, and each bump's size is weighed against the noise by
  `correction_scale_rad`;
- the operator follows the arm where the model misses it: each trial shows
  how the ringing answered the step that led to it, and that answer
  replaces the model's along the step (Broyden's update, taken along the
  steps' singular directions and shrunk in each to what stands above the
  noise of two recordings: along the difference of two steps nearly
  parallel there is only noise, and the operator keeps the model's gain
  there); on a model of springs alone,
  the springs are also refitted to the recordings (`spring_refit`);
- the step is shrunk to the part of the ringing it removes that stands
  above the noise it would step on (positive-part James-Stein): at the
  floor the command stays, instead of walking on the noise;
- a trial recorded worse than the best so far (beyond what the noise makes
  two recordings differ by) is not built on: the next command goes back to
  the best one, with half the step that left it, and `LearningStep.status`
  says so. A trial that records within the noise of the best but not below
  it is not made the best: the next step is taken from the best again;
- the noise, measured on the rest before each move (where the command
  leaves too little of it, on the recording's hold after the window),
  sets a floor: the
  residual a step taken from one recording leaves through that noise alone
  (`floor_mm`, at the tool point). Averaging `n` replays of the same
  command (`record` takes several) lowers it by √n (`replays_for`);
- the command stays within the URDF's joint position and velocity limits:
  a step that would leave them is shortened to fit, and says so.

Using it::

    learner = MoveLearner(arm_model, reference_rad, 0.001, payload_kg=1.5,
                          accelerometer_offset_m=(0.05, 0.0, 0.0))
    for trial in range(5):
        recording = play_and_record(learner.command_rad)   # a Recording
        step = learner.record(recording)
        print(step.status, step.residual_rms_m_s2, step.floor_mm)
    final = learner.best_command_rad

`arm_model` is an `ArmModel` (`read_arm_model` reads one from its file);
each recording is a `Recording` whose `command_rad` is the command the
learner gave (`learner.command_rad`) and whose `tool_acceleration_m_s2`
holds the accelerometer's readings from the command's first sample on,
covering at least `window_s` after the move's end. The reference must rest
at its end for `window_s` (the move starts and ends where it leaves its
first row and comes to its last within `SAME_COMMAND_RAD`), and the noise
needs `sensor_signal.MIN_REST_SAMPLES` readings at rest: before the
command moves, or else in the recording after the window.
"""

from dataclasses import dataclass, replace
import math

import numpy as np

from ..model.arm_model import ArmModel, robot_model
from ..model.move_fit import elastic_arm
from ..recording.recording import Recording
from ..identify.blas_threads import on_one_blas_thread
from ..identify.sensor_signal import MIN_REST_SAMPLES, rest_noise_rms, white_noise_rms
from .spring_refit import SpringEstimate, centred, grid_stride, model_run, refit_springs_with_run

# A mode whose frequency the model misses by a tenth (a spring law, a
# servo) slips a quarter cycle within two and a half of its cycles; the
# tool's residual is largest just after the move: a short window keeps the
# operator in phase where it matters, at √2 the floor of a 1.5 s one.
WINDOW_S = 0.75
SHAPING_S = 0.5
# The springs' refit reads the ringing over up to this many windows after
# the move (where the recording holds them): a frequency is told the more
# sharply the more cycles it is read over, while the step itself is kept
# to the window, where the operator stays in phase.
REFIT_WINDOWS = 2
BUMPS_PER_JOINT = 15
# The Levenberg damping, of the operator's largest squared gain: a model
# with a servo or a spring law it misses still steps the right way in
# every direction kept (its weak ones are where it misses most), and
# directions weaker than this are left to later trials.
REGULARISATION = 1e-2
# A bump this large costs as much as the noise over the whole window: large
# enough never to hold back a correction the ringing calls for (those are
# milliradians), small enough that noise alone does not drive one.
CORRECTION_SCALE_RAD = 0.05
# Two recordings of the same ringing differ in mean square through the
# noise (`MoveLearner._tolerance`, one standard deviation); a trial is worse
# only beyond this many of them, so that the noise alone, at the floor, does
# not send the learner back.
WORSE_DEVIATIONS = 4.0
# A miss of the model along a step is read from two recordings: its noise's
# energy scatters about its mean by a deviation the window's weighed
# readings set (a few tens of degrees of freedom: the weights leave few
# frequencies). A miss is taken only beyond this many of them, so that the
# noise alone (at the floor, or along the difference of two steps nearly
# parallel) does not rewrite the operator.
MISS_DEVIATIONS = 3.0
# Commands equal within this are the same command (a controller's log
# rounds them).
SAME_COMMAND_RAD = 1e-9
# Within the URDF's limits by this margin, so that rounding on the way to
# the controller does not put a command just past one.
LIMIT_MARGIN = 0.999


@dataclass(frozen=True)
class LearningStep:
    """What one trial taught. `trial` counts from 0; `status` is "first",
    "improved", "same" (within the noise of the best: made the best only
    where it recorded less, and the next step taken from the best), or
    "worse" (the next command goes back to the best, with half the step),
    `message` says it in words (and when the step was shortened to the
    limits). `residual_rms_m_s2` is the trial's recorded ringing: the RMS
    over the window after the move's end of the readings less their mean
    per axis (noise included); `best_trial` and `best_residual_rms_m_s2` the best so
    far. `noise_m_s2` the noise RMS measured on the rest before the move
    (over the averaged replays; where the command rests too briefly before
    it moves, on the recording's hold after the window, by second
    differences); `floor_mm` the tool point's largest RMS
    displacement over the window that this noise alone leaves after a step
    (the residual one recording resolves); `floor_rms_m_s2` the same in the
    readings, weighed as the step weighs them. `stiffness_scale` the factor on each joint's model stiffness
    and `hardening_shift_rad2` the shift of every joint's hardening the
    operator used; `step_scale` the fraction of the Gauss-Newton step
    taken; `limit_scale` the fraction the URDF's limits left of it (1: none
    reached)."""

    trial: int
    status: str
    message: str
    residual_rms_m_s2: float
    best_trial: int
    best_residual_rms_m_s2: float
    noise_m_s2: float
    floor_mm: float
    floor_rms_m_s2: float
    stiffness_scale: np.ndarray
    hardening_shift_rad2: float
    step_scale: float
    limit_scale: float

    def replays_for(self, target_mm):
        """How many replays of one command, averaged, bring `floor_mm` to
        `target_mm` (the noise falls by √n)."""
        if not target_mm > 0.0:
            raise ValueError(f"target_mm must be > 0; got {target_mm!r}")
        return max(1, math.ceil((self.floor_mm / target_mm) ** 2))


@dataclass(frozen=True)
class _Best:
    """The best trial so far: its recorded mean square, its coefficients,
    its number and its ringing over the window (centred, weighed,
    flattened)."""

    mean_square: float
    coefficients: np.ndarray
    trial: int
    ringing: np.ndarray


def _same_command(played, command):
    """Whether two commands of one shape are one, within `SAME_COMMAND_RAD`."""
    return not np.max(np.abs(played - command)) > SAME_COMMAND_RAD


def _rows_off(command, row):
    """The indices of the rows of `command` farther than `SAME_COMMAND_RAD`
    from `row` on some joint: where a move has left, or not yet reached, it."""
    return np.flatnonzero(np.any(np.abs(command - row) > SAME_COMMAND_RAD, axis=1))


def bumps(count, start_index, end_index, samples):
    """`count` smooth bumps, [samples, count]: cos² pulses half a spacing
    wide on either side, spaced evenly so that they sum to one inside
    `start_index`..`end_index` and each is zero, with its slope, outside."""
    spacing = (end_index - start_index) / (count + 1)
    index = np.arange(samples)[:, None]
    centre = start_index + spacing * (np.arange(count) + 1)
    phase = (index - centre) / spacing
    # Exactly zero outside: a bump's support says which samples it moves.
    return np.where(np.abs(phase) < 1.0, np.cos(0.5 * np.pi * phase) ** 2, 0.0)


def _checked_float(value, name, low=None, strictly=False):
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not math.isfinite(value) or (low is not None and (value <= low if strictly else value < low)):
        bound = "" if low is None else f" {'>' if strictly else '>='} {low:g}"
        raise ValueError(f"{name} must be a finite number{bound}; got {value!r}")
    return float(value)


class MoveLearner:
    """Learns the command of one repeated move from its recorded plays (see
    the module's text).

    Parameters
    ----------
    arm_model : ArmModel
        The arm's identified model.
    reference_rad : array_like, [samples, joints]
        The move as planned, every `sample_time_s`: at rest at its start
        and, for `window_s` at least, at its end.
    sample_time_s : float
        The command's period, s.
    payload_kg : float
        The payload every trial carries, at `payload_com_m` in the tool
        frame.
    accelerometer_offset_m : array_like, (3,)
        Where the accelerometer sits, from the tool frame's origin along its
        axes.
    window_s, shaping_s, bumps_per_joint, regularisation, correction_scale_rad
        The window after the move's end that is to be still, the span
        before the end the correction acts over, its bumps per joint, the
        Levenberg damping and the correction's size weight.
    refit : bool or None
        Refit the model's springs to each recording before the step (True),
        or step on the model as it is (False); None (the default): refit
        on a model without effects only.
    quick : bool
        True (the default): the model is run only as far as a step needs
        (from the rest just before the move; the operator up to the
        window's end), the springs' refit runs its grid of starts only
        where the last estimate misfits the recording (see
        `spring_refit`), and the operator comes from the refit's last
        tangent run where that run was along the best command. False: every
        run anew and in full, as the learner did before (two to three times
        the time with the springs refitted, 1.5 to 2 without); the steps
        agree within the noise where the springs' fit converges within its
        evaluations, and where it does not (a model far off the arm), the
        quick fit, which starts with Gauss-Newton's own steps, gets further.

    Raises
    ------
    ValueError
        Naming the argument, before anything is computed: shapes that do
        not fit the model's joints, non-finite values, a reference that
        does not rest long enough at its start or its end, a shaping span
        longer than the move, a `refit` not True, False or None, a
        reference outside the URDF's position limits.

    Attributes
    ----------
    reference_excesses : list of (joint, peak_rad_s, limit_rad_s)
        The joints the reference itself takes past the URDF's velocity
        limit: the learning keeps them no faster than the reference.
    """

    # On one BLAS thread, as the calibration: OpenBLAS rounds its products
    # by its thread count, and a learning is then a function of its
    # recordings alone, whatever the caller's setting.
    @on_one_blas_thread
    def __init__(self, arm_model, reference_rad, sample_time_s, payload_kg=0.0, accelerometer_offset_m=(0.05, 0.0, 0.0),
                 payload_com_m=(0.0, 0.0, 0.0), window_s=WINDOW_S, shaping_s=SHAPING_S,
                 bumps_per_joint=BUMPS_PER_JOINT, regularisation=REGULARISATION,
                 correction_scale_rad=CORRECTION_SCALE_RAD, refit=None, quick=True):
        if not isinstance(arm_model, ArmModel):
            raise ValueError(f"arm_model must be an ArmModel; got {type(arm_model).__name__}")
        joints = arm_model.joint_count
        self.sample_time_s = _checked_float(sample_time_s, "sample_time_s", 0.0, strictly=True)
        try:
            reference = np.array(reference_rad, dtype=float)
        except (TypeError, ValueError):
            raise ValueError(f"reference_rad must be numbers, [samples, {joints}]") from None
        if reference.ndim != 2 or reference.shape[1] != joints or not np.all(np.isfinite(reference)):
            raise ValueError(f"reference_rad must be finite, [samples, {joints}] for the model's {joints} joints; "
                             f"got shape {reference.shape}")
        self.payload_kg = _checked_float(payload_kg, "payload_kg", 0.0)
        self.payload_com_m = self._vector3(payload_com_m, "payload_com_m")
        self.accelerometer_offset_m = self._vector3(accelerometer_offset_m, "accelerometer_offset_m")
        self.window_s = _checked_float(window_s, "window_s", 0.0, strictly=True)
        self.shaping_s = _checked_float(shaping_s, "shaping_s", 0.0, strictly=True)
        if isinstance(bumps_per_joint, bool) or not isinstance(bumps_per_joint, (int, np.integer)) \
                or bumps_per_joint < 1:
            raise ValueError(f"bumps_per_joint must be an integer >= 1; got {bumps_per_joint!r}")
        self.regularisation = _checked_float(regularisation, "regularisation", 0.0, strictly=True)
        self.correction_scale_rad = _checked_float(correction_scale_rad, "correction_scale_rad", 0.0, strictly=True)
        # The move starts where the reference leaves its first row and ends
        # where it comes within `SAME_COMMAND_RAD` of its last for good, as
        # a controller's log rounds: a feedforward's smoothing ends a move
        # by ever smaller steps, down to one of an ulp at its last sample,
        # and by exact equality such a move never came to rest.
        left, arriving = _rows_off(reference, reference[0]), _rows_off(reference, reference[-1])
        if len(left) == 0 or len(arriving) == 0:
            raise ValueError("reference_rad does not move")
        self.start_index, self.end_index = int(left[0]) - 1, int(arriving[-1]) + 1
        self.window_samples = int(round(self.window_s / self.sample_time_s))
        if len(reference) - 1 - self.end_index < self.window_samples:
            raise ValueError(f"reference_rad must rest for window_s = {self.window_s:g} s after the move; it rests "
                             f"{(len(reference) - 1 - self.end_index) * self.sample_time_s:g} s")
        shaping_samples = int(round(self.shaping_s / self.sample_time_s))
        if shaping_samples > self.end_index - self.start_index:
            raise ValueError(f"shaping_s = {self.shaping_s:g} s must not exceed the move's duration, "
                             f"{(self.end_index - self.start_index) * self.sample_time_s:g} s")
        urdf, _ = robot_model(arm_model.urdf_path, arm_model.held_joints)
        self._low, self._high = urdf.lowerPositionLimit[:joints], urdf.upperPositionLimit[:joints]
        self._speed = urdf.velocityLimit[:joints]
        self.reference_excesses = self._check_limits(reference, "reference_rad")
        # A planner may have chosen a reference a little past a velocity
        # limit (the main job's first axis peaks at 3.19 rad/s against the
        # UR5's 3.15): the learning never takes a joint faster than the
        # larger of its limit and the reference's own peak.
        self._speed = np.maximum(LIMIT_MARGIN * self._speed,
                                 np.abs(np.diff(reference, axis=0)).max(axis=0) / self.sample_time_s)
        self._low, self._high = self._low + (1.0 - LIMIT_MARGIN) * (self._high - self._low) / 2, \
            self._high - (1.0 - LIMIT_MARGIN) * (self._high - self._low) / 2
        self.arm_model = arm_model
        self.reference_rad = reference
        if refit not in (True, False, None):
            raise ValueError(f"refit must be True, False or None; got {refit!r}")
        # None: refit the springs only on a model of springs alone. A model
        # with its servo, friction or soft zone identified has its spring
        # law from the swings; bending its springs to explain what those
        # effects do sends the operator's ringing off the arm's.
        self.refit = arm_model.effects is None if refit is None else bool(refit)
        if not isinstance(quick, (bool, np.bool_)):
            raise ValueError(f"quick must be True or False; got {quick!r}")
        self.quick = bool(quick)
        # The springs' grid of starts steps as coarsely as the model's
        # fastest mode allows, at the move's ends.
        self._grid_stride = grid_stride(arm_model, reference[[0, -1]], self.payload_kg, self.payload_com_m,
                                        self.sample_time_s) if self.refit and self.quick else 1
        self._shaping_index = self.end_index - shaping_samples
        self._basis = bumps(int(bumps_per_joint), self._shaping_index, self.end_index, len(reference))
        # The correction, one coefficient per (joint, bump), of the command
        # to play next and of the best played.
        self._coefficients = np.zeros((joints, int(bumps_per_joint)))
        self._best = None
        # The recorded answers to the steps taken ((step, change of the
        # ringing), flattened), and the base of the step given last (its
        # coefficients and ringing).
        self._pairs = []
        self._pending = None
        self._step_scale = 1.0
        self._springs = SpringEstimate.prior(joints)
        self._reading_period_s = None
        self.steps = []

    @staticmethod
    def _vector3(value, name):
        try:
            vector = np.array(value, dtype=float)
        except (TypeError, ValueError):
            raise ValueError(f"{name} must be 3 finite numbers") from None
        if vector.shape != (3,) or not np.all(np.isfinite(vector)):
            raise ValueError(f"{name} must be 3 finite numbers; got shape {vector.shape}")
        return vector

    def _check_limits(self, command, name):
        """Refuses a command outside the URDF's position limits; returns,
        per joint past its velocity limit, (joint, peak, limit)."""
        outside = np.flatnonzero(np.any(command < self._low, axis=0) | np.any(command > self._high, axis=0))
        if len(outside):
            j = int(outside[0])
            raise ValueError(f"{name} leaves the URDF's position limits of joint {j}, "
                             f"[{self._low[j]:g}, {self._high[j]:g}] rad")
        speed = np.abs(np.diff(command, axis=0)).max(axis=0) / self.sample_time_s
        return [(int(j), float(speed[j]), float(self._speed[j])) for j in np.flatnonzero(speed > self._speed)]

    def _command(self, coefficients):
        return self.reference_rad + self._basis @ coefficients.T

    @property
    def command_rad(self):
        """The command to play next, [samples, joints]."""
        return self._command(self._coefficients)

    def gave(self, command_rad):
        """Whether `command_rad` is the command to play next (`command_rad`),
        within what a controller's log rounds (`SAME_COMMAND_RAD`): a
        recording of another command is refused by `record`."""
        played = np.asarray(command_rad, dtype=float)
        command = self.command_rad
        return played.shape == command.shape and _same_command(played, command)

    @property
    def best_command_rad(self):
        """The best command recorded so far (the reference before any
        trial)."""
        return self._command(self._coefficients if self._best is None else self._best.coefficients)

    def _model_arm(self, stiffness_nm_rad, hardening_rad2):
        model = self.arm_model.with_parameters(stiffness_nm_rad=stiffness_nm_rad, hardening_rad2=hardening_rad2)
        if model.effects is not None and model.effects.coulomb_nm is not None:
            # Linearised along a command that leaves the links nearly still,
            # Coulomb friction holds them: the tangent says the ringing does
            # not answer a step, where an arm whose friction breaks away
            # sooner rings on. Its viscous part stays.
            model = replace(model, effects=replace(model.effects, coulomb_nm=np.zeros_like(model.effects.coulomb_nm),
                                                   coulomb_nm_per_kg=None))
        return elastic_arm(model, self.payload_kg, self.payload_com_m)

    def _checked_recordings(self, recordings):
        """The recordings' readings averaged, their period and the noise
        measured on the rest before the move (or on the hold after the
        window), after refusing any that is
        not a play of the command given."""
        if isinstance(recordings, Recording):
            recordings = [recordings]
        recordings = list(recordings)
        if not recordings:
            raise ValueError("recordings must hold a Recording at least")
        command = self.command_rad
        period = self._reading_period_s
        readings, holds = [], []
        for k, recording in enumerate(recordings):
            name = f"recordings[{k}]" + (f" ({recording.path})" if getattr(recording, "path", None) else "")
            if not isinstance(recording, Recording):
                raise ValueError(f"{name} must be a Recording; got {type(recording).__name__}")
            if recording.tool_acceleration_m_s2 is None:
                raise ValueError(f"{name} holds no accelerometer readings (tool_acceleration_m_s2)")
            played = np.asarray(recording.command_rad, dtype=float)
            if played.shape != command.shape:
                raise ValueError(f"{name} command_rad has shape {played.shape}; the command given has "
                                 f"{command.shape}")
            if not _same_command(played, command):
                raise ValueError(f"{name} command_rad is not the command given (off by up to "
                                 f"{np.max(np.abs(played - command)):.3g} rad): record the play of "
                                 f"learner.command_rad")
            if abs(recording.command_sample_time_s - self.sample_time_s) > 1e-12:
                raise ValueError(f"{name} command_sample_time_s is {recording.command_sample_time_s:g} s; the "
                                 f"learner's is {self.sample_time_s:g} s")
            if abs(recording.payload_kg - self.payload_kg) > 1e-9:
                raise ValueError(f"{name} payload_kg is {recording.payload_kg:g} kg; every trial carries "
                                 f"{self.payload_kg:g} kg")
            if recording.accelerometer_offset_m is not None and np.max(
                    np.abs(np.asarray(recording.accelerometer_offset_m) - self.accelerometer_offset_m)) > 1e-9:
                raise ValueError(f"{name} accelerometer_offset_m is {list(recording.accelerometer_offset_m)}; the "
                                 f"learner's is {list(self.accelerometer_offset_m)}")
            this_period = float(recording.tool_acceleration_sample_time_s)
            if period is not None and abs(this_period - period) > 1e-12:
                raise ValueError(f"{name} tool_acceleration_sample_time_s is {this_period:g} s; earlier trials' "
                                 f"is {period:g} s")
            period = this_period
            values = np.asarray(recording.tool_acceleration_m_s2, dtype=float)
            if values.ndim != 2 or values.shape[1] != 3:
                raise ValueError(f"{name} tool_acceleration_m_s2 must be [readings, 3]; got {values.shape}")
            needed = self._window_rows(period).stop
            if len(values) < needed:
                raise ValueError(f"{name} tool_acceleration_m_s2 holds {len(values)} readings; the window after "
                                 f"the move needs {needed}")
            # The springs are refitted over up to `REFIT_WINDOWS` windows,
            # where the recording holds them.
            readings.append(values[:self._window_rows(period, REFIT_WINDOWS * self.window_samples).stop])
            holds.append(values[self._window_rows(period).stop:self._last_row(period) + 1])
        rest_s = (self._moving_from() - 1) * self.sample_time_s
        noise = [rest_noise_rms(r, period, rest_s) for r in readings]
        if not all(math.isfinite(n) for n in noise):
            # A feedforward's smoothing may start the command nearly as soon
            # as the recording (0.49 s early, where a move is recorded with
            # half a second of rest): the hold after the window then
            # measures the noise, by its second differences, in which what
            # ringing the move left there barely shows (about its mean, a
            # raw move's read twenty times the noise). Where the rest before
            # holds enough readings it measures it, as it did.
            noise = [white_noise_rms(h) for h in holds]
            if not all(math.isfinite(n) for n in noise):
                raise ValueError(f"the command rests for {rest_s:g} s before it moves: too few readings (fewer than "
                                 f"{MIN_REST_SAMPLES}) to measure the noise on; nor does the recording hold them "
                                 f"after the window after the move ({min(len(h) for h in holds)} readings there): "
                                 f"record the move with more rest before it or after it")
        shortest = min(len(r) for r in readings)
        averaged = np.mean([r[:shortest] for r in readings], axis=0)
        return averaged, period, math.sqrt(np.mean(np.square(noise)) / len(readings))

    def _tolerance(self, noise, count):
        """How far in mean square two recordings of the same command may
        differ through the noise: σ² √(2 / m) for the noise's own square,
        and 2 σ rms / √m for its product with the ringing, for each of the
        two."""
        ringing = 0.0 if self._best is None else self._best.mean_square
        return WORSE_DEVIATIONS * math.sqrt(2.0 * (2.0 * noise ** 4 / count + 4.0 * noise ** 2 * ringing / count))

    def _moving_from(self):
        return int(_rows_off(self.command_rad, self.command_rad[0])[0])

    def _last_row(self, period):
        """The last reading within the command's own samples."""
        return int(math.floor((len(self.reference_rad) - 1) * self.sample_time_s / period + 1e-9))

    def _window_rows(self, period, samples=None):
        samples = self.window_samples if samples is None else samples
        first = int(math.ceil(self.end_index * self.sample_time_s / period - 1e-9))
        last = int(math.floor((self.end_index + samples) * self.sample_time_s / period + 1e-9))
        return slice(first, last + 1)

    @on_one_blas_thread
    def record(self, recordings):
        """Takes one trial: a `Recording` of the play of `command_rad`, or
        several of the same command (their readings averaged); returns its
        `LearningStep` and makes `command_rad` the next command.

        Raises
        ------
        ValueError
            Naming the recording, before the learner changes (nor does
            it change when a simulation of the model fails): not a
            `Recording`, no accelerometer readings, a command other than the
            one given, another command period, payload, accelerometer offset
            or reading period than the learner's, too few readings to cover
            the window after the move, or too short a rest to measure the
            noise on (before the command moves, and after the window)."""
        readings, period, noise = self._checked_recordings(recordings)
        rows = self._window_rows(period)
        # The readings' period, checked to be every trial's.
        self._weighing_period_s = period
        raw_ringing = centred(readings[rows])
        ringing = self._weigh(raw_ringing[:, :, None])[..., 0].ravel()
        weights = self._weights(len(raw_ringing))
        # Trials are judged as recorded, by the readings' own RMS; the step
        # is taken on the weighed ringing.
        mean_square = float(np.mean(raw_ringing ** 2))
        trial = len(self.steps)
        tolerance = self._tolerance(noise, raw_ringing.size)
        played = self._coefficients.copy()
        answers = self._answers(played, ringing)
        # The noise's energy in one weighed recording of the window, over
        # σ²: each weight counts twice, as a frequency's two halves, but the
        # mean's and (for an even count) the Nyquist frequency's.
        noise_count = self._noise_count(weights, 2, len(raw_ringing))
        best = self._best
        if best is not None and mean_square > best.mean_square + tolerance:
            # Not built on: back to the best, with half the step that left it.
            half = 0.5 * (played - best.coefficients)
            self._reading_period_s = period
            self._pairs = answers
            self._step_scale *= 0.5
            self._coefficients = best.coefficients + half
            self._pending = (best.coefficients, best.ringing)
            message = (f"trial {trial} rang more than trial {best.trial}, the best so far: the next command is "
                       f"trial {best.trial}'s with half the step")
            step = self._step(trial, "worse", message, mean_square, noise, self._step_scale, limit_scale=1.0)
            self.steps.append(step)
            return step
        status = "first" if best is None else (
            "improved" if mean_square < best.mean_square - tolerance else "same")
        # A trial that recorded no less than the best is not made the best:
        # within the noise it may be a little worse, and stepping from it
        # each time would let the command creep at the floor.
        if best is None or mean_square < best.mean_square:
            best = _Best(mean_square, played, trial, ringing)
        step_scale = 1.0 if self._best is None else min(1.0, 2.0 * self._step_scale)
        springs, run = self._springs, None
        if self.refit:
            # Fitted where the correction acts and where it is judged; its
            # start chosen over the window the step is judged on.
            span = slice(int(math.ceil(self._shaping_index * self.sample_time_s / period - 1e-9)), len(readings))
            # The operator is linearised along the best command: where this
            # trial is the best, the refit's last tangent run gives it.
            refit = refit_springs_with_run(
                self._model_arm, self.arm_model.stiffness_nm_rad, self.arm_model.hardening_rad2, springs,
                self._command(played), self.sample_time_s, readings, period, self.accelerometer_offset_m, span, noise,
                self.quick, slice(span.start, rows.stop), self._grid_stride,
                self._directions() if best.trial == trial else ())
            springs, run = refit.estimate, refit.run
        sensitivity, position = self._sensitivity(self._command(best.coefficients), period, rows, springs, run)
        operator = self._followed(sensitivity, answers, noise, noise_count,
                                  self._noise_count(weights, 4, len(raw_ringing)))
        delta, taken, limit_scale, frozen, floor_rows, floor_mm = self._gauss_newton(
            operator, position, best.coefficients, best.ringing, noise, step_scale)
        # Only now, with all of it computed, does the learner change: a
        # simulation that fails leaves it as it was.
        self._reading_period_s = period
        self._best = best
        self._pairs = answers
        self._pending = (best.coefficients, best.ringing)
        self._springs, self._step_scale = springs, step_scale
        self._coefficients = best.coefficients + delta
        message = {"first": "the first trial: stepping from it",
                   "improved": f"trial {trial} rang less than the best before it: stepping from it",
                   "same": f"trial {trial} rang as the best before it, within the noise: stepping from "
                           + ("it" if best.trial == trial else f"trial {best.trial}, which rang less")}[status]
        if frozen:
            message += (f"; {frozen} bumps were held where they were, which would have taken a joint past the URDF's "
                        f"limits")
        if limit_scale < 1.0:
            message += f"; the step was shortened to {limit_scale:.3g} of itself to stay within the URDF's limits"
        step = self._step(trial, status, message, mean_square, noise, taken, limit_scale, floor_mm, floor_rows)
        self.steps.append(step)
        return step

    def _answers(self, played, ringing):
        """The answers recorded so far with this trial's: per step taken
        from a recorded trial, (the step, how the ringing changed)."""
        if self._pending is None:
            return self._pairs
        base_coefficients, base_ringing = self._pending
        step = (played - base_coefficients).ravel()
        if not np.any(step):
            return self._pairs
        return self._pairs + [(step, ringing - base_ringing)]

    @staticmethod
    def _noise_count(weights, power, readings):
        """The sum of the weights to `power` over the window's whole
        spectrum, its three axes: each rfft weight counts twice, as a
        frequency's two halves, but the mean's and (for an even count of
        `readings`) the Nyquist frequency's. Over σ², the noise's energy in
        one weighed recording of the window (power 2); its variance is
        2 σ⁴ times the count of power 4."""
        w = weights ** power
        return 3 * float(2.0 * np.sum(w) - w[0] - (w[-1] if readings % 2 == 0 else 0.0))

    def _followed(self, sensitivity, answers, noise, count, count4):
        """The model's operator `sensitivity` made to answer the recorded
        steps as the arm did (the least change that does, Broyden's): the
        model, linearised, says how the ringing answers a step; where it
        misses the arm (a spring law, a servo, friction it does not know, a
        mode whose frequency moved), the arm's recorded answer replaces it
        along the steps taken. The steps are taken apart along their
        singular directions, and the miss along each is shrunk by how much
        of it stands above the noise of the two recordings it was read
        from (beyond `MISS_DEVIATIONS` of that noise's scatter), so that
        near the floor the noise does not rewrite the operator: two steps
        nearly parallel (a trial that recorded as the best, and the next
        step taken from the best again) differ by little, and along their
        difference the recorded answers hold nothing but noise, which
        Broyden's update through their pseudo-inverse divided by that
        little, raising the operator's gain by orders of magnitude and its
        damping with it, until the steps stopped and the floor read ~0. The
        correction is made anew on each operator, so that a model refitted
        since is not corrected twice."""
        if not answers:
            return sensitivity
        steps = np.array([step for step, _ in answers]).T
        misses = np.array([change for _, change in answers]).T - sensitivity @ steps
        directions, sizes, mixes = np.linalg.svd(steps, full_matrices=False)
        # As the pseudo-inverse: directions of no size are none.
        kept = sizes > np.finfo(float).eps * len(sizes) * sizes[0]
        directions, sizes, mixes = directions[:, kept], sizes[kept], mixes[kept]
        along = misses @ mixes.T
        energy = np.sum(along ** 2, axis=0)
        # Each answer's noise, of two recordings, and its scatter; a mix of
        # answers (a unit vector of them) carries as much.
        noise_energy = 2.0 * noise ** 2 * count
        scatter = 2.0 * noise ** 2 * math.sqrt(2.0 * count4)
        along = along * np.maximum(0.0, 1.0 - (noise_energy + MISS_DEVIATIONS * scatter)
                                   / np.maximum(energy, np.finfo(float).tiny))
        return sensitivity + (along / sizes) @ directions.T

    def _weights(self, readings):
        """The weight of each frequency of the window's readings: the
        tool's displacement, not its acceleration, is what is to be still,
        and a mode shows in the readings by ω² times its displacement: a
        servo's or a spring law's fast ringing fills the readings while
        barely moving the tool. The readings are weighed by 1/ω, as the
        tool's velocity: halfway, because by 1/ω² the noise below the
        modes, which no step removes, would outweigh them. Flat below the
        lowest frequency the window holds two cycles of (below it, a mode's
        amplitude and the noise's drift are not told apart)."""
        frequency = np.fft.rfftfreq(readings, self._weighing_period_s)
        lowest = 2.0 / self.window_s
        return lowest / np.maximum(frequency, lowest)

    def _weigh(self, signal):
        """`signal` [window readings, 3, columns] weighed by `_weights`
        (a linear filter: the readings and the operator's columns alike)."""
        spectrum = np.fft.rfft(signal, axis=0)
        return np.fft.irfft(spectrum * self._weights(len(signal))[:, None, None], n=len(signal), axis=0)

    def _directions(self):
        """Each bump of each joint as a command direction."""
        joints, count = self._coefficients.shape
        return [(j, self._basis[:, b]) for j in range(joints) for b in range(count)]

    def _sensitivity(self, command, period, rows, springs, run=None):
        """The model's readings' answer, centred over the window, to each
        bump of each joint ([window readings * 3, joints * bumps]), and the
        tool point's ([window samples * 3, joints * bumps]), linearised
        along `command` with the `springs` estimate: from `run` where it is
        given (a tangent run along `command` whose last columns are the
        bumps'), else from a tangent run of its own."""
        directions = self._directions()
        last = self.end_index + self.window_samples
        if run is None:
            arm = self._model_arm(*springs.springs(self.arm_model.stiffness_nm_rad, self.arm_model.hardening_rad2))
            # Up to the window's end, and a sample more for its last reading.
            run = model_run(arm, command, self.sample_time_s, period, self.accelerometer_offset_m,
                            rows.start if self.quick else 0, last + 1 if self.quick else None,
                            command_directions=directions)
        sensitivity = run.rows(run.accelerometer_sensitivity, rows)[..., -len(directions):]
        sensitivity = self._weigh(sensitivity - sensitivity.mean(axis=0)).reshape(-1, len(directions))
        position = run.tool_position_sensitivity[self.end_index - run.first_sample:last + 1 - run.first_sample,
                                                 :, -len(directions):]
        return sensitivity, position.reshape(-1, len(directions))

    def _gauss_newton(self, sensitivity, position, played, ringing, noise, step_scale):
        """The step of every bump's coefficient from `played`, [joints,
        bumps]: `step_scale` of the Gauss-Newton step through the operator
        `sensitivity` on the window's `ringing`, shrunk to the part of the
        ringing the step can remove that stands above the noise, within the
        URDF's limits; the fraction of the Gauss-Newton step taken, the
        fraction of it the limits left, the count of bumps held for them,
        and the floor the noise sets on the step (in the readings' RMS and
        at the tool point, mm)."""
        joints, count = self._coefficients.shape
        directions = joints * count
        gains = np.linalg.svd(sensitivity, compute_uv=False)
        damping = math.sqrt(self.regularisation) * gains[0]
        size = noise * math.sqrt(len(ringing)) / self.correction_scale_rad
        size *= math.sqrt(float(np.mean(self._weights(len(ringing) // 3) ** 2)))
        product = sensitivity.T @ sensitivity
        normal = product + (damping ** 2 + size ** 2) * np.eye(directions)
        free = np.ones(directions, dtype=bool)
        unconstrained = None
        # A bump that would take its joint past a limit is held, and the
        # others solved for without it: the rest of the step is not lost to
        # one sample at the limit.
        for _ in range(directions):
            gain_matrix = np.zeros((directions, len(ringing)))
            gain_matrix[free] = np.linalg.solve(normal[np.ix_(free, free)], sensitivity[:, free].T)
            # G: the coefficients' step per recorded value. What the step
            # removes, S G e, holds the noise's S G n too, of mean square
            # σ² tr(Sᵀ S G Gᵀ): only the part above it is stepped on
            # (positive-part James-Stein), so that at the floor the
            # command stays where it is instead of walking on noise.
            full = gain_matrix @ ringing
            removed = float(full @ product @ full)
            coloured = self._weigh(gain_matrix.T.reshape(-1, 3, directions)).reshape(-1, directions).T
            if unconstrained is None:
                unconstrained = coloured
            noise_part = noise ** 2 * float(np.sum(product * (coloured @ coloured.T)))
            taken = step_scale * max(0.0, 1.0 - noise_part / max(removed, np.finfo(float).tiny))
            delta = (-taken * full).reshape(joints, count)
            limit_scale, binding = self._limit_scale(played, delta)
            if binding is None:
                break
            sample, joint = binding
            covering = np.flatnonzero(np.any(self._basis[sample:sample + 2] > 0.0, axis=0))
            if not np.any(free[joint * count + covering]):
                break
            free[joint * count + covering] = False
        # The floor is what one recording resolves through the operator with
        # every bump free: bumps a limit holds this trial change the step,
        # not what the sensor can show (with all held, it would read 0).
        covariance = noise ** 2 * unconstrained @ unconstrained.T
        floor_rows = math.sqrt(max(0.0, float(np.sum(product * covariance))) / len(ringing))
        spread = np.sum((position @ covariance) * position, axis=1).reshape(-1, 3).sum(axis=1)
        return (limit_scale * delta, taken, limit_scale, int(np.count_nonzero(~free)), floor_rows,
                1e3 * math.sqrt(float(spread.max())))

    def _limit_scale(self, coefficients, step):
        """The largest fraction (at most 1) of `step` from `coefficients`
        that keeps the command within the URDF's position and velocity
        limits (positions and speeds are linear in it), and the (sample,
        joint) that sets it, None when it is 1."""
        base, change = self._command(coefficients), self._basis @ step.T
        scale, binding = 1.0, None
        for value, move, low, high in ((base, change, self._low, self._high),
                                       (np.diff(base, axis=0) / self.sample_time_s,
                                        np.diff(change, axis=0) / self.sample_time_s, -self._speed, self._speed)):
            with np.errstate(divide="ignore", invalid="ignore"):
                room = np.where(move > 0.0, (high - value) / move, np.where(move < 0.0, (low - value) / move, np.inf))
            at = np.unravel_index(np.argmin(room), room.shape)
            if room[at] < scale:
                scale, binding = max(0.0, float(room[at])), (int(at[0]), int(at[1]))
        return scale, binding

    def _step(self, trial, status, message, mean_square, noise, taken, limit_scale, floor_mm=None,
              floor_rows=None):
        last = self.steps[-1] if self.steps else None
        if floor_mm is None:
            floor_mm, floor_rows = last.floor_mm, last.floor_rms_m_s2
        return LearningStep(trial, status, message, math.sqrt(mean_square), self._best.trial,
                            math.sqrt(self._best.mean_square), noise, floor_mm, floor_rows,
                            self._springs.stiffness_scale, self._springs.hardening_shift_rad2, taken, limit_scale)
