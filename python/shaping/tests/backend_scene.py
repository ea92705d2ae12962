"""The UR5 of example-robot-data with the six-axis example bundle, as the
backend suites configure it, and the quintic rest-to-rest move they shape."""

import numpy as np

import _shaper_core
from conftest import EXAMPLE_BUNDLE, UR5_URDF

shaper = _shaper_core.control.shaper

DT = 0.004
MOVE_S, REST_BEFORE_S, REST_AFTER_S = 0.9, 0.1, 0.2
FROM = np.array([0.0, -1.6, 1.5, -1.5, -1.6, 0.0])
TO = FROM + np.array([0.9, 0.5, -0.6, 0.7, 0.8, 1.0])
HOME = np.array([0.1, -1.2, 1.4, -1.7, -1.5, 0.3])

# The twelve required arguments of BackendConfiguration, by name.
UR5_ARGUMENTS = dict(sample_time_s=DT, model_directory=str(EXAMPLE_BUNDLE), urdf_filepath=str(UR5_URDF), num_axes=6,
                     side_length_m=0.125, base_height_m=0.29, num_joints=6, probability_threshold=0.5,
                     shared_impulse_policy="axis0", shared_impulse_shapes_all_joints=True,
                     residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False)


def configuration(**changes):
    return _shaper_core.BackendConfiguration(**{**UR5_ARGUMENTS, **changes})


def per_axis_configuration(**changes):
    return configuration(shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False, **changes)


def session(**changes):
    return _shaper_core.ShaperCore(configuration(**changes))


def quintic_move(start=FROM, stop=TO, move_s=MOVE_S, dt=DT, rest_before_s=REST_BEFORE_S,
                 rest_after_s=REST_AFTER_S):
    """Positions [samples, joints] of a quintic rest-to-rest move between
    rests."""
    samples = int(round((rest_before_s + move_s + rest_after_s) / dt)) + 1
    s = np.clip((np.arange(samples) * dt - rest_before_s) / move_s, 0.0, 1.0)
    progress = s ** 3 * (10.0 + s * (-15.0 + 6.0 * s))
    return start + np.outer(progress, stop - start)


def derivative(values, dt=DT):
    """Centred differences per sample (one-sided at the ends), per second."""
    return np.gradient(values, dt, axis=0, edge_order=1)


class State:
    """A robot state as the backend's state arguments take it."""

    def __init__(self, joint_angles, tcp_position=None):
        self.joint_angles = joint_angles
        self.tcp_position = tcp_position
