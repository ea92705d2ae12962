"""Moves played on the model's elastic arms side by side.

A fit to recorded moves plays every move on the model at each step of its
least squares, and those runs are nine tenths of its time (the springs' fit
of a UR5's six swings: 21 of 23 s). Each run is one native call that lets
go of the interpreter's lock and integrates in a workspace of its own on an
arm it only reads, and the moves are independent of one another: on
threads they take about the time of the longest. The runs come back in the
moves' order however many threads played them, so a fit is the same to the
bit on one thread or on many.
"""

import os
from concurrent.futures import ThreadPoolExecutor


def available_threads():
    """The processors this process may run on (its affinity, where the
    system tells it)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def run_side_by_side(function, items, threads=None):
    """`[function(item) for item in items]`, each call run on one of up to
    `threads` threads (default: `available_threads`; one runs them in turn
    on the caller's). Where calls raise, the first of them in order raises
    again, once every call has ended."""
    items = list(items)
    count = min(len(items), threads or available_threads())
    if count <= 1:
        return [function(item) for item in items]
    with ThreadPoolExecutor(max_workers=count, thread_name_prefix="move-run") as pool:
        futures = [pool.submit(function, item) for item in items]
    return [future.result() for future in futures]
