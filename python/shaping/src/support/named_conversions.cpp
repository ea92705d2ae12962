/*
 * Turns Python arguments into C++ numbers, vectors and matrices, and words the refusals so that
 * they name the argument at fault. The array converters share one path: DoubleArray reads the
 * object, rank and shape are checked, and the values are copied into storage the caller owns.
 * Sequences of modal matrices first try a route that reads a whole 3-D array at once and otherwise
 * go item by item through LoadModalMatrix. Nothing is kept between calls, but code that touches
 * Python objects must run with the GIL held.
 */
#include "vantrel/bindings/named_conversions.h"

#include <limits>
#include <utility>

#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::bindings {

using control::runtime::ModalParameterMatrix;

// Fills `out` only after every check has passed, so a refused object leaves it untouched. Lists
// are refused even if they hold number pairs. Shape (3, 2) passes, (3, 3) and (2,) fail on shape,
// and (0, 2) fails as empty.
void LoadModalMatrix(py::handle object, const std::string& name, ModalParameterMatrix& out) {
  if (!IsNdarray(object)) {
    throw native::InvalidArgumentError(name + " must be a non-empty (m,2) numpy array", name);
  }
  const DoubleArray values = DoubleArray::From(object);
  if (values.ndim() != 2 || values.shape(1) != 2) {
    throw native::InvalidShapeError(native::ShapeRefusal(name + " must have shape (m, 2)", "(m, 2)", values.shape()),
                                    name);
  }
  // Reached only by arrays with two columns, so emptiness is reported as a bad argument and not as
  // a bad shape.
  if (values.shape(0) < 1) {
    throw native::InvalidArgumentError(
        native::ShapeRefusal(name + " cannot be empty", "(m, 2) with m >= 1", values.shape()), name);
  }
  // CopyTo() writes through a bare pointer, so the room must be made first.
  out.resize(values.shape(0), 2);
  values.CopyTo(out.data());
}

ModalParameterMatrix ModalMatrixFromArray(py::handle object, const std::string& name) {
  ModalParameterMatrix matrix;
  LoadModalMatrix(object, name, matrix);
  return matrix;
}

namespace {

// A 3-D numeric array is the common way to pass one matrix per sample; its
// items are read straight from its buffer instead of through N item views.
// Each item is then a 2-D array of the same shape, so every item passes or
// fails as item 0 does, with the checks in the order of the item conversion.
bool LoadStackedModalMatrices(py::handle sequence, const std::string& first_name,
                              std::vector<ModalParameterMatrix>& out) {
  // False means that the form is not handled here and the caller must go item by item. True means
  // `out` is complete, even when it is empty.
  if (!IsNdarray(sequence)) return false;
  const auto array = py::reinterpret_borrow<py::array>(sequence);
  // Arrays of Python objects take the item route, where each item is converted and refused on its
  // own.
  if (array.ndim() != 3 || array.dtype().kind() == 'O') return false;
  const DoubleArray values = DoubleArray::From(sequence);
  const py::ssize_t items = values.shape(0);
  // With no items there is nothing to refuse: (0, 5, 3) gives an empty result, just as the loop
  // over items would.
  if (items == 0) return true;
  const py::ssize_t rows = values.shape(1);
  // The shape reported is that of one item: a stack of shape (4, 5, 3) is refused as (5, 3).
  // Columns are tested before rows, so (4, 0, 3) counts as a wrong shape and not as empty.
  if (values.shape(2) != 2) {
    throw native::InvalidShapeError(
        native::ShapeRefusal(first_name + " must have shape (m, 2)", "(m, 2)", {rows, values.shape(2)}), first_name);
  }
  if (rows < 1) {
    throw native::InvalidArgumentError(
        native::ShapeRefusal(first_name + " cannot be empty", "(m, 2) with m >= 1", {rows, 2}), first_name);
  }
  out.reserve(static_cast<std::size_t>(items));
  for (py::ssize_t i = 0; i < items; ++i) {
    // A stack of shape (100, 3, 2) gives 100 matrices of 3 by 2. Each is sized on creation, since
    // the slice is written through a bare pointer.
    ModalParameterMatrix& matrix = out.emplace_back(rows, 2);
    values.CopySliceTo(i, matrix.data());
  }
  return true;
}

}  // namespace

// Messages use `first_name` for item 0, and for a whole stack, and `name` for later items. The
// result has one matrix per item, in order.
std::vector<ModalParameterMatrix> ModalMatricesFromSequence(py::handle sequence, const std::string& first_name,
                                                            const std::string& name) {
  std::vector<ModalParameterMatrix> matrices;
  if (LoadStackedModalMatrices(sequence, first_name, matrices)) return matrices;
  const Py_ssize_t length = PySequence_Size(sequence.ptr());
  if (length < 0) throw py::error_already_set();
  matrices.reserve(static_cast<std::size_t>(length));
  // Held so that a sequence producing temporary items cannot hand out a new
  // object at the address of a freed one.
  py::object previous;
  // The length was read once above. If the sequence shrinks meanwhile, fetching an item fails and
  // Python's error is passed on.
  for (Py_ssize_t i = 0; i < length; ++i) {
    PyObject* raw_item = PySequence_GetItem(sequence.ptr(), i);
    if (raw_item == nullptr) throw py::error_already_set();
    auto item = py::reinterpret_steal<py::object>(raw_item);
    // A run of the same object is converted and checked once, then copied. For [a, a, b, a] the
    // second item is a copy, but the last is converted again, since only the item just before is
    // remembered.
    if (previous && item.is(previous)) {
      matrices.push_back(matrices.back());
      continue;
    }
    LoadModalMatrix(item, i == 0 ? first_name : name, matrices.emplace_back());
    previous = std::move(item);
  }
  return matrices;
}

// Strict about rank: a column of shape (n, 1) is refused here, while FlattenedVectorFromObject
// takes it.
Eigen::VectorXd OneDimensionalFromObject(py::handle object, const std::string& name) {
  const DoubleArray values = DoubleArray::From(object);
  if (values.ndim() != 1) {
    throw native::InvalidShapeError(native::ShapeRefusal(name + " must be one-dimensional", "(n,)", values.shape()),
                                    name);
  }
  return values.ToVector();
}

native::RowMajorMatrixXd TwoDimensionalFromObject(py::handle object, const std::string& name) {
  const DoubleArray values = DoubleArray::From(object);
  if (values.ndim() != 2) {
    throw native::InvalidShapeError(native::ShapeRefusal(name + " must be two-dimensional", "(m, n)", values.shape()),
                                    name);
  }
  return values.ToMatrix(values.shape(0), values.shape(1));
}

// Differs from OneDimensionalFromObject in its refusal: the caller supplies the message, the
// expected shape and an optional field, and the error is InvalidArgumentError, not
// InvalidShapeError.
Eigen::VectorXd CheckedVectorFromObject(py::handle object, std::string_view message,
                                        const std::optional<std::string>& field, std::string_view expected) {
  const DoubleArray values = DoubleArray::From(object);
  if (values.ndim() != 1) {
    throw native::InvalidArgumentError(native::ShapeRefusal(message, expected, values.shape()), field);
  }
  return values.ToVector();
}

// The counterpart of TwoDimensionalFromObject with the caller's own message, again refusing with
// InvalidArgumentError.
native::RowMajorMatrixXd CheckedMatrixFromObject(py::handle object, const std::string& message,
                                                 const std::string& field) {
  const DoubleArray values = DoubleArray::From(object);
  if (values.ndim() != 2) {
    throw native::InvalidArgumentError(native::ShapeRefusal(message, "(m, n)", values.shape()), field);
  }
  return values.ToMatrix(values.shape(0), values.shape(1));
}

native::RowMajorMatrixXd MatrixNamedFromObject(py::handle object, const std::string& name) {
  const DoubleArray values = DoubleArray::From(object);
  // A vector becomes a single column: (5,) gives a 5 by 1 matrix. Scalars and arrays of three or
  // more axes fall through to the refusal.
  if (values.ndim() == 1) return values.ToMatrix(values.shape(0), 1);
  if (values.ndim() == 2) return values.ToMatrix(values.shape(0), values.shape(1));
  const std::string message =
      name + " must be one-dimensional or two-dimensional, got " + std::to_string(values.ndim()) + ".";
  throw native::InvalidArgumentError(native::ShapeRefusal(message, "(n,) or (m, n)", values.shape()), name);
}

// Makes no rank check: an array of shape (2, 3) gives a vector of six values.
Eigen::VectorXd FlattenedVectorFromObject(py::handle object) { return DoubleArray::From(object).ToVector(); }

std::optional<native::RowMajorMatrixXd> OptionalMatrixNamedFromObject(py::handle object, const std::string& name) {
  if (object.is_none()) return std::nullopt;
  return MatrixNamedFromObject(object, name);
}

std::optional<Eigen::VectorXd> OptionalFlattenedVectorFromObject(py::handle object) {
  if (object.is_none()) return std::nullopt;
  return FlattenedVectorFromObject(object);
}

// Keeps the first axis as rows and folds the others into columns, with the original shape
// alongside so that it is not lost. Shape (4, 3, 2) gives a 4 by 6 matrix, and (4,) gives 4 by 1.
BlendOperand BlendOperandFromObject(py::handle object) {
  const DoubleArray values = DoubleArray::From(object);
  // A scalar has no first axis to read, so it becomes 1 by 1 with an empty shape, which tells it
  // apart from an array of shape (1,).
  if (values.ndim() == 0) return {values.ToMatrix(1, 1), {}};
  py::ssize_t columns = 1;
  for (py::ssize_t axis = 1; axis < values.ndim(); ++axis) columns *= values.shape(axis);
  return {values.ToMatrix(values.shape(0), columns), values.shape()};
}

bool IsUtf8(const std::string& text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (decoded == nullptr) {
    // The failed decoding leaves a Python error pending; it is cleared because the answer is the
    // return value.
    PyErr_Clear();
    return false;
  }
  Py_DECREF(decoded);
  return true;
}

double ScalarFromObject(py::handle object) {
  // Also true for subclasses of float, whose stored value is taken without calling a __float__ of
  // their own.
  if (PyFloat_Check(object.ptr())) return PyFloat_AS_DOUBLE(object.ptr());
  // float() itself: numbers, objects with __float__ or __index__, and strings
  // that hold a decimal number.
  PyObject* converted = PyNumber_Float(object.ptr());
  if (converted == nullptr) throw py::error_already_set();
  const double value = PyFloat_AS_DOUBLE(converted);
  Py_DECREF(converted);
  return value;
}

// Replaces whatever Python error the conversion raised with one that names the argument. NaN and
// infinity do convert, and are returned as they are.
double NumberNamedFromObject(py::handle object, const std::string& name) {
  try {
    return ScalarFromObject(object);
  } catch (py::error_already_set&) {
    // The Python error was fetched into the exception and is dropped with it.
    throw native::InvalidArgumentError(name + " must be finite", name);
  }
}

std::size_t CheckedCount(std::size_t value, std::string_view name) {
  // Eigen's index type is signed, so a larger size_t would turn negative when used as a size.
  constexpr auto kLargest = static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max());
  if (value > kLargest) {
    const std::string field(name);
    throw native::InvalidArgumentError(field + " must be at most " + std::to_string(kLargest), field);
  }
  return value;
}

std::optional<std::size_t> CheckedCount(std::optional<std::size_t> value, std::string_view name) {
  if (!value) return std::nullopt;
  // The dereferenced value is a plain size_t, so this picks the overload above and does not call
  // itself.
  return CheckedCount(*value, name);
}

// Returns a new reference owned by the caller. `name` and `kind` serve only for the message.
py::object RequiredAttribute(py::handle object, const char* attribute, std::string_view name,
                             std::string_view kind) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), attribute);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  // Only a missing attribute says that the argument is of the wrong kind; an
  // error raised by a property of the right kind is the caller's to see.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  // The pending AttributeError must go before the C++ exception is thrown, as that one becomes the
  // error Python sees.
  PyErr_Clear();
  throw py::type_error(std::string(name) + " must be " + std::string(kind) + " with the attribute '" + attribute +
                       "'; got " + Py_TYPE(object.ptr())->tp_name);
}

// Hands back the same handle, so the check can stand inside an expression. No reference is taken:
// the caller must keep the object alive.
py::handle RequireNotNone(py::handle object, std::string_view name) {
  if (object.is_none()) {
    const std::string field(name);
    throw native::InvalidArgumentError(field + " must not be None", field);
  }
  return object;
}

}  // namespace vantrel::bindings
