"""The model file as load_models documents it: its worked example loads, is
the second-order joint it says it is, and the tracked output follows the
reference one sample later, as SciPy's zero-order hold of the same transfer
function shows."""

import json
import math

import numpy as np

import _tracker_core as tc
from conftest import controller_output

DT = 0.002


def documented_example():
    doc = tc.JointTracker.load_models.__doc__
    start = doc.index("::", doc.index("Worked example")) + 2
    return json.loads(doc[start:doc.index("}]}", start) + 3])


def test_the_worked_example_is_the_second_order_joint_it_describes():
    axis = documented_example()["axes"][0]
    w = 2.0 * math.pi * axis["natural_frequency_hz"]
    zeta = axis["damping_ratio"]
    assert math.isclose(axis["natural_frequency_rad_s"], w, rel_tol=1e-6)
    assert np.allclose(axis["numerator"], [w * w], rtol=1e-6)
    assert np.allclose(axis["denominator"], [1.0, 2.0 * zeta * w, w * w], rtol=1e-6)
    by_parts = lambda z: (z.real, z.imag)  # noqa: E731
    assert np.allclose(sorted((complex(p["real"], p["imag"]) for p in axis["poles"]), key=by_parts),
                       sorted(np.roots(axis["denominator"]), key=by_parts), rtol=1e-6)


def test_the_worked_example_loads_and_its_output_follows_the_reference_one_sample_later(tmp_path):
    (tmp_path / "joint_controller_models.json").write_text(json.dumps(documented_example()))
    tracker = tc.JointTracker(config=tc.JointTrackerConfig(num_joints=1, modeled_axis_indices=[0], sample_time_s=DT))
    tracker.load_models(model_directory=str(tmp_path))
    samples = 600
    k = np.arange(samples)
    reference = (0.2 + 0.5 * (0.5 - 0.5 * np.cos(np.pi * np.minimum(k / 250.0, 1.0))))[:, None]
    commands = tracker.optimize_trajectory(reference=tc.JointTrajectory(reference, sample_time_s=DT)).positions_rad
    axis = documented_example()["axes"][0]
    # output[k] is the controller's output one sample after command k.
    output = controller_output(axis["numerator"], axis["denominator"], commands[:, 0], DT)
    raw = controller_output(axis["numerator"], axis["denominator"], reference[:, 0], DT)
    aligned = np.abs(output - reference[:, 0]).max()
    # Read a sample either way, the output tracks worse.
    same_sample = np.abs(output[:-1] - reference[1:, 0]).max()
    two_samples = np.abs(output[1:] - reference[:-1, 0]).max()
    assert aligned * 50 < np.abs(raw - reference[:, 0]).max()
    assert aligned * 2 < min(same_sample, two_samples)
    assert abs(output[-1] - reference[-1, 0]) < 1e-6
