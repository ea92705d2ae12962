"""Weighing each identified frequency by its own noise: the model's scatter
beyond the stated deviations is the χ² median's; a fit that weighs by
noise leaves the imprecise modes' error out of the stiffness where the
share weighting takes it in; the held-out error keeps its units; the
default weighting is untouched by the deviations; a weighting that is
neither is refused by name."""

from dataclasses import replace

import numpy as np
import pytest
from scipy import stats

import vantrel_calibration as vc
from vantrel_calibration.model import mode_weights as mw
from vantrel_calibration.model import model_identification as mi
from vantrel_calibration.model import model_structure
from vantrel_calibration.model.arm_model import ArmModel

from arm_observations import model_observations

UR5_K = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
UR5_D = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
LOWER = np.array([-3.0, -3.1, -3.1, -3.1, -3.1, -3.1])
UPPER = np.array([3.0, 0.0, 3.1, 3.1, 3.1, 3.1])
# Modes measured well (a strong mode over many repeats) and badly (a weak
# one in one recording): a hundred times apart, as identification states them.
PRECISE, IMPRECISE = 0.0003, 0.03


def truth():
    return ArmModel(vc.example_ur5_urdf(), UR5_K * [1.1, 0.9, 1.2, 0.8, 1.1, 1.3], UR5_D)


def observe(model, poses, payload_kg, seed, imprecise_share=0.3, model_scatter=0.0):
    """The model's modes with per-mode deviations: a share of them
    imprecise, each frequency off by its own deviation's noise (and a
    scatter common to all, which the deviations do not state)."""
    rng = np.random.default_rng(seed)
    observations = []
    for exact in model_observations(model, poses, payload_kg, seed, frequency_noise=0.0, damping_noise=0.0):
        count = len(exact.frequencies_rad_s)
        relative = np.where(rng.random(count) < imprecise_share, IMPRECISE, PRECISE)
        error = relative * rng.standard_normal(count) + model_scatter * rng.standard_normal(count)
        frequencies = exact.frequencies_rad_s * (1.0 + error)
        observations.append(replace(exact, frequencies_rad_s=frequencies, frequency_stds_rad_s=relative * frequencies))
    return observations


@pytest.fixture(scope="module")
def observations():
    return observe(truth(), np.random.default_rng(1).uniform(LOWER, UPPER, (10, 6)), 1.5, seed=2)


def start():
    return ArmModel(vc.example_ur5_urdf(), UR5_K, UR5_D)


def stiffness_error(fit):
    return np.abs(fit.model.stiffness_nm_rad / truth().stiffness_nm_rad - 1.0).max()


def test_the_floor_is_the_scatter_the_stated_deviations_leave_out():
    assert mw._CHI2_1_MEDIAN == pytest.approx(stats.chi2.median(1), rel=1e-12)
    rng = np.random.default_rng(5)
    stated = rng.choice([0.0005, 0.002, 0.01], 20000)
    for scatter in (0.0, 0.001, 0.004):
        log_ratios = stated * rng.standard_normal(stated.size) + scatter * rng.standard_normal(stated.size)
        floor = mw.model_error_floor(log_ratios, stated)
        if scatter == 0.0:
            assert floor < 2e-4
        else:
            assert floor == pytest.approx(scatter, rel=0.1)
    assert mw.model_error_floor([], []) == 0.0


def test_the_deviations_fall_back_on_the_share_where_none_was_stated():
    shares = np.array([0.64, 0.25, 0.11])
    frequencies = np.array([10.0, 30.0, 60.0])
    stated = mi.ModalObservation(np.zeros(6), 0.0, 0, frequencies, np.full(3, 0.02), shares,
                                 frequency_stds_rad_s=np.array([0.01, np.nan, 0.0]))
    np.testing.assert_allclose(mw.relative_frequency_deviations(stated, 0.003),
                               [0.001, 0.003 / 0.5, 0.003 / np.sqrt(0.11)])
    unstated = replace(stated, frequency_stds_rad_s=None)
    np.testing.assert_allclose(mw.relative_frequency_deviations(unstated, 0.003), 0.003 / np.sqrt(shares))


def test_weighing_by_noise_keeps_the_imprecise_modes_out_of_the_stiffness(observations):
    by_share = mi.fit_model(observations, start(), free=("stiffness", "damping"))
    by_noise = mi.fit_model(observations, start(), free=("stiffness", "damping"), mode_weights="noise")
    assert by_share.frequency_deviations is None
    assert by_noise.frequency_deviations.shape == (len(by_noise.pairs),)
    # The precise modes alone would put every stiffness within a few 1e-4.
    assert stiffness_error(by_noise) < 0.002
    assert stiffness_error(by_noise) < stiffness_error(by_share) / 3.0
    # Every deviation stated covers what the observations hold: no scatter on top.
    assert by_noise.model_error_floor < 1e-4


def test_a_scatter_the_deviations_do_not_state_is_found_and_weighed_in():
    poses = np.random.default_rng(3).uniform(LOWER, UPPER, (10, 6))
    observations = observe(truth(), poses, 1.5, seed=4, model_scatter=0.002)
    fit = mi.fit_model(observations, start(), free=("stiffness", "damping"), mode_weights="noise")
    assert fit.model_error_floor == pytest.approx(0.002, rel=0.3)
    assert fit.frequency_deviations.min() >= fit.model_error_floor
    assert stiffness_error(fit) < 0.01


def test_the_deviations_do_not_touch_the_default_weighting(observations):
    unstated = [replace(o, frequency_stds_rad_s=None) for o in observations]
    with_stds = mi.fit_model(observations, start(), free=("stiffness", "damping"))
    without = mi.fit_model(unstated, start(), free=("stiffness", "damping"))
    np.testing.assert_array_equal(with_stds.model.stiffness_nm_rad, without.model.stiffness_nm_rad)
    np.testing.assert_array_equal(with_stds.residuals, without.residuals)


def test_the_held_out_error_is_a_frequency_error_under_either_weighting(observations):
    structures = model_structure.STRUCTURES[:1]
    errors = {weights: model_structure.select_structure(observations, vc.example_ur5_urdf(), structures,
                                                        mode_weights=weights).held_out["errors"][structures[0].name]
              for weights in mw.MODE_WEIGHTS}
    # Share-weighted mean |log-ratio| of modes a third of which are off by 3 %,
    # the rest by 0.03 %: about 0.3 x 0.8 x 3 % either way.
    for error in errors.values():
        assert 0.002 < error < 0.02


@pytest.mark.parametrize("call", [
    lambda o: mi.fit_model(o, start(), free=("stiffness",), mode_weights="snr"),
    lambda o: model_structure.select_structure(o, vc.example_ur5_urdf(), mode_weights="snr"),
])
def test_an_unknown_weighting_is_refused_by_name(observations, call):
    with pytest.raises(ValueError, match="mode_weights must be one of 'share', 'noise'; got 'snr'"):
        call(observations)
