/*
 * Converts a duration to a sample count by the chosen rounding, kept between 0 and max_samples; a
 * bad sample time or a NaN duration throws.
 */
#include "vantrel/control/shaper/seconds_to_samples.h"

#include <cmath>
#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {

std::size_t SecondsToSamples(double duration_s, double sample_time_s, SampleRounding rounding,
                             std::size_t max_samples, std::string_view field) {
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw native::InvalidArgumentError("sample_time_s must be finite and positive", "sample_time_s");
  }
  if (std::isnan(duration_s)) {
    throw native::InvalidArgumentError(std::string(field) + " must not be NaN", std::string(field));
  }
  const double samples = duration_s / sample_time_s;  // may be ±∞
  // Zero and negative durations, −∞ included, end here, so only positive values are rounded.
  if (!(samples > 0.0)) return 0;
  double rounded = 0.0;
  switch (rounding) {
    case SampleRounding::UP:
      rounded = std::ceil(samples);
      break;
    case SampleRounding::NEAREST:
      rounded = std::round(samples);
      break;
    case SampleRounding::NEAREST_EVEN:
      // Only exact halves need care: halving, rounding and doubling lands on the even neighbour.
      // 2.5 becomes 2·round(1.25) = 2 and 3.5 becomes 2·round(1.75) = 4, where std::round would
      // turn 2.5 into 3.
      rounded = samples - std::floor(samples) == 0.5 ? 2.0 * std::round(0.5 * samples) : std::round(samples);
      break;
  }
  // max_samples as a double may round up past the largest size_t; comparing
  // before converting keeps the conversion defined.
  if (!(rounded < static_cast<double>(max_samples))) return max_samples;
  return static_cast<std::size_t>(rounded);
}

}  // namespace vantrel::control::shaper
