"""What a recording's own samples say about its sensor: the noise it shows
while the arm stands still before the step, and whether its range cut the
response off.

A real sensor's noise is not known from its data sheet to better than a
factor of two, and it changes with the mounting and the cable; the rest
before the step measures it in the very recording it is needed for. A
quantised sensor adds its own error as soon as the signal moves, a step q
wide: q / √12 RMS, even where the rest shows a constant.
"""

import math

import numpy as np

# Fewer samples at rest than this do not measure the noise: its RMS from n
# samples is uncertain by about 1/√(2n) of itself, 18 % here.
MIN_REST_SAMPLES = 16
# A channel is clipped when more of its samples than these sit at its
# extreme value: a fraction of them, a few, and a few times as many as a
# quantised signal's slowest peak keeps at its top level. A channel of fewer
# levels than the last is not judged (a coarse quantiser dwells at every
# level).
_CLIPPED_FRACTION = 0.005
_CLIPPED_MIN_SAMPLES = 8
_CLIPPED_DWELLS = 3.0
_CLIPPED_MIN_LEVELS = 16


def rest_noise_rms(values, period_s, rest_until_s):
    """The RMS about each channel's mean of the samples of `values`
    [samples, channels] (every `period_s` s from 0) up to `rest_until_s`,
    pooled over the channels; NaN when fewer than `MIN_REST_SAMPLES` lie
    there."""
    count = min(len(values), int(math.floor(rest_until_s / period_s + 1e-9)) + 1)
    if rest_until_s < 0.0 or count < MIN_REST_SAMPLES:
        return math.nan
    rest = values[:count]
    deviation = rest - rest.mean(axis=0)
    return float(np.sqrt(np.sum(deviation ** 2) / ((count - 1) * values.shape[1])))


def white_noise_rms(values):
    """The RMS of white noise on `values` [samples, channels], read from
    their second differences (6 σ² in mean square), pooled over the
    channels: a signal smooth at the sensor's rate (a mode of a few tens of
    Hz read at hundreds) barely shows in them, where about the mean it would
    count as noise. NaN when fewer than `MIN_REST_SAMPLES` samples are
    given. A sensor filtering its noise (successive readings alike) reads
    lower than its RMS."""
    if len(values) < MIN_REST_SAMPLES:
        return math.nan
    return float(np.sqrt(np.mean(np.diff(values, n=2, axis=0) ** 2) / 6.0))


def quantisation_rms(values):
    """The RMS error a quantiser of the signal's smallest step between two
    of its values leaves in a moving signal, q / √12, pooled over the
    channels (about 0 for a signal that is not quantised)."""
    squares = []
    for column in values.T:
        levels = np.unique(column)
        squares.append(float(np.min(np.diff(levels))) ** 2 / 12.0 if len(levels) > 1 else 0.0)
    return float(np.sqrt(np.mean(squares)))


def clipped_channel(free, period, slowest_rad_s, noise):
    """The first channel of `free` [samples, channels] that sits at its
    extreme value for more samples than a response peak can, as (channel,
    samples stuck, "highest" or "lowest", the value), or None.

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
                return channel, stuck, name, float(extreme)
    return None
