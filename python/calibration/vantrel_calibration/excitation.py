"""The excitation plan: at poses that cover the workspace, a small step of
one axis's command at a time, within velocity, acceleration and jerk limits.

Play each experiment's command on the arm (or on `ElasticArm`) and store
what it measured with `Experiment.recording` and `write_recording`. The
plan keeps every pose within the box it is given and moves each joint by a
few milliradians; whether a pose collides with the robot itself or its
surroundings is not checked: that is the user's to check before playing it.
"""

from dataclasses import dataclass
import math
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
    `excited_axis` by a small step from `pose_rad` and holds it."""

    name: str
    pose_index: int
    pose_rad: np.ndarray
    excited_axis: int
    command_rad: np.ndarray
    sample_time_s: float

    def recording(self, joint_angles_rad=None, joint_angles_sample_time_s=None, tool_acceleration_m_s2=None,
                  tool_acceleration_sample_time_s=None, accelerometer_offset_m=None, payload_kg=0.0,
                  payload_com_m=None):
        """What was measured while this command played, as a `Recording`
        (signals starting at the command's first sample)."""
        return Recording(self.excited_axis, self.pose_rad, self.command_rad, self.sample_time_s, payload_kg,
                         joint_angles_rad, joint_angles_sample_time_s, tool_acceleration_m_s2,
                         tool_acceleration_sample_time_s, accelerometer_offset_m, payload_com_m)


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
    a = abs(step_rad)
    velocity, acceleration, jerk = (_for_joint(value, joint, name) for value, name in (
        (limits.max_velocity_rad_s, "max_velocity_rad_s"), (limits.max_acceleration_rad_s2, "max_acceleration_rad_s2"),
        (limits.max_jerk_rad_s3, "max_jerk_rad_s3")))
    # Peaks of 10u³ - 15u⁴ + 6u⁵ over T: 15/8 a/T, 10/√3 a/T², 60 a/T³.
    duration_s = max(15.0 / 8.0 * a / velocity, math.sqrt(10.0 / math.sqrt(3.0) * a / acceleration),
                     (60.0 * a / jerk) ** (1.0 / 3.0))
    samples = max(2, math.ceil(duration_s / sample_time_s - 1e-9))
    u = np.linspace(0.0, 1.0, samples + 1)
    return step_rad * u**3 * (10.0 - 15.0 * u + 6.0 * u * u)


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
                    record_s=DEFAULT_RECORD_S):
    """One `Experiment` per pose of `poses_rad` [poses, joints] and axis of
    `axes` (default every joint), pose by pose; each steps its axis by
    `step_rad`."""
    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    axes = range(poses.shape[1]) if axes is None else axes
    plan = []
    for p, pose in enumerate(poses):
        for axis in axes:
            command = step_command(pose, axis, step_rad, limits, sample_time_s, rest_before_s, record_s)
            plan.append(Experiment(f"pose{p:03d}_axis{axis}", p, pose.copy(), axis, command, sample_time_s))
    return plan


def write_plan(path, poses_rad, step_rad=DEFAULT_STEP_RAD, limits=ExcitationLimits(),
               sample_time_s=DEFAULT_SAMPLE_TIME_S, rest_before_s=DEFAULT_REST_BEFORE_S, record_s=DEFAULT_RECORD_S):
    """Stores what `excitation_plan` needs to make the plan again, as an
    ``.npz`` file; `read_plan` gives its experiments back."""
    np.savez(path, poses_rad=np.atleast_2d(np.asarray(poses_rad, dtype=float)), step_rad=step_rad,
             max_velocity_rad_s=limits.max_velocity_rad_s, max_acceleration_rad_s2=limits.max_acceleration_rad_s2,
             max_jerk_rad_s3=limits.max_jerk_rad_s3, sample_time_s=sample_time_s, rest_before_s=rest_before_s,
             record_s=record_s)


def read_plan(path):
    """The experiments of a plan stored by `write_plan`, pose by pose and
    axis by axis.

    Raises
    ------
    ValueError
        "<path>: not a plan (...)" for a file that is not one.
    """
    try:
        with np.load(path, allow_pickle=False) as stored:
            limits = ExcitationLimits(stored["max_velocity_rad_s"], stored["max_acceleration_rad_s2"],
                                      stored["max_jerk_rad_s3"])
            return excitation_plan(stored["poses_rad"], step_rad=float(stored["step_rad"]), limits=limits,
                                   sample_time_s=float(stored["sample_time_s"]),
                                   rest_before_s=float(stored["rest_before_s"]), record_s=float(stored["record_s"]))
    except (OSError, KeyError, ValueError, zipfile.BadZipFile) as error:
        raise ValueError(f"{path}: not a plan ({error})") from None


def record_on_arm(arm, plan, accelerometer=None, measure_joint_angles=True):
    """Plays every experiment of `plan` on an `ElasticArm` and returns their
    recordings, as an arm with those sensors would give them: the link
    angles (unless `measure_joint_angles` is False) and, with an
    `Accelerometer`, its readings. A progress bar shows when tqdm is
    installed."""
    from .progress import progress

    recordings = []
    for experiment in progress(plan, "playing the plan"):
        run = arm.play(experiment.command_rad, experiment.sample_time_s, accelerometer)
        recordings.append(experiment.recording(
            joint_angles_rad=run.link_angles_rad if measure_joint_angles else None,
            joint_angles_sample_time_s=experiment.sample_time_s if measure_joint_angles else None,
            tool_acceleration_m_s2=None if accelerometer is None else run.accelerometer_m_s2,
            tool_acceleration_sample_time_s=None if accelerometer is None else accelerometer.sample_time_s,
            accelerometer_offset_m=None if accelerometer is None else np.asarray(accelerometer.offset_m, dtype=float),
            payload_kg=arm.payload_kg, payload_com_m=arm.payload_com_m))
    return recordings
