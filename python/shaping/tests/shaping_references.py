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


def accrued_phase_taps(modes_by_sample, k, sample_time_s):
    """The accrued-phase taps of sample k, from their definition walked one
    sample at a time: each mode's second and third impulse where its damped
    phase, summed over the modes of the samples behind the sample it is
    counted from (sample 0's before the first), reaches π and 2π, linear
    within a sample; amplitudes from the damping ratios at k; the first mode
    counted from k, each later one from the taps of the modes before it."""

    def step(mode, i):
        natural_frequency, damping = modes_by_sample[max(i, 0)][mode]
        return natural_frequency * math.sqrt(1.0 - damping * damping) * sample_time_s

    def delay(mode, start, target):
        accrued, back = 0.0, 0
        while accrued + step(mode, start - back - 1) < target:
            accrued += step(mode, start - back - 1)
            back += 1
        return back + (target - accrued) / step(mode, start - back - 1)

    current = {0: 1.0}
    for mode, (_, damping) in enumerate(np.asarray(modes_by_sample[k], dtype=float)):
        root = math.sqrt(1.0 - damping * damping)
        kk = math.exp(-damping * math.pi / root)
        amplitudes = np.array([1.0, 2.0 * kk, kk * kk]) / (1.0 + kk) ** 2
        following = {}
        for start, weight in current.items():
            times = [0.0, delay(mode, k - start, math.pi), delay(mode, k - start, 2.0 * math.pi)]
            for amplitude, time in zip(amplitudes, times):
                whole = math.floor(time)
                fraction = time - whole
                following[start + whole] = following.get(start + whole, 0.0) + weight * (1.0 - fraction) * amplitude
                if fraction > 0.0:
                    following[start + whole + 1] = following.get(start + whole + 1, 0.0) + weight * fraction * amplitude
        current = following
    taps = np.zeros(max(current) + 1)
    for index, weight in current.items():
        taps[index] = weight
    return taps


def varying_convolution(x, taps_by_sample):
    """Output k as the taps of sample k over the inputs up to k, the first
    input held before the start."""
    return np.array([sum(weight * x[max(k - back, 0)] for back, weight in enumerate(taps))
                     for k, taps in enumerate(taps_by_sample)])
