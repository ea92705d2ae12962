"""Fixtures shared by the `_shaper_core` suites: model bundles written by the
project's own fixture writer, the example bundle, and the published robots
of example-robot-data."""

import os
import pathlib
import subprocess
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
BUILD_DIR = pathlib.Path(os.environ.get("VANTREL_BUILD_DIR", ROOT / "build"))
FIXTURE_WRITER = BUILD_DIR / "bin" / "vantrel_model_fixture_writer"
EXAMPLE_BUNDLE = ROOT / "examples" / "shaper_bundle_6axis"
ROBOTS = pathlib.Path(sysconfig.get_paths()["purelib"]) / "cmeel.prefix/share/example-robot-data/robots"
UR5_URDF = ROBOTS / "ur_description/urdf/ur5_robot.urdf"
PANDA_URDF = ROBOTS / "panda_description/urdf/panda.urdf"


@pytest.fixture(scope="session")
def write_bundle(tmp_path_factory):
    """Writes a bundle of the fixture writer's `kind` into a new directory
    and returns its path as str (the model loaders take text)."""

    def write(kind):
        directory = tmp_path_factory.mktemp(kind)
        subprocess.run([str(FIXTURE_WRITER), kind, str(directory)], check=True)
        return str(directory)

    return write
