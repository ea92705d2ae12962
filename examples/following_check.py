"""Pose-following shaping checked on the arm's model (`_shaper_core.ModelCheck`),
move by move: never worse than raw, as the model predicts it, and what that
gives on the arm itself.

On the simulated UR5 off its URDF (`following_harm.arm_off_its_urdf`:
springs stiffening with load, links' masses and moments 10-15 % off,
centres of mass up to 1 cm off, an undeclared 50 g sensor), 8 rest-to-rest
moves drawn across the workspace and the main job's move, payloads 0, 1.5
and 3 kg, both impulse timings, plain shaping (`ADAPTIVE` modes) and the
main job's configuration (the aligned tail under the main job's limits),
with two bundles and their arm models:

- "exact": a bundle trained on the arm's own model (its true URDF, springs
  and dampers, which `ElasticArm` draws) and that model, given exactly; the
  session then reads the true URDF too. It separates the shaping and the
  check from any calibration's error.
- "calibrated": the bundle and the arm model the calibration writes from
  that arm's recordings (`examples/calibrate_elastic_ur5.py` writes them to
  build/calibration/off_its_URDF/bundle; when they are not there, this
  program calibrates them itself, about 100 s).

Per bundle, timing and configuration it prints, over every move and
payload: the residual at the tool point against raw on the arm (times less:
above 1 is better), median and worst, today's unchecked output beside the
checked one; the checked output's worst peak acceleration and jerk against
the raw command's; how many moves the checked output leaves no worse than
raw; and what the check returned (shaped, the bundle's modes at the goal,
the model's modes at the goal, raw).
The check bounds the returned command's peak acceleration and jerk to 1.5
and 5 times the raw command's (`--bounds`; `--unbounded` checks the
residual alone), passes a candidate only when the model predicts less than
0.9 times raw's residual (`--margin`), falls back to every mode the model
gives at the goal on every axis (`--fallback`), and returns the passing candidate the model
predicts the least residual for (`prefer_least_residual`;
`--first-passing`: the shaped output whenever it passes).

    .venv/bin/python examples/following_check.py [--output build/following_check] [--moves 8] [--seed 0]
        [--payload KG ...] [--timing T ...] [--bundle exact|calibrated ...] [--bounds ACC JERK | --unbounded]
        [--margin R] [--fallback F] [--first-passing] [--verbose] [--record PATH.json]

and, last, the results page's table of the run (per bundle, over its
timings and configurations).
"""

import argparse
import collections
import os

import numpy as np

import following_harm as harm
import results_record

import _shaper_core  # noqa: E402  (following_harm put the built modules on the path)
import calibrate_elastic_ur5 as calibration_example  # noqa: E402
import shaper_core_ur5_move as main_job  # noqa: E402
import ur5_flexible_move as ur5  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.bundle import model_calibration  # noqa: E402
from vantrel_calibration.model.arm_model import ArmModel  # noqa: E402
from vantrel_calibration.model.arm_model_file import arm_model_document  # noqa: E402

SAMPLE_TIME_S = main_job.SAMPLE_TIME_S
CALIBRATED_PAYLOAD_KG = 1.5
PAYLOAD_RANGE_KG = (0.0, 3.0)
MAX_MODES = 2
ADAPTIVE = _shaper_core.ModalInferenceStrategy.ADAPTIVE
# The smoothness asked of a command a drive accepts: peak acceleration and
# jerk at most these many times the raw command's.
ROUGHNESS_BOUNDS = (1.5, 5.0)
# The check's margin on raw: a calibrated model's modes are a few per cent
# off, and so is what it predicts.
RESIDUAL_MARGIN = 0.9
CALIBRATED_BUNDLE = os.path.join(ur5.BUILD_DIR, "calibration", "off_its_URDF", "bundle")
OUTPUTS = ("shaped", "goal_fixed_modes", "model_modes_at_goal", "model_modes_along_move", "raw")


def exact_bundle(output, seed):
    """(bundle folder, URDF the session reads): a bundle trained on the
    model of the arm off its URDF exactly as it is, with that model inside."""
    arm = harm.arm_off_its_urdf(CALIBRATED_PAYLOAD_KG, seed)
    os.makedirs(output, exist_ok=True)
    urdf = os.path.join(output, "ur5_as_it_is.urdf")
    with open(urdf, "w", encoding="utf-8") as out:
        out.write(arm.true_urdf_text)
    path = os.path.join(output, "exact_bundle")
    if os.path.exists(os.path.join(path, model_calibration.ARM_MODEL_FILE)):
        return path, urdf
    hardening = np.full(6, calibration_example.EFFECTS["hardening_rad2"])
    model = ArmModel(urdf, arm.stiffness_nm_rad, arm.damping_nms_rad, hardening_rad2=hardening)
    document = arm_model_document(model, list(PAYLOAD_RANGE_KG), [CALIBRATED_PAYLOAD_KG],
                                  np.atleast_2d(ur5.START_RAD),
                                  {"name": "exact", "free": [], "held_out_errors": {}, "chosen_by": "the arm"}, {},
                                  {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})
    lower, upper = (np.asarray(v) for v in _shaper_core.Dynamics(urdf).joint_limits)
    print(f"training a bundle on the arm's exact model in {path} ...", flush=True)
    model_calibration.write_model_bundle(model, document, path, (lower, upper), PAYLOAD_RANGE_KG, MAX_MODES,
                                         model_calibration.mode_branches.DEFAULT_MIN_SHARE, seed, overwrite=True,
                                         sample_times_s=(SAMPLE_TIME_S,))
    return path, urdf


def calibrated_bundle(output, seed):
    """(bundle folder, URDF): the calibration's bundle of the arm off its
    URDF, from its recordings at the calibrated payload."""
    if os.path.exists(os.path.join(CALIBRATED_BUNDLE, model_calibration.ARM_MODEL_FILE)):
        return CALIBRATED_BUNDLE, ur5.default_urdf()
    path = os.path.join(output, "calibrated_bundle")
    if not os.path.exists(os.path.join(path, model_calibration.ARM_MODEL_FILE)):
        print(f"calibrating the arm off its URDF into {path} (about 100 s) ...", flush=True)
        arm = harm.arm_off_its_urdf(CALIBRATED_PAYLOAD_KG, seed)
        plan = vc.workspace_plan(ur5.default_urdf(), sensor=vc.Accelerometer(**calibration_example.SENSOR))
        recordings = calibration_example.record(arm, plan.experiments, os.path.join(output, "recordings"), seed + 1)
        model_calibration.calibrate_model(recordings, ur5.default_urdf(), path, payload_range_kg=PAYLOAD_RANGE_KG,
                                          max_modes=MAX_MODES, seed=seed, overwrite=True, show_progress=False)
    return path, ur5.default_urdf()


def session(bundle, urdf, payload_kg, timing):
    return _shaper_core.ShaperCore(_shaper_core.BackendConfiguration(
        sample_time_s=SAMPLE_TIME_S, model_directory=bundle, urdf_filepath=urdf, num_axes=6,
        side_length_m=main_job.FEATURE_SIDE_LENGTH_M, base_height_m=main_job.FEATURE_BASE_HEIGHT_M, num_joints=6,
        probability_threshold=0.5, shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False,
        residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False,
        impulse_timing=timing, tcp_payload_mass_kg=payload_kg))


def configurations():
    limits = main_job.switch_limits(ur5.Arm(ur5.default_urdf()))
    return (("plain", dict(residual_shaping_strategy=None, modal_inference_strategy=ADAPTIVE)),
            ("main job", main_job.shaping_arguments(limits)))


Figures = collections.namedtuple("Figures", "today checked acceleration jerk output")


def run(bundle, urdf, payloads, timings, moves, seed, verbose, bounds, prefer_least, fallback, margin):
    """{(timing, configuration): [Figures per payload and move]}; `bounds`
    the check's (peak acceleration, peak jerk) ratios to raw's, or None;
    `prefer_least` the check's `prefer_least_residual`; `fallback` its
    fallback; `margin` its `max_residual_ratio_to_raw`."""
    results = collections.defaultdict(list)
    for payload in payloads:
        arm = harm.arm_off_its_urdf(payload, seed)
        raws = [(label, raw, calibration_example.residual_mm(arm, raw)) for label, raw in moves]
        for timing in timings:
            for name, arguments in configurations():
                today = session(bundle, urdf, payload, timing)
                core = session(bundle, urdf, payload, timing)
                check = _shaper_core.ModelCheck(core, max_peak_acceleration_ratio=bounds and bounds[0],
                                                max_peak_jerk_ratio=bounds and bounds[1],
                                                prefer_least_residual=prefer_least, fallback=fallback,
                                                max_residual_ratio_to_raw=margin)
                for label, raw, raw_mm in raws:
                    unchecked = today.process_trajectory(raw, **arguments).positions
                    checked = check.process_trajectory(raw, **arguments).positions
                    output = check.last_diagnostics["output"]
                    gain, acceleration, jerk = harm.judge(arm, raw, checked, raw_mm)
                    figures = Figures(raw_mm / calibration_example.residual_mm(arm, unchecked), gain, acceleration,
                                      jerk, output)
                    results[timing, name].append(figures)
                    if verbose:
                        print(f"  {payload:3.1f} kg {timing:>13} {name:>8} {label:>8}: raw {raw_mm:6.3f} mm, today "
                              f"{figures.today:7.2f}x, checked {gain:7.2f}x ({output}), acceleration "
                              f"{acceleration:5.2f}, jerk {jerk:7.1f}", flush=True)
    return results


def summary_lines(results):
    lines = [f"  {'timing':>13} {'configuration':>13}  {'today: median / worst':>22}  "
             f"{'checked: median / worst':>24}  {'acc':>5} {'jerk':>7}  never worse  "
             "returned (shaped / goal's / model's / along the move / raw)"]
    for (timing, name), figures in sorted(results.items()):
        today = np.array([f.today for f in figures])
        checked = np.array([f.checked for f in figures])
        counts = collections.Counter(f.output for f in figures)
        lines.append(f"  {timing:>13} {name:>13}  {np.median(today):9.2f}x / {today.min():8.2f}x  "
                     f"{np.median(checked):10.2f}x / {checked.min():9.2f}x  "
                     f"{max(f.acceleration for f in figures):5.2f} {max(f.jerk for f in figures):7.1f}  "
                     f"{int(np.sum(checked >= 1.0)):5d} of {len(figures):<3d}  "
                     + " / ".join(str(counts[o]) for o in OUTPUTS))
    return lines


def recorded(results):
    """`run`'s figures as a record holds them (`results_record`): per
    timing and configuration, each move's figures."""
    return {f"{timing}, {name}": [figures._asdict() for figures in listed]
            for (timing, name), listed in sorted(results.items())}


RETURNED = (("shaped", "shaped"), ("model_modes_at_goal", "the model's modes at the goal"),
            ("model_modes_along_move", "the model's modes along the move"),
            ("goal_fixed_modes", "the bundle's modes at the goal"), ("raw", "raw"))
BUNDLE_ROWS = {"exact": "the arm's exact model, and a bundle trained on it",
               "calibrated": "calibrated from the arm's recordings (1.5 kg, for 0\u20133 kg)"}


def tables(measured):
    """{table name: Markdown lines}, from the figures a run recorded: per
    bundle, over its timings and configurations, today's unchecked median /
    worst (their range), the checked ones, the worst peak acceleration and
    jerk against raw's, the moves left no worse than raw, and what the
    check returned (where every setting returned alike, the counts of one)."""
    figure, span = results_record.figure, results_record.span
    outputs = [o for o, _ in RETURNED if any(f["output"] == o for settings in measured["bundles"].values()
                                                for listed in settings.values() for f in listed)]
    rows = []
    for which, settings in measured["bundles"].items():
        today = [np.array([f["today"] for f in listed]) for listed in settings.values()]
        checked = [np.array([f["checked"] for f in listed]) for listed in settings.values()]
        counts = {" / ".join(str(sum(f["output"] == o for f in listed)) for o in outputs)
                  for listed in settings.values()}
        no_worse = {f"{int(np.sum(c >= 1.0))} of {len(c)}" for c in checked}
        flat = [f for listed in settings.values() for f in listed]
        rows.append((BUNDLE_ROWS[which],
                     f"{span([np.median(t) for t in today])}\u00d7 / {span([t.min() for t in today])}\u00d7",
                     f"{span([np.median(c) for c in checked], 3)}\u00d7 / {span([c.min() for c in checked], 3)}\u00d7",
                     f"{figure(max(f['acceleration'] for f in flat), 3)} / {figure(max(f['jerk'] for f in flat))}",
                     "; ".join(sorted(no_worse)), "; ".join(sorted(counts))))
    header = ("bundle and arm model", "today, unchecked: median / worst", "checked: median / worst",
              "worst peak acceleration / jerk against raw", "no worse than raw",
              "returned: " + " / ".join(dict(RETURNED)[o] for o in outputs))
    return {"checked": results_record.markdown_table(header, rows), "payloads": payloads_table(measured)}


def payloads_table(measured):
    """The lines of the table per bundle and payload: the checked output's
    median over the moves and its gain on the main job's move (the last of
    each payload's moves), and today's unchecked gain there with accrued
    phase; each the range over the settings measured."""
    span = results_record.span
    payloads = measured["payloads_kg"]
    rows = []
    for which, settings in measured["bundles"].items():
        # Each setting's figures run payload by payload, the same moves each.
        per_payload = {key: np.array_split(np.array([(f["checked"], f["today"]) for f in listed]), len(payloads))
                       for key, listed in settings.items()}
        accrued = [key for key in settings if key.startswith("accrued_phase")]

        def cells(pick, keys):
            return " / ".join(f"{span([pick(per_payload[key][index]) for key in keys])}\u00d7"
                              for index in range(len(payloads))) if keys else "\u2013"
        rows.append((BUNDLE_ROWS[which], cells(lambda figures: np.median(figures[:, 0]), list(settings)),
                     cells(lambda figures: figures[-1, 0], list(settings)),
                     cells(lambda figures: figures[-1, 1], accrued)))
    kg = " / ".join(f"{p:g}" for p in payloads) + " kg"
    header = ("bundle and arm model", f"checked, median: {kg}", f"checked, main job's move: {kg}",
              f"today, unchecked, accrued phase, main job's move: {kg}")
    return results_record.markdown_table(header, rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", default=os.path.join(ur5.BUILD_DIR, "following_check"))
    parser.add_argument("--moves", type=int, default=8)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--payload", type=float, action="append", help="kg; default 0, 1.5 and 3")
    parser.add_argument("--timing", action="append", choices=main_job.TIMINGS, help="default both")
    parser.add_argument("--bundle", action="append", choices=("exact", "calibrated"), help="default both")
    parser.add_argument("--verbose", action="store_true", help="a line per move")
    parser.add_argument("--bounds", type=float, nargs=2, default=ROUGHNESS_BOUNDS, metavar=("ACC", "JERK"),
                        help="the check's bounds on peak acceleration and jerk against raw's (default 1.5 5)")
    parser.add_argument("--unbounded", action="store_true", help="check the residual alone")
    parser.add_argument("--margin", type=float, default=RESIDUAL_MARGIN,
                        help="the check's max_residual_ratio_to_raw (default 0.9)")
    parser.add_argument("--fallback", default="model_modes_along_move",
                        choices=("model_modes_at_goal", "model_modes_along_move", "goal_fixed_modes", "raw"),
                        help="the check's fallback; default the check's own")
    parser.add_argument("--first-passing", action="store_true",
                        help="return the shaped output whenever it passes (default: the passing candidate the "
                             "model predicts the least residual for)")
    results_record.add_record_option(parser)
    args = parser.parse_args()
    results_record.check_record_path(parser, args.record)
    moves = harm.moves(args.moves, args.seed)
    makers = {"exact": exact_bundle, "calibrated": calibrated_bundle}
    measured = {"payloads_kg": list(args.payload or harm.PAYLOADS_KG), "bundles": {}}
    for which in args.bundle or ("exact", "calibrated"):
        bundle, urdf = makers[which](args.output, args.seed)
        print(f"\n{which} bundle ({bundle}) and its arm model; {len(moves)} moves, times less tool-point residual "
              f"than raw on the arm, the checked output's worst peak acceleration and jerk against raw's:", flush=True)
        results = run(bundle, urdf, args.payload or harm.PAYLOADS_KG, args.timing or main_job.TIMINGS, moves,
                      args.seed, args.verbose, None if args.unbounded else args.bounds, not args.first_passing,
                      args.fallback, args.margin)
        print("\n".join(summary_lines(results)), flush=True)
        measured["bundles"][which] = recorded(results)
    print("\n" + "\n".join(tables(measured)["checked"]))
    results_record.record_run(args.record, __file__, measured)


if __name__ == "__main__":
    main()
