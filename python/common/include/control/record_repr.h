#pragma once

// How the records of the extension modules print: their Python class name
// and their key fields, read through the record's own properties, as in
//
//   ShapedTrajectory(positions=array(shape=(1367, 6), dtype=float64), ...)
//
// An array shows its shape and dtype, never its values; a list, tuple or
// dict of up to eight plain values (None, bool, int, float, str) shows them,
// a longer or nested one only its kind and length ("list(len=12)"); every
// other value shows its own repr(), so a nested record prints the same way.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace control {

/// "<class name>(<field>=<value>, ...)" of `record`, with each of `fields`
/// read as a Python attribute in the order given. Errors raised while a
/// field is read propagate.
std::string recordRepr(pybind11::handle record, const std::vector<const char*>& fields);

/// Gives the bound class `cls` a __repr__ of recordRepr over `fields`.
/// @throws std::logic_error "<class> has no field <name>" when `cls` has no
///   attribute of one of the names: a module that registers it fails to
///   import instead of printing an error later.
void defineRecordRepr(pybind11::handle cls, std::vector<const char*> fields);

}  // namespace control
