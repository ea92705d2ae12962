"""How workspace networks follow their model along moves: the errors of
their modes, how much more they bend than the model's, and the residual
vibration their errors leave a ZVD shaper timed by accrued phase, on
straight moves drawn across the joint box at given payloads.

Closeness alone does not say what a shaper gets. With accrued-phase
timing each mode's taps sit where the phase Σ ω_d·T has advanced by π and
2π, so an error that stays the same along a move costs only at second
order (a ZVD's residual is about (π·ε)²/4 of the unshaped one), while an
error that changes within a few of a mode's periods moves the taps back
and forth and puts a wiggle into the command at the mode's own
frequency. On the simulated arm off its URDF, along the main job's move,
every frequency 1.5 % above the identified model's adds 6 % to the
residual the model's modes leave; a ripple of 0.1 %, one every 0.5 rad of
travel, adds 47 %, and one every 2 rad or 0.05 rad, 2-3 %. The model is
0.04-0.35 % off that arm and its error moves by 0.18 % at most along the
move, which adds 1 %; the networks' error moves by 1-3 % over 0.05-1 rad
of travel and adds 30-80 %.
`timing_residual` measures that harm, `AxisMoveReport` its spread.
"""

from dataclasses import dataclass
import math

import numpy as np

from .workspace_features import joint_features
from .workspace_network import _checked_box, _query

# The shaping stack's sample time, at which moves are timed and shaped.
SAMPLE_TIME_S = 0.001
# The moves are cut into pieces of this much travel on their fastest joint
# and each timed as a quintic whose fastest joint peaks at this speed: 1.9
# s moves, like the main job's (2 rad on the base, 0.3-1.5 rad on the
# joints the modes follow, peaking at 2.5 rad/s on the base and 1-1.5
# rad/s on the others). A move across the whole box timed as one would
# take 5-15 s and ring the modes far less than the moves a job makes.
MOVE_PIECE_RAD = 1.5
MOVE_SPEED_RAD_S = 1.5


@dataclass(frozen=True)
class AxisMoveReport:
    """How one axis's network follows the model along moves: relative
    errors of every frequency and damping ratio it gives, how much it
    bends, and what its errors cost a shaper.

    Bending is measured on ln ω against the distance travelled in joint
    space (rad): `slope_variation` sums |change of slope| from sample to
    sample over the moves (1/rad, per rad of travel, over all the axis's
    modes), `largest_bend` is the largest such change at one sample; each
    beside the model's own, `model_slope_variation` and
    `model_largest_bend`, at the same samples.

    `timing_residual_median` and `timing_residual_max`: over the pieces of
    the moves (each timed as a quintic, see `errors_along_moves`) and the
    payloads, the largest over the axis's modes of `timing_residual`: the
    vibration, as a fraction of the piece's travel, that shaping with the
    network's modes (frequencies and damping ratios) instead of the
    model's leaves the model's mode. `frequency_variation_median` and `frequency_variation_max`: over
    the same pieces, the largest over the axis's modes of how far the
    relative frequency error moves within the piece (its largest less its
    smallest, of ln ω against the model's): what the timing residual
    grows with, where the error's mean costs nothing."""

    frequency_error_median: float
    frequency_error_max: float
    damping_error_median: float
    slope_variation: float
    model_slope_variation: float
    largest_bend: float
    model_largest_bend: float
    timing_residual_median: float = math.nan
    timing_residual_max: float = math.nan
    frequency_variation_median: float = math.nan
    frequency_variation_max: float = math.nan


def _slope_changes(log_frequencies, step_rad):
    return np.abs(np.diff(log_frequencies, n=2, axis=0)) / step_rad


def _checked_series(name, values, shape):
    array = np.asarray(values, dtype=float)
    if array.shape != shape or not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite, of shape {shape}; got {array.shape}")
    return array


def timing_residual(command, frequencies_rad_s, damping_ratios, reference_rad_s, reference_damping,
                    sample_time_s=SAMPLE_TIME_S):
    """The residual vibration that shaping `command` with one set of modes
    instead of the reference leaves each reference mode.

    Each column is one mode, given at every sample of `command` [N]; both
    are shaped by the shaping stack's own ZVD shaper with accrued-phase
    timing, the command then held at its last sample (and the modes at
    their last) until every tap has passed. The difference of the two
    shaped commands drives the reference mode, x'' = ω²(u − x) − 2ζω x',
    its frequency and damping following the samples: each change of the
    difference rings the mode with its own size, in the phase the mode has
    accrued since. Returns [modes]: the amplitude left when both shaped
    commands have come to rest, in the command's unit (for a command from
    0 to 1, a fraction of its travel; an unshaped step leaves 1).

    Raises ValueError naming the argument: a command that is not a finite
    vector of two samples or more, modes that are not finite [N, modes]
    arrays with frequencies > 0 and damping ratios in (0, 1), a sample
    time that is not finite and positive."""
    import _shaper_core

    command = np.asarray(command, dtype=float)
    if command.ndim != 1 or len(command) < 2 or not np.all(np.isfinite(command)):
        raise ValueError(f"command must be a finite vector of two samples or more; got shape {command.shape}")
    if not (math.isfinite(sample_time_s) and sample_time_s > 0.0):
        raise ValueError(f"sample_time_s must be finite and positive; got {sample_time_s!r}")
    frequencies = np.asarray(frequencies_rad_s, dtype=float)
    shape = (len(command), frequencies.shape[1] if frequencies.ndim == 2 else 0)
    series = {name: _checked_series(name, values, shape) for name, values in (
        ("frequencies_rad_s", frequencies), ("damping_ratios", damping_ratios),
        ("reference_rad_s", reference_rad_s), ("reference_damping", reference_damping))}
    if shape[1] < 1 or any(np.any(series[name] <= 0.0) for name in series) or any(
            np.any(series[name] >= 1.0) for name in ("damping_ratios", "reference_damping")):
        raise ValueError("frequencies_rad_s and reference_rad_s must be positive, damping_ratios and "
                         "reference_damping in (0, 1), with one column per mode")
    slowest = min(series["frequencies_rad_s"].min(), series["reference_rad_s"].min())
    hold = int(math.ceil(2.0 * 2.0 * math.pi / slowest / sample_time_s)) + 2
    held = np.r_[command, np.full(hold, command[-1])]

    def padded(values):
        return np.vstack([values, np.repeat(values[-1:], hold, axis=0)])

    w, z = padded(series["frequencies_rad_s"]), padded(series["damping_ratios"])
    w_ref, z_ref = padded(series["reference_rad_s"]), padded(series["reference_damping"])
    residuals = np.empty(shape[1])
    for mode in range(shape[1]):
        shaped = []
        for frequency, damping in ((w, z), (w_ref, z_ref)):
            shaper = _shaper_core.control.runtime.ImpulseShaper(sample_time_s, None, "accrued_phase")
            modes = np.stack([frequency[:, mode], damping[:, mode]], axis=1)[:, None, :]
            shaped.append(np.asarray(shaper.shape_trajectory(held, modes)[0]))
        steps = np.diff(np.r_[0.0, shaped[0] - shaped[1]])
        rate = w_ref[:, mode] * sample_time_s
        phase = np.cumsum(rate * np.sqrt(1.0 - z_ref[:, mode]**2))
        decay = np.cumsum(rate * z_ref[:, mode])
        # A ringing mode keeps its action as its frequency drifts: its
        # amplitude goes as ω^-1/2.
        kept = np.sqrt(w_ref[:, mode] / w_ref[-1, mode]) * np.exp(-(decay[-1] - decay))
        residuals[mode] = abs(np.sum(steps * kept * np.exp(-1j * phase)))
    return residuals


def _quintic(samples):
    s = np.linspace(0.0, 1.0, samples)
    return s**3 * (10.0 - 15.0 * s + 6.0 * s * s)


def _timed_pieces(path, log_frequencies, damping, travel_rad, piece_rad, speed_rad_s):
    """The move cut into pieces of at most `piece_rad` on its fastest
    joint, each timed as a quintic whose fastest joint peaks at
    `speed_rad_s`: yields (command from 0 to 1 at SAMPLE_TIME_S,
    frequencies and damping ratios interpolated at its samples)."""
    pieces = max(int(math.ceil(travel_rad / piece_rad - 1e-9)), 1)
    samples = max(int(math.ceil(1.875 * travel_rad / pieces / speed_rad_s / SAMPLE_TIME_S)) + 1, 2)
    command = _quintic(samples)
    for piece in range(pieces):
        where = (piece + command) / pieces

        def along(values):
            return np.stack([np.interp(where, path, column) for column in np.asarray(values).T], axis=1)

        yield command, np.exp(along(log_frequencies)), along(damping)


def errors_along_moves(networks, modes_fn, lower_rad, upper_rad, payloads_kg, move_count=8, samples_per_move=2000,
                       seed=0, features=None, speed_rad_s=MOVE_SPEED_RAD_S, piece_rad=MOVE_PIECE_RAD):
    """Compares `networks` (one per axis, as `train_workspace_networks`
    gives) with `modes_fn` along `move_count` straight moves, start and goal
    drawn uniformly from the box, each sampled at `samples_per_move` evenly
    spaced poses, at every payload of `payloads_kg`. `features` is the
    `FeatureSet` the networks were trained on (default: the joint angles
    and the payload). For the timing residual each move is cut into pieces
    of at most `piece_rad` on its fastest joint, each timed as a quintic
    whose fastest joint peaks at `speed_rad_s`. Returns one
    `AxisMoveReport` per axis.

    Raises
    ------
    ValueError
        For a box as `train_workspace_networks`, no payloads, fewer than
        one move or three samples a move, or a speed or piece that is not
        finite and positive.
    """
    lower, upper = _checked_box(lower_rad, upper_rad)
    payloads = np.atleast_1d(np.asarray(payloads_kg, dtype=float))
    if payloads.ndim != 1 or len(payloads) < 1 or not np.all(np.isfinite(payloads)):
        raise ValueError(f"payloads_kg must be finite payloads, one at least; got {payloads_kg!r}")
    if move_count < 1 or samples_per_move < 3:
        raise ValueError(f"move_count must be at least 1 and samples_per_move at least 3; got {move_count}, "
                         f"{samples_per_move}")
    for name, value in (("speed_rad_s", speed_rad_s), ("piece_rad", piece_rad)):
        if not (math.isfinite(value) and value > 0.0):
            raise ValueError(f"{name} must be finite and positive; got {value!r}")
    features = joint_features(len(lower)) if features is None else features
    rng = np.random.default_rng(seed)
    ends = rng.uniform(lower, upper, (move_count, 2, len(lower)))
    path = np.linspace(0.0, 1.0, samples_per_move)
    keys = ("w", "z", "bends", "model_bends", "travel", "timing", "variation")
    gathered = [{key: [] for key in keys} for _ in networks]
    for payload in payloads:
        for start, goal in ends:
            poses = start + path[:, None] * (goal - start)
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
                travel = np.abs(goal - start).max()
                timed = zip(_timed_pieces(path, np.log(w), z, travel, piece_rad, speed_rad_s),
                            _timed_pieces(path, np.log(frequencies[:, ranks]), damping[:, ranks], travel, piece_rad,
                                          speed_rad_s))
                for (command, w_piece, z_piece), (_, w_model, z_model) in timed:
                    found["timing"].append(timing_residual(command, w_piece, z_piece, w_model, z_model).max())
                    error = np.log(w_piece / w_model)
                    found["variation"].append((error.max(axis=0) - error.min(axis=0)).max())
    reports = []
    for found in gathered:
        travel = sum(found["travel"])
        bends, model_bends = np.concatenate(found["bends"]), np.concatenate(found["model_bends"])
        w, z = np.concatenate(found["w"]), np.concatenate(found["z"])
        reports.append(AxisMoveReport(float(np.median(w)), float(w.max()), float(np.median(z)),
                                      float(bends.sum() / travel), float(model_bends.sum() / travel),
                                      float(bends.max()), float(model_bends.max()),
                                      float(np.median(found["timing"])), float(max(found["timing"])),
                                      float(np.median(found["variation"])), float(max(found["variation"]))))
    return reports
