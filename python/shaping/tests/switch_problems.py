"""Small planning problems the trajectory-QP and modal switch suites share."""

import numpy as np

import _shaper_core

timing = _shaper_core.util.timing
trajopt = _shaper_core.util.trajopt

DT = 0.005
WINDOW = 40
START_S = 1.0


def quintic_window(start=(0.0, 0.2), end=(0.5, -0.3), wobble=0.01):
    """Two joints moving by a quintic with a ripple over the switch window,
    with the quintic's own velocities and accelerations."""
    s = np.arange(WINDOW) / (WINDOW - 1)
    duration = (WINDOW - 1) * DT
    span = np.asarray(end) - np.asarray(start)
    positions = np.asarray(start) + np.outer(s ** 3 * (10 - 15 * s + 6 * s * s), span)
    positions += wobble * np.outer(np.sin(6 * np.pi * s), np.arange(1, len(start) + 1))
    velocities = np.outer(30 * s * s * (1 - s) ** 2 / duration, span)
    accelerations = np.outer(60 * s * (1 - s) * (1 - 2 * s) / duration ** 2, span)
    return timing.JointTrajectory(positions, velocities, accelerations, time=START_S + np.arange(WINDOW) * DT)


def held_history(value=(0.0, 0.2), count=10, drift_per_sample=0.0):
    """`count` commands ending one sample before the window, held at `value`
    or ramping into it."""
    positions = np.asarray(value) - drift_per_sample * np.arange(count - 1, -1, -1)[:, None]
    return timing.JointTrajectory(positions, time=START_S - count * DT + np.arange(count) * DT)


def switch_arguments(**changes):
    """Keyword arguments of a solve: joint 0 modelled by one mode, no limits,
    tail or bound."""
    arguments = dict(native_reference=quintic_window(), command_history=held_history(), fixed_tail=None,
                     limits=timing.JointStateLimits(), modes_rad_s_by_axis={0: np.array([[40.0, 0.05]])},
                     terminal_horizon_s=0.0975, modal_objective_weight=1000.0, acceleration_weight=1.0,
                     jerk_weight=0.01, tracking_weight=10.0)
    arguments.update(changes)
    return arguments


def rest_to_rest_request(samples=50, dt=0.01, start=(0.0, 0.0), end=(1.0, 2.0)):
    """A rest-to-rest plan of len(start) joints pinned at both ends."""
    request = trajopt.TrajectoryQpRequest()
    request.N, request.dt = samples, dt
    zeros = np.zeros(len(start))
    request.q0, request.qd0, request.qdd0 = start, zeros, zeros
    request.q1, request.qd1, request.qdd1 = end, zeros, zeros
    return request
