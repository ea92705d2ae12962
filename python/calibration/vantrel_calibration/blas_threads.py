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
"""

from threadpoolctl import threadpool_limits


def one_blas_thread():
    """A context in which NumPy's and SciPy's BLAS use one thread; the
    counts they had are restored on leaving it. The setting is the
    process's: BLAS calls of other threads meanwhile run on one thread too."""
    return threadpool_limits(limits=1, user_api="blas")
