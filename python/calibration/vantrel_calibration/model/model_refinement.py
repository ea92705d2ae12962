"""The arm's model refined from its production moves.

A calibration fits the model once; the arm then works, and its springs
drift with temperature and wear while a cell's payload and tooling settle.
A cell that keeps the calibration's accelerometer on the flange records
its ordinary moves anyway, and each one is what the swings were to the
calibration: a command and the arm's answer to it. So the model is fitted
to them as the swings' fit fits it (`move_fit`, output error): each move's
command is played on the model's elastic arm, and its simulated
accelerometer is fitted to the recorded one sample by sample, by SciPy's
`least_squares`, with the tangent run's sensitivities as the Jacobian.

What the moves are fitted with:

- the springs' stiffness, hardening and damping of every joint, and the
  parameters of the effects the model already has (a servo's bandwidth,
  friction, a soft zone; their structure is the calibration's choice, not
  a few moves'), with the accelerometer's bias and place;
- each held by a prior about the file's value, its deviation the file's
  stated one widened by what a working arm drifts by between calibrations
  (`DRIFT`): the stated deviations come from the calibration's noise
  alone, and a prior at them would hold the model where the arm no longer
  is. A parameter the moves hardly inform keeps the calibration's value;
  one they show goes where they put it;
- the bodies stay the calibration's: they were fitted across its poses and
  payloads, which a few moves at one payload do not span.

The fit is kept only if it predicts each move better when that move is
left out (one Gauss-Newton step without its rows, `MoveFitResult.
held_out_errors`) than the file's model did: what its residual holds beyond
the noise less by `KEPT_MARGIN`, at the median over the moves; otherwise the file's model is kept, and the record says so. Either way the
new file holds, under ``fit.refinements``, what refined it: the
recordings' names and digests, the date, the residuals before and after,
the held-out ones, and the parameters it started from.
"""

import dataclasses
from dataclasses import dataclass
import datetime
import hashlib
import math
import os

import numpy as np

from .arm_model_file import _EFFECT_KEYS, document_robot, read_arm_model
from .joint_effects import JointEffects
from .model_identification import MIN_FIT_SHARE, _Data, _Parameters
from .move_effects import (COULOMB_SCALE_NM, SERVO_START_HZ, SOFT_WIDTH_START_RAD, VISCOUS_SCALE_NMS_RAD,
                           EffectParameters)
from .move_fit import (MAX_JOINT_DAMPING_RATIO, SENSOR_BIAS_PRIOR_M_S2, SENSOR_OFFSET_PRIOR_M, MoveFitResult,
                       MoveRecording, _MoveProblem, _move_rows, solve_moves)
from ..identify.blas_threads import one_blas_thread
from ..recording.recording import check_recording_robots

# Fewer moves than this cannot tell a spring's drift from one move's noise
# and the effects the model lacks.
MIN_MOVES = 3
# Each coordinate's drift between calibrations, one standard deviation, in
# the fit's coordinates: a joint's stiffness 20 % (strain-wave gears move by
# percents with temperature and wear, more after a crash or a new payload's
# tooling), its damping a factor e^0.5; a hardening one unit (a 30 %
# stiffening at the moves' largest deflection); a servo's bandwidth 20 %
# (retuned drives), a soft zone's ratio and width a factor e^0.5; friction
# half its value, at least 0.01 N·m (it grows as grease ages).
DRIFT = {"stiffness": 0.2, "hardening": 1.0, "damping": 0.5, "servo_bandwidth": 0.2, "soft_ratio": 0.5,
         "soft_width": 0.5, "coulomb": 0.5, "viscous": 0.5}
FRICTION_DRIFT_FLOOR = 0.01
# Steps per solve (two: before and after each move's scatter is
# estimated). A calibrated model starts near the arm: springs 10 % off come
# within a percent in four; each step is a tangent run of every move, about
# 0.8 s for a 6 s move of a six-joint arm with its effects.
MAX_STEPS = 4
# The refined model is kept only if what its held-out residuals hold beyond
# the noise is less than the file's model's by more than this (at the
# median): a model that already follows the moves to their noise has
# nothing for them to refine, and a fit on noise and on effects the model
# lacks would only move it about.
KEPT_MARGIN = 0.1
# The groups the moves refine.
FREE = ("stiffness", "damping", "hardening")
# The effects' coordinates by `JointEffects` field: what the file states.
_EFFECT_FIELDS = {"servo_bandwidth": "servo_bandwidth_hz", "coulomb": "coulomb_nm", "viscous": "viscous_nms_rad",
                  "soft_ratio": "soft_zone_ratio", "soft_width": "soft_zone_width_rad"}
_FRICTION_SCALES = {"coulomb": COULOMB_SCALE_NM, "viscous": VISCOUS_SCALE_NMS_RAD}
# Fields of an effect the fit does not move: kept as the file states them.
_HELD_FIELDS = ("servo_damping_ratio", "rotor_inertia_kgm2", "servo_integral_ratio", "sign_velocity_rad_s")


class RefinementError(ValueError):
    """Recordings or an arm-model file a refinement cannot use; the message
    starts with the file or argument it names."""


@dataclass(frozen=True)
class Refinement:
    """A refinement's outcome: `model` the one written (the fit's where
    `kept`, else the file's own), `fit` the `MoveFitResult` of the moves,
    `before`/`after`/`held_out` each move's residual RMS over its noise
    (by recording name) for the file's model, the fit and the fit without
    that move, and `document` the new arm-model file's object."""

    model: object
    kept: bool
    fit: MoveFitResult
    before: dict
    after: dict
    held_out: dict
    document: dict


class _RefinementProblem(_MoveProblem):
    """The swings' least squares over production moves, with priors about
    an arm-model file's parameters in place of the modal part."""

    def __init__(self, model, document, moves):
        self.moves = list(moves)
        self.start_model = model
        self.data, self.pairs = _Data([], MIN_FIT_SHARE), []
        self.parameters = _Parameters(model, FREE, self._largest_deflections(model, ()))
        groups = () if model.effects is None else tuple(
            group for group in _EFFECT_KEYS if group in document.get("effects", {}))
        self.effects = EffectParameters(groups, model.stiffness_nm_rad)
        self.base = self.parameters.size
        self.modelled = self.base + self.effects.size
        self.size = self.modelled + 6
        self.scatter = np.ones(len(self.moves))
        self.encoder_scatter = np.ones(len(self.moves))
        self.body_slices = []
        # A joint's damper held below `MAX_JOINT_DAMPING_RATIO` on the
        # lightest inertia it carries at the moves' ends, as the swings' fit
        # holds it.
        lightest = np.full(model.joint_count, np.inf)
        for move in self.moves:
            rigid = model.rigid(move.payload_kg, move.payload_com_m)
            for pose in (move.command_rad[0], move.command_rad[-1]):
                lightest = np.minimum(lightest, np.diag(rigid.mass_matrix(pose)))
        self.lightest_inertia = lightest
        self.max_damping_nms_rad = 2.0 * MAX_JOINT_DAMPING_RATIO * np.sqrt(model.stiffness_nm_rad * lightest)
        self.center = np.concatenate([self.parameters.vector(model), self._effect_vector(model.effects)])
        self.sigma = self._prior_deviations(model, document)
        moves_summary = document.get("structure", {}).get("moves", {})
        self.sensor_center = np.concatenate([
            np.asarray(moves_summary.get("sensor_bias_m_s2", np.zeros(3)), dtype=float) / SENSOR_BIAS_PRIOR_M_S2,
            np.asarray(moves_summary.get("sensor_offset_m", np.zeros(3)), dtype=float) / SENSOR_OFFSET_PRIOR_M])

    def _effect_vector(self, effects):
        """The file's effects in the fit's coordinates (`move_effects`)."""
        parts = []
        for name in self.effects.slices:
            value = np.asarray(getattr(effects, _EFFECT_FIELDS[name]), dtype=float)
            if name == "servo_bandwidth":
                parts.append(np.log(value / SERVO_START_HZ))
            elif name == "soft_ratio":
                # A file may state a ratio of 1 (no soft zone at all): a
                # finite coordinate as near it as makes no difference.
                value = np.clip(value, 1e-9, 1.0 - 1e-9)
                parts.append(np.log(value / (1.0 - value)))
            elif name == "soft_width":
                parts.append(np.log(value / SOFT_WIDTH_START_RAD))
            else:
                parts.append(value / _FRICTION_SCALES[name])
        return np.concatenate(parts) if parts else np.zeros(0)

    def _prior_deviations(self, model, document):
        """Each coordinate's prior deviation: the file's stated one carried
        to the coordinate, widened by `DRIFT`."""
        stated = document.get("standard_deviations", {})
        n = model.joint_count

        def deviation(key):
            value = stated.get(key)
            return np.zeros(n) if value is None else np.abs(np.asarray(value, dtype=float))

        parts = []
        for group in self.parameters.free:
            if group == "stiffness":
                own = deviation("stiffness_nm_rad") / model.stiffness_nm_rad
            elif group == "damping":
                own = deviation("damping_nms_rad") / np.maximum(model.damping_nms_rad, 1e-9)
            else:
                own = deviation("hardening_rad2") / self.parameters.hardening_scale
            parts.append(np.hypot(own, DRIFT[group]))
        effect_deviations = document.get("structure", {}).get("moves", {}).get("effect_standard_deviations", {})
        _, slopes = self.effects.directions(self.center[self.base:])
        for name, part in self.effects.slices.items():
            own = np.abs(np.asarray(effect_deviations.get(_EFFECT_FIELDS[name], np.zeros(n)), dtype=float))
            own = own / np.maximum(np.abs(slopes[part]), 1e-12)
            if name in ("coulomb", "viscous"):
                drift = np.maximum(DRIFT[name] * self.center[self.base:][part],
                                   FRICTION_DRIFT_FLOOR / _FRICTION_SCALES[name])
            else:
                drift = np.full(n, DRIFT[name])
            parts.append(np.hypot(own, drift))
        return np.concatenate(parts)

    def model(self, x):
        model = self.parameters.model(x[:self.base])
        if not self.effects.groups:
            return model
        fields = self.effects.effects(x[self.base:self.modelled]).fields()
        stated = self.start_model.effects.fields()
        fields.update({name: stated[name] for name in _HELD_FIELDS if name in stated and name in fields})
        # Friction's growth with the payload as the file states it: moves
        # at one payload cannot tell it from the Coulomb friction itself.
        if "coulomb_nm_per_kg" in stated and "coulomb_nm" in fields:
            fields["coulomb_nm_per_kg"] = stated["coulomb_nm_per_kg"]
        return model.with_parameters(effects=JointEffects(**fields))

    def bounds(self):
        """The swings' fit's bounds, widened to hold the file's own values:
        the fit starts from the file's model as it is (a damper the moves'
        poses would bound lower, a servo faster than the fit's range)."""
        low, high = super().bounds()
        low[:self.modelled] = np.minimum(low[:self.modelled], self.center)
        high[:self.modelled] = np.maximum(high[:self.modelled], self.center)
        return low, high

    def x0(self, start=None):
        return np.concatenate([self.center, self.sensor_center])

    def rescaled(self, residuals):
        """The swings' fit's scatter, raised further by the square root of
        each channel's correlation time in samples (`correlation_time`):
        a model that misses the arm misses it by smooth errors, which a
        fit that counts every reading as independent trusts as many times
        over as it has readings; the priors would then hold nothing."""
        scatter, encoder_scatter = super().rescaled(residuals)
        for m, (readings, encoders) in enumerate(_move_rows(self, len(residuals))):
            scatter[m] *= math.sqrt(correlation_time(residuals[readings].reshape(-1, 3)))
            if encoders is not None:
                width = self.moves[m].command_rad.shape[1]
                encoder_scatter[m] *= math.sqrt(correlation_time(residuals[encoders].reshape(-1, width)))
        return scatter, encoder_scatter

    def modal_part(self, x):
        """The priors alone: about the file's parameters and sensor."""
        return np.concatenate([(x[:self.modelled] - self.center) / self.sigma,
                               x[self.modelled:] - self.sensor_center])

    def _modal_jacobian(self, x):
        return np.diag(np.concatenate([1.0 / self.sigma, np.ones(6)]))


def correlation_time(residuals):
    """The integrated correlation time, in samples, of `residuals`
    [samples, channels]: 1 + 2 Σ ρ_k over the lags where the sums of
    consecutive pairs ρ_2i + ρ_2i+1 stay positive (Geyer's initial positive
    sequence, which a ringing error's oscillating correlation does not cut
    short), averaged over the channels weighted by their power; 1 for white
    noise, N / (samples whose errors are independent) otherwise."""
    residuals = np.asarray(residuals, dtype=float)
    count = len(residuals)
    centred = residuals - residuals.mean(axis=0)
    spectrum = np.fft.rfft(centred, n=2 * count, axis=0)
    covariance = np.fft.irfft(np.abs(spectrum) ** 2, axis=0)[:count].sum(axis=1)
    if covariance[0] <= 0.0:
        return 1.0
    rho = covariance / covariance[0]
    pairs = rho[:count - count % 2].reshape(-1, 2).sum(axis=1)
    negative = np.flatnonzero(pairs[1:] <= 0.0)
    kept = len(pairs) - 1 if len(negative) == 0 else int(negative[0])
    return max(1.0, 2.0 * float(pairs[:kept + 1].sum()) - 1.0)


def recording_digest(recording):
    """The SHA-256 of the recording's file, or of its command and readings
    where it was not read from one."""
    digest = hashlib.sha256()
    if recording.path and os.path.isfile(recording.path):
        with open(recording.path, "rb") as stream:
            for block in iter(lambda: stream.read(1 << 20), b""):
                digest.update(block)
    else:
        digest.update(np.ascontiguousarray(recording.command_rad, dtype=float).tobytes())
        digest.update(np.ascontiguousarray(recording.tool_acceleration_m_s2, dtype=float).tobytes())
    return digest.hexdigest()


def check_recordings(recordings, document, arm_model_path, min_moves=MIN_MOVES, source="recordings"):
    """Refuses, naming the file: a recording that is not a move (experiment
    "move"), has no accelerometer, is of another robot (its URDF digest,
    joint names or count are not the arm-model file's), or was recorded
    at a payload outside the file's `payload_range_kg`, or named as another
    (the same file name); fewer than
    `min_moves` recordings, naming `source` (`RefinementError`)."""
    names = list(document["urdf"]["joint_names"])
    low, high = document["payload_range_kg"]
    for recording in recordings:
        if recording.experiment != "move":
            raise RefinementError(f"{recording.path}: a recording of experiment \"{recording.experiment}\", not a "
                                  f"move: the model is refined from production moves (experiment \"move\")")
        if recording.tool_acceleration_m_s2 is None:
            raise RefinementError(f"{recording.path}: without tool_acceleration_m_s2: the model is refined from the "
                                  f"accelerometer's readings")
        check_recording_robots([recording], document_robot(document), f"the arm model {arm_model_path}",
                               RefinementError)
        if np.shape(recording.command_rad)[1] != len(names):
            raise RefinementError(f"{recording.path}: a command of {np.shape(recording.command_rad)[1]} joints; "
                                  f"{arm_model_path} models {len(names)}: a recording of another robot")
        if not low <= recording.payload_kg <= high:
            raise RefinementError(f"{recording.path}: recorded at payload_kg {recording.payload_kg:g}, outside the "
                                  f"payload_range_kg [{low:g}, {high:g}] of {arm_model_path}")
    seen = {}
    for recording in recordings:
        name = os.path.basename(recording.path)
        if name in seen:
            raise RefinementError(f"{recording.path}: named as {seen[name]}: each move's record in the arm-model "
                                  f"file is by its recording's name")
        seen[name] = recording.path
    if len(recordings) < min_moves:
        raise RefinementError(f"{source}: holds {len(recordings)} moves; refining takes at least {min_moves}")


def refine_arm_model(arm_model_path, recordings, max_steps=MAX_STEPS, min_moves=MIN_MOVES, source="recordings"):
    """The arm-model file `arm_model_path` refined from `recordings`
    (`Recording`s of production moves with the accelerometer, see the
    module's text); a `Refinement`, whose `document` is the new file's
    object (`arm_model_file.write_arm_model` writes it). Nothing is
    written here. `source` names the recordings in a refusal of their
    count (the command line: their folder).

    The same recordings give the same refinement to the bit, whatever the
    number of BLAS threads.

    Raises
    ------
    ArmModelFileError
        For the arm-model file (`read_arm_model`).
    RefinementError
        Naming the recording, before anything is simulated (see
        `check_recordings`).
    """
    model, document = read_arm_model(arm_model_path)
    # A recording given in code has no file: named by its place, so that
    # every move keeps its own rows and record.
    recordings = [r if r.path else dataclasses.replace(r, path=f"move{k}") for k, r in enumerate(recordings)]
    check_recordings(recordings, document, arm_model_path, min_moves, source)
    with one_blas_thread():
        moves = [MoveRecording.from_recording(r) for r in recordings]
        problem = _RefinementProblem(model, document, moves)
        start = problem.residual(problem.x0())
        if start is None:
            raise RefinementError(f"{arm_model_path}: its model cannot play the recorded moves (no static "
                                  f"equilibrium, or a run that diverges)")
        before = _move_rms(problem, start)
        fit = solve_moves(problem, max_steps)
    names = [os.path.basename(r.path) for r in recordings]
    after = {name: fit.move_rms[m.name] for name, m in zip(names, moves)}
    held = fit.held_out_errors()
    held_out = {name: held[m.name][0] for name, m in zip(names, moves)}
    before = dict(zip(names, before))
    kept = _median_excess(held_out) < (1.0 - KEPT_MARGIN) * _median_excess(before)
    written = fit.model if kept else model
    record = {"recordings": [{"name": name, "sha256": recording_digest(r)} for name, r in zip(names, recordings)],
              "on": datetime.date.today().isoformat(), "free": list(FREE) + list(problem.effects.groups),
              "kept": kept,
              "kept_by": f"the median over the moves of what each one's residual predicted without it holds "
                         f"beyond the noise, at least {KEPT_MARGIN:.0%} below that of the model it started from",
              "residual_rms_over_noise_before": before, "residual_rms_over_noise_after": after,
              "held_out_rms_over_noise": held_out,
              "sensor_bias_m_s2": [float(v) for v in fit.sensor_bias_m_s2],
              "sensor_offset_m": [float(v) for v in fit.sensor_offset_m],
              "previous": {"joints": document["joints"], **({"effects": document["effects"]}
                                                             if "effects" in document else {})}}
    return Refinement(written, kept, fit, before, after, held_out,
                      refined_document(document, written, fit if kept else None, record))


def _median_excess(rms):
    """The median over moves of what each one's residual RMS (over its
    noise) holds beyond the noise, √(rms² − 1): a model within a few
    percent of the arm misses by a small fraction of a MEMS sensor's noise
    per reading, which the RMS alone hides."""
    return float(np.median([math.sqrt(max(value ** 2 - 1.0, 0.0)) for value in rms.values()]))


def _move_rms(problem, residuals):
    """Each move's readings' residual RMS over its noise."""
    return [math.sqrt(float(np.mean(residuals[part] ** 2))) for part, _ in _move_rows(problem, len(residuals))]


def refined_document(document, model, fit, record):
    """`document` with `model`'s joints and effects, the deviations of
    `fit` (None: the file's own) and `record` appended to
    ``fit.refinements``; every other key as it was."""
    from .arm_model_file import model_sections

    sections = model_sections(model)
    refined = {**document, "joints": sections["joints"]}
    if "effects" in sections:
        refined["effects"] = sections["effects"]
    if fit is not None:
        keys = {"stiffness": "stiffness_nm_rad", "hardening": "hardening_rad2", "damping": "damping_nms_rad"}
        refined["standard_deviations"] = {**document["standard_deviations"], **{
            keys[group]: [float(v) for v in value] for group, value in fit.standard_deviations.items()}}
    refined["fit"] = {**document["fit"], "refinements": list(document["fit"].get("refinements", [])) + [record]}
    return refined


__all__ = ["DRIFT", "KEPT_MARGIN", "MIN_MOVES", "Refinement", "RefinementError", "check_recordings", "recording_digest",
           "refine_arm_model", "refined_document"]
