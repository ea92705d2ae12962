"""One experiment on the arm, as a file: the recording format.

A recording is a NumPy ``.npz`` archive (``numpy.savez``; no pickled
objects) holding these arrays; every signal starts at the command's first
sample (time 0), and units are in the names:

=================================== ============ ===========================================
key                                 shape        meaning
=================================== ============ ===========================================
``format``                          ()           the text "vantrel_arm_recording"
``format_version``                  ()           the integer 1
``excited_axis``                    ()           index of the joint whose command moves (0-based)
``pose_rad``                        (n,)         the pose the experiment starts from: the
                                                 command's first sample
``command_rad``                     (N, n)       the motor command, one row per sample, rad
``command_sample_time_s``           ()           its period, s
``joint_angles_rad``                (J, n)       optional: measured link-side joint angles, rad
``joint_angles_sample_time_s``      ()           their period, s (with ``joint_angles_rad``)
``tool_acceleration_m_s2``          (A, 3)       optional: accelerometer on the last link,
                                                 m/s², along its own axes (specific force:
                                                 gravity shows as a constant, which does not
                                                 matter)
``tool_acceleration_sample_time_s`` ()           its period, s (with ``tool_acceleration_m_s2``)
``accelerometer_offset_m``          (3,)         optional: where the accelerometer sits, from the
                                                 tool frame's origin along its axes, m
``payload_kg``                      ()           the payload at the tool point, kg (0 for none)
``payload_com_m``                   (3,)         optional: its centre of mass in the tool frame, m
``joint_names``                     (n,)         optional: the robot's joint names, in the
                                                 command's column order, as its URDF names
                                                 them: a calibration refuses a recording of
                                                 another robot
``urdf_sha256``                     ()           optional, with ``joint_names``: the SHA-256 of
                                                 the robot's URDF's bytes, 64 hexadecimal
                                                 digits; a recording of another URDF's robot
                                                 is refused (`check_recording_robots`)
``experiment``                      ()           optional: what the command is, "step" (a
                                                 small step of the excited axis, whose modes
                                                 are identified; the default, and every file
                                                 written before) or "swing" (the excited axis
                                                 moved far and fast and back, to which the
                                                 model is fitted sample by sample) or "move"
                                                 (an ordinary move of any joints, never fitted:
                                                 the model is checked against it)
``motor_angles_rad``                (M, n)       optional: the motors' encoders, rad, on the
                                                 link side of the gear (the motor angle over
                                                 the ratio)
``motor_angles_sample_time_s``      ()           their period, s (with ``motor_angles_rad``)
=================================== ============ ===========================================

The robot's identity is optional: a recording without it (every recording
written before, or one made without a URDF) is read as before, and one that
names its joints alone is held to them.

At least one measured signal (joint angles or the accelerometer) is
required; the motors' encoders alone show no vibration. Only the excited
axis's command may move, but in a "move". Any other key is refused, so that a misspelt
signal is not silently ignored.

What an arm can give is bounded, so that a recording that cannot be real is
refused rather than calibrated from: every signal has at least
`MIN_SIGNAL_SAMPLES` rows; every period lies within
`SAMPLE_TIME_RANGE_S` (a 1 MHz to a 1 Hz sensor); angles (the pose, the
command, the joint angles) lie within ±`MAX_ANGLE_RAD`; accelerations
within ±`MAX_ACCELERATION_M_S2`; the payload within 0..`MAX_PAYLOAD_KG`;
the accelerometer's offset and the payload's centre of mass within
±`MAX_OFFSET_M` along each axis. A file holds at most
`MAX_RECORDING_BYTES`, and its arrays declare no more than that, each and in
all, before any is read.
"""

from dataclasses import dataclass, fields
import os

import numpy as np

from .file_checks import ArchiveError, file_path, open_regular_file, read_npz_arrays, write_atomically
from .robot_identity import checked_robot, refuse_other_robot

FORMAT = "vantrel_arm_recording"
FORMAT_VERSION = 1
# Ten minutes of a seven-joint arm's command and joint angles at 1 kHz and an
# accelerometer at 10 kHz come to 212 MB; experiments last seconds.
MAX_RECORDING_BYTES = 256 * 1024 * 1024
# Fewer samples hold no vibration to identify, and cannot be a step.
MIN_SIGNAL_SAMPLES = 4
SAMPLE_TIME_RANGE_S = (1e-6, 1.0)
# Sixteen turns of a joint: beyond any joint's range, even a continuous one's.
MAX_ANGLE_RAD = 100.0
# What a recording's command is (`experiment`); files without the key are steps.
EXPERIMENTS = ("step", "swing", "move")
# 10 000 g: beyond the range of any accelerometer on an arm.
MAX_ACCELERATION_M_S2 = 1e5
MAX_PAYLOAD_KG = 1000.0
MAX_OFFSET_M = 10.0


class RecordingError(ValueError):
    """A recording that cannot be used; the message starts with the file and
    names the key."""

    def __init__(self, path, reason, key=None):
        self.path = os.fspath(path)
        self.key = key
        super().__init__(f"{self.path}: {reason}")


@dataclass(frozen=True)
class Recording:
    """One experiment: the excitation of one axis at one pose and what was
    measured. Arrays are float64; optional signals are None when absent."""

    excited_axis: int
    pose_rad: np.ndarray
    command_rad: np.ndarray
    command_sample_time_s: float
    payload_kg: float = 0.0
    joint_angles_rad: np.ndarray = None
    joint_angles_sample_time_s: float = None
    tool_acceleration_m_s2: np.ndarray = None
    tool_acceleration_sample_time_s: float = None
    accelerometer_offset_m: np.ndarray = None
    payload_com_m: np.ndarray = None
    joint_names: tuple = None
    path: str = None  # where it was read from; not stored
    experiment: str = "step"
    motor_angles_rad: np.ndarray = None
    motor_angles_sample_time_s: float = None
    urdf_sha256: str = None

    @property
    def joint_count(self):
        return self.command_rad.shape[1]

    @property
    def robot(self):
        """The robot it was recorded on, as a plan names one
        ({"urdf_sha256", "joint_names"}), or None where it names no URDF
        (or, in memory, no joints with it: the file's reader refuses that)."""
        if self.urdf_sha256 is None or self.joint_names is None:
            return None
        return {"urdf_sha256": self.urdf_sha256, "joint_names": list(self.joint_names)}


_REQUIRED = ("format", "format_version", "excited_axis", "pose_rad", "command_rad", "command_sample_time_s",
             "payload_kg")
_SIGNALS = (("joint_angles_rad", "joint_angles_sample_time_s"),
            ("tool_acceleration_m_s2", "tool_acceleration_sample_time_s"))
_OPTIONAL = ("accelerometer_offset_m", "payload_com_m")
_ENCODER = ("motor_angles_rad", "motor_angles_sample_time_s")
_TEXTS = ("joint_names", "urdf_sha256", "experiment")
_KEYS = set(_REQUIRED) | {k for pair in _SIGNALS for k in pair} | set(_OPTIONAL) | set(_TEXTS) | set(_ENCODER)


def write_recording(path, recording, overwrite=True):
    """Writes `recording` to `path` (``.npz``, no suffix added) after
    checking it as `read_recording` would; the file appears whole or not at
    all, with the permissions a new file gets under the umask.

    An existing regular file at `path` (or the one a symbolic link there
    points to) is replaced, unless `overwrite` is False. A folder, FIFO,
    device, socket or dangling link is never replaced.

    Raises
    ------
    RecordingError
        Naming the file: `recording` not a `Recording`, a value
        `read_recording` would refuse (naming the key), or a target that is
        not replaced; nothing is written. `ValueError` for a `path` that is
        not a path.
    """
    path = file_path(path)
    if not isinstance(recording, Recording):
        raise RecordingError(path, f"recording must be a Recording; got {type(recording).__name__}", "recording")
    arrays = {"format": np.array(FORMAT), "format_version": np.array(FORMAT_VERSION)}
    for f in fields(Recording):
        value = getattr(recording, f.name)
        # A step's file stays as every step's was written.
        if f.name == "path" or value is None or (f.name == "experiment" and value == "step"):
            continue
        arrays[f.name] = np.asarray(value, dtype=str) if f.name in _TEXTS else np.asarray(value)
    _check(path, arrays)
    write_atomically(path, lambda stream: np.savez(stream, **arrays), lambda reason: RecordingError(path, reason),
                     overwrite)


def read_recording(path):
    """Reads and checks one recording.

    Raises
    ------
    RecordingError
        Naming the file and the key: not a regular file (a FIFO, a device
        or a folder is refused without being waited on), more than
        `MAX_RECORDING_BYTES`, not an ``.npz`` archive of ``.npy`` arrays
        (see `file_checks.read_npz_arrays`), another format or version, a
        missing or unknown key, a value of the wrong type, shape or range
        (the bounds of the module's text), a non-finite value, a signal
        without its period, no measured signal, a pose that is not the
        command's first sample, or a command that moves another axis than
        the excited one. `ValueError` for a `path` that is not a path.
    """
    path = file_path(path)
    with open_regular_file(path, MAX_RECORDING_BYTES, lambda reason: RecordingError(path, reason),
                           "a recording's") as stream:
        try:
            arrays = read_npz_arrays(stream, MAX_RECORDING_BYTES, MAX_RECORDING_BYTES, "a recording's")
        except ArchiveError as error:
            raise RecordingError(path, f"cannot be read as an .npz recording ({error.reason})", error.key) from None
    return _check(path, arrays)


def _check(path, arrays):
    unknown = sorted(set(arrays) - _KEYS)
    if unknown:
        raise RecordingError(path, f"unknown key '{unknown[0]}' (the format's keys: {', '.join(sorted(_KEYS))})",
                             unknown[0])
    for key in _REQUIRED:
        if key not in arrays:
            raise RecordingError(path, f"missing key '{key}'", key)
    if _text(path, arrays, "format") != FORMAT:
        raise RecordingError(path, f"format is not '{FORMAT}'", "format")
    if _integer(path, arrays, "format_version") != FORMAT_VERSION:
        raise RecordingError(path, f"format_version {int(arrays['format_version'])} is not supported "
                                   f"(this reader reads {FORMAT_VERSION})", "format_version")
    experiment = _text(path, arrays, "experiment") if "experiment" in arrays else "step"
    if experiment not in EXPERIMENTS:
        raise RecordingError(path, f"experiment must be one of {', '.join(map(repr, EXPERIMENTS))}; got "
                                   f"{experiment!r}", "experiment")
    command = _within(path, "command_rad", _matrix(path, arrays, "command_rad", None), MAX_ANGLE_RAD, "rad")
    n = command.shape[1]
    period = _period(path, arrays, "command_sample_time_s")
    axis = _integer(path, arrays, "excited_axis")
    if not 0 <= axis < n:
        raise RecordingError(path, f"excited_axis must be between 0 and {n - 1}; got {axis}", "excited_axis")
    pose = _within(path, "pose_rad", _vector(path, arrays, "pose_rad", n), MAX_ANGLE_RAD, "rad")
    if np.max(np.abs(pose - command[0])) > 1e-9:
        raise RecordingError(path, "pose_rad must be the command's first sample", "pose_rad")
    moving = np.flatnonzero(np.ptp(command, axis=0) > 1e-12)
    others = [int(j) for j in moving if j != axis] if experiment != "move" else []
    if others:
        raise RecordingError(path, f"command_rad moves axis {others[0]}, but excited_axis is {axis}", "excited_axis")
    if axis not in moving:
        raise RecordingError(path, f"command_rad does not move axis {axis}: no excitation", "command_rad")
    payload = _scalar(path, arrays, "payload_kg")
    if payload < 0.0:
        raise RecordingError(path, f"payload_kg must be >= 0; got {payload}", "payload_kg")
    _within(path, "payload_kg", payload, MAX_PAYLOAD_KG, "kg")
    values = dict(excited_axis=axis, pose_rad=pose, command_rad=command, command_sample_time_s=period,
                  payload_kg=payload, path=path, experiment=experiment)
    signals = 0
    for (signal, period_key), columns, (bound, unit) in zip(_SIGNALS, (n, 3), _SIGNAL_BOUNDS):
        if signal not in arrays:
            if period_key in arrays:
                raise RecordingError(path, f"{period_key} is given without {signal}", period_key)
            continue
        if period_key not in arrays:
            raise RecordingError(path, f"missing key '{period_key}' (the period of {signal})", period_key)
        values[signal] = _within(path, signal, _matrix(path, arrays, signal, columns), bound, unit)
        values[period_key] = _period(path, arrays, period_key)
        signals += 1
    if not signals:
        raise RecordingError(path, "holds no measured signal: give joint_angles_rad or tool_acceleration_m_s2",
                             "tool_acceleration_m_s2")
    signal, period_key = _ENCODER
    if (signal in arrays) != (period_key in arrays):
        present, missing = (signal, period_key) if signal in arrays else (period_key, signal)
        raise RecordingError(path, f"{present} is given without {missing}", missing)
    if signal in arrays:
        values[signal] = _within(path, signal, _matrix(path, arrays, signal, n), MAX_ANGLE_RAD, "rad")
        values[period_key] = _period(path, arrays, period_key)
    for key in _OPTIONAL:
        if key in arrays:
            values[key] = _within(path, key, _vector(path, arrays, key, 3), MAX_OFFSET_M, "m")
    if "joint_names" in arrays:
        names = _array(path, arrays, "joint_names", "U")
        if names.shape != (n,) or not all(names):
            raise RecordingError(path, f"joint_names must name each of the {n} joints; got shape {names.shape}",
                                 "joint_names")
        values["joint_names"] = tuple(str(name) for name in names)
    if "urdf_sha256" in arrays:
        if "joint_names" not in arrays:
            raise RecordingError(path, "urdf_sha256 is given without joint_names (they name the robot together)",
                                 "joint_names")
        values["urdf_sha256"] = checked_robot(arrays["urdf_sha256"], arrays["joint_names"],
                                             lambda reason, key: RecordingError(path, reason, key))["urdf_sha256"]
    return Recording(**values)


def check_recording_robots(recordings, robot, against, error=ValueError):
    """Refuses, with an `error` naming the recording and both robots, a
    recording made on another robot than `robot` ({"urdf_sha256",
    "joint_names"}, as a plan names one), which `against` names (e.g. "the
    URDF ur5.urdf"): one whose URDF digest or joints differ, or that names
    only its joints, and others. A recording that names no robot passes."""
    for recording in recordings:
        if recording.robot is not None:
            # A recording names its URDF and the joints it moved; where the
            # others were held is the plan's and the calibration's to say.
            named = {key: robot[key] for key in ("urdf_sha256", "joint_names")}
            refuse_other_robot(recording.path, recording.robot, named, against, "a recording made on", error)
        elif recording.joint_names is not None and list(recording.joint_names) != robot["joint_names"]:
            raise error(f"{recording.path}: joint_names {list(recording.joint_names)} are not the URDF's "
                        f"{robot['joint_names']}: a recording of another robot")


_SIGNAL_BOUNDS = ((MAX_ANGLE_RAD, "rad"), (MAX_ACCELERATION_M_S2, "m/s²"))


def _within(path, key, value, bound, unit):
    """`value` (finite), if no element's magnitude passes `bound`."""
    largest = float(np.max(np.abs(value)))
    if largest > bound:
        raise RecordingError(path, f"{key} must lie within ±{bound:g} {unit}; it reaches {largest:g} {unit}", key)
    return value


_KIND_NAMES = {"U": "text", "iu": "an integer", "iuf": "a number"}
_SINGLE_NAMES = {"U": "a single text", "iu": "a single integer", "iuf": "a single number"}


def _array(path, arrays, key, kinds):
    value = arrays[key]
    if value.dtype.kind not in kinds:
        raise RecordingError(path, f"{key} must be {_KIND_NAMES[kinds]}; got dtype {value.dtype}", key)
    return value


def _single(path, arrays, key, kinds):
    value = _array(path, arrays, key, kinds)
    if value.shape != ():
        raise RecordingError(path, f"{key} must be {_SINGLE_NAMES[kinds]}; got shape {value.shape}", key)
    return value


def _text(path, arrays, key):
    return str(_single(path, arrays, key, "U"))


def _integer(path, arrays, key):
    return int(_single(path, arrays, key, "iu"))


def _finite(path, key, value):
    if not np.all(np.isfinite(value)):
        raise RecordingError(path, f"{key} must be finite", key)
    return value


def _scalar(path, arrays, key):
    return float(_finite(path, key, _single(path, arrays, key, "iuf").astype(float)))


def _period(path, arrays, key):
    value = _scalar(path, arrays, key)
    if value <= 0.0:
        raise RecordingError(path, f"{key} must be > 0; got {value}", key)
    low, high = SAMPLE_TIME_RANGE_S
    if not low <= value <= high:
        raise RecordingError(path, f"{key} must lie within {low:g}..{high:g} s; got {value:g}", key)
    return value


def _vector(path, arrays, key, length):
    value = _array(path, arrays, key, "iuf").astype(float)
    if value.shape != (length,):
        raise RecordingError(path, f"{key} must have shape ({length},); got {value.shape}", key)
    return _finite(path, key, value)


def _matrix(path, arrays, key, columns):
    value = _array(path, arrays, key, "iuf").astype(float)
    if value.ndim != 2 or (columns is not None and value.shape[1] != columns) or value.shape[1] == 0:
        expected = f"(N, {columns})" if columns is not None else "(N, joints)"
        raise RecordingError(path, f"{key} must have shape {expected}; got {value.shape}", key)
    if len(value) < MIN_SIGNAL_SAMPLES:
        raise RecordingError(path, f"{key} must have at least {MIN_SIGNAL_SAMPLES} samples; got {len(value)}", key)
    return _finite(path, key, value)
