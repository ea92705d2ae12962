"""Writing a shaper bundle: the manifest and the network weights that
`_shaper_core.model.ModelBundle.load` and `ShaperCore` read.

A bundle whose every axis has one or two modes is written in the format of
today's bundles (version 1: mode heads of four outputs, the order head
deciding between one mode and two). One with more modes per axis needs the
multi-mode format (version 2), whose mode head carries 2 outputs per mode.
The bundle is checked by loading it, and its networks' outputs compared with
the fitted ones, before it is moved into place: a failed write leaves
nothing behind.

Replacing a folder (`overwrite`) deletes what it held, so only a bundle is
ever replaced (`bundle_problem`): a real folder, not a link, whose manifest
is a bundle's (a JSON object of ``model_type`` "shaper_nn_v1" naming its
native artifact) and which holds nothing but the manifest, the artifacts it
names and the arm-model file a calibration puts beside them. And never a
folder the caller protects (`protected_paths`: the recordings a calibration
reads, the report it writes), nor a parent of one. The folder, as its files,
gets the permissions `os.mkdir` gives under the umask.
"""

import json
import os
import shutil
import stat
import tempfile

import numpy as np

from ..recording.file_checks import follow_umask, interrupts_held, put_in_place

MANIFEST = "model_bundle.json"
WEIGHTS = "shaper_models.native.json"
# The arm-model file a bundle trained on an arm model carries beside its
# networks (`model_calibration`).
ARM_MODEL_FILE = "arm_model.json"
# A bundle's manifest is a few kilobytes; a larger file is not one.
_MAX_MANIFEST_BYTES = 1 << 20
TWO_MODE_VERSION = 1
MULTI_MODE_VERSION = 2
# Outputs of a network in the written bundle may differ from the fitted ones
# by float32 rounding of its weights and features, no more.
ROUNDING_TOLERANCE = 1e-4


class BundleError(RuntimeError):
    """A bundle that could not be written; nothing was left in its place."""


def _layer(weight, bias, kind):
    weight, bias = np.asarray(weight, dtype=np.float32), np.asarray(bias, dtype=np.float32)
    return {"kind": kind, "in_features": int(weight.shape[1]), "out_features": int(weight.shape[0]),
            "weight": weight.astype(float).tolist(), "bias": bias.astype(float).tolist()}


def _axis_object(axis, network, version):
    body, (order_weight, order_bias), (mode_weight, mode_bias) = network.layers()
    if version == TWO_MODE_VERSION and network.mode_count < 2:
        # One mode in a two-mode head: the second repeats the first, and the
        # order head says it is absent.
        mode_weight = np.vstack([mode_weight, mode_weight])
        mode_bias = np.concatenate([mode_bias, mode_bias])
        order_bias = -order_bias
    order = _layer(order_weight, order_bias, "linear_sigmoid_nan_to_num_clamp")
    order.update(nan_replacement=0.5, clamp_min=1e-6, clamp_max=0.999999)
    return {"axis": axis, "layers": [_layer(w, b, "linear_relu") for w, b in body], "order_head": order,
            "mode_head": _layer(mode_weight, mode_bias, "linear")}


def bundle_documents(networks, joint_count, reference_angles_rad, feature_names, feature_units, output_sensor,
                     metadata, domain=None, calibrated_with=None):
    """The manifest and the weights artifact (as JSON-ready dicts) of a
    bundle of `networks`, one per axis; `domain` (the payloads and poses the
    bundle covers, as the manifest's `domain` object) is left out when
    None, as in bundles that cover everything, and so is `calibrated_with`
    (what the networks were fitted with, `calibrated_with.calibrated_with`)."""
    version = TWO_MODE_VERSION if max(n.mode_count for n in networks) <= 2 else MULTI_MODE_VERSION
    manifest = {
        "schema_version": 1,
        "model_type": "shaper_nn_v1",
        "num_axes": len(networks),
        "output_sensor": output_sensor,
        "artifact_filenames": [WEIGHTS],
        "native_artifact_schema_version": version,
        "native_artifact_filename": WEIGHTS,
        "feature_names": list(feature_names),
        "feature_units": list(feature_units),
        "input_feature_count": len(feature_names),
        "base_joint_count": joint_count,
        "base_joint_reference_angles": [float(a) for a in reference_angles_rad],
        "calibration_schema_version": 1,
        "metadata": metadata,
    }
    if domain is not None:
        manifest["domain"] = domain
    if calibrated_with is not None:
        manifest["calibrated_with"] = calibrated_with
    weights = {
        "schema": "vantrel_shaper_weights",
        "version": version,
        "scalar": "float32",
        "layout": "out_features_by_in_features",
        "feature_names": list(feature_names),
        "feature_units": list(feature_units),
        "input_feature_count": len(feature_names),
        "axes": [_axis_object(a, n, version) for a, n in enumerate(networks)],
    }
    return manifest, weights


def _check_loads(directory, networks, features, version):
    """Loads the bundle at `directory` and compares its networks' modes with
    the fitted ones at the feature rows `features` [poses, axes, features]."""
    import _shaper_core

    model = _shaper_core.model
    bundle = model.ModelBundle.load(directory)
    workspace = model.ModelWorkspace(bundle)
    for row in np.asarray(features, dtype=np.float32):
        orders, outputs = bundle.infer_batch(row, workspace)
        for axis, network in enumerate(networks):
            expected = network.outputs(row[axis].astype(float))[0]
            got = np.asarray(outputs[axis][:len(expected)], dtype=float)
            if not np.allclose(got, expected, rtol=ROUNDING_TOLERANCE, atol=ROUNDING_TOLERANCE):
                raise BundleError(f"axis {axis}: the written network gives {got}, the fitted one {expected}")
            # Every mode is present, but for a single mode in a two-mode head.
            present = version == MULTI_MODE_VERSION or network.mode_count > 1
            if (orders[axis][0] > 0.5) != present:
                raise BundleError(f"axis {axis}: the written order head disagrees with {network.mode_count} modes")


def bundle_problem(directory):
    """Why the existing `directory` is not a bundle that may be replaced
    (see the module's text), or None when it is one."""
    info = os.lstat(directory)
    if stat.S_ISLNK(info.st_mode):
        return "it is a symbolic link"
    if not stat.S_ISDIR(info.st_mode):
        return "it is not a folder"
    manifest_path = os.path.join(directory, MANIFEST)
    try:
        manifest_info = os.lstat(manifest_path)
        if not stat.S_ISREG(manifest_info.st_mode) or manifest_info.st_size > _MAX_MANIFEST_BYTES:
            return f"its {MANIFEST} is not a bundle's manifest"
        with open(manifest_path, "rb") as stream:
            manifest = json.loads(stream.read(_MAX_MANIFEST_BYTES).decode("utf-8"))
    except FileNotFoundError:
        return f"it holds no {MANIFEST}"
    except (OSError, UnicodeDecodeError, ValueError, RecursionError):
        return f"its {MANIFEST} is not a bundle's manifest"
    if not isinstance(manifest, dict) or manifest.get("model_type") != "shaper_nn_v1" \
            or not isinstance(manifest.get("native_artifact_filename"), str):
        return f"its {MANIFEST} is not a bundle's manifest"
    artifacts = manifest.get("artifact_filenames")
    own = {MANIFEST, ARM_MODEL_FILE, manifest["native_artifact_filename"]}
    own.update(name for name in (artifacts if isinstance(artifacts, list) else []) if isinstance(name, str))
    for entry in sorted(os.listdir(directory)):
        if entry not in own or not stat.S_ISREG(os.lstat(os.path.join(directory, entry)).st_mode):
            return f"it holds {entry}, which is not one of a bundle's files"
    return None


def _protected(protected_paths):
    """`protected_paths` as (real path, what it is) pairs: a mapping gives
    what each is, an iterable of paths is described alike."""
    items = protected_paths.items() if hasattr(protected_paths, "items") else \
        ((path, "a folder the calibration reads or writes") for path in protected_paths)
    return [(os.path.realpath(os.fspath(path)), what) for path, what in items if path is not None]


def check_bundle_target(directory, overwrite=False, protected_paths=()):
    """Refuses a bundle folder `write_bundle` must not write: an existing
    one without `overwrite`, one that is not a bundle with it, or a folder
    of `protected_paths` (a mapping {path: what it is}, or paths) or a
    parent of one. Returns the folder's absolute path.

    Raises
    ------
    ValueError
        `directory` is a protected folder or a parent of one, naming both.
    FileExistsError
        `directory` exists, without `overwrite`; or it exists and is not a
        bundle (`bundle_problem`), naming why.
    """
    directory = os.path.abspath(os.fspath(directory))
    real = os.path.realpath(directory)
    for path, what in _protected(protected_paths):
        if real == path:
            raise ValueError(f"{directory} is {what}: a bundle is never written there; choose another folder")
        if path.startswith(real.rstrip(os.sep) + os.sep):
            raise ValueError(f"{directory} holds {what}, {path}: a bundle is never written there; choose another "
                             f"folder")
    if os.path.lexists(directory):
        if not overwrite:
            raise FileExistsError(f"{directory} exists: choose another folder, or allow overwriting it")
        problem = bundle_problem(directory)
        if problem is not None:
            raise FileExistsError(f"{directory} exists and is not a bundle ({problem}): it is never replaced, even "
                                  f"with overwriting allowed; choose another folder")
    return directory


def write_bundle(directory, networks, joint_count, reference_angles_rad, feature_names, feature_units,
                 check_features, output_sensor="tool_accelerometer", metadata=None, overwrite=False, domain=None,
                 extra_files=None, protected_paths=(), calibrated_with=None):
    """Writes the bundle of `networks` to the folder `directory`.

    The files are written into a scratch folder beside it, loaded with
    `ModelBundle.load` and their networks compared with the fitted ones at
    `check_features` [poses, axes, features]; only then does the folder
    take the bundle's name. An existing folder is replaced only with
    `overwrite`, only if it is a bundle, and only once the new bundle has
    passed; a folder of `protected_paths` or a parent of one is never
    written (`check_bundle_target`). `domain` and `calibrated_with` go into
    the manifest (`bundle_documents`); `extra_files` ({name: text}) are
    written beside the bundle's own files, in the same folder.

    Raises
    ------
    BundleError
        The bundle did not load or its networks disagree with the fitted
        ones; `FileExistsError` for an existing `directory` without
        `overwrite`, or one that is not a bundle; `ValueError` for a
        protected folder or a parent of one. Nothing is left behind either
        way, and the refusals come before anything is written.
    """
    directory = check_bundle_target(directory, overwrite, protected_paths)
    parent = os.path.dirname(directory)
    os.makedirs(parent, exist_ok=True)
    manifest, weights = bundle_documents(networks, joint_count, reference_angles_rad, feature_names, feature_units,
                                         output_sensor, metadata or {}, domain, calibrated_with)
    scratch = tempfile.mkdtemp(prefix=f".{os.path.basename(directory)}.", dir=parent)
    try:
        follow_umask(scratch, folder=True)
        for name, document in ((MANIFEST, manifest), (WEIGHTS, weights)):
            with open(os.path.join(scratch, name), "w", encoding="utf-8") as stream:
                json.dump(document, stream, indent=1)
                stream.write("\n")
        for name, text in (extra_files or {}).items():
            with open(os.path.join(scratch, name), "w", encoding="utf-8") as stream:
                stream.write(text)
        try:
            _check_loads(scratch, networks, check_features, manifest["native_artifact_schema_version"])
        except BundleError:
            raise
        except Exception as error:
            raise BundleError(f"the written bundle does not load: {error}") from error
        # Checked again: the folder may have been made or changed while the
        # bundle was checked.
        check_bundle_target(directory, overwrite, protected_paths)
        # Interrupted between the renames, the old bundle would be gone and
        # the new one not in its place; once in place, it is told as kept.
        with interrupts_held():
            if os.path.lexists(directory):
                retired = tempfile.mkdtemp(prefix=f".{os.path.basename(directory)}.old.", dir=parent)
                os.rename(directory, os.path.join(retired, "bundle"))
                os.rename(scratch, directory)
                shutil.rmtree(retired)
            else:
                os.rename(scratch, directory)
            put_in_place(directory)
    except BaseException:
        shutil.rmtree(scratch, ignore_errors=True)
        raise
    return directory
