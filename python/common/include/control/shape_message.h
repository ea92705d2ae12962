#pragma once

// The one wording of a refused array shape in every extension module:
//
//   command must have shape (N, 6); got (6, 1200)
//
// naming the argument as the caller wrote it, the shape it takes and the
// shape it was given, as NumPy prints shapes.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace control {

/// A shape as NumPy prints it: "(6, 1200)", "(5,)", "()".
inline std::string shapeText(const std::vector<pybind11::ssize_t>& shape) {
  std::string text = "(";
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(shape[axis]);
  }
  return text + (shape.size() == 1 ? ",)" : ")");
}

/// "<name> must have shape <expected>; got <shapeText(shape)>".
inline std::string shapeMessage(std::string_view name, std::string_view expected,
                                const std::vector<pybind11::ssize_t>& shape) {
  return std::string(name) + " must have shape " + std::string(expected) + "; got " + shapeText(shape);
}

}  // namespace control
