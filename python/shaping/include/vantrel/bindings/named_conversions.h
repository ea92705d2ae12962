#pragma once

// The argument conversions the shaping module's bindings share, each with its
// own checks and messages. Every check throws native::InvalidArgumentError or
// native::InvalidShapeError with the Python argument's name as the field
// (unless a conversion says "no field"); both reach Python as ValueError.
// NumPy's own conversion errors and Python's errors pass unchanged. Each
// conversion copies the elements once, in index order (numpy_arrays.h). All
// need the interpreter lock.

#include <pybind11/pybind11.h>

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::bindings {

namespace py = pybind11;

// Every shape refusal gives its own message first, then the expected and the
// given shape: "<message>. Expected shape (n,); got (2, 3)."
// (native::ShapeRefusal).

// --- Modal parameter matrices ----------------------------------------------

/// A modal parameter matrix (rows of natural frequency in rad/s and damping
/// ratio) from a NumPy array; the values themselves are left to the shapers.
/// Checks in order, <name> being `name`:
/// @throws native::InvalidArgumentError "<name> must be a non-empty (m,2)
///   numpy array" unless `object` is a numpy.ndarray (or subclass);
///   NumPy's error when it cannot be cast to float64;
///   native::InvalidShapeError "<name> must have shape (m, 2)" unless it is
///   2-D with two columns; native::InvalidArgumentError "<name> cannot be
///   empty" for no rows; each followed by the expected and the given shape.
control::runtime::ModalParameterMatrix ModalMatrixFromArray(py::handle object, const std::string& name);

/// The same conversion into `out`, reusing its storage when the shape
/// repeats. On failure `out` is unspecified.
void LoadModalMatrix(py::handle object, const std::string& name, control::runtime::ModalParameterMatrix& out);

/// Every item of a Python sequence (any object with len() and indexing,
/// a 3-D array included) through ModalMatrixFromArray, in index order, all
/// before anything else uses them. Item 0 is converted under `first_name`,
/// the others under `name`. An item that is the very object before it is
/// not converted again.
/// @throws the first failing item's error; a failure to take the length or
///   an item propagates as the Python error.
std::vector<control::runtime::ModalParameterMatrix> ModalMatricesFromSequence(py::handle sequence,
                                                                              const std::string& first_name,
                                                                              const std::string& name);

// --- Arrays of a required dimension ------------------------------------------

/// Any object NumPy converts, which must be 1-D.
/// @throws native::InvalidShapeError "<name> must be one-dimensional.
///   Expected shape (n,); got <shape>.".
Eigen::VectorXd OneDimensionalFromObject(py::handle object, const std::string& name);

/// Any object NumPy converts, which must be 2-D (a bare number is 0-D).
/// @throws native::InvalidShapeError "<name> must be two-dimensional.
///   Expected shape (m, n); got <shape>.".
native::RowMajorMatrixXd TwoDimensionalFromObject(py::handle object, const std::string& name);

/// Any object NumPy converts, which must be 1-D (None and scalars are 0-D).
/// @throws native::InvalidArgumentError `message`, then "Expected shape
///   <expected>; got <shape>.", with `field` when one is given; `expected`
///   may name the argument when neither the message nor a field does
///   ("(n,) for upper").
/// The texts are views, so that the per-sample callers build no string on
/// the path that does not throw.
Eigen::VectorXd CheckedVectorFromObject(py::handle object, std::string_view message,
                                        const std::optional<std::string>& field = std::nullopt,
                                        std::string_view expected = "(n,)");

/// Any object NumPy converts, which must be 2-D, as a row-major matrix.
/// @throws native::InvalidArgumentError `message`, then "Expected shape (m,
///   n); got <shape>.", with `field`.
native::RowMajorMatrixXd CheckedMatrixFromObject(py::handle object, const std::string& message,
                                                 const std::string& field);

// --- Matrices and vectors of shaped trajectories and blends ------------------

/// The matrix conversion named `name`: a 1-D array of length n is an n × 1
/// matrix, a 2-D array a matrix of its shape.
/// @throws native::InvalidArgumentError "<name> must be one-dimensional or
///   two-dimensional, got <d>." for any other dimension count d, followed by
///   "Expected shape (n,) or (m, n); got <shape>.".
native::RowMajorMatrixXd MatrixNamedFromObject(py::handle object, const std::string& name);

/// Every element of any array (a scalar gives one), in index order.
Eigen::VectorXd FlattenedVectorFromObject(py::handle object);

/// The optional forms: None stays empty and converts nothing; anything else
/// goes through the conversion above.
std::optional<native::RowMajorMatrixXd> OptionalMatrixNamedFromObject(py::handle object, const std::string& name);
std::optional<Eigen::VectorXd> OptionalFlattenedVectorFromObject(py::handle object);

/// An array of any dimension count viewed as rows over its first axis and
/// columns over all the others together; its own shape is kept for the
/// result. A 1-D array of n is n × 1, a scalar 1 × 1 with an empty shape.
struct BlendOperand {
  native::RowMajorMatrixXd matrix;
  std::vector<py::ssize_t> shape;
};
BlendOperand BlendOperandFromObject(py::handle object);

// --- Text ----------------------------------------------------------------------

/// Whether `text` decodes as UTF-8 the way Python's strict decoder reads it
/// (surrogates refused). Text stored from bytes is checked with it, so that
/// every later read as str succeeds.
bool IsUtf8(const std::string& text);

// --- Numbers -------------------------------------------------------------------

/// Python's float() of `object` (a float or subclass as it is).
/// @throws py::error_already_set with Python's error when float() fails.
double ScalarFromObject(py::handle object);

/// Python's float() of `object`, with any failure reported by name.
/// @throws native::InvalidArgumentError "<name> must be finite" when float()
///   fails; the Python error is discarded. The value is not tested.
double NumberNamedFromObject(py::handle object, const std::string& name);

/// A count, index or size that Python passed to an unsigned parameter, once
/// it also fits the signed index of native vectors and matrices. The
/// binding library takes any int in [0, 2^64) (a NumPy uint64 included);
/// from 2^63 on, the first cast to Eigen::Index makes it negative, and a
/// negative size reaches an allocation or a loop bound. Every binding passes
/// such an argument through here before anything is allocated or cast.
/// @throws native::InvalidArgumentError "<name> must be at most
///   9223372036854775807" (field `name`).
std::size_t CheckedCount(std::size_t value, std::string_view name);
/// The same for an optional argument: None stays empty.
std::optional<std::size_t> CheckedCount(std::optional<std::size_t> value, std::string_view name);

// --- Objects -------------------------------------------------------------------

/// The attribute `attribute` of `object`, which Python passed as the argument
/// (or the item of a list argument) named `name` and which is expected to be
/// `kind` (as in "a robot state").
/// @throws py::type_error "<name> must be <kind> with the attribute
///   '<attribute>'; got <type>" when it has no such attribute. Any other
///   error raised while the attribute is read propagates unchanged.
py::object RequiredAttribute(py::handle object, const char* attribute, std::string_view name,
                             std::string_view kind);

/// `object` itself unless it is None.
/// @throws native::InvalidArgumentError "<name> must not be None" (field
///   `name`), where NumPy would read None as a NaN scalar.
py::handle RequireNotNone(py::handle object, std::string_view name);

}  // namespace vantrel::bindings
