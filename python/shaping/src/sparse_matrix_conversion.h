#pragma once

// SciPy compressed-column matrices to and from the solver's sparse storage
// (compressed columns, 32-bit signed indices), for the quadratic matrix of
// a trajectory-QP position cost.

#include <pybind11/pybind11.h>

#include "vantrel/native/solver/sparse_matrix.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// A new scipy.sparse.csc_matrix of `matrix`: float64 data, int32 indices and
/// column starts, all copies. `matrix` must be compressed; it is only read.
/// @throws py::error_already_set (ImportError) when scipy.sparse is missing.
py::object SparseMatrixToScipy(const native::solver::SparseMatrix& matrix);

/// `value` as a compressed matrix in canonical form: rows sorted within each
/// column and repeated entries summed, as SciPy reads them. Anything that is
/// not exactly a csc_matrix is first given to csc_matrix() (other sparse
/// formats, dense arrays, nested lists).
///
/// Everything is checked before any native storage is built, so a refused
/// value leaves nothing behind:
/// @throws py::error_already_set with TypeError when csc_matrix() refuses
///   `value` (the cause chained), or with NumPy's error for arrays it cannot
///   convert.
/// @throws std::domain_error "array is not writeable" when data, indices or
///   indptr is read-only in the dtype it is read in (float64, int32).
/// @throws native::InvalidArgumentError (field "quadratic_matrix") for a
///   shape outside the 32-bit index range (the shape `value` states is
///   checked before any of its elements is read) or an index array of more than
///   one dimension; indptr other than cols + 1 nondecreasing column starts
///   from 0; indptr[-1], nnz, len(indices) and len(data) that disagree; a row
///   index outside [0, rows).
native::solver::SparseMatrix SparseMatrixFromScipy(py::handle value);

}  // namespace vantrel::bindings
