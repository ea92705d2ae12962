"""How long a calibration takes on one core, beside the calibration a user
had before: the arm's model from the default 12-pose plan (identification,
the model's fit and the choice of its structure, the networks trained over
the workspace, the bundle written and checked), against today's fit of
networks to the modes of a 48-pose box plan, both from recordings of the
same simulated arm off its URDF (stiffening springs, links off, an
undeclared sensor) read by a MEMS-class accelerometer. Prints each phase's
time, the arm time each plan takes, and the ratio of the two calibrations.

    .venv/bin/python bench/calibration_bench.py [--seed 0]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))
sys.path.insert(0, os.path.join(ROOT, "python", "calibration"))
import _shaper_core  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.bundle import calibration, model_calibration  # noqa: E402
from vantrel_calibration.model import model_structure  # noqa: E402
from vantrel_calibration.simulation.arm_effects import ArmEffects  # noqa: E402

SENSOR = dict(sample_time_s=0.00125, noise_m_s2=0.05, quantization_m_s2=0.0383, offset_m=(0.05, 0.0, 0.0))
MAIN_JOB_START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
MAIN_JOB_GOAL = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])


def timed(label, call):
    started = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - started
    print(f"  {label}: {elapsed:.1f} s")
    return result, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    urdf = vc.example_ur5_urdf()
    arm = vc.ElasticArm(payload_kg=1.5, effects=ArmEffects(hardening_rad2=100.0, link_mass_error=0.15,
                                                           link_inertia_error=0.15, link_com_error_m=0.01,
                                                           sensor_mass_kg=0.05, seed=args.seed))
    sensor = vc.Accelerometer(**SENSOR, seed=args.seed)
    plan = vc.workspace_plan(urdf, sensor=sensor)
    box = vc.excitation_plan(vc.plan_poses(np.minimum(MAIN_JOB_START, MAIN_JOB_GOAL) - 0.3,
                                           np.maximum(MAIN_JOB_START, MAIN_JOB_GOAL) + 0.3, 48, seed=0))
    recordings = vc.record_on_arm(arm, plan.experiments, sensor, measure_joint_angles=False)
    box_recordings = vc.record_on_arm(arm, box, sensor, measure_joint_angles=False)
    folder = tempfile.mkdtemp()
    try:
        print(f"the model, 12 poses ({plan.arm_time_s / 60:.1f} min of arm time), one core:")
        dynamics = _shaper_core.Dynamics(urdf)
        (observations, _), identify_s = timed("identification", lambda: model_calibration.identify_recordings(
            recordings, dynamics, show_progress=False))
        fit, fit_s = timed("the model's fit and structure", lambda: model_structure.select_structure(
            observations, urdf))
        _, whole_s = timed("the whole calibration (bundle written and checked)", lambda: model_calibration.calibrate_model(
            recordings, urdf, os.path.join(folder, "model"), payload_range_kg=(0.0, 3.0), show_progress=False))
        print(f"  (networks and bundle: about {whole_s - identify_s - fit_s:.0f} s)")
        print(f"today's fit to measured modes, 48 poses ({vc.arm_time_s(box) / 60:.0f} min of arm time), one core:")
        _, box_s = timed("the whole calibration", lambda: calibration.calibrate(
            box_recordings, urdf, os.path.join(folder, "box"), skip_refused=True, show_progress=False))
        print(f"the model's calibration takes {whole_s / box_s:.2f} times as long as today's, from "
              f"{plan.arm_time_s / vc.arm_time_s(box):.2f} times the arm time")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
