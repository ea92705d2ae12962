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
import numbers

import numpy as np

from .plan_payloads import checked_payloads
from ..recording.recording import Recording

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
# What a plan may ask of the arm and its simulator: a sample period of a
# 1 MHz to a 1 Hz controller; steps from a microradian (below an encoder's
# resolution, nothing to see) to a radian (far out of the linear range);
# poses within sixteen turns of a joint; rest and recording of at most ten
# minutes each, and an experiment's command of at most 2^22 samples (70 min
# at 1 kHz; 32 MB a joint). Past these, a plan cannot be real, and its
# commands would exhaust the memory of whatever plays them.
SAMPLE_TIME_RANGE_S = (1e-6, 1.0)
STEP_RANGE_RAD = (1e-6, 1.0)
MAX_POSE_RAD = 100.0
MAX_WAIT_S = 600.0
MAX_EXPERIMENT_SAMPLES = 1 << 22
# A thousand plays of one step: over an hour of arm time.
MAX_REPEATS = 1000
# An accelerometer noisier than gravity (RMS per sample) sees nothing of a
# step of a few milliradians; one mounted beyond ten metres of the tool is
# on another machine.
MAX_SENSOR_NOISE_M_S2 = 10.0
MAX_SENSOR_OFFSET_M = 10.0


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
    (`identification.identify_repeats`). `payload_kg` is the payload it
    is played with, kg, or None for the plan's own (whatever the arm
    carries: every experiment of a plan made without a second payload).
    `kind` is what the command is, as its recording says (`Recording`'s
    `experiment`): "step", or "swing" (`swings`), whose `pose_index` is
    -1."""

    name: str
    pose_index: int
    pose_rad: np.ndarray
    excited_axis: int
    command_rad: np.ndarray
    sample_time_s: float
    repeat: int = 0
    payload_kg: object = None
    kind: str = "step"

    @property
    def duration_s(self):
        """The arm's time this experiment takes: its command's samples times
        their period, s."""
        return len(self.command_rad) * self.sample_time_s

    def recording(self, joint_angles_rad=None, joint_angles_sample_time_s=None, tool_acceleration_m_s2=None,
                  tool_acceleration_sample_time_s=None, accelerometer_offset_m=None, payload_kg=0.0,
                  payload_com_m=None, joint_names=None, motor_angles_rad=None, urdf_sha256=None):
        """What was measured while this command played, as a `Recording`
        (signals starting at the command's first sample); `joint_names`, the
        robot's, and `urdf_sha256`, its URDF's digest (with the names), let
        a calibration refuse it for another robot;
        `motor_angles_rad`, the motors' encoders, at the command's period."""
        return Recording(self.excited_axis, self.pose_rad, self.command_rad, self.sample_time_s, payload_kg,
                         joint_angles_rad, joint_angles_sample_time_s, tool_acceleration_m_s2,
                         tool_acceleration_sample_time_s, accelerometer_offset_m, payload_com_m,
                         None if joint_names is None else tuple(joint_names), experiment=self.kind,
                         motor_angles_rad=motor_angles_rad,
                         motor_angles_sample_time_s=None if motor_angles_rad is None else self.sample_time_s,
                         urdf_sha256=urdf_sha256)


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


def _number(value, name):
    """`value` as a float, if it is one real number."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.ndarray)) or np.ndim(value):
        raise ValueError(f"{name} must be one real number; got {value!r}")
    return float(value)


def check_timing(sample_time_s, rest_before_s=DEFAULT_REST_BEFORE_S, record_s=DEFAULT_RECORD_S):
    """Refuses, naming the argument, a sample time outside
    `SAMPLE_TIME_RANGE_S`, or a rest or recording time that is not finite
    within 0..`MAX_WAIT_S`."""
    period = _number(sample_time_s, "sample_time_s")
    low, high = SAMPLE_TIME_RANGE_S
    if not low <= period <= high:
        raise ValueError(f"sample_time_s must lie within {low:g}..{high:g} s; got {period:g}")
    for value, name in ((rest_before_s, "rest_before_s"), (record_s, "record_s")):
        if not 0.0 <= _number(value, name) <= MAX_WAIT_S:
            raise ValueError(f"{name} must be finite, within 0..{MAX_WAIT_S:g} s; got {value!r}")


def _checked_step(step_rad):
    step = _number(step_rad, "step_rad")
    low, high = STEP_RANGE_RAD
    if not low <= abs(step) <= high:
        raise ValueError(f"step_rad must be finite, of {low:g}..{high:g} rad either way; got {step_rad!r}")
    return step


def _checked_limits(limits):
    if not isinstance(limits, ExcitationLimits):
        raise ValueError(f"limits must be an ExcitationLimits; got {type(limits).__name__}")
    return limits


def _for_joint(limit, joint, name):
    try:
        values = np.asarray(limit, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be one number or one per joint; got {limit!r}") from None
    if values.ndim > 1 or (values.ndim == 1 and not 0 <= joint < len(values)):
        raise ValueError(f"{name} must be one number or one per joint; got shape {values.shape} for joint {joint}")
    value = float(values) if values.ndim == 0 else float(values[joint])
    if not np.isfinite(value) or value <= 0.0:
        raise ValueError(f"{name} must be finite and positive; got {value} for joint {joint}")
    return value


def step_profile(step_rad, limits, joint, sample_time_s):
    """A rest-to-rest quintic of `step_rad`, as short as the joint's limits
    allow (a short step excites the highest modes too), sampled every
    `sample_time_s`, from 0 to `step_rad`.

    Raises
    ------
    ValueError
        Naming the argument: `step_rad` not of `STEP_RANGE_RAD` either way;
        `sample_time_s` outside `SAMPLE_TIME_RANGE_S`; `limits` not an
        `ExcitationLimits`, or a limit that is not finite and positive for
        `joint`; a profile of more than `MAX_EXPERIMENT_SAMPLES`.
    """
    check_timing(sample_time_s)
    step_rad = _checked_step(step_rad)
    samples = _profile_samples(step_rad, limits, joint, sample_time_s)
    u = np.linspace(0.0, 1.0, samples + 1)
    return step_rad * u**3 * (10.0 - 15.0 * u + 6.0 * u * u)


def _profile_samples(step_rad, limits, joint, sample_time_s):
    """The sample intervals `step_profile` spans."""
    a = abs(step_rad)
    limits = _checked_limits(limits)
    velocity, acceleration, jerk = (_for_joint(value, joint, name) for value, name in (
        (limits.max_velocity_rad_s, "max_velocity_rad_s"), (limits.max_acceleration_rad_s2, "max_acceleration_rad_s2"),
        (limits.max_jerk_rad_s3, "max_jerk_rad_s3")))
    # Peaks of 10u³ - 15u⁴ + 6u⁵ over T: 15/8 a/T, 10/√3 a/T², 60 a/T³.
    duration_s = max(15.0 / 8.0 * a / velocity, math.sqrt(10.0 / math.sqrt(3.0) * a / acceleration),
                     (60.0 * a / jerk) ** (1.0 / 3.0))
    if not duration_s / sample_time_s <= MAX_EXPERIMENT_SAMPLES:
        raise ValueError(f"a step of {step_rad} rad of joint {joint} within its limits takes {duration_s} s, "
                         f"{duration_s / sample_time_s} samples, more than an experiment's {MAX_EXPERIMENT_SAMPLES}")
    return max(2, math.ceil(duration_s / sample_time_s - 1e-9))


def command_samples(step_rad, axis, limits=ExcitationLimits(), sample_time_s=DEFAULT_SAMPLE_TIME_S,
                    rest_before_s=DEFAULT_REST_BEFORE_S, record_s=DEFAULT_RECORD_S):
    """The samples of `step_command`'s command, without making it: what an
    experiment costs in arm time, `sample_time_s` each. Refuses what
    `step_profile` and `check_timing` refuse, naming the argument."""
    check_timing(sample_time_s, rest_before_s, record_s)
    _checked_step(step_rad)
    return (round(rest_before_s / sample_time_s) + _profile_samples(step_rad, limits, axis, sample_time_s) + 1
            + round(record_s / sample_time_s))


def step_command(pose_rad, axis, step_rad=DEFAULT_STEP_RAD, limits=ExcitationLimits(),
                 sample_time_s=DEFAULT_SAMPLE_TIME_S, rest_before_s=DEFAULT_REST_BEFORE_S,
                 record_s=DEFAULT_RECORD_S):
    """The command of one experiment: `rest_before_s` at `pose_rad`, a step
    of `step_rad` on `axis` (`step_profile`), then `record_s` at rest.
    Refuses what `command_samples` refuses, a pose that `excitation_plan`
    refuses and a command of more than `MAX_EXPERIMENT_SAMPLES`, naming
    the argument."""
    pose = _checked_poses(pose_rad)[0]
    if not isinstance(axis, numbers.Integral) or isinstance(axis, bool) or not 0 <= axis < len(pose):
        raise ValueError(f"axis must be a joint of the pose, 0..{len(pose) - 1}; got {axis!r}")
    _experiment_samples(step_rad, axis, limits, sample_time_s, rest_before_s, record_s)
    profile = step_profile(step_rad, limits, axis, sample_time_s)
    before, after = round(rest_before_s / sample_time_s), round(record_s / sample_time_s)
    column = np.concatenate([np.zeros(before), profile, np.full(after, profile[-1])])
    command = np.repeat(pose[None], len(column), axis=0)
    command[:, axis] += column
    return command


def excitation_plan(poses_rad, axes=None, step_rad=DEFAULT_STEP_RAD, limits=ExcitationLimits(),
                    sample_time_s=DEFAULT_SAMPLE_TIME_S, rest_before_s=DEFAULT_REST_BEFORE_S,
                    record_s=DEFAULT_RECORD_S, repeats=1, payloads_kg=None):
    """One `Experiment` per pose of `poses_rad` [poses, joints] and axis of
    `axes` (default every joint), pose by pose, and `repeats` of each; each
    steps its axis by `step_rad`.

    `step_rad` and `repeats` are one value for all, or one per pose and
    joint ([poses, joints], indexed by pose and axis; `size_steps` gives
    both). The first experiment of a pose and axis is named
    ``pose<p>_axis<a>``, its repeats ``pose<p>_axis<a>_repeat<r>``.
    `payloads_kg` (optional, one per pose: kg, or NaN for the plan's own)
    is the payload each pose's experiments are played with
    (`plan_payloads`); without it every experiment's is None.

    Raises
    ------
    ValueError
        Naming `step_rad` or `repeats`: not one value or not of shape
        [poses, joints], a step that is not finite or is 0, a repeat count
        that is not a positive integer. Naming the argument, what a
        simulator or an arm cannot play: no pose, or a pose that is not
        finite within ±`MAX_POSE_RAD`; `axes` empty, repeated or not joints
        of the poses; a step outside `STEP_RANGE_RAD` either way; timing
        that `check_timing` refuses; `limits` that `step_profile` refuses;
        an experiment of more than `MAX_EXPERIMENT_SAMPLES`, or commands of
        more than `MAX_PLAN_COMMAND_VALUES` in all; `payloads_kg` that
        `plan_payloads.checked_payloads` refuses. Nothing is made then.
    """
    poses, steps, counts, axes = check_plan(poses_rad, axes, step_rad, limits, sample_time_s, rest_before_s,
                                            record_s, repeats)
    payloads = checked_payloads(payloads_kg, len(poses))
    plan = []
    for p, pose in enumerate(poses):
        payload = None if payloads is None or math.isnan(payloads[p]) else float(payloads[p])
        for axis in axes:
            command = step_command(pose, axis, steps[p, axis], limits, sample_time_s, rest_before_s, record_s)
            name = f"pose{p:03d}_axis{axis}"
            for r in range(counts[p, axis]):
                plan.append(Experiment(name if r == 0 else f"{name}_repeat{r}", p, pose.copy(), axis,
                                       command if r == 0 else command.copy(), sample_time_s, r, payload))
    return plan


def check_sensor(sensor, name="sensor"):
    """Refuses, naming `name` and its field, an accelerometer whose noise
    (`noise_m_s2`, RMS per sample) is not finite within
    0..`MAX_SENSOR_NOISE_M_S2` m/s², whose period (`sample_time_s`, when it has
    one) is outside `SAMPLE_TIME_RANGE_S`, or whose `offset_m` is not three
    finite numbers within ±`MAX_SENSOR_OFFSET_M`."""
    noise = getattr(sensor, "noise_m_s2", None)
    if isinstance(noise, bool) or not isinstance(noise, numbers.Real) or not 0.0 <= noise < math.inf:
        raise ValueError(f"{name}.noise_m_s2 must be finite and >= 0; got {noise}")
    if noise > MAX_SENSOR_NOISE_M_S2:
        raise ValueError(f"{name}.noise_m_s2 must be finite and >= 0; got {noise}, more than "
                         f"{MAX_SENSOR_NOISE_M_S2:g} m/s² (noisier than gravity: no step would show)")
    if hasattr(sensor, "sample_time_s"):
        period = sensor.sample_time_s
        low, high = SAMPLE_TIME_RANGE_S
        if isinstance(period, bool) or not isinstance(period, numbers.Real) or not low <= period <= high:
            raise ValueError(f"{name}.sample_time_s must lie within {low:g}..{high:g} s; got {period!r}")
    given = getattr(sensor, "offset_m", None)
    try:
        offset = np.asarray(given, dtype=float)
    except (TypeError, ValueError):
        offset = np.full(1, np.nan)
    if offset.shape != (3,) or not np.all(np.isfinite(offset)):
        raise ValueError(f"{name}.offset_m must be 3 finite numbers, m; got {given}")
    if not np.all(np.abs(offset) <= MAX_SENSOR_OFFSET_M):
        raise ValueError(f"{name}.offset_m must be 3 finite numbers, m; got {given}, farther than "
                         f"±{MAX_SENSOR_OFFSET_M:g} m")


def _checked_poses(poses_rad):
    """`poses_rad` as [poses, joints] floats, each finite within
    ±`MAX_POSE_RAD`."""
    try:
        poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    except (TypeError, ValueError):
        raise ValueError(f"poses_rad must be numbers, [poses, joints]; got {type(poses_rad).__name__}") from None
    if poses.ndim != 2 or poses.size == 0:
        raise ValueError(f"poses_rad must have shape (poses, joints) with one pose and one joint at least; got shape "
                         f"{poses.shape}")
    if not np.all(np.abs(poses) <= MAX_POSE_RAD):
        raise ValueError(f"poses_rad must be finite, within ±{MAX_POSE_RAD:g} rad; got "
                         f"{float(poses[~(np.abs(poses) <= MAX_POSE_RAD)][0])!r}")
    return poses


def _checked_axes(axes, joints):
    if axes is None:
        return range(joints)
    try:
        chosen = list(axes)
    except TypeError:
        raise ValueError(f"axes must be a list of joints, 0..{joints - 1}; got {axes!r}") from None
    if not chosen or len(set(chosen)) != len(chosen) or not all(
            isinstance(a, numbers.Integral) and not isinstance(a, bool) and 0 <= a < joints for a in chosen):
        raise ValueError(f"axes must list distinct joints, 0..{joints - 1}, one at least; got {chosen!r}")
    return [int(a) for a in chosen]


def _experiment_samples(step_rad, axis, limits, sample_time_s, rest_before_s, record_s):
    samples = command_samples(step_rad, axis, limits, sample_time_s, rest_before_s, record_s)
    if samples > MAX_EXPERIMENT_SAMPLES:
        raise ValueError(f"an experiment of rest_before_s = {rest_before_s!r}, record_s = {record_s!r} at "
                         f"sample_time_s = {sample_time_s!r} takes {samples} samples, more than "
                         f"{MAX_EXPERIMENT_SAMPLES}")
    return samples


# 2^27 values (1 GiB): ten thousand experiments of 13 s of six joints at 1 kHz.
MAX_PLAN_COMMAND_VALUES = 1 << 27


def check_plan_size(poses, steps, counts, limits, sample_time_s, rest_before_s, record_s, axes=None):
    """Refuses a plan whose commands would not fit in memory, before one is
    made: each axis's experiments counted at its largest step, whose
    profile is the longest."""
    values = 0
    for axis in range(poses.shape[1]) if axes is None else axes:
        longest = _experiment_samples(float(np.max(np.abs(steps[:, axis]))), axis, limits, sample_time_s,
                                      rest_before_s, record_s)
        values += int(np.sum(counts[:, axis])) * longest * poses.shape[1]
    if values > MAX_PLAN_COMMAND_VALUES:
        raise ValueError(f"its commands come to {values} values, more than a plan's {MAX_PLAN_COMMAND_VALUES}")


def check_plan(poses_rad, axes, step_rad, limits, sample_time_s, rest_before_s, record_s, repeats):
    """What `excitation_plan` refuses, refused without making a command;
    the poses, steps, repeats and axes it would play, checked."""
    poses = _checked_poses(poses_rad)
    steps, counts = _per_experiment(step_rad, repeats, poses.shape)
    axes = _checked_axes(axes, poses.shape[1])
    check_plan_size(poses, steps, counts, limits, sample_time_s, rest_before_s, record_s, axes)
    return poses, steps, counts, axes


def _per_experiment(step_rad, repeats, shape):
    """`step_rad` and `repeats` as arrays of `shape` [poses, joints], checked."""
    try:
        steps = np.asarray(step_rad, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"step_rad must be one number or one per pose and joint; got {step_rad!r}") from None
    if steps.ndim == 0:
        steps = np.full(shape, float(steps))
    if steps.shape != shape:
        raise ValueError(f"step_rad must be one number or one per pose and joint, shape {shape}; got shape "
                         f"{steps.shape}")
    if not np.all(np.isfinite(steps) & (steps != 0.0)):
        raise ValueError("step_rad must be finite and not 0")
    low, high = STEP_RANGE_RAD
    if not np.all((np.abs(steps) >= low) & (np.abs(steps) <= high)):
        raise ValueError(f"step_rad must be finite and not 0, of {low:g}..{high:g} rad either way; got "
                         f"{float(steps[(np.abs(steps) < low) | (np.abs(steps) > high)][0])!r}")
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
    if np.any(counts > MAX_REPEATS):
        raise ValueError(f"repeats must be positive integers of at most {MAX_REPEATS}; got {counts.max()}")
    return steps, counts.astype(int)


def arm_time_s(plan):
    """The arm's time a plan (a list of `Experiment`) takes: the sum of its
    experiments' command durations, s (the moves between them not
    included)."""
    return float(sum(experiment.duration_s for experiment in plan))


def record_on_arm(arm, plan, accelerometer=None, measure_joint_angles=True):
    """Plays every experiment of `plan` on an `ElasticArm` and returns their
    recordings, as an arm with those sensors would give them: the link
    angles (unless `measure_joint_angles` is False), with an
    `Accelerometer` its readings, and with a motor servo among the arm's
    effects the motors' encoders. A repeat's readings have noise of their
    own (drawn from the accelerometer's seed and the repeat's number), as a
    real sensor's would. An experiment with a payload of its own
    (`Experiment.payload_kg`) is played on the same arm carrying that
    payload (`ElasticArm.with_payload`), and its recording says so; the
    others on `arm` as it is. Every recording names the robot it was made
    on (the arm's URDF's joint names and digest), so that a calibration
    against another URDF refuses it. A progress bar shows when tqdm is
    installed.

    Raises
    ------
    ValueError
        Before anything is played, naming the field: an `accelerometer`
        that `check_sensor` refuses, or a `plan` that is not a list of
        `Experiment`.
    """
    from ..recording.progress import progress

    if accelerometer is not None:
        check_sensor(accelerometer, "accelerometer")
    plan = list(plan)
    strangers = [type(e).__name__ for e in plan if not isinstance(e, Experiment)]
    if strangers:
        raise ValueError(f"plan must be a list of Experiment; it holds a {strangers[0]}")
    recordings = []
    arms = {arm.payload_kg: arm}
    for experiment in progress(plan, "playing the plan"):
        if experiment.payload_kg is None:
            played = arm
        else:
            played = arms.get(experiment.payload_kg) or arms.setdefault(experiment.payload_kg,
                                                                          arm.with_payload(experiment.payload_kg))
        sensor = accelerometer
        if accelerometer is not None and experiment.repeat:
            # The same noise in every repeat would leave nothing to average.
            sensor = dataclasses.replace(accelerometer, seed=(accelerometer.seed, experiment.repeat))
        run = played.play(experiment.command_rad, experiment.sample_time_s, sensor)
        recordings.append(experiment.recording(
            joint_angles_rad=run.link_angles_rad if measure_joint_angles else None,
            joint_angles_sample_time_s=experiment.sample_time_s if measure_joint_angles else None,
            tool_acceleration_m_s2=None if accelerometer is None else run.accelerometer_m_s2,
            tool_acceleration_sample_time_s=None if accelerometer is None else accelerometer.sample_time_s,
            accelerometer_offset_m=None if accelerometer is None else np.asarray(accelerometer.offset_m, dtype=float),
            payload_kg=played.payload_kg, payload_com_m=played.payload_com_m, joint_names=played.joint_names,
            urdf_sha256=played.urdf_sha256,
            # Without a servo the encoders read the command: nothing to add.
            motor_angles_rad=run.motor_angles_rad if _has_servo(played) else None))
    return recordings


def _has_servo(arm):
    return arm.effects is not None and arm.effects.servo_bandwidth_hz is not None
