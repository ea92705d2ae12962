#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::control::shaper {

/// Where the modal parameters of a shaping request come from.
enum class ModalInferenceStrategy : std::int32_t {
  FIXED = 0,     ///< the configured modal parameters, the same for every pose
  ADAPTIVE = 1,  ///< parameters inferred per pose by the shaper network
};

/// Text form used by the Python enumeration ("fixed", "adaptive"); an
/// out-of-range value gives an empty view. Never throws.
std::string_view ToString(ModalInferenceStrategy strategy) noexcept;

}  // namespace vantrel::control::shaper
