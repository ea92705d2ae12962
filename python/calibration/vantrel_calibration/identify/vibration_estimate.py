"""How much an arm still vibrates after a move, from its accelerometer.

After the command comes to rest the arm rings freely: what the sensor
reads is gravity (a constant in its own frame, the arm at rest) plus a sum
of decaying oscillations. `modal_fit` finds them; each mode's displacement
is its acceleration over s² (x = a / s² for a pole s), and their sum is the
sensor point's motion about where it comes to rest. Its largest excursion
is the move's residual vibration there, in metres: the same measure the
project's simulations take at the tool point, seen from a point a few
centimetres away on the same link.

One recording resolves a vibration only so far: a mode is kept when it
explains many noise variances (`modal_fit`'s significance), so an
oscillation of acceleration amplitude below about σ √(2·100 / N) over N
samples of noise σ is not seen. At frequency ω that is a displacement of
that over ω². `floor_m` states it, at the slowest frequency asked for, so
that a residual below it reads "at most this" rather than a number.
"""

from dataclasses import dataclass
import math

import numpy as np

from .modal_fit import _SIGNIFICANCE, fit_free_response

# The band a free response is fitted in, rad/s: an arm's structural modes.
DEFAULT_BAND_RAD_S = (2.0 * math.pi * 0.5, 2.0 * math.pi * 40.0)
# Fewer free samples than this hold too little of a vibration to fit.
_MIN_FREE_SAMPLES = 32


@dataclass(frozen=True)
class VibrationEstimate:
    """`residual_m`: the largest excursion of the fitted oscillations'
    displacement from the moment of rest on (0 when no mode stands above
    the noise); `floor_m`: the smallest such excursion the recording could
    have shown (see the module's text); `resolved`: whether `residual_m`
    stands above `floor_m`; `frequencies_rad_s`: the modes found."""

    residual_m: float
    floor_m: float
    resolved: bool
    frequencies_rad_s: np.ndarray

    @property
    def at_most_m(self):
        """What the recording says of the residual: the residual where it
        is resolved, else the floor it lies below."""
        return self.residual_m if self.resolved else max(self.residual_m, self.floor_m)


def estimate_vibration(readings_m_s2, period_s, rest_s, noise_m_s2, slowest_rad_s, band_rad_s=DEFAULT_BAND_RAD_S):
    """The residual vibration an accelerometer's `readings_m_s2`
    [readings, 3] (every `period_s` s from 0) show from `rest_s` on, the
    moment the command comes to rest; `noise_m_s2` is the readings' noise
    RMS (from the rest before the move) and `slowest_rad_s` the slowest
    frequency the arm may ring at, for the floor.

    Raises
    ------
    ValueError
        Naming the argument: readings not [readings, 3] finite; a period,
        noise or frequency that is not finite and > 0 (noise ≥ 0); fewer
        than 32 readings from `rest_s` on.
    """
    readings = np.asarray(readings_m_s2, dtype=float)
    if readings.ndim != 2 or readings.shape[1] != 3 or not np.all(np.isfinite(readings)):
        raise ValueError(f"readings_m_s2 must be finite, [readings, 3]; got shape {readings.shape}")
    for value, name in ((period_s, "period_s"), (slowest_rad_s, "slowest_rad_s")):
        if not (math.isfinite(value) and value > 0.0):
            raise ValueError(f"{name} must be finite and > 0; got {value}")
    if not (math.isfinite(noise_m_s2) and noise_m_s2 >= 0.0):
        raise ValueError(f"noise_m_s2 must be finite and >= 0; got {noise_m_s2}")
    first = max(0, int(math.ceil(rest_s / period_s - 1e-9)))
    free = readings[first:]
    if len(free) < _MIN_FREE_SAMPLES:
        raise ValueError(f"rest_s = {rest_s} s leaves {len(free)} readings; the free response needs "
                         f"{_MIN_FREE_SAMPLES} at least")
    floor = noise_m_s2 * math.sqrt(2.0 * _SIGNIFICANCE / len(free)) / slowest_rad_s ** 2
    low, high = band_rad_s
    high = min(high, 0.8 * math.pi / period_s)
    fit = fit_free_response(free, period_s, low, high)
    if len(fit.poles) == 0:
        return VibrationEstimate(0.0, floor, False, np.zeros(0))
    times = period_s * np.arange(len(free))
    displacement = 2.0 * np.real(np.exp(np.outer(times, fit.poles)) @ (fit.amplitudes / fit.poles[:, None] ** 2))
    residual = float(np.max(np.linalg.norm(displacement, axis=1)))
    return VibrationEstimate(residual, floor, residual > floor, np.abs(fit.poles))
