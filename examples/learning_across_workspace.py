"""Learning a repeated move across the workspace and the payloads: on the
arms of `effects_beyond_springs.py` (springs soft about zero stretch, a 30 Hz
servo and, on "friction", link friction, besides the calibration guide's
springs stiffening with load, links 15 % off and an undeclared 50 g
sensor), with the model each arm's calibration chose (that program's
`--output`, `<arm>/bundle_effects/arm_model.json`), the main job's move and
moves drawn across the workspace at 0, 1.5 and 3 kg are each learnt as a
cell learns them (`vantrel_calibration.MoveLearner`, its defaults):

- trial 0 plays the model's feedforward of the move, as `session` gives it
  for a move recorded raw with its own 0.5 s of rest before it (the
  feedforward's smoothing starts up to 0.49 s early: the learner measures
  the noise on the hold after its window) and 1.5 s after it (what the
  learner's window and the springs' refit read);
- each trial is played on the arm as `simulate --trial K` plays it (the
  sensor's noise, 0.05 m/s² at 800 Hz with its 3.9 mg step, drawn anew for
  the trial; the springs' stiffness and the payload drifting between
  trials, `TrialDrift`'s defaults), recorded and given to the learner,
  whose next command is the next trial's.

Each trial's command is judged on the arm it was played on (drifted as that
trial was), by the tool point's residual after the move
(`ElasticArm.residual_mm`), against the raw move's on the arm as declared.
It prints, per arm and payload, the times less than raw after 0, 3 and the
last trial on the main move and across the workspace, how many moves are
100 times less than raw or within twice the floor the sensor's noise sets
after 3 trials, the floors and the replays that would lower them, and the
trials the learner recorded as worse than the best before them.

    .venv/bin/python examples/learning_across_workspace.py [--calibrated build/effects_beyond_springs]
        [--arms friction servo] [--moves 8] [--trials 6] [--seed 0] [--processes 2] [--record PATH.json]

A move at one payload takes 0.5 to 2 minutes on one core (its trials'
plays on the arm with friction, each judged over 8 s of hold, and the
learner's steps); --processes learns that many at once.
"""

import argparse
import multiprocessing
import os
import time

import numpy as np

import results_record
import ur5_flexible_move as ur5

ur5.use_built_modules()
import calibrate_elastic_ur5 as calibration_example  # noqa: E402
import effects_beyond_springs as effects_example  # noqa: E402
import model_feedforward_ur5 as feedforward_example  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.command import cli  # noqa: E402
from vantrel_calibration.model.arm_model_file import read_arm_model  # noqa: E402
from vantrel_calibration.plan.excitation import Experiment  # noqa: E402

T = feedforward_example.T
PAYLOADS_KG = (0.0, effects_example.PAYLOAD_KG, 2.0 * effects_example.PAYLOAD_KG)
# The rest a cell records after the move: the learner's window (0.75 s) and
# the springs' refit (two windows) read it.
HOLD_AFTER_S = 1.5
# The trials the targets are read at: after at most 3 recorded trials, and
# after the last.
EARLY_TRIAL = 3
# Times less than raw after EARLY_TRIAL trials, or within this many times
# the floor the sensor's noise sets; and after the last trial, on moves whose
# raw residual is LARGE_RAW_MM or more.
EARLY_GAIN, FLOOR_FACTOR = 100.0, 2.0
LATE_GAIN, LARGE_RAW_MM = 1000.0, 10.0


def arm_model_path(calibrated, name):
    return os.path.join(calibrated, name, "bundle_effects", "arm_model.json")


def learn(task):
    """One move at one payload learnt over `trials` trials after trial 0:
    its raw residual and, per trial, what was played and what the learner
    recorded of it."""
    calibrated, name, payload_kg, index, move, trials, seed = task
    arm_flags = effects_example.ARM + effects_example.ARMS[name][2]
    arm = effects_example.simulated_arm(arm_flags, payload_kg)
    args = cli.parser().parse_args(["simulate", "plan.npz", "--out", "unused", *arm_flags])
    # The sensor `simulate` mounts with the arm's flags; its noise (and the
    # drift) drawn from a seed of this move's own, as each move's cell would.
    sensor = vc.Accelerometer(sample_time_s=1.0 / args.sensor_rate, offset_m=tuple(args.sensor_offset),
                              noise_m_s2=args.noise, quantization_m_s2=args.quantization, seed=seed)
    drift = vc.TrialDrift(seed=seed)
    reference = np.vstack([move, np.repeat(move[-1:], int(round(HOLD_AFTER_S / T)), axis=0)])
    raw_mm = calibration_example.residual_mm(arm, reference)
    model, _ = read_arm_model(arm_model_path(calibrated, name))
    command = feedforward_example.commands(reference, payload_kg, arm_model_path(calibrated, name), None,
                                           variants=("feedforward",))["feedforward"][0]
    learner, played = None, []
    for trial in range(trials + 1):
        experiment = Experiment(f"trial{trial}", -1, command[0].copy(), int(np.argmax(np.ptp(command, axis=0))),
                                command, T, 0, payload_kg, "move")
        started = time.monotonic()
        (recording,), (stiffness_scale, payload_scale) = vc.play_trial(arm, [experiment], sensor, trial, drift,
                                                                       measure_joint_angles=False)
        play_s = time.monotonic() - started
        residual_mm = calibration_example.residual_mm(
            arm.with_payload(payload_kg * payload_scale, stiffness_scale=stiffness_scale), command)
        if learner is None:
            # As `learn` makes it: the sensor where trial 0's recording says.
            learner = vc.MoveLearner(model, command, T, payload_kg,
                                     accelerometer_offset_m=recording.accelerometer_offset_m)
        started = time.monotonic()
        step = learner.record(recording)
        played.append({"residual_mm": residual_mm, "status": step.status, "best_trial": step.best_trial,
                       "residual_rms_m_s2": step.residual_rms_m_s2, "noise_m_s2": step.noise_m_s2,
                       "floor_mm": step.floor_mm, "replays_for_a_hundredth": step.replays_for(raw_mm / EARLY_GAIN),
                       "replays_for_a_thousandth": step.replays_for(raw_mm / LATE_GAIN),
                       "step_scale": step.step_scale, "limit_scale": step.limit_scale,
                       "stiffness_scale": stiffness_scale, "payload_scale": payload_scale,
                       "play_s": play_s, "step_s": time.monotonic() - started})
        command = learner.command_rad
    return name, payload_kg, index, {"raw_mm": raw_mm, "trials": played}


def measure(calibrated, names, moves_count, trials, seed, processes):
    """{arm: {"label", "payloads": {payload: [per move, the main job's
    first: `learn`'s figures]}}}."""
    moves = feedforward_example.feedforward_moves(0, moves_count)
    tasks = [(calibrated, name, payload, index, move, trials, seed + 1000 * p + index)
             for name in names for p, payload in enumerate(PAYLOADS_KG) for index, move in enumerate(moves)]
    measured = {name: {"label": effects_example.ARMS[name][0],
                       "payloads": {f"{p:g}": [None] * len(moves) for p in PAYLOADS_KG}} for name in names}
    pool = multiprocessing.get_context("fork").Pool(processes) if processes > 1 else None
    try:
        for name, payload, index, result in (pool.imap_unordered if pool else map)(learn, tasks):
            gains = [result["raw_mm"] / t["residual_mm"] for t in result["trials"]]
            print(f"{name}, {payload:g} kg, move {index}: raw {result['raw_mm']:.3g} mm, times less "
                  f"{' '.join(f'{g:.3g}' for g in gains)}; "
                  f"{' '.join(t['status'] for t in result['trials'])}", flush=True)
            measured[name]["payloads"][f"{payload:g}"][index] = result
    finally:
        if pool:
            pool.close()
            pool.join()
    return measured


def gains(move, trial):
    return move["raw_mm"] / move["trials"][trial]["residual_mm"]


def floor_mm(move):
    """The floor the sensor's noise sets for the move: what one recording
    of trial 0 resolves at the tool point through the model's operator (the
    learner's first step). Later steps' floors go through the operator as
    the arm's answers have bent it, and fall with it where it goes wrong
    (`collapsed_floors`)."""
    return move["trials"][0]["floor_mm"]


def early_target_met(move):
    """After EARLY_TRIAL recorded trials: EARLY_GAIN times less than raw,
    or within FLOOR_FACTOR times the noise's floor."""
    residual = move["trials"][EARLY_TRIAL]["residual_mm"]
    return gains(move, EARLY_TRIAL) >= EARLY_GAIN or residual <= FLOOR_FACTOR * floor_mm(move)


def collapsed_floors(moves):
    """The steps whose floor fell below a hundredth of trial 0's: an
    operator bent so far that the steps through it stop."""
    return sum(t["floor_mm"] < 0.01 * floor_mm(move) for move in moves for t in move["trials"])


def trials_worse(moves):
    return sum(t["status"] == "worse" for move in moves for t in move["trials"])


def tables(measured):
    """{table name: Markdown lines}, from the figures a run recorded: per
    arm and payload, the times less than raw at trials 0, EARLY_TRIAL and
    the last, on the main move and across the workspace (worst–best), the
    moves meeting the targets, the floor and the replays that lower it to a
    hundredth of raw (the most over the moves), the trials recorded worse
    and the steps whose floor collapsed."""
    figure, span = results_record.figure, results_record.span
    rows = []
    for name, arm in measured.items():
        for payload, moves in arm["payloads"].items():
            last = len(moves[0]["trials"]) - 1
            shown = (0, EARLY_TRIAL, last)
            main, across = moves[0], moves[1:]
            large = [move for move in moves if move["raw_mm"] >= LARGE_RAW_MM]
            late = sum(gains(move, last) >= LATE_GAIN for move in large)
            floors = [floor_mm(move) for move in moves]
            replays = max(move["trials"][0]["replays_for_a_hundredth"] for move in moves)
            rows.append([f"{name}, {payload} kg",
                         f"{figure(main['raw_mm'])} mm: " + " → ".join(figure(gains(main, k)) for k in shown),
                         " → ".join(span([gains(move, k) for move in across]) for k in shown),
                         f"{sum(map(early_target_met, moves))} of {len(moves)}",
                         f"{span(floors)} mm; {replays}",
                         f"{late} of {len(large)}" if large else "none that large",
                         str(trials_worse(moves)), str(collapsed_floors(moves))])
    header = ["arm, payload", f"main move: raw; times less at trials 0 → {EARLY_TRIAL} → {last}",
              f"across the workspace ({len(across)} move{'s' if len(across) > 1 else ''}), worst–best",
              f"after {EARLY_TRIAL}: ≥ {EARLY_GAIN:g}× or ≤ {FLOOR_FACTOR:g}× floor",
              f"floor; replays for raw/{EARLY_GAIN:g}", f"raw ≥ {LARGE_RAW_MM:g} mm: ≥ {LATE_GAIN:g}× at {last}",
              "trials recorded worse", "steps whose floor fell 100×"]
    return {"learning": results_record.markdown_table(header, rows, "lllrlrrr")}


def details(measured):
    """Per move: raw, each trial's residual and status, the floor and the
    replays; and the noise the learner measured, the steps' times."""
    for name, arm in measured.items():
        print(f"\n{name}: {arm['label']}")
        for payload, moves in arm["payloads"].items():
            for index, move in enumerate(moves):
                trials = move["trials"]
                residuals = " ".join(f"{t['residual_mm']:.3g}" for t in trials)
                floors = " ".join(f"{t['floor_mm']:.2g}" for t in trials)
                print(f"  {payload} kg, move {index}: raw {move['raw_mm']:.3g} mm; residual mm {residuals}; floor mm "
                      f"{floors}; {' '.join(t['status'] for t in trials)}; replays for raw/100 "
                      f"{trials[0]['replays_for_a_hundredth']}, raw/1000 "
                      f"{trials[-1]['replays_for_a_thousandth']}")
            noise = [t["noise_m_s2"] for move in moves for t in move["trials"]]
            steps = [t["step_s"] for move in moves for t in move["trials"]]
            print(f"  {payload} kg: noise measured {min(noise):.4f}-{max(noise):.4f} m/s²; learner's step "
                  f"{min(steps):.2f}-{max(steps):.2f} s (median {np.median(steps):.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calibrated", default=effects_example.OUTPUT,
                        help="effects_beyond_springs.py's --output: each arm's <arm>/bundle_effects/arm_model.json")
    parser.add_argument("--arms", nargs="+", choices=[n for n in effects_example.ARMS if n != "friction_larger_steps"],
                        default=["friction", "servo"])
    parser.add_argument("--trials", type=int, default=6, help="trials learnt from after trial 0")
    parser.add_argument("--seed", type=int, default=0, help="seeds the sensor's noise and the drift")
    effects_example.add_moves_and_processes(parser)
    results_record.add_record_option(parser)
    args = parser.parse_args()
    effects_example.check_moves_and_processes(parser, args)
    if args.trials < EARLY_TRIAL:
        parser.error(f"--trials {args.trials}: at least {EARLY_TRIAL}, the trials the first target is read after")
    if args.seed < 0:
        parser.error(f"--seed {args.seed}: an integer >= 0")
    calibrated = os.path.abspath(args.calibrated)
    for name in args.arms:
        if not os.path.isfile(arm_model_path(calibrated, name)):
            parser.error(f"--calibrated {args.calibrated}: no {arm_model_path(args.calibrated, name)} (run "
                         f"effects_beyond_springs.py --output {args.calibrated} --arms {name} first)")
    results_record.check_record_path(parser, args.record)
    started = time.monotonic()
    measured = measure(calibrated, args.arms, args.moves, args.trials, args.seed, args.processes)
    print("\n" + "\n".join(tables(measured)["learning"]))
    details(measured)
    results_record.record_run(args.record, __file__, measured)
    print(f"\n{time.monotonic() - started:.0f} s in all")


if __name__ == "__main__":
    main()
