"""Bad input to the standalone shaper: sample times that cannot place an
impulse on a grid, and float64 views whose elements lie at addresses no
double may be read from."""

import json

import numpy as np
import pytest

import impulse_shaper

MODE = np.array([[2 * np.pi * 4.0, 0.05]])


def lifted(sample_time):
    command = np.zeros((2, 1))
    history = np.zeros((3, 1))
    return impulse_shaper.shape_shared_axes_lifted(command, [MODE, MODE], history, history, history, history, 0,
                                                   False, sample_time)


# inf placed every impulse at tap 0, so nothing was shaped; 1e308 left a
# subnormal fraction of a sample between the taps.
SAMPLE_TIMES = {
    "infinite": (float("inf"), "must be finite, with a normal sample rate 1/Ts"),
    "whose rate is subnormal": (1e308, "must be finite, with a normal sample rate 1/Ts"),
    "whose rate overflows": (5e-324, "must be finite, with a normal sample rate 1/Ts"),
    "NaN": (float("nan"), "must be positive"),
    "zero": (0.0, "must be positive"),
    "negative": (-0.001, "must be positive"),
}


@pytest.mark.parametrize("sample_time, rule", SAMPLE_TIMES.values(), ids=SAMPLE_TIMES.keys())
@pytest.mark.parametrize("make, label", [(impulse_shaper.ImpulseShaper, "Sampling time"), (lifted, "sample_time")],
                         ids=["shaper", "lifted block"])
def test_a_sample_time_that_cannot_place_impulses_is_refused(make, label, sample_time, rule):
    with pytest.raises(ValueError) as refused:
        make(sample_time)
    assert str(refused.value) == f"{label} {rule}"


# Each method that maps its array argument, given a float64 view one byte
# into a buffer. Under the sanitizers a read in place stops the child with a
# misaligned-load report.
MISALIGNED_SETUP = """
import json
import impulse_shaper

x = np.sin(np.linspace(0.0, 3.0, 200))
mode = np.array([[2 * np.pi * 4.0, 0.05]])
"""

MISALIGNED_CALLS = {
    "trajectory on one thread": ("shaper.shape_trajectory(misaligned(x), [mode] * len(x), max_threads=1)",
                                 "shaper.shape_trajectory(x, [mode] * len(x), max_threads=1)"),
    "trajectory on four threads": ("shaper.shape_trajectory(misaligned(x), [mode] * len(x), max_threads=4)",
                                   "shaper.shape_trajectory(x, [mode] * len(x), max_threads=4)"),
    "modes of every sample": ("shaper.shape_trajectory(x, [misaligned(mode)] * len(x), max_threads=1)",
                              "shaper.shape_trajectory(x, [mode] * len(x), max_threads=1)"),
    "impulse": ("shaper.compute_zvd_shaper(misaligned(mode))[0]", "shaper.compute_zvd_shaper(mode)[0]"),
    "sample": ("shaper.shape_sample(0.5, misaligned(mode))", "shaper.shape_sample(0.5, mode)"),
}


@pytest.mark.parametrize("misaligned_call, aligned_call", MISALIGNED_CALLS.values(), ids=MISALIGNED_CALLS.keys())
def test_misaligned_float64_views_shape_as_aligned_ones(child_python, misaligned_view_source, misaligned_call,
                                                         aligned_call):
    # A new shaper for each call, so that both start from the same state.
    source = misaligned_view_source + MISALIGNED_SETUP + "".join(
        f"\nshaper = impulse_shaper.ImpulseShaper(0.002)\nprint('result', json.dumps(np.asarray({call}).tolist()))"
        for call in (misaligned_call, aligned_call))
    finished = child_python(source)
    assert finished.returncode == 0, finished.stderr
    got, expected = (json.loads(line.split(" ", 1)[1]) for line in finished.stdout.splitlines()
                     if line.startswith("result "))
    assert got == expected
