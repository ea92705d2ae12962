"""Shaper networks trained on a model of the arm: its modes over the whole
workspace and a payload range.

A quadratic fitted to modes measured around one move fails across the
workspace. With a model of the arm that gives its linearised modes at any
pose and payload, the networks can instead be trained on as many of the
model's modes as the time allows, drawn uniformly from the joint box and
the payload range, so that they follow the arm wherever it moves.

The modes of rank r (the r-th lowest of the arm's) are periodic in every
joint angle and smooth but for sharp turns where two modes nearly cross.
Each axis's network reads the feature row of a `FeatureSet`
(workspace_features): the joint angles and the payload
(`joint_features`), or the joint angles with the diagonal of the mass
matrix and the gravity torques at the pose, as the shaping stack computes
them from the URDF (`dynamics_features`). It is built in three parts:

- Fixed layers turn every joint the modes depend on, and sums of
  neighbouring joints, into piecewise-linear cos and sin, the payload into
  a clamped feature and each inertia and torque into one of unit spread.
- One trunk, a ReLU network trained on those features for every rank any
  axis is shaped for (ω / its mean and ln ζ less its mean), by Adam on
  mini-batches with NumPy, half of each batch drawn where the trunk errs
  most once it has learnt the bulk, deterministic for a seed. It is copied
  into every axis, so that one training serves them all.
- Per axis, the trunk's outputs for its ranks, scaled back to ω rad/s and
  ln ζ, and clamped by two ReLU layers into the band the model's modes span
  over the domain (a little wider), so that no input gives a mode from
  nowhere.

The base mode rises by half or more within a few tenths of a radian where
the arm's reach about the base, hence its inertia M₀₀, goes to zero; the
modes are eigenvalues of M⁻¹ K_t, and an input that is M's diagonal puts
those peaks in plain sight, where the angles alone leave the trunk to
build them. On the default simulated UR5 (its joint limits, payloads 0-3
kg, 96,000 of the model's poses, a trunk of three 64-unit layers: about
24,500 multiply-adds an axis, under a minute of sampling and training on
one core) the frequencies along moves drawn across the limits come within
0.23-0.37 % of the arm's (median, per axis) and 1.7-3.2 % at worst, where
they were 0.4-0.6 % and 5-7 % on the angles alone. The worst are now where
the wrist modes (ranks 3-5) turn or cross: a network trained twice as long,
wider, on twice the poses, on ln ω or ω⁻², with a per-rank weight or with
a sorting layer over its outputs, still fitted its own training poses there
to 2-3 % only.

What a shaper gets from them is set by how their error changes along a
move more than by its size (`workspace_move_errors`): it moves by
1.4-1.7 % within 1.5 rad of travel, with the trunk's linear pieces, and a
ZVD timed by accrued phase turns that into vibration, 35-215 times what
a model as close whose error is physical leaves. On the arm off its URDF
the bundle leaves 1.2 times the identified model's residual across the
workspace (median), up to 11 times. Trained otherwise (the error's change
between poses penalised, a trunk per rank pair, no hard poses) they did no
better; softplus units, which the bundle cannot hold, left half as much.
"""

from dataclasses import dataclass
import math

import numpy as np

from ..identify.blas_threads import on_one_blas_thread
from ..recording.progress import progress
from .network_fit import ORDER_LOGIT
from .workspace_features import (PAYLOAD_FEATURE, FeatureSet, dynamics_features, input_layers,  # noqa: F401
                                 joint_features)
# Poses on which each joint is redrawn to see whether the modes depend on
# it at all (the base joint of an arm whose first axis is vertical does
# not), and the relative change below which they do not: such a joint gets
# no features, which frees the units for the others.
PROBE_POSES = 64
INDEPENDENT_TOLERANCE = 1e-7
# The clamp band: frequencies from this fraction of the lowest the model
# gave to the reciprocal of it times the highest, damping ratios likewise
# with their own fraction (and never above 1).
FREQUENCY_BAND_MARGIN = 0.9
DAMPING_BAND_MARGIN = 0.7


@dataclass(frozen=True)
class TrainingSettings:
    """How much of the model to sample and how to train on it. The defaults
    sample and train all axes of a six-joint arm in about a minute on one
    core, with a model that costs 100 µs a pose.

    pose_count: poses drawn uniformly from the box, spread over
        `payload_levels` payloads (one call of the model each), one drawn
        from each of as many slices of the range, the slices narrower
        towards its ends (equal in θ, payload = lo + (hi - lo)(1 - cos θ)/2):
        a fit is weakest at the edges of its data, and the ends of the
        range are payloads like any other.
    payload_overshoot: with a feature set that has no payload column (its
        payload shows only in other features, unclamped), the top of the
        sampled payloads lies this fraction of the range above the range:
        the edge of the range is then inside the data, not at its border.
    knots_per_turn: knots of the piecewise-linear cos and sin per 2π.
    angle_sums: sums of joint angles that get their own cos and sin, each
        a tuple of joints; a sum with a joint the modes do not depend on,
        or beyond the arm, is left out. The default suits arms whose
        shoulder, elbow and first wrist axes are parallel (the UR family):
        the sums are the absolute angles of the forearm and the wrist.
    sum_knots_per_turn: knots of their cos and sin per 2π.
    hidden_widths: the trunk's hidden layers.
    steps, batch_size, learning_rate: Adam's mini-batch steps, the rate
        decaying as a cosine to `final_learning_rate`.
    damping_weight: weight of an error in ln ζ against a relative one in ω:
        a ZVD shaper barely notices 10 % of damping, and does notice 1 % of
        frequency.
    hard_fraction, hard_interval: after the first third of the steps, this
        fraction of every batch is drawn with probability proportional to
        the square of the largest relative frequency error at each pose,
        recomputed every `hard_interval` steps: the worst error along a
        move is set by the few regions the network follows least, and
        uniform batches visit them no more than anywhere else.
    """

    pose_count: int = 96_000
    payload_levels: int = 32
    payload_overshoot: float = 0.2
    knots_per_turn: int = 24
    angle_sums: tuple = ((1, 2), (1, 2, 3))
    sum_knots_per_turn: int = 12
    hidden_widths: tuple = (64, 64, 64)
    steps: int = 64_000
    batch_size: int = 256
    learning_rate: float = 5e-3
    final_learning_rate: float = 1e-5
    damping_weight: float = 0.05
    hard_fraction: float = 0.5
    hard_interval: int = 3000

    def check(self):
        """Raises ValueError naming the first setting out of its range."""
        for name in ("pose_count", "payload_levels", "knots_per_turn", "sum_knots_per_turn", "steps", "batch_size",
                     "hard_interval"):
            value = getattr(self, name)
            if not isinstance(value, (int, np.integer)) or value < 1:
                raise ValueError(f"settings.{name} must be a positive integer; got {value!r}")
        for name in ("knots_per_turn", "sum_knots_per_turn"):
            if getattr(self, name) < 8:
                raise ValueError(f"settings.{name} must be at least 8; got {getattr(self, name)}")
        for name in ("payload_overshoot", "hard_fraction"):
            value = getattr(self, name)
            if not (math.isfinite(value) and 0.0 <= value <= (1.0 if name == "hard_fraction" else math.inf)):
                raise ValueError(f"settings.{name} must be finite and at least 0 (at most 1 for a fraction); got "
                                 f"{value!r}")
        if any(not isinstance(joints, (tuple, list)) or len(joints) < 2
               or any(not isinstance(k, (int, np.integer)) or k < 0 for k in joints) for joints in self.angle_sums):
            raise ValueError(f"settings.angle_sums must be tuples of two or more joint indices; got "
                             f"{self.angle_sums!r}")
        if self.pose_count < self.payload_levels:
            raise ValueError(f"settings.pose_count must be at least settings.payload_levels; got "
                             f"{self.pose_count} < {self.payload_levels}")
        widths = tuple(self.hidden_widths)
        if not widths or any(not isinstance(w, (int, np.integer)) or w < 1 for w in widths):
            raise ValueError(f"settings.hidden_widths must be positive integers; got {self.hidden_widths!r}")
        for name in ("learning_rate", "final_learning_rate", "damping_weight"):
            value = getattr(self, name)
            if not (math.isfinite(value) and value > 0.0):
                raise ValueError(f"settings.{name} must be finite and positive; got {value!r}")


@dataclass(frozen=True)
class WorkspaceAxisNetwork:
    """One axis's network as the bundle stores it: ReLU body layers, then
    the order head (every mode present) and the linear mode head, whose
    outputs are (ω_k rad/s, ln ζ_k) for the axis's ranks in the order given.
    Its feature row is that of the `FeatureSet` it was trained on."""

    body: tuple  # ((weight [out, in], bias [out]), ...), each followed by a ReLU
    mode_head: tuple  # (weight [2 modes, in], bias [2 modes])
    ranks: tuple  # the arm's mode ranks, one per mode

    @property
    def mode_count(self):
        return len(self.ranks)

    @property
    def multiply_adds(self):
        """Multiply-adds of one evaluation, the order head's included."""
        widths = [w.shape for w, _ in self.body] + [self.mode_head[0].shape]
        return sum(rows * columns for rows, columns in widths) + self.body[-1][0].shape[0]

    def outputs(self, features):
        """[rows, 2 modes]: (ω rad/s, ln ζ) of each mode at each feature
        row [rows, features]."""
        hidden = _forward(self.body, np.atleast_2d(np.asarray(features, dtype=float)))
        return hidden @ self.mode_head[0].T + self.mode_head[1]

    def modes(self, features):
        """(frequencies rad/s, damping ratios), each [rows, modes]."""
        outputs = self.outputs(features)
        return outputs[:, 0::2], np.exp(outputs[:, 1::2])

    def layers(self):
        """(body [(weight, bias), ...], order head, mode head) as
        `bundle.write_bundle` writes them."""
        order = (np.zeros((1, self.body[-1][0].shape[0])), np.array([ORDER_LOGIT]))
        return list(self.body), order, self.mode_head


@dataclass(frozen=True)
class WorkspaceNetworks:
    """What training gives: one network per axis, the joints the modes
    were found to depend on (the others have no features), the model's
    modes drawn for it, and the feature set the networks read (its names
    and units go into the bundle)."""

    networks: list
    moving_joints: tuple
    pose_count: int
    final_loss: float
    features: FeatureSet = None


def feature_names(joint_count, payload_name=PAYLOAD_FEATURE[0]):
    """The networks' features: every joint's angle, then the payload."""
    return [f"j{k}_rad" for k in range(joint_count)] + [payload_name]


def feature_units(joint_count, payload_unit=PAYLOAD_FEATURE[1]):
    return ["rad"] * joint_count + [payload_unit]


def _checked_box(lower_rad, upper_rad):
    lower = np.asarray(lower_rad, dtype=float)
    upper = np.asarray(upper_rad, dtype=float)
    if lower.ndim != 1 or lower.shape != upper.shape or len(lower) < 1:
        raise ValueError(f"lower_rad and upper_rad must be vectors of one length; got shapes {lower.shape} and "
                         f"{upper.shape}")
    if not (np.all(np.isfinite(lower)) and np.all(np.isfinite(upper)) and np.all(lower < upper)):
        raise ValueError("lower_rad must be below upper_rad for every joint, both finite")
    return lower, upper


def _checked_payloads(payload_range_kg):
    values = np.asarray(payload_range_kg, dtype=float)
    if values.shape != (2,) or not np.all(np.isfinite(values)) or values[0] < 0.0 or values[0] > values[1]:
        raise ValueError(f"payload_range_kg must be [lo, hi] with 0 <= lo <= hi, finite; got {payload_range_kg!r}")
    return float(values[0]), float(values[1])


def _checked_ranks(axis_ranks, joint_count):
    checked = []
    for axis, ranks in enumerate(axis_ranks):
        ranks = tuple(int(r) for r in ranks)
        if not 1 <= len(ranks) <= 4 or len(set(ranks)) != len(ranks) or min(ranks) < 0 or max(ranks) >= joint_count:
            raise ValueError(f"axis_ranks[{axis}] must be 1 to 4 distinct ranks in [0, {joint_count}); got {ranks}")
        checked.append(ranks)
    if not checked:
        raise ValueError("axis_ranks must give the ranks of one axis at least")
    return checked


def _query(modes_fn, poses, payload_kg):
    """The model's (frequencies, damping ratios) at `poses`, checked."""
    frequencies, damping = (np.asarray(v, dtype=float) for v in modes_fn(poses, payload_kg))
    expected = (len(poses), poses.shape[1])
    if frequencies.shape != expected or damping.shape != expected:
        raise ValueError(f"modes_fn must give frequencies and damping ratios of shape {expected}; got "
                         f"{frequencies.shape} and {damping.shape}")
    if not (np.all(np.isfinite(frequencies)) and np.all(frequencies > 0.0) and np.all(damping > 0.0)
            and np.all(damping < 1.0)):
        raise ValueError(f"modes_fn gave a frequency that is not finite and positive, or a damping ratio outside "
                         f"(0, 1), at payload {payload_kg} kg")
    if np.any(np.diff(frequencies, axis=1) < 0.0):
        raise ValueError("modes_fn must give each row's modes sorted by frequency, lowest first")
    return frequencies, damping


def _moving_joints(modes_fn, lower, upper, payload_kg, rng):
    """The joints whose angle changes the modes: each joint redrawn in turn
    at PROBE_POSES poses."""
    poses = rng.uniform(lower, upper, (PROBE_POSES, len(lower)))
    redrawn = np.repeat(poses[None], len(lower), axis=0)
    for k in range(len(lower)):
        redrawn[k, :, k] = rng.uniform(lower[k], upper[k], PROBE_POSES)
    frequencies, damping = _query(modes_fn, np.vstack([poses, redrawn.reshape(-1, len(lower))]), payload_kg)
    w0, z0 = frequencies[:PROBE_POSES], damping[:PROBE_POSES]
    moving = []
    for k in range(len(lower)):
        rows = slice(PROBE_POSES * (k + 1), PROBE_POSES * (k + 2))
        change = max(np.abs(frequencies[rows] / w0 - 1.0).max(), np.abs(damping[rows] / z0 - 1.0).max())
        if change > INDEPENDENT_TOLERANCE:
            moving.append(k)
    return tuple(moving)


def _sample(modes_fn, features, lower, upper, payload_range, settings, rng, show_progress=False):
    """Feature rows [poses, columns] and the model's modes at them."""
    lo, hi = payload_range
    if features.payload_column is None:
        hi += settings.payload_overshoot * (hi - lo)
    counts = np.full(settings.payload_levels, settings.pose_count // settings.payload_levels)
    counts[:settings.pose_count % settings.payload_levels] += 1
    rows, frequencies, damping = [], [], []
    for level, count in progress(enumerate(counts), "sampling the model's modes", show_progress):
        angle = math.pi * (level + rng.uniform()) / settings.payload_levels
        payload = lo + (hi - lo) * 0.5 * (1.0 - math.cos(angle))
        poses = rng.uniform(lower, upper, (count, len(lower)))
        w, z = _query(modes_fn, poses, payload)
        rows.append(features.rows(poses, payload))
        frequencies.append(w)
        damping.append(z)
    return np.vstack(rows), np.vstack(frequencies), np.vstack(damping)


def _forward(layers, x):
    for weight, bias in layers:
        x = np.maximum(x @ weight.T + bias, 0.0)
    return x


def _hard_cumulative(outputs, targets, error_scale):
    """The cumulative sum of the squared largest relative frequency error
    at each pose, float64 so that the draws of a seed are the same on any
    machine that sums in the same order."""
    error = np.abs((outputs - targets) * error_scale)[:, 0::2].max(axis=1).astype(float)
    return np.cumsum(error * error)


def _train_trunk(features, targets, error_scale, settings, rng, show_progress=False):
    """The trunk fitted by Adam to `targets` [poses, outputs] from the
    centred `features`, the loss the mean of ((output - target) ·
    error_scale)² summed over outputs, whose even columns are frequencies
    (their scaled error a relative one) and odd ones ln ζ. Single
    precision, as the bundle stores it, and twice as fast. Returns its
    layers [(weight [out, in], bias), ...] (ReLU after all but the last)
    and the final loss."""
    sizes = [features.shape[1], *settings.hidden_widths, targets.shape[1]]
    shapes = [shape for a, b in zip(sizes[:-1], sizes[1:]) for shape in ((a, b), (b,))]
    offsets = np.cumsum([0] + [int(np.prod(s)) for s in shapes])
    params = np.zeros(offsets[-1], dtype=np.float32)
    views = [params[offsets[i]:offsets[i + 1]].reshape(s) for i, s in enumerate(shapes)]
    for layer in range(len(sizes) - 1):
        # He's initialisation; the last layer starts small, so that the
        # trunk starts near the mean of every output.
        gain = math.sqrt(2.0 / sizes[layer]) * (0.1 if layer == len(sizes) - 2 else 1.0)
        views[2 * layer][...] = rng.normal(0.0, gain, shapes[2 * layer])
    x_all = features.astype(np.float32)
    y_all = targets.astype(np.float32)
    s_all = error_scale.astype(np.float32)
    grad = np.zeros_like(params)
    grads = [grad[offsets[i]:offsets[i + 1]].reshape(s) for i, s in enumerate(shapes)]
    first, second = np.zeros_like(params), np.zeros_like(params)
    beta1, beta2, epsilon = 0.9, 0.999, 1e-8
    layers = len(sizes) - 1
    hard_count = int(round(settings.hard_fraction * settings.batch_size))
    cumulative = None

    def forward(x):
        for layer in range(layers):
            x = x @ views[2 * layer] + views[2 * layer + 1]
            if layer < layers - 1:
                x = np.maximum(x, 0.0)
        return x

    for step in progress(range(1, settings.steps + 1), "training the networks", show_progress):
        rate = settings.final_learning_rate + 0.5 * (settings.learning_rate - settings.final_learning_rate) * (
            1.0 + math.cos(math.pi * (step - 1) / settings.steps))
        if hard_count and step > settings.steps // 3:
            if cumulative is None or (step - 1) % settings.hard_interval == 0:
                cumulative = _hard_cumulative(forward(x_all), y_all, s_all)
            drawn = np.searchsorted(cumulative, rng.uniform(0.0, cumulative[-1], hard_count))
            batch = np.concatenate([rng.integers(0, len(x_all), settings.batch_size - hard_count),
                                    np.minimum(drawn, len(x_all) - 1)])
        else:
            batch = rng.integers(0, len(x_all), settings.batch_size)
        activations = [x_all[batch]]
        for layer in range(layers):
            z = activations[-1] @ views[2 * layer] + views[2 * layer + 1]
            activations.append(np.maximum(z, 0.0) if layer < layers - 1 else z)
        scale = s_all[batch]
        delta = (activations[-1] - y_all[batch]) * scale * scale * np.float32(2.0 / settings.batch_size)
        for layer in reversed(range(layers)):
            np.matmul(activations[layer].T, delta, out=grads[2 * layer])
            grads[2 * layer + 1][...] = delta.sum(axis=0)
            if layer:
                delta = (delta @ views[2 * layer].T) * (activations[layer] > 0.0)
        first *= beta1
        first += (1.0 - beta1) * grad
        second *= beta2
        second += (1.0 - beta2) * grad * grad
        correction = math.sqrt(1.0 - beta2**step) / (1.0 - beta1**step)
        params -= np.float32(rate * correction) * first / (np.sqrt(second) + np.float32(epsilon))
    trunk = [(views[2 * i].T.astype(float), views[2 * i + 1].astype(float)) for i in range(layers)]
    outputs = _forward(trunk[:-1], features) @ trunk[-1][0].T + trunk[-1][1]
    loss = float(np.mean(np.sum(((outputs - targets) * error_scale)**2, axis=1)))
    return trunk, loss


def _axis_network(fixed, centre, trunk, columns, scale, offset, lower, upper, ranks):
    """One axis's network: the fixed layers, the trunk (its first layer
    taking the features uncentred), its outputs `columns` as (ω, ln ζ) =
    trunk · scale + offset, clamped into [lower, upper] by two ReLU layers:
    z = relu(y - lower), u = relu(upper - lower - z), and the mode head
    gives upper - u."""
    (w0, b0), hidden, (wo, bo) = trunk[0], trunk[1:-1], trunk[-1]
    body = list(fixed) + [(w0, b0 - w0 @ centre)] + list(hidden)
    body.append((wo[columns] * scale[:, None], bo[columns] * scale + offset - lower))
    identity = np.eye(len(columns))
    body.append((-identity, upper - lower))
    return WorkspaceAxisNetwork(tuple(body), (-identity, upper.copy()), tuple(ranks))


def _checked_features(features, joint_count):
    if features is None:
        return joint_features(joint_count)
    if not isinstance(features, FeatureSet):
        raise ValueError(f"features must be a FeatureSet (joint_features, dynamics_features); got {features!r}")
    if features.joint_count != joint_count or tuple(features.names[:joint_count]) != tuple(
            f"j{k}_rad" for k in range(joint_count)):
        raise ValueError(f"features must start with the angles of the box's {joint_count} joints, j0_rad ...; got "
                         f"{list(features.names)}")
    return features


@on_one_blas_thread
def train_workspace_networks(modes_fn, lower_rad, upper_rad, payload_range_kg, axis_ranks, seed=0,
                             settings=TrainingSettings(), features=None, show_progress=False):
    """Trains one network per axis on the modes `modes_fn` gives over the
    joint box [lower_rad, upper_rad] and the payload range.

    Parameters
    ----------
    modes_fn : callable
        ``modes_fn(poses_rad [N, n], payload_kg) -> (frequencies_rad_s
        [N, n], damping_ratios [N, n])``, each row sorted by frequency: the
        arm's linearised modes about each pose.
    lower_rad, upper_rad : array_like, shape (n,)
        The joint box, rad.
    payload_range_kg : (lo, hi)
        The payloads the networks must serve, kg; lo = hi for one.
    axis_ranks : sequence of sequences
        Per axis, the ranks (0 = the arm's lowest mode) it is shaped for,
        1 to 4 each, in the order of its mode head.
    seed : int
        Seeds the sampling and the training: the same inputs give the same
        networks, to the bit.
    settings : TrainingSettings
    features : FeatureSet, optional
        What the networks read; default `joint_features(n)`, the joint
        angles and the payload. `dynamics_features(urdf)` adds the mass
        matrix's diagonal and the gravity torques, which the shaping stack
        computes from the same URDF: the modes follow the inertias far
        closer than the angles alone show.
    show_progress : bool
        Progress of the sampling and the training on standard error
        (`progress`).

    Returns
    -------
    WorkspaceNetworks

    Raises
    ------
    ValueError
        Naming the argument: a box that is not ordered and finite, a
        payload range that is not 0 <= lo <= hi, ranks out of [0, n) or
        more than 4 on an axis, a bad setting, a feature set for another
        joint count; and "modes_fn must ..." when the model's answer has
        the wrong shape, unsorted or non-physical modes. Nothing is
        sampled before the arguments are checked.
    """
    lower, upper = _checked_box(lower_rad, upper_rad)
    payload_range = _checked_payloads(payload_range_kg)
    ranks = _checked_ranks(axis_ranks, len(lower))
    settings.check()
    features = _checked_features(features, len(lower))
    rng = np.random.default_rng(seed)
    moving = _moving_joints(modes_fn, lower, upper, 0.5 * sum(payload_range), rng)
    rows, frequencies, damping = _sample(modes_fn, features, lower, upper, payload_range, settings, rng,
                                         show_progress)
    used = sorted({r for axis in ranks for r in axis})
    w, z = frequencies[:, used], damping[:, used]
    reference = np.exp(np.log(w).mean(axis=0))
    log_damping_mean = np.log(z).mean(axis=0)
    targets = np.empty((len(rows), 2 * len(used)))
    targets[:, 0::2] = w / reference
    targets[:, 1::2] = np.log(z) - log_damping_mean
    error_scale = np.empty_like(targets)
    error_scale[:, 0::2] = 1.0 / targets[:, 0::2]
    error_scale[:, 1::2] = math.sqrt(settings.damping_weight)
    sums = [tuple(joints) for joints in settings.angle_sums if all(k in moving for k in joints)]
    fixed, centre = input_layers(features, lower, upper, moving, sums, payload_range,
                                 rows[:, list(features.scalar_columns)], settings.knots_per_turn,
                                 settings.sum_knots_per_turn)
    trunk, loss = _train_trunk(_forward(fixed, rows) - centre, targets, error_scale, settings, rng, show_progress)
    band_w = (FREQUENCY_BAND_MARGIN * w.min(axis=0), w.max(axis=0) / FREQUENCY_BAND_MARGIN)
    band_z = (np.log(DAMPING_BAND_MARGIN * z.min(axis=0)),
              np.log(np.minimum(z.max(axis=0) / DAMPING_BAND_MARGIN, 0.999)))
    networks = []
    for axis in ranks:
        index = [used.index(r) for r in axis]
        columns = np.ravel([[2 * i, 2 * i + 1] for i in index])
        scale = np.ravel([[reference[i], 1.0] for i in index])
        offset = np.ravel([[0.0, log_damping_mean[i]] for i in index])
        lower_out = np.ravel([[band_w[0][i], band_z[0][i]] for i in index])
        upper_out = np.ravel([[band_w[1][i], band_z[1][i]] for i in index])
        networks.append(_axis_network(fixed, centre, trunk, columns, scale, offset, lower_out, upper_out, axis))
    return WorkspaceNetworks(networks, moving, len(rows), loss, features)
