"""Bundles of artifact version 2, whose axes carry one to four modes, through
`_shaper_core.model` and the cascade builders: the constants, the versions
and mode counts a bundle reports, inference against a NumPy float32 forward
pass of the weights file, the refusal of two files that disagree on the
version, and the cascade of three modes against SciPy's zero-order hold of
each mode driven in series."""

import json
import pathlib

import numpy as np
import pytest
from scipy import signal

import _shaper_core
from conftest import EXAMPLE_BUNDLE

model = _shaper_core.model
shaper = _shaper_core.control.shaper


def test_the_version_constants_are_those_of_the_native_library():
    assert type(model.SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION) is int
    assert (model.SHAPER_CORE_ARTIFACT_VERSION, model.SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION) == (1, 2)
    assert type(model.SHAPER_CORE_MAX_MODES_PER_AXIS) is int and model.SHAPER_CORE_MAX_MODES_PER_AXIS == 4
    assert shaper.MAX_SERIES_CASCADE_MODES == 4


@pytest.mark.parametrize("kind, version, counts", [
    ("multi-mode-hand-checkable", 2, [3, 1, 4]),
    ("example", 1, [2] * 6),
])
def test_a_bundle_reports_its_version_and_mode_counts(kind, version, counts, write_bundle):
    bundle = model.ModelBundle.load(str(EXAMPLE_BUNDLE) if kind == "example" else write_bundle(kind))
    assert bundle.artifact_version == version
    assert bundle.mode_counts == counts and bundle.max_mode_count == max(counts)
    counts_read = bundle.mode_counts
    counts_read.append(9)
    assert bundle.mode_counts == counts  # a new list each time


def axis_outputs(directory, features):
    """Per axis, its order probability and mode outputs, evaluated by NumPy
    in float32 from the weights file."""
    weights = json.loads(pathlib.Path(directory, "shaper_models.native.json").read_text())
    f32 = np.float32
    for axis, row in zip(weights["axes"], np.asarray(features, f32)):
        h = row[None, :]
        for body in axis["layers"]:
            h = np.maximum(h @ np.array(body["weight"], f32).T + np.array(body["bias"], f32), f32(0))
        logit = h @ np.array(axis["order_head"]["weight"], f32).T + np.array(axis["order_head"]["bias"], f32)
        order = np.clip(f32(1) / (np.exp(-logit) + f32(1)), f32(1e-6), f32(0.999999))
        yield order[0, 0], (h @ np.array(axis["mode_head"]["weight"], f32).T
                            + np.array(axis["mode_head"]["bias"], f32))[0]


def test_each_axis_infers_its_own_modes_and_nan_past_them(write_bundle):
    directory = write_bundle("multi-mode-hand-checkable")
    bundle = model.ModelBundle.load(directory)
    workspace = model.ModelWorkspace(bundle)
    rng = np.random.default_rng(7)
    features = np.column_stack([rng.uniform(-90, 90, 3), rng.uniform(100, 1200, 3), rng.uniform(0, 3, 3)])
    order, modes = bundle.infer_batch(features, workspace)
    assert order.shape == (3, 1) and modes.shape == (3, 8) and modes.dtype == np.float32
    for a, (expected_order, expected_modes) in enumerate(axis_outputs(directory, features)):
        width = 2 * bundle.mode_counts[a]
        np.testing.assert_allclose(order[a, 0], expected_order, rtol=1e-6)
        np.testing.assert_allclose(modes[a, :width], expected_modes, rtol=1e-6)
        assert np.isnan(modes[a, width:]).all()
    sequence_order, sequence_modes = bundle.infer_sequence(np.stack([features, features]), workspace)
    assert sequence_modes.shape == (2, 3, 8)
    np.testing.assert_array_equal(sequence_modes[1], modes)  # NaN compares equal here
    np.testing.assert_array_equal(sequence_order[0], order)
    _, empty = bundle.infer_sequence(np.ones((0, 3, 3)), workspace)
    assert empty.shape == (0, 3, 8)


def rewrite(directory, name, **changes):
    path = pathlib.Path(directory, name)
    document = json.loads(path.read_text())
    document.update(changes)
    path.write_text(json.dumps(document))


# Version 2 is opt-in in both files: the file that claims it alone is
# refused, at its own version field.
@pytest.mark.parametrize("kind, file, changes, message, field", [
    ("multi-mode-hand-checkable", "shaper_models.native.json", {"version": 1},
     "model_bundle.json uses an unsupported schema version", "/schema_version"),
    ("multi-mode-hand-checkable", "model_bundle.json", {"native_artifact_schema_version": 1},
     "shaper_models.native.json uses unsupported artifact version", "/version"),
    ("legacy-random", "shaper_models.native.json", {"version": 3},
     "shaper_models.native.json uses unsupported artifact version; version 3 is neither 1 nor 2", "/version"),
], ids=["artifact of version 1", "manifest of version 1", "unknown artifact version"])
def test_files_that_disagree_on_the_version_are_refused(kind, file, changes, message, field, write_bundle):
    directory = write_bundle(kind)
    rewrite(directory, file, **changes)
    with pytest.raises(RuntimeError) as caught:
        model.ModelBundle.load(directory)
    assert str(caught.value).endswith(message) and caught.value.field == field


def test_a_mode_head_of_odd_width_is_refused_at_its_width(write_bundle):
    directory = write_bundle("multi-mode-hand-checkable")
    path = pathlib.Path(directory, "shaper_models.native.json")
    weights = json.loads(path.read_text())
    head = weights["axes"][1]["mode_head"]
    head.update(out_features=3, weight=head["weight"] + [[0.0, 0.0]], bias=head["bias"] + [0.0])
    path.write_text(json.dumps(weights))
    with pytest.raises(RuntimeError, match="mode head must have 2, 4, 6 or 8 outputs") as caught:
        model.ModelBundle.load(directory)
    assert caught.value.field == "/axes/1/mode_head/out_features"


def stage(omega, zeta, dt):
    """Zero-order hold of one mode, output p + (2ζ/ω)·v, by SciPy."""
    a = np.array([[0.0, 1.0], [-omega * omega, -2.0 * zeta * omega]])
    b = np.array([[0.0], [omega * omega]])
    c = np.array([[1.0, 2.0 * zeta / omega]])
    ad, bd, cd, _, _ = signal.cont2discrete((a, b, c, np.zeros((1, 1))), dt, method="zoh")
    return ad, bd[:, 0], cd[0]


def test_a_series_cascade_steps_as_its_modes_one_after_the_other():
    modes, dt = np.array([[22.0, 0.05], [61.0, 0.3], [140.0, 0.02]]), 0.002
    cascade = shaper.build_series_modal_cascade(modes, dt)
    assert cascade.a_matrix.shape == (6, 6)
    command = np.sin(np.linspace(0.0, 9.0, 400)) + (np.arange(400) > 150)
    response = shaper.predict_modal_cascade_response(cascade, command, np.zeros(6))
    stages = [stage(omega, zeta, dt) for omega, zeta in modes]
    states, expected = [np.zeros(2) for _ in stages], []
    for u in command:
        for i, (ad, bd, cd) in enumerate(stages):
            states[i] = ad @ states[i] + bd * u
            u = cd @ states[i]
        expected.append(u)
    np.testing.assert_allclose(response, expected, rtol=0, atol=1e-10 * np.abs(expected).max())
    with pytest.raises(ValueError, match=r"^modes_rad_s must contain one or two \[wn, zeta\] rows; up to 4 rows"):
        shaper.build_series_modal_cascade(np.tile(modes, (2, 1))[:5], dt)
