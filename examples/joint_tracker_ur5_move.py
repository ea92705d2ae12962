"""The joint tracker on the main job's move: commands that make six example
joint controllers of a UR5 follow the move, and how closely they do.

The move is the main job's quintic rest-to-rest profile of the UR5 from
example-robot-data, timed by the URDF's velocity and effort limits, sampled at
500 Hz. The joint controllers are examples/joint_controller_bundle_6axis: an
EXAMPLE bundle of second-order closed loops chosen by hand (natural frequency
3.5 to 10 Hz, damping ratio 0.7 to 0.75, unit DC gain), not a measured UR5.

`_tracker_core.JointTracker` loads the bundle and optimises the whole move
with default options. SciPy then plays both the raw move and the tracked
commands through each joint's controller (`scipy.signal.cont2discrete` with a
zero-order hold at the tracker's period, then `dlsim`), independently of the
tracker's own model, and the program prints per joint the RMS and peak
tracking error of the controller's output against the reference, raw against
tracked. The output one sample after command k is compared with reference
sample k, as the model file states. It plots reference, raw output and
tracked output per joint.

    .venv/bin/python examples/joint_tracker_ur5_move.py --output build/examples/joint_tracker_ur5_move.png

or, from any folder with the wheel installed (`pip install .[examples]`),
`python -m vantrel_examples.joint_tracker_ur5_move`.
"""

import argparse
import json
import os
import time

import numpy as np
from scipy import signal

import results_record
import ur5_flexible_move as ur5

ur5.use_built_modules()
import _tracker_core as tc  # noqa: E402  (built into build/python)
import vantrel_examples  # noqa: E402  (the example bundles, installed or in the checkout)

BUNDLE = vantrel_examples.bundle_directory(vantrel_examples.JOINT_CONTROLLER_BUNDLE)
SAMPLE_TIME_S = 0.002
# At rest before the move, and after it while the controllers settle.
REST_BEFORE_S = 0.1
REST_AFTER_S = 0.5


def default_output():
    return os.path.join(ur5.OUTPUT_DIR, "examples", "joint_tracker_ur5_move.png")


def reference_move(arm):
    """The main job's move at the tracker's period, with rests around it."""
    move, _, _ = ur5.rest_to_rest_move(arm, ur5.START_RAD, ur5.GOAL_RAD, SAMPLE_TIME_S)
    before = int(round(REST_BEFORE_S / SAMPLE_TIME_S))
    after = int(round(REST_AFTER_S / SAMPLE_TIME_S))
    return np.vstack([np.repeat(move[:1], before, axis=0), move, np.repeat(move[-1:], after, axis=0)])


def controllers():
    """(joint name, numerator, denominator, natural frequency Hz, damping ratio) per axis."""
    with open(os.path.join(BUNDLE, "joint_controller_models.json")) as f:
        artifact = json.load(f)
    return [(a.get("joint_name", f"axis_{a['axis']}"), a["numerator"], a["denominator"], a["natural_frequency_hz"],
             a["damping_ratio"]) for a in artifact["axes"]]


def controller_output(numerator, denominator, commands):
    """What a joint's controller does with `commands`, from rest at the first
    one: SciPy's zero-order hold of the transfer function at the period, its
    output one step after each command."""
    discrete = signal.cont2discrete(signal.tf2ss(numerator, denominator), SAMPLE_TIME_S, method="zoh")
    origin = commands[0]
    _, y, _ = signal.dlsim(discrete[:4] + (SAMPLE_TIME_S,), np.append(commands - origin, 0.0))
    return y[1:, 0] + origin


def errors(output, reference):
    """RMS and peak of output[k + 1] − reference[k], rad."""
    e = output - reference
    return float(np.sqrt(np.mean(e * e))), float(np.max(np.abs(e)))


def plot(path, time_s, reference, raw_out, tracked_out, names):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(3, 2, figsize=(12, 10), sharex=True)
    for j, ax in enumerate(axes.flat):
        ax.plot(time_s, reference[:, j], "k-", lw=1.5, label="reference")
        ax.plot(time_s, raw_out[:, j], "C3--", lw=1.2, label="output, raw command")
        ax.plot(time_s, tracked_out[:, j], "C0-", lw=1.0, label="output, tracked command")
        ax.set_title(names[j])
        ax.set_ylabel("rad")
        ax.grid(alpha=0.3)
    for ax in axes[-1]:
        ax.set_xlabel("time (s)")
    axes[0, 0].legend(loc="best", fontsize=8)
    fig.suptitle("UR5 move through example joint controllers (not a measured UR5): raw vs tracked")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def tracked_commands(reference, lam_u):
    """The tracker's commands for `reference` with the example bundle, its
    default options but `lam_u` (None: the default), and the seconds the
    optimisation took."""
    joints = reference.shape[1]
    tracker = tc.JointTracker(config=tc.JointTrackerConfig(
        num_joints=joints, modeled_axis_indices=list(range(joints)), sample_time_s=SAMPLE_TIME_S))
    tracker.load_models(model_directory=BUNDLE)
    options = () if lam_u is None else (tc.JointTrackerOptimizerOptions(lam_u=lam_u),)
    start = time.perf_counter()
    tracked = tracker.optimize_trajectory(tc.JointTrajectory(reference, sample_time_s=SAMPLE_TIME_S),
                                          *options).positions_rad
    return tracked, time.perf_counter() - start


def tables(measured):
    """{table name: Markdown lines} of docs/results.md, from the errors a
    run with --lam-u recorded: per weight, the rule 1/(1 + 1/lam_u) and the
    tracked error over the raw one, lowest and highest over the joints."""
    rows, figure = [], results_record.figure
    for entry in measured["weights"]:
        lam_u = entry["lam_u"]
        label = f"{lam_u:g}" + (" (default)" if lam_u == measured["default_lam_u"] else "")
        ratios = [np.array(entry[f"tracked_{kind}"]) / np.array(entry[f"raw_{kind}"]) for kind in ("rms", "peak")]
        rows.append((label, figure(1.0 / (1.0 + 1.0 / lam_u), 3),
                     *(f"{figure(r.min(), 4)} \u2013 {figure(r.max(), 4)}" for r in ratios)))
    header = ("`lam_u`", "1/(1 + 1/`lam_u`)", "tracked / raw error, RMS", "tracked / raw error, peak")
    return {"weights": results_record.markdown_table(header, rows, align="rrrr")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", default=default_output(), help="where to write the plot (PNG)")
    parser.add_argument("--urdf", default=ur5.default_urdf(), help="the robot's URDF")
    parser.add_argument("--lam-u", type=float, action="append",
                        help="track with this weight of the commands' effort (JointTrackerOptimizerOptions.lam_u; "
                             "repeat the flag for several, each tabled; default the options' own, plotted alone)")
    results_record.add_record_option(parser)
    args = parser.parse_args()
    for lam_u in args.lam_u or ():
        if not np.isfinite(lam_u) or lam_u <= 0.0:
            parser.error(f"--lam-u {lam_u}: a weight above zero")
    results_record.check_record_path(parser, args.record)
    if args.record and not args.lam_u:
        parser.error("--record: give the weights to table (--lam-u)")

    arm = ur5.Arm(args.urdf)
    reference = reference_move(arm)
    models = controllers()
    raw_out = np.column_stack([controller_output(n, d, reference[:, j]) for j, (_, n, d, _, _) in enumerate(models)])
    plays_s = (len(reference) - 1) * SAMPLE_TIME_S
    move_s = plays_s - REST_BEFORE_S - REST_AFTER_S
    print(f"{arm.name} ({arm.source}) move of {move_s:.3f} s with {REST_BEFORE_S:.1f} s of rest before and "
          f"{REST_AFTER_S:.1f} s after, at {1.0 / SAMPLE_TIME_S:.0f} Hz, through "
          f"examples/joint_controller_bundle_6axis, an EXAMPLE bundle of second-order joint controllers "
          f"(not a measured UR5)")
    measured = {"default_lam_u": tc.JointTrackerOptimizerOptions().lam_u, "joints": [m[0] for m in models],
                "weights": []}
    plotted = None
    for lam_u in args.lam_u or [None]:
        tracked, compute_s = tracked_commands(reference, lam_u)
        tracked_out = np.column_stack([controller_output(n, d, tracked[:, j])
                                       for j, (_, n, d, _, _) in enumerate(models)])
        plotted = tracked_out if plotted is None else plotted
        if lam_u is not None:
            print(f"lam_u = {lam_u:g}")
        print(f"optimize_trajectory: {compute_s * 1e3:.1f} ms for {plays_s:.3f} s of reference "
              f"({plays_s / compute_s:.1f}x real time)")
        print("error of the controller output one sample after each command against that command's reference "
              "sample (SciPy ZOH + dlsim), rad")
        print(f"{'joint':22s} {'f_n Hz':>7s} {'zeta':>5s} {'raw RMS':>10s} {'raw peak':>10s} "
              f"{'tracked RMS':>12s} {'tracked peak':>12s} {'RMS gain':>9s}")
        entry = {"lam_u": lam_u, "raw_rms": [], "raw_peak": [], "tracked_rms": [], "tracked_peak": []}
        for j, (name, _, _, frequency_hz, damping) in enumerate(models):
            raw_rms, raw_peak = errors(raw_out[:, j], reference[:, j])
            tracked_rms, tracked_peak = errors(tracked_out[:, j], reference[:, j])
            print(f"{name:22s} {frequency_hz:7.2f} {damping:5.2f} {raw_rms:10.3e} {raw_peak:10.3e} "
                  f"{tracked_rms:12.3e} {tracked_peak:12.3e} {raw_rms / tracked_rms:8.1f}x")
            for key, value in (("raw_rms", raw_rms), ("raw_peak", raw_peak), ("tracked_rms", tracked_rms),
                               ("tracked_peak", tracked_peak)):
                entry[key].append(value)
        measured["weights"].append(entry)
    if args.lam_u:
        print("\n" + "\n".join(tables(measured)["weights"]))
    time_s = np.arange(len(reference)) * SAMPLE_TIME_S
    plot(args.output, time_s, reference, raw_out, plotted, [m[0] for m in models])
    print(f"plot: {args.output}")
    results_record.record_run(args.record, __file__, measured)


if __name__ == "__main__":
    main()
