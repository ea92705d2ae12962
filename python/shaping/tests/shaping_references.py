"""Independent references for the shaping tests: the textbook ZVD impulse,
held convolution and backward differences, written from their definitions."""

import math

import numpy as np


def zvd_taps(modes, sample_time_s):
    """ZVD impulses of every mode (amplitudes 1 : 2K : K² over (1 + K)² at 0,
    π/ω_d and 2π/ω_d), each impulse split linearly between the two samples
    around it, convolved across modes."""
    taps = np.ones(1)
    for natural_frequency, damping in np.asarray(modes, dtype=float):
        root = math.sqrt(1.0 - damping * damping)
        k = math.exp(-damping * math.pi / root)
        amplitudes = np.array([1.0, 2.0 * k, k * k]) / (1.0 + k) ** 2
        positions = np.array([0.0, math.pi, 2.0 * math.pi]) / (natural_frequency * root) / sample_time_s
        whole = np.floor(positions).astype(int)
        fraction = positions - whole
        mode = np.zeros(whole[-1] + 2)
        np.add.at(mode, whole, (1.0 - fraction) * amplitudes)
        np.add.at(mode, whole + 1, fraction * amplitudes)
        taps = np.convolve(taps, np.trim_zeros(mode, "b"))
    return taps


def held_convolution(x, taps):
    """The command convolved with the taps, its first value held before the
    start (the shaper's seeding)."""
    held = np.concatenate([np.full(len(taps) - 1, x[0]), x])
    return np.convolve(held, taps, mode="valid")


def backward_differences(positions, sample_time_s):
    """Velocity and acceleration as the first and second backward differences
    of the positions, the first position held before the start."""
    p = np.concatenate([[positions[0], positions[0]], positions])
    velocities = (p[2:] - p[1:-1]) / sample_time_s
    accelerations = (p[2:] - 2.0 * p[1:-1] + p[:-2]) / sample_time_s**2
    return velocities, accelerations


def quintic_move(samples, start=0.2, stop=1.4):
    t = np.linspace(0.0, 1.0, samples)
    return start + (stop - start) * (10 * t**3 - 15 * t**4 + 6 * t**5)
