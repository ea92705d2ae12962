"""Identification of the arm's physical model (`ArmModel`) from the modes
its recordings hold.

The fit
-------
Every recording's identified modes (frequency, damping ratio, share of the
tool point's response) are compared with the model's linearised modes at
the recording's pose and payload. Each identified mode is paired with one
mode of the model, one to one within a recording, by frequency and by how
much the model says a step of the recording's axis rings it; the pairs are
formed again after every refinement, until they no longer change. The
parameters minimise, by SciPy's `least_squares` (trust region, bounds),

- the log-ratio of every paired frequency, weighted by the square root of
  the identified mode's share over `FREQUENCY_SIGMA` (identification's
  scatter);
- the log-ratio of the paired damping ratios, over `DAMPING_SIGMA`;
- priors that keep what the data cannot tell near the URDF: each link's
  mass and inertia scale near 1 (`INERTIA_PRIOR`), the added mass near 0
  (`ADDED_MASS_PRIOR_KG`), each joint's hardening near 0 (a 30 % stiffening
  at the largest static deflection the poses show is one standard
  deviation). A uniform scale of every stiffness and every mass leaves the
  modes unchanged; the priors settle it on the URDF's masses.

A robust loss (soft L1 beyond three standard deviations) keeps a mode the
identification got wrong from pulling the rest.

Which parameters are free is the caller's: `free` names the groups
(`PARAMETER_GROUPS`); the others keep the initial model's values. A
*structure* is such a choice; `select_structure` fits several and keeps the
one that predicts held-out poses best, preferring the simpler of two whose
held-out errors differ by less than `SIMPLER_MARGIN`.

Each parameter's standard deviation comes from the fit's Jacobian and the
scatter of its residuals, (JᵀJ)⁻¹ σ².
"""

from dataclasses import dataclass, field, replace
import math

import numpy as np
from scipy.optimize import least_squares, linear_sum_assignment

from .arm_model import ArmModel

PARAMETER_GROUPS = ("stiffness", "damping", "hardening", "mass", "com", "inertia", "added_mass")
# Frequencies of modes holding much of a response come out of identification
# within a few tenths of a percent; damping ratios within 5-10 %.
FREQUENCY_SIGMA = 0.003
DAMPING_SIGMA = 0.1
INERTIA_PRIOR = 0.2
COM_PRIOR_M = 0.02
ADDED_MASS_PRIOR_KG = 0.5
HARDENING_PRIOR_STIFFENING = 0.3
# Modes holding less of a recording's response do not enter the fit.
MIN_FIT_SHARE = 0.02
# A pair further apart than this (log-ratio) is no pair: the identified mode
# is one the model does not have, or a mode of the model nobody measured.
MAX_PAIR_LOG_RATIO = 0.25
# Pairing: one unit of share mismatch costs as much as this log-ratio.
SHARE_COST = 0.05
ROBUST_SCALE = 3.0
MAX_PAIRINGS = 8
# Steps of one refinement between pairings: a structure that fits converges
# in a dozen; one that cannot wanders, and is judged by where it got.
MAX_STEPS = 40
# Held-out errors closer than this fraction prefer the simpler structure.
SIMPLER_MARGIN = 0.1


class ModelIdentificationError(ValueError):
    """Modes the model cannot be fitted to; says why."""


@dataclass(frozen=True)
class ModalObservation:
    """What one recording says of the arm: its pose (motor angles at
    rest), the payload it carried, the axis whose step excited it, and its
    modes as arrays (frequencies rad/s, damping ratios, shares)."""

    pose_rad: np.ndarray
    payload_kg: float
    excited_axis: int
    frequencies_rad_s: np.ndarray
    damping_ratios: np.ndarray
    shares: np.ndarray
    source: str = None

    @classmethod
    def from_identification(cls, identification, payload_kg):
        modes = identification.modes
        return cls(np.asarray(identification.pose_rad, dtype=float), float(payload_kg),
                   int(identification.excited_axis), np.array([m.frequency_rad_s for m in modes]),
                   np.array([m.damping_ratio for m in modes]), np.array([m.share for m in modes]),
                   identification.path)


@dataclass(frozen=True)
class PairedMode:
    """One identified mode and the model mode paired with it, after the
    fit: `observation` and `mode` index the observations and their modes,
    `rank` the model's mode at that pose (lowest first)."""

    observation: int
    mode: int
    rank: int
    measured_rad_s: float
    model_rad_s: float
    measured_damping: float
    model_damping: float
    share: float

    @property
    def frequency_error(self):
        return self.model_rad_s / self.measured_rad_s - 1.0


@dataclass(frozen=True)
class ModelFit:
    """A fitted `ArmModel` with what the fit says of it.

    `free` the parameter groups that were fitted; `standard_deviations` per
    group, in the parameters' units (NaN for fixed ones); `pairs` every
    identified mode paired with the model's; `cost` the fit's weighted sum
    of squares; `held_out` the structure selection's figures (None when not
    selected)."""

    model: ArmModel
    free: tuple
    standard_deviations: dict
    pairs: tuple
    cost: float
    held_out: dict = None
    # The fit's local linear picture, for held-out errors without refits:
    # residuals (paired frequencies, paired damping ratios, priors), their
    # Jacobian by the free parameters, and the robust loss's weight of each.
    residuals: np.ndarray = field(default=None, repr=False)
    jacobian: np.ndarray = field(default=None, repr=False)
    weights: np.ndarray = field(default=None, repr=False)

    @property
    def frequency_errors(self):
        return np.array([pair.frequency_error for pair in self.pairs])


class _Parameters:
    """The free parameters of a structure as one vector: logarithms of the
    positive scales, the hardening and added mass as they are (bounded
    below by 0)."""

    def __init__(self, initial, free, max_deflection_rad):
        self.initial = initial
        self.free = tuple(group for group in PARAMETER_GROUPS if group in free)
        n = initial.joint_count
        self.slices, start = {}, 0
        for group in self.free:
            size = 1 if group == "added_mass" else 3 * n if group in ("com", "inertia") else n
            self.slices[group] = slice(start, start + size)
            start += size
        self.size = start
        # A joint whose deflection never changes has no hardening to show.
        self.hardening_scale = HARDENING_PRIOR_STIFFENING / (3.0 * np.maximum(max_deflection_rad, 1e-3) ** 2)

    def vector(self, model):
        values = {"stiffness": np.log(model.stiffness_nm_rad), "damping": np.log(np.maximum(model.damping_nms_rad, 1e-9)),
                  "hardening": model.hardening_rad2 / self.hardening_scale, "mass": np.log(model.mass_scale),
                  "com": model.com_offset_m.ravel() / COM_PRIOR_M, "inertia": np.log(model.inertia_scale).ravel(),
                  "added_mass": [model.added_mass_kg / ADDED_MASS_PRIOR_KG]}
        return np.concatenate([np.atleast_1d(values[group]) for group in self.free]) if self.free else np.zeros(0)

    def bounds(self):
        low = np.full(self.size, -np.inf)
        for group in ("hardening", "added_mass"):
            if group in self.slices:
                low[self.slices[group]] = 0.0
        return low, np.full(self.size, np.inf)

    def model(self, x):
        changes = {}
        for group, part in self.slices.items():
            value = x[part]
            if group == "stiffness":
                changes["stiffness_nm_rad"] = np.exp(value)
            elif group == "damping":
                changes["damping_nms_rad"] = np.exp(value)
            elif group == "hardening":
                changes["hardening_rad2"] = np.maximum(value, 0.0) * self.hardening_scale
            elif group == "mass":
                changes["mass_scale"] = np.exp(value)
            elif group == "com":
                changes["com_offset_m"] = value.reshape(-1, 3) * COM_PRIOR_M
            elif group == "inertia":
                changes["inertia_scale"] = np.exp(value).reshape(-1, 3)
            else:
                changes["added_mass_kg"] = max(float(value[0]), 0.0) * ADDED_MASS_PRIOR_KG
        return self.initial.with_parameters(**changes)

    def priors(self, x):
        parts = []
        for group in ("hardening", "mass", "com", "inertia", "added_mass"):
            if group in self.slices:
                value = x[self.slices[group]]
                parts.append(value / INERTIA_PRIOR if group in ("mass", "inertia") else value)
        return np.concatenate(parts) if parts else np.zeros(0)

    def natural(self, x, covariance):
        """Each free group's standard deviation in its own units."""
        deviations = {}
        model = self.model(x)
        for group, part in self.slices.items():
            spread = np.sqrt(np.maximum(np.diag(covariance)[part], 0.0))
            if group == "stiffness":
                value = spread * model.stiffness_nm_rad
            elif group == "damping":
                value = spread * model.damping_nms_rad
            elif group == "hardening":
                value = spread * self.hardening_scale
            elif group == "mass":
                value = spread * model.mass_scale
            elif group == "com":
                value = (spread * COM_PRIOR_M).reshape(-1, 3)
            elif group == "inertia":
                value = spread.reshape(-1, 3) * model.inertia_scale
            else:
                value = spread * ADDED_MASS_PRIOR_KG
            deviations[group] = value
        return deviations


class _Data:
    """The observations grouped by payload, with the fit's weights."""

    def __init__(self, observations, min_share):
        self.observations = list(observations)
        self.payloads = sorted({o.payload_kg for o in self.observations})
        self.poses = {}
        self.rows = {}  # observation -> (payload, row of its pose among its payload's poses)
        for index, o in enumerate(self.observations):
            poses = self.poses.setdefault(o.payload_kg, {})
            self.rows[index] = (o.payload_kg, poses.setdefault(tuple(np.round(o.pose_rad, 9)), len(poses)))
        self.poses = {payload: np.array(list(poses)) for payload, poses in self.poses.items()}
        self.kept = [np.flatnonzero(o.shares >= min_share) for o in self.observations]
        self.rests = {}

    def model_modes(self, model, amplitudes=True):
        """The model's modes at every payload's poses. Each equilibrium's
        search starts from the last one found there: a fit asks about models
        a small step apart."""
        modes = {}
        for payload in self.payloads:
            modes[payload] = model.rigid(payload).modes(self.poses[payload], amplitudes, self.rests.get(payload))
            self.rests[payload] = modes[payload].equilibrium_rad
        return modes

    def pair(self, modes):
        """Per observation, (identified mode, model rank) pairs."""
        pairs = []
        for index, o in enumerate(self.observations):
            payload, row = self.rows[index]
            kept = self.kept[index]
            predicted = modes[payload]
            frequencies = predicted.frequencies_rad_s[row]
            shares = predicted.shares[row, o.excited_axis]
            distance = np.abs(np.log(o.frequencies_rad_s[kept, None] / frequencies[None, :]))
            cost = distance + SHARE_COST * np.abs(o.shares[kept, None] - shares[None, :])
            rows, ranks = linear_sum_assignment(cost)
            pairs.append([(int(kept[i]), int(r)) for i, r in zip(rows, ranks)
                          if distance[i, r] <= MAX_PAIR_LOG_RATIO])
        return pairs

    def residuals(self, modes, pairs):
        """The weighted log-ratios of the paired frequencies and damping
        ratios. A model mode that no longer oscillates (a trial step's
        damping at or past critical) has no ratio: `ValueError`."""
        frequency, damping = [], []
        for index, o in enumerate(self.observations):
            payload, row = self.rows[index]
            predicted = modes[payload]
            for mode, rank in pairs[index]:
                weight = math.sqrt(o.shares[mode])
                if not predicted.damping_ratios[row, rank] > 0.0:
                    raise ValueError("a mode of the model is not an oscillation")
                frequency.append(weight * math.log(predicted.frequencies_rad_s[row, rank] / o.frequencies_rad_s[mode]))
                damping.append(weight * math.log(predicted.damping_ratios[row, rank] / o.damping_ratios[mode]))
        return np.array(frequency) / FREQUENCY_SIGMA, np.array(damping) / DAMPING_SIGMA


# Poses drawn within the joint limits, for the deflections a model will be
# used at beyond those it was identified at.
_WORKSPACE_SAMPLE = 64


def _max_deflections(model, data):
    """Per joint, the largest static deflection under `model` over the
    observations' poses and over poses drawn within the URDF's joint limits
    carrying twice the largest payload observed (1 kg without one): where
    the model will be used. A hardening the identification poses cannot
    show must stay small where it would show."""
    from .arm_model import _urdf_model

    largest = np.zeros(model.joint_count)
    for payload in data.payloads:
        rigid = model.rigid(payload)
        for pose in data.poses[payload]:
            largest = np.maximum(largest, np.abs(pose - rigid.equilibrium(pose)))
    limits = _urdf_model(model.urdf_path)
    low = np.maximum(limits.lowerPositionLimit, -np.pi)
    high = np.minimum(limits.upperPositionLimit, np.pi)
    heaviest = model.rigid(max(2.0 * max(data.payloads), 1.0))
    stiffness = model.stiffness_nm_rad
    for pose in np.random.default_rng(0).uniform(low, high, (_WORKSPACE_SAMPLE, model.joint_count)):
        largest = np.maximum(largest, np.abs(heaviest.gravity_nm(pose)) / stiffness)
    return largest


def _arm_mode_lists(data, tolerance=0.01):
    """Per (payload, pose) the arm's modes its observations show together,
    lowest first: each recording sees the modes its axis rings, and modes of
    two recordings within `tolerance` of each other are one (geometric
    mean)."""
    lists = {}
    for index, o in enumerate(data.observations):
        key = data.rows[index][0], tuple(np.round(o.pose_rad, 9))
        lists.setdefault(key, []).extend(o.frequencies_rad_s[data.kept[index]])
    merged = {}
    for key, frequencies in lists.items():
        groups = []
        for f in sorted(frequencies):
            if groups and f <= groups[-1][0] * (1.0 + tolerance):
                groups[-1].append(f)
            else:
                groups.append([f])
        merged[key] = np.array([np.exp(np.mean(np.log(g))) for g in groups])
    return merged


def _trace_stiffness(urdf_path, lists):
    """Stiffness from the sum of the squared frequencies at the poses where
    every mode of the arm was seen: Σ ω² = trace(M⁻¹ (K + ∂g/∂q)) is linear
    in K. Gravity's derivative is taken at the command: the deflection's
    effect on it is second order. Rough (the trace weighs the high modes
    most), but free of any pairing of modes: a start in the right basin."""
    import pinocchio as pin

    rigid = ArmModel(urdf_path, np.ones(_joint_count(urdf_path)), np.zeros(_joint_count(urdf_path)))
    rows, sums = [], []
    for (payload, pose), frequencies in lists.items():
        if len(frequencies) != rigid.joint_count:
            continue
        arm = rigid.rigid(payload)
        pose = np.array(pose)
        inverse = np.linalg.inv(arm.mass_matrix(pose))
        gravity = pin.computeGeneralizedGravityDerivatives(arm.model, arm.data, pose)
        rows.append(np.diag(inverse))
        sums.append(np.sum(frequencies ** 2) - np.trace(inverse @ gravity))
    if len(rows) < rigid.joint_count:
        return None
    stiffness = np.linalg.lstsq(np.array(rows), np.array(sums), rcond=None)[0]
    return stiffness if np.all(stiffness > 0.0) else None


def _joint_count(urdf_path):
    from .arm_model import _urdf_model

    return _urdf_model(urdf_path).nv


def _diagonal_stiffness(urdf_path, data):
    """Each joint's stiffness as if it moved alone, from the mode its steps
    ring most: K = ω² M_jj, the median over its poses."""
    n = _joint_count(urdf_path)
    rigid = {payload: ArmModel(urdf_path, np.ones(n), np.zeros(n)).rigid(payload) for payload in data.payloads}
    estimates = [[] for _ in range(n)]
    for index, o in enumerate(data.observations):
        if len(o.frequencies_rad_s):
            inertia = rigid[o.payload_kg].mass_matrix(o.pose_rad)[o.excited_axis, o.excited_axis]
            estimates[o.excited_axis].append(o.frequencies_rad_s[int(np.argmax(o.shares))] ** 2 * inertia)
    missing = [j for j in range(n) if not estimates[j]]
    if missing:
        raise ModelIdentificationError(f"no recording of axis {missing[0]} holds a mode: its stiffness cannot be "
                                       f"identified")
    return np.array([np.median(e) for e in estimates])


def initial_model(urdf_path, observations, damping_ratio=0.04):
    """A first guess of the linear-spring model on the URDF's bodies, from
    the observations alone: the stiffness from the trace of the modes
    (`_trace_stiffness`; the single-joint estimate where too few poses show
    every mode), refined by matching each pose's modes in order, lowest to
    lowest, which needs no pairing of modes to recordings; damping at
    `damping_ratio` of critical for each joint alone.

    Raises
    ------
    ModelIdentificationError
        An axis none of whose recordings holds a mode.
    """
    from .mode_branches import _align

    data = _Data(observations, MIN_FIT_SHARE)
    diagonal = _diagonal_stiffness(urdf_path, data)
    lists = _arm_mode_lists(data)
    start = _trace_stiffness(urdf_path, lists)
    start = diagonal if start is None else start
    keys = list(lists)
    n = len(diagonal)

    def model(log_stiffness):
        return ArmModel(urdf_path, np.exp(log_stiffness), np.zeros(n))

    def residual(log_stiffness):
        out = np.zeros((len(keys), n))
        try:
            rigid = {payload: model(log_stiffness).rigid(payload) for payload in data.payloads}
            for k, (payload, pose) in enumerate(keys):
                frequencies = rigid[payload].modes(np.array(pose)).frequencies_rad_s[0]
                rows, ranks = _align(lists[(payload, pose)], frequencies)
                out[k, :len(rows)] = np.log(frequencies[ranks] / lists[(payload, pose)][rows])
        except ValueError:
            out[:] = 10.0
        return out.ravel()

    solution = least_squares(residual, np.log(start), x_scale=1.0, diff_step=1e-4, max_nfev=100)
    stiffness = np.exp(solution.x)
    inertia = np.array([np.median([model(solution.x).rigid(o.payload_kg).mass_matrix(o.pose_rad)[j, j]
                                   for o in data.observations if o.excited_axis == j]) for j in range(n)])
    return ArmModel(urdf_path, stiffness, 2.0 * damping_ratio * np.sqrt(stiffness * inertia))


def fit_model(observations, initial, free=PARAMETER_GROUPS, min_share=MIN_FIT_SHARE, max_pairings=MAX_PAIRINGS):
    """Fits the `free` parameter groups of `initial` (an `ArmModel`) to the
    `observations` (`ModalObservation`s); returns a `ModelFit`.

    Raises
    ------
    ValueError
        `free` names a group that is not in `PARAMETER_GROUPS`.
    ModelIdentificationError
        No identified mode pairs with a mode of the model.
    """
    unknown = sorted(set(free) - set(PARAMETER_GROUPS))
    if unknown:
        raise ValueError(f"free must name groups of {', '.join(PARAMETER_GROUPS)}; got {unknown[0]!r}")
    data = _Data(observations, min_share)
    parameters = _Parameters(initial, free, _max_deflections(initial, data))
    x = parameters.vector(initial)
    pairs = data.pair(data.model_modes(initial))
    for _ in range(max_pairings):
        if not any(pairs):
            raise ModelIdentificationError("no identified mode lies near a mode of the model")

        count = sum(2 * len(p) for p in pairs) + len(parameters.priors(x))

        def residual(vector, pairs=pairs, count=count):
            try:
                modes = data.model_modes(parameters.model(vector), amplitudes=False)
                return np.concatenate([*data.residuals(modes, pairs), parameters.priors(vector)])
            except ValueError:
                # A trial step too soft to carry the arm: as far off as can be.
                return np.full(count, 1e6)

        solution = least_squares(residual, x, bounds=parameters.bounds(), loss="soft_l1", f_scale=ROBUST_SCALE,
                                 x_scale=1.0, diff_step=1e-4, xtol=1e-10, ftol=1e-10, max_nfev=MAX_STEPS)
        x = solution.x
        repaired = data.pair(data.model_modes(parameters.model(x)))
        if repaired == pairs:
            break
        pairs = repaired
    model = parameters.model(x)
    modes = data.model_modes(model)
    frequency, damping = data.residuals(modes, pairs)
    dof = max(1, frequency.size + damping.size - parameters.size)
    scatter = float(np.sum(frequency ** 2) + np.sum(damping ** 2)) / dof
    residuals = solution.fun
    jacobian = _raw_jacobian(residual, x, residuals, parameters.bounds())
    # soft L1's weight in iteratively reweighted least squares: ρ'((r/C)²).
    weights = 1.0 / np.sqrt(1.0 + (residuals / ROBUST_SCALE) ** 2)
    covariance = np.linalg.pinv(jacobian.T @ (weights[:, None] * jacobian)) * scatter
    paired = []
    for index, o in enumerate(data.observations):
        payload, row = data.rows[index]
        for mode, rank in pairs[index]:
            paired.append(PairedMode(index, mode, rank, float(o.frequencies_rad_s[mode]),
                                     float(modes[payload].frequencies_rad_s[row, rank]),
                                     float(o.damping_ratios[mode]), float(modes[payload].damping_ratios[row, rank]),
                                     float(o.shares[mode])))
    return ModelFit(model, parameters.free, parameters.natural(x, covariance), tuple(paired), float(solution.cost),
                    residuals=residuals, jacobian=jacobian, weights=weights)


def _raw_jacobian(residual, x, at, bounds, step=1e-5):
    """The residuals' Jacobian at `x` by forward differences, each step
    taken away from a bound it would cross."""
    low, high = bounds
    columns = []
    for k in range(len(x)):
        h = step * max(1.0, abs(x[k]))
        if x[k] + h > high[k]:
            h = -h
        trial = x.copy()
        trial[k] += h
        columns.append((residual(trial) - at) / h)
    return np.column_stack(columns) if columns else np.zeros((len(at), 0))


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
        log_ratio = predicted[:np.count_nonzero(frequency_rows)] * FREQUENCY_SIGMA / np.sqrt(shares[frequency_rows])
        errors.extend(np.minimum(np.abs(log_ratio), MAX_PAIR_LOG_RATIO))
        error_weights.extend(shares[frequency_rows])
    return float(np.average(errors, weights=error_weights)) if errors else float("nan")


def select_structure(observations, urdf_path, structures=STRUCTURES, folds=DEFAULT_FOLDS, min_share=MIN_FIT_SHARE):
    """Fits every structure of `structures` to the observations and keeps
    the one that predicts held-out poses best: the observations are split
    by pose into `folds` folds, and each structure's error is the
    share-weighted mean |log-ratio| of every fold's frequencies as a fit
    without that fold predicts them (`_held_out_error`). Of two structures
    within `SIMPLER_MARGIN` of each other, the one listed first (the
    simpler) is kept. Returns the chosen structure's fit on every pose, its
    `held_out` naming the choice and every structure's error.

    Raises
    ------
    ModelIdentificationError
        Fewer distinct poses than `folds` (each fold needs one), or as
        `initial_model` and `fit_model`.
    """
    observations = list(observations)
    fold_of = _pose_folds(observations, folds)
    if len(set(fold_of)) < folds or folds < 2:
        raise ModelIdentificationError(f"the recordings cover {len(set(fold_of))} poses: choosing the model's "
                                       f"structure needs {max(folds, 2)} at least")
    start = fit_model(observations, initial_model(urdf_path, observations), free=("stiffness", "damping"),
                      min_share=min_share).model
    fits = [fit_model(observations, start, structure.free, min_share) for structure in structures]
    errors = [_held_out_error(fit, fold_of, folds) for fit in fits]
    best = int(np.nanargmin(errors))
    chosen = next(k for k in range(len(structures)) if errors[k] <= errors[best] * (1.0 + SIMPLER_MARGIN))
    held_out = {"chosen": structures[chosen].name,
                "errors": {structure.name: error for structure, error in zip(structures, errors)},
                "folds": folds}
    return replace(fits[chosen], held_out=held_out)
