"""The flexible-joint simulation both UR5 examples share, against SciPy."""

import os
import sys

import shutil

import matplotlib
import matplotlib.pyplot
import numpy as np
import pytest
from scipy import signal
from scipy.linalg import expm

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


@pytest.mark.parametrize("w, zeta", [
    (2 * np.pi * 2.4, 0.04),  # the example bundle's slowest mode
    (95.0, 0.0),  # undamped
    (40.0, 1.0),  # critically damped: the damped frequency is zero
    (40.0, 1.0 - 1e-9),  # just below it
    (40.0, 2.5),  # overdamped: cos and sin turn hyperbolic
    (1e-3, 0.5),  # barely a spring
    (900.0, 0.3),  # near the sampling rate
])
def test_the_zero_order_hold_step_is_scipys(w, zeta):
    a = np.array([[0.0, 1.0], [-w * w, -2.0 * zeta * w]])
    b = np.array([[0.0], [w * w]])
    reference_a, reference_b, *_ = signal.cont2discrete((a, b, np.eye(2), np.zeros((2, 1))), DT, method="zoh")
    augmented = np.zeros((3, 3))
    augmented[:2, :2], augmented[:2, 2:] = a, b

    transition, input_column = ur5.zero_order_hold(w, zeta, DT)

    np.testing.assert_allclose(transition, reference_a, rtol=0, atol=1e-12)
    np.testing.assert_allclose(input_column, reference_b[:, 0], rtol=0, atol=1e-12)
    np.testing.assert_allclose(transition, expm(augmented * DT)[:2, :2], rtol=0, atol=1e-12)


def test_the_zero_order_hold_step_broadcasts_over_modes():
    w = np.array([[10.0, 60.0], [35.0, 120.0]])
    zeta = np.array([0.02, 1.5])

    transition, input_column = ur5.zero_order_hold(w, zeta, DT)

    assert transition.shape == (2, 2, 2, 2) and input_column.shape == (2, 2, 2)
    single, column = ur5.zero_order_hold(w[1, 1], zeta[1], DT)
    np.testing.assert_array_equal(transition[1, 1], single)
    np.testing.assert_array_equal(input_column[1, 1], column)


@pytest.mark.parametrize("urdf, label", [
    ("default", "UR5 from example-robot-data"),
    ("a copy of the default", "UR5 from example-robot-data"),
    ("an edited copy of the default", "robot 'ur5' from {path}"),
    ("ur10_robot.urdf", "robot 'ur10' from {path}"),
])
def test_the_move_line_names_the_robot_the_urdf_describes(urdf, label, tmp_path, capsys):
    default = ur5.default_urdf()
    path = os.path.join(os.path.dirname(default), urdf)
    if urdf == "default":
        path = default
    elif urdf.endswith("copy of the default"):
        path = str(shutil.copy(default, tmp_path / "ur5_robot.urdf"))
        if urdf.startswith("an edited"):
            with open(path, "a") as description:
                description.write("<!-- the same robot, but no longer the published file -->\n")

    ur5.print_move_lines(ur5.Arm(path), DT, 1000, 1.0, 0.5)

    assert capsys.readouterr().out.splitlines()[0].startswith(label.format(path=path) + ", 6 joints")


FIGURE_SAMPLES = 3000
FIGURE_TIME_S = np.arange(FIGURE_SAMPLES) * DT
# Two joints ramping from 0.5 s to 1.5 s.
FIGURE_COMMAND = np.column_stack([np.clip(FIGURE_TIME_S - 0.5, 0.0, 1.0)] * 2)


def figure_comparison(shaped_end, shaped_residual_rad, shaped_tool_mm):
    """A comparison of the figure's two joints against a raw command that
    rests at row 1500 and leaves 1 and 2 mrad: the shaped command rests at
    `shaped_end` and its tool point falls from the first to the second of
    `shaped_tool_mm`."""
    return ur5.Comparison(FIGURE_TIME_S, 1500, np.array([shaped_end] * 2), np.array([1e-3, 2e-3]),
                          np.array(shaped_residual_rad), np.linspace(10.0, 0.01, FIGURE_SAMPLES),
                          np.linspace(*shaped_tool_mm, FIGURE_SAMPLES))


@pytest.mark.parametrize("switch_s", [None, (0.521, 0.721)])
def test_the_figure_shades_the_switch_segment_on_the_commands_and_the_tool_point(switch_s):
    command = FIGURE_COMMAND
    comparison = figure_comparison(1600, [1e-4, 2e-4], (5.0, 0.001))

    figure = ur5.figure("move", comparison, command, command, ["a_joint", "b_joint"], switch_s)

    commands, tool, residuals = figure.axes
    bands = [[p for p in axes.patches if p.get_facecolor()[:3] == matplotlib.colors.to_rgb(ur5.SWITCH_COLOUR)]
             for axes in (commands, tool, residuals)]
    if switch_s is None:
        assert bands == [[], [], []]
    else:
        assert [len(b) for b in bands] == [1, 1, 0]
        for (band,) in bands[:2]:
            assert (band.get_x(), band.get_x() + band.get_width()) == pytest.approx(switch_s)
        legend = [t.get_text() for t in commands.get_legend().get_texts()]
        assert "switch segment 0.521\u20130.721 s" in legend
    matplotlib.pyplot.close(figure)


def test_a_further_shaped_command_is_drawn_beside_the_first():
    command = FIGURE_COMMAND
    comparison = figure_comparison(1600, [1e-4, 2e-4], (5.0, 0.001))
    other = figure_comparison(1610, [1e-5, 2e-5], (4.0, 0.0001))

    figure = ur5.figure("move", comparison, command, command, ["a_joint", "b_joint"], (0.521, 0.721),
                        shaped_label="first", others=[("second", other, command, (0.421, 0.721))])

    commands, tool, residuals = figure.axes
    assert commands.get_title() == "commands: raw dashed, first solid, second dash-dotted"
    assert [line.get_label() for line in tool.get_lines()][:3] == ["raw command", "first command", "second command"]
    assert [t.get_text() for t in residuals.get_legend().get_texts()] == ["raw", "first", "second"]
    heights = [[bar.get_height() for bar in bars] for bars in residuals.containers]
    np.testing.assert_allclose(heights, [[1e3, 2e3], [1e2, 2e2], [10.0, 20.0]])
    legend = [t.get_text() for t in commands.get_legend().get_texts()]
    assert "switch segment 0.521\u20130.721 s (first)" in legend
    assert "switch segment 0.421\u20130.721 s (second)" in legend
    matplotlib.pyplot.close(figure)
