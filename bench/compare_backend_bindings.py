"""Puts `_shaper_core.ShaperCore` beside the native session it wraps and
beside plain NumPy, all measured in one run
(bench/run_backend_bindings_comparison.sh runs the native side,
bench/backend_bindings_bench.cpp, first and hands its JSON report to this
script; both sides report the best of their repetitions):

- `process_sample`, six axes, fixed modes (shared impulse) and adaptive
  modes per axis, against native `ProcessSample` (mean per call);
- `process_trajectory`, six axes, 10 s at 1 kHz, fixed modes, no residual
  step, against native `ProcessTrajectory`, and against the same shaping and
  blending written in plain NumPy (a per-sample loop over the ZVD taps of
  the session's own modes, as a streaming caller writes it), with the
  vectorised `numpy.convolve` form beside it;
- a windowed buffer of 0.1 s windows over the same 10 s, produced window by
  window, against playback time and the native stream;
- creating a session, and a windowed buffer of the 10 s command, against
  the native calls.

    python bench/compare_backend_bindings.py <google-benchmark JSON output>
"""

import json
import os
import sys
import sysconfig
import time
import timeit

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import _shaper_core  # noqa: E402
from compare_shaping_with_numpy import StreamingShaper, shape_trajectory, zvd_impulse  # noqa: E402

DT = 0.001
PLAYBACK_S = 10.0
ROBOTS = os.path.join(sysconfig.get_paths()["purelib"], "cmeel.prefix/share/example-robot-data/robots")
ADAPTIVE = _shaper_core.control.shaper.ModalInferenceStrategy.ADAPTIVE
FIXED = _shaper_core.control.shaper.ModalInferenceStrategy.FIXED


def configuration(per_axis):
    """bench/ur5_moves.h's configuration."""
    return _shaper_core.BackendConfiguration(
        DT, os.path.join(ROOT, "examples", "shaper_bundle_6axis"),
        os.path.join(ROBOTS, "ur_description/urdf/ur5_robot.urdf"), 6, 0.125, 0.29, 6, 0.5,
        "per_axis" if per_axis else "axis0", not per_axis, "shaped_axes", False)


def ten_seconds_of_moves():
    """bench/ur5_moves.h's MovesFor(10 s): quintic moves of 1.5 s between
    five stops along one line, 0.5 s rests."""
    pose = np.array([-0.5, -1.9, 1.8, -1.9, -1.9, -0.5])
    delta = np.array([1.0, 0.6, -0.6, 0.8, 0.8, 1.0])
    t = np.fmod(np.arange(int(round(PLAYBACK_S / DT)) + 1) * DT, 20.0)
    local = np.where(t < 10.0, t, 20.0 - t)
    move = np.minimum(4, (local / 2.0).astype(int))
    s = np.clip((local - 2.0 * move - 0.25) / 1.5, 0.0, 1.0)
    progress = s ** 3 * (10.0 + s * (-15.0 + 6.0 * s))
    return pose + np.outer(move / 5.0, delta) + np.outer(progress / 5.0, delta)


def best_seconds(function, number, repeat=5):
    return min(timeit.repeat(function, number=number, repeat=repeat)) / number


def native(report, prefix):
    """The best repetition of a native benchmark, s per iteration."""
    runs = [b for b in report["benchmarks"] if b["name"].startswith(prefix) and b.get("run_type") != "aggregate"]
    return min(b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]] for b in runs)


def process_sample(rows, per_axis, strategy):
    core = _shaper_core.ShaperCore(configuration(per_axis))
    state = {"i": 0}
    count = len(rows)

    def call():
        i = state["i"] = (state["i"] + 1) % count
        core.process_sample(rows[i], modal_inference_strategy=strategy)

    def empty():
        state["i"] = (state["i"] + 1) % count

    return best_seconds(call, 20000), best_seconds(empty, 20000)


def numpy_shaping_and_blending(command, taps, weight):
    """The session's fixed road in plain NumPy, sample by sample: each axis
    through its ZVD taps, blended with the raw command by the weight."""
    shapers = [StreamingShaper(DT) for _ in range(command.shape[1])]
    out = np.empty_like(command)
    for k, row in enumerate(command):
        for axis, shaper in enumerate(shapers):
            shaped = shaper.shape_sample(row[axis], taps)[0]
            out[k, axis] = weight * shaped + (1.0 - weight) * row[axis]
    return out


def line(name, value_s, peer_name, peer_s, unit=1e6, unit_name="µs"):
    print(f"  {name:52s} {value_s * unit:10.2f} {unit_name}   {peer_name:30s} {peer_s * unit:10.2f} {unit_name}"
          f"   ratio {value_s / peer_s:6.2f}")


def main(path):
    with open(path) as f:
        backend = json.load(f)
    moves = ten_seconds_of_moves()
    rows = [np.ascontiguousarray(row) for row in moves]

    print("process_sample, six axes (mean per call; loop overhead of the Python side stated)")
    for label, per_axis, strategy in (("fixed modes, shared impulse", False, FIXED),
                                      ("adaptive modes per axis", True, ADAPTIVE)):
        binding_s, loop_s = process_sample(rows, per_axis, strategy)
        native_s = native(backend, f"BM_ProcessSample/adaptive:{int(per_axis)}")
        line(f"binding, {label}", binding_s, "native ProcessSample", native_s)
        print(f"    (of which the Python loop itself: {loop_s * 1e6:.2f} µs; goal about 1.5× native)")

    print("process_trajectory, six axes, 10 s at 1 kHz, fixed modes, no residual step")
    core = _shaper_core.ShaperCore(configuration(False))
    shaped = core.process_trajectory(moves, residual_shaping_strategy=None)
    binding_s = best_seconds(lambda: core.process_trajectory(moves, residual_shaping_strategy=None), 3)
    native_s = native(backend, "BM_ProcessTrajectory")
    taps = zvd_impulse(core.last_effective_modal_params_by_axis[0], DT)
    start = time.perf_counter()
    plain = numpy_shaping_and_blending(moves, taps, 1.0)
    plain_s = time.perf_counter() - start
    convolved_s = best_seconds(lambda: shape_trajectory(moves, taps, DT), 3)
    agreement = np.abs(plain - shaped.positions[:len(moves)]).max()
    line("binding", binding_s, "native ProcessTrajectory", native_s, 1e3, "ms")
    line("plain NumPy shaping and blending", plain_s, "binding", binding_s, 1e3, "ms")
    line("numpy.convolve shaping (no blend)", convolved_s, "binding", binding_s, 1e3, "ms")
    print(f"    binding {plain_s / binding_s:.1f}× faster than plain NumPy (goal ≥ 20×); NumPy and the binding "
          f"agree to {agreement:.1e} rad; binding = {100 * binding_s / PLAYBACK_S:.2f} % of playback")

    print("windowed buffer, 0.1 s windows over the 10 s, produced window by window")
    parent = _shaper_core.ShaperCore(configuration(False))
    productions = []
    for _ in range(3):
        handle = parent.create_windowed_buffer(moves, residual_shaping_strategy=None, window_s=0.1)
        start = time.perf_counter()
        played = 0
        while handle.has_next():
            handle.fill_available(1)
            while (window := handle.pop_window()) is not None:
                played += len(window.positions)
        productions.append(time.perf_counter() - start)
    production_s = min(productions)
    native_production_s = native(backend, "BM_WindowStream")
    line("binding production", production_s, "native stream", native_production_s, 1e3, "ms")
    print(f"    {played * DT / production_s:.0f}× faster than playback ({played * DT:.2f} s played)")

    print("creation")
    session_s = best_seconds(lambda: _shaper_core.ShaperCore(configuration(False)), 5, repeat=3)
    line("ShaperCore(configuration)", session_s, "native constructor", native(backend, "BM_ConstructSession"),
         1e3, "ms")
    buffer_s = best_seconds(lambda: parent.create_windowed_buffer(moves, residual_shaping_strategy=None, window_s=0.1),
                            3, repeat=3)
    line("create_windowed_buffer (10 s command)", buffer_s, "native CreateWindowedBuffer",
         native(backend, "BM_CreateWindowedBuffer"), 1e3, "ms")


if __name__ == "__main__":
    main(sys.argv[1])
