"""Pose-following shaping with the arm's exact modes, judged on the
simulated UR5 off its URDF (examples/following_harm.py): each axis shaped
for the modes holding 5 % of its strain energy at the goal, those modes
following the pose. Without smoothing a crossing of two ranks steps the
command; with the opt-in tap-schedule smoothing the command stays within
1.5 times the raw command's peak acceleration and 5 times its peak jerk,
and leaves less vibration than the raw move."""

import os
import sys

import pytest

EXAMPLES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, EXAMPLES)
import following_harm as harm  # noqa: E402

SMOOTHING = harm.SMOOTHING
# pinocchio's Python package still imports coal under its old name.
pytestmark = pytest.mark.filterwarnings("ignore:Please update your 'hppfcl' imports:DeprecationWarning")


@pytest.fixture(scope="module")
def scene():
    arm = harm.arm_off_its_urdf(1.5)
    moves = dict(harm.moves(3, 0))
    return arm, harm.ExactModes(arm), {name: moves[name] for name in ("move 2", "main job")}


@pytest.mark.parametrize("timing", ["instantaneous", "accrued_phase"])
@pytest.mark.parametrize("move", ["move 2", "main job"])
def test_smoothed_following_is_never_worse_and_never_rougher(scene, move, timing):
    arm, exact, moves = scene
    raw = moves[move]
    raw_mm = harm.calibration_example.residual_mm(arm, raw)
    reduction, acceleration, jerk = harm.judge(
        arm, raw, harm.shape(raw, exact, switching=False, timing=timing, smoothing=SMOOTHING), raw_mm)
    assert reduction > 1.0
    assert acceleration <= 1.5
    assert jerk <= 5.0


def test_without_smoothing_a_crossing_steps_the_command(scene):
    arm, exact, moves = scene
    raw = moves["move 2"]
    shaped = harm.shape(raw, exact, switching=False)
    _, acceleration, jerk = harm.judge(arm, raw, shaped, harm.calibration_example.residual_mm(arm, raw))
    assert acceleration > 10.0 and jerk > 100.0
