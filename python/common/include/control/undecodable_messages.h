#pragma once

// The binding library translates a C++ exception into a Python one by its
// type and decodes its message as strict UTF-8. A message that carries a
// byte that is not UTF-8 (from a file name, or the text a JSON parser quotes
// from a broken file) then becomes a UnicodeDecodeError, and the message,
// with the file it names, is lost. This translator takes exactly such
// messages: it raises the exception type the binding library would have
// raised, with the text decoded as os.fsdecode decodes file names
// (surrogateescape). Every other exception goes on, unchanged, to the
// translators registered before it.

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace control {

/// The Python exception type the binding library raises for `error`.
inline PyObject* DefaultExceptionType(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error)) return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&error)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&error)) return PyExc_OverflowError;
  if (dynamic_cast<const std::domain_error*>(&error) || dynamic_cast<const std::invalid_argument*>(&error) ||
      dynamic_cast<const std::length_error*>(&error) || dynamic_cast<const std::range_error*>(&error)) {
    return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

/// Registers the translator for the calling module only. Call it once, while
/// the module initialises.
inline void RegisterUndecodableMessageTranslator() {
  pybind11::register_local_exception_translator([](std::exception_ptr active) {
    if (!active) return;
    try {
      std::rethrow_exception(active);
    } catch (const pybind11::builtin_exception&) {
      throw;  // the binding library's own exceptions name their Python type
    } catch (const std::exception& error) {
      const char* text = error.what();
      const auto length = static_cast<Py_ssize_t>(std::strlen(text));
      PyObject* strict = PyUnicode_DecodeUTF8(text, length, nullptr);
      if (strict != nullptr) {
        Py_DECREF(strict);
        throw;
      }
      PyErr_Clear();
      PyObject* message = PyUnicode_DecodeUTF8(text, length, "surrogateescape");
      if (message == nullptr) return;  // out of memory: that error is raised
      PyErr_SetObject(DefaultExceptionType(error), message);
      Py_DECREF(message);
    }
  });
}

}  // namespace control
