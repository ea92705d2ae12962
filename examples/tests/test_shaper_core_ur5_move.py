"""The main job: one full run of the UR5 move through ShaperCore, its table,
its switch limits, its stream and its plot."""

import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(EXAMPLES, "shaper_core_ur5_move.py")
sys.path.insert(0, EXAMPLES)
import ur5_flexible_move as ur5  # noqa: E402

NUMBER = r"[-+]?\d+(?:\.\d*)?(?:e[-+]?\d+)?"
# What the pipeline reaches on this move with the synthetic bundle: at least
# eleven times less residual vibration on every joint and at the tool point
# (the shoulder joints, whose modes are slowest, are the closest).
LEAST_REDUCTION = 10.0


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    plot = tmp_path_factory.mktemp("main_job") / "move.png"
    result = subprocess.run([sys.executable, PROGRAM, "--output", str(plot)], capture_output=True, text=True,
                            check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return result.stdout, plot


def joint_rows(stdout):
    pattern = (rf"^(\w+_joint)\s+({NUMBER})\s+([\d./]+)\s+({NUMBER})\s+({NUMBER})\s+({NUMBER})x\s+({NUMBER})$")
    return re.findall(pattern, stdout, flags=re.MULTILINE)


def test_it_says_the_bundle_is_synthetic(run):
    stdout, _ = run
    assert "SYNTHETIC" in stdout and "shaper_bundle_6axis" in stdout


def test_the_table_holds_every_joint_with_the_reduction_the_pipeline_reaches(run):
    stdout, _ = run
    rows = joint_rows(stdout)

    assert [name for name, *_ in rows] == ["shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                          "wrist_1_joint", "wrist_2_joint", "wrist_3_joint"]
    moves = np.array([float(row[1]) for row in rows])
    np.testing.assert_allclose(moves, ur5.GOAL_RAD - ur5.START_RAD, atol=5e-4)
    for name, _, modes_hz, raw, shaped, less, delay_ms in rows:
        # The bundle's first modes lie between 1.25 and 11.25 Hz.
        assert all(1.0 < float(f) < 12.0 for f in modes_hz.split("/")), name
        raw, shaped = float(raw), float(shaped)
        assert raw / shaped >= LEAST_REDUCTION, f"{name}: raw {raw} urad, shaped {shaped} urad"
        assert float(less) == pytest.approx(raw / shaped, rel=0.1), name
        # The shaped command comes to rest later than the raw one, by less
        # than the longest ZVD impulse of the slowest mode (2 / 1.25 Hz).
        assert 0 < float(delay_ms) < 1600, name


def test_the_tool_point_lines(run):
    stdout, _ = run
    raw_mm, shaped_mm = map(float, re.search(rf"residual vibration: raw ({NUMBER}) mm, shaped ({NUMBER}) mm",
                                             stdout).groups())
    assert raw_mm / shaped_mm >= LEAST_REDUCTION
    raw_s, shaped_s = map(float, re.search(rf"command at rest: raw ({NUMBER}) s, shaped ({NUMBER}) s",
                                           stdout).groups())
    assert shaped_s > raw_s
    assert re.search(r"^tool point within [\d.]+ mm of the goal for good: raw .*, shaped .*$", stdout,
                     flags=re.MULTILINE)


def test_the_switch_segment_keeps_every_limit(run):
    stdout, _ = run
    assert re.search(r"^residual switch segment: (modal-aware|command-space), samples \d+ to \d+", stdout,
                     flags=re.MULTILINE), stdout
    rows = re.findall(rf"^(\w+_joint)\s+({NUMBER}) / ({NUMBER})\s+({NUMBER}) / ({NUMBER})\s+({NUMBER}) / ({NUMBER})$",
                      stdout, flags=re.MULTILINE)
    assert len(rows) == 6
    peaks = np.array([[float(v) for v in row[1:]] for row in rows]).reshape(6, 3, 2)
    assert np.all(peaks[:, :, 0] > 0.0)
    assert np.all(peaks[:, :, 0] <= peaks[:, :, 1])
    assert "every limit holds over the segment" in stdout


def test_the_stream_is_counted_and_compared(run):
    stdout, _ = run
    match = re.search(rf"(\d+) windows, (\d+) samples against (\d+) from process_trajectory; largest "
                      rf"\|stream - process_trajectory\| ({NUMBER}) rad", stdout)
    assert match, stdout
    windows, streamed, whole, difference = match.groups()
    assert int(windows) > 1
    fallback = re.search(r"the stream's residual switch fell back: (\w+)", stdout)
    if fallback:
        # A machine too busy to plan the switch before it is due: the stream
        # keeps the raw command instead, and says so.
        assert fallback.group(1) == "window_deadline_missed"
        return
    # Given the same derivatives, the stream plans the same aligned residual
    # step as the whole trajectory: not a sample lost, repeated or moved.
    assert int(streamed) == int(whole)
    assert float(difference) == 0.0


def test_the_plot_is_a_png_of_the_three_panels(run):
    _, plot = run
    data = plot.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])  # the IHDR chunk
    assert (width, height) == (1100, 1210)  # 10 x 11 inches at 110 dpi
    assert len(data) > 50_000  # curves and bars, not an empty canvas
