"""What the workspace networks read: the feature row the shaping stack
computes for a pose, and the two fixed layers that turn it into the
trunk's inputs.

A feature set names the row's columns with their units and computes the
rows for poses at a payload, exactly as the shaping stack will at run
time. The first `n` columns are always the joint angles (the bundle's
base-joint prefix j0_rad ... j{n-1}_rad); after them may come the payload
and scalars such as the mass matrix's diagonal and the gravity torques.

The fixed layers give the trunk, per joint the modes depend on, a
piecewise-linear cos q + 2 and sin q + 2 interpolated between knots a
fraction of a turn apart (the modes repeat with the angle, and knots are
many small bends, not a few large ones), the same for sums of joint angles
(the absolute angle of a link on an arm whose neighbouring axes are
parallel, which sets its gravity load and its share of the base's
inertia), the payload clamped into its range, and each scalar scaled to
unit spread and held above a floor: all positive, so that the ReLU of
their layer passes them.
"""

from dataclasses import dataclass
import math
import os

import numpy as np

from ..model.joint_selection import JointSelection

PAYLOAD_FEATURE = ("payload_kg", "kg")
MASS_FEATURE = ("m{}_kg_m2", "kg_m2")
GRAVITY_FEATURE = ("g{}_n_m", "n_m")
# The cos/sin features are 2 above the true ones; the payload feature runs
# from 1 to 2: all positive, so the ReLU of their layer passes them.
TRIG_OFFSET = 2.0
PAYLOAD_OFFSET = 1.0
# A scalar enters as 1 + (x - its lowest in training) / its spread, held
# at 0 below: a little room beneath what training saw, and a clamp beyond.
SCALAR_OFFSET = 1.0
# Poses and payloads on which the dynamics features are probed for entries
# that never change (the gravity torque of a vertical base joint, the
# inertia of the last joint about its own axis): those are left out, as
# every column costs a multiply-add per unit of the first layer.
PROBE_POSES = 64
PROBE_PAYLOADS_KG = (0.0, 1.0)
CONSTANT_TOLERANCE = 1e-9


@dataclass(frozen=True)
class FeatureSet:
    """The columns of a network's feature row and how to compute them.

    names, units: one per column, the first `joint_count` the joint angles
        ("j<k>_rad", "rad").
    compute: ``compute(poses_rad [N, n], payload_kg) -> rows [N, columns]``.
    payload_column: the column of the payload (kg), or None.
    scalar_columns: the columns the trunk reads scaled to unit spread.
    """

    names: tuple
    units: tuple
    compute: object
    joint_count: int
    payload_column: object = None
    scalar_columns: tuple = ()

    def rows(self, poses_rad, payload_kg):
        """[N, columns] float64 rows for `poses_rad` [N, n] at `payload_kg`.

        Raises ValueError "features must ..." when the computed rows do not
        have one finite row per pose and one column per name."""
        rows = np.asarray(self.compute(poses_rad, payload_kg), dtype=float)
        if rows.shape != (len(poses_rad), len(self.names)) or not np.all(np.isfinite(rows)):
            raise ValueError(f"features must give finite rows of shape {(len(poses_rad), len(self.names))}; got "
                             f"{rows.shape}")
        return rows


def joint_features(joint_count, payload_name=PAYLOAD_FEATURE[0], payload_unit=PAYLOAD_FEATURE[1]):
    """Every joint's angle, then the payload: [j0_rad, ..., payload_kg]."""

    def compute(poses_rad, payload_kg):
        poses = np.asarray(poses_rad, dtype=float)
        return np.c_[poses, np.full(len(poses), float(payload_kg))]

    names = tuple(f"j{k}_rad" for k in range(joint_count)) + (payload_name,)
    units = ("rad",) * joint_count + (payload_unit,)
    return FeatureSet(names, units, compute, joint_count, payload_column=joint_count)


class _DynamicsRows:
    """Rows [angles, mass matrix diagonal entries, gravity torques] from one
    `_shaper_core.Dynamics` per payload, built with the payload as the
    shaping stack builds it (`tcp_payload`), kept for the next call."""

    def __init__(self, urdf_path, mass_joints, gravity_joints, selection=None):
        self.urdf_path = urdf_path
        self.selection = selection or JointSelection()
        self.mass_joints = list(mass_joints)
        self.gravity_joints = list(gravity_joints)
        self._by_payload = {}

    def dynamics(self, payload_kg):
        import _shaper_core

        payload_kg = float(payload_kg)
        if payload_kg not in self._by_payload:
            if len(self._by_payload) >= 64:
                self._by_payload.clear()
            self._by_payload[payload_kg] = _shaper_core.Dynamics(self.urdf_path, tcp_payload=payload_kg,
                                                                 **self.selection.dynamics_arguments())
        return self._by_payload[payload_kg]

    def entries(self, poses_rad, payload_kg):
        """(mass matrix diagonals [N, n], gravity torques [N, n])."""
        dynamics = self.dynamics(payload_kg)
        poses = np.ascontiguousarray(poses_rad, dtype=float)
        mass = np.asarray(dynamics.get_mass_matrices_batch(poses))
        return np.diagonal(mass, axis1=1, axis2=2), np.asarray(dynamics.get_gravity_torques_batch(poses))

    def __call__(self, poses_rad, payload_kg):
        poses = np.asarray(poses_rad, dtype=float)
        mass, gravity = self.entries(poses, payload_kg)
        return np.c_[poses, mass[:, self.mass_joints], gravity[:, self.gravity_joints]]


def dynamics_features(urdf_path, mass=True, gravity=True, seed=0, selection=None):
    """Every joint's angle, then the diagonal of the joint-space mass matrix
    ("m<k>_kg_m2") and the generalised gravity torques ("g<k>_n_m") at the
    pose with the session's payload at the tool point, as
    `_shaper_core.Dynamics(urdf_path, tcp_payload=payload_kg)` gives them:
    the shaping stack computes the same at run time. Entries that no pose
    or payload changes are left out. No payload column: the payload shows
    in the inertias and torques. With `selection` (a
    `joint_selection.JointSelection`), of the joints it leaves to move.

    Raises ValueError naming `urdf_path` when it is no file, and the errors
    of `_shaper_core.Dynamics` for a URDF it cannot read."""
    path = os.fspath(urdf_path)
    if not os.path.isfile(path):
        raise ValueError(f"urdf_path must name a URDF file; got {urdf_path!r}")
    probe = _DynamicsRows(path, [], [], selection)
    joint_count = probe.dynamics(0.0).num_joints
    poses = np.random.default_rng(seed).uniform(-math.pi, math.pi, (PROBE_POSES, joint_count))
    found = [probe.entries(poses, payload) for payload in PROBE_PAYLOADS_KG]

    def varying(index):
        values = np.concatenate([entries[index] for entries in found])
        spread = values.max(axis=0) - values.min(axis=0)
        return [k for k in range(joint_count) if spread[k] > CONSTANT_TOLERANCE * (1.0 + np.abs(values[:, k]).max())]

    mass_joints = varying(0) if mass else []
    gravity_joints = varying(1) if gravity else []
    names = [f"j{k}_rad" for k in range(joint_count)]
    names += [MASS_FEATURE[0].format(k) for k in mass_joints] + [GRAVITY_FEATURE[0].format(k) for k in gravity_joints]
    units = ["rad"] * joint_count + [MASS_FEATURE[1]] * len(mass_joints) + [GRAVITY_FEATURE[1]] * len(gravity_joints)
    scalars = tuple(range(joint_count, len(names)))
    return FeatureSet(tuple(names), tuple(units), _DynamicsRows(path, mass_joints, gravity_joints, selection),
                      joint_count, scalar_columns=scalars)


def _knots(low, high, knots_per_turn):
    count = int(math.ceil((high - low) * knots_per_turn / (2.0 * math.pi))) + 1
    return np.linspace(low, high, count)


def input_layers(feature_set, lower, upper, moving, angle_sums, payload_range, scalar_rows, knots_per_turn,
                 sum_knots_per_turn):
    """The fixed layers and the centre of their outputs: two, three with
    angle sums (whose angles are clamped into the box first).

    Per moving joint k (and per sum of joints in `angle_sums`) knots
    relu(q - t_j) and then PL cos q + 2, sin q + 2, flat beyond the box; the
    payload as relu(p - lo), relu(p - hi), then (clamp(p) - lo) / (hi - lo)
    + 1; each scalar column as relu(1 + (x - lowest) / spread), passed on.
    `scalar_rows` [poses, scalars] are the training rows' scalar columns.
    Returns ([(weight, bias), ...], centre), the centre being what the
    trunk subtracts from the last fixed layer's outputs."""
    columns = len(feature_set.names)
    first_rows, first_bias = [], []
    trig_groups = []  # (first unit, knots)
    for joints in [(k,) for k in moving] + [tuple(s) for s in angle_sums]:
        low, high = float(sum(lower[k] for k in joints)), float(sum(upper[k] for k in joints))
        knots = _knots(low, high, knots_per_turn if len(joints) == 1 else sum_knots_per_turn)
        trig_groups.append((len(first_rows), knots))
        for t in knots:
            row = np.zeros(columns)
            row[list(joints)] = 1.0
            first_rows.append(row)
            first_bias.append(-t)
    payload_units = None
    if feature_set.payload_column is not None:
        lo, hi = payload_range
        payload_units = len(first_rows)
        for edge in (lo, hi):
            row = np.zeros(columns)
            row[feature_set.payload_column] = 1.0
            first_rows.append(row)
            first_bias.append(-edge)
    scalar_rows = np.asarray(scalar_rows, dtype=float)
    if feature_set.scalar_columns:
        lowest, spread = scalar_rows.min(axis=0), np.maximum(scalar_rows.std(axis=0), 1e-12)
    scalar_units = len(first_rows)
    for index, column in enumerate(feature_set.scalar_columns):
        row = np.zeros(columns)
        row[column] = 1.0 / spread[index]
        first_rows.append(row)
        first_bias.append(SCALAR_OFFSET - lowest[index] / spread[index])
    units = len(first_rows)
    outputs = 2 * len(trig_groups) + (payload_units is not None) + len(feature_set.scalar_columns)
    second_weight, second_bias, centre = np.zeros((outputs, units)), np.zeros(outputs), np.zeros(outputs)
    for g, (first, knots) in enumerate(trig_groups):
        for f, function in enumerate((np.cos, np.sin)):
            slopes = np.diff(function(knots)) / np.diff(knots)
            output = 2 * g + f
            second_weight[output, first:first + len(knots) - 1] += slopes
            second_weight[output, first + 1:first + len(knots)] -= slopes
            second_bias[output] = function(knots[0]) + TRIG_OFFSET
            centre[output] = TRIG_OFFSET
    output = 2 * len(trig_groups)
    if payload_units is not None:
        lo, hi = payload_range
        if hi > lo:
            second_weight[output, payload_units:payload_units + 2] = [1.0 / (hi - lo), -1.0 / (hi - lo)]
        second_bias[output] = PAYLOAD_OFFSET
        centre[output] = PAYLOAD_OFFSET + 0.5 * (hi > lo)
        output += 1
    for index in range(len(feature_set.scalar_columns)):
        second_weight[output + index, scalar_units + index] = 1.0
        centre[output + index] = SCALAR_OFFSET + (scalar_rows[:, index].mean() - lowest[index]) / spread[index]
    first = (np.array(first_rows).reshape(units, columns), np.array(first_bias))
    layers = [first, (second_weight, second_bias)]
    if angle_sums:
        layers = [*_clamped(first, sorted({k for joints in angle_sums for k in joints} | set(moving)), lower, upper,
                            scalar_units if payload_units is None else payload_units),
                  layers[1]]
    return layers, centre


def _clamped(first, joints, lower, upper, passed_from):
    """`first` (knots on raw angles, then the units from `passed_from` on)
    as two layers that clamp every angle into the box before the knots
    read it: a sum of angles would otherwise go on changing beyond the box,
    where a single angle's cos and sin are flat. The first layer has
    relu(q - lower), relu(q - upper) per joint of `joints`, then the units
    from `passed_from` as they were; the second the knots on lower + those
    two's difference, then the passed units again."""
    weight, bias = first
    columns = weight.shape[1]
    clamp_weight = np.zeros((2 * len(joints), columns))
    clamp_bias = np.zeros(2 * len(joints))
    for i, k in enumerate(joints):
        clamp_weight[2 * i:2 * i + 2, k] = 1.0
        clamp_bias[2 * i:2 * i + 2] = [-lower[k], -upper[k]]
    passed = weight.shape[0] - passed_from
    zero_weight = np.vstack([clamp_weight, weight[passed_from:]])
    zero_bias = np.r_[clamp_bias, bias[passed_from:]]
    knot_weight = np.zeros((weight.shape[0], len(zero_bias)))
    knot_bias = bias.copy()
    for i, k in enumerate(joints):
        knot_weight[:passed_from, 2 * i] = weight[:passed_from, k]
        knot_weight[:passed_from, 2 * i + 1] = -weight[:passed_from, k]
        knot_bias[:passed_from] += weight[:passed_from, k] * lower[k]
    knot_weight[passed_from:, 2 * len(joints):] = np.eye(passed)
    knot_bias[passed_from:] = 0.0
    return (zero_weight, zero_bias), (knot_weight, knot_bias)
