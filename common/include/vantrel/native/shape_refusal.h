#pragma once

// The one wording of a refused shape, for the libraries and the extension
// modules alike:
//
//   time_s must be one-dimensional and sample-aligned. Expected shape (3,); got (2,).
//
// The refusal's own message comes first, exactly as callers have always
// matched it; the expected and the given shape follow it, as NumPy prints
// shapes. Header-only, so that a module which links nothing of the project
// can use it too.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::native {

/// A shape as NumPy prints it: "(6, 1200)", "(5,)", "()".
inline std::string ShapeText(const std::vector<std::ptrdiff_t>& extents) {
  std::string text = "(";
  for (std::size_t axis = 0; axis < extents.size(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(extents[axis]);
  }
  return text + (extents.size() == 1 ? ",)" : ")");
}

/// "<message>. Expected <what> <expected>; got <given>." — `message` keeps
/// its own full stop when it has one.
inline std::string RefusalWithDetail(std::string_view message, std::string_view what, std::string_view expected,
                                     std::string_view given) {
  std::string text(message);
  if (text.empty() || text.back() != '.') text += '.';
  text += " Expected ";
  text += what;
  text += ' ';
  text += expected;
  text += "; got ";
  text += given;
  text += '.';
  return text;
}

/// `message`, then "Expected shape <expected>; got <ShapeText(extents)>.".
inline std::string ShapeRefusal(std::string_view message, std::string_view expected,
                                const std::vector<std::ptrdiff_t>& extents) {
  return RefusalWithDetail(message, "shape", expected, ShapeText(extents));
}

/// `message`, then "Expected length <expected>; got <given>.", for a list
/// whose items are not all of one shape.
inline std::string LengthRefusal(std::string_view message, std::size_t expected, std::size_t given) {
  return RefusalWithDetail(message, "length", std::to_string(expected), std::to_string(given));
}

}  // namespace vantrel::native
