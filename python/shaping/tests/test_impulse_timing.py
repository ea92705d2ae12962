"""impulse_timing on control.runtime's two shapers and on the backend
configuration: the accrued-phase taps against their definition walked in
Python, constant modes shaped bit for bit as under "instantaneous", tails
shaped with given modes, and every unknown timing refused by name."""

import numpy as np
import pytest

import _shaper_core
from backend_scene import configuration, session
from shaping_references import accrued_phase_taps, quintic_move, varying_convolution

runtime = _shaper_core.control.runtime
ImpulseShaper = runtime.ImpulseShaper
Session = runtime.SharedAxisShaperSession
TS = 0.002


def drifting_modes(samples):
    """Two modes whose frequencies drift apart over the samples, as a pose
    that changes during a move moves them."""
    u = np.linspace(0.0, 1.0, samples)
    return [np.array([[2 * np.pi * (3.0 + 0.8 * s), 0.05], [2 * np.pi * (9.0 - 1.5 * s), 0.1]]) for s in u]


def test_accrued_taps_are_where_the_walked_phase_reaches_pi_and_two_pi():
    samples = 360
    x = quintic_move(samples, 0.0, 1.0)
    modes = drifting_modes(samples)
    shaper = ImpulseShaper(TS, impulse_timing="accrued_phase")
    positions, _, _ = shaper.shape_trajectory(x, modes)
    assert (shaper.impulse_timing, ImpulseShaper(TS).impulse_timing) == ("accrued_phase", "instantaneous")
    taps = [accrued_phase_taps(modes, k, TS) for k in range(samples)]
    np.testing.assert_allclose(positions, varying_convolution(x, taps), rtol=0, atol=1e-12)



def test_the_newest_taps_and_the_largest_delay_are_reported():
    samples = 200
    x = quintic_move(samples)
    modes = drifting_modes(samples)
    shaper = ImpulseShaper(TS, impulse_timing="accrued_phase")
    delays = []
    for k in range(samples):
        shaper.shape_sample(x[k], modes[k])
        delays.append(shaper.M)
        if k % 50 == 49:
            np.testing.assert_allclose(shaper.impulse, accrued_phase_taps(modes, k, TS), rtol=0, atol=1e-12)
    assert shaper.diagnostics.largest_delay_samples == max(delays)


@pytest.mark.parametrize("modes", [np.array([[25.0, 0.04]]), np.array([[25.0, 0.04], [70.0, 0.15]])])
def test_constant_modes_shape_bit_for_bit_as_the_instantaneous_timing(modes):
    x = quintic_move(500)
    accrued = ImpulseShaper(TS, impulse_timing="accrued_phase")
    instantaneous = ImpulseShaper(TS)
    for got, want in zip(accrued.shape_trajectory(x, modes), instantaneous.shape_trajectory(x, modes)):
        assert np.array_equal(got, want)
    assert accrued.finalize() == instantaneous.finalize()
    rows = np.column_stack([x, -x])
    shared = Session(2, TS, impulse_timing="accrued_phase").shape_trajectory(rows, [modes] * 500)
    for got, want in zip(shared, Session(2, TS).shape_trajectory(rows, [modes] * 500)):
        assert np.array_equal(got, want)


def test_a_shared_session_shapes_each_axis_as_its_own_shaper():
    samples = 250
    x = quintic_move(samples)
    modes = drifting_modes(samples)
    alone = ImpulseShaper(TS, impulse_timing="accrued_phase").shape_trajectory(x, modes)
    session_ = Session(3, TS, impulse_timing="accrued_phase")
    shared = session_.shape_trajectory(np.column_stack([x, x, x]), modes)
    assert session_.impulse_timing == "accrued_phase"
    for axis in range(3):
        for got, want in zip(shared[:3], alone):
            assert np.array_equal(got[:, axis], want)


@pytest.mark.parametrize("timing", ["instantaneous", "accrued_phase"])
def test_tails_with_modes_feed_the_held_input_as_samples_of_those_modes(timing):
    x = quintic_move(80)
    modes = drifting_modes(83)
    shaper, twin = ImpulseShaper(TS, impulse_timing=timing), ImpulseShaper(TS, impulse_timing=timing)
    assert shaper.finalize_with_modes(modes[:3]) == []  # nothing held yet
    shaper.shape_trajectory(x, modes[:80])
    twin.shape_trajectory(x, modes[:80])
    tail = shaper.finalize_with_modes(modes[80:])
    assert tail == [twin.shape_sample(x[-1], m) for m in modes[80:]]
    assert (shaper.diagnostics.tail_samples, shaper.diagnostics.shaped_samples) == (3, 80)

    session_, session_twin = Session(2, TS, impulse_timing=timing), Session(2, TS, impulse_timing=timing)
    rows = np.column_stack([x, 2 * x])
    session_.shape_trajectory(rows, modes[:80])
    session_twin.shape_trajectory(rows, modes[:80])
    shaped_tail = session_.finalize_with_modes(np.stack(modes[80:]))
    expected = session_twin.shape_trajectory(np.repeat(rows[-1:], 3, axis=0), modes[80:])
    for got, want in zip(shaped_tail, expected):
        assert np.array_equal(got, want)


BAD_TAILS = {
    "nan frequency": ([np.array([[np.nan, 0.05]])], "Natural frequency must be positive", "modal_parameters"),
    "damping of one": ([np.array([[20.0, 1.0]])], "Damping ratio must be between 0 and 1", "modal_parameters"),
    "three columns": ([np.ones((1, 3))], "tail_params must have shape (m, 2). Expected shape (m, 2); got (1, 3).", "tail_params"),
    "not a sequence": (np.float64(3.0), "tail_params must be a sequence", "tail_params"),
}


@pytest.mark.parametrize("tail, message, field", BAD_TAILS.values(), ids=BAD_TAILS.keys())
def test_a_refused_tail_leaves_the_shaper_as_it_was(tail, message, field):
    x = quintic_move(60)
    modes = drifting_modes(61)
    shaper, twin = ImpulseShaper(TS, impulse_timing="accrued_phase"), ImpulseShaper(TS, impulse_timing="accrued_phase")
    shaper.shape_trajectory(x, modes[:60])
    twin.shape_trajectory(x, modes[:60])
    with pytest.raises(ValueError) as refused:
        shaper.finalize_with_modes(tail)
    assert (refused.value.args, refused.value.field) == ((message,), field)
    assert shaper.finalize_with_modes([modes[60]]) == twin.finalize_with_modes([modes[60]])


UNKNOWN_TIMINGS = {
    "impulse shaper": lambda timing: ImpulseShaper(TS, impulse_timing=timing),
    "shared session": lambda timing: Session(2, TS, impulse_timing=timing),
    "backend configuration": lambda timing: configuration(impulse_timing=timing),
}


@pytest.mark.parametrize("timing", ["ACCRUED_PHASE", "accrued", "", "accrued_phase "])
@pytest.mark.parametrize("make", UNKNOWN_TIMINGS.values(), ids=UNKNOWN_TIMINGS.keys())
def test_an_unknown_timing_is_refused_naming_the_field(make, timing):
    with pytest.raises(ValueError) as refused:
        make(timing)
    assert refused.value.args == ("impulse_timing must be 'instantaneous' or 'accrued_phase'",)
    assert refused.value.field == "impulse_timing"


def test_the_configuration_and_the_capabilities_show_the_timing():
    assert configuration().impulse_timing == "instantaneous"
    chosen = configuration(impulse_timing="accrued_phase")
    assert chosen.impulse_timing == "accrued_phase"
    core = _shaper_core.ShaperCore(chosen)
    assert core.configuration.impulse_timing == "accrued_phase"
    assert core.capabilities.impulse_timing == "accrued_phase"
    assert core.capabilities.supported_impulse_timings == ("instantaneous", "accrued_phase")
    assert session().capabilities.impulse_timing == "instantaneous"
