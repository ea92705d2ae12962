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
  scatter), or, with `mode_weights="noise"` (opt-in), over its own
  standard deviation as the modal fit measured it, with the scatter the
  model adds (`mode_weights`);
- the log-ratio of the paired damping ratios, over `DAMPING_SIGMA`;
- priors that keep what the data cannot tell near the URDF: each link's
  mass and inertia scale near 1 (`INERTIA_PRIOR`), the added mass near 0
  (`ADDED_MASS_PRIOR_KG`), each joint's hardening near 0 (a 30 % stiffening
  at the largest static deflection the poses show is one standard
  deviation; for one hardening shared by every joint, the largest of any
  joint). A uniform scale of every stiffness and every mass leaves the
  modes unchanged; the priors settle it on the URDF's masses.

A robust loss (soft L1 beyond three standard deviations) keeps a mode the
identification got wrong from pulling the rest.

Which parameters are free is the caller's: `free` names the groups
(`FREE_GROUPS`); the others keep the initial model's values.
"common_hardening" frees one hardening that every joint's spring shares,
in place of one per joint ("hardening"): a joint whose load never changes
over the poses (a vertical first axis, which gravity never loads) shows
nothing of its own hardening, and where that hardening matters (the
inertial torques of a move) it then takes what the loaded joints show
rather than whatever the fit started from. A
*structure* is such a choice; `model_structure.select_structure` fits
several and keeps the one that predicts held-out poses best, and
`model_start.initial_model` gives the fit its start.

Each parameter's standard deviation comes from the fit's Jacobian and the
scatter of its residuals, (JᵀJ)⁻¹ σ².
"""

from dataclasses import dataclass, field

import numpy as np
from scipy.optimize import least_squares, linear_sum_assignment

from .arm_model import ArmModel
from ..identify.blas_threads import one_blas_thread
from .mode_weights import check_mode_weights, model_error_floor, relative_frequency_deviations, with_floor

PARAMETER_GROUPS = ("stiffness", "damping", "hardening", "mass", "com", "inertia", "added_mass")
# Every group a fit can free, in the order of its parameter vector: the
# groups above, and one hardening shared by every joint, in place of one per
# joint.
FREE_GROUPS = ("stiffness", "damping", "hardening", "common_hardening", "mass", "com", "inertia", "added_mass")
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


class ModelIdentificationError(ValueError):
    """Modes the model cannot be fitted to; says why."""


@dataclass(frozen=True)
class ModalObservation:
    """What one recording says of the arm: its pose (motor angles at
    rest), the payload it carried, the axis whose step excited it, and its
    modes as arrays (frequencies rad/s, damping ratios, shares), with the
    frequencies' standard deviations (rad/s) where identification stated
    them (None: unknown)."""

    pose_rad: np.ndarray
    payload_kg: float
    excited_axis: int
    frequencies_rad_s: np.ndarray
    damping_ratios: np.ndarray
    shares: np.ndarray
    source: str = None
    frequency_stds_rad_s: np.ndarray = None

    @classmethod
    def from_identification(cls, identification, payload_kg):
        modes = identification.modes
        return cls(np.asarray(identification.pose_rad, dtype=float), float(payload_kg),
                   int(identification.excited_axis), np.array([m.frequency_rad_s for m in modes]),
                   np.array([m.damping_ratio for m in modes]), np.array([m.share for m in modes]),
                   identification.path, np.array([m.frequency_std_rad_s for m in modes]))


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
    selected). With `mode_weights="noise"`, `frequency_deviations` holds
    each pair's relative standard deviation the fit weighed it by (the
    model's scatter `model_error_floor` included), else None."""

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
    frequency_deviations: np.ndarray = field(default=None, repr=False)
    model_error_floor: float = 0.0
    # False when the pairs still changed after the last pairing allowed:
    # the fit and its pairs are then those of that last solve.
    pairing_settled: bool = True

    @property
    def frequency_errors(self):
        return np.array([pair.frequency_error for pair in self.pairs])


# A shared hardening starts this many prior deviations inside its bound: on
# the bound itself, a bounded trust region's scaled steps along it vanish
# whenever the first gradient points into the bound, and the fit stays
# linear whatever the data say.
_COMMON_HARDENING_START = 0.5


class _Parameters:
    """The free parameters of a structure as one vector: logarithms of the
    positive scales, the hardening and added mass as they are (bounded
    below by 0)."""

    def __init__(self, initial, free, max_deflection_rad):
        self.initial = initial
        self.free = tuple(group for group in FREE_GROUPS if group in free)
        n = initial.joint_count
        self.slices, start = {}, 0
        for group in self.free:
            size = 1 if group in ("added_mass", "common_hardening") else 3 * n if group in ("com", "inertia") else n
            self.slices[group] = slice(start, start + size)
            start += size
        self.size = start
        # A joint whose deflection never changes has no hardening to show.
        self.hardening_scale = HARDENING_PRIOR_STIFFENING / (3.0 * np.maximum(max_deflection_rad, 1e-3) ** 2)
        # A shared hardening shows first on the joint that deflects most.
        self.common_hardening_scale = float(np.min(self.hardening_scale))

    def vector(self, model):
        values = {"stiffness": np.log(model.stiffness_nm_rad), "damping": np.log(np.maximum(model.damping_nms_rad, 1e-9)),
                  "hardening": model.hardening_rad2 / self.hardening_scale,
                  "common_hardening": [max(np.mean(model.hardening_rad2) / self.common_hardening_scale,
                                           _COMMON_HARDENING_START)],
                  "mass": np.log(model.mass_scale),
                  "com": model.com_offset_m.ravel() / COM_PRIOR_M, "inertia": np.log(model.inertia_scale).ravel(),
                  "added_mass": [model.added_mass_kg / ADDED_MASS_PRIOR_KG]}
        return np.concatenate([np.atleast_1d(values[group]) for group in self.free]) if self.free else np.zeros(0)

    def bounds(self):
        low = np.full(self.size, -np.inf)
        for group in ("hardening", "common_hardening", "added_mass"):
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
            elif group == "common_hardening":
                changes["hardening_rad2"] = np.full(self.initial.joint_count,
                                                    max(float(value[0]), 0.0) * self.common_hardening_scale)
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
        for group in ("hardening", "common_hardening", "mass", "com", "inertia", "added_mass"):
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
            elif group == "common_hardening":
                value = np.full(model.joint_count, spread[0] * self.common_hardening_scale)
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
    """The observations grouped by payload, with the fit's weights: by
    share, or with `deviations` (per observation, each mode's relative
    frequency deviation, `mode_weights`) by those, the model's scatter
    `floor` added."""

    def __init__(self, observations, min_share, deviations=None):
        self.observations = list(observations)
        self.payloads = sorted({o.payload_kg for o in self.observations})
        self.poses = {}
        self.rows = {}  # observation -> (payload, row of its pose among its payload's poses)
        for index, o in enumerate(self.observations):
            poses = self.poses.setdefault(o.payload_kg, {})
            self.rows[index] = (o.payload_kg, poses.setdefault(tuple(np.round(o.pose_rad, 9)), len(poses)))
        self.poses = {payload: np.array(list(poses)) for payload, poses in self.poses.items()}
        self.kept = [np.flatnonzero(o.shares >= min_share) for o in self.observations]
        # Every observation's modes end to end, and each observation's pose
        # among every payload's poses end to end: a pairing's modes are
        # then gathered by index arrays.
        self._identified = {name: np.concatenate([np.zeros(0)] + [np.asarray(getattr(o, name), dtype=float)
                                                                  for o in self.observations])
                            for name in ("frequencies_rad_s", "damping_ratios", "shares")}
        self._first_mode = np.cumsum([0] + [len(o.frequencies_rad_s) for o in self.observations])
        first_pose = dict(zip(self.payloads, np.cumsum([0] + [len(self.poses[p]) for p in self.payloads])))
        self._pose = np.array([first_pose[payload] + row for payload, row in
                               (self.rows[index] for index in range(len(self.observations)))], dtype=int)
        self.rests = {}
        self.deviations = deviations
        self.floor = 0.0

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
        identified, pose, rank = self._paired(pairs)
        predicted = self._stacked(modes, "damping_ratios")[pose, rank]
        if not np.all(predicted > 0.0):
            raise ValueError("a mode of the model is not an oscillation")
        damping = _logs(predicted / self._identified["damping_ratios"][identified])
        weight = np.sqrt(self._identified["shares"][identified])
        frequency = self.log_ratios(modes, pairs)
        if self.deviations is not None:
            return frequency / self.paired_deviations(pairs), weight * damping / DAMPING_SIGMA
        return weight * frequency / FREQUENCY_SIGMA, weight * damping / DAMPING_SIGMA

    def log_ratios(self, modes, pairs):
        """The paired frequencies' log-ratios, model over identified."""
        identified, pose, rank = self._paired(pairs)
        return _logs(self._stacked(modes, "frequencies_rad_s")[pose, rank]
                     / self._identified["frequencies_rad_s"][identified])

    def _paired(self, pairs):
        """Index arrays of `pairs`, in their order: each identified mode
        among every observation's, its pose among every payload's, and the
        model's rank paired with it."""
        index = [(k, mode, rank) for k in range(len(pairs)) for mode, rank in pairs[k]]
        observation, mode, rank = (np.array(column, dtype=int) for column in zip(*index)) if index else \
            (np.zeros(0, dtype=int),) * 3
        return self._first_mode[observation] + mode, self._pose[observation], rank

    def _stacked(self, modes, name):
        """One field of every payload's `ModelModes`, the payloads' poses
        end to end."""
        return np.concatenate([getattr(modes[payload], name) for payload in self.payloads])

    def stated_deviations(self, pairs):
        """The paired frequencies' relative deviations as identification
        stated them."""
        return np.array([self.deviations[index][mode] for index in range(len(pairs)) for mode, _ in pairs[index]])

    def paired_deviations(self, pairs):
        """Those the fit weighs by: the stated ones with the model's scatter."""
        return with_floor(self.stated_deviations(pairs), self.floor)


def _logs(ratios):
    """The natural logarithms of positive `ratios`; `ValueError` for one
    at or below zero (a model mode that is no longer a mode), which the
    fits take as a model as far off as can be."""
    if np.any(ratios <= 0.0):
        raise ValueError("a paired mode's ratio is not positive: it has no logarithm")
    return np.log(ratios)


# Poses drawn within the joint limits, for the deflections a model will be
# used at beyond those it was identified at.
_WORKSPACE_SAMPLE = 64


def _max_deflections(model, data):
    """Per joint, the largest static deflection under `model` over the
    observations' poses and over poses drawn within the URDF's joint limits
    carrying twice the largest payload observed (1 kg without one): where
    the model will be used. A hardening the identification poses cannot
    show must stay small where it would show."""
    from .arm_model import robot_model

    largest = np.zeros(model.joint_count)
    for payload in data.payloads:
        rigid = model.rigid(payload)
        for pose in data.poses[payload]:
            largest = np.maximum(largest, np.abs(pose - rigid.equilibrium(pose)))
    limits, _ = robot_model(model.urdf_path, model.held_joints)
    low = np.maximum(limits.lowerPositionLimit, -np.pi)
    high = np.minimum(limits.upperPositionLimit, np.pi)
    heaviest = model.rigid(max(2.0 * max(data.payloads), 1.0))
    stiffness = model.stiffness_nm_rad
    for pose in np.random.default_rng(0).uniform(low, high, (_WORKSPACE_SAMPLE, model.joint_count)):
        largest = np.maximum(largest, np.abs(heaviest.gravity_nm(pose)) / stiffness)
    return largest


def fit_model(observations, initial, free=PARAMETER_GROUPS, min_share=MIN_FIT_SHARE, max_pairings=MAX_PAIRINGS,
              mode_weights="share"):
    """Fits the `free` parameter groups of `initial` (an `ArmModel`) to the
    `observations` (`ModalObservation`s); returns a `ModelFit`.

    `mode_weights` says what each paired frequency counts by
    (`mode_weights` module): "share" (the default), or "noise", its own
    standard deviation with the model's scatter, which is estimated again
    at every pairing until it settles with the pairs.

    Raises
    ------
    ValueError
        `free` names a group that is not in `FREE_GROUPS`, or both
        "hardening" and "common_hardening"; `mode_weights` is neither
        "share" nor "noise".
    ModelIdentificationError
        No identified mode pairs with a mode of the model.

    The same observations give the same fit to the bit, whatever the number
    of threads NumPy's and SciPy's BLAS may use: it runs on one of them
    (`blas_threads`).
    """
    with one_blas_thread():
        return _fit_model(observations, initial, free, min_share, max_pairings, mode_weights)


# The model's scatter has settled when a pairing moves it by less than this
# fraction.
_FLOOR_SETTLED = 0.05


def _fit_model(observations, initial, free, min_share, max_pairings, weighting):
    unknown = sorted(set(free) - set(FREE_GROUPS))
    if unknown:
        raise ValueError(f"free must name groups of {', '.join(PARAMETER_GROUPS)}; got {unknown[0]!r} (or "
                         f"'common_hardening' in place of 'hardening')")
    if "hardening" in free and "common_hardening" in free:
        raise ValueError("free must name one of 'hardening' (one per joint) and 'common_hardening' (one for every "
                         "joint), not both")
    check_mode_weights(weighting)
    observations = list(observations)
    deviations = None
    if weighting == "noise":
        deviations = [relative_frequency_deviations(o, FREQUENCY_SIGMA) for o in observations]
    data = _Data(observations, min_share, deviations)
    parameters = _Parameters(initial, free, _max_deflections(initial, data))
    x = parameters.vector(initial)
    modes = data.model_modes(initial)
    pairs = data.pair(modes)

    def floor(modes, pairs):
        if deviations is None:
            return 0.0
        return model_error_floor(data.log_ratios(modes, pairs), data.stated_deviations(pairs))

    data.floor = floor(modes, pairs)
    settled_pairs = False
    for attempt in range(max_pairings):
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
        modes = data.model_modes(parameters.model(x))
        repaired = data.pair(modes)
        scatter = floor(modes, repaired)
        settled = abs(scatter - data.floor) <= _FLOOR_SETTLED * data.floor
        if repaired == pairs and settled:
            settled_pairs = True
            break
        if attempt + 1 == max_pairings:
            # Out of tries: the pairs (and the scatter) stay those the last
            # solve used, so that its residuals, their Jacobian and the
            # pairs returned below describe one and the same problem.
            break
        pairs = repaired
        data.floor = scatter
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
                    residuals=residuals, jacobian=jacobian, weights=weights,
                    frequency_deviations=None if deviations is None else data.paired_deviations(pairs),
                    model_error_floor=data.floor, pairing_settled=settled_pairs)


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
