#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::control::runtime {

/// How one modal parameter matrix is chosen for all axes when they share a
/// ZVD impulse (see `ModalInferenceService::SharedParamsForAxes`).
enum class SharedImpulsePolicy : std::int32_t {
  PER_AXIS = 0,           ///< no sharing: each axis keeps its own modes
  AXIS0 = 1,              ///< the modes of axis 0
  MAX_DELAY_AXIS = 2,     ///< the modes of the axis whose ZVD impulse is longest
  COMBINE_ALL_MODES = 3,  ///< the operational modes of all axes together
};

/// "per_axis", "axis0", "max_delay_axis" or "combine_all_modes"; an empty
/// view for a value outside 0 to 3. Never throws.
std::string_view ToString(SharedImpulsePolicy policy) noexcept;

/// The policy whose text is exactly `text` (case-sensitive, no trimming).
/// @throws native::InvalidArgumentError "unsupported shared impulse policy"
///   (field "shared_impulse_policy") for any other text.
SharedImpulsePolicy ParseSharedImpulsePolicy(std::string_view text);

}  // namespace vantrel::control::runtime
