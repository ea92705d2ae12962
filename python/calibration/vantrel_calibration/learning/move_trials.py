"""The trials of a repeated move, as files: the road from a folder of
recorded trials to the next command to play (`vantrel-calibrate learn`).

- **The move** is one move of a session file (`feedforward_session`): the
  feedforward's command for a move the arm was recorded making raw, at that
  move's payload. Trial 0 plays it as it is; the learner's bumps are added
  to it from trial 1 on.
- **The trials** are recordings (the recording format, `recording`) named
  ``trial0.npz``, ``trial1.npz``, ... in one folder, each the play of the
  command `learn` wrote for that trial, with the accelerometer's readings.
  No other ``.npz`` file belongs there, and none may be missing before the
  last.
- **The next command** is written as a session file of one move, named
  ``trial<k>``: the file `simulate` plays, and the name its recording is to
  be written under in the trials' folder.

Each `learn` replays every trial into a new `MoveLearner`, in order: the
learner's steps are deterministic, so the command it gives for trial `k`
is the one written for it, and a trial recorded from any other command is
refused. Trials learnt before the learner's quick step was its default
were given the full step's commands: where the quick replay gives another
command for a later trial, the trials are replayed on the full step, and
learnt on it if they match there. Trials learnt before the learner found a
move's end within `SAME_COMMAND_RAD` and kept its operator's gain within
what the noise justifies match neither from trial 1 (a feedforward's move,
whose smoothing ends it by steps below a nanoradian) or trial 2 on: they
are refused, saying so.
"""

from dataclasses import dataclass
import os
import re

import numpy as np

from ..model.arm_model_file import document_robot, read_arm_model
from ..plan.feedforward_session import read_session, write_commands
from .move_learning import SAME_COMMAND_RAD, MoveLearner
from ..plan.plan_file import check_robot
from ..recording.progress import progress, stage
from ..recording.recording import check_recording_robots, read_recording

TRIAL_FILE = re.compile(r"trial(0|[1-9][0-9]{0,5})\.npz")


@dataclass(frozen=True)
class ReferenceMove:
    """One move of a session file: its `name`, command ([samples, joints],
    rad, at `sample_time_s`), payload, kg, and the robot it is for."""

    path: str
    name: str
    command_rad: np.ndarray
    sample_time_s: float
    payload_kg: float
    robot: dict


@dataclass(frozen=True)
class LearntTrials:
    """What the trials taught: the `learner` they were replayed into (its
    `steps`, one per trial, and its `command_rad`, the next to play), the
    trials' `paths`, and the `move` learnt."""

    learner: MoveLearner
    paths: tuple
    move: ReferenceMove

    @property
    def next_trial(self):
        return len(self.paths)


def reference_move(path, move=None):
    """The move `move` (a name in its `names`; None: its only move) of the
    session file `path`.

    Raises
    ------
    ValueError
        Naming the file: what `read_session` refuses; a `move` it does not
        hold, or none named where it holds several.
    """
    session = read_session(path)
    if move is None:
        if len(session.names) != 1:
            raise ValueError(f"{path}: holds {len(session.names)} moves ({', '.join(session.names)}): name the one "
                             f"to learn (--move)")
        move = session.names[0]
    if move not in session.names:
        raise ValueError(f"{path}: holds no move {move!r} (its moves: {', '.join(session.names)})")
    k = session.names.index(move)
    return ReferenceMove(os.fspath(path), move, session.commands_rad[k], session.sample_time_s,
                         session.payloads_kg[k], session.robot)


def trial_paths(folder):
    """The trials' files of `folder`, trial 0 first (none in a folder
    without any).

    Raises
    ------
    ValueError
        Naming the folder or the file: not a folder; an ``.npz`` file not
        named as a trial; a trial missing before the last.
    """
    if not os.path.isdir(folder):
        raise ValueError(f"{folder}: the trials' folder is not a folder (make it, empty, before trial 0)")
    found = {}
    for name in sorted(os.listdir(folder)):
        if not name.lower().endswith(".npz"):
            continue
        match = TRIAL_FILE.fullmatch(name)
        if match is None:
            raise ValueError(f"{os.path.join(folder, name)}: not a trial's recording (trial0.npz, trial1.npz, ...): "
                             f"only the trials of one move belong in {folder}")
        found[int(match[1])] = os.path.join(folder, name)
    missing = [k for k in range(len(found)) if k not in found]
    if missing:
        raise ValueError(f"{folder}: holds no trial{missing[0]}.npz, but trial{max(found)}.npz: the trials are "
                         f"learnt from in order, every one of them")
    return tuple(found[k] for k in range(len(found)))


def learn_trials(arm_model_path, reference_path, folder, move=None, accelerometer_offset_m=None, learner_options=None,
                 show_progress=False):
    """Replays the trials of `folder` into a `MoveLearner` of the arm-model
    file `arm_model_path` and the move `move` of the session file
    `reference_path`; returns the `LearntTrials`. The accelerometer sits at
    `accelerometer_offset_m` (default: where trial 0's recording says, else
    the learner's default); the payload's centre of mass is trial 0's.
    `show_progress`: the replay's progress on standard error (`progress`).

    Raises
    ------
    ValueError
        Naming the file, before the learner takes any trial: what
        `read_arm_model`, `reference_move` and `trial_paths` refuse; a
        session made for another robot than the arm model's URDF; a trial
        that `read_recording` refuses (one without the command it played
        among them), of another robot (its joints), or at another payload
        than the move's. Naming the trial's file, while replaying: one
        recorded from another command than the learner gave for it, or any
        other recording `MoveLearner.record` refuses.
    """
    model, document = read_arm_model(arm_model_path)
    reference = reference_move(reference_path, move)
    check_robot(reference.path, reference.robot, model.urdf_path, f"{arm_model_path}'s URDF", "a session")
    robot = document_robot(document)
    names = robot["joint_names"]
    paths = trial_paths(folder)
    recordings = [read_recording(path) for path in paths]
    check_recording_robots(recordings, robot, f"the arm model {arm_model_path}")
    for path, recording in zip(paths, recordings):
        if recording.joint_count != len(names):
            raise ValueError(f"{path}: a recording of another robot ({recording.joint_count} joints) than "
                             f"{arm_model_path}'s (joints {names})")
        if abs(recording.payload_kg - reference.payload_kg) > 1e-9:
            raise ValueError(f"{path}: payload_kg is {recording.payload_kg:g} kg; the trials of {reference.name} "
                             f"({reference.path}) carry {reference.payload_kg:g} kg: the trials of one move are "
                             f"played at one payload")
    first = recordings[0] if recordings else None
    if accelerometer_offset_m is None and first is not None and first.accelerometer_offset_m is not None:
        accelerometer_offset_m = first.accelerometer_offset_m
    options = dict(learner_options or {})
    if accelerometer_offset_m is not None:
        options["accelerometer_offset_m"] = accelerometer_offset_m
    if first is not None and first.payload_com_m is not None:
        options["payload_com_m"] = first.payload_com_m
    learner, unmatched = _replayed(model, reference, options, paths, recordings, show_progress)
    # Trial 0 plays the reference on either step: only a later trial tells
    # which step gave its command.
    if unmatched is not None and unmatched > 0 and "quick" not in options:
        full, full_unmatched = _replayed(model, reference, dict(options, quick=False), paths, recordings,
                                         show_progress, "the trials learnt on the full step")
        if full_unmatched is None:
            learner, unmatched = full, None
    if unmatched is not None:
        # Recorded from neither learner's command: the learner says how far
        # off, naming the trial.
        try:
            _record(learner, unmatched, paths[unmatched], recordings[unmatched])
        except ValueError as error:
            if unmatched == 0:
                raise
            raise ValueError(f"{error} (trials learnt before the learner found a move's end within "
                             f"{SAME_COMMAND_RAD:g} rad and kept its operator's gain within what the noise "
                             f"justifies were given other commands from trial 1 on, for a feedforward's move, or "
                             f"trial 2: learn such a move anew from trial 0)") from None
    return LearntTrials(learner, paths, reference)


def _replayed(model, reference, options, paths, recordings, show_progress, what="the trials"):
    """A new `MoveLearner` with `options`, given every trial in order, and
    None; or, where a trial was recorded from another command than it
    gives for it, the learner as that trial found it and the trial's
    index."""
    try:
        with stage(f"linearising the model along {reference.name}", show_progress):
            learner = MoveLearner(model, reference.command_rad, reference.sample_time_s, reference.payload_kg,
                                  **options)
    except ValueError as error:
        raise ValueError(f"{reference.path}: move {reference.name} cannot be learnt ({error})") from None
    for trial, (path, recording) in progress(enumerate(zip(paths, recordings)), f"replaying {what}", show_progress):
        if not learner.gave(recording.command_rad):
            return learner, trial
        _record(learner, trial, path, recording)
    return learner, None


def _record(learner, trial, path, recording):
    """`learner.record(recording)`, its refusal naming the trial's file."""
    try:
        learner.record(recording)
    except ValueError as error:
        text = str(error).replace(f"recordings[0] ({path}) ", "")
        text = text.replace("learner.command_rad", "the command written for this trial")
        raise ValueError(f"{path}: trial {trial}: {text}") from None


def write_next_command(path, learnt):
    """Writes the command of the next trial, ``trial<k>``, as a session file
    of one move for the move's robot (see the module's text); returns the
    file written."""
    return write_commands(path, [f"trial{learnt.next_trial}"], [learnt.learner.command_rad],
                          [learnt.move.payload_kg], learnt.move.sample_time_s, learnt.move.robot)
