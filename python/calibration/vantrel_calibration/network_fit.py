"""The per-axis networks of a shaper bundle, fitted to the identified modes.

Each axis's network reads the pose features the shaping stack computes for
that axis, the angles of all joints and the axis's own joint-space inertia
(feature names "j0_rad" ... and "inertia"), and gives the frequency and
damping ratio of each mode the axis is shaped for.

The modes are an affine function of the features, fitted by weighted least
squares to relative frequency errors and log-damping errors. A ReLU network
bends wherever a unit switches on or off, and a mode that bends along a
move makes the shaper's impulses change their pace at once: a step in the
shaped command's acceleration, which sets the arm ringing. On the UR5 of
example-robot-data a network of 8 to 16 fitted units that followed the
calibration poses to 1-3 % left 3 to 10 times the residual vibration of the
affine fit, which follows them to 2 % (median) but bends nowhere. In the
bundle the affine map runs through ReLU units whose bias keeps them active
well beyond the calibrated poses.

Two fixed ReLU layers after it clamp every frequency and damping ratio into
a band around the identified ones, so that no pose, however far from the
calibrated ones, yields a mode the shaper would refuse.
"""

from dataclasses import dataclass

import numpy as np

# A ridge on the affine weights (in normalised features), relative to the
# fit's weight: enough to keep a feature that barely varies from being
# fitted to noise, too little to bias the others.
DEFAULT_RIDGE = 1e-6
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


def fit_axis_network(features, frequencies_rad_s, damping_ratios, ridge=DEFAULT_RIDGE):
    """Fits one axis's network: `features` [poses, features], targets
    [poses, modes] (NaN where a mode was not identified at a pose, which
    the fit then ignores). Deterministic: a linear least-squares solve.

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
    modes, outputs = w.shape[1], 2 * w.shape[1]
    centre, scale = x.mean(axis=0), x.std(axis=0)
    # A feature that does not change over the poses (the last joint's own
    # inertia, say) varies only by rounding: scaled up, that noise would be
    # fitted. It enters the network as a constant.
    constant = scale <= 1e-6 * (np.abs(centre) + 1.0)
    scale[constant] = 1.0
    xn = (x - centre) / scale
    xn[:, constant] = 0.0
    design = np.hstack([xn, np.ones((len(x), 1))])
    # Each output by itself: ω fitted for relative errors (weight 1/ω),
    # ln ζ for errors weighted by DAMPING_WEIGHT.
    coefficients = np.zeros((design.shape[1], outputs))
    regulariser = np.sqrt(ridge) * np.eye(design.shape[1])[:-1]
    for m in range(modes):
        rows = valid[:, m]
        targets = ((w[rows, m], 1.0 / w[rows, m]), (np.log(z[rows, m]), np.full(rows.sum(), DAMPING_WEIGHT)))
        for k, (target, weight) in enumerate(targets):
            scale_rows = np.sqrt(rows.sum() * np.mean(weight**2))
            system = np.vstack([design[rows] * weight[:, None], scale_rows * regulariser])
            rhs = np.concatenate([target * weight, np.zeros(len(regulariser))])
            coefficients[:, 2 * m + k] = np.linalg.lstsq(system, rhs, rcond=None)[0]
    affine, bias = coefficients[:-1].T, coefficients[-1]
    # The affine part as ReLU units that stay active over the calibrated
    # feature box widened by its own width on every side.
    low, high = xn.min(axis=0), xn.max(axis=0)
    low, high = low - (high - low), high + (high - low)
    lift = np.maximum(0.0, -np.minimum(affine * low, affine * high).sum(axis=1)) + 1.0
    hidden_weight = affine / scale
    hidden_bias = lift - hidden_weight @ centre
    finite_w = np.where(valid, w, np.nan)
    finite_z = np.where(valid, z, np.nan)
    lower, upper = np.empty(outputs), np.empty(outputs)
    lower[0::2] = FREQUENCY_BAND[0] * np.nanmin(finite_w, axis=0)
    upper[0::2] = FREQUENCY_BAND[1] * np.nanmax(finite_w, axis=0)
    lower[1::2] = np.log(DAMPING_BAND[0] * np.nanmin(finite_z, axis=0))
    upper[1::2] = np.log(np.minimum(0.5, DAMPING_BAND[1] * np.nanmax(finite_z, axis=0)))
    return AxisNetwork(hidden_weight, hidden_bias, np.eye(outputs), bias - lift, lower, upper)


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
