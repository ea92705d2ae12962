"""The calibration package as `pip install .` installs it: importable from
any folder beside the three modules, with its command on the path (run
against the installed package by scripts/test_wheel.sh)."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import vantrel_calibration

INSTALLED = os.environ.get("VANTREL_INSTALLED_MODULES") == "1"
installed_only = pytest.mark.skipif(not INSTALLED, reason="tests the installed package (scripts/test_wheel.sh)")


@installed_only
def test_the_package_is_the_installed_one():
    assert pathlib.Path(vantrel_calibration.__file__).parent.parent == pathlib.Path(sysconfig.get_paths()["purelib"])


@installed_only
def test_the_command_runs_from_any_folder(tmp_path):
    environment = {key: value for key, value in os.environ.items() if key not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    command = shutil.which("vantrel-calibrate", path=os.path.dirname(sys.executable))
    assert command is not None
    for argv in ([command, "--help"], [sys.executable, "-m", "vantrel_calibration", "calibrate", "--help"]):
        result = subprocess.run(argv, cwd=tmp_path, env=environment, capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert "usage: vantrel-calibrate" in result.stdout


def test_the_command_says_what_is_wrong_with_its_input(tmp_path):
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run([sys.executable, "-m", "vantrel_calibration", str(tmp_path), "--urdf",
                             vantrel_calibration.example_ur5_urdf(), "--bundle", str(tmp_path / "bundle")],
                            cwd=tmp_path, env=environment, capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stderr.strip() == f"vantrel-calibrate: {tmp_path}: holds no .npz recordings"
    assert not (tmp_path / "bundle").exists()


@installed_only
def test_every_room_of_the_package_is_installed():
    """A wheel that packs the top folder alone installs a package whose
    first import fails: every room's modules must come along."""
    source = pathlib.Path(__file__).resolve().parent.parent / "vantrel_calibration"
    installed = pathlib.Path(vantrel_calibration.__file__).parent
    assert sorted(str(path.relative_to(installed)) for path in installed.rglob("*.py")) == \
        sorted(str(path.relative_to(source)) for path in source.rglob("*.py"))
