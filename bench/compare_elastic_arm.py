"""Puts the elastic-joint arm beside the simulation a user would write with
pinocchio's Python bindings (the same fixed-step Runge–Kutta loop over
`pinocchio.aba`), measured in one run after the native benchmark
(bench/elastic_joint_arm_bench.cpp, whose JSON report this script reads):
the UR5, six joints, 10 s of command at 1 kHz, two steps per sample.

    bench/run_native_then_python.sh vantrel_elastic_joint_arm_bench compare_elastic_arm.py
"""

import json
import os
import sys
import time

import numpy as np
import pinocchio as pin

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))
sys.path.insert(0, os.path.join(ROOT, "python", "calibration"))
import vantrel_calibration as vc  # noqa: E402

PERIOD_S, SAMPLES, STEPS = 0.001, 10000, 2


def command():
    start = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
    goal = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
    u = np.minimum(1.0, np.arange(SAMPLES) / 2000.0)[:, None]
    return start + u**3 * (10 - 15 * u + 6 * u * u) * (goal - start)


def python_simulation(arm, commands):
    model = pin.buildModelFromUrdf(vc.example_ur5_urdf())
    data = model.createData()
    tool = model.getFrameId("tool0")
    k, d, h = arm.stiffness_nm_rad, arm.damping_nms_rad, PERIOD_S / STEPS
    q, v = arm.equilibrium(commands[0]), np.zeros(6)
    angles, tools = np.empty_like(commands), np.empty((len(commands), 3))
    for i, c in enumerate(commands):
        s = (commands[i + 1] - c) / PERIOD_S if i + 1 < len(commands) else np.zeros(6)
        angles[i] = q
        pin.framesForwardKinematics(model, data, q)
        tools[i] = data.oMf[tool].translation
        if i + 1 == len(commands):
            break
        for step in range(STEPS):
            tau = step * h

            def f(t, qq, vv):
                return pin.aba(model, data, qq, vv, k * (c + t * s - qq) + d * (s - vv))

            a1 = f(tau, q, v)
            v2 = v + 0.5 * h * a1
            a2 = f(tau + 0.5 * h, q + 0.5 * h * v, v2)
            v3 = v + 0.5 * h * a2
            a3 = f(tau + 0.5 * h, q + 0.5 * h * v2, v3)
            v4 = v + h * a3
            a4 = f(tau + h, q + h * v3, v4)
            q = q + h / 6 * (v + 2 * v2 + 2 * v3 + v4)
            v = v + h / 6 * (a1 + 2 * a2 + 2 * a3 + a4)
    return angles


def main(report_path):
    with open(report_path, encoding="utf-8") as stream:
        native = {b["name"]: b for b in json.load(stream)["benchmarks"]}
    arm, commands = vc.ElasticArm(), command()
    started = time.perf_counter()
    angles = python_simulation(arm, commands)
    python_s = time.perf_counter() - started
    started = time.perf_counter()
    run = arm.play(commands, PERIOD_S, steps_per_sample=STEPS)
    binding_s = time.perf_counter() - started
    assert np.abs(run.link_angles_rad - angles).max() < 1e-9
    played_s = SAMPLES * PERIOD_S
    rows = [("ElasticArm.play (the bindings)", binding_s),
            ("pinocchio's Python bindings, same loop", python_s)]
    for name in ("BM_ElasticArmUr5/accelerometer:0", "BM_ElasticArmUr5/accelerometer:1", "BM_DirectPinocchioUr5"):
        if name in native:
            rows.append((f"native {name}", native[name]["real_time"] / 1e3))
    print(f"{'simulation of 10 s, six joints, 1 kHz':<52}{'s':>8}{'x real time':>13}{'vs bindings':>13}")
    for name, seconds in rows:
        print(f"{name:<52}{seconds:>8.3f}{played_s / seconds:>13.1f}{seconds / binding_s:>12.2f}x")


if __name__ == "__main__":
    main(sys.argv[1])
