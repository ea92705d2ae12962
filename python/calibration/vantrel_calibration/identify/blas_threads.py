"""The calibration's fits on one BLAS thread, so that they are functions of
their data.

OpenBLAS, which NumPy's and SciPy's wheels bring, splits a product or a
decomposition between its threads in ways that round differently with their
number: the modal fit's Gram matrix, the model fit's normal matrices and
their inverses come out a few units in the last place apart on 1, 2, 4 or 8
threads. The fits carry those bits on: the pruning of a recording's modes,
the model's parameters and their deviations, the structure's held-out
errors, and the networks trained on the model. A calibration would then
follow the machine's core count, OPENBLAS_NUM_THREADS or the process's CPU
affinity instead of its recordings and its seed alone. Its matrices are a
few tens of columns wide, too small for threads to pay, so its fits run on
one: the same recordings give the same bundle whatever the thread count (a
processor of another kind, with other kernels, may still round otherwise).

The whole calibration runs on one BLAS thread too, the networks' training
included (`on_one_blas_thread` on its entry points and the command line):
its products are a training batch of 256 poses through layers 64 wide, and
on 8 threads (OpenBLAS's default here) such a product took 7 to 130 times
the wall time and 9 to 300 times the CPU of one thread, the threads
spinning on a busy machine; the largest it forms (96,000 poses by 150
features by 64) ran 20 % faster on two threads for 40 % more CPU, and
8.7 times slower on eight (docs/results.md, "Calibration, measured", gives a whole
calibration both ways).
"""

import functools

from threadpoolctl import threadpool_limits


def one_blas_thread():
    """A context in which NumPy's and SciPy's BLAS use one thread; the
    counts they had are restored on leaving it. The setting is the
    process's: BLAS calls of other threads meanwhile run on one thread too."""
    return threadpool_limits(limits=1, user_api="blas")


def on_one_blas_thread(function):
    """`function` run inside `one_blas_thread`: for the calibration's entry
    points, so that a caller's thread settings (or OpenBLAS's default of
    one thread per core) never oversubscribe the machine for matrices too
    small to share."""

    @functools.wraps(function)
    def on_one_thread(*args, **kwargs):
        with one_blas_thread():
            return function(*args, **kwargs)

    return on_one_thread
