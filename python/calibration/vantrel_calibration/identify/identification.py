"""Modal identification of a recording: the frequencies, damping ratios and
tool-point amplitudes of the modes a step of one axis's command excites.

Method
------
Only the free response is fitted: the samples from the moment the command
comes to rest to the end of the recording, where the measured signal is a
constant (the rest value; for the accelerometer, gravity) plus a sum of
decaying oscillations, one per mode, with a complex amplitude per channel.
`modal_fit` finds them: block averaging down to 2.5 times the band's top,
the eigensystem realization algorithm for candidate poles, variable
projection to refine them, and every mode that does not raise the residual
by many noise variances when left out dropped.

Each mode's amplitude is then referred to the command's end, divided by the
excitation the actual command gives that mode relative to an ideal step at
the command's end (the motor command held linearly between its samples) and
by the step size: what an ideal step of 1 rad would leave.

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

Judging the fit against the sensor's noise
------------------------------------------
A MEMS accelerometer's noise is often as large as a small step's response
once that has decayed: over a five-second record, a weak axis's response may
hold less energy than the noise does, and a perfect fit then explains less
than half of what was recorded. So the fit is judged against the noise the
recording shows while the arm stands still before the step (the samples up
to the command's first move; `sensor_signal`), never less than a quantiser's
q / √12: a fit whose residual is at that noise level has left nothing a mode
could explain, however little of the total it explains. A fit is refused
only when it explains less than `MIN_FIT_QUALITY` of the response and its
residual stands more than `MAX_RESIDUAL_TO_NOISE` times above that noise
(model error: a mode outside the band, a nonlinearity, a disturbance), or
when no mode stands above the noise at all. Without a rest before the step
to measure the noise in, the fit quality alone decides, as it always has.

Repeats
-------
Where one step's response does not stand far enough above the noise, the
plan repeats it. `identify_repeats` identifies the recordings of one
experiment together: their signals, sample by sample from the command's
first sample, are averaged before anything else, which keeps every mode and
divides the noise's RMS by the square root of their number (and costs one
identification). `group_repeats` gathers a list of recordings into such
groups.
"""

from dataclasses import dataclass
import math
import numbers
import os

import numpy as np

from .modal_fit import fit_free_response
from ..recording.recording import Recording
from .sensor_signal import clipped_channel, quantisation_rms, rest_noise_rms

JOINT_ANGLES = "joint_angles_rad"
TOOL_ACCELERATION = "tool_acceleration_m_s2"
SIGNALS = (JOINT_ANGLES, TOOL_ACCELERATION)
_PERIODS = {JOINT_ANGLES: "joint_angles_sample_time_s", TOOL_ACCELERATION: "tool_acceleration_sample_time_s"}

# A damped oscillation is told from a slow drift or from noise only over a
# couple of its periods.
MIN_PERIODS = 2.0
# The band's top is kept below this fraction of the signal's own Nyquist
# frequency: nearer, a mode cannot be told from its alias.
_NYQUIST_MARGIN = 0.8
# Modes holding less of the tool point's response are not reported: at usual
# noise levels their parameters are not reliable (two weak neighbours fit as
# one mode between or beside them), and a shaper gains nothing from them.
MIN_SHARE = 0.01
# Below this, the fit explains too little of the response for any of its
# modes to be trusted, unless what it leaves is the sensor's noise.
MIN_FIT_QUALITY = 0.5
# What the fit leaves is the noise while its RMS stays within this factor of
# the noise at rest: model error of more than 1.1 noise RMS is refused. The
# noise at rest from 160 samples of three channels is known to about 3 %,
# the residual over a few thousand to 1 %: a correct fit lands at 1 ± 0.1,
# and a real sensor's noise, not quite white, a little above.
MAX_RESIDUAL_TO_NOISE = 1.5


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
    excited axis's command.

    `frequency_std_rad_s` and `damping_ratio_std` are the standard
    deviations the recording's noise leaves in the frequency and the damping
    ratio, as least squares estimate them from the fit's residual (white
    noise assumed; a mode that stands for two close ones of the arm is off by
    more). A model fitted to many modes can weigh each by them."""

    frequency_rad_s: float
    damping_ratio: float
    share: float
    tool_amplitude_m_per_rad: float
    frequency_std_rad_s: float = math.nan
    damping_ratio_std: float = math.nan


@dataclass(frozen=True)
class Identification:
    """The modes one recording (or one experiment's repeats) holds.

    `modes` are `IdentifiedMode`s, largest share first. `fit_quality` is
    1 - ‖residual‖²/‖response‖² of the fit (with every mode found, also those
    beyond `max_modes`) to the free response less its rest value, in [0, 1].
    `signal` names the signal used; `noise_rms` is the RMS of that fit's
    residual at the signal's own rate, in the signal's units (rad or m/s²).

    `rest_noise_rms` is the noise the signal shows at rest before the step
    (RMS per sample and channel, the signal's units), NaN when the recording
    has no rest long enough to measure it. `signal_to_noise` is the largest
    excursion of the fitted oscillations (over the free response's samples
    and the channels) divided by the noise: the rest's, raised to a
    quantiser's q / √12 where that is larger, else the residual's; 20 log10
    of it in dB. `repeats` is the number of recordings averaged (the noise
    figures are the average's). `path` is the (first) recording's.
    `rest_pose_rad` is the command's last sample, the pose the arm rings
    about: the modes are its, `pose_rad` plus the step (a 5 mrad step of a
    shoulder moves them by a tenth of a percent)."""

    path: str
    pose_rad: np.ndarray
    excited_axis: int
    modes: tuple
    fit_quality: float
    signal: str
    noise_rms: float
    rest_noise_rms: float = math.nan
    signal_to_noise: float = math.nan
    repeats: int = 1
    rest_pose_rad: np.ndarray = None


_RETURNS_AND_RAISES = """
    Returns
    -------
    Identification

    Raises
    ------
    TypeError
        A recording that is not a `Recording`.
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
        `MIN_FIT_QUALITY` of the response while its residual stands more
        than `MAX_RESIDUAL_TO_NOISE` times above the noise at rest (or,
        without a rest to measure it in, whatever its residual).
    """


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
    """
    if not isinstance(recording, Recording):
        raise TypeError(f"recording must be a Recording (read_recording); got {type(recording).__name__}")
    return _identify([recording], tool_jacobian_m_rad, max_modes, min_frequency_rad_s, max_frequency_rad_s, signal)


identify.__doc__ += _RETURNS_AND_RAISES


def identify_repeats(recordings, tool_jacobian_m_rad=None, max_modes=4, min_frequency_rad_s=2.0 * np.pi * 0.5,
                     max_frequency_rad_s=2.0 * np.pi * 40.0, signal=None):
    """Identifies the modes of several recordings of one experiment together:
    the same excited axis, pose and command, and the same sample time of the
    signal used. Their signals are averaged sample by sample from the
    command's first one (over the shortest recording's length), which
    divides the noise by the square root of their number, and the average is
    identified as `identify` identifies one recording. Each recording is
    checked for clipping on its own.

    Parameters
    ----------
    recordings : sequence of Recording
        One experiment's repeats, at least one (`group_repeats` gathers
        them); the first names the result and any refusal.
    tool_jacobian_m_rad, max_modes, min_frequency_rad_s, max_frequency_rad_s, signal
        As for `identify`.

    A `recordings` that is empty or whose members are not repeats of the
    first is refused with a ValueError naming it and the file that differs.
    """
    recordings = list(recordings)
    if not recordings:
        raise ValueError("recordings must hold at least one Recording")
    for index, recording in enumerate(recordings):
        if not isinstance(recording, Recording):
            raise TypeError(f"recordings[{index}] must be a Recording (read_recording); got "
                            f"{type(recording).__name__}")
    return _identify(recordings, tool_jacobian_m_rad, max_modes, min_frequency_rad_s, max_frequency_rad_s, signal)


identify_repeats.__doc__ += _RETURNS_AND_RAISES


def group_repeats(recordings):
    """`recordings` gathered into lists of repeats of one experiment (the
    same excited axis, pose, command and sample times), in the order of
    each group's first recording, each group in the given order."""
    groups = {}
    for recording in recordings:
        groups.setdefault(_experiment_key(recording), []).append(recording)
    return list(groups.values())


def _experiment_key(recording):
    command = np.asarray(recording.command_rad, dtype=float)
    return (int(recording.excited_axis), command.shape, command.tobytes(), recording.command_sample_time_s,
            recording.joint_angles_sample_time_s, recording.tool_acceleration_sample_time_s)


def _identify(recordings, tool_jacobian_m_rad, max_modes, min_frequency_rad_s, max_frequency_rad_s, signal):
    if isinstance(max_modes, bool) or not isinstance(max_modes, numbers.Integral) or max_modes < 1:
        raise ValueError(f"max_modes must be a positive integer; got {max_modes!r}")
    low, high = _band(min_frequency_rad_s, max_frequency_rad_s)
    if signal is not None and signal not in SIGNALS:
        raise ValueError(f"signal must be one of {', '.join(SIGNALS)} or None; got {signal!r}")
    first = recordings[0]
    for recording in recordings[1:]:
        if _experiment_key(recording) != _experiment_key(first):
            raise ValueError(f"recordings must repeat one experiment: {recording.path or 'a recording (no file)'} "
                             f"differs from {first.path or 'the first (no file)'} in its excited axis, command or "
                             f"sample times")
    path = first.path
    group = "" if len(recordings) == 1 else f" ({len(recordings)} recordings averaged)"

    def refuse(reason):
        return IdentificationError(path, reason + group)

    command = np.asarray(first.command_rad, dtype=float)
    if command.ndim != 2 or len(command) < 2 or not 0 <= first.excited_axis < command.shape[1]:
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
        signal = JOINT_ANGLES if first.joint_angles_rad is not None and jacobian is not None \
            else TOOL_ACCELERATION if first.tool_acceleration_m_s2 is not None else JOINT_ANGLES
    for recording in recordings:
        if getattr(recording, signal) is None:
            raise IdentificationError(recording.path, f"holds no {signal}")
    if signal == JOINT_ANGLES and jacobian is None:
        raise ValueError("tool_jacobian_m_rad is required to turn joint angles into tool-point amplitudes")
    signals = [_signal(recording, signal, command) for recording in recordings]
    period = getattr(first, _PERIODS[signal])

    excitation = _Excitation(path, command[:, first.excited_axis], first.command_sample_time_s)
    start = math.ceil(excitation.rest_time_s / period - 1e-9)
    length = min(len(values) for values in signals)
    needed_s = MIN_PERIODS * 2.0 * np.pi / low
    if (length - start) * period < needed_s:
        raise refuse(f"the free response after the command comes to rest lasts "
                     f"{max(0, length - start) * period:.3g} s, shorter than {MIN_PERIODS:g} periods of the band's "
                     f"lowest frequency ({needed_s:.3g} s)")
    # Before the fit with what makes a quantised signal dwell longest, after
    # it with its modes and noise: a clipped signal is refused before its
    # flat tops cost the fit any time, a quantised one is not.
    for recording, values in zip(recordings, signals):
        _refuse_clipped(recording.path, signal, values[start:], period, low, None)
    high = min(high, _NYQUIST_MARGIN * np.pi / period)
    if high <= low:
        raise refuse(f"the band lies above {_NYQUIST_MARGIN:g} of {signal}'s Nyquist frequency "
                     f"({np.pi / period / (2 * np.pi):.3g} Hz)")

    values = signals[0][:length] if len(signals) == 1 else np.mean([v[:length] for v in signals], axis=0)
    free = values[start:]
    rest_noise = rest_noise_rms(values, period, excitation.still_until_s)
    # A quantiser's error shows only once the signal moves.
    floor = max(rest_noise, quantisation_rms(free)) if math.isfinite(rest_noise) else math.nan
    fit = fit_free_response(free, period, low, high)
    if not fit.poles.size:
        detail = ""
        if math.isfinite(floor) and fit.response_rms > MAX_RESIDUAL_TO_NOISE * floor:
            detail = (f" in the band, though the response stands {fit.response_rms / floor:.2g} times above the noise "
                      f"at rest (rms {floor:.3g}): its modes may lie outside the band")
        raise refuse(f"no mode stands above the noise of {signal} (residual rms {fit.noise_rms:.3g}, response rms "
                     f"{fit.response_rms:.3g}): no excitation{detail}")
    each_noise = fit.noise_rms * math.sqrt(len(recordings))
    for recording, values in zip(recordings, signals):
        _refuse_clipped(recording.path, signal, values[start:length], period, float(np.min(np.abs(fit.poles))),
                        each_noise)
    if fit.quality < MIN_FIT_QUALITY:
        if not math.isfinite(floor):
            raise refuse(f"the modal fit explains only {fit.quality:.1%} of the free response of {signal}: no mode "
                         f"can be trusted (no rest before the step to measure the noise in)")
        if fit.noise_rms > MAX_RESIDUAL_TO_NOISE * floor:
            raise refuse(f"the modal fit explains only {fit.quality:.1%} of the free response of {signal}: no mode "
                         f"can be trusted (its residual, rms {fit.noise_rms:.3g}, stands "
                         f"{fit.noise_rms / floor:.2g} times above the noise at rest, rms {floor:.3g})")

    # Amplitudes at the command's end, per rad of an ideal step there.
    since_rest = start * period - excitation.rest_time_s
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
                                 float(tool[k] / total), float(tool[k]), float(fit.frequency_deviations[k]),
                                 float(fit.damping_deviations[k])) for k in order)
    noise = floor if math.isfinite(floor) and floor > 0.0 else fit.noise_rms
    signal_to_noise = fit.peak / noise if noise > 0.0 else math.inf
    return Identification(path, np.array(first.pose_rad, dtype=float), int(first.excited_axis), modes,
                          fit.quality, signal, fit.noise_rms, rest_noise, signal_to_noise, len(recordings),
                          command[-1].copy())


def _signal(recording, signal, command):
    """The recording's `signal`, checked: its values [samples, channels]."""
    path = recording.path
    values = np.asarray(getattr(recording, signal), dtype=float)
    period = getattr(recording, _PERIODS[signal])
    columns = command.shape[1] if signal == JOINT_ANGLES else 3
    if values.ndim != 2 or values.shape[1] != columns:
        raise IdentificationError(path, f"{signal} must have shape (N, {columns}); got {values.shape}")
    if not (np.all(np.isfinite(values)) and np.all(np.isfinite(command))):
        raise IdentificationError(path, f"{signal} and command_rad must be finite")
    if period is None or not math.isfinite(period) or period <= 0.0:
        raise IdentificationError(path, f"{_PERIODS[signal]} must be finite and > 0; got {period}")
    return values


def _refuse_clipped(path, signal, free, period, slowest_rad_s, noise):
    clipped = clipped_channel(free, period, slowest_rad_s, noise)
    if clipped is not None:
        channel, stuck, name, extreme = clipped
        raise IdentificationError(path, f"{signal} channel {channel} is clipped: {stuck} samples of its free "
                                        f"response sit at its {name} value {extreme:.6g}")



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
    """The excited axis's command: until when it stands still, where it
    comes to rest, its step, and how strongly it drives a mode compared with
    an ideal step."""

    def __init__(self, path, column, sample_time_s):
        self.step_rad = float(column[-1] - column[0])
        span = float(np.ptp(column))
        if not span > 0.0 or abs(self.step_rad) <= 1e-6 * span:
            raise IdentificationError(path, "the excited axis's command does not end away from where it started: "
                                            "there is no step to refer the amplitudes to")
        moving = np.flatnonzero(np.abs(column - column[-1]) > 1e-9 * span)
        self.rest_index = int(moving[-1]) + 1
        self.rest_time_s = self.rest_index * sample_time_s
        # Held linearly between samples, the command leaves its first value
        # one sample before the first that differs.
        started = np.flatnonzero(np.abs(column - column[0]) > 1e-9 * span)
        self.still_until_s = (int(started[0]) - 1) * sample_time_s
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
