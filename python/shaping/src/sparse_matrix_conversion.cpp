#include "sparse_matrix_conversion.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

using native::solver::SparseMatrix;
using Index = SparseMatrix::StorageIndex;
constexpr std::int64_t kLargestIndex = std::numeric_limits<Index>::max();
constexpr const char* kField = "quadratic_matrix";

[[noreturn]] void Refuse(const std::string& rule) {
  throw native::InvalidArgumentError(std::string(kField) + " " + rule, kField);
}

py::object CscMatrixType() { return py::module_::import("scipy.sparse").attr("csc_matrix"); }

template <typename Scalar>
py::array_t<Scalar> NewArray(const Scalar* values, Eigen::Index count) {
  py::array_t<Scalar> array(count);
  std::copy(values, values + count, array.mutable_data());
  return array;
}

// An array read in `dtype` that is already of that dtype is used as it is, so
// its own flags decide; any other is converted into a new, writeable array.
void RequireWriteable(py::handle attribute, const py::dtype& dtype) {
  const py::array array = py::module_::import("numpy").attr("asarray")(attribute);
  if (array.dtype().equal(dtype) && !array.writeable()) throw std::domain_error("array is not writeable");
}

std::int64_t ShapeExtent(py::handle extent) {
  const auto value = extent.cast<long long>();
  if (value < 0 || value > kLargestIndex) Refuse("shape must fit 32-bit sparse indices");
  return value;
}

// The extents a value states (an array's or a sparse matrix's `shape`),
// checked before csc_matrix() reads a single element: it scans the whole of
// a dense array, hours for a broadcast view whose shape no 32-bit index
// could reach anyway. A value without a tuple of ints as its shape is left
// to csc_matrix() and to the checks after it.
void RequireIndexableStatedShape(py::handle value) {
  const py::object shape = py::getattr(value, "shape", py::none());
  if (!py::isinstance<py::tuple>(shape)) return;
  for (const py::handle extent : py::reinterpret_borrow<py::tuple>(shape)) {
    if (!PyLong_Check(extent.ptr())) return;
    int overflow = 0;
    const long long stated = PyLong_AsLongLongAndOverflow(extent.ptr(), &overflow);
    if (overflow != 0 || stated < 0 || stated > kLargestIndex) Refuse("shape must fit 32-bit sparse indices");
  }
}

}  // namespace

py::object SparseMatrixToScipy(const SparseMatrix& matrix) {
  const Index* starts = matrix.outerIndexPtr();
  const std::vector<Index> no_entries(static_cast<std::size_t>(matrix.outerSize()) + 1, 0);
  py::array_t<Index> indptr = NewArray(starts != nullptr ? starts : no_entries.data(), matrix.outerSize() + 1);
  py::array_t<double> data = NewArray(matrix.valuePtr(), matrix.nonZeros());
  py::array_t<Index> indices = NewArray(matrix.innerIndexPtr(), matrix.nonZeros());
  return CscMatrixType()(py::make_tuple(data, indices, indptr), py::make_tuple(matrix.rows(), matrix.cols()));
}

SparseMatrix SparseMatrixFromScipy(py::handle value) {
  RequireIndexableStatedShape(value);
  py::object csc_matrix = CscMatrixType();
  py::object matrix = py::reinterpret_borrow<py::object>(value);
  if (!value.get_type().is(csc_matrix)) {
    try {
      matrix = csc_matrix(value);
    } catch (py::error_already_set& error) {
      py::raise_from(error, PyExc_TypeError, "quadratic_matrix must be convertible to scipy.sparse.csc_matrix");
      throw py::error_already_set();
    }
  }
  const py::object data_attribute = matrix.attr("data");
  const py::object indices_attribute = matrix.attr("indices");
  const py::object indptr_attribute = matrix.attr("indptr");
  const py::tuple shape(matrix.attr("shape"));
  RequireWriteable(data_attribute, py::dtype::of<double>());
  RequireWriteable(indices_attribute, py::dtype::of<Index>());
  RequireWriteable(indptr_attribute, py::dtype::of<Index>());

  // Indices are read wide, so that none is narrowed before it is checked.
  const DoubleArray data = DoubleArray::From(data_attribute);
  const py::array_t<std::int64_t> indices = Int64ArrayFromObject(indices_attribute);
  const py::array_t<std::int64_t> indptr = Int64ArrayFromObject(indptr_attribute);
  if (shape.size() != 2) Refuse("shape must have two extents");
  const std::int64_t rows = ShapeExtent(shape[0]);
  const std::int64_t cols = ShapeExtent(shape[1]);
  if (data.ndim() != 1 || indices.ndim() != 1 || indptr.ndim() != 1) {
    Refuse("data, indices and indptr must be one-dimensional");
  }
  const std::int64_t* starts = indptr.data();
  if (indptr.shape(0) != cols + 1 || starts[0] != 0 || !std::is_sorted(starts, starts + cols + 1)) {
    Refuse("indptr must hold cols + 1 nondecreasing column starts from 0");
  }
  const std::int64_t entries = starts[cols];
  const auto nnz = matrix.attr("nnz").cast<long long>();  // SciPy derives it from indptr
  if (entries != nnz || indices.shape(0) != entries || data.shape(0) != entries) {
    Refuse("nnz, indptr[-1], indices and data must agree");
  }
  const std::int64_t* row_of = indices.data();
  if (std::any_of(row_of, row_of + entries, [rows](std::int64_t row) { return row < 0 || row >= rows; })) {
    Refuse("row indices must lie in [0, rows)");
  }

  const Eigen::VectorXd values = data.ToVector();
  std::vector<Eigen::Triplet<double, Index>> triplets;
  triplets.reserve(static_cast<std::size_t>(entries));
  for (std::int64_t col = 0; col < cols; ++col) {
    for (std::int64_t k = starts[col]; k < starts[col + 1]; ++k) {
      triplets.emplace_back(static_cast<Index>(row_of[k]), static_cast<Index>(col), values[k]);
    }
  }
  // Sorts each column and sums repeated entries; explicit zeros are kept.
  SparseMatrix result(static_cast<Index>(rows), static_cast<Index>(cols));
  result.setFromTriplets(triplets.begin(), triplets.end());
  result.makeCompressed();
  return result;
}

}  // namespace vantrel::bindings
