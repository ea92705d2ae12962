/*
 * Converts the residual shaping strategy to and from its text form; both directions share one
 * constant, so printed text parses back, while other text raises an argument error and an
 * unrecognised enum value prints as empty text.
 */
#include "vantrel/control/shaper/residual_shaping_strategy.h"

#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {
namespace {

constexpr std::string_view kAlignedTail = "aligned_tail";

}  // namespace

std::string_view ToString(ResidualShapingStrategy strategy) noexcept {
  return strategy == ResidualShapingStrategy::ALIGNED_TAIL ? kAlignedTail : std::string_view{};
}

ResidualShapingStrategy ParseResidualShapingStrategy(std::string_view text) {
  if (text == kAlignedTail) return ResidualShapingStrategy::ALIGNED_TAIL;
  throw native::InvalidArgumentError("unsupported residual shaping strategy", "residual_shaping_strategy");
}

}  // namespace vantrel::control::shaper
