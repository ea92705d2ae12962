#include "vantrel/bindings/numpy_arrays.h"

#include <cstring>
#include <functional>
#include <numeric>
#include <utility>

namespace vantrel::bindings {
namespace {

using detail_api = py::detail::npy_api;

// A caller's float64 array that can be read where it lies: the machine's
// byte order and aligned elements. Its strides may be anything.
bool IsReadableFloat64(py::handle object) {
  return py::array_t<double>::check_(object) &&
         py::detail::check_flags(object.ptr(), detail_api::NPY_ARRAY_ALIGNED_);
}

template <typename Matrix>
py::array MoveIntoArray(Matrix&& values, std::vector<py::ssize_t> shape, py::dtype dtype) {
  using Stored = std::decay_t<Matrix>;
  std::vector<py::ssize_t> strides(shape.size());
  py::ssize_t step = static_cast<py::ssize_t>(sizeof(typename Stored::Scalar));
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    strides[axis] = step;
    step *= shape[axis];
  }
  if (values.size() == 0) {
    // Nothing to own: NumPy allocates the empty array itself.
    return py::array(dtype, std::move(shape), std::move(strides));
  }
  auto* owned = new Stored(std::forward<Matrix>(values));
  py::capsule base(owned, [](void* pointer) { delete static_cast<Stored*>(pointer); });
  return py::array(dtype, std::move(shape), std::move(strides), owned->data(), base);
}

}  // namespace

bool IsNdarray(py::handle object) { return py::isinstance<py::array>(object); }

DoubleArray DoubleArray::From(py::handle object) {
  if (IsReadableFloat64(object)) return DoubleArray(py::reinterpret_borrow<py::array>(object));
  auto& api = detail_api::get();
  PyObject* converted = api.PyArray_FromAny_(
      object.ptr(), py::dtype::of<double>().release().ptr(), 0, 0,
      detail_api::NPY_ARRAY_ENSUREARRAY_ | detail_api::NPY_ARRAY_C_CONTIGUOUS_ | detail_api::NPY_ARRAY_ALIGNED_ |
          detail_api::NPY_ARRAY_FORCECAST_,
      nullptr);
  if (converted == nullptr) throw py::error_already_set();
  return DoubleArray(py::reinterpret_steal<py::array>(converted));
}

DoubleArray::DoubleArray(py::array array) : array_(std::move(array)) {
  data_ = static_cast<const char*>(array_.data());
  const auto dims = static_cast<std::size_t>(array_.ndim());
  shape_.assign(array_.shape(), array_.shape() + dims);
  strides_.assign(array_.strides(), array_.strides() + dims);
  c_contiguous_ = py::detail::check_flags(array_.ptr(), detail_api::NPY_ARRAY_C_CONTIGUOUS_);
}

py::ssize_t DoubleArray::size() const {
  return std::accumulate(shape_.begin(), shape_.end(), py::ssize_t{1}, std::multiplies<>());
}

void DoubleArray::CopyAxis(std::size_t axis, const char* base, double*& out) const {
  const py::ssize_t extent = shape_[axis];
  const py::ssize_t stride = strides_[axis];
  if (axis + 1 == shape_.size()) {
    for (py::ssize_t i = 0; i < extent; ++i) {
      std::memcpy(out++, base + i * stride, sizeof(double));
    }
    return;
  }
  for (py::ssize_t i = 0; i < extent; ++i) CopyAxis(axis + 1, base + i * stride, out);
}

void DoubleArray::CopyTo(double* out) const {
  if (c_contiguous_ || shape_.empty()) {
    std::memcpy(out, data_, static_cast<std::size_t>(size()) * sizeof(double));
    return;
  }
  CopyAxis(0, data_, out);
}

void DoubleArray::CopySliceTo(py::ssize_t first, double* out) const {
  const char* base = data_ + first * strides_[0];
  if (shape_.size() == 1) {
    std::memcpy(out, base, sizeof(double));
    return;
  }
  if (c_contiguous_) {
    const py::ssize_t count = size() / shape_[0];
    std::memcpy(out, base, static_cast<std::size_t>(count) * sizeof(double));
    return;
  }
  CopyAxis(1, base, out);
}

Eigen::VectorXd DoubleArray::ToVector() const {
  Eigen::VectorXd values(size());
  CopyTo(values.data());
  return values;
}

native::RowMajorMatrixXd DoubleArray::ToMatrix(Eigen::Index rows, Eigen::Index cols) const {
  native::RowMajorMatrixXd values(rows, cols);
  CopyTo(values.data());
  return values;
}

py::array MoveToArray(Eigen::VectorXd&& values) {
  const py::ssize_t length = values.size();
  return MoveIntoArray(std::move(values), {length}, py::dtype::of<double>());
}

py::array MoveToArray(native::RowMajorMatrixXd&& values) {
  const py::ssize_t rows = values.rows();
  const py::ssize_t cols = values.cols();
  return MoveIntoArray(std::move(values), {rows, cols}, py::dtype::of<double>());
}

py::array MoveToArray(native::RowMajorMatrixXd&& values, const std::vector<py::ssize_t>& shape) {
  return MoveIntoArray(std::move(values), shape, py::dtype::of<double>());
}

py::array MoveToArray(Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>&& values) {
  const py::ssize_t length = values.size();
  return MoveIntoArray(std::move(values), {length}, py::dtype::of<std::int64_t>());
}

py::tuple MoveToTupleOfArrays(std::vector<native::RowMajorMatrixXd>&& matrices) {
  py::tuple result(matrices.size());
  for (std::size_t i = 0; i < matrices.size(); ++i) {
    result[i] = MoveToArray(std::move(matrices[i]));
  }
  return result;
}

}  // namespace vantrel::bindings
