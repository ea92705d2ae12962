#pragma once

// The initialisation of an extension module built from registration steps,
// and the submodule helpers those steps use.
//
// A module's init function checks the interpreter version itself and then
// hands over to InitializeExtensionModule, which creates the module, lets
// `populate` set its attributes and run its registration steps in order, and
// turns any failure into ImportError:
// - a Python error (py::error_already_set): ImportError "initialization
//   failed", whose __cause__ and __context__ are that error;
// - any other exception (native errors, standard exceptions, the binding
//   library's own errors): ImportError with the exception's what().
// On failure the module object is released and every submodule entered in
// sys.modules under the module's name during the attempt is removed again, so
// nothing half-registered stays reachable. Classes the binding library had
// already registered stay registered with it until the process ends.

#include <pybind11/pybind11.h>

#include <functional>

namespace vantrel::bindings {

namespace py = pybind11;

/// One registration step: fills one area of the module; fails only by
/// throwing.
using RegistrationStep = void (*)(py::module_& module);

/// Creates the extension module `name` from `definition` (static storage),
/// runs `populate` on it and returns a new reference, or nullptr with
/// ImportError set. Call with the interpreter lock held; never throws.
PyObject* InitializeExtensionModule(py::module_::module_def& definition, const char* name,
                                    const std::function<void(py::module_&)>& populate) noexcept;

/// Creates `parent.<name>`: entered in sys.modules under its qualified name
/// and set as an attribute of `parent`, with docstring `doc`.
py::module_ CreateSubmodule(py::module_& parent, const char* name, const char* doc);

/// The existing submodule `parent.<name>`; a step that extends an area finds
/// it this way and never creates it.
/// @throws py::error_already_set (AttributeError) when the attribute is
///   missing; py::type_error when it is not a module object.
py::module_ Submodule(py::handle parent, const char* name);

}  // namespace vantrel::bindings
