"""README.md's three paths run as written: shaping a move with the example
bundle, calibrating an arm and shaping with its bundle, and the feedforward
from the calibrated model. The calibration's commands are the calibration
guide's, which the documentation's suites run once a session
(`calibrated_folder`, which checks what they write); the README shows them
word for word."""

import pathlib
import re
import shutil

import numpy as np

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# The paths' move: each ends on this goal.
GOAL_RAD = [0.9, -1.1, 1.2, -1.8, -1.2, 0.8]


def section(title):
    return README.read_text(encoding="utf-8").split(f"## {title}\n", 1)[1].split("\n## ", 1)[0]


def shape_and_last_row(output):
    rows, last = re.fullmatch(r"\((\d+), 6\) \[([^\]]*)\]\n", output).groups()
    return int(rows), np.array(last.split(), dtype=float)


def test_the_quick_start_runs_as_written(tmp_path, documentation):
    """The README's first path, in a folder far from the repository, shapes
    the move and ends on its goal."""
    blocks = documentation.runnable(section("Shape a move"))
    assert [language for language, _ in blocks] == ["python"], "the path should be one Python block"
    assert "sys.path" not in blocks[0][1], "the quick start imports the modules as installed"

    output, = documentation.run(blocks, tmp_path, 600)

    rows, last = shape_and_last_row(output)
    assert rows > 1001  # the command and the shaper's tail
    np.testing.assert_allclose(last, GOAL_RAD, rtol=0, atol=1e-9)


def test_the_calibration_commands_run_as_written(calibrated_folder, documentation):
    """The README's commands and shaping are the guide's, which ran; the
    shaping with the calibrated bundle ends on the goal."""
    _, guide_blocks, outputs = calibrated_folder
    blocks = documentation.runnable(section("Calibrate an arm"))
    assert [language for language, _ in blocks] == ["sh", "python"], "the path: the commands, then shaping"
    assert blocks[0] == guide_blocks[0], "the README's commands are not the calibration guide's"
    shaping = guide_blocks.index(blocks[1])  # ValueError: the README's shaping is not the guide's

    rows, last = shape_and_last_row(outputs[shaping])

    assert rows > 1001
    np.testing.assert_allclose(last, GOAL_RAD, rtol=0, atol=1e-9)


def test_the_feedforward_runs_as_written(calibrated_folder, documentation, tmp_path):
    """In a copy of the calibration's folder, the feedforward's command
    leaves less residual than raw on the calibrated model."""
    blocks = documentation.runnable(section("Commands from the arm's model"))
    assert [language for language, _ in blocks] == ["python"], "the path should be one Python block"
    work = tmp_path / "work"
    shutil.copytree(calibrated_folder[0], work, symlinks=True)

    output, = documentation.run(blocks, work, 600)

    predicted, raw = map(float, re.search(r"predicted tool-point residual ([0-9.e+-]+) mm against raw's "
                                          r"([0-9.e+-]+) mm", output).groups())
    assert predicted < raw, output
