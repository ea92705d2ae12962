"""What the calibration command (`cli`) checks from its arguments alone,
before any work: numbers in their ranges, the URDF that loads, a joint box
that fits it, and folders and files that can be written without replacing
what they must not.

Identification and training take minutes; a flag given wrong is refused
first, in one line that names it (`ArgumentRefusal`), and nothing is
written. The library checks the same things again where they apply: these
checks only move its refusals to the start and name the flag instead of the
Python argument.
"""

import math
import os
import stat
import sys
import tempfile

import numpy as np


class ArgumentRefusal(ValueError):
    """An argument the command refuses; the text starts with the flag."""


def finite(value, flag, low=None, high=None, low_open=False, high_open=False):
    """`value`, refused unless finite and within [low, high] (an end left
    out when None, excluded when `low_open` / `high_open`)."""
    rule = []
    if low is not None:
        rule.append(f"{'>' if low_open else '>='} {low:g}")
    if high is not None:
        rule.append(f"{'<' if high_open else '<='} {high:g}")
    below = low is not None and (value <= low if low_open else value < low)
    above = high is not None and (value >= high if high_open else value > high)
    if not math.isfinite(value) or below or above:
        raise ArgumentRefusal(f"{flag} must be finite{' and ' if rule else ''}{' and '.join(rule)}; got {value:g}")
    return value


def all_finite(values, flag, low=None):
    """`values` (a list of numbers), each as `finite`."""
    for value in values:
        finite(value, flag, low)
    return values


def urdf(path, flag="--urdf"):
    """The robot of `path` as `_shaper_core.Dynamics`, refused naming `flag`
    when the file is missing, is not a file or does not load."""
    import _shaper_core

    _check_named(path, flag)
    _check_encodable(path, flag)
    if not os.path.exists(path):
        raise ArgumentRefusal(f"{flag} {path}: no such file")
    if not os.path.isfile(path):
        raise ArgumentRefusal(f"{flag} {path}: not a file")
    failure, said = _quietly(_shaper_core.Dynamics, path)
    if failure is None:
        return said
    parser_says = [line.strip() for line in failure[1] if line.strip().startswith("Error:")]
    detail = f"; {parser_says[0]}" if parser_says else ""
    raise ArgumentRefusal(f"{flag} {path}: does not load as a robot ({failure[0]}{detail})")


def _quietly(load, path):
    """(None, what `load(path)` returns), or ((its refusal, the lines native
    code wrote to the process's stderr meanwhile), None).

    The URDF parser prints its errors on stderr, several lines each: they
    are held back, and become part of the one-line refusal; on success
    whatever was written is passed on."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), 2)
        try:
            loaded = load(path)
        # The loader's documented refusals: a file pinocchio cannot parse or
        # a robot without a TCP (RuntimeError), joints it does not support
        # (ValueError), a path that is not a regular file (OSError).
        except (RuntimeError, ValueError, OSError) as error:
            return (error, _lines(held)), None
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        held.seek(0)
        os.write(2, held.read())
        return None, loaded


def _lines(held):
    held.seek(0)
    return held.read().decode("utf-8", "replace").splitlines()


def _check_named(path, flag):
    # An empty name is the current folder to some calls and nothing to
    # others: neither is what was meant.
    if not path:
        raise ArgumentRefusal(f"{flag} is empty: give a path")


def _check_encodable(path, flag):
    # A name that is not UTF-8 reaches Python with surrogate escapes, which
    # the native loader cannot take: say so rather than fail in the cast.
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        raise ArgumentRefusal(f"{flag} {path!r}: the file name is not valid UTF-8; rename the file or link it under "
                              f"a UTF-8 name") from None


def joint_box(dynamics, lower, upper, urdf_path, within_limits=True):
    """(lower, upper) of `--lower` / `--upper`, or (None, None): both or
    neither, one finite angle per joint of the URDF and, `within_limits`,
    lower < upper within the URDF's joint limits (a plan leaves those to its
    own rules, which allow a joint held still and keep room for the step)."""
    if lower is None and upper is None:
        return None, None
    if (lower is None) != (upper is None):
        raise ArgumentRefusal("--lower and --upper go together: give both or neither")
    joints = dynamics.num_joints
    for flag, values in (("--lower", lower), ("--upper", upper)):
        if len(values) != joints:
            raise ArgumentRefusal(f"{flag} gives {len(values)} angles; the URDF {urdf_path} has {joints} joints: give "
                                  f"one per joint")
        all_finite(values, flag)
    if not within_limits:
        return lower, upper
    limits_low, limits_high = (np.asarray(v, dtype=float) for v in dynamics.joint_limits)
    for k in range(joints):
        if not lower[k] < upper[k]:
            raise ArgumentRefusal(f"--lower must stay below --upper: joint {k} has [{lower[k]:g}, {upper[k]:g}] rad")
        for flag, value in (("--lower", lower[k]), ("--upper", upper[k])):
            if not limits_low[k] - 1e-9 <= value <= limits_high[k] + 1e-9:
                raise ArgumentRefusal(f"{flag} puts joint {k} at {value:g} rad, outside the URDF's limits "
                                      f"[{limits_low[k]:g}, {limits_high[k]:g}] rad")
    return lower, upper


def payload_range(values):
    """`--payload-range` as (lower, upper), or None: finite, 0 <= lower <= upper."""
    if values is None:
        return None
    low, high = values
    if not (math.isfinite(low) and math.isfinite(high) and 0.0 <= low <= high):
        raise ArgumentRefusal(f"--payload-range must be finite with 0 <= lower <= upper; got [{low:g}, {high:g}]")
    return low, high


def _real(path):
    return os.path.realpath(os.path.abspath(os.fspath(path)))


def _holds(parent, child):
    """Whether `child` is `parent` or lies inside it, links resolved."""
    parent, child = _real(parent), _real(child)
    return os.path.commonpath([parent, child]) == parent


def _dangling(path):
    return os.path.islink(path) and not os.path.exists(path)


def _creatable(path, flag, what):
    """Refuses a `path` to be made whose nearest existing ancestor is not a
    folder it may write into."""
    ancestor = os.path.dirname(os.path.abspath(path))
    while not os.path.exists(ancestor):
        if _dangling(ancestor):
            raise ArgumentRefusal(f"{flag} {path}: {ancestor} is a link to nothing")
        ancestor = os.path.dirname(ancestor)
    if not os.path.isdir(ancestor):
        raise ArgumentRefusal(f"{flag} {path}: {ancestor} is not a folder, so the {what} cannot be made in it")
    if not os.access(ancestor, os.W_OK | os.X_OK):
        raise ArgumentRefusal(f"{flag} {path}: {ancestor} cannot be written to")


def bundle_folder(path, overwrite, keep=()):
    """Refuses a `--bundle` the writer could not make, or must not replace:
    a link to nothing, something other than a folder, an existing folder
    without `--overwrite` or, with it, one that is not a bundle, and a
    folder that is or holds any of `keep` ((flag, path) of the command's
    other files and folders, which replacing the bundle would delete).
    Whether an existing folder is a bundle the writer's own check decides
    (`bundle.check_bundle_target`)."""
    from ..bundle.bundle import check_bundle_target

    path = os.fspath(path)
    _check_named(path, "--bundle")
    _check_encodable(path, "--bundle")
    if _dangling(path):
        raise ArgumentRefusal(f"--bundle {path}: a link to {os.readlink(path)}, which does not exist")
    if os.path.exists(path) and not os.path.isdir(path):
        raise ArgumentRefusal(f"--bundle {path}: exists and is not a folder")
    for flag, kept in keep:
        if kept is not None and _holds(path, kept):
            raise ArgumentRefusal(f"--bundle {path}: it holds {flag} {kept}, which writing the bundle would replace: "
                                  f"choose another folder")
    try:
        check_bundle_target(path, overwrite)
    except FileExistsError as error:
        if overwrite:
            raise ArgumentRefusal(f"--bundle {path}: {error} (--overwrite replaces only a bundle)") from None
        raise ArgumentRefusal(f"{error} (--bundle names it; --overwrite replaces a bundle)") from None
    _creatable(path, "--bundle", "bundle")


def report_folder(path):
    """Refuses a `--report` folder that cannot be made or written into."""
    output_folder(path, "--report", "report")


def output_folder(path, flag="--out", what="folder"):
    """Refuses a folder to be written (`flag` names it; `what` it holds)
    that cannot be made or written into."""
    _check_named(path, flag)
    if _dangling(path):
        raise ArgumentRefusal(f"{flag} {path}: a link to {os.readlink(path)}, which does not exist")
    if os.path.exists(path):
        if not os.path.isdir(path):
            raise ArgumentRefusal(f"{flag} {path}: exists and is not a folder")
        if not os.access(path, os.W_OK | os.X_OK):
            raise ArgumentRefusal(f"{flag} {path}: cannot be written to")
        return
    _creatable(path, flag, what)


def plan_file(path):
    """The file `plan --out` writes (`plan_file.plan_file_path`), refused when it exists and is not a regular file (a FIFO would
    block the writer), or when its folder does not exist."""
    from ..plan.plan_file import plan_file_path

    return output_file(path, plan_file_path(path))


def output_file(path, target=None, flag="--out"):
    """The file `flag` names (`target`: where `path` writes it, default
    `path`), refused when it exists and is not a regular file (a FIFO would
    block the writer), or when its folder does not exist or cannot be
    written to."""
    _check_named(path, flag)
    target = path if target is None else target
    if _dangling(target):
        raise ArgumentRefusal(f"{flag} {path}: {target} is a link to {os.readlink(target)}, which does not exist")
    if os.path.exists(target) and not stat.S_ISREG(os.stat(target).st_mode):
        raise ArgumentRefusal(f"{flag} {path}: {target} exists and is not a regular file")
    folder = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(folder):
        raise ArgumentRefusal(f"{flag} {path}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise ArgumentRefusal(f"{flag} {path}: the folder {folder} cannot be written to")
    return target


def playable(poses, joints, step_rad, repeats, timing, flags):
    """Refuses a plan of `poses` poses that `simulate` could not play,
    judged by the checks its reader makes on a stand-in of the same size:
    one of zeros, each axis stepped by `step_rad` (the longest step)
    `repeats` times (the most). `flags` names the flags the refusal
    blames."""
    from ..plan import excitation

    try:
        excitation.check_plan(np.zeros((poses, joints)), None, step_rad, timing["limits"], timing["sample_time_s"],
                              excitation.DEFAULT_REST_BEFORE_S, timing["record_s"], repeats)
    except ValueError as error:
        raise ArgumentRefusal(f"{flags}: `simulate` could not play this plan: {error}") from None


def seed(args):
    """Refuses a negative `--seed`, which NumPy's generators refuse only
    once the work has begun."""
    if args.seed < 0:
        raise ArgumentRefusal(f"--seed must be a non-negative integer; got {args.seed}")


def bundle_flags(args):
    """The flags `recordings` and `bundle` share, checked before any work."""
    seed(args)
    if not 1 <= args.max_modes <= 4:
        raise ArgumentRefusal(f"--max-modes must be between 1 and 4; got {args.max_modes}")
    # 0 shapes every axis for its --max-modes largest modes; 1 or more would
    # leave only the largest, as --max-modes 1 says plainly.
    finite(args.min_share, "--min-share", 0.0, 1.0, high_open=True)
    payload_range(args.payload_range)


def selection(args, path, flag="--urdf"):
    """The `joint_selection.JointSelection` of `--joints`, `--hold` and
    `--tool-frame` for the robot of `path`, refused naming the flag; then
    the robot the calibration would refuse once its recordings are made,
    refused before a plan spends any arm time: joints left to calibrate that
    are not revolute (a gripper's fingers stepped as axes) and no link for
    the tool point."""
    import pinocchio as pin

    from ..model.arm_model import TOOL_FRAME, _urdf_model
    from ..model.joint_selection import JointSelection, SelectionRefusal

    try:
        chosen = JointSelection.from_flags(path, args.joints, args.hold, args.tool_frame)
    except SelectionRefusal as error:
        raise ArgumentRefusal(str(error)) from None
    model = _urdf_model(path)
    sliding = [model.names[j] for j in range(1, model.njoints) if model.joints[j].shortname().startswith("JointModelP")
               and model.names[j] not in chosen.held_joints]
    problems = []
    if sliding:
        problems.append(f"its joints {', '.join(sliding)} are prismatic (a gripper's fingers?), and the calibration "
                        f"steps revolute joints only")
    if args.tool_frame is None and not model.existFrame(TOOL_FRAME, pin.BODY):
        problems.append(f"the URDF has no link '{TOOL_FRAME}' for the tool point")
    if problems:
        raise ArgumentRefusal(f"{flag} {path}: the calibration would refuse this robot after its arm time: "
                              f"{'; '.join(problems)} (name the joints to calibrate with --joints, the others held "
                              f"at --hold NAME=VALUE or the middle of their limits, and the tool's link with "
                              f"--tool-frame)")
    return chosen


def selected_robot(path, chosen):
    """The robot of `path` with the joints `chosen` holds and its tool, as
    `_shaper_core.Dynamics` (the URDF loads: `urdf` checked it)."""
    import _shaper_core

    return _shaper_core.Dynamics(path, **chosen.dynamics_arguments())


def plan_flags(args):
    """Every number of `plan`, and the file it writes, checked before any
    work; returns the robot (with the joints `--joints` and `--hold` hold
    and its `--tool-frame`, in `args.selection`), or None for a box without
    a URDF."""
    from ..plan.workspace import MIN_WORKSPACE_POSES

    args.selection = None
    seed(args)
    if args.poses is not None and args.poses < MIN_WORKSPACE_POSES:
        raise ArgumentRefusal(f"--poses must be at least {MIN_WORKSPACE_POSES} (a physical model of the arm needs "
                              f"its modes at that many poses); got {args.poses}")
    for flag, value in (("--sample-time", args.sample_time), ("--max-velocity", args.max_velocity),
                        ("--max-acceleration", args.max_acceleration), ("--max-jerk", args.max_jerk),
                        ("--sensor-rate", args.sensor_rate), ("--max-arm-time", args.max_arm_time)):
        finite(value, flag, 0.0, low_open=True)
    finite(args.record, "--record", 0.0)
    finite(args.floor, "--floor")
    if not (math.isfinite(args.step) and args.step != 0.0):
        raise ArgumentRefusal(f"--step must be finite and not 0; got {args.step:g}")
    if args.sensor_noise is not None:
        finite(args.sensor_noise, "--sensor-noise", 0.0)
    all_finite(args.sensor_offset, "--sensor-offset")
    if args.repeats is not None and args.repeats < 1:
        raise ArgumentRefusal(f"--repeats must be at least 1; got {args.repeats}")
    step_bounds(args)
    plan_file(args.out)
    dynamics = None if args.urdf is None else urdf(args.urdf)
    if dynamics is not None:
        args.selection = selection(args, args.urdf)
        if not args.selection.is_default:
            dynamics = selected_robot(args.urdf, args.selection)
    elif _selection_given(args):
        raise ArgumentRefusal("--joints, --hold and --tool-frame need --urdf: they name the robot's joints and links")
    if args.method == "box":
        if args.lower is None or args.upper is None:
            raise ArgumentRefusal("--method box needs --lower and --upper")
        if dynamics is not None:
            joint_box(dynamics, args.lower, args.upper, args.urdf, within_limits=False)
    elif dynamics is None:
        raise ArgumentRefusal("--urdf is needed: the poses are chosen from the robot's gravity loads and inertia")
    else:
        joint_box(dynamics, args.lower, args.upper, args.urdf, within_limits=False)
    return dynamics


def step_bounds(args):
    """--min-step and --max-step: workspace plans only, each finite and
    > 0, the smaller first (either alone against the other's default)."""
    from ..plan import step_sizing
    from ..plan.excitation import STEP_RANGE_RAD

    given = [(flag, value) for flag, value in (("--min-step", args.min_step), ("--max-step", args.max_step))
             if value is not None]
    if given and args.method == "box":
        raise ArgumentRefusal(f"{given[0][0]} needs --method workspace (a box plan's steps are --step)")
    for flag, value in given:
        finite(value, flag, 0.0, low_open=True)
    low = step_sizing.DEFAULT_MIN_STEP_RAD if args.min_step is None else args.min_step
    high = step_sizing.DEFAULT_MAX_STEP_RAD if args.max_step is None else args.max_step
    if low > high:
        raise ArgumentRefusal(f"--min-step {low:g} is above --max-step {high:g} rad")
    if not STEP_RANGE_RAD[0] <= low <= high <= STEP_RANGE_RAD[1]:
        raise ArgumentRefusal(f"--min-step and --max-step must lie within {STEP_RANGE_RAD[0]:g}..{STEP_RANGE_RAD[1]:g} "
                              f"rad, a plan's steps; got {low:g}, {high:g}")


def plan_playable(args, dynamics, timing):
    """Refuses a plan `simulate` could not play, before it is made: at its
    longest steps and most repeats."""
    from ..plan import step_sizing
    from ..plan.workspace import DEFAULT_WORKSPACE_POSES

    if args.method == "box":
        poses, joints, step, repeats = args.poses or 48, len(args.lower), args.step, 1
    else:
        poses, joints = args.poses or DEFAULT_WORKSPACE_POSES, dynamics.num_joints
        step = step_sizing.DEFAULT_MAX_STEP_RAD if args.max_step is None else args.max_step
        repeats = args.repeats or step_sizing.DEFAULT_MAX_REPEATS
    playable(poses, joints, step, repeats, timing, "--sample-time, --record, --step, --max-step, --poses or --repeats")


def _simulate_joint_effect_flags(args):
    """The joints' effects of `simulate` that are single numbers, checked."""
    if args.servo_damping is not None and args.servo_bandwidth is None:
        raise ArgumentRefusal("--servo-damping needs --servo-bandwidth")
    if args.friction is not None:
        finite(args.friction, "--friction", 0.0, 1.0, high_open=True)
    if args.soft_zone is not None:
        finite(args.soft_zone[0], "--soft-zone RATIO", 0.0, 1.0, low_open=True)
        finite(args.soft_zone[1], "--soft-zone WIDTH", 0.0, low_open=True)


def simulated_selection(args, path):
    """The joints `simulate` holds and its tool: as the plan states them
    (`args.plan_selection`, None for a plan that names no robot), or as
    `--joints`, `--hold` and `--tool-frame` give them, which must then be
    the plan's."""
    from ..model.joint_selection import JointSelection

    stated = args.plan_selection
    chosen = given_selection(args, path, "--urdf" if args.urdf is not None else "the default robot")
    if chosen is None:
        return JointSelection() if stated is None else stated
    if stated is not None and chosen != stated:
        raise ArgumentRefusal(f"--joints, --hold and --tool-frame hold {chosen.held_joints or 'no joint'} with the "
                              f"tool {chosen.tool_frame}; the plan {args.plan} holds "
                              f"{stated.held_joints or 'no joint'} with the tool {stated.tool_frame}: leave them out "
                              f"to play the plan as it was made")
    return chosen


def given_selection(args, path, flag="--urdf"):
    """`selection` of the robot of `path` where `--joints`, `--hold` or
    `--tool-frame` is given; None without them."""
    return selection(args, path, flag) if _selection_given(args) else None


def _selection_given(args):
    return args.joints is not None or args.hold is not None or args.tool_frame is not None


def calibrated_selection(args):
    """The joints the calibration holds and its tool: as `--joints`,
    `--hold` and `--tool-frame` give them, else the URDF as it is."""
    from ..model.joint_selection import JointSelection

    return given_selection(args, args.urdf) or JointSelection()


def simulate_flags(args):
    """Every number of `simulate`, its robot and its output folder, checked
    before the plan is played; returns the robot's joint count."""
    from ..simulation.elastic_arm import example_ur5_urdf

    seed(args)
    for flag, value in (("--payload", args.payload), ("--noise", args.noise), ("--quantization", args.quantization),
                        ("--link-mass-error", args.link_mass_error),
                        ("--link-inertia-error", args.link_inertia_error),
                        ("--link-com-error", args.link_com_error), ("--sensor-mass", args.sensor_mass)):
        finite(value, flag, 0.0)
    finite(args.sensor_rate, "--sensor-rate", 0.0, low_open=True)
    all_finite(args.sensor_offset, "--sensor-offset")
    if args.urdf is not None:
        dynamics = urdf(args.urdf)
    elif not os.path.isfile(example_ur5_urdf()):
        raise ArgumentRefusal(
            f"--urdf is not given, and the default robot, example-robot-data's UR5, is not installed "
            f"({example_ur5_urdf()} does not exist): give --urdf, or install it with the examples extra "
            f"(pip install 'vantrel-core-native[examples]', or pip install example-robot-data)")
    else:
        dynamics = urdf(example_ur5_urdf(), "the default robot")
    args.selection = simulated_selection(args, args.urdf or example_ur5_urdf())
    if not args.selection.is_default:
        dynamics = selected_robot(args.urdf or example_ur5_urdf(), args.selection)
    joints = dynamics.num_joints
    _simulate_joint_effect_flags(args)
    for flag, values, counts in (("--stiffness", args.stiffness, (joints,)), ("--damping", args.damping, (joints,)),
                                 ("--hardening", args.hardening, (1, joints)),
                                 ("--servo-bandwidth", args.servo_bandwidth, (1, joints)),
                                 ("--servo-damping", args.servo_damping, (1, joints)),
                                 ("--viscous-friction", args.viscous_friction, (1, joints))):
        if values is None:
            continue
        if len(values) not in counts:
            one = "one value, or " if len(counts) > 1 else ""
            raise ArgumentRefusal(f"{flag} gives {len(values)} values; the robot has {joints} joints: give {one}one "
                                  f"per joint")
        for value in values:
            # A spring of no stiffness holds no arm up, a servo of no
            # bandwidth no motor; no damping, no hardening and no friction
            # are an arm of its own.
            finite(value, flag, 0.0, low_open=flag in ("--stiffness", "--servo-bandwidth", "--servo-damping"))
    output_folder(args.out)
    # Recordings of another run would be replaced one by one, or mixed with
    # this run's: never without --overwrite.
    _trial_flags(args)
    held = sorted(name for name in os.listdir(args.out) if name.endswith(".npz")) if os.path.isdir(args.out) else []
    # A trial joins the trials before it in their folder: only its own file
    # is never replaced without --overwrite (`trial_files`).
    if held and not getattr(args, "overwrite", False) and getattr(args, "trial", None) is None:
        raise ArgumentRefusal(f"--out {args.out}: holds recordings ({len(held)} .npz files, {held[0]} first): give "
                              f"--overwrite to replace them, or another folder")
    return joints


def _trial_flags(args):
    """`simulate`'s trial and its drift: the drift only for a trial."""
    from ..simulation.trial_drift import MAX_TRIAL

    trial = getattr(args, "trial", None)
    drifts = (("--stiffness-drift", getattr(args, "stiffness_drift", None)),
              ("--payload-drift", getattr(args, "payload_drift", None)))
    if trial is None:
        given = [flag for flag, value in drifts if value is not None]
        if given:
            raise ArgumentRefusal(f"{given[0]} needs --trial: the arm drifts between the trials of a repeated move")
        return
    if not 0 <= trial <= MAX_TRIAL:
        raise ArgumentRefusal(f"--trial must be an integer within 0..{MAX_TRIAL}; got {trial}")
    for flag, value in drifts:
        if value is not None:
            finite(value, flag, 0.0, 0.5)


def trial_files(args, plan):
    """Refuses a trial's recordings (`simulate --trial`) that would replace
    a file in --out, unless --overwrite is given."""
    if args.overwrite or not os.path.isdir(args.out):
        return
    for experiment in plan:
        path = os.path.join(args.out, experiment.name + ".npz")
        if os.path.lexists(path):
            raise ArgumentRefusal(f"--out {args.out}: holds {experiment.name}.npz, a recording of this trial already: "
                                  f"give --overwrite to replace it, or another --trial")
