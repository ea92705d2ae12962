"""Raw, shaped and the feedforward, at the tool point, as figures: on the
simulated UR5 the calibration guide records (springs that stiffen with
load, links 10-15 % off, an undeclared 50 g sensor:
docs/guides/calibrate-an-arm.md), the main job's move and the first two
moves `model_feedforward_ur5.py` draws across the workspace, each played
raw, shaped with the calibration's bundle (`ADAPTIVE` modes, accrued
phase) and as the feedforward of the calibration's arm model, at payloads
0, the calibrated one and twice it.

It writes
- `tool_residuals_moves.png`: the tool point's distance from where the
  arm comes to rest against the time since the raw command rests, one panel
  per move, at the calibrated payload (each variant's largest distance from
  then on drawn over it: its value where the variant's command rests is the
  residual);
- `tool_residuals_payloads.png`: the residual of every move per variant and
  payload;
and prints the figures' numbers as a Markdown table (docs/results.md holds
it, rendered from the record --record writes).

    .venv/bin/python examples/plot_tool_residuals.py --arm-model ur5_bundle/arm_model.json --bundle ur5_bundle
        [--payload 1.5] [--out build/tool_residuals] [--record PATH.json]
"""

import argparse
import math
import os

import numpy as np

import calibrate_elastic_ur5 as calibration_example
import model_feedforward_ur5 as feedforward_example
import results_record
import ur5_flexible_move as ur5

ur5.use_built_modules()
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.simulation.arm_effects import ArmEffects  # noqa: E402

T = feedforward_example.T
VARIANTS = ("raw", "today's shaping", "feedforward")
LABELS = {"raw": "raw", "today's shaping": "shaped (bundle)", "feedforward": "feedforward"}
COLOURS = {"raw": "tab:red", "today's shaping": "tab:blue", "feedforward": "tab:green"}
WORKSPACE_MOVES = 2
# residual_mm's hold: the residual counts the ringing over as long.
HOLD_S = 8.0
# How much of the hold the panels show, and the distance below which the
# log axis stops: the integrator's own floor lies far below what matters.
SHOWN_S = 3.0
FLOOR_MM = 1e-5
FIGURE_NAMES = ("tool_residuals_moves.png", "tool_residuals_payloads.png")


def guide_arm(payload_kg):
    """The arm `vantrel-calibrate simulate` plays in the calibration guide:
    the URDF's stiffness, the guide's effects, seed 0."""
    return vc.ElasticArm(payload_kg=payload_kg, effects=ArmEffects(**calibration_example.EFFECTS, seed=0))


def measure(arm_model, bundle, payload_kg):
    """{(payload, move index, variant): (distances from rest mm per sample,
    the row where the command rests, what the command is: the variant's
    name, or the feedforward's fallback)}, and the moves."""
    moves = feedforward_example.feedforward_moves(0, WORKSPACE_MOVES)
    runs = {}
    for payload in (0.0, payload_kg, 2.0 * payload_kg):
        arm = guide_arm(payload)
        for m, move in enumerate(moves):
            for name, (command, diagnostics) in feedforward_example.commands(move, payload, arm_model, bundle,
                                                                             VARIANTS).items():
                runs[payload, m, name] = (arm.distances_from_rest_mm(command, T, HOLD_S),
                                          feedforward_example.rest_row(command), diagnostics.get("output", name))
    return runs, moves


def significant(value, digits=3):
    """`value` rounded to `digits` significant figures: what a calibration
    repeated from the same recordings gives again."""
    return 0.0 if value == 0 else round(value, digits - 1 - math.floor(math.log10(abs(value))))


def rows(runs, payloads, move_count):
    """One row per payload and move: each variant's residual (mm), times
    less than raw's, delay after raw's rest (ms) and what was played."""
    table = []
    for payload in payloads:
        for m in range(move_count):
            distances, raw_rest, _ = runs[payload, m, "raw"]
            raw_mm = distances[raw_rest:].max()
            cells = []
            for name in VARIANTS:
                distances, rest, played = runs[payload, m, name]
                residual = distances[rest:].max()
                cells.append((residual, raw_mm / residual, round(1e3 * (rest - raw_rest) * T), played))
            table.append((payload, m, cells))
    return table


def move_name(m):
    return "main job's move" if m == 0 else f"workspace move {m}"


def recorded(table):
    """`rows`' figures as a record holds them (`results_record`)."""
    return {"rows": [{"payload_kg": payload, "move": m,
                      "variants": [{"variant": name, "residual_mm": float(residual), "times_less": float(gain),
                                    "delay_ms": int(delay), "played": played}
                                   for name, (residual, gain, delay, played) in zip(VARIANTS, cells)]}
                     for payload, m, cells in table]}


def tables(measured):
    """{table name: Markdown lines}, from `recorded`'s figures alone."""
    header = ["payload [kg]", "move", "raw [mm]"]
    for name in VARIANTS[1:]:
        header += [f"{LABELS[name]} [mm]", "times less than raw", "delay [ms]"]
    rows_ = []
    for row in measured["rows"]:
        raw, *others = row["variants"]
        cells = [f"{row['payload_kg']:g}", move_name(row["move"]), f"{significant(raw['residual_mm']):g}"]
        for variant in others:
            # A feedforward that fell back played something else: said so.
            fallback = "" if variant["played"] == variant["variant"] else f" ({variant['played']})"
            cells += [f"{significant(variant['residual_mm']):g}{fallback}", f"{significant(variant['times_less']):g}",
                      f"{variant['delay_ms']:+d}"]
        rows_.append(cells)
    return {"residuals": results_record.markdown_table(header, rows_, align="ll" + "r" * (len(header) - 2))}


def plot_moves(path, runs, payload_kg, move_count):
    import matplotlib.pyplot as plt

    drawn, panels = plt.subplots(1, move_count, figsize=(4.0 * move_count, 3.6), sharey=True, squeeze=False)
    for m, axes in enumerate(panels[0]):
        raw_rest = runs[payload_kg, m, "raw"][1]
        lowest = np.inf
        for name in VARIANTS:
            distances, rest, _ = runs[payload_kg, m, name]
            time_s = (np.arange(len(distances)) - raw_rest) * T
            shown = (time_s >= -0.2) & (time_s <= SHOWN_S)
            # The largest distance from each time on: where the command
            # rests, it is the residual the table gives.
            from_then_on = np.maximum.accumulate(distances[::-1])[::-1]
            lowest = min(lowest, from_then_on[shown].min())
            axes.semilogy(time_s[shown], np.maximum(distances[shown], FLOOR_MM), color=COLOURS[name], linewidth=0.5,
                          alpha=0.35)
            axes.semilogy(time_s[shown], np.maximum(from_then_on[shown], FLOOR_MM), color=COLOURS[name],
                          linewidth=1.6, label=f"{LABELS[name]}: {significant(distances[rest:].max()):g} mm")
            axes.axvline((rest - raw_rest) * T, color=COLOURS[name], linestyle=":", linewidth=1.0)
        axes.set_ylim(max(FLOOR_MM, lowest / 3.0), None)
        axes.set_title(move_name(m), fontsize=10)
        axes.set_xlabel("time since the raw command rests [s]")
        axes.grid(alpha=0.3, which="major")
        axes.legend(fontsize=7, loc="upper right")
    panels[0][0].set_ylabel("tool point's distance from rest [mm]")
    drawn.suptitle(f"{payload_kg:g} kg: distance (faint), its largest from then on (bold), "
                   "command at rest (dotted)", fontsize=10)
    drawn.tight_layout()
    drawn.savefig(path, dpi=100, pil_kwargs={"optimize": True})
    plt.close(drawn)


def plot_payloads(path, table, payloads):
    import matplotlib.pyplot as plt

    drawn, axes = plt.subplots(figsize=(7.0, 3.8))
    width = 0.8 / len(VARIANTS)
    for v, name in enumerate(VARIANTS):
        for p, payload in enumerate(payloads):
            residuals = [cells[v][0] for load, _, cells in table if load == payload]
            x = p + (v - (len(VARIANTS) - 1) / 2) * width
            # The main job's move filled, the workspace's open.
            axes.semilogy([x], residuals[:1], "o", color=COLOURS[name], markersize=7,
                          label=LABELS[name] if p == 0 else None)
            axes.semilogy([x] * (len(residuals) - 1), residuals[1:], "o", markerfacecolor="none",
                          color=COLOURS[name], markersize=7)
    axes.set_xticks(range(len(payloads)), [f"{payload:g} kg" for payload in payloads])
    axes.set_ylabel("tool point's residual [mm]")
    axes.set_title("residual per variant and payload (filled: the main job's move; open: workspace moves)",
                   fontsize=9)
    axes.grid(alpha=0.3, axis="y", which="major")
    axes.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    drawn.tight_layout()
    drawn.savefig(path, dpi=100, pil_kwargs={"optimize": True})
    plt.close(drawn)


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arm-model", required=True, help="the calibration's arm-model file")
    parser.add_argument("--bundle", required=True, help="the calibration's bundle (a folder)")
    parser.add_argument("--payload", type=float, default=1.5, help="the calibrated payload, kg")
    parser.add_argument("--out", default=os.path.join(ur5.OUTPUT_DIR, "tool_residuals"),
                        help="the folder the figures go to")
    results_record.add_record_option(parser)
    args = parser.parse_args()
    # Refused before anything is played or written, naming the argument.
    if not os.path.isfile(args.arm_model):
        parser.error(f"--arm-model {args.arm_model}: no such file")
    if not os.path.isfile(os.path.join(args.bundle, "model_bundle.json")):
        parser.error(f"--bundle {args.bundle}: not a bundle (no model_bundle.json in it)")
    if not (math.isfinite(args.payload) and args.payload > 0.0):
        parser.error(f"--payload {args.payload}: must be a finite mass above 0 kg")
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        parser.error(f"--out {args.out}: exists and is not a folder")
    results_record.check_record_path(parser, args.record)
    return args


def main():
    args = arguments()
    import matplotlib

    matplotlib.use("Agg")
    runs, moves = measure(args.arm_model, args.bundle, args.payload)
    payloads = (0.0, args.payload, 2.0 * args.payload)
    table = rows(runs, payloads, len(moves))
    os.makedirs(args.out, exist_ok=True)
    moves_path, payloads_path = (os.path.join(args.out, name) for name in FIGURE_NAMES)
    plot_moves(moves_path, runs, args.payload, len(moves))
    plot_payloads(payloads_path, table, payloads)
    measured = recorded(table)
    print("\n".join(tables(measured)["residuals"]))
    results_record.record_run(args.record, __file__, measured)


if __name__ == "__main__":
    main()
