"""Window buffers shared by Python threads: eight consumers on one
AsyncWindowBuffer receive every payload exactly once, whole and in order per
consumer; writers and waiters on one AppendableReferenceBuffer see every row
once, whole, in each writer's order."""

import threading

import numpy as np

import _shaper_core

window = _shaper_core.control.window

CONSUMERS = 8
WINDOWS = 3000
ROWS, JOINTS = 3, 4


def numbered(k):
    """Window k: every element of it is k, so a torn window shows."""
    return window.WindowPayload(np.full((ROWS, JOINTS), float(k)), time=k + 0.001 * np.arange(ROWS),
                                start_index=ROWS * k, stop_index=ROWS * (k + 1), compute_time_s=0.0,
                                metadata={"k": str(k)})


def consume_all_windows():
    """One run of eight consumers over one buffer, each with its own way of
    waiting; what each received, the windows that came torn, and whether
    the buffer's producer ended cleanly."""
    buffer = window.AsyncWindowBuffer([numbered(k) for k in range(WINDOWS)], [numbered(WINDOWS)],
                                      max_buffered_windows=3)
    received = [[] for _ in range(CONSUMERS)]
    torn = []
    start = threading.Barrier(CONSUMERS + 1)
    timeouts = [None, 0.0, 0.0005, 0.002, None, 0.01, None, 0.0]

    def consume(me):
        start.wait()
        while True:
            item = buffer.pop(timeout_s=timeouts[me]) if timeouts[me] != 0.0 else buffer.pop_nowait()
            if item is None:
                if buffer.is_complete():
                    return
                continue
            k = int(item.metadata["k"])
            whole = (item.start_index == ROWS * k and np.all(item.positions == k)
                     and np.array_equal(item.time, k + 0.001 * np.arange(ROWS)))
            if not whole:
                torn.append(k)
            received[me].append(k)

    consumers = [threading.Thread(target=consume, args=(me,)) for me in range(CONSUMERS)]
    for consumer in consumers:
        consumer.start()
    buffer.start()
    start.wait()
    for consumer in consumers:
        consumer.join()
    return received, torn, buffer.join()


def test_eight_consumers_receive_every_payload_exactly_once():
    # Which consumer wins each window is the scheduler's: on a loaded
    # machine, or under a sanitizer's runtime, one consumer can win a whole
    # run. Every run must be exact; runs are repeated (a few at most) until
    # two consumers have shared one, so that the test has seen them race.
    for _ in range(5):
        received, torn, ended = consume_all_windows()
        assert ended and not torn
        everything = sorted(k for mine in received for k in mine)
        assert everything == list(range(WINDOWS + 1))
        for mine in received:
            assert mine == sorted(mine)  # the queue hands out in order
        if sum(1 for mine in received if mine) >= 2:
            return
    raise AssertionError("the consumers never overlapped in five runs")


WRITERS, WAITERS, BLOCKS, BLOCK_ROWS = 3, 4, 200, 5


def test_writers_and_waiters_share_one_reference():
    reference = window.AppendableReferenceBuffer(3)
    total = WRITERS * BLOCKS * BLOCK_ROWS
    failures = []

    def write(writer):
        for block in range(BLOCKS):
            first = block * BLOCK_ROWS
            rows = np.column_stack([np.full(BLOCK_ROWS, writer), first + np.arange(BLOCK_ROWS),
                                    np.full(BLOCK_ROWS, 10.0 * writer + 1)])
            start, stop = reference.append_reference(rows)
            if stop - start != BLOCK_ROWS:
                failures.append(("range", start, stop))

    def check(rows):
        # Rows are whole (the third column matches the writer) and each
        # writer's rows appear in its own order, none twice.
        if not np.array_equal(rows[:, 2], 10.0 * rows[:, 0] + 1):
            failures.append("torn row")
        for writer in range(WRITERS):
            mine = rows[rows[:, 0] == writer, 1]
            if not np.array_equal(mine, np.arange(len(mine))):
                failures.append(("order", writer))

    def wait(waiter):
        seen = 0
        for goal in range(waiter + 1, total + 1, 97):
            if not reference.wait_until_samples(goal, timeout_s=30.0):
                failures.append(("timeout", goal))
                return
            rows = reference.positions_copy()
            if len(rows) < max(goal, seen):
                failures.append(("shrank", len(rows), seen))
            seen = len(rows)
            check(rows)
            padded, padding = reference.window_with_terminal_padding(goal - 1, goal + 3)
            if padding > 4 or not np.array_equal(padded[0], rows[goal - 1]):
                failures.append(("padding", goal))
        reference.wait_until_samples(total)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(WRITERS)]
    threads += [threading.Thread(target=wait, args=(w,)) for w in range(WAITERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    reference.finish()
    assert not failures
    rows = reference.positions_copy()
    assert len(rows) == total
    check(rows)
    assert not failures
