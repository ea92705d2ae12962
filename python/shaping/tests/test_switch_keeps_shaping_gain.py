"""The aligned tail's switch against plain shaping of the same command,
judged by an independent plant on seeded rest-to-rest moves of the UR5.

The plant: every joint's modes (the example bundle's, at the pose of each
sample of the command that drives it) as x'' = w^2 (u - x) - 2 zeta w x',
stepped sample by sample with the exact zero-order hold of that sample's
modes (the augmented-matrix exponential that scipy.signal.cont2discrete
takes, batched over the distinct modes), the state carried over when the
modes change; a joint with two modes is two such systems in cascade, the
second driven by the first one's position. The residual of a joint is its
largest swing about the goal from the sample its command comes to rest on,
over 4 s of hold.

On every move, at 1 kHz under the URDF's velocity limits, 20 rad/s^2 and
400 rad/s^3, with FIXED and with ADAPTIVE modes:
- a switch the planner accepts leaves at most twice plain shaping's
  residual on every joint (residuals below 1 urad counting as 1 urad, as the
  planner counts them), and ends the output earlier; the rows it saves are
  recorded with the test;
- a switch the planner declines leaves exactly plain shaping's output, on
  the trajectory road and on a window stream of the same command."""

import numpy as np
import pytest
import scipy.linalg
from scipy import signal

import _shaper_core
from backend_scene import State
from conftest import EXAMPLE_BUNDLE, UR5_URDF

shaper = _shaper_core.control.shaper
FIXED, ADAPTIVE = shaper.ModalInferenceStrategy.FIXED, shaper.ModalInferenceStrategy.ADAPTIVE

DT = 0.001
START = np.array([-0.8, -1.9, 1.9, -1.6, -1.57, 0.0])
URDF_VELOCITY_RAD_S = np.array([3.15, 3.15, 3.15, 3.2, 3.2, 3.2])
REST_BEFORE_S, REST_AFTER_S, HOLD_S = 0.5, 0.2, 4.0
TRANSITION_MARGIN_S = 0.2
RATIO, FLOOR_RAD = 2.0, 1e-6


def configuration():
    return _shaper_core.BackendConfiguration(
        sample_time_s=DT, model_directory=str(EXAMPLE_BUNDLE), urdf_filepath=str(UR5_URDF), num_axes=6,
        side_length_m=0.125, base_height_m=0.29, num_joints=6, probability_threshold=0.5,
        shared_impulse_policy="per_axis", shared_impulse_shapes_all_joints=False, residual_path_scope="shaped_axes",
        aligned_tail_require_zero_acceleration_region=False)


def smootherstep(u):
    return u ** 3 * (10.0 - 15.0 * u + 6.0 * u * u)


def rest_to_rest(kind, amplitude_rad, duration_s, direction):
    """A quintic move, or one that cruises over its middle half between
    smootherstep speed ramps, between rests."""
    u = np.linspace(0.0, 1.0, int(round(duration_s / DT)) + 1)
    if kind == "quintic":
        progress = smootherstep(u)
    else:
        speed = np.where(u < 0.25, smootherstep(np.clip(4.0 * u, 0.0, 1.0)),
                         np.where(u > 0.75, smootherstep(np.clip(4.0 * (1.0 - u), 0.0, 1.0)), 1.0))
        progress = np.concatenate([[0.0], np.cumsum(0.5 * (speed[1:] + speed[:-1]))])
        progress /= progress[-1]
    path = START + np.outer(progress, amplitude_rad * direction)
    return np.vstack([np.repeat(path[:1], int(REST_BEFORE_S / DT), axis=0), path,
                      np.repeat(path[-1:], int(REST_AFTER_S / DT), axis=0)])


def seeded_moves(count=10, seed=37):
    """(kind, amplitude rad, duration s, direction) of `count` moves, quintic
    and cruise in turn, 0.3 to 1.5 rad on the farthest-moving joint."""
    rng = np.random.default_rng(seed)
    moves = []
    for i in range(count):
        kind = "quintic" if i % 2 == 0 else "cruise"
        amplitude, duration = rng.uniform(0.3, 1.5), rng.uniform(0.6, 1.5)
        direction = rng.uniform(-1.0, 1.0, 6)
        moves.append((kind, amplitude, duration, direction / np.abs(direction).max()))
    return moves


def zero_order_hold(pairs):
    """(A_d [k, 2, 2], B_d [k, 2]) of x'' = w^2 (u - x) - 2 zeta w x' for each
    (w, zeta) row of `pairs`, from the exponential of [[A, B], [0, 0]]·DT."""
    w, zeta = pairs[:, 0], pairs[:, 1]
    augmented = np.zeros((len(pairs), 3, 3))
    augmented[:, 0, 1] = 1.0
    augmented[:, 1, 0] = -w * w
    augmented[:, 1, 1] = -2.0 * zeta * w
    augmented[:, 1, 2] = w * w
    exponential = scipy.linalg.expm(augmented * DT)
    return exponential[:, :2, :2], exponential[:, :2, 2]


def test_the_plants_step_is_scipys_zero_order_hold():
    a, b = zero_order_hold(np.array([[17.0, 0.04], [63.0, 0.03]]))
    for k, (w, zeta) in enumerate([(17.0, 0.04), (63.0, 0.03)]):
        ad, bd, *_ = signal.cont2discrete((np.array([[0.0, 1.0], [-w * w, -2 * zeta * w]]), np.array([[0.0], [w * w]]),
                                           np.eye(2), np.zeros((2, 1))), DT, "zoh")
        np.testing.assert_allclose(a[k], ad, rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(b[k], bd[:, 0], rtol=1e-12, atol=1e-15)


def plant_residual(command, goal, modes_session):
    """Per joint, the plant's largest swing about `goal` from the sample the
    joint's command rests on, the command held for HOLD_S after its end."""
    held = np.vstack([command, np.repeat(command[-1:], int(HOLD_S / DT), axis=0)])
    modes_session.reset()
    fitted = modes_session.infer_fitted_mode_sequence([State(q) for q in held])
    samples, joints = held.shape
    # [samples, joints, 2 stages] of (w, zeta); a single mode has no second stage.
    pairs = np.zeros((samples, joints, 2, 2))
    two = np.zeros((samples, joints), bool)
    for i, axes in enumerate(fitted):
        for axis, modes in axes:
            pairs[i, axis, 0] = modes[0]
            pairs[i, axis, 1] = modes[-1]
            two[i, axis] = len(modes) == 2
    distinct, which = np.unique(pairs.reshape(-1, 2), axis=0, return_inverse=True)
    a_all, b_all = zero_order_hold(distinct)
    a = a_all[which.reshape(-1)].reshape(samples, joints, 2, 2, 2)
    b = b_all[which.reshape(-1)].reshape(samples, joints, 2, 2)
    state = np.zeros((joints, 2, 2))
    state[:, :, 0] = held[0][:, None]
    position = np.empty_like(held)
    for i in range(samples):
        first = np.einsum("jab,jb->ja", a[i, :, 0], state[:, 0]) + b[i, :, 0] * held[i][:, None]
        second = np.einsum("jab,jb->ja", a[i, :, 1], state[:, 1]) + b[i, :, 1] * first[:, :1]
        # Without a second mode the joint is its first stage; the second
        # stage follows it so that a mode that appears starts from there.
        state[:, 0] = first
        state[:, 1] = np.where(two[i][:, None], second, first)
        position[i] = state[:, 1, 0]
    away = np.abs(command - goal) > 1e-9
    rests = [np.flatnonzero(away[:, j])[-1] + 1 if away[:, j].any() else 0 for j in range(joints)]
    return np.array([np.abs(position[r:, j] - goal[j]).max() for j, r in enumerate(rests)])


def limits():
    return shaper.ResidualSwitchLimits(max_velocity_rad_s=URDF_VELOCITY_RAD_S,
                                       max_acceleration_rad_s2=np.full(6, 20.0), max_jerk_rad_s3=np.full(6, 400.0))


CASES = [(index, strategy) for index in range(10) for strategy in (FIXED, ADAPTIVE)]


@pytest.fixture(scope="module")
def modes_session():
    return _shaper_core.ShaperCore(configuration())


def seeded_session(index, strategy):
    """Seeded move `index`, a session, and the keyword arguments every call
    on it shares (the move's derivatives and `strategy`)."""
    kind, amplitude, duration, direction = seeded_moves()[index]
    raw = rest_to_rest(kind, amplitude, duration, direction)
    core = _shaper_core.ShaperCore(configuration())
    velocities = core.finite_difference_first(raw)
    given = dict(command_dot=velocities, command_ddot=core.finite_difference_second(velocities),
                 modal_inference_strategy=strategy)
    return raw, core, given


def plain_and_switched(index, strategy):
    """Seeded move `index` shaped plainly and with the switch on one session:
    (raw, session, the shared keyword arguments, plain positions, switched
    positions)."""
    raw, core, given = seeded_session(index, strategy)
    plain = core.process_trajectory(raw, residual_shaping_strategy=None, **given).positions
    switched = core.process_trajectory(raw, residual_switch_limits=limits(),
                                       residual_transition_margin_s=TRANSITION_MARGIN_S, **given).positions
    return raw, core, given, plain, switched


def ratio_to_plain_shaping(switched, plain, goal, modes_session):
    """Per joint, the plant's residual after `switched` over that after
    `plain`, the latter floored at FLOOR_RAD."""
    return plant_residual(switched, goal, modes_session) / np.maximum(plant_residual(plain, goal, modes_session),
                                                                       FLOOR_RAD)


@pytest.mark.parametrize("index, strategy", CASES,
                         ids=[f"move{index}-{strategy.name.lower()}" for index, strategy in CASES])
def test_an_accepted_switch_keeps_shaping_gain_and_a_declined_one_is_plain_shaping(index, strategy, modes_session,
                                                                                  record_property):
    kind, amplitude, duration, _ = seeded_moves()[index]
    raw, core, given, plain, switched = plain_and_switched(index, strategy)
    goal = raw[-1]
    diagnostics = core.last_residual_switch_diagnostics
    record_property("move", f"{kind} {amplitude:.2f} rad in {duration:.2f} s")
    # Every segment solved within its jerk rows keeps the certificate that
    # reads them back off its samples: none is refused for the solver's own
    # rounding (solved as one programme, the joints' rows slipped by up to
    # 2e-4 of the bound).
    margins = [min(c.continuous_jerk_limit_margin_rad_s3) for c in diagnostics.candidates
               if c.continuous_jerk_limit_margin_rad_s3]
    assert min(margins, default=0.0) >= -1e-7

    if diagnostics.selected_candidate is not None:
        rows_saved = len(plain) - len(switched)
        record_property("rows_saved", rows_saved)
        assert rows_saved > 0
        ratio = ratio_to_plain_shaping(switched, plain, goal, modes_session)
        record_property("worst_ratio_to_plain_shaping", float(ratio.max()))
        assert np.all(ratio <= RATIO), ratio
        return

    if diagnostics.failure_stage == "alignment":
        # A fast quintic whose shaped branch never lags the raw path where
        # the transition starts: nothing to advance, no switch asked for.
        assert diagnostics.attempts == 0
        record_property("not_planned", diagnostics.fallback_detail)
        return
    # Planned and declined: plain shaping, whole and streamed.
    assert diagnostics.fallback_reason == "planner_search_exhausted", diagnostics.fallback_detail
    record_property("declined", diagnostics.fallback_detail)
    assert switched.tobytes() == plain.tobytes()
    handle = core.create_windowed_buffer(raw, window_s=0.1, residual_switch_limits=limits(),
                                         residual_transition_margin_s=TRANSITION_MARGIN_S, **given)
    handle.fill_available()
    windows = []
    while (window := handle.pop_window()) is not None:
        windows.append(window)
    streamed = np.vstack([w.positions for w in windows])
    assert core.last_residual_switch_diagnostics.fallback_reason == "planner_search_exhausted"
    np.testing.assert_allclose(streamed, plain, rtol=0.0, atol=1e-12)


# Moves whose first modal-aware segment, solved along the poses of its
# reference, passes other poses whose modes it leaves ringing beyond the
# ratio: the solve runs once more along the segment's own poses, and the
# switch it then gives is taken (without that second solve the search finds
# no segment and the output is plain shaping). That switch keeps shaping's
# gain by the plant, as every accepted one does above.
@pytest.mark.parametrize("index, strategy", [(1, FIXED), (9, FIXED), (9, ADAPTIVE)],
                         ids=["move1-fixed", "move9-fixed", "move9-adaptive"])
def test_a_segment_that_passes_other_poses_is_solved_again_along_them(index, strategy, modes_session):
    raw, core, _, plain, switched = plain_and_switched(index, strategy)
    diagnostics = core.last_residual_switch_diagnostics
    assert diagnostics.selected_candidate is not None, diagnostics.fallback_detail
    assert [c.smoothness_rejection_reason for c in diagnostics.candidates] == [None]
    assert len(plain) - len(switched) > 100
    assert np.all(ratio_to_plain_shaping(switched, plain, raw[-1], modes_session) <= RATIO)


# Command-space segments (no modal configuration) are not solved against
# the vibration at all: on these moves each would leave tens to hundreds of
# times plain shaping's residual by the plant, and only the ratio test
# stands between them and the output. With it, every one is refused and the
# output is plain shaping.
@pytest.mark.parametrize("index", range(10), ids=[f"move{index}" for index in range(10)])
def test_the_ratio_test_refuses_command_space_segments_that_lose_shaping_gain(index, modes_session):
    raw, core, given = seeded_session(index, FIXED)

    def switched(ratio):
        command_space = shaper.ResidualSwitchLimits(
            max_velocity_rad_s=URDF_VELOCITY_RAD_S, max_acceleration_rad_s2=np.full(6, 20.0),
            max_jerk_rad_s3=np.full(6, 400.0), max_residual_ratio_to_plain_shaping=ratio, modal_config=None)
        output = core.process_trajectory(raw, residual_switch_limits=command_space,
                                         residual_transition_margin_s=TRANSITION_MARGIN_S, **given).positions
        return output, core.last_residual_switch_diagnostics

    unjudged, diagnostics = switched(np.inf)
    if diagnostics.failure_stage == "alignment":
        pytest.skip("no switch asked for: " + diagnostics.fallback_detail)
    plain = core.process_trajectory(raw, residual_shaping_strategy=None, **given).positions
    assert diagnostics.selected_candidate is not None
    assert ratio_to_plain_shaping(unjudged, plain, raw[-1], modes_session).max() > 10 * RATIO

    judged, diagnostics = switched(RATIO)
    assert diagnostics.selected_candidate is None and diagnostics.fallback_reason == "planner_search_exhausted"
    # Refused by the ratio test, where the limits did not refuse them first.
    reasons = [c.smoothness_rejection_reason for c in diagnostics.candidates]
    assert None not in reasons and "the predicted residual exceeded its ratio to plain shaping" in reasons
    assert judged.tobytes() == plain.tobytes()
