"""Bundles the tracker refuses when it loads them: controller models no call
could finish with, files that lead out of the bundle's folder or would block
the reader, text that is not UTF-8, and path objects that fail. Each refusal
names the file, and the axis for a model."""

import pathlib

import pytest

import _tracker_core as tc
from conftest import TWO_AXES, lag, mode, write_bundle

DT = 0.01
HORIZON = "Transfer function impulse horizon must not exceed 800 samples, got "
STABLE = ("Transfer function must be asymptotically stable: every root of the denominator must have a negative real "
          "part.")


def tracker(num_joints=2):
    return tc.JointTracker(config=tc.JointTrackerConfig(num_joints=num_joints, modeled_axis_indices=[],
                                                        sample_time_s=DT))


# Models on axis 1 with which a 60-sample call once ran for seconds to
# minutes, took gigabytes, or ended in std::bad_alloc.
RUNAWAY = {
    "damping 0.05": (mode(2.0, 0.05), HORIZON),
    "damping 0.001": (mode(2.0, 0.001), HORIZON),
    "damping 1e-9": (mode(2.0, 1e-9), HORIZON),
    "undamped": (mode(2.0, 0.0), STABLE),
    "real unstable pole": (([1.0], [1.0, 90.5, -1.0]), STABLE),
    "order 2000": (([1.0], [1.0] * 2001), "Transfer function denominator order must not exceed 16, got 2000."),
    "order 20000": (([1.0], [1.0] * 20001), "Transfer function denominator order must not exceed 16, got 20000."),
}


@pytest.mark.parametrize("controller, text", RUNAWAY.values(), ids=RUNAWAY.keys())
def test_a_model_no_call_could_finish_with_is_refused_naming_its_file_and_axis(tmp_path, bundle, controller, text):
    directory = write_bundle(tmp_path / "runaway", [lag(0.05), controller])
    loaded = tracker()
    loaded.load_models(model_directory=bundle)
    with pytest.raises(RuntimeError) as refused:
        loaded.load_models(model_directory=directory)
    message = str(refused.value)
    assert message.startswith(text), message
    assert message.endswith(f" (in {directory}/joint_controller_models.json, axis 1)")
    assert loaded.config.model_directory == bundle


def test_a_missing_axis_is_refused_naming_the_file(bundle):
    with pytest.raises(RuntimeError) as refused:
        tracker(num_joints=3).load_models(model_directory=bundle)
    assert str(refused.value) == (f"Joint model bundle is missing requested axis/axes 2. "
                                  f"(in {bundle}/joint_controller_models.json)")


def test_text_that_is_not_utf8_is_refused_naming_the_file(bundle):
    artifact = pathlib.Path(bundle, "joint_controller_models.json")
    artifact.write_bytes(artifact.read_bytes().replace(b'"joint_encoder"', b'"joint_\xffencoder"'))
    with pytest.raises(RuntimeError) as refused:
        tracker().load_models(model_directory=bundle)
    assert str(refused.value).startswith(f"{artifact} is not valid JSON: ")
    assert "\udcff" in str(refused.value)  # the byte, as os.fsdecode gives it


def set_directory(path):
    config = tc.JointTrackerConfig(num_joints=2, modeled_axis_indices=[], sample_time_s=DT)
    config.model_directory = path


PATH_TAKERS = {
    "JointTrackerConfig": lambda path: tc.JointTrackerConfig(num_joints=2, modeled_axis_indices=[], sample_time_s=DT,
                                                             model_directory=path),
    "JointTrackerConfig.model_directory": set_directory,
    "JointTracker.load_models": lambda path: tracker().load_models(model_directory=path),
}


@pytest.mark.parametrize("take", PATH_TAKERS.values(), ids=PATH_TAKERS.keys())
def test_a_path_object_that_fails_reaches_the_caller_with_its_own_exception(raises_its_path_exception, take):
    raises_its_path_exception(take)


# Each load runs in a new interpreter, so that one that blocks fails its row
# after the time-out instead of holding up the run.
def test_a_bundle_that_leads_out_of_its_folder_or_to_no_regular_file_is_refused(child_outcome, tmp_path,
                                                                                 escape_bundle):
    directory = write_bundle(tmp_path / "bundle", TWO_AXES)
    how, path, entry = escape_bundle(directory)
    if how == "unopened":
        start = f"{path} could not be opened."
    else:
        start = f"{path} field artifact_filenames must name a file inside the bundle directory: '{entry}' "
    setup = f"""
    import _tracker_core as tc
    tracker = tc.JointTracker(config=tc.JointTrackerConfig(num_joints=2, modeled_axis_indices=[], sample_time_s={DT}))
    """
    outcome = child_outcome(setup, f"tracker.load_models(model_directory={directory!r})", timeout_s=60)
    assert outcome is not None and outcome[0] == "RuntimeError"
    assert outcome[1].startswith(start), outcome[1]
