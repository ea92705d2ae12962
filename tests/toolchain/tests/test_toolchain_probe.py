import numpy as np

import _toolchain_probe


def test_numpy_array_crosses_into_eigen():
    values = np.arange(6.0).reshape(2, 3)
    assert _toolchain_probe.sum(values) == 15.0
