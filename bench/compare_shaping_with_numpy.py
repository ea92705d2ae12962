"""Puts the shaping benchmark beside vectorised NumPy implementations of the
same shaping, measured on the same machine right after the benchmark ran
(bench/run_shaping_comparison.sh runs both).

The NumPy side does what the native shapers do, the NumPy way: the ZVD impulse
of each mode split over neighbouring samples and convolved across modes, the
command convolved with the first sample held before the start, then backward
first and second differences. Whole trajectories are convolved two ways:
numpy.convolve per axis, and a sum over the impulse's non-zero taps of shifted
copies of the held command (all axes at once). The per-sample rows use the
obvious streaming form: shift the history, one dot product, the two
differences. ShapeSample is also put beside BM_NonZeroTapLoop, the plain loop
over the non-zero taps in the benchmark itself.

With --benchmark_repetitions the fastest repetition of each benchmark is
compared (aggregates such as _mean are skipped; with
--benchmark_report_aggregates_only the _min aggregate, else _median, is used).

    python bench/compare_shaping_with_numpy.py <google-benchmark JSON output>
"""

import json
import math
import sys
import timeit

import numpy as np

# Mirrors bench/shaping_bench.cpp.
SAMPLE_TIME_S = 0.001
AXES = 6
TRAJECTORY_SAMPLES = 100_000


def arm_modes(mode_count):
    modes = [(2.0 * math.pi * 3.0, 0.05), (2.0 * math.pi * 11.0, 0.12)]
    return np.array(modes[:mode_count])


def zvd_impulse(modes, sample_time_s):
    taps = np.ones(1)
    for natural_frequency, damping in modes:
        root = math.sqrt(1.0 - damping * damping)
        k = math.exp(-damping * math.pi / root)
        amplitudes = np.array([1.0, 2.0 * k, k * k]) / (1.0 + k) ** 2
        times = np.array([0.0, math.pi, 2.0 * math.pi]) / (natural_frequency * root) / sample_time_s
        whole = np.floor(times).astype(np.int64)
        fraction = times - whole
        mode = np.zeros(whole[-1] + 2)
        np.add.at(mode, whole, (1.0 - fraction) * amplitudes)
        np.add.at(mode, whole + 1, fraction * amplitudes)
        taps = np.convolve(taps, np.trim_zeros(mode, "b"))
    return taps


def command(samples, axes):
    i = np.arange(samples, dtype=float)[:, None]
    return np.sin(1e-3 * i * np.arange(1, axes + 1, dtype=float)[None, :])


def differences(positions, sample_time_s):
    p1 = np.concatenate([positions[:1], positions[:-1]])
    p2 = np.concatenate([positions[:1], positions[:1], positions[:-2]])
    velocities = (positions - p1) / sample_time_s
    accelerations = (positions - 2.0 * p1 + p2) / (sample_time_s * sample_time_s)
    return positions, velocities, accelerations


def shape_trajectory(x, taps, sample_time_s):
    held = np.concatenate([np.repeat(x[:1], len(taps) - 1, axis=0), x])
    positions = np.stack([np.convolve(held[:, a], taps, mode="valid") for a in range(x.shape[1])], axis=1)
    return differences(positions, sample_time_s)


def shape_trajectory_nonzero_taps(x, taps, sample_time_s):
    """The same, summed over the non-zero taps only: one shifted copy of the
    held command per tap, every axis at once."""
    delay = len(taps) - 1
    held = np.concatenate([np.repeat(x[:1], delay, axis=0), x])
    samples = len(x)
    positions = np.zeros_like(x)
    for k in np.flatnonzero(taps):
        positions += taps[k] * held[delay - k : delay - k + samples]
    return differences(positions, sample_time_s)


class StreamingShaper:
    def __init__(self, sample_time_s):
        self.sample_time_s = sample_time_s
        self.history = None
        self.positions = None

    def shape_sample(self, x, taps):
        if self.history is None or len(self.history) != len(taps):
            self.history = np.full(len(taps), x)
            y = float(self.history @ taps)
            self.positions = [y, y, y]
            return y, 0.0, 0.0
        self.history[1:] = self.history[:-1]
        self.history[0] = x
        y = float(self.history @ taps)
        self.positions = [y, self.positions[0], self.positions[1]]
        t = self.sample_time_s
        return y, (y - self.positions[1]) / t, (y - 2.0 * self.positions[1] + self.positions[2]) / (t * t)


def best_seconds(function, number, repeat=5):
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number


def numpy_ns_per_sample_axis(name, args):
    """(numpy.convolve or streaming NumPy, non-zero-tap NumPy) in ns per
    sample and axis, None where there is no such peer."""
    modes = arm_modes(args["modes"])
    if name in ("BM_SharedAxisTrajectory", "BM_PerAxisTrajectory"):
        x = command(TRAJECTORY_SAMPLES, AXES)
        taps = zvd_impulse(modes, SAMPLE_TIME_S)
        expected = shape_trajectory(x, taps, SAMPLE_TIME_S)
        np.testing.assert_allclose(shape_trajectory_nonzero_taps(x, taps, SAMPLE_TIME_S)[0], expected[0], atol=1e-12)
        scale = 1e9 / (TRAJECTORY_SAMPLES * AXES)
        convolve = best_seconds(lambda: shape_trajectory(x, taps, SAMPLE_TIME_S), number=3)
        nonzero = best_seconds(lambda: shape_trajectory_nonzero_taps(x, taps, SAMPLE_TIME_S), number=3)
        return scale * convolve, scale * nonzero
    samples = 20_000
    if name == "BM_ShapeSampleCacheHit":
        taps = zvd_impulse(modes, SAMPLE_TIME_S)
        shaper = StreamingShaper(SAMPLE_TIME_S)
        shaper.shape_sample(0.0, taps)
        seconds = best_seconds(lambda: [shaper.shape_sample(1e-4 * i, taps) for i in range(samples)], number=1)
        return 1e9 * seconds / samples, None
    if name == "BM_ShapeSampleRebuildEverySample":
        alternating = [modes, modes.copy()]
        alternating[1][0, 0] *= 1.001
        shaper = StreamingShaper(SAMPLE_TIME_S)
        seconds = best_seconds(
            lambda: [shaper.shape_sample(1e-4 * i, zvd_impulse(alternating[i % 2], SAMPLE_TIME_S))
                     for i in range(samples)],
            number=1)
        return 1e9 * seconds / samples, None
    if name == "BM_ComputeZvdShaper":
        return 1e9 * best_seconds(lambda: zvd_impulse(modes, SAMPLE_TIME_S), number=2000), None
    return None, None


def native_ns_per_sample_axis(benchmark):
    if "items_per_second" in benchmark:
        return 1e9 / benchmark["items_per_second"]
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[benchmark["time_unit"]]
    return benchmark["real_time"] * scale


def parse_args(run_name):
    # "BM_X/modes:1/fixed_capacity:0" -> ("BM_X", {"modes": 1, ...})
    name, *parts = run_name.split("/")
    return name, {key: int(value) for key, value in (part.split(":") for part in parts)}


def fastest_runs(benchmarks):
    """One entry per benchmark, in report order: the fastest repetition, or,
    when only aggregates were reported, the _min aggregate (else _median)."""
    chosen = {}
    for benchmark in benchmarks:
        run_name = benchmark.get("run_name", benchmark["name"])
        if benchmark.get("run_type") == "aggregate":
            rank = {"min": 1, "median": 2}.get(benchmark.get("aggregate_name"))
            if rank is None:
                continue
        else:
            rank = 0
        key = (rank, native_ns_per_sample_axis(benchmark))
        if run_name not in chosen or key < chosen[run_name][0]:
            chosen[run_name] = (key, benchmark)
    return [(run_name, benchmark) for run_name, (_, benchmark) in chosen.items()]


def ratio_text(peer, native):
    return f"{peer / native:9.2f}" if peer is not None else f"{'-':>9}"


def ns_text(value):
    return f"{value:11.1f}" if value is not None else f"{'-':>11}"


def main(path):
    with open(path) as f:
        report = json.load(f)
    runs = fastest_runs(report["benchmarks"])
    loops = {parse_args(run_name)[1]["modes"]: native_ns_per_sample_axis(b)
             for run_name, b in runs if parse_args(run_name)[0] == "BM_NonZeroTapLoop"}
    print(f"{'benchmark':<46} {'native ns':>11} {'NumPy ns':>11} {'nonzero ns':>11} "
          f"{'NumPy/nat':>9} {'nz/nat':>9} {'nat/loop':>9}")
    print("(ns per sample and axis; for BM_ComputeZvdShaper, ns per build. NumPy: numpy.convolve for trajectories,")
    print(" streaming NumPy per sample; nonzero: NumPy over the non-zero taps; loop: BM_NonZeroTapLoop)")
    for run_name, benchmark in runs:
        name, args = parse_args(run_name)
        if name == "BM_NonZeroTapLoop":
            print(f"{run_name:<46} {native_ns_per_sample_axis(benchmark):11.1f}")
            continue
        if "taps" in benchmark:
            expected = len(zvd_impulse(arm_modes(args["modes"]), SAMPLE_TIME_S))
            assert int(benchmark["taps"]) == expected, "the NumPy impulse must match the native one"
        native = native_ns_per_sample_axis(benchmark)
        reference, nonzero = numpy_ns_per_sample_axis(name, args)
        loop = loops.get(args.get("modes")) if name == "BM_ShapeSampleCacheHit" else None
        loop_ratio = f"{native / loop:9.2f}" if loop else f"{'-':>9}"
        print(f"{run_name:<46} {native:11.1f} {ns_text(reference)} {ns_text(nonzero)} "
              f"{ratio_text(reference, native)} {ratio_text(nonzero, native)} {loop_ratio}")


if __name__ == "__main__":
    main(sys.argv[1])
