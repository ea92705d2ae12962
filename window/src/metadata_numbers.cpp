/*
 * Formats and parses doubles with std::to_chars and std::from_chars, which report failure through
 * an error code; the formatter turns that into an empty string, the parser into an empty optional.
 */
#include "metadata_numbers.h"

#include <array>
#include <cctype>
#include <charconv>
#include <system_error>

namespace vantrel::control::window::detail {

std::string FormatFixedSixDecimals(double value) {
  // 309 integer digits, sign, point and six decimals fit.
  std::array<char, 320> text{};
  const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value,
                                          std::chars_format::fixed, 6);
  if (error != std::errc()) return {};
  return std::string(text.data(), end);
}

std::optional<double> ParseLeadingNumber(const std::string& text) {
  const char* begin = text.data();
  const char* const end = text.data() + text.size();
  while (begin != end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  // from_chars takes no explicit plus sign.
  if (begin != end && *begin == '+') ++begin;
  double value = 0.0;
  // Parsing stops at the first character that does not fit, so "0.004 s" gives 0.004. The texts
  // "inf" and "nan" parse as well, so a caller that needs a finite number must check for it.
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop == begin) return std::nullopt;
  return value;
}

}  // namespace vantrel::control::window::detail
