"""Where a calibration writes its bundle: replacing a folder (overwrite)
replaces only a bundle, never the recordings' or the report's folder or a
parent of either, and the folder follows the umask; options no calibration
can use are refused by name before a recording is read."""

import json
import os

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.bundle import bundle, calibration, model_calibration, network_fit


@pytest.fixture(scope="module")
def bundle_arguments():
    """A small bundle's networks and check features: one affine network for
    every axis, fitted at five poses."""
    dynamics = _shaper_core.Dynamics(vc.example_ur5_urdf())
    poses = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]) + np.linspace(0, 0.2, 5)[:, None]
    features = network_fit.pose_features(dynamics, poses, 6)
    good = network_fit.fit_axis_network(features[:, 0], np.full((5, 1), 20.0), np.full((5, 1), 0.04))
    return [good] * 6, 6, poses[0], network_fit.feature_names(6), network_fit.feature_units(6), features


def write(target, arguments, **options):
    return bundle.write_bundle(target, *arguments, **options)


def contents(folder):
    """Every file under `folder` with its bytes (links as their targets)."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                found[os.path.relpath(path, folder)] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as stream:
                    found[os.path.relpath(path, folder)] = stream.read()
    return found


def a_bundle(target, arguments):
    write(target, arguments)


def a_folder_of_recordings(target, arguments):
    target.mkdir()
    (target / "pose000_axis0.npz").write_bytes(b"eighteen recordings")


def a_bundle_and_a_user_file(target, arguments):
    write(target, arguments)
    (target / "notes.txt").write_text("mine")


def another_manifest(target, arguments):
    target.mkdir()
    (target / bundle.MANIFEST).write_text(json.dumps({"model_type": "something_else"}))


def a_broken_manifest(target, arguments):
    target.mkdir()
    (target / bundle.MANIFEST).write_text("{")


def a_file(target, arguments):
    target.write_text("a file")


def a_link_to_a_bundle(target, arguments):
    write(target.parent / "elsewhere", arguments)
    os.symlink(target.parent / "elsewhere", target)


def a_dangling_link(target, arguments):
    os.symlink(target.parent / "nowhere", target)


@pytest.mark.parametrize("make, reason", [
    (a_folder_of_recordings, f"it holds no {bundle.MANIFEST}"),
    (a_bundle_and_a_user_file, "it holds notes.txt, which is not one of a bundle's files"),
    (another_manifest, "is not a bundle's manifest"),
    (a_broken_manifest, "is not a bundle's manifest"),
    (a_file, "it is not a folder"),
    (a_link_to_a_bundle, "it is a symbolic link"),
    (a_dangling_link, "it is a symbolic link"),
])
def test_overwriting_replaces_only_a_bundle(tmp_path, bundle_arguments, make, reason):
    target = tmp_path / "out"
    make(target, bundle_arguments)
    before = contents(tmp_path)
    with pytest.raises(FileExistsError, match=reason) as raised:
        write(target, bundle_arguments, overwrite=True)
    assert str(raised.value).startswith(f"{target} exists and is not a bundle")
    assert contents(tmp_path) == before


def test_overwriting_a_bundle_replaces_it(tmp_path, bundle_arguments):
    target = tmp_path / "out"
    write(target, bundle_arguments, metadata={"run": 1})
    write(target, bundle_arguments, metadata={"run": 2}, overwrite=True, extra_files={bundle.ARM_MODEL_FILE: "{}"})
    assert json.loads((target / bundle.MANIFEST).read_text())["metadata"] == {"run": 2}
    # A bundle that carries its arm model is a bundle too.
    write(target, bundle_arguments, metadata={"run": 3}, overwrite=True)
    assert sorted(os.listdir(tmp_path)) == ["out"]


@pytest.mark.parametrize("protected, target, relation", [
    ("out", "out", "is the report's folder"),
    ("out/report", "out", "holds the report's folder"),
    ("a/b/report", "a", "holds the report's folder"),
])
def test_a_protected_folder_or_its_parent_is_never_written(tmp_path, bundle_arguments, protected, target,
                                                            relation):
    write(tmp_path / target, bundle_arguments)  # a bundle: overwriting alone would replace it
    (tmp_path / protected).mkdir(parents=True, exist_ok=True)
    (tmp_path / protected / "summary.txt").write_text("the last report")
    before = contents(tmp_path)
    with pytest.raises(ValueError, match=relation) as raised:
        write(tmp_path / target, bundle_arguments, overwrite=True,
              protected_paths={tmp_path / protected: "the report's folder"})
    assert str(raised.value).startswith(str(tmp_path / target))
    assert contents(tmp_path) == before


@pytest.fixture
def recordings_folder(tmp_path):
    """Two recordings of one pose, written as files."""
    folder = tmp_path / "recordings"
    folder.mkdir()
    plan = vc.excitation_plan(np.array([[-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]]), axes=[1, 2], record_s=0.5)
    for e in plan:
        t = np.arange(len(e.command_rad))
        vc.write_recording(folder / f"{e.name}.npz", e.recording(
            tool_acceleration_m_s2=np.c_[np.sin(t), np.cos(t), 9.81 + 0 * t], tool_acceleration_sample_time_s=0.001))
    return folder


def calibrate_folder(folder, bundle_path, **options):
    return calibration.calibrate_folder(folder, vc.example_ur5_urdf(), bundle_path, show_progress=False, **options)


def calibrate_model(folder, bundle_path, **options):
    return model_calibration.calibrate_model(calibration.read_recordings(folder), vc.example_ur5_urdf(), bundle_path,
                                             show_progress=False, **options)


@pytest.mark.parametrize("calibrate", [calibrate_folder, calibrate_model])
@pytest.mark.parametrize("where, relation", [
    (lambda folder: folder, "is the recordings' folder"),
    (lambda folder: folder.parent, "holds the recordings' folder"),
])
def test_a_calibration_never_replaces_its_recordings(recordings_folder, calibrate, where, relation):
    """`--bundle RECORDINGS --overwrite` deleted every recording."""
    before = contents(recordings_folder.parent)
    with pytest.raises(ValueError, match=relation):
        calibrate(recordings_folder, where(recordings_folder), overwrite=True)
    assert contents(recordings_folder.parent) == before


@pytest.mark.parametrize("calibrate", [calibrate_folder, calibrate_model])
def test_a_calibration_never_replaces_the_report_it_is_told_of(recordings_folder, calibrate):
    out = recordings_folder.parent / "out"
    (out / "report").mkdir(parents=True)
    (out / "report" / "summary.txt").write_text("the last report")
    with pytest.raises(ValueError, match="holds the report's folder"):
        calibrate(recordings_folder, out, overwrite=True, protected_paths={out / "report": "the report's folder"})
    assert (out / "report" / "summary.txt").read_text() == "the last report"


@pytest.mark.parametrize("options, argument", [
    (dict(held_out_fraction=np.inf), "held_out_fraction"),  # OverflowError after identification before
    (dict(held_out_fraction=1e308), "held_out_fraction"),
    (dict(held_out_fraction=np.nan), "held_out_fraction"),
    (dict(min_share=np.nan), "min_share"),  # every rank dropped, silently
    (dict(min_share=2.0), "min_share"),
    (dict(max_modes=2.5), "max_modes"),
    (dict(max_modes=np.inf), "max_modes"),
    (dict(seed=1.5), "seed"),
    (dict(seed=-1), "seed"),
])
def test_options_no_calibration_can_use_are_refused_before_reading(tmp_path, options, argument):
    # The folder is not read: a FIFO in it would block a reader that got there.
    folder = tmp_path / "recordings"
    folder.mkdir()
    os.mkfifo(folder / "pose000_axis0.npz")
    with pytest.raises(ValueError, match=argument):
        calibrate_folder(folder, tmp_path / "out", **options)
    assert os.listdir(tmp_path) == ["recordings"]


def test_a_folder_that_is_not_a_path_is_named(tmp_path):
    with pytest.raises(ValueError, match="folder must be a path; got int"):
        calibrate_folder(42, tmp_path / "out")
    with pytest.raises(ValueError, match=r"recordings\[0\] must be a Recording; got str"):
        calibration.calibrate(["pose000_axis0.npz"], vc.example_ur5_urdf(), tmp_path / "out")


def test_a_folder_name_is_no_pattern(tmp_path, recordings_folder):
    """"rec[ab]" is that folder, not its sibling "reca"."""
    literal = tmp_path / "rec[ab]"
    literal.mkdir()
    os.rename(recordings_folder, tmp_path / "reca")
    with pytest.raises(calibration.CalibrationError, match="holds no .npz recordings"):
        calibration.read_recordings(literal)


@pytest.mark.parametrize("mask, folder_mode, file_mode", [(0o022, 0o755, 0o644), (0o077, 0o700, 0o600)])
def test_a_bundle_follows_the_umask(tmp_path, bundle_arguments, mask, folder_mode, file_mode):
    previous = os.umask(mask)
    try:
        target = write(tmp_path / "out", bundle_arguments, extra_files={bundle.ARM_MODEL_FILE: "{}"})
    finally:
        os.umask(previous)
    assert os.stat(target).st_mode & 0o777 == folder_mode
    assert {name: os.stat(os.path.join(target, name)).st_mode & 0o777 for name in os.listdir(target)} == \
        dict.fromkeys([bundle.MANIFEST, bundle.WEIGHTS, bundle.ARM_MODEL_FILE], file_mode)
