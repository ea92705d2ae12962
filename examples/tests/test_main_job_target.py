"""The main job's build target: what scripts/run_main_job.sh builds."""

import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(ROOT, "build")


@pytest.fixture(scope="module")
def commands():
    """Every command the build runs for the target `vantrel_main_job`."""
    if not os.path.isfile(os.path.join(BUILD_DIR, "build.ninja")):
        pytest.skip("the set-up configures a Ninja build; this build directory is not one")
    listed = subprocess.run(["ninja", "-C", BUILD_DIR, "-t", "commands", "vantrel_main_job"], capture_output=True,
                            text=True)
    if listed.returncode != 0:
        pytest.fail(f"the build knows no target vantrel_main_job: {listed.stderr.strip()}")
    return listed.stdout.splitlines()


def test_it_builds_the_module_the_main_job_imports(commands):
    assert any(re.search(r"-o python/_shaper_core\.[^ ]*\.so\b", command) for command in commands)


@pytest.mark.parametrize("what, pattern", [
    ("GoogleTest suites", r"gtest|/tests/"),
    ("benchmarks", r"benchmark|/bench/"),
    ("the other extension modules", r"-o python/(_tracker_core|impulse_shaper|_shaper_core_testing)\."),
])
def test_it_builds_nothing_the_main_job_does_not_run(commands, what, pattern):
    assert [command for command in commands if re.search(pattern, command)] == [], what
