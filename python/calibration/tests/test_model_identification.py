"""Identification of the arm's model from modes: an arm whose stiffness,
stiffening, damping and bodies differ from the URDF's is recovered well
enough to predict its modes at poses and payloads it was never measured at;
the structure is chosen by held-out error; the uncertainties it states are
the scatter refits show."""

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.model import model_identification as mi
from vantrel_calibration.model import model_start, model_structure
from vantrel_calibration.model.arm_model import ArmModel

from arm_observations import model_observations as observe

UR5_K = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
UR5_D = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
LOWER = np.array([-3.0, -3.1, -3.1, -3.1, -3.1, -3.1])
UPPER = np.array([3.0, 0.0, 3.1, 3.1, 3.1, 3.1])


def true_arm():
    """Stiffer and softer joints than the defaults, two that stiffen with
    load, bodies 10-15 % off the URDF's and a 50 g sensor 5 cm off the
    flange."""
    return ArmModel(vc.example_ur5_urdf(), UR5_K * [1.1, 0.9, 1.2, 0.8, 1.1, 1.3], UR5_D,
                    hardening_rad2=[0, 40, 60, 100, 100, 0], mass_scale=[1.1, 0.88, 1.12, 0.9, 1.13, 0.87],
                    inertia_scale=[0.9, 1.12, 0.87, 1.1, 0.9, 1.14], added_mass_kg=0.05,
                    added_mass_offset_m=[0.05, 0, 0])


def workspace_poses(count, seed):
    return np.random.default_rng(seed).uniform(LOWER, UPPER, (count, 6))


@pytest.fixture(scope="module")
def recovered():
    truth = true_arm()
    return truth, model_structure.select_structure(observe(truth, workspace_poses(12, 1), 1.5, seed=2), vc.example_ur5_urdf())


def test_the_arm_is_recovered_well_enough_to_predict_it_anywhere(recovered):
    truth, fit = recovered
    assert fit.held_out["chosen"] == "load-stiffening springs, corrected bodies"
    poses = workspace_poses(150, 7)
    for payload_kg in (0.0, 1.5, 3.0):
        error = np.abs(fit.model.modes(poses, payload_kg).frequencies_rad_s
                       / truth.modes(poses, payload_kg).frequencies_rad_s - 1)
        assert np.median(error) < 0.005 and error.max() < 0.02, payload_kg
    np.testing.assert_allclose(fit.model.damping_nms_rad, truth.damping_nms_rad, rtol=0.1)


def test_a_structure_without_the_arms_effects_predicts_worse(recovered):
    _, fit = recovered
    errors = fit.held_out["errors"]
    assert errors["linear springs, the URDF's bodies"] > 2 * errors[fit.held_out["chosen"]]


def test_an_arm_as_its_urdf_says_keeps_the_simplest_structure():
    truth = ArmModel(vc.example_ur5_urdf(), UR5_K, UR5_D)
    fit = model_structure.select_structure(observe(truth, workspace_poses(8, 3), 0.0, seed=4), vc.example_ur5_urdf())
    assert fit.held_out["chosen"] == "linear springs, the URDF's bodies"
    # What docs/results.md states for the arm as its URDF, calibrated from its
    # recordings: stiffness within 0.42 %, damping within 6.4 % (0.19 % and
    # 2.0 % here).
    np.testing.assert_allclose(fit.model.stiffness_nm_rad, UR5_K, rtol=0.0042)
    np.testing.assert_allclose(fit.model.damping_nms_rad, UR5_D, rtol=0.064)


def test_the_stated_uncertainty_is_the_scatter_of_refits():
    truth = ArmModel(vc.example_ur5_urdf(), UR5_K, UR5_D)
    poses = workspace_poses(8, 5)
    start = ArmModel(vc.example_ur5_urdf(), UR5_K * 1.05, UR5_D)
    fits = [mi.fit_model(observe(truth, poses, 0.0, seed), start, free=("stiffness", "damping"))
            for seed in range(8)]
    stated = np.median([fit.standard_deviations["stiffness"] for fit in fits], axis=0)
    scatter = np.std([fit.model.stiffness_nm_rad for fit in fits], axis=0, ddof=1)
    # Eight refits estimate a spread to within a factor of about two.
    assert np.all(scatter < 2.5 * stated) and np.all(scatter > stated / 2.5)
    assert np.isnan(fits[0].standard_deviations.get("hardening", np.nan)).all()


def test_refuses_what_it_cannot_fit():
    observations = observe(ArmModel(vc.example_ur5_urdf(), UR5_K, UR5_D), workspace_poses(3, 0), 0.0, seed=0)
    with pytest.raises(ValueError, match="free must name groups of stiffness"):
        mi.fit_model(observations, ArmModel(vc.example_ur5_urdf(), UR5_K, UR5_D), free=("stiffnes",))
    with pytest.raises(mi.ModelIdentificationError, match="the recordings cover 3 poses"):
        model_structure.select_structure(observations, vc.example_ur5_urdf())
    silent = [o for o in observations if o.excited_axis != 5]
    with pytest.raises(mi.ModelIdentificationError, match="no recording of axis 5 holds a mode"):
        model_start.initial_model(vc.example_ur5_urdf(), silent)


@pytest.mark.parametrize("start_scale", [0.8, 1.2])
def test_pairs_that_do_not_settle_are_returned_with_the_residuals_they_were_solved_with(start_scale):
    # Fault caught: out of pairing tries, the fit returned the pairs of a
    # pairing it never solved, so its residuals, their Jacobian and its
    # pairs no longer matched: the held-out errors misaligned or crashed.
    observations = observe(true_arm(), workspace_poses(8, 1), 1.5, seed=2)
    fit = mi.fit_model(observations, ArmModel(vc.example_ur5_urdf(), UR5_K * start_scale, UR5_D), max_pairings=1)
    assert not fit.pairing_settled
    pairs = len(fit.pairs)
    solved = np.array([np.sqrt(p.share) * np.log(p.model_rad_s / p.measured_rad_s) for p in fit.pairs])
    np.testing.assert_allclose(fit.residuals[:pairs], solved / mi.FREQUENCY_SIGMA, atol=1e-9)
    assert fit.jacobian.shape[0] == len(fit.residuals)
    folds = model_structure._pose_folds(observations, model_structure.DEFAULT_FOLDS)
    assert np.isfinite(model_structure._held_out_error(fit, folds, model_structure.DEFAULT_FOLDS))
