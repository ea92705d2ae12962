"""`control.window.TrajectoryWindowHandle` and `TaskSpaceWindowHandle`
through the fakes of `_shaper_core_testing` (the real handles come from the
backend). The fakes serialise every call on one mutex, as the backend's
handles do on their child session's lock, and can take a while per produced
window, so a pop issued during a fill really waits for it."""

import threading

import numpy as np
import pytest

import _shaper_core
import _shaper_core_testing as testing
from hammer import longest_pause_during

window = _shaper_core.control.window


def shaped(start, rows=2, is_tail=False):
    positions = np.arange(start, start + rows, dtype=float)[:, None] * [1.0, -1.0]
    return window.ShapedTrajectoryWindow(positions, np.zeros((rows, 2)), np.zeros((rows, 2)),
                                         0.01 * np.arange(start, start + rows), start, start + rows, is_tail, 0.001)


def task_space(start, rows=2):
    trajectory = window.TaskSpaceShapedTrajectory(np.full((rows, 3), float(start)), None, np.zeros((rows, 3)),
                                                  np.zeros((rows, 3)), np.ones((rows, 2)), np.zeros((rows, 2)),
                                                  np.zeros((rows, 2)), 0.01 * np.arange(rows))
    return window.TaskSpaceShapedWindow(trajectory, start, start + rows, False, 0.0)


def joint_handle(count=5, prefill=2, tail=True, delay_s=0.0):
    windows = [shaped(2 * k) for k in range(count)]
    handle, probe = testing.fake_trajectory_window_handle(windows, prefill, shaped(2 * count, is_tail=True) if tail
                                                          else None, delay_s)
    return handle, probe


def task_handle(count=5, delay_s=0.0):
    return testing.fake_task_space_window_handle([task_space(2 * k) for k in range(count)], delay_s)


def drain(handle):
    popped = []
    while (item := handle.pop_window()) is not None:
        popped.append(item)
    return popped


def test_a_joint_stream_from_prefill_to_tail():
    handle, _ = joint_handle()
    assert isinstance(handle, window.TrajectoryWindowHandle)
    assert handle.pop_window() is None and handle.has_next()  # a pop produces nothing
    assert handle.prefill() == 2
    first, second = handle.pop_window(), handle.pop_window()
    assert first is not second and (first.start_index, second.start_index) == (0, 2)
    np.testing.assert_array_equal(second.positions, shaped(2).positions)
    assert handle.pop_window() is None
    with pytest.raises(RuntimeError, match=r"^windows are still pending$"):
        handle.finalize_tail()
    assert handle.fill_available(0) == 0 and handle.fill_available(1) == 1
    assert handle.fill_available() == 2 and handle.fill_available(None) == 0
    assert [w.start_index for w in drain(handle)] == [4, 6, 8]
    assert handle.has_next()  # the tail is still to come
    tail = handle.finalize_tail()
    assert tail.is_tail and tail.start_index == 10
    assert handle.finalize_tail() is None
    queued_tail = handle.pop_window()
    assert queued_tail is not tail and queued_tail.start_index == 10
    assert not handle.has_next()


def test_a_task_space_stream():
    handle, _ = task_handle()
    assert isinstance(handle, window.TaskSpaceWindowHandle)
    with pytest.raises(TypeError):
        handle.prefill()
    assert handle.prefill(0) == 0 and handle.prefill(2) == 2
    assert handle.fill_available(max_windows=1) == 1 and handle.fill_available() == 2
    popped = drain(handle)
    assert [w.start_index for w in popped] == [0, 2, 4, 6, 8]
    assert popped[3].trajectory.positions[0, 0] == 6.0
    assert not handle.has_next()


@pytest.mark.parametrize("make", [joint_handle, task_handle], ids=["joint", "task space"])
def test_counts_are_non_negative_integers(make):
    handle, _ = make()
    for refused in (-1, 1.5, "2"):
        with pytest.raises(TypeError):
            handle.fill_available(refused)


def test_the_answers_after_close():
    joint, _ = joint_handle()
    joint.prefill()
    task, _ = task_handle()
    task.prefill(2)
    for handle in (joint, task):
        handle.close()
        handle.close()  # any number of times
        assert handle.has_next() is False and handle.pop_window() is None and handle.fill_available() == 0
    assert joint.prefill() == 0 and joint.finalize_tail() is None
    assert task.prefill(3) == 0


@pytest.mark.parametrize("make, fill", [
    (lambda: joint_handle(count=8, delay_s=0.05), lambda handle: handle.fill_available()),
    (lambda: task_handle(count=8, delay_s=0.05), lambda handle: handle.prefill(8)),
], ids=["joint", "task space"])
@pytest.mark.parametrize("call", ["pop_window", "has_next"])
def test_a_call_waiting_for_a_fill_lets_other_threads_run(make, fill, call):
    handle, probe = make()
    filler = threading.Thread(target=fill, args=(handle,))
    filler.start()
    assert probe.wait_until_producing(5.0)
    # The fill holds the handle for 0.4 s; the call waits for it with the
    # interpreter lock released, so other threads keep running meanwhile.
    result = []
    took_s, paused_s = longest_pause_during(lambda: result.append(getattr(handle, call)()))
    filler.join()
    assert took_s > 0.1 and paused_s < took_s / 3
    assert result[0] is not None and result[0] is not False  # it waited for the fill, then answered
