#pragma once

#include <optional>
#include <string>

namespace vantrel::control::window::detail {

// `value` in the fixed six-decimal form of printf's "%f", independent of the
// process locale ("0.004000").
std::string FormatFixedSixDecimals(double value);

// The number at the start of `text` (leading blanks skipped, trailing text
// ignored), independent of the process locale; empty when none parses or
// the value is out of the range of a double.
std::optional<double> ParseLeadingNumber(const std::string& text);

}  // namespace vantrel::control::window::detail
