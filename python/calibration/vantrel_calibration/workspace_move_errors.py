"""How workspace networks follow their model along moves: the errors of
their modes and how much more they bend than the model's, on straight
moves drawn across the joint box at given payloads."""

from dataclasses import dataclass

import numpy as np

from .workspace_features import joint_features


@dataclass(frozen=True)
class AxisMoveReport:
    """How one axis's network follows the model along moves: relative
    errors of every frequency and damping ratio it gives, and how much it
    bends. Bending is measured on ln ω against the distance travelled in
    joint space (rad): `slope_variation` sums |change of slope| from sample
    to sample over the moves (1/rad, per rad of travel, over all the axis's
    modes), `largest_bend` is the largest such change at one sample; each
    beside the model's own, `model_slope_variation` and
    `model_largest_bend`, at the same samples."""

    frequency_error_median: float
    frequency_error_max: float
    damping_error_median: float
    slope_variation: float
    model_slope_variation: float
    largest_bend: float
    model_largest_bend: float


def _slope_changes(log_frequencies, step_rad):
    return np.abs(np.diff(log_frequencies, n=2, axis=0)) / step_rad


def errors_along_moves(networks, modes_fn, lower_rad, upper_rad, payloads_kg, move_count=8, samples_per_move=2000,
                       seed=0, features=None):
    """Compares `networks` (one per axis, as `train_workspace_networks`
    gives) with `modes_fn` along `move_count` straight moves, start and goal
    drawn uniformly from the box, each sampled at `samples_per_move` evenly
    spaced poses, at every payload of `payloads_kg`. `features` is the
    `FeatureSet` the networks were trained on (default: the joint angles
    and the payload). Returns one `AxisMoveReport` per axis.

    Raises
    ------
    ValueError
        For a box as `train_workspace_networks`, no payloads, or fewer than
        one move or three samples a move.
    """
    # Imported here: the training module offers this report under its own
    # name too, and imports this module to do so.
    from .workspace_network import _checked_box, _query

    lower, upper = _checked_box(lower_rad, upper_rad)
    payloads = np.atleast_1d(np.asarray(payloads_kg, dtype=float))
    if payloads.ndim != 1 or len(payloads) < 1 or not np.all(np.isfinite(payloads)):
        raise ValueError(f"payloads_kg must be finite payloads, one at least; got {payloads_kg!r}")
    if move_count < 1 or samples_per_move < 3:
        raise ValueError(f"move_count must be at least 1 and samples_per_move at least 3; got {move_count}, "
                         f"{samples_per_move}")
    features = joint_features(len(lower)) if features is None else features
    rng = np.random.default_rng(seed)
    ends = rng.uniform(lower, upper, (move_count, 2, len(lower)))
    path = np.linspace(0.0, 1.0, samples_per_move)[:, None]
    gathered = [{key: [] for key in ("w", "z", "bends", "model_bends", "travel")} for _ in networks]
    for payload in payloads:
        for start, goal in ends:
            poses = start + path * (goal - start)
            step_rad = np.linalg.norm(goal - start) / (samples_per_move - 1)
            frequencies, damping = _query(modes_fn, poses, payload)
            rows = features.rows(poses, payload)
            for network, found in zip(networks, gathered):
                ranks = list(network.ranks)
                w, z = network.modes(rows)
                found["w"].append(np.abs(w / frequencies[:, ranks] - 1.0).ravel())
                found["z"].append(np.abs(z / damping[:, ranks] - 1.0).ravel())
                found["bends"].append(_slope_changes(np.log(w), step_rad))
                found["model_bends"].append(_slope_changes(np.log(frequencies[:, ranks]), step_rad))
                found["travel"].append(step_rad * (samples_per_move - 1))
    reports = []
    for found in gathered:
        travel = sum(found["travel"])
        bends, model_bends = np.concatenate(found["bends"]), np.concatenate(found["model_bends"])
        w, z = np.concatenate(found["w"]), np.concatenate(found["z"])
        reports.append(AxisMoveReport(float(np.median(w)), float(w.max()), float(np.median(z)),
                                      float(bends.sum() / travel), float(model_bends.sum() / travel),
                                      float(bends.max()), float(model_bends.max())))
    return reports
