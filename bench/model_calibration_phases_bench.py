"""Where a model calibration's time goes, on one core: the recordings of a
folder calibrated as `vantrel-calibrate calibrate` does, each phase timed
(the modes identified, the structure chosen, the fit to the swings with
its effects, the bundle's networks trained and written), with the time the
model's modes at the networks' training poses take alone. The fit to the
swings is broken down further: its tangent runs (the Jacobian of the
moves' readings), the modal part's Jacobian by differences, its residual
runs, and the SVD of that Jacobian in SciPy's trust region, each with its
count of calls, so that a change to the fit can be aimed at what costs.

    .venv/bin/python bench/model_calibration_phases_bench.py RECORDINGS --urdf URDF [--bundle DIR]
"""

import argparse
import functools
import os
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("VANTREL_BUILD_DIR", os.path.join(ROOT, "build")), "python"))
sys.path.insert(0, os.path.join(ROOT, "python", "calibration"))
import scipy.optimize._lsq.trf as trust_region  # noqa: E402

from vantrel_calibration.bundle import model_calibration  # noqa: E402
from vantrel_calibration.model import move_fit  # noqa: E402
from vantrel_calibration.model import model_structure  # noqa: E402
from vantrel_calibration.model.arm_model_file import read_arm_model  # noqa: E402
from vantrel_calibration.bundle.calibration import read_recordings  # noqa: E402

PHASES = ("identify_recordings", "fit_moves_choosing_effects", "write_model_bundle")
# The parts of the swings' fit, by what the bench prints.
FIT_PARTS = ((move_fit._MoveProblem, "_move_jacobian", "tangent runs of every swing"),
             (move_fit._MoveProblem, "_modal_jacobian", "the modal part's Jacobian by differences"),
             (move_fit._MoveProblem, "_residual", "the swings' residual runs"),
             (trust_region, "svd", "the SVD in SciPy's trust region (the modal fits' too)"))
MODES_POSES = 3000


def _wrap(owner, name, times, counts, label):
    call = getattr(owner, name)

    @functools.wraps(call)
    def timed(*args, **kwargs):
        started = time.perf_counter()
        try:
            return call(*args, **kwargs)
        finally:
            times[label] = times.get(label, 0.0) + time.perf_counter() - started
            counts[label] = counts.get(label, 0) + 1

    setattr(owner, name, timed)


def timed_phases(times, parts=None, counts=None):
    """Wraps each phase of `model_calibration` so that its time adds up in
    `times`, and the structure's choice (`model_structure.select_structure`);
    the swings' fit's parts (`FIT_PARTS`) into `parts`, their calls into
    `counts`."""
    calls = {}
    for name in PHASES:
        _wrap(model_calibration, name, times, calls, name)
    _wrap(model_structure, "select_structure", times, calls, "select_structure")
    for owner, name, label in FIT_PARTS:
        _wrap(owner, name, {} if parts is None else parts, {} if counts is None else counts, label)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("recordings")
    parser.add_argument("--urdf", required=True)
    parser.add_argument("--bundle", help="where the bundle goes (default: a temporary folder)")
    args = parser.parse_args()
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    recordings = read_recordings(args.recordings)
    times, parts, counts = {}, {}, {}
    timed_phases(times, parts, counts)
    with tempfile.TemporaryDirectory() as scratch:
        bundle = args.bundle or os.path.join(scratch, "bundle")
        started = time.perf_counter()
        result = model_calibration.calibrate_model(recordings, args.urdf, bundle, overwrite=True,
                                                   show_progress=False, mode_weights="noise")
        total = time.perf_counter() - started
        model, _ = read_arm_model(result.arm_model_path, args.urdf)
    print(f"calibration of {len(recordings)} recordings: {total:.1f} s")
    for name, seconds in times.items():
        print(f"  {name}: {seconds:.1f} s")
    moves = result.moves
    if moves is not None:
        kept = f"the effects {', '.join(moves.effects)}" if moves.effects else "no effect"
        print(f"the swings' fit kept {kept}, held-out swing error {moves.held_out_error():.2f}; within the "
              f"calibration:")
        for label, seconds in parts.items():
            print(f"  {label}: {seconds:.1f} s in {counts[label]} calls")
    poses = np.random.default_rng(0).uniform(-np.pi, np.pi, (MODES_POSES, model.joint_count))
    started = time.perf_counter()
    model.modes(poses, 1.5, amplitudes=False)
    elapsed = time.perf_counter() - started
    print(f"the identified model's modes: {1e6 * elapsed / MODES_POSES:.0f} µs a pose over {MODES_POSES} poses")


if __name__ == "__main__":
    main()
