"""The tracker through _tracker_core: tracking judged by SciPy's simulation of
the controllers, streams and the sample adapter, and how native errors reach
Python."""

import math

import numpy as np
import pytest

import _tracker_core as tc
from conftest import TWO_AXES, controller_output

DT = 0.01


def config(joints=2, **kwargs):
    return tc.JointTrackerConfig(num_joints=joints, modeled_axis_indices=[], sample_time_s=DT, **kwargs)


def loaded_tracker(bundle, **kwargs):
    tracker = tc.JointTracker(config=config(**kwargs))
    tracker.load_models(model_directory=bundle)
    return tracker


def smooth_move(samples, joints=2, amplitude=0.3, ramp=60):
    k = np.arange(samples)
    s = 0.5 - 0.5 * np.cos(np.pi * np.minimum(k / ramp, 1.0))
    return np.stack([0.1 * j + amplitude * (j + 1) * s for j in range(joints)], axis=1)


def test_commands_make_the_simulated_controllers_track_far_closer_than_the_raw_reference(bundle):
    reference = smooth_move(200)
    # A small lam_u lets the commands lead the reference as far as the
    # controllers need.
    tracker = loaded_tracker(bundle, optimizer_options=tc.JointTrackerOptimizerOptions(lam_u=1e-5))
    commands = tracker.optimize_trajectory(reference=tc.JointTrajectory(reference, sample_time_s=DT))
    assert commands.positions_rad.shape == reference.shape
    np.testing.assert_allclose(commands.positions_rad[0], reference[0], atol=1e-9)
    for j, (numerator, denominator) in enumerate(TWO_AXES):
        tracked = controller_output(numerator, denominator, commands.positions_rad[:, j], DT)
        raw = controller_output(numerator, denominator, reference[:, j], DT)
        # The QP tracks the reference one step after each command.
        tracked_error = np.sqrt(np.mean((tracked - reference[:, j]) ** 2))
        raw_error = np.sqrt(np.mean((raw - reference[:, j]) ** 2))
        assert tracked_error < 1e-3 * raw_error, (j, tracked_error, raw_error)
    # Velocities and accelerations are the finite differences of the commands.
    np.testing.assert_allclose(commands.velocities_rad_s, np.gradient(commands.positions_rad, DT, axis=0),
                               atol=1e-9)


def test_without_models_the_reference_comes_back(bundle):
    tracker = tc.JointTracker(config=config())
    reference = tc.JointTrajectory(smooth_move(20), sample_time_s=DT)
    result = tracker.optimize_trajectory(reference=reference)
    np.testing.assert_array_equal(result.positions_rad, reference.positions_rad)
    assert not tracker.has_loaded_models and tracker.loaded_model_count == 0


def test_options_left_out_and_none_make_the_same_call(bundle):
    tracker = loaded_tracker(bundle)
    reference = tc.JointTrajectory(smooth_move(80), sample_time_s=DT)
    default = tracker.optimize_trajectory(reference=reference).positions_rad
    np.testing.assert_array_equal(tracker.optimize_trajectory(reference, None).positions_rad, default)
    overlapped = tracker.optimize_trajectory(
        reference, tc.JointTrackerOptimizerOptions(is_command_window_overlap_enabled=True)).positions_rad
    assert not np.array_equal(overlapped, default)


def drain(stream, max_samples=0):
    windows = []
    while (window := stream.pop_window(max_samples=max_samples)) is not None:
        windows.append(window)
    return windows


def test_stream_windows_concatenate_to_the_whole_trajectory(bundle):
    tracker = loaded_tracker(bundle, optimizer_options=tc.JointTrackerOptimizerOptions(input_bound_scale=100.0))
    reference = tc.JointTrajectory(smooth_move(150), sample_time_s=DT)
    whole = tracker.optimize_trajectory(reference=reference)
    stream = tracker.create_stream()
    assert stream.pop_window() is None and stream.pop_sample() is None
    stream.append_reference(reference)
    stream.finish()
    windows = drain(stream)
    assert [w.start_index for w in windows[1:]] == [w.stop_index for w in windows[:-1]]
    assert windows[-1].stop_index == 150
    streamed = np.concatenate([w.trajectory.positions_rad for w in windows])
    np.testing.assert_allclose(streamed, whole.positions_rad, atol=1e-9)
    assert stream.pop_window() is None
    trajectory = windows[0].trajectory
    del windows
    assert trajectory.sample_count > 0  # the window's trajectory outlives the list


def test_stream_samples_one_by_one(bundle):
    stream = loaded_tracker(bundle).create_stream()
    stream.append_reference_sample(tc.JointSample([0.0, 0.1]))
    sample = stream.pop_sample()
    assert isinstance(sample, tc.JointSample)
    assert stream.pop_sample() is not None  # an open stream holds its latest sample
    assert stream.hold_samples_added == 1
    window = stream.pop_window()
    assert window.hold_samples_added == window.n_apply_samples
    assert stream.reference_sample_count == stream.hold_samples_added + 1
    stream.finish()
    assert stream.finished
    with pytest.raises(RuntimeError, match=r"^JointTrackerStream cannot append after Finish\(\)\.$"):
        stream.append_reference_sample(tc.JointSample([0.0, 0.1]))


def test_pass_through_stream_hands_the_reference_out_in_slices():
    stream = tc.JointTracker(config=config(joints=1)).create_stream()
    stream.append_reference(tc.JointTrajectory([0.0, 0.1, 0.2, 0.3, 0.4], sample_time_s=DT))
    windows = drain(stream, max_samples=2)
    assert [(w.start_index, w.stop_index, w.solve_index) for w in windows] == [(0, 2, 0), (2, 4, 1), (4, 5, 2)]
    assert stream.pending_sample_count == 0


def test_adapter_delays_by_its_readiness_and_drains_after_finish(bundle):
    adapter = tc.JointTrackerSampleAdapter(tracker=loaded_tracker(bundle), readiness_samples=3)
    reference = smooth_move(30)
    commands = [adapter.push_desired_sample(tc.JointSample(row)) for row in reference]
    assert commands[0] is None and commands[1] is None
    assert all(isinstance(c, tc.JointSample) for c in commands[2:])
    status = adapter.status()
    assert (status.desired_samples_appended, status.command_samples_emitted, status.pending_reference_samples,
            status.buffered_command_samples, status.hold_samples_added, status.finished) == (30, 28, 2, 0, 0, False)
    adapter.finish()
    assert adapter.pop_command_sample() is not None
    assert adapter.pop_command_sample() is not None
    assert adapter.pop_command_sample() is None
    assert adapter.status().finished and adapter.finished
    with pytest.raises(RuntimeError, match="cannot append after Finish"):
        adapter.push_desired_sample(tc.JointSample([0.0, 0.0]))
    assert adapter.status().desired_samples_appended == 30


def test_adapter_without_models_returns_the_pushed_samples():
    adapter = tc.JointTrackerSampleAdapter(tracker=tc.JointTracker(config=config(joints=1)), readiness_samples=0)
    command = adapter.push_desired_sample(tc.JointSample([0.25], time_s=7.0))
    assert command.positions_rad == [0.25] and command.time_s == 0.0


def write_broken_bundle(tmp_path):
    directory = tmp_path / "empty_bundle"
    directory.mkdir()
    return str(directory)


@pytest.mark.parametrize("call, error, message", [
    (lambda t, d: t.load_models(model_directory=""), ValueError, "model_directory must not be empty."),
    (lambda t, d: t.load_models(d), RuntimeError, "{d}/joint_controller_models.json does not exist."),
    (lambda t, d: t.optimize_trajectory(tc.JointTrajectory([[0.0]], sample_time_s=DT)), ValueError,
     "JointTrajectory joint count must match JointTrackerConfig. Expected joint count 2; got 1."),
    (lambda t, d: tc.JointTracker(config=tc.JointTrackerConfig(num_joints=2, modeled_axis_indices=[2],
                                                               sample_time_s=DT)),
     ValueError, "JointTrackerConfig.modeled_axis_indices must be inside [0, num_joints)."),
    (lambda t, d: tc.JointTracker(config=tc.JointTrackerConfig(num_joints=2, modeled_axis_indices=[],
                                                               sample_time_s=-1.0)),
     ValueError, "JointTrackerConfig.sample_time_s must be finite and non-negative."),
])
def test_native_errors_reach_python_with_their_message(tmp_path, call, error, message):
    directory = write_broken_bundle(tmp_path)
    tracker = tc.JointTracker(config=config())
    with pytest.raises(error) as raised:
        call(tracker, directory)
    assert str(raised.value) == message.format(d=directory)


def test_option_errors_surface_only_where_options_are_used(bundle):
    tracker = loaded_tracker(bundle)
    reference = tc.JointTrajectory(smooth_move(10), sample_time_s=DT)
    with pytest.raises(ValueError, match=r"^basis_mode must be identity or truncated_svd\.$"):
        tracker.optimize_trajectory(reference, tc.JointTrackerOptimizerOptions(basis_mode="qr"))
    tracker.config.optimizer_options.lam_u = -1.0
    with pytest.raises(ValueError, match=r"^lam_u must be finite and positive\.$"):
        tracker.optimize_trajectory(reference)
    stream = tracker.create_stream()
    stream.append_reference(reference)
    with pytest.raises(ValueError, match=r"^lam_u must be finite and positive\.$"):
        stream.pop_window()


def test_arguments_that_do_not_convert_are_type_errors(bundle):
    stream = loaded_tracker(bundle).create_stream()
    with pytest.raises(TypeError):
        stream.append_reference(trajectory=tc.JointTrajectory([[0.0, 0.0]], sample_time_s=DT))
    with pytest.raises(TypeError):
        stream.pop_window(max_samples=-1)
    with pytest.raises(TypeError):
        stream.append_reference_sample([0.0, 0.0])
    with pytest.raises(TypeError):
        tc.JointTrackerSampleAdapter(tracker=loaded_tracker(bundle), readiness_samples=-1)
    assert stream.pop_window(max_samples=2) is None
