#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::control::runtime {

/// Where a shaper places the second and third impulse of each ZVD mode for
/// output sample k.
enum class ImpulseTiming : std::int32_t {
  /// At π/ω_d and 2π/ω_d of the modes given for sample k alone: the impulse
  /// assumes those modes held over its whole span.
  INSTANTANEOUS = 0,
  /// Where the damped phase accrued sample by sample, Σ ω_d·T over the modes
  /// given for the samples behind k, reaches π and 2π: the impulse follows
  /// modes that drift within its span. With modes that stay the same over
  /// the span it is the instantaneous impulse, bit for bit.
  ACCRUED_PHASE = 1,
};

/// "instantaneous" or "accrued_phase"; an empty view for a value outside 0
/// to 1. Never throws.
std::string_view ToString(ImpulseTiming timing) noexcept;

/// The timing whose text is exactly `text` (case-sensitive, no trimming).
/// @throws native::InvalidArgumentError "impulse_timing must be
///   'instantaneous' or 'accrued_phase'" (field "impulse_timing") for any
///   other text.
ImpulseTiming ParseImpulseTiming(std::string_view text);

/// Whether `timing` is one of the enumerators (a value cast from an integer
/// may not be).
bool IsKnownImpulseTiming(ImpulseTiming timing) noexcept;

}  // namespace vantrel::control::runtime
