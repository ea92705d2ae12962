"""The model checked against the arm: what it predicts of moves it was
never fitted to, next to what the arm's accelerometer recorded.

A prediction made on the model cannot see the model's error; only the arm
can. The plan's validation moves (`validation_moves`) are recorded raw in
the calibration's session; the calibrated model then predicts each one's
residual vibration for the raw command and for its own feedforward, and the
feedforward's commands are played in a second short session. Each
residual, predicted and recorded, is measured the same way: the
accelerometer's free response after the command rests, as
`vibration_estimate` reads it (the prediction from the model's own
simulated, noise-free readings at the sensor's place). A recording
resolves a residual only down to its noise floor; below it the recording
says "at most the floor", and a gain measured with it is a lower bound.

A move's prediction is flagged when it misses what the arm shows by more
than `MISS_FACTOR` where the recording resolves it: the raw residual, the
feedforward's, or the gain between them (`flags`, each with its reason).
"""

import dataclasses
from dataclasses import dataclass
import math
import os

import numpy as np

from .move_fit import MoveRecording, STEPS_PER_SAMPLE, elastic_arm
from ..identify.vibration_estimate import estimate_vibration

# A prediction within this factor of the recording is the model's own; beyond
# it, the model misdescribes the arm for that move.
MISS_FACTOR = 2.0


@dataclass(frozen=True)
class ResidualPair:
    """One command's residual vibration at the sensor, m: as the model
    predicts it, and as the recording shows it (`recorded_m` with its
    `floor_m`; `resolved` False: at most the floor)."""

    predicted_m: float
    recorded_m: float
    floor_m: float
    resolved: bool

    @property
    def recorded_at_most_m(self):
        return self.recorded_m if self.resolved else max(self.recorded_m, self.floor_m)


@dataclass(frozen=True)
class MoveValidation:
    """One validation move: `raw` and, once its second session is
    recorded, `feedforward` (None before), and the `flags` raised."""

    name: str
    payload_kg: float
    raw: ResidualPair
    feedforward: ResidualPair = None
    flags: tuple = ()

    @property
    def predicted_gain(self):
        if self.feedforward is None or self.feedforward.predicted_m <= 0.0:
            return math.inf if self.feedforward is not None else None
        return self.raw.predicted_m / self.feedforward.predicted_m

    @property
    def measured_gain(self):
        """Raw's recorded residual over the feedforward's; a lower bound
        when the feedforward's lies below its floor (`measured_gain_bound`).
        None before the feedforward is played, and where the raw move's
        residual lies below its floor: no gain can be read off it."""
        if self.feedforward is None or not self.raw.resolved:
            return None
        return self.raw.recorded_m / self.feedforward.recorded_at_most_m

    @property
    def measured_gain_bound(self):
        """True when `measured_gain` is only a lower bound."""
        return self.measured_gain is not None and not self.feedforward.resolved


def predicted_residual_m(model, sensor_offset_m, move, slowest_rad_s):
    """The residual the model predicts at the sensor for `move`'s command
    (a `MoveRecording`), measured as a recording is, from the model's
    noise-free readings."""
    arm = elastic_arm(model, move.payload_kg, move.payload_com_m)
    run = arm.simulate(move.command_rad, move.sample_time_s, STEPS_PER_SAMPLE,
                       accelerometer_sample_time_s=move.reading_period_s,
                       accelerometer_offset_m=move.offset_m + sensor_offset_m)
    return estimate_vibration(np.array(run.accelerometer_m_s2), move.reading_period_s, rest_time_s(move), 0.0,
                              slowest_rad_s).residual_m


def rest_time_s(move):
    """When `move`'s command comes to rest: its last change."""
    moving = np.flatnonzero(np.any(np.diff(move.command_rad, axis=0) != 0.0, axis=1))
    return (0 if len(moving) == 0 else moving[-1] + 1) * move.sample_time_s


def residual_pair(model, sensor_offset_m, sensor_bias_m_s2, move, slowest_rad_s):
    """`ResidualPair` of a recorded `MoveRecording`."""
    recorded = estimate_vibration(move.readings_m_s2 - sensor_bias_m_s2, move.reading_period_s, rest_time_s(move),
                                  move.noise_m_s2, slowest_rad_s)
    return ResidualPair(predicted_residual_m(model, sensor_offset_m, move, slowest_rad_s), recorded.residual_m,
                        recorded.floor_m, recorded.resolved)


def _missed(predicted, pair, what):
    if not pair.resolved:
        return None
    ratio = predicted / pair.recorded_m if pair.recorded_m > 0.0 else math.inf
    if ratio > MISS_FACTOR or ratio < 1.0 / MISS_FACTOR:
        return (f"{what}: the model predicts {1e3 * predicted:.3g} mm where the arm shows {1e3 * pair.recorded_m:.3g} "
                f"mm ({ratio:.2g} times)")
    return None


def validate_move(model, sensor_offset_m, sensor_bias_m_s2, raw_recording, slowest_rad_s, feedforward_recording=None):
    """The `MoveValidation` of one move's raw recording and, when given,
    the recording of its feedforward's command (both `Recording`s with an
    accelerometer, of one payload)."""
    raw_move = MoveRecording.from_recording(raw_recording)
    raw = residual_pair(model, sensor_offset_m, sensor_bias_m_s2, raw_move, slowest_rad_s)
    flags = [_missed(raw.predicted_m, raw, "raw")]
    feedforward = None
    if feedforward_recording is not None:
        # One sensor, one noise: a feedforward command that starts to move
        # at once leaves no rest of its own to measure it on.
        played = MoveRecording.from_recording(feedforward_recording)
        played = dataclasses.replace(played, noise_m_s2=max(played.noise_m_s2, raw_move.noise_m_s2))
        feedforward = residual_pair(model, sensor_offset_m, sensor_bias_m_s2, played, slowest_rad_s)
        flags.append(_missed(feedforward.predicted_m, feedforward, "feedforward"))
        if raw.resolved and feedforward.resolved and feedforward.predicted_m > 0.0:
            predicted, measured = raw.predicted_m / feedforward.predicted_m, raw.recorded_m / feedforward.recorded_m
            if predicted > MISS_FACTOR * measured or measured > MISS_FACTOR * predicted:
                flags.append(f"gain: the model predicts {predicted:.3g} times less vibration than raw where the arm "
                             f"shows {measured:.3g}")
        elif raw.resolved and not feedforward.resolved and feedforward.predicted_m > MISS_FACTOR * feedforward.floor_m:
            flags.append(f"feedforward: the model predicts {1e3 * feedforward.predicted_m:.3g} mm where the arm shows "
                         f"less than {1e3 * feedforward.floor_m:.3g} mm")
    return MoveValidation(raw_move.name, raw_move.payload_kg, raw, feedforward, tuple(f for f in flags if f))


def feedforward_commands(arm_model_path, raw_recordings):
    """The command the feedforward of the arm-model file `arm_model_path`
    gives for each validation move's raw recording (its command as the
    reference, at its payload), as `process_model_feedforward` computes it
    by default: the commands of the second session, to be played and
    recorded as moves (`Recording(..., experiment="move")`)."""
    import _shaper_core

    commands = []
    for recording in raw_recordings:
        command, _ = _shaper_core.process_model_feedforward(
            np.asarray(recording.command_rad, dtype=float), float(recording.command_sample_time_s),
            arm_model_file=str(arm_model_path), payload_kg=float(recording.payload_kg))
        commands.append(np.asarray(command))
    return commands


def validation_record(validation, slowest_rad_s):
    """What the arm-model file's ``fit.validation`` says of one
    `MoveValidation`: the raw residuals and, once the feedforward is
    recorded, its residuals and both gains (`measured_gain_is_bound`
    where the recorded one is only a lower bound); `slowest_rad_s` the
    mode the residuals' floors were read at."""
    raw = validation.raw
    record = {"recording": os.path.basename(validation.name), "payload_kg": validation.payload_kg,
              "raw_predicted_m": raw.predicted_m, "raw_recorded_m": raw.recorded_m, "raw_floor_m": raw.floor_m,
              "raw_resolved": raw.resolved, "slowest_mode_rad_s": float(slowest_rad_s)}
    played = validation.feedforward
    if played is not None:
        record.update(feedforward_predicted_m=played.predicted_m, feedforward_recorded_m=played.recorded_m,
                      feedforward_floor_m=played.floor_m, feedforward_resolved=played.resolved,
                      predicted_gain=validation.predicted_gain, measured_gain=validation.measured_gain,
                      measured_gain_is_bound=validation.measured_gain_bound)
    record["flags"] = list(validation.flags)
    return record


def slowest_mode_rad_s(document):
    """The mode an arm-model file's validation read its residuals' floors
    at: as its calibration stored it, else the slowest mode it was fitted
    to. None for a file with neither."""
    stored = [r["slowest_mode_rad_s"] for r in document.get("fit", {}).get("validation", ())
              if isinstance(r, dict) and isinstance(r.get("slowest_mode_rad_s"), (int, float))]
    if stored:
        return float(min(stored))
    measured = [m[2] for m in document.get("fit", {}).get("modes", ()) if isinstance(m, list) and len(m) == 5]
    return float(min(measured)) if measured else None


def with_validations(document, validations, slowest_rad_s):
    """The arm-model file's object `document` with `validations` as its
    ``fit.validation``, the rest as it was."""
    records = [validation_record(v, slowest_rad_s) for v in validations]
    return {**document, "fit": {**document["fit"], "validation": records}}


def validate_feedforward(arm_model_path, raw_recordings, feedforward_recordings, slowest_rad_s):
    """Each validation move's `MoveValidation` with its feedforward played:
    `raw_recordings` the calibration's recordings of the moves, and
    `feedforward_recordings`, in the same order, the recordings of
    `feedforward_commands`'s commands; the model and the sensor's errors
    those of the arm-model file (its `structure.moves`, zeros without).

    Raises
    ------
    ValueError
        Naming the recording, before anything is simulated: counts that
        differ; a recording without the accelerometer's readings; one made
        on another robot than the arm model's (its URDF digest or joint
        names); a
        feedforward recording of another command than the one
        `feedforward_commands` gives for its raw move, or at another
        payload.
    """
    from .arm_model_file import document_robot, read_arm_model
    from ..recording.recording import check_recording_robots

    raw_recordings, feedforward_recordings = list(raw_recordings), list(feedforward_recordings)
    if len(raw_recordings) != len(feedforward_recordings):
        raise ValueError(f"feedforward_recordings holds {len(feedforward_recordings)} recordings; raw_recordings "
                         f"{len(raw_recordings)}: one feedforward recording per raw one, in its order")
    for recording in raw_recordings + feedforward_recordings:
        if recording.tool_acceleration_m_s2 is None:
            raise ValueError(f"{recording.path}: without tool_acceleration_m_s2: a move's residual is read from the "
                             f"accelerometer")
    model, document = read_arm_model(arm_model_path)
    check_recording_robots(raw_recordings + feedforward_recordings, document_robot(document),
                           f"the arm model {arm_model_path}")
    for raw, played, command in zip(raw_recordings, feedforward_recordings,
                                    feedforward_commands(arm_model_path, raw_recordings)):
        if played.payload_kg != raw.payload_kg:
            raise ValueError(f"{played.path}: recorded at payload_kg {played.payload_kg}, its raw move "
                             f"{raw.path} at {raw.payload_kg}")
        if np.shape(played.command_rad) != command.shape or not np.allclose(played.command_rad, command, rtol=0.0,
                                                                            atol=1e-9):
            raise ValueError(f"{played.path}: a recording of another command than the feedforward of {raw.path} "
                             f"(play the command feedforward_commands gives for it)")
    moves = document.get("structure", {}).get("moves", {})
    offset = np.asarray(moves.get("sensor_offset_m", np.zeros(3)), dtype=float)
    bias = np.asarray(moves.get("sensor_bias_m_s2", np.zeros(3)), dtype=float)
    return [validate_move(model, offset, bias, raw, slowest_rad_s, played)
            for raw, played in zip(raw_recordings, feedforward_recordings)]
