"""The flexible-joint simulation both UR5 examples share, against SciPy."""

import os
import sys

import numpy as np
import pytest
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import ur5_flexible_move as ur5  # noqa: E402

# pinocchio's Python package still imports coal under its old name.
pytestmark = pytest.mark.filterwarnings("ignore:Please update your 'hppfcl' imports:DeprecationWarning")

DT = 0.001


def scipy_mode(command, w, zeta):
    """One mode's link angle by SciPy's zero-order-hold discretisation,
    at rest on the first command."""
    a = np.array([[0.0, 1.0], [-w * w, -2.0 * zeta * w]])
    system = signal.cont2discrete((a, np.array([[0.0], [w * w]]), np.array([[1.0, 0.0]]), np.array([[0.0]])), DT,
                                  method="zoh")
    _, response, _ = signal.dlsim(system, command - command[0])
    return response[:, 0] + command[0]


def test_one_mode_per_joint_matches_scipy_zero_order_hold():
    samples = 800
    command = np.column_stack([np.where(np.arange(samples) > 50, 1.0, 0.0), np.linspace(0.0, -0.5, samples)])
    modes_rad_s = np.tile([60.0, 95.0], (samples, 1))

    angles = ur5.simulate(command, modes_rad_s, 0.04, DT)

    for j, w in enumerate(modes_rad_s[0]):
        np.testing.assert_allclose(angles[:, j], scipy_mode(command[:, j], w, 0.04), rtol=0, atol=1e-9)


def test_several_modes_with_their_own_damping_move_the_link_by_their_mean():
    samples = 600
    command = np.column_stack([np.where(np.arange(samples) > 20, 0.3, -0.1), np.sin(np.arange(samples) * DT * 9)])
    modes = np.array([[[12.0, 31.0], [40.0, 40.0]]])  # joint 0: two modes; joint 1: one, given twice
    damping = np.array([[[0.04, 0.025], [0.03, 0.03]]])

    angles = ur5.simulate(command, np.repeat(modes, samples, axis=0), np.repeat(damping, samples, axis=0), DT)

    expected_0 = 0.5 * (scipy_mode(command[:, 0], 12.0, 0.04) + scipy_mode(command[:, 0], 31.0, 0.025))
    np.testing.assert_allclose(angles[:, 0], expected_0, rtol=0, atol=1e-9)
    np.testing.assert_allclose(angles[:, 1], scipy_mode(command[:, 1], 40.0, 0.03), rtol=0, atol=1e-9)


def test_a_mode_that_changes_is_stepped_with_its_value_of_each_sample():
    # The mode jumps at sample 300: the response is that of the first mode up
    # to there, then the second one's from the state reached.
    samples, switch = 600, 300
    command = np.full((samples, 1), 1.0)
    command[0] = 0.0
    modes = np.where(np.arange(samples) < switch, 30.0, 70.0)[:, None]

    angles = ur5.simulate(command, modes, 0.05, DT)

    first = scipy_mode(command[:, 0], 30.0, 0.05)
    np.testing.assert_allclose(angles[:switch + 1, 0], first[:switch + 1], rtol=0, atol=1e-9)
    a = np.array([[0.0, 1.0], [-4900.0, -7.0]])
    later = signal.cont2discrete((a, np.array([[0.0], [4900.0]]), np.eye(2), np.zeros((2, 1))), DT, method="zoh")
    # The state at the switch, from the first mode's own state-space run.
    a30 = np.array([[0.0, 1.0], [-900.0, -3.0]])
    early = signal.cont2discrete((a30, np.array([[0.0], [900.0]]), np.eye(2), np.zeros((2, 1))), DT, method="zoh")
    _, _, states = signal.dlsim(early, command[:switch, 0], x0=[0.0, 0.0])
    state = early[0] @ states[-1] + early[1][:, 0] * command[switch - 1, 0]
    _, response, _ = signal.dlsim(later, command[switch:, 0], x0=state)
    np.testing.assert_allclose(angles[switch:, 0], response[:, 0], rtol=0, atol=1e-9)
