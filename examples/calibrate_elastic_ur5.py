"""Calibrating an arm, end to end, on a simulated one: the UR5 of
example-robot-data with an elastic joint per axis (`vantrel_calibration.
ElasticArm`), whose modes nobody tells the shaper.

1. The excitation plan: poses spread over a box around the main job's move,
   a 3 mrad step of each axis at each pose.
2. The plan played on the arm, an accelerometer on the last link recording
   with noise 40 dB below the vibration it measures.
3. Calibration (`vantrel_calibration.calibrate`): the modes of every
   recording, the arm's modes by pose, per axis the modes that hold the
   most of its response, the networks, a bundle; once for each count of
   modes per axis (two fit today's bundle format, more need the
   multi-mode one).
4. The main job's move shaped with each bundle through `ShaperCore`: plain
   shaping with the modes of every pose (ADAPTIVE) and the main job's own
   configuration (aligned tail and switch under limits), under both impulse
   timings; then played on the arm, and on arms 10 % softer and stiffer than
   the one calibrated.
5. What the arm allows: the same move shaped with the arm's exact linearised
   modes at every pose, the same modes per axis as the calibration chose.

Residual vibration is the tool point's largest distance from where the arm
comes to rest, from when the shaped command rests, over 8 s.

    .venv/bin/python examples/calibrate_elastic_ur5.py [--max-modes 2 4] [--output build/calibration]
        [--stiffness K0 ... K5] [--damping D0 ... D5] [--payload KG]
"""

import argparse
import os
import time

import numpy as np

import ur5_flexible_move as ur5

ur5.use_built_modules()
import _shaper_core  # noqa: E402
import shaper_core_ur5_move as main_job  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration import calibration, report  # noqa: E402

SAMPLE_TIME_S = main_job.SAMPLE_TIME_S
POSES = 48
# The box the plan's poses fill: the main job's start and goal, 0.3 rad
# beyond each on every joint.
MARGIN_RAD = 0.3
NOISE_M_S2 = 0.01
STIFFNESS_AWAY = (0.9, 1.1)
ADAPTIVE = _shaper_core.control.shaper.ModalInferenceStrategy.ADAPTIVE


def measure(arm, output, show_progress=True):
    lower = np.minimum(ur5.START_RAD, ur5.GOAL_RAD) - MARGIN_RAD
    upper = np.maximum(ur5.START_RAD, ur5.GOAL_RAD) + MARGIN_RAD
    plan = vc.excitation_plan(vc.plan_poses(lower, upper, POSES, seed=0))
    started = time.monotonic()
    recordings = vc.record_on_arm(arm, plan, vc.Accelerometer(noise_m_s2=NOISE_M_S2, seed=1))
    folder = os.path.join(output, "recordings")
    os.makedirs(folder, exist_ok=True)
    for experiment, recording in zip(plan, recordings):
        vc.write_recording(os.path.join(folder, experiment.name + ".npz"), recording)
    print(f"plan: {POSES} poses x 6 axes, {sum(len(e.command_rad) for e in plan) * SAMPLE_TIME_S / 60:.0f} min of "
          f"arm time, simulated in {time.monotonic() - started:.0f} s -> {folder}")
    return folder


def configuration(bundle, timing, payload_kg):
    return _shaper_core.BackendConfiguration(
        sample_time_s=SAMPLE_TIME_S, model_directory=bundle, urdf_filepath=ur5.default_urdf(), num_axes=6,
        side_length_m=main_job.FEATURE_SIDE_LENGTH_M, base_height_m=main_job.FEATURE_BASE_HEIGHT_M, num_joints=6,
        probability_threshold=0.5, shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False,
        residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False,
        impulse_timing=timing, tcp_payload_mass_kg=payload_kg)


def shaped_moves(bundle, raw, limits, payload_kg):
    """(label, shaped command, the switch's fallback or None) of each way
    the bundle shapes the move."""
    moves = []
    for timing in main_job.TIMINGS:
        for label, arguments in (("plain shaping", dict(residual_shaping_strategy=None,
                                                        modal_inference_strategy=ADAPTIVE)),
                                 ("main job", main_job.shaping_arguments(limits))):
            session = _shaper_core.ShaperCore(configuration(bundle, timing, payload_kg))
            shaped = session.process_trajectory(raw, **arguments).positions
            fallback = None if label == "plain shaping" else session.last_residual_switch_diagnostics.fallback_reason
            moves.append((f"{label}, {timing}", shaped, fallback))
    return moves


def residual_mm(arm, command):
    return arm.residual_mm(command, SAMPLE_TIME_S, int(main_job.rest_index(command, command[-1]).max()))


def exact_modes_move(arm, raw, ranks):
    """`raw` shaped per axis, accrued-phase timing, with the arm's exact
    linearised modes of `ranks` at the pose the shaped command reached on
    the sample before (as ADAPTIVE infers them)."""
    shapers = [_shaper_core.control.runtime.ImpulseShaper(SAMPLE_TIME_S, None, "accrued_phase") for _ in ranks]
    rows, previous = [], raw[0]
    for i in range(len(raw) + 5000):
        target = raw[min(i, len(raw) - 1)]
        modes = arm.linear_modes(previous)
        row = np.array([s.shape_sample(float(target[j]), np.c_[modes.frequencies_rad_s[r], modes.damping_ratios[r]])[0]
                        for j, (s, r) in enumerate(zip(shapers, ranks))])
        rows.append(row)
        previous = row
        if i >= len(raw) - 1 and np.abs(row - raw[-1]).max() < 1e-10:
            break
    return np.array(rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max-modes", type=int, nargs="+", default=[2, 3, 4], help="modes per axis to calibrate")
    parser.add_argument("--output", default=os.path.join(ur5.BUILD_DIR, "calibration"))
    parser.add_argument("--stiffness", type=float, nargs=6, help="N·m/rad per joint (default: the UR5 defaults)")
    parser.add_argument("--damping", type=float, nargs=6, help="N·m·s/rad per joint")
    parser.add_argument("--payload", type=float, default=0.0, help="kg at the tool point")
    args = parser.parse_args()
    arm = vc.ElasticArm(stiffness_nm_rad=args.stiffness, damping_nms_rad=args.damping, payload_kg=args.payload)
    print(f"the arm: UR5 of example-robot-data with {arm.payload_kg} kg at the tool point, joint stiffness "
          f"{np.round(arm.stiffness_nm_rad, 1).tolist()} N·m/rad, damping {np.round(arm.damping_nms_rad, 2).tolist()} "
          f"N·m·s/rad")
    folder = measure(arm, args.output)
    raw = main_job.rest_then(ur5.rest_to_rest_move(ur5.Arm(ur5.default_urdf()), ur5.START_RAD, ur5.GOAL_RAD,
                                                   SAMPLE_TIME_S)[0])
    limits = main_job.switch_limits(ur5.Arm(ur5.default_urdf()))
    arms = [("calibrated", arm)] + [(f"stiffness x{s}", vc.ElasticArm(stiffness_nm_rad=s * arm.stiffness_nm_rad,
                                                                       damping_nms_rad=arm.damping_nms_rad,
                                                                       payload_kg=arm.payload_kg))
                                    for s in STIFFNESS_AWAY]
    raws = {name: residual_mm(a, raw) for name, a in arms}
    rows, best_exact, chosen = [], {}, {}
    for modes in args.max_modes:
        bundle = os.path.join(args.output, f"bundle_{modes}_modes")
        result = calibration.calibrate_folder(folder, ur5.default_urdf(), bundle, max_modes=modes, overwrite=True)
        report.write_report(result, bundle + "_report")
        print(f"\ncalibrated, at most {modes} modes per axis:")
        print("\n".join("  " + line for line in report.summary_lines(result)))
        ranks = [fit.ranks for fit in result.axes]
        chosen[modes] = ranks
        for label, shaped, fallback in shaped_moves(bundle, raw, limits, arm.payload_kg):
            delay_ms = 1e3 * SAMPLE_TIME_S * (main_job.rest_index(shaped, raw[-1]).max() - len(raw) + 1)
            cells = [raws[name] / residual_mm(a, shaped) for name, a in arms]
            rows.append((f"{modes} modes, {label}", cells, delay_ms, fallback))
        exact = exact_modes_move(arm, raw, ranks)
        best_exact[modes] = raws["calibrated"] / residual_mm(arm, exact)
    print(f"\nresidual vibration at the tool point: raw {raws['calibrated']:.2f} mm on the calibrated arm "
          f"({', '.join(f'{raws[n]:.2f} mm {n}' for n, _ in arms[1:])}); times less than raw:")
    print(f"{'bundle, shaping':<46}" + "".join(f"{name:>16}" for name, _ in arms) + f"{'delay [ms]':>12}")
    for label, cells, delay_ms, fallback in rows:
        note = f"  (switch: {fallback})" if fallback else ""
        print(f"{label:<46}" + "".join(f"{c:>15.1f}x" for c in cells) + f"{delay_ms:>12.0f}{note}")
    print("\nwhat the arm allows: its exact linearised modes at every pose, accrued phase, the same modes per axis:")
    for modes, reduction in best_exact.items():
        print(f"  at most {modes} modes per axis {chosen[modes]}: {reduction:.1f}x")
    best = max(best_exact.values())
    calibrated = max(cells[0] for label, cells, _, _ in rows if "accrued_phase" in label)
    print(f"best calibrated (accrued phase) {calibrated:.1f}x = {100 * calibrated / best:.0f} % of the best the "
          f"arm allows, {best:.1f}x")


if __name__ == "__main__":
    main()
