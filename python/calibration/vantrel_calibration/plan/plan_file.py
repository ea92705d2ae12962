"""The plan file: what `excitation_plan` needs to make a plan again, as a
NumPy ``.npz`` archive (no pickled objects).

======================================= ===================================================
key                                     value
======================================= ===================================================
``poses_rad``                           [poses, joints]
``step_rad``                            one number, or [poses, joints]
``max_velocity_rad_s``,                 one number, or one per joint
``max_acceleration_rad_s2``,
``max_jerk_rad_s3``
``sample_time_s``, ``rest_before_s``,   one number each
``record_s``
``repeats``                             optional: [poses, joints] integers (1 without it)
``format_version``                      optional: 2 for a plan with a payload per pose (1
                                        without it)
``payload_kg``                          version 2 only, and there required: [poses], the
                                        payload each pose's experiments are played with,
                                        kg, or NaN for the plan's own (`plan_payloads`)
``urdf_sha256``, ``joint_names``        optional, in either version, and together: the robot
                                        the plan was made for, the SHA-256 of its URDF's
                                        bytes and its joints ([joints] texts); a plan played
                                        or calibrated on another robot is refused
                                        (`check_plan_robot`)
``held_joint_names``,                   optional, with the robot and together: the URDF's
``held_positions``, ``tool_frame``      joints held still ([held] texts, [held] positions,
                                        rad or m) and the tool's link (one text), where the
                                        robot is not its URDF as it is (`joint_selection`);
                                        ``joint_names`` are then the joints it moves
``swing_joint``, ``swing_pose_rad``,    optional, in either version, and together: the
``swing_amplitude_rad``,                plan's swings (`swings`), [swings] joints,
``swing_duration_s``, ``swing_hold_s``, [swings, joints] poses, [swings] amplitudes, rad,
``swing_payload_kg``                    durations of each way, s, one hold, s, and
                                        [swings] payloads, kg (NaN: the plan's own);
                                        played after the steps at their payload
``move_start_rad``, ``move_goal_rad``,  optional, in either version, and together: the
``move_duration_s``, ``move_hold_s``    plan's validation moves (`validation_moves`),
                                        [moves, joints] starts and goals, rad, [moves]
                                        durations, s, and one hold, s; played after the
                                        swings, at the plan's own payload, never fitted
======================================= ===================================================

The robot's identity belongs to the plan as a whole, whatever its
experiments are: a file without it (every plan written before, or one made
without a URDF) is read as before and checked against no robot.

A plan of one payload is written as it always was, without a version
(version 1: every experiment at the plan's one payload, whatever the arm
carries); a plan that records some poses at a second payload is version 2.
"""

import math
import os

import numpy as np

from .excitation import (DEFAULT_RECORD_S, DEFAULT_REST_BEFORE_S, DEFAULT_SAMPLE_TIME_S, DEFAULT_STEP_RAD,
                         ExcitationLimits, _per_experiment, check_plan, check_plan_size, check_timing,
                         excitation_plan)
from .plan_payloads import checked_payloads
from .swings import DEFAULT_SWING_HOLD_S, checked_swings, swing_arrays, swing_experiments, with_swings
from .validation_moves import DEFAULT_MOVE_HOLD_S, checked_moves, move_arrays
from ..recording.file_checks import file_path, read_npz_file, write_atomically
from ..recording.robot_identity import checked_robot, refuse_other_robot

SUFFIX = ".npz"
# A plan file holds its poses and a few numbers; 16 MiB is 300 000 poses of
# six joints, and each of its arrays is held to that, its arrays to four
# times that in all (poses, steps and repeats of as many poses). The
# commands a plan makes are refused beyond 2^27 values (1 GiB): ten thousand
# experiments of 13 s of six joints at 1 kHz.
_MAX_PLAN_FILE_BYTES = 1 << 24
_MAX_PLAN_ARRAY_BYTES = 4 * _MAX_PLAN_FILE_BYTES
_MAX_PLAN_COMMAND_VALUES = 1 << 27
_SWING_KEYS = ("swing_joint", "swing_pose_rad", "swing_amplitude_rad", "swing_duration_s", "swing_hold_s",
               "swing_payload_kg")
_MOVE_KEYS = ("move_start_rad", "move_goal_rad", "move_duration_s", "move_hold_s")
_SELECTION_KEYS = ("held_joint_names", "held_positions", "tool_frame")
_NUMBERS = ("max_velocity_rad_s", "max_acceleration_rad_s2", "max_jerk_rad_s3", "sample_time_s", "rest_before_s",
            "record_s")
# Version 1 has no version key; 2 adds a payload per pose.
FORMAT_VERSIONS = (1, 2)


def plan_file_path(path):
    """The file `write_plan` writes for `path`: `path` itself when it ends
    with ``.npz``, else `path` with ``.npz`` appended (as `numpy.savez`
    names its files: ``plan`` becomes ``plan.npz``, ``plan.NPZ``
    ``plan.NPZ.npz``)."""
    path = file_path(path)
    return path if path.endswith(SUFFIX) else path + SUFFIX


def plan_robot(urdf_path, selection=None):
    """The identity a plan carries of the robot of `urdf_path`: {"urdf_sha256",
    "joint_names"}, the joints it moves; with a `selection`
    (`joint_selection.JointSelection`) other than the URDF as it is, also
    its "held_joints" ({name: position}) and "tool_frame"."""
    from ..model.arm_model import urdf_digest
    from ..model.arm_model_file import joint_names

    held = None if selection is None else selection.held_joints
    robot = {"urdf_sha256": urdf_digest(urdf_path), "joint_names": list(joint_names(urdf_path, held))}
    if selection is not None and not selection.is_default:
        robot.update(held_joints=dict(selection.held_joints), tool_frame=selection.tool_frame)
    return robot


def robot_selection(robot):
    """The `JointSelection` a plan's robot (`plan_robot`'s dictionary, or
    None) states: the URDF as it is where it states none."""
    from ..model.joint_selection import JointSelection

    if robot is None or "tool_frame" not in robot:
        return JointSelection()
    return JointSelection(dict(robot["held_joints"]), robot["tool_frame"])


def read_plan_robot(path):
    """The robot a plan file was made for (`plan_robot`'s dictionary), or
    None for a plan that names none. Raises as `read_plan`."""
    path = file_path(path)
    stored = _stored(path)
    if "urdf_sha256" not in stored:
        return None
    return stored_robot(stored)


def stored_robot(stored):
    """`plan_robot`'s dictionary of the arrays a plan or a session file
    stores its robot in (checked by `check_held_joints`)."""
    robot = {"urdf_sha256": str(stored["urdf_sha256"]), "joint_names": [str(n) for n in stored["joint_names"]]}
    if "tool_frame" in stored:
        robot.update(held_joints={str(name): float(position) for name, position in
                                  zip(stored["held_joint_names"], stored["held_positions"])},
                     tool_frame=str(stored["tool_frame"]))
    return robot


def robot_arrays(robot):
    """The arrays a plan or a session file stores `robot` (`plan_robot`'s
    dictionary) in, checked as they are read."""
    arrays = dict(urdf_sha256=np.array(str(robot["urdf_sha256"])),
                  joint_names=np.array(list(robot["joint_names"]), dtype=str))
    if "tool_frame" in robot:
        held = dict(robot["held_joints"])
        arrays.update(held_joint_names=np.array(list(held), dtype=str),
                      held_positions=np.array(list(held.values()), dtype=float),
                      tool_frame=np.array(str(robot["tool_frame"])))
        check_held_joints(arrays)
    return arrays


def check_plan_robot(plan_path, urdf_path, flag="--urdf", selection=None):
    """Refuses to play or calibrate the plan `plan_path` on the robot of
    `urdf_path` (named `flag`) with the joints `selection` holds (default:
    as the plan states them) when the plan was made for another: a
    `ValueError` naming both, the plan's robot by its joints and digest.
    A plan that names no robot passes."""
    check_robot(plan_path, read_plan_robot(plan_path), urdf_path, flag, "a plan", selection)


def plan_selection(path):
    """The `JointSelection` the plan file `path` states, or None for a plan
    that names no robot. Raises as `read_plan`."""
    robot = read_plan_robot(path)
    return None if robot is None else robot_selection(robot)


def check_robot(path, stored, urdf_path, flag="--urdf", what="a plan", selection=None):
    """Refuses the file `path` (`what` it is) made for the robot `stored`
    (`plan_robot`'s dictionary, None: any) on the robot of `urdf_path` with
    the joints `selection` holds (default: as `stored` states them)."""
    if stored is None:
        return
    robot = plan_robot(urdf_path, robot_selection(stored) if selection is None else selection)
    refuse_other_robot(path, stored, robot, f"{flag} {urdf_path}", f"{what} made for")


def write_plan(path, poses_rad, step_rad=DEFAULT_STEP_RAD, limits=ExcitationLimits(),
               sample_time_s=DEFAULT_SAMPLE_TIME_S, rest_before_s=DEFAULT_REST_BEFORE_S, record_s=DEFAULT_RECORD_S,
               repeats=1, payloads_kg=None, robot=None, swings=(), swing_hold_s=DEFAULT_SWING_HOLD_S,
               validation_moves=(), move_hold_s=DEFAULT_MOVE_HOLD_S):
    """Stores what `excitation_plan` needs to make the plan again, as an
    ``.npz`` file; `read_plan` gives its experiments back. `step_rad` and
    `repeats` as for `excitation_plan`; a plan without repeats is stored as
    it always was, one step for all in a single number. With `payloads_kg`
    (one per pose, kg or NaN, as for `excitation_plan`) the file is version
    2; without it, version 1 as it always was. `robot` (`plan_robot`'s
    dictionary) is the robot the plan is made for, stored in its header.
    `swings` (`swings.Swing`s, none by default) are played after the
    steps, each end held `swing_hold_s`; `validation_moves`
    (`validation_moves.ValidationMove`s, none by default) last, each goal
    held `move_hold_s`.

    The file is `plan_file_path(path)`: ``.npz`` is appended to a `path`
    that does not end with it. It appears whole or not at all, with the
    permissions a new file gets under the umask; an existing regular file
    there (or the one a symbolic link there points to) is replaced. Returns
    the path written.

    Raises
    ------
    ValueError
        Before anything is written: what `excitation_plan` refuses, naming
        the argument; a `path` that names a folder (or ends with a
        separator), or whose file exists and is not a regular file (a
        folder, FIFO, device, socket or dangling link), naming the path; a
        `path` that is not a path; `payloads_kg` that
        `plan_payloads.checked_payloads` refuses.
    """
    path = file_path(path)
    poses, steps, counts, _ = check_plan(poses_rad, None, step_rad, limits, sample_time_s, rest_before_s, record_s,
                                         repeats)
    payloads = checked_payloads(payloads_kg, len(poses))
    if path.endswith((os.sep, os.altsep or os.sep)) or os.path.isdir(path):
        raise ValueError(f"{path}: names a folder; a plan file is written to a file ({SUFFIX} is appended to a "
                         f"name without it)")
    target = plan_file_path(path)
    extra = {"repeats": counts} if np.any(counts > 1) else {}
    if payloads is not None:
        extra.update(format_version=np.int64(2), payload_kg=payloads)
    if robot is not None:
        names = list(robot["joint_names"])
        if len(names) != poses.shape[1]:
            raise ValueError(f"robot names {len(names)} joints; the poses have {poses.shape[1]}")
        extra.update(robot_arrays(robot))
    if swings:
        extra.update(swing_arrays(swings, swing_hold_s))
        _swings(extra, poses.shape[1])
    if validation_moves:
        extra.update(move_arrays(validation_moves, move_hold_s))
        _moves(extra, poses.shape[1])
    arrays = dict(poses_rad=poses, step_rad=step_rad if np.ndim(step_rad) == 0 else steps,
                  max_velocity_rad_s=limits.max_velocity_rad_s, max_acceleration_rad_s2=limits.max_acceleration_rad_s2,
                  max_jerk_rad_s3=limits.max_jerk_rad_s3, sample_time_s=sample_time_s, rest_before_s=rest_before_s,
                  record_s=record_s, **extra)
    write_atomically(target, lambda stream: np.savez(stream, **arrays),
                     lambda reason: ValueError(f"{target}: {reason}"))
    return target


def read_plan(path):
    """The experiments of a plan stored by `write_plan`, pose by pose and
    axis by axis (repeats of one pose and axis after one another).

    The file is checked before anything is read into memory: it must be a
    regular file (a FIFO, a device or a folder is refused at once, without
    waiting on it) of at most 16 MiB, whose arrays are ``.npy`` members
    (`file_checks.read_npz_arrays`) declaring at most 16 MiB each and 64 MiB
    in all, and no more than they hold, and whose commands come to at most
    2^27 values. Its values are those of the module's text, and the plan
    one `excitation_plan` makes: sample times, steps, poses and durations
    within its bounds. Both versions are read: a version 1 file's
    experiments have no payload of their own (None), a version 2 file's the
    payload of their pose.

    Raises
    ------
    ValueError
        "<path>: not a plan (...)" for a file that is not one, naming the
        key; naming the argument, a `path` that is not a path.
    """
    path = file_path(path)
    stored = _stored(path)
    try:
        poses, options = _plan_options(stored)
        _check_plan_size(poses, options)
        swings, hold_s = _swings(stored, poses.shape[1])
        moves, move_hold_s = _moves(stored, poses.shape[1])
        timing = (options["sample_time_s"], options["rest_before_s"])
        return with_swings(excitation_plan(poses, **options),
                           swing_experiments(swings, *timing, hold_s)
                           + [move.experiment(k, *timing, move_hold_s) for k, move in enumerate(moves)])
    except ValueError as error:
        raise ValueError(f"{path}: not a plan ({error})") from None


def _stored(path):
    """The arrays of the plan file `path`, its robot's identity checked."""
    def refuse(reason, key=None):
        return ValueError(f"{path}: not a plan ({reason})")

    stored = read_npz_file(path, _MAX_PLAN_FILE_BYTES, _MAX_PLAN_ARRAY_BYTES, refuse, "a plan's")
    if ("urdf_sha256" in stored) != ("joint_names" in stored):
        raise refuse("urdf_sha256 and joint_names name the plan's robot together; one is missing")
    if "urdf_sha256" in stored:
        names = checked_robot(stored["urdf_sha256"], stored["joint_names"], refuse)["joint_names"]
        poses = stored.get("poses_rad")
        if poses is not None and poses.ndim == 2 and poses.shape[1] != len(names):
            raise refuse(f"joint_names names {len(names)} joints; poses_rad has {poses.shape[1]}")
    try:
        check_held_joints(stored)
    except ValueError as error:
        raise refuse(str(error)) from None
    return stored


def check_held_joints(stored):
    """Refuses a plan's or a session's held joints and tool that are not
    whole, or stated without the robot they belong to."""
    if not _together(stored, _SELECTION_KEYS, "the held joints and the tool"):
        return
    if "urdf_sha256" not in stored:
        raise ValueError("held_joint_names, held_positions and tool_frame need the robot's urdf_sha256 and "
                         "joint_names")
    names, positions, tool = stored["held_joint_names"], stored["held_positions"], stored["tool_frame"]
    if names.dtype.kind not in "U" or names.ndim != 1 or not all(str(n) for n in names) \
            or len(set(names.tolist())) != len(names):
        raise ValueError("held_joint_names must be a list of distinct names")
    if positions.dtype.kind != "f" or positions.shape != names.shape or not np.all(np.isfinite(positions)):
        raise ValueError("held_positions must hold one finite position per held joint")
    if tool.dtype.kind != "U" or tool.shape != () or not str(tool):
        raise ValueError("tool_frame must be one link's name")
    moved = set(str(n) for n in stored["joint_names"])
    both = [str(n) for n in names if str(n) in moved]
    if both:
        raise ValueError(f"held_joint_names holds {both[0]}, which joint_names moves")


def _swings(stored, joint_count):
    """The plan's swings and their hold, s; none without the keys."""
    if not _together(stored, _SWING_KEYS, "the swings"):
        return [], DEFAULT_SWING_HOLD_S
    hold = stored["swing_hold_s"]
    return checked_swings(stored["swing_joint"], stored["swing_pose_rad"], stored["swing_amplitude_rad"],
                          stored["swing_duration_s"], hold, joint_count, stored["swing_payload_kg"]), float(hold)


def _moves(stored, joint_count):
    """The plan's validation moves and their hold, s; none without the
    keys."""
    if not _together(stored, _MOVE_KEYS, "the validation moves"):
        return [], DEFAULT_MOVE_HOLD_S
    hold = stored["move_hold_s"]
    return checked_moves(stored["move_start_rad"], stored["move_goal_rad"], stored["move_duration_s"], hold,
                         joint_count), float(hold)


def _together(stored, keys, what):
    """Whether the plan holds `keys`, which come all or none."""
    present = [key for key in keys if key in stored]
    if present and len(present) != len(keys):
        missing = next(key for key in keys if key not in stored)
        raise ValueError(f"missing key '{missing}' ({', '.join(keys)} give {what} together)")
    return bool(present)


def _plan_options(stored):
    """The poses and `excitation_plan`'s options of a plan file's arrays,
    each of its documented type and shape."""
    for key in ("poses_rad", "step_rad") + _NUMBERS:
        if key not in stored:
            raise ValueError(f"missing key '{key}'")
    for key, array in stored.items():
        if key in ("urdf_sha256", "joint_names") + _SELECTION_KEYS:
            continue
        kinds = "iu" if key in ("repeats", "format_version", "swing_joint") else "iuf"
        if array.dtype.kind not in kinds:
            raise ValueError(f"{key} must be {'integers' if kinds == 'iu' else 'numbers'}; got dtype {array.dtype}")
    version = _format_version(stored)
    poses = np.atleast_2d(stored["poses_rad"].astype(float))
    if poses.ndim != 2:
        raise ValueError(f"poses_rad must have shape (poses, joints); got {poses.shape}")
    for key in ("sample_time_s", "rest_before_s", "record_s"):
        if stored[key].shape != ():
            raise ValueError(f"{key} must be one number; got shape {stored[key].shape}")
    for key in _NUMBERS[:3]:
        if stored[key].shape not in ((), (poses.shape[1],)):
            raise ValueError(f"{key} must be one number or one per joint ({poses.shape[1]}); got shape "
                             f"{stored[key].shape}")
    step = stored["step_rad"].astype(float)
    limits = ExcitationLimits(*(stored[key].astype(float) for key in _NUMBERS[:3]))
    options = dict(step_rad=float(step) if step.ndim == 0 else step, limits=limits,
                   sample_time_s=float(stored["sample_time_s"]), rest_before_s=float(stored["rest_before_s"]),
                   record_s=float(stored["record_s"]), repeats=stored["repeats"] if "repeats" in stored else 1)
    if version == 2:
        try:
            options["payloads_kg"] = checked_payloads(stored["payload_kg"].astype(float), len(poses))
        except ValueError as error:
            raise ValueError(str(error).replace("payloads_kg", "payload_kg")) from None
    return poses, options


def _format_version(stored):
    """The file's version: 1 without the key; a payload per pose only, and
    always, in version 2."""
    version = stored.get("format_version")
    if version is None:
        number = 1
    elif version.shape != () or int(version) not in FORMAT_VERSIONS:
        raise ValueError(f"format_version must be one of {', '.join(map(str, FORMAT_VERSIONS))}; got "
                         f"{version.tolist()!r}")
    else:
        number = int(version)
    if number == 2 and "payload_kg" not in stored:
        raise ValueError("missing key 'payload_kg' (format_version 2 has a payload per pose)")
    if number == 1 and "payload_kg" in stored:
        raise ValueError("payload_kg needs format_version 2 (version 1 plans have the plan's one payload)")
    return number


def _check_plan_size(poses, options):
    """Refuses a plan whose commands would not fit in memory, before one is
    made: each axis's experiments counted at its largest step, whose profile
    is the longest."""
    if poses.ndim != 2 or poses.size == 0:
        raise ValueError(f"poses_rad must have shape (poses, joints); got {poses.shape}")
    steps, counts = _per_experiment(options["step_rad"], options["repeats"], poses.shape)
    period = options["sample_time_s"]
    if not (math.isfinite(period) and period > 0.0):
        raise ValueError(f"sample_time_s must be finite and > 0; got {period}")
    for name in ("rest_before_s", "record_s"):
        if not (math.isfinite(options[name]) and 0.0 <= options[name] <= _MAX_PLAN_COMMAND_VALUES * period):
            raise ValueError(f"{name} must be finite and >= 0, of at most {_MAX_PLAN_COMMAND_VALUES} samples; got "
                             f"{options[name]}")
    check_timing(period, options["rest_before_s"], options["record_s"])
    check_plan_size(poses, steps, counts, options["limits"], period, options["rest_before_s"], options["record_s"])
