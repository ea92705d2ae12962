"""control.runtime.ImpulseShaper: taps and shaped trajectories against the
textbook ZVD, NumPy's convolution and SciPy's simulation of the mode; every
form of modal argument; the argument checks; and a refused call leaving the
shaper as it was."""

import numpy as np
import pytest
from scipy import signal

import _shaper_core
import _shaper_core_testing as testing
from shaping_references import backward_differences, held_convolution, quintic_move, zvd_taps

ImpulseShaper = _shaper_core.control.runtime.ImpulseShaper
TS = 0.001
ONE_MODE = np.array([[2 * np.pi * 4.0, 0.05]])
TWO_MODES = np.array([[2 * np.pi * 4.0, 0.05], [2 * np.pi * 11.0, 0.12]])


@pytest.mark.parametrize("modes", [ONE_MODE, TWO_MODES, np.array([[2 * np.pi * 25.0, 0.3]]),
                                   np.array([[2 * np.pi * 125.0, 0.0]])[:, :1] * [[1, 0]] + [[0, 0.01]]],
                         ids=["4 Hz", "4 and 11 Hz", "25 Hz damped", "125 Hz: 2 samples per impulse"])
@pytest.mark.parametrize("sample_time_s", [0.001, 0.004])
def test_taps_are_the_textbook_zvd(modes, sample_time_s):
    taps, delay = ImpulseShaper(sample_time_s).compute_zvd_shaper(modes)
    expected = zvd_taps(modes, sample_time_s)
    assert delay == len(expected) - 1 and len(taps) == delay + 1
    np.testing.assert_allclose(taps, expected, rtol=0, atol=1e-14)
    assert abs(taps.sum() - 1.0) < 1e-12


@pytest.mark.parametrize("modes", [ONE_MODE, TWO_MODES], ids=["one mode", "two modes"])
@pytest.mark.parametrize("samples", [1, 2, 3, 500])
def test_a_trajectory_is_the_held_convolution_with_true_differences(modes, samples):
    x = quintic_move(samples)
    positions, velocities, accelerations = ImpulseShaper(TS).shape_trajectory(x, modes)
    expected = held_convolution(x, zvd_taps(modes, TS))
    np.testing.assert_allclose(positions, expected, rtol=0, atol=1e-12)
    expected_velocities, expected_accelerations = backward_differences(positions, TS)
    np.testing.assert_allclose(velocities, expected_velocities, rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(accelerations, expected_accelerations, rtol=1e-12, atol=1e-6)


def residual_amplitude(command, modes, sample_time_s, settle_after):
    natural_frequency, damping = modes[0]
    mode = signal.lti([natural_frequency**2], [1.0, 2.0 * damping * natural_frequency, natural_frequency**2])
    time = np.arange(len(command)) * sample_time_s
    # Relative to the start, so the mode starts at rest.
    relative = command - command[0]
    _, response, _ = signal.lsim(mode, relative, time)
    return np.max(np.abs(response[settle_after:] - relative[-1]))


def test_the_shaped_move_leaves_at_least_fifty_times_less_residual_vibration():
    # A 0.15 s move excites the 4 Hz mode (0.25 s period) strongly.
    move = quintic_move(150)
    hold = np.full(2000, move[-1])
    shaper = ImpulseShaper(TS)
    shaped, _, _ = shaper.shape_trajectory(move, ONE_MODE)
    tail = np.array([sample[0] for sample in shaper.finalize()])
    raw_command = np.concatenate([move, hold])
    shaped_command = np.concatenate([shaped, tail, hold[: len(hold) - len(tail)]])
    raw = residual_amplitude(raw_command, ONE_MODE, TS, len(move))
    shaped_residual = residual_amplitude(shaped_command, ONE_MODE, TS, len(move) + len(tail))
    assert raw > 0.05
    assert raw / shaped_residual >= 50.0, (raw, shaped_residual)


def modal_argument_forms(modes, samples):
    stacked = np.repeat(modes[None], samples, axis=0)
    return {
        "(m,2) array": modes,
        "(m,2) Fortran order": np.asfortranarray(modes),
        "(m,2) reversed view": modes[::-1].copy()[::-1],
        "one-item list": [modes],
        "list of one object N times": [modes] * samples,
        "list of N copies": [modes.copy() for _ in range(samples)],
        "(N,m,2) array": stacked,
        "(N,m,2) broadcast, zero strides": np.broadcast_to(modes, (samples,) + modes.shape),
        "(N,m,2) float32 of float32 values": stacked.astype(np.float32).astype(np.float64),
    }


@pytest.mark.parametrize("modes", [ONE_MODE, TWO_MODES], ids=["one mode", "two modes"])
def test_every_modal_argument_form_gives_the_native_result_bit_for_bit(modes):
    x = quintic_move(300)
    reference = [np.array(v) for v in testing.native_shape_trajectory(list(x), modes.tolist(), TS)]
    for form, params in modal_argument_forms(modes, len(x)).items():
        expected = reference
        if form.startswith("(N,m,2) float32"):
            expected = [np.array(v) for v in testing.native_shape_trajectory(
                list(x), modes.astype(np.float32).astype(float).tolist(), TS)]
        result = ImpulseShaper(TS).shape_trajectory(x, params)
        for got, want in zip(result, expected):
            assert np.array_equal(got, want), form
    by_sample = ImpulseShaper(TS)
    samples = np.array([by_sample.shape_sample(value, modes) for value in x])
    assert np.array_equal(samples.T, np.array(reference))


def test_integer_arrays_are_cast_to_float64():
    shaper = ImpulseShaper(0.01)
    modes = np.array([[30, 0]])  # damping 0 is refused, so cast one row only
    with pytest.raises(ValueError, match="^Damping ratio must be between 0 and 1$"):
        shaper.shape_trajectory(np.arange(5), modes)
    positions, _, _ = shaper.shape_trajectory(np.arange(5, dtype=np.int32), ONE_MODE.astype(np.float32))
    expected = held_convolution(np.arange(5.0), zvd_taps(ONE_MODE.astype(np.float32), 0.01))
    np.testing.assert_allclose(positions, expected, atol=1e-12)


def test_reset_false_continues_from_the_previous_histories():
    x = quintic_move(400)
    whole = ImpulseShaper(TS).shape_trajectory(x, ONE_MODE)
    split = ImpulseShaper(TS)
    first = split.shape_trajectory(x[:150], ONE_MODE)
    second = split.shape_trajectory(x[150:], ONE_MODE, reset=False)
    for full, a, b in zip(whole, first, second):
        assert np.array_equal(full, np.concatenate([a, b]))
    again = split.shape_trajectory(x, ONE_MODE)  # reset by default
    assert all(np.array_equal(a, b) for a, b in zip(whole, again))


def test_state_properties_follow_the_shaper():
    shaper = ImpulseShaper(TS, max_delay_samples=400)
    assert (shaper.Ts, shaper.max_delay_samples, shaper.M, shaper.held_input) == (TS, 400, 0, None)
    assert np.array_equal(shaper.impulse, [1.0])
    shaper.shape_sample(0.5, ONE_MODE)
    taps = zvd_taps(ONE_MODE, TS)
    assert shaper.M == len(taps) - 1 and shaper.held_input == 0.5
    np.testing.assert_allclose(shaper.impulse, taps, atol=1e-14)
    shaper.reset_state()
    assert (shaper.M, shaper.held_input) == (0, None)
    assert shaper.diagnostics.shaped_samples == 1  # diagnostics survive a reset


def test_finalize_flushes_the_delay_by_default():
    shaper = ImpulseShaper(TS)
    assert shaper.finalize() == []
    shaper.shape_trajectory(quintic_move(50), ONE_MODE)
    tail = shaper.finalize()
    assert len(tail) == shaper.M and all(isinstance(v, float) for sample in tail for v in sample)
    assert shaper.finalize(0) == []
    assert len(shaper.finalize(3)) == 3
    with pytest.raises(ValueError, match="^sample_count must be non-negative$"):
        shaper.finalize(-1)


def test_compute_zvd_shaper_leaves_the_shaper_unchanged():
    shaper = ImpulseShaper(TS)
    shaper.shape_sample(1.0, ONE_MODE)
    before = (shaper.M, shaper.impulse.copy(), shaper.diagnostics.impulse_computations)
    taps, delay = shaper.compute_zvd_shaper(TWO_MODES)
    assert len(taps) == delay + 1 and delay != before[0]
    assert (shaper.M, shaper.diagnostics.impulse_computations) == (before[0], before[2])
    assert np.array_equal(shaper.impulse, before[1])


def test_diagnostics_are_independent_copies():
    shaper = ImpulseShaper(TS)
    first = shaper.diagnostics
    shaper.shape_trajectory(quintic_move(10), ONE_MODE)
    second = shaper.diagnostics
    assert first is not second
    assert (first.shaped_samples, second.shaped_samples) == (0, 10)
    assert second.impulse_computations == 1 and second.impulse_reuse_hits == 9


def test_returned_arrays_are_writeable_and_owned():
    positions, _, _ = ImpulseShaper(TS).shape_trajectory(quintic_move(5), ONE_MODE)
    assert positions.flags.writeable and positions.flags.c_contiguous and positions.dtype == np.float64


X = quintic_move(6)
ARGUMENT_ERRORS = {
    "x as list": (list(X), ONE_MODE, "x must be a non-empty 1D numpy array"),
    "x empty": (np.zeros(0), ONE_MODE, "x must be a non-empty 1D numpy array. Expected shape (N,) with N >= 1; got (0,)."),
    "x 2-D": (X[None], ONE_MODE, "x must be a non-empty 1D numpy array. Expected shape (N,) with N >= 1; got (1, 6)."),
    "x checked before params": (np.zeros(0), "not params",
                                "x must be a non-empty 1D numpy array. Expected shape (N,) with N >= 1; got (0,)."),
    "(1,m,2) for N > 1": (X, ONE_MODE[None],
                          "varying_params must be (m,2) or (N,m,2) ndarray. Expected shape (m, 2) or (6, m, 2); got (1, 1, 2)."),
    "(N,m,3)": (X, np.ones((6, 1, 3)),
                "varying_params must be (m,2) or (N,m,2) ndarray. Expected shape (m, 2) or (6, m, 2); got (6, 1, 3)."),
    "1-D params": (X, np.ones(2),
                   "varying_params must be (m,2) or (N,m,2) ndarray. Expected shape (m, 2) or (6, m, 2); got (2,)."),
    "tuple": (X, (ONE_MODE,), "varying_params must be a list or numpy array"),
    "None": (X, None, "varying_params must be a list or numpy array"),
    "list of 2 for N = 6": (X, [ONE_MODE] * 2,
                            "varying_params list must have length 1 or N. Expected length 1 or 6; got 2."),
    "empty list": (X, [], "varying_params list must have length 1 or N. Expected length 1 or 6; got 0."),
    "(0,2)": (X, np.ones((0, 2)), "varying_params cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."),
    "(3,3)": (X, np.ones((3, 3)), "varying_params must have shape (m, 2). Expected shape (m, 2); got (3, 3)."),
    "first item a list": (X, [ONE_MODE.tolist()], "each params item must be a non-empty (m,2) numpy array"),
    "first item (m,3)": (X, [np.ones((1, 3))] * 6, "each params item must have shape (m, 2). Expected shape (m, 2); got (1, 3)."),
    "(N,0,2)": (X, np.ones((6, 0, 2)), "each params item cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."),
    "second item a list": (X, [ONE_MODE, ONE_MODE.tolist()] + [ONE_MODE] * 4,
                           "frf_params must be a non-empty (m,2) numpy array"),
    "last item (m,3)": (X, [ONE_MODE] * 5 + [np.ones((1, 3))], "frf_params must have shape (m, 2). Expected shape (m, 2); got (1, 3)."),
    "middle item empty": (X, [ONE_MODE] * 3 + [np.ones((0, 2))] + [ONE_MODE] * 2, "frf_params cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."),
    "damping 1.5 at item 4": (X, [ONE_MODE] * 4 + [np.array([[20.0, 1.5]])] + [ONE_MODE],
                              "Damping ratio must be between 0 and 1"),
    "NaN frequency at item 1": (X, [ONE_MODE, np.array([[np.nan, 0.1]])] + [ONE_MODE] * 4,
                                "Natural frequency must be positive"),
    "damping 0 in (m,2)": (X, np.array([[20.0, 0.0]]), "Damping ratio must be between 0 and 1"),
}


@pytest.mark.parametrize("case", ARGUMENT_ERRORS.values(), ids=ARGUMENT_ERRORS.keys())
def test_a_refused_call_leaves_the_shaper_as_an_untouched_one(case):
    x, params, message = case
    refused, untouched = ImpulseShaper(TS), ImpulseShaper(TS)
    warm_up = quintic_move(40)[::-1]
    refused.shape_trajectory(warm_up, TWO_MODES)
    untouched.shape_trajectory(warm_up, TWO_MODES)

    with pytest.raises(ValueError) as caught:
        refused.shape_trajectory(x, params)
    assert caught.value.args == (message,)

    follow_up = quintic_move(80)
    for a, b in zip(refused.shape_trajectory(follow_up, ONE_MODE, reset=False),
                    untouched.shape_trajectory(follow_up, ONE_MODE, reset=False)):
        assert np.array_equal(a, b)
    assert refused.diagnostics.shaped_samples == untouched.diagnostics.shaped_samples
    assert refused.diagnostics.impulse_computations == untouched.diagnostics.impulse_computations


def test_a_numpy_error_passes_unchanged():
    with pytest.raises(ValueError, match="could not convert string to float"):
        ImpulseShaper(TS).shape_trajectory(np.array(["a", "b"]), ONE_MODE)


@pytest.mark.parametrize("arguments, message", [
    ((0.0,), "Sampling time must be positive"),
    ((float("nan"),), "Sampling time must be positive"),
    ((0.01, -1), "max_delay_samples must be non-negative"),
])
def test_constructor_values_are_refused_by_the_shaper(arguments, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        ImpulseShaper(*arguments)


def test_a_fixed_capacity_refuses_a_longer_impulse():
    shaper = ImpulseShaper(TS, max_delay_samples=100)
    with pytest.raises(ValueError, match="exceeds fixed shaper history capacity"):
        shaper.shape_sample(0.0, ONE_MODE)
    assert shaper.M == 0


def test_arguments_by_keyword():
    shaper = ImpulseShaper(Ts=TS, max_delay_samples=None)
    shaper.shape_trajectory(x=quintic_move(4), varying_params=ONE_MODE, reset=False)
    shaper.shape_sample(x_i=1.0, frf_params=ONE_MODE)
    assert shaper.finalize(sample_count=2)
    assert shaper.compute_zvd_shaper(params_array=ONE_MODE)[1] == shaper.M
