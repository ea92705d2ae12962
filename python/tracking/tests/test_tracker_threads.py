"""The tracker under Python threads. optimize_trajectory releases the
interpreter lock while it optimises: it must work on its own copy of the
tracker and options, so that another thread may reload the models and replace
the options meanwhile. Streams of one tracker share only its immutable model
snapshot. Run under scripts/run_tests.sh --sanitize and --tsan as well."""

import threading

import numpy as np

import _tracker_core as tc

DT = 0.01


def smooth_move(samples, amplitude):
    k = np.arange(samples)
    s = 0.5 - 0.5 * np.cos(np.pi * np.minimum(k / 30, 1.0))
    return np.stack([amplitude * s, 0.1 + 2.0 * amplitude * s], axis=1)


def make_tracker(bundle):
    tracker = tc.JointTracker(config=tc.JointTrackerConfig(num_joints=2, modeled_axis_indices=[], sample_time_s=DT))
    tracker.load_models(model_directory=bundle)
    return tracker


# The two configurations the rewriting thread alternates between.
OPTIONS = (
    dict(),
    dict(lam_u=0.05, input_bound_scale=1.5, n_apply_scale=0.5, basis_mode="truncated_svd", basis_target_je=0.4),
)


def test_optimising_while_another_thread_reloads_and_rewrites_options(bundle):
    reference = tc.JointTrajectory(smooth_move(60, 0.3), sample_time_s=DT)
    expected = [make_tracker(bundle).optimize_trajectory(reference, tc.JointTrackerOptimizerOptions(**o)).positions_rad
                for o in OPTIONS]
    assert not np.array_equal(expected[0], expected[1])

    tracker = make_tracker(bundle)
    results = []
    failures = []
    stop = threading.Event()

    def optimise():
        try:
            for _ in range(12):
                results.append(tracker.optimize_trajectory(reference=reference).positions_rad)
        except Exception as error:  # reported below, not lost in the thread
            failures.append(error)
        finally:
            stop.set()

    def rewrite():
        try:
            k = 0
            while not stop.is_set():
                # A reload frees the snapshot the tracker held; a new options
                # record replaces the old one while the other thread optimises.
                tracker.load_models(model_directory=bundle)
                tracker.config.optimizer_options = tc.JointTrackerOptimizerOptions(**OPTIONS[k % 2])
                k += 1
        except Exception as error:
            failures.append(error)

    threads = [threading.Thread(target=optimise), threading.Thread(target=rewrite)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    assert len(results) == 12
    for result in results:
        assert any(np.array_equal(result, e) for e in expected)


def run_stream(stream, rows, max_samples):
    commands = []
    for row in rows:
        stream.append_reference_sample(tc.JointSample(row))
        if stream.pending_sample_count >= 6 and (window := stream.pop_window(max_samples=max_samples)):
            commands.append(window.trajectory.positions_rad)
    stream.finish()
    while (window := stream.pop_window(max_samples=max_samples)) is not None:
        commands.append(window.trajectory.positions_rad)
    return np.concatenate(commands)


def test_streams_on_four_threads_while_the_tracker_reloads(bundle, other_bundle):
    tracker = make_tracker(bundle)
    settings = [(smooth_move(40, 0.1 * (s + 1)), max_samples) for s, max_samples in enumerate((0, 2, 5, 0))]
    expected = [run_stream(tracker.create_stream(), rows, m) for rows, m in settings]
    streams = [tracker.create_stream() for _ in settings]
    results = [None] * 4
    failures = []

    def run(s):
        try:
            results[s] = run_stream(streams[s], *settings[s])
        except Exception as error:
            failures.append(error)

    threads = [threading.Thread(target=run, args=(s,)) for s in range(4)]
    for thread in threads:
        thread.start()
    for k in range(6):
        tracker.load_models(model_directory=(other_bundle, bundle)[k % 2])
    for thread in threads:
        thread.join()
    assert not failures
    for result, reference in zip(results, expected):
        np.testing.assert_array_equal(result, reference)
