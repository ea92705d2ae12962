"""Puts `_shaper_core`'s window buffer and residual switch bindings beside the
native calls they make, measured in one run: the native benchmarks
(build/bench/vantrel_window_buffer_bench for the wake-up latency,
build/bench/vantrel_window_bindings_bench for the rest) and the bindings,
alternating where a busy machine would otherwise favour one side:

- Pop wake-up latency: a consumer blocked in `pop`, a worker queueing a
  10 × 6 window every 50 µs stamped just before it is returned; p50 and p99
  of stamp → `pop` return in Python against the native `Pop`, in five
  alternating rounds of each (the median round is reported), so that a
  change of load on a shared machine weighs on both sides.
- Pop of a queued window of 100 and 100 000 rows × 6 joints: windows are
  moved, so a pop costs the same at both sizes; every pass starts from a
  cold cache, and a bare method call on the same buffer shows what that
  costs alone. Beside them the native pop, one native copy of such a window,
  and `queue.Queue.get` of a NumPy array as the Python peer.
- `ResidualSwitchPlanner.plan` on the six-joint move of the native benchmark
  (command-space and modal-aware candidates, one and four worker threads,
  one planner reused) against the native `Plan`, the best of three
  alternating rounds of seven repeats on each side, and the request's
  construction (its copies) against the native copies of its two
  trajectories.

The latency stamps come from a producer of `_shaper_core_testing`, built with
the tests.

    python bench/compare_window_bindings.py [native benchmark arguments]
"""

import functools
import json
import math
import os
import queue
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD_DIR, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import _shaper_core  # noqa: E402
import _shaper_core_testing  # noqa: E402
from compare_shaper_core_bindings import best_seconds, native_ns  # noqa: E402

window = _shaper_core.control.window
shaper = _shaper_core.control.shaper
timing = _shaper_core.util.timing

QUEUED = 16


def native_report(binary, arguments):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([os.path.join(BUILD_DIR, "bench", binary), f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json", *arguments], check=True)
        with open(out.name, encoding="utf-8") as written:
            return json.load(written)


def benchmark(report, name):
    return next(b for b in report["benchmarks"] if b["name"] == name)


def best_native_ns(report, run_name):
    """The best repetition of a repeated native benchmark."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    return min(b["real_time"] * scale[b["time_unit"]] for b in report["benchmarks"]
               if b["run_name"] == run_name and b["run_type"] == "iteration")


# --- Wake-up latency ------------------------------------------------------------------------------


def python_wake_latency_us(windows=20000, gap_s=50e-6):
    buffer = _shaper_core_testing.stamped_window_buffer(windows, gap_s, rows=10)
    popped = []
    buffer.start()
    while (item := buffer.pop()) is not None:
        popped.append((time.monotonic_ns(), item))
    buffer.join()
    latencies = np.array([now - item.positions[0, 0] for now, item in popped]) / 1e3
    return np.percentile(latencies, 50), np.percentile(latencies, 99)


# --- Pop of a queued window -----------------------------------------------------------------------


# Touched before every timed pass, so that both sizes start from the same
# cold cache: setting up the large queue copies 150 MB, which alone would
# make every call after it slower, a bare method call included.
SCRATCH = np.zeros(16 * 1024 * 1024)


def python_pop_ns(rows, repeats):
    """The median time per pop and per bare `has_buffered_data` call (the
    cost of any call from a cold cache) on a prefilled queue."""
    payload = window.WindowPayload(np.full((rows, 6), 0.5), start_index=0, stop_index=rows, compute_time_s=0.0)
    per_pop, per_call = [], []
    for _ in range(repeats):
        for method, times in (("pop", per_pop), ("has_buffered_data", per_call)):
            buffer = window.AsyncWindowBuffer([payload] * QUEUED)
            buffer.prefill(QUEUED)
            call = getattr(buffer, method)
            SCRATCH[:] += 1.0
            started = time.perf_counter_ns()
            results = [call() for _ in range(QUEUED)]
            times.append((time.perf_counter_ns() - started) / QUEUED)
            del results
    return float(np.median(per_pop)), float(np.median(per_call))


def queue_get_ns(rows, repeats):
    """The Python peer: a standard queue of NumPy arrays."""
    array = np.full((rows, 6), 0.5)
    per_get = []
    for _ in range(repeats):
        peer = queue.Queue()
        for _ in range(QUEUED):
            peer.put(array.copy())
        get = peer.get
        started = time.perf_counter_ns()
        popped = [get() for _ in range(QUEUED)]
        per_get.append((time.perf_counter_ns() - started) / QUEUED)
        del popped
    return float(np.median(per_get))


# --- The six-joint move, as window_bindings_bench.cpp builds it --------------------------------------

DT, DELAY, JOINTS = 0.004, 25, 6
REST_S, RAMP_S, CRUISE_S, SETTLE_S = 0.1, 0.16, 0.3, 1.6
MODES_RAD_S, DAMPING = (17.9071, 21.677, 28.6515, 42.977, 53.7216, 64.4655), 0.0418
START_RAD, SPAN_RAD = (-0.3, -0.16, -0.02, 0.12, 0.26, 0.4), (0.8, 0.54, 0.28, 0.02, -0.24, -0.5)


def fnv1a(values):
    """The native benchmark's digest of a plan's positions."""
    digest = 2166136261
    for byte in np.ascontiguousarray(values, dtype=np.float64).tobytes():
        digest = ((digest ^ byte) * 16777619) & 0xFFFFFFFF
    return digest


def progress(t):
    def ramp(x):
        return (RAMP_S * x * x * x * x * (2.5 + x * (-3.0 + x)), x * x * x * (10.0 + x * (-15.0 + 6.0 * x)),
                30.0 * x * x * (1.0 - x) * (1.0 - x) / RAMP_S)

    t1, t2 = REST_S, REST_S + RAMP_S
    t3, t4 = t2 + CRUISE_S, t2 + CRUISE_S + RAMP_S
    if t <= t1:
        return 0.0, 0.0, 0.0
    if t < t2:
        return ramp((t - t1) / RAMP_S)
    if t < t3:
        return 0.5 * RAMP_S + (t - t2), 1.0, 0.0
    if t < t4:
        d, v, a = ramp((t4 - t) / RAMP_S)
        return RAMP_S + CRUISE_S - d, v, -a
    return RAMP_S + CRUISE_S, 0.0, 0.0


def six_joint_arguments(modal_aware):
    count = int(round((2 * REST_S + 2 * RAMP_S + CRUISE_S + SETTLE_S) / DT))
    d, v, a = np.array([progress(k * DT) for k in range(count)]).T
    start, span = np.array(START_RAD), np.array(SPAN_RAD) / (RAMP_S + CRUISE_S)
    p, v, a = start + np.outer(d, span), np.outer(v, span), np.outer(a, span)
    rest = np.zeros((DELAY, JOINTS))
    shaped = timing.JointTrajectory(np.vstack([np.repeat(p[:1], DELAY, axis=0), p]), np.vstack([rest, v]),
                                    np.vstack([rest, a]), time=np.arange(count + DELAY) * DT)
    raw = timing.JointTrajectory(p, v, a, time=np.arange(count) * DT)
    boxes = [timing.JointStateBox(-1.1 * peak, 1.1 * peak) for peak in
             (np.abs(v).max(axis=0), np.abs(a).max(axis=0), np.abs(np.diff(a, axis=0) / DT).max(axis=0))]
    aligner = shaper.ResidualAlignmentOrchestrator(DT, JOINTS, JOINTS, shaper.ResidualPathScope.ALL_JOINTS, False)
    target = aligner.detect_target(aligner.path_values(raw.velocities), aligner.path_values(raw.accelerations), 0.3)
    return dict(raw_trajectory=raw, shaped_trajectory=shaped, attach_index=target.target_index,
                latest_start_index=min(target.transition_start_index, target.target_index - 1),
                earliest_start_index=0, advance_s=DELAY * DT, shaping_weight=1.0,
                state_limits=timing.JointStateLimits(None, *boxes), search_resolution_samples=5, max_qp_attempts=10,
                tracking_weight=1.0, acceleration_weight=1.0, jerk_weight=0.01,
                raw_command_duration_s=(count - 1) * DT, output_stop_index=count,
                modal_params_by_axis=[np.array([[mode, DAMPING]]) for mode in MODES_RAD_S],
                modal_config=shaper.ResidualSwitchModalConfig(1e5, 0.5, 1.0 / DT) if modal_aware else None)


def plan_rows(report, rounds=3):
    """Per variant: the best plan through the bindings and the best native
    repetition over `rounds` alternating rounds (the first native round is
    `report`), whether both planned the same switch bit for bit, and the
    request's construction."""
    variants = []
    for workers in (1, 4):
        for modal_aware in (False, True):
            arguments = six_joint_arguments(modal_aware)
            request = shaper.ResidualSwitchRequest(**arguments)
            planner = shaper.ResidualSwitchPlanner(DT, workers)
            # As the native benchmark, plan once before timing; the native
            # digest is of a later plan, by a planner whose solvers are warm
            # (a warm solver's result differs from a cold one's in the last
            # bits).
            planner.plan(request)
            result = planner.plan(request)
            run_name = f"BM_PlanSixAxisMove/{int(modal_aware)}/{workers}/min_time:0.200/repeats:7"
            native = next(b for b in report["benchmarks"] if b["run_name"] == run_name)
            same = (result.solution.start_index, fnv1a(result.solution.trajectory.positions)) == \
                (native["start_index"], native["positions_digest"])
            build_ns = 1e9 * best_seconds(lambda: shaper.ResidualSwitchRequest(**arguments), 200)
            variants.append(dict(modal_aware=modal_aware, workers=workers, request=request, planner=planner,
                                 run_name=run_name, same=same, build_ns=build_ns, binding_ns=math.inf,
                                 native_ns=math.inf))
    for round_ in range(rounds):
        if round_ > 0:
            report = native_report("vantrel_window_bindings_bench", ["--benchmark_filter=BM_PlanSixAxisMove"])
        for v in variants:
            v["native_ns"] = min(v["native_ns"], best_native_ns(report, v["run_name"]))
            plan = functools.partial(v["planner"].plan, v["request"])
            v["binding_ns"] = min(v["binding_ns"], 1e9 * best_seconds(plan, 5, repeat=7))
    return [(v["modal_aware"], v["workers"], v["binding_ns"], v["native_ns"], v["same"], v["build_ns"])
            for v in variants]


def wake_latency_rounds(rounds=5):
    """Median p50 and p99 (us) over alternating native and binding rounds."""
    native, binding = [], []
    for _ in range(rounds):
        latency = native_report("vantrel_window_buffer_bench",
                                ["--benchmark_filter=BM_PopWakeLatency_Buffer/0"])["benchmarks"][0]
        native.append((latency["p50_us"], latency["p99_us"]))
        binding.append(python_wake_latency_us())
    return np.median(native, axis=0), np.median(binding, axis=0)


def main():
    (native_p50, native_p99), (python_p50, python_p99) = wake_latency_rounds()
    report = native_report("vantrel_window_bindings_bench", sys.argv[1:])
    print("\nPop wake-up latency, 50 us gap, 20 000 windows of 10 x 6, median of 5 rounds (us)")
    print(f"  p50: binding {python_p50:.1f}, native {native_p50:.1f}, ratio {python_p50 / native_p50:.2f}")
    print(f"  p99: binding {python_p99:.1f}, native {native_p99:.1f}, ratio {python_p99 / native_p99:.2f}")

    print(f"\nPop of a queued window, {QUEUED} queued, rows x 6 joints, from a cold cache (ns per call)")
    print("    rows  binding pop  bare call  pop - bare   native pop  binding/native   native copy"
          "   queue.Queue.get")
    for rows, repeats in ((100, 300), (100000, 60)):
        binding, bare = python_pop_ns(rows, repeats)
        native = benchmark(report, f"BM_PopQueuedWindow/{rows}/iterations:{'2000' if rows == 100 else '200'}"
                                   "/manual_time")["real_time"]
        copy = native_ns(report, f"BM_CopyWindow/{rows}")
        peer = queue_get_ns(rows, repeats)
        print(f"  {rows:6d} {binding:12.0f} {bare:10.0f} {binding - bare:11.0f} {native:12.0f} {binding / native:15.1f}"
              f" {copy:13.0f} {peer:17.0f}")

    copies_ns = native_ns(report, "BM_ResidualRequestCopies")
    print("\nResidualSwitchPlanner.plan, six joints at 250 Hz, one planner reused,"
          " best of 3 alternating rounds of 7 (ms)")
    for modal_aware, workers, binding, native, same, build in plan_rows(report):
        name = "modal-aware  " if modal_aware else "command-space"
        print(f"  {name} {workers} worker{'s' if workers > 1 else ' '}: binding {binding / 1e6:.2f},"
              f" native {native / 1e6:.2f}, ratio {binding / native:.3f} (bit-identical to native: {same});"
              f" building the request {build / 1e3:.1f} us against its native copies {copies_ns / 1e3:.1f} us"
              f" = {100 * build / binding:.2f} % of a plan")


if __name__ == "__main__":
    main()
