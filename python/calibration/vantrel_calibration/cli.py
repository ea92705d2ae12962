"""The calibration command: from a folder of recordings and a URDF to a
shaper bundle and a report.

    vantrel-calibrate RECORDINGS --urdf ROBOT.urdf --bundle OUT [--report DIR]
    python -m vantrel_calibration RECORDINGS --urdf ROBOT.urdf --bundle OUT

and its helpers, for trying calibration on the simulated arm:

    vantrel-calibrate plan --lower ... --upper ... --poses 48 --out PLAN.npz
    vantrel-calibrate simulate PLAN.npz --out RECORDINGS [--noise 0.01]
"""

import argparse
import os
import sys

import numpy as np

from . import calibration as calibration_module
from . import excitation, report
from .recording import RecordingError, write_recording


def _calibrate(args):
    try:
        result = calibration_module.calibrate_folder(
            args.recordings, args.urdf, args.bundle, max_modes=args.max_modes, min_share=args.min_share,
            held_out_fraction=args.held_out, seed=args.seed, skip_refused=args.skip_refused,
            overwrite=args.overwrite)
    except (RecordingError, calibration_module.CalibrationError, FileExistsError, ValueError) as error:
        print(f"vantrel-calibrate: {error}", file=sys.stderr)
        return 2
    print("\n".join(report.summary_lines(result)))
    folder = args.report or os.path.join(os.path.dirname(os.path.abspath(args.bundle)),
                                         os.path.basename(os.path.abspath(args.bundle)) + "_report")
    written = report.write_report(result, folder)
    print(f"report: {folder} ({len(written)} files)")
    return 0


def _plan(args):
    lower, upper = np.array(args.lower, dtype=float), np.array(args.upper, dtype=float)
    limits_rad = None
    if args.urdf:
        import _shaper_core

        limits_rad = _shaper_core.Dynamics(args.urdf).joint_limits
    try:
        poses = excitation.plan_poses(lower, upper, args.poses, seed=args.seed, joint_limits_rad=limits_rad)
    except ValueError as error:
        print(f"vantrel-calibrate: {error}", file=sys.stderr)
        return 2
    limits = excitation.ExcitationLimits(args.max_velocity, args.max_acceleration, args.max_jerk)
    excitation.write_plan(args.out, poses, args.step, limits, args.sample_time, record_s=args.record)
    print(f"plan: {len(poses)} poses x {poses.shape[1]} axes = {len(poses) * poses.shape[1]} experiments "
          f"-> {args.out} (whether a pose collides is yours to check)")
    return 0


def _simulate(args):
    from .elastic_arm import Accelerometer, ElasticArm

    arm = ElasticArm(args.urdf, args.stiffness, args.damping, args.payload)
    plan = excitation.read_plan(args.plan)
    accelerometer = Accelerometer(noise_m_s2=args.noise, seed=args.seed)
    os.makedirs(args.out, exist_ok=True)
    recordings = excitation.record_on_arm(arm, plan, accelerometer, measure_joint_angles=args.joint_angles)
    for experiment, recording in zip(plan, recordings):
        write_recording(os.path.join(args.out, experiment.name + ".npz"), recording)
    print(f"simulated {len(plan)} experiments -> {args.out}")
    return 0


def parser():
    top = argparse.ArgumentParser(prog="vantrel-calibrate", description=__doc__.split("\n\n")[0])
    commands = top.add_subparsers(dest="command")
    run = commands.add_parser("calibrate", help="recordings and a URDF to a bundle and a report (the default)")
    run.add_argument("recordings", help="folder of .npz recordings")
    run.add_argument("--urdf", required=True, help="the robot's URDF")
    run.add_argument("--bundle", required=True, help="folder to write the bundle to")
    run.add_argument("--report", help="folder for the report (default: beside the bundle, <bundle>_report)")
    run.add_argument("--max-modes", type=int, default=calibration_module.DEFAULT_MAX_MODES,
                     help="modes per axis at most: 2 in today's bundle format, up to 4 in the multi-mode one")
    run.add_argument("--min-share", type=float, default=calibration_module.mode_branches.DEFAULT_MIN_SHARE,
                     help="shape an axis for the modes holding at least this share of its response")
    run.add_argument("--held-out", type=float, default=calibration_module.DEFAULT_HELD_OUT_FRACTION,
                     help="fraction of the poses the networks are checked on")
    run.add_argument("--seed", type=int, default=0, help="chooses the held-out poses")
    run.add_argument("--skip-refused", action="store_true",
                     help="leave out recordings that hold no usable mode instead of stopping")
    run.add_argument("--overwrite", action="store_true", help="replace an existing bundle folder")
    run.set_defaults(handler=_calibrate)
    plan = commands.add_parser("plan", help="an excitation plan: poses in a box, a small step per axis")
    plan.add_argument("--lower", type=float, nargs="+", required=True, help="lowest angle per joint, rad")
    plan.add_argument("--upper", type=float, nargs="+", required=True, help="highest angle per joint, rad")
    plan.add_argument("--urdf", help="the robot: the box must lie within its joint limits")
    plan.add_argument("--poses", type=int, default=48)
    plan.add_argument("--step", type=float, default=excitation.DEFAULT_STEP_RAD, help="step, rad")
    plan.add_argument("--sample-time", type=float, default=excitation.DEFAULT_SAMPLE_TIME_S, help="s")
    plan.add_argument("--record", type=float, default=excitation.DEFAULT_RECORD_S, help="s after each step")
    plan.add_argument("--max-velocity", type=float, default=1.0, help="rad/s")
    plan.add_argument("--max-acceleration", type=float, default=20.0, help="rad/s²")
    plan.add_argument("--max-jerk", type=float, default=400.0, help="rad/s³")
    plan.add_argument("--seed", type=int, default=0)
    plan.add_argument("--out", required=True, help="the plan file (.npz)")
    plan.set_defaults(handler=_plan)
    simulate = commands.add_parser("simulate", help="play a plan on the simulated elastic arm, write recordings")
    simulate.add_argument("plan", help="a plan file written by `plan`")
    simulate.add_argument("--out", required=True, help="folder for the recordings")
    simulate.add_argument("--urdf", help="the robot (default: example-robot-data's UR5)")
    simulate.add_argument("--stiffness", type=float, nargs="+", help="N·m/rad per joint")
    simulate.add_argument("--damping", type=float, nargs="+", help="N·m·s/rad per joint")
    simulate.add_argument("--payload", type=float, default=0.0, help="kg at the tool point")
    simulate.add_argument("--noise", type=float, default=0.01, help="accelerometer noise, m/s² (standard deviation)")
    simulate.add_argument("--joint-angles", action="store_true", help="record the link angles too")
    simulate.add_argument("--seed", type=int, default=0)
    simulate.set_defaults(handler=_simulate)
    return top


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] not in ("calibrate", "plan", "simulate", "-h", "--help"):
        argv.insert(0, "calibrate")
    args = parser().parse_args(argv)
    if args.command is None:
        parser().print_help()
        return 2
    return args.handler(args)


if __name__ == "__main__":
    sys.exit(main())
