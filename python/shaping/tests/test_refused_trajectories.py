"""A process_trajectory() call refused for the shape of one of its arrays
changes nothing: not the payload it carries, nor the modes inferred with
it, nor the samples the session remembers. The next good call of the
session gives, to the bit, what it gives on a session that never saw the
refusal."""

import numpy as np
import pytest

from backend_scene import derivative, quintic_move, session
import _shaper_core

ADAPTIVE = _shaper_core.control.shaper.ModalInferenceStrategy.ADAPTIVE
MOVE = quintic_move()
SPLIT = len(MOVE) // 2
VELOCITY = derivative(MOVE)
ACCELERATION = derivative(VELOCITY)
# Far from the session's own 0 kg: the inertia feature, and with it the
# modes the network infers, follow the payload.
REFUSED_PAYLOAD_KG = 2.0


def call(rows):
    """The arguments of one call over `rows` of the move, with the derivatives
    of the whole move, so that the second half continues the first and the
    session does not reset between them."""
    return dict(command=MOVE[rows], command_dot=VELOCITY[rows], command_ddot=ACCELERATION[rows],
                modal_inference_strategy=ADAPTIVE, residual_shaping_strategy=None)


FIRST, NEXT = call(slice(0, SPLIT + 1)), call(slice(SPLIT, None))


def outcome(core, arguments):
    shaped = core.process_trajectory(**arguments)
    return (shaped.positions, shaped.velocities, shaped.accelerations, shaped.time,
            core.last_effective_modal_params_sequence, core.configuration.tcp_payload_mass_kg)


def assert_same(got, expected):
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        if isinstance(a, np.ndarray):
            assert a.shape == b.shape and a.tobytes() == b.tobytes()
        elif isinstance(a, list):
            assert len(a) == len(b)
            for sample_a, sample_b in zip(a, b):
                assert all(x.tobytes() == y.tobytes() for x, y in zip(sample_a, sample_b))
        else:
            assert a == b


def reshaped(values, kind):
    return {"a row more": lambda: np.vstack([values, values[-1:]]),
            "a row fewer": lambda: values[:-1],
            "a column more": lambda: np.hstack([values, values[:, :1]]),
            "a column fewer": lambda: values[:, :-1],
            "transposed": lambda: values.T,
            "empty": lambda: values[:0]}[kind]()


def lengthened(count, kind):
    return {"one more": np.linspace(0.0, 1.0, count + 1), "one fewer": np.linspace(0.0, 1.0, count - 1),
            "empty": np.zeros(0)}[kind]


ROWS = len(NEXT["command"])
TIMES = np.arange(ROWS) * 0.004
REFUSALS = {
    **{f"{name} {kind}": (lambda name=name, kind=kind: {name: reshaped(NEXT[name], kind)})
       for name in ("command", "command_dot", "command_ddot")
       for kind in ("a row more", "a row fewer", "a column more", "a column fewer", "transposed", "empty")},
    **{f"time_vector {kind}": (lambda kind=kind: {"time_vector": TIMES[0] + lengthened(ROWS, kind) * TIMES[-1]})
       for kind in ("one more", "one fewer", "empty")},
    **{f"weight profile {kind}": (lambda kind=kind: {"vibration_shaping_weight_profile": lengthened(ROWS, kind)})
       for kind in ("one more", "one fewer", "empty")},
}


@pytest.fixture(scope="module")
def reference():
    """What the next call gives on a session that never saw a refusal."""
    core = session()
    outcome(core, FIRST)
    return outcome(core, NEXT)


def test_the_refused_payload_would_change_the_next_call(reference):
    # Without this the table below could not tell a kept payload from none.
    core = session()
    outcome(core, FIRST)
    loaded = outcome(core, {**NEXT, "tcp_payload_mass_kg": REFUSED_PAYLOAD_KG})
    assert loaded[-1] == REFUSED_PAYLOAD_KG
    # Other modes, another tail: compared where both run.
    rows = min(len(loaded[0]), len(reference[0]))
    assert np.abs(loaded[0][:rows] - reference[0][:rows]).max() > 1e-6
    first_mode = lambda result: result[4][-1][0][0, 0]  # noqa: E731
    assert abs(first_mode(loaded) - first_mode(reference)) > 1e-3


@pytest.mark.parametrize("broken", REFUSALS.values(), ids=REFUSALS.keys())
def test_a_shape_refusal_leaves_the_session_as_a_fresh_one(reference, broken):
    core = session()
    outcome(core, FIRST)
    with pytest.raises(ValueError):
        core.process_trajectory(**{**NEXT, **broken(), "tcp_payload_mass_kg": REFUSED_PAYLOAD_KG})
    assert core.configuration.tcp_payload_mass_kg == 0.0
    assert_same(outcome(core, NEXT), reference)
