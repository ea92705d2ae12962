"""Puts the native modes of a UR5 whose motors follow their commands
through 30 Hz servos beside the calibration's NumPy computation of the same
modes (`ArmModel.modes`, pinocchio's Python bindings and NumPy's batched
eigenproblem, without tool amplitudes), measured in one run after the native
benchmark (bench/servo_modes_bench.cpp, whose JSON report this script
reads): 200 poses along a quintic move, 1.5 kg payload, each pose's rest
searched from its own command.

    bench/run_native_then_python.sh vantrel_servo_modes_bench compare_servo_modes.py
"""

import json
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))
sys.path.insert(0, os.path.join(ROOT, "python", "calibration"))
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.model.arm_model import ArmModel  # noqa: E402

POSES, PAYLOAD_KG, REPEATS = 200, 1.5, 5


def poses():
    start = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
    goal = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
    u = (np.arange(POSES) / (POSES - 1))[:, None]
    return start + u**3 * (10 - 15 * u + 6 * u * u) * (goal - start)


def model(servos):
    k = np.array([700.0, 1400.0, 800.0, 600.0, 1000.0, 100.0])
    d = np.array([1.9, 4.4, 2.1, 1.0, 1.3, 0.1])
    omega = 2 * np.pi * 30.0
    effects = vc.JointEffects(servo_bandwidth_hz=np.full(6, 30.0), servo_damping_ratio=np.full(6, 0.7),
                              rotor_inertia_kgm2=10.0 * k / omega**2, servo_integral_ratio=np.zeros(6))
    return ArmModel(vc.example_ur5_urdf(), k, d, effects=effects if servos else None)


def numpy_seconds_per_pose(arm_model, at):
    rigid = arm_model.rigid(PAYLOAD_KG)
    rigid.modes(at, amplitudes=False)
    best = np.inf
    for _ in range(REPEATS):
        started = time.perf_counter()
        rigid.modes(at, amplitudes=False)
        best = min(best, time.perf_counter() - started)
    return best / len(at)


def main(report_path):
    with open(report_path, encoding="utf-8") as stream:
        native = {b["name"]: b for b in json.load(stream)["benchmarks"]}
    at = poses()
    print(f"{'modes of the UR5 at one pose, 1.5 kg':<48}{'us':>10}{'numpy / native':>16}")
    for servos, label in ((True, "30 Hz servos"), (False, "motors on their commands")):
        numpy_s = numpy_seconds_per_pose(model(servos), at)
        name = f"BM_ModesAlongMove/servos:{int(servos)}"
        # With --benchmark_repetitions, the median of the repetitions.
        name = next((candidate for candidate in (f"{name}_median", name) if candidate in native), None)
        print(f"{'NumPy (ArmModel.modes), ' + label:<48}{1e6 * numpy_s:>10.1f}")
        if name is not None:
            native_s = native[name]["s_per_pose"]
            print(f"{'native (ArmModelModes), ' + label:<48}{1e6 * native_s:>10.1f}{numpy_s / native_s:>15.1f}x")


if __name__ == "__main__":
    main(sys.argv[1])
