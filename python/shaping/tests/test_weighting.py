"""control.runtime weighting: the constants, the two records and
WeightingService, its ramps checked against smootherstep written out."""

import math

import numpy as np
import pytest

import _shaper_core
import _shaper_core_testing as testing

runtime = _shaper_core.control.runtime
Transition = runtime.ShapingWeightTransition
State = runtime.ShapingWeightState
Service = runtime.WeightingService


def smootherstep(t):
    t = min(max(t, 0.0), 1.0)
    return ((6 * t - 15) * t + 10) * t**3


def test_constants_have_their_values_and_are_floats():
    expected = {
        "DEFAULT_VIBRATION_WEIGHT_RATE_PER_S": 8.0,
        "MIN_VIBRATION_WEIGHT_TRANSITION_S": 0.02,
        "MAX_VIBRATION_WEIGHT_TRANSITION_S": 0.25,
        "FALLBACK_NATURAL_FREQUENCY_RAD_PER_S": 10 * math.pi,
        "FALLBACK_DAMPING_RATIO": 0.05,
        "MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S": 4 * math.pi,
        "MIN_OPERATIONAL_COMBINED_ZETA": 0.05,
        "MAX_OPERATIONAL_COMBINED_ZETA": 0.3,
    }
    for name, value in expected.items():
        assert type(getattr(runtime, name)) is float and getattr(runtime, name) == value, name


@pytest.mark.parametrize("sample_time_s", [0.001, 0.004])
@pytest.mark.parametrize("transition_s", [None, 0.1])
def test_a_ramp_follows_smootherstep(sample_time_s, transition_s):
    service = Service(sample_time_s, 0.2)
    rate = 8.0
    weights = service.profile(400, 0.8, transition_s, rate, 0.25)
    seconds = transition_s if transition_s is not None else min(max(0.6 / rate, 0.02), 0.25)
    duration = max(1, int(math.floor(seconds / sample_time_s + 0.5)))
    expected = [0.2 + 0.6 * smootherstep(k / (duration - 1)) for k in range(400)]
    np.testing.assert_allclose(weights, expected, rtol=0, atol=1e-15)
    assert service.current_weight == 0.8


def test_the_shortest_rate_ramp_is_the_published_constant():
    # A tiny change at a fast rate asks for a ramp far shorter than the
    # clamp: it lasts MIN_VIBRATION_WEIGHT_TRANSITION_S.
    sample_time_s = 0.001
    service = Service(sample_time_s, 0.5)
    service.profile(1, 0.5001, None, 8.0, runtime.MAX_VIBRATION_WEIGHT_TRANSITION_S)
    transition = service.snapshot().transition
    assert transition.duration_samples == round(runtime.MIN_VIBRATION_WEIGHT_TRANSITION_S / sample_time_s)


def test_the_profile_is_the_native_result_bit_for_bit():
    arguments = (0.002, 0.1, 333, 0.95, None, 3.0, 0.25)
    expected = testing.native_weight_profile(*arguments)
    service = Service(arguments[0], arguments[1])
    assert np.array_equal(service.profile(*arguments[2:]), expected)


def test_a_ramp_continues_across_calls_and_restores_from_a_snapshot():
    whole = Service(0.001, 0.0).profile(300, 1.0, 0.2, 8.0, 0.25)
    service = Service(0.001, 0.0)
    first = service.profile(120, 1.0, 0.2, 8.0, 0.25)
    saved = service.snapshot()
    second = service.profile(180, 1.0, 0.2, 8.0, 0.25)
    assert np.array_equal(np.concatenate([first, second]), whole)
    service.restore(saved)
    assert np.array_equal(service.profile(180, 1.0, 0.2, 8.0, 0.25), second)
    assert saved.transition.elapsed_samples == 120 and saved.current_weight == first[-1]


def test_records_store_values_unchanged_and_refer_into_the_state():
    transition = Transition(0.2, 0.8, 10)
    assert (transition.start_weight, transition.target_weight, transition.duration_samples,
            transition.elapsed_samples) == (0.2, 0.8, 10, 0)
    Transition(5.0, -1.0, 0, 7)  # no validation at construction
    assert State(0.5, 0.5).transition is None
    state = State(0.4, 0.6, Transition(0.4, 0.6, 20, 5))
    inner = state.transition
    del state
    assert (inner.start_weight, inner.target_weight, inner.duration_samples, inner.elapsed_samples) == (0.4, 0.6, 20, 5)


@pytest.mark.parametrize("arguments", [(0.2, 0.8, 10.0), (0.2, 0.8, -1), (0.2, 0.8, 10, -2), ("a", 0.8, 10)])
def test_records_refuse_arguments_that_do_not_convert(arguments):
    with pytest.raises(TypeError):
        Transition(*arguments)


def test_constructor_defaults_keywords_and_checks():
    assert Service(0.01).current_weight == 1.0
    assert Service(initial_weight=0.3, sample_time_s=0.01).current_weight == 0.3
    with pytest.raises(ValueError, match=r"^sample_time_s must be positive$"):
        Service(0.0)
    with pytest.raises(ValueError, match=r"^vibration_shaping_weight must be in \[0.0, 1.0\]$"):
        Service(0.0, 2.0)


def test_reset_and_set_immediate():
    service = Service(0.01, 0.3)
    service.profile(2, 0.9, None, 8.0, 0.25)
    service.reset()
    assert service.current_weight == 1.0 and service.snapshot().transition is None
    service.set_immediate(0.25)
    assert service.current_weight == 0.25
    with pytest.raises(TypeError):
        service.set_immediate()
    with pytest.raises(ValueError):
        service.reset(1.5)
    assert service.current_weight == 0.25


PROFILE_ERRORS = {
    "target": ((4, 2.0, None, 8.0, 0.25), r"vibration_shaping_weight must be in \[0.0, 1.0\]"),
    "target with no samples": ((0, 2.0, None, 8.0, 0.25), r"vibration_shaping_weight must be in \[0.0, 1.0\]"),
    "rate": ((4, 0.5, 0.1, 0.0, 0.25), "vibration_weight_rate_per_s must be positive"),
    "maximum": ((4, 0.5, None, 8.0, -0.1), "max_transition_s must be non-negative"),
    "transition": ((4, 0.5, -0.1, 8.0, 0.25), "vibration_weight_transition_s must be non-negative"),
}


@pytest.mark.parametrize("arguments, message", PROFILE_ERRORS.values(), ids=PROFILE_ERRORS.keys())
def test_a_refused_profile_leaves_the_service_unchanged(arguments, message):
    service = Service(0.01, 0.3)
    service.profile(3, 0.9, None, 8.0, 0.25)
    before = service.snapshot()
    with pytest.raises(ValueError, match=f"^{message}$"):
        service.profile(*arguments)
    after = service.snapshot()
    assert (after.current_weight, after.transition.elapsed_samples) == (before.current_weight,
                                                                        before.transition.elapsed_samples)


def test_profile_edge_cases():
    service = Service(0.01)
    empty = service.profile(0, 0.5, None, 8.0, 0.25)
    assert empty.shape == (0,) and empty.dtype == np.float64
    assert np.array_equal(service.profile(4, 1.0, None, 8.0, 0.25), [1.0] * 4)
    with pytest.raises(TypeError):
        service.profile(4, 0.5)
    weights = service.profile(3, 0.0, None, 8.0, 0.25)
    weights[:] = 7.0
    assert service.current_weight != 7.0


def test_restore_checks_the_whole_state_first():
    service = Service(0.01, 0.5)
    with pytest.raises(ValueError, match="^transition sample counts are invalid$"):
        service.restore(State(0.1, 0.9, Transition(0.1, 0.9, 0)))
    with pytest.raises(ValueError, match="^transition sample counts are invalid$"):
        service.restore(State(0.1, 0.9, Transition(0.1, 0.9, 4, 5)))
    with pytest.raises(ValueError, match=r"^vibration_shaping_weight must be in \[0.0, 1.0\]$"):
        service.restore(State(0.1, 1.2))
    assert service.current_weight == 0.5 and service.snapshot().transition is None
    with pytest.raises(TypeError):
        service.restore(None)
