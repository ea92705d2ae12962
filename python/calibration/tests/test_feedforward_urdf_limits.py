"""The arm's own limits by default: the URDF's position, velocity and effort
limits hold every feedforward command unless the caller gives others, a
command that breaks them is reported (or refused, or stretched, as asked),
and a reference outside the URDF's joint limits is refused naming the
joint."""

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.simulation import elastic_arm

T = 0.001
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.2, -1.4, 1.4, -1.9, -1.3, 0.6])
MODEL = {"urdf_path": vc.example_ur5_urdf(), "stiffness_nm_rad": np.array(elastic_arm.UR5_STIFFNESS_NM_RAD),
         "damping_nms_rad": np.array(elastic_arm.UR5_DAMPING_NMS_RAD)}
# The UR5's URDF: 3.15 rad/s on the three larger joints, 3.2 on the wrist;
# 150 and 28 N·m.
URDF_VELOCITY = np.array([3.15, 3.15, 3.15, 3.2, 3.2, 3.2])
URDF_EFFORT = np.array([150.0, 150.0, 150.0, 28.0, 28.0, 28.0])


def quintic(duration_s=1.0, rest_s=0.1, start=START, goal=GOAL):
    u = np.clip((np.arange(int(round((duration_s + 2 * rest_s) / T)) + 1) * T - rest_s) / duration_s, 0.0, 1.0)
    return start + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (goal - start)


def step(size_rad=0.3, joint=1):
    reference = np.tile(START, (400, 1))
    reference[100:, joint] += size_rad
    return reference


def feedforward(reference, **options):
    return _shaper_core.process_model_feedforward(reference, T, arm_model=MODEL, payload_kg=1.5, **options)


REFERENCES = {"a 0.3 rad step": step, "a move 100 times too fast": lambda: quintic(duration_s=0.01)}


# The fault: a 0.3 rad step gave a command 49 rad off at 60,000 rad/s, and
# a move a hundred times too fast its like, returned without a word unless
# the caller passed limits.
@pytest.mark.parametrize("name", sorted(REFERENCES))
def test_a_command_past_the_urdfs_limits_is_reported_by_default_and_refused_when_asked(name):
    reference = REFERENCES[name]()
    command, diagnostics = feedforward(reference)
    excesses = diagnostics["limit_excesses"]
    quantities = {e["quantity"] for e in excesses}
    assert {"velocity", "effort"} <= quantities, excesses
    velocity = np.abs(np.diff(command, axis=0)).max(axis=0) / T
    for excess in excesses:
        if excess["quantity"] == "velocity":
            assert excess["limit"] == URDF_VELOCITY[excess["joint"]]
            assert excess["peak"] == pytest.approx(velocity[excess["joint"]], rel=1e-12)
        if excess["quantity"] == "effort":
            assert excess["limit"] == URDF_EFFORT[excess["joint"]]
            torque = np.abs(diagnostics["reference_torque_nm"][:, excess["joint"]]).max()
            assert excess["peak"] == pytest.approx(torque, rel=1e-12) and torque > URDF_EFFORT[excess["joint"]]
    with pytest.raises(ValueError, match=r"the command passes the \w+ limit of joint \d \(\w+\): .*limit_policy "
                                         r"'refuse'"):
        feedforward(reference, limit_policy="refuse")
    # Off, only the caller's limits count: none, so nothing is reported.
    assert feedforward(reference, urdf_limits=False)[1]["limit_excesses"] == []


def test_the_callers_limits_replace_the_urdfs_field_by_field():
    reference = quintic(duration_s=0.8)
    _, free = feedforward(reference)
    assert free["limit_excesses"] == []
    slow = _shaper_core.control.shaper.ResidualSwitchLimits(max_velocity_rad_s=np.full(6, 0.5))
    _, bound = feedforward(reference, limits=slow, max_effort_nm=np.full(6, 5.0))
    assert {(e["quantity"], e["limit"]) for e in bound["limit_excesses"]} >= {("velocity", 0.5), ("effort", 5.0)}
    held, stretched = feedforward(reference, limits=slow, limit_policy="stretch_timing", max_time_stretch=10.0)
    assert not [e for e in stretched["limit_excesses"] if e["quantity"] == "velocity"]
    assert np.abs(np.diff(held, axis=0)).max() / T <= 0.5


# The fault: a reference past the joint limits the URDF gives was inverted
# and returned.
@pytest.mark.parametrize("road", ["whole", "stream"])
def test_a_reference_outside_the_urdfs_joint_limits_is_refused_naming_the_joint(road):
    beyond = GOAL.copy()
    beyond[2] = 3.3  # the elbow's limits are ±π
    reference = quintic(goal=beyond)
    message = r"reference_rad row \d+ puts joint 2 \(elbow_joint\) at 3\.\d+ rad, outside its limits"
    with pytest.raises(ValueError, match=message):
        if road == "whole":
            feedforward(reference)
        else:
            stream = _shaper_core.ModelFeedforwardStream(T, arm_model=MODEL, payload_kg=1.5, check_against_raw=False)
            stream.push(reference)
    # Without the URDF's limits the caller takes the reference as it is.
    if road == "whole":
        assert feedforward(reference, urdf_limits=False, check_against_raw=False)[1]["output"] == "feedforward"


def test_the_stream_reports_the_urdfs_limits_as_its_rows_come_out():
    stream = _shaper_core.ModelFeedforwardStream(T, arm_model=MODEL, payload_kg=1.5, check_against_raw=False)
    stream.push(step())
    stream.finish()
    excesses = stream.diagnostics()["limit_excesses"]
    assert any(e["quantity"] == "velocity" and e["limit"] == URDF_VELOCITY[e["joint"]] for e in excesses)
    with pytest.raises(ValueError, match="limit_policy"):
        _shaper_core.ModelFeedforwardStream(T, arm_model=MODEL, payload_kg=1.5, limit_policy="refuse")
