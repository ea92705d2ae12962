"""The floor a plan's poses and moves keep above: the workspace's poses, the
swings and the validation moves are all drawn above it, so the check lies
beneath all three."""

import numpy as np


def above_floor(dynamics, poses, floor_m):
    """Which poses keep every joint frame and the tool point above floor_m."""
    tool = dynamics.get_forward_kinematics_batch(poses)[0][:, 2]
    frames = np.array([[p[2] for p in dynamics.get_position_vectors(q)] for q in poses])
    return (tool > floor_m) & np.all(frames > floor_m, axis=1)
