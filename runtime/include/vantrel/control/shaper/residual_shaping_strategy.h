#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::control::shaper {

/// How the end of a move is treated. Requests hold it as an optional whose
/// default is engaged with `ALIGNED_TAIL`; an empty optional asks for the
/// plain weighted blend of the shaped and the raw command.
enum class ResidualShapingStrategy : std::int32_t {
  /// Advance the shaped branch by its lag, blend it into the raw command
  /// near the end of the move and, with residual switch limits, join the
  /// two by a planned switch segment.
  ALIGNED_TAIL = 0,
};

/// "aligned_tail"; an empty view for a value outside the enumeration. Never
/// throws.
std::string_view ToString(ResidualShapingStrategy strategy) noexcept;

/// The strategy whose text is exactly `text` (case-sensitive, no trimming).
/// @throws native::InvalidArgumentError "unsupported residual shaping
///   strategy" (field "residual_shaping_strategy") for any other text.
ResidualShapingStrategy ParseResidualShapingStrategy(std::string_view text);

}  // namespace vantrel::control::shaper
