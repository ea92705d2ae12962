"""The Panda as shipped, its fingers held and its tool a named link, past
the calibration: a bundle trained on its model states which joints its
axes are and where the others are held; a session over that bundle moves
the 7 arm joints with the fingers held (its features, the arm model's
modes); the model check plays commands on the arm the model describes, as
the calibration's simulated arm plays them; and the model's modes and its
feedforward stream run on its file. What does not fit the bundle's joints
is refused naming the argument."""

import json
import shutil

import numpy as np
import pinocchio as pin
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.bundle import model_calibration as mc
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, write_arm_model
from vantrel_calibration.model.joint_selection import JointSelection
from vantrel_calibration.bundle.workspace_network import TrainingSettings

from panda_robot import (ARM_JOINTS, HELD, PANDA, PANDA_STIFFNESS, POSES, TOOL, cosine_move,
                         full_model_and_configuration)

T = 0.004
PAYLOAD_KG = 0.5
STIFFNESS = np.array(PANDA_STIFFNESS, dtype=float)
DAMPING = 2e-3 * STIFFNESS
ADAPTIVE = _shaper_core.ModalInferenceStrategy.ADAPTIVE
# Networks that load and shape; no test here reads how well they fit.
QUICK = TrainingSettings(pose_count=1000, payload_levels=2, steps=300)


def panda_model():
    return ArmModel(PANDA, STIFFNESS, DAMPING, held_joints=HELD, tool_frame=TOOL)


def model_document(model):
    return arm_model_document(model, [0.0, 1.0], [PAYLOAD_KG], POSES,
                              {"name": "test", "free": [], "held_out_errors": {}, "chosen_by": "test"}, {},
                              {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})


@pytest.fixture(scope="module")
def panda_bundle(tmp_path_factory):
    """A bundle trained (briefly) on the held-finger Panda's model by
    `bundle_from_arm_model`, as `vantrel-calibrate bundle` writes it, and
    the model's file beside it."""
    folder = tmp_path_factory.mktemp("panda")
    model_file = write_arm_model(folder / "arm_model.json", model_document(panda_model()))
    written = mc.bundle_from_arm_model(model_file, folder / "bundle", max_modes=2, training=QUICK, sample_time_s=T)
    return written.path, model_file, written.ranks


def held_arm():
    """The calibration's simulated arm of the model: the same URDF, springs
    and dampers, the fingers held and the tool where the model has them."""
    return vc.ElasticArm(PANDA, STIFFNESS, DAMPING, payload_kg=PAYLOAD_KG, selection=JointSelection(HELD, TOOL))


def rest_row(command):
    moving = np.flatnonzero(np.any(np.diff(command, axis=0) != 0.0, axis=1))
    return 0 if len(moving) == 0 else moving[-1] + 1


def test_the_bundle_states_which_joints_its_axes_are_and_where_the_others_are_held(panda_bundle):
    """The fault: a bundle of 7 axes over a URDF of 9 joints that does not
    say which 7, nor where the fingers are: its reader (a session) takes
    the URDF's joints, and its features are of another robot."""
    path, _, _ = panda_bundle
    with open(f"{path}/model_bundle.json", encoding="utf-8") as stream:
        stated = json.load(stream)["calibrated_with"]
    assert stated["urdf"]["joint_names"] == ARM_JOINTS
    assert stated["urdf"]["held_joints"] == HELD and stated["tool_frame"] == TOOL
    read = _shaper_core.model.ModelBundle.load(str(path)).calibrated_with
    assert read.joint_names == ARM_JOINTS and read.held_joints == HELD and read.tool_frame == TOOL


@pytest.mark.parametrize("source", ["network", "arm_model"])
def test_a_session_over_the_bundle_moves_the_arm_joints_with_the_fingers_held(panda_bundle, source):
    """The fault: a session over the held-finger bundle refused (the URDF's
    9 joints against the bundle's 7), or built over the whole URDF (the
    fingers moving, the tool at the last link), so that its features and
    the arm model's modes are of another robot. Its tool point is
    pinocchio's on the whole Panda with the fingers held; with the arm
    model as the source, each axis is shaped with the Python model's modes
    of its ranks at each pose."""
    path, _, ranks = panda_bundle
    core = _shaper_core.ShaperCore.from_bundle(path, adaptive_mode_source=source)
    assert core.configuration.num_joints == 7 and core.configuration.tcp_payload_mass_kg == PAYLOAD_KG
    # The features' sources: the tool point, and the inertias with the
    # session's payload at the tool.
    for pose in POSES:
        full, q = full_model_and_configuration(pose, PAYLOAD_KG)
        data = full.createData()
        pin.framesForwardKinematics(full, data, q)
        np.testing.assert_allclose(core.compute_forward_kinematics(pose), data.oMf[full.getFrameId(TOOL)].translation,
                                   atol=1e-12)
        np.testing.assert_allclose(core.compute_inertia(pose), np.diag(pin.crba(full, data, q))[:7], rtol=1e-9)
    command = cosine_move(0.3, T)
    shaped = core.process_trajectory(command, modal_inference_strategy=ADAPTIVE, residual_shaping_strategy=None)
    assert shaped.positions.shape[1] == 7 and np.all(np.isfinite(shaped.positions))
    if source == "arm_model":
        used = np.array([[np.asarray(axis) for axis in sample] for sample in core.last_effective_modal_params_sequence])
        modes = panda_model().modes(command, PAYLOAD_KG, amplitudes=False)
        both = np.stack([modes.frequencies_rad_s, modes.damping_ratios], axis=-1)
        expected = np.stack([both[:, axis_ranks] for axis_ranks in ranks], axis=1)
        # Solved at sparse poses and held in between: frequencies within
        # 0.1 %, damping ratios within 1e-3 (util::kHeldModes...Tolerance).
        np.testing.assert_allclose(used[: len(command), ..., 0], expected[..., 0], rtol=1e-3, atol=0.0)
        np.testing.assert_allclose(used[: len(command), ..., 1], expected[..., 1], rtol=0.0, atol=1e-3)


def model_dict():
    return {"urdf_path": PANDA, "stiffness_nm_rad": STIFFNESS, "damping_nms_rad": DAMPING,
            "payload_range_kg": (0.0, 1.0), "held_joints": HELD, "tool_frame": TOOL}


@pytest.mark.parametrize("given", ["arm_model", "arm_model_file", "bundle"])
def test_the_check_plays_the_held_finger_arm_as_the_calibrations_arm_does(panda_bundle, given):
    """The fault: the check over the held-finger model refused (the URDF's
    joint count, or its digest), or playing another arm than the model's
    (the whole URDF, the fingers at neutral, the tool at another link). Its
    predicted residuals, of raw and of what it returns, are those of the
    calibration's simulated arm with the same joints held and the same
    tool, however the model is given."""
    path, model_file, _ = panda_bundle
    arguments = {"arm_model": {"arm_model": model_dict()}, "arm_model_file": {"arm_model_file": model_file},
                 "bundle": {}}[given]
    check = _shaper_core.ModelCheck(_shaper_core.ShaperCore.from_bundle(path), **arguments)
    raw = cosine_move(0.3, T, share=0.2)
    returned = check.process_trajectory(raw, modal_inference_strategy=ADAPTIVE, residual_shaping_strategy=None)
    diagnostics = check.last_diagnostics
    arm = held_arm()
    assert diagnostics["payload_kg"] == PAYLOAD_KG
    # A move the arm rings after, by millimetres: a wrong arm shows.
    assert diagnostics["raw_residual_m"] > 1e-4
    assert 1e-3 * arm.residual_mm(raw, T, rest_row(raw), hold_s=1.0) == pytest.approx(diagnostics["raw_residual_m"],
                                                                                      rel=1e-3)
    predicted = {"shaped": diagnostics["shaped_residual_m"], "raw": diagnostics["raw_residual_m"]}.get(
        diagnostics["output"], diagnostics["fallback_residual_m"])
    positions = returned.positions
    assert 1e-3 * arm.residual_mm(positions, T, rest_row(positions), hold_s=1.0) == pytest.approx(predicted, rel=1e-3)


def test_a_session_of_other_joints_than_the_bundles_is_refused_naming_the_argument(panda_bundle, tmp_path):
    """The fault: a session over the held-finger bundle told the URDF's 9
    joints refused with a count that names no held joint (the user cannot
    tell why 9 is wrong), or one over another robot's URDF, or over joints
    other than the bundle names, shaping with the bundle's selection
    ignored."""
    path, _, _ = panda_bundle
    with pytest.raises(ValueError, match=r"num_joints does not match the URDF movable-joint count \(9 against 7 in "
                                         r".*panda\.urdf\).*panda_finger_joint1, panda_finger_joint2") as raised:
        _shaper_core.ShaperCore.from_bundle(path, num_joints=9)
    assert raised.value.field == "num_joints"
    configuration = _shaper_core.BackendConfiguration.from_bundle(path)
    arguments = {name: getattr(configuration, name) for name in (
        "sample_time_s", "model_directory", "num_axes", "side_length_m", "base_height_m", "probability_threshold",
        "shared_impulse_policy", "shared_impulse_shapes_all_joints", "residual_path_scope",
        "aligned_tail_require_zero_acceleration_region", "tcp_payload_mass_kg")}
    other = _shaper_core.BackendConfiguration(**arguments, urdf_filepath=vc.example_ur5_urdf(), num_joints=7)
    with pytest.raises(ValueError, match=r"urdf_filepath .*ur5.* does not fit the joints the bundle .* was "
                                         r"calibrated on .*held joint 'panda_finger_joint1'") as raised:
        _shaper_core.ShaperCore(other)
    assert raised.value.field == "urdf_filepath"
    # A bundle that names its columns otherwise than the URDF with its held
    # joints moves them (the first joint last): each column would be shaped
    # as another joint.
    renamed = tmp_path / "renamed"
    shutil.copytree(path, renamed)
    manifest = json.loads((renamed / "model_bundle.json").read_text())
    manifest["calibrated_with"]["urdf"]["joint_names"] = ARM_JOINTS[1:] + ARM_JOINTS[:1]
    (renamed / "model_bundle.json").write_text(json.dumps(manifest))
    with pytest.raises(ValueError, match=r"urdf_filepath .*panda\.urdf moves the joints panda_joint1, .*, not those "
                                         r"the bundle .*renamed was calibrated on: panda_joint2, ") as raised:
        _shaper_core.ShaperCore.from_bundle(renamed)
    assert raised.value.field == "urdf_filepath"


@pytest.mark.parametrize("held, joints", [
    ({**HELD, "panda_joint7": 0.3}, ARM_JOINTS[:6]),
    (None, ARM_JOINTS + ["panda_finger_joint1", "panda_finger_joint2"]),
])
def test_a_model_of_other_joints_than_the_sessions_is_refused_naming_them(panda_bundle, held, joints):
    """The fault: a model that moves other joints than the session's
    columns (a wrist held too, the fingers moved) refused as a model of
    too few or too many springs ("stiffness_nm_rad must ..."), which tells
    nothing of the joints, or, where the counts agree, played on columns
    that are other joints."""
    path, _, _ = panda_bundle
    model = {**model_dict(), "stiffness_nm_rad": np.full(len(joints), 2000.0),
             "damping_nms_rad": np.full(len(joints), 4.0), "held_joints": held}
    with pytest.raises(ValueError, match=r"arm_model moves the joints .*" + joints[-1] + r".*the session's columns "
                                         r"are .*panda_joint7") as raised:
        _shaper_core.ModelCheck(_shaper_core.ShaperCore.from_bundle(path), arm_model=model)
    assert raised.value.field == "arm_model.held_joints"


def test_the_models_modes_and_its_feedforward_stream_run_on_its_file(panda_bundle):
    """The fault: the C++ modes of a held-finger model's file (those the
    arm-model source shapes with) other than the Python model's, or the
    stream refusing the file or giving another command than the whole
    feedforward does."""
    _, model_file, _ = panda_bundle
    native = _shaper_core.arm_model_modes(POSES, arm_model_file=model_file, payload_kg=PAYLOAD_KG)
    reference = panda_model().modes(POSES, PAYLOAD_KG, amplitudes=False)
    assert native.shape == (2, 7, 2)
    np.testing.assert_allclose(native[..., 0], reference.frequencies_rad_s, rtol=1e-9)
    np.testing.assert_allclose(native[..., 1], reference.damping_ratios, rtol=1e-9)

    move = cosine_move(0.3, T)
    # As a stream inverts: the reference as given, no effort limit it
    # cannot see coming.
    whole, checked = _shaper_core.process_model_feedforward(
        move, T, arm_model_file=str(model_file), payload_kg=PAYLOAD_KG, reference_smoothing="none",
        max_effort_nm=np.full(7, np.inf))
    stream = _shaper_core.ModelFeedforwardStream(T, arm_model_file=str(model_file), payload_kg=PAYLOAD_KG)
    streamed = np.vstack([stream.push(move[:40]), stream.push(move[40:]), stream.finish()])
    np.testing.assert_array_equal(streamed, whole)
    diagnostics = stream.diagnostics()
    assert diagnostics["checked"] and diagnostics["predicted_residual_m"] == checked["predicted_residual_m"]
