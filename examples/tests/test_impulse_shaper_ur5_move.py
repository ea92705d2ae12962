"""The standalone impulse_shaper example: a full run."""

import os
import re
import subprocess
import sys

PROGRAM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "impulse_shaper_ur5_move.py")


def test_the_example_prints_the_reduction_and_writes_the_plot(tmp_path):
    plot = tmp_path / "move.png"
    result = subprocess.run([sys.executable, PROGRAM, "--output", str(plot)], capture_output=True, text=True,
                            check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})

    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    joint_rows = re.findall(r"^\w+_joint .* (\d+)x\s+(\d+)$", result.stdout, flags=re.MULTILINE)
    assert len(joint_rows) == 6
    assert all(int(less) >= 50 and 0 < int(delay_ms) < 200 for less, delay_ms in joint_rows)
    raw_mm, shaped_mm = map(float, re.search(r"residual vibration: raw ([\d.]+) mm, shaped ([\d.]+) mm",
                                             result.stdout).groups())
    assert shaped_mm * 50 < raw_mm
