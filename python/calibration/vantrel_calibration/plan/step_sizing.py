"""Steps sized for the sensor: at each pose, each axis's step as small as
keeps its response at the accelerometer well above the sensor's noise, no
larger than keeps the arm in its linear range, and repeated where even that
is not enough.

The response is estimated from the URDF alone, before anything is measured.
A step Δ of axis j turns everything beyond joint j by about Δ (the links
ring about their new rest with about the step's amplitude when the step is
short against the mode's period), so the accelerometer, r_j from joint j's
axis, swings with an acceleration of about Δ r_j ω² at the mode's frequency
ω. r_j comes from the URDF at the pose; ω is not known before the arm is
measured, so a conservative one is taken, lower than the arm's modes: the
acceleration grows with ω², and a higher mode gives more. Gravity's share
(the sensor tilting in it by Δ) is left out: it can add to or take from the
swing.

Each step is then the one that brings that estimate to `target_snr` times
the sensor's noise, within [`min_step_rad`, `max_step_rad`]: below the
floor, friction and the gears' play hold a real joint; above the cap, the
oscillation (about the step) leaves the arm's linear range, where a joint
that stiffens with load rings at a frequency that depends on the amplitude.
Where even the largest step leaves the estimate below the target, the step
is repeated: n repeats averaged divide the noise by √n.
"""

from dataclasses import dataclass
import math

import numpy as np

from .excitation import DEFAULT_STEP_RAD

# A response whose first swing stands 10 times above the noise gives a mode's
# damping ratio to about √(8 ζ ω h) / 10 of itself (the Cramér-Rao bound of a
# decaying oscillation in white noise at period h): 3 % for a 10 Hz mode damped
# at 4 % read at 800 Hz, 1.5 % for one at 3 Hz.
DEFAULT_TARGET_SNR = 10.0
# No higher than the lowest mode of the arms this is made for: the simulated
# UR5's lowest is 2.0-4.3 Hz over its workspace (a real UR5's higher). On the
# default plan's 72 experiments there, the estimate at 2 Hz stays below the
# response's true first swing in every one, by up to 26 times (a wrist's
# modes ring at 7-12 Hz).
DEFAULT_RESPONSE_FREQUENCY_HZ = 2.0
# A few milliradians of oscillation keep a geared joint in its linear range:
# today's step is 3 mrad.
DEFAULT_MAX_STEP_RAD = 0.005
# Below about a milliradian, a geared joint's friction and play hold it.
DEFAULT_MIN_STEP_RAD = 0.001
# Four repeats halve the noise; more cost more arm time than they gain.
DEFAULT_MAX_REPEATS = 4


@dataclass(frozen=True)
class StepSizes:
    """Per pose and axis ([poses, joints]): the step (rad, positive), the
    repeats it wants to stand `target_snr` above the noise (at most
    `max_repeats`), and the estimated ratio of its response's first swing at
    the sensor to the sensor's noise, for one recording (`snr_per_repeat`;
    n repeats averaged give √n times as much). Without a sensor, every step
    is the default 3 mrad, once, and the ratio NaN."""

    steps_rad: np.ndarray
    repeats: np.ndarray
    snr_per_repeat: np.ndarray


def sensor_lever_arms_m(dynamics, poses_rad, offset_m):
    """The distance (m) of an accelerometer at `offset_m` from the tool frame
    (along its axes) from each joint's axis, at each pose, [poses, joints]:
    the length of the sensor point's velocity per unit rate of that joint."""
    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    jacobians = dynamics.get_jacobian_matrices_batch(poses)
    rotations = dynamics.get_rotation_matrices_batch(poses)
    lever = np.einsum("pij,j->pi", rotations, np.asarray(offset_m, dtype=float))
    # v = v_tool + ω × lever for each joint's column.
    velocity = jacobians[:, :3, :] + np.cross(jacobians[:, 3:, :], lever[:, :, None], axisa=1, axisb=1, axisc=1)
    return np.linalg.norm(velocity, axis=1)


def size_steps(dynamics, poses_rad, sensor=None, target_snr=DEFAULT_TARGET_SNR,
               response_frequency_hz=DEFAULT_RESPONSE_FREQUENCY_HZ, min_step_rad=DEFAULT_MIN_STEP_RAD,
               max_step_rad=DEFAULT_MAX_STEP_RAD, max_repeats=DEFAULT_MAX_REPEATS):
    """The step and repeats of each axis at each pose of `poses_rad`
    [poses, joints] for an accelerometer `sensor` on the last link (an
    `Accelerometer`, or any record with `noise_m_s2`, its noise's RMS per
    sample at its own rate, and `offset_m`, where it sits from the tool
    frame's origin along its axes), as a `StepSizes`. `dynamics` is the
    robot (`_shaper_core.Dynamics`). Without a sensor, or one without
    noise, every step is today's 3 mrad, once.

    `response_frequency_hz` is the frequency the response is estimated at,
    one for all joints or one per joint: no higher than the arm's lowest
    mode that joint's step excites (a lower one is conservative: larger
    steps, more repeats). `target_snr` is the ratio of the estimated first
    swing to the noise's RMS each step aims at, with its repeats averaged.

    Raises
    ------
    ValueError
        Naming the argument: `sensor` without a finite `noise_m_s2` >= 0 or
        a 3-vector `offset_m`; `target_snr` or `response_frequency_hz` not
        finite and > 0; not 0 < `min_step_rad` <= `max_step_rad`; `max_repeats`
        not a positive integer.
    """
    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    if not (math.isfinite(target_snr) and target_snr > 0.0):
        raise ValueError(f"target_snr must be finite and > 0; got {target_snr}")
    frequency = np.asarray(response_frequency_hz, dtype=float)
    if frequency.shape not in ((), (poses.shape[1],)) or not np.all(np.isfinite(frequency) & (frequency > 0.0)):
        raise ValueError(f"response_frequency_hz must be one or {poses.shape[1]} finite frequencies > 0, Hz; got "
                         f"{response_frequency_hz}")
    if not (math.isfinite(min_step_rad) and math.isfinite(max_step_rad) and 0.0 < min_step_rad <= max_step_rad):
        raise ValueError(f"min_step_rad and max_step_rad must be finite with 0 < min <= max; got {min_step_rad}, "
                         f"{max_step_rad}")
    if isinstance(max_repeats, bool) or not isinstance(max_repeats, (int, np.integer)) or max_repeats < 1:
        raise ValueError(f"max_repeats must be a positive integer; got {max_repeats!r}")
    if sensor is None:
        return _unsized(poses.shape)
    noise = getattr(sensor, "noise_m_s2", None)
    offset = np.asarray(getattr(sensor, "offset_m", None), dtype=float)
    if noise is None or not (math.isfinite(noise) and noise >= 0.0):
        raise ValueError(f"sensor.noise_m_s2 must be finite and >= 0; got {noise}")
    if offset.shape != (3,) or not np.all(np.isfinite(offset)):
        raise ValueError(f"sensor.offset_m must be 3 finite numbers, m; got {getattr(sensor, 'offset_m', None)}")
    if noise == 0.0:
        return _unsized(poses.shape)
    omega_squared = (2.0 * np.pi * frequency) ** 2
    # The acceleration per rad of step at each pose and axis; a joint that
    # does not move the sensor (zero lever arm) gets the largest step.
    per_rad = sensor_lever_arms_m(dynamics, poses, offset) * omega_squared
    with np.errstate(divide="ignore"):
        wanted = np.where(per_rad > 0.0, target_snr * noise / per_rad, np.inf)
    steps = np.clip(wanted, min_step_rad, max_step_rad)
    snr = steps * per_rad / noise
    with np.errstate(divide="ignore"):
        repeats = np.where(snr > 0.0, np.ceil((target_snr / snr) ** 2 - 1e-9), max_repeats)
    return StepSizes(steps, np.clip(repeats, 1, max_repeats).astype(int), snr)


def _unsized(shape):
    return StepSizes(np.full(shape, DEFAULT_STEP_RAD), np.ones(shape, dtype=int), np.full(shape, np.nan))
