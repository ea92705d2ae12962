"""The joint tracker example: a full run over the example joint-controller
bundle, judged by the SciPy simulation the program prints."""

import json
import math
import os
import re
import subprocess
import sys

EXAMPLES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.join(EXAMPLES, "joint_tracker_ur5_move.py")
BUNDLE = os.path.join(EXAMPLES, "joint_controller_bundle_6axis")
NUMBER = r"[-+]?\d+(?:\.\d*)?(?:e[-+]?\d+)?"


def test_the_example_tracks_every_joint_closer_than_the_raw_move_and_writes_the_plot(tmp_path):
    plot = tmp_path / "tracked.png"
    result = subprocess.run([sys.executable, PROGRAM, "--output", str(plot)], capture_output=True, text=True,
                            check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})

    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "EXAMPLE" in result.stdout and "not a measured UR5" in result.stdout
    rows = re.findall(rf"^(\w+_joint)\s+({NUMBER})\s+({NUMBER})\s+({NUMBER})\s+({NUMBER})\s+({NUMBER})\s+({NUMBER})",
                      result.stdout, flags=re.MULTILINE)
    assert len(rows) == 6
    for name, _, _, raw_rms, raw_peak, tracked_rms, tracked_peak in rows:
        # The default lam_u = 0.01 leaves about a hundredth of the raw error.
        assert float(tracked_rms) * 50 < float(raw_rms), name
        assert float(tracked_peak) * 50 < float(raw_peak), name


def test_the_bundle_is_second_order_with_the_bandwidth_and_damping_it_states():
    with open(os.path.join(BUNDLE, "joint_controller_models.json")) as f:
        artifact = json.load(f)
    assert artifact["num_axes"] == len(artifact["axes"]) == 6
    for axis in artifact["axes"]:
        w = 2.0 * math.pi * axis["natural_frequency_hz"]
        zeta = axis["damping_ratio"]
        assert math.isclose(axis["natural_frequency_rad_s"], w, rel_tol=1e-12)
        assert axis["numerator"] == [w * w]
        assert axis["denominator"] == [1.0, 2.0 * zeta * w, w * w]
        for pole in axis["poles"]:
            assert math.isclose(pole["real"], -zeta * w, rel_tol=1e-12)
            assert math.isclose(abs(pole["imag"]), w * math.sqrt(1.0 - zeta * zeta), rel_tol=1e-12)


def test_the_bundle_readme_states_each_joints_bandwidth_and_damping():
    import re

    import numpy as np
    from scipy import optimize, signal

    with open(os.path.join(BUNDLE, "README.md")) as f:
        rows = re.findall(r"^\| (\d) \| (\w+) \| ([\d.]+) Hz \| ([\d.]+) Hz \| ([\d.]+) \|$", f.read(), re.MULTILINE)
    with open(os.path.join(BUNDLE, "joint_controller_models.json")) as f:
        axes = json.load(f)["axes"]
    assert len(rows) == len(axes) == 6
    for (index, name, frequency_hz, bandwidth_hz, damping), axis in zip(rows, axes):
        assert (int(index), name) == (axis["axis"], axis["joint_name"])
        assert (float(frequency_hz), float(damping)) == (axis["natural_frequency_hz"], axis["damping_ratio"])

        def gain_below_half_power(f_hz, axis=axis):
            _, response = signal.freqs(axis["numerator"], axis["denominator"], worN=[2 * np.pi * f_hz])
            return abs(response[0]) - 1.0 / np.sqrt(2.0)

        crossing_hz = optimize.brentq(gain_below_half_power, 0.1, 100.0)
        assert abs(crossing_hz - float(bandwidth_hz)) < 0.006, name
