#pragma once

#include <cstddef>
#include <string_view>

namespace vantrel::control::shaper {

/// How a duration that falls between two sample counts is rounded.
enum class SampleRounding {
  UP,             ///< the next whole count (ceil): a margin or a search window never falls short
  NEAREST,        ///< the nearest count, halves away from zero (llround)
  NEAREST_EVEN,   ///< the nearest count, halves to the even one
};

/// `duration_s` / `sample_time_s` as a whole sample count, rounded as asked
/// and clamped to [0, `max_samples`].
///
/// Every conversion of a caller's duration into samples in the residual
/// switch and windowing code goes through here: the quotient is formed,
/// clamped and rounded in double, and only a value known to fit is
/// converted, so an infinite or huge duration (or a subnormal bound that
/// makes one) gives `max_samples` and a negative one 0, never an undefined
/// conversion.
///
/// @param field names the duration in the error.
/// @throws native::InvalidArgumentError "sample_time_s must be finite and
///   positive" (field "sample_time_s"), then "<field> must not be NaN"
///   (field `field`) for a NaN duration.
std::size_t SecondsToSamples(double duration_s, double sample_time_s, SampleRounding rounding,
                             std::size_t max_samples, std::string_view field);

}  // namespace vantrel::control::shaper
