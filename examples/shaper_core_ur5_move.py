"""The main job: a point-to-point move of the UR5 shaped by the whole
pipeline of `_shaper_core`, and what it does to the arm's vibration.

The UR5 comes from example-robot-data; the move is the quintic rest-to-rest
profile of the standalone example, timed by the URDF's velocity and effort
limits. The modes come from `examples/shaper_bundle_6axis`, a SYNTHETIC
six-axis shaper network bundle: no robot was measured to make it, so the
figures show the pipeline at work, not a real UR5's vibration.

A `ShaperCore` per impulse timing, configured by a `BackendConfiguration` over
the URDF and the bundle, shapes the move with `process_trajectory`: the modes
of every joint inferred at every sample's pose (`ModalInferenceStrategy.ADAPTIVE`),
each joint ZVD-shaped for its own modes, and the "aligned_tail" residual step:
the output is the raw command until a switch segment, planned under
`ResidualSwitchLimits` (the URDF's velocity limits and the acceleration and
jerk limits stated below), leads it onto the shaped branch, advanced by its
lag, where the command's final braking begins; on this quintic move that is
its acceleration peak. The same command then streams through
`create_windowed_buffer`, window by window. The two timings are the default
`impulse_timing="instantaneous"` (each sample's impulses for the modes of the
command's pose at that sample) and `"accrued_phase"` (the impulses where the
phase accrued over the modes of the samples behind reaches π and 2π, the
modes those of the poses the shaped command reached).

The simulated joints carry the bundle's modes at each pose of the command
that drives them (`infer_fitted_mode_sequence`; a joint with two modes moves
as their mean), stepped exactly with a zero-order hold. The program prints,
for both timings side by side, the residual vibration raw and shaped per
joint and at the tool point, and for each the switch segment's peak
velocity, acceleration and jerk against their limits, the window count and
how far the stream lies from the whole-trajectory result; it writes a plot
of both with the switch segments shaded.

    .venv/bin/python examples/shaper_core_ur5_move.py --output build/main_job/ur5_shaped_move.png

(scripts/run_main_job.sh builds everything first and runs exactly this.)
"""

import os
from collections import namedtuple

import numpy as np

import ur5_flexible_move as ur5

ur5.use_built_modules()
import _shaper_core  # noqa: E402  (built into build/python)
import vantrel_examples  # noqa: E402  (the example bundles, installed or in the checkout)

BUNDLE = vantrel_examples.bundle_directory(vantrel_examples.SHAPER_BUNDLE)
SAMPLE_TIME_S = 0.001
# Watched after the later command comes to rest: the bundle's slowest modes
# (about 2.4 Hz at 4 % damping) take seconds to die away.
SETTLE_S = 12.0
# The point the bundle's pose features (TCP elevation and reach) are taken
# about: (0, side length, base height) in the base frame, m.
FEATURE_SIDE_LENGTH_M = 0.125
FEATURE_BASE_HEIGHT_M = 0.29
# Limits of the residual switch segment besides the URDF's velocity limits
# (the URDF states none for acceleration or jerk). The raw move itself needs
# at most 9.6 rad/s2 and 98 rad/s3, on the base joint.
MAX_ACCELERATION_RAD_S2 = np.full(6, 20.0)
MAX_JERK_RAD_S3 = np.full(6, 400.0)
# The blend into the shaped branch starts this long before the alignment
# target.
TRANSITION_MARGIN_S = 0.2
WINDOW_S = 0.1
# The arm stands still this long before it moves. A stream must plan its
# switch segment before the segment is due; on a quintic the braking-onset
# target falls on the acceleration peak, about 0.2 s into the move, so without
# the pause the segment would be due 21 ms after the stream starts, less than
# a busy machine may need to plan it.
REST_BEFORE_S = 0.5
# A joint's shaped command is at rest once it stays this close to the goal.
REST_TOLERANCE_RAD = 1e-9

Pose = namedtuple("Pose", "joint_angles tcp_position")
# What the simulation of a raw and a shaped command gives: their comparison,
# both commands as the joints were driven, and the plant's modes along the
# shaped one [samples, joints, 2] (rad/s).
Flight = namedtuple("Flight", "comparison raw_held shaped_held shaped_modes_rad_s shaped_ends")

shaper = _shaper_core.control.shaper


def default_output():
    return os.path.join(ur5.OUTPUT_DIR, "main_job", "ur5_shaped_move.png")


def configure(urdf_path, joints, impulse_timing="instantaneous"):
    return _shaper_core.BackendConfiguration(
        sample_time_s=SAMPLE_TIME_S, model_directory=BUNDLE, urdf_filepath=urdf_path, num_axes=joints,
        side_length_m=FEATURE_SIDE_LENGTH_M, base_height_m=FEATURE_BASE_HEIGHT_M, num_joints=joints,
        probability_threshold=0.5, shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False,
        residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False,
        impulse_timing=impulse_timing)


def switch_limits(arm):
    return shaper.ResidualSwitchLimits(max_velocity_rad_s=np.array(arm.model.velocityLimit),
                                       max_acceleration_rad_s2=MAX_ACCELERATION_RAD_S2,
                                       max_jerk_rad_s3=MAX_JERK_RAD_S3)


def shaping_arguments(limits):
    """What `process_trajectory` and `create_windowed_buffer` are both given
    besides the command. Both derive the velocities and accelerations left
    out by the same rule, so the stream gives the whole trajectory's rows."""
    return dict(residual_shaping_strategy="aligned_tail", residual_switch_limits=limits,
                residual_transition_margin_s=TRANSITION_MARGIN_S,
                modal_inference_strategy=shaper.ModalInferenceStrategy.ADAPTIVE)


def plant_modes(session, command):
    """The bundle's modes at every pose of `command`: frequencies and damping
    ratios [samples, joints, 2]; a joint with one mode has it twice."""
    fitted = session.infer_fitted_mode_sequence([Pose(q, None) for q in command])
    modes = np.empty((len(command), command.shape[1], 2, 2))
    for i, axes in enumerate(fitted):
        for axis, pairs in axes:
            modes[i, axis] = pairs if len(pairs) == 2 else (pairs[0], pairs[0])
    return modes[..., 0], modes[..., 1]


def stream(session, command, arguments):
    """The command through a windowed buffer, one window at a time: the
    windows in order and their positions stacked."""
    handle = session.create_windowed_buffer(command, window_s=WINDOW_S, **arguments)
    windows = []
    while handle.has_next():
        handle.fill_available(1)
        while (window := handle.pop_window()) is not None:
            windows.append(window)
    # Each window starts where the one before stopped: none lost or repeated.
    for before, after in zip(windows, windows[1:]):
        if after.start_index != before.stop_index:
            raise SystemExit(f"window stream broken: rows {before.stop_index} to {after.start_index} of "
                             f"{len(windows)} windows")
    return windows, np.vstack([w.positions for w in windows])


def rest_index(positions, goal):
    """Per joint, the first sample from which the command stays at the goal."""
    away = np.abs(positions - goal) > REST_TOLERANCE_RAD
    return np.array([np.flatnonzero(away[:, j])[-1] + 1 if away[:, j].any() else 0 for j in range(len(goal))])


def finite_differences(positions, dt):
    """Velocity, acceleration and jerk per sample interval, as a drive sees
    the command."""
    velocity = np.diff(positions, axis=0) / dt
    acceleration = np.diff(velocity, axis=0) / dt
    return velocity, acceleration, np.diff(acceleration, axis=0) / dt


def segment_peaks(positions, start, stop, dt):
    """Peak |velocity|, |acceleration| and |jerk| per joint over rows
    [start, stop) of `positions` and the intervals that join them to the
    rows on either side."""
    first, last = max(start - 3, 0), min(stop + 3, len(positions))
    return [np.abs(d).max(axis=0) for d in finite_differences(positions[first:last], dt)]


def switch_rows(diagnostics, output):
    """Rows [start, stop) of `output` that the planned switch segment
    replaced; None when no segment was planned."""
    candidate = diagnostics.selected_candidate if diagnostics is not None else None
    if candidate is None:
        return None
    start = candidate.switch_start_index
    return start, min(start + (candidate.native_sample_count or candidate.duration_samples), len(output))


def print_switch(diagnostics, output, limits, joint_names):
    rows = switch_rows(diagnostics, output)
    if rows is None:
        reason = diagnostics.fallback_detail if diagnostics is not None else "no diagnostics"
        print(f"residual switch: no segment planned, the shaped branch is kept ({reason})")
        return
    start, stop = rows
    candidate = diagnostics.selected_candidate
    peaks = segment_peaks(output, start, stop, SAMPLE_TIME_S)
    source = "modal-aware" if candidate.source == shaper.ResidualSwitchCandidateSource.MODAL_AWARE else \
        "command-space"
    print(f"residual switch segment: {source}, samples {start} to {stop - 1} "
          f"({start * SAMPLE_TIME_S:.3f} s to {(stop - 1) * SAMPLE_TIME_S:.3f} s), "
          f"{diagnostics.attempts} QP attempt(s)")
    print("peaks by finite differences of the output over the segment and both splices, against their limits:")
    print(f"{'joint':<20}{'velocity [rad/s]':>20}{'acceleration [rad/s2]':>24}{'jerk [rad/s3]':>20}")
    bounds = (limits.max_velocity_rad_s, limits.max_acceleration_rad_s2, limits.max_jerk_rad_s3)
    for j, name in enumerate(joint_names):
        cells = [f"{peak[j]:.3g} / {bound[j]:.3g}" for peak, bound in zip(peaks, bounds)]
        print(f"{name:<20}{cells[0]:>20}{cells[1]:>24}{cells[2]:>20}")
    held = all(np.all(peak <= bound * (1.0 + 1e-6)) for peak, bound in zip(peaks, bounds))
    print(f"every limit {'holds' if held else 'IS EXCEEDED'} over the segment")


def rest_then(move):
    """`move` after the arm has stood still on its first row for
    REST_BEFORE_S."""
    return np.vstack([np.repeat(move[:1], round(REST_BEFORE_S / SAMPLE_TIME_S), axis=0), move])


def fly(arm, session, raw, shaped):
    """Both commands, held at their last row until SETTLE_S after the later
    one ends, through the simulated flexible joints, and their residual
    vibration compared."""
    samples = max(len(raw), len(shaped)) + int(SETTLE_S / SAMPLE_TIME_S)
    raw_held, shaped_held = ur5.hold(raw, samples), ur5.hold(shaped, samples)
    # The plant's modes start from a reset session, so that nothing the
    # shaping latched or held carries over into them.
    session.reset()
    raw_angles = ur5.simulate(raw_held, *plant_modes(session, raw_held), SAMPLE_TIME_S)
    shaped_modes_rad_s, shaped_damping = plant_modes(session, shaped_held)
    shaped_angles = ur5.simulate(shaped_held, shaped_modes_rad_s, shaped_damping, SAMPLE_TIME_S)
    shaped_ends = rest_index(shaped, ur5.GOAL_RAD)
    comparison = ur5.compare(arm, ur5.GOAL_RAD, SAMPLE_TIME_S, raw_angles, shaped_angles, len(raw) - 1,
                             shaped_ends)
    return Flight(comparison, raw_held, shaped_held, shaped_modes_rad_s, shaped_ends)


# Both impulse timings, side by side: the default first.
TIMINGS = ("instantaneous", "accrued_phase")
# What one timing gave: the shaped command, its switch, its stream and its
# simulation.
Run = namedtuple("Run", "timing shaped diagnostics windows streamed stream_fallback flight")


def shape(arm, raw, limits, timing):
    """The move through a session of `timing`, whole and as a stream, and
    through the simulated joints."""
    session = _shaper_core.ShaperCore(configure(arm.urdf_path, len(arm.joint_names), timing))
    arguments = shaping_arguments(limits)
    shaped = session.process_trajectory(raw, **arguments).positions
    diagnostics = session.last_residual_switch_diagnostics
    windows, streamed = stream(session, raw, arguments)
    stream_fallback = session.last_residual_switch_diagnostics.fallback_reason
    return Run(timing, shaped, diagnostics, windows, streamed, stream_fallback, fly(arm, session, raw, shaped))


def print_joint_table(joint_names, moves_rad, goal_modes_hz, runs):
    """One row per joint: its move, its modes at the goal (several joined by
    a slash), the residual vibration raw and shaped with each timing, the
    reduction and the delay shaping adds."""
    print(f"{'':<20}{'move':>8}{'mode at':>12}{'raw':>11}" + "".join(f"{run.timing:>28}" for run in runs))
    print(f"{'joint':<20}{'[rad]':>8}{'goal [Hz]':>12}{'[urad]':>11}"
          + f"{'shaped [urad]':>14}{'less':>7}{'[ms]':>7}" * len(runs))
    for j, name in enumerate(joint_names):
        modes = "/".join(f"{f:.1f}" for f in np.atleast_1d(goal_modes_hz[j]))
        raw = runs[0].flight.comparison.raw_residual_rad[j]
        cells = ""
        for run in runs:
            c = run.flight.comparison
            shaped = c.shaped_residual_rad[j]
            delay_ms = 1e3 * (run.flight.shaped_ends[j] - c.raw_end) * SAMPLE_TIME_S
            cells += f"{1e6 * shaped:>14.3g}{ur5.reduction_text(raw, shaped):>7}{delay_ms:>7.0f}"
        print(f"{name:<20}{moves_rad[j]:>+8.3f}{modes:>12}{1e6 * raw:>11.3g}{cells}")


def print_tool_table(runs):
    """The tool point's residual vibration, when each command comes to rest
    and when the tool point settles within the tolerance, raw and with each
    timing."""
    first = runs[0].flight.comparison
    raw_mm, raw_end_s = first.raw_tool_residual_mm, first.time_s[first.raw_end]

    def settled(c, distance_mm):
        settled_s = c.settled_s(distance_mm)
        return f"{settled_s:.3f}" if settled_s is not None else f"> {c.time_s[-1]:.3f}"

    def row(label, raw_cell, cells):
        print(f"{label:<34}{raw_cell:>10}" + "".join(f"{cell:>22}" for cell in cells))

    comparisons = [run.flight.comparison for run in runs]
    row(f"tool point ({ur5.TOOL_FRAME})", "raw", [run.timing for run in runs])
    row("residual vibration [mm]", f"{raw_mm:.4f}",
        [f"{c.shaped_tool_residual_mm:.4f} ({ur5.reduction_text(raw_mm, c.shaped_tool_residual_mm)} less)"
         for c in comparisons])
    row("command at rest [s]", f"{raw_end_s:.3f}",
        [f"{c.time_s[c.shaped_end]:.3f} ({1e3 * (c.time_s[c.shaped_end] - raw_end_s):+.0f} ms)" for c in comparisons])
    row(f"within {ur5.TOLERANCE_MM} mm for good from [s]", settled(first, first.raw_tool_mm),
        [settled(c, c.shaped_tool_mm) for c in comparisons])


def print_stream(run):
    shaped, streamed = run.shaped, run.streamed
    common = min(len(streamed), len(shaped))
    print(f"windowed stream (create_windowed_buffer, {WINDOW_S:.3f} s windows): {len(run.windows)} windows, "
          f"{len(streamed)} samples against {len(shaped)} from process_trajectory; largest |stream - "
          f"process_trajectory| {np.abs(streamed[:common] - shaped[:common]).max():.3g} rad"
          + ("" if len(streamed) == len(shaped) else f" over the first {common} samples"))
    if run.stream_fallback is not None:
        print(f"the stream's residual switch fell back: {run.stream_fallback}")


def switch_band_s(run):
    rows = switch_rows(run.diagnostics, run.shaped)
    return None if rows is None else (rows[0] * SAMPLE_TIME_S, (rows[1] - 1) * SAMPLE_TIME_S)


def main():
    arm, output = ur5.command_line(__doc__, default_output())
    move, by_velocity_s, by_effort_s = ur5.rest_to_rest_move(arm, ur5.START_RAD, ur5.GOAL_RAD, SAMPLE_TIME_S)
    raw = rest_then(move)
    limits = switch_limits(arm)
    runs = [shape(arm, raw, limits, timing) for timing in TIMINGS]

    goal_modes_hz = [np.unique(m) / (2 * np.pi) for m in runs[0].flight.shaped_modes_rad_s[-1]]
    ur5.print_move_lines(arm, SAMPLE_TIME_S, len(move) - 1, by_velocity_s, by_effort_s)
    print(f"the arm stands still for {REST_BEFORE_S:.3f} s before the move")
    print("modes from examples/shaper_bundle_6axis, a SYNTHETIC shaper network bundle (no robot was measured "
          "to make it):\n  the figures show the pipeline at work, not a real UR5's vibration")
    print("ShaperCore.process_trajectory: modes inferred at every sample's pose (ADAPTIVE), each joint "
          "ZVD-shaped for its own modes,\n  the raw command until the \"aligned_tail\" residual switch leads it "
          "onto the advanced shaped branch")
    print("impulse timings: \"instantaneous\" places each sample's impulses for the modes of the raw command's pose "
          "at that sample;\n  \"accrued_phase\" where the phase accrued over the modes behind it reaches π and 2π, "
          "the modes those of the poses\n  the shaped command has reached")
    print("simulated joints: the bundle's modes at each pose of their command (a joint with two modes moves as "
          "their mean)\n")
    print_joint_table(arm.joint_names, ur5.GOAL_RAD - ur5.START_RAD, goal_modes_hz, runs)
    print()
    print_tool_table(runs)
    for run in runs:
        print(f"\nimpulse timing \"{run.timing}\":")
        print_switch(run.diagnostics, run.shaped, limits, arm.joint_names)
        print_stream(run)

    first, others = runs[0], runs[1:]
    ur5.plot(output, f"{arm.name} move shaped by _shaper_core (synthetic bundle): raw and shaped commands through "
             "flexible joints", first.flight.comparison, first.flight.raw_held, first.flight.shaped_held,
             arm.joint_names, switch_band_s(first), shaped_label=first.timing,
             others=[(run.timing, run.flight.comparison, run.flight.shaped_held, switch_band_s(run))
                     for run in others])
    print(f"\nplot written to {output}")


if __name__ == "__main__":
    main()
