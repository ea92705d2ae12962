"""The lifted block shaper: carried state, agreement with per-axis shapers, result layout."""

import numpy as np
import pytest

import impulse_shaper

SAMPLE_TIME_S = 0.005
KEYS = [
    "positions", "velocities", "accelerations", "final_input_history", "final_y_history",
    "final_v_history", "final_a_history", "final_impulse", "final_M", "M_sequence", "buffers_seeded",
    "profile_impulse_seconds", "profile_schedule_seconds", "profile_tap_seconds",
    "profile_history_seconds", "profile_finalize_seconds",
]


def command_block(samples, axes=3):
    t = np.arange(samples)[:, None] * SAMPLE_TIME_S
    return np.sin(2.0 * t * np.arange(1, axes + 1)) + 0.4 * t


def changing_modes(samples):
    """One or two modes per sample; the delay drifts and jumps."""
    params = []
    for i in range(samples):
        f_hz = 3.0 + 2.0 * np.sin(0.02 * i) + (4.0 if (i // 60) % 2 else 0.0)
        mode = [[2 * np.pi * f_hz, 0.04]]
        if i % 9 == 4:
            mode.append([2 * np.pi * 25.0, 0.1])
        params.append(np.array(mode))
    return params


def fresh_state(axes, input_rows=1, output_rows=3):
    return dict(
        initial_input_history=np.zeros((input_rows, axes)),
        initial_y_history=np.zeros((output_rows, axes)),
        initial_v_history=np.zeros((output_rows, axes)),
        initial_a_history=np.zeros((output_rows, axes)),
        initial_M=0,
        initial_buffers_seeded=False,
    )


def next_state(result):
    return dict(
        initial_input_history=result["final_input_history"],
        initial_y_history=result["final_y_history"],
        initial_v_history=result["final_v_history"],
        initial_a_history=result["final_a_history"],
        initial_M=result["final_M"],
        initial_buffers_seeded=result["buffers_seeded"],
    )


def shape(command, params, state):
    return impulse_shaper.shape_shared_axes_lifted(
        command=command, params_sequence=params, sample_time=SAMPLE_TIME_S, **state
    )


@pytest.mark.parametrize(
    "input_rows, output_rows, params",
    [
        (1, 3, changing_modes(400)),  # the history follows the delay
        (120, 4, [np.array([[2 * np.pi * f, 0.05]]) for f in np.linspace(3.0, 9.0, 400)]),  # fixed capacity
    ],
    ids=["delay tracking", "fixed capacity"],
)
@pytest.mark.parametrize("cuts", [[200], [1, 2, 3], [37, 150, 151, 399]])
def test_chained_blocks_equal_one_block(input_rows, output_rows, params, cuts):
    command = command_block(len(params))
    whole = shape(command, params, fresh_state(3, input_rows, output_rows))

    pieces = []
    state = fresh_state(3, input_rows, output_rows)
    for begin, end in zip([0] + cuts, cuts + [len(params)]):
        piece = shape(command[begin:end], params[begin:end], state)
        pieces.append(piece)
        state = next_state(piece)

    for key in ["positions", "velocities", "accelerations", "M_sequence"]:
        np.testing.assert_array_equal(np.concatenate([p[key] for p in pieces]), whole[key], err_msg=key)
    for key in ["final_input_history", "final_y_history", "final_v_history", "final_a_history", "final_impulse"]:
        np.testing.assert_array_equal(pieces[-1][key], whole[key], err_msg=key)
    assert pieces[-1]["final_M"] == whole["final_M"]


def test_shared_block_equals_one_shaper_per_axis():
    params = changing_modes(300)
    command = command_block(len(params))
    block = shape(command, params, fresh_state(3))

    for axis in range(command.shape[1]):
        shaper = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S)
        alone = [shaper.shape_sample(x, p) for x, p in zip(command[:, axis], params)]
        np.testing.assert_allclose(block["positions"][:, axis], alone, rtol=0, atol=1e-12)
    assert list(block["M_sequence"]) == [
        impulse_shaper.ImpulseShaper(SAMPLE_TIME_S).compute_zvd_shaper(p)[1] for p in params
    ]


def test_accelerations_are_second_differences_of_the_positions():
    # A parabola with second derivative 2 through a unit-gain filter keeps it.
    samples = 300
    t = np.arange(samples) * SAMPLE_TIME_S
    command = np.column_stack([t**2, -3.0 * t**2])
    params = [np.array([[2 * np.pi * 8.0, 0.05]])] * samples
    result = shape(command, params, fresh_state(2))
    delay = result["final_M"]
    np.testing.assert_allclose(result["accelerations"][delay + 3:], [[2.0, -6.0]] * (samples - delay - 3),
                               rtol=0, atol=1e-6)
    y = result["positions"]
    np.testing.assert_allclose(result["accelerations"][2:], (y[2:] - 2 * y[1:-1] + y[:-2]) / SAMPLE_TIME_S**2,
                               rtol=1e-9, atol=1e-9)


def test_result_holds_sixteen_keys_in_order_and_empty_blocks_work():
    result = shape(np.zeros((0, 2)), [], fresh_state(2))
    assert list(result) == KEYS
    for key in ["positions", "velocities", "accelerations"]:
        assert result[key].shape == (0, 2)
    assert result["M_sequence"].shape == (0,)
    assert result["final_impulse"].tolist() == [1.0]
    assert result["final_M"] == 0 and result["buffers_seeded"] is False

    filled = shape(command_block(50, 2), changing_modes(50), fresh_state(2))
    assert list(filled) == KEYS
    assert filled["M_sequence"].dtype == np.int32
    assert filled["positions"].dtype == np.float64 and filled["positions"].shape == (50, 2)
    assert isinstance(filled["final_M"], int) and isinstance(filled["buffers_seeded"], bool)
    assert all(isinstance(filled[k], float) and filled[k] >= 0.0 for k in KEYS if k.startswith("profile_"))


def test_returned_arrays_are_independent_copies():
    params = changing_modes(80)
    command = command_block(80)
    first = shape(command, params, fresh_state(3))
    first["final_y_history"][:] = 1e9
    first["positions"][:] = 1e9
    again = shape(command, params, fresh_state(3))
    assert np.abs(again["final_y_history"]).max() < 1e3
    np.testing.assert_array_equal(shape(command, params, fresh_state(3))["positions"], again["positions"])


def broken(**changes):
    arguments = dict(command=command_block(4, 2), params_sequence=changing_modes(4),
                     sample_time=SAMPLE_TIME_S, **fresh_state(2))
    arguments.update(changes)
    return arguments


@pytest.mark.parametrize(
    "arguments, message",
    [
        (broken(sample_time=float("nan"), initial_M=-1), "sample_time must be positive"),
        (broken(sample_time=0.0), "sample_time must be positive"),
        (broken(initial_M=-1), "initial_M must be non-negative"),
        (broken(command=np.zeros((4, 0))), "command and initial histories must be non-empty 2D arrays. Expected shape (N, A) with A >= 1 for command; got (4, 0)."),
        (broken(initial_input_history=np.zeros((0, 2))), "command and initial histories must be non-empty 2D arrays. Expected shape (H, A) with H >= 1 for initial_input_history; got (0, 2)."),
        (broken(params_sequence=changing_modes(3)), "params_sequence length must match command samples. Expected length 4; got 3."),
        (broken(initial_v_history=np.zeros((3, 1))), "history axis counts must match command axis count. Expected shape (H, 2) for initial_v_history; got (3, 1)."),
        (broken(initial_y_history=np.zeros((0, 2)), initial_v_history=np.zeros((0, 2)),
                initial_a_history=np.zeros((0, 2))), "output histories must be non-empty. Expected shape (H, 2) with H >= 1 for initial_y_history; got (0, 2)."),
        (broken(initial_a_history=np.zeros((5, 2))), "output history lengths must match. Expected shape (3, 2) for initial_a_history; got (5, 2)."),
        (broken(initial_input_history=np.zeros((30, 2))),
         "computed ZVD delay exceeds fixed shaper history capacity"),
        (broken(params_sequence=changing_modes(3) + [np.array([[10.0, 1.2]])]),
         "Damping ratio must be between 0 and 1"),
    ],
)
def test_argument_errors_are_value_errors_that_write_nothing(arguments, message):
    before = {k: v.copy() for k, v in arguments.items() if isinstance(v, np.ndarray)}
    with pytest.raises(ValueError) as error:
        impulse_shaper.shape_shared_axes_lifted(**arguments)
    assert str(error.value) == message
    for key, value in before.items():
        np.testing.assert_array_equal(arguments[key], value, err_msg=key)
