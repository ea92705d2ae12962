"""A calibration is a function of its recordings and its seed: the same
recordings give the same modes, the same arm-model file and the same
networks, to the bit, whatever number of threads NumPy's and SciPy's BLAS
run on, in this interpreter or in another one (which also draws other
string hashes). A threaded BLAS rounds the modal fit's Gram matrix and
the model fit's normal matrices differently with its thread count, and
what follows them carries such last bits into everything written."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.bundle import model_calibration as mc
from vantrel_calibration.model import model_structure
from vantrel_calibration.simulation.arm_effects import ArmEffects
from vantrel_calibration.model.arm_model import ArmModel

import arm_observations

SENSOR = vc.Accelerometer(sample_time_s=0.00125, noise_m_s2=0.05, quantization_m_s2=0.0383, offset_m=(0.05, 0, 0),
                          seed=5)
EFFECTS = ArmEffects(hardening_rad2=100.0, link_mass_error=0.15, seed=6)
# The fewest poses a workspace plan takes, two structures to choose from
# and a short training: enough for every stage to leave its bits in the
# files, not for accuracy (the calibration's own suites check that). The
# richest structure's fit, whose matrices are the widest, is held to the
# bit on its own below.
POSES = 6
STRUCTURE_COUNT = 2
QUICK = dict(pose_count=2000, payload_levels=4, steps=400)
SEED = 3
RICHEST = model_structure.STRUCTURES[-1]
# What two runs across midnight do not share: the day each file was written.
DATES = {mc.ARM_MODEL_FILE: ("created",), "model_bundle.json": ("metadata", "created_on")}


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """The plan's recordings on an arm off its URDF, read back from files."""
    plan = vc.workspace_plan(vc.example_ur5_urdf(), sensor=SENSOR, count=POSES)
    arm = vc.ElasticArm(payload_kg=1.5, effects=EFFECTS)
    played = vc.record_on_arm(arm, plan.experiments, SENSOR, measure_joint_angles=False)
    folder = tmp_path_factory.mktemp("recordings")
    paths = [os.fspath(folder / f"{experiment.name}.npz") for experiment in plan.experiments]
    for path, recording in zip(paths, played):
        vc.write_recording(path, recording)
    return [vc.read_recording(path) for path in paths]


def observation_bytes(observation):
    return b"".join(np.ascontiguousarray(value, dtype=float).tobytes() for value in (
        observation.pose_rad, [observation.payload_kg, observation.excited_axis], observation.frequencies_rad_s,
        observation.damping_ratios, observation.shares))


def identified(recordings, threads):
    with threadpool_limits(limits=threads, user_api="blas"):
        observations, refused = mc.identify_recordings(recordings, _shaper_core.Dynamics(vc.example_ur5_urdf()),
                                                       show_progress=False)
    return [observation_bytes(o) for o in observations], refused


@pytest.mark.parametrize("threads", [2, 4])
def test_the_modes_of_recordings_do_not_follow_the_blas_thread_count(recordings, threads):
    alone, refused = identified(recordings, 1)
    assert len(alone) > 0 and refused == []
    threaded, threaded_refused = identified(recordings, threads)
    assert threaded_refused == refused and len(threaded) == len(alone)
    differing = [k for k, (one, many) in enumerate(zip(alone, threaded)) if one != many]
    assert not differing, f"{len(differing)} of {len(alone)} recordings' modes differ on {threads} BLAS threads"


def structure_fit(observations, threads):
    """What the choice of structure gives of the observations on `threads`
    BLAS threads, as numbers: the held-out errors, the chosen fit's
    parameters and their deviations."""
    with threadpool_limits(limits=threads, user_api="blas"):
        fit = model_structure.select_structure(observations, vc.example_ur5_urdf(), [RICHEST])
    parameters = {name: np.asarray(getattr(fit.model, name), dtype=float).tobytes() for name in (
        "stiffness_nm_rad", "damping_nms_rad", "hardening_rad2", "mass_scale", "inertia_scale", "com_offset_m",
        "added_mass_kg")}
    deviations = {name: np.asarray(value, dtype=float).tobytes() for name, value in fit.standard_deviations.items()}
    return fit.held_out, parameters, deviations


def test_the_model_fit_does_not_follow_the_blas_thread_count():
    """The richest structure's fit has tens of parameters, whose normal
    matrices a threaded BLAS rounds by its thread count."""
    arm = vc.ElasticArm(payload_kg=1.5)
    truth = ArmModel(vc.example_ur5_urdf(), arm.stiffness_nm_rad, arm.damping_nms_rad)
    observations = arm_observations.observe(arm, truth, vc.workspace_plan(vc.example_ur5_urdf()).poses_rad[:8],
                                            seed=SEED)
    alone = structure_fit(observations, 1)
    threaded = structure_fit(observations, 4)
    for what, one, many in zip(("held-out errors", "parameters", "deviations"), alone, threaded):
        assert one == many, f"the {what} differ on 4 BLAS threads"


# The same program here and in the other interpreter.
CALIBRATE = """
import vantrel_calibration as vc
from vantrel_calibration.bundle import model_calibration
from vantrel_calibration.model import model_structure
from vantrel_calibration.bundle.workspace_network import TrainingSettings

model_calibration.calibrate_model([vc.read_recording(path) for path in {paths!r}], vc.example_ur5_urdf(), {bundle!r},
                                  payload_range_kg=(0.0, 3.0), structures=model_structure.STRUCTURES[:{structures}],
                                  seed={seed}, show_progress=False,
                                  training=TrainingSettings(**{training!r}))
"""


def written(bundle):
    """Every file of the bundle: the JSON documents but the day they were
    written, the others (the networks' weights) as bytes."""
    files = {}
    for name in sorted(os.listdir(bundle)):
        with open(os.path.join(bundle, name), "rb") as stream:
            content = stream.read()
        if name in DATES:
            document = json.loads(content)
            *parents, key = DATES[name]
            holder = document
            for parent in parents:
                holder = holder[parent]
            del holder[key]
            content = document
        files[name] = content
    return files


def test_a_calibration_is_the_same_in_another_interpreter_on_other_threads(recordings, tmp_path):
    """Run here on one BLAS thread, and in a new interpreter on three with
    other string hashes, from the same recordings' files."""
    paths = [recording.path for recording in recordings]
    with threadpool_limits(limits=1, user_api="blas"):
        exec(CALIBRATE.format(paths=paths, bundle=os.fspath(tmp_path / "here"), structures=STRUCTURE_COUNT,
                              seed=SEED, training=QUICK), {})
    source = CALIBRATE.format(paths=paths, bundle=os.fspath(tmp_path / "there"), structures=STRUCTURE_COUNT,
                              seed=SEED, training=QUICK)
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "OPENBLAS_NUM_THREADS": "3",
                   "PYTHONHASHSEED": "12345"}
    finished = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=environment,
                              timeout=600)
    assert finished.returncode == 0, finished.stderr
    here, there = written(tmp_path / "here"), written(tmp_path / "there")
    assert sorted(here) == sorted(there) == sorted([mc.ARM_MODEL_FILE, "model_bundle.json",
                                                    "shaper_models.native.json"])
    for name in here:
        assert here[name] == there[name], f"{name} differs between the two runs"
