"""Tracked commands judged by SciPy's simulation of second-order joint
controllers of unit DC gain: the output comes to rest on the reference on
every road to the optimiser and with both bases, it tracks no worse than the
raw reference, and plainly feasible windows are solved whatever the command
bound."""

import numpy as np
import pytest

import _tracker_core as tc
from conftest import controller_output, mode, write_bundle

DT = 0.01

# name, (numerator, denominator), slow: the raw reference lags far behind.
LIGHTLY_DAMPED = ("lightly_damped_8hz", ([2526.6], [1.0, 15.08, 2526.6]), False)
CONTROLLERS = [LIGHTLY_DAMPED, ("slow_2hz", mode(2.0, 0.7), True), ("fast_15hz", mode(15.0, 0.7), False)]
# The sample adapter solves a window per sample: shorter horizons keep it brief.
ADAPTER_CONTROLLERS = [("slow_4hz", mode(4.0, 0.7), True), ("fast_15hz", mode(15.0, 0.7), False)]
MOVES = [1.89, -0.9, 1.2]


def rest_to_rest(samples):
    """A cosine move over the first 40 % of the samples, then rest."""
    k = np.arange(samples)
    return 0.5 - 0.5 * np.cos(np.pi * np.minimum(k / (0.4 * samples), 1.0))


def cruise(samples):
    """Accelerate over 0.3 s, cruise, decelerate over 0.3 s by 45 % of the
    samples, then rest."""
    t = np.arange(samples) * DT
    stop = 0.45 * samples * DT
    speed = np.interp(t, [0.0, 0.3, stop - 0.3, stop, t[-1]], [0.0, 1.0, 1.0, 0.0, 0.0])
    position = np.cumsum(speed)
    return position / position[-1]


def reference_rows(shape, samples, joints):
    return np.stack([-0.3 + 0.1 * j + MOVES[j] * shape(samples) for j in range(joints)], axis=1)


def tracker_for(tmp_path, controllers, **options):
    bundle = write_bundle(tmp_path / "bundle", [tf for _, tf, _ in controllers])
    tracker = tc.JointTracker(config=tc.JointTrackerConfig(
        num_joints=len(controllers), modeled_axis_indices=[], sample_time_s=DT,
        optimizer_options=tc.JointTrackerOptimizerOptions(**options)))
    tracker.load_models(model_directory=bundle)
    return tracker


def whole_run(tracker, reference):
    return tracker.optimize_trajectory(reference=tc.JointTrajectory(reference, sample_time_s=DT)).positions_rad


def streamed(tracker, reference):
    stream = tracker.create_stream()
    stream.append_reference(tc.JointTrajectory(reference, sample_time_s=DT))
    stream.finish()
    windows = []
    while (window := stream.pop_window()) is not None:
        windows.append(window.trajectory.positions_rad)
    return np.concatenate(windows)


def adapted(tracker, reference):
    adapter = tc.JointTrackerSampleAdapter(tracker=tracker, readiness_samples=20)
    commands = [adapter.push_desired_sample(tc.JointSample(row)) for row in reference]
    adapter.finish()
    while (command := adapter.pop_command_sample()) is not None:
        commands.append(command)
    return np.array([c.positions_rad for c in commands if c is not None])


ROADS = {"whole": whole_run, "stream": streamed, "adapter": adapted}


# A truncated basis holds a constant command only as far as the directions it
# keeps span it, so its output rests within 1e-4 of the move rather than 1e-6.
@pytest.mark.parametrize("basis_mode, end_tolerance", [("identity", 1e-6), ("truncated_svd", 1e-4)])
@pytest.mark.parametrize("shape", [rest_to_rest, cruise])
@pytest.mark.parametrize("road", ROADS)
def test_the_output_comes_to_rest_on_the_reference(tmp_path, road, shape, basis_mode, end_tolerance):
    controllers = ADAPTER_CONTROLLERS if road == "adapter" else CONTROLLERS
    reference = reference_rows(shape, 200 if road == "adapter" else 300, len(controllers))
    tracker = tracker_for(tmp_path, controllers, basis_mode=basis_mode)
    commands = ROADS[road](tracker, reference)
    assert commands.shape == reference.shape
    if road == "stream":
        # Default bounds included: a stream solves the windows of the whole run.
        np.testing.assert_allclose(commands, whole_run(tracker, reference), rtol=0, atol=1e-9)
    for j, (name, (numerator, denominator), slow) in enumerate(controllers):
        tracked = controller_output(numerator, denominator, commands[:, j], DT)
        raw = controller_output(numerator, denominator, reference[:, j], DT)
        move = reference[-1, j] - reference[0, j]
        assert abs(tracked[-1] - reference[-1, j]) <= end_tolerance * abs(move), name
        # The QP tracks the reference one step after each command.
        tracked_rms = np.sqrt(np.mean((tracked - reference[:, j]) ** 2))
        raw_rms = np.sqrt(np.mean((raw - reference[:, j]) ** 2))
        assert tracked_rms <= (0.05 if slow else 1.0) * raw_rms, (name, tracked_rms, raw_rms)


# One joint cruising at constant speed from rest, bounds far beyond reach: the
# window QPs are plainly feasible, and the commands do not depend on how far
# away the bounds are.
@pytest.mark.parametrize("basis_mode, input_bound_scale", [("identity", 1000.0), ("identity", 1e4),
                                                           ("truncated_svd", 100.0), ("truncated_svd", 1000.0)])
def test_a_cruise_is_tracked_whatever_the_bound_scale(tmp_path, basis_mode, input_bound_scale):
    _, (numerator, denominator), _ = LIGHTLY_DAMPED
    reference = (np.arange(400) * 1.89 / 400)[:, None]
    commands = whole_run(tracker_for(tmp_path, [LIGHTLY_DAMPED], basis_mode=basis_mode,
                                     input_bound_scale=input_bound_scale), reference)
    near_bounds = whole_run(tracker_for(tmp_path / "near", [LIGHTLY_DAMPED], basis_mode=basis_mode,
                                        input_bound_scale=10.0), reference)
    np.testing.assert_allclose(commands, near_bounds, rtol=0, atol=1e-7)
    tracked = controller_output(numerator, denominator, commands[:, 0], DT)
    raw = controller_output(numerator, denominator, reference[:, 0], DT)
    assert np.sqrt(np.mean((tracked - reference[:, 0]) ** 2)) <= np.sqrt(np.mean((raw - reference[:, 0]) ** 2))


# Controllers whose DC gain K is not 1 (fitted models rarely have exactly 1):
# the commands are drawn towards the origin plus the reference's change over
# K, so the output, read as the documentation says (origin + G (command -
# origin), SciPy's simulation), still comes to rest on the reference.
@pytest.mark.parametrize("gain", [0.5, 0.95, 1.3])
@pytest.mark.parametrize("basis_mode, end_tolerance", [("identity", 1e-6), ("truncated_svd", 1e-4)])
@pytest.mark.parametrize("road", ["whole", "stream"])
def test_a_controller_of_any_dc_gain_comes_to_rest_on_the_reference(tmp_path, road, basis_mode, end_tolerance,
                                                                    gain):
    numerator, denominator = mode(4.0, 0.7)
    controller = ("scaled_4hz", ([gain * numerator[0]], denominator), True)
    reference = reference_rows(rest_to_rest, 300, 1)
    commands = ROADS[road](tracker_for(tmp_path, [controller], basis_mode=basis_mode), reference)
    tracked = controller_output(controller[1][0], denominator, commands[:, 0], DT)
    move = reference[-1, 0] - reference[0, 0]
    assert abs(tracked[-1] - reference[-1, 0]) <= end_tolerance * abs(move)
    if basis_mode == "identity":
        assert abs(commands[-1, 0] - reference[0, 0] - move / gain) <= 1e-6 * abs(move)


def test_the_documented_example_of_a_gain_other_than_one(tmp_path):
    # K = 0.92, a reference from 0.5 to 0.8 rad: commands from 0.5 to about
    # 0.5 + 0.3 / 0.92; the output comes to rest on 0.8 rad read relative to
    # the origin, 40 mrad short of it read as absolute positions.
    numerator, denominator = mode(4.0, 0.7)
    controller = ("gain_0_92", ([0.92 * numerator[0]], denominator), True)
    reference = (0.5 + 0.3 * rest_to_rest(300))[:, None]
    commands = whole_run(tracker_for(tmp_path, [controller]), reference)[:, 0]
    assert commands[0] == pytest.approx(0.5, abs=1e-3)
    assert commands[-1] == pytest.approx(0.5 + 0.3 / 0.92, abs=1e-6)
    relative = controller_output(controller[1][0], denominator, commands, DT)
    assert relative[-1] == pytest.approx(0.8, abs=1e-6)
    absolute = 0.92 * commands[-1]
    assert absolute == pytest.approx(0.760, abs=5e-4)


# lam_u is the knob of how closely the output tracks: the tracked error is
# 1/(1 + 1/lam_u) of the raw reference's whatever the model, where the raw
# error is slow against the loop (its gain near 1 over the error's
# frequencies): within 0.01 % on the fast loop, 1.2 % on the slow one here;
# a lightly damped loop, whose error rings at its resonance, strays further.
@pytest.mark.parametrize("lam_u, tolerance", [(1e-2, 0.02), (1.0, 0.005), (10.0, 0.002)])
def test_the_tracked_error_is_the_documented_share_of_the_raw_one(tmp_path, lam_u, tolerance):
    controllers = CONTROLLERS[1:]
    reference = reference_rows(rest_to_rest, 300, len(controllers))
    commands = whole_run(tracker_for(tmp_path, controllers, lam_u=lam_u), reference)
    for j, (name, (numerator, denominator), _) in enumerate(controllers):
        tracked = controller_output(numerator, denominator, commands[:, j], DT) - reference[:, j]
        raw = controller_output(numerator, denominator, reference[:, j], DT) - reference[:, j]
        share = np.sqrt(np.mean(tracked**2) / np.mean(raw**2))
        assert share == pytest.approx(1.0 / (1.0 + 1.0 / lam_u), rel=tolerance), name
