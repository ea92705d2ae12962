/*
 * Carries numeric data between NumPy arrays and Eigen storage in both directions. On the way in,
 * DoubleArray reads a caller's float64 array where it lies or holds a converted one, and its copy
 * methods write the elements in row-major order whatever the strides. On the way out, the
 * MoveToArray overloads go through MoveIntoArray, which copies small results and hands larger ones
 * to a capsule that the new array keeps as its base. The code creates and releases Python
 * references throughout, so callers must hold the interpreter lock.
 */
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
  // Anything that is not an array, such as a list, fails the first test, as does float64 in the
  // other byte order; DoubleArray::From then converts it.
  return py::array_t<double>::check_(object) &&
         py::detail::check_flags(object.ptr(), detail_api::NPY_ARRAY_ALIGNED_);
}

// Results up to this size are copied into an array NumPy allocates, which
// costs less than handing over the native storage with an owner object;
// larger ones are moved.
constexpr py::ssize_t kCopiedBytes = 512;

// A new C-contiguous array of `dims`, built through NumPy's C API directly
// (no shape or stride containers). With `data` and `owner`, the array views
// `data` and keeps `owner` as its base; otherwise NumPy allocates.
py::array NewArray(int type_number, int ndim, py::ssize_t* dims, void* data, py::capsule owner) {
  auto& api = detail_api::get();
  // When NumPy allocates, nonzero flags would ask for Fortran order, so 0 is what gives the C
  // layout. With `data` the flags describe that storage, and NumPy derives the strides from `dims`
  // because none are passed.
  const int flags = data == nullptr ? 0
                                    : detail_api::NPY_ARRAY_C_CONTIGUOUS_ | detail_api::NPY_ARRAY_ALIGNED_ |
                                          detail_api::NPY_ARRAY_WRITEABLE_;
  PyObject* array = api.PyArray_NewFromDescr_(api.PyArray_Type_, api.PyArray_DescrFromType_(type_number), ndim, dims,
                                              nullptr, data, flags, nullptr);
  if (array == nullptr) throw py::error_already_set();
  auto result = py::reinterpret_steal<py::array>(array);
  // The call steals the owner's reference even when it fails, hence release(). If the array could
  // not be created above, `owner` still holds the capsule and frees the storage as the exception
  // leaves.
  if (owner && api.PyArray_SetBaseObject_(array, owner.release().ptr()) != 0) throw py::error_already_set();
  return result;
}

// A new array NumPy allocates, holding a copy of `values`.
template <typename Matrix>
py::array_t<typename Matrix::Scalar> CopyIntoArray(const Matrix& values, int ndim, py::ssize_t* dims) {
  using Typed = py::array_t<typename Matrix::Scalar>;
  constexpr int kType = py::detail::npy_format_descriptor<typename Matrix::Scalar>::value;
  const auto bytes = static_cast<std::size_t>(values.size()) * sizeof(typename Matrix::Scalar);
  py::array copy = NewArray(kType, ndim, dims, nullptr, py::capsule());
  // Raw bytes are copied in storage order, so a matrix must be row-major and `dims` must multiply
  // to its size. An empty matrix may have null data, which memcpy must not be given even for zero
  // bytes.
  if (bytes > 0) std::memcpy(copy.mutable_data(), values.data(), bytes);
  return py::reinterpret_steal<Typed>(copy.release());
}

// Of doubles, 64 take exactly 512 bytes and are copied, while 65 take 520 and are moved. Empty
// values therefore end in the copy branch, and the null data that NewArray reads as "allocate"
// does not reach the owner branch.
template <typename Matrix>
py::array_t<typename std::decay_t<Matrix>::Scalar> MoveIntoArray(Matrix&& values, int ndim, py::ssize_t* dims) {
  using Stored = std::decay_t<Matrix>;
  using Typed = py::array_t<typename Stored::Scalar>;
  constexpr int kType = py::detail::npy_format_descriptor<typename Stored::Scalar>::value;
  const auto bytes = static_cast<std::size_t>(values.size()) * sizeof(typename Stored::Scalar);
  if (bytes <= static_cast<std::size_t>(kCopiedBytes)) return CopyIntoArray(values, ndim, dims);
  // The matrix moves to the heap before its data pointer is taken, since the array views that
  // storage long after the caller's object is gone. The capsule deletes it when the last reference
  // goes.
  auto* owned = new Stored(std::forward<Matrix>(values));
  py::capsule owner(owned, [](void* pointer) { delete static_cast<Stored*>(pointer); });
  return py::reinterpret_steal<Typed>(NewArray(kType, ndim, dims, owned->data(), std::move(owner)).release());
}

// NumPy's own conversion of `object` to a C-contiguous, aligned array of
// `Scalar` with forced casting; its error propagates.
template <typename Scalar>
py::array_t<Scalar> ConvertToCArray(py::handle object) {
  auto& api = detail_api::get();
  // Steals the dtype reference, hence release() on it. The two zeros set no minimum or maximum
  // number of dimensions, and ENSUREARRAY turns a subclass into a plain ndarray.
  PyObject* converted = api.PyArray_FromAny_(
      object.ptr(), py::dtype::of<Scalar>().release().ptr(), 0, 0,
      detail_api::NPY_ARRAY_ENSUREARRAY_ | detail_api::NPY_ARRAY_C_CONTIGUOUS_ | detail_api::NPY_ARRAY_ALIGNED_ |
          detail_api::NPY_ARRAY_FORCECAST_,
      nullptr);
  if (converted == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<Scalar>>(converted);
}

}  // namespace

bool IsNdarray(py::handle object) { return py::isinstance<py::array>(object); }

// The first branch copies nothing: it shares the caller's array, so later writes to that array
// show in what is read here.
DoubleArray DoubleArray::From(py::handle object) {
  if (IsReadableFloat64(object)) return DoubleArray(py::reinterpret_borrow<py::array>(object));
  return DoubleArray(ConvertToCArray<double>(object));
}

py::array_t<float> Float32ArrayFromObject(py::handle object) { return ConvertToCArray<float>(object); }

// Forced casting drops fractions without an error: 2.7 becomes 2.
py::array_t<std::int64_t> Int64ArrayFromObject(py::handle object) { return ConvertToCArray<std::int64_t>(object); }

// The data, shape and stride pointers lead into the array object and its buffer, so they are read
// from `array_`, whose reference keeps them valid, and not from the moved-from parameter.
DoubleArray::DoubleArray(py::array array) : array_(std::move(array)) {
  data_ = static_cast<const char*>(array_.data());
  ndim_ = array_.ndim();
  shape_ = array_.shape();
  strides_ = array_.strides();
  c_contiguous_ = py::detail::check_flags(array_.ptr(), detail_api::NPY_ARRAY_C_CONTIGUOUS_);
}

// The product starts at 1, so an array without dimensions has size 1, and one zero extent makes it
// 0.
py::ssize_t DoubleArray::size() const {
  return std::accumulate(shape_, shape_ + ndim_, py::ssize_t{1}, std::multiplies<>());
}

// Walks the axes from `axis` inward and advances the shared `out` once per element, which yields
// row-major order. Strides are in bytes and may be negative or zero. For shape (2, 3) with strides
// (8, 16), element (1, 2) is read at 1*8 + 2*16 = 40 bytes and written sixth.
void DoubleArray::CopyAxis(py::ssize_t axis, const char* base, double*& out) const {
  const py::ssize_t extent = shape_[axis];
  const py::ssize_t stride = strides_[axis];
  if (axis + 1 == ndim_) {
    for (py::ssize_t i = 0; i < extent; ++i) {
      std::memcpy(out++, base + i * stride, sizeof(double));
    }
    return;
  }
  for (py::ssize_t i = 0; i < extent; ++i) CopyAxis(axis + 1, base + i * stride, out);
}

void DoubleArray::CopyTo(double* out) const {
  if (size() == 0) return;  // `out` may be null then
  // An array without dimensions has no axis 0 for CopyAxis to read, so its single element must be
  // copied here.
  if (c_contiguous_ || ndim_ == 0) {
    std::memcpy(out, data_, static_cast<std::size_t>(size()) * sizeof(double));
    return;
  }
  CopyAxis(0, data_, out);
}

// Copies the sub-array at index `first` of the leading axis. The array needs at least one
// dimension and `first` must lie in [0, shape_[0]); neither is checked here.
void DoubleArray::CopySliceTo(py::ssize_t first, double* out) const {
  const char* base = data_ + first * strides_[0];
  if (ndim_ == 1) {
    std::memcpy(out, base, sizeof(double));
    return;
  }
  if (c_contiguous_) {
    // Shape (4, 2, 3) gives 24 / 4 = 6 doubles per slice. A valid `first` implies that shape_[0]
    // is not zero.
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

// `rows * cols` must equal size(), because CopyTo writes size() elements whatever the matrix can
// hold. The row-major target matches the order CopyTo writes.
native::RowMajorMatrixXd DoubleArray::ToMatrix(Eigen::Index rows, Eigen::Index cols) const {
  native::RowMajorMatrixXd values(rows, cols);
  CopyTo(values.data());
  return values;
}

py::array_t<double> MoveToArray(Eigen::VectorXd&& values) {
  py::ssize_t dims[] = {values.size()};
  return MoveIntoArray(std::move(values), 1, dims);
}

py::array_t<double> MoveToArray(native::RowMajorMatrixXd&& values) {
  py::ssize_t dims[] = {values.rows(), values.cols()};
  return MoveIntoArray(std::move(values), 2, dims);
}

// `shape` must multiply to the number of matrix elements; it only relabels the same row-major
// data. It is copied because NumPy's C API takes a non-const pointer.
py::array_t<double> MoveToArray(native::RowMajorMatrixXd&& values, const std::vector<py::ssize_t>& shape) {
  std::vector<py::ssize_t> dims = shape;
  return MoveIntoArray(std::move(values), static_cast<int>(dims.size()), dims.data());
}

py::array_t<std::int64_t> MoveToArray(Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>&& values) {
  py::ssize_t dims[] = {values.size()};
  return MoveIntoArray(std::move(values), 1, dims);
}

py::array_t<float> MoveToArray(Eigen::VectorXf&& values) {
  py::ssize_t dims[] = {values.size()};
  return MoveIntoArray(std::move(values), 1, dims);
}

py::array_t<float> MoveToArray(RowMajorMatrixXf&& values) {
  py::ssize_t dims[] = {values.rows(), values.cols()};
  return MoveIntoArray(std::move(values), 2, dims);
}

py::array_t<float> MoveToArray(RowMajorMatrixXf&& values, const std::vector<py::ssize_t>& shape) {
  std::vector<py::ssize_t> dims = shape;
  return MoveIntoArray(std::move(values), static_cast<int>(dims.size()), dims.data());
}

py::array_t<double> CopyToArray(const Eigen::VectorXd& values) {
  py::ssize_t dims[] = {values.size()};
  return CopyIntoArray(values, 1, dims);
}

py::array_t<double> CopyToArray(const native::RowMajorMatrixXd& values) {
  py::ssize_t dims[] = {values.rows(), values.cols()};
  return CopyIntoArray(values, 2, dims);
}

py::object CopyToArrayOrNone(const std::optional<Eigen::VectorXd>& values) {
  if (!values) return py::none();
  return CopyToArray(*values);
}

py::object CopyToArrayOrNone(const std::optional<native::RowMajorMatrixXd>& values) {
  if (!values) return py::none();
  return CopyToArray(*values);
}

namespace {

// Changes the flag on the array object itself, so use it only on an array just made here, not on
// one a caller already holds.
void ClearWriteable(py::array& array) {
  py::detail::array_proxy(array.ptr())->flags &= ~detail_api::NPY_ARRAY_WRITEABLE_;
}

}  // namespace

py::array_t<double> MoveToReadOnlyArray(Eigen::VectorXd&& values) {
  py::array_t<double> array = MoveToArray(std::move(values));
  ClearWriteable(array);
  return array;
}

// Copies no elements: `owner` becomes the base and must keep `values` alive and its storage in
// place. A 5 by 3 matrix gets strides of 24 and 8 bytes.
py::array_t<double> ReadOnlyView(const native::RowMajorMatrixXd& values, py::handle owner) {
  constexpr auto kItem = static_cast<py::ssize_t>(sizeof(double));
  py::array_t<double> view({values.rows(), values.cols()}, {values.cols() * kItem, kItem}, values.data(), owner);
  ClearWriteable(view);
  return view;
}

py::tuple MoveToTupleOfArrays(std::vector<native::RowMajorMatrixXd>&& matrices) {
  py::tuple result(matrices.size());
  for (std::size_t i = 0; i < matrices.size(); ++i) {
    result[i] = MoveToArray(std::move(matrices[i]));
  }
  return result;
}

}  // namespace vantrel::bindings
