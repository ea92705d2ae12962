"""From recordings and a URDF to the arm's model and a bundle that covers
the whole workspace and a payload range.

1. Every recording's modes (`identification`); a recording that holds no
   mode that can be trusted is left out with its reason, and calibration
   goes on while every axis keeps `MIN_POSES_PER_AXIS` poses.
2. The arm's physical model fitted to them, its structure chosen by held-out
   error (`model_identification`), written as an arm-model file.
3. Per axis, the arm's modes (by rank, lowest first) that move the tool
   point most after a step of its command, over the whole domain.
4. Per axis, a network trained on the model's modes over the joint box and
   the payload range (`workspace_network`), clamped into the band the model
   gives there; the bundle states that domain, and a payload outside it is
   refused by the shaping stack.
"""

import dataclasses
from dataclasses import dataclass, field
import datetime
import json
import math
import os

import numpy as np

from ..identify import mode_branches
from ..model import model_identification, model_structure
from . import workspace_move_errors, workspace_network
from ..identify.blas_threads import on_one_blas_thread
from .workspace_features import dynamics_features
from ..model.arm_model_file import arm_model_document, arm_model_text
from ..model.joint_selection import JointSelection
from .bundle import ARM_MODEL_FILE, MANIFEST, bundle_problem, check_bundle_target, write_bundle
from .calibrated_with import calibrated_with
from .calibration import check_options, check_recordings, recording_folders
from ..identify.identification import IdentificationError, group_repeats, identify_repeats
from ..model.move_effects import EFFECT_GROUPS, check_effects
from ..model.move_fit import SIMPLER_EFFECTS_MARGIN, fit_moves_choosing_effects, move_free
from ..model.validation import validate_move, validation_record
from ..model.mode_weights import check_mode_weights
from ..model.arm_model import urdf_digest
from ..recording.progress import progress, stage
from ..recording.recording import check_recording_robots

DEFAULT_MAX_MODES = 2
# A joint's stiffness is identified from the modes its own steps ring; a
# few poses pin it down, fewer leave it to the other joints' recordings.
MIN_POSES_PER_AXIS = 3
# Poses and payloads over which each axis's modes are ranked by how far they
# move the tool point.
RANKING_POSES = 400
# Samples of each move along which the report compares the networks with the
# model: a few hundred show every turn of a mode.
MOVE_REPORT_SAMPLES = 500


class ModelCalibrationError(ValueError):
    """Recordings or arguments a model cannot be calibrated from; says what
    to do."""


@dataclass(frozen=True)
class ModelCalibration:
    """What the calibration found and wrote, for the report."""

    urdf_path: str
    recordings: int
    refused: list  # (path, reason) of the recordings left out
    observations: list
    fit: model_identification.ModelFit
    payload_range_kg: tuple
    joint_box_rad: tuple  # (lower, upper)
    ranks: list  # per axis, the ranks of the arm's modes it is shaped for
    mean_shares: np.ndarray  # [axes, ranks]: each rank's mean share of each axis's tool-point response
    network_report: list  # per axis, workspace_move_errors.AxisMoveReport
    bundle_path: str = None
    arm_model_path: str = None
    metadata: dict = field(default_factory=dict)
    # The fit to the swings (`move_fit.MoveFitResult`) whose model `fit`
    # holds; None without swings.
    moves: object = None
    # Per validation move, what the model predicts of it next to what the
    # arm recorded (`validation.MoveValidation`).
    validations: tuple = ()


def _check_default_payload(default_payload_kg, payload_range):
    """A default payload is one the model vouches for: refused before the
    minutes of work rather than by the file's reader after them."""
    if default_payload_kg is None:
        return
    try:
        value = float(default_payload_kg)
    except (TypeError, ValueError):
        raise ValueError(f"default_payload_kg must be a number, kg; got {default_payload_kg!r}") from None
    if not (math.isfinite(value) and payload_range[0] <= value <= payload_range[1]):
        raise ValueError(f"default_payload_kg must lie within the payload range [{payload_range[0]:g}, "
                         f"{payload_range[1]:g}] kg (--payload-range); got {value:g}")


def _checked_payload_range(payload_range_kg, recorded):
    if payload_range_kg is None:
        heaviest = max(recorded)
        return (0.0, 2.0 * heaviest)
    try:
        low, high = (float(v) for v in payload_range_kg)
    except (TypeError, ValueError):
        raise ValueError(f"payload_range_kg must be two numbers, lower and upper; got {payload_range_kg!r}") from None
    if not (np.isfinite(low) and np.isfinite(high) and 0.0 <= low <= high):
        raise ValueError(f"payload_range_kg must be finite with 0 <= lower <= upper; got [{low}, {high}]")
    return (low, high)


def _checked_box(dynamics, lower_rad, upper_rad):
    limits_low, limits_high = (np.asarray(v, dtype=float) for v in dynamics.joint_limits)
    lower = limits_low if lower_rad is None else np.asarray(lower_rad, dtype=float)
    upper = limits_high if upper_rad is None else np.asarray(upper_rad, dtype=float)
    n = dynamics.num_joints
    if lower.shape != (n,) or upper.shape != (n,) or not np.all(np.isfinite(lower) & np.isfinite(upper)) \
            or np.any(lower >= upper):
        raise ValueError(f"the joint box must give {n} finite lower and upper angles with lower < upper")
    if np.any(lower < limits_low - 1e-9) or np.any(upper > limits_high + 1e-9):
        k = int(np.flatnonzero((lower < limits_low - 1e-9) | (upper > limits_high + 1e-9))[0])
        raise ValueError(f"the joint box leaves the joint limits of joint {k}: [{lower[k]}, {upper[k]}] rad against "
                         f"[{limits_low[k]}, {limits_high[k]}] rad")
    return lower, upper


def _check_recordings(recordings, dynamics, urdf_path):
    # The joints the calibration moves (those a selection leaves free), on
    # the URDF's digest.
    names = list(dynamics.joint_names)
    robot = {"urdf_sha256": urdf_digest(urdf_path), "joint_names": names}
    low, high = (np.asarray(v, dtype=float) for v in dynamics.joint_limits)
    for recording in recordings:
        if recording.joint_count != len(names):
            raise ModelCalibrationError(f"{recording.path}: command_rad has {recording.joint_count} joints; the URDF "
                                        f"has {len(names)}: a recording of another robot")
        check_recording_robots([recording], robot, f"the URDF {urdf_path}", ModelCalibrationError)
        outside = np.flatnonzero((recording.pose_rad < low - 1e-9) | (recording.pose_rad > high + 1e-9))
        if len(outside):
            k = int(outside[0])
            raise ModelCalibrationError(f"{recording.path}: pose_rad puts joint {k} at {recording.pose_rad[k]} rad, "
                                        f"outside the URDF's limits [{low[k]}, {high[k]}]: a recording of another "
                                        f"robot")


def identify_recordings(recordings, dynamics, show_progress=True):
    """Every experiment's modes as `ModalObservation`s, its repeats
    identified together, and the (path, reason) of the recordings left
    out. Every mode a recording holds is kept, so that each share is its
    part of the whole response."""
    observations, refused = [], []
    axes = dynamics.num_joints
    for group in progress(group_repeats(recordings), "identifying modes", show_progress):
        first = group[0]
        jacobian = dynamics.get_jacobian_matrix(first.pose_rad)[:3]
        try:
            identification = identify_repeats(group, tool_jacobian_m_rad=jacobian, max_modes=axes)
        except IdentificationError as error:
            refused.extend((recording.path, str(error)) for recording in group)
            continue
        observations.append(model_identification.ModalObservation.from_identification(identification,
                                                                                      first.payload_kg))
    return observations, refused


def _check_enough(observations, refused, recordings, axes):
    """Stops, saying what to do, when an axis keeps too few poses."""
    kept = [{tuple(np.round(o.pose_rad, 9)) for o in observations if o.excited_axis == axis and len(o.shares)}
            for axis in range(axes)]
    for axis, poses in enumerate(kept):
        if len(poses) < MIN_POSES_PER_AXIS:
            left_out = [reason for path, reason in refused
                        if any(r.path == path and r.excited_axis == axis for r in recordings)]
            detail = f"; left out: {left_out[0]}" if left_out else ""
            raise ModelCalibrationError(
                f"axis {axis} keeps a usable recording at {len(poses)} poses, fewer than the "
                f"{MIN_POSES_PER_AXIS} its joint needs{detail}. Record its steps again, larger or repeated "
                f"(vantrel-calibrate plan --sensor-noise ...), or with a less noisy sensor")


def mode_ranks(model, lower_rad, upper_rad, payload_range_kg, max_modes, min_share=mode_branches.DEFAULT_MIN_SHARE,
               seed=0):
    """Per axis, the ranks of the arm's modes it is shaped for: those whose
    mean share of the tool point's response to a step of its command, over
    poses drawn from the joint box at the range's payloads, reaches
    `min_share`, the largest first, at most `max_modes`, and at least the
    largest; with the [axes, ranks] mean shares. The same ranks serve every
    pose, so that a network's mode follows one branch of the arm's and never
    jumps to another."""
    rng = np.random.default_rng(seed)
    poses = rng.uniform(lower_rad, upper_rad, (RANKING_POSES, len(lower_rad)))
    low, high = payload_range_kg
    shares = np.mean([model.modes(poses, payload).shares.mean(axis=0) for payload in sorted({low, 0.5 * (low + high),
                                                                                           high})], axis=0)
    ranks = []
    for axis_shares in shares:
        order = np.argsort(-axis_shares, kind="stable")
        chosen = [int(r) for r in order if axis_shares[r] >= min_share][:max_modes] or [int(order[0])]
        ranks.append(sorted(chosen))
    return ranks, shares


def _fit_summary(fit):
    errors = np.abs(fit.frequency_errors)
    return {"frequency_error_median": float(np.median(errors)) if len(errors) else None,
            "frequency_error_max": float(errors.max()) if len(errors) else None,
            "modes": [[pair.observation, pair.rank, pair.measured_rad_s, pair.model_rad_s, pair.share]
                      for pair in fit.pairs]}


@dataclass(frozen=True)
class ModelBundle:
    """A bundle trained on an arm model: what it covers, the modes each
    axis is shaped for, and how closely its networks follow the model."""

    path: str
    payload_range_kg: tuple
    joint_box_rad: tuple  # (lower, upper)
    ranks: list  # per axis, the ranks of the arm's modes it is shaped for
    mean_shares: np.ndarray  # [axes, ranks]: each rank's mean share of each axis's tool-point response
    network_report: list  # per axis, workspace_move_errors.AxisMoveReport
    metadata: dict


def write_model_bundle(model, document, bundle_path, joint_box_rad, payload_range_kg, max_modes, min_share, seed,
                       overwrite, training=workspace_network.TrainingSettings(), metadata=None, protected_paths=(),
                       sample_times_s=(), show_progress=False):
    """Trains the networks of a bundle on `model` over the joint box and
    the payload range and writes it, with the arm-model file (`document`)
    inside, to `bundle_path`: a `ModelBundle`. `overwrite` and
    `protected_paths` as for `bundle.write_bundle`, checked before the
    networks are trained. Its manifest states the URDF, the payload the
    model was identified at and the period of `sample_times_s` (the
    recordings' command periods) where there is one (`calibrated_with`).
    `show_progress`: each step's progress on standard error (`progress`)."""
    check_bundle_target(bundle_path, overwrite, protected_paths)
    lower, upper = joint_box_rad
    axes = model.joint_count
    with stage("choosing the modes each axis is shaped for", show_progress):
        ranks, shares = mode_ranks(model, lower, upper, payload_range_kg, max_modes, min_share, seed)

    def modes_fn(poses, payload):
        modes = model.modes(poses, payload, amplitudes=False)
        return modes.frequencies_rad_s, modes.damping_ratios

    features = dynamics_features(model.urdf_path, selection=JointSelection.of_model(model))
    networks = workspace_network.train_workspace_networks(modes_fn, lower, upper, payload_range_kg, ranks, seed,
                                                          training, features, show_progress)
    with stage("following the networks along moves", show_progress):
        report = workspace_move_errors.errors_along_moves(networks.networks, modes_fn, lower, upper,
                                                          sorted({payload_range_kg[0], sum(payload_range_kg) / 2,
                                                                  payload_range_kg[1]}), seed=seed,
                                                          samples_per_move=MOVE_REPORT_SAMPLES, features=features)
    metadata = {
        "description": "Trained on the arm's model identified by vantrel_calibration",
        "created_on": datetime.date.today().isoformat(),
        "urdf": document["urdf"]["path"],
        "arm_model": ARM_MODEL_FILE,
        "model_structure": document["structure"]["name"],
        "payload_range_kg": list(payload_range_kg),
        # `calibrated_with` states a payload only when there was one: the
        # payloads that set the model's scale are listed here.
        "identified_payloads_kg": list(document["identified_payloads_kg"]),
        "mode_ranks_by_axis": ranks,
        "synthetic": False,
        **(metadata or {}),
    }
    domain = {"payload_kg": list(payload_range_kg), "joint_lower_rad": lower.tolist(),
              "joint_upper_rad": upper.tolist()}
    poses = np.array(document["poses_rad"])
    check = np.array([np.repeat(row[None], axes, axis=0) for payload in payload_range_kg
                      for row in features.rows(poses, payload)])
    text = arm_model_text(os.path.join(bundle_path, ARM_MODEL_FILE), {**document, "payload_range_kg":
                                                                           document["payload_range_kg"]})
    with stage("writing the bundle", show_progress):
        written = write_bundle(bundle_path, networks.networks, axes, np.zeros(axes), networks.features.names,
                               networks.features.units, check, metadata=metadata, overwrite=overwrite, domain=domain,
                               extra_files={ARM_MODEL_FILE: text}, protected_paths=protected_paths,
                               calibrated_with=calibrated_with(document["urdf"]["path"], sample_times_s,
                                                               document["identified_payloads_kg"],
                                                               document["urdf"]["sha256"], payload_range_kg,
                                                               document["urdf"]["joint_names"],
                                                               JointSelection.of_model(model)))
    return ModelBundle(written, tuple(payload_range_kg), (lower, upper), ranks, shares, report, metadata)


@on_one_blas_thread
def calibrate_model(recordings, urdf_path, bundle_path, payload_range_kg=None, max_modes=DEFAULT_MAX_MODES,
                    min_share=mode_branches.DEFAULT_MIN_SHARE, joint_lower_rad=None, joint_upper_rad=None,
                    structures=model_structure.STRUCTURES, seed=0, overwrite=False, show_progress=True,
                    training=workspace_network.TrainingSettings(), protected_paths=(), mode_weights="share",
                    effects=EFFECT_GROUPS, default_payload_kg=None, selection=None, scan_swing_start=True,
                    resize_rotor=True):
    """Calibrates the arm's model from `recordings` (a list of `Recording`)
    of the robot of `urdf_path`, and writes a bundle trained on it to
    `bundle_path`, with the arm-model file `ARM_MODEL_FILE` inside.

    The bundle covers the joint box (default the URDF's joint limits) and
    `payload_range_kg` (default from 0 to twice the recordings' heaviest
    payload), which is also the range the arm model vouches for; each axis
    is shaped for the modes holding at least `min_share` of its tool
    point's response, at most `max_modes` (2 fit today's bundle format, up
    to 4 the multi-mode one). `structures` are the model structures to
    choose from (`model_structure.Structure`; one: no choice);
    `model_structure.WITH_COMMON_HARDENING` adds springs that share one
    hardening, for an arm with a joint its own weight never loads.
    `mode_weights="noise"` (opt-in) weighs each identified frequency by
    its own standard deviation, as its recording's noise leaves it, with
    the scatter the model adds (`mode_weights`), instead of by its share;
    the arm-model file's `structure` then says so (`"mode_weights"`).

    Recordings of the plan's swings (`experiment` "swing") refine the
    chosen structure's fit on the accelerometer's readings of them
    (`move_fit.fit_moves`; the file's `structure.moves`); recordings of its
    validation moves (`experiment` "move") are never fitted: the model
    predicts each one's residual vibration next to what the arm recorded
    (`validation`; the file's `fit.validation`, the report's lines).
    Recordings of steps alone calibrate as before. Where springs and
    bodies cannot follow the swings, they are fitted again with `effects`
    (`move_effects`: a motor servo, link friction, springs soft about
    zero), kept if they predict the swings, each left out in turn, better
    (`move_fit.fit_moves_choosing_effects`; the file's `structure.moves`
    says which and why, its `effects` holds them). `effects=()`: springs
    alone. `scan_swing_start=False` fits the springs to the swings from
    the modal fit alone, `resize_rotor=False` sizes a servo's rotor once
    from the start's springs at 30 Hz, as calibrations before did
    (`fit_moves_choosing_effects`).

    `default_payload_kg` (optional, within the payload range) is written
    to the arm-model file as the payload a caller who states none gets: an
    arm that always carries one tool. Without it the file states none, and
    the feedforward, the check and the model's modes refuse a call that
    leaves the payload out.
    `selection` (a `joint_selection.JointSelection`): the URDF's joints
    held still and the tool's link; the model is of the joints it leaves
    to move, and its file states them (default: the URDF as it is).

    `overwrite` replaces an existing `bundle_path` only if it is a bundle
    (`bundle.bundle_problem`). `bundle_path` is never the folder of a
    recording, nor one of `protected_paths` (a mapping {path: what it is},
    or paths: give the report's folder), nor a parent of either; that is
    checked before any recording is identified.

    Raises
    ------
    ValueError
        Arguments, before any recording is looked at; a `bundle_path` that
        is, or holds, a recording's folder or a protected path.
    ModelCalibrationError
        A recording of another robot (joint count, joint names or URDF
        digest, a pose outside the joint limits), an axis that keeps too
        few poses, or a swing or validation move without the
        accelerometer's readings.
    FileExistsError
        An existing `bundle_path` without `overwrite`, or one that is not a
        bundle.
    """
    import _shaper_core

    check_options(max_modes, min_share, seed)
    if not structures:
        raise ValueError("structures must name one structure at least")
    check_mode_weights(mode_weights)
    effects = check_effects(effects)
    if not recordings:
        raise ModelCalibrationError("no recordings to calibrate from")
    check_recordings(recordings)
    protected = recording_folders(recordings, protected_paths)
    check_bundle_target(bundle_path, overwrite, protected)
    selection = selection or JointSelection()
    robot = {} if selection.is_default else selection.arm_model_arguments()
    dynamics = _shaper_core.Dynamics(os.fspath(urdf_path), **selection.dynamics_arguments())
    box = _checked_box(dynamics, joint_lower_rad, joint_upper_rad)
    payload_range = _checked_payload_range(payload_range_kg, [r.payload_kg for r in recordings])
    _check_default_payload(default_payload_kg, payload_range)
    _check_recordings(recordings, dynamics, urdf_path)
    steps = [r for r in recordings if r.experiment == "step"]
    swings = [r for r in recordings if r.experiment == "swing"]
    checks = [r for r in recordings if r.experiment == "move"]
    _check_accelerometer(swings + checks)
    observations, refused = identify_recordings(steps, dynamics, show_progress)
    _check_enough(observations, refused, steps, dynamics.num_joints)
    fit = model_structure.select_structure(observations, os.fspath(urdf_path), structures, mode_weights=mode_weights,
                                           robot=robot, show_progress=show_progress)
    poses = np.array(sorted({tuple(np.round(o.pose_rad, 9)) for o in observations}))
    structure = {"name": fit.held_out["chosen"], "free": list(fit.free),
                 "held_out_errors": fit.held_out["errors"],
                 "chosen_by": f"the least held-out error over {fit.held_out['folds']} folds of the poses, the simpler "
                              f"of two within {model_structure.SIMPLER_MARGIN:.0%}"}
    if mode_weights != "share":
        # Files of the default weighting stay as they were.
        structure["mode_weights"] = {"by": mode_weights, "model_error_floor": fit.model_error_floor}
    written, moves = fit, None
    if swings:
        with stage(f"fitting the model to {len(swings)} swings", show_progress):
            moves = fit_moves_choosing_effects(fit, observations, swings, move_free(fit.free),
                                               mode_weights="noise" if mode_weights == "noise" else "share",
                                               effects=effects, scan_start=scan_swing_start,
                                               resize_rotor=resize_rotor)
        structure["moves"] = _moves_summary(moves, swings)
        # The model written is the moves'; the structure's choice stays the
        # modes'.
        written = dataclasses.replace(fit, model=moves.model, free=moves.free,
                                      standard_deviations=moves.standard_deviations, pairs=moves.pairs)
    summary = _fit_summary(written)
    validations = ()
    if checks:
        # The floor is a displacement at the slowest mode the arm showed.
        slowest = min(float(np.min(o.frequencies_rad_s)) for o in observations if len(o.frequencies_rad_s))
        with stage(f"predicting {len(checks)} validation moves", show_progress):
            validations = tuple(_validations(written.model, moves, checks, slowest))
        # Files without validation moves stay as they were.
        summary["validation"] = [validation_record(v, slowest) for v in validations]
    document = arm_model_document(written.model, payload_range, sorted({o.payload_kg for o in observations}), poses,
                                  structure, _natural_deviations(written), summary, default_payload_kg)
    bundle = write_model_bundle(written.model, document, bundle_path, box, payload_range, max_modes, min_share, seed,
                                overwrite, training, {"recordings": len(recordings),
                                                      "refused_recordings": len(refused)}, protected,
                                [r.command_sample_time_s for r in recordings], show_progress)
    return ModelCalibration(os.fspath(urdf_path), len(recordings), refused, observations, written, payload_range, box,
                            bundle.ranks, bundle.mean_shares, bundle.network_report, bundle.path,
                            os.path.join(bundle.path, ARM_MODEL_FILE), bundle.metadata, moves, validations)


@on_one_blas_thread
def bundle_from_arm_model(arm_model_path, bundle_path, payload_range_kg=None, max_modes=DEFAULT_MAX_MODES,
                          min_share=mode_branches.DEFAULT_MIN_SHARE, joint_lower_rad=None, joint_upper_rad=None,
                          urdf_path=None, seed=0, overwrite=False, training=workspace_network.TrainingSettings(),
                          protected_paths=(), sample_time_s=None, show_progress=False):
    """A bundle trained on the arm model of an arm-model file, without
    calibrating again: for another payload range (within the model's own,
    its default), another joint box or other modes per axis. The file does
    not hold the period the arm was commanded at: the bundle states
    `sample_time_s` (`calibrated_with`), by default the one the bundle
    beside the file states, if any. `show_progress`: each step's progress
    on standard error (`progress`).

    Raises
    ------
    ArmModelFileError
        The file cannot be used (`read_arm_model`), or names another URDF
        than `urdf_path`.
    ValueError
        A payload range outside the model's, or arguments as
        `calibrate_model`; `FileExistsError` as there; `bundle_path` and
        `protected_paths` as there, the arm-model file's folder protected
        unless it is a bundle. Nothing is written.
    """
    import _shaper_core

    from ..model.arm_model_file import read_arm_model

    check_options(max_modes, min_share, seed)
    protected_paths = recording_folders([], protected_paths)
    source = os.path.dirname(os.path.abspath(os.fspath(arm_model_path)))
    if os.path.isdir(source) and bundle_problem(source) is not None:
        protected_paths.setdefault(source, "the arm-model file's folder")
    check_bundle_target(bundle_path, overwrite, protected_paths)
    model, document = read_arm_model(arm_model_path, urdf_path)
    if sample_time_s is None:
        sample_time_s = _stated_sample_time(os.path.dirname(os.path.abspath(arm_model_path)))
    vouched = tuple(document["payload_range_kg"])
    payload_range = vouched if payload_range_kg is None else _checked_payload_range(payload_range_kg, [])
    if payload_range[0] < vouched[0] or payload_range[1] > vouched[1]:
        raise ValueError(f"the payload range [{payload_range[0]:g}, {payload_range[1]:g}] kg (--payload-range) lies outside the payload "
                         f"range the arm model of {arm_model_path} vouches for, [{vouched[0]:g}, {vouched[1]:g}] kg")
    box = _checked_box(_shaper_core.Dynamics(model.urdf_path, **JointSelection.of_model(model).dynamics_arguments()),
                       joint_lower_rad, joint_upper_rad)
    return write_model_bundle(model, document, bundle_path, box, payload_range, max_modes, min_share, seed, overwrite,
                              training, protected_paths=protected_paths,
                              sample_times_s=() if sample_time_s is None else (sample_time_s,),
                              show_progress=show_progress)


def _stated_sample_time(folder):
    """The command period the bundle in `folder` states, None when there is
    none to read: an arm-model file usually lies in the bundle calibrated
    with it, whose recordings' period it does not hold itself. Only a
    folder that is a bundle is read (never a FIFO in its manifest's place)."""
    if not os.path.isdir(folder) or bundle_problem(folder) is not None:
        return None
    try:
        with open(os.path.join(folder, MANIFEST), encoding="utf-8") as stream:
            stated = json.load(stream).get("calibrated_with", {}).get("sample_time_s")
    except (OSError, ValueError, AttributeError):
        return None
    return stated if isinstance(stated, float) else None


def _check_accelerometer(recordings):
    """Refuses swings and validation moves without the accelerometer they
    are read by, naming the file."""
    for recording in recordings:
        if recording.tool_acceleration_m_s2 is None:
            raise ModelCalibrationError(f"{recording.path}: a {recording.experiment} without tool_acceleration_m_s2: "
                                        f"the model is fitted to, or checked against, the accelerometer's readings "
                                        f"of it (record them, or leave the {recording.experiment} out)")


def _validations(model, moves, checks, slowest):
    """Each validation move's `MoveValidation` against `model`, read with
    the sensor's errors the swings found (none without swings)."""
    offset = np.zeros(3) if moves is None else moves.sensor_offset_m
    bias = np.zeros(3) if moves is None else moves.sensor_bias_m_s2
    return [validate_move(model, offset, bias, recording, slowest) for recording in checks]


def _moves_summary(move_fit, swings):
    """What the arm-model file says of the fit to the swings."""
    return {"recordings": [os.path.basename(r.path or "recording") for r in swings], "free": list(move_fit.free),
            "residual_rms_over_noise": {os.path.basename(k): v for k, v in move_fit.move_rms.items()},
            "sensor_offset_m": [float(v) for v in move_fit.sensor_offset_m],
            "sensor_bias_m_s2": [float(v) for v in move_fit.sensor_bias_m_s2],
            "held_out_error": move_fit.held_out_error(),
            "fitted_by": "the accelerometer's readings of every swing, sample by sample, with the identified modes",
            "unmatched": [os.path.basename(name) for name in move_fit.unmatched],
            # Files of swings recorded without the motors' encoders stay as
            # they were.
            **({} if not move_fit.encoder_rms else {
                "encoder_residual_rms_over_noise": {os.path.basename(k): v for k, v in move_fit.encoder_rms.items()},
                "encoders_fitted_by": "the motors' encoders of every swing that has them, sample by sample"}),
            # Files of swings the springs from the modes follow stay as
            # they were.
            **({} if not move_fit.starts else {
                "springs_start_held_out_reading_errors": move_fit.starts,
                "springs_start_chosen_by": "the least held-out error of the accelerometer's readings"}),
            **({} if not move_fit.springs_warnings else {"springs_warnings": list(move_fit.springs_warnings)}),
            # Files of swings the springs follow stay as they were.
            **({} if not move_fit.compared else {
                "effects": list(move_fit.effects), "effects_held_out_errors": move_fit.compared,
                "effects_chosen_by": f"the least held-out swing error, each fit kept over the simpler only where "
                                     f"it lowers it by more than {SIMPLER_EFFECTS_MARGIN:.0%}",
                "effect_standard_deviations": {key: [float(v) for v in value]
                                               for key, value in move_fit.effect_deviations.items()}})}


def _natural_deviations(fit):
    keys = {"stiffness": "stiffness_nm_rad", "hardening": "hardening_rad2", "common_hardening": "hardening_rad2",
            "damping": "damping_nms_rad",
            "mass": "mass_scale", "com": "com_offset_m", "inertia": "inertia_scale", "added_mass": "added_mass_kg"}
    return {keys[group]: value for group, value in fit.standard_deviations.items()}


__all__ = ["ARM_MODEL_FILE", "ModelBundle", "ModelCalibration", "ModelCalibrationError", "bundle_from_arm_model",
           "calibrate_model", "identify_recordings", "mode_ranks", "write_model_bundle"]
