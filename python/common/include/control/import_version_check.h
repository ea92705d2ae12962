#pragma once

// The first step of every extension module's initialisation: refuse to run
// under an interpreter of another minor version than the one the module was
// compiled against.

#include <Python.h>

#include "control/interpreter_version.h"

namespace control {

/// The minor version of the Python headers this translation unit was compiled
/// with, e.g. "3.11".
inline constexpr const char* kBuiltPythonVersion = Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION);

/// True when the running interpreter matches kBuiltPythonVersion; otherwise
/// sets ImportError with interpreterVersionMismatchMessage and returns false,
/// and the module's init function must return nullptr.
inline bool checkImportInterpreterVersion() {
  const char* interpreter_version = Py_GetVersion();
  if (interpreterVersionMatches(kBuiltPythonVersion, interpreter_version)) {
    return true;
  }
  PyErr_SetString(PyExc_ImportError, interpreterVersionMismatchMessage(kBuiltPythonVersion, interpreter_version).c_str());
  return false;
}

}  // namespace control
