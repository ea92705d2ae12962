"""Times impulse_shaper.shape_trajectory against a vectorised NumPy
implementation of the same shaping, measured in the same run, and the speed-up
of the module's thread fan-out on this machine.

Run by hand after a build (scripts/setup.sh or scripts/run_tests.sh):

    .venv/bin/python bench/impulse_shaper_vs_numpy.py [--repeats 5]

Three commands at 1 kHz:
"fixed"       - one mode, 4 Hz, damping 0.05 throughout (an impulse of 251
                taps, 6 of them nonzero);
"3 modes"     - 2, 9 and 23 Hz throughout (865 taps, 216 nonzero);
"drifting"    - one mode drifting between 2 and 6 Hz, a new mode every
                sample, as a pose-dependent mode drifts along a move.
For fixed modes the NumPy side is one numpy.convolve with the impulse, the
first input held before the start and the last after the end. For the
drifting mode it computes the ZVD taps of every sample at once (amplitudes
1, 2K, K^2 over (1 + K)^2 at 0, half and one damped period, split between
neighbouring samples), gathers the held inputs they weigh and sums. Both
sides return the shaped positions with the tail that settles on the last
input, and are checked to agree.
"""

import argparse
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))
import impulse_shaper  # noqa: E402

SAMPLE_TIME_S = 0.001
DAMPING = 0.05


def zvd_taps(natural_frequency_rad_s, sample_time_s):
    """Per-sample split ZVD taps, vectorised: positions and weights (N, 6), delays (N,)."""
    s = np.sqrt(1.0 - DAMPING**2)
    k = np.exp(-DAMPING * np.pi / s)
    amplitudes = np.array([1.0, 2.0 * k, k * k]) / (1.0 + k) ** 2
    damped_period_samples = 2.0 * np.pi / (natural_frequency_rad_s * s) / sample_time_s
    tau = damped_period_samples[:, None] * np.array([0.0, 0.5, 1.0])
    whole = np.floor(tau)
    fraction = tau - whole
    positions = np.concatenate([whole, whole + 1], axis=1).astype(np.int64)
    weights = np.concatenate([(1.0 - fraction) * amplitudes, fraction * amplitudes], axis=1)
    return positions, weights, np.ceil(tau[:, 2]).astype(np.int64)


def numpy_shape(x, natural_frequency_rad_s, sample_time_s):
    positions, weights, delays = zvd_taps(natural_frequency_rad_s, sample_time_s)
    tail = delays[-1]
    held = np.concatenate([x, np.full(tail, x[-1])])
    positions = np.concatenate([positions, np.repeat(positions[-1:], tail, axis=0)])
    weights = np.concatenate([weights, np.repeat(weights[-1:], tail, axis=0)])
    source = np.arange(len(held))[:, None] - positions
    return np.sum(weights * np.where(source >= 0, held[np.maximum(source, 0)], x[0]), axis=1)


def numpy_convolve_shape(x, impulse):
    delay = len(impulse) - 1
    return np.convolve(np.concatenate([np.full(delay, x[0]), x, np.full(delay, x[-1])]), impulse, mode="valid")


def best_of(repeats, call):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return min(times), result


class Quiet:
    """Silences the module's one-line parallel notice on standard output."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *_):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    print(f"{cores} hardware threads; best of {args.repeats} runs; times in ms\n")
    print(f"{'command':<10} {'samples':>9} {'numpy':>9} {'module':>9} {'numpy/module':>13} "
          f"{'1 thread':>9} {'fan-out':>8}")
    fixed_modes = {
        "fixed": np.array([[2.0 * np.pi * 4.0, DAMPING]]),
        "3 modes": np.array([[2.0 * np.pi * 2.0, 0.05], [2.0 * np.pi * 9.0, 0.1], [2.0 * np.pi * 23.0, 0.02]]),
    }
    for label in ["fixed", "3 modes", "drifting"]:
        for samples in [100_000, 1_000_000]:
            t_s = np.arange(samples) * SAMPLE_TIME_S
            x = np.sin(0.7 * t_s) + 0.2 * np.sin(5.0 * t_s)
            shaper = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S)
            # The module takes one modal matrix per sample; building that list
            # is the caller's work and is not timed.
            if label in fixed_modes:
                params = [fixed_modes[label]] * samples
                impulse, _ = shaper.compute_zvd_shaper(fixed_modes[label])
                numpy_s, expected = best_of(args.repeats, lambda: numpy_convolve_shape(x, impulse))
            else:
                natural_frequency_rad_s = 2.0 * np.pi * (4.0 + 2.0 * np.sin(0.37 * t_s))
                params = [np.array([[w, DAMPING]]) for w in natural_frequency_rad_s]
                numpy_s, expected = best_of(args.repeats, lambda: numpy_shape(x, natural_frequency_rad_s, SAMPLE_TIME_S))
            with Quiet():
                module_s, shaped = best_of(args.repeats, lambda: shaper.shape_trajectory(x, params))
                serial_s, serial = best_of(args.repeats, lambda: shaper.shape_trajectory(x, params, max_threads=1))
            np.testing.assert_allclose(shaped, expected, rtol=0, atol=1e-9)
            np.testing.assert_array_equal(shaped, serial)
            print(f"{label:<10} {samples:>9} {1e3 * numpy_s:>9.1f} {1e3 * module_s:>9.1f} "
                  f"{numpy_s / module_s:>13.2f} {1e3 * serial_s:>9.1f} {serial_s / module_s:>8.2f}")


if __name__ == "__main__":
    main()
