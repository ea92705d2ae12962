"""Fixed shaping for the modes along the whole move, against the fixed modes
at the goal: what the model check's fallback could be on an arm whose modes
move with the pose.

A shaper with positive taps at fixed delays is a convex combination of
delayed copies of the command: it cannot raise a linear plant's vibration,
nor the command's peak acceleration or jerk. Shaped for the modes at the goal
alone, it misses the modes the move excites on its way there (this arm's
springs stiffen with load, so the modes move with the pose and the payload).
Here each axis is shaped, fixed for the whole move, for the modes along it:
the arm model's modes at `--poses` poses of the command (start and goal
included, evenly in time), and per rank the band [w_min, w_max] they span,
covered by

- "centre": one ZVD at the band's geometric centre;
- "ends": a ZVD at each end of the band, convolved (one at the centre where
  the band is narrower than `NARROW_BAND`: two ZVDs a hair apart only add
  delay);
- "cover": the band widened by `BAND_MARGIN` at both ends (the model's
  linearised modes miss those of springs stiffening with their load in
  motion) and covered by ZVDs at most `BAND_STEP` apart in frequency,
  geometrically spaced (what `fallback="model_modes_along_move"` shapes at
  its defaults; `--band-step`, `--band-margin`);

beside "goal" (every model mode at the goal, what `fallback=
"model_modes_at_goal"` shapes) and "bundle goal" (the bundle's modes at the
goal, `fallback="goal_fixed_modes"`). Every axis is shaped for every rank,
as the goal's fallback does.

The arm, moves, payloads and bundles (with their arm models) are those of
`examples/following_check.py`. The fixed shapers do not depend on the
impulse timing or the configuration, so each is measured once per move,
payload and bundle. Per variant: times less tool-point residual than raw on
the arm (median, worst, per payload), moves left no worse than raw, the
worst peak acceleration and jerk against raw's, and the delay the shaper
adds (the sum of its ZVDs' lengths, 2 pi / w_d each).

    .venv/bin/python examples/following_span.py [--output build/following_check] [--moves 8] [--seed 0]
        [--payload KG ...] [--bundle exact|calibrated ...] [--poses 9] [--band-step 1.25] [--band-margin 1.1]
        [--verbose] [--processes N] [--record PATH.json]

and, last, the results page's table of the run.
"""

import argparse
import collections
import concurrent.futures
import os

import numpy as np

import following_check as check
import results_record

import _shaper_core  # noqa: E402  (following_harm put the built modules on the path)
import calibrate_elastic_ur5 as calibration_example  # noqa: E402
from vantrel_calibration.bundle import model_calibration  # noqa: E402

harm = check.harm
FIXED = _shaper_core.ModalInferenceStrategy.FIXED
# A band whose ends lie closer than this ratio is covered by one ZVD at its
# centre: a ZVD leaves (pi eps)^2 / 4 of a mode eps off, 0.6 % at 5 %.
NARROW_BAND = 1.05
# The cover's defaults: measured on this arm, a margin of 10 % and ZVDs at
# most 25 % apart give 2-4 times the gain of the bare ends for 1.8 times
# their delay.
BAND_STEP = 1.25
BAND_MARGIN = 1.1
VARIANTS = ("bundle goal", "goal", "centre", "ends", "cover")


def modes_along(model_file, urdf, payload_kg, command, poses):
    """[poses, ranks, 2] (w rad/s, zeta): the arm model's modes at `poses`
    rows of `command`, evenly in time, start and goal included."""
    # Halves rounded away from zero, as the model check rounds them.
    rows = np.unique(np.floor(np.linspace(0, len(command) - 1, poses) + 0.5).astype(int))
    return _shaper_core.arm_model_modes(command[rows], arm_model_file=model_file, payload_kg=payload_kg,
                                        urdf_path=urdf)


def band_modes(along, rule, step=BAND_STEP, margin=BAND_MARGIN):
    """[n, 2] modal parameters covering each rank's band by `rule`."""
    rows = []
    for rank in range(along.shape[1]):
        low, high = along[:, rank, 0].min(), along[:, rank, 0].max()
        damping = along[:, rank, 1].mean()
        if rule == "cover":
            low, high = low / margin, high * margin
            count = 1 if high == low else max(1, int(np.ceil(np.log(high / low) / np.log(step) - 1e-9))) + 1
            rows += [(w, damping) for w in np.geomspace(low, high, count)]
        elif rule == "centre" or high / low < NARROW_BAND:
            rows.append((np.sqrt(low * high), damping))
        else:
            rows += [(low, damping), (high, damping)]
    return np.array(rows)


def delay_s(modes):
    return float(np.sum(2.0 * np.pi / (modes[:, 0] * np.sqrt(1.0 - modes[:, 1] ** 2))))


def shaped_fixed(core, raw, modes):
    core.reset()
    return core.process_trajectory(raw, modal_inference_strategy=FIXED, residual_shaping_strategy=None,
                                   fixed_modal_params_by_axis=[modes] * raw.shape[1]).positions


def bundle_goal(core, raw):
    """The command as `fallback="goal_fixed_modes"` shapes it: a check that
    refuses every shaped output and returns the fallback unchecked (nor
    compared with the shaped output: a comparison checks the fallback too,
    and the margin here refuses it)."""
    refuse = _shaper_core.ModelCheck(core, fallback="goal_fixed_modes", check_fallback=False,
                                     prefer_least_residual=False, max_residual_ratio_to_raw=1e-12)
    output = refuse.process_trajectory(raw, modal_inference_strategy=check.ADAPTIVE).positions
    return output, refuse.last_diagnostics


def measure(which, payload, output, seed, moves, poses, verbose, step=BAND_STEP, margin=BAND_MARGIN):
    """[(variant, gain, acceleration, jerk, delay s)] over the moves at one
    payload."""
    bundle, urdf = (check.exact_bundle if which == "exact" else check.calibrated_bundle)(output, seed)
    model_file = os.path.join(bundle, model_calibration.ARM_MODEL_FILE)
    arm = harm.arm_off_its_urdf(payload, seed)
    core = check.session(bundle, urdf, payload, "accrued_phase")
    rows = []
    for label, raw in harm.moves(moves, seed):
        raw_mm = calibration_example.residual_mm(arm, raw)
        along = modes_along(model_file, urdf, payload, raw, poses)
        candidates = {"goal": along[-1], "centre": band_modes(along, "centre"), "ends": band_modes(along, "ends"),
                      "cover": band_modes(along, "cover", step, margin)}
        shaped = {name: shaped_fixed(core, raw, modes) for name, modes in candidates.items()}
        shaped["bundle goal"], _ = bundle_goal(core, raw)
        line = []
        for name in VARIANTS:
            gain, acceleration, jerk = harm.judge(arm, raw, shaped[name], raw_mm)
            delay = delay_s(candidates[name]) if name in candidates else np.nan
            rows.append((name, gain, acceleration, jerk, delay))
            line.append(f"{name} {gain:7.2f}x {acceleration:4.2f} {jerk:4.2f} {delay:5.2f} s")
        if verbose:
            spread = along[:, :, 0].max(axis=0) / along[:, :, 0].min(axis=0)
            print(f"  {which:>10} {payload:3.1f} kg {label:>8}: raw {raw_mm:6.3f} mm, bands "
                  + " ".join(f"{s:4.2f}" for s in spread) + " | " + " | ".join(line), flush=True)
    return rows


def summary_lines(results):
    """results: {(bundle, payload): rows}."""
    lines = [f"  {'bundle':>10} {'variant':>12}  {'all: median / worst':>20}  {'0 kg':>7} {'1.5 kg':>7} {'3 kg':>7}"
             f"  {'no worse':>8}  {'acc':>5} {'jerk':>5}  {'delay median / max':>18}"]
    for which in sorted({w for w, _ in results}):
        for name in VARIANTS:
            per_payload = collections.OrderedDict()
            for (w, payload), rows in sorted(results.items()):
                if w == which:
                    per_payload[payload] = [r for r in rows if r[0] == name]
            every = [r for rows in per_payload.values() for r in rows]
            gains = np.array([r[1] for r in every])
            delays = np.array([r[4] for r in every])
            medians = " ".join(f"{np.median([r[1] for r in rows]):6.2f}x" for rows in per_payload.values())
            delay = "-" if np.all(np.isnan(delays)) else f"{np.median(delays):5.2f} / {np.max(delays):5.2f} s"
            lines.append(f"  {which:>10} {name:>12}  {np.median(gains):8.2f}x / {gains.min():7.2f}x  {medians}  "
                         f"{int(np.sum(gains >= 1.0)):3d} of {len(gains):<2d}  {max(r[2] for r in every):5.2f} "
                         f"{max(r[3] for r in every):5.2f}  {delay:>18}")
    return lines


def recorded(results):
    """`measure`'s rows as a record holds them: per bundle and payload, one
    entry per move and variant."""
    return {f"{which}, {payload:g}": [dict(zip(("variant", "gain", "acceleration", "jerk", "delay_s"),
                                               (r[0], *(None if np.isnan(v) else float(v) for v in r[1:]))))
                                      for r in rows]
            for (which, payload), rows in sorted(results.items())}


def tables(measured):
    """{table name: Markdown lines}, from the figures a run recorded: per
    way of fixing the modes, each bundle's median / worst times less
    residual than raw and its median per payload, the moves no worse than
    raw, the worst peak acceleration / jerk against raw's and the delay
    added (median / max)."""
    figure = results_record.figure
    defaults = (measured["band_step"], measured["band_margin"]) == (BAND_STEP, BAND_MARGIN)
    labels = {"bundle goal": "the bundle's at the goal", "goal": "the model's at the goal",
              "centre": "one ZVD at each band's centre", "ends": "a ZVD at each band's ends",
              "cover": f"the bands widened {100 * (measured['band_margin'] - 1):.0f} %, ZVDs \u2264 "
                       f"{100 * (measured['band_step'] - 1):.0f} % apart"
                       + (" (the default)" if defaults else "")}
    bundles = [b for b in ("exact", "calibrated") if any(key.startswith(b + ",") for key in measured["rows"])]
    header = ["modes, fixed"]
    for which in bundles:
        header += [f"{which} model: median / worst", " / ".join(f"{p:g}" for p in measured["payloads_kg"]) + " kg"]
    header += ["no worse", "acc / jerk", "delay"]
    rows = []
    for name in VARIANTS:
        cells, no_worse, every = [labels[name]], set(), []
        for which in bundles:
            per_payload = [[r for r in measured["rows"][f"{which}, {p:g}"] if r["variant"] == name]
                           for p in measured["payloads_kg"]]
            flat = [r for listed in per_payload for r in listed]
            gains = np.array([r["gain"] for r in flat])
            cells += [f"{figure(np.median(gains), 3)}\u00d7 / {figure(gains.min(), 3)}\u00d7",
                      " / ".join(figure(np.median([r["gain"] for r in listed])) for listed in per_payload) + "\u00d7"]
            no_worse.add(f"{int(np.sum(gains >= 1.0))} of {len(gains)}")
            every += flat
        delays = [r["delay_s"] for r in every if r["delay_s"] is not None]
        cells += ["; ".join(sorted(no_worse)),
                  f"{figure(max(r['acceleration'] for r in every))} / {figure(max(r['jerk'] for r in every))}",
                  f"{figure(np.median(delays))} / {figure(max(delays))} s" if delays else "\u2013"]
        rows.append(cells)
    return {"span": results_record.markdown_table(header, rows)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", default=os.path.join(check.ur5.BUILD_DIR, "following_check"))
    parser.add_argument("--moves", type=int, default=8)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--payload", type=float, action="append", help="kg; default 0, 1.5 and 3")
    parser.add_argument("--bundle", action="append", choices=("exact", "calibrated"), help="default both")
    parser.add_argument("--poses", type=int, default=9, help="poses of the command the bands span (default 9)")
    parser.add_argument("--band-step", type=float, default=BAND_STEP,
                        help=f"the cover's largest ratio between neighbouring ZVDs (default {BAND_STEP})")
    parser.add_argument("--band-margin", type=float, default=BAND_MARGIN,
                        help=f"the cover's widening of each band at both ends (default {BAND_MARGIN})")
    parser.add_argument("--verbose", action="store_true", help="a line per move")
    parser.add_argument("--processes", type=int, help="bundles and payloads measured at once (default one each, "
                                                      "as many as there are processors)")
    results_record.add_record_option(parser)
    args = parser.parse_args()
    if args.processes is not None and args.processes < 1:
        parser.error(f"--processes {args.processes}: at least one")
    results_record.check_record_path(parser, args.record)
    bundles = args.bundle or ("exact", "calibrated")
    for which in bundles:  # made once, before the payloads run side by side
        (check.exact_bundle if which == "exact" else check.calibrated_bundle)(args.output, args.seed)
    jobs = [(which, payload) for which in bundles for payload in args.payload or harm.PAYLOADS_KG]
    workers = args.processes or min(len(jobs), os.cpu_count() or 1)
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        futures = {job: pool.submit(measure, *job, args.output, args.seed, args.moves, args.poses, args.verbose,
                                    args.band_step, args.band_margin) for job in jobs}
        results = {job: future.result() for job, future in futures.items()}
    print(f"\n{args.moves} workspace moves and the main job's, {args.poses} poses a move; times less tool-point "
          f"residual than raw on the arm, worst peak acceleration and jerk against raw's, added delay:")
    print("\n".join(summary_lines(results)), flush=True)
    measured = {"payloads_kg": list(args.payload or harm.PAYLOADS_KG), "band_step": args.band_step,
                "band_margin": args.band_margin, "rows": recorded(results)}
    print("\n" + "\n".join(tables(measured)["span"]))
    results_record.record_run(args.record, __file__, measured)


if __name__ == "__main__":
    main()
