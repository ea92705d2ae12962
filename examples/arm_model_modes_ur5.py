"""The arm model's own modes in the shaping stack (`adaptive_mode_source=
"arm_model"`) against the networks' image of them, on the two simulated arms
that `calibrate_elastic_ur5.py` calibrates: along 8 moves drawn across the
workspace at payloads 0, the calibrated one and twice it, each against the
arm's exact modes of the ranks each axis is shaped for; and, on the arm off
its URDF, the main job's move at the calibrated payload shaped with them,
beside the bundle calibrated as before (48 poses around the move).

It reads the bundles that `calibrate_elastic_ur5.py` wrote into the same
`--output` folder (run that first, with the same `--payload` and `--seed`):
the arms, the moves and the main job's move are drawn from those seeds by
that example's own functions.

    .venv/bin/python examples/arm_model_modes_ur5.py [--output build/calibration] [--payload 1.5] [--seed 0]
        [--moves 8] [--record PATH.json]
"""

import argparse
import json
import os
import sys
import time
from types import SimpleNamespace

import numpy as np

import calibrate_elastic_ur5 as calibrated
import results_record
import ur5_flexible_move as ur5

import _shaper_core  # noqa: E402  (on the path once calibrate_elastic_ur5 is imported)

ARM_MODEL = dict(adaptive_mode_source="arm_model")


def calibrated_bundle(folder):
    """The bundle `calibrate_elastic_ur5.py` wrote for one arm, with the
    ranks its manifest names for each axis."""
    path = os.path.join(folder, "bundle")
    try:
        with open(os.path.join(path, "model_bundle.json"), encoding="utf-8") as stream:
            ranks = json.load(stream)["metadata"]["mode_ranks_by_axis"]
    except OSError:
        sys.exit(f"{path}: no bundle; run examples/calibrate_elastic_ur5.py --output {os.path.dirname(folder)} first")
    return SimpleNamespace(bundle_path=path, ranks=ranks)


def main_job_with_model_modes(make_arm, payload_kg, folder, bundle):
    """The main job's move on the arm: the model's modes in the shaping
    stack against the bundle's networks and the bundle calibrated as before
    (`box_bundle`, which `calibrate_elastic_ur5.py` left in `folder`)."""
    arm = make_arm(payload_kg)
    raw, raw_mm, roads = calibrated.main_job_move(arm, payload_kg)
    reached = {}
    sources = (("the arm model's modes", bundle.bundle_path, ARM_MODEL), ("the model's bundle", bundle.bundle_path, {}),
               ("today's bundle", os.path.join(folder, "box_bundle"), {}))
    for name, path, settings in sources:
        for label, arguments in roads:
            session = _shaper_core.ShaperCore(calibrated.configuration(path, payload_kg, **settings))
            started = time.monotonic()
            shaped = session.process_trajectory(raw, **arguments).positions
            elapsed = time.monotonic() - started
            reached[name, label] = raw_mm / calibrated.residual_mm(arm, shaped)
            print(f"    {name}, {label}: {reached[name, label]:.1f}x ({len(raw) * calibrated.SAMPLE_TIME_S / elapsed:.0f}"
                  f" times faster than real time)")
    for label in ("plain shaping", "main job's configuration"):
        share = reached["the arm model's modes", label] / reached["today's bundle", label]
        print(f"  {label}: the arm model's modes reach {100 * share:.0f} % of today's bundle")


def tables(measured):
    """{table name: Markdown lines}, from the figures a run recorded: per
    arm, the worst error of the modes the shaping stack infers along the
    moves, per payload, from the arm model and from the networks."""
    payloads = measured["payloads_kg"]
    names = list(measured["arms"])

    def worst(source, name):
        return " / ".join(results_record.figure(100 * max(measured["arms"][name][source][f"{p:g}"]))
                          for p in payloads) + " %"

    return {"sources": results_record.markdown_table(
        ["", *(f"the arm {name}" for name in names)],
        [["the arm model's modes", *(worst("arm_model", name) for name in names)],
         ["the networks", *(worst("network", name) for name in names)]])}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", default=os.path.join(ur5.BUILD_DIR, "calibration"))
    parser.add_argument("--payload", type=float, default=1.5, help="the calibrated payload, kg")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--moves", type=int, default=8)
    results_record.add_record_option(parser)
    args = parser.parse_args()
    results_record.check_record_path(parser, args.record)
    measured = {"payloads_kg": [0.0, args.payload, 2.0 * args.payload], "arms": {}}
    dynamics = _shaper_core.Dynamics(ur5.default_urdf())
    payloads = (0.0, args.payload, 2.0 * args.payload)
    moves = calibrated.workspace_moves(dynamics, args.moves, np.random.default_rng(args.seed + 100))
    for name, make_arm in calibrated.arms(args.payload, args.seed):
        folder = os.path.join(args.output, name.replace(" ", "_").replace("'", ""))
        bundle = calibrated_bundle(folder)
        print(f"\nthe arm {name}: modes along {len(moves)} moves against the arm's exact ones")
        figures = measured["arms"][name] = {"network": {}, "arm_model": {}}
        print("  the networks (adaptive_mode_source='network'):")
        print("\n".join(calibrated.bundle_against_arm(bundle, make_arm, payloads, moves, figures=figures["network"])))
        print("  the arm model's own modes (adaptive_mode_source='arm_model'):")
        print("\n".join(calibrated.bundle_against_arm(bundle, make_arm, payloads, moves, figures=figures["arm_model"],
                                                     **ARM_MODEL)))
        if name == "off its URDF":
            main_job_with_model_modes(make_arm, args.payload, folder, bundle)
    print("\n" + "\n".join(tables(measured)["sources"]))
    results_record.record_run(args.record, __file__, measured)


if __name__ == "__main__":
    main()
