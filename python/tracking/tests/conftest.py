"""Joint-controller bundles for the tracker suites, written as the offline
calibration writes them: a manifest and an artifact of transfer functions."""

import json
import math

import numpy as np
import pytest
from scipy import signal


def lag(time_constant_s):
    """1 / (tau s + 1)."""
    return [1.0], [time_constant_s, 1.0]


def mode(frequency_hz, damping_ratio):
    """w^2 / (s^2 + 2 zeta w s + w^2)."""
    w = 2.0 * math.pi * frequency_hz
    return [w * w], [1.0, 2.0 * damping_ratio * w, w * w]


def write_bundle(directory, transfer_functions):
    """Axis k, numbered k, gets the k-th (numerator, denominator)."""
    directory.mkdir(parents=True, exist_ok=True)
    axes = []
    for k, (numerator, denominator) in enumerate(transfer_functions):
        axes.append({
            "axis": k, "selected_pose": 0, "numerator": numerator, "denominator": denominator,
            "poles": [], "natural_frequency_rad_s": 1.0, "natural_frequency_hz": 1.0 / (2.0 * math.pi),
            "damping_ratio": 1.0, "measured_frequency_min_hz": 0.5, "measured_frequency_max_hz": 60.0,
        })
    artifact = {"schema_version": 1, "model_type": "joint_controller_tf_v1", "num_axes": len(axes),
                "output_sensor": "joint_encoder", "axes": axes}
    manifest = {"schema_version": 1, "model_type": "joint_controller_tf_v1",
                "artifact_filenames": ["joint_controller_models.json"]}
    (directory / "joint_controller_models.json").write_text(json.dumps(artifact))
    (directory / "model_bundle.json").write_text(json.dumps(manifest))
    return str(directory)


TWO_AXES = [lag(0.05), mode(6.0, 0.7)]


def controller_output(numerator, denominator, commands, sample_time_s):
    """The controller's response to a command sequence that starts at rest at
    its first value, one step after each command (SciPy's ZOH and dlsim)."""
    a, b, c, _ = signal.tf2ss(numerator, denominator)
    ad, bd, cd, _, _ = signal.cont2discrete((a, b, c, np.zeros((1, 1))), sample_time_s, method="zoh")
    origin = commands[0]
    padded = np.append(commands - origin, 0.0)
    _, y, _ = signal.dlsim((ad, bd, cd, np.zeros((1, 1)), sample_time_s), padded)
    return y[1:, 0] + origin


@pytest.fixture
def bundle(tmp_path):
    """A two-axis bundle: a first-order lag and a damped 6 Hz mode."""
    return write_bundle(tmp_path / "bundle", TWO_AXES)


@pytest.fixture
def other_bundle(tmp_path):
    """Two faster axes, for reloads."""
    return write_bundle(tmp_path / "other", [lag(0.02), lag(0.03)])
