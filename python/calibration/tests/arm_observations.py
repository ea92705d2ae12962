"""What identification reports of a simulated arm, for the suites that fit
models to it without playing recordings."""

import numpy as np

from vantrel_calibration.model import model_identification as mi


def observe(arm, truth, poses, seed, frequency_noise=0.002, damping_noise=0.05):
    """What identification reports of `arm` at `poses`: its own modes
    (`linear_modes`), with scatter, each recording keeping those that hold
    1 % or more of the tool point's response to its axis's step; shares
    from `truth`, the same arm as a model."""
    rng = np.random.default_rng(seed)
    shares = truth.modes(poses, arm.payload_kg).shares
    observations = []
    for p, pose in enumerate(poses):
        modes = arm.linear_modes(pose)
        for axis in range(len(pose)):
            kept = np.flatnonzero(shares[p, axis] >= 0.01)
            observations.append(mi.ModalObservation(
                pose, arm.payload_kg, axis,
                modes.frequencies_rad_s[kept] * (1 + frequency_noise * rng.standard_normal(len(kept))),
                modes.damping_ratios[kept] * (1 + damping_noise * rng.standard_normal(len(kept))),
                shares[p, axis, kept] / shares[p, axis, kept].sum()))
    return observations


def model_observations(model, poses, payload_kg, seed, frequency_noise=0.002, damping_noise=0.05):
    """What identification would report of `model`: per pose and axis, the
    modes holding 1 % or more of the tool point's response, with scatter."""
    rng = np.random.default_rng(seed)
    modes = model.modes(poses, payload_kg)
    observations = []
    for p, pose in enumerate(poses):
        for axis in range(len(pose)):
            share = modes.shares[p, axis]
            kept = np.flatnonzero(share >= 0.01)
            observations.append(mi.ModalObservation(
                pose, payload_kg, axis, modes.frequencies_rad_s[p, kept] * (1 + frequency_noise
                                                                           * rng.standard_normal(len(kept))),
                modes.damping_ratios[p, kept] * (1 + damping_noise * rng.standard_normal(len(kept))),
                share[kept] / share[kept].sum()))
    return observations
