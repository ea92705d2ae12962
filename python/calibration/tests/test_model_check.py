"""Shaping checked on the arm's model, never worse than raw: an output the
model predicts better than raw passes as the session's own, one it predicts
no better gives way to the declared fallback, each verdict confirmed on the
simulated arm (`vantrel_calibration.ElasticArm`, which never reads the
model), and bad models, bundles and payloads are refused naming the
argument."""

import shutil

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
import vantrel_examples
from vantrel_calibration.model.arm_model import ArmModel
from vantrel_calibration.model.arm_model_file import arm_model_document, write_arm_model

T = 0.001
PAYLOAD_KG = 1.5
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
GOAL = np.array([0.2, -1.4, 1.4, -1.9, -1.3, 0.6])
STIFFNESS = np.array(vc.simulation.elastic_arm.UR5_STIFFNESS_NM_RAD)
DAMPING = np.array(vc.simulation.elastic_arm.UR5_DAMPING_NMS_RAD)
FIXED = _shaper_core.ModalInferenceStrategy.FIXED
LIMITS = _shaper_core.control.shaper.ResidualSwitchLimits(
    max_velocity_rad_s=np.full(6, 3.15), max_acceleration_rad_s2=np.full(6, 20.0), max_jerk_rad_s3=np.full(6, 400.0))
ROADS = {"plain": dict(residual_shaping_strategy=None),
         "main_job": dict(residual_switch_limits=LIMITS, residual_transition_margin_s=0.2)}


def quintic(duration_s=1.0, rest_s=0.1):
    u = np.clip((np.arange(int(round((duration_s + 2 * rest_s) / T)) + 1) * T - rest_s) / duration_s, 0.0, 1.0)
    return START + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (GOAL - START)


def exact_model(payload_range_kg=(0.0, 3.0)):
    """The simulated arm's own model: the same URDF, springs and dampers."""
    return {"urdf_path": vc.example_ur5_urdf(), "stiffness_nm_rad": STIFFNESS, "damping_nms_rad": DAMPING,
            "payload_range_kg": payload_range_kg}


def session(payload_kg=PAYLOAD_KG, bundle=None):
    return _shaper_core.ShaperCore(_shaper_core.BackendConfiguration(
        sample_time_s=T, model_directory=bundle or vantrel_examples.bundle_directory("shaper_bundle_6axis"),
        urdf_filepath=vc.example_ur5_urdf(), num_axes=6, side_length_m=0.125, base_height_m=0.29, num_joints=6,
        probability_threshold=0.5, shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False,
        residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False,
        tcp_payload_mass_kg=payload_kg))


def goal_modes(arm, count=3):
    """The arm's lowest `count` modes at the goal, on every axis."""
    modes = arm.linear_modes(GOAL)
    matrix = np.c_[modes.frequencies_rad_s[:count], modes.damping_ratios[:count]]
    return [matrix] * 6


def rest_row(command):
    moving = np.flatnonzero(np.any(np.diff(command, axis=0) != 0.0, axis=1))
    return 0 if len(moving) == 0 else moving[-1] + 1


def residual_mm(arm, command):
    return arm.residual_mm(command, T, rest_row(command), hold_s=1.0)


@pytest.mark.parametrize("road", sorted(ROADS))
def test_an_output_the_model_passes_is_the_sessions_own_and_better_on_the_arm(road):
    arm = vc.ElasticArm(payload_kg=PAYLOAD_KG)
    raw = quintic()
    arguments = dict(ROADS[road], modal_inference_strategy=FIXED, fixed_modal_params_by_axis=goal_modes(arm))
    # The first output that passes: not weighed against the fallback.
    check = _shaper_core.ModelCheck(session(), arm_model=exact_model(), prefer_least_residual=False)
    shaped = check.process_trajectory(raw, **arguments)
    unchecked = session().process_trajectory(raw, **arguments)
    diagnostics = check.last_diagnostics

    assert diagnostics["output"] == "shaped" and diagnostics["fallback_reason"] == ""
    np.testing.assert_array_equal(shaped.positions, unchecked.positions)
    # The arm, which never reads the model, agrees: better than raw, by the
    # residual the model predicted (the model is the arm).
    assert residual_mm(arm, shaped.positions) < 0.2 * residual_mm(arm, raw)
    assert residual_mm(arm, shaped.positions) == pytest.approx(1e3 * diagnostics["shaped_residual_m"], rel=1e-3)
    assert residual_mm(arm, raw) == pytest.approx(1e3 * diagnostics["raw_residual_m"], rel=1e-3)


@pytest.mark.parametrize("fallback", ["goal_fixed_modes", "model_modes_at_goal", "raw"])
def test_an_output_the_model_predicts_worse_gives_way_to_the_fallback_and_the_arm_agrees(fallback):
    arm = vc.ElasticArm(payload_kg=PAYLOAD_KG)
    raw = quintic()
    # A weight that switches from raw to shaped in one sample mid-move, where
    # the shaped command lags: the output steps, and the arm rings.
    profile = np.zeros(len(raw))
    profile[len(raw) // 2:] = 1.0
    check = _shaper_core.ModelCheck(session(), arm_model=exact_model(), fallback=fallback)
    returned = check.process_trajectory(raw, residual_shaping_strategy=None, modal_inference_strategy=FIXED,
                                        fixed_modal_params_by_axis=goal_modes(arm),
                                        vibration_shaping_weight_profile=profile)
    unchecked = session().process_trajectory(raw, residual_shaping_strategy=None, modal_inference_strategy=FIXED,
                                             fixed_modal_params_by_axis=goal_modes(arm),
                                             vibration_shaping_weight_profile=profile)
    diagnostics = check.last_diagnostics

    assert residual_mm(arm, unchecked.positions) > residual_mm(arm, raw)
    assert diagnostics["fallback_reason"].startswith("the predicted residual ")
    assert diagnostics["shaped_residual_m"] >= diagnostics["raw_residual_m"]
    if diagnostics["output"] == "raw":
        np.testing.assert_array_equal(returned.positions, raw)
    else:
        assert diagnostics["output"] == fallback != "raw"
        assert residual_mm(arm, returned.positions) < residual_mm(arm, raw)
        assert residual_mm(arm, returned.positions) == pytest.approx(1e3 * diagnostics["fallback_residual_m"],
                                                                     rel=1e-3)


def write_model_file(path, urdf_path):
    model = ArmModel(urdf_path, STIFFNESS, DAMPING)
    document = arm_model_document(model, [0.0, 3.0], [1.5], np.atleast_2d(START),
                                  {"name": "test", "free": [], "held_out_errors": {}, "chosen_by": "test"},
                                  {}, {"frequency_error_median": 0.0, "frequency_error_max": 0.0, "modes": []})
    return write_arm_model(path, document)


def test_the_bundles_arm_model_is_the_one_its_manifest_names(tmp_path):
    import json

    bundle = tmp_path / "bundle"
    shutil.copytree(vantrel_examples.bundle_directory("shaper_bundle_6axis"), bundle)
    manifest = json.loads((bundle / "model_bundle.json").read_text())
    # As a calibration writes it: the arm model and the ranks each axis is
    # shaped for, which the session reads together.
    manifest.setdefault("metadata", {}).update(arm_model="arm_model.json", mode_ranks_by_axis=[[0]] * 6)
    (bundle / "model_bundle.json").write_text(json.dumps(manifest))
    write_model_file(bundle / "arm_model.json", vc.example_ur5_urdf())
    check = _shaper_core.ModelCheck(session(bundle=str(bundle)))
    check.process_trajectory(quintic(duration_s=0.4), residual_shaping_strategy=None)
    assert check.last_diagnostics["raw_residual_m"] > 0.0


def another_urdf(tmp_path):
    copy = tmp_path / "ur5_edited.urdf"
    text = open(vc.example_ur5_urdf(), encoding="utf-8").read()
    copy.write_text(text.replace("<robot", "<!-- edited --><robot", 1), encoding="utf-8")
    return copy


@pytest.mark.parametrize("arguments, message", [
    (lambda tmp: dict(arm_model_file=write_model_file(tmp / "arm_model.json", another_urdf(tmp))),
     r"was identified with another URDF than .*ur5_robot\.urdf \(its digest differs\)"),
    (lambda tmp: dict(arm_model=exact_model(payload_range_kg=(0.0, 1.0))),
     r"tcp_payload_mass_kg 1\.5 kg lies outside the payload range the arm model was identified for, \[0, 1\] kg"),
    (lambda tmp: dict(), r"model_directory .* names no arm model \(the manifest's metadata\.arm_model\)"),
    (lambda tmp: dict(arm_model=exact_model(), arm_model_file=str(tmp / "arm_model.json")),
     r"give at most one of arm_model_file and arm_model"),
    (lambda tmp: dict(arm_model=exact_model(), fallback="nearest"), r"fallback must be 'goal_fixed_modes', 'model_modes_at_goal' or 'raw'"),
    (lambda tmp: dict(arm_model=exact_model(), hold_s=0.0), r"hold_s must be finite and positive"),
], ids=["file-of-another-urdf", "payload-outside-range", "bundle-without-arm-model", "both-models", "unknown-fallback",
        "hold"])
def test_bad_input_is_refused_naming_the_argument(tmp_path, arguments, message):
    with pytest.raises(ValueError, match=message):
        _shaper_core.ModelCheck(session(), **arguments(tmp_path))


def test_a_request_payload_outside_the_models_range_is_refused_before_the_session_changes():
    core = session()
    check = _shaper_core.ModelCheck(core, arm_model=exact_model())
    with pytest.raises(ValueError, match=r"tcp_payload_mass_kg 4 kg lies outside the payload range the arm model"):
        check.process_trajectory(quintic(duration_s=0.4), tcp_payload_mass_kg=4.0)
    assert core.configuration.tcp_payload_mass_kg == PAYLOAD_KG
    assert check.last_diagnostics is None
