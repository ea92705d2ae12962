"""The arm model refined from ten production moves: its wall time on one
core, beside pinocchio's RNEA over the same samples (the inverse dynamics a
user would otherwise run over a move's samples), as a ratio in the same
run; and, with --evaluate, what it gives the feedforward on moves it never
saw, before and after.

    OPENBLAS_NUM_THREADS=1 python bench/model_refinement_bench.py ARM_MODEL.json \\
        [--servo 30] [--soft 0.5 0.002] [--friction 0.02] [--payloads 1.5] [--stiffness-scale 0.9] [--evaluate]

The arm is the simulated one `vantrel-calibrate simulate` builds with
--hardening 100 --link-mass-error 0.15 --link-inertia-error 0.15
--link-com-error 0.01 --sensor-mass 0.05 and the joint effects named here;
the sensor 0.05 m/s² rms at 800 Hz, 0.0383 m/s² steps. The production
moves are drawn across the workspace with one seed, the held-out moves with
another (those of examples/calibrate_elastic_ur5.py's evaluation), and
the main job's move. The refined file is written beside ARM_MODEL.json as
<name><suffix>.json.
"""

import argparse
import dataclasses
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import ur5_flexible_move as ur5  # noqa: E402

ur5.use_built_modules()

import _shaper_core  # noqa: E402
import calibrate_elastic_ur5 as ce  # noqa: E402
import pinocchio  # noqa: E402
import shaper_core_ur5_move as main_job  # noqa: E402
import vantrel_calibration as vc  # noqa: E402
from vantrel_calibration.simulation.arm_effects import ArmEffects  # noqa: E402
from vantrel_calibration.model.arm_model_file import write_arm_model  # noqa: E402
from vantrel_calibration.plan.excitation import Experiment, record_on_arm  # noqa: E402
from vantrel_calibration.model.model_refinement import refine_arm_model  # noqa: E402

T = ce.SAMPLE_TIME_S
PRODUCTION_MOVES = 10
PRODUCTION_SEED = 7
HELD_OUT_SEED = 100
PAYLOADS_KG = (0.0, 1.5, 3.0)


def simulated_arm(args, payload_kg):
    effects = ArmEffects(hardening_rad2=100, link_mass_error=0.15, link_inertia_error=0.15, link_com_error_m=0.01,
                         sensor_mass_kg=0.05, sensor_offset_m=(0.0, 0.0, 0.0), seed=0, servo_bandwidth_hz=args.servo,
                         coulomb_fraction=args.friction, soft_zone_ratio=None if args.soft is None else args.soft[0],
                         soft_zone_width_rad=None if args.soft is None else args.soft[1])
    stiffness = None if args.stiffness_scale == 1.0 else \
        args.stiffness_scale * np.asarray(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD, dtype=float)
    return vc.ElasticArm(ur5.default_urdf(), stiffness, None, payload_kg, effects=effects)


def production_recordings(args, dynamics):
    """Ten workspace moves played on the arm, each held 1.5 s after it
    ends, recorded as a cell would (accelerometer, and encoders where the
    arm has a servo)."""
    moves = ce.workspace_moves(dynamics, PRODUCTION_MOVES, np.random.default_rng(PRODUCTION_SEED))
    plan = []
    for k, move in enumerate(moves):
        command = np.vstack([np.repeat(move[:1], 300, axis=0), move, np.repeat(move[-1:], 1500, axis=0)])
        payload = args.payloads[k % len(args.payloads)]
        plan.append(Experiment(f"production{k}", -1, command[0].copy(), int(np.argmax(np.ptp(command, axis=0))),
                               command, T, payload_kg=payload, kind="move"))
    sensor = vc.Accelerometer(sample_time_s=1.0 / 800.0, offset_m=(0.0, 0.0, 0.0), noise_m_s2=0.05,
                              quantization_m_s2=0.0383, seed=PRODUCTION_SEED)
    recordings = record_on_arm(simulated_arm(args, args.payloads[0]), plan, sensor, measure_joint_angles=False)
    names = tuple(vc.model.arm_model_file.joint_names(ur5.default_urdf()))
    return [dataclasses.replace(r, path=e.name, joint_names=names) for r, e in zip(recordings, plan)]


def rnea_seconds(recordings):
    """pinocchio's RNEA at every command sample of the recordings (rates
    and accelerations by differences), with its model built once."""
    model = pinocchio.buildModelFromUrdf(ur5.default_urdf())
    data = model.createData()
    start = time.perf_counter()
    for recording in recordings:
        q = recording.command_rad
        v = np.gradient(q, T, axis=0)
        a = np.gradient(v, T, axis=0)
        for k in range(len(q)):
            pinocchio.rnea(model, data, q[k], v[k], a[k])
    return time.perf_counter() - start


def gains(args, arm_model_path, moves):
    """Times less than raw of the feedforward of `arm_model_path`, per
    payload, over `moves` on the simulated arm."""
    out = {}
    for payload in PAYLOADS_KG:
        arm = simulated_arm(args, payload)
        values = []
        for move in moves:
            command, _ = _shaper_core.process_model_feedforward(move, T, arm_model_file=arm_model_path,
                                                                payload_kg=payload)
            values.append(ce.residual_mm(arm, move) / ce.residual_mm(arm, command))
        out[payload] = np.array(values)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("arm_model")
    parser.add_argument("--servo", type=float)
    parser.add_argument("--friction", type=float)
    parser.add_argument("--soft", type=float, nargs=2)
    parser.add_argument("--payloads", type=float, nargs="+", default=[1.5],
                        help="the production moves' payloads, kg, taken in turn")
    parser.add_argument("--stiffness-scale", type=float, default=1.0,
                        help="the arm's springs since its calibration, over the simulated arm's (0.9: 10 %% softer)")
    parser.add_argument("--evaluate", action="store_true")
    parser.add_argument("--suffix", default="_refined", help="the refined file: ARM_MODEL<suffix>.json")
    args = parser.parse_args()
    dynamics = _shaper_core.Dynamics(ur5.default_urdf())
    recordings = production_recordings(args, dynamics)
    samples = sum(len(r.command_rad) for r in recordings)
    start = time.perf_counter()
    refinement = refine_arm_model(args.arm_model, recordings)
    refine_s = time.perf_counter() - start
    rnea_s = rnea_seconds(recordings)
    print(f"refinement from {len(recordings)} moves ({samples} command samples): {refine_s:.1f} s on one core; "
          f"pinocchio RNEA over the same samples {1e3 * rnea_s:.1f} ms; ratio {refine_s / rnea_s:.0f}")
    print(f"kept: {refinement.kept}; median residual over noise before {np.median(list(refinement.before.values())):.3g}"
          f", held out {np.median(list(refinement.held_out.values())):.3g}")
    print("stiffness change by joint: " + " ".join(
        f"{100 * c:+.1f}%" for c in refinement.model.stiffness_nm_rad
        / np.asarray(refinement.document['fit']['refinements'][-1]['previous']['joints']['stiffness_nm_rad']) - 1.0))
    refined = os.path.splitext(args.arm_model)[0] + args.suffix + ".json"
    write_arm_model(refined, refinement.document)
    if args.evaluate:
        moves = [main_job.rest_then(ur5.rest_to_rest_move(ur5.Arm(ur5.default_urdf()), ur5.START_RAD, ur5.GOAL_RAD,
                                                          T)[0])]
        moves += ce.workspace_moves(dynamics, 8, np.random.default_rng(HELD_OUT_SEED))
        before, after = gains(args, args.arm_model, moves), gains(args, refined, moves)
        for payload in PAYLOADS_KG:
            for name, g in (("before", before[payload]), ("after", after[payload])):
                print(f"{payload:g} kg {name}: main {g[0]:.1f}x, workspace median {np.median(g[1:]):.1f}x, worst "
                      f"{g[1:].min():.2f}x; all " + " ".join(f"{x:.1f}" for x in g))


if __name__ == "__main__":
    main()
