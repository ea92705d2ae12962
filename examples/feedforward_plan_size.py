"""Does a larger calibration plan bring the model feedforward to its aim?

The model feedforward (`_shaper_core.process_model_feedforward`, no
reference shaping, its check against raw on) is only as good as the arm
model it inverts, and the model identified from one plan's recordings moves
with the sensor's noise about as much as with the plan. This program
measures how the feedforward's gain follows the plan's size: for each arm
off its URDF (`calibrate_elastic_ur5.arms(payload, seed)[1]`: springs that
stiffen with load, links 10-15 % off, an undeclared sensor), each draw of
the accelerometer's noise (its seed) and each plan (`workspace_plan` with
`count` poses within `max_arm_time_s`, with or without the plan's second
payload of 0 kg), it

- records the plan on the arm (the plan's own poses at the calibrated
  payload, its second payload's poses bare),
- identifies the model from those recordings, the structure chosen by
  held-out error among `model_structure.WITH_COMMON_HARDENING` (as
  `feedforward_error_budget.py --mend` does), each frequency weighed by its
  mode's share or by its own noise (`--mode-weights`),
- plays the feedforward of that model on the main job's move and the moves
  drawn across the workspace (`model_feedforward_ur5.py`'s, drawn with the
  arm's seed + 100), at 0 kg, the calibrated payload and twice it, and
  compares the tool point's residual after each move with raw's.

It prints, per configuration, the main move | the workspace moves' median /
worst gain (times less residual than raw) at each payload, whether the aim
holds (median >= 100 and worst >= 30 over all the moves, main move
included, at every payload), the chosen structure and the identified
stiffness against the arm's own, joint by joint.

Each configuration is one calibration and its 27 plays: 45 s of one core
for 12 poses in 480 s of arm time, 80 s for 24 poses in 1920 s, 2.5-3 min
for 48 poses in 3840 s (the recordings' simulation included); the
configurations run in parallel (`--processes`, at most 5). Results are
appended, one JSON object a line with the identified model, to `--results`;
a configuration already there is read back, not run again, so that a study
can be widened step by step and its table printed at any time
(`--table-only`).

    .venv/bin/python examples/feedforward_plan_size.py [--arm-seeds 0 1] [--sensor-seeds 11 12 13]
        [--plans 12:480 12:960 24:960 24:1920] [--second-payload none 0] [--mode-weights share noise] [--processes 5]
        [--results build/model_feedforward/plan_size.jsonl] [--table-only] [--record PATH.json]

Last, the table of the arms and noise draws measured (docs/results.md's
table of noise draws, rendered from --record); a record also renders the
table per plan and mode weights of the page's study of 30 arms and draws
(`tables(measured)["plans"]`).
"""

import argparse
import json
import multiprocessing
import os
import time

import numpy as np

import calibrate_elastic_ur5 as calibration_example
import feedforward_error_budget as error_budget
import model_feedforward_ur5 as feedforward_example
import results_record
import ur5_flexible_move as ur5

ur5.use_built_modules()
import _shaper_core  # noqa: E402
import shaper_core_ur5_move as main_job  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.bundle import model_calibration  # noqa: E402
from vantrel_calibration.model import model_structure  # noqa: E402

T = main_job.SAMPLE_TIME_S
# The feedforward's aim, times less tool-point residual than raw over the moves.
AIM_MEDIAN = 100.0
AIM_WORST = 30.0
# Other work shares the machine's eight cores.
MAX_PROCESSES = 5


def parse_plan(text):
    """'POSES:SECONDS' as (poses, max arm time s)."""
    try:
        poses, seconds = text.split(":")
        poses, seconds = int(poses), float(seconds)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--plans takes POSES:SECONDS, e.g. 12:480; got {text!r}") from None
    if poses < 4 or not (np.isfinite(seconds) and seconds > 0.0):
        raise argparse.ArgumentTypeError(f"--plans needs 4 poses or more and a finite arm time > 0; got {text!r}")
    return poses, seconds


def parse_second_payload(text):
    """'none' (every pose at the calibrated payload) or a payload, kg."""
    if text.lower() == "none":
        return None
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--second-payload takes 'none' or a payload in kg; got {text!r}") from None
    if not (np.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"--second-payload must be 'none' or a finite payload >= 0 kg; got {text!r}")
    return value


def key(config):
    """A configuration as it is stored: arm seed, sensor seed, poses, arm
    time s, second payload kg (None: one payload), the fit's mode weights
    (results stored before they were a choice are "share")."""
    return (config["arm_seed"], config["sensor_seed"], config["poses"], config["max_arm_time_s"],
            config["second_payload_kg"], config.get("mode_weights", "share"))


def identified_model(config, payload_kg):
    """The fit (`select_structure`'s) of the model identified from the arm's
    recordings of the configuration's plan, and the plan's arm time, s."""
    _, make_arm = calibration_example.arms(payload_kg, config["arm_seed"])[1]
    plan = vc.workspace_plan(ur5.default_urdf(), sensor=vc.Accelerometer(**calibration_example.SENSOR),
                             count=config["poses"], max_arm_time_s=config["max_arm_time_s"],
                             second_payload_kg=config["second_payload_kg"])
    recordings = vc.record_on_arm(make_arm(payload_kg), plan.experiments,
                                  vc.Accelerometer(**calibration_example.SENSOR, seed=config["sensor_seed"]),
                                  measure_joint_angles=False)
    observations, _ = model_calibration.identify_recordings(recordings, _shaper_core.Dynamics(ur5.default_urdf()),
                                                            show_progress=False)
    fit = model_structure.select_structure(observations, ur5.default_urdf(), model_structure.WITH_COMMON_HARDENING,
                                           mode_weights=config.get("mode_weights", "share"))
    return fit, plan.arm_time_s


# Set before the pool forks: the moves of each arm seed, and the payloads.
_STATE = {}


def measure(config):
    """One configuration: calibrate, then play the feedforward of its model
    on every move at every payload. Returns the configuration with its
    results, as stored."""
    started = time.process_time()
    payload_kg, payloads = _STATE["payload_kg"], _STATE["payloads"]
    fit, arm_time_s = identified_model(config, payload_kg)
    model = error_budget.as_dict(fit.model)
    _, make_arm = calibration_example.arms(payload_kg, config["arm_seed"])[1]
    truth = error_budget.true_model(make_arm(payload_kg))
    gains, fallbacks = {}, 0
    for payload in payloads:
        arm = make_arm(payload)
        row = []
        for move in _STATE["moves"][config["arm_seed"]]:
            command, diagnostics = _shaper_core.process_model_feedforward(move, T, arm_model=model,
                                                                         payload_kg=payload)
            fallbacks += diagnostics.get("output", "feedforward") != "feedforward"
            row.append(calibration_example.residual_mm(arm, move) / calibration_example.residual_mm(arm, command))
        gains[f"{payload:g}"] = row
    return {**config, "arm_time_s": arm_time_s, "chosen": fit.held_out["chosen"],
            "hardening_rad2": fit.model.hardening_rad2.tolist(),
            "stiffness_error": (fit.model.stiffness_nm_rad / truth.stiffness_nm_rad - 1.0).tolist(),
            "damping_error": (fit.model.damping_nms_rad / truth.damping_nms_rad - 1.0).tolist(),
            "arm_hardening_rad2": np.asarray(truth.hardening_rad2).tolist(),
            "gains": gains, "fallbacks": int(fallbacks), "cpu_s": time.process_time() - started,
            "model": {name: value if isinstance(value, str) else np.asarray(value).tolist()
                      for name, value in model.items()}}


def read_results(path):
    """{key: result} of every line of `path` (none if it is not there)."""
    results = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                if line.strip():
                    result = json.loads(line)
                    results[key(result)] = result
    return results


def aim_holds(gains):
    """Median and worst over all the moves (main move included) reach the aim."""
    return float(np.median(gains)) >= AIM_MEDIAN and float(np.min(gains)) >= AIM_WORST


def plan_label(result):
    second = "one payload" if result["second_payload_kg"] is None else f"2nd payload {result['second_payload_kg']:g}"
    weights = result.get("mode_weights", "share")
    return f"{result['poses']}:{result['max_arm_time_s']:g} s, {second}" + (", by noise" if weights == "noise" else "")


def order(result):
    """Results by plan (arm time, poses, payloads), then arm and draw."""
    return (result.get("mode_weights", "share") == "noise", result["max_arm_time_s"], result["poses"],
            result["second_payload_kg"] is not None, result["arm_seed"], result["sensor_seed"])


def print_table(results, payloads):
    print("\ntimes less tool-point residual than raw: main move | workspace median / worst; aim: median >= "
          f"{AIM_MEDIAN:g} and worst >= {AIM_WORST:g} over all the moves at every payload")
    print(f"  {'arm':4s}{'draw':>5s}  {'plan':32s}{'arm time':>9s}" + "".join(f"{f'{p:g} kg':>27s}" for p in payloads)
          + "  aim")
    for result in sorted(results, key=order):
        cells, holds = [], []
        for payload in payloads:
            gains = np.array(result["gains"][f"{payload:g}"])
            cells.append(f"{gains[0]:.3g} | {np.median(gains[1:]):.3g} / {gains[1:].min():.3g}")
            holds.append(aim_holds(gains))
        verdict = "holds" if all(holds) else "misses at " + ", ".join(f"{p:g}" for p, h in zip(payloads, holds)
                                                                       if not h) + " kg"
        print(f"  {result['arm_seed']:<4d}{result['sensor_seed']:>5d}  {plan_label(result):32s}"
              f"{result['arm_time_s']:8.0f}s" + "".join(f"{c:>27s}" for c in cells) + f"  {verdict}")


def print_models(results):
    print("\nidentified stiffness against the arm's (identified / arm − 1, %, per joint); hardening /rad² "
          "(the arm's in brackets); the chosen structure")
    for result in sorted(results, key=order):
        stiffness = " ".join(f"{100 * v:+6.2f}" for v in result["stiffness_error"])
        hardening = " ".join(f"{v:5.1f}" for v in result["hardening_rad2"])
        print(f"  {result['arm_seed']:<4d}{result['sensor_seed']:>5d}  {plan_label(result):32s} {stiffness} | "
              f"{hardening} [{result['arm_hardening_rad2'][0]:g}] | {result['chosen']}"
              + (f"; {result['fallbacks']} fallbacks" if result["fallbacks"] else ""))


def print_plans(results):
    """Per plan, over the arms and draws measured: on how many the aim holds,
    and the lowest median and worst (all the moves) over them and the
    payloads, the margin the aim has."""
    print("\nper plan: arms and draws on which the aim holds at every payload; the lowest median and worst over "
          "all the moves, arms, draws and payloads")
    plans = {}
    for result in sorted(results, key=order):
        plans.setdefault(plan_label(result), []).append(result)
    for label, group in plans.items():
        holds = sum(all(aim_holds(np.array(g)) for g in r["gains"].values()) for r in group)
        medians = [np.median(g) for r in group for g in r["gains"].values()]
        worst = [np.min(g) for r in group for g in r["gains"].values()]
        print(f"  {label:32s} {holds} of {len(group)}; median >= {min(medians):.3g}, worst >= {min(worst):.3g} "
              f"(arm time {group[0]['arm_time_s']:.0f} s)")


def arm_label(seed):
    return "off its URDF" if seed == 0 else f"`arms(1.5, seed={seed})`"


def tables(measured):
    """{table name: Markdown lines}, from the results a run recorded: per
    arm and noise draw, each plan's main move | workspace median / worst
    per payload."""
    figure = results_record.figure
    rows, last = [], None
    for result in sorted(measured["results"], key=lambda r: (r["arm_seed"], r["sensor_seed"], order(r))):
        draw = (result["arm_seed"], result["sensor_seed"])
        second = result["second_payload_kg"]
        plan = "one payload" if second is None else f"`--second-payload {second:g}`"
        cells = [f"{arm_label(draw[0])}, {draw[1]}" if draw != last else "", plan]
        for payload in measured["payloads_kg"]:
            gains = np.array(result["gains"][f"{payload:g}"])
            cells.append(f"{figure(gains[0])} \\| {figure(np.median(gains[1:]))} / {figure(gains[1:].min())}")
        rows.append(cells)
        last = draw
    header = ["arm, noise draw", "plan", *(f"{p:g} kg" for p in measured["payloads_kg"])]
    return {"draws": results_record.markdown_table(header, rows), "plans": plans_table(measured)}


# The plan `vantrel-calibrate plan` draws when given neither --poses nor
# --max-arm-time.
DEFAULT_PLAN = (12, 480.0)


def plans_table(measured):
    """The lines of the table per plan and mode weights, over the arms and
    draws the run measured: the arm time, on how many arms and draws the aim
    holds at every payload, the lowest median and worst over them per
    payload, the main move's lowest, and the identified stiffness's error
    (rms and largest over every joint of every calibration)."""
    figure = results_record.figure
    groups = {}
    for result in measured["results"]:
        plan = (result["max_arm_time_s"], result["poses"], result["second_payload_kg"] is None)
        groups.setdefault(plan, {}).setdefault(result.get("mode_weights", "share"), []).append(result)
    rows = []
    for (seconds, poses, one_payload), by_weights in sorted(groups.items()):
        label = f"{poses} poses" + (" (the default)" if (poses, seconds) == DEFAULT_PLAN
                                    else f", `--max-arm-time {seconds:g}`") + (", one payload" if one_payload else "")
        for index, weights in enumerate(sorted(by_weights, key=("share", "noise").index)):
            group = by_weights[weights]
            gains = [{p: np.array(r["gains"][f"{p:g}"]) for p in measured["payloads_kg"]} for r in group]
            holds = sum(all(aim_holds(g) for g in per_payload.values()) for per_payload in gains)
            held = f"{holds} of {len(group)}"
            errors = 100.0 * np.abs(np.concatenate([r["stiffness_error"] for r in group]))
            rows.append(["" if index else label,
                         "" if index else f"{figure(max(r['arm_time_s'] for r in group) / 60.0)} min", weights,
                         f"**{held}**" if holds == len(group) else held,
                         " / ".join(figure(min(np.median(g[p]) for g in gains)) for p in measured["payloads_kg"]),
                         " / ".join(figure(min(g[p].min() for g in gains)) for p in measured["payloads_kg"]),
                         figure(min(g[p][0] for g in gains for p in measured["payloads_kg"])),
                         f"{figure(float(np.sqrt(np.mean(errors ** 2))))} % / {figure(float(errors.max()))} %"])
    header = ["plan", "arm time", "weights", "aim holds", "lowest median", "lowest worst", "main move, lowest",
              "stiffness error, rms / largest"]
    return results_record.markdown_table(header, rows)


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n\n".join(__doc__.split("\n\n")[1:]))
    parser.add_argument("--arm-seeds", type=int, nargs="+", default=[0, 1], help="seeds of the arms off their URDF")
    parser.add_argument("--sensor-seeds", type=int, nargs="+", default=[11, 12, 13],
                        help="seeds of the accelerometer's noise")
    parser.add_argument("--plans", type=parse_plan, nargs="+", default=[(12, 480.0), (12, 960.0), (24, 960.0),
                                                                        (24, 1920.0)],
                        help="plans as POSES:MAX_ARM_TIME_S")
    parser.add_argument("--second-payload", type=parse_second_payload, nargs="+", default=[None, 0.0],
                        help="'none' (one payload) and/or the plan's second payload, kg")
    parser.add_argument("--mode-weights", nargs="+", choices=("share", "noise"), default=["share"],
                        help="what each identified frequency counts by in the model's fit (calibrate_model's "
                             "mode_weights); each is a configuration of its own")
    parser.add_argument("--payload", type=float, default=1.5, help="the calibrated payload, kg")
    parser.add_argument("--moves", type=int, default=8, help="moves across the workspace, besides the main job's")
    parser.add_argument("--processes", type=int, default=MAX_PROCESSES, help=f"at most {MAX_PROCESSES}")
    parser.add_argument("--results", default=os.path.join(ur5.BUILD_DIR, "model_feedforward", "plan_size.jsonl"),
                        help="where results are appended and read back (JSON lines)")
    parser.add_argument("--table-only", action="store_true", help="print the stored results; run nothing")
    results_record.add_record_option(parser)
    args = parser.parse_args()
    results_record.check_record_path(parser, args.record)
    if not 1 <= args.processes <= MAX_PROCESSES:
        parser.error(f"--processes must be within 1..{MAX_PROCESSES}; got {args.processes}")
    if not (np.isfinite(args.payload) and args.payload > 0.0):
        parser.error(f"--payload must be a finite payload > 0 kg; got {args.payload}")
    if args.moves < 1:
        parser.error(f"--moves must be 1 or more; got {args.moves}")
    # A plan the arm time cannot hold is refused here, before any
    # calibration starts, not by a worker halfway through the study.
    for poses, seconds in args.plans:
        for second in args.second_payload:
            try:
                vc.workspace_plan(ur5.default_urdf(), sensor=vc.Accelerometer(**calibration_example.SENSOR),
                                  count=poses, max_arm_time_s=seconds, second_payload_kg=second)
            except ValueError as error:
                parser.error(f"--plans {poses}:{seconds:g} with --second-payload {second}: {error}")
    return args


def main():
    args = arguments()
    started = time.monotonic()
    payloads = (0.0, args.payload, 2.0 * args.payload)
    configs = [dict(arm_seed=arm, sensor_seed=sensor, poses=poses, max_arm_time_s=seconds, second_payload_kg=second,
                    mode_weights=weights)
               for weights in args.mode_weights for poses, seconds in args.plans for second in args.second_payload
               for arm in args.arm_seeds for sensor in args.sensor_seeds]
    # A record states what this run measured: results stored by an earlier
    # run (perhaps of other code) are measured again, not read back.
    stored = {} if args.record and not args.table_only else read_results(args.results)
    todo = [] if args.table_only else [c for c in configs if key(c) not in stored]
    print(f"{len(configs)} configurations, {len(configs) - len(todo)} read from {args.results}, {len(todo)} to run")
    if todo:
        _STATE.update(payload_kg=args.payload, payloads=payloads,
                      moves={arm: feedforward_example.feedforward_moves(arm, args.moves)
                             for arm in {c["arm_seed"] for c in todo}})
        os.makedirs(os.path.dirname(os.path.abspath(args.results)), exist_ok=True)
        # The largest plans first, so that the last to finish are short.
        todo.sort(key=lambda c: -c["max_arm_time_s"] * c["poses"] ** 0.5)
        with multiprocessing.get_context("fork").Pool(min(args.processes, len(todo))) as pool:
            for result in pool.imap_unordered(measure, todo):
                with open(args.results, "a", encoding="utf-8") as out:
                    out.write(json.dumps(result) + "\n")
                stored[key(result)] = result
                print(f"  done: arm {result['arm_seed']}, draw {result['sensor_seed']}, {plan_label(result)} "
                      f"({result['cpu_s']:.0f} s CPU; {time.monotonic() - started:.0f} s in all)", flush=True)
    results = [stored[key(c)] for c in configs if key(c) in stored]
    if results:
        print_table(results, payloads)
        print_models(results)
        print_plans(results)
        measured = {"payloads_kg": list(payloads), "results": [
            {name: value for name, value in result.items() if name not in ("model", "cpu_s")} for result in results]}
        print("\n" + "\n".join(tables(measured)["draws"]))
        results_record.record_run(args.record, __file__, measured)
    print(f"\n{time.monotonic() - started:.0f} s in all")


if __name__ == "__main__":
    main()
