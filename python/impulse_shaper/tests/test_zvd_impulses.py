"""ZVD impulses against the textbook formula, and what they do to a flexible mode."""

import math

import numpy as np
import pytest
from scipy import signal

import impulse_shaper


def textbook_zvd(natural_frequency_rad_s, damping_ratio, sample_time_s):
    """Singer and Seering's ZVD shaper: amplitudes 1, 2K, K^2 over (1 + K)^2 at
    0, half and one damped period, each split linearly between its two
    neighbouring samples."""
    damped_rad_s = natural_frequency_rad_s * math.sqrt(1.0 - damping_ratio**2)
    k = math.exp(-damping_ratio * math.pi / math.sqrt(1.0 - damping_ratio**2))
    amplitudes = np.array([1.0, 2.0 * k, k * k]) / (1.0 + k) ** 2
    times_samples = np.array([0.0, math.pi / damped_rad_s, 2.0 * math.pi / damped_rad_s]) / sample_time_s
    taps = np.zeros(math.ceil(times_samples[-1]) + 1)
    for amplitude, tau in zip(amplitudes, times_samples):
        whole = math.floor(tau)
        taps[whole] += (1.0 - (tau - whole)) * amplitude
        if tau > whole:
            taps[whole + 1] += (tau - whole) * amplitude
    return taps


@pytest.mark.parametrize(
    "modes, sample_time_s",
    [
        ([(10.0, 0.1)], 0.1),
        ([(2 * math.pi * 3.0, 0.02)], 0.001),
        ([(2 * math.pi * 11.3, 0.3)], 0.004),
        ([(10.0, 0.1), (20.0, 0.05)], 0.1),
        ([(2 * math.pi * 2.5, 0.05), (2 * math.pi * 9.0, 0.1), (2 * math.pi * 30.0, 0.01)], 0.002),
    ],
)
def test_impulse_is_the_textbook_zvd_of_each_mode_convolved(modes, sample_time_s):
    expected = np.array([1.0])
    for natural_frequency_rad_s, damping_ratio in modes:
        expected = np.convolve(expected, textbook_zvd(natural_frequency_rad_s, damping_ratio, sample_time_s))

    taps, delay = impulse_shaper.ImpulseShaper(sample_time_s).compute_zvd_shaper(np.array(modes))

    assert delay == len(taps) - 1 == len(expected) - 1
    np.testing.assert_allclose(taps, expected, rtol=0, atol=1e-12)
    assert taps.sum() == pytest.approx(1.0, abs=1e-12)


def test_worked_examples():
    shaper = impulse_shaper.ImpulseShaper(0.1)
    taps, delay = shaper.compute_zvd_shaper(np.array([[10.0, 0.1]]))
    assert delay == 7
    np.testing.assert_allclose(
        taps, [0.334415, 0, 0, 0.410962, 0.076780, 0, 0.121851, 0.055992], rtol=0, atol=1e-6
    )
    taps, delay = shaper.compute_zvd_shaper(np.array([[10.0, 0.1], [20.0, 0.05]]))
    assert (len(taps), delay) == (12, 11)


def residual_vibration(command, natural_frequency_rad_s, damping_ratio, sample_time_s, settle_s=3.0):
    """Largest deviation from the final command of a damped second-order mode
    driven by `command`, once the command has stopped moving."""
    held = np.concatenate([command, np.full(int(settle_s / sample_time_s), command[-1])])
    mode = signal.lti([natural_frequency_rad_s**2], [1.0, 2.0 * damping_ratio * natural_frequency_rad_s, natural_frequency_rad_s**2])
    _, response, _ = signal.lsim(mode, held, np.arange(len(held)) * sample_time_s)
    return np.max(np.abs(response[len(command):] - command[-1]))


@pytest.mark.parametrize(
    "frequency_error, least_reduction",
    [(1.0, 50.0), (0.9, 20.0), (1.1, 20.0)],
    ids=["nominal", "10% low", "10% high"],
)
def test_shaped_move_leaves_far_less_residual_vibration(frequency_error, least_reduction):
    sample_time_s = 0.001
    natural_frequency_rad_s = 2 * math.pi * 3.0
    damping_ratio = 0.05
    move = np.linspace(0.0, 1.0, 121)  # 1 rad in 0.12 s: a sharp start and stop
    mode = np.array([[natural_frequency_rad_s, damping_ratio]])

    shaped = impulse_shaper.ImpulseShaper(sample_time_s).shape_trajectory(move, [mode] * len(move))

    true_rad_s = natural_frequency_rad_s * frequency_error
    raw = residual_vibration(move, true_rad_s, damping_ratio, sample_time_s)
    after_shaping = residual_vibration(shaped, true_rad_s, damping_ratio, sample_time_s)
    assert raw > 0.5  # the bare move rings hard
    assert after_shaping * least_reduction < raw
