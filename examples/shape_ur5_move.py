"""Shapes a point-to-point move of the UR5 with the standalone ZVD shaper and
shows what it does to the arm's vibration.

The UR5 comes from example-robot-data; its URDF gives the joints, their
velocity and effort limits and, through pinocchio, the joint-space inertia
along the move. The move is a quintic (minimum-jerk) rest-to-rest profile,
timed so that no joint exceeds its velocity limit or, with its inertia on the
path, its effort limit.

Each joint is modelled with one dominant flexible mode: the link behind a
joint of stiffness k_j (nominal harmonic-drive values below) swings at
w_j(q) = sqrt(k_j / M_jj(q)), with M the joint-space inertia at pose q, so the
mode shifts as the arm moves. `impulse_shaper` shapes each joint's command for
the mode at each sample's pose; both commands then drive the flexible joints
(an exact zero-order-hold simulation per sample), and the program prints the
residual vibration once each command has come to rest, the delay the shaping
adds, and writes a plot of both moves.

    .venv/bin/python examples/shape_ur5_move.py --output build/main_job/ur5_shaped_move.png

(scripts/run_main_job.sh builds everything first and runs exactly this.)
"""

import argparse
import os
import subprocess
import sys

import numpy as np
import pinocchio as pin
from scipy.linalg import expm

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR") or os.path.join(ROOT, "build")
sys.path.insert(0, os.path.join(BUILD_DIR, "python"))
import impulse_shaper  # noqa: E402  (built into build/python)

SAMPLE_TIME_S = 0.001
SETTLE_S = 2.0  # watched after the later command comes to rest
DAMPING_RATIO = 0.04
# Nominal joint stiffness, N m/rad: strain-wave gears of a 5 kg-payload arm,
# stiffer at the base than at the wrist.
JOINT_STIFFNESS_NM_RAD = np.array([12000.0, 12000.0, 5000.0, 1000.0, 1000.0, 200.0])
START_RAD = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL_RAD = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
TOOL_FRAME = "tool0"
TOLERANCE_MM = 0.05


def default_urdf():
    prefix = subprocess.check_output([sys.executable, "-m", "cmeel", "cmake"], text=True,
                                     stderr=subprocess.DEVNULL).strip()
    return os.path.join(prefix, "share", "example-robot-data", "robots", "ur_description", "urdf",
                        "ur5_robot.urdf")


def default_output():
    return os.path.join(BUILD_DIR, "main_job", "ur5_shaped_move.png")


class FlexibleArm:
    """The URDF arm with one flexible mode per joint."""

    def __init__(self, urdf_path):
        self.model = pin.buildModelFromUrdf(urdf_path)
        self.data = self.model.createData()
        self.joint_names = [self.model.names[j] for j in range(1, self.model.njoints)]
        self.tool = self.model.getFrameId(TOOL_FRAME)

    def inertia_diagonal(self, q_path):
        return np.array([np.diag(pin.crba(self.model, self.data, q)).copy() for q in q_path])

    def mode_rad_s(self, q_path):
        """Natural frequency of each joint's mode at every pose of the path, (samples, joints)."""
        return np.sqrt(JOINT_STIFFNESS_NM_RAD / self.inertia_diagonal(q_path))

    def tool_positions_m(self, q_path):
        out = np.empty((len(q_path), 3))
        for i, q in enumerate(q_path):
            pin.framesForwardKinematics(self.model, self.data, q)
            out[i] = self.data.oMf[self.tool].translation
        return out


def rest_to_rest_move(arm, start, goal):
    """Quintic profile from start to goal, timed by the velocity limits and by
    the effort limits with the largest inertia met on the straight joint path."""
    distance = goal - start
    if np.any(goal < arm.model.lowerPositionLimit) or np.any(goal > arm.model.upperPositionLimit):
        raise SystemExit("goal lies outside the URDF's joint limits")
    # Peak velocity and acceleration of s(u) = 10u^3 - 15u^4 + 6u^5 over duration T.
    peak_velocity, peak_acceleration = 15.0 / 8.0, 10.0 / np.sqrt(3.0)
    by_velocity_s = np.max(peak_velocity * np.abs(distance) / arm.model.velocityLimit)
    inertia = arm.inertia_diagonal(start + np.linspace(0.0, 1.0, 50)[:, None] * distance).max(axis=0)
    by_effort_s = np.max(np.sqrt(peak_acceleration * np.abs(distance) * inertia / arm.model.effortLimit))
    duration_s = np.ceil(max(by_velocity_s, by_effort_s) / SAMPLE_TIME_S) * SAMPLE_TIME_S
    u = np.linspace(0.0, 1.0, int(round(duration_s / SAMPLE_TIME_S)) + 1)
    progress = 10 * u**3 - 15 * u**4 + 6 * u**5
    return start + progress[:, None] * distance, by_velocity_s, by_effort_s


def shape_joints(command, modes_rad_s):
    """Shapes every joint for its own mode at each sample; joints whose tail is
    shorter hold their goal to the common length. Returns the shaped command
    and each joint's final delay in samples."""
    shaped, delays = [], []
    for j in range(command.shape[1]):
        shaper = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S)
        params = [np.array([[w, DAMPING_RATIO]]) for w in modes_rad_s[:, j]]
        # A move of a few thousand samples gains nothing from worker threads.
        shaped.append(shaper.shape_trajectory(command[:, j], params, max_threads=1))
        delays.append(shaper.delay_samples())
    length = max(len(s) for s in shaped)
    return np.column_stack([np.pad(s, (0, length - len(s)), mode="edge") for s in shaped]), np.array(delays)


def simulate(command, modes_rad_s):
    """Link angles of the flexible joints driven by `command` (held between
    samples), each mode at its frequency of the moment: the exact zero-order
    hold step of theta'' = w^2 (u - theta) - 2 zeta w theta'."""
    samples, joints = command.shape
    w = modes_rad_s.reshape(-1)
    system = np.zeros((len(w), 3, 3))
    system[:, 0, 1] = 1.0
    system[:, 1, 0] = -w**2
    system[:, 1, 1] = -2.0 * DAMPING_RATIO * w
    system[:, 1, 2] = w**2
    step = expm(system * SAMPLE_TIME_S).reshape(samples, joints, 3, 3)
    state = np.stack([command[0], np.zeros(joints)], axis=1)  # at rest on the first command
    angles = np.empty_like(command)
    for i in range(samples):
        angles[i] = state[:, 0]
        state = (np.einsum("jab,jb->ja", step[i, :, :2, :2], state) + step[i, :, :2, 2] * command[i][:, None])
    return angles


def hold(command, samples):
    return np.vstack([command, np.repeat(command[-1:], samples - len(command), axis=0)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--urdf", default=None, help="robot description (default: example-robot-data's UR5)")
    parser.add_argument("--output", default=default_output(), help="PNG to write (default: %(default)s)")
    args = parser.parse_args()

    arm = FlexibleArm(args.urdf or default_urdf())
    raw, by_velocity_s, by_effort_s = rest_to_rest_move(arm, START_RAD, GOAL_RAD)
    shaped, delays = shape_joints(raw, arm.mode_rad_s(raw))

    samples = len(shaped) + int(SETTLE_S / SAMPLE_TIME_S)
    time_s = np.arange(samples) * SAMPLE_TIME_S
    raw_held, shaped_held = hold(raw, samples), hold(shaped, samples)
    raw_angles = simulate(raw_held, arm.mode_rad_s(raw_held))
    shaped_angles = simulate(shaped_held, arm.mode_rad_s(shaped_held))

    # Residual vibration: the largest swing about the goal once a command rests.
    raw_end, shaped_ends = len(raw) - 1, len(raw) - 1 + delays
    raw_residual = np.abs(raw_angles[raw_end:] - GOAL_RAD).max(axis=0)
    shaped_residual = np.array([np.abs(shaped_angles[e:, j] - GOAL_RAD[j]).max() for j, e in enumerate(shaped_ends)])
    goal_tool = arm.tool_positions_m(GOAL_RAD[None])[0]
    raw_tool_mm = 1e3 * np.linalg.norm(arm.tool_positions_m(raw_angles) - goal_tool, axis=1)
    shaped_tool_mm = 1e3 * np.linalg.norm(arm.tool_positions_m(shaped_angles) - goal_tool, axis=1)
    shaped_end = shaped_ends.max()

    def settled_s(distance_mm):
        outside = np.flatnonzero(distance_mm > TOLERANCE_MM)
        return time_s[outside[-1] + 1] if len(outside) else 0.0

    goal_modes_hz = arm.mode_rad_s(GOAL_RAD[None])[0] / (2 * np.pi)
    print(f"UR5 from example-robot-data, {len(arm.joint_names)} joints, sampled at {1 / SAMPLE_TIME_S:.0f} Hz")
    print(f"quintic rest-to-rest move of {time_s[raw_end]:.3f} s: velocity limits need {by_velocity_s:.3f} s, "
          f"effort limits {by_effort_s:.3f} s")
    print(f"one flexible mode per joint, damping ratio {DAMPING_RATIO}, frequency from the joint inertia "
          f"at each pose; ZVD-shaped for the mode at each sample\n")
    print(f"{'joint':<20}{'move':>8}{'mode at':>10}{'residual vibration [urad]':>31}{'delay':>8}")
    print(f"{'':<20}{'[rad]':>8}{'goal [Hz]':>10}{'raw':>11}{'shaped':>10}{'less':>10}{'[ms]':>8}")
    for j, name in enumerate(arm.joint_names):
        print(f"{name:<20}{GOAL_RAD[j] - START_RAD[j]:>+8.3f}{goal_modes_hz[j]:>10.1f}"
              f"{1e6 * raw_residual[j]:>11.3g}{1e6 * shaped_residual[j]:>10.3g}"
              f"{raw_residual[j] / shaped_residual[j]:>9.0f}x{1e3 * delays[j] * SAMPLE_TIME_S:>8.0f}")
    raw_tool_residual = raw_tool_mm[raw_end:].max()
    shaped_tool_residual = shaped_tool_mm[shaped_end:].max()
    print(f"\ntool point ({TOOL_FRAME}) residual vibration: raw {raw_tool_residual:.4f} mm, "
          f"shaped {shaped_tool_residual:.4f} mm ({raw_tool_residual / shaped_tool_residual:.0f}x less)")
    print(f"command at rest: raw {time_s[raw_end]:.3f} s, shaped {time_s[shaped_end]:.3f} s "
          f"(+{1e3 * (time_s[shaped_end] - time_s[raw_end]):.0f} ms added by shaping)")
    raw_settled_s, shaped_settled_s = settled_s(raw_tool_mm), settled_s(shaped_tool_mm)
    print(f"tool point within {TOLERANCE_MM} mm of the goal for good: raw from {raw_settled_s:.3f} s, "
          f"shaped from {shaped_settled_s:.3f} s ({1e3 * (raw_settled_s - shaped_settled_s):.0f} ms sooner)")

    plot(args.output, time_s, raw_held, shaped_held, raw_tool_mm, shaped_tool_mm, raw_residual, shaped_residual,
         arm.joint_names, time_s[raw_end], time_s[shaped_end])
    print(f"\nplot written to {args.output}")


def plot(path, time_s, raw, shaped, raw_tool_mm, shaped_tool_mm, raw_residual, shaped_residual, joint_names,
         raw_end_s, shaped_end_s):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    figure, (commands, tool, residuals) = plt.subplots(3, 1, figsize=(10, 11),
                                                       gridspec_kw={"height_ratios": [1.1, 1.2, 1.0]})
    figure.suptitle("UR5 point-to-point move: raw and ZVD-shaped commands through flexible joints")
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    window = time_s <= shaped_end_s + 0.3
    for j, name in enumerate(joint_names):
        commands.plot(time_s[window], raw[window, j], "--", color=colours[j], linewidth=1.0)
        commands.plot(time_s[window], shaped[window, j], "-", color=colours[j], linewidth=1.6, label=name)
    commands.set_ylabel("joint command [rad]")
    commands.set_xlabel("time [s]")
    commands.set_title("commands: raw dashed, shaped solid", fontsize=10)
    commands.legend(fontsize=8, ncol=3, loc="best")
    commands.grid(alpha=0.3)

    floor = 1e-5
    tool.semilogy(time_s, np.maximum(raw_tool_mm, floor), color="tab:red", label="raw command")
    tool.semilogy(time_s, np.maximum(shaped_tool_mm, floor), color="tab:blue", label="shaped command")
    tool.axhline(TOLERANCE_MM, color="grey", linestyle=":", label=f"{TOLERANCE_MM} mm")
    tool.axvline(raw_end_s, color="tab:red", linestyle="--", linewidth=0.8)
    tool.axvline(shaped_end_s, color="tab:blue", linestyle="--", linewidth=0.8)
    tool.set_ylim(floor, None)
    tool.set_ylabel("tool point distance to goal [mm]")
    tool.set_xlabel("time [s] (dashed lines: command at rest)")
    tool.set_title("tool point (tool0) approaching the goal", fontsize=10)
    tool.legend(fontsize=8, loc="upper right")
    tool.grid(alpha=0.3, which="both")

    positions = np.arange(len(joint_names))
    residuals.bar(positions - 0.2, 1e6 * raw_residual, width=0.4, color="tab:red", label="raw")
    residuals.bar(positions + 0.2, 1e6 * shaped_residual, width=0.4, color="tab:blue", label="shaped")
    residuals.set_yscale("log")
    residuals.set_xticks(positions, [n.replace("_joint", "") for n in joint_names], fontsize=8)
    residuals.set_ylabel("residual vibration [µrad]")
    residuals.set_title("largest swing about the goal once the command rests", fontsize=10)
    residuals.legend(fontsize=8)
    residuals.grid(alpha=0.3, axis="y", which="major")

    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


if __name__ == "__main__":
    main()
