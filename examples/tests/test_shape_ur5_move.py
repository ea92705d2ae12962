"""The main job's program: its flexible-joint simulation against SciPy, and a full run."""

import importlib.util
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy import signal

# pinocchio's Python package still imports coal under its old name.
pytestmark = pytest.mark.filterwarnings("ignore:Please update your 'hppfcl' imports:DeprecationWarning")

PROGRAM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "shape_ur5_move.py")


def load_program():
    spec = importlib.util.spec_from_file_location("shape_ur5_move", PROGRAM)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_flexible_joint_simulation_matches_scipy_zero_order_hold():
    program = load_program()
    samples = 800
    command = np.column_stack([np.where(np.arange(samples) > 50, 1.0, 0.0), np.linspace(0.0, -0.5, samples)])
    modes_rad_s = np.tile([60.0, 95.0], (samples, 1))

    angles = program.simulate(command, modes_rad_s)

    for j, w in enumerate(modes_rad_s[0]):
        zeta = program.DAMPING_RATIO
        a = np.array([[0.0, 1.0], [-w * w, -2.0 * zeta * w]])
        continuous = (a, np.array([[0.0], [w * w]]), np.array([[1.0, 0.0]]), np.array([[0.0]]))
        system = signal.cont2discrete(continuous, program.SAMPLE_TIME_S, method="zoh")
        # Start at rest on the first command, as the program does.
        _, expected, _ = signal.dlsim(system, command[:, j] - command[0, j])
        np.testing.assert_allclose(angles[:, j], expected[:, 0] + command[0, j], rtol=0, atol=1e-9)


def test_main_job_prints_the_reduction_and_writes_the_plot(tmp_path):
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
