"""Puts `_shaper_core`'s shaping bindings beside the native calls they make
and beside the NumPy implementations in bench/compare_shaping_with_numpy.py,
all measured in one run (bench/run_shaper_core_comparison.sh runs the native
benchmark first and hands its JSON report to this script):

- one six-axis sample: a one-row SharedAxisShaperSession block and six
  ImpulseShaper.shape_sample calls, against the same native calls; the
  streaming NumPy shaper of compare_shaping_with_numpy.py for six axes;
- six axes × 100 000 samples through one session, against the native
  session, the streaming NumPy shaper (the plain per-sample loop) and the
  vectorised numpy.convolve form;
- the conversion of (N, m, 2) modes per sample, through the module's own
  conversion (the test module exposes it), in several layouts, against the
  native copy of the same matrices.

    python bench/compare_shaper_core_bindings.py <google-benchmark JSON output>
"""

import json
import os
import sys
import timeit

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import _shaper_core  # noqa: E402
import _shaper_core_testing  # noqa: E402
from compare_shaping_with_numpy import StreamingShaper, command, shape_trajectory, zvd_impulse  # noqa: E402

SAMPLE_TIME_S = 0.001
AXES = 6
SAMPLES = 100_000
MODES = np.array([[2.0 * np.pi * 4.0, 0.05], [2.0 * np.pi * 11.0, 0.12]])
runtime = _shaper_core.control.runtime


def best_seconds(function, number, repeat=7):
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number


def native_ns(report, name):
    benchmark = next(b for b in report["benchmarks"] if b["name"] == name)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[benchmark["time_unit"]]
    return benchmark["real_time"] * scale


def one_sample(rows):
    session = runtime.SharedAxisShaperSession(AXES, SAMPLE_TIME_S)
    block_list = [MODES]
    block_array = MODES[None]
    state = {"i": 0}

    def session_row(params):
        i = state["i"] = (state["i"] + 1) % len(rows)
        session.shape_trajectory(rows[i], params)

    shapers = [runtime.ImpulseShaper(SAMPLE_TIME_S) for _ in range(AXES)]
    values = [[float(v) for v in row[0]] for row in rows]

    def six_samples():
        i = state["i"] = (state["i"] + 1) % len(rows)
        row = values[i]
        for axis in range(AXES):
            shapers[axis].shape_sample(row[axis], MODES)

    taps = zvd_impulse(MODES, SAMPLE_TIME_S)
    streaming = [StreamingShaper(SAMPLE_TIME_S) for _ in range(AXES)]

    def numpy_six_samples():
        i = state["i"] = (state["i"] + 1) % len(rows)
        row = values[i]
        for axis in range(AXES):
            streaming[axis].shape_sample(row[axis], taps)

    return {
        "session row, modes as [m]": 1e9 * best_seconds(lambda: session_row(block_list), 20000),
        "session row, modes as (1,m,2)": 1e9 * best_seconds(lambda: session_row(block_array), 20000),
        "six shape_sample calls": 1e9 * best_seconds(six_samples, 20000),
        "NumPy streaming, six axes": 1e9 * best_seconds(numpy_six_samples, 2000, repeat=5),
    }


def trajectory():
    x = command(SAMPLES, AXES)
    stacked = np.repeat(MODES[None], SAMPLES, axis=0)
    listed = [MODES] * SAMPLES
    session = runtime.SharedAxisShaperSession(AXES, SAMPLE_TIME_S)

    def shape(params):
        session.reset_state()
        return session.shape_trajectory(x, params)

    taps = zvd_impulse(MODES, SAMPLE_TIME_S)
    positions = shape(stacked)[0]
    np.testing.assert_allclose(positions, shape_trajectory(x, taps, SAMPLE_TIME_S)[0], atol=1e-9)

    streaming_samples = 5000
    shapers = [StreamingShaper(SAMPLE_TIME_S) for _ in range(AXES)]

    def numpy_streaming():
        for i in range(streaming_samples):
            for axis in range(AXES):
                shapers[axis].shape_sample(x[i, axis], taps)

    return {
        "bindings, (N,m,2) modes": 1e9 * best_seconds(lambda: shape(stacked), 3, repeat=5) / SAMPLES,
        "bindings, list of N": 1e9 * best_seconds(lambda: shape(listed), 3, repeat=5) / SAMPLES,
        "NumPy streaming (plain loop)": 1e9 * best_seconds(numpy_streaming, 1, repeat=3) / streaming_samples,
        "NumPy numpy.convolve": 1e9 * best_seconds(lambda: shape_trajectory(x, taps, SAMPLE_TIME_S), 3,
                                                   repeat=5) / SAMPLES,
    }


def conversion():
    stacked = np.repeat(MODES[None], SAMPLES, axis=0)
    layouts = {
        "(N,m,2) float64": stacked,
        "(N,m,2) broadcast (zero strides)": np.broadcast_to(MODES, stacked.shape),
        "(N,m,2) float32": stacked.astype(np.float32),
        "list of one array N times": [MODES] * SAMPLES,
        "list of N arrays": [m.copy() for m in stacked],
    }
    convert = _shaper_core_testing.count_modal_matrices
    return {name: 1e9 * best_seconds(lambda v=value: convert(v, "p", "p"), 3, repeat=5) / SAMPLES
            for name, value in layouts.items()}


def main(path):
    with open(path) as f:
        report = json.load(f)
    rows = [command(1000, AXES)[i:i + 1] for i in range(1000)]

    print("One six-axis sample (ns per sample)")
    native_row = native_ns(report, "BM_SessionOneRow")
    native_six = native_ns(report, "BM_SixShapeSamples")
    for name, value in one_sample(rows).items():
        native = native_six if "shape_sample" in name or "NumPy" in name else native_row
        base = "six ShapeSample" if native is native_six else "session row"
        print(f"  {name:<36} {value:10.0f}   {value / native:6.2f}x native {base} ({native:.0f} ns)")

    print(f"\nSix axes x {SAMPLES} samples (ns per six-axis sample)")
    native = native_ns(report, "BM_SessionTrajectory") / SAMPLES
    print(f"  {'native SharedAxisShaperSession':<36} {native:10.1f}")
    results = trajectory()
    bindings = results["bindings, (N,m,2) modes"]
    for name, value in results.items():
        print(f"  {name:<36} {value:10.1f}   {value / native:6.2f}x native   {value / bindings:7.2f}x bindings")

    print(f"\nConversion of modes per sample (ns), (N, 2, 2), N = {SAMPLES}")
    native = native_ns(report, "BM_ModalMatricesFromBuffer") / SAMPLES
    print(f"  {'native copy from one buffer':<36} {native:10.1f}")
    for name, value in conversion().items():
        print(f"  {name:<36} {value:10.1f}   {value / native:6.2f}x native")


if __name__ == "__main__":
    main(sys.argv[1])
