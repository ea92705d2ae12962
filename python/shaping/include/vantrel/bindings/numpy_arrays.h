#pragma once

// Reading NumPy arrays into native storage and handing native results back as
// NumPy arrays, the one way every binding of the shaping module does it.
//
// In: an argument becomes a float64 array with NumPy's forced casting (any
// numeric dtype, nested lists and scalars). A float64 array of the machine's
// byte order is read where it lies, whatever its strides (Fortran order,
// negative strides, sliced views), so it is copied exactly once, into the
// native result; anything else is first cast by NumPy into a new C-contiguous
// array. Elements are always read in index (C) order. When NumPy cannot
// convert an object, its own exception propagates unchanged
// (py::error_already_set).
//
// Out: a native vector or row-major matrix is moved into the array that
// Python receives, which then owns it: no copy, C-contiguous, writeable, and
// independent of every native object.
//
// Everything here needs the interpreter lock.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// True for an instance of numpy.ndarray or of a subclass.
bool IsNdarray(py::handle object);

/// An argument read as float64 elements in index order.
class DoubleArray {
 public:
  /// Converts `object` with NumPy (forced cast to float64).
  /// @throws py::error_already_set with NumPy's error when it cannot.
  static DoubleArray From(py::handle object);

  /// Number of dimensions; 0 for a scalar.
  py::ssize_t ndim() const { return ndim_; }
  py::ssize_t shape(py::ssize_t axis) const { return shape_[axis]; }
  std::vector<py::ssize_t> shape() const { return {shape_, shape_ + ndim_}; }
  /// Number of elements (1 for a scalar).
  py::ssize_t size() const;

  /// Copies all elements in index order into `out` (room for size()).
  void CopyTo(double* out) const;
  /// Copies the elements of index `first` along axis 0, in index order, into
  /// `out`; needs ndim() >= 1.
  void CopySliceTo(py::ssize_t first, double* out) const;

  /// All elements as a vector, in index order.
  Eigen::VectorXd ToVector() const;
  /// All elements as a `rows` × `cols` row-major matrix, in index order;
  /// rows · cols must equal size().
  native::RowMajorMatrixXd ToMatrix(Eigen::Index rows, Eigen::Index cols) const;

 private:
  explicit DoubleArray(py::array array);
  void CopyAxis(py::ssize_t axis, const char* base, double*& out) const;

  // The array keeps the elements, shape and strides alive; they are read
  // where NumPy keeps them, so a conversion allocates nothing of its own.
  py::array array_;
  const char* data_ = nullptr;
  py::ssize_t ndim_ = 0;
  const py::ssize_t* shape_ = nullptr;
  const py::ssize_t* strides_ = nullptr;
  bool c_contiguous_ = false;
};

/// `object` converted by NumPy to a new or existing C-contiguous, aligned
/// float32 array (forced cast: float64 values are rounded, integers and
/// booleans converted). For the single-precision networks of the model area.
/// @throws py::error_already_set with NumPy's error when it cannot.
py::array_t<float> Float32ArrayFromObject(py::handle object);

/// `object` converted by NumPy to a C-contiguous int64 array (forced cast),
/// for index arrays whose range must be checked before they are narrowed.
/// @throws py::error_already_set with NumPy's error when it cannot.
py::array_t<std::int64_t> Int64ArrayFromObject(py::handle object);

/// Single-precision row-major matrix, the storage of network weights,
/// features and outputs.
using RowMajorMatrixXf = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The results are typed, so that docstring signatures name the dtype
// ("numpy.ndarray[numpy.float64]").

/// `values` moved into a new 1-D float64 array.
py::array_t<double> MoveToArray(Eigen::VectorXd&& values);
/// `values` moved into a new 2-D float64 array [rows, cols].
py::array_t<double> MoveToArray(native::RowMajorMatrixXd&& values);
/// `values` moved into a new float64 array of `shape`, whose element count
/// must equal the matrix's; its rows run over the first axis.
py::array_t<double> MoveToArray(native::RowMajorMatrixXd&& values, const std::vector<py::ssize_t>& shape);
/// `values` moved into a new 1-D int64 array.
py::array_t<std::int64_t> MoveToArray(Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>&& values);

/// `values` moved into a new 1-D float32 array.
py::array_t<float> MoveToArray(Eigen::VectorXf&& values);
/// `values` moved into a new float32 array of `shape` (by default [rows,
/// cols]), whose element count must equal the matrix's.
py::array_t<float> MoveToArray(RowMajorMatrixXf&& values);
py::array_t<float> MoveToArray(RowMajorMatrixXf&& values, const std::vector<py::ssize_t>& shape);

/// A new 1-D float64 array that NumPy allocates, holding a copy of `values`
/// (one copy, for results read from records that keep their data).
py::array_t<double> CopyToArray(const Eigen::VectorXd& values);
/// A new 2-D float64 array [rows, cols] holding a copy of `values`.
py::array_t<double> CopyToArray(const native::RowMajorMatrixXd& values);

/// CopyToArray of a present value, None for an empty one.
py::object CopyToArrayOrNone(const std::optional<Eigen::VectorXd>& values);
py::object CopyToArrayOrNone(const std::optional<native::RowMajorMatrixXd>& values);

/// `values` moved into a new 1-D float64 array whose writeable flag is off,
/// for results that must not look modifiable.
py::array_t<double> MoveToReadOnlyArray(Eigen::VectorXd&& values);

/// A read-only 2-D float64 array that views `values` where they lie (no
/// copy) and keeps `owner`, the Python object that holds them, alive.
/// `values` must not change or move while the array lives.
py::array_t<double> ReadOnlyView(const native::RowMajorMatrixXd& values, py::handle owner);

/// A tuple of new 2-D arrays, one per matrix, in order (moved).
py::tuple MoveToTupleOfArrays(std::vector<native::RowMajorMatrixXd>&& matrices);

}  // namespace vantrel::bindings
