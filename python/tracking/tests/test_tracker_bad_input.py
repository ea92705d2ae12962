"""Bad input to the tracker module: options under which the horizon estimate
can never settle, sample periods that mean nothing, and float64 views whose
elements lie at addresses no double may be read from."""

import json

import numpy as np
import pytest

import _tracker_core as tc

DT = 0.01
NEVER_SETTLES = ("moving_avg_window_samples + settle_consecutive_samples must not exceed max_impulse_samples, or the "
                 "impulse response can never be found settled.")

# Each call, accepted, would optimise with the longest impulse horizon for
# ever (a 60-sample reference runs past 600 s); it runs in a new interpreter,
# so that a call that never returns fails its row after the time-out instead
# of holding up the run.
NEVER_FINISHING = {
    "window by the constructor": "optimize(tc.JointTrackerOptimizerOptions(moving_avg_window_samples=2**31 - 1))",
    "run by the constructor": "optimize(tc.JointTrackerOptimizerOptions(settle_consecutive_samples=2**31 - 1))",
    "window by the setter": "optimize(set_option('moving_avg_window_samples', 2**31 - 1))",
    "run by the setter": "optimize(set_option('settle_consecutive_samples', 2**31 - 1))",
    "window and run one past the horizon": (
        "optimize(tc.JointTrackerOptimizerOptions(moving_avg_window_samples=30, settle_consecutive_samples=21,"
        " max_impulse_samples=50))"),
    "configured options of a stream": "stream_with(set_option('settle_consecutive_samples', 2**31 - 1))",
}


@pytest.mark.parametrize("call", NEVER_FINISHING.values(), ids=NEVER_FINISHING.keys())
def test_options_that_can_never_settle_are_refused_where_they_are_checked(child_outcome, bundle, call):
    setup = f"""
    import numpy as np
    import _tracker_core as tc

    def tracker(options=None):
        config = tc.JointTrackerConfig(num_joints=2, modeled_axis_indices=[], sample_time_s={DT})
        if options is not None:
            config.optimizer_options = options
        loaded = tc.JointTracker(config=config)
        loaded.load_models(model_directory={bundle!r})
        return loaded

    reference = tc.JointTrajectory(np.outer(np.linspace(0.0, 0.3, 60), [1.0, -1.0]), sample_time_s={DT})

    def optimize(options):
        return tracker().optimize_trajectory(reference, options)

    def set_option(name, value):
        options = tc.JointTrackerOptimizerOptions()
        setattr(options, name, value)
        return options

    def stream_with(options):
        stream = tracker(options).create_stream()
        stream.append_reference(reference)
        return stream.pop_window()
    """
    assert child_outcome(setup, call) == ("ValueError", NEVER_SETTLES, None)


def test_a_window_and_run_that_just_fit_still_optimise(bundle):
    options = tc.JointTrackerOptimizerOptions(moving_avg_window_samples=30, settle_consecutive_samples=20,
                                              max_impulse_samples=50)
    config = tc.JointTrackerConfig(num_joints=2, modeled_axis_indices=[], sample_time_s=DT)
    tracker = tc.JointTracker(config=config)
    tracker.load_models(model_directory=bundle)
    reference = tc.JointTrajectory(np.outer(np.linspace(0.0, 0.3, 60), [1.0, -1.0]), sample_time_s=DT)
    assert tracker.optimize_trajectory(reference, options).sample_count == 60


@pytest.mark.parametrize("sample_time_s", [float("nan"), float("inf"), 0.0, -0.01])
@pytest.mark.parametrize("samples", [0, 1, 3])
@pytest.mark.parametrize("build", [
    lambda positions, period: tc.JointTrajectory(positions, sample_time_s=period),
    lambda positions, period: tc.JointTrajectory.from_positions(positions, period),
], ids=["constructor", "from_positions"])
def test_a_sample_period_that_means_nothing_is_refused(build, samples, sample_time_s):
    with pytest.raises(ValueError) as refused:
        build(np.zeros((samples, 2)), sample_time_s)
    assert str(refused.value) == "JointTrajectory sample_time_s must be finite and positive."


def test_given_times_leave_the_period_unread():
    assert tc.JointTrajectory(np.zeros((2, 1)), time_s=[0.0, 0.5], sample_time_s=float("nan")).sample_count == 2


# Every array argument the module reads through a double pointer, given as
# a float64 view one byte into a buffer. Under the sanitizers a read in
# place stops the child with a misaligned-load report.
MISALIGNED_SETUP = """
import json
import _tracker_core as tc

rows = np.arange(12.0).reshape(6, 2) / 10
"""

ROWS = np.arange(12.0).reshape(6, 2) / 10
MISALIGNED_CALLS = {
    "trajectory positions": ("tc.JointTrajectory(misaligned(rows), sample_time_s=0.01).positions_rad.tolist()",
                             ROWS.tolist()),
    "trajectory times": ("tc.JointTrajectory(rows, time_s=misaligned(np.arange(6.0))).time_s.tolist()",
                         np.arange(6.0).tolist()),
    "sample velocities": ("tc.JointSample(misaligned(rows[0]), misaligned(rows[1]), misaligned(rows[2]))"
                          ".velocities_rad_s", ROWS[1].tolist()),
}


@pytest.mark.parametrize("call, expected", MISALIGNED_CALLS.values(), ids=MISALIGNED_CALLS.keys())
def test_misaligned_float64_views_read_as_their_values(child_python, misaligned_view_source, call, expected):
    finished = child_python(misaligned_view_source + MISALIGNED_SETUP + f"\nprint(json.dumps({call}))")
    assert finished.returncode == 0, finished.stderr
    assert json.loads(finished.stdout) == expected
