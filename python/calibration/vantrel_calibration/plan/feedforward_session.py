"""The calibration's second session: the feedforward's commands for the
validation moves, to be played on the arm and recorded, so that the gain
the model promises is measured, not only predicted
(`validation.validate_feedforward`).

The session file is a NumPy ``.npz`` archive (no pickled objects):

======================= =====================================================
key                     value
======================= =====================================================
``format``              "vantrel_feedforward_session"
``format_version``      1
``names``               [moves] texts: the file name of each move's raw
                        recording, without ``.npz``; its feedforward's
                        recording is to be named alike, in another folder
``payload_kg``          [moves]: the payload the raw move was recorded with
``sample_time_s``       the commands' period, s
``lengths``             [moves] integers: each command's samples
``command_rad``         [samples of every move, joints]: the commands, one
                        after another
``urdf_sha256``,        the robot the commands are for (as a plan names it):
``joint_names``         a session played on another robot is refused
``held_joint_names``,   optional, together: the URDF's joints held still and
``held_positions``,     the tool's link, as a plan states them, where the
``tool_frame``          arm model holds joints or names a tool other than
                        tool0 (sessions of every joint are written as before)
======================= =====================================================

`learn` writes the next trial of a repeated move in the same format
(`move_trials`): one move, named ``trial<k>``, the file its recording is to
be written under.

A name is a file name of its own: no folder, no leading dot, at most 200
characters, so that a recording written under it stays in the folder it is
written to.
"""

from dataclasses import dataclass
import math
import os
import re

import numpy as np

from ..recording.file_checks import file_path, read_npz_file, write_atomically
from .plan_file import check_held_joints, checked_robot, plan_file_path, robot_arrays, stored_robot

FORMAT = "vantrel_feedforward_session"
FORMAT_VERSION = 1
SUFFIX = ".npz"
# As a plan's: a session is a few moves of seconds each.
_MAX_FILE_BYTES = 1 << 24
_MAX_ARRAY_BYTES = 4 * _MAX_FILE_BYTES
_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]{0,199}")
_KEYS = ("format", "format_version", "names", "payload_kg", "sample_time_s", "lengths", "command_rad",
         "urdf_sha256", "joint_names")
_OPTIONAL_KEYS = ("held_joint_names", "held_positions", "tool_frame")


@dataclass(frozen=True)
class FeedforwardSession:
    """The moves of a second session: per move its `names` entry, its
    command ([samples, joints], rad, at `sample_time_s`) and payload, kg;
    `robot` the robot it is for, as `plan_file.plan_robot` gives it."""

    names: tuple
    commands_rad: tuple
    payloads_kg: tuple
    sample_time_s: float
    robot: dict

    def experiments(self):
        """The moves as a plan's `Experiment`s (kind "move"), each at its
        payload, its excited axis the joint that moves most."""
        from .excitation import Experiment

        return [Experiment(name, -1, command[0].copy(), int(np.argmax(np.ptp(command, axis=0))), command,
                           self.sample_time_s, 0, payload, "move")
                for name, command, payload in zip(self.names, self.commands_rad, self.payloads_kg)]


def session_name(recording_path):
    """The name a move keeps in the session: its raw recording's file name
    without ``.npz``."""
    name = os.path.basename(recording_path)
    return name[:-len(SUFFIX)] if name.lower().endswith(SUFFIX) else name


def write_session(path, arm_model_path, raw_recordings):
    """Writes the session of the feedforward of the arm-model file
    `arm_model_path` for each validation move of `raw_recordings` (their
    commands as the references, at their payloads) and returns the file
    written; the file appears whole or not at all.

    Raises
    ------
    ValueError
        Naming the recording, before anything is written: no recordings;
        one whose name is no file name of its own (see the module's text)
        or is another's too; one of another sample time than the first; one
        made on another robot than the arm model's (its URDF digest or
        joint names).
    """
    from ..model.arm_model_file import document_robot, read_arm_model
    from ..recording.recording import check_recording_robots
    from ..model.validation import feedforward_commands

    raw_recordings = list(raw_recordings)
    if not raw_recordings:
        raise ValueError("raw_recordings holds no validation moves: nothing to play")
    names = [session_name(r.path or "") for r in raw_recordings]
    for name, recording in zip(names, raw_recordings):
        if not _NAME.fullmatch(name):
            raise ValueError(f"{recording.path}: its name is not a plain file name (letters, digits, '_', '.', "
                             f"'+', '-'; at most 200): the feedforward's recording is named after it")
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        raise ValueError(f"raw_recordings: two recordings are named {repeated[0]}")
    sample_time_s = float(raw_recordings[0].command_sample_time_s)
    for recording in raw_recordings[1:]:
        if float(recording.command_sample_time_s) != sample_time_s:
            raise ValueError(f"{recording.path}: command_sample_time_s {recording.command_sample_time_s}, "
                             f"{raw_recordings[0].path}'s {sample_time_s}: a session has one period")
    _, document = read_arm_model(arm_model_path)
    robot = document_robot(document)
    check_recording_robots(raw_recordings, robot, f"the arm model {arm_model_path}")
    commands = feedforward_commands(arm_model_path, raw_recordings)
    return write_commands(path, names, commands, [float(r.payload_kg) for r in raw_recordings], sample_time_s, robot)


def write_commands(path, names, commands_rad, payloads_kg, sample_time_s, robot):
    """Writes commands to be played as a session file: per move its name
    (the file its recording is to be written under, without ``.npz``), its
    command ([samples, joints], rad, at `sample_time_s`) and payload, kg,
    for the `robot` (`plan_file.plan_robot`'s dictionary); the file appears
    whole or not at all, named as a plan is (``.npz`` appended where it is
    missing). Returns the file written.

    Raises
    ------
    ValueError
        Naming the file, before anything is written: values that
        `read_session` would refuse, or a target that is not replaced.
    """
    arrays = dict(format=np.array(FORMAT), format_version=np.int64(FORMAT_VERSION), names=np.array(names, dtype=str),
                  payload_kg=np.array([float(p) for p in payloads_kg]), sample_time_s=np.float64(sample_time_s),
                  lengths=np.array([len(c) for c in commands_rad], dtype=np.int64),
                  command_rad=np.concatenate([np.asarray(c, dtype=float) for c in commands_rad]),
                  **robot_arrays(robot))
    target = plan_file_path(path)
    _checked(target, arrays)
    write_atomically(target, lambda stream: np.savez(stream, **arrays), lambda reason: ValueError(f"{target}: {reason}"))
    return target


def is_session(path):
    """True when `path` is a file whose archive names itself a session
    (whatever else it holds: `read_session` checks it)."""
    try:
        stored = _stored(file_path(path))
    except ValueError:
        return False
    return "format" in stored and stored["format"].dtype.kind == "U" and str(stored["format"]) == FORMAT


def read_session(path):
    """The `FeedforwardSession` of a file `write_session` wrote.

    Raises
    ------
    ValueError
        "<path>: not a feedforward session (...)" naming the key: not a
        regular file of at most 16 MiB of ``.npy`` members; another format
        or version; a key missing or unknown; names that are no file names
        of their own or repeat; lengths that do not add up to the
        commands; a value not finite, or out of its range.
    """
    path = file_path(path)
    return _checked(path, _stored(path))


def _checked(path, stored):
    """The `FeedforwardSession` of a session file's arrays, after
    `read_session`'s checks."""

    def refuse(reason, key=None):
        return ValueError(f"{path}: not a feedforward session ({reason})")

    missing = [k for k in _KEYS if k not in stored]
    if missing:
        raise refuse(f"missing key {missing[0]!r}")
    unknown = sorted(set(stored) - set(_KEYS) - set(_OPTIONAL_KEYS))
    if unknown:
        raise refuse(f"unknown key {unknown[0]!r}")
    if stored["format"].dtype.kind != "U" or str(stored["format"]) != FORMAT:
        raise refuse(f"format must be {FORMAT!r}")
    version = stored["format_version"]
    if version.shape != () or version.dtype.kind not in "iu" or int(version) != FORMAT_VERSION:
        raise refuse(f"format_version must be the integer {FORMAT_VERSION}")
    names, lengths, commands = stored["names"], stored["lengths"], stored["command_rad"]
    joints = stored["joint_names"]
    if names.dtype.kind != "U" or names.ndim != 1 or len(names) == 0:
        raise refuse("names must be a list of at least one name")
    bad = [str(n) for n in names if not _NAME.fullmatch(str(n))]
    if bad:
        raise refuse(f"names holds {bad[0]!r}, not a plain file name (letters, digits, '_', '.', '+', '-')")
    if len(set(names.tolist())) != len(names):
        raise refuse("names holds a name twice")
    checked_robot(stored["urdf_sha256"], joints, refuse)
    if lengths.shape != names.shape or lengths.dtype.kind not in "iu" or np.any(lengths < 2):
        raise refuse(f"lengths must hold one integer of at least 2 per name ({len(names)})")
    if commands.ndim != 2 or commands.dtype.kind != "f" or commands.shape != (int(lengths.sum()), len(joints)):
        raise refuse(f"command_rad must have shape ({int(lengths.sum())}, {len(joints)}), the lengths' sum by the "
                     f"joints; got {commands.shape}")
    if not np.all(np.isfinite(commands)) or np.any(np.abs(commands) > 100.0):
        raise refuse("command_rad must be finite, within ±100 rad")
    payloads = stored["payload_kg"]
    if payloads.shape != names.shape or payloads.dtype.kind != "f" or not np.all(np.isfinite(payloads)) \
            or np.any(payloads < 0.0) or np.any(payloads > 1e3):
        raise refuse("payload_kg must hold one finite payload within 0..1000 kg per name")
    sample_time_s = stored["sample_time_s"]
    if sample_time_s.shape != () or sample_time_s.dtype.kind != "f" or not 1e-6 <= float(sample_time_s) <= 1.0 \
            or not math.isfinite(float(sample_time_s)):
        raise refuse("sample_time_s must be one period within 1e-06..1 s")
    try:
        check_held_joints(stored)
    except ValueError as error:
        raise refuse(str(error)) from None
    starts = np.concatenate([[0], np.cumsum(lengths)])
    return FeedforwardSession(tuple(str(n) for n in names),
                              tuple(commands[a:b].copy() for a, b in zip(starts[:-1], starts[1:])),
                              tuple(float(p) for p in payloads), float(sample_time_s), stored_robot(stored))


def _stored(path):
    return read_npz_file(path, _MAX_FILE_BYTES, _MAX_ARRAY_BYTES,
                         lambda reason: ValueError(f"{path}: not a feedforward session ({reason})"), "a session's")
