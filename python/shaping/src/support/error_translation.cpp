#include "vantrel/bindings/error_translation.h"

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace vantrel::bindings {
namespace {

// Messages and fields may carry file paths that are not valid UTF-8; they
// reach Python the way os.fsdecode() would give them instead of failing.
PyObject* TextObject(const char* text) {
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "surrogateescape");
}

PyObject* OptionalTextObject(const std::optional<std::string>& text) {
  if (!text) return Py_NewRef(Py_None);
  return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "surrogateescape");
}

// Sets `name` on `exception` to `value`, stealing `value`; false on failure.
bool SetStolenAttribute(PyObject* exception, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  const int status = PyObject_SetAttrString(exception, name, value);
  Py_DECREF(value);
  return status == 0;
}

void TranslateNativeErrors(std::exception_ptr active) {
  if (!active) return;
  try {
    std::rethrow_exception(active);
  } catch (const native::Error& error) {
    RaiseNativeError(error);
  }
  // Anything else leaves this function as it came and goes on to the next
  // translator.
}

}  // namespace

PyObject* PythonExceptionTypeFor(const native::Error& error) noexcept {
  switch (error.code) {
    case native::ErrorCode::InvalidArgument:
    case native::ErrorCode::InvalidShape:
      return PyExc_ValueError;
    case native::ErrorCode::IndexOutOfRange:
      return PyExc_IndexError;
    case native::ErrorCode::NotFound:
      return error.field && *error.field == "link_name" ? PyExc_KeyError : PyExc_FileNotFoundError;
    default:
      return PyExc_RuntimeError;
  }
}

void RaiseNativeError(const native::Error& error) noexcept {
  PyObject* type = PythonExceptionTypeFor(error);
  PyObject* message = TextObject(error.what());
  PyObject* exception = message ? PyObject_CallOneArg(type, message) : nullptr;
  Py_XDECREF(message);
  const bool complete =
      exception != nullptr &&
      SetStolenAttribute(exception, "code", PyLong_FromLong(static_cast<long>(error.code))) &&
      SetStolenAttribute(exception, "field", OptionalTextObject(error.field)) &&
      SetStolenAttribute(exception, "artifact", OptionalTextObject(error.artifact));
  if (!complete) {
    // Out of memory or a broken exception type: still raise the right type
    // with the message rather than a secondary error.
    Py_XDECREF(exception);
    PyErr_Clear();
    PyErr_SetString(type, error.what());
    return;
  }
  PyErr_SetObject(type, exception);
  Py_DECREF(exception);
}

void InstallNativeErrorTranslator() {
  static bool installed = false;
  if (installed) return;
  pybind11::register_exception_translator(&TranslateNativeErrors);
  installed = true;
}

}  // namespace vantrel::bindings
