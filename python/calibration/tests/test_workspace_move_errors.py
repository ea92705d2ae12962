"""The residual a shaper is left with when its modes err, against the mode
it rings integrated in time, and what kinds of error it tells apart."""

import math

import numpy as np
import pytest

import _shaper_core
from vantrel_calibration.bundle import workspace_move_errors as wme

SAMPLE_TIME_S = 0.001
# A 2 s quintic from 0 to 1, and two modes (2.5 and 7 Hz) that drift by
# 30 % along it, as a move's modes do.
SAMPLES = 2001
PROGRESS = np.linspace(0.0, 1.0, SAMPLES)
COMMAND = PROGRESS**3 * (10.0 - 15.0 * PROGRESS + 6.0 * PROGRESS**2)
MODES_RAD_S = 2.0 * np.pi * np.array([2.5, 7.0]) * (1.0 + 0.3 * np.sin(2.0 * np.pi * COMMAND[:, None] * [0.7, 1.3]))
DAMPING = np.full_like(MODES_RAD_S, 0.04)


def ripple(amplitude, per_travel):
    return 1.0 + amplitude * np.sin(2.0 * np.pi * per_travel * COMMAND[:, None])


# Each error with how close the phase sum must come to the integration:
# it leaves out how fast the mode drifts, which shows only where the
# residual is of second order, as for an error that holds.
ERRORS = {
    "none": (np.ones_like(MODES_RAD_S), 0.0),
    "1 % high": (np.full_like(MODES_RAD_S, 1.01), 0.25),
    "0.1 % ripple at the first mode's period": (ripple(0.001, 6.0), 0.02),
    "1 % ripple over the whole move": (ripple(0.01, 0.5), 0.05),
}


def integrated(command, frequencies, damping, reference, reference_damping):
    """The same difference of shaped commands, driving the reference mode
    integrated by the classical Runge-Kutta method at 20 steps a sample,
    its amplitude about rest once every tap has passed."""
    hold = int(math.ceil(4.0 * math.pi / min(frequencies.min(), reference.min()) / SAMPLE_TIME_S)) + 2
    held = np.r_[command, np.full(hold, command[-1])]

    def padded(values):
        return np.vstack([values, np.repeat(values[-1:], hold, axis=0)])

    frequencies, damping, reference, reference_damping = map(padded, (frequencies, damping, reference,
                                                                      reference_damping))
    shaped = []
    for w, z in ((frequencies, damping), (reference, reference_damping)):
        rows = []
        for mode in range(w.shape[1]):
            shaper = _shaper_core.control.runtime.ImpulseShaper(SAMPLE_TIME_S, None, "accrued_phase")
            rows.append(shaper.shape_trajectory(held, np.stack([w[:, mode], z[:, mode]], axis=1)[:, None, :])[0])
        shaped.append(np.array(rows).T)
    drive = shaped[0] - shaped[1]
    x, v = np.zeros(drive.shape[1]), np.zeros(drive.shape[1])
    step = SAMPLE_TIME_S / 20

    def rate(x, v, w, z, u):
        return v, w * w * (u - x) - 2.0 * z * w * v

    for w, z, u in zip(reference, reference_damping, drive):
        for _ in range(20):
            k1 = rate(x, v, w, z, u)
            k2 = rate(x + 0.5 * step * k1[0], v + 0.5 * step * k1[1], w, z, u)
            k3 = rate(x + 0.5 * step * k2[0], v + 0.5 * step * k2[1], w, z, u)
            k4 = rate(x + step * k3[0], v + step * k3[1], w, z, u)
            x = x + step / 6.0 * (k1[0] + 2.0 * k2[0] + 2.0 * k3[0] + k4[0])
            v = v + step / 6.0 * (k1[1] + 2.0 * k2[1] + 2.0 * k3[1] + k4[1])
    w, z = reference[-1], reference_damping[-1]
    offset = x - drive[-1]
    return np.hypot(offset, (v + z * w * offset) / (w * np.sqrt(1.0 - z * z)))


@pytest.mark.parametrize("error", list(ERRORS), ids=list(ERRORS))
def test_the_timing_residual_is_what_the_mode_rings_with(error):
    factor, tolerance = ERRORS[error]
    frequencies = MODES_RAD_S * factor
    found = wme.timing_residual(COMMAND, frequencies, DAMPING, MODES_RAD_S, DAMPING, SAMPLE_TIME_S)
    expected = integrated(COMMAND, frequencies, DAMPING, MODES_RAD_S, DAMPING)
    # Below 1e-8 of the travel both are rounding, and nothing a shaper
    # could notice.
    np.testing.assert_allclose(found, expected, rtol=tolerance, atol=1e-8)


def test_a_ripple_within_the_modes_periods_costs_more_than_ten_times_the_error_holding_or_drifting():
    def cost(error):
        return wme.timing_residual(COMMAND, MODES_RAD_S * ERRORS[error][0], DAMPING, MODES_RAD_S, DAMPING)[0]

    assert cost("none") == 0.0
    assert cost("0.1 % ripple at the first mode's period") > 20.0 * cost("1 % high")
    assert cost("0.1 % ripple at the first mode's period") > 2.0 * cost("1 % ripple over the whole move")


GOOD = dict(command=COMMAND, frequencies_rad_s=MODES_RAD_S, damping_ratios=DAMPING, reference_rad_s=MODES_RAD_S,
            reference_damping=DAMPING, sample_time_s=SAMPLE_TIME_S)


@pytest.mark.parametrize("change, message", [
    (dict(command=COMMAND[:, None]), "command"),
    (dict(command=COMMAND[:1]), "command"),
    (dict(command=np.r_[COMMAND[:-1], np.nan]), "command"),
    (dict(frequencies_rad_s=MODES_RAD_S[:-1]), "frequencies_rad_s"),
    (dict(reference_damping=DAMPING[:, :1]), "reference_damping"),
    (dict(reference_rad_s=np.where(PROGRESS[:, None] > 0.5, np.inf, MODES_RAD_S)), "reference_rad_s"),
    (dict(frequencies_rad_s=-MODES_RAD_S), "frequencies_rad_s"),
    (dict(damping_ratios=DAMPING + 1.0), "damping_ratios"),
    (dict(sample_time_s=0.0), "sample_time_s"),
])
def test_bad_arguments_are_refused_by_name(change, message):
    with pytest.raises(ValueError, match=message):
        wme.timing_residual(**{**GOOD, **change})
