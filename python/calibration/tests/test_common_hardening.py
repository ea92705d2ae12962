"""One hardening shared by every joint's spring ("common_hardening").

The UR5's first axis is vertical: gravity never loads it, so the plan's
poses show nothing of its spring's hardening. Fitted per joint, it keeps
what the prior and the start say (near linear), and the commands computed
from the model miss the stiffening that a move's inertial torques bring to
that joint: on the simulated arm, whose springs all stiffen, the
feedforward of a move with a wide swing of the first axis then leaves tens
of times more vibration than with the hardening the loaded joints show,
shared. Checked on the simulated arm (`ElasticArm`), never on the model
that made the observations."""

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.model import model_identification as mi
from vantrel_calibration.model import model_start, model_structure
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, read_arm_model, write_arm_model

import arm_observations

T = 0.001
URDF = vc.example_ur5_urdf()
UR5_K = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
HARDENING_RAD2 = 100.0
# The main job's start and goal: the first axis swings 1.7 rad.
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
PER_JOINT = ("stiffness", "damping", "hardening")
SHARED = ("stiffness", "damping", "common_hardening")


def make_arm(payload_kg):
    return vc.ElasticArm(stiffness_nm_rad=UR5_K * [1.1, 0.9, 1.2, 0.85, 1.1, 1.2], payload_kg=payload_kg,
                         hardening_rad2=HARDENING_RAD2)


def observe(arm, poses, seed):
    """What identification reports of `arm` at `poses`, with the shares of
    the same springs and bodies as a model."""
    truth = ArmModel(URDF, arm.stiffness_nm_rad, arm.damping_nms_rad, hardening_rad2=arm.hardening_rad2)
    return arm_observations.observe(arm, truth, poses, seed)


@pytest.fixture(scope="module")
def fits():
    """The arm observed at 1.5 kg at the default plan's poses; its springs
    fitted with a hardening per joint and with one shared."""
    poses = vc.workspace_plan(URDF).poses_rad
    observations = observe(make_arm(1.5), poses, seed=3)
    start = mi.fit_model(observations, model_start.initial_model(URDF, observations),
                         free=("stiffness", "damping")).model
    return {free: mi.fit_model(observations, start, free=free) for free in (PER_JOINT, SHARED)}


def quintic(duration_s=1.0, rest_s=0.1):
    u = np.clip((np.arange(int(round((duration_s + 2 * rest_s) / T)) + 1) * T - rest_s) / duration_s, 0.0, 1.0)
    return START + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (GOAL - START)


def gain(arm, model_path, payload_kg):
    """Times less tool-point residual than raw, the feedforward's command
    from the arm-model file played on the arm."""
    reference = quintic()
    command, _ = _shaper_core.process_model_feedforward(reference, T, arm_model_file=model_path,
                                                        payload_kg=payload_kg, check_against_raw=False)

    def residual_mm(c):
        moving = np.flatnonzero(np.any(np.diff(c, axis=0) != 0.0, axis=1))
        return arm.residual_mm(c, T, int(moving[-1]) + 1, hold_s=2.0)

    return residual_mm(reference) / residual_mm(command)


def written(tmp_path, fit, name):
    document = arm_model_document(fit.model, [0.0, 3.0], [1.5], np.atleast_2d(START),
                                  {"name": name, "free": list(fit.free), "held_out_errors": {}, "chosen_by": "test"},
                                  {"hardening_rad2": fit.standard_deviations.get("common_hardening",
                                                                                 fit.standard_deviations.get(
                                                                                     "hardening"))},
                                  {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})
    return write_arm_model(tmp_path / f"{name}.json", document)


def test_the_unloaded_axis_takes_the_hardening_the_loaded_ones_show(fits):
    per_joint, shared = fits[PER_JOINT].model.hardening_rad2, fits[SHARED].model.hardening_rad2
    # Fitted alone, the first axis's hardening is whatever the start and the
    # prior left: far from the arm's.
    assert abs(per_joint[0] / HARDENING_RAD2 - 1.0) > 0.5
    np.testing.assert_allclose(shared, HARDENING_RAD2, rtol=0.1)
    assert np.all(shared == shared[0])
    deviation = fits[SHARED].standard_deviations["common_hardening"]
    assert deviation.shape == (6,) and np.all(deviation == deviation[0]) and 0.0 < deviation[0] < 0.1 * shared[0]


@pytest.mark.parametrize("payload_kg", [0.0, 3.0])
def test_the_shared_hardening_commands_a_wide_swing_of_the_unloaded_axis_better(fits, tmp_path, payload_kg):
    arm = make_arm(payload_kg)
    paths = {name: written(tmp_path, fits[free], name) for name, free in (("per_joint", PER_JOINT),
                                                                           ("shared", SHARED))}
    # The file is today's: both readers take it as it is.
    np.testing.assert_array_equal(read_arm_model(paths["shared"])[0].hardening_rad2,
                                  fits[SHARED].model.hardening_rad2)
    gains = {name: gain(arm, path, payload_kg) for name, path in paths.items()}
    assert gains["shared"] > 5.0 * gains["per_joint"], gains
    assert gains["shared"] > 100.0, gains


def test_refuses_a_hardening_per_joint_and_a_shared_one_at_once(fits):
    observations = observe(make_arm(1.5), vc.workspace_plan(URDF).poses_rad[:3], seed=0)
    with pytest.raises(ValueError, match="free must name one of 'hardening' .* and 'common_hardening'"):
        mi.fit_model(observations, fits[SHARED].model, free=("stiffness", "hardening", "common_hardening"))
    with pytest.raises(ValueError, match="free must name groups of stiffness, .*; got 'shared_hardening' \\(or "
                                         "'common_hardening' in place of 'hardening'\\)"):
        mi.fit_model(observations, fits[SHARED].model, free=("stiffness", "shared_hardening"))
