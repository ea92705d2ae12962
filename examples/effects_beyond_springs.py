"""What the effects beyond the springs gain: simulated arms that add, to
the calibration guide's (springs stiffening with load, links 10-15 % off,
an undeclared 50 g sensor), springs soft about zero stretch, a motor servo
and link friction, each calibrated with the guide's commands twice (springs
alone, `--effects none`, and with the effects the swings choose, the
default), then each model's feedforward played on its arm as
`model_feedforward_ur5.py` plays it: the main job's move and moves drawn
across the workspace, at 0, the calibrated payload and twice it.

Every step is the command a reader runs (`vantrel-calibrate plan`,
`simulate`, then the calibration), each in a folder of its own under
--output; the arm that plays the feedforward is built from the same
`simulate` flags. It prints, per arm and calibration, the times less
tool-point residual than raw on the main move and across the workspace
(median, worst) per payload, the swings' held-out error and the effects
chosen, what the fit found of each effect, and how the validation moves'
raw residuals were predicted.

    .venv/bin/python examples/effects_beyond_springs.py [--output build/effects_beyond_springs]
        [--arms soft_zone servo friction friction_larger_steps] [--moves 8] [--processes 2] [--record PATH.json]

Each calibration plays its swings on every processor the process may use
(the servo arm's took 14 minutes on eight); --processes runs that many at
once, sharing them.
"""

import argparse
import json
import multiprocessing
import os
import subprocess
import sys
import time

import numpy as np

import results_record
import ur5_flexible_move as ur5

ur5.use_built_modules()
import calibrate_elastic_ur5 as calibration_example  # noqa: E402
import model_feedforward_ur5 as feedforward_example  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.command import cli  # noqa: E402
from vantrel_calibration.model.arm_model_file import read_arm_model  # noqa: E402

PAYLOAD_KG = 1.5
# The guide's plan and simulated arm (docs/guides/calibrate-an-arm.md).
PLAN = ("--sensor-noise", "0.05", "--sensor-rate", "800")
ARM = ("--payload", str(PAYLOAD_KG), "--noise", "0.05", "--sensor-rate", "800", "--quantization", "0.0383",
       "--hardening", "100", "--link-mass-error", "0.15", "--link-inertia-error", "0.15", "--link-com-error", "0.01",
       "--sensor-mass", "0.05")
SOFT_ZONE = ("--soft-zone", "0.5", "0.002")
SERVO = ("--servo-bandwidth", "30")
FRICTION = ("--friction", "0.025")
# Steps as large as friction holds a spring off, for the arm with friction.
LARGER_STEPS = ("--min-step", "0.004", "--max-step", "0.012")
# name: (what the page calls it, the plan's extra flags, simulate's extra
# flags, the calibrations: springs alone and/or the effects chosen).
ARMS = {
    "soft_zone": ("springs soft to half within 2 mrad", (), SOFT_ZONE, ("springs", "effects")),
    "servo": ("that, and a 30 Hz servo (its encoders recorded)", (), SOFT_ZONE + SERVO, ("springs", "effects")),
    "friction": ("that, and friction of 2.5 % of the gravity torque", (), SOFT_ZONE + SERVO + FRICTION,
                 ("springs", "effects")),
    "friction_larger_steps": ("the same arm, the plan's steps 4-12 mrad", LARGER_STEPS, SOFT_ZONE + SERVO + FRICTION,
                              ("effects",)),
}
CALIBRATIONS = {"springs": ("--effects", "none"), "effects": ()}


def calibrate_command(*arguments):
    """`vantrel-calibrate` with `arguments`, as the guide runs it; raises
    with its standard error when it fails."""
    finished = subprocess.run([sys.executable, "-m", "vantrel_calibration", *arguments], capture_output=True,
                              text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    if finished.returncode != 0:
        raise RuntimeError(f"vantrel-calibrate {' '.join(arguments)}: exit {finished.returncode}\n{finished.stderr}")
    return finished.stdout


def simulated_arm(arm_flags, payload_kg):
    """The arm `simulate` plays with `arm_flags`, carrying `payload_kg`."""
    args = cli.parser().parse_args(["simulate", "plan.npz", "--out", "unused", *arm_flags])
    return vc.ElasticArm(None, None, None, payload_kg, effects=cli.simulated_effects(args))


def record_arm(task):
    """The plan and the recordings of one arm, in its folder."""
    output, name = task
    _, plan_flags, arm_flags, _ = ARMS[name]
    folder = os.path.join(output, name)
    os.makedirs(folder, exist_ok=True)
    plan = os.path.join(folder, "plan.npz")
    calibrate_command("plan", "--urdf", ur5.default_urdf(), *PLAN, *plan_flags, "--out", plan)
    calibrate_command("simulate", plan, "--out", os.path.join(folder, "recordings"), *ARM, *arm_flags,
                      "--overwrite")
    return name


def calibrated(task):
    """One arm calibrated one way, and its model's feedforward played:
    what the table and the text around it take."""
    output, name, way, moves = task
    _, _, arm_flags, _ = ARMS[name]
    folder = os.path.join(output, name)
    bundle = os.path.join(folder, f"bundle_{way}")
    started = time.monotonic()
    calibrate_command(os.path.join(folder, "recordings"), "--urdf", ur5.default_urdf(), "--bundle", bundle,
                      "--payload-range", "0", str(2 * PAYLOAD_KG), "--overwrite", *CALIBRATIONS[way])
    calibration_s = time.monotonic() - started
    with open(bundle + "_report/report.json", encoding="utf-8") as stream:
        report = json.load(stream)
    arm_model = os.path.join(bundle, "arm_model.json")
    gains = {}
    for payload in (0.0, PAYLOAD_KG, 2 * PAYLOAD_KG):
        arm = simulated_arm(ARM + arm_flags, payload)
        row = []
        for move in moves:
            commands = feedforward_example.commands(move, payload, arm_model, bundle,
                                                    variants=("raw", "feedforward"))
            row.append(calibration_example.residual_mm(arm, commands["raw"][0])
                       / calibration_example.residual_mm(arm, commands["feedforward"][0]))
        gains[f"{payload:g}"] = row
    return name, way, {"gains": gains, "calibration_s": calibration_s, **fitted(report, arm_model, arm_flags)}


def fitted(report, arm_model, arm_flags):
    """What the calibration found: the swings' held-out error and the
    effects chosen by it, each effect's parameters, each stiffness against
    the arm's, and the validation moves' raw residual predicted over
    recorded."""
    moves = report.get("moves", {})
    compared = moves.get("effects_held_out_errors", {})
    chosen = min(compared, key=lambda n: abs(compared[n] - moves["held_out_error"])) if compared else "springs"
    model, _ = read_arm_model(arm_model)
    arm = simulated_arm(ARM + arm_flags, PAYLOAD_KG)
    effects = model.effects.fields() if model.effects is not None else {}
    return {"held_out_swing_error": moves.get("held_out_error"), "chosen": chosen, "compared": compared,
            "effects": {key: np.asarray(value, dtype=float).tolist() for key, value in effects.items()
                        if value is not None},
            "stiffness_over_arm": (np.asarray(model.stiffness_nm_rad) / arm.stiffness_nm_rad).tolist(),
            "validation_raw_predicted_over_recorded": [
                v["raw"]["predicted_m"] / v["raw"]["recorded_m"] for v in report.get("validation", [])
                if v["raw"]["resolved"]]}


def measure(output, names, moves_count, processes):
    moves = feedforward_example.feedforward_moves(0, moves_count)
    pool = multiprocessing.get_context("fork").Pool(processes) if processes > 1 else None
    mapped = pool.imap_unordered if pool else map
    try:
        for name in mapped(record_arm, [(output, name) for name in names]):
            print(f"recorded: {name}", flush=True)
        measured = {name: {"label": ARMS[name][0], "plan_flags": list(ARMS[name][1]),
                           "simulate_flags": list(ARM + ARMS[name][2])} for name in names}
        tasks = [(output, name, way, moves) for name in names for way in ARMS[name][3]]
        for name, way, result in mapped(calibrated, tasks):
            print(f"calibrated: {name}, {way} ({result['calibration_s']:.0f} s)", flush=True)
            measured[name][way] = result
    finally:
        if pool:
            pool.close()
            pool.join()
    return measured


def gains_text(result):
    """Main move, median (worst) across the workspace, each a range over
    the payloads."""
    rows = np.array(list(result["gains"].values()))
    return (f"{results_record.span(rows[:, 0])}, {results_record.span(np.median(rows[:, 1:], axis=1))} "
            f"({results_record.span(rows[:, 1:].min(axis=1))})")


def chosen_text(result):
    """The fit kept, as the page names it: its effects, and whether the
    bodies were freed for it."""
    parts = result["chosen"].split(", ")
    effects = [p.replace("_", " ") for p in parts if p in ("servo", "friction", "soft_zone")]
    bodies = len(parts) > 1 + len(effects)
    if not effects:
        return "springs alone"
    named = "all three" if len(effects) == 3 else ("the " + " and the ".join(effects))
    return named + (", bodies freed" if bodies else "")


def tables(measured):
    """{table name: markdown lines} of the page, from `measured` alone."""
    rows = []
    for name in ("soft_zone", "servo", "friction"):
        if name not in measured:
            continue
        springs, effects = measured[name]["springs"], measured[name]["effects"]
        error = {way: results_record.figure(result["held_out_swing_error"]) for way, result in
                 (("springs", springs), ("effects", effects))}
        rows.append((measured[name]["label"], f"{gains_text(springs)} (held-out swing error {error['springs']})",
                     f"{gains_text(effects)} ({error['effects']}; {chosen_text(effects)})"))
    header = ("simulated arm (besides the recipe's springs, links and sensor)",
              "springs alone: main move, median (worst)", "with the effects the swings chose")
    return {"arms": results_record.markdown_table(header, rows)}


def details(measured):
    """The lines the text around the table quotes: per arm and
    calibration, the gains per payload and what the fit found."""
    for name, arm in measured.items():
        print(f"\n{name}: {arm['label']}")
        for way in ("springs", "effects"):
            if way not in arm:
                continue
            result = arm[way]
            print(f"  {way}: held-out swing error {result['held_out_swing_error']:.3g}, kept '{result['chosen']}' "
                  f"of {json.dumps({k: round(v, 3) for k, v in result['compared'].items()})}")
            for payload, gains in result["gains"].items():
                gains = np.array(gains)
                print(f"    {payload} kg: main move {gains[0]:.3g}x | median {np.median(gains[1:]):.3g}x / "
                      f"worst {gains[1:].min():.3g}x")
            stiffness = np.array(result["stiffness_over_arm"])
            print(f"    stiffness over the arm's: {np.round(stiffness, 3).tolist()}")
            for key, value in result["effects"].items():
                print(f"    {key}: {np.round(np.array(value, dtype=float), 4).tolist()}")
            print(f"    validation moves, raw residual predicted / recorded: "
                  f"{np.round(result['validation_raw_predicted_over_recorded'], 3).tolist()}")


# Where the calibrations are made (--output): learning_across_workspace.py
# learns with the models they leave there.
OUTPUT = os.path.join(ur5.BUILD_DIR, "effects_beyond_springs")


def add_moves_and_processes(parser):
    """--moves and --processes, as the programs over these arms take them."""
    parser.add_argument("--moves", type=int, default=8, help="moves across the workspace, besides the main job's")
    parser.add_argument("--processes", type=int, default=2)


def check_moves_and_processes(parser, args):
    """Refuses, through `parser`, a --moves or --processes of none."""
    if args.moves < 1:
        parser.error(f"--moves {args.moves}: at least one move across the workspace")
    if args.processes < 1:
        parser.error(f"--processes {args.processes}: at least one")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", default=OUTPUT)
    parser.add_argument("--arms", nargs="+", choices=list(ARMS), default=list(ARMS))
    add_moves_and_processes(parser)
    results_record.add_record_option(parser)
    args = parser.parse_args()
    check_moves_and_processes(parser, args)
    results_record.check_record_path(parser, args.record)
    started = time.monotonic()
    measured = measure(os.path.abspath(args.output), args.arms, args.moves, args.processes)
    for lines in tables(measured).values():
        print("\n" + "\n".join(lines))
    details(measured)
    results_record.record_run(args.record, __file__, measured)
    print(f"\n{time.monotonic() - started:.0f} s in all")


if __name__ == "__main__":
    main()
