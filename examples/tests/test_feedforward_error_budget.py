"""The error budget's arm as a model: the simulated arm off its URDF, read
from its effects into the model's parametrisation, has the very bodies of
the arm's own URDF, and its feedforward leaves that arm at rest."""

import os
import sys
import tempfile

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import feedforward_error_budget as budget  # noqa: E402
import calibrate_elastic_ur5 as calibration_example  # noqa: E402

import _shaper_core  # noqa: E402

# pinocchio's Python package still imports coal under its old name.
pytestmark = pytest.mark.filterwarnings("ignore:Please update your 'hppfcl' imports:DeprecationWarning")
# The undeclared sensor is a 1 cm sphere of 50 g: a point mass in the model
# but for its own 0.4 m r² of inertia.
SENSOR_INERTIA_KG_M2 = 0.4 * 0.05 * 0.01**2


@pytest.fixture(scope="module")
def arm():
    return calibration_example.arms(1.5, 0)[1][1](1.5)


def test_the_model_of_the_arm_has_the_bodies_of_its_true_urdf(arm):
    import pinocchio as pin

    model = budget.true_model(arm).rigid(arm.payload_kg)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "true_arm.urdf")
        with open(path, "w", encoding="utf-8") as out:
            out.write(arm.true_urdf_text)
        truth = pin.buildModelFromUrdf(path)
    tool = truth.frames[truth.getFrameId("tool0")]
    truth.inertias[tool.parentJoint] += pin.Inertia(arm.payload_kg, tool.placement.translation, np.zeros((3, 3)))
    for joint in range(1, truth.njoints):
        ours, theirs = model.model.inertias[joint], truth.inertias[joint]
        assert ours.mass == pytest.approx(theirs.mass, rel=1e-12)
        np.testing.assert_allclose(ours.lever, theirs.lever, atol=1e-12)
        np.testing.assert_allclose(ours.inertia, theirs.inertia,
                                   atol=1e-12 + (SENSOR_INERTIA_KG_M2 if joint == truth.njoints - 1 else 0.0))


def test_the_model_of_the_arm_leaves_it_at_rest(arm):
    start, goal = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]), np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
    u = np.clip((np.arange(1201) * 0.001 - 0.1) / 1.0, 0.0, 1.0)[:, None]
    reference = start + (10 * u**3 - 15 * u**4 + 6 * u**5) * (goal - start)
    command, _ = _shaper_core.process_model_feedforward(reference, 0.001, arm_model=budget.as_dict(
        budget.true_model(arm)), payload_kg=arm.payload_kg, check_against_raw=False)
    raw_mm, fed_mm = (calibration_example.residual_mm(arm, c) for c in (reference, command))
    assert raw_mm / fed_mm > 1e4, (raw_mm, fed_mm)
