/*
 * Converts between SharedImpulsePolicy values and their text names through one table, whose index
 * is the enumerator's numeric value.
 */
#include "vantrel/control/runtime/shared_impulse_policy.h"

#include <array>

#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {
namespace {

// The order must follow the enumerators' numeric values: both functions cast between index and
// enumerator, so a reordered entry would silently change meanings.
constexpr std::array<std::string_view, 4> kPolicyTexts = {"per_axis", "axis0", "max_delay_axis", "combine_all_modes"};

}  // namespace

std::string_view ToString(SharedImpulsePolicy policy) noexcept {
  const auto index = static_cast<std::int32_t>(policy);
  if (index < 0 || index >= static_cast<std::int32_t>(kPolicyTexts.size())) return {};
  return kPolicyTexts[static_cast<std::size_t>(index)];
}

SharedImpulsePolicy ParseSharedImpulsePolicy(std::string_view text) {
  for (std::size_t i = 0; i < kPolicyTexts.size(); ++i) {
    if (kPolicyTexts[i] == text) return static_cast<SharedImpulsePolicy>(i);
  }
  throw native::InvalidArgumentError("unsupported shared impulse policy", "shared_impulse_policy");
}

}  // namespace vantrel::control::runtime
