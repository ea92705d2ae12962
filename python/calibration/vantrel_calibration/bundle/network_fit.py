"""The per-axis networks of a shaper bundle, fitted to the identified modes.

Each axis's network reads the pose features the shaping stack computes for
that axis, the angles of all joints and the axis's own joint-space inertia
(feature names "j0_rad" ... and "inertia"), and gives the frequency and
damping ratio of each mode the axis is shaped for.

A mode must not only be right at the calibrated poses: it must change
smoothly along a move. A ReLU network bends wherever a unit switches on or
off, and a mode that bends along a move makes the shaper's impulses change
their pace at once: a step in the shaped command's acceleration, which sets
the arm ringing. On the UR5 of example-robot-data, networks of 8 to 16
fitted units that followed the calibration poses to 1-3 % left 3 to 10 times
the residual vibration of an affine fit, which follows them to 2 % (median)
but bends nowhere.

So each frequency is a quadratic function of the features, fitted by ridge
regression to relative errors, its ridge chosen by cross-validation over the
poses (an affine function when no quadratic term earns its keep); the log
damping ratios are affine. The quadratic is then written as a ReLU network
that bends often and little: along each principal direction of its
quadratic form, the square is interpolated between `KNOTS` evenly spaced
knots, one unit each, so each bend is a small fraction of the curvature;
the affine part runs through units whose bias keeps them active well beyond
the calibrated poses.

Two fixed ReLU layers after it clamp every frequency and damping ratio into
a band around the identified ones, so that no pose, however far from the
calibrated ones, yields a mode the shaper would refuse.
"""

from dataclasses import dataclass

import numpy as np

# A ridge on the affine weights (in normalised features), relative to the
# fit's weight: enough to keep a feature that barely varies from being
# fitted to noise, too little to bias the others.
AFFINE_RIDGE = 1e-6
# The ridges on the quadratic terms cross-validation chooses from; infinity
# is the affine fit.
QUADRATIC_RIDGES = (1e-3, 3e-3, 1e-2, 3e-2, 1e-1, np.inf)
CROSS_VALIDATION_FOLDS = 5
# Knots per principal direction of a quadratic: its PL interpolation then
# lies within 1/(4·(KNOTS-1)²) of the square's range, and each bend is
# 1/(KNOTS-1) of its curvature.
KNOTS = 16
# A principal direction whose curvature is below this fraction of the
# largest is left out.
DIRECTION_FLOOR = 0.02
# Relative weight of a log-damping error against a relative frequency error:
# a ZVD shaper barely notices 10 % of damping, but does notice 10 % of
# frequency.
DAMPING_WEIGHT = 0.2
# The clamp band: frequencies between half the lowest and twice the highest
# identified, damping ratios between a fifth of the lowest and three times
# the highest (at most 0.5).
FREQUENCY_BAND = (0.5, 2.0)
DAMPING_BAND = (0.2, 3.0)
# The order head's logit: far enough from 0 that any probability threshold
# of the shaping stack (between 1e-5 and 1 - 1e-5) reads it as certain.
ORDER_LOGIT = 12.0


def feature_names(joint_count):
    """The bundle's features: every joint's angle, then the axis's inertia."""
    return [f"j{k}_rad" for k in range(joint_count)] + ["inertia"]


def feature_units(joint_count):
    return ["rad"] * joint_count + ["kg_m2"]


def pose_features(dynamics, poses_rad, axes):
    """The network input of every axis at every pose, [poses, axes,
    joints + 1], as the shaping stack computes it: the pose's joint angles
    and the diagonal entry of the joint-space mass matrix for the axis (the
    `Dynamics` with the payload the arm carries)."""
    poses = np.atleast_2d(np.asarray(poses_rad, dtype=float))
    features = np.empty((len(poses), axes, poses.shape[1] + 1))
    for p, pose in enumerate(poses):
        inertia = np.diag(dynamics.get_mass_matrix(pose))
        features[p, :, :-1] = pose
        features[p, :, -1] = inertia[:axes]
    return features


@dataclass(frozen=True)
class AxisNetwork:
    """One axis's network in feature units: a hidden ReLU layer, then per
    mode a frequency (rad/s) and a log damping ratio, each clamped into its
    band."""

    hidden_weight: np.ndarray  # [units, features]
    hidden_bias: np.ndarray  # [units]
    output_weight: np.ndarray  # [2 modes, units]: rows ω_0, ln ζ_0, ω_1, ...
    output_bias: np.ndarray  # [2 modes]
    lower: np.ndarray  # [2 modes]: band of each output
    upper: np.ndarray

    @property
    def mode_count(self):
        return len(self.output_bias) // 2

    def outputs(self, features):
        """[poses, 2 modes]: (ω, ln ζ) of each mode at each feature row."""
        hidden = np.maximum(np.atleast_2d(features) @ self.hidden_weight.T + self.hidden_bias, 0.0)
        return np.clip(hidden @ self.output_weight.T + self.output_bias, self.lower, self.upper)

    def modes(self, features):
        """(frequencies rad/s, damping ratios), each [poses, modes]."""
        outputs = self.outputs(features)
        return outputs[:, 0::2], np.exp(outputs[:, 1::2])

    def layers(self):
        """The body layers and the two heads as the bundle stores them:
        [(weight, bias), ...] for the body, then the order and mode heads.
        The clamp is two ReLU layers: z = relu(y - lower), u = relu(upper -
        lower - z), and the mode head gives upper - u."""
        outputs = len(self.output_bias)
        identity = np.eye(outputs)
        body = [(self.hidden_weight, self.hidden_bias),
                (self.output_weight, self.output_bias - self.lower),
                (-identity, self.upper - self.lower)]
        order = (np.zeros((1, outputs)), np.array([ORDER_LOGIT]))
        mode = (-identity, self.upper.copy())
        return body, order, mode


@dataclass(frozen=True)
class FitReport:
    """How well a network fits: relative frequency errors and damping-ratio
    errors (relative) over the poses given to the fit, and over the poses
    held out of it, if any (NaN without)."""

    frequency_error_median: float
    frequency_error_max: float
    damping_error_median: float
    held_out_frequency_error_median: float = float("nan")
    held_out_frequency_error_max: float = float("nan")
    held_out_damping_error_median: float = float("nan")


def _relative_errors(network, features, frequencies, damping):
    predicted_w, predicted_z = network.modes(features)
    valid = np.isfinite(frequencies)
    return (np.abs(predicted_w - frequencies)[valid] / frequencies[valid],
            np.abs(predicted_z - damping)[valid] / damping[valid])


def _normalise(x):
    """Centre and scale of every feature column; a feature that does not
    change over the poses (the last joint's own inertia, say) varies only by
    rounding, which scaled up would be fitted: it gets scale infinity and
    enters as a constant."""
    centre, scale = x.mean(axis=0), x.std(axis=0)
    scale[scale <= 1e-6 * (np.abs(centre) + 1.0)] = np.inf
    return centre, scale


def _quadratic_design(xn):
    upper = np.triu_indices(xn.shape[1])
    return np.hstack([np.ones((len(xn), 1)), xn, (xn[:, :, None] * xn[:, None, :])[:, upper[0], upper[1]]])


def _solve(design, features, target, weight, ridge):
    """Weighted ridge regression over `_quadratic_design` columns: the
    affine ones under AFFINE_RIDGE (the constant free), the quadratic ones
    under `ridge`, all of them left out when it is infinite."""
    columns = design.shape[1] if np.isfinite(ridge) else 1 + features
    penalty = np.full(columns, ridge if np.isfinite(ridge) else 0.0)
    penalty[:1 + features] = AFFINE_RIDGE
    penalty[0] = 0.0
    weighted = design[:, :columns] * weight[:, None]
    normal = weighted.T @ weighted + np.diag(penalty * len(design) * np.mean(weight**2))
    coefficients = np.zeros(design.shape[1])
    coefficients[:columns] = np.linalg.lstsq(normal, weighted.T @ (target * weight), rcond=None)[0]
    return coefficients


def _chosen_ridge(design, features, target, weight):
    """The ridge of QUADRATIC_RIDGES whose fits, each without one fold of
    the poses, predict that fold best (mean squared weighted error)."""
    folds = np.arange(len(design)) % CROSS_VALIDATION_FOLDS
    if len(design) < 2 * CROSS_VALIDATION_FOLDS:
        return np.inf
    errors = []
    for ridge in QUADRATIC_RIDGES:
        error = 0.0
        for fold in range(CROSS_VALIDATION_FOLDS):
            held = folds == fold
            coefficients = _solve(design[~held], features, target[~held], weight[~held], ridge)
            error += np.sum((weight[held] * (design[held] @ coefficients - target[held]))**2)
        errors.append(error)
    return QUADRATIC_RIDGES[int(np.argmin(errors))]


def _as_relu_units(coefficients, features, low, high):
    """The quadratic `coefficients` (over `_quadratic_design` of `features`
    normalised features) as (affine weight, bias, unit weights, unit biases,
    unit output weights): each principal direction v of the quadratic form
    with curvature λ, over [low·v, high·v] of the feature box, gives
    `KNOTS` - 2 units relu(v·x - t_k) of output weight 2λh, and an affine
    remainder."""
    bias, affine = coefficients[0], coefficients[1:1 + features].copy()
    form = np.zeros((features, features))
    form[np.triu_indices(features)] = coefficients[1 + features:]
    form = 0.5 * (form + form.T)
    curvatures, directions = np.linalg.eigh(form)
    units_w, units_b, units_out = [], [], []
    largest = np.abs(curvatures).max(initial=0.0)
    for curvature, direction in zip(curvatures, directions.T):
        if largest == 0.0 or abs(curvature) < DIRECTION_FLOOR * largest:
            continue
        lo = np.minimum(direction * low, direction * high).sum()
        hi = np.maximum(direction * low, direction * high).sum()
        knots = np.linspace(lo, hi, KNOTS)
        h = knots[1] - knots[0]
        # s² on [lo, hi] as lo² + (lo + t1)(s - lo) + Σ 2h relu(s - t_k),
        # k = 1 … KNOTS-2; beyond the ends it goes on straight.
        affine += curvature * (lo + knots[1]) * direction
        bias += curvature * (lo * lo - (lo + knots[1]) * lo)
        for knot in knots[1:-1]:
            units_w.append(direction)
            units_b.append(-knot)
            units_out.append(2.0 * h * curvature)
    return affine, bias, np.array(units_w).reshape(-1, features), np.array(units_b), np.array(units_out)


def fit_axis_network(features, frequencies_rad_s, damping_ratios):
    """Fits one axis's network: `features` [poses, features], targets
    [poses, modes] (NaN where a mode was not identified at a pose, which
    the fit then ignores). Deterministic: linear solves, and folds that
    follow the poses' order.

    Raises
    ------
    ValueError
        When the shapes disagree, or a mode has no finite target at all.
    """
    x = np.asarray(features, dtype=float)
    w = np.asarray(frequencies_rad_s, dtype=float)
    z = np.asarray(damping_ratios, dtype=float)
    if x.ndim != 2 or w.ndim != 2 or w.shape != z.shape or len(w) != len(x):
        raise ValueError(f"features [poses, features] and targets [poses, modes] disagree: {x.shape}, {w.shape}, "
                         f"{z.shape}")
    valid = np.isfinite(w) & np.isfinite(z)
    if not valid.any(axis=0).all():
        raise ValueError("every mode needs an identified frequency at one pose at least")
    modes, outputs, count = w.shape[1], 2 * w.shape[1], x.shape[1]
    centre, scale = _normalise(x)
    xn = (x - centre) / scale
    design = _quadratic_design(xn)
    # The calibrated feature box, widened by its own width on every side:
    # within it the affine units stay on. The squares are interpolated over
    # the calibrated box itself, beyond which each output goes on straight.
    low, high = xn.min(axis=0), xn.max(axis=0)
    low, high = low - (high - low), high + (high - low)
    affine = np.zeros((outputs, count))
    bias = np.zeros(outputs)
    unit_w, unit_b, unit_out = [], [], []
    for output in range(outputs):
        mode = output // 2
        rows = valid[:, mode]
        if output % 2 == 0:
            # ω, fitted for relative errors.
            target, weight = w[rows, mode], 1.0 / w[rows, mode]
            ridge = _chosen_ridge(design[rows], count, target, weight)
        else:
            target, weight = np.log(z[rows, mode]), np.full(rows.sum(), DAMPING_WEIGHT)
            ridge = np.inf
        coefficients = _solve(design[rows], count, target, weight, ridge)
        a, b, uw, ub, uo = _as_relu_units(coefficients, count, xn.min(axis=0), xn.max(axis=0))
        affine[output], bias[output] = a, b
        for u in range(len(ub)):
            unit_w.append(uw[u])
            unit_b.append(ub[u])
            out = np.zeros(outputs)
            out[output] = uo[u]
            unit_out.append(out)
    # The affine part as ReLU units that stay on over the widened box.
    lift = np.maximum(0.0, -np.minimum(affine * low, affine * high).sum(axis=1)) + 1.0
    weight_n = np.vstack([affine] + ([np.array(unit_w)] if unit_w else []))
    bias_n = np.concatenate([lift, np.array(unit_b)])
    head = np.hstack([np.eye(outputs)] + ([np.array(unit_out).T] if unit_out else []))
    # Back to feature units (a constant feature's infinite scale zeroes its
    # weights).
    hidden_weight = weight_n / scale
    hidden_bias = bias_n - hidden_weight @ centre
    finite_w = np.where(valid, w, np.nan)
    finite_z = np.where(valid, z, np.nan)
    lower, upper = np.empty(outputs), np.empty(outputs)
    lower[0::2] = FREQUENCY_BAND[0] * np.nanmin(finite_w, axis=0)
    upper[0::2] = FREQUENCY_BAND[1] * np.nanmax(finite_w, axis=0)
    lower[1::2] = np.log(DAMPING_BAND[0] * np.nanmin(finite_z, axis=0))
    upper[1::2] = np.log(np.minimum(0.5, DAMPING_BAND[1] * np.nanmax(finite_z, axis=0)))
    return AxisNetwork(hidden_weight, hidden_bias, head, bias - lift, lower, upper)


def fit_report(network, features, frequencies_rad_s, damping_ratios, held_out=None, held_out_network=None):
    """`FitReport` of `network` on its fit's data, and on `held_out`
    (features, frequencies, damping ratios) when given: of
    `held_out_network`, fitted without them, when given, else of
    `network`."""
    w_err, z_err = _relative_errors(network, features, frequencies_rad_s, damping_ratios)
    values = [np.median(w_err), np.max(w_err), np.median(z_err)]
    if held_out is not None:
        hw, hz = _relative_errors(held_out_network or network, *held_out)
        values += [np.median(hw), np.max(hw), np.median(hz)]
    return FitReport(*map(float, values))
