"""control.runtime.SharedAxisShaperSession: several axes, one shared impulse
per sample, against NumPy's convolution and the native session; its argument
checks; and a refused block leaving the session as it was."""

import numpy as np
import pytest

import _shaper_core
import _shaper_core_testing as testing
from shaping_references import backward_differences, held_convolution, quintic_move, zvd_taps

Session = _shaper_core.control.runtime.SharedAxisShaperSession
TS = 0.001
MODES = np.array([[2 * np.pi * 4.0, 0.05], [2 * np.pi * 11.0, 0.12]])


def command(samples, axes=3):
    return np.stack([quintic_move(samples, 0.1 * a, 1.0 + a) for a in range(axes)], axis=1)


def test_every_axis_is_the_held_convolution_with_true_differences():
    x = command(400)
    positions, velocities, accelerations, delays = Session(3, TS).shape_trajectory(x, [MODES] * 400)
    taps = zvd_taps(MODES, TS)
    assert delays.dtype == np.int64 and delays.shape == (400,) and np.all(delays == len(taps) - 1)
    for axis in range(3):
        np.testing.assert_allclose(positions[:, axis], held_convolution(x[:, axis], taps), rtol=0, atol=1e-12)
        expected_velocities, expected_accelerations = backward_differences(positions[:, axis], TS)
        np.testing.assert_allclose(velocities[:, axis], expected_velocities, rtol=1e-12, atol=1e-9)
        np.testing.assert_allclose(accelerations[:, axis], expected_accelerations, rtol=1e-12, atol=1e-6)


def test_every_sequence_form_gives_the_native_result_bit_for_bit():
    x = command(120)
    expected = [np.array(v) for v in testing.native_shape_shared_axes(x.tolist(), MODES.tolist(), TS)]
    forms = {
        "list": [MODES] * 120,
        "tuple": tuple(MODES.copy() for _ in range(120)),
        "(N,m,2) array": np.repeat(MODES[None], 120, axis=0),
        "(N,m,2) broadcast": np.broadcast_to(MODES, (120, 2, 2)),
        "(N,m,2) Fortran order": np.asfortranarray(np.repeat(MODES[None], 120, axis=0)),
        "object array of matrices": np.array([MODES] * 120 + [None], dtype=object)[:-1],
    }
    for form, params in forms.items():
        for command_form in (x, np.asfortranarray(x), np.ascontiguousarray(x[::-1])[::-1]):
            result = Session(3, TS).shape_trajectory(command_form, params)
            for got, want in zip(result, expected):
                assert np.array_equal(got, want), form


def test_blocks_continue_one_another():
    x = command(300)
    whole = Session(3, TS).shape_trajectory(x, [MODES] * 300)
    session = Session(3, TS)
    parts = [session.shape_trajectory(x[a:b], [MODES] * (b - a)) for a, b in [(0, 1), (1, 120), (120, 300)]]
    for index, full in enumerate(whole):
        assert np.array_equal(full, np.concatenate([part[index] for part in parts]))


def test_state_properties_follow_the_session():
    session = Session(3, TS, max_delay_samples=500)
    assert session.axis_count == 3
    assert session.held_inputs.shape == (0,) and session.held_inputs.dtype == np.float64
    assert np.array_equal(session.delay_samples_by_axis, [0, 0, 0])
    x = command(5)
    session.shape_trajectory(x, [MODES] * 5)
    assert np.array_equal(session.held_inputs, x[-1])
    assert session.delay_samples_by_axis.dtype == np.int64
    assert np.all(session.delay_samples_by_axis == len(zvd_taps(MODES, TS)) - 1)
    assert session.diagnostics.shaped_samples == 15
    session.reset_state()
    assert session.held_inputs.shape == (0,) and session.diagnostics.shaped_samples == 15


def test_finalize_flushes_the_shared_delay():
    session = Session(2, TS)
    empty = session.finalize()
    assert [part.shape for part in empty] == [(0, 2), (0, 2), (0, 2), (0,)]
    session.shape_trajectory(command(30, 2), [MODES] * 30)
    positions, velocities, accelerations, delays = session.finalize()
    assert positions.shape == (session.delay_samples_by_axis[0], 2)
    assert len(session.finalize(4)[0]) == 4
    with pytest.raises(ValueError, match="^sample_count must be non-negative$"):
        session.finalize(-1)


X = command(5)
ERRORS = {
    "nested list command": (X.tolist(), [MODES] * 5, "command must be a two-dimensional numpy array"),
    "1-D command": (X[:, 0], [MODES] * 5, "command must be a two-dimensional numpy array. Expected shape (N, 3); got (5,)."),
    "one column too many": (np.hstack([X, X[:, :1]]), [MODES] * 5, "command axis count must match axis_count. Expected shape (N, 3); got (5, 4)."),
    "dict": (X, {0: MODES}, "shared_modal_parameters_by_sample must be a sequence"),
    "N - 1 matrices": (X, [MODES] * 4, "shared modal parameter count must match command samples"),
    "one matrix for several rows": (X, MODES, "shared modal parameter count must match command samples"),
    "item 3 a list": (X, [MODES] * 3 + [MODES.tolist(), MODES],
                      "shared_modal_parameters_by_sample must be a non-empty (m,2) numpy array"),
    "item 0 of 3 columns": (X, [np.ones((2, 3))] + [MODES] * 4,
                            "shared_modal_parameters_by_sample must have shape (m, 2). Expected shape (m, 2); got (2, 3)."),
    "item 4 empty": (X, [MODES] * 4 + [np.ones((0, 2))], "shared_modal_parameters_by_sample cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."),
    "(N,0,2)": (X, np.ones((5, 0, 2)), "shared_modal_parameters_by_sample cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."),
    "damping 1 at item 2": (X, [MODES] * 2 + [np.array([[30.0, 1.0]])] + [MODES] * 2,
                            "Damping ratio must be between 0 and 1"),
    "infinite frequency at item 4": (X, [MODES] * 4 + [np.array([[np.inf, 0.1]])],
                                     "Natural frequency must be positive"),
}


@pytest.mark.parametrize("case", ERRORS.values(), ids=ERRORS.keys())
def test_a_refused_block_leaves_the_session_as_an_untouched_one(case):
    block, params, message = case
    refused, untouched = Session(3, TS), Session(3, TS)
    warm_up = command(50)[::-1]
    refused.shape_trajectory(warm_up, [MODES] * 50)
    untouched.shape_trajectory(warm_up, [MODES] * 50)

    with pytest.raises(ValueError) as caught:
        refused.shape_trajectory(block, params)
    assert caught.value.args == (message,)

    follow_up = command(70)
    for a, b in zip(refused.shape_trajectory(follow_up, [MODES[:1]] * 70),
                    untouched.shape_trajectory(follow_up, [MODES[:1]] * 70)):
        assert np.array_equal(a, b)
    assert refused.diagnostics.shaped_samples == untouched.diagnostics.shaped_samples


@pytest.mark.parametrize("arguments, message", [
    ((0, TS), "axis_count must be positive"),
    ((2, 0.0), "Sampling time must be positive"),
    ((2, TS, -1), "max_delay_samples must be non-negative"),
])
def test_constructor_values_are_refused_by_the_session(arguments, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Session(*arguments)


def test_an_empty_block_shapes_nothing():
    session = Session(2, TS)
    positions, _, _, delays = session.shape_trajectory(np.zeros((0, 2)), [])
    assert positions.shape == (0, 2) and delays.shape == (0,)
