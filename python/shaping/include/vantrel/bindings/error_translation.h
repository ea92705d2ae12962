#pragma once

// How native errors reach Python.
//
// One translator serves every bound callable of every extension module in
// the process: it sits in the binding library's process-wide list, in front
// of the translators registered before it, and handles only native::Error
// (and its subclasses, whichever library threw them). Everything else goes on
// to the binding library's built-in translation (std::invalid_argument →
// ValueError, std::out_of_range → IndexError, a Python error raised inside
// native code restored as it was, other standard exceptions → RuntimeError).
//
//   native error                          Python exception
//   code 0 (InvalidArgument), 1 (Shape)   ValueError
//   code 2 (IndexOutOfRange)              IndexError
//   code 3 (NotFound), field "link_name"  KeyError
//   code 3, any other or no field         FileNotFoundError
//   any other code                        RuntimeError
//
// The exception's only argument is the native message, `what()`, unchanged;
// it also carries the attributes `code` (int), `field` and `artifact` (str or
// None), so callers can tell the offending argument without parsing text.

#include <Python.h>

#include "vantrel/native/error.h"

namespace vantrel::bindings {

/// The Python exception type `error` becomes (a borrowed reference to one of
/// the built-in exception types).
PyObject* PythonExceptionTypeFor(const native::Error& error) noexcept;

/// Sets the Python error indicator for `error` as the table above says.
/// Never throws; if building the exception object fails, the type is raised
/// with the message alone.
void RaiseNativeError(const native::Error& error) noexcept;

/// Registers the translator with the binding library. Idempotent: a failed
/// and retried import does not register it twice. Call with the interpreter
/// lock held.
void InstallNativeErrorTranslator();

}  // namespace vantrel::bindings
