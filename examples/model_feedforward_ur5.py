"""Commands from the arm's model, on a simulated UR5 that differs from its
URDF (springs that stiffen with load, links' masses and inertias 10-15 % off,
an undeclared 50 g sensor): the arm calibrated as
`calibrate_elastic_ur5.py` does it (the default plan played at 1.5 kg by a
MEMS-class accelerometer, `calibrate_model`), then the main job's move and
moves drawn across the workspace, at payloads 0, the calibrated one and
twice it, each played on that arm:

- raw: the reference itself as the motor command;
- today's shaping: plain shaping with the calibration's bundle, ADAPTIVE
  modes, accrued-phase timing;
- the feedforward (`_shaper_core.process_model_feedforward` on the
  calibration's `arm_model.json`);
- the feedforward with the reference ZVD-shaped for the model's lowest mode
  at the goal.

It prints, per variant, the tool point's residual against raw's (median and
worst over the moves), the delay it adds (when its command rests, after
raw's), and its command's peak velocity, acceleration and jerk against raw's;
then the same on the arm 10 % softer and 10 % stiffer than calibrated.
Nothing here is tuned to the simulated arm: the feedforward knows only the
arm-model file.

    .venv/bin/python examples/model_feedforward_ur5.py [--arm-model build/calibration/off_its_URDF/bundle/arm_model.json]
        [--output build/model_feedforward] [--payload 1.5] [--moves 8] [--seed 0] [--record PATH.json]

Without --arm-model it calibrates first (about ten minutes), into --output.
"""

import argparse
import os
import time

import numpy as np

import calibrate_elastic_ur5 as calibration_example
import results_record
import ur5_flexible_move as ur5

ur5.use_built_modules()
import _shaper_core  # noqa: E402
import shaper_core_ur5_move as main_job  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.bundle import model_calibration  # noqa: E402

T = main_job.SAMPLE_TIME_S
ADAPTIVE = _shaper_core.control.shaper.ModalInferenceStrategy.ADAPTIVE
VARIANTS = ("raw", "today's shaping", "feedforward", "feedforward, shaped reference")


def calibrated_model(output, payload_kg, seed):
    """The arm-model file of the arm off its URDF, calibrated from its
    recordings of the default plan."""
    name, make_arm = calibration_example.arms(payload_kg, seed)[1]
    plan = vc.workspace_plan(ur5.default_urdf(), sensor=vc.Accelerometer(**calibration_example.SENSOR))
    folder = os.path.join(output, name.replace(" ", "_").replace("'", ""))
    recordings = calibration_example.record(make_arm(payload_kg), plan.experiments,
                                            os.path.join(folder, "recordings"), seed + 1)
    result = model_calibration.calibrate_model(recordings, ur5.default_urdf(), os.path.join(folder, "bundle"),
                                               payload_range_kg=(0.0, 2.0 * payload_kg), seed=seed,
                                               overwrite=True, show_progress=False)
    return result.arm_model_path


def commands(reference, payload_kg, arm_model, bundle, variants=VARIANTS):
    """The motor command for `reference` of each of `variants` (names of
    VARIANTS), with its diagnostics."""
    out = {"raw": (reference, {})}
    if "today's shaping" in variants:
        session = _shaper_core.ShaperCore(calibration_example.configuration(bundle, payload_kg))
        out["today's shaping"] = (session.process_trajectory(reference, residual_shaping_strategy=None,
                                                             modal_inference_strategy=ADAPTIVE).positions, {})
    for name, shaping in (("feedforward", "none"), ("feedforward, shaped reference", "lowest_mode_at_goal")):
        if name in variants:
            out[name] = _shaper_core.process_model_feedforward(reference, T, arm_model_file=arm_model,
                                                               payload_kg=payload_kg, reference_shaping=shaping)
    return {name: out[name] for name in variants}


def rest_row(command):
    return int(main_job.rest_index(command, command[-1]).max())


def peaks(command):
    return np.array([np.abs(d).max() for d in main_job.finite_differences(command, T)])


def play(arms, moves, payloads, arm_model, bundle):
    """{(arm label, payload, move index, variant): (raw / residual, delay s, peaks / raw's, fallback)}."""
    table = {}
    for payload in payloads:
        for m, move in enumerate(moves):
            variants = commands(move, payload, arm_model, bundle)
            raw_rest, raw_peaks = rest_row(move), peaks(move)
            for label, make_arm in arms.items():
                arm = make_arm(payload)
                raw_mm = calibration_example.residual_mm(arm, move)
                for name, (command, diagnostics) in variants.items():
                    table[label, payload, m, name] = (
                        raw_mm / calibration_example.residual_mm(arm, command), (rest_row(command) - raw_rest) * T,
                        peaks(command) / raw_peaks, diagnostics.get("output", "-"))
    return table


def summary(table, label, payloads, moves):
    print(f"\n{label}: times less tool-point residual than raw, main move | across the workspace median / worst; "
          f"added delay; peak velocity / acceleration / jerk against raw's (worst)")
    for payload in payloads:
        print(f"  {payload:g} kg")
        for name in VARIANTS[1:]:
            rows = [table[label, payload, m, name] for m in range(len(moves))]
            gains = np.array([r[0] for r in rows])
            delays = np.array([r[1] for r in rows])
            ratios = np.max([r[2] for r in rows], axis=0)
            fallbacks = sum(r[3] not in ("-", "feedforward") for r in rows)
            print(f"    {name:30s} {gains[0]:9.1f}x | {np.median(gains[1:]):9.1f}x / {gains[1:].min():8.1f}x; "
                  f"delay {1e3 * delays.min():4.0f}-{1e3 * delays.max():4.0f} ms; peaks {ratios[0]:.2f} / "
                  f"{ratios[1]:.2f} / {ratios[2]:.2f}" + (f"; {fallbacks} fallbacks" if fallbacks else ""))


def feedforward_moves(seed, count):
    """The main job's move, then `count` moves across the workspace drawn
    with `seed` + 100, as every program over this calibration plays them;
    each starts at rest."""
    dynamics = _shaper_core.Dynamics(ur5.default_urdf())
    main_move = ur5.rest_to_rest_move(ur5.Arm(ur5.default_urdf()), ur5.START_RAD, ur5.GOAL_RAD, T)[0]
    across = calibration_example.workspace_moves(dynamics, count, np.random.default_rng(seed + 100))
    return [main_job.rest_then(move) for move in [main_move] + across]


def arm_and_move_arguments(description):
    """The command line every program over this calibration shares: the
    arm-model file (or where to calibrate one), the calibrated payload, how
    many moves and the seed."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--arm-model", help="an arm-model file calibrated on the arm off its URDF (default: calibrate)")
    parser.add_argument("--output", default=os.path.join(ur5.BUILD_DIR, "model_feedforward"))
    parser.add_argument("--payload", type=float, default=1.5, help="the calibrated payload, kg")
    parser.add_argument("--moves", type=int, default=8)
    parser.add_argument("--seed", type=int, default=0)
    return parser


def recorded(table, arms, payloads, moves):
    """`play`'s figures as a record holds them: per arm, variant and
    payload, each move's times less residual than raw, delay (s), peaks
    against raw's and what was played."""
    return {"payloads_kg": list(payloads), "arms": {
        label: {name: {f"{payload:g}": [{"gain": float(g), "delay_s": float(d), "peaks": list(map(float, p)),
                                         "played": played}
                                        for g, d, p, played in (table[label, payload, m, name]
                                                                for m in range(len(moves)))]
                       for payload in payloads}
                for name in VARIANTS[1:]}
        for label in arms}}


def gains_cell(rows):
    """Main move | workspace median / worst, as the page writes them."""
    gains = np.array([row["gain"] for row in rows])
    figure = results_record.figure
    return f"{figure(gains[0])} \\| {figure(np.median(gains[1:]))} / {figure(gains[1:].min())}"


def delay_cell(by_payload):
    delays = [row["delay_s"] for rows in by_payload.values() for row in rows]
    low, high = min(delays), max(delays)
    if high < 0.1:
        return f"{1e3 * low:.0f}\u2013{1e3 * high:.0f} ms"
    return f"{low:.2f}\u2013{high:.2f} s"


def tables(measured):
    """{table name: Markdown lines}, from the figures a run recorded: per
    variant, and on the arms 10 % off its feedforward and shaped reference,
    the times less residual than raw per payload, and the delay each adds."""
    payloads = [f"{p:g}" for p in measured["payloads_kg"]]
    rows = []
    for label, by_variant in measured["arms"].items():
        for name, by_payload in by_variant.items():
            if label != "the arm as calibrated" and name == "today's shaping":
                continue
            prefix = "" if label == "the arm as calibrated" else label + ": "
            shown = name.replace("feedforward, shaped reference", "shaped reference") if prefix else name
            rows.append([prefix + shown, *(gains_cell(by_payload[p]) for p in payloads),
                         delay_cell(by_payload) if not prefix else ""])
    header = ["", *(f"{p} kg" for p in payloads), "delay"]
    return {"variants": results_record.markdown_table(header, rows)}


def main():
    parser = arm_and_move_arguments(__doc__.split("\n\n")[0])
    results_record.add_record_option(parser)
    args = parser.parse_args()
    results_record.check_record_path(parser, args.record)
    started = time.monotonic()
    arm_model = args.arm_model or calibrated_model(args.output, args.payload, args.seed)
    bundle = os.path.dirname(os.path.abspath(arm_model))
    print(f"arm model: {arm_model} ({time.monotonic() - started:.0f} s)")
    moves = feedforward_moves(args.seed, args.moves)
    payloads = (0.0, args.payload, 2.0 * args.payload)
    _, make_arm = calibration_example.arms(args.payload, args.seed)[1]
    arm = make_arm(args.payload)

    def scaled(scale):
        return lambda payload: vc.ElasticArm(stiffness_nm_rad=scale * arm.stiffness_nm_rad, payload_kg=payload,
                                             effects=arm.effects)

    arms = {"the arm as calibrated": make_arm, "the arm 10 % softer": scaled(0.9), "the arm 10 % stiffer": scaled(1.1)}
    table = play(arms, moves, payloads, arm_model, bundle)
    for label in arms:
        summary(table, label, payloads, moves)
    measured = recorded(table, arms, payloads, moves)
    print("\n" + "\n".join(tables(measured)["variants"]))
    results_record.record_run(args.record, __file__, measured)
    print(f"\n{len(moves)} moves ({len(moves) - 1} across the workspace), {time.monotonic() - started:.0f} s in all")


if __name__ == "__main__":
    main()
