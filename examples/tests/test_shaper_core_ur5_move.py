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
# What the pipeline reaches on this move with the synthetic bundle, per
# impulse timing: at least eleven times less residual vibration on every
# joint and at the tool point with the instantaneous timing (the shoulder
# joints, whose modes are slowest, are the closest), a hundred times with
# the accrued phase.
LEAST_REDUCTION = {"instantaneous": 10.0, "accrued_phase": 100.0}
TIMINGS = list(LEAST_REDUCTION)
TIMING_HEADERS = r"\s+".join(TIMINGS)


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    plot = tmp_path_factory.mktemp("main_job") / "move.png"
    result = subprocess.run([sys.executable, PROGRAM, "--output", str(plot)], capture_output=True, text=True,
                            check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    return result.stdout, plot


def joint_rows(stdout):
    """Per joint: name, move, modes, raw residual, then (shaped, less, delay)
    for each timing."""
    shaped = rf"\s+({NUMBER})\s+({NUMBER})x\s+({NUMBER})"
    pattern = rf"^(\w+_joint)\s+({NUMBER})\s+([\d./]+)\s+({NUMBER}){shaped * len(TIMINGS)}$"
    return re.findall(pattern, stdout, flags=re.MULTILINE)


def test_it_says_the_bundle_is_synthetic(run):
    stdout, _ = run
    assert "SYNTHETIC" in stdout and "shaper_bundle_6axis" in stdout


def test_the_table_holds_every_joint_with_the_reduction_the_pipeline_reaches(run):
    stdout, _ = run
    assert re.search(rf"^\s+move\s+mode at\s+raw\s+{TIMING_HEADERS}$", stdout, flags=re.MULTILINE), stdout
    rows = joint_rows(stdout)

    assert [name for name, *_ in rows] == ["shoulder_pan_joint", "shoulder_lift_joint", "elbow_joint",
                                          "wrist_1_joint", "wrist_2_joint", "wrist_3_joint"]
    moves = np.array([float(row[1]) for row in rows])
    np.testing.assert_allclose(moves, ur5.GOAL_RAD - ur5.START_RAD, atol=5e-4)
    for name, _, modes_hz, raw, *columns in rows:
        # The bundle's first modes lie between 1.25 and 11.25 Hz.
        assert all(1.0 < float(f) < 12.0 for f in modes_hz.split("/")), name
        raw = float(raw)
        for timing, (shaped, less, delay_ms) in zip(TIMINGS, zip(*[iter(columns)] * 3)):
            shaped = float(shaped)
            assert raw / shaped >= LEAST_REDUCTION[timing], f"{name}, {timing}: raw {raw} urad, shaped {shaped} urad"
            assert float(less) == pytest.approx(raw / shaped, rel=0.1), name
            # The shaped command comes to rest later than the raw one, by less
            # than the longest ZVD impulse of the slowest mode (2 / 1.25 Hz).
            assert 0 < float(delay_ms) < 1600, name


def test_the_tool_point_lines(run):
    stdout, _ = run
    assert re.search(rf"^tool point \(tool0\)\s+raw\s+{TIMING_HEADERS}$", stdout, flags=re.MULTILINE), stdout
    shaped = rf"\s+({NUMBER}) \(({NUMBER})x less\)"
    raw_mm, *columns = re.search(rf"^residual vibration \[mm\]\s+({NUMBER}){shaped * len(TIMINGS)}$", stdout,
                                 flags=re.MULTILINE).groups()
    for timing, (shaped_mm, less) in zip(TIMINGS, zip(*[iter(columns)] * 2)):
        assert float(raw_mm) / float(shaped_mm) >= LEAST_REDUCTION[timing], timing
        assert float(less) == pytest.approx(float(raw_mm) / float(shaped_mm), rel=0.1), timing
    at_rest = rf"\s+({NUMBER}) \(({NUMBER}) ms\)"
    raw_s, *columns = re.search(rf"^command at rest \[s\]\s+({NUMBER}){at_rest * len(TIMINGS)}$", stdout,
                                flags=re.MULTILINE).groups()
    for shaped_s, later_ms in zip(*[iter(columns)] * 2):
        assert float(shaped_s) > float(raw_s)
        assert float(later_ms) == pytest.approx(1e3 * (float(shaped_s) - float(raw_s)), abs=1.0)
    assert re.search(r"^within [\d.]+ mm for good from \[s\]" + r"\s+(>\s)?[\d.]+" * (1 + len(TIMINGS)) + "$",
                     stdout, flags=re.MULTILINE)


def test_the_switch_segment_keeps_every_limit(run):
    stdout, _ = run
    blocks = re.split(r'^impulse timing "(\w+)":$', stdout, flags=re.MULTILINE)[1:]
    assert blocks[0::2] == TIMINGS
    for timing, block in zip(blocks[0::2], blocks[1::2]):
        assert re.search(r"^residual switch segment: (modal-aware|command-space), samples \d+ to \d+", block,
                         flags=re.MULTILINE), timing
        rows = re.findall(rf"^(\w+_joint)\s+({NUMBER}) / ({NUMBER})\s+({NUMBER}) / ({NUMBER})\s+({NUMBER}) / "
                          rf"({NUMBER})$", block, flags=re.MULTILINE)
        assert len(rows) == 6, timing
        peaks = np.array([[float(v) for v in row[1:]] for row in rows]).reshape(6, 3, 2)
        assert np.all(peaks[:, :, 0] > 0.0)
        assert np.all(peaks[:, :, 0] <= peaks[:, :, 1])
        assert "every limit holds over the segment" in block, timing


def test_the_stream_is_counted_and_compared(run):
    stdout, _ = run
    blocks = re.split(r'^impulse timing "(\w+)":$', stdout, flags=re.MULTILINE)[1:]
    for timing, block in zip(blocks[0::2], blocks[1::2]):
        match = re.search(rf"(\d+) windows, (\d+) samples against (\d+) from process_trajectory; largest "
                          rf"\|stream - process_trajectory\| ({NUMBER}) rad", block)
        assert match, timing
        windows, streamed, whole, difference = match.groups()
        assert int(windows) > 1
        fallback = re.search(r"the stream's residual switch fell back: (\w+)", block)
        if fallback:
            # A machine too busy to plan the switch before it is due: the
            # stream keeps the raw command instead, and says so.
            assert fallback.group(1) == "window_deadline_missed"
            continue
        # Given the same derivatives, the stream plans the same aligned
        # residual step as the whole trajectory: not a sample lost, repeated
        # or moved.
        assert int(streamed) == int(whole), timing
        assert float(difference) == 0.0, timing


def test_the_plot_is_a_png_of_the_three_panels(run):
    _, plot = run
    data = plot.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])  # the IHDR chunk
    assert (width, height) == (1100, 1210)  # 10 x 11 inches at 110 dpi
    assert len(data) > 50_000  # curves and bars, not an empty canvas
