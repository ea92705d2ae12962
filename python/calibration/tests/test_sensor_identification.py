"""Identification with a real sensor, over the default workspace plan: the
simulated UR5 recorded by a MEMS-class accelerometer (800 Hz, 0.05 m/s²
noise, quantised to 3.9 mg, 5 cm off the flange), the plan's steps sized for
that noise and its repeats averaged.

Judged by the arm's own linear modes at each pose (`ElasticArm.
linear_modes`), which the identification never sees: every recording
yields modes, and those holding at least 5 % of a response lie close to the
arm's. Many of these recordings hold less response energy than noise over
their five seconds; judged by the share of the energy its fit explains, a
third of them used to be refused.
"""

import dataclasses

import numpy as np
import pytest

import vantrel_calibration as vc
from vantrel_calibration.identify.identification import (MIN_FIT_QUALITY, IdentificationError, group_repeats,
                                                        identify_repeats)

MEMS = vc.Accelerometer(sample_time_s=0.00125, noise_m_s2=0.05, offset_m=(0.05, 0.0, 0.0))
QUANTUM_M_S2 = 0.0383
MATTERS = 0.05
# Over six noise seeds, the modes holding at least 5 % of a response come out
# within 0.09-0.10 % of the arm's frequencies (median) and 2.1-2.6 % of its
# damping ratios. The worst, 3.2-13.7 %, is the top mode at 15-16 Hz, damped
# at ζ ≈ 0.10, which a 0.1 s step hardly excites and the accelerometer sees
# least; its own standard deviation says 1-4 %. The errors over their
# standard deviations have a median of 0.85-0.93 (0.67 if the deviations
# were exact and the noise white): the weakest modes share the residual with
# neighbours a step does not set ringing enough to fit.
MEDIAN_FREQUENCY_TOLERANCE = 0.002
WORST_FREQUENCY_TOLERANCE = 0.15
MEDIAN_DAMPING_TOLERANCE = 0.04
MEDIAN_ERROR_IN_DEVIATIONS = 1.5


def quantised(values):
    return np.round(values / QUANTUM_M_S2) * QUANTUM_M_S2


@pytest.fixture(scope="module")
def arm():
    return vc.ElasticArm()


@pytest.fixture(scope="module")
def plan(arm):
    return vc.workspace_plan(arm.dynamics, MEMS)


@pytest.fixture(scope="module")
def recordings(arm, plan):
    """Every experiment played with noise of its own, as a real sensor's."""
    recordings = []
    for index, experiment in enumerate(plan.experiments):
        run = arm.play(experiment.command_rad, experiment.sample_time_s, dataclasses.replace(MEMS, seed=index))
        recording = experiment.recording(tool_acceleration_m_s2=quantised(run.accelerometer_m_s2),
                                         tool_acceleration_sample_time_s=MEMS.sample_time_s,
                                         accelerometer_offset_m=np.array(MEMS.offset_m))
        recordings.append(dataclasses.replace(recording, path=f"{experiment.name}.npz"))
    return recordings


@pytest.fixture(scope="module")
def identified(recordings):
    """(identifications, refusals) of the plan's experiments, repeats
    identified together."""
    results, refused = [], []
    for group in group_repeats(recordings):
        try:
            results.append(identify_repeats(group, max_modes=6))
        except IdentificationError as error:
            refused.append(str(error))
    return results, refused


def test_every_experiment_of_the_plan_yields_modes(plan, identified):
    results, refused = identified
    assert refused == []
    assert [result.repeats for result in results] == list(plan.repeats.ravel())
    assert any(result.fit_quality < MIN_FIT_QUALITY for result in results), "a case the old judgement refused"


def test_the_modes_that_matter_are_the_arms(arm, identified):
    """About the pose the arm rests at after the step."""
    frequency_errors, damping_errors, in_deviations = [], [], []
    for result in identified[0]:
        truth = arm.linear_modes(result.rest_pose_rad)
        for mode in result.modes:
            if mode.share >= MATTERS:
                k = int(np.argmin(np.abs(truth.frequencies_rad_s - mode.frequency_rad_s)))
                frequency_errors.append(abs(mode.frequency_rad_s / truth.frequencies_rad_s[k] - 1.0))
                damping_errors.append(abs(mode.damping_ratio / truth.damping_ratios[k] - 1.0))
                in_deviations += [abs(mode.frequency_rad_s - truth.frequencies_rad_s[k]) / mode.frequency_std_rad_s,
                                  abs(mode.damping_ratio - truth.damping_ratios[k]) / mode.damping_ratio_std]
    assert len(frequency_errors) > 2 * len(identified[0])
    assert np.median(frequency_errors) < MEDIAN_FREQUENCY_TOLERANCE
    assert np.max(frequency_errors) < WORST_FREQUENCY_TOLERANCE
    assert np.median(damping_errors) < MEDIAN_DAMPING_TOLERANCE
    assert np.median(in_deviations) < MEDIAN_ERROR_IN_DEVIATIONS


def test_the_noise_is_the_sensors_and_what_the_fit_leaves(identified):
    """At rest the sensor shows its noise and a quantiser's (q / √12, the
    noise being wider than a step), divided by √n for n repeats averaged;
    the fit leaves that much and no more."""
    sensor = np.hypot(MEMS.noise_m_s2, QUANTUM_M_S2 / np.sqrt(12.0))
    for result in identified[0]:
        assert result.rest_noise_rms == pytest.approx(sensor / np.sqrt(result.repeats), rel=0.12), result.path
        assert result.noise_rms == pytest.approx(result.rest_noise_rms, rel=0.12), result.path


def test_the_signal_to_noise_is_the_responses_swing_over_the_noise(arm, plan, identified):
    """Against the same experiments played without noise: the largest
    excursion of any channel from its rest, over the free response."""
    results = {(tuple(r.pose_rad), r.excited_axis): r for r in identified[0]}
    quiet = dataclasses.replace(MEMS, noise_m_s2=0.0)
    for experiment in plan.experiments[::13]:
        readings = arm.play(experiment.command_rad, experiment.sample_time_s, quiet).accelerometer_m_s2
        column = experiment.command_rad[:, experiment.excited_axis]
        rest_s = (np.flatnonzero(column != column[-1])[-1] + 1) * experiment.sample_time_s
        free = readings[int(np.ceil(rest_s / MEMS.sample_time_s)):]
        result = results[tuple(experiment.pose_rad), experiment.excited_axis]
        swing = np.max(np.abs(free - free[-1]))
        assert result.signal_to_noise * result.rest_noise_rms == pytest.approx(swing, rel=0.25), experiment.name
