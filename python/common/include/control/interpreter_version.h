#pragma once

// The import-time check that an extension module runs under the Python minor
// version it was compiled for.

#include <string>
#include <string_view>

namespace control {

/// True when `interpreter_version` (as Py_GetVersion() reports it, e.g.
/// "3.11.2 (main, ...)") belongs to the minor version `built_version`
/// (e.g. "3.11"): it begins with `built_version` and the character after it,
/// if any, is not a decimal digit, so "3.1" does not accept "3.11.2".
bool interpreterVersionMatches(std::string_view built_version, std::string_view interpreter_version);

/// The ImportError text for a mismatch: "Python version mismatch: module was
/// compiled for Python <built>, but the interpreter version is incompatible:
/// <interpreter>."
std::string interpreterVersionMismatchMessage(std::string_view built_version, std::string_view interpreter_version);

}  // namespace control
