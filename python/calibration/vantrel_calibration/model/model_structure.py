"""The choice of an arm model's structure by held-out error.

A structure is a choice of the parameter groups a fit frees (linear or
load-stiffening springs; the URDF's bodies or corrected ones). Each is
fitted to every pose; the observations are split by pose into folds, and a
structure's held-out error is how well a fit without each fold predicts
that fold's frequencies. `WITH_COMMON_HARDENING`, opt-in, adds springs
that all stiffen alike. The simpler of two structures within
`SIMPLER_MARGIN` of each other is kept: more parameters must earn their
place in what they predict, not in what they fit.
"""

from dataclasses import dataclass, replace

import numpy as np

from ..identify.blas_threads import one_blas_thread
from .model_identification import (FREQUENCY_SIGMA, MAX_PAIR_LOG_RATIO, MIN_FIT_SHARE, PARAMETER_GROUPS,
                                   ModelIdentificationError, fit_model)
from .mode_weights import check_mode_weights
from .model_start import initial_model
from ..recording.progress import progress, stage

# Held-out errors closer than this fraction prefer the simpler structure.
SIMPLER_MARGIN = 0.1


@dataclass(frozen=True)
class Structure:
    """A choice of which parameter groups a fit frees, by name."""

    name: str
    free: tuple


STRUCTURES = (
    Structure("linear springs, the URDF's bodies", ("stiffness", "damping")),
    Structure("load-stiffening springs, the URDF's bodies", ("stiffness", "damping", "hardening")),
    Structure("linear springs, corrected bodies", ("stiffness", "damping", "mass", "com", "inertia", "added_mass")),
    Structure("load-stiffening springs, corrected bodies", PARAMETER_GROUPS),
)
# The same choice with one more kind of spring: load-stiffening springs that
# share one hardening (`model_identification`'s "common_hardening"), listed
# before the springs that stiffen each their own way, as the simpler. Opt-in
# (`calibrate_model(structures=...)`): a joint whose load the poses never
# change takes the hardening the loaded joints show, where by default it
# keeps the prior's, near linear.
WITH_COMMON_HARDENING = (
    STRUCTURES[0],
    Structure("load-stiffening springs sharing one hardening, the URDF's bodies",
              ("stiffness", "damping", "common_hardening")),
    STRUCTURES[1],
    STRUCTURES[2],
    Structure("load-stiffening springs sharing one hardening, corrected bodies",
              ("stiffness", "damping", "common_hardening", "mass", "com", "inertia", "added_mass")),
    STRUCTURES[3],
)
DEFAULT_FOLDS = 4


def _pose_folds(observations, folds):
    """Each observation's fold: its pose's index among the distinct poses
    (in order of first appearance), modulo `folds`."""
    poses = {}
    return np.array([poses.setdefault((o.payload_kg, tuple(np.round(o.pose_rad, 9))), len(poses)) % folds
                     for o in observations])


def _held_out_error(fit, fold_of, folds):
    """The share-weighted mean |log-ratio| of each fold's frequencies as a
    fit without that fold would predict them, from the fit's local linear
    picture: one Gauss-Newton step of the weighted least squares from the
    whole fit's parameters, with the fold's rows left out. Refits cost a
    whole fit per fold; near the optimum the step is what they converge to.
    A parameter held at its bound stays there."""
    pairs = fit.pairs
    m = len(pairs)
    observation = np.array([pair.observation for pair in pairs], dtype=int)
    shares = np.array([pair.share for pair in pairs])
    row_fold = np.full(len(fit.residuals), -1)
    row_fold[:m] = fold_of[observation]
    row_fold[m:2 * m] = fold_of[observation]
    jacobian, residuals, weights = fit.jacobian, fit.residuals, fit.weights
    errors, error_weights = [], []
    for fold in range(folds):
        held = row_fold == fold
        kept = ~held
        normal = jacobian[kept].T @ (weights[kept, None] * jacobian[kept])
        gradient = jacobian[kept].T @ (weights[kept] * residuals[kept])
        step = -np.linalg.lstsq(normal, gradient, rcond=None)[0]
        predicted = residuals[held] + jacobian[held] @ step
        frequency_rows = held[:m]
        if fit.frequency_deviations is None:
            log_ratio = predicted[:np.count_nonzero(frequency_rows)] * FREQUENCY_SIGMA / np.sqrt(shares[frequency_rows])
        else:
            log_ratio = predicted[:np.count_nonzero(frequency_rows)] * fit.frequency_deviations[frequency_rows]
        errors.extend(np.minimum(np.abs(log_ratio), MAX_PAIR_LOG_RATIO))
        error_weights.extend(shares[frequency_rows])
    return float(np.average(errors, weights=error_weights)) if errors else float("nan")


def select_structure(observations, urdf_path, structures=STRUCTURES, folds=DEFAULT_FOLDS, min_share=MIN_FIT_SHARE,
                     mode_weights="share", robot=None, show_progress=False):
    """Fits every structure of `structures` to the observations and keeps
    the one that predicts held-out poses best: the observations are split
    by pose into `folds` folds, and each structure's error is the
    share-weighted mean |log-ratio| of every fold's frequencies as a fit
    without that fold predicts them (`_held_out_error`). Of two structures
    within `SIMPLER_MARGIN` of each other, the one listed first (the
    simpler) is kept. Every fit weighs the frequencies by `mode_weights`
    (`fit_model`); the held-out errors are share-weighted either way.
    Returns the chosen structure's fit on every pose, its `held_out`
    naming the choice and every structure's error. `robot`: the joints
    held and the tool, as `initial_model` takes them. `show_progress`:
    each fit's progress on standard error (`progress`).

    Raises
    ------
    ValueError
        `mode_weights` is neither "share" nor "noise".
    ModelIdentificationError
        Fewer distinct poses than `folds` (each fold needs one), or as
        `initial_model` and `fit_model`.
    """
    check_mode_weights(mode_weights)
    observations = list(observations)
    fold_of = _pose_folds(observations, folds)
    if len(set(fold_of)) < folds or folds < 2:
        raise ModelIdentificationError(f"the recordings cover {len(set(fold_of))} poses: choosing the model's "
                                       f"structure needs {max(folds, 2)} at least")
    with stage("fitting the model's springs and damping", show_progress):
        start = fit_model(observations, initial_model(urdf_path, observations, robot=robot),
                          free=("stiffness", "damping"), min_share=min_share, mode_weights=mode_weights).model
    fits = [fit_model(observations, start, structure.free, min_share, mode_weights=mode_weights)
            for structure in progress(structures, "fitting the model's structures", show_progress)]
    with one_blas_thread():
        errors = [_held_out_error(fit, fold_of, folds) for fit in fits]
    best = int(np.nanargmin(errors))
    chosen = next(k for k in range(len(structures)) if errors[k] <= errors[best] * (1.0 + SIMPLER_MARGIN))
    held_out = {"chosen": structures[chosen].name,
                "errors": {structure.name: error for structure, error in zip(structures, errors)},
                "folds": folds}
    return replace(fits[chosen], held_out=held_out)
