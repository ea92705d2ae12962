"""Puts `_shaper_core`'s model, planning and dynamics bindings beside the
native calls they make and beside pinocchio's own Python bindings, measured
in one run: the native side (build/bench/vantrel_planning_bindings_bench)
first, then the bindings and pinocchio, on the same machine:

- UR5 mass matrix, TCP Jacobian and forward kinematics per call through
  `Dynamics`, against the native query on a reused workspace, the native
  query on a fresh workspace per call (as the binding does), and `pin` called
  from Python; the fresh workspace's share of a call;
- `ModelBundle.infer_batch` on the six-axis example bundle against the
  native `InferBatch`;
- `plan_trajectory_qp` for N = 500 samples of six joints through a workspace
  against the native plan, and the share of the request copy the binding
  takes before it plans.

    python bench/compare_planning_bindings.py [native benchmark arguments]
"""

import json
import os
import subprocess
import sys
import sysconfig
import tempfile
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD_DIR, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import _shaper_core  # noqa: E402
from compare_shaper_core_bindings import best_seconds, native_ns  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import pinocchio as pin  # noqa: E402

ROBOTS = os.path.join(sysconfig.get_paths()["purelib"], "cmeel.prefix/share/example-robot-data/robots")
UR5 = os.path.join(ROBOTS, "ur_description/urdf/ur5_robot.urdf")
Q = np.array([0.1, -0.8, 0.9, -1.2, 0.4, 0.3])  # as in planning_bindings_bench.cpp
SAMPLES, JOINTS, PERIOD_S = 500, 6, 0.004


def dynamics_rows(report):
    dynamics = _shaper_core.Dynamics(UR5)
    model = pin.buildModelFromUrdf(UR5)
    data = model.createData()
    tcp = model.getFrameId("tool0", pin.FrameType.BODY)

    def pin_forward_kinematics():
        pin.forwardKinematics(model, data, Q)
        placement = pin.updateFramePlacement(model, data, tcp)
        return placement.translation.copy(), pin.Quaternion(placement.rotation).coeffs().copy()

    calls = {
        "MassMatrix": (lambda: dynamics.get_mass_matrix(Q), lambda: pin.crba(model, data, Q)),
        "Jacobian": (lambda: dynamics.get_jacobian_matrix(Q),
                     lambda: pin.computeFrameJacobian(model, data, Q, tcp, pin.ReferenceFrame.LOCAL_WORLD_ALIGNED)),
        "ForwardKinematics": (lambda: dynamics.get_forward_kinematics(Q), pin_forward_kinematics),
    }
    rows = []
    for name, (binding, peer) in calls.items():
        binding_ns = 1e9 * best_seconds(binding, 5000)
        pin_ns = 1e9 * best_seconds(peer, 5000)
        reused = native_ns(report, f"BM_Ur5{name}ReusedWorkspace")
        fresh = native_ns(report, f"BM_Ur5{name}FreshWorkspace")
        rows.append((name, binding_ns, reused, fresh, pin_ns))
    return rows


def infer_row(report):
    bundle = _shaper_core.model.ModelBundle.load(os.path.join(ROOT, "examples", "shaper_bundle_6axis"))
    workspace = _shaper_core.model.ModelWorkspace(bundle)
    features = np.array([[20.0 + 10.0 * a, 600.0, 1.5] for a in range(6)], np.float32)
    binding_ns = 1e9 * best_seconds(lambda: bundle.infer_batch(features, workspace), 20000)
    return binding_ns, native_ns(report, "BM_InferBatchSixAxes")


def plan_request():
    timing, trajopt = _shaper_core.util.timing, _shaper_core.util.trajopt
    duration_s = PERIOD_S * (SAMPLES - 1)
    amplitude = 0.4 + 0.15 * np.arange(JOINTS)
    s = np.arange(SAMPLES) / (SAMPLES - 1)
    positions = np.outer(0.5 * (1.0 - np.cos(np.pi * s)), amplitude)
    peak = amplitude * 0.5 * np.pi / duration_s
    ones = np.ones(JOINTS)
    request = trajopt.TrajectoryQpRequest()
    request.q0, request.qd0 = positions[0], np.zeros(JOINTS)
    request.q1, request.qd1 = positions[-1], np.zeros(JOINTS)
    request.limits = timing.JointStateLimits(timing.JointStateBox(-np.pi * ones, np.pi * ones),
                                             timing.JointStateBox(-0.9 * peak, 0.9 * peak),
                                             timing.JointStateBox(-50.0 * ones, 50.0 * ones))
    request.w_track, request.w_acc, request.w_jerk = 1.0, 1e-4, 1e-7
    request.qtraj_ref = timing.JointTrajectory(positions, dt=PERIOD_S)
    return request


def plan_row(report):
    trajopt = _shaper_core.util.trajopt
    request = plan_request()
    workspace = trajopt.TrajectoryQpWorkspace()
    trajopt.plan_trajectory_qp(request, workspace)
    binding_ns = 1e9 * best_seconds(lambda: trajopt.plan_trajectory_qp(request, workspace), 5, repeat=5)
    return binding_ns, native_ns(report, "BM_PlanTrajectoryQpN500CachedSolver"), \
        native_ns(report, "BM_TrajectoryQpRequestCopyN500")


def native_report(arguments):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([os.path.join(BUILD_DIR, "bench", "vantrel_planning_bindings_bench"),
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json", *arguments], check=True)
        with open(out.name, encoding="utf-8") as written:
            return json.load(written)


def main():
    report = native_report(sys.argv[1:])
    # The fresh workspace's share is taken from the two native figures of one
    # benchmark run, which move together on a busy machine.
    workspace_ns = native_ns(report, "BM_Ur5WorkspaceConstruction")
    print(f"\nUR5 per call (ns), workspace construction alone {workspace_ns:.0f}")
    print("                      binding  native reused  native fresh  pin (Python)  "
          "binding/reused  binding/fresh  binding/pin  workspace share of a fresh call")
    for name, binding, reused, fresh, pin_ns in dynamics_rows(report):
        print(f"{name:20s} {binding:9.0f} {reused:14.0f} {fresh:13.0f} {pin_ns:13.0f} {binding / reused:15.2f}"
              f" {binding / fresh:14.2f} {binding / pin_ns:12.2f} {100 * (fresh - reused) / fresh:22.1f} %")
    binding, native = infer_row(report)
    print(f"\ninfer_batch, 6 axes: binding {binding:.0f} ns, native InferBatch {native:.0f} ns,"
          f" ratio {binding / native:.2f}")
    binding, native, copy = plan_row(report)
    print(f"\nplan_trajectory_qp N=500, 6 joints, cached solver: binding {binding / 1e6:.2f} ms,"
          f" native {native / 1e6:.2f} ms, ratio {binding / native:.3f};"
          f" request copy {copy / 1e3:.1f} us = {100 * copy / binding:.4f} % of the binding call")


if __name__ == "__main__":
    main()
