"""The calibration command: from a folder of recordings and a URDF to the
arm's model, a shaper bundle trained on it and a report.

    vantrel-calibrate plan --urdf ROBOT.urdf --out PLAN.npz [--sensor-noise 0.05 --sensor-rate 800] [--second-payload]
    vantrel-calibrate RECORDINGS --urdf ROBOT.urdf --bundle OUT [--payload-range 0 3] [--report DIR]
    vantrel-calibrate bundle --arm-model OUT/arm_model.json --bundle OTHER [--payload-range 0 1]
    python -m vantrel_calibration RECORDINGS --urdf ROBOT.urdf --bundle OUT

and the second session, which measures what the feedforward gives on the arm:

    vantrel-calibrate session RECORDINGS --arm-model OUT/arm_model.json --out SESSION.npz
    (play SESSION.npz's commands on the arm, record each as a move into PLAYED)
    vantrel-calibrate validate RECORDINGS PLAYED --arm-model OUT/arm_model.json [--report DIR]

and, once the arm works, the model refined from its production moves:

    vantrel-calibrate refine MOVES --arm-model OUT/arm_model.json --out REFINED.json [--report DIR]

and, for a robot as its vendor ships it (a gripper's fingers held, the tool
on a link other than tool0), the same with the joints to calibrate, where
the others are held and the tool's link, on `plan` (the plan states them for
`simulate`) and on the calibration:

    vantrel-calibrate plan --urdf ROBOT.urdf --joints J1 ... J7 [--hold FINGER=0.04] --tool-frame LINK --out PLAN.npz

and, for trying calibration on the simulated arm:

    vantrel-calibrate simulate PLAN.npz --out RECORDINGS [--noise 0.05 --sensor-rate 800 ...]
    vantrel-calibrate simulate SESSION.npz --out PLAYED [the same arm's flags]

and learning a repeated move from its trials (TRIALS: trial0.npz, ...):

    vantrel-calibrate learn TRIALS --arm-model OUT/arm_model.json --reference SESSION.npz [--move NAME] \
        --out NEXT.npz [--report DIR]
    (play NEXT.npz's command on the arm, record it into TRIALS under its name), or on the simulated arm:
    vantrel-calibrate simulate NEXT.npz --out TRIALS --trial K [the same arm's flags]
"""

import argparse
import os
import re
import shlex
import sys

import numpy as np

from ..recording.file_checks import check_report_folder, track_written
from ..recording.progress import stage
from ..recording.recording import RecordingError, write_recording
from ..identify.blas_threads import one_blas_thread
from ..identify.identification import IdentificationError
from ..model.arm_model_file import ArmModelFileError
from ..model.joint_selection import JointSelection
from ..model.mode_weights import MODE_WEIGHTS
from ..model.model_identification import ModelIdentificationError
from ..model.model_structure import STRUCTURES, WITH_COMMON_HARDENING
from ..model.move_effects import EFFECT_GROUPS
from ..plan import excitation, feedforward_session, plan_file, plan_payloads, step_sizing
from ..plan import swings as swings_module
from ..plan import validation_moves as validation_moves_module
from ..bundle import calibration as calibration_module
from ..bundle import model_calibration
from ..bundle.bundle import BundleError
from ..report import model_report, report
from . import cli_checks as checks
from .interruption import interrupted

# What the library documents it raises on input it refuses. OSError is a
# file that cannot be read or written (FileExistsError among them); a
# BundleError a bundle that did not come out as fitted. Anything else is a
# fault of this package and keeps its traceback.
_REFUSALS = (RecordingError, calibration_module.CalibrationError, model_calibration.ModelCalibrationError,
             ModelIdentificationError, IdentificationError, ArmModelFileError, BundleError, ValueError, OSError)


# The plan's and the calibration's arguments, as the command's flags name
# them: a refusal on the command line names the flag to change. Plain words
# ("count") are the plan's arguments only there: elsewhere they are prose.
_FLAGS = (("lower_rad/upper_rad", "--lower/--upper"), ("lower_rad and upper_rad", "--lower and --upper"),
          ("max_arm_time_s", "--max-arm-time"), ("floor_m", "--floor"), ("payload_range_kg", "--payload-range"),
          ("max_modes", "--max-modes"), ("min_share", "--min-share"), ("held_out_fraction", "--held-out"),
          ("step_rad", "--step"), ("sample_time_s", "--sample-time"), ("record_s", "--record"),
          ("max_velocity_rad_s", "--max-velocity"), ("max_acceleration_rad_s2", "--max-acceleration"),
          ("max_jerk_rad_s3", "--max-jerk"), ("stiffness_nm_rad", "--stiffness"), ("damping_nms_rad", "--damping"),
          ("hardening_rad2", "--hardening"), ("link_mass_error", "--link-mass-error"),
          ("link_inertia_error", "--link-inertia-error"), ("link_com_error_m", "--link-com-error"),
          ("sensor_mass_kg", "--sensor-mass"), ("servo_bandwidth_hz", "--servo-bandwidth"),
          ("servo_damping_ratio", "--servo-damping"), ("coulomb_fraction", "--friction"),
          ("viscous_nms_rad", "--viscous-friction"), ("soft_zone_ratio", "--soft-zone RATIO"),
          ("soft_zone_width_rad", "--soft-zone WIDTH"), ("quantization_m_s2", "--quantization"),
          ("tcp_payload", "--payload"),
          ("second_payload_kg", "--second-payload"), ("second_payload_share", "--second-payload-share"),
          ("swing_hold_s", "--swing-hold"), ("validation_moves", "--validation-moves"),
          ("default_payload_kg", "--default-payload"))
_PLAN_WORDS = (("count", "--poses"), ("repeats", "--repeats"), ("the box leaves", "the box (--lower/--upper) leaves"))


class _FileRefusal(ValueError):
    """A file given on the command line that its reader refuses: the names
    in its text are the file's keys, not flags."""


# Refusals that name a file and its keys, which the flags' names must not
# replace (a recording's `sample_time_s` is not --sample-time).
_ABOUT_FILES = (_FileRefusal, RecordingError, ArmModelFileError, OSError, IdentificationError,
                calibration_module.CalibrationError, model_calibration.ModelCalibrationError)


def _refuse(error, command=None):
    text = str(error)
    if not isinstance(error, _ABOUT_FILES):
        for name, flag in _FLAGS + (_PLAN_WORDS if command == "plan" else ()):
            text = re.sub(rf"(?<![\w.-]){re.escape(name)}(?![\w-])", flag, text)
    # One line, as a shell or a log shows it.
    text = re.sub(r"\s*\n\s*", " ", text.strip())
    print(f"vantrel-calibrate: {text}", file=sys.stderr)
    return 2


def _report_folder(args):
    return args.report or os.path.join(os.path.dirname(os.path.abspath(args.bundle)),
                                       os.path.basename(os.path.abspath(args.bundle)) + "_report")


def _calibrate(args):
    # Only the modes method uses it, but a value that is no fraction is a
    # mistake whichever method runs.
    checks.finite(args.held_out, "--held-out", 0.0, 1.0, high_open=True)
    if args.method == "modes":
        if args.default_payload is not None:
            raise checks.ArgumentRefusal("--default-payload: --method modes writes no arm-model file to state it in")
        return _calibrate_modes(args)
    # Naming a structure offers it, a shared hardening among them: that one
    # is opt-in either way. The four of the default keep their order within
    # WITH_COMMON_HARDENING, so naming them chooses as it always did.
    if args.structure is None:
        structures = WITH_COMMON_HARDENING if args.common_hardening else STRUCTURES
    else:
        structures = [s for s in WITH_COMMON_HARDENING if s.name in args.structure]
    if args.effects is not None and "none" in args.effects and args.effects != ["none"]:
        raise checks.ArgumentRefusal(f"--effects {' '.join(args.effects)}: none is springs alone, with no other "
                                     f"effect")
    dynamics = checks.urdf(args.urdf)
    selection = checks.calibrated_selection(args)
    if not selection.is_default:
        dynamics = checks.selected_robot(args.urdf, selection)
    checks.bundle_flags(args)
    lower, upper = checks.joint_box(dynamics, args.lower, args.upper, args.urdf)
    folder = _check_calibration_files(args, dynamics)
    recordings = calibration_module.read_recordings(args.recordings)
    _check_recorded_joints(recordings, dynamics, selection)
    effects = _effects(args, recordings)
    result = model_calibration.calibrate_model(
        recordings, args.urdf, args.bundle, payload_range_kg=args.payload_range, max_modes=args.max_modes,
        min_share=args.min_share, joint_lower_rad=lower, joint_upper_rad=upper, structures=structures,
        seed=args.seed, overwrite=args.overwrite, protected_paths={folder: "the report's folder (--report)"},
        mode_weights=args.mode_weights, effects=effects, default_payload_kg=args.default_payload, selection=selection,
        scan_swing_start=not args.single_swing_start, resize_rotor=not args.fixed_rotor)
    print("\n".join(model_report.summary_lines(result)))
    written = model_report.write_report(result, folder)
    print(f"report: {folder} ({len(written)} files)")
    return 0


def _check_recorded_joints(recordings, dynamics, selection):
    """Refuses recordings of some of the robot's joints only when no flag
    holds the others: the plan held them (a gripper's fingers), and the
    calibration must hold them alike, which the recordings do not say
    where."""
    named = next((r for r in recordings if r.joint_names is not None), None)
    moved = list(dynamics.joint_names)
    if named is None or list(named.joint_names) == moved or not selection.is_default:
        return
    if set(named.joint_names) < set(moved):
        held = [name for name in moved if name not in named.joint_names]
        raise checks.ArgumentRefusal(f"{named.path}: recorded joints {list(named.joint_names)}, not the URDF's "
                                     f"{', '.join(held)}: give --joints, --hold and --tool-frame as the plan was made "
                                     f"with (its held joints' positions)")


def _effects(args, recordings):
    """The effects the swings' fit may add: all without --effects, none for
    `none`. Effects asked for by name need swings to be told apart: steps
    alone cannot determine them, and a calibration that dropped them
    silently would pass springs off as what was asked."""
    if args.effects is None:
        return EFFECT_GROUPS
    if args.effects == ["none"]:
        return ()
    if not any(r.experiment == "swing" for r in recordings):
        raise checks.ArgumentRefusal(f"--effects {' '.join(args.effects)}: {args.recordings} holds no swings "
                                     f"(experiment \"swing\"), and the steps alone cannot determine an effect: "
                                     f"record a plan made with swings (plan's default), or leave --effects out")
    return tuple(args.effects)


def _check_calibration_files(args, dynamics):
    """The recordings folder, the bundle and the report: the bundle never
    replaces the others, and no file of the report is refused after the
    minutes of work; returns the report folder."""
    if not os.path.isdir(args.recordings):
        raise calibration_module.CalibrationError(f"{args.recordings}: holds no .npz recordings (it is not a "
                                                  f"folder)")
    folder = _report_folder(args)
    checks.bundle_folder(args.bundle, args.overwrite,
                         keep=(("the recordings folder", args.recordings), ("--report", folder), ("--urdf", args.urdf)))
    checks.report_folder(folder)
    files = model_report.REPORT_FILES if args.method == "model" else \
        report.report_files(len(dynamics.joint_limits[0]))
    check_report_folder(folder, files, create=False)
    return folder


def _calibrate_modes(args):
    dynamics = checks.urdf(args.urdf)
    if not checks.calibrated_selection(args).is_default:
        raise checks.ArgumentRefusal("--joints, --hold and --tool-frame need --method model: the modes method "
                                     "fits every joint of the URDF")
    checks.bundle_flags(args)
    checks.joint_box(dynamics, args.lower, args.upper, args.urdf)
    folder = _check_calibration_files(args, dynamics)
    result = calibration_module.calibrate_folder(
        args.recordings, args.urdf, args.bundle, max_modes=args.max_modes, min_share=args.min_share,
        held_out_fraction=args.held_out, seed=args.seed, skip_refused=args.skip_refused,
        overwrite=args.overwrite, protected_paths={folder: "the report's folder (--report)"})
    print("\n".join(report.summary_lines(result)))
    written = report.write_report(result, folder)
    print(f"report: {folder} ({len(written)} files)")
    return 0


def _bundle(args):
    from ..model.arm_model_file import read_arm_model

    if args.urdf is not None:
        checks.urdf(args.urdf)
    checks.bundle_flags(args)
    checks.bundle_folder(args.bundle, args.overwrite, keep=(("--urdf", args.urdf),))
    # The box is checked against the robot the model was identified on,
    # before the minutes of training.
    model, _ = read_arm_model(args.arm_model, args.urdf)
    dynamics = checks.urdf(model.urdf_path, "the arm model's URDF")
    selection = JointSelection.of_model(model)
    if not selection.is_default:
        # The box is of the joints the model moves.
        dynamics = checks.selected_robot(model.urdf_path, selection)
    lower, upper = checks.joint_box(dynamics, args.lower, args.upper, model.urdf_path)
    result = model_calibration.bundle_from_arm_model(
        args.arm_model, args.bundle, payload_range_kg=args.payload_range, max_modes=args.max_modes,
        min_share=args.min_share, joint_lower_rad=lower, joint_upper_rad=upper, urdf_path=args.urdf,
        seed=args.seed, overwrite=args.overwrite, show_progress=True)
    low, high = result.payload_range_kg
    print(f"bundle: {result.path}, payloads {low:g}-{high:g} kg, modes by axis {result.ranks}")
    return 0


def _sensor(args):
    from ..simulation.elastic_arm import Accelerometer

    if args.sensor_noise is None:
        return None
    return Accelerometer(sample_time_s=1.0 / args.sensor_rate, offset_m=tuple(args.sensor_offset),
                         noise_m_s2=args.sensor_noise)


def _second_payload(args):
    """The plan's second payload: the arm bare unless one is named, none
    with --one-payload. One payload's mass hardly sets the scale that every
    stiffness, damping and mass share, which the modes cannot see; a known
    second mass does."""
    if args.one_payload:
        return None
    return 0.0 if args.second_payload is None else args.second_payload


def _plan(args):
    dynamics = checks.plan_flags(args)
    limits = excitation.ExcitationLimits(args.max_velocity, args.max_acceleration, args.max_jerk)
    timing = dict(limits=limits, sample_time_s=args.sample_time, record_s=args.record)
    checks.plan_playable(args, dynamics, timing)
    # The plan names the robot it is made for, so that it is never played
    # on another.
    robot = None if args.urdf is None else plan_file.plan_robot(args.urdf, args.selection)
    if args.one_payload and args.second_payload is not None:
        raise checks.ArgumentRefusal(f"--one-payload and --second-payload {args.second_payload:g}: a plan has one "
                                     f"payload or two")
    if args.second_payload_swings and (args.method == "box" or args.one_payload or args.swings is False):
        raise checks.ArgumentRefusal("--second-payload-swings needs --method workspace with its swings and a second "
                                     "payload (not --one-payload or --no-swings)")
    if args.method == "box":
        if args.second_payload is not None:
            raise checks.ArgumentRefusal("--second-payload needs --method workspace (its poses are chosen to spread "
                                         "both payloads over the loads and inertia)")
        if args.swings:
            raise checks.ArgumentRefusal("--swings needs --method workspace (each joint swings at the workspace "
                                         "pose where its inertia is largest)")
        if args.validation_moves:
            args.validation_moves = 0
        limits_rad = None if dynamics is None else dynamics.joint_limits
        poses = excitation.plan_poses(np.array(args.lower, dtype=float), np.array(args.upper, dtype=float),
                                      args.poses or 48, seed=args.seed, joint_limits_rad=limits_rad)
        # Made before it is written, so that a plan refused leaves no file.
        experiments = excitation.excitation_plan(poses, step_rad=args.step, **timing)
        written = plan_file.write_plan(args.out, poses, args.step, robot=robot, **timing)
    else:
        from ..plan.workspace import DEFAULT_WORKSPACE_POSES, workspace_plan

        plan = workspace_plan(args.urdf, sensor=_sensor(args), count=args.poses or DEFAULT_WORKSPACE_POSES,
                              lower_rad=args.lower, upper_rad=args.upper, floor_m=args.floor, seed=args.seed,
                              max_arm_time_s=args.max_arm_time, repeats=args.repeats,
                              second_payload_kg=_second_payload(args), second_payload_share=args.second_payload_share,
                              swings=args.swings is not False, swing_hold_s=args.swing_hold,
                              second_payload_swings=args.second_payload_swings,
                              unloaded_swings=not args.no_unloaded_swings, validation_moves=args.validation_moves,
                              selection=args.selection,
                              **_step_sizing(args), **timing)
        poses = plan.poses_rad
        written = plan_file.write_plan(args.out, poses, plan.steps_rad, repeats=plan.repeats,
                                       payloads_kg=plan.payloads_kg, robot=robot, swings=plan.swings,
                                       swing_hold_s=plan.swing_hold_s, validation_moves=plan.validation_moves,
                                       move_hold_s=plan.move_hold_s, **timing)
        experiments = plan.experiments
    print(f"plan: {len(poses)} poses x {poses.shape[1]} axes, {len(experiments)} experiments, "
          f"{excitation.arm_time_s(experiments) / 60:.1f} min of arm time -> {written} (whether a pose collides "
          f"is yours to check)")
    if args.method != "box" and plan.swings:
        swung = [e for e in experiments if e.kind == "swing"]
        print(f"swings: joints {', '.join(str(s.joint) for s in plan.swings)}, "
              f"{excitation.arm_time_s(swung):.0f} s of the arm time, after the steps at the payload you calibrate "
              f"at (--no-swings: none)")
    if args.method != "box" and plan.validation_moves:
        checked = [e for e in experiments if e.kind == "move"]
        print(f"validation moves: {len(checked)}, {excitation.arm_time_s(checked):.0f} s of the arm time, after the "
              f"swings: never fitted, the model is checked against them")
    if args.method != "box" and plan.payloads_kg is not None:
        print("payloads, in the plan's order:")
        print("\n".join(plan_payloads.payload_lines(plan.payloads_kg)))
    return 0


def _validation_moves(folder):
    """The validation moves (experiment "move") among the recordings of
    `folder`, the raw ones of the calibration's session."""
    moves = [r for r in calibration_module.read_recordings(folder) if r.experiment == "move"]
    if not moves:
        raise calibration_module.CalibrationError(f"{folder}: holds no validation moves (recordings of experiment "
                                                  f"\"move\"; a plan's --validation-moves)")
    return moves


def _session(args):
    from ..model.arm_model_file import read_arm_model

    checks.plan_file(args.out)
    read_arm_model(args.arm_model)
    raw = _validation_moves(args.recordings)
    try:
        written = feedforward_session.write_session(args.out, args.arm_model, raw)
    except ValueError as error:
        raise _FileRefusal(str(error)) from None
    session = feedforward_session.read_session(written)
    arm_time_s = sum(len(c) for c in session.commands_rad) * session.sample_time_s
    print(f"session: the feedforward of {len(raw)} validation moves, {arm_time_s:.0f} s of arm time -> {written}; "
          f"play each command at its payload, record it as a move named as its raw recording (move0.npz, ...) "
          f"into a folder of its own, then run `vantrel-calibrate validate {args.recordings} FOLDER --arm-model "
          f"{args.arm_model}`")
    return 0


def _validate(args):
    from ..model.arm_model_file import arm_model_text, read_arm_model, write_arm_model
    from ..model.validation import slowest_mode_rad_s, validate_feedforward, with_validations

    _, document = read_arm_model(args.arm_model)
    slowest = slowest_mode_rad_s(document)
    if slowest is None:
        raise ArmModelFileError(args.arm_model, "holds no modes it was fitted to (fit.modes): a calibration's file "
                                                "reads the moves' residuals at its slowest mode", "fit")
    raw = _validation_moves(args.recordings)
    played = {feedforward_session.session_name(r.path): r for r in calibration_module.read_recordings(args.played)}
    names = [feedforward_session.session_name(r.path) for r in raw]
    for name, recording in zip(names, raw):
        if name not in played:
            raise _FileRefusal(f"{args.played}: holds no {name}.npz, the feedforward of {recording.path} (play the "
                               f"session `vantrel-calibrate session` writes and record each move under its name)")
    strangers = sorted(set(played) - set(names))
    if strangers:
        raise _FileRefusal(f"{played[strangers[0]].path}: the feedforward of no validation move in {args.recordings}")
    folder = args.report or os.path.dirname(os.path.abspath(args.arm_model)) + "_report"
    checks.report_folder(folder)
    check_report_folder(folder, model_report.VALIDATION_FILES, create=False)
    try:
        validations = validate_feedforward(args.arm_model, raw, [played[name] for name in names], slowest)
    except ValueError as error:
        raise _FileRefusal(str(error)) from None
    # Everything is made before anything is written: a file refused leaves
    # the others as they were.
    updated = with_validations(document, validations, slowest)
    arm_model_text(args.arm_model, updated)
    reports = model_report.validation_report_texts(validations, folder)
    write_arm_model(args.arm_model, updated)
    written = model_report.write_report_texts(reports, folder)
    print("\n".join(model_report.validation_lines(validations)))
    print(f"arm model: {args.arm_model} (fit.validation); report: {folder} ({len(written)} files)")
    return 0


def _learn(args):
    from ..report.learning_report import LEARNING_FILES, LEARNING_PLOT, summary_lines, write_learning_report
    from ..learning.move_trials import learn_trials, write_next_command

    checks.plan_file(args.out)
    if args.sensor_offset is not None:
        checks.all_finite(args.sensor_offset, "--sensor-offset")
    if os.path.isdir(args.trials) and os.path.samefile(os.path.dirname(os.path.abspath(args.out)), args.trials):
        raise checks.ArgumentRefusal(f"--out {args.out}: in the trials' folder {args.trials}, where only the trials' "
                                     f"recordings belong")
    if args.report is not None:
        checks.report_folder(args.report)
        check_report_folder(args.report, LEARNING_FILES + (LEARNING_PLOT,), create=False)
    try:
        # Every trial is replayed before anything is written: a refusal
        # leaves the files as they were.
        learnt = learn_trials(args.arm_model, args.reference, args.trials, args.move, args.sensor_offset,
                              learner_options={"quick": False} if args.full_step else None, show_progress=True)
    except ValueError as error:
        raise _FileRefusal(str(error)) from None
    written = write_next_command(args.out, learnt)
    print("\n".join(summary_lines(learnt)))
    if args.report is not None:
        files, note = write_learning_report(learnt, args.report)
        print(f"report: {args.report} ({len(files)} files)" + (f"; {note}" if note else ""))
    print(f"trial {learnt.next_trial}'s command -> {written}: play it and record it as "
          f"{os.path.join(args.trials, f'trial{learnt.next_trial}.npz')}")
    return 0


def _refine(args):
    from ..model.arm_model_file import arm_model_text, read_arm_model, write_arm_model
    from ..model.model_refinement import refine_arm_model

    checks.output_file(args.out)
    read_arm_model(args.arm_model)
    folder = args.report
    if folder is not None:
        checks.report_folder(folder)
        check_report_folder(folder, model_report.REFINEMENT_FILES, create=False)
    recordings = calibration_module.read_recordings(args.recordings)
    try:
        with stage(f"refining the arm model from {len(recordings)} recordings"):
            refinement = refine_arm_model(args.arm_model, recordings, source=args.recordings)
    except ValueError as error:
        raise _FileRefusal(str(error)) from None
    # Everything is made before anything is written.
    arm_model_text(args.out, refinement.document)
    reports = {} if folder is None else model_report.refinement_report_texts(refinement)
    write_arm_model(args.out, refinement.document)
    written = model_report.write_report_texts(reports, folder) if reports else []
    print("\n".join(model_report.refinement_lines(refinement)))
    print(f"arm model: {args.out} (fit.refinements)" + ("" if folder is None else
                                                         f"; report: {folder} ({len(written)} files)"))
    return 0


def _step_sizing(args):
    """The workspace plan's step bounds the flags give (the defaults
    without them)."""
    return {name: value for name, value in (("min_step_rad", args.min_step), ("max_step_rad", args.max_step))
            if value is not None}


def simulated_effects(args):
    """The `ArmEffects` that `simulate`'s parsed flags `args` give the
    simulated arm, None where they give none: a program that plays other
    commands on the arm `simulate` recorded builds it from the same flags."""
    from ..simulation.arm_effects import ArmEffects

    joint_effects = (args.servo_bandwidth, args.friction, args.viscous_friction, args.soft_zone)
    if not (args.hardening is not None or args.link_mass_error or args.link_inertia_error or args.link_com_error
            or args.sensor_mass or any(flag is not None for flag in joint_effects)):
        return None

    def one_or_each(values):
        return None if values is None else (values[0] if len(values) == 1 else values)

    soft_ratio, soft_width = (None, None) if args.soft_zone is None else args.soft_zone
    return ArmEffects(hardening_rad2=one_or_each(args.hardening), link_mass_error=args.link_mass_error,
                      link_inertia_error=args.link_inertia_error, link_com_error_m=args.link_com_error,
                      sensor_mass_kg=args.sensor_mass, sensor_offset_m=tuple(args.sensor_offset),
                      seed=args.seed, servo_bandwidth_hz=one_or_each(args.servo_bandwidth),
                      servo_damping_ratio=one_or_each(args.servo_damping), coulomb_fraction=args.friction,
                      viscous_nms_rad=one_or_each(args.viscous_friction), soft_zone_ratio=soft_ratio,
                      soft_zone_width_rad=soft_width)


def _simulate(args):
    from ..simulation.elastic_arm import Accelerometer, ElasticArm, example_ur5_urdf

    # The joints the plan or the session holds and its tool, which the flags
    # need to count the joints; a file that cannot be read is refused below,
    # after the flags, as before.
    try:
        args.plan_selection = plan_file.robot_selection(feedforward_session.read_session(args.plan).robot) \
            if feedforward_session.is_session(args.plan) else plan_file.plan_selection(args.plan)
    except ValueError:
        args.plan_selection = None
    joints = checks.simulate_flags(args)
    try:
        if feedforward_session.is_session(args.plan):
            session = feedforward_session.read_session(args.plan)
            plan_file.check_robot(args.plan, session.robot, args.urdf or example_ur5_urdf(), what="a session",
                                  selection=args.selection)
            plan = session.experiments()
        else:
            plan = plan_file.read_plan(args.plan)
            plan_file.check_plan_robot(args.plan, args.urdf or example_ur5_urdf(), selection=args.selection)
    except ValueError as error:
        raise _FileRefusal(str(error)) from None
    if plan and len(plan[0].pose_rad) != joints:
        raise checks.ArgumentRefusal(f"{args.plan}: a plan for {len(plan[0].pose_rad)} joints; the robot (--urdf) "
                                     f"has {joints}")
    arm = ElasticArm(args.urdf, args.stiffness, args.damping, args.payload, effects=simulated_effects(args),
                     selection=None if args.selection.is_default else args.selection)
    accelerometer = Accelerometer(sample_time_s=1.0 / args.sensor_rate, offset_m=tuple(args.sensor_offset),
                                  noise_m_s2=args.noise, quantization_m_s2=args.quantization, seed=args.seed)
    drift = None
    if args.trial is not None:
        from ..simulation.trial_drift import TrialDrift, play_trial

        checks.trial_files(args, plan)
        given = (("stiffness_fraction", args.stiffness_drift), ("payload_fraction", args.payload_drift))
        drift = TrialDrift(**{name: value for name, value in given if value is not None}, seed=args.seed)
    try:
        if drift is None:
            recordings = excitation.record_on_arm(arm, plan, accelerometer, measure_joint_angles=args.joint_angles)
        else:
            recordings, (stiffness_scale, payload_scale) = play_trial(arm, plan, accelerometer, args.trial, drift,
                                                                      args.joint_angles)
    # The simulator's documented refusals of an arm it cannot play: springs
    # too soft to hold it (no static equilibrium), or too stiff for its step.
    except RuntimeError as error:
        raise checks.ArgumentRefusal(f"the simulated arm cannot play {args.plan} with this --stiffness, --damping "
                                     f"and --payload: {error}") from None
    # Made only once every recording is, so that a refusal leaves no folder.
    os.makedirs(args.out, exist_ok=True)
    for experiment, recording in zip(plan, recordings):
        write_recording(os.path.join(args.out, experiment.name + ".npz"), recording)
    print(f"simulated {len(plan)} experiments -> {args.out}")
    if drift is not None:
        print(f"trial {args.trial}: the springs at {stiffness_scale:.4f} of their stiffness, the payload at "
              f"{payload_scale:.4f} of the one declared, the noise drawn for this trial")
    payloads = sorted({recording.payload_kg for recording in recordings})
    if len(payloads) > 1:
        print(f"payloads recorded: {', '.join(f'{p:g}' for p in payloads)} kg")
    return 0


def _add_bundle_arguments(command, with_box=True):
    command.add_argument("--bundle", required=True, help="folder to write the bundle to")
    command.add_argument("--payload-range", type=float, nargs=2, metavar=("LOWER", "UPPER"),
                         help="payloads the bundle covers, kg (default: 0 to twice the recordings' payload; for "
                              "`bundle`, the arm model's own range)")
    if with_box:
        command.add_argument("--lower", type=float, nargs="+", help="joint box the bundle covers, lowest angle per "
                                                                    "joint, rad (default: the URDF's limits)")
        command.add_argument("--upper", type=float, nargs="+", help="joint box, highest angle per joint, rad")
    command.add_argument("--max-modes", type=int, default=calibration_module.DEFAULT_MAX_MODES,
                         help="modes per axis at most: 2 in today's bundle format, up to 4 in the multi-mode one")
    command.add_argument("--min-share", type=float, default=calibration_module.mode_branches.DEFAULT_MIN_SHARE,
                         help="shape an axis for the modes holding at least this share of its response")
    command.add_argument("--seed", type=int, default=0, help="seeds the networks' training")
    command.add_argument("--overwrite", action="store_true", help="replace an existing bundle folder")


def _add_selection_arguments(command, what):
    command.add_argument("--joints", nargs="+", metavar="NAME",
                         help=f"the joints to calibrate, revolute, in any order (default: every movable joint not "
                              f"held); the URDF's others are held still {what}")
    command.add_argument("--hold", nargs="+", metavar="NAME=VALUE",
                         help="where a joint not calibrated is held, rad (m for a prismatic joint), within its "
                              "limits (default: the middle of its limits); without --joints, the joints held")
    command.add_argument("--tool-frame", metavar="LINK",
                         help="the link of the tool point, where the sensor's offset and a payload are taken "
                              "(default: tool0)")


def _add_second_session_arguments(command, recordings_help):
    command.add_argument("recordings", help=recordings_help)
    command.add_argument("--arm-model", required=True, help="the calibration's arm-model file (arm_model.json)")


class _HelpFormatter(argparse.ArgumentDefaultsHelpFormatter):
    """Shows each flag's default after its help, unless the help already
    says it in words or there is none to show (a flag left out, a switch)."""

    def _get_help_string(self, action):
        text = action.help or ""
        if action.default is None or isinstance(action.default, bool) or "default" in text:
            return text
        return super()._get_help_string(action)


def version():
    """This package's version: the installed distribution's when this is the
    installed package, else the one the source tree's build states (the
    line of CMakeLists.txt that pyproject.toml reads it from)."""
    import importlib.metadata

    # The package's own folder, above this room.
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        distribution = importlib.metadata.distribution(DISTRIBUTION)
        if os.path.abspath(distribution.locate_file(os.path.join(_PACKAGE, "__init__.py"))) == \
                os.path.join(here, "__init__.py"):
            return distribution.version
    except importlib.metadata.PackageNotFoundError:
        pass
    try:
        with open(os.path.join(here, "..", "..", "..", "CMakeLists.txt"), encoding="utf-8") as stream:
            found = re.search(r"project\(vantrel_core VERSION (?P<value>[0-9.]+)", stream.read())
    except OSError:
        found = None
    return found["value"] if found else "unknown"


DISTRIBUTION = "vantrel-core-native"
_PACKAGE = "vantrel_calibration"


def parser():
    """The command's argument parser."""
    formatter = _HelpFormatter
    top = argparse.ArgumentParser(prog="vantrel-calibrate", description=__doc__.split("\n\n")[0],
                                  formatter_class=formatter)
    top.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    commands = top.add_subparsers(dest="command")
    run = commands.add_parser("calibrate", formatter_class=formatter,
                              help="recordings and a URDF to the arm's model, a bundle and a report (the default)")
    run.add_argument("recordings", help="folder of .npz recordings")
    run.add_argument("--urdf", required=True, help="the robot's URDF")
    _add_bundle_arguments(run, with_box=False)
    run.add_argument("--lower", type=float, nargs="+", help="joint box the bundle covers, lowest angle per joint, "
                                                            "rad (default: the URDF's limits)")
    run.add_argument("--upper", type=float, nargs="+", help="joint box, highest angle per joint, rad")
    run.add_argument("--report", help="folder for the report (default: beside the bundle, <bundle>_report)")
    run.add_argument("--method", choices=("model", "modes"), default="model",
                     help="model: identify the arm's physical model and train the bundle on it over the whole "
                          "workspace; modes: fit the networks to the identified modes at the recorded poses, as "
                          "before")
    run.add_argument("--structure", action="append", choices=[s.name for s in WITH_COMMON_HARDENING],
                     help="model structures to choose from by held-out error (repeat the flag; default all but "
                          "those sharing one hardening, which --common-hardening or naming them offers)")
    run.add_argument("--common-hardening", action="store_true",
                     help="also offer springs that all stiffen alike (one hardening shared by every joint), listed "
                          "before those that stiffen each their own way: a joint the poses never load takes the "
                          "hardening the loaded ones show"),
    # Noise weights left the feedforward ahead on 21 of 30 simulated arms
    # against 7 by share, and the calibration guide's recipe's median ahead at every
    # payload; share stays for the files calibrated before.
    run.add_argument("--mode-weights", choices=MODE_WEIGHTS, default="noise",
                     help="what each identified frequency counts by in the model's fit: noise: its own standard "
                          "deviation as its recording's noise leaves it, with the scatter the model adds; or its "
                          "mode's share of the response, as calibrations before weighed them (the model method)")
    run.add_argument("--effects", nargs="+", choices=EFFECT_GROUPS + ("none",),
                     help="effects beyond the springs the swings' fit may add to the model, kept if they predict "
                          "held-out swings better (default all; none: springs alone)")
    run.add_argument("--single-swing-start", action="store_true",
                     help="fit the springs to the swings from the modal fit alone, as before (default: where those "
                          "springs cannot follow a swing, also from each joint's stiffness scanned on the swings, "
                          "keeping the fit whose accelerometer readings are predicted better held out)")
    run.add_argument("--fixed-rotor", action="store_true",
                     help="size a servo effect's rotor once, from the springs it starts from at 30 Hz, as before "
                          "(default: sized again from the fitted stiffness and bandwidth before each solve)")
    run.add_argument("--held-out", type=float, default=calibration_module.DEFAULT_HELD_OUT_FRACTION,
                     help="--method modes: fraction of the poses the networks are checked on")
    run.add_argument("--default-payload", type=float, metavar="KG",
                     help="the payload the feedforward, the check and the model's modes take when a caller states "
                          "none, within --payload-range (without it, a call that states no payload is refused)")
    run.add_argument("--skip-refused", action="store_true",
                     help="--method modes: leave out recordings that hold no usable mode instead of stopping (the "
                          "model method always leaves them out, while every axis keeps enough)")
    _add_selection_arguments(run, "at --hold or the middle of their limits, as the plan held them; the arm-model "
                                  "file states them")
    run.set_defaults(handler=_calibrate)
    bundle = commands.add_parser("bundle", formatter_class=formatter,
                                 help="a bundle from an arm-model file, for another payload range or joint box")
    bundle.add_argument("--arm-model", required=True, help="an arm-model file (arm_model.json of a calibration)")
    bundle.add_argument("--urdf", help="the robot's URDF, if it moved (default: the one the file names)")
    _add_bundle_arguments(bundle)
    bundle.set_defaults(handler=_bundle)
    plan = commands.add_parser("plan", formatter_class=formatter,
                               help="an excitation plan: poses over the workspace, a small step per axis")
    plan.add_argument("--urdf", help="the robot (required for --method workspace; with box, the box must lie within "
                                     "its joint limits)")
    plan.add_argument("--method", choices=("workspace", "box"), default="workspace",
                      help="workspace: a dozen poses spread over the joints' gravity loads and inertia; box: poses "
                           "filling --lower..--upper")
    plan.add_argument("--lower", type=float, nargs="+", help="lowest angle per joint, rad (default: the URDF's "
                                                             "limits)")
    plan.add_argument("--upper", type=float, nargs="+", help="highest angle per joint, rad")
    plan.add_argument("--poses", type=int, help="how many (default 12 for workspace, 48 for box)")
    plan.add_argument("--floor", type=float, default=0.0, help="every joint frame and the tool point above this "
                                                               "height, m")
    plan.add_argument("--sensor-noise", type=float, help="the accelerometer's noise, m/s² rms at its rate: steps and "
                                                         "repeats are sized for it (default: 3 mrad steps)")
    plan.add_argument("--sensor-rate", type=float, default=1000.0, help="the accelerometer's rate, Hz")
    plan.add_argument("--sensor-offset", type=float, nargs=3, default=(0.05, 0.0, 0.0),
                      help="where the accelerometer sits, m, from the tool frame along its axes")
    plan.add_argument("--max-arm-time", type=float, default=480.0, help="the plan's arm time at most, s")
    plan.add_argument("--second-payload", type=float, nargs="?", const=0.0, metavar="KG",
                      help="--method workspace: record a share of the poses at this second payload, kg (the flag "
                           "alone: 0, the arm bare), the rest at the one you calibrate at: its known mass sets the "
                           "model's scale (default: 0, the arm bare)")
    plan.add_argument("--one-payload", action="store_true",
                      help="--method workspace: every pose at the payload you calibrate at, no second payload (the "
                           "plans made before the second payload was the default)")
    plan.add_argument("--second-payload-share", type=float, default=plan_payloads.DEFAULT_SECOND_PAYLOAD_SHARE,
                      help="with --second-payload: the share of the poses recorded at it")
    plan.add_argument("--swings", action=argparse.BooleanOptionalAction,
                      help="--method workspace: swing each joint once, far and fast, as work moves it: the "
                           "calibration fits the model to them, which sees what small steps cannot (a spring's law "
                           "under a move's load, where the sensor sits) (default: on for workspace)")
    plan.add_argument("--second-payload-swings", action="store_true",
                      help="--method workspace: swing each joint again at the second payload: the calibration can "
                           "then tell friction that grows with the load from friction that does not (the swings' "
                           "arm time doubles)")
    plan.add_argument("--no-unloaded-swings", action="store_true",
                      help="--method workspace: no second swing of the joints gravity loads, at the pose where it "
                           "leaves them unloaded, where their springs ring through zero stretch and a soft zone "
                           "shows its shape (the plans made before it)")
    plan.add_argument("--swing-hold", type=float, default=swings_module.DEFAULT_SWING_HOLD_S,
                      help="how long each end of a swing is held while the arm rings, s")
    plan.add_argument("--validation-moves", type=int, default=validation_moves_module.DEFAULT_VALIDATION_MOVES,
                      help="--method workspace: ordinary moves drawn across the box, never fitted: the calibration "
                           "reports what the model predicts of each next to what the arm did (0: none)")
    plan.add_argument("--repeats", type=int, help="play every step this many times (default: as the noise needs)")
    plan.add_argument("--step", type=float, default=excitation.DEFAULT_STEP_RAD, help="--method box: step, rad")
    plan.add_argument("--min-step", type=float, help="--method workspace: the smallest step, rad (default "
                                                     f"{step_sizing.DEFAULT_MIN_STEP_RAD:g}; an arm with friction "
                                                     f"needs steps that break away from it)")
    plan.add_argument("--max-step", type=float, help="--method workspace: the largest step, rad (default "
                                                     f"{step_sizing.DEFAULT_MAX_STEP_RAD:g}: a geared joint's linear "
                                                     f"range)")
    plan.add_argument("--sample-time", type=float, default=excitation.DEFAULT_SAMPLE_TIME_S, help="s")
    plan.add_argument("--record", type=float, default=excitation.DEFAULT_RECORD_S, help="s after each step")
    plan.add_argument("--max-velocity", type=float, default=1.0, help="rad/s")
    plan.add_argument("--max-acceleration", type=float, default=20.0, help="rad/s²")
    plan.add_argument("--max-jerk", type=float, default=400.0, help="rad/s³")
    plan.add_argument("--seed", type=int, default=0, help="seeds the choice of poses")
    plan.add_argument("--out", required=True, help="the plan file (.npz)")
    _add_selection_arguments(plan, "(a gripper's fingers), and the plan states them")
    plan.set_defaults(handler=_plan)
    session = commands.add_parser("session", formatter_class=formatter,
                                  help="the second session: the feedforward's commands for the validation moves, "
                                       "to play on the arm")
    _add_second_session_arguments(session, "the calibration's folder of recordings (its validation moves)")
    session.add_argument("--out", required=True, help="the session file (.npz)")
    session.set_defaults(handler=_session)
    validate = commands.add_parser("validate", formatter_class=formatter,
                                   help="the feedforward's gain measured on the arm: the second session's recordings "
                                        "next to the model's prediction, into the arm-model file and the report")
    _add_second_session_arguments(validate, "the calibration's folder of recordings (its validation moves, raw)")
    validate.add_argument("played", help="the folder of the second session's recordings, one per validation move, "
                                         "named as its raw recording")
    validate.add_argument("--report", help="the report's folder (default: beside the arm model's folder, "
                                           "<folder>_report)")
    validate.set_defaults(handler=_validate)
    learn = commands.add_parser("learn", formatter_class=formatter,
                                help="a repeated move learnt from its recorded trials: the command of the next trial")
    learn.add_argument("trials", help="the folder of the move's trials, trial0.npz, trial1.npz, ... (empty before "
                                      "trial 0)")
    learn.add_argument("--arm-model", required=True, help="the calibration's arm-model file (arm_model.json)")
    learn.add_argument("--reference", required=True,
                       help="a session file (`session`): the move's feedforward, trial 0's command")
    learn.add_argument("--move", help="the move of --reference to learn, by its name (default: its only one)")
    learn.add_argument("--out", required=True, help="the next trial's command, a session file of one move (.npz), "
                                                    "for the arm or `simulate`")
    learn.add_argument("--report", help="a folder for the report: per trial the residual, the noise's floor and "
                                        "what the learner did, and a plot (with matplotlib)")
    learn.add_argument("--sensor-offset", type=float, nargs=3,
                       help="where the accelerometer sits, m, from the tool frame along its axes (default: where "
                            "trial 0's recording says)")
    learn.add_argument("--full-step", action="store_true",
                       help="learn on the full step (every evaluation of the springs' refit on whole runs, as before "
                            "the quick step was the default): the same residuals to about three digits, at two to "
                            "three times the time. Without it, trials learnt on the full step are found to be and "
                            "learnt on it; with it, trials learnt on the quick step are refused")
    learn.set_defaults(handler=_learn)
    refine = commands.add_parser("refine", formatter_class=formatter,
                                 help="the arm model refined from recordings of production moves, into a new "
                                      "arm-model file that records what refined it")
    _add_second_session_arguments(refine, "a folder of recordings of production moves (experiment \"move\", with "
                                           "the accelerometer)")
    refine.add_argument("--out", required=True, help="the refined arm-model file to write")
    refine.add_argument("--report", help="a folder for the refinement's report (default: none)")
    refine.set_defaults(handler=_refine)
    simulate = commands.add_parser("simulate", formatter_class=formatter,
                                   help="play a plan on the simulated elastic arm, write recordings")
    simulate.add_argument("plan", help="a plan file written by `plan`, or a session written by `session`")
    simulate.add_argument("--out", required=True, help="folder for the recordings")
    simulate.add_argument("--urdf", help="the robot (default: example-robot-data's UR5)")
    simulate.add_argument("--stiffness", type=float, nargs="+", help="N·m/rad per joint")
    simulate.add_argument("--damping", type=float, nargs="+", help="N·m·s/rad per joint")
    simulate.add_argument("--payload", type=float, default=0.0, help="kg at the tool point, declared in the "
                                                                     "recordings (a plan's poses at a second "
                                                                     "payload are played at that one)")
    simulate.add_argument("--hardening", type=float, nargs="+",
                          help="springs that stiffen with load, K (δ + c δ³): c per joint or one for all, 1/rad²")
    simulate.add_argument("--link-mass-error", type=float, default=0.0,
                          help="every link's mass this far off the URDF's (0.15: 10-15 %%)")
    simulate.add_argument("--link-inertia-error", type=float, default=0.0,
                          help="every link's principal moments this far off, each its own way")
    simulate.add_argument("--link-com-error", type=float, default=0.0, help="every link's centre of mass moved by "
                                                                            "up to this, m")
    simulate.add_argument("--sensor-mass", type=float, default=0.0,
                          help="an undeclared sensor's mass on the tool, kg, where the accelerometer sits")
    simulate.add_argument("--servo-bandwidth", type=float, nargs="+",
                          help="motors that follow the command through a position servo of this bandwidth, Hz (drives: "
                               "25-40), per joint or one for all")
    simulate.add_argument("--servo-damping", type=float, nargs="+",
                          help="the servo's damping ratio, per joint or one for all (default 0.7)")
    simulate.add_argument("--friction", type=float,
                          help="Coulomb friction on every link, a fraction of its gravity torque at the zero pose "
                               "(real arms: 0.02-0.03)")
    simulate.add_argument("--viscous-friction", type=float, nargs="+",
                          help="viscous friction on the links, N·m·s/rad, per joint or one for all")
    simulate.add_argument("--soft-zone", type=float, nargs=2, metavar=("RATIO", "WIDTH"),
                          help="springs soft about zero stretch: stiffness RATIO × K at zero, K beyond WIDTH rad "
                               "(1-3 mrad)")
    simulate.add_argument("--noise", type=float, default=0.01, help="accelerometer noise, m/s² (standard deviation)")
    simulate.add_argument("--sensor-rate", type=float, default=1000.0, help="the accelerometer's rate, Hz")
    simulate.add_argument("--sensor-offset", type=float, nargs=3, default=(0.05, 0.0, 0.0),
                          help="where the accelerometer sits, m, from the tool frame along its axes")
    simulate.add_argument("--quantization", type=float, default=0.0, help="the accelerometer's step, m/s² (3.9 mg: "
                                                                          "0.0383)")
    simulate.add_argument("--joint-angles", action="store_true", help="record the link angles too")
    simulate.add_argument("--seed", type=int, default=0, help="seeds the noise and the arm's effects")
    simulate.add_argument("--trial", type=int,
                          help="play the file as this trial of a repeated move (0, 1, ...): the noise drawn anew for "
                               "it, the arm drifted (--stiffness-drift, --payload-drift), its recording added to the "
                               "trials before it in --out")
    simulate.add_argument("--stiffness-drift", type=float,
                          help="with --trial: the springs' drift between trials, a fraction (a random walk of the "
                               "temperature; default 0.02: within ±2 %%)")
    simulate.add_argument("--payload-drift", type=float,
                          help="with --trial: each trial's payload drawn within this fraction of the one declared "
                               "(default 0.02)")
    simulate.add_argument("--overwrite", action="store_true", help="replace the recordings a folder --out holds")
    _add_selection_arguments(simulate, "as the plan states them (given, they must be the plan's)")
    simulate.set_defaults(handler=_simulate)
    return top


def main(argv=None):
    """Runs the command on `argv` (default the process's arguments) and
    returns its exit status: 0 done, 2 refused, with one line on stderr
    that names the flag or the file (argparse's own refusals exit 2 too).
    Stopped by Ctrl-C, it returns `INTERRUPTED` (130) with one line on
    stderr: the files it had written whole, which it keeps (a file being
    written is never left in part), and the command to run again."""
    given = list(sys.argv[1:] if argv is None else argv)
    with track_written() as written:
        try:
            return _run(list(given))
        except KeyboardInterrupt:
            return interrupted(given, written)


def _run(argv):
    if argv and argv[0] not in ("calibrate", "bundle", "plan", "session", "validate", "refine", "learn", "simulate",
                                "-h",
                                "--help", "--version"):
        argv.insert(0, "calibrate")
    args = parser().parse_args(argv)
    if args.command is None:
        parser().print_help()
        return 2
    try:
        with one_blas_thread():
            return args.handler(args)
    except _REFUSALS as error:
        return _refuse(error, args.command)


if __name__ == "__main__":
    sys.exit(main())
