"""`_shaper_core.model`: the model type enumeration, the artifact constants,
feature schemas, joint-controller models, Python-built shaper networks, and
bundle inference checked against a NumPy float32 forward pass of the
weights file and against the native library called directly."""

import gc
import json
import pathlib
import sys

import numpy as np
import pytest

import _shaper_core
import _shaper_core_testing as testing
from backend_scene import configuration
from conftest import EXAMPLE_BUNDLE

model = _shaper_core.model
LEGACY = {"feature_names": ["v_deg", "r_mm", "inertia"], "feature_units": ["deg", "mm", "kg_m2"],
          "input_feature_count": 3, "base_joint_count": 0, "base_joint_reference_angles": [],
          "calibration_schema_version": 1}


def schema_values(schema):
    return {name: getattr(schema, name) for name in LEGACY}


def write_manifest(directory, manifest):
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "model_bundle.json").write_text(json.dumps(manifest))
    return str(directory)


# --- ModelType and constants ---------------------------------------------------


def test_model_type_is_a_string_enumeration_of_the_manifest_texts():
    assert list(model.ModelType) == [model.ModelType.JOINT_CONTROLLER, model.ModelType.SHAPER]
    for member, text in [(model.ModelType.JOINT_CONTROLLER, "joint_controller_tf_v1"),
                         (model.ModelType.SHAPER, "shaper_nn_v1")]:
        assert member == text and str(member) == text and member.value == text
        assert model.ModelType(text) is member
    with pytest.raises(ValueError):
        model.ModelType("shaper_nn_v2")
    assert model.ModelType.__module__ == model.__name__ == "_shaper_core.model"
    assert model.__doc__ == "Native counterparts for persisted control-model types."


def test_artifact_constants():
    expected = {"MODEL_BUNDLE_FILENAME": "model_bundle.json",
                "JOINT_CONTROLLER_ARTIFACT_FILENAME": "joint_controller_models.json",
                "SHAPER_CORE_ARTIFACT_FILENAME": "shaper_models.native.json",
                "SHAPER_FEATURE_BASE_PREFIX": "j", "SHAPER_FEATURE_BASE_SUFFIX": "_rad"}
    for name, value in expected.items():
        assert type(getattr(model, name)) is str and getattr(model, name) == value
    assert type(model.SHAPER_CORE_ARTIFACT_VERSION) is int and model.SHAPER_CORE_ARTIFACT_VERSION == 1
    assert model.JOINT_CONTROLLER_MODEL_TYPE is model.ModelType.JOINT_CONTROLLER
    assert model.MapFitterPy is model.ModelBundle


# --- Feature schema ------------------------------------------------------------


@pytest.mark.parametrize("case", ["no manifest", "joint controller", "no feature names"])
def test_the_legacy_schema(case, tmp_path, write_bundle):
    if case == "no manifest":
        directory = str(tmp_path)
    elif case == "joint controller":
        directory = write_bundle("joint-controller")
    else:
        directory = write_manifest(tmp_path, {"model_type": "shaper_nn_v1", "num_axes": 2})
    assert schema_values(model.load_shaper_runtime_feature_schema(directory)) == LEGACY


@pytest.mark.parametrize("where", ["missing", "missing parent", "a file"])
def test_a_directory_that_is_not_there_is_not_a_legacy_bundle(where, tmp_path):
    (tmp_path / "file").write_text("")
    directory = {"missing": tmp_path / "bundel", "missing parent": tmp_path / "no" / "bundle",
                 "a file": tmp_path / "file"}[where]
    with pytest.raises(FileNotFoundError) as caught:
        model.load_shaper_runtime_feature_schema(str(directory))
    assert caught.value.args[0].startswith(str(directory)) and caught.value.field == "directory"


def test_a_base_joint_schema_reads_as_its_manifest_states(write_bundle):
    directory = write_bundle("base-joint-random")
    manifest = json.loads(pathlib.Path(directory, "model_bundle.json").read_text())
    schema = model.load_shaper_runtime_feature_schema(directory)
    assert schema.feature_names == manifest["feature_names"] and schema.feature_units == manifest["feature_units"]
    assert schema.base_joint_count == 2 and schema.base_joint_reference_angles == [0.25, -0.5]
    assert schema.input_feature_count == 5 and schema.calibration_schema_version == 2
    assert schema_values(model.ModelBundle.load(directory).feature_schema) == schema_values(schema)


@pytest.mark.parametrize("written, read", [(7, 7), (-1, -1), (2 ** 32 + 3, 3), (2 ** 31, -2 ** 31),
                                           (2 ** 64 - 1, -1), (2.9, 2), (True, 1)])
def test_the_calibration_schema_version_is_a_32_bit_integer(written, read, tmp_path):
    directory = write_manifest(tmp_path, {"model_type": "shaper_nn_v1", "feature_names": ["v_deg"],
                                          "calibration_schema_version": written})
    assert model.load_shaper_runtime_feature_schema(directory).calibration_schema_version == read


def test_a_float_no_32_bit_integer_holds_is_refused(tmp_path):
    directory = write_manifest(tmp_path, {"model_type": "shaper_nn_v1", "feature_names": ["v_deg"],
                                          "calibration_schema_version": 2.0 ** 31})
    with pytest.raises(RuntimeError, match="calibration schema version is out of range"):
        model.load_shaper_runtime_feature_schema(directory)


def test_the_payload_feature_derives_its_unit_and_is_read_strictly(tmp_path, write_bundle):
    directory = write_manifest(tmp_path / "lenient", {"model_type": "shaper_nn_v1",
                                                      "feature_names": "j0_rad; inertia; payload_kg"})
    assert model.load_shaper_runtime_feature_schema(directory).feature_units == ["rad", "kg_m2", "kg"]
    strict = write_bundle("payload-domain")
    assert model.ModelBundle.load(strict).feature_schema.feature_units == ["rad", "rad", "kg_m2", "kg"]
    manifest_path = pathlib.Path(strict, "model_bundle.json")
    manifest = json.loads(manifest_path.read_text())
    manifest["feature_units"][3] = "kg_m2"
    manifest_path.write_text(json.dumps(manifest))
    with pytest.raises(RuntimeError) as refused:
        model.ModelBundle.load(strict)
    assert str(refused.value) == f"{manifest_path} feature unit does not match feature name"
    assert refused.value.field == "/feature_units/3"


def with_last_feature(directory, name, unit):
    """The bundle with its last feature renamed, in the manifest and the
    weights alike; returns the manifest's path."""
    for file in ("model_bundle.json", "shaper_models.native.json"):
        path = pathlib.Path(directory, file)
        document = json.loads(path.read_text())
        document["feature_names"][-1], document["feature_units"][-1] = name, unit
        path.write_text(json.dumps(document))
    return pathlib.Path(directory, "model_bundle.json")


@pytest.mark.parametrize("name, unit, other_unit", [("m0_kg_m2", "kg_m2", "kg"), ("m11_kg_m2", "kg_m2", "n_m"),
                                                    ("g5_n_m", "n_m", "kg_m2"), ("g0_n_m", "n_m", "N_m")])
def test_the_joint_space_features_derive_their_units_and_are_read_strictly(name, unit, other_unit, tmp_path,
                                                                           write_bundle):
    lenient = write_manifest(tmp_path, {"model_type": "shaper_nn_v1", "feature_names": f"j0_rad; {name}"})
    assert model.load_shaper_runtime_feature_schema(lenient).feature_units == ["rad", unit]
    strict = write_bundle("base-joint-random")
    with_last_feature(strict, name, unit)
    schema = model.ModelBundle.load(strict).feature_schema
    assert schema.feature_names[-1] == name and schema.feature_units[-1] == unit
    manifest_path = with_last_feature(strict, name, other_unit)
    with pytest.raises(RuntimeError) as refused:
        model.ModelBundle.load(strict)
    assert str(refused.value) == f"{manifest_path} feature unit does not match feature name"
    assert refused.value.field == "/feature_units/4"


@pytest.mark.parametrize("name", ["m01_kg_m2", "g00_n_m", "m_kg_m2", "g1_nm"])
def test_a_joint_space_feature_is_spelt_one_way(name, write_bundle):
    strict = write_bundle("base-joint-random")
    manifest_path = with_last_feature(strict, name, "kg_m2" if name.startswith("m") else "n_m")
    with pytest.raises(RuntimeError) as refused:
        model.ModelBundle.load(strict)
    assert str(refused.value) == f"{manifest_path} unsupported feature {name}"
    assert refused.value.field == "/feature_names/4"


def test_lists_read_from_records_are_new_each_time(write_bundle):
    schema = model.load_shaper_runtime_feature_schema(write_bundle("base-joint-random"))
    schema.feature_names.append("x")
    schema.base_joint_reference_angles[0] = 9.0
    assert "x" not in schema.feature_names and schema.base_joint_reference_angles[0] == 0.25
    axis = model.JointControllerModel.load(write_bundle("joint-controller")).axes[0]
    axis.numerator.append(1.0)
    assert len(axis.numerator) == 1


# --- Joint-controller models ------------------------------------------------------


@pytest.mark.parametrize("kind", ["joint-controller", "joint-controller-without-manifest"])
def test_a_joint_controller_model_reads_as_its_artifact(kind, write_bundle):
    directory = write_bundle(kind)
    artifact = json.loads(pathlib.Path(directory, "joint_controller_models.json").read_text())
    loaded = model.JointControllerModel.load(directory)
    assert loaded.model_type is model.ModelType.JOINT_CONTROLLER
    assert (loaded.schema_version, loaded.num_axes, loaded.output_sensor) == (
        artifact["schema_version"], artifact["num_axes"], artifact["output_sensor"])
    assert len(loaded.axes) == len(artifact["axes"])
    for axis, written in zip(loaded.axes, artifact["axes"]):
        for name in ["axis", "selected_pose", "numerator", "denominator", "natural_frequency_rad_s",
                     "natural_frequency_hz", "damping_ratio", "measured_frequency_min_hz",
                     "measured_frequency_max_hz"]:
            assert getattr(axis, name) == written[name], name
        assert [(p.real, p.imag) for p in axis.poles] == [(p["real"], p["imag"]) for p in written["poles"]]


def test_axes_and_poles_keep_their_model_alive(write_bundle):
    directory = write_bundle("joint-controller")
    expected = model.JointControllerModel.load(directory).axes[1].poles[0].imag
    pole = model.JointControllerModel.load(directory).axes[1].poles[0]
    axis = model.JointControllerModel.load(directory).axes[2]
    gc.collect()
    assert pole.imag == expected and axis.axis == 2 and len(axis.poles) == 2


# --- Loader errors ------------------------------------------------------------------


def loader_cases():
    bundle, joint, typed = model.ModelBundle.load, model.JointControllerModel.load, model.ModelLoader.load
    schema, inspect = model.load_shaper_runtime_feature_schema, model.ModelLoader.inspect

    def bad_json(d):
        pathlib.Path(d, "model_bundle.json").write_text("{\"model_type\": ")

    def unknown_type(d):
        pathlib.Path(d, "model_bundle.json").write_text(json.dumps({"model_type": "shaper_nn_v9"}))

    def artifact_type(d):
        path = pathlib.Path(d, "joint_controller_models.json")
        artifact = json.loads(path.read_text())
        artifact["model_type"] = "tf_v0"
        path.write_text(json.dumps(artifact))

    def missing_key(d):
        path = pathlib.Path(d, "joint_controller_models.json")
        artifact = json.loads(path.read_text())
        del artifact["axes"][0]["numerator"]
        path.write_text(json.dumps(artifact))

    def wrong_type(d):
        path = pathlib.Path(d, "joint_controller_models.json")
        artifact = json.loads(path.read_text())
        artifact["axes"][0]["damping_ratio"] = True
        path.write_text(json.dumps(artifact))

    def no_weights(d):
        pathlib.Path(d, "shaper_models.native.json").unlink()

    # name: (loader, written kind or None for an empty directory, change, Python error, message part)
    return {
        "bundle in empty directory": (bundle, None, None, FileNotFoundError, "model_bundle.json"),
        "bundle without weights": (bundle, "legacy-random", no_weights, FileNotFoundError, "shaper_models.native"),
        "joint model in empty directory": (joint, None, None, FileNotFoundError, "joint_controller_models.json"),
        "loader in empty directory": (typed, None, None, FileNotFoundError, "model_bundle.json"),
        "inspect in empty directory": (inspect, None, None, FileNotFoundError, "model_bundle.json"),
        "bundle of invalid JSON": (bundle, "legacy-random", bad_json, RuntimeError, "is not valid JSON"),
        "schema of invalid JSON": (schema, "legacy-random", bad_json, RuntimeError, "is not valid JSON"),
        "bundle of a joint controller": (bundle, "joint-controller", None, RuntimeError, "model_bundle.json"),
        "joint model of a shaper": (joint, "legacy-random", None, RuntimeError, "unsupported model type"),
        "inspect of an unknown type": (inspect, "legacy-random", unknown_type, RuntimeError, "shaper_nn_v9"),
        "loader of an unknown type": (typed, "legacy-random", unknown_type, RuntimeError, "shaper_nn_v9"),
        "artifact type naming nothing": (joint, "joint-controller", artifact_type, ValueError, "tf_v0"),
        "artifact key missing": (joint, "joint-controller", missing_key, RuntimeError,
                                 "joint_controller_models.json is missing required field /axes/0/numerator"),
        "artifact value of the wrong type": (joint, "joint-controller", wrong_type, RuntimeError,
                                             "joint_controller_models.json field /axes/0/damping_ratio must be a "
                                             "number, but is boolean."),
    }


@pytest.mark.parametrize("case", loader_cases().values(), ids=loader_cases().keys())
def test_loader_errors(case, tmp_path, write_bundle):
    load, kind, change, expected, part = case
    directory = write_bundle(kind) if kind else str(tmp_path)
    if change:
        change(directory)
    with pytest.raises(expected) as caught:
        load(directory)
    assert type(caught.value) is expected and part in str(caught.value)


@pytest.mark.parametrize("load", [model.ModelBundle.load, model.JointControllerModel.load, model.ModelLoader.load,
                                  model.ModelLoader.inspect, model.load_shaper_runtime_feature_schema])
def test_loaders_take_text_and_path_objects(load, write_bundle):
    directory = write_bundle("joint-controller" if load is model.JointControllerModel.load else "legacy-random")
    for given in (directory, directory.encode(), pathlib.Path(directory)):
        load(given)
    with pytest.raises(TypeError):
        load(5)


def test_the_loader_opens_either_kind(write_bundle):
    shaper, joint = write_bundle("legacy-random"), write_bundle("joint-controller")
    assert type(model.ModelLoader.load(shaper)) is model.ModelBundle
    assert type(model.ModelLoader.load(joint)) is model.JointControllerModel
    kinds = model.ModelLoader.inspect(shaper), model.ModelLoader.inspect(joint)
    assert kinds == (model.LoadedModelKind.SHAPER, model.LoadedModelKind.JOINT_CONTROLLER)
    assert [int(kind) for kind in kinds] == [0, 1]


# --- Bundles exchanged between people ---------------------------------------------


PATH_TAKERS = {
    "ModelBundle.load": lambda path: model.ModelBundle.load(path),
    "JointControllerModel.load": lambda path: model.JointControllerModel.load(path),
    "ModelLoader.load": lambda path: model.ModelLoader.load(path),
    "ModelLoader.inspect": lambda path: model.ModelLoader.inspect(path),
    "load_shaper_runtime_feature_schema": lambda path: model.load_shaper_runtime_feature_schema(path),
    "BackendConfiguration model_directory": lambda path: configuration(model_directory=path),
    "BackendConfiguration urdf_filepath": lambda path: configuration(urdf_filepath=path),
    "Dynamics": lambda path: _shaper_core.Dynamics(path),
}


@pytest.mark.parametrize("take", PATH_TAKERS.values(), ids=PATH_TAKERS.keys())
def test_a_path_object_that_fails_reaches_the_caller_with_its_own_exception(raises_its_path_exception, take):
    raises_its_path_exception(take)


# Each load runs in a new interpreter, so that a load that blocks fails its
# row after the time-out instead of holding up the run.
@pytest.mark.parametrize("loader", ["JointControllerModel.load", "ModelLoader.load"])
def test_a_bundle_that_leads_out_of_its_folder_or_to_no_regular_file_is_refused(child_outcome, write_bundle,
                                                                                 escape_bundle, loader):
    directory = write_bundle("joint-controller")
    how, path, entry = escape_bundle(directory)
    if how == "unopened":
        expected = ("FileNotFoundError", f"{path} could not be opened", path.name)
    else:
        expected = ("RuntimeError", f"{path} field /artifact_filenames/0 must name a file inside the bundle "
                                    f"directory: '{entry}' ", "/artifact_filenames/0")
    outcome = child_outcome("import _shaper_core\nmodel = _shaper_core.model", f"model.{loader}({directory!r})",
                            timeout_s=60)
    assert outcome is not None and (outcome[0], outcome[2]) == (expected[0], expected[2])
    assert outcome[1].startswith(expected[1]), outcome[1]


def test_the_model_type_refusal_names_the_file_and_the_key(write_bundle):
    directory = write_bundle("joint-controller")
    artifact = pathlib.Path(directory, "joint_controller_models.json")
    written = json.loads(artifact.read_text())
    written["model_type"] = "x"
    artifact.write_text(json.dumps(written))
    with pytest.raises(ValueError) as refused:
        model.JointControllerModel.load(directory)
    assert str(refused.value) == f"'x' is not a valid ModelType (in {artifact}, at /model_type)"
    assert refused.value.field == "/model_type"


@pytest.mark.parametrize("angles, text, pointer", [
    ([0.5, "0.25"], "type must be number, but is string", "/base_joint_reference_angles/1"),
    ("0.5; x", "stod", "/base_joint_reference_angles"),
])
def test_the_lenient_schema_names_the_file_and_the_value_it_cannot_read(tmp_path, angles, text, pointer):
    directory = write_manifest(tmp_path, {"model_type": "shaper_nn_v1", "feature_names": ["j0_rad", "j1_rad"],
                                          "base_joint_reference_angles": angles})
    with pytest.raises(RuntimeError) as refused:
        model.load_shaper_runtime_feature_schema(directory)
    assert str(refused.value).endswith(f"{text} (in {tmp_path / 'model_bundle.json'}, at {pointer})")
    assert refused.value.field == pointer


# --- Shaper networks built from Python ----------------------------------------------


def layer(rows, cols, bias=None):
    return model.ShaperDenseLayer(np.ones((rows, cols)), np.ones(rows if bias is None else bias))


def head(rows, cols, bias=None):
    return model.ShaperLinearHead(np.ones((rows, cols)), np.ones(rows if bias is None else bias))


NETWORK_REFUSALS = {
    "no inputs": ((0, [], head(1, 0), head(4, 0)), "input_feature_count must be positive"),
    "first layer disconnected": ((3, [layer(4, 2)], head(1, 4), head(4, 4)), "body layer dimensions are disconnected"),
    "second layer disconnected": ((3, [layer(4, 3), layer(2, 3)], head(1, 2), head(4, 2)),
                                  "body layer dimensions are disconnected"),
    "layer bias length": ((3, [layer(4, 3, bias=3)], head(1, 4), head(4, 4)), "body layer dimensions are disconnected"),
    "order head columns": ((3, [layer(4, 3)], head(1, 3), head(4, 4)), "order_head dimensions are invalid"),
    "order head bias": ((3, [], head(1, 3, bias=2), head(4, 3)), "order_head dimensions are invalid"),
    "mode head bias": ((3, [], head(1, 3), head(4, 3, bias=3)), "mode_head dimensions are invalid"),
    "mode head empty": ((3, [], head(1, 3), head(0, 3)), "mode_head dimensions are invalid"),
}


@pytest.mark.parametrize("case", NETWORK_REFUSALS.values(), ids=NETWORK_REFUSALS.keys())
def test_network_refusals(case):
    arguments, message = case
    with pytest.raises(ValueError, match=message):
        model.ShaperNet(*arguments)


def test_a_network_reports_its_widths_whatever_they_are():
    network = model.ShaperNet(3, (layer(5, 3), layer(4, 5)), head(2, 4), head(3, 4))
    assert (network.input_feature_count, network.order_feature_count, network.mode_feature_count) == (3, 2, 3)
    assert model.ShaperNet(3, [], head(1, 3), head(4, 3)).mode_feature_count == 4
    with pytest.raises(TypeError):
        model.ShaperNet(3.0, [], head(1, 3), head(4, 3))
    with pytest.raises(TypeError):
        model.ShaperNet(3, [head(1, 3)], head(1, 3), head(4, 3))


@pytest.mark.parametrize("cls", [model.ShaperDenseLayer, model.ShaperLinearHead])
def test_layer_arrays_are_float32_copies(cls):
    weight = [[1, 2, 3], [4.5, 5, 1 / 3]]
    built = cls(weight, np.array([0.1, -2.0]))
    assert built.weight.dtype == np.float32 and built.weight.shape == (2, 3) and built.weight.flags.c_contiguous
    assert np.array_equal(built.weight, np.asarray(weight, np.float32))
    assert np.array_equal(built.bias, np.array([0.1, -2.0], np.float32))
    built.weight[0, 0] = 99.0
    built.bias[:] = 0.0
    assert built.weight[0, 0] == 1.0 and built.bias[1] == -2.0
    with pytest.raises(ValueError, match=r"^weight must be two-dimensional\. Expected shape \(out_features, in_features\); got \(3,\)\.$"):
        cls(np.ones(3), np.ones((2, 2)))  # the weight is looked at first
    with pytest.raises(ValueError, match=r"^bias must be one-dimensional\. Expected shape \(out_features,\); got \(2, 1\)\.$"):
        cls(np.ones((2, 3)), np.ones((2, 1)))


# --- Inference -------------------------------------------------------------------------


def forward_pass(directory, features):
    """The bundle's networks evaluated by NumPy in float32 from the weights
    file, each axis on its row."""
    weights = json.loads(pathlib.Path(directory, "shaper_models.native.json").read_text())
    f32 = np.float32
    orders, modes = [], []
    for axis, row in zip(weights["axes"], np.asarray(features, f32)):
        h = row[None, :]
        for body in axis["layers"]:
            h = np.maximum(h @ np.array(body["weight"], f32).T + np.array(body["bias"], f32), f32(0))
        order_head, mode_head = axis["order_head"], axis["mode_head"]
        logit = h @ np.array(order_head["weight"], f32).T + np.array(order_head["bias"], f32)
        with np.errstate(over="ignore"):  # a very negative logit gives probability 0, then the clamp
            probability = f32(1) / (np.exp(-logit) + f32(1))
        orders.append(np.clip(probability, f32(1e-6), f32(0.999999)))
        modes.append(h @ np.array(mode_head["weight"], f32).T + np.array(mode_head["bias"], f32))
    return np.vstack(orders), np.vstack(modes)


def pose_features(schema, rows, seed):
    rng = np.random.default_rng(seed)
    ranges = {"v_deg": (0.0, 90.0), "r_mm": (200.0, 900.0), "inertia": (0.1, 5.0)}
    return np.column_stack([rng.uniform(*ranges.get(name, (-1.5, 1.5)), rows) for name in schema.feature_names])


BUNDLES = ["legacy-random", "base-joint-random", "payload-domain", "hand-checkable", "example"]


def bundle_directory(kind, write_bundle):
    return str(EXAMPLE_BUNDLE) if kind == "example" else write_bundle(kind)


@pytest.mark.parametrize("kind", BUNDLES)
def test_batch_inference_equals_a_float32_forward_pass_and_the_native_library(kind, write_bundle):
    directory = bundle_directory(kind, write_bundle)
    bundle = model.ModelBundle.load(directory)
    workspace = model.ModelWorkspace(bundle)
    for seed in range(3):
        features = pose_features(bundle.feature_schema, bundle.axis_count, seed)
        order, modes = bundle.infer_batch(features, workspace)
        assert order.dtype == modes.dtype == np.float32
        assert order.shape == (bundle.axis_count, 1) and modes.shape == (bundle.axis_count, 4)
        expected_order, expected_modes = forward_pass(directory, features)
        np.testing.assert_allclose(order, expected_order, rtol=1e-6)
        np.testing.assert_allclose(modes, expected_modes, rtol=1e-6, atol=1e-6 * np.abs(expected_modes).max())
        native_order, native_modes = testing.native_infer_batch(directory, features.astype(np.float32).tolist())
        assert np.array_equal(order, np.array(native_order, np.float32))
        assert np.array_equal(modes, np.array(native_modes, np.float32))


def test_a_sequence_is_its_batches_stacked(write_bundle):
    bundle = model.ModelBundle.load(str(EXAMPLE_BUNDLE))
    workspace = model.ModelWorkspace(bundle)
    features = np.stack([pose_features(bundle.feature_schema, bundle.axis_count, seed) for seed in range(7)])
    order, modes = bundle.infer_sequence(features, workspace)
    assert order.shape == (7, 6, 1) and modes.shape == (7, 6, 4) and order.dtype == np.float32
    for i in range(7):
        batch_order, batch_modes = bundle.infer_batch(features[i], workspace)
        assert np.array_equal(order[i], batch_order) and np.array_equal(modes[i], batch_modes)
    # A view with negative strides reads in index order.
    reversed_order, _ = bundle.infer_sequence(features[::-1], workspace)
    assert np.array_equal(reversed_order, order[::-1])


def test_inference_arguments(write_bundle):
    bundle = model.ModelBundle.load(write_bundle("legacy-random"))
    other = model.ModelBundle.load(write_bundle("legacy-random"))
    workspace = model.ModelWorkspace(bundle)
    with pytest.raises(ValueError, match=r"^features must be two-dimensional\. Expected shape \(N, features\); got \(3,\)\.$"):
        bundle.infer_batch(np.ones(3), workspace)
    with pytest.raises(ValueError, match="^features must be \\[axes, input_features\\]$"):
        bundle.infer_batch(np.ones((3, 4)), workspace)
    # The workspace is checked before the extents.
    with pytest.raises(ValueError, match="^workspace belongs to a different model bundle$"):
        bundle.infer_batch(np.ones((2, 2)), model.ModelWorkspace(other))
    with pytest.raises(ValueError, match="^features must be \\[samples, axes, input_features\\]$"):
        bundle.infer_sequence(np.ones((3, 3)), workspace)
    with pytest.raises(ValueError, match="^features must be \\[axes, input_features\\]$"):
        bundle.infer_sequence(np.ones((2, 3, 2)), workspace)
    order, modes = bundle.infer_sequence(np.ones((0, 5, 2)), model.ModelWorkspace(other))
    assert order.shape == (0, 5, 1) and modes.shape == (0, 5, 4)
    with pytest.raises(TypeError):
        bundle.infer_batch(np.ones((3, 3)), None)
    with pytest.raises(ValueError, match="could not convert"):
        bundle.infer_batch([["a", "b", "c"]] * 3, workspace)  # NumPy's own error


def test_every_call_returns_new_arrays_from_any_numeric_input(write_bundle):
    bundle = model.ModelBundle.load(write_bundle("legacy-random"))
    workspace = model.ModelWorkspace(bundle)
    features = pose_features(bundle.feature_schema, 3, 0)
    first = bundle.infer_batch(features, workspace)
    first[0][:] = -1.0
    second = bundle.infer_batch(features.tolist(), workspace)
    assert np.all(second[0] > 0.0)
    assert np.array_equal(second[1], bundle.infer_batch(np.asfortranarray(features), workspace)[1])


def test_schemas_and_workspaces_keep_their_bundle_alive(write_bundle):
    directory = write_bundle("base-joint-random")
    bundle = model.ModelBundle.load(directory)
    schema = bundle.feature_schema
    count = sys.getrefcount(bundle)
    workspace = model.ModelWorkspace(bundle)
    assert sys.getrefcount(bundle) == count + 1
    del workspace
    assert sys.getrefcount(bundle) == count
    del bundle
    gc.collect()
    assert schema.feature_names[:2] == ["j0_rad", "j1_rad"] and schema.base_joint_reference_angles == [0.25, -0.5]


# --- Bundle domain -----------------------------------------------------------------


def test_a_bundle_states_the_payloads_and_poses_it_covers(write_bundle):
    bundle = model.ModelBundle.load(write_bundle("payload-domain"))
    domain = bundle.domain
    assert type(domain) is model.ModelBundleDomain
    assert domain.payload_kg == (0.0, 3.0)
    assert domain.joint_lower_rad == [-1.0, -2.0] and domain.joint_upper_rad == [1.0, 0.5]
    assert [domain.contains_payload_kg(m) for m in (0.0, 3.0, np.nextafter(3.0, 4.0), float("nan"))] == [
        True, True, False, False]
    # A new record each time, whatever the caller does to the one it holds.
    domain.joint_lower_rad.append(9.0)
    assert bundle.domain.joint_lower_rad == [-1.0, -2.0]
    assert repr(domain).startswith("ModelBundleDomain(payload_kg=(0.0, 3.0)")


@pytest.mark.parametrize("kind", ["legacy-random", "base-joint-random"])
def test_a_bundle_without_domain_covers_everything(kind, write_bundle):
    assert model.ModelBundle.load(write_bundle(kind)).domain is None
    assert model.ModelBundle.load(str(EXAMPLE_BUNDLE)).domain is None


@pytest.mark.parametrize("domain, message, field", [
    ({"payload_kg": [0, 3], "joint_lower": [0, 0]}, "contains unknown field joint_lower", "/domain/joint_lower"),
    ({"payload_kg": [3, 0]}, "field payload_kg must not have its lower bound above its upper bound",
     "/domain/payload_kg"),
    ({"joint_upper_rad": [1.0, "2"]}, "field joint_upper_rad must contain numbers", "/domain/joint_upper_rad/1"),
])
def test_a_bad_domain_is_refused_with_its_pointer(domain, message, field, write_bundle):
    directory = write_bundle("payload-domain")
    manifest_path = pathlib.Path(directory, "model_bundle.json")
    manifest = json.loads(manifest_path.read_text())
    manifest["domain"] = domain
    manifest_path.write_text(json.dumps(manifest))
    with pytest.raises(RuntimeError) as refused:
        model.ModelBundle.load(directory)
    assert str(refused.value).startswith(f"{manifest_path} {message}") and refused.value.field == field
