"""What README.md shows a newcomer: its Python quick start runs as written,
and its table of shaping variants is what the program that measures them
prints."""

import json
import os
import re
import subprocess
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VARIANTS = os.path.join(ROOT, "examples", "ur5_shaping_variants.py")
# The quick start's move: it must end on this goal.
GOAL_RAD = [0.9, -1.1, 1.2, -1.8, -1.2, 0.8]
# A sanitizer's runtime (preloaded under scripts/run_tests.sh --sanitize or
# --tsan) slows every interpreter these tests start several times over, more
# on a busy machine: the limits catch a hang, they do not time the commands.
TIMEOUT_SCALE = 4 if "san.so" in os.environ.get("LD_PRELOAD", "") else 1


def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as text:
        return text.read()


def section(title):
    return readme().split(f"## {title}\n", 1)[1].split("\n## ", 1)[0]


def test_the_quick_start_runs_as_written(tmp_path, module_path_environment):
    blocks = re.findall(r"^```python\n(.*?)^```$", section("Quick start in Python"), flags=re.MULTILINE | re.DOTALL)
    assert len(blocks) == 1, "the quick start should be one Python block"
    assert "sys.path" not in blocks[0], "the quick start imports the modules as installed"
    # The block runs in a folder of its own, far from the repository. The
    # interpreter is a newcomer's: the installed modules and packages, or
    # build/python and the source tree's packages standing in for them, and
    # nothing else on its path.

    result = subprocess.run([sys.executable, "-c", blocks[0]], cwd=tmp_path, env=module_path_environment,
                            capture_output=True, text=True, timeout=600 * TIMEOUT_SCALE)

    assert result.returncode == 0, result.stderr
    shape, last_row = re.fullmatch(r"\((\d+), 6\) \[([^\]]*)\]\n", result.stdout).groups()
    assert int(shape) > 1001  # the command and the shaper's tail
    np.testing.assert_allclose(np.array(last_row.split(), dtype=float), GOAL_RAD, rtol=0, atol=1e-9)


def test_the_table_of_shaping_variants_is_what_the_program_measures():
    printed = subprocess.run([sys.executable, VARIANTS], capture_output=True, text=True, check=True,
                             timeout=600 * TIMEOUT_SCALE,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout.splitlines()
    lines = readme().splitlines()
    start = lines.index(printed[0]) if printed and printed[0] in lines else len(lines)
    in_readme = lines[start:start + len(printed)]

    # When this fails, paste the program's output over the table in README.md
    # and check that the text around it still holds.
    assert in_readme == printed


def test_the_calibration_commands_run_as_written(tmp_path, module_path_environment):
    calibrating = section("Calibrating an arm")
    commands = re.findall(r"^```sh\n(.*?)^```$", calibrating, flags=re.MULTILINE | re.DOTALL)
    assert len(commands) == 1, "the calibration section should hold one shell block, its commands"
    shaping = re.findall(r"^```python\n(.*?)^```$", calibrating, flags=re.MULTILINE | re.DOTALL)
    assert len(shaping) == 1, "the calibration section should hold one Python block, shaping with the bundle"
    environment = dict(module_path_environment)
    # A sanitizer's runtime preloaded into the shell itself can bring it
    # down (ThreadSanitizer does); the interpreters it starts get it back.
    preload = environment.pop("LD_PRELOAD", None)
    prefix = f'LD_PRELOAD="{preload}" ' if preload else ""
    # A newcomer's shell: `python` is the venv's interpreter, and
    # `vantrel-calibrate` the installed command, or a stand-in for it that
    # runs the package from the source tree.
    # (Shell scripts, not links: an interpreter started through a link
    # elsewhere would not find its venv.)
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    installed = os.path.join(os.path.dirname(sys.executable), "vantrel-calibrate")
    command = f'"{installed}"' if os.environ.get("VANTREL_INSTALLED_MODULES") == "1" \
        else f'"{sys.executable}" -m vantrel_calibration'
    for name, target in (("python", f'"{sys.executable}"'), ("vantrel-calibrate", command)):
        script = bin_folder / name
        script.write_text(f'#!/bin/sh\n{prefix}exec {target} "$@"\n')
        script.chmod(0o755)
    environment["PATH"] = os.pathsep.join([str(bin_folder), environment.get("PATH", "")])
    work = tmp_path / "work"
    work.mkdir()

    result = subprocess.run(["bash", "-e", "-c", commands[0]], cwd=work, env=environment, capture_output=True,
                            text=True, timeout=1200 * TIMEOUT_SCALE)

    assert result.returncode == 0, result.stderr
    for bundle in ("ur5_bundle", "ur5_bundle_light"):
        assert {"model_bundle.json", "shaper_models.native.json", "arm_model.json"} <= set(os.listdir(work / bundle))
    assert {"report.json", "summary.txt"} <= set(os.listdir(work / "ur5_bundle_report"))
    assert "model structure:" in result.stdout
    # The plan's swings refine the model and its validation moves check it.
    assert "fitted to 6 swings as well" in result.stdout and "WARNING" not in result.stdout
    # Three moves from the calibration, the same three with their
    # feedforward from the second session.
    assert len(re.findall(r"^validation move\d", result.stdout, flags=re.MULTILINE)) == 6, result.stdout
    assert "MISSED" not in result.stdout, result.stdout
    # The second session measured the feedforward's gain on the arm.
    assert "the feedforward on the arm: " in result.stdout, result.stdout
    assert len(json.loads((work / "ur5_bundle" / "arm_model.json").read_text())["fit"]["validation"]) == 3

    # Then shaping with the bundle, as the section shows it, in that folder.
    shaped = subprocess.run([sys.executable, "-c", shaping[0]], cwd=work, env=module_path_environment,
                            capture_output=True, text=True, timeout=600 * TIMEOUT_SCALE)

    assert shaped.returncode == 0, shaped.stderr
    shape, last_row = re.fullmatch(r"\((\d+), 6\) \[([^\]]*)\]\n", shaped.stdout).groups()
    assert int(shape) > 1001
    np.testing.assert_allclose(np.array(last_row.split(), dtype=float), GOAL_RAD, rtol=0, atol=1e-9)

    # Then learning a repeated move from the command line, as its section
    # shows it, in that folder: three trials on the simulated arm, the
    # fourth's command and the report.
    learning = re.findall(r"^```sh\n(.*?)^```$", section("Learning a repeated move"), flags=re.MULTILINE | re.DOTALL)
    assert len(learning) == 1, "the learning section should hold one shell block, its commands"

    learnt = subprocess.run(["bash", "-e", "-c", learning[0]], cwd=work, env=environment, capture_output=True,
                            text=True, timeout=600 * TIMEOUT_SCALE)

    assert learnt.returncode == 0, learnt.stderr
    assert sorted(os.listdir(work / "trials")) == ["trial0.npz", "trial1.npz", "trial2.npz"]
    report = json.loads((work / "learning_report" / "learning.json").read_text())
    assert report["next_trial"] == 3 and [t["trial"] for t in report["trials"]] == [0, 1, 2]
    assert "trial 3's command -> next.npz" in learnt.stdout
