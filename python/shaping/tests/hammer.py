"""Eight threads on shared objects: each object admits one call at a time and
refuses any other with RuntimeError "<Class> is busy: ..."; the hammer runs
until every object has admitted and refused enough calls to show the
overlap, then each target checks its admitted results."""

import hashlib
import threading
import time

import numpy as np

THREADS = 8
# The hammer runs until every object has admitted and refused this many
# calls, so that overlap is shown however the threads are scheduled.
ENOUGH = 6
TIME_LIMIT_S = 60.0


def busy_message(name):
    return f"{name} is busy: another call on this object is still running"


def digest(arrays):
    return hashlib.sha1(b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)).hexdigest()


class Target:
    """One shared object, its call, and the check of each admitted result.
    `name` is the class whose busy refusal counts as refused; a target whose
    object is never refused sets `expect_refusals` False."""

    expect_refusals = True

    def __init__(self, name):
        self.name = name
        self.admitted = []
        self.refused = 0
        self.lock = threading.Lock()

    def record(self, result):
        with self.lock:
            self.admitted.append(result)

    def refuse(self):
        with self.lock:
            self.refused += 1

    def enough(self):
        with self.lock:
            return len(self.admitted) >= ENOUGH and (self.refused >= ENOUGH or not self.expect_refusals)


def run(targets, threads=THREADS):
    """Calls the targets round-robin from `threads` threads; returns the
    unexpected exceptions (busy refusals of the target's own class are
    counted, not returned)."""
    unexpected = []
    stop = threading.Event()
    start = threading.Barrier(threads)

    def work(offset):
        start.wait()
        k = 0
        while not stop.is_set():
            target = targets[(k + offset) % len(targets)]
            k += 1
            try:
                target.record(target.call(k))
            except RuntimeError as error:
                if str(error) != busy_message(target.name):
                    unexpected.append(error)
                target.refuse()
            except Exception as error:  # noqa: BLE001 - any other failure fails the caller's test
                unexpected.append(error)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    deadline = time.monotonic() + TIME_LIMIT_S
    while not all(target.enough() for target in targets) and time.monotonic() < deadline and not unexpected:
        time.sleep(0.005)
    stop.set()
    for worker in workers:
        worker.join()
    return unexpected


def check(targets, unexpected):
    assert not unexpected
    for target in targets:
        assert len(target.admitted) >= ENOUGH, target.name
        if target.expect_refusals:
            assert target.refused >= ENOUGH, f"too few calls on the {target.name} overlapped another"
        target.check()


def counts_during(long_call):
    """How often another Python thread counted while `long_call` ran: with
    the interpreter lock held throughout, it could not count at all."""
    count = 0
    running, stop = threading.Event(), threading.Event()

    def counter():
        nonlocal count
        running.set()
        while not stop.is_set():
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    running.wait()
    before = count
    long_call()
    during = count - before
    stop.set()
    thread.join()
    return during


def longest_pause_during(long_call):
    """How long `long_call` took and the longest stretch of it during which
    another Python thread could not run. A call that holds the interpreter
    lock throughout pauses the other thread for its whole length; one that
    releases it, for no longer than the interpreter's switch interval. (A
    count of the other thread's steps alone cannot tell them apart: the
    other thread catches up for a switch interval as soon as the call
    returns.)"""
    stamps = []
    running, stop = threading.Event(), threading.Event()

    def counter():
        running.set()
        steps = 0
        while not stop.is_set():
            steps += 1
            if steps % 64 == 0:
                stamps.append(time.monotonic())

    thread = threading.Thread(target=counter)
    thread.start()
    running.wait()
    started = time.monotonic()
    long_call()
    ended = time.monotonic()
    stop.set()
    thread.join()
    points = [started] + [stamp for stamp in stamps if started < stamp < ended] + [ended]
    return ended - started, max(later - earlier for earlier, later in zip(points, points[1:]))
