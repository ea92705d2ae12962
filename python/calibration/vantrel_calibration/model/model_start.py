"""The first guess of an arm's model, from its identified modes alone.

A local fit from a guess tens of percent off pairs the measured modes with
the wrong modes of the model and stays there: the diagonal estimate of a
joint's stiffness (its own mode as if it moved alone) is several times off
for a joint whose steps mostly ring its neighbours' modes. This start needs
no pairing of modes to recordings: the trace of M⁻¹ K_t, then each pose's
modes matched in order, lowest to lowest.
"""

import numpy as np
from scipy.optimize import least_squares

from .arm_model import ArmModel
from .model_identification import MIN_FIT_SHARE, ModelIdentificationError, _Data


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


def _trace_stiffness(urdf_path, lists, robot):
    """Stiffness from the sum of the squared frequencies at the poses where
    every mode of the arm was seen: Σ ω² = trace(M⁻¹ (K + ∂g/∂q)) is linear
    in K. Gravity's derivative is taken at the command: the deflection's
    effect on it is second order. Rough (the trace weighs the high modes
    most), but free of any pairing of modes: a start in the right basin."""
    import pinocchio as pin

    n = _joint_count(urdf_path, robot)
    rigid = ArmModel(urdf_path, np.ones(n), np.zeros(n), **robot)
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


def _joint_count(urdf_path, robot):
    from .arm_model import robot_model

    return robot_model(urdf_path, robot.get("held_joints"))[0].nv


def _diagonal_stiffness(urdf_path, data, robot):
    """Each joint's stiffness as if it moved alone, from the mode its steps
    ring most: K = ω² M_jj, the median over its poses."""
    n = _joint_count(urdf_path, robot)
    rigid = {payload: ArmModel(urdf_path, np.ones(n), np.zeros(n), **robot).rigid(payload)
             for payload in data.payloads}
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


def initial_model(urdf_path, observations, damping_ratio=0.04, robot=None):
    """A first guess of the linear-spring model on the URDF's bodies, from
    the observations alone: the stiffness from the trace of the modes
    (`_trace_stiffness`; the single-joint estimate where too few poses show
    every mode), refined by matching each pose's modes in order, lowest to
    lowest, which needs no pairing of modes to recordings; damping at
    `damping_ratio` of critical for each joint alone. `robot`: the
    `ArmModel` keywords of the joints held and the tool (default none: the
    URDF as it is).

    Raises
    ------
    ModelIdentificationError
        An axis none of whose recordings holds a mode.
    """
    from ..identify.mode_branches import _align

    data = _Data(observations, MIN_FIT_SHARE)
    robot = robot or {}
    diagonal = _diagonal_stiffness(urdf_path, data, robot)
    lists = _arm_mode_lists(data)
    start = _trace_stiffness(urdf_path, lists, robot)
    start = diagonal if start is None else start
    keys = list(lists)
    n = len(diagonal)

    def model(log_stiffness):
        return ArmModel(urdf_path, np.exp(log_stiffness), np.zeros(n), **robot)

    def residual(log_stiffness):
        out = np.zeros((len(keys), n))
        try:
            arm = model(log_stiffness)
            frequencies = {}
            for payload in sorted({key[0] for key in keys}):
                # A payload's poses in one call: each one's modes are those
                # it has alone.
                mine = [key for key in keys if key[0] == payload]
                found = arm.rigid(payload).modes(np.array([pose for _, pose in mine]), amplitudes=False)
                frequencies.update(zip(mine, found.frequencies_rad_s))
            for k, key in enumerate(keys):
                rows, ranks = _align(lists[key], frequencies[key])
                out[k, :len(rows)] = np.log(frequencies[key][ranks] / lists[key][rows])
        except ValueError:
            out[:] = 10.0
        return out.ravel()

    solution = least_squares(residual, np.log(start), x_scale=1.0, diff_step=1e-4, max_nfev=100)
    stiffness = np.exp(solution.x)
    inertia = np.array([np.median([model(solution.x).rigid(o.payload_kg).mass_matrix(o.pose_rad)[j, j]
                                   for o in data.observations if o.excited_axis == j]) for j in range(n)])
    return ArmModel(urdf_path, stiffness, 2.0 * damping_ratio * np.sqrt(stiffness * inertia), **robot)
