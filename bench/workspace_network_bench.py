"""Trains the workspace networks of the default simulated UR5 (its joint
limits, payloads 0-3 kg, the ranks of the six axes below, the joint angles
with the mass matrix's diagonal and the gravity torques as features) and
prints what the minute of training costs and what the networks reach along
moves: how close their modes come to the model's, how much they bend, and
what their errors cost a ZVD shaper timed by accrued phase (the timing
residual, as a fraction of a move's travel, and how far the frequency
error moves within 1.5 rad of travel).

    OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/python:python/calibration python bench/workspace_network_bench.py

The model's modes come from `ElasticArm.linear_modes`, timed apart from the
training: the training budget assumes a model of 100 µs a pose. The
features' dynamics queries are part of the training's time."""

import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.bundle import workspace_features as wf  # noqa: E402
from vantrel_calibration.bundle import workspace_network as wn  # noqa: E402

RANKS = [[0, 1], [0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4], [4, 5]]
PAYLOADS_KG = (0.0, 3.0)
BUDGET_S_PER_POSE = 100e-6


class TimedArm:
    """`ElasticArm.linear_modes` pose by pose, one arm per payload, with the
    time spent in it."""

    def __init__(self):
        self.arms, self.seconds, self.poses = {}, 0.0, 0

    def __call__(self, poses, payload_kg):
        start = time.perf_counter()
        arm = self.arms.setdefault(payload_kg, vc.ElasticArm(payload_kg=payload_kg))
        modes = [arm.linear_modes(pose) for pose in poses]
        self.seconds += time.perf_counter() - start
        self.poses += len(poses)
        return np.array([m.frequencies_rad_s for m in modes]), np.array([m.damping_ratios for m in modes])


def main():
    arm = TimedArm()
    limits = vc.ElasticArm()
    lower, upper = (np.array(limit) for limit in limits.dynamics.joint_limits)
    start = time.perf_counter()
    features = wf.dynamics_features(limits.urdf_path)
    trained = wn.train_workspace_networks(arm, lower, upper, PAYLOADS_KG, RANKS, seed=1, features=features)
    total = time.perf_counter() - start
    training = total - arm.seconds
    print(f"model: {arm.poses} poses in {arm.seconds:.1f} s ({1e6 * arm.seconds / arm.poses:.0f} µs a pose); "
          f"training {training:.1f} s; at {1e6 * BUDGET_S_PER_POSE:.0f} µs a pose the whole would take "
          f"{training + arm.poses * BUDGET_S_PER_POSE:.1f} s")
    print(f"features: {list(features.names)}")
    print(f"joints the modes depend on: {trained.moving_joints}; multiply-adds per axis: "
          f"{[n.multiply_adds for n in trained.networks]}")
    lo, hi = PAYLOADS_KG
    reports = vc.errors_along_moves(trained.networks, arm, lower, upper, [lo, 0.5 * (lo + hi), hi], move_count=8,
                                    seed=11, features=features)
    print("axis ranks       ω err median  ω err max  ζ err median  slope variation net/model [1/rad]  "
          "largest bend net/model [1/rad]  timing residual median/max  ω error moves median/max")
    for axis, (ranks, r) in enumerate(zip(RANKS, reports)):
        print(f"{axis:4d} {str(ranks):12s} {100 * r.frequency_error_median:9.2f} % {100 * r.frequency_error_max:8.1f} % "
              f"{100 * r.damping_error_median:10.1f} %   {r.slope_variation:8.3f} / {r.model_slope_variation:.3f}"
              f"                  {r.largest_bend:6.3f} / {r.model_largest_bend:.3f}"
              f"                  {r.timing_residual_median:8.2e} / {r.timing_residual_max:8.2e}"
              f"     {100 * r.frequency_variation_median:5.2f} / {100 * r.frequency_variation_max:.2f} %")


if __name__ == "__main__":
    main()
