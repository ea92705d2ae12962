"""A Python callable as ShaperCore's inverse kinematics: a pinocchio
solver agrees with the built-in one on a UR5 task-space path, the callable's
answers pass three checks, its exceptions arrive unchanged, and a callable
that calls back into its own session is refused as busy without a
deadlock."""

import traceback
import warnings

import numpy as np
import pytest

from backend_scene import HOME, quintic_move, session
from conftest import ROOT, UR5_URDF

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)  # pinocchio's own hppfcl import
    import pinocchio as pin

import sys  # noqa: E402

sys.path.insert(0, str(ROOT / "dynamics" / "tests"))
from pinocchio_reference import configuration, tcp_link  # noqa: E402


class PinocchioIk:
    """Damped least squares on pinocchio's own model of the UR5: the TCP
    position (3 targets) or position and x, y, z, w quaternion (7)."""

    def __init__(self):
        self.model = pin.buildModelFromUrdf(str(UR5_URDF))
        self.data = self.model.createData()
        self.frame = self.model.getFrameId(tcp_link(self.model), pin.FrameType.BODY)
        self.calls = 0

    def __call__(self, target, seed):
        self.calls += 1
        q = configuration(self.model, seed)
        for _ in range(200):
            pin.framesForwardKinematics(self.model, self.data, q)
            placement = self.data.oMf[self.frame]
            error = target[:3] - placement.translation
            jacobian = pin.computeFrameJacobian(self.model, self.data, q, self.frame, pin.LOCAL_WORLD_ALIGNED)
            if len(target) == 7:
                wanted = pin.Quaternion(target[6], *target[3:6]).toRotationMatrix()
                error = np.r_[error, pin.log3(wanted @ placement.rotation.T)]
            else:
                jacobian = jacobian[:3]
            if np.linalg.norm(error) < 1e-12:
                break
            q = q + jacobian.T @ np.linalg.solve(jacobian @ jacobian.T + 1e-10 * np.eye(len(error)), error)
        return q


def tcp_path(core, orientations):
    joints = quintic_move(HOME, HOME + np.array([0.3, -0.2, 0.25, 0.2, -0.3, 0.4]), move_s=0.4, rest_before_s=0.04,
                          rest_after_s=0.08)[::2]
    dynamics = PinocchioIk()
    rows = []
    for angles in joints:
        pin.framesForwardKinematics(dynamics.model, dynamics.data, configuration(dynamics.model, angles))
        placement = dynamics.data.oMf[dynamics.frame]
        rows.append(np.r_[placement.translation, pin.Quaternion(placement.rotation).coeffs()] if orientations
                    else placement.translation.copy())
    return np.array(rows)


def test_a_pinocchio_solver_agrees_with_the_built_in_one_on_poses():
    core = session()
    command = tcp_path(core, orientations=True)
    built_in = core.process_task_space_trajectory(command, HOME, residual_shaping_strategy=None)
    solver = PinocchioIk()
    python = session().process_task_space_trajectory(command, HOME, ik_solver=solver, residual_shaping_strategy=None)
    assert solver.calls >= len(command)
    np.testing.assert_allclose(python.joint_positions, built_in.joint_positions, rtol=0.0, atol=1e-5)
    np.testing.assert_allclose(python.positions, built_in.positions, rtol=0.0, atol=1e-6)
    np.testing.assert_allclose(python.orientations, built_in.orientations, rtol=0.0, atol=1e-6)


def test_on_positions_alone_each_solver_reaches_the_shaped_path():
    # Three targets leave three joints free: the two solvers may take
    # different null-space paths, so only the TCP is compared.
    core = session()
    command = tcp_path(core, orientations=False)
    for solver in (None, PinocchioIk()):
        shaped = session().process_task_space_trajectory(command, HOME, ik_solver=solver,
                                                         residual_shaping_strategy=None)
        reached = np.array([core.compute_forward_kinematics(angles) for angles in shaped.joint_positions])
        np.testing.assert_allclose(reached, shaped.positions, rtol=0.0, atol=1e-6)
        np.testing.assert_allclose(shaped.positions[[0, -1]], command[[0, -1]], rtol=0.0, atol=1e-9)


def test_the_windowed_buffer_takes_the_solver_only_while_it_is_created():
    core = session()
    command = tcp_path(core, False)
    solver = PinocchioIk()
    handle = core.create_task_space_windowed_buffer(command, HOME, ik_solver=solver, window_s=0.1,
                                                    residual_shaping_strategy=None)
    calls = solver.calls
    assert calls >= len(command)
    assert sys.getrefcount(solver) == 2  # this frame's name and the call's argument only
    windows = []
    while (window := handle.pop_window()) is not None:
        windows.append(window)
        handle.fill_available()
    assert solver.calls == calls and len(windows) > 1
    whole = session().process_task_space_trajectory(command, HOME, ik_solver=PinocchioIk(),
                                                    residual_shaping_strategy=None)
    np.testing.assert_array_equal(np.vstack([w.trajectory.joint_positions for w in windows]), whole.joint_positions)


def answering(answer):
    return lambda target, seed: answer(seed)


# The three checks of an answer, and answers of other types that pass them.
ANSWERS = {
    "list": (answering(lambda seed: list(seed)), None),
    "tuple": (answering(lambda seed: tuple(seed)), None),
    "integer array": (answering(lambda seed: np.zeros(6, dtype=np.int64)), None),
    "poor but finite": (answering(lambda seed: seed + 1.0), None),
    "row": (answering(lambda seed: seed[np.newaxis, :]), ("ik_solver result must be one-dimensional. Expected shape (n,); got (1, 6).", None)),
    "None": (answering(lambda seed: None), ("ik_solver result must be one-dimensional. Expected shape (n,); got ().", None)),
    "scalar": (answering(lambda seed: 0.5), ("ik_solver result must be one-dimensional. Expected shape (n,); got ().", None)),
    "one too many": (answering(lambda seed: np.r_[seed, 0.0]),
                     ("ik_solver returned joint vector with wrong shape", "ik_solver")),
    "NaN": (answering(lambda seed: np.r_[seed[:5], np.nan]),
            ("ik_solver returned non-finite joint angles", "ik_solver")),
    "infinity": (answering(lambda seed: np.r_[np.inf, seed[1:]]),
                 ("ik_solver returned non-finite joint angles", "ik_solver")),
}


@pytest.mark.parametrize("solver, refusal", ANSWERS.values(), ids=ANSWERS.keys())
def test_each_answer_is_checked_three_ways(solver, refusal):
    core = session()
    command = np.tile(core.compute_forward_kinematics(HOME), (6, 1))
    if refusal is None:
        shaped = core.process_task_space_trajectory(command, HOME, ik_solver=solver, residual_shaping_strategy=None)
        assert np.all(np.isfinite(shaped.joint_positions))
        return
    with pytest.raises(ValueError) as refused:
        core.process_task_space_trajectory(command, HOME, ik_solver=solver)
    assert (refused.value.args[0], refused.value.field) == refusal


def test_numpy_and_the_callable_raise_their_own_exceptions():
    core = session()
    command = np.tile(core.compute_forward_kinematics(HOME), (6, 1))
    with pytest.raises(ValueError, match="could not convert string to float"):
        core.process_task_space_trajectory(command, HOME, ik_solver=answering(lambda seed: ["a"] * 6))

    class SolverFailure(KeyError):
        pass

    def failing(target, seed):
        raise SolverFailure("no solution near the seed")

    with pytest.raises(SolverFailure) as raised:
        core.create_task_space_windowed_buffer(command, HOME, ik_solver=failing)
    assert raised.value.args == ("no solution near the seed",)
    assert "failing" in [frame.name for frame in traceback.extract_tb(raised.value.__traceback__)]
    with pytest.raises(ValueError, match="^ik_solver must be callable or None$"):
        core.process_task_space_trajectory(command, HOME, ik_solver=42)


def test_the_callable_gets_fresh_arrays_of_the_command_width():
    core = session()
    seen = []

    def scribbling(target, seed):
        seen.append(len(target))
        answer = seed.copy()
        target[:] = np.nan
        seed[:] = np.nan
        return answer

    position = core.compute_forward_kinematics(HOME)
    for command in (np.tile(position, (4, 1)), np.tile(np.r_[position, 0.0, 0.0, 0.0, 1.0], (4, 1))):
        seen.clear()
        shaped = core.process_task_space_trajectory(command, HOME, ik_solver=scribbling,
                                                    residual_shaping_strategy=None)
        assert set(seen) == {command.shape[1]}
        np.testing.assert_array_equal(shaped.joint_positions, np.tile(HOME, (len(shaped.joint_positions), 1)))


def test_a_callable_that_calls_its_own_session_is_refused_as_busy():
    core = session()
    command = np.tile(core.compute_forward_kinematics(HOME), (4, 1))
    outcomes = {}

    def reentering(target, seed):
        # The feature pass-throughs serve a solver; nothing else may run.
        outcomes["forward kinematics"] = core.compute_forward_kinematics(seed)
        for name, call in (("process_sample", lambda: core.process_sample(seed)), ("reset", core.reset),
                           ("close", core.close), ("configuration", lambda: core.configuration),
                           ("shaping_diagnostics", lambda: core.shaping_diagnostics)):
            try:
                call()
                outcomes[name] = "ran"
            except RuntimeError as error:
                outcomes[name] = str(error)
        return seed

    core.process_task_space_trajectory(command, HOME, ik_solver=reentering, residual_shaping_strategy=None)
    assert outcomes.pop("forward kinematics").shape == (3,)
    assert set(outcomes.values()) == {"shaper core session is busy"}

    def unguarded(target, seed):
        return core.process_sample(seed)[0]

    with pytest.raises(RuntimeError, match="^shaper core session is busy$"):
        core.process_task_space_trajectory(command, HOME, ik_solver=unguarded)
    # The session is whole afterwards.
    assert core.configuration.num_joints == 6 and core.process_sample(HOME)[0].shape == (6,)
