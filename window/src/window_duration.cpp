/*
 * Takes a window's playing time from the best source it has, moving on to the next when one is
 * missing or gives no positive number.
 */
#include <cmath>

#include "metadata_numbers.h"
#include "vantrel/control/window/window_metadata.h"
#include "window_duration.h"

namespace vantrel::control::window::detail {

double WindowDurationS(const WindowPayload& payload) {
  if (payload.time_s && payload.time_s->size() > 1) {
    // The span between the first and last stamps, not rows × period.
    const double span_s = (*payload.time_s)[payload.time_s->size() - 1] - (*payload.time_s)[0];
    // Stamps 0.00, 0.01, 0.02 give 0.02 s, while three rows at a 0.01 s period give 0.03 s.
    if (span_s > 0.0) return span_s;
  }
  const auto entry = payload.metadata.find(kSampleTimeKey);
  if (entry != payload.metadata.end()) {
    const std::optional<double> sample_time_s = ParseLeadingNumber(entry->second);
    // The finite check is needed because the parser accepts "inf".
    if (sample_time_s && std::isfinite(*sample_time_s) && *sample_time_s > 0.0) {
      return static_cast<double>(payload.positions.rows()) * *sample_time_s;
    }
  }
  return 0.0;
}

}  // namespace vantrel::control::window::detail
