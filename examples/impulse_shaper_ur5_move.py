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

    .venv/bin/python examples/impulse_shaper_ur5_move.py --output build/examples/ur5_impulse_shaper_move.png

(The main job, examples/shaper_core_ur5_move.py, drives the same move through the
whole shaping pipeline of `_shaper_core`.)
"""

import os

import numpy as np

import ur5_flexible_move as ur5

ur5.use_built_modules()
import impulse_shaper  # noqa: E402  (built into build/python)

SAMPLE_TIME_S = 0.001
SETTLE_S = 2.0  # watched after the later command comes to rest
DAMPING_RATIO = 0.04
# Nominal joint stiffness, N m/rad: strain-wave gears of a 5 kg-payload arm,
# stiffer at the base than at the wrist.
JOINT_STIFFNESS_NM_RAD = np.array([12000.0, 12000.0, 5000.0, 1000.0, 1000.0, 200.0])


def default_output():
    return os.path.join(ur5.OUTPUT_DIR, "examples", "ur5_impulse_shaper_move.png")


def mode_rad_s(arm, q_path):
    """Natural frequency of each joint's mode at every pose of the path, (samples, joints)."""
    return np.sqrt(JOINT_STIFFNESS_NM_RAD / arm.inertia_diagonal(q_path))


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
    """The flexible joints, one mode each at the damping ratio above."""
    return ur5.simulate(command, modes_rad_s, DAMPING_RATIO, SAMPLE_TIME_S)


def main():
    arm, output = ur5.command_line(__doc__, default_output())
    raw, by_velocity_s, by_effort_s = ur5.rest_to_rest_move(arm, ur5.START_RAD, ur5.GOAL_RAD, SAMPLE_TIME_S)
    shaped, delays = shape_joints(raw, mode_rad_s(arm, raw))

    samples = len(shaped) + int(SETTLE_S / SAMPLE_TIME_S)
    raw_held, shaped_held = ur5.hold(raw, samples), ur5.hold(shaped, samples)
    raw_angles = simulate(raw_held, mode_rad_s(arm, raw_held))
    shaped_angles = simulate(shaped_held, mode_rad_s(arm, shaped_held))
    raw_end = len(raw) - 1
    comparison = ur5.compare(arm, ur5.GOAL_RAD, SAMPLE_TIME_S, raw_angles, shaped_angles, raw_end,
                             raw_end + delays)

    goal_modes_hz = mode_rad_s(arm, ur5.GOAL_RAD[None])[0] / (2 * np.pi)
    ur5.print_move_lines(arm, SAMPLE_TIME_S, raw_end, by_velocity_s, by_effort_s)
    print(f"one flexible mode per joint, damping ratio {DAMPING_RATIO}, frequency from the joint inertia "
          f"at each pose; ZVD-shaped for the mode at each sample\n")
    ur5.print_joint_table(arm.joint_names, ur5.GOAL_RAD - ur5.START_RAD, goal_modes_hz, comparison,
                          1e3 * delays * SAMPLE_TIME_S)
    print()
    ur5.print_tool_lines(comparison)

    ur5.plot(output, f"{arm.name} point-to-point move: raw and ZVD-shaped commands through flexible joints",
             comparison, raw_held, shaped_held, arm.joint_names)
    print(f"\nplot written to {output}")


if __name__ == "__main__":
    main()
