"""Bundles that would load but could not be used: a network deeper than any
bundle needs, weights whose activations overflow single precision, and
files too large to read. Each is the example bundle with one change, refused
with the file and, where it has one, the axis."""

import json
import os
import shutil

import numpy as np
import pytest

import _shaper_core
from conftest import EXAMPLE_BUNDLE

model = _shaper_core.model
MAX_BODY_LAYERS = 64
MAX_FILE_BYTES = 256 << 20
WEIGHTS = "shaper_models.native.json"
# Example-bundle features of a pose in reach: (v_deg, r_mm, inertia).
FEATURES = np.tile(np.array([[25.0, 480.0, 1.3]], np.float32), (6, 1))


def example_copy(tmp_path, change=None):
    """The example bundle in a folder of its own, its weights passed through
    `change` (a function of the parsed artifact)."""
    directory = tmp_path / "bundle"
    shutil.copytree(EXAMPLE_BUNDLE, directory)
    if change is not None:
        weights = json.loads((directory / WEIGHTS).read_text())
        change(weights)
        (directory / WEIGHTS).write_text(json.dumps(weights))
    return directory


def deepened(copies, axis=0):
    def change(weights):
        layers = weights["axes"][axis]["layers"]
        weights["axes"][axis]["layers"] = layers * copies
    return change


@pytest.mark.parametrize("copies, axis", [(5000, 0), (MAX_BODY_LAYERS + 1, 3)], ids=["5000 layers", "one too many"])
def test_a_network_deeper_than_the_bound_is_refused_at_load(tmp_path, copies, axis):
    directory = example_copy(tmp_path, deepened(copies, axis))
    with pytest.raises(RuntimeError) as refused:
        model.ModelBundle.load(directory)
    assert str(refused.value) == (f"{directory / WEIGHTS} layers must be at most {MAX_BODY_LAYERS} per axis; "
                                  f"axis {axis} has {copies}")
    assert refused.value.field == f"/axes/{axis}/layers"


def relu_network(weights, axis, features):
    """One axis's mode outputs computed by NumPy in float32, as the artifact
    states the network, for a check independent of the native evaluation."""
    x = features.astype(np.float32)
    net = weights["axes"][axis]
    for layer in net["layers"]:
        x = np.maximum(np.asarray(layer["weight"], np.float32) @ x + np.asarray(layer["bias"], np.float32), 0)
    head = net["mode_head"]
    return np.asarray(head["weight"], np.float32) @ x + np.asarray(head["bias"], np.float32)


def test_a_network_at_the_bound_loads_and_infers_what_numpy_computes(tmp_path):
    directory = example_copy(tmp_path, deepened(MAX_BODY_LAYERS))
    bundle = model.ModelBundle.load(directory)
    _, modes = bundle.infer_batch(FEATURES, model.ModelWorkspace(bundle))
    weights = json.loads((directory / WEIGHTS).read_text())
    np.testing.assert_allclose(modes[0], relu_network(weights, 0, FEATURES[0]), rtol=1e-5)
    assert np.isfinite(modes).all()


def overflowing(axis):
    """Hidden weights near float32's largest: finite features overflow to
    infinity, and 0 · ∞ in the head gives NaN."""
    def change(weights):
        layer = weights["axes"][axis]["layers"][0]
        layer["weight"] = [[3e38] * layer["in_features"] for _ in range(layer["out_features"])]
    return change


@pytest.mark.parametrize("axis", [0, 4])
def test_weights_that_overflow_are_refused_at_inference_naming_the_axis(tmp_path, axis):
    directory = example_copy(tmp_path, overflowing(axis))
    bundle = model.ModelBundle.load(directory)
    weights = json.loads((directory / WEIGHTS).read_text())
    with np.errstate(all="ignore"):
        assert not np.isfinite(relu_network(weights, axis, FEATURES[axis])).all()
    workspace = model.ModelWorkspace(bundle)
    with pytest.raises(RuntimeError) as refused:
        bundle.infer_batch(FEATURES, workspace)
    assert str(refused.value) == (f"{directory / WEIGHTS} network of axis {axis} gives a non-finite mode output from "
                                  "finite features: its weights overflow single precision")
    assert refused.value.field == f"/axes/{axis}"
    # Non-finite features remain the caller's: they flow through.
    features = FEATURES.copy()
    features[axis, 0] = np.nan
    _, modes = bundle.infer_batch(features, workspace)
    assert np.isnan(modes[axis]).all()


@pytest.mark.parametrize("name", ["model_bundle.json", WEIGHTS])
@pytest.mark.parametrize("size", [MAX_FILE_BYTES + 1, 5 << 30], ids=["one byte past", "5 GB"])
def test_a_file_past_the_size_bound_is_refused_before_it_is_read(tmp_path, name, size):
    directory = example_copy(tmp_path)
    # Sparse: no disk and no memory, but the size a reader would allocate.
    with open(directory / name, "r+b") as file:
        file.truncate(size)
    assert os.stat(directory / name).st_size == size
    with pytest.raises(RuntimeError) as refused:
        model.ModelBundle.load(directory)
    assert str(refused.value) == (f"{directory / name} is larger than the {MAX_FILE_BYTES} bytes a bundle file may "
                                  "hold")
