"""One learning step of a repeated move (`MoveLearner.record`) on a 3 s move
at 1 kHz, on one core, beside pinocchio's RNEA at every sample of the same
reference in a Python loop (the inverse dynamics a user would run over the
move's 3,001 samples), as a ratio in the same run; the step as the learner
takes it (`quick`, the default) and as it took it before (`quick=False`),
on a model of springs alone (refitted to each trial) and on one with a
servo, link friction and a soft zone (not refitted).

    OPENBLAS_NUM_THREADS=1 python bench/move_learning_bench.py [--repeats 3] [--paths quick full]

The move is the learning guide's: 0.5 s at rest, a one-second quintic of
the main job, 1.5 s holding the goal, at 1.5 kg. The cell is the simulated
arm: springs stiffening with load (100 /rad²), 10 % softer than the
springs-only model's; with the effects model, the model's own servo,
friction and soft zone, its springs 5 % off. Its accelerometer reads at
800 Hz with 0.05 m/s² of noise. Each step is timed as the best of
`--repeats` learners, each taking the first trial (the springs refitted
from the model's own) and the second; the tool point's residual after the
two steps shows that both paths learn alike.
"""

import argparse
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))
sys.path.insert(0, os.path.join(ROOT, "python", "calibration"))
import pinocchio  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.model.arm_model import ArmModel  # noqa: E402
from vantrel_calibration.simulation.arm_effects import ArmEffects  # noqa: E402

T = 0.001
PAYLOAD_KG = 1.5
OFFSET_M = (0.05, 0.0, 0.0)
READING_PERIOD_S = 0.00125
NOISE_M_S2 = 0.05
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
K = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
D = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
OMEGA = 2.0 * np.pi * 30.0
EFFECTS = dict(servo_bandwidth_hz=np.full(6, 30.0), servo_damping_ratio=np.full(6, 0.7),
               rotor_inertia_kgm2=10.0 * K / OMEGA ** 2, servo_integral_ratio=np.zeros(6),
               coulomb_nm=np.array([0.3, 1.2, 0.5, 0.05, 0.02, 0.01]), viscous_nms_rad=np.full(6, 0.05),
               soft_zone_ratio=np.full(6, 0.5), soft_zone_width_rad=np.full(6, 0.002))


def reference():
    """The guide's move: 0.5 s at rest, a one-second quintic, 1.5 s at the goal."""
    u = np.linspace(0.0, 1.0, 1001)[:, None]
    return np.vstack([np.tile(START, (500, 1)), START + (10 * u**3 - 15 * u**4 + 6 * u**5) * (GOAL - START),
                      np.tile(GOAL, (1500, 1))])


def arms(name):
    """(model, cell) of the arm `name`."""
    urdf = vc.example_ur5_urdf()
    if name == "springs":
        return (ArmModel(urdf, 1.1 * K, D),
                vc.ElasticArm(urdf, K, D, PAYLOAD_KG, effects=ArmEffects(hardening_rad2=100.0)))
    cell = vc.ElasticArm(urdf, K, D, PAYLOAD_KG, effects=ArmEffects(hardening_rad2=100.0, **EFFECTS))
    return ArmModel(urdf, 1.05 * K, D, hardening_rad2=np.full(6, 100.0), effects=vc.JointEffects(**EFFECTS)), cell


def recorded(cell, command, seed):
    sensor = vc.Accelerometer(sample_time_s=READING_PERIOD_S, offset_m=OFFSET_M, noise_m_s2=NOISE_M_S2, seed=seed)
    run = cell.play(command, T, sensor)
    return vc.Recording(0, command[0], command, T, PAYLOAD_KG, tool_acceleration_m_s2=run.accelerometer_m_s2,
                        tool_acceleration_sample_time_s=READING_PERIOD_S, accelerometer_offset_m=np.array(OFFSET_M),
                        experiment="move")


def two_steps(model, cell, move, quick):
    """The wall time of the first and the second learning step, and the tool
    point's residual (mm) after them."""
    learner = vc.MoveLearner(model, move, T, PAYLOAD_KG, OFFSET_M, quick=quick)
    times = []
    for trial in range(2):
        recording = recorded(cell, learner.command_rad, trial)
        started = time.perf_counter()
        learner.record(recording)
        times.append(time.perf_counter() - started)
    rest = int(np.flatnonzero(np.any(np.diff(move, axis=0) != 0.0, axis=1))[-1]) + 1
    return np.array(times), cell.residual_mm(learner.command_rad, T, rest, hold_s=1.5)


def rnea_seconds(move):
    """pinocchio's RNEA at every sample of `move` (rates and accelerations by
    differences), its model built once."""
    model = pinocchio.buildModelFromUrdf(vc.example_ur5_urdf())
    data = model.createData()
    v = np.gradient(move, T, axis=0)
    a = np.gradient(v, T, axis=0)
    started = time.perf_counter()
    for k in range(len(move)):
        pinocchio.rnea(model, data, move[k], v[k], a[k])
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3, help="learners per path and arm; each step's best is kept")
    parser.add_argument("--paths", nargs="+", choices=("quick", "full"), default=["quick", "full"],
                        help="quick: the learner's default; full: quick=False, as it learnt before")
    parser.add_argument("--arms", nargs="+", choices=("springs", "effects"), default=["springs", "effects"])
    args = parser.parse_args()
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    move = reference()
    rnea_s = min(rnea_seconds(move) for _ in range(5))
    print(f"a learning step on a {(len(move) - 1) * T:g} s move at {1 / T:g} Hz ({len(move)} samples), one core; "
          f"pinocchio RNEA over the same samples {1e3 * rnea_s:.1f} ms")
    for name in args.arms:
        model, cell = arms(name)
        label = "springs alone, refitted" if name == "springs" else "servo, friction and soft zone, not refitted"
        print(f"{label}:")
        best = {}
        for path in args.paths:
            runs = [two_steps(model, cell, move, path == "quick") for _ in range(args.repeats)]
            steps = np.min([times for times, _ in runs], axis=0)
            best[path] = steps
            print(f"  {path:5s}: first step {steps[0]:.2f} s ({steps[0] / rnea_s:.0f} x RNEA), second "
                  f"{steps[1]:.2f} s ({steps[1] / rnea_s:.0f} x RNEA); tool residual after them "
                  f"{runs[0][1]:.3g} mm")
        if len(best) == 2:
            ratio = best["full"] / best["quick"]
            print(f"  quick is {ratio[0]:.2f} and {ratio[1]:.2f} times as fast as full")


if __name__ == "__main__":
    main()
