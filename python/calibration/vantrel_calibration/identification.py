"""Modal identification of one recording: the frequencies, damping ratios and
tool-point amplitudes of the modes a step of one axis's command excites.

Method
------
Only the free response is fitted: the samples from the moment the command
comes to rest to the end of the recording, where the measured signal is a
constant (the rest value; for the accelerometer, gravity) plus a sum of
decaying oscillations, one per mode, with a complex amplitude per channel.

1. The free response is averaged over blocks of L samples, L chosen so that
   the reduced rate still keeps 2.5 times the band's upper frequency. A block
   average of a decaying oscillation is the same oscillation with a complex
   gain that is known once its pole is, so the model stays exact, the noise
   becomes 1/L as strong per sample, and there are no filter transients.
2. The eigensystem realization algorithm (ERA: a block-Hankel matrix of all
   channels, its leading left singular vectors and the shift invariance of
   the observability matrix they span) gives candidate poles at a generous
   order; those that are not physical (unstable, ζ >= 0.5, outside the band)
   are left out.
3. Variable projection refines the poles against the data: the poles are the
   nonlinear parameters (SciPy's `least_squares`, Levenberg-Marquardt, with
   Kaufman's Jacobian), a constant and the modes' amplitudes per channel the
   linear ones, solved for at every step.
4. Each mode must earn its place: removing it from the model (other poles
   fixed, amplitudes refitted) must raise the residual by much more than
   noise fitted by a pole would (`_SIGNIFICANCE` noise variances) and by
   more than `_RELATIVE_FLOOR` of the response. The least significant mode
   that fails is removed and the rest refined again until all pass, so noise
   modes, a mode split in two and modes that only mop up model error are not
   reported. Two modes closer than the record resolves (overlapping resonance
   peaks and shapes the channels do not tell apart) are thereby reported as
   one mode whose frequency lies between theirs; a pair the data resolves
   stays two.
5. ERA looks again, in what the fit leaves: a weak mode beside strong ones
   that escaped the first look joins the candidates, and 3-4 are repeated.
6. Each mode's amplitude is referred to the command's end, divided by the
   excitation the actual command gives that mode relative to an ideal step at
   the command's end (the motor command held linearly between its samples)
   and by the step size: what an ideal step of 1 rad would leave.

The tool point's amplitude of a mode is 2 ‖c‖ for the complex amplitude
vector c of its oscillation 2 Re(c e^{st}) at the tool point: the amplitude
of the oscillation right after the step when the mode's shape is real, as it
nearly is for a lightly damped arm. From joint angles c = J c_q with the
tool Jacobian J; from the accelerometer c = c_a / s², whose length is
‖c_a‖ / ω², which neglects that the sensor sits a few centimetres from the
tool point and turns with the link (gravity's projection changes with it):
a mode that turns the last link about its own axis moves the sensor and
hardly the tool point.

Modes holding less than `MIN_SHARE` of the tool point's response are not
reported, nor modes beyond `max_modes`.
"""

from dataclasses import dataclass
import math
import numbers
import os

import numpy as np
from scipy.optimize import least_squares

from .recording import Recording

JOINT_ANGLES = "joint_angles_rad"
TOOL_ACCELERATION = "tool_acceleration_m_s2"
SIGNALS = (JOINT_ANGLES, TOOL_ACCELERATION)
_PERIODS = {JOINT_ANGLES: "joint_angles_sample_time_s", TOOL_ACCELERATION: "tool_acceleration_sample_time_s"}

# A damped oscillation is told from a slow drift or from noise only over a
# couple of its periods.
MIN_PERIODS = 2.0
# The reduced rate keeps this multiple of the band's upper frequency, so that
# the band's top is well inside the reduced Nyquist frequency.
_OVERSAMPLING = 2.5
# The band's top is kept below this fraction of the signal's own Nyquist
# frequency: nearer, a mode cannot be told from its alias.
_NYQUIST_MARGIN = 0.8
# Modes ERA may propose: well above the modes a step excites, so that noise
# and model error have poles of their own to go to rather than bending the
# real ones.
_CANDIDATE_MODES = 12
# A pole outside these is not a mode of an arm: less damped than any joint
# (a persistent tone, or noise fitted), or hardly oscillating.
_MIN_DAMPING_RATIO = 1e-3
_MAX_DAMPING_RATIO = 0.5
# Refinement from ERA's poles takes 5-50 evaluations; a pole that wanders off
# (a noise-free recording's model error) is pruned whatever it did.
_MAX_EVALUATIONS = 100
# Looks for modes in what a fit leaves, after the first.
_SEARCHES_OF_THE_RESIDUAL = 2
# Rows of ERA's block-Hankel matrix (samples times channels): twice the
# candidates' order and more; its columns, the many samples, average the noise.
_HANKEL_ROWS = 60
# A pole fitted to white noise takes about χ² with 2p + 2 degrees of freedom,
# maximised over the band; for p <= 6 channels that stays below about 40
# noise variances. A mode must raise the residual by this many when removed.
_SIGNIFICANCE = 100.0
# ... and by this fraction of the response's energy (about 0.1 % of its
# amplitude): without noise, a model's error (the arm's nonlinearity, the
# integrator) would otherwise be fitted as modes.
_RELATIVE_FLOOR = 1e-6
# A channel is clipped when more of its samples than these sit at its
# extreme value: a fraction of them, a few, and a few times as many as a
# quantised signal's slowest peak keeps at its top level. A channel of fewer
# levels than the last is not judged (a coarse quantiser dwells at every
# level).
_CLIPPED_FRACTION = 0.005
_CLIPPED_MIN_SAMPLES = 8
_CLIPPED_DWELLS = 3.0
_CLIPPED_MIN_LEVELS = 16
# Modes holding less of the tool point's response are not reported: at usual
# noise levels their parameters are not reliable (two weak neighbours fit as
# one mode between or beside them), and a shaper gains nothing from them.
MIN_SHARE = 0.01
# Below this, the fit explains too little of the response for any of its
# modes to be trusted.
MIN_FIT_QUALITY = 0.5


class IdentificationError(ValueError):
    """A recording that holds no mode that can be trusted; the message starts
    with the file and says why."""

    def __init__(self, path, reason):
        self.path = None if path is None else os.fspath(path)
        super().__init__(f"{'recording (no file)' if self.path is None else self.path}: {reason}")


@dataclass(frozen=True)
class IdentifiedMode:
    """One mode of one recording.

    `frequency_rad_s` is the undamped natural frequency |s| (rad/s) and
    `damping_ratio` -Re(s)/|s| of its pole s; `share` is the fraction of the
    tool point's step response it holds (the shares of one recording's modes
    sum to 1); `tool_amplitude_m_per_rad` is the amplitude (m) of the tool
    point's oscillation in this mode after an ideal step of 1 rad of the
    excited axis's command."""

    frequency_rad_s: float
    damping_ratio: float
    share: float
    tool_amplitude_m_per_rad: float


@dataclass(frozen=True)
class Identification:
    """The modes one recording holds.

    `modes` are `IdentifiedMode`s, largest share first. `fit_quality` is
    1 - ‖residual‖²/‖response‖² of the fit (with every mode found, also those
    beyond `max_modes`) to the free response less its rest value, in [0, 1].
    `signal` names the signal used; `noise_rms` is the RMS of that fit's
    residual at the signal's own rate, in the signal's units (rad or m/s²)."""

    path: str
    pose_rad: np.ndarray
    excited_axis: int
    modes: tuple
    fit_quality: float
    signal: str
    noise_rms: float


def identify(recording, tool_jacobian_m_rad=None, max_modes=4, min_frequency_rad_s=2.0 * np.pi * 0.5,
             max_frequency_rad_s=2.0 * np.pi * 40.0, signal=None):
    """Identifies the modes a recording holds.

    Parameters
    ----------
    recording : Recording
        One experiment (`read_recording`).
    tool_jacobian_m_rad : array_like, shape (3, n), optional
        The translational Jacobian of the tool point at the recording's pose,
        m/rad (world or any fixed axes: only lengths are used). Required when
        the joint angles are used.
    max_modes : int, default 4
        The most modes reported: those of the largest shares.
    min_frequency_rad_s, max_frequency_rad_s : float
        The band the modes are sought in, rad/s, 0 < min < max. The top is
        lowered to 0.8 of the signal's Nyquist frequency if it lies above.
        Only modes in the band are fitted: a band that leaves out the modes
        that make up most of the response leaves a poor fit, refused.
    signal : {"joint_angles_rad", "tool_acceleration_m_s2"}, optional
        The signal to identify from. By default the joint angles when the
        recording holds them and `tool_jacobian_m_rad` is given (they map to
        the tool point exactly and show every mode in its own joints), else
        the accelerometer.

    Returns
    -------
    Identification

    Raises
    ------
    TypeError
        `recording` is not a `Recording`.
    ValueError
        Naming the argument: `tool_jacobian_m_rad` of the wrong shape, not
        finite, or missing while the joint angles are used; `max_modes` not a
        positive integer; a band that is not finite with 0 < min < max;
        `signal` not one of the two names.
    IdentificationError
        Naming the file and the reason: the chosen signal is not in the
        recording, a signal or command that is not finite or of the wrong
        shape, a command that does not end away from where it started (no
        step), a free response shorter than `MIN_PERIODS` periods of the
        band's lowest frequency, a band entirely above the signal's Nyquist
        frequency, no mode standing above the noise (no excitation), a
        clipped channel (more samples stuck at its extreme value than a
        response peak keeps there), or a fit that explains less than
        `MIN_FIT_QUALITY` of the response.
    """
    if not isinstance(recording, Recording):
        raise TypeError(f"recording must be a Recording (read_recording); got {type(recording).__name__}")
    if isinstance(max_modes, bool) or not isinstance(max_modes, numbers.Integral) or max_modes < 1:
        raise ValueError(f"max_modes must be a positive integer; got {max_modes!r}")
    low, high = _band(min_frequency_rad_s, max_frequency_rad_s)
    if signal is not None and signal not in SIGNALS:
        raise ValueError(f"signal must be one of {', '.join(SIGNALS)} or None; got {signal!r}")
    path = recording.path
    command = np.asarray(recording.command_rad, dtype=float)
    if command.ndim != 2 or len(command) < 2 or not 0 <= recording.excited_axis < command.shape[1]:
        raise IdentificationError(path, f"command_rad must have shape (N >= 2, joints) with the excited axis "
                                        f"among them; got {command.shape}")
    joints = command.shape[1]
    jacobian = None
    if tool_jacobian_m_rad is not None:
        jacobian = np.asarray(tool_jacobian_m_rad, dtype=float)
        if jacobian.shape != (3, joints):
            raise ValueError(f"tool_jacobian_m_rad must have shape (3, {joints}); got {jacobian.shape}")
        if not np.all(np.isfinite(jacobian)):
            raise ValueError("tool_jacobian_m_rad must be finite")
    if signal is None:
        signal = JOINT_ANGLES if recording.joint_angles_rad is not None and jacobian is not None \
            else TOOL_ACCELERATION if recording.tool_acceleration_m_s2 is not None else JOINT_ANGLES
    values = getattr(recording, signal)
    if values is None:
        raise IdentificationError(path, f"holds no {signal}")
    if signal == JOINT_ANGLES and jacobian is None:
        raise ValueError("tool_jacobian_m_rad is required to turn joint angles into tool-point amplitudes")
    values = np.asarray(values, dtype=float)
    period = getattr(recording, _PERIODS[signal])
    columns = joints if signal == JOINT_ANGLES else 3
    if values.ndim != 2 or values.shape[1] != columns:
        raise IdentificationError(path, f"{signal} must have shape (N, {columns}); got {values.shape}")
    if not (np.all(np.isfinite(values)) and np.all(np.isfinite(command))):
        raise IdentificationError(path, f"{signal} and command_rad must be finite")
    if period is None or not math.isfinite(period) or period <= 0.0:
        raise IdentificationError(path, f"{_PERIODS[signal]} must be finite and > 0; got {period}")

    excitation = _Excitation(path, command[:, recording.excited_axis], recording.command_sample_time_s)
    first = math.ceil(excitation.rest_time_s / period - 1e-9)
    free = values[first:]
    needed_s = MIN_PERIODS * 2.0 * np.pi / low
    if len(free) * period < needed_s:
        raise IdentificationError(path, f"the free response after the command comes to rest lasts "
                                        f"{len(free) * period:.3g} s, shorter than {MIN_PERIODS:g} periods of the "
                                        f"band's lowest frequency ({needed_s:.3g} s)")
    # Before the fit with what makes a quantised signal dwell longest, after
    # it with its modes and noise: a clipped signal is refused before its
    # flat tops cost the fit any time, a quantised one is not.
    _refuse_clipped(path, signal, free, period, low, None)
    high = min(high, _NYQUIST_MARGIN * np.pi / period)
    if high <= low:
        raise IdentificationError(path, f"the band lies above {_NYQUIST_MARGIN:g} of {signal}'s Nyquist frequency "
                                        f"({np.pi / period / (2 * np.pi):.3g} Hz)")

    block = max(1, int(np.pi / (_OVERSAMPLING * high * period) + 1e-9))
    fit = _fit(free, period, block, low, high)
    if not fit.poles.size:
        raise IdentificationError(path, f"no mode stands above the noise of {signal} (residual rms "
                                        f"{fit.noise_rms:.3g}, response rms {fit.response_rms:.3g}): no excitation")
    _refuse_clipped(path, signal, free, period, float(np.min(np.abs(fit.poles))), fit.noise_rms)
    if fit.quality < MIN_FIT_QUALITY:
        raise IdentificationError(path, f"the modal fit explains only {fit.quality:.1%} of the free response of "
                                        f"{signal}: no mode can be trusted")

    # Amplitudes at the command's end, per rad of an ideal step there.
    since_rest = first * period - excitation.rest_time_s
    amplitudes = fit.amplitudes * np.exp(-fit.poles * since_rest)[:, None]
    amplitudes /= (excitation.relative_excitation(fit.poles) * excitation.step_rad)[:, None]
    if signal == JOINT_ANGLES:
        tool = 2.0 * np.linalg.norm(amplitudes @ jacobian.T, axis=1)
    else:
        tool = 2.0 * np.linalg.norm(amplitudes, axis=1) / np.abs(fit.poles) ** 2
    order = np.argsort(-tool, kind="stable")
    order = order[tool[order] >= MIN_SHARE * tool.sum()][:max_modes]
    total = tool[order].sum()
    modes = tuple(IdentifiedMode(float(abs(fit.poles[k])), float(-fit.poles[k].real / abs(fit.poles[k])),
                                 float(tool[k] / total), float(tool[k])) for k in order)
    return Identification(path, np.array(recording.pose_rad, dtype=float), int(recording.excited_axis), modes,
                          fit.quality, signal, fit.noise_rms)


def _band(low, high):
    try:
        low, high = float(low), float(high)
    except (TypeError, ValueError):
        raise ValueError(f"min_frequency_rad_s and max_frequency_rad_s must be numbers; got {low!r}, {high!r}") \
            from None
    if not (math.isfinite(low) and math.isfinite(high) and 0.0 < low < high):
        raise ValueError(f"min_frequency_rad_s and max_frequency_rad_s must be finite with 0 < min < max; "
                         f"got {low}, {high}")
    return low, high


class _Excitation:
    """The excited axis's command: where it comes to rest, its step, and how
    strongly it drives a mode compared with an ideal step."""

    def __init__(self, path, column, sample_time_s):
        self.step_rad = float(column[-1] - column[0])
        span = float(np.ptp(column))
        if not span > 0.0 or abs(self.step_rad) <= 1e-6 * span:
            raise IdentificationError(path, "the excited axis's command does not end away from where it started: "
                                            "there is no step to refer the amplitudes to")
        moving = np.flatnonzero(np.abs(column - column[-1]) > 1e-9 * span)
        self.rest_index = int(moving[-1]) + 1
        self.rest_time_s = self.rest_index * sample_time_s
        self.sample_time_s = sample_time_s
        self.increments = np.diff(column[:self.rest_index + 1])

    def relative_excitation(self, poles):
        """The free response the command leaves in modes of poles `poles`
        (1/s), at its end, divided by what an ideal step there would leave.
        With the command held linearly between samples, a mode of pole s
        keeps (1/Δ) ∫ e^{s (t_end - τ)} u'(τ) dτ of an ideal step Δ."""
        poles = np.asarray(poles, dtype=complex)
        h = self.sample_time_s
        ages = h * np.arange(len(self.increments), 0, -1)  # t_end - t_i at each segment's start
        # (1 - e^{-sh}) / (s h), the mean of e^{-s τ} over one segment.
        segment = -np.expm1(-poles * h) / (poles * h)
        return (np.exp(np.outer(poles, ages)) @ self.increments) * segment / self.step_rad


def _refuse_clipped(path, signal, free, period, slowest_rad_s, noise):
    """Refuses a channel that sits at its extreme value for more samples
    than a response peak can: the sensor's limit cut its peaks off.

    A quantised signal sits at its extreme level as long as its highest peak
    stays within a step (plus the noise) of its top: for an oscillation of
    amplitude A and frequency ω near its peak, 2 √(2 q / A) / ω for a step
    q. `slowest_rad_s` is the slowest mode's frequency, which dwells
    longest, and `noise` the noise's RMS (None: unknown, as much as it
    could add); a signal that is not quantised (q tiny) hardly repeats its
    extreme value at all."""
    for channel, column in enumerate(free.T):
        levels = np.unique(column)
        if len(levels) < _CLIPPED_MIN_LEVELS:
            # So coarse that it sits at every level for long.
            continue
        step = float(np.min(np.diff(levels)))
        amplitude = 0.5 * float(levels[-1] - levels[0])
        # Noise of about a step lets the signal reach the top level from a
        # step or two further down; much more noise makes repeats rare.
        reach = step + 2.0 * (step if noise is None else min(noise, step))
        dwell_s = 2.0 * math.sqrt(2.0 * min(1.0, reach / amplitude)) / slowest_rad_s
        limit = max(_CLIPPED_MIN_SAMPLES, _CLIPPED_FRACTION * len(free), _CLIPPED_DWELLS * dwell_s / period)
        for extreme, name in ((levels[-1], "highest"), (levels[0], "lowest")):
            stuck = int(np.count_nonzero(column == extreme))
            if stuck > limit:
                raise IdentificationError(path, f"{signal} channel {channel} is clipped: {stuck} samples of its free "
                                                f"response sit at its {name} value {extreme:.6g}")


@dataclass(frozen=True)
class _Fit:
    poles: np.ndarray  # (m,) complex, upper half plane, 1/s
    amplitudes: np.ndarray  # (m, channels) complex c of 2 Re(c e^{s t}), t from the free response's first sample
    quality: float
    noise_rms: float
    response_rms: float


def _fit(free, period, block, low, high):
    """The modal fit of the free response `free` [samples, channels] sampled
    every `period` s, averaged over blocks of `block` samples."""
    blocks = len(free) // block
    averaged = free[:blocks * block].reshape(blocks, block, -1).mean(axis=1)
    step = block * period
    times = step * np.arange(blocks)
    model = _Model(times, averaged, low, high)
    poles = model.fit(_era(averaged - averaged.mean(axis=0), step, low, high))
    for _ in range(_SEARCHES_OF_THE_RESIDUAL):
        # A weak mode beside strong ones may escape ERA's first look; it
        # stands out in what the fit leaves.
        residual = model.solve(poles)[4]
        extra = _era(residual - residual.mean(axis=0), step, low, high)
        if len(model.prune(np.concatenate([poles, extra]))) <= len(poles):
            break
        poles = model.fit(np.concatenate([poles, extra]))
    order = np.argsort(np.abs(poles), kind="stable")
    poles = poles[order]
    coefficients = model.coefficients(poles)
    # c_fit = c g(s) with g(s) the mean of e^{s τ} over one block's samples.
    gain = np.ones(len(poles), dtype=complex)
    if block > 1:
        gain = np.exp(np.outer(poles, period * np.arange(block))).mean(axis=1)
    amplitudes = 0.5 * (coefficients[1::2] - 1j * coefficients[2::2]) / gain[:, None]
    # The residual at the signal's own rate: its noise, unaveraged.
    full_times = period * np.arange(len(free))
    rest = coefficients[0]
    prediction = rest + 2.0 * np.real(np.exp(np.outer(full_times, poles)) @ amplitudes)
    residual = free - prediction
    response = free - rest
    energy = float(np.sum(response ** 2))
    quality = 1.0 - float(np.sum(residual ** 2)) / energy if energy > 0.0 else 0.0
    return _Fit(poles, amplitudes, float(np.clip(quality, 0.0, 1.0)), float(np.sqrt(np.mean(residual ** 2))),
                float(np.sqrt(np.mean((free - free.mean(axis=0)) ** 2))))


def _era(response, step, low, high):
    """Candidate poles (1/s, upper half plane, physical, in the band) of the
    free response [samples, channels] sampled every `step` s."""
    samples, channels = response.shape
    rows = max(2, min(samples // 4, _HANKEL_ROWS // channels))
    columns = samples - rows + 1
    # Odd, so that a constant left in the response has a real pole of its own.
    order = min(2 * _CANDIDATE_MODES + 1, 2 * ((min(columns, (rows - 1) * channels) - 1) // 2) + 1)
    if order < 2:
        return np.zeros(0, dtype=complex)
    # Block-Hankel: block row i holds samples i .. i + columns - 1.
    hankel = np.lib.stride_tricks.sliding_window_view(response, columns, axis=0)[:rows]
    hankel = hankel.reshape(rows * channels, columns)
    # Its left singular vectors, from the small Gram matrix.
    energy, vectors = np.linalg.eigh(hankel @ hankel.T)
    energy, vectors = energy[::-1], vectors[:, ::-1]
    if not energy[0] > 0.0:
        return np.zeros(0, dtype=complex)
    rank = min(order, int(np.count_nonzero(energy > energy[0] * 1e-14)))
    observability = vectors[:, :rank] * np.sqrt(np.sqrt(energy[:rank]))
    transition = np.linalg.lstsq(observability[:-channels], observability[channels:], rcond=None)[0]
    z = np.linalg.eigvals(transition)
    z = z[(z.imag > 0.0) & (np.abs(z) > 0.0)]
    return _physical(np.log(z) / step, low, high)


def _physical(poles, low, high):
    frequency = np.abs(poles)
    damping = -poles.real / np.where(frequency > 0.0, frequency, 1.0)
    keep = (poles.imag > 0.0) & (frequency >= low) & (frequency <= high) & (damping > _MIN_DAMPING_RATIO) \
        & (damping < _MAX_DAMPING_RATIO)
    return poles[keep]


class _Model:
    """A constant plus decaying oscillations, fitted to `data` [samples,
    channels] at `times` s: for poles s_k, the columns 1, e^{Re s t} cos(Im s
    t), e^{Re s t} sin(Im s t), with one coefficient per column and channel,
    by least squares.

    The least squares go through the normal equations of unit-norm columns:
    all matrices but the data's are as small as the columns are few, which
    keeps a threaded BLAS from spending more on waking its threads than on
    the work."""

    def __init__(self, times, data, low, high):
        self.times = times
        self.data = data
        self.low, self.high = low, high
        self.energy = float(np.sum((data - data.mean(axis=0)) ** 2))

    def basis(self, poles):
        decay = np.exp(np.outer(self.times, poles.real))
        angle = np.outer(self.times, poles.imag)
        columns = np.empty((len(self.times), 1 + 2 * len(poles)))
        columns[:, 0] = 1.0
        columns[:, 1::2] = decay * np.cos(angle)
        columns[:, 2::2] = decay * np.sin(angle)
        return columns

    def solve(self, poles):
        """The basis, its columns' norms, the inverse normal matrix of the
        unit-norm columns, the coefficients (of the basis) and the
        residual."""
        basis = self.basis(poles)
        norms = np.sqrt(np.einsum("ij,ij->j", basis, basis))
        norms[norms == 0.0] = 1.0
        unit = basis / norms
        # Two poles refined onto each other make it singular; the pseudo-
        # inverse then gives one of them the fit and the other nothing.
        inverse = np.linalg.pinv(unit.T @ unit, hermitian=True)
        scaled = inverse @ (unit.T @ self.data)
        return basis, norms, inverse, scaled / norms[:, None], self.data - unit @ scaled

    def coefficients(self, poles):
        return self.solve(poles)[3]

    def refine(self, poles):
        """Variable projection from `poles`: the poles that minimise the
        residual with the linear coefficients at their optimum (Kaufman's
        Jacobian; the parameters are the logarithms of each pole's decay rate
        and damped frequency, which keeps them positive)."""
        m = len(poles)
        t = self.times[:, None, None]
        samples, channels = self.data.shape
        # A trial step far outside the band would make columns vanish (no
        # frequency, no length) or alias (beyond the Nyquist frequency): the
        # parameters are held within a wide margin of the band, from which the
        # solver comes back or the pole is pruned.
        floor = np.full(2 * m, math.log(0.25 * self.low))
        floor[:m] = math.log(0.1 * _MIN_DAMPING_RATIO * self.low)
        ceiling = math.log(np.pi / (self.times[1] - self.times[0]))
        cache = {}

        def evaluate(x):
            key = x.tobytes()
            if key not in cache:
                cache.clear()
                x = np.clip(x, floor, ceiling)
                cache[key] = self.solve(-np.exp(x[:m]) + 1j * np.exp(x[m:]))
            return cache[key]

        def residual(x):
            return evaluate(x)[4].ravel()

        def jacobian(x):
            basis, norms, inverse, coefficients, _ = evaluate(x)
            cosine, sine = basis[:, 1::2, None], basis[:, 2::2, None]
            a, b = coefficients[1::2][None], coefficients[2::2][None]
            rate, frequency = np.exp(np.clip(x, floor, ceiling)).reshape(2, 1, m, 1)
            # d/dσ of e^{-σt} (cos, sin) is -t (cos, sin); d/dω turns them to t (-sin, cos);
            # times σ and ω for their logarithms.
            by_rate = -t * (cosine * a + sine * b) * rate
            by_frequency = t * (cosine * b - sine * a) * frequency
            derivative = np.concatenate([by_rate, by_frequency], axis=1).reshape(samples, 2 * m * channels)
            unit = basis / norms
            derivative = derivative - unit @ (inverse @ (unit.T @ derivative))
            derivative = -derivative.reshape(samples, 2 * m, channels).transpose(0, 2, 1).reshape(-1, 2 * m)
            # Held at the margin, a parameter no longer moves the residual.
            derivative[:, (x < floor) | (x > ceiling)] = 0.0
            return derivative

        x0 = np.concatenate([np.log(-poles.real), np.log(poles.imag)])
        solution = least_squares(residual, x0, jac=jacobian, method="lm", x_scale=1.0, xtol=1e-10, ftol=1e-12,
                                 max_nfev=_MAX_EVALUATIONS)
        x = np.clip(solution.x, floor, ceiling)
        return -np.exp(x[:m]) + 1j * np.exp(x[m:])

    def fit(self, candidates):
        """The significant poles refined from `candidates`."""
        poles = self.prune(candidates)
        while poles.size:
            # Refinement may carry a pole out of the band or make it
            # redundant; the rest are refined again without it.
            refined = self.refine(poles)
            kept = self.prune(refined)
            if kept.size == refined.size:
                return refined
            poles = kept
        return poles

    def prune(self, poles):
        """`poles` less the unphysical ones and, one at a time, the least
        significant that does not raise the residual enough when left out."""
        poles = _physical(poles, self.low, self.high)
        channels = self.data.shape[1]
        while poles.size:
            basis, norms, inverse, coefficients, residual = self.solve(poles)
            dof = max(1, self.data.size - basis.shape[1] * channels - 2 * len(poles))
            needed = max(_SIGNIFICANCE * float(np.sum(residual ** 2)) / dof, _RELATIVE_FLOOR * self.energy)
            # Leaving out the columns G raises the residual by b_G' (C_GG)^-1 b_G per
            # channel, with C the inverse normal matrix and b the coefficients
            # of the unit-norm columns.
            scaled = coefficients * norms[:, None]
            gains = np.empty(len(poles))
            for k in range(len(poles)):
                group = [1 + 2 * k, 2 + 2 * k]
                b = scaled[group]
                gains[k] = np.sum(b * (np.linalg.pinv(inverse[np.ix_(group, group)], hermitian=True) @ b))
            weakest = int(np.argmin(gains))
            if gains[weakest] >= needed:
                break
            poles = np.delete(poles, weakest)
        return poles
