"""The excitation plan: at poses that cover the workspace, a small step of
one axis's command at a time, within velocity, acceleration and jerk limits.

Play each experiment's command on the arm (or on `ElasticArm`) and store
what it measured with `Experiment.recording` and `write_recording`. The
plan keeps every pose within the box it is given and moves each joint by a
few milliradians; whether a pose collides with the robot itself or its
surroundings is not checked: that is the user's to check before playing it.

`plan_poses` fills a box of joint angles; `workspace.workspace_plan` makes
a short plan over the whole workspace instead, a dozen poses spread over the
joints' gravity loads and inertia, each step sized for the accelerometer's
noise (`step_sizing`) and repeated where one is not enough.
"""

import dataclasses
from dataclasses import dataclass
import math
import os
import stat
import zipfile

import numpy as np

from .recording import Recording

# A step small enough to stay in the arm's linear range and large enough to
# stand well above an accelerometer's noise.
DEFAULT_STEP_RAD = 0.003
DEFAULT_SAMPLE_TIME_S = 0.001
# Before the step, the arm stands still (a baseline for the sensors); after
# it, the free vibration is recorded until the slowest modes of an arm
# (2 Hz at 2 % damping lose 90 % in 3 s) have faded, and for more than the
# two periods of 0.5 Hz that identification needs to see its lowest modes.
DEFAULT_REST_BEFORE_S = 0.2
DEFAULT_RECORD_S = 5.0


@dataclass(frozen=True)
class ExcitationLimits:
    """Limits the excitation commands keep, per joint or one for all."""

    max_velocity_rad_s: object = 1.0
    max_acceleration_rad_s2: object = 20.0
    max_jerk_rad_s3: object = 400.0


@dataclass(frozen=True)
class Experiment:
    """One excitation: `command_rad` [samples, joints] moves axis
    `excited_axis` by a small step from `pose_rad` and holds it. `repeat`
    counts the experiments before it with the same pose and axis (0 for the
    first); repeats have the very same command, to be identified together
    (`identification.identify_repeats`)."""

    name: str
    pose_index: int
    pose_rad: np.ndarray
    excited_axis: int
    command_rad: np.ndarray
    sample_time_s: float
    repeat: int = 0

    @property
    def duration_s(self):
        """The arm's time this experiment takes: its command's samples times
        their period, s."""
        return len(self.command_rad) * self.sample_time_s

    def recording(self, joint_angles_rad=None, joint_angles_sample_time_s=None, tool_acceleration_m_s2=None,
                  tool_acceleration_sample_time_s=None, accelerometer_offset_m=None, payload_kg=0.0,
                  payload_com_m=None, joint_names=None):
        """What was measured while this command played, as a `Recording`
        (signals starting at the command's first sample); `joint_names`, the
        robot's, let a calibration refuse it for another robot."""
        return Recording(self.excited_axis, self.pose_rad, self.command_rad, self.sample_time_s, payload_kg,
                         joint_angles_rad, joint_angles_sample_time_s, tool_acceleration_m_s2,
                         tool_acceleration_sample_time_s, accelerometer_offset_m, payload_com_m,
                         None if joint_names is None else tuple(joint_names))


def plan_poses(lower_rad, upper_rad, count, seed=0, joint_limits_rad=None):
    """`count` poses spread evenly over the box [lower_rad, upper_rad] (a
    scrambled Halton sequence, reproducible by `seed`), [count, joints].
    With `joint_limits_rad` (lower, upper), e.g. `Dynamics.joint_limits`,
    the box must lie within them, with room for the steps.

    Raises
    ------
    ValueError
        "lower_rad and upper_rad must be finite, of one length, with lower <=
        upper", "count must be positive", "the box leaves the joint limits of
        joint <k>: ...".
    """
    from scipy.stats import qmc

    lower, upper = np.asarray(lower_rad, dtype=float), np.asarray(upper_rad, dtype=float)
    if lower.ndim != 1 or lower.shape != upper.shape or not np.all(np.isfinite(lower) & np.isfinite(upper)) \
            or np.any(lower > upper):
        raise ValueError("lower_rad and upper_rad must be finite, of one length, with lower <= upper")
    if count < 1:
        raise ValueError(f"count must be positive; got {count}")
    if joint_limits_rad is not None:
        low, high = (np.asarray(limit, dtype=float) for limit in joint_limits_rad)
        if low.shape != lower.shape or high.shape != lower.shape:
            raise ValueError(f"joint_limits_rad must give {len(lower)} lower and upper limits")
        outside = np.flatnonzero((lower - abs(DEFAULT_STEP_RAD) < low) | (upper + abs(DEFAULT_STEP_RAD) > high))
        if len(outside):
            k = int(outside[0])
            raise ValueError(f"the box leaves the joint limits of joint {k}: [{lower[k]}, {upper[k]}] rad, and a step "
                             f"beyond, against [{low[k]}, {high[k]}] rad")
    unit = qmc.Halton(d=len(lower), scramble=True, seed=seed).random(count)
    return lower + unit * (upper - lower)


def _for_joint(limit, joint, name):
    values = np.asarray(limit, dtype=float)
    value = float(values) if values.ndim == 0 else float(values[joint])
    if not np.isfinite(value) or value <= 0.0:
        raise ValueError(f"{name} must be finite and positive; got {value} for joint {joint}")
    return value


def step_profile(step_rad, limits, joint, sample_time_s):
    """A rest-to-rest quintic of `step_rad`, as short as the joint's limits
    allow (a short step excites the highest modes too), sampled every
    `sample_time_s`, from 0 to `step_rad`."""
    samples = _profile_samples(step_rad, limits, joint, sample_time_s)
    u = np.linspace(0.0, 1.0, samples + 1)
    return step_rad * u**3 * (10.0 - 15.0 * u + 6.0 * u * u)


def _profile_samples(step_rad, limits, joint, sample_time_s):
    """The sample intervals `step_profile` spans."""
    a = abs(step_rad)
    velocity, acceleration, jerk = (_for_joint(value, joint, name) for value, name in (
        (limits.max_velocity_rad_s, "max_velocity_rad_s"), (limits.max_acceleration_rad_s2, "max_acceleration_rad_s2"),
        (limits.max_jerk_rad_s3, "max_jerk_rad_s3")))
    # Peaks of 10u³ - 15u⁴ + 6u⁵ over T: 15/8 a/T, 10/√3 a/T², 60 a/T³.
    duration_s = max(15.0 / 8.0 * a / velocity, math.sqrt(10.0 / math.sqrt(3.0) * a / acceleration),
                     (60.0 * a / jerk) ** (1.0 / 3.0))
    if not math.isfinite(duration_s / sample_time_s):
        raise ValueError(f"a step of {step_rad} rad of joint {joint} within its limits takes {duration_s} s, "
                         f"{duration_s / sample_time_s} samples")
    return max(2, math.ceil(duration_s / sample_time_s - 1e-9))


def command_samples(step_rad, axis, limits=ExcitationLimits(), sample_time_s=DEFAULT_SAMPLE_TIME_S,
                    rest_before_s=DEFAULT_REST_BEFORE_S, record_s=DEFAULT_RECORD_S):
    """The samples of `step_command`'s command, without making it: what an
    experiment costs in arm time, `sample_time_s` each."""
    return (round(rest_before_s / sample_time_s) + _profile_samples(step_rad, limits, axis, sample_time_s) + 1
            + round(record_s / sample_time_s))


def step_command(pose_rad, axis, step_rad=DEFAULT_STEP_RAD, limits=ExcitationLimits(),
                 sample_time_s=DEFAULT_SAMPLE_TIME_S, rest_before_s=DEFAULT_REST_BEFORE_S,
                 record_s=DEFAULT_RECORD_S):
    """The command of one experiment: `rest_before_s` at `pose_rad`, a step
    of `step_rad` on `axis` (`step_profile`), then `record_s` at rest."""
    pose = np.asarray(pose_rad, dtype=float)
    profile = step_profile(step_rad, limits, axis, sample_time_s)
    before, after = round(rest_before_s / sample_time_s), round(record_s / sample_time_s)
    column = np.concatenate([np.zeros(before), profile, np.full(after, profile[-1])])
    command = np.repeat(pose[None], len(column), axis=0)
    command[:, axis] += column
    return command


def excitation_plan(poses_rad, axes=None, step_rad=DEFAULT_STEP_RAD, limits=ExcitationLimits(),
                    sample_time_s=DEFAULT_SAMPLE_TIME_S, rest_before_s=DEFAULT_REST_BEFORE_S,
                    record_s=DEFAULT_RECORD_S, repeats=1):
    """One `Experiment` per pose of `poses_rad` [poses, joints] and axis of
    `axes` (default every joint), pose by pose, and `repeats` of each; each
    steps its axis by `step_rad`.

    `step_rad` and `repeats` are one value for all, or one per pose and
    joint ([poses, joints], indexed by pose and axis; `size_steps` gives
    both). The first experiment of a pose and axis is named
    ``pose<p>_axis<a>``, its repeats ``pose<p>_axis<a>_repeat<r>``.

    Raises
    ------
    ValueError
        Naming `step_rad` or `repeats`: not one value or not of shape
        [poses, joints], a step that is not finite or is 0, a repeat count
        that is not a positive integer.
    """
    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    steps, counts = _per_experiment(step_rad, repeats, poses.shape)
    axes = range(poses.shape[1]) if axes is None else axes
    plan = []
    for p, pose in enumerate(poses):
        for axis in axes:
            command = step_command(pose, axis, steps[p, axis], limits, sample_time_s, rest_before_s, record_s)
            name = f"pose{p:03d}_axis{axis}"
            for r in range(counts[p, axis]):
                plan.append(Experiment(name if r == 0 else f"{name}_repeat{r}", p, pose.copy(), axis,
                                       command if r == 0 else command.copy(), sample_time_s, r))
    return plan


def _per_experiment(step_rad, repeats, shape):
    """`step_rad` and `repeats` as arrays of `shape` [poses, joints], checked."""
    steps = np.asarray(step_rad, dtype=float)
    if steps.ndim == 0:
        steps = np.full(shape, float(steps))
    if steps.shape != shape:
        raise ValueError(f"step_rad must be one number or one per pose and joint, shape {shape}; got shape "
                         f"{steps.shape}")
    if not np.all(np.isfinite(steps) & (steps != 0.0)):
        raise ValueError("step_rad must be finite and not 0")
    counts = np.asarray(repeats)
    if counts.ndim == 0:
        counts = np.full(shape, counts)
    if counts.shape != shape:
        raise ValueError(f"repeats must be one integer or one per pose and joint, shape {shape}; got shape "
                         f"{counts.shape}")
    if counts.dtype.kind not in "iu" and not (counts.dtype.kind == "f" and np.all(counts == np.round(counts))):
        raise ValueError(f"repeats must be positive integers; got dtype {counts.dtype}")
    if np.any(counts < 1):
        raise ValueError(f"repeats must be positive integers; got {counts.min()}")
    return steps, counts.astype(int)


def arm_time_s(plan):
    """The arm's time a plan (a list of `Experiment`) takes: the sum of its
    experiments' command durations, s (the moves between them not
    included)."""
    return float(sum(experiment.duration_s for experiment in plan))


def write_plan(path, poses_rad, step_rad=DEFAULT_STEP_RAD, limits=ExcitationLimits(),
               sample_time_s=DEFAULT_SAMPLE_TIME_S, rest_before_s=DEFAULT_REST_BEFORE_S, record_s=DEFAULT_RECORD_S,
               repeats=1):
    """Stores what `excitation_plan` needs to make the plan again, as an
    ``.npz`` file; `read_plan` gives its experiments back. `step_rad` and
    `repeats` as for `excitation_plan`; a plan without repeats is stored as
    it always was, one step for all in a single number."""
    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    steps, counts = _per_experiment(step_rad, repeats, poses.shape)
    extra = {"repeats": counts} if np.any(counts > 1) else {}
    np.savez(path, poses_rad=poses, step_rad=step_rad if np.ndim(step_rad) == 0 else steps,
             max_velocity_rad_s=limits.max_velocity_rad_s, max_acceleration_rad_s2=limits.max_acceleration_rad_s2,
             max_jerk_rad_s3=limits.max_jerk_rad_s3, sample_time_s=sample_time_s, rest_before_s=rest_before_s,
             record_s=record_s, **extra)


# A plan file holds its poses and a few numbers; 16 MiB is 300 000 poses of
# six joints with their steps and repeats. The commands a plan makes are
# refused beyond 2^27 values (1 GiB): ten thousand experiments of 13 s of
# six joints at 1 kHz.
_MAX_PLAN_FILE_BYTES = 1 << 24
_MAX_PLAN_COMMAND_VALUES = 1 << 27


def read_plan(path):
    """The experiments of a plan stored by `write_plan`, pose by pose and
    axis by axis (repeats of one pose and axis after one another).

    The file is checked before anything is read into memory: it must be a
    regular file (a FIFO, a device or a folder is refused at once, without
    waiting on it) of at most 16 MiB, whose arrays declare no more than they
    hold, and whose commands come to at most 2^27 values.

    Raises
    ------
    ValueError
        "<path>: not a plan (...)" for a file that is not one.
    """
    try:
        with _open_plan_file(path) as handle:
            _check_plan_arrays(handle)
            handle.seek(0)
            with np.load(handle, allow_pickle=False) as stored:
                limits = ExcitationLimits(stored["max_velocity_rad_s"], stored["max_acceleration_rad_s2"],
                                          stored["max_jerk_rad_s3"])
                step = stored["step_rad"]
                options = dict(step_rad=float(step) if step.ndim == 0 else step, limits=limits,
                               sample_time_s=float(stored["sample_time_s"]),
                               rest_before_s=float(stored["rest_before_s"]), record_s=float(stored["record_s"]),
                               repeats=stored["repeats"] if "repeats" in stored.files else 1)
                poses = np.atleast_2d(np.asarray(stored["poses_rad"], dtype=float))
        _check_plan_size(poses, options)
        return excitation_plan(poses, **options)
    except (OSError, KeyError, ValueError, EOFError, zipfile.BadZipFile) as error:
        raise ValueError(f"{path}: not a plan ({error})") from None


def _open_plan_file(path):
    """The plan file opened for reading, if it is a regular file of a
    plan's size. Checked before it is opened (a FIFO is never opened) and
    again on what was opened, without blocking, in case it changed."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise ValueError("not a regular file")
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError("not a regular file")
        if info.st_size > _MAX_PLAN_FILE_BYTES:
            raise ValueError(f"{info.st_size} bytes, more than a plan's {_MAX_PLAN_FILE_BYTES}")
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


def _check_plan_arrays(handle):
    """Refuses an archive member that declares more bytes than a plan's, or
    an array shape larger than its data."""
    with zipfile.ZipFile(handle) as archive:
        for member in archive.infolist():
            if member.file_size > _MAX_PLAN_FILE_BYTES:
                raise ValueError(f"{member.filename} declares {member.file_size} bytes, more than a plan's "
                                 f"{_MAX_PLAN_FILE_BYTES}")
            with archive.open(member) as stream:
                version = np.lib.format.read_magic(stream)
                if version not in ((1, 0), (2, 0)):
                    raise ValueError(f"{member.filename}: .npy format version {version} is not a plan's")
                read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) \
                    else np.lib.format.read_array_header_2_0
                shape, _, dtype = read_header(stream)
                if math.prod(shape) * dtype.itemsize > member.file_size:
                    raise ValueError(f"{member.filename} declares shape {shape}, more than its "
                                     f"{member.file_size} bytes hold")


def _check_plan_size(poses, options):
    """Refuses a plan whose commands would not fit in memory, before one is
    made: each axis's experiments counted at its largest step, whose profile
    is the longest."""
    if poses.ndim != 2 or poses.shape[1] == 0:
        raise ValueError(f"poses_rad must have shape (poses, joints); got {poses.shape}")
    steps, counts = _per_experiment(options["step_rad"], options["repeats"], poses.shape)
    period = options["sample_time_s"]
    if not (math.isfinite(period) and period > 0.0):
        raise ValueError(f"sample_time_s must be finite and > 0; got {period}")
    for name in ("rest_before_s", "record_s"):
        if not (math.isfinite(options[name]) and 0.0 <= options[name] <= _MAX_PLAN_COMMAND_VALUES * period):
            raise ValueError(f"{name} must be finite and >= 0, of at most {_MAX_PLAN_COMMAND_VALUES} samples; got "
                             f"{options[name]}")
    values = 0
    for axis in range(poses.shape[1]):
        longest = command_samples(float(np.max(np.abs(steps[:, axis]))), axis, options["limits"], period,
                                  options["rest_before_s"], options["record_s"])
        values += int(np.sum(counts[:, axis])) * longest * poses.shape[1]
    if values > _MAX_PLAN_COMMAND_VALUES:
        raise ValueError(f"its commands come to {values} values, more than a plan's {_MAX_PLAN_COMMAND_VALUES}")


def record_on_arm(arm, plan, accelerometer=None, measure_joint_angles=True):
    """Plays every experiment of `plan` on an `ElasticArm` and returns their
    recordings, as an arm with those sensors would give them: the link
    angles (unless `measure_joint_angles` is False) and, with an
    `Accelerometer`, its readings. A repeat's readings have noise of their
    own (drawn from the accelerometer's seed and the repeat's number), as a
    real sensor's would. A progress bar shows when tqdm is installed."""
    from .progress import progress

    recordings = []
    for experiment in progress(plan, "playing the plan"):
        sensor = accelerometer
        if accelerometer is not None and experiment.repeat:
            # The same noise in every repeat would leave nothing to average.
            sensor = dataclasses.replace(accelerometer, seed=(accelerometer.seed, experiment.repeat))
        run = arm.play(experiment.command_rad, experiment.sample_time_s, sensor)
        recordings.append(experiment.recording(
            joint_angles_rad=run.link_angles_rad if measure_joint_angles else None,
            joint_angles_sample_time_s=experiment.sample_time_s if measure_joint_angles else None,
            tool_acceleration_m_s2=None if accelerometer is None else run.accelerometer_m_s2,
            tool_acceleration_sample_time_s=None if accelerometer is None else accelerometer.sample_time_s,
            accelerometer_offset_m=None if accelerometer is None else np.asarray(accelerometer.offset_m, dtype=float),
            payload_kg=arm.payload_kg, payload_com_m=arm.payload_com_m, joint_names=arm.joint_names))
    return recordings
