#pragma once

// The init function body shared by the extension modules that register their
// bindings in one step: the interpreter check first, then the module, with
// every failure turned into ImportError.

#include <pybind11/pybind11.h>

#include <exception>

#include "control/import_version_check.h"

namespace control {

/// Creates the extension module `name` from `module_def` and runs
/// `register_bindings(module)`. Returns the new module, or nullptr with
/// ImportError set: the interpreter-version message, "initialization failed"
/// chained to a Python error raised while registering, or the `what()` of a
/// native exception.
template <typename RegisterBindings>
PyObject* initializeExtensionModule(const char* name, pybind11::module_::module_def& module_def,
                                    RegisterBindings&& register_bindings) {
  if (!checkImportInterpreterVersion()) {
    return nullptr;
  }
  pybind11::detail::get_internals();
  try {
    auto m = pybind11::module_::create_extension_module(name, nullptr, &module_def);
    register_bindings(m);
    return m.ptr();
  } catch (pybind11::error_already_set& e) {
    pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    pybind11::set_error(PyExc_ImportError, e.what());
    return nullptr;
  }
}

}  // namespace control
