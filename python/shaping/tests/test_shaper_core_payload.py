"""ShaperCore on the UR5 with a bundle whose networks take the TCP payload
as a feature ("payload_kg") and whose manifest may state the payload range
it was calibrated for. The feature is the session's payload, set at
construction, by a request or by the setter, and the modes follow it as the
network's weights say; a payload outside the range is refused on each road
and leaves the session as it was."""

import json
import math
import re

import numpy as np
import pytest

import _shaper_core
from backend_scene import HOME, State, per_axis_configuration, quintic_move

shaper = _shaper_core.control.shaper
ADAPTIVE = shaper.ModalInferenceStrategy.ADAPTIVE
FIXED = shaper.ModalInferenceStrategy.FIXED
ZETA = 0.05
J0_REFERENCE = 0.1
MOVE = quintic_move(stop=HOME + np.array([0.6, -0.2, 0.25, 0.1, -0.15, 0.2]), start=HOME, move_s=0.4,
                    rest_before_s=0.02, rest_after_s=0.02)
SPLIT = 60


def first_mode_rad_s(axis, j0_rad, payload_kg):
    """Mode 1 of `axis`, as the weights below make it: linear in the base
    angle and the payload, so that it is written down without the network."""
    return 20.0 + 2.0 * axis + 6.0 * j0_rad + 4.0 * payload_kg


def write_payload_bundle(directory, domain=None):
    """Six axes over ("j0_rad", "payload_kg"), no hidden layer: mode 1 of
    axis a is first_mode_rad_s (axes past the base joint see the reference
    angle), damping ratio 0.05, the order logit -8 keeping every axis at its
    first mode. `domain`, when given, is the manifest's."""
    names, units = ["j0_rad", "payload_kg"], ["rad", "kg"]
    manifest = {"schema_version": 1, "model_type": "shaper_nn_v1", "num_axes": 6,
                "output_sensor": "tcp_accelerometer", "artifact_filenames": ["shaper_models.native.json"],
                "native_artifact_schema_version": 1, "native_artifact_filename": "shaper_models.native.json",
                "feature_names": names, "feature_units": units, "input_feature_count": 2, "base_joint_count": 1,
                "base_joint_reference_angles": [J0_REFERENCE], "calibration_schema_version": 2}
    if domain is not None:
        manifest["domain"] = domain
    axes = [{"axis": a, "layers": [],
             "order_head": {"kind": "linear_sigmoid_nan_to_num_clamp", "in_features": 2, "out_features": 1,
                            "weight": [[0.0, 0.0]], "bias": [-8.0], "nan_replacement": 0.5, "clamp_min": 1e-6,
                            "clamp_max": 0.999999},
             "mode_head": {"kind": "linear", "in_features": 2, "out_features": 4,
                           "weight": [[6.0, 4.0], [0.0, 0.0], [0.0, 0.0], [0.0, 0.0]],
                           "bias": [first_mode_rad_s(a, 0.0, 0.0), math.log(ZETA), 80.0, math.log(ZETA)]}}
            for a in range(6)]
    weights = {"schema": "vantrel_shaper_weights", "version": 1, "scalar": "float32",
               "layout": "out_features_by_in_features", "feature_names": names, "feature_units": units,
               "input_feature_count": 2, "axes": axes}
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "model_bundle.json").write_text(json.dumps(manifest))
    (directory / "shaper_models.native.json").write_text(json.dumps(weights))
    return str(directory)


@pytest.fixture(scope="module")
def bundles(tmp_path_factory):
    root = tmp_path_factory.mktemp("payload")
    return {"unbounded": write_payload_bundle(root / "unbounded"),
            "bounded": write_payload_bundle(root / "bounded", {"payload_kg": [0.5, 3.0]})}


def core(directory, payload_kg):
    return _shaper_core.ShaperCore(per_axis_configuration(model_directory=directory, tcp_payload_mass_kg=payload_kg))


def shaped(session, command, **arguments):
    return session.process_trajectory(command, residual_shaping_strategy=None, **arguments).positions


def expect_first_modes(session, j0_rad, payload_kg):
    modes = session.last_effective_modal_params_by_axis
    for axis, matrix in enumerate(modes):
        own_j0 = j0_rad if axis == 0 else J0_REFERENCE
        assert matrix.shape == (1, 2)
        # The network computes in float32.
        assert matrix[0, 0] == pytest.approx(first_mode_rad_s(axis, own_j0, payload_kg), rel=1e-6)
        assert matrix[0, 1] == pytest.approx(ZETA, rel=1e-6)


def payload_column(session):
    return session.build_shaper_feature_tensor([State(HOME), State(MOVE[-1])])[:, :, 1]


@pytest.mark.parametrize("configured, requested", [(0.5, 2.0), (2.0, 0.5)])
def test_the_payload_feature_is_the_sessions_payload(bundles, configured, requested):
    session = core(bundles["unbounded"], configured)
    np.testing.assert_array_equal(payload_column(session), np.float32(configured))
    before = shaped(session, MOVE, modal_inference_strategy=ADAPTIVE)
    expect_first_modes(session, MOVE[-1, 0], configured)

    after = shaped(session, MOVE, modal_inference_strategy=ADAPTIVE, tcp_payload_mass_kg=requested)
    assert session.configuration.tcp_payload_mass_kg == requested
    np.testing.assert_array_equal(payload_column(session), np.float32(requested))
    expect_first_modes(session, MOVE[-1, 0], requested)
    # Other modes, other shaping (and another tail: compared where both run).
    assert np.abs(after[:len(MOVE)] - before[:len(MOVE)]).max() > 1e-6
    # The request started afresh (it does not continue the move before it):
    # a new session at that payload shapes it to the bit.
    np.testing.assert_array_equal(after, shaped(core(bundles["unbounded"], requested), MOVE,
                                                modal_inference_strategy=ADAPTIVE))

    session.set_tcp_payload_mass_kg(configured)
    np.testing.assert_array_equal(payload_column(session), np.float32(configured))
    np.testing.assert_array_equal(shaped(session, MOVE, modal_inference_strategy=ADAPTIVE), before)


def outside(mass):
    return f"tcp_payload_mass_kg {mass} kg lies outside the payload range the bundle was calibrated for, [0.5, 3] kg"


@pytest.mark.parametrize("payload_kg, refusal", [(4.0, outside("4")), (0.25, outside("0.25")), (0.0, outside("0")),
                                                 (0.5, None), (3.0, None)])
def test_a_session_is_made_only_for_a_payload_in_the_bundles_range(bundles, payload_kg, refusal):
    if refusal is None:
        assert core(bundles["bounded"], payload_kg).configuration.tcp_payload_mass_kg == payload_kg
        return
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$") as refused:
        core(bundles["bounded"], payload_kg)
    assert refused.value.field == "tcp_payload_mass_kg"


def shape_samples(session, rows):
    """Rows of the move shaped one sample at a time, as one fixed stream: it
    keeps the modes of its first sample until modal inference restarts, so
    a restart shows in every later row."""
    return np.array([session.shape_sample(MOVE[k], modal_inference_strategy=FIXED)[0] for k in rows])


REFUSED_CHANGES = {
    "setter": (lambda s: s.set_tcp_payload_mass_kg(4.0), outside("4")),
    "setter below": (lambda s: s.set_tcp_payload_mass_kg(0.25), outside("0.25")),
    "request": (lambda s: shaped(s, MOVE, tcp_payload_mass_kg=4.0), outside("4")),
}


@pytest.mark.parametrize("change, refusal", REFUSED_CHANGES.values(), ids=REFUSED_CHANGES.keys())
def test_a_refused_payload_leaves_the_session_as_it_was(bundles, change, refusal):
    # Halfway through a sample stream the session is asked for a payload it
    # must refuse; it then keeps its payload and shapes the rest of the
    # stream as a new session that never saw the refusal (a restarted modal
    # inference would take the modes of the next sample, 0.35 rad further on
    # joint 0; a reset would empty the shapers).
    session, reference = core(bundles["bounded"], 1.0), core(bundles["bounded"], 1.0)
    for s in (session, reference):
        shape_samples(s, range(SPLIT))
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}$"):
        change(session)
    assert session.configuration.tcp_payload_mass_kg == 1.0
    np.testing.assert_array_equal(payload_column(session), np.float32(1.0))
    rest = range(SPLIT, len(MOVE))
    np.testing.assert_array_equal(shape_samples(session, rest), shape_samples(reference, rest))


def test_a_bundle_without_domain_takes_any_payload(bundles):
    session = core(bundles["unbounded"], 40.0)
    session.set_tcp_payload_mass_kg(0.0)
    shaped(session, MOVE, tcp_payload_mass_kg=25.0)
    assert session.configuration.tcp_payload_mass_kg == 25.0
