"""How long identification of a whole plan takes with a real sensor's
recordings: the default workspace plan (12 poses, steps sized for the
sensor, the weakest repeated) played on the simulated UR5, read by a
MEMS-class accelerometer (800 Hz, 0.05 m/s² noise, quantised to 3.9 mg,
5 cm off the flange), then every experiment identified with its repeats
averaged, on one core. Prints the plan's arm time, the refusals and the
modes holding 5 % or more of a response against the arm's linear modes.

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/identify_workspace_plan.py [--seed 0] [--rounds 3]
"""

import argparse
import dataclasses
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))
sys.path.insert(0, os.path.join(ROOT, "python", "calibration"))
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.identify.identification import (IdentificationError, group_repeats,  # noqa: E402
                                                        identify_repeats)

SENSOR = vc.Accelerometer(sample_time_s=0.00125, noise_m_s2=0.05, offset_m=(0.05, 0.0, 0.0))
QUANTUM_M_S2 = 0.0383


def record(arm, plan, seed):
    recordings = []
    for index, experiment in enumerate(plan.experiments):
        run = arm.play(experiment.command_rad, experiment.sample_time_s,
                       dataclasses.replace(SENSOR, seed=seed * 100003 + index))
        recordings.append(experiment.recording(
            tool_acceleration_m_s2=np.round(run.accelerometer_m_s2 / QUANTUM_M_S2) * QUANTUM_M_S2,
            tool_acceleration_sample_time_s=SENSOR.sample_time_s, accelerometer_offset_m=np.array(SENSOR.offset_m)))
    return recordings


def identify_all(recordings):
    results, refused = [], []
    for group in group_repeats(recordings):
        try:
            results.append(identify_repeats(group, max_modes=6))
        except IdentificationError as error:
            refused.append(str(error))
    return results, refused


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=0, help="the sensor's noise")
    parser.add_argument("--rounds", type=int, default=3, help="identifications of the whole plan, best taken")
    args = parser.parse_args()
    arm = vc.ElasticArm()
    plan = vc.workspace_plan(arm.dynamics, SENSOR)
    started = time.perf_counter()
    recordings = record(arm, plan, args.seed)
    print(f"plan: {len(plan.poses_rad)} poses, {len(plan.experiments)} experiments, {plan.arm_time_s / 60:.1f} min "
          f"of arm time; simulated in {time.perf_counter() - started:.1f} s")
    times = []
    for _ in range(args.rounds):
        started = time.perf_counter()
        results, refused = identify_all(recordings)
        times.append(time.perf_counter() - started)
    print(f"identified {len(results)} experiments ({len(recordings)} recordings) in {min(times):.2f} s (best of "
          f"{args.rounds}), {1e3 * min(times) / len(results):.0f} ms each; refused {len(refused)}")
    frequency, damping = [], []
    for result in results:
        truth = arm.linear_modes(result.rest_pose_rad)
        for mode in result.modes:
            if mode.share >= 0.05:
                k = int(np.argmin(np.abs(truth.frequencies_rad_s - mode.frequency_rad_s)))
                frequency.append(abs(mode.frequency_rad_s / truth.frequencies_rad_s[k] - 1.0))
                damping.append(abs(mode.damping_ratio / truth.damping_ratios[k] - 1.0))
    print(f"{len(frequency)} modes holding >= 5 %: frequency within {np.median(frequency):.3%} (median), "
          f"{np.max(frequency):.2%} (worst); damping ratio within {np.median(damping):.2%} (median)")


if __name__ == "__main__":
    main()
