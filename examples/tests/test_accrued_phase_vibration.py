"""The accrued-phase impulse timing judged by an independent plant: the
main job's move, shaped by ShaperCore, drives flexible joints that carry
the bundle's modes at the pose of the command driving them. Each mode is a
second-order system stepped with SciPy's exact zero-order hold of that
sample's modes (a joint with two modes: the two in cascade), and the tool
point comes from pinocchio's forward kinematics of the link angles."""

import os
import sys

import numpy as np
import pinocchio as pin
import pytest
from scipy import signal

EXAMPLES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, EXAMPLES)
import shaper_core_ur5_move as job  # noqa: E402
import ur5_flexible_move as ur5  # noqa: E402

# pinocchio's Python package still imports coal under its old name.
pytestmark = pytest.mark.filterwarnings("ignore:Please update your 'hppfcl' imports:DeprecationWarning")

DT = job.SAMPLE_TIME_S
# Watched once the command rests; the largest swing comes in the first
# periods of the slowest mode (about 2.4 Hz).
HOLD_S = 4.0
REST_TOLERANCE_RAD = 1e-9


class Plant:
    """Flexible joints with the network's modes at each commanded pose,
    optionally all off by `frequency_scale`."""

    def __init__(self, urdf_path, session):
        self.model = pin.buildModelFromUrdf(urdf_path)
        self.data = self.model.createData()
        self.tool = self.model.getFrameId("tool0")
        self.session = session
        self.steps = {}

    def step(self, w, zeta):
        """Exact one-sample step of x'' = w² (u − x) − 2 ζ w x' (state x, x')."""
        key = (w, zeta)
        if key not in self.steps:
            a = np.array([[0.0, 1.0], [-w * w, -2.0 * zeta * w]])
            b = np.array([[0.0], [w * w]])
            phi, gamma, *_ = signal.cont2discrete((a, b, np.eye(2), np.zeros((2, 1))), DT, method="zoh")
            self.steps[key] = (phi, gamma[:, 0])
        return self.steps[key]

    def modes(self, command):
        """Per sample and joint, the (ω, ζ) rows the bundle gives at that pose."""
        self.session.reset()
        fitted = self.session.infer_fitted_mode_sequence([job.Pose(q, None) for q in command])
        return [dict(axes) for axes in fitted]

    def link_angles(self, command, frequency_scale):
        held = ur5.hold(command, len(command) + int(HOLD_S / DT))
        modes = self.modes(held)
        joints = held.shape[1]
        # Each joint's stages start at rest on the first command.
        states = [[np.array([held[0, j], 0.0]) for _ in modes[0][j]] for j in range(joints)]
        angles = np.empty_like(held)
        for i, row in enumerate(held):
            for j in range(joints):
                drive = row[j]
                for stage, (w, zeta) in zip(states[j], modes[i][j]):
                    phi, gamma = self.step(w * frequency_scale, zeta)
                    stage[:] = phi @ stage + gamma * drive
                    drive = stage[0]
                angles[i, j] = drive
        return angles

    def tool_point_m(self, q):
        pin.framesForwardKinematics(self.model, self.data, q)
        return self.data.oMf[self.tool].translation.copy()

    def residual_mm(self, command, frequency_scale):
        """The tool point's largest distance from its goal once the command rests."""
        angles = self.link_angles(command, frequency_scale)
        goal = command[-1]
        away = np.abs(command - goal).max(axis=1) > REST_TOLERANCE_RAD
        rest = np.flatnonzero(away)[-1] + 1
        goal_point = self.tool_point_m(goal)
        return 1e3 * max(np.linalg.norm(self.tool_point_m(q) - goal_point) for q in angles[rest:])


@pytest.fixture(scope="module")
def scene():
    arm = ur5.Arm(ur5.default_urdf())
    move, _, _ = ur5.rest_to_rest_move(arm, ur5.START_RAD, ur5.GOAL_RAD, DT)
    raw = job.rest_then(move)

    def session(timing):
        configuration = job.configure(arm.urdf_path, len(arm.joint_names), impulse_timing=timing)
        return job._shaper_core.ShaperCore(configuration)

    plant = Plant(arm.urdf_path, session("instantaneous"))
    return arm, raw, session, plant


def shaped(scene, timing, road):
    """The main job's move shaped as the main job shapes it ("aligned_tail")
    or with plain shaping, both with ADAPTIVE modes."""
    arm, raw, session, _ = scene
    core = session(timing)
    arguments = job.shaping_arguments(job.switch_limits(arm))
    if road == "plain":
        arguments.update(residual_shaping_strategy=None, residual_switch_limits=None)
    output = core.process_trajectory(raw, **arguments).positions
    diagnostics = core.last_residual_switch_diagnostics
    if road == "aligned_tail":
        # The switch itself is part of what is judged: no fallback.
        assert diagnostics.selected_candidate is not None, diagnostics.fallback_detail
    return output


@pytest.mark.parametrize("road", ["aligned_tail", "plain"])
@pytest.mark.parametrize("frequency_scale, least_reduction", [(1.0, 100.0), (0.95, 80.0), (1.05, 80.0)])
def test_the_accrued_phase_leaves_the_tool_point_nearly_at_rest(scene, road, frequency_scale, least_reduction):
    _, raw, _, plant = scene
    raw_mm = plant.residual_mm(raw, frequency_scale)
    accrued_mm = plant.residual_mm(shaped(scene, "accrued_phase", road), frequency_scale)

    assert raw_mm > 10.0  # the move does shake the arm
    assert raw_mm / accrued_mm >= least_reduction, f"raw {raw_mm:.3f} mm, accrued phase {accrued_mm:.4f} mm"


def test_the_instantaneous_timing_is_what_the_accrued_phase_improves_on(scene):
    _, raw, _, plant = scene
    instantaneous_mm = plant.residual_mm(shaped(scene, "instantaneous", "plain"), 1.0)
    accrued_mm = plant.residual_mm(shaped(scene, "accrued_phase", "plain"), 1.0)
    assert accrued_mm * 5.0 < instantaneous_mm, f"instantaneous {instantaneous_mm:.3f} mm, accrued {accrued_mm:.4f} mm"
