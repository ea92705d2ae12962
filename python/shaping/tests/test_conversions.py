"""The shared argument conversions, as a table: dtypes, memory orders,
strides, shapes, None and 0-d values. Every accepted input reads as
numpy.asarray(input, dtype=float) does, in index order; every refused one
gets its named ValueError or NumPy's own error."""

import numpy as np
import pytest

import _shaper_core  # noqa: F401
import _shaper_core_testing as testing

BASE = np.arange(1.0, 13.0).reshape(6, 2) * np.array([10.0, 0.01])


def layouts(values):
    """The same values in layouts a caller may hand over."""
    big_endian = values.astype(">f8")
    doubled = np.repeat(values, 2, axis=0)
    return {
        "C float64": values.copy(),
        "F order": np.asfortranarray(values),
        "negative strides": values[::-1][::-1],
        "reversed then copied back": np.ascontiguousarray(values[::-1])[::-1],
        "every other row": doubled[::2],
        "int64": values.astype(np.int64),
        "int32": values.astype(np.int32),
        "float32": values.astype(np.float32),
        "big-endian": big_endian,
        "unaligned": np.frombuffer(b"\0" + values.tobytes(), dtype=np.float64, offset=1).reshape(values.shape),
        "read-only": np.lib.stride_tricks.as_strided(values, writeable=False),
        "bool": values > 1.0,
    }


MATRIX_LAYOUTS = layouts(BASE)


@pytest.mark.parametrize("values", MATRIX_LAYOUTS.values(), ids=MATRIX_LAYOUTS.keys())
@pytest.mark.parametrize("convert", [
    lambda v: testing.modal_matrix(v, "p"),
    lambda v: testing.two_dimensional(v, "p"),
    lambda v: testing.matrix_named(v, "p"),
], ids=["modal matrix", "two-dimensional", "matrix named"])
def test_matrices_read_in_index_order_whatever_the_layout(values, convert):
    result = convert(values)
    assert result.dtype == np.float64 and result.flags.c_contiguous and result.flags.writeable
    np.testing.assert_array_equal(result, np.asarray(values, dtype=float))


@pytest.mark.parametrize("values", layouts(BASE[:, 0]).values(), ids=layouts(BASE[:, 0]).keys())
def test_vectors_read_in_index_order_whatever_the_layout(values):
    np.testing.assert_array_equal(testing.one_dimensional(values, "v"), np.asarray(values, dtype=float))
    np.testing.assert_array_equal(testing.flattened(values), np.asarray(values, dtype=float))


def test_a_column_of_a_fortran_array_and_a_transposed_view_read_correctly():
    fortran = np.asfortranarray(np.arange(24.0).reshape(4, 6))
    np.testing.assert_array_equal(testing.one_dimensional(fortran[1], "v"), fortran[1])
    np.testing.assert_array_equal(testing.two_dimensional(fortran.T[::2, ::-1], "m"), fortran.T[::2, ::-1])


def test_stacked_matrices_read_per_item_whatever_the_layout():
    stacked = np.arange(24.0).reshape(4, 3, 2)
    for values in (stacked, stacked[::-1], np.asfortranarray(stacked), stacked.astype(np.int16),
                   np.repeat(stacked, 2, axis=1)[:, ::2]):
        items = testing.modal_matrices(values, "first", "item")
        assert len(items) == 4
        for item, expected in zip(items, values):
            np.testing.assert_array_equal(item, expected.astype(float))


def test_an_item_repeated_by_identity_is_converted_once_and_copied():
    item = np.array([[1.0, 0.1]])
    items = testing.modal_matrices([item] * 3, "first", "item")
    assert all(np.array_equal(i, item) for i in items)
    assert len({id(i) for i in items}) == 3


SCALARS_AND_LISTS = {
    "list of ints": ([1, 2, 3], [1.0, 2.0, 3.0]),
    "tuple": ((1.5, 2.5), [1.5, 2.5]),
    "numpy scalar": (np.float32(2.5), [2.5]),
    "0-d array": (np.array(4.0), [4.0]),
    "python int": (7, [7.0]),
    "bool": (True, [1.0]),
}


@pytest.mark.parametrize("value, expected", SCALARS_AND_LISTS.values(), ids=SCALARS_AND_LISTS.keys())
def test_flattened_accepts_scalars_and_sequences(value, expected):
    np.testing.assert_array_equal(testing.flattened(value), expected)


def named(name, message):
    return pytest.raises(ValueError, match=f"^{message}$")


REFUSED = {
    # conversion, argument, Python type, message (None: NumPy's own text)
    "modal matrix from list": (lambda v: testing.modal_matrix(v, "p"), [[1.0, 0.1]], ValueError,
                               "p must be a non-empty (m,2) numpy array"),
    "modal matrix None": (lambda v: testing.modal_matrix(v, "p"), None, ValueError,
                          "p must be a non-empty (m,2) numpy array"),
    "modal matrix 0-d": (lambda v: testing.modal_matrix(v, "p"), np.array(1.0), ValueError, "p must have shape (m, 2). Expected shape (m, 2); got ()."),
    "modal matrix 1-d": (lambda v: testing.modal_matrix(v, "p"), np.ones(2), ValueError, "p must have shape (m, 2). Expected shape (m, 2); got (2,)."),
    "modal matrix 3 columns": (lambda v: testing.modal_matrix(v, "p"), np.ones((2, 3)), ValueError,
                               "p must have shape (m, 2). Expected shape (m, 2); got (2, 3)."),
    "modal matrix no rows": (lambda v: testing.modal_matrix(v, "p"), np.ones((0, 2)), ValueError, "p cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."),
    "modal matrix no rows, 3 columns": (lambda v: testing.modal_matrix(v, "p"), np.ones((0, 3)), ValueError,
                                        "p must have shape (m, 2). Expected shape (m, 2); got (0, 3)."),
    "modal matrix of strings": (lambda v: testing.modal_matrix(v, "p"), np.array([["a", "b"]]), ValueError, None),
    "modal matrix of objects": (lambda v: testing.modal_matrix(v, "p"), np.array([[object(), 1.0]], dtype=object),
                                TypeError, None),
    "one-dimensional of 2-d": (lambda v: testing.one_dimensional(v, "v"), [[1.0], [2.0]], ValueError,
                               "v must be one-dimensional. Expected shape (n,); got (2, 1)."),
    "one-dimensional of 0-d": (lambda v: testing.one_dimensional(v, "v"), 3.0, ValueError, "v must be one-dimensional. Expected shape (n,); got ()."),
    "one-dimensional of None": (lambda v: testing.one_dimensional(v, "v"), None, ValueError,
                                "v must be one-dimensional. Expected shape (n,); got ()."),
    "two-dimensional of a number": (lambda v: testing.two_dimensional(v, "m"), 1.0, ValueError,
                                    "m must be two-dimensional. Expected shape (m, n); got ()."),
    "two-dimensional of ragged lists": (lambda v: testing.two_dimensional(v, "m"), [[1.0], [1.0, 2.0]], ValueError,
                                        None),
    "two-dimensional of a string": (lambda v: testing.two_dimensional(v, "m"), "abc", ValueError, None),
    "matrix named of 3-d": (lambda v: testing.matrix_named(v, "positions"), np.ones((1, 1, 1)), ValueError,
                            "positions must be one-dimensional or two-dimensional, got 3. Expected shape (n,) or (m, n); got (1, 1, 1)."),
    "matrix named of 0-d": (lambda v: testing.matrix_named(v, "positions"), 2.0, ValueError,
                            "positions must be one-dimensional or two-dimensional, got 0. Expected shape (n,) or (m, n); got ()."),
    "number named of text": (lambda v: testing.number_named(v, "objective_weight"), "heavy", ValueError,
                             "objective_weight must be finite"),
    "number named of None": (lambda v: testing.number_named(v, "objective_weight"), None, ValueError,
                             "objective_weight must be finite"),
    "scalar of None": (lambda v: testing.scalar(v), None, TypeError, None),
}


@pytest.mark.parametrize("case", REFUSED.values(), ids=REFUSED.keys())
def test_refused_inputs_raise_their_error(case):
    convert, argument, error_type, message = case
    with pytest.raises(error_type) as caught:
        convert(argument)
    assert type(caught.value) is error_type
    if message is not None:
        assert caught.value.args == (message,)
    else:
        assert not hasattr(caught.value, "code"), "NumPy's error must pass untranslated"


def test_blend_operands_keep_their_shape_and_group_trailing_axes():
    matrix, shape = testing.blend_operand(np.arange(24.0).reshape(4, 2, 3)[:, ::-1])
    assert shape == (4, 2, 3) and matrix.shape == (4, 6)
    np.testing.assert_array_equal(matrix, np.arange(24.0).reshape(4, 2, 3)[:, ::-1].reshape(4, 6))
    matrix, shape = testing.blend_operand(5.0)
    assert shape == () and matrix.shape == (1, 1) and matrix[0, 0] == 5.0
    matrix, shape = testing.blend_operand(np.zeros((0, 3)))
    assert shape == (0, 3) and matrix.shape == (0, 3)


def test_numbers_use_python_float_conversion():
    assert testing.number_named("2.5", "w") == 2.5
    assert testing.number_named(np.int8(3), "w") == 3.0
    assert testing.scalar(True) == 1.0
    with pytest.raises(ValueError, match="could not convert"):
        testing.scalar("heavy")


def test_returned_arrays_own_their_data_and_are_independent():
    source = np.arange(4.0).reshape(2, 2)
    first = testing.two_dimensional(source, "m")
    first[0, 0] = 99.0
    assert source[0, 0] == 0.0
    assert testing.two_dimensional(source, "m")[0, 0] == 0.0
    empty = testing.two_dimensional(np.zeros((0, 3)), "m")
    assert empty.shape == (0, 3) and empty.dtype == np.float64
