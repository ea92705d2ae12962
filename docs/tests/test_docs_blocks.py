"""Every page of the documentation runs as written: each page's Python and
shell blocks, in order, in a fresh folder far from the repository, with a
newcomer's interpreter and shell (the `documentation` fixture); the pages
that work with a calibrated arm start from a copy of the folder the
calibration guide's commands leave, which runs once for every suite. What
each page says its blocks give is checked against what they print and
write."""

import json
import os
import re
import shutil

import pathlib

import numpy as np
import pytest

DOCS = pathlib.Path(__file__).resolve().parents[1]
CALIBRATION = "guides/calibrate-an-arm.md"
# Pages whose blocks need the calibration's folder: its bundle, arm model,
# recordings and second session.
AFTER_CALIBRATION = ("guides/feedforward.md", "guides/shape-a-move.md", "guides/learn-a-repeated-move.md",
                     "guides/refine-the-model.md", "guides/stream-windows.md")
PAGES = sorted(str(path.relative_to(DOCS)) for path in DOCS.rglob("*.md")
               if not {"_build", "generated", "tests"} & set(path.relative_to(DOCS).parts))
GOAL_RAD = [0.9, -1.1, 1.2, -1.8, -1.2, 0.8]


def page(name):
    return (DOCS / name).read_text(encoding="utf-8")


def shape_and_last_row(output):
    """The `(rows, 6) [last row]` line a shaping block prints."""
    rows, last = re.search(r"^\((\d+), 6\) \[([^\]]*)\]$", output, flags=re.MULTILINE).groups()
    return int(rows), np.array(last.split(), dtype=float)


def check_getting_started(outputs, work):
    rows, last = shape_and_last_row(outputs[0])
    assert rows > 1001  # the command and the shaper's tail
    np.testing.assert_allclose(last, GOAL_RAD, rtol=0, atol=1e-9)


def check_calibration(outputs, work):
    commands, panda, shaping = outputs
    for bundle in ("ur5_bundle", "ur5_bundle_light"):
        assert {"model_bundle.json", "shaper_models.native.json", "arm_model.json"} <= set(os.listdir(work / bundle))
    assert {"report.json", "summary.txt"} <= set(os.listdir(work / "ur5_bundle_report"))
    assert "model structure:" in commands
    # The plan's swings (each joint once, the shoulder and elbow again
    # where gravity leaves them unloaded) refine the model and its
    # validation moves check it.
    assert "fitted to 8 swings as well" in commands and "WARNING" not in commands
    # Three moves from the calibration, the same three with their
    # feedforward from the second session.
    assert len(re.findall(r"^validation move\d", commands, flags=re.MULTILINE)) == 6, commands
    assert "MISSED" not in commands, commands
    # The second session measured the feedforward's gain on the arm.
    assert "the feedforward on the arm: " in commands, commands
    assert len(json.loads((work / "ur5_bundle" / "arm_model.json").read_text())["fit"]["validation"]) == 3
    # The Panda's plan moves its seven arm joints and holds its fingers.
    assert (work / "panda_plan.npz").is_file() and "7 axes" in panda, panda
    rows, last = shape_and_last_row(shaping)
    assert rows > 1001
    np.testing.assert_allclose(last, GOAL_RAD, rtol=0, atol=1e-9)


def check_feedforward(outputs, work):
    predicted, raw = map(float, re.search(r"predicted tool-point residual ([0-9.e+-]+) mm against raw's ([0-9.e+-]+) mm",
                                          outputs[0]).groups())
    assert predicted < raw, outputs[0]


def check_shaping(outputs, work):
    assert "ends on the goal: True" in outputs[0], outputs[0]
    # The check returned a command the model predicts no worse than raw.
    assert re.search(r"^returned: \w+", outputs[1], flags=re.MULTILINE), outputs[1]


def check_learning(outputs, work):
    trials = [line.split() for line in outputs[0].strip().splitlines()]
    assert [int(t[0]) for t in trials] == [0, 1, 2, 3], outputs[0]
    # Learning that learns: the last trial rang less than the first.
    assert float(trials[-1][2]) < float(trials[0][2]), outputs[0]
    assert sorted(os.listdir(work / "trials")) == ["trial0.npz", "trial1.npz", "trial2.npz"]
    report = json.loads((work / "learning_report" / "learning.json").read_text())
    assert report["next_trial"] == 3 and [t["trial"] for t in report["trials"]] == [0, 1, 2]
    assert "trial 3's command -> next.npz" in outputs[1], outputs[1]


def check_refinement(outputs, work):
    refined = json.loads((work / "refined.json").read_text())
    assert refined["fit"]["refinements"], "the refined file records what refined it"


def check_streams(outputs, work):
    # In time, the stream is the whole trajectory; a switch planned too
    # late on a busy machine hands out raw rows instead, and says so.
    assert ("the whole trajectory's rows, bit for bit: True" in outputs[0]
            or "raw rows handed out: True" in outputs[0]), outputs[0]
    assert "the whole reference's command, bit for bit: True" in outputs[1], outputs[1]


def check_tracking(outputs, work):
    # Independent of the tracker: SciPy's simulation of each loop gives
    # the tracked error 1/(1 + 1/lam_u) of the raw one at the default lam_u.
    ratios = [float(r) for r in re.findall(r"tracked \(([0-9.]+)\)", outputs[0])]
    assert len(ratios) == 6, outputs[0]
    np.testing.assert_allclose(ratios, 1 / (1 + 1 / 0.01), rtol=0.02)


def check_derivatives(outputs, work):
    shapes = re.findall(r"^\((\d+), (\d+)\)$", outputs[0], flags=re.MULTILINE)
    # Three joint parameters, two bodies of ten, one command direction.
    assert [int(columns) for _, columns in shapes] == [24, 24, 24], outputs[0]


CHECKS = {
    "getting-started.md": check_getting_started,
    "guides/feedforward.md": check_feedforward,
    "guides/shape-a-move.md": check_shaping,
    "guides/learn-a-repeated-move.md": check_learning,
    "guides/refine-the-model.md": check_refinement,
    "guides/stream-windows.md": check_streams,
    "guides/track-a-reference.md": check_tracking,
    "design-notes.md": check_derivatives,
}


@pytest.mark.parametrize("name", PAGES)
def test_every_block_is_run_or_marked_as_not_run(name, documentation):
    """A block fenced in a language the runner does not run (```bash, ```py)
    would be shown to users and never tried."""
    known = documentation.run_languages + documentation.not_run_languages
    unknown = [language for language, _ in documentation.blocks(page(name)) if language not in known]
    assert not unknown, f"{name}: fences {unknown} are neither run nor marked as not run ({known})"


@pytest.mark.parametrize("name", [n for n in PAGES if n != CALIBRATION])
def test_the_page_runs_as_written(name, tmp_path, request, documentation):
    """The page's blocks run in order, and give what the page says; a page
    whose blocks no check reads fails, so that what a block prints is
    never left unread."""
    blocks = documentation.runnable(page(name))
    if not blocks:
        assert name not in CHECKS, f"{name} has no block to run, but a check expects some"
        return
    assert name in CHECKS, f"{name} runs blocks that no check reads: add what they must give to CHECKS"
    assert all("sys.path" not in source for _, source in blocks), "the pages import the modules as installed"
    work = tmp_path / "work"
    if name in AFTER_CALIBRATION:
        calibrated, _, _ = request.getfixturevalue("calibrated_folder")
        shutil.copytree(calibrated, work, symlinks=True)
    else:
        work.mkdir()

    outputs = documentation.run(blocks, work, 900)

    CHECKS[name](outputs, work)


def test_the_calibration_guide_runs_as_written(calibrated_folder):
    """The guide's commands, the Panda's plan and the shaping with the
    calibrated bundle, as the session's fixture ran them."""
    work, _, outputs = calibrated_folder
    check_calibration(outputs, work)
