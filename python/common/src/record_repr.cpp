/*
 * Builds a record's repr text by reading the named attributes from the Python object and
 * summarising each value by kind. defineRecordRepr checks the names against the class once, then
 * installs a __repr__ that calls recordRepr on each print. Python errors raised on the way
 * propagate as exceptions.
 */
#include "control/record_repr.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <utility>

namespace control {
namespace {

namespace py = pybind11;

// Containers longer than this show only their length; a joint vector of a
// seven-axis arm still shows whole.
constexpr Py_ssize_t kShownItems = 8;

// The checks accept subclasses too, so an IntEnum member counts as plain.
bool isPlainValue(py::handle value) {
  PyObject* object = value.ptr();
  return value.is_none() || PyBool_Check(object) || PyLong_Check(object) || PyFloat_Check(object) ||
         PyUnicode_Check(object);
}

std::string arraySummary(const py::array& array) {
  std::string shape = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (axis > 0) shape += ", ";
    shape += std::to_string(array.shape(axis));
  }
  // One axis needs the trailing comma of a Python tuple: (5,) for one axis, (5, 2) for two, () for
  // none.
  shape += array.ndim() == 1 ? ",)" : ")";
  return "array(shape=" + shape + ", dtype=" + py::str(array.dtype()).cast<std::string>() + ")";
}

// Whether a list, tuple or dict is short and flat enough to print whole.
bool showsWhole(py::handle container) {
  // Testing the length first means a long container is refused without walking its items; exactly
  // eight items still pass.
  if (py::len(container) > static_cast<std::size_t>(kShownItems)) return false;
  if (PyDict_Check(container.ptr())) {
    for (const auto& item : py::reinterpret_borrow<py::dict>(container)) {
      if (!isPlainValue(item.first) || !isPlainValue(item.second)) return false;
    }
    return true;
  }
  for (const py::handle item : container) {
    if (!isPlainValue(item)) return false;
  }
  return true;
}

std::string valueSummary(py::handle value) {
  if (py::isinstance<py::array>(value)) return arraySummary(py::reinterpret_borrow<py::array>(value));
  PyObject* object = value.ptr();
  // Only list, tuple and dict are shortened; a nested one such as [[1, 2]] fails showsWhole and
  // prints as list(len=1).
  if ((PyList_Check(object) || PyTuple_Check(object) || PyDict_Check(object)) && !showsWhole(value)) {
    return std::string(Py_TYPE(object)->tp_name) + "(len=" + std::to_string(py::len(value)) + ")";
  }
  return py::repr(value).cast<std::string>();
}

}  // namespace

std::string recordRepr(py::handle record, const std::vector<const char*>& fields) {
  std::string text = py::type::handle_of(record).attr("__name__").cast<std::string>() + "(";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ", ";
    text += fields[i];
    text += '=';
    text += valueSummary(record.attr(fields[i]));
  }
  return text + ")";
}

void defineRecordRepr(py::handle cls, std::vector<const char*> fields) {
  const std::string name = cls.attr("__name__").cast<std::string>();
  // All names are checked before the class is touched, so a failure leaves its __repr__ as it was.
  // The attributes must already be defined on the class when this runs.
  for (const char* field : fields) {
    if (!py::hasattr(cls, field)) throw std::logic_error(name + " has no field " + field);
  }
  py::setattr(cls, "__repr__",
              py::cpp_function([fields = std::move(fields)](py::handle self) { return recordRepr(self, fields); },
                               py::name("__repr__"), py::is_method(cls)));
}

}  // namespace control
