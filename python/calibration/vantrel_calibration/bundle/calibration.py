"""From recordings and a URDF to a shaper bundle: identification, the arm's
modes by pose, the modes each axis is shaped for, the networks, the bundle.
"""

from dataclasses import dataclass, field
import datetime
import glob
import numbers
import os

import numpy as np

from ..identify import mode_branches
from . import network_fit
from ..identify.blas_threads import on_one_blas_thread
from .bundle import check_bundle_target, write_bundle
from .calibrated_with import calibrated_with
from ..identify.identification import IdentificationError, identify
from ..recording.progress import progress
from ..plan.plan_file import plan_robot
from ..recording.recording import Recording, RecordingError, check_recording_robots, read_recording

# The format of today's bundles carries two modes per axis.
DEFAULT_MAX_MODES = 2
DEFAULT_HELD_OUT_FRACTION = 0.2


class CalibrationError(ValueError):
    """Recordings that cannot be calibrated together; names the file."""


@dataclass(frozen=True)
class AxisFit:
    """What was fitted for one axis: the ranks of the arm's modes it is
    shaped for, their mean shares of its response, the network and how
    well it fits (its `FitReport`; held-out figures from a fit without the
    held-out poses)."""

    ranks: list
    shares: np.ndarray
    network: network_fit.AxisNetwork
    report: network_fit.FitReport


@dataclass(frozen=True)
class Calibration:
    """The calibration's results, for the report."""

    urdf_path: str
    payload_kg: float
    identifications: list
    refused: list  # (path, reason) of the recordings left out
    pose_modes: list
    held_out: np.ndarray  # per pose of `pose_modes`, whether the held-out check left it out
    features: np.ndarray  # [poses, axes, features]
    axes: list  # AxisFit per axis
    bundle_path: str = None
    metadata: dict = field(default_factory=dict)


def read_recordings(folder):
    """Every ``*.npz`` recording in `folder`, in file-name order.

    Raises
    ------
    CalibrationError
        For a folder without recordings; `RecordingError` for the first file
        that is not a valid recording (a FIFO or device named ``*.npz`` is
        refused, never waited on). `ValueError` for a `folder` that is not
        a path.
    """
    if not isinstance(folder, (str, os.PathLike)):
        raise ValueError(f"folder must be a path; got {type(folder).__name__}")
    # The folder's own name is no pattern: "rec[ab]" is that folder, not "reca".
    paths = sorted(glob.glob(os.path.join(glob.escape(os.fspath(folder)), "*.npz")))
    if not paths:
        raise CalibrationError(f"{folder}: holds no .npz recordings")
    return [read_recording(path) for path in progress(paths, "reading recordings")]


def check_options(max_modes, min_share, seed, held_out_fraction=0.0):
    """Refuses, naming the argument: `max_modes` not an integer of 1..4,
    `min_share` not finite within 0..1, `held_out_fraction` not finite
    within 0..1, `seed` not an integer >= 0."""
    if isinstance(max_modes, bool) or not isinstance(max_modes, numbers.Real) or not 1 <= max_modes <= 4 \
            or max_modes != int(max_modes):
        raise ValueError(f"max_modes must be between 1 and 4; got {max_modes!r} (a whole number of modes)")
    for value, name in ((min_share, "min_share"), (held_out_fraction, "held_out_fraction")):
        if isinstance(value, bool) or not isinstance(value, numbers.Real) or not 0.0 <= value <= 1.0:
            raise ValueError(f"{name} must be finite, within 0..1; got {value!r}")
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or seed < 0:
        raise ValueError(f"seed must be an integer >= 0; got {seed!r}")


def check_recordings(recordings):
    """Refuses, naming its index, an entry of `recordings` that is not a
    `Recording`."""
    for k, recording in enumerate(recordings):
        if not isinstance(recording, Recording):
            raise ValueError(f"recordings[{k}] must be a Recording; got {type(recording).__name__}")


def recording_folders(recordings, protected_paths=()):
    """`protected_paths` ({path: what it is}, or paths) with the folder of
    every recording that was read from a file: what a bundle must never
    replace."""
    protected = dict(protected_paths) if hasattr(protected_paths, "items") else \
        {path: "a folder the calibration reads or writes" for path in protected_paths}
    for recording in recordings:
        if recording.path is not None:
            protected.setdefault(os.path.dirname(os.path.abspath(recording.path)), "the recordings' folder")
    return protected


def _check_together(recordings, dynamics):
    joints = dynamics.num_joints
    first = recordings[0]
    for recording in recordings:
        if recording.joint_count != joints:
            raise CalibrationError(f"{recording.path}: command_rad has {recording.joint_count} joints; the URDF has "
                                   f"{joints}")
        if recording.payload_kg != first.payload_kg or (
                not np.array_equal(_com(recording), _com(first))):
            raise CalibrationError(f"{recording.path}: payload_kg/payload_com_m differ from {first.path}'s: one "
                                   f"calibration is for one payload")


def _com(recording):
    return np.zeros(3) if recording.payload_com_m is None else recording.payload_com_m


@on_one_blas_thread
def calibrate(recordings, urdf_path, bundle_path, max_modes=DEFAULT_MAX_MODES,
              min_share=mode_branches.DEFAULT_MIN_SHARE, held_out_fraction=DEFAULT_HELD_OUT_FRACTION, seed=0,
              skip_refused=False, overwrite=False, show_progress=True, protected_paths=()):
    """Calibrates a shaper bundle from `recordings` (a list of `Recording`)
    of the robot of `urdf_path`, and writes it to `bundle_path`.

    Each axis is shaped for the modes of the arm that hold at least
    `min_share` of its response, at most `max_modes` (the largest first):
    up to 2 in today's bundle format, up to 4 in the multi-mode one. The
    networks are checked on `held_out_fraction` of the poses, chosen by
    `seed`, left out of a first fit; the bundle's networks are then fitted
    on every pose. The bundle's `domain` is what they were fitted on: the
    recordings' payload alone, and the box of their poses.

    `overwrite` replaces an existing `bundle_path` only if it is a bundle
    (`bundle.bundle_problem`). `bundle_path` is never the folder of a
    recording, nor one of `protected_paths` (a mapping {path: what it is},
    or paths: give the report's folder), nor a parent of either.

    Raises
    ------
    ValueError
        Before any recording is identified, naming the argument: options
        `check_options` refuses, an entry of `recordings` that is not a
        `Recording`, a `bundle_path` that is or holds a recording's folder
        or a protected path. `FileExistsError`: an existing `bundle_path`
        without `overwrite`, or one that is not a bundle.
    CalibrationError
        A recording made on another robot than `urdf_path`'s (its URDF
        digest or joint names), recordings of another joint count or
        payload than the rest, a recording without a mode (unless
        `skip_refused`), or too few poses.
    IdentificationError
        A recording identification refuses (unless `skip_refused`, which
        leaves it out and lists it in `Calibration.refused`).
    """
    import _shaper_core

    check_options(max_modes, min_share, seed, held_out_fraction)
    if not recordings:
        raise CalibrationError("no recordings to calibrate from")
    check_recordings(recordings)
    protected = recording_folders(recordings, protected_paths)
    check_bundle_target(bundle_path, overwrite, protected)
    check_recording_robots(recordings, plan_robot(urdf_path), f"the URDF {urdf_path}", CalibrationError)
    # The networks learn the modes of steps; swings and validation moves are
    # the arm model's (`model_calibration`).
    recordings = [r for r in recordings if r.experiment == "step"]
    if not recordings:
        raise CalibrationError("no step recordings to calibrate from (swings and validation moves serve the arm "
                               "model: --method model)")
    first = recordings[0]
    # The features are the shaping stack's, whose robot carries a payload as
    # a mass at the tool point: so does this one, wherever the recordings
    # say its centre of mass was.
    dynamics = _shaper_core.Dynamics(os.fspath(urdf_path), tcp_payload=first.payload_kg)
    _check_together(recordings, dynamics)
    axes = dynamics.num_joints
    identifications, refused = [], []
    for recording in progress(recordings, "identifying modes", show_progress):
        jacobian = dynamics.get_jacobian_matrix(recording.pose_rad)[:3]
        try:
            # Every mode the recording holds, so that each share is its part
            # of the whole response, not of the few largest.
            identification = identify(recording, tool_jacobian_m_rad=jacobian, max_modes=axes)
        except IdentificationError as error:
            if not skip_refused:
                raise
            refused.append((recording.path, str(error)))
            continue
        identifications.append(identification)
    if not identifications:
        raise CalibrationError("no recording holds a mode")
    pose_modes = mode_branches.arm_modes_by_pose(identifications, axes)
    if len(pose_modes) < 2:
        raise CalibrationError(f"the recordings cover {len(pose_modes)} pose; a network needs several")
    ranks = mode_branches.choose_ranks(pose_modes, max_modes, min_share)
    shares = mode_branches.mean_shares(pose_modes)
    features = network_fit.pose_features(dynamics, [p.pose_rad for p in pose_modes], axes)
    rng = np.random.default_rng(seed)
    held_out = np.zeros(len(pose_modes), dtype=bool)
    count = int(round(held_out_fraction * len(pose_modes)))
    if 0 < count < len(pose_modes):
        held_out[rng.choice(len(pose_modes), count, replace=False)] = True
    fits = []
    for axis in progress(range(axes), "fitting the networks", show_progress):
        chosen = ranks[axis]
        frequencies = np.array([p.frequencies_rad_s[chosen] for p in pose_modes])
        damping = np.array([p.damping_ratios[chosen] for p in pose_modes])
        network, report = _fit_checked(features[:, axis, :], frequencies, damping, held_out)
        fits.append(AxisFit(chosen, shares[axis, chosen], network, report))
    metadata = {
        "description": "Calibrated from measurements by vantrel_calibration",
        "calibrated_on": datetime.date.today().isoformat(),
        "urdf": os.path.abspath(os.fspath(urdf_path)),
        "payload_kg": first.payload_kg,
        "payload_com_m": _com(first).tolist(),
        "recordings": len(recordings),
        "refused_recordings": len(refused),
        "poses": len(pose_modes),
        "modes_by_axis_hz": [[[float(np.nanmin(f)) / (2 * np.pi), float(np.nanmax(f)) / (2 * np.pi)]
                              for f in np.array([p.frequencies_rad_s[fit.ranks] for p in pose_modes]).T]
                             for fit in fits],
        "mode_ranks_by_axis": [fit.ranks for fit in fits],
        "synthetic": False,
    }
    sensor = "tool_accelerometer" if first.tool_acceleration_m_s2 is not None else "joint_encoders"
    poses = np.array([p.pose_rad for p in pose_modes])
    reference = np.mean(poses, axis=0)
    # The networks saw the modes of these poses at this one payload: a
    # session refuses any other payload rather than shape with modes from
    # nowhere, and reports the poses that leave the box.
    domain = {"payload_kg": [float(first.payload_kg)] * 2, "joint_lower_rad": poses.min(axis=0).tolist(),
              "joint_upper_rad": poses.max(axis=0).tolist()}
    written = write_bundle(bundle_path, [fit.network for fit in fits], axes, reference,
                           network_fit.feature_names(axes), network_fit.feature_units(axes), features,
                           output_sensor=sensor, metadata=metadata, overwrite=overwrite, protected_paths=protected,
                           domain=domain,
                           calibrated_with=calibrated_with(urdf_path, [r.command_sample_time_s for r in recordings],
                                                           [first.payload_kg], joint_names=dynamics.joint_names))
    return Calibration(os.fspath(urdf_path), first.payload_kg, identifications, refused, pose_modes, held_out,
                       features, fits, written, metadata)


def _fit_checked(features, frequencies, damping, held_out):
    """The network fitted on every pose, and its report: the held-out
    figures those of a fit without the `held_out` poses, on them."""
    network = network_fit.fit_axis_network(features, frequencies, damping)
    if not held_out.any():
        return network, network_fit.fit_report(network, features, frequencies, damping)
    trial = network_fit.fit_axis_network(features[~held_out], frequencies[~held_out], damping[~held_out])
    check = (features[held_out], frequencies[held_out], damping[held_out])
    return network, network_fit.fit_report(network, features, frequencies, damping, held_out=check,
                                           held_out_network=trial)


def calibrate_folder(folder, urdf_path, bundle_path, **options):
    """`calibrate` on every recording of `folder`. A recording that cannot
    be read is an error naming it (`RecordingError`), whatever the options.
    `folder` is protected as the recordings' (give the report's folder in
    `protected_paths`), and the options are checked before any recording is
    read."""
    if not isinstance(folder, (str, os.PathLike)):
        raise ValueError(f"folder must be a path; got {type(folder).__name__}")
    check_options(options.get("max_modes", DEFAULT_MAX_MODES), options.get("min_share", mode_branches.DEFAULT_MIN_SHARE),
                  options.get("seed", 0), options.get("held_out_fraction", DEFAULT_HELD_OUT_FRACTION))
    protected = recording_folders([], options.pop("protected_paths", ()))
    protected.setdefault(os.fspath(folder), "the recordings' folder")
    check_bundle_target(bundle_path, options.get("overwrite", False), protected)
    return calibrate(read_recordings(folder), urdf_path, bundle_path, protected_paths=protected, **options)


__all__ = ["AxisFit", "Calibration", "CalibrationError", "RecordingError", "calibrate", "calibrate_folder",
           "check_options", "read_recordings", "recording_folders"]
