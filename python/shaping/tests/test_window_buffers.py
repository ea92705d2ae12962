"""`control.window.AsyncWindowBuffer`, `AppendableWindowBuffer` and
`AppendableReferenceBuffer`: FIFO order, waking and time-outs on the
monotonic clock (with generous bounds), time-outs too long for the steady
clock, producer failures, prefill, qualification recomputed in NumPy, and the
reference buffer's padding and hold."""

import threading
import time

import numpy as np
import pytest

import _shaper_core
import _shaper_core_testing as testing

window = _shaper_core.control.window

# A waiter is judged still waiting when it has not returned after this long.
STILL_WAITING_S = 0.3
# A wait that should end at once, or after a short time-out, must not take
# longer than this on a loaded machine.
PROMPTLY_S = 5.0


def payload(start, rows=2, compute_time_s=0.0, time=None, metadata=None, joints=1):
    positions = np.arange(start, start + rows, dtype=float)[:, None] * np.ones(joints)
    return window.WindowPayload(positions, time=time, start_index=start, stop_index=start + rows,
                                compute_time_s=compute_time_s, metadata={} if metadata is None else metadata)


def windows(count, rows=2):
    return [payload(rows * k, rows) for k in range(count)]


def drain(buffer, **pop):
    popped = []
    while (item := buffer.pop(**pop)) is not None:
        popped.append(item)
    return popped


class Waiter:
    """Runs `call` on a thread of its own and records what it returned."""

    def __init__(self, call):
        self.result, self.error = None, None
        self.thread = threading.Thread(target=self.run, args=(call,))
        self.started = time.monotonic()
        self.thread.start()

    def run(self, call):
        try:
            self.result = call()
        except Exception as error:  # noqa: BLE001 - handed to the test
            self.error = error
        self.elapsed = time.monotonic() - self.started

    def still_waiting(self):
        self.thread.join(STILL_WAITING_S)
        return self.thread.is_alive()

    def finish(self):
        self.thread.join(PROMPTLY_S)
        assert not self.thread.is_alive()
        if self.error is not None:
            raise self.error
        return self.result


# --- Order, completion, construction ----------------------------------------------------------


@pytest.mark.parametrize("bound", [None, 1, 2])
def test_main_windows_then_terminal_windows_in_order(bound):
    buffer = window.AsyncWindowBuffer(windows(3), [payload(100), payload(102)], max_buffered_windows=bound)
    buffer.start()
    assert [w.start_index for w in drain(buffer)] == [0, 2, 4, 100, 102]
    assert buffer.pop() is None and buffer.is_complete() and not buffer.has_buffered_data()
    assert buffer.join() and buffer.last_error() is None


def test_an_empty_buffer_completes():
    buffer = window.AsyncWindowBuffer([])
    buffer.start()
    assert buffer.pop() is None and buffer.is_complete() and buffer.join(timeout_s=PROMPTLY_S)


def test_popped_payloads_are_the_given_ones():
    given = payload(7, rows=3, compute_time_s=0.5, time=[0.0, 0.1, 0.2], metadata={"sample_time_s": "0.100000"})
    buffer = window.AsyncWindowBuffer([given])
    buffer.start()
    popped = buffer.pop()
    assert popped is not given
    np.testing.assert_array_equal(popped.positions, given.positions)
    assert (popped.time.tolist(), popped.metadata, popped.compute_time_s) == ([0.0, 0.1, 0.2], given.metadata, 0.5)
    np.testing.assert_array_equal(given.positions, [[7.0], [8.0], [9.0]])  # the caller's payload is untouched


@pytest.mark.parametrize("arguments, error, message", [
    (dict(max_buffered_windows=0), ValueError, "max_buffered_windows must be positive when provided."),
    (dict(prefill_windows=3, max_buffered_windows=2), ValueError, "prefill_windows must not exceed queue capacity."),
    (dict(max_buffered_windows=-1), TypeError, None),
    (dict(prefill_windows=-1), TypeError, None),
    (dict(windows="ab"), TypeError, None),
    (dict(windows=[np.ones((2, 1))]), TypeError, None),
    (dict(terminal_windows=[None]), TypeError, None),
])
def test_construction_refusals(arguments, error, message):
    given = dict(windows=windows(2))
    given.update(arguments)
    with pytest.raises(error) as caught:
        window.AsyncWindowBuffer(**given)
    if message is not None:
        assert caught.value.args == (message,)


def test_start_and_prefill_are_refused_out_of_order():
    buffer = window.AsyncWindowBuffer(windows(2))
    buffer.start()
    with pytest.raises(RuntimeError, match=r"^AsyncWindowBuffer::Start\(\) can only be called once\.$"):
        buffer.start()
    with pytest.raises(RuntimeError, match=r"^Prefill must be called before Start\(\)\.$"):
        buffer.prefill(1)
    buffer.close()


def test_prefill_before_start_may_pass_the_bound():
    buffer = window.AsyncWindowBuffer(windows(5), max_buffered_windows=1)
    assert buffer.prefill(0) == 0 and buffer.prefill(3) == 3 and buffer.has_buffered_data()
    assert [buffer.pop_nowait().start_index for _ in range(2)] == [0, 2]
    buffer.start()
    assert [w.start_index for w in drain(buffer)] == [4, 6, 8]
    assert window.AsyncWindowBuffer(windows(2)).prefill(5) == 2


def test_a_python_subclass_is_a_buffer():
    class Numbered(window.AsyncWindowBuffer):
        def starts(self):
            return [w.start_index for w in drain(self)]

    buffer = Numbered(windows(2))
    buffer.start()
    assert buffer.starts() == [0, 2]


# --- Waking and time-outs ------------------------------------------------------------------------


@pytest.mark.parametrize("wake", ["stop", "close"])
def test_stop_wakes_a_blocked_pop(wake):
    buffer = window.AsyncWindowBuffer(windows(2))  # never started: nothing will come
    waiter = Waiter(buffer.pop)
    assert waiter.still_waiting()
    getattr(buffer, wake)()
    assert waiter.finish() is None


def test_timeouts_are_honoured():
    buffer = window.AsyncWindowBuffer(windows(2))
    started = time.monotonic()
    assert buffer.pop(timeout_s=0.2) is None
    assert 0.2 <= time.monotonic() - started < PROMPTLY_S
    reference = window.AppendableReferenceBuffer()
    reference.append_reference(np.ones((5, 2)))
    started = time.monotonic()
    assert reference.wait_until_samples(10, timeout_s=0.1) is False
    assert 0.1 <= time.monotonic() - started < PROMPTLY_S
    assert reference.wait_until_samples(5, timeout_s=0.0) is True


def test_zero_timeouts_do_not_wait():
    buffer = window.AsyncWindowBuffer([], max_buffered_windows=1)
    started = time.monotonic()
    assert buffer.pop(timeout_s=0.0) is None and buffer.pop_nowait() is None
    assert buffer.pop(timeout_s=-0.0) is None
    assert time.monotonic() - started < PROMPTLY_S


def test_join_times_out_while_the_worker_waits_for_space():
    buffer = window.AsyncWindowBuffer(windows(4), max_buffered_windows=1)
    buffer.start()
    assert buffer.join(timeout_s=0.0) is False and buffer.join(timeout_s=0.05) is False
    assert len(drain(buffer)) == 4 and buffer.join(timeout_s=PROMPTLY_S) is True


@pytest.mark.parametrize("timeout_s", [-1.0, -1e-300, float("nan"), float("inf"), float("-inf")])
def test_a_bad_timeout_is_refused_before_waiting(timeout_s):
    buffer = window.AsyncWindowBuffer(windows(1))
    reference = window.AppendableReferenceBuffer()
    for call in (lambda: buffer.pop(timeout_s), lambda: buffer.join(timeout_s=timeout_s),
                 lambda: reference.wait_until_samples(1, timeout_s)):
        with pytest.raises(ValueError) as caught:
            call()
        assert caught.value.args == ("timeout_s must be finite and non-negative when provided.",)
        assert caught.value.field == "timeout_s"


# 9.3e9 s is just past the longest nanosecond count a signed 64-bit integer
# holds; 1e9 s fits it, but its deadline does not fit the steady clock.
LONG_TIMEOUTS = [1e9, 9.3e9, 1e12, 1e300, 2.0 ** 63]


@pytest.mark.parametrize("timeout_s", LONG_TIMEOUTS)
def test_a_very_long_pop_timeout_waits_until_stop(timeout_s):
    buffer = window.AsyncWindowBuffer(windows(1))
    waiter = Waiter(lambda: buffer.pop(timeout_s=timeout_s))
    assert waiter.still_waiting()
    buffer.stop()
    assert waiter.finish() is None


@pytest.mark.parametrize("timeout_s", LONG_TIMEOUTS)
def test_a_very_long_join_timeout_waits_for_the_worker(timeout_s):
    buffer = window.AsyncWindowBuffer(windows(3), max_buffered_windows=1)
    buffer.start()
    waiter = Waiter(lambda: buffer.join(timeout_s=timeout_s))
    assert waiter.still_waiting()  # the worker waits for room in the queue
    assert len(drain(buffer)) == 3
    assert waiter.finish() is True


@pytest.mark.parametrize("timeout_s", LONG_TIMEOUTS)
def test_a_very_long_wait_for_samples_waits_for_them(timeout_s):
    reference = window.AppendableReferenceBuffer(1)
    waiter = Waiter(lambda: reference.wait_until_samples(3, timeout_s))
    assert waiter.still_waiting()
    reference.append_reference([1.0, 2.0, 3.0])
    assert waiter.finish() is True


# --- Producer failures ----------------------------------------------------------------------------


@pytest.mark.parametrize("failure, error, text", [
    ("runtime", RuntimeError, "producer failed"),
    ("native", ValueError, "producer failed"),
    ("invalid", ValueError, "positions must be finite."),
    ("unknown", RuntimeError, None),
])
def test_a_producer_error_is_raised_on_every_pop_once_drained(failure, error, text):
    buffer = testing.failing_window_buffer(windows(2), failure)
    assert isinstance(buffer, window.AsyncWindowBuffer)
    buffer.start()
    assert [buffer.pop().start_index for _ in range(2)] == [0, 2]
    for _ in range(3):
        with pytest.raises(error) as caught:
            buffer.pop()
        if text is not None:
            assert str(caught.value) == text
    with pytest.raises(error):
        buffer.pop_nowait()
    assert buffer.last_error() == (text or "Unknown native window producer failure.")
    assert buffer.is_complete() and buffer.join()
    if failure == "native":
        assert caught.value.field == "producer"


# --- Qualification --------------------------------------------------------------------------------


def duration_of(window_):
    """A window's duration as the buffer judges it: the span of its stamps,
    else rows × the leading number of "sample_time_s", else unknown (0)."""
    rows = window_.stop_index - window_.start_index
    if window_.time is not None and len(window_.time) >= 2 and window_.time[-1] > window_.time[0]:
        return window_.time[-1] - window_.time[0]
    text = window_.metadata.get("sample_time_s", "")
    number = text.split()[0] if text.split() else ""
    try:
        value = float(number)
    except ValueError:
        return 0.0
    return rows * value if np.isfinite(value) and value > 0 else 0.0


def qualification_of(compute, durations, prefill, limit):
    compute, durations = np.asarray(compute), np.asarray(durations)
    ready = np.cumsum(compute)
    # Playback starts once the prefilled windows are ready, and never before
    # the first window is.
    start = max(ready[min(prefill, len(ready)) - 1] if prefill else 0.0, ready[0])
    due = start + np.concatenate([[0.0], np.cumsum(durations)[:-1]])
    margins = due - ready
    with np.errstate(divide="ignore"):
        over_budget = (durations <= 0) | (compute / np.where(durations > 0, durations, 1.0) > limit)
    underruns = int(np.sum(margins < 0))
    return dict(passed=not over_budget.any() and underruns == 0, max_window_s=compute.max(),
                p99_window_s=np.percentile(compute, 99), min_buffer_margin_s=margins.min(), underruns=underruns,
                measured_windows=len(compute), qualification_elapsed_s=compute.sum())


QUALIFIED = {
    "on time": [payload(0, 10, 0.02, time=np.linspace(0, 0.09, 10)),
                payload(10, 10, 0.03, metadata={"sample_time_s": "0.010000"}),
                payload(20, 10, 0.01, metadata={"sample_time_s": "0.01 s, measured"}),
                payload(30, 10, 0.05, time=np.linspace(0.3, 0.39, 10))],
    "late and over budget": [payload(0, 10, 0.02, time=np.linspace(0, 0.09, 10)),
                             payload(10, 10, 0.2, time=np.linspace(0.1, 0.19, 10)),
                             payload(20, 10, 0.05, time=np.linspace(0.2, 0.29, 10))],
    "unknown durations": [payload(0, 10, 0.01), payload(10, 10, 0.01, metadata={"sample_time_s": "-1"}),
                          payload(20, 10, 0.01, time=[0.0] * 10)],
}


@pytest.mark.parametrize("limit", [0.5, 1.5])
@pytest.mark.parametrize("prefill", [0, 2])
@pytest.mark.parametrize("case", QUALIFIED)
def test_qualify_equals_the_recomputed_playback(case, prefill, limit):
    given = QUALIFIED[case]
    buffer = window.AsyncWindowBuffer(given, [payload(100, 2, 5.0)], prefill_windows=prefill)
    buffer.start()
    assert len(drain(buffer)) == len(given) + 1
    result = buffer.qualify(limit)
    # The payloads' compute times exceed the measured time of copying them.
    expected = qualification_of([w.compute_time_s for w in given], [duration_of(w) for w in given], prefill, limit)
    assert result.compute_fraction_limit == limit and result.prefill_windows == prefill
    for name, value in expected.items():
        assert getattr(result, name) == pytest.approx(value, rel=1e-12, abs=1e-15), name


def test_fast_windows_qualify_with_the_default_prefill():
    # Three 1 s windows (1000 rows at 1 ms) made in microseconds, with the
    # constructor's default prefill of 0: playback starts when the first is
    # ready, and every later one is ready long before its turn.
    buffer = window.AsyncWindowBuffer([payload(1000 * k, 1000, metadata={"sample_time_s": "0.001000"})
                                       for k in range(3)])
    buffer.start()
    assert len(drain(buffer)) == 3
    result = buffer.qualify(1.0)
    assert result.prefill_windows == 0 and result.measured_windows == 3
    assert result.passed and result.underruns == 0 and result.min_buffer_margin_s == 0.0


def test_qualify_refusals_and_an_empty_record():
    buffer = window.AsyncWindowBuffer(windows(1))
    for limit in (0.0, -1.0, float("inf"), float("nan")):
        with pytest.raises(ValueError, match=r"^compute_fraction_limit must be finite and positive\.$"):
            buffer.qualify(limit)
    result = buffer.qualify(0.5)
    assert result.passed and result.measured_windows == 0 and result.max_window_s == 0.0


# --- The appendable reference buffer ---------------------------------------------------------------


def five_samples():
    reference = window.AppendableReferenceBuffer(3)
    assert reference.append_reference(np.arange(15.0).reshape(5, 3)) == (0, 5)
    return reference


@pytest.mark.parametrize("start, stop, rows, padding", [
    (0, 5, [0, 1, 2, 3, 4], 0),
    (3, 8, [3, 4, 4, 4, 4], 3),
    (4, 5, [4], 0),
    (0, 7, [0, 1, 2, 3, 4, 4, 4], 2),
    (2, 3, [2], 0),
])
def test_terminal_padding(start, stop, rows, padding):
    positions, padded = five_samples().window_with_terminal_padding(start, stop)
    assert padded == padding
    np.testing.assert_array_equal(positions, np.arange(15.0).reshape(5, 3)[rows])


@pytest.mark.parametrize("start, stop, message", [
    (3, 3, "Invalid reference window indices."),
    (4, 2, "Invalid reference window indices."),
    (5, 6, "Requested window starts beyond available samples."),
])
def test_terminal_padding_refusals(start, stop, message):
    with pytest.raises(ValueError) as caught:
        five_samples().window_with_terminal_padding(start, stop)
    assert caught.value.args == (message,)


@pytest.mark.parametrize("finish_first", [False, True])
def test_hold_repeats_the_last_sample(finish_first):
    reference = five_samples()
    if finish_first:
        reference.finish()
    assert reference.extend_hold_to(10) == 5 and reference.available_samples() == 10
    held = reference.positions_copy()
    np.testing.assert_array_equal(held[4:], np.tile([12.0, 13.0, 14.0], (6, 1)))
    assert reference.extend_hold_to(3) == 0 and reference.extend_hold_to(10) == 0
    with pytest.raises(ValueError, match=r"^Cannot extend hold before the first reference sample\.$"):
        window.AppendableReferenceBuffer().extend_hold_to(1)


def test_the_first_append_fixes_the_joint_count():
    reference = window.AppendableReferenceBuffer()
    assert reference.positions_copy().shape == (0, 0)
    assert reference.append_reference(np.arange(5.0)) == (0, 5)  # five samples of one joint
    with pytest.raises(ValueError, match=r"^command joint count does not match the appendable buffer\.$"):
        reference.append_reference(np.ones((2, 3)))
    assert reference.append_reference(np.ones((0, 1))) == (5, 5) and reference.append_reference([]) == (5, 5)
    three = window.AppendableReferenceBuffer(num_joints=3)
    assert three.positions_copy().shape == (0, 3)
    with pytest.raises(ValueError, match="joint count does not match"):
        three.append_reference([1.0, 2.0, 3.0])  # three samples of one joint
    assert three.append_reference([[1.0, 2.0, 3.0]]) == (0, 1)
    with pytest.raises(ValueError, match=r"^joint_count must be positive when provided\.$"):
        window.AppendableReferenceBuffer(0)


@pytest.mark.parametrize("command, finished, error, message", [
    (np.ones((2, 0)), True, ValueError, "command must have at least one joint column."),
    ([[1.0, float("nan"), 0.0]], True, ValueError, "command must be finite."),
    ([[1.0, 2.0, 3.0]], True, RuntimeError, "Cannot append reference samples after Finish()."),
    ([[1.0, 2.0]], False, ValueError, "command joint count does not match the appendable buffer."),
    (np.ones((1, 1, 3)), False, ValueError, "command must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (1, 1, 3)."),
])
def test_append_checks_in_order(command, finished, error, message):
    reference = five_samples()
    if finished:
        reference.finish()
    with pytest.raises(error) as caught:
        reference.append_reference(command)
    assert caught.value.args == (message,)
    assert reference.available_samples() == 5


def test_a_finished_buffer_answers_at_once():
    reference = five_samples()
    reference.finish()
    started = time.monotonic()
    assert reference.is_finished() and reference.wait_until_samples(10) is False
    assert time.monotonic() - started < PROMPTLY_S


def test_an_appendable_window_buffer_shares_its_reference():
    reference = window.AppendableReferenceBuffer(2)
    buffer = testing.appendable_window_buffer(windows(2), reference)
    assert isinstance(buffer, window.AsyncWindowBuffer)
    assert buffer.append_reference(np.ones((3, 2))) == (0, 3) and reference.available_samples() == 3
    assert buffer.available_reference_samples() == 3
    np.testing.assert_array_equal(buffer.reference_positions(), np.ones((3, 2)))
    buffer.start()
    assert [w.start_index for w in drain(buffer)] == [0, 2]
    buffer.stop()  # the override also finishes the shared reference
    assert reference.is_finished()
    finishing = testing.appendable_window_buffer([], window.AppendableReferenceBuffer())
    finishing.finish()
    with pytest.raises(RuntimeError, match="after Finish"):
        finishing.append_reference([[1.0]])
    with pytest.raises(TypeError):
        window.AppendableWindowBuffer()


def test_dropping_a_running_buffer_stops_and_joins_it():
    buffer = window.AsyncWindowBuffer(windows(50), max_buffered_windows=1)
    buffer.start()
    buffer.pop()
    del buffer  # the worker waits for room; deallocation must not hang
