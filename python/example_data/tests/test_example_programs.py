"""The example programs run as modules of the example package, from any
folder, on the example bundles it finds, installed or from the checkout
(scripts/test_wheel.sh runs these against the installed package)."""

import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

import vantrel_examples
from vantrel_examples import programs

INSTALLED = os.environ.get("VANTREL_INSTALLED_MODULES") == "1"


def test_the_tracker_example_runs_as_a_module_from_another_folder(tmp_path, module_path_environment):
    finished = subprocess.run([sys.executable, "-m", "vantrel_examples.joint_tracker_ur5_move", "--output",
                               "tracked.png"], cwd=tmp_path, capture_output=True, text=True,
                              env=module_path_environment, timeout=600)
    assert finished.returncode == 0, finished.stderr
    assert (tmp_path / "tracked.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Six joints, each followed more closely with the tracked commands.
    gains = re.findall(r"^\w+_joint\s.*\s([\d.]+)x$", finished.stdout, flags=re.MULTILINE)
    assert len(gains) == 6 and all(float(gain) > 50 for gain in gains), finished.stdout


def test_the_programs_are_the_installed_ones_when_installed():
    site_packages = pathlib.Path(sysconfig.get_paths()["purelib"])
    for name in programs.PROGRAMS:
        path = pathlib.Path(programs.program_path(name))
        assert path.name == f"{name}.py"
        assert (site_packages in path.parents) == INSTALLED


def test_an_unknown_program_is_named():
    with pytest.raises(ValueError, match="^name must be one of joint_tracker_ur5_move, impulse_shaper_ur5_move, "
                                         "shaper_core_ur5_move; got 'calibrate'$"):
        programs.program_path("calibrate")


def test_the_tracker_reads_the_example_bundle_of_the_package():
    sys.path.insert(0, os.path.dirname(programs.program_path("joint_tracker_ur5_move")))
    try:
        import joint_tracker_ur5_move
    finally:
        sys.path.pop(0)
    assert joint_tracker_ur5_move.BUNDLE == vantrel_examples.bundle_directory(vantrel_examples.JOINT_CONTROLLER_BUNDLE)
