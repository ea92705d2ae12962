/*
 * Converts ImpulseTiming values to their configuration texts and back through one table, in which
 * an enumerator's numeric value is its index, so the table's order must follow the enum's. An
 * unknown value gives an empty view, while an unknown text throws.
 */
#include "vantrel/control/runtime/impulse_timing.h"

#include <array>

#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {
namespace {

constexpr std::array<std::string_view, 2> kTimingTexts = {"instantaneous", "accrued_phase"};

}  // namespace

std::string_view ToString(ImpulseTiming timing) noexcept {
  if (!IsKnownImpulseTiming(timing)) return {};
  return kTimingTexts[static_cast<std::size_t>(timing)];
}

bool IsKnownImpulseTiming(ImpulseTiming timing) noexcept {
  // Compared as signed, so a negative value is refused before it could index the table.
  const auto index = static_cast<std::int32_t>(timing);
  return index >= 0 && index < static_cast<std::int32_t>(kTimingTexts.size());
}

ImpulseTiming ParseImpulseTiming(std::string_view text) {
  for (std::size_t i = 0; i < kTimingTexts.size(); ++i) {
    if (kTimingTexts[i] == text) return static_cast<ImpulseTiming>(i);
  }
  throw native::InvalidArgumentError("impulse_timing must be 'instantaneous' or 'accrued_phase'", "impulse_timing");
}

}  // namespace vantrel::control::runtime
