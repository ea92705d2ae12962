"""The model feedforward's reference shaped for the arm model's modes along
the whole move, against the modes at the goal, on an arm 10 % softer or
stiffer than its model.

`process_model_feedforward(reference_shaping="lowest_mode_at_goal")` ZVD-
shapes the reference for the model's lowest mode at the goal pose. The
arm's modes move along a move (its springs stiffen with load, its inertia
changes with the pose), and the start of the move excites the modes of the
start pose. Here the reference is shaped, before it is inverted, by fixed
ZVDs covering the bands the model's modes span along the move (the model's
modes at `--poses` rows of the reference, evenly in time, start and goal
included; per rank the band [w_min, w_max], widened by a margin at both
ends, covered by ZVDs at most a step apart in frequency, as the model
check's `fallback="model_modes_along_move"` covers them), with a few covers:

- every rank's band (the model check's defaults, margin 1.1, step 1.25);
- only the lowest rank's band, or the lowest two;
- only the ranks that move the tool point most: per rank, the tool point's
  amplitude after a step of each joint's command scaled by that joint's
  travel, summed over the joints, at its largest along the move; the ranks
  whose share of the sum is at least `TOOL_SHARE`;
- the lowest rank's band, and every rank's, with a wider margin (1.2): 10 %
  of stiffness is about 5 % of frequency, which the margin holds on top of
  the 10 % by which the linearised modes of springs stiffening with load
  miss the arm's in motion.

The shaped reference is inverted by `process_model_feedforward` (its check
against raw on, as a caller would leave it). Beside them, the feedforward's
own `reference_shaping="modes_along_move"` at its defaults (every rank), for
the lowest two ranks, and with the margin 1.2 (its modes taken at the static
commands of the reference's rows, not at the rows themselves). The arm, its
calibration, the moves and the payloads are `examples/model_feedforward_ur5.py`'s; each
command is played on the arm as calibrated, 10 % softer and 10 % stiffer.
Per variant and payload: times less tool-point residual than raw (main
move | workspace median / worst), and the delay it adds (when its command
rests, after raw's), median and largest.

    .venv/bin/python examples/feedforward_along_move.py
        [--arm-model build/model_feedforward/off_its_URDF/bundle/arm_model.json]
        [--output build/model_feedforward] [--payload 1.5] [--moves 8] [--seed 0] [--poses 9] [--workers 6]
        [--record PATH.json]

Without --arm-model it calibrates first (about ten minutes), into --output.
"""

import concurrent.futures
import os
import time

import numpy as np

import model_feedforward_ur5 as feedforward_example
import results_record

import _shaper_core  # noqa: E402  (model_feedforward_ur5 put the built modules on the path)
import calibrate_elastic_ur5 as calibration_example  # noqa: E402
import following_span as span  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.model.arm_model_file import read_arm_model  # noqa: E402

T = feedforward_example.T
# A rank is among those that move the tool point most when its share of the
# move's tool-point amplitude is at least this.
TOOL_SHARE = 0.1
# (name, ranks, band margin, band step): ranks "every", "tool" or a count of
# the lowest ones.
COVERS = (
    ("every rank's band", "every", 1.1, 1.25),
    ("the lowest rank's band", 1, 1.1, 1.25),
    ("the lowest two ranks' bands", 2, 1.1, 1.25),
    ("the tool point's ranks' bands", "tool", 1.1, 1.25),
    ("the lowest rank's band, margin 1.2", 1, 1.2, 1.25),
    ("every rank's band, margin 1.2", "every", 1.2, 1.25),
)
# The same covers as the feedforward's own option,
# `reference_shaping="modes_along_move"`, with its settings.
BUILT = (
    ("modes_along_move", {}),
    ("modes_along_move, along_move_ranks=2", {"along_move_ranks": 2}),
    ("modes_along_move, along_move_band_margin=1.2", {"along_move_band_margin": 1.2}),
)
VARIANTS = (("feedforward", "lowest mode at the goal", "every mode at the goal") + tuple(c[0] for c in COVERS)
            + tuple(b[0] for b in BUILT))
ARMS = ("the arm as calibrated", "the arm 10 % softer", "the arm 10 % stiffer")


def tool_ranks(model, payload_kg, poses_rad, travel_rad):
    """The ranks whose share of the tool point's amplitude along the move is
    at least TOOL_SHARE, lowest first."""
    amplitudes = model.modes(poses_rad, payload_kg).tool_amplitudes_m_per_rad  # [poses, joints, modes]
    weight = np.max(np.einsum("pjm,j->pm", amplitudes, np.abs(travel_rad)), axis=0)
    return np.flatnonzero(weight >= TOOL_SHARE * weight.sum())


def shaped(reference, modes):
    """The reference convolved on every joint with the project's ZVD impulse
    of `modes` (convolved), held at its first row before it, ending at rest
    on its last row."""
    taps, delay = _shaper_core.control.runtime.ImpulseShaper(T).compute_zvd_shaper(np.asarray(modes, dtype=float))
    padded = np.vstack([np.repeat(reference[:1], delay, axis=0), reference, np.repeat(reference[-1:], delay, axis=0)])
    out = np.stack([np.convolve(padded[:, j], taps, mode="valid") for j in range(reference.shape[1])], axis=1)
    out[-1] = reference[-1]
    return out


def cover_modes(along, ranks, margin, step, model, payload_kg, poses_rad, reference):
    if ranks == "every":
        chosen = np.arange(along.shape[1])
    elif ranks == "tool":
        chosen = tool_ranks(model, payload_kg, poses_rad, reference[-1] - reference[0])
    else:
        chosen = np.arange(ranks)
    return span.band_modes(along[:, chosen], "cover", step, margin)


def commands(reference, payload_kg, arm_model, model, poses):
    """{variant: (command, modes it shaped the reference for, diagnostics)}."""
    out = {}
    for name, shaping in (("feedforward", "none"), ("lowest mode at the goal", "lowest_mode_at_goal"),
                          ("every mode at the goal", "every_mode_at_goal")):
        command, diagnostics = _shaper_core.process_model_feedforward(
            reference, T, arm_model_file=arm_model, payload_kg=payload_kg, reference_shaping=shaping)
        out[name] = (command, diagnostics["shaping_modes"], diagnostics)
    rows = np.unique(np.floor(np.linspace(0, len(reference) - 1, poses) + 0.5).astype(int))
    along = span.modes_along(arm_model, None, payload_kg, reference, poses)
    for name, ranks, margin, step in COVERS:
        modes = cover_modes(along, ranks, margin, step, model, payload_kg, reference[rows], reference)
        command, diagnostics = _shaper_core.process_model_feedforward(
            shaped(reference, modes), T, arm_model_file=arm_model, payload_kg=payload_kg)
        out[name] = (command, modes, diagnostics)
    for name, settings in BUILT:
        command, diagnostics = _shaper_core.process_model_feedforward(
            reference, T, arm_model_file=arm_model, payload_kg=payload_kg, reference_shaping="modes_along_move",
            along_move_poses=poses, **settings)
        out[name] = (command, diagnostics["shaping_modes"], diagnostics)
    return out


def arms_at(make_arm, payload_kg):
    arm = make_arm(payload_kg)
    return {ARMS[0]: arm,
            ARMS[1]: vc.ElasticArm(stiffness_nm_rad=0.9 * arm.stiffness_nm_rad, payload_kg=payload_kg,
                                   effects=arm.effects),
            ARMS[2]: vc.ElasticArm(stiffness_nm_rad=1.1 * arm.stiffness_nm_rad, payload_kg=payload_kg,
                                   effects=arm.effects)}


def measure(payload_kg, index, move, arm_model, calibrated_payload_kg, seed, poses):
    """{(arm, variant): (gain, delay s, ZVD count, fallback)} of one move at one payload."""
    model, _ = read_arm_model(arm_model)
    _, make_arm = calibration_example.arms(calibrated_payload_kg, seed)[1]
    variants = commands(move, payload_kg, arm_model, model, poses)
    raw_rest = feedforward_example.rest_row(move)
    out = {}
    for label, arm in arms_at(make_arm, payload_kg).items():
        raw_mm = calibration_example.residual_mm(arm, move)
        for name, (command, modes, diagnostics) in variants.items():
            out[label, name] = (raw_mm / calibration_example.residual_mm(arm, command),
                                (feedforward_example.rest_row(command) - raw_rest) * T, len(modes),
                                diagnostics["output"])
    return payload_kg, index, out


def summary(table, payloads, count):
    for label in ARMS:
        print(f"\n{label}: times less tool-point residual than raw, main move | workspace median / worst; "
              f"added delay median / largest; ZVDs (largest); fallbacks")
        for name in VARIANTS:
            cells = []
            for payload in payloads:
                rows = [table[payload, m][label, name] for m in range(count)]
                gains = np.array([r[0] for r in rows])
                cells.append(f"{gains[0]:7.1f} | {np.median(gains[1:]):6.1f} / {gains[1:].min():5.1f}")
            every = [table[payload, m][label, name] for payload in payloads for m in range(count)]
            delays = np.array([r[1] for r in every])
            fallbacks = sum(r[3] != "feedforward" for r in every)
            print(f"  {name:46s} " + "   ".join(cells)
                  + f"   {np.median(delays):5.2f} / {delays.max():5.2f} s  {max(r[2] for r in every):2d}"
                  + (f"  {fallbacks} fallbacks" if fallbacks else ""), flush=True)


def recorded(table, payloads, count):
    """`measure`'s figures as a record holds them: per arm, variant and
    payload, each move's times less residual than raw, delay (s), ZVD count
    and what was played."""
    return {"payloads_kg": list(payloads), "arms": {
        label: {name: {f"{payload:g}": [dict(zip(("gain", "delay_s", "zvds", "played"),
                                                 (float(r[0]), float(r[1]), int(r[2]), r[3])))
                                        for r in (table[payload, m][label, name] for m in range(count))]
                       for payload in payloads}
                for name in VARIANTS}
        for label in ARMS}}


# The rows of the page's table: the feedforward's own option at its
# defaults and with the margin 1.2, on each arm.
TABLE_ROWS = (("modes_along_move", "modes along the move"),
              ("modes_along_move, along_move_band_margin=1.2", "the same, margin 1.2"))


def tables(measured):
    """{table name: Markdown lines}, from the figures a run recorded: per
    arm, `reference_shaping="modes_along_move"` at its defaults and with
    the margin 1.2, times less residual than raw per payload (main move |
    workspace median / worst), and on the arm as calibrated the delay
    added (median over the moves and payloads, and the largest)."""
    payloads = [f"{p:g}" for p in measured["payloads_kg"]]
    rows = []
    for label in ARMS:
        for name, shown in TABLE_ROWS:
            by_payload = measured["arms"][label][name]
            delays = [r["delay_s"] for rows_ in by_payload.values() for r in rows_]
            first = label == ARMS[0]
            name_cell = f"{label}: {shown}" if not first else (
                f"feedforward, {shown}" if name == TABLE_ROWS[0][0] else shown)
            rows.append([name_cell,
                         *(feedforward_example.gains_cell(by_payload[p]) for p in payloads),
                         f"{np.median(delays):.1f} s ({max(delays):.1f} s at most)" if first else ""])
    header = ["", *(f"{p} kg" for p in payloads), "delay"]
    return {"along": results_record.markdown_table(header, rows)}


def main():
    parser = feedforward_example.arm_and_move_arguments(__doc__.split("\n\n")[0])
    parser.add_argument("--poses", type=int, default=9, help="poses of the reference the bands span (default 9)")
    parser.add_argument("--workers", type=int, default=min(6, os.cpu_count() or 1))
    results_record.add_record_option(parser)
    args = parser.parse_args()
    if args.workers < 1:
        parser.error(f"--workers {args.workers}: at least one")
    results_record.check_record_path(parser, args.record)
    started = time.monotonic()
    arm_model = os.path.abspath(args.arm_model or feedforward_example.calibrated_model(args.output, args.payload,
                                                                                       args.seed))
    print(f"arm model: {arm_model} ({time.monotonic() - started:.0f} s)", flush=True)
    moves = feedforward_example.feedforward_moves(args.seed, args.moves)
    payloads = (0.0, args.payload, 2.0 * args.payload)
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.workers) as pool:
        futures = [pool.submit(measure, payload, m, move, arm_model, args.payload, args.seed, args.poses)
                   for payload in payloads for m, move in enumerate(moves)]
        table = {}
        for future in concurrent.futures.as_completed(futures):
            payload, m, out = future.result()
            table[payload, m] = out
    print(f"\npayloads {', '.join(f'{p:g}' for p in payloads)} kg, in that order in each row")
    summary(table, payloads, len(moves))
    measured = recorded(table, payloads, len(moves))
    print("\n" + "\n".join(tables(measured)["along"]))
    results_record.record_run(args.record, __file__, measured)
    print(f"\n{len(moves)} moves ({len(moves) - 1} across the workspace), {time.monotonic() - started:.0f} s in all")


if __name__ == "__main__":
    main()
