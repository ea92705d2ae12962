"""How much each identified mode's frequency counts in the model's fit.

By default (`"share"`) a frequency counts by the square root of its
mode's share of the recording's response over `FREQUENCY_SIGMA`: a proxy
for how well identification measured it, the same for every recording.
The modal fit itself states how well it measured each frequency: its
standard deviation from the recording's own residual
(`IdentifiedMode.frequency_std_rad_s`), which falls with the repeats a
plan averaged and with how far the mode stands above the sensor's noise,
and differs between modes of one share by orders of magnitude.

With `"noise"` (opt-in) each frequency counts by its own standard
deviation, as maximum likelihood weighs measurements of unequal
precision. The deviation states the sensor's noise only; what the model
cannot follow (a spring's stiffening over a step's amplitude, two close
modes identified as one) adds a scatter of its own, the same for every
mode, which the fit estimates from its residuals (`model_error_floor`) and
adds in quadrature, so that no frequency counts for more than the model
can match. A mode whose deviation is unknown (an observation made without
one) counts as it does by share. Damping ratios count by share either way:
the feedforward's figures hang on the frequencies, and the damping's
deviations are rougher estimates.
"""

import math

import numpy as np

# Each frequency's weight: "share" (the default) or "noise".
MODE_WEIGHTS = ("share", "noise")
# The median of χ² with one degree of freedom: the median squared residual,
# in standard deviations, of measurements whose deviations are right.
_CHI2_1_MEDIAN = 0.45493642311957283
# The floor's search: relative frequency errors beyond this are not scatter.
_MAX_FLOOR = 0.25
_FLOOR_ITERATIONS = 60


def check_mode_weights(mode_weights):
    """Refuses a `mode_weights` that is not one of `MODE_WEIGHTS`."""
    if mode_weights not in MODE_WEIGHTS:
        raise ValueError(f"mode_weights must be one of {', '.join(repr(w) for w in MODE_WEIGHTS)}; "
                         f"got {mode_weights!r}")


def relative_frequency_deviations(observation, share_sigma):
    """Each mode's frequency standard deviation over its frequency, from
    `observation`'s `frequency_stds_rad_s`; where that is not a finite
    positive number, `share_sigma` over the square root of the mode's
    share, as the share weighting has it."""
    with np.errstate(divide="ignore"):
        # A mode of no share is never paired; its weight is never read.
        by_share = share_sigma / np.sqrt(observation.shares)
    stds = observation.frequency_stds_rad_s
    if stds is None:
        return by_share
    relative = np.asarray(stds, dtype=float) / observation.frequencies_rad_s
    return np.where(np.isfinite(relative) & (relative > 0.0), relative, by_share)


def model_error_floor(log_ratios, relative_deviations):
    """The scatter τ the model adds to every frequency, beyond each one's
    stated deviation σ: the τ at which the median of r² / (σ² + τ²) over the
    paired frequencies' log-ratios r is χ²(1)'s median, 0 when the stated
    deviations already cover the residuals. The median, not the sum, so
    that a few mispaired or merged modes (which the robust loss discounts
    in the fit) do not set it."""
    r2 = np.square(np.asarray(log_ratios, dtype=float))
    s2 = np.square(np.asarray(relative_deviations, dtype=float))
    if r2.size == 0 or np.median(r2 / s2) <= _CHI2_1_MEDIAN:
        return 0.0
    low, high = 0.0, _MAX_FLOOR
    for _ in range(_FLOOR_ITERATIONS):
        middle = 0.5 * (low + high)
        if np.median(r2 / (s2 + middle * middle)) > _CHI2_1_MEDIAN:
            low = middle
        else:
            high = middle
    return high


def with_floor(relative_deviations, floor):
    """The deviations with the model's scatter added in quadrature."""
    return np.sqrt(np.square(relative_deviations) + floor * floor) if floor > 0.0 else relative_deviations


__all__ = ["MODE_WEIGHTS", "check_mode_weights", "model_error_floor", "relative_frequency_deviations", "with_floor"]
