"""`control.shaper.ResidualSwitchPlanner` and its results.

A six-joint rest-to-rest move with the example bundle's modes, planned
through the bindings: the switch segment keeps every limit (finite
differences recomputed in NumPy, across both splices), leaves less residual
vibration than the blended command it replaces (each joint's mode simulated
with `scipy.signal.lsim`), and equals bit for bit the native planner run on
the same request built from plain lists."""

import gc
import math

import numpy as np
import pytest
from scipy import signal

import _shaper_core
import _shaper_core_testing as testing
import residual_scene
from hammer import longest_pause_during
from residual_scene import DT, ArmMove, delayed_request

shaper = _shaper_core.control.shaper
timing = _shaper_core.util.timing


@pytest.fixture(scope="module")
def arm():
    return ArmMove()


@pytest.fixture(scope="module")
def planned(arm):
    planner = shaper.ResidualSwitchPlanner(DT)
    return planner, planner.plan(arm.request())


# --- Construction and refusals -----------------------------------------------------------------


def test_construction():
    shaper.ResidualSwitchPlanner(0.004)
    shaper.ResidualSwitchPlanner(sample_time_s=0.004, candidate_worker_count=1)


@pytest.mark.parametrize("arguments, field, message", [
    ((0.0,), "sample_time_s", "sample_time_s must be finite and positive"),
    ((-0.01,), "sample_time_s", "sample_time_s must be finite and positive"),
    ((math.nan,), "sample_time_s", "sample_time_s must be finite and positive"),
    ((math.nan, 0), "sample_time_s", "sample_time_s must be finite and positive"),
    ((0.01, 0), "candidate_worker_count", "candidate_worker_count must be in [1, 4]"),
    ((0.01, 5), "candidate_worker_count", "candidate_worker_count must be in [1, 4]"),
])
def test_construction_refusals(arguments, field, message):
    with pytest.raises(ValueError) as caught:
        shaper.ResidualSwitchPlanner(*arguments)
    assert caught.value.args == (message,) and caught.value.field == field


@pytest.mark.parametrize("arguments", [(0.01, -1), (0.01, 2.0), ("0.01",)])
def test_mistyped_construction(arguments):
    with pytest.raises(TypeError):
        shaper.ResidualSwitchPlanner(*arguments)


@pytest.mark.parametrize("changes, error, message", [
    (dict(shaped_trajectory=timing.JointTrajectory(np.zeros((70, 3)), dt=0.01)), ValueError,
     "raw and shaped trajectories must have the same joint count"),
    (dict(attach_index=70), ValueError, "residual switch search indexes are invalid"),
    (dict(earliest_start_index=30), ValueError, "residual switch search indexes are invalid"),
    (dict(advance_s=math.nan), ValueError, "advance_s must be finite and nonnegative"),
    (dict(shaping_weight=1.5), ValueError, "vibration_shaping_weight must be in [0.0, 1.0]"),
    (dict(search_resolution_samples=0), ValueError, "search resolution and attempt budget must be positive"),
    (dict(state_limits=timing.JointStateLimits(qd=timing.JointStateBox([-1.0], [1.0]))), ValueError,
     "state_limits must have one entry per joint"),
    (dict(earliest_start_index=24, latest_start_index=24, attach_index=25), RuntimeError,
     "the constrained switch search range is empty"),
])
def test_a_refused_request_keeps_the_latest_diagnostics(changes, error, message):
    planner = shaper.ResidualSwitchPlanner(0.01)
    planner.plan(delayed_request())
    before = fields(planner.last_diagnostics)
    with pytest.raises(error) as caught:
        planner.plan(delayed_request(**changes))
    assert caught.value.args == (message,)
    assert fields(planner.last_diagnostics) == before
    planner.plan(delayed_request())  # still usable


def test_plan_takes_only_a_request():
    planner = shaper.ResidualSwitchPlanner(0.01)
    for wrong in (None, delayed_request, "request"):
        with pytest.raises(TypeError):
            planner.plan(wrong)
    assert planner.last_diagnostics is None


# --- The arm move ---------------------------------------------------------------------------------


def test_the_switch_keeps_every_limit(arm, planned):
    _, result = planned
    positions = arm.splice(result.solution)
    velocity = residual_scene.differences(positions)
    acceleration = residual_scene.differences(velocity)
    jerk = residual_scene.differences(acceleration)
    for values, limit in ((velocity, arm.velocity_limit), (acceleration, arm.acceleration_limit),
                          (jerk, arm.jerk_limit)):
        assert np.all(np.abs(values).max(axis=0) <= limit * (1.0 + 1e-5))
    # The blended command it replaces does not: that is what the switch is for.
    blended_velocity = np.abs(residual_scene.differences(arm.blended[0])).max(axis=0)
    assert np.any(blended_velocity > arm.velocity_limit)


def test_the_segment_leaves_the_raw_command_and_lands_on_the_blended_branch(arm, planned):
    _, result = planned
    start, segment = result.solution.start_index, result.solution.trajectory
    attach = arm.target.target_index
    assert start + segment.N - 1 == attach
    np.testing.assert_allclose(segment.time, arm.time[start:attach + 1], atol=1e-12)
    np.testing.assert_allclose(segment.positions[0], arm.raw_states[0][start], atol=1e-6)
    np.testing.assert_allclose(segment.positions[-1], arm.blended[0][attach], atol=1e-6)
    np.testing.assert_allclose(segment.velocities[-1], arm.blended[1][attach], atol=1e-5)


def residual_energy(arm, positions):
    """Σ over joints of the squared RMS residual of each joint's first mode
    over one second after the command ends, the mode driven by the command
    as its base: (2ζω s + ω²) / (s² + 2ζω s + ω²)."""
    hold = int(round(1.0 / DT))
    energy = 0.0
    for joint in range(residual_scene.JOINTS):
        omega, zeta = arm.modes[joint][0]
        mode = signal.lti([2.0 * zeta * omega, omega ** 2], [1.0, 2.0 * zeta * omega, omega ** 2])
        command = np.concatenate([positions[:, joint], np.full(hold, positions[-1, joint])])
        _, response, _ = signal.lsim(mode, command, np.arange(len(command)) * DT, X0=None)
        energy += np.mean((response[-hold:] - command[-1]) ** 2)
    return energy


def test_the_switch_leaves_less_residual_vibration_than_the_blended_command(arm, planned):
    _, result = planned
    switched = residual_energy(arm, arm.splice(result.solution))
    blended = residual_energy(arm, arm.blended[0])
    raw = residual_energy(arm, arm.raw_states[0][:arm.count])
    assert switched < 0.8 * blended and switched < 0.7 * raw


def test_the_plan_equals_the_native_planners_bit_for_bit(arm, planned):
    _, result = planned
    native = testing.native_plan(arm.native_spec(), DT)
    segment = result.solution.trajectory
    assert result.solution.start_index == native["start_index"]
    for name in ("positions", "velocities", "accelerations", "jerks", "time"):
        assert np.array_equal(getattr(segment, name), np.array(native[name])), name
    assert result.diagnostics.attempted_duration_samples == native["attempted_duration_samples"]


# --- Diagnostics ---------------------------------------------------------------------------------


def fields(record):
    """Every property of a result record, nested records and lists of them
    as dicts and lists of dicts."""
    if record is None or isinstance(record, (int, float, str, bool, dict, enum_types())):
        return record
    if isinstance(record, list):
        return [fields(item) for item in record]
    return {name: fields(getattr(record, name)) for name, value in vars(type(record)).items()
            if isinstance(value, property)}


def enum_types():
    return (shaper.ResidualSwitchCandidateSource,)


def test_last_diagnostics_follow_the_plans(planned):
    planner, result = planned
    assert shaper.ResidualSwitchPlanner(DT).last_diagnostics is None
    latest = planner.last_diagnostics
    assert latest is not planner.last_diagnostics  # a new copy on every read
    assert fields(latest) == fields(result.diagnostics)
    assert latest.selected_candidate.source == shaper.ResidualSwitchCandidateSource.MODAL_AWARE
    planner.reset()
    assert planner.last_diagnostics is None
    assert fields(latest) == fields(result.diagnostics)  # the copy outlives the reset
    planner.reset()


def test_an_exhausted_search_leaves_its_diagnostics():
    planner = shaper.ResidualSwitchPlanner(0.01)
    tight = timing.JointStateLimits(qddd=timing.JointStateBox([-1e-3, -1e-3], [1e-3, 1e-3]))
    with pytest.raises(RuntimeError) as caught:
        planner.plan(delayed_request(state_limits=tight, max_qp_attempts=3))
    exhausted = planner.last_diagnostics
    # The text opens with the reason the diagnostics record last.
    assert str(caught.value) == (f"planner_search_exhausted: {exhausted.fallback_detail}; attempts=3, "
                                 f"seed_duration_samples={exhausted.seed_duration_samples}")
    assert exhausted.attempts == 3 and exhausted.selected_candidate is None
    assert exhausted.selected_candidate_ordinal is None
    assert exhausted.fallback_reasons[-1].startswith("planner_search_exhausted: ")
    assert [a.ordinal for a in exhausted.attempt_details] == [1, 2, 3]


def test_nested_records_keep_their_owner_alive(planned):
    planner, _ = planned
    result = planner.plan(delayed_request(search_policy=shaper.ResidualSwitchSearchPolicy.RESIDUAL_OPTIMAL))
    candidates = result.diagnostics.candidates
    assert candidates is not result.diagnostics.candidates
    candidates.append(None)
    assert len(result.diagnostics.candidates) == len(candidates) - 1
    first, trajectory = candidates[0], result.solution.trajectory
    expected = (first.duration_samples, trajectory.positions.copy())
    del result, candidates
    gc.collect()
    assert first.duration_samples == expected[0] and np.array_equal(trajectory.positions, expected[1])
    assert first.source == shaper.ResidualSwitchCandidateSource.COMMAND_SPACE
    assert first.solver_cache_hit in (None, True, False) and type(first.solver_cache_hit) is not int


def test_modal_candidates_report_residuals_by_axis_in_order(arm, planned):
    _, result = planned
    selected = result.diagnostics.selected_candidate
    rms = selected.terminal_rms_residual_by_axis_rad
    assert list(rms) == list(range(residual_scene.JOINTS)) and all(isinstance(v, float) for v in rms.values())
    assert result.diagnostics.selected_candidate_ordinal == len(result.diagnostics.attempted_duration_samples)
    assert isinstance(selected.peak_jerk_rad_s3, list) and len(selected.peak_jerk_rad_s3) == residual_scene.JOINTS
    modes = result.diagnostics.attach_point_modes
    assert [mode.axis for mode in modes] == list(range(residual_scene.JOINTS))
    for mode, given in zip(modes, arm.modes):
        assert (mode.natural_frequency_rad_s, mode.damping_ratio) == tuple(given[0])
        assert mode.frequency_hz == pytest.approx(given[0, 0] / (2 * math.pi), rel=1e-15)
        assert mode.samples_per_cycle == pytest.approx(1.0 / (mode.frequency_hz * DT), rel=1e-12)
        assert all(isinstance(flag, str) for flag in mode.flags)


def test_other_threads_run_while_a_plan_computes(arm):
    planner = shaper.ResidualSwitchPlanner(DT)
    request = arm.request()
    took_s, paused_s = longest_pause_during(lambda: planner.plan(request))
    assert took_s > 0.05 and paused_s < took_s / 3


# --- Judged against plain shaping ----------------------------------------------------------------


def discrete_mode(wn, zeta):
    """(a, b, c) of one mode of the switch's cascade at DT: p' = v,
    v' = -wn^2 p - 2 zeta wn v + wn^2 u, output p + (2 zeta / wn) v."""
    a, b, *_ = signal.cont2discrete((np.array([[0.0, 1.0], [-wn * wn, -2.0 * zeta * wn]]), np.array([[0.0], [wn * wn]]),
                                     np.eye(2), np.zeros((2, 1))), DT, "zoh")
    return a, b[:, 0], np.array([1.0, 2.0 * zeta / wn])


def rest_residual(modes, command, hold):
    """The cascade of `modes` (a second mode driven by the first one's output
    after the same step) from rest under the first command, over `command`
    and `hold` samples of its last value, watched from the first of the
    command's trailing samples within 1e-9 rad of its last."""
    stages = [discrete_mode(*mode) for mode in modes]
    states = [np.array([command[0], 0.0]) for _ in stages]
    held = np.concatenate([command, np.full(hold, command[-1])])
    outputs = np.empty(len(held))
    for k, u in enumerate(held):
        for s, (a, b, c) in enumerate(stages):
            states[s] = a @ states[s] + b * u
            u = c @ states[s]
        outputs[k] = u
    rest = len(command) - 1
    while rest > 0 and abs(command[rest - 1] - command[-1]) <= 1e-9:
        rest -= 1
    return outputs[rest:] - command[-1]


def test_plain_shapings_residual_is_the_cascade_of_the_shaped_command(arm, planned):
    _, result = planned
    hold = int(np.ceil(residual_scene.MODAL_CONFIG[1] / DT))
    predicted = result.diagnostics.plain_shaping_peak_residual_by_axis_rad
    assert list(predicted) == list(range(residual_scene.JOINTS))
    for axis, modes in enumerate(arm.modes):
        expected = np.abs(rest_residual(modes, arm.shaped_states[0][:, axis], hold)).max()
        assert predicted[axis] == pytest.approx(expected, rel=1e-9, abs=1e-15), axis


REFUSAL = "the predicted residual exceeded its ratio to plain shaping"


def ratios_to_plain_shaping(diagnostics, candidate):
    plain = diagnostics.plain_shaping_peak_residual_by_axis_rad
    return {axis: peak / max(plain[axis], 1e-6) for axis, peak in candidate.predicted_peak_residual_by_axis_rad.items()}


# A command-space segment on a delayed move cancels none of what the raw
# command excited: with the modes given it is held to plain shaping. Every
# candidate whose predicted ratio exceeds the caller's is refused, saying
# why with its figures; every other one stands; a ratio just above the
# segment taken without the comparison takes it again.
@pytest.mark.parametrize("share", [1.01, 0.99, None], ids=["just above", "just below", "the default"])
def test_a_switch_is_taken_only_within_its_ratio_to_plain_shaping(share):
    modes = dict(modal_params_by_axis=[np.array([[30.0, 0.05]]), np.array([[40.0, 0.05]])])
    unjudged = shaper.ResidualSwitchPlanner(0.01).plan(
        delayed_request(**modes, max_residual_ratio_to_plain_shaping=math.inf)).diagnostics
    taken = unjudged.selected_candidate
    worst = max(ratios_to_plain_shaping(unjudged, taken).values())
    assert worst > 2.0
    ratio = 2.0 if share is None else share * worst

    planner = shaper.ResidualSwitchPlanner(0.01)
    try:
        result = planner.plan(delayed_request(**modes, max_residual_ratio_to_plain_shaping=ratio))
    except RuntimeError as error:
        assert str(error).startswith("planner_search_exhausted: ")
        result = None
    diagnostics = planner.last_diagnostics
    if share == 1.01:
        assert result.solution.start_index == taken.switch_start_index
    refusals = [r for r in diagnostics.fallback_reasons if REFUSAL + ": axis " in r]
    refused = [c for c in diagnostics.candidates if c.smoothness_rejection_reason == REFUSAL]
    assert len(refusals) == len(refused)
    for candidate in diagnostics.candidates:
        over = max(ratios_to_plain_shaping(diagnostics, candidate).values()) > ratio
        assert over == (candidate.smoothness_rejection_reason == REFUSAL), candidate.duration_samples
        if candidate.duration_samples == taken.duration_samples:
            assert over == (share != 1.01)
    for candidate in refused:
        opening = f"command_space duration={candidate.duration_samples}: {REFUSAL}: axis "
        assert [r.endswith(f"(ratio {ratio:.3g})") for r in refusals if r.startswith(opening)] == [True]
    if share is None:
        assert result is None and refused and diagnostics.fallback_reason == "planner_search_exhausted"


def test_without_modes_nothing_is_held_to_plain_shaping():
    result = shaper.ResidualSwitchPlanner(0.01).plan(delayed_request())
    assert result.diagnostics.plain_shaping_peak_residual_by_axis_rad is None
    assert result.diagnostics.selected_candidate.predicted_peak_residual_by_axis_rad is None


@pytest.mark.parametrize("ratio", [0.0, -1.0, math.nan])
def test_a_ratio_that_is_not_positive_is_refused(ratio):
    message = "max_residual_ratio_to_plain_shaping must be positive"
    with pytest.raises(ValueError) as caught:
        shaper.ResidualSwitchLimits(max_residual_ratio_to_plain_shaping=ratio)
    assert caught.value.args == (message,) and caught.value.field == "max_residual_ratio_to_plain_shaping"
    with pytest.raises(ValueError) as caught:
        shaper.ResidualSwitchPlanner(0.01).plan(delayed_request(max_residual_ratio_to_plain_shaping=ratio))
    assert caught.value.args == (message,)


SCHEDULE_REFUSALS = {
    "raw alone": (dict(raw_modes_schedule_by_axis=[np.full((70, 2), 0.05)] * 2),
                  "raw_modes_schedule_by_axis and shaped_modes_schedule_by_axis must be given together"),
    "a row short": (dict(raw_modes_schedule_by_axis=[np.tile([30.0, 0.05], (69, 1))] * 2,
                         shaped_modes_schedule_by_axis=[np.tile([30.0, 0.05], (70, 1))] * 2),
                    "raw_modes_schedule_by_axis must hold one [samples, 2 modes] schedule per axis of "
                    "modal_params_by_axis"),
    "two modes for one": (dict(raw_modes_schedule_by_axis=[np.tile([30.0, 0.05], (70, 1))] * 2,
                               shaped_modes_schedule_by_axis=[np.tile([30.0, 0.05, 60.0, 0.05], (70, 1))] * 2),
                          "shaped_modes_schedule_by_axis must hold one [samples, 2 modes] schedule per axis of "
                          "modal_params_by_axis"),
    "undamped": (dict(raw_modes_schedule_by_axis=[np.tile([30.0, 1.0], (70, 1))] * 2,
                      shaped_modes_schedule_by_axis=[np.tile([30.0, 0.05], (70, 1))] * 2),
                 "raw_modes_schedule_by_axis must hold finite natural frequencies above zero and damping ratios "
                 "between zero and one"),
}


@pytest.mark.parametrize("changes, message", SCHEDULE_REFUSALS.values(), ids=SCHEDULE_REFUSALS.keys())
def test_mode_schedules_that_do_not_fit_are_refused(changes, message):
    modes = [np.array([[30.0, 0.05]]), np.array([[40.0, 0.05]])]
    planner = shaper.ResidualSwitchPlanner(0.01)
    with pytest.raises(ValueError) as caught:
        planner.plan(delayed_request(modal_params_by_axis=modes, **changes))
    assert caught.value.args == (message,)
    assert planner.last_diagnostics is None
