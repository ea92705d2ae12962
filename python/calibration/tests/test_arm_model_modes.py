"""The arm model's own modes in the shaping stack: `_shaper_core.arm_model_modes`
computes, in C++, what `vantrel_calibration.ArmModel.modes` (pinocchio's
Python bindings, SciPy) computes for the same model, pose and payload; and a
session built with `adaptive_mode_source="arm_model"` shapes each axis with
those modes, for the ranks its bundle names, at the poses it shapes at."""

import json
import shutil

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.identify import mode_branches
from vantrel_calibration.bundle import model_calibration as mc
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, write_arm_model
from vantrel_calibration.bundle.workspace_network import TrainingSettings

UR5_K = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
UR5_D = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.9, -1.1, 1.2, -1.8, -1.2, 0.8])
# Enough for networks that load and shape; this suite never reads them.
QUICK = TrainingSettings(pose_count=2000, payload_levels=3, steps=300)


def plain_model():
    return ArmModel(vc.example_ur5_urdf(), UR5_K, UR5_D)


def corrected_model():
    """Every parameter the calibration can identify, away from the URDF's."""
    return ArmModel(vc.example_ur5_urdf(), UR5_K * [0.85, 1.1, 0.9, 1.2, 0.95, 1.05], UR5_D * 1.3,
                    hardening_rad2=[0, 150, 300, 50, 0, 0], mass_scale=[1, 0.88, 1.13, 1.05, 0.9, 1.1],
                    inertia_scale=[[1.1, 1.0, 0.9], [1, 1.1, 1], [0.9, 1.1, 1.0], [1, 1, 1], [1, 1, 1.2], [1, 0.9, 1]],
                    com_offset_m=np.linspace(-0.008, 0.01, 18).reshape(6, 3), added_mass_kg=0.05,
                    added_mass_offset_m=[0.05, 0.0, 0.01])


def document_of(model, payload_range_kg=(0.0, 3.0)):
    return arm_model_document(model, list(payload_range_kg), [1.5], np.array([START, GOAL]),
                              {"name": "test", "free": [], "held_out_errors": {}, "chosen_by": "test"},
                              {}, {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})


def workspace_poses(count, seed):
    """Poses over the UR5's limits with the elbow away from its fold, where
    the arm's weight is carried (as the calibration's workspace draws)."""
    rng = np.random.default_rng(seed)
    poses = rng.uniform(-np.pi, np.pi, (count, 6))
    poses[:, 2] = rng.uniform(-2.8, 2.8, count)
    return poses


def quintic(samples=801, start=START, goal=GOAL):
    u = np.linspace(0.0, 1.0, samples)[:, None]
    return start + (10 * u**3 - 15 * u**4 + 6 * u**5) * (goal - start)


@pytest.mark.parametrize("model", [plain_model(), corrected_model()], ids=["as_urdf", "corrected"])
@pytest.mark.parametrize("payload_kg", [0.0, 1.7, 3.0])
def test_the_native_modes_are_the_calibration_models_modes(tmp_path, model, payload_kg):
    path = write_arm_model(tmp_path / "arm_model.json", document_of(model))
    # Random poses (each search starting from a far pose's equilibrium) and
    # a move (each from the sample before it).
    poses = np.vstack([workspace_poses(25, seed=int(payload_kg * 10)), quintic(40)])
    native = _shaper_core.arm_model_modes(poses, arm_model_file=path, payload_kg=payload_kg)
    reference = model.modes(poses, payload_kg, amplitudes=False)
    assert native.shape == (len(poses), 6, 2)
    np.testing.assert_allclose(native[..., 0], reference.frequencies_rad_s, rtol=1e-9, atol=0.0)
    np.testing.assert_allclose(native[..., 1], reference.damping_ratios, rtol=1e-9, atol=0.0)


def test_a_payload_outside_the_models_range_is_refused_by_name(tmp_path):
    path = write_arm_model(tmp_path / "arm_model.json", document_of(plain_model(), (0.0, 2.0)))
    with pytest.raises(ValueError, match=r"payload_kg 2\.5 kg lies outside the payload range the arm model was "
                                         r"identified for, \[0, 2\] kg"):
        _shaper_core.arm_model_modes(np.atleast_2d(START), arm_model_file=path, payload_kg=2.5)
    with pytest.raises(ValueError, match="poses_rad"):
        _shaper_core.arm_model_modes(np.zeros((2, 5)), arm_model_file=path, payload_kg=0.0)


@pytest.fixture(scope="module")
def model_bundle(tmp_path_factory):
    """A bundle trained (briefly) on a corrected model, as the model
    calibration writes it: its arm-model file inside, its ranks per axis."""
    model = corrected_model()
    dynamics = _shaper_core.Dynamics(vc.example_ur5_urdf())
    box = tuple(np.asarray(limit, dtype=float) for limit in dynamics.joint_limits)
    path = tmp_path_factory.mktemp("calibrated") / "ur5_bundle"
    written = mc.write_model_bundle(model, document_of(model), path, box, (0.0, 3.0), 2,
                                    mode_branches.DEFAULT_MIN_SHARE, 0, False, QUICK, sample_times_s=[0.001] * 4)
    return path, model, written.ranks


def effective_modes(core):
    """[samples, axes, ranks, 2] of the last shaped trajectory."""
    return np.array([[np.asarray(axis) for axis in sample] for sample in core.last_effective_modal_params_sequence])


def model_modes_at(model, poses, payload_kg, ranks):
    modes = model.modes(poses, payload_kg, amplitudes=False)
    both = np.stack([modes.frequencies_rad_s, modes.damping_ratios], axis=-1)
    return np.stack([both[:, axis_ranks] for axis_ranks in ranks], axis=1)


@pytest.mark.parametrize("timing", ["instantaneous", "accrued_phase"])
def test_a_session_shapes_each_axis_with_the_models_modes_of_its_ranks(model_bundle, timing):
    path, model, ranks = model_bundle
    payload_kg = 2.2
    core = _shaper_core.ShaperCore.from_bundle(path, tcp_payload_mass_kg=payload_kg, impulse_timing=timing,
                                               adaptive_mode_source="arm_model")
    assert core.configuration.adaptive_mode_source == "arm_model"
    command = quintic(301)
    shaped = core.process_trajectory(command, modal_inference_strategy=_shaper_core.ModalInferenceStrategy.ADAPTIVE)
    used = effective_modes(core)[: len(command)]
    # Instantaneous: each sample's own pose; accrued phase: the pose the
    # shaped branch reached on the sample before it.
    poses = command if timing == "instantaneous" else np.vstack([command[:1], shaped.positions[: len(command) - 1]])
    exact = model_modes_at(model, poses, payload_kg, ranks)
    # The session solves the modes at sparse poses of the move and holds
    # them in between: each frequency within 0.1 % of the exact one, each
    # damping ratio within 1e-3 (util::kHeldModesFrequencyTolerance,
    # kHeldModesDampingTolerance). The first sample's are solved.
    np.testing.assert_allclose(used[..., 0], exact[..., 0], rtol=1e-3, atol=0.0)
    np.testing.assert_allclose(used[..., 1], exact[..., 1], rtol=0.0, atol=1e-3)
    np.testing.assert_allclose(used[0], exact[0], rtol=1e-9, atol=0.0)
    assert 0 < np.count_nonzero(np.all(used[1:] == used[:-1], axis=(1, 2, 3))), "no sample's modes were held"


def drained(handle):
    windows = []
    while handle.has_next():
        handle.fill_available(1)
        while (window := handle.pop_window()) is not None:
            windows.append(window.positions)
    return np.vstack(windows)


@pytest.mark.parametrize("road", ["samples", "stream"])
def test_samples_and_streams_shape_as_the_whole_trajectory_does(model_bundle, road):
    path = model_bundle[0]
    adaptive = _shaper_core.ModalInferenceStrategy.ADAPTIVE
    command = quintic(201)

    def session():
        return _shaper_core.ShaperCore.from_bundle(path, impulse_timing="accrued_phase",
                                                   adaptive_mode_source="arm_model")

    whole = session().process_trajectory(command, modal_inference_strategy=adaptive, residual_shaping_strategy=None)
    core = session()
    if road == "samples":
        shaped = np.array([core.process_sample(row, modal_inference_strategy=adaptive)[0] for row in command])
    else:
        shaped = drained(core.create_windowed_buffer(command, window_s=0.05, modal_inference_strategy=adaptive,
                                                     residual_shaping_strategy=None))
    rows = min(len(shaped), len(whole.positions))
    assert rows >= len(command)
    np.testing.assert_allclose(shaped[:rows], whole.positions[:rows], rtol=0.0, atol=1e-12)


def test_the_networks_stay_the_default_and_differ_from_the_model(model_bundle):
    path = model_bundle[0]
    adaptive = _shaper_core.ModalInferenceStrategy.ADAPTIVE
    command = quintic(201)
    default = _shaper_core.ShaperCore.from_bundle(path)
    assert default.configuration.adaptive_mode_source == "network"
    networks = default.process_trajectory(command, modal_inference_strategy=adaptive).positions
    named = _shaper_core.ShaperCore.from_bundle(path, adaptive_mode_source="network")
    np.testing.assert_array_equal(named.process_trajectory(command, modal_inference_strategy=adaptive).positions,
                                  networks)
    model = _shaper_core.ShaperCore.from_bundle(path, adaptive_mode_source="arm_model")
    assert not np.array_equal(model.process_trajectory(command, modal_inference_strategy=adaptive).positions,
                              networks)


def narrowed_bundle(model_bundle, tmp_path, upper_kg):
    """The bundle with its arm model vouched for a narrower payload range
    than the bundle's domain."""
    copy = tmp_path / "narrowed"
    shutil.copytree(model_bundle[0], copy)
    document = json.loads((copy / "arm_model.json").read_text())
    document["payload_range_kg"] = [0.0, upper_kg]
    (copy / "arm_model.json").write_text(json.dumps(document))
    return copy


def test_a_payload_outside_the_arm_models_range_is_refused_before_anything_changes(model_bundle, tmp_path):
    path = narrowed_bundle(model_bundle, tmp_path, 2.0)
    message = r"tcp_payload_mass_kg 2\.5 kg lies outside the payload range the arm model was identified for"
    with pytest.raises(ValueError, match=message):
        _shaper_core.ShaperCore.from_bundle(path, tcp_payload_mass_kg=2.5, adaptive_mode_source="arm_model")
    core = _shaper_core.ShaperCore.from_bundle(path, tcp_payload_mass_kg=1.0, adaptive_mode_source="arm_model")
    with pytest.raises(ValueError, match=message):
        core.set_tcp_payload_mass_kg(2.5)
    assert core.configuration.tcp_payload_mass_kg == 1.0
    # The networks' session takes any payload of the bundle's domain, as before.
    _shaper_core.ShaperCore.from_bundle(path, tcp_payload_mass_kg=2.5)


def test_a_bundle_without_an_arm_model_refuses_the_setting_by_name(tmp_path):
    import vantrel_examples

    with pytest.raises(ValueError, match="adaptive_mode_source 'arm_model' needs a bundle trained on an arm model"):
        _shaper_core.ShaperCore(_shaper_core.BackendConfiguration(
            0.001, vantrel_examples.bundle_directory(), vantrel_examples.ur5_urdf(), 6, 0.125, 0.29, 6, 0.5, "axis0", True,
            "shaped_axes", False, adaptive_mode_source="arm_model"))
    with pytest.raises(ValueError, match="adaptive_mode_source must be 'network' or 'arm_model'"):
        _shaper_core.BackendConfiguration(0.001, "bundle", "robot.urdf", 5, 0.125, 0.29, 6, 0.5, "axis0", True,
                                          "shaped_axes", False, adaptive_mode_source="networks")


# The fault: a session that stated no payload shaped with the model's modes
# for 0 kg, whatever the arm carried.
def test_a_session_that_states_no_payload_takes_the_arm_models_default_or_is_refused(model_bundle, tmp_path):
    copy = tmp_path / "unstated"
    shutil.copytree(model_bundle[0], copy)
    manifest = json.loads((copy / "model_bundle.json").read_text())
    del manifest["calibrated_with"]["payload_kg"]
    (copy / "model_bundle.json").write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match=r"tcp_payload_mass_kg must be given: .*arm_model\.json states no "
                                         r"default_payload_kg, and a payload left out is not 0 kg"):
        _shaper_core.ShaperCore.from_bundle(copy, adaptive_mode_source="arm_model")
    # The networks read no payload into a model: as before.
    assert not _shaper_core.ShaperCore.from_bundle(copy).configuration.tcp_payload_mass_stated
    document = json.loads((copy / "arm_model.json").read_text())
    document["default_payload_kg"] = 2.2
    (copy / "arm_model.json").write_text(json.dumps(document))
    defaulted = _shaper_core.ShaperCore.from_bundle(copy, adaptive_mode_source="arm_model")
    stated = _shaper_core.ShaperCore.from_bundle(copy, adaptive_mode_source="arm_model", tcp_payload_mass_kg=2.2)
    assert defaulted.configuration.tcp_payload_mass_kg == 2.2 and defaulted.configuration.tcp_payload_mass_stated
    command = quintic(301)
    adaptive = _shaper_core.ModalInferenceStrategy.ADAPTIVE
    np.testing.assert_array_equal(defaulted.process_trajectory(command, modal_inference_strategy=adaptive).positions,
                                  stated.process_trajectory(command, modal_inference_strategy=adaptive).positions)
