"""The model check's fallback for the modes along the whole move
(`fallback="model_modes_along_move"`): every axis shaped, fixed, for the
bands the arm model's modes span over the move's poses. Judged on the
simulated arm (`vantrel_calibration.ElasticArm`, which never reads the
model): better than raw, and than the goal's modes alone on a move whose
modes change on the way; never rougher than raw (finite differences); as
long as the delay it reports; opt-in, refused settings named."""

import numpy as np
import pytest

import _shaper_core
import vantrel_calibration as vc
from vantrel_calibration.simulation import elastic_arm
import vantrel_examples

T = 0.001
PAYLOAD_KG = 1.5
FIXED = _shaper_core.ModalInferenceStrategy.FIXED
# A short move within the main job's region and a long one that folds the
# arm from stretched to tucked, where the lift's and elbow's modes move most.
MOVES = {"short": (np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0]), np.array([0.2, -1.4, 1.4, -1.9, -1.3, 0.6]), 1.0),
         "folding": (np.array([-1.2, -0.4, 0.3, -1.0, -1.57, 0.0]), np.array([0.6, -2.2, 2.4, -2.0, -1.0, 1.0]), 1.6)}


def quintic(start, goal, duration_s, rest_s=0.1):
    u = np.clip((np.arange(int(round((duration_s + 2 * rest_s) / T)) + 1) * T - rest_s) / duration_s, 0.0, 1.0)
    return start + (10 * u**3 - 15 * u**4 + 6 * u**5)[:, None] * (goal - start)


def exact_model():
    """The simulated arm's own model: the same URDF, springs and dampers."""
    return {"urdf_path": vc.example_ur5_urdf(), "stiffness_nm_rad": np.array(elastic_arm.UR5_STIFFNESS_NM_RAD),
            "damping_nms_rad": np.array(elastic_arm.UR5_DAMPING_NMS_RAD), "payload_range_kg": (0.0, 3.0)}


def session():
    return _shaper_core.ShaperCore(_shaper_core.BackendConfiguration(
        sample_time_s=T, model_directory=vantrel_examples.bundle_directory("shaper_bundle_6axis"),
        urdf_filepath=vc.example_ur5_urdf(), num_axes=6, side_length_m=0.125, base_height_m=0.29, num_joints=6,
        probability_threshold=0.5, shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False,
        residual_path_scope="shaped_axes", aligned_tail_require_zero_acceleration_region=False,
        tcp_payload_mass_kg=PAYLOAD_KG))


def refused_request(arm, raw):
    """Arguments whose output the model refuses: a weight that switches
    from raw to shaped in one sample mid-move steps the command."""
    profile = np.zeros(len(raw))
    profile[len(raw) // 2:] = 1.0
    modes = arm.linear_modes(raw[-1])
    return dict(residual_shaping_strategy=None, modal_inference_strategy=FIXED, vibration_shaping_weight_profile=profile,
                fixed_modal_params_by_axis=[np.c_[modes.frequencies_rad_s[:3], modes.damping_ratios[:3]]] * 6)


def residual_mm(arm, command):
    moving = np.flatnonzero(np.any(np.diff(command, axis=0) != 0.0, axis=1))
    return arm.residual_mm(command, T, 0 if len(moving) == 0 else moving[-1] + 1, hold_s=1.0)


def peaks(command):
    """Per joint, the largest |acceleration| and |jerk| by finite differences, the ends held."""
    padded = np.vstack([np.repeat(command[:1], 3, axis=0), command, np.repeat(command[-1:], 3, axis=0)])
    return np.abs(np.diff(padded, 2, axis=0)).max(axis=0) / T**2, np.abs(np.diff(padded, 3, axis=0)).max(axis=0) / T**3


@pytest.fixture(scope="module")
def arm():
    return vc.ElasticArm(payload_kg=PAYLOAD_KG)


@pytest.mark.parametrize("move", sorted(MOVES))
def test_the_fallback_along_the_move_beats_raw_and_the_goals_modes_on_the_arm_and_is_no_rougher(arm, move):
    raw = quintic(*MOVES[move])
    returned, diagnostics = {}, {}
    for fallback in ("model_modes_at_goal", "model_modes_along_move"):
        check = _shaper_core.ModelCheck(session(), arm_model=exact_model(), fallback=fallback)
        returned[fallback] = check.process_trajectory(raw, **refused_request(arm, raw)).positions
        diagnostics[fallback] = check.last_diagnostics
    along = diagnostics["model_modes_along_move"]
    assert along["output"] == "model_modes_along_move"
    assert along["fallback_reason"].startswith("the predicted residual ")

    raw_mm = residual_mm(arm, raw)
    along_mm = residual_mm(arm, returned["model_modes_along_move"])
    assert along_mm == pytest.approx(1e3 * along["fallback_residual_m"], rel=1e-3)
    assert along_mm < 0.1 * raw_mm
    assert along_mm < residual_mm(arm, returned["model_modes_at_goal"])
    # Positive taps at fixed delays: a convex combination of delayed copies.
    raw_acceleration, raw_jerk = peaks(raw)
    acceleration, jerk = peaks(returned["model_modes_along_move"])
    assert np.all(acceleration <= raw_acceleration * (1 + 1e-9)) and np.all(jerk <= raw_jerk * (1 + 1e-9))
    # Its modes, one set for every axis, and the delay it reports.
    modes = along["fallback_modes_by_axis"]
    assert len(modes) == 6 and all(np.array_equal(m, modes[0]) for m in modes)
    lengths_s = 2 * np.pi / (modes[0][:, 0] * np.sqrt(1 - modes[0][:, 1] ** 2))
    assert along["fallback_delay_s"] == pytest.approx(lengths_s.sum(), rel=1e-12)
    assert (len(returned["model_modes_along_move"]) - len(raw)) * T == pytest.approx(
        along["fallback_delay_s"], abs=(len(lengths_s) + 1) * T)
    assert along["fallback_delay_s"] > diagnostics["model_modes_at_goal"]["fallback_delay_s"]


def test_the_along_move_settings_leave_the_default_fallback_bit_for_bit(arm):
    raw = quintic(*MOVES["short"])
    # Another fallback than the modes along the move (the default): their
    # settings must leave it as it is.
    default = _shaper_core.ModelCheck(session(), arm_model=exact_model(), fallback="goal_fixed_modes")
    tuned = _shaper_core.ModelCheck(session(), arm_model=exact_model(), fallback="goal_fixed_modes",
                                    along_move_poses=3, along_move_band_step=1.5, along_move_band_margin=1.0)
    expected = default.process_trajectory(raw, **refused_request(arm, raw))
    got = tuned.process_trajectory(raw, **refused_request(arm, raw))
    assert tuned.last_diagnostics["output"] == default.last_diagnostics["output"] == "goal_fixed_modes"
    np.testing.assert_array_equal(got.positions, expected.positions)


@pytest.mark.parametrize("arguments, message", [
    (dict(along_move_poses=1), "along_move_poses must be at least 2"),
    (dict(along_move_band_step=1.0), "along_move_band_step must be finite and above 1"),
    (dict(along_move_band_margin=float("nan")), "along_move_band_margin must be finite and at least 1"),
    (dict(fallback="modes_along_move"), "'model_modes_along_move' is accepted too"),
])
def test_bad_settings_are_refused_naming_the_argument(arguments, message):
    with pytest.raises(ValueError, match=message):
        _shaper_core.ModelCheck(session(), arm_model=exact_model(), **arguments)
