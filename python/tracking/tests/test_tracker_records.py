"""The records of _tracker_core: construction, NumPy conversion, reference
semantics and the errors of malformed input."""

import os
import pathlib

import numpy as np
import pytest

import _tracker_core as tc


def test_module_announces_the_joint_tracker_backend():
    assert tc.joint_tracker_backend_available is True
    assert tc.joint_tracker_backend_protocol_revision == 4
    assert "joint tracker" in tc.__doc__


def test_options_defaults_equal_the_native_record():
    options = tc.JointTrackerOptimizerOptions()
    assert options.basis_mode == "identity"
    assert options.max_impulse_samples == 5000
    assert options.lam_u == 0.01
    partial = tc.JointTrackerOptimizerOptions(lam_u=0.5)
    assert partial.lam_u == 0.5
    assert partial.basis_min_count == 1
    options.basis_lam_ddu = 2.5
    assert options.basis_lam_ddu == 2.5


def test_config_defaults_and_conversion_errors():
    config = tc.JointTrackerConfig(num_joints=3, modeled_axis_indices=[0, 2], sample_time_s=0.004)
    assert config.model_directory == ""
    assert config.optimizer_options.lam_u == 0.01
    assert config.modeled_axis_indices == [0, 2]
    with pytest.raises(TypeError):
        tc.JointTrackerConfig(num_joints=-1, modeled_axis_indices=[], sample_time_s=0.0)
    with pytest.raises(TypeError):
        tc.JointTrackerConfig(num_joints="3", modeled_axis_indices=[], sample_time_s=0.0)
    with pytest.raises(TypeError):
        config.modeled_axis_indices = [2**31]


@pytest.mark.parametrize("as_given", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "Path"])
def test_model_directories_are_taken_as_str_bytes_or_path_objects(as_given, bundle):
    config = tc.JointTrackerConfig(2, [0, 1], 0.01, model_directory=as_given(bundle))
    assert config.model_directory == bundle
    config.model_directory = as_given(bundle)
    assert config.model_directory == bundle
    tracker = tc.JointTracker(tc.JointTrackerConfig(2, [0, 1], 0.01))
    tracker.load_models(as_given(bundle))
    assert tracker.loaded_model_count == 2 and tracker.config.model_directory == bundle
    with pytest.raises(TypeError):
        tracker.load_models(5)


def test_tracker_config_is_a_reference_and_lists_are_copies():
    tracker = tc.JointTracker(config=tc.JointTrackerConfig(num_joints=3, modeled_axis_indices=[0, 2],
                                                           sample_time_s=0.004))
    view = tracker.config
    view.sample_time_s = 0.002
    assert tracker.config.sample_time_s == 0.002
    view.optimizer_options.lam_u = 0.3
    assert tracker.config.optimizer_options.lam_u == 0.3
    axes = tracker.config.modeled_axis_indices
    axes.append(1)
    assert tracker.config.modeled_axis_indices == [0, 2]
    del tracker
    assert view.sample_time_s == 0.002  # the view keeps its tracker alive


def test_config_given_to_the_tracker_is_copied():
    config = tc.JointTrackerConfig(num_joints=2, modeled_axis_indices=[], sample_time_s=0.01)
    tracker = tc.JointTracker(config=config)
    config.num_joints = 5
    assert tracker.config.num_joints == 2


def test_trajectory_from_rows_and_from_a_single_joint():
    trajectory = tc.JointTrajectory([[0, 1], [2, 3], [4, 5]], sample_time_s=0.01)
    assert trajectory.sample_count == 3 and trajectory.joint_count == 2
    np.testing.assert_array_equal(trajectory.time_s, [0.0, 0.01, 0.02])
    np.testing.assert_array_equal(trajectory.positions_rad, [[0, 1], [2, 3], [4, 5]])
    assert trajectory.positions_rad.dtype == np.float64
    assert trajectory.velocities_rad_s is None and trajectory.accelerations_rad_s2 is None
    single = tc.JointTrajectory.from_positions(np.array([0.1, 0.2, 0.3]), sample_time_s=0.5)
    assert single.positions_rad.shape == (3, 1)
    np.testing.assert_array_equal(single.time_s, [0.0, 0.5, 1.0])


def test_trajectory_arrays_are_new_and_writable():
    trajectory = tc.JointTrajectory(np.arange(6.0).reshape(3, 2)[:, ::-1], sample_time_s=0.1)
    positions = trajectory.positions_rad
    positions[0, 0] = 99.0
    assert trajectory.positions_rad[0, 0] == 1.0


def test_given_times_take_precedence_over_the_period():
    trajectory = tc.JointTrajectory([[0.0], [1.0], [2.0]], time_s=[0, 2, 5], sample_time_s=0.01)
    np.testing.assert_array_equal(trajectory.time_s, [0.0, 2.0, 5.0])
    assert tc.JointTrajectory([[0.0], [1.0], [2.0]], time_s=[0, 2, 5], sample_time_s="abc").sample_count == 3


def test_empty_positions_give_an_empty_trajectory():
    empty = tc.JointTrajectory(np.zeros((0, 2)), sample_time_s=0.01)
    assert empty.sample_count == 0 and empty.joint_count == 0
    assert empty.positions_rad.shape == (0, 0)
    assert empty.time_s.shape == (0,)
    assert empty.velocities_rad_s is None and empty.accelerations_rad_s2 is None


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(positions_rad=np.zeros((2, 2, 2))), ValueError, "positions_rad must be one-dimensional or two-dimensional. Expected shape (N,) or (N, J); got (2, 2, 2)."),
    (dict(positions_rad=[[0.0], [1.0]]), ValueError, "JointTrajectory requires time_s or sample_time_s."),
    (dict(positions_rad=[[0.0], [1.0], [2.0]], time_s=[0, 1]), ValueError,
     "time_s must be one-dimensional and sample-aligned. Expected shape (3,); got (2,)."),
    (dict(positions_rad=[[0.0], [1.0], [2.0]], time_s=[[0], [1], [2]]), ValueError,
     "time_s must be one-dimensional and sample-aligned. Expected shape (3,); got (3, 1)."),
    (dict(positions_rad=[[0.0], [1.0]], time_s=[0, 0]), ValueError,
     "JointTrajectory sample timestamps must be strictly increasing."),
    (dict(positions_rad=[[0.0], [np.nan]], sample_time_s=0.1), ValueError,
     "JointTrajectory sample must contain only finite values."),
    (dict(positions_rad=[[0.0], [1.0]], sample_time_s=float("nan")), ValueError,
     "JointTrajectory sample_time_s must be finite and positive."),
    (dict(positions_rad=np.zeros((2, 0)), sample_time_s=0.1), ValueError,
     "JointTrajectory samples must contain at least one joint."),
    (dict(positions_rad=[[0.0], [1.0]], sample_time_s="abc"), RuntimeError, None),
])
def test_trajectory_construction_failures(kwargs, error, message):
    with pytest.raises(error) as raised:
        tc.JointTrajectory(**kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_three_dimensional_positions_fail_before_the_times_are_looked_at():
    with pytest.raises(ValueError, match=r"^positions_rad must be one-dimensional or two-dimensional\. Expected shape \(N,\) or \(N, J\); got \(1, 1, 1\)\.$"):
        tc.JointTrajectory(np.zeros((1, 1, 1)))


def test_from_positions_needs_a_number():
    with pytest.raises(TypeError):
        tc.JointTrajectory.from_positions([[0.0]], sample_time_s="abc")


def test_numpy_conversion_errors_propagate_unchanged():
    with pytest.raises(ValueError, match="could not convert"):
        tc.JointSample(["a", "b"])


@pytest.mark.parametrize("kwargs, message", [
    (dict(positions_rad=[1, 2], velocities_rad_s=[1]), "velocities_rad_s must match positions_rad length. Expected shape (2,); got (1,)."),
    (dict(positions_rad=[[1, 2]]), "positions_rad must be one-dimensional. Expected shape (J,); got (1, 2)."),
    (dict(positions_rad=[1, 2], accelerations_rad_s2=[[1, 2]]), "accelerations_rad_s2 must be one-dimensional. Expected shape (2,); got (1, 2)."),
])
def test_sample_construction_failures(kwargs, message):
    with pytest.raises(ValueError) as raised:
        tc.JointSample(**kwargs)
    assert str(raised.value) == message


def test_sample_fields_are_converted_on_every_read_and_write():
    sample = tc.JointSample([1, 2])
    assert sample.positions_rad == [1.0, 2.0]
    assert sample.velocities_rad_s == [] and sample.time_s == 0.0
    sample.positions_rad.append(3.0)
    assert sample.positions_rad == [1.0, 2.0]
    sample.velocities_rad_s = (0.5, 0.25)
    assert sample.velocities_rad_s == [0.5, 0.25]
    assert tc.JointSample(np.array([], dtype=np.float64), velocities_rad_s=[]).velocities_rad_s == []


@pytest.mark.parametrize("name", ["JointTrackerStream", "JointTrackerWindow", "JointTrackerSampleAdapterStatus"])
def test_classes_without_constructors_refuse_to_be_called(name):
    with pytest.raises(TypeError):
        getattr(tc, name)()
