"""Whole-trajectory shaping: against NumPy's convolution, on one thread and several."""

import contextlib
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import impulse_shaper

SAMPLE_TIME_S = 0.002


def held_convolution(x, impulse):
    """The shaped positions with their tail: x[0] held before the start and
    the last input held after the end, convolved with one impulse."""
    delay = len(impulse) - 1
    padded = np.concatenate([np.full(delay, x[0]), x, np.full(delay, x[-1])])
    return np.convolve(padded, impulse, mode="valid")


def smooth_move(samples):
    t = np.linspace(0.0, 1.0, samples)
    return 0.3 + 1.2 * (10 * t**3 - 15 * t**4 + 6 * t**5) + 0.05 * np.sin(40 * t)


@pytest.mark.parametrize("samples", [1, 5, 64, 65, 1000])
@pytest.mark.parametrize(
    "modes", [[(2 * np.pi * 4.0, 0.05)], [(2 * np.pi * 4.0, 0.05), (2 * np.pi * 13.0, 0.2)]], ids=["one mode", "two modes"]
)
def test_fixed_modes_match_numpy_convolve(samples, modes):
    x = smooth_move(samples)
    params = np.array(modes)
    shaper = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S)
    impulse, _ = shaper.compute_zvd_shaper(params)

    shaped = shaper.shape_trajectory(x, [params] * samples)

    np.testing.assert_allclose(shaped, held_convolution(x, impulse), rtol=0, atol=1e-12)


def jumping_modes(samples):
    """Modes that switch back and forth, so the delay jumps by many samples."""
    frequencies_hz = np.where((np.arange(samples) // 50) % 3 == 1, 2.0, 6.0 + np.sin(0.01 * np.arange(samples)))
    return [np.array([[2 * np.pi * f, 0.05]]) for f in frequencies_hz]


def test_varying_modes_convolve_the_true_earlier_inputs():
    samples = 600
    x = smooth_move(samples)
    params = jumping_modes(samples)
    reference = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S)
    impulses = [reference.compute_zvd_shaper(p)[0] for p in params]
    longest = max(len(h) for h in impulses)
    padded = np.concatenate([np.full(longest, x[0]), x])
    expected = [np.dot(h, padded[longest + i - np.arange(len(h))]) for i, h in enumerate(impulses)]
    tail = held_convolution(x, impulses[-1])[samples:]

    shaped = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S).shape_trajectory(x, params)

    np.testing.assert_allclose(shaped, np.concatenate([expected, tail]), rtol=0, atol=1e-12)


def test_one_thread_and_many_give_the_same_result(capfd):
    samples = 5000
    x = smooth_move(samples)
    params = jumping_modes(samples)
    shaper = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S)

    serial = shaper.shape_trajectory(x, params, max_threads=1)
    assert capfd.readouterr().out == ""
    parallel = shaper.shape_trajectory(x, params, max_threads=8)
    assert capfd.readouterr().out == (
        "[ImpulseShaper] Parallel shaping across 8 threads (chunk threshold=64 samples).\n"
    )

    np.testing.assert_array_equal(serial, parallel)
    np.testing.assert_array_equal(shaper.shape_trajectory(x, params), serial)


def test_the_thread_notice_goes_to_pythons_stdout(capfd):
    samples = 200
    redirected = io.StringIO()

    with contextlib.redirect_stdout(redirected):
        impulse_shaper.ImpulseShaper(SAMPLE_TIME_S).shape_trajectory(smooth_move(samples), jumping_modes(samples),
                                                                   max_threads=2)

    assert redirected.getvalue() == "[ImpulseShaper] Parallel shaping across 2 threads (chunk threshold=64 samples).\n"
    assert capfd.readouterr().out == ""


def test_each_call_starts_afresh_and_leaves_the_tail_to_finalize():
    x = smooth_move(300)
    params = jumping_modes(300)
    shaper = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S)
    first = shaper.shape_trajectory(x, params)
    assert shaper.delay_samples() == len(first) - len(x)
    np.testing.assert_array_equal(shaper.shape_trajectory(x, params), first)
    # The tail already settled on the last input; more hold samples stay there.
    extra = shaper.finalize(3)
    assert len(extra) == 3
    assert all(position == pytest.approx(x[-1], abs=1e-12) for position, _, _ in extra)
    assert shaper.finalize() and len(shaper.finalize()) == shaper.delay_samples()


@pytest.mark.parametrize(
    "convert",
    [
        lambda p: p.copy(),
        np.asfortranarray,
        lambda p: np.repeat(p, 2, axis=1)[:, ::2],  # a strided view
        lambda p: p.astype(">f8"),  # big-endian data
        lambda p: p.tolist(),
    ],
    ids=["copies", "column-major", "strided", "big-endian", "nested lists"],
)
def test_modal_matrices_in_any_layout_shape_alike(convert):
    samples = 300
    x = smooth_move(samples)
    params = [np.array([[2 * np.pi * (3.0 + 0.01 * i), 0.05], [2 * np.pi * 20.0, 0.1]]) for i in range(samples)]
    expected = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S).shape_trajectory(x, params)

    converted = tuple(convert(p) for p in params)
    shaped = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S).shape_trajectory(x, converted)

    np.testing.assert_array_equal(shaped, expected)


@pytest.mark.parametrize(
    "column",
    [
        lambda x: x[:, None],
        lambda x: np.asfortranarray(x[:, None]),
        lambda x: np.repeat(x[:, None], 3, axis=1)[:, 1:2],  # a strided view
        lambda x: x[:, None].tolist(),
        lambda x: x[:1, None],  # one sample
    ],
    ids=["column", "column-major", "strided", "nested lists", "one sample"],
)
def test_a_single_column_shapes_as_the_vector_does(column):
    # The signature promises numpy.float64[m, 1]: one column of samples is
    # the trajectory itself.
    x = smooth_move(200)
    given = column(x)
    samples = len(given)
    x = x[:samples]
    params = np.array([(2 * np.pi * 4.0, 0.05), (2 * np.pi * 13.0, 0.2)])
    shaper = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S)
    impulse, _ = shaper.compute_zvd_shaper(params)

    shaped = shaper.shape_trajectory(given, [params] * samples)

    np.testing.assert_array_equal(shaped, impulse_shaper.ImpulseShaper(SAMPLE_TIME_S).shape_trajectory(x, [params] * samples))
    np.testing.assert_allclose(shaped, held_convolution(x, impulse), rtol=0, atol=1e-12)


def test_modal_matrices_that_do_not_convert_are_type_errors():
    with pytest.raises(TypeError):
        impulse_shaper.ImpulseShaper(SAMPLE_TIME_S).shape_trajectory(np.zeros(2), [np.eye(2), "fast"])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: impulse_shaper.ImpulseShaper(0.0), "Sampling time must be positive"),
        (lambda: impulse_shaper.ImpulseShaper(-1e-3), "Sampling time must be positive"),
        (lambda s: s.shape_sample(1.0, np.zeros((0, 2))), "frf_params cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."),
        (lambda s: s.shape_sample(1.0, np.ones((2, 3))), "frf_params must have shape (m,2). Expected shape (m, 2); got (2, 3)."),
        (lambda s: s.shape_trajectory(np.zeros(0), []), "x must be non-empty"),
        (lambda s: s.shape_trajectory(np.zeros(3), [np.array([[30.0, 0.1]])] * 2), "varying_params must have length N. Expected length 3; got 2."),
        (lambda s: s.shape_trajectory(np.zeros(1), [np.ones((1, 3))]), "each params must have 2 columns. Expected shape (m, 2); got (1, 3)."),
        (lambda s: s.shape_trajectory(np.zeros(2), [np.array([[30.0, 0.1]]), np.ones((1, 3))]),
         "params_array must have exactly 2 columns. Expected shape (m, 2); got (1, 3)."),
        (lambda s: s.shape_trajectory(np.zeros(2), [np.array([[30.0, 0.1]])] * 2, max_threads=0),
         "max_threads must be positive"),
        (lambda s: s.compute_zvd_shaper(np.zeros((0, 2))), "params_array cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."),
        (lambda s: s.compute_zvd_shaper(np.array([[0.0, 0.1]])), "Natural frequency must be positive"),
        (lambda s: s.compute_zvd_shaper(np.array([[30.0, 1.0]])), "Damping ratio must be between 0 and 1"),
        (lambda s: s.finalize(-2), "sample_count must be non-negative or -1"),
        # Arrays of the wrong dimension count: their own shape, never a
        # column made of a 1-D array, nor the array itself.
        (lambda s: s.compute_zvd_shaper(np.array([30.0, 0.1])),
         "params_array must have exactly 2 columns. Expected shape (m, 2); got (2,)."),
        (lambda s: s.compute_zvd_shaper(np.ones((2, 2, 2))),
         "params_array must have exactly 2 columns. Expected shape (m, 2); got (2, 2, 2)."),
        (lambda s: s.shape_sample(1.0, np.array([30.0, 0.1])),
         "frf_params must have shape (m,2). Expected shape (m, 2); got (2,)."),
        (lambda s: s.shape_trajectory(np.zeros(6), np.tile([[30.0, 0.1]], (6, 1))),
         "each params must have 2 columns. Expected shape (N, m, 2) or a list of N (m, 2) arrays for varying_params; "
         "got (6, 2)."),
        (lambda s: s.shape_trajectory(np.zeros(4), [np.array([[30.0, 0.1]])] * 2 + [np.array([30.0, 0.1])] * 2),
         "params_array must have exactly 2 columns. Expected shape (m, 2) for varying_params[2]; got (2,)."),
        (lambda s: s.shape_trajectory(np.zeros(2), [np.array([30.0, 0.1])] * 2),
         "each params must have 2 columns. Expected shape (m, 2) for varying_params[0]; got (2,)."),
        (lambda s: s.shape_trajectory(np.zeros((3000, 6)), [np.array([[30.0, 0.1]])] * 3000),
         "x must be one-dimensional. Expected shape (N,); got (3000, 6)."),
        (lambda s: s.shape_trajectory(np.zeros((1, 3)), [np.array([[30.0, 0.1]])] * 3),
         "x must be one-dimensional. Expected shape (N,); got (1, 3)."),
        # The native order stands: the list's length before its items.
        (lambda s: s.shape_trajectory(np.zeros(3), np.tile([[30.0, 0.1]], (6, 1))),
         "varying_params must have length N. Expected length 3; got 6."),
    ],
)
def test_argument_errors_are_value_errors_with_their_message(call, message):
    with pytest.raises(ValueError) as error:
        if call.__code__.co_argcount:
            call(impulse_shaper.ImpulseShaper(SAMPLE_TIME_S))
        else:
            call()
    assert str(error.value) == message


def test_memory_stays_flat_over_a_million_samples_of_changing_modes():
    # In a fresh interpreter, so that the resident size measures this shaper
    # alone: one impulse per sample, never repeated, a million samples.
    script = textwrap.dedent(
        """
        import os
        import numpy as np
        import impulse_shaper

        def resident_bytes():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        shaper = impulse_shaper.ImpulseShaper(0.001)
        block = 100_000
        x = np.sin(np.linspace(0.0, 3.0, block))
        for b in range(10):
            frequencies = 150.0 + 1e-5 * np.arange(b * block, (b + 1) * block)
            shaper.shape_trajectory(x, [np.array([[w, 0.05]]) for w in frequencies], max_threads=4)
            if b == 0:
                after_first_block = resident_bytes()
        print(resident_bytes() - after_first_block)
        """
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    if "libasan" in env.get("LD_PRELOAD", ""):
        # AddressSanitizer keeps freed blocks in quarantine; without it the
        # resident size shows what the shaper itself holds on to.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    growth_bytes = int(result.stdout.strip().splitlines()[-1])
    # An impulse cache that kept every entry would grow by about 300 MB here.
    assert growth_bytes < 20 * 2**20


def test_a_shaper_prints_its_sample_time_and_delay():
    shaper = impulse_shaper.ImpulseShaper(SAMPLE_TIME_S)
    assert repr(shaper) == "ImpulseShaper(Ts=0.002, delay_samples=0)"
    shaper.shape_sample(0.0, np.array([[2 * np.pi * 5.0, 0.1]]))
    assert repr(shaper) == f"ImpulseShaper(Ts=0.002, delay_samples={shaper.delay_samples()})"
    assert shaper.delay_samples() > 0
