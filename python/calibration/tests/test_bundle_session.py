"""From a calibrated bundle to a shaped move in a few lines: the bundle
states what its networks were fitted with (`ModelBundle.calibrated_with`),
and `ShaperCore.from_bundle` builds a session whose defaults are the
bundle's, shaping exactly as the constructor given the same settings; what
the bundle cannot supply is asked for by name, before anything is built."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
import vantrel_examples
from vantrel_calibration.identify import mode_branches
from vantrel_calibration.bundle import model_calibration as mc
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document
from vantrel_calibration.bundle.workspace_network import TrainingSettings

UR5_K = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
UR5_D = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
PAYLOAD_KG = 1.5
SAMPLE_TIME_S = 0.002
# Enough for networks that load and shape, not for their accuracy (their own
# suite holds that).
QUICK = TrainingSettings(pose_count=3000, payload_levels=4, steps=1500)
# The quick start's session, by the constructor of twelve arguments.
QUICK_START = dict(sample_time_s=0.001, urdf_filepath=vantrel_examples.ur5_urdf(), num_axes=6, num_joints=6,
                   side_length_m=0.125, base_height_m=0.29, probability_threshold=0.5,
                   shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False,
                   residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False)
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])

# What the README and the calibration guide propose, run as written in a folder holding "ur5_bundle".
README_SNIPPET = """
import numpy as np
import _shaper_core

core = _shaper_core.ShaperCore.from_bundle("ur5_bundle", tcp_payload_mass_kg=1.0, impulse_timing="accrued_phase")
start, goal = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]), np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
u = np.linspace(0.0, 1.0, 1001)[:, None]
command = start + (10 * u**3 - 15 * u**4 + 6 * u**5) * (goal - start)
shaped = core.process_trajectory(command, modal_inference_strategy=_shaper_core.ModalInferenceStrategy.ADAPTIVE)
print(shaped.positions.shape, shaped.positions[-1])
"""


def urdf_sha256():
    with open(vantrel_examples.ur5_urdf(), "rb") as stream:
        return hashlib.sha256(stream.read()).hexdigest()


@pytest.fixture(scope="module")
def model_bundle(tmp_path_factory):
    """A bundle trained on the simulated arm's own model, as the model
    calibration writes it from recordings commanded every 2 ms at 1.5 kg."""
    model = ArmModel(vc.example_ur5_urdf(), UR5_K, UR5_D)
    poses = np.array([START, GOAL, (START + GOAL) / 2])
    document = arm_model_document(model, [0.0, 3.0], [PAYLOAD_KG], poses,
                                  {"name": "linear springs, the URDF's bodies", "free": ["stiffness"],
                                   "held_out_errors": {}, "chosen_by": "test"},
                                  {"stiffness_nm_rad": np.ones(6)},
                                  {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})
    dynamics = _shaper_core.Dynamics(vc.example_ur5_urdf())
    box = tuple(np.asarray(limit, dtype=float) for limit in dynamics.joint_limits)
    path = tmp_path_factory.mktemp("calibrated") / "ur5_bundle"
    mc.write_model_bundle(model, document, path, box, (0.0, 3.0), 2, mode_branches.DEFAULT_MIN_SHARE, 0, False,
                          QUICK, sample_times_s=[SAMPLE_TIME_S] * 4)
    return path


def example_bundle_with(tmp_path, calibrated_with):
    """The example bundle, its manifest stating `calibrated_with` (left
    out when None)."""
    folder = tmp_path / "bundle"
    shutil.copytree(vantrel_examples.bundle_directory(vantrel_examples.SHAPER_BUNDLE), folder)
    manifest_path = folder / "model_bundle.json"
    manifest = json.loads(manifest_path.read_text())
    if calibrated_with is not None:
        manifest["calibrated_with"] = calibrated_with
    manifest_path.write_text(json.dumps(manifest))
    return folder


def quintic(samples=1001):
    u = np.linspace(0.0, 1.0, samples)[:, None]
    return START + (10 * u ** 3 - 15 * u ** 4 + 6 * u ** 5) * (GOAL - START)


def test_the_readme_snippet_shapes_with_a_calibrated_bundle(model_bundle, module_path_environment):
    finished = subprocess.run([sys.executable, "-c", textwrap.dedent(README_SNIPPET)], cwd=model_bundle.parent,
                              capture_output=True, text=True, env=module_path_environment, timeout=300)
    assert finished.returncode == 0, finished.stderr
    shape, last = finished.stdout.split(")", 1)
    rows, columns = (int(n) for n in shape.strip("(").split(","))
    assert columns == 6 and rows > 1001  # the shaper's tail
    np.testing.assert_allclose(np.array(last.strip(" []\n").split(), dtype=float), GOAL, atol=1e-9)


def test_a_calibrated_bundle_states_what_it_was_fitted_with_and_the_session_starts_from_it(model_bundle):
    stated = _shaper_core.model.ModelBundle.load(str(model_bundle)).calibrated_with
    assert (stated.sample_time_s, stated.payload_kg) == (SAMPLE_TIME_S, PAYLOAD_KG)
    assert stated.urdf_path == os.path.abspath(vc.example_ur5_urdf())
    assert stated.urdf_sha256 == urdf_sha256()
    # The calibrated bundle reads no feature measured from the geometry point.
    assert (stated.side_length_m, stated.base_height_m) == (None, None)
    configuration = _shaper_core.BackendConfiguration.from_bundle(model_bundle)
    assert (configuration.sample_time_s, configuration.tcp_payload_mass_kg) == (SAMPLE_TIME_S, PAYLOAD_KG)
    assert configuration.urdf_filepath == stated.urdf_path
    assert (configuration.num_axes, configuration.num_joints) == (6, 6)
    assert configuration.impulse_timing == "instantaneous"
    # Any argument by name, in place of the bundle's.
    chosen = _shaper_core.BackendConfiguration.from_bundle(str(model_bundle), sample_time_s=0.004,
                                                           tcp_payload_mass_kg=0.5, impulse_timing="accrued_phase")
    assert (chosen.sample_time_s, chosen.tcp_payload_mass_kg, chosen.impulse_timing) == (0.004, 0.5,
                                                                                        "accrued_phase")
    # The domain still holds: a payload the bundle does not cover is refused.
    with pytest.raises(ValueError, match="^tcp_payload_mass_kg 4 kg lies outside the payload range the bundle"):
        _shaper_core.ShaperCore.from_bundle(model_bundle, tcp_payload_mass_kg=4.0)


def test_a_session_from_the_bundle_shapes_as_the_constructor_given_the_same_settings(tmp_path):
    folder = example_bundle_with(tmp_path, {"sample_time_s": 0.001, "side_length_m": 0.125, "base_height_m": 0.29,
                                            "payload_kg": 0.0, "urdf": {"path": vantrel_examples.ur5_urdf(),
                                                                        "sha256": urdf_sha256()}})
    built = _shaper_core.ShaperCore(_shaper_core.BackendConfiguration(model_directory=str(folder), **QUICK_START))
    made = _shaper_core.ShaperCore.from_bundle(folder)
    adaptive = _shaper_core.ModalInferenceStrategy.ADAPTIVE
    expected = built.process_trajectory(quintic(), modal_inference_strategy=adaptive)
    got = made.process_trajectory(quintic(), modal_inference_strategy=adaptive)
    np.testing.assert_array_equal(got.positions, expected.positions)
    assert _shaper_core.ModalInferenceStrategy is _shaper_core.control.shaper.ModalInferenceStrategy


def test_every_argument_of_the_constructor_but_the_folder_may_be_given_in_place_of_the_bundles(tmp_path):
    import re

    signature = _shaper_core.BackendConfiguration.__init__.__doc__.splitlines()[0]
    names = [n for n in re.findall(r"(\w+): ", signature) if n not in ("self", "model_directory")]
    assert "out_of_domain_modes" in names and "tap_schedule_smoothing" in names
    folder = example_bundle_with(tmp_path, {"sample_time_s": 0.001, "side_length_m": 0.125, "base_height_m": 0.29,
                                            "payload_kg": 0.0, "urdf": {"path": vantrel_examples.ur5_urdf(),
                                                                        "sha256": urdf_sha256()}})
    made = _shaper_core.BackendConfiguration.from_bundle(folder)
    # Each name is taken with the value the bundle's defaults give it, so a
    # name from_bundle does not know is refused, and nothing else.
    for name in names:
        _shaper_core.BackendConfiguration.from_bundle(folder, **{name: getattr(made, name)})
    chosen = _shaper_core.BackendConfiguration.from_bundle(folder, out_of_domain_modes="nearest_calibrated")
    assert chosen.out_of_domain_modes == "nearest_calibrated"


WITHOUT_URDF = {"sample_time_s": 0.001}
OTHER_DIGEST = "0" * 64


@pytest.mark.parametrize("calibrated_with, overrides, error, message", [
    (None, {}, ValueError, "^sample_time_s must be given: the bundle {folder} does not state the period it was "
                           "calibrated at$"),
    (WITHOUT_URDF, {}, ValueError, "^urdf_filepath must be given: the bundle {folder} names no URDF$"),
    ({**WITHOUT_URDF, "urdf": {"path": "/nowhere/ur5.urdf", "sha256": OTHER_DIGEST}}, {}, ValueError,
     "^urdf_filepath must be given: the URDF the bundle {folder} names, /nowhere/ur5.urdf, is not a file$"),
    ({**WITHOUT_URDF, "urdf": {"path": "/nowhere/ur5.urdf", "sha256": OTHER_DIGEST}},
     {"urdf_filepath": vantrel_examples.ur5_urdf()}, ValueError,
     "^urdf_filepath {urdf} is not the URDF the bundle {folder} was calibrated for: its sha256 is {digest}, the "
     "bundle's 0{{64}}$"),
    # The example bundle's features measure the tool point from the geometry.
    (WITHOUT_URDF, {"urdf_filepath": vantrel_examples.ur5_urdf()}, ValueError,
     "^side_length_m and base_height_m must be given: the features of the bundle {folder} measure the tool point "
     "from them and it does not state them$"),
    (WITHOUT_URDF, {"model_dir": "bundle"}, TypeError, "^from_bundle\\(\\) got an unexpected keyword argument "
                                                       "'model_dir'$"),
])
def test_what_the_bundle_does_not_state_is_asked_for_by_name(tmp_path, calibrated_with, overrides, error, message):
    folder = example_bundle_with(tmp_path, calibrated_with)
    expected = message.format(folder=str(folder).replace(".", "\\."), urdf=vantrel_examples.ur5_urdf().replace(
        ".", "\\."), digest=urdf_sha256())
    with pytest.raises(error, match=expected):
        _shaper_core.ShaperCore.from_bundle(folder, **overrides)


def test_a_bundle_written_before_states_nothing():
    bundle = _shaper_core.model.ModelBundle.load(vantrel_examples.bundle_directory(vantrel_examples.SHAPER_BUNDLE))
    assert bundle.calibrated_with is None
