#include "vantrel/control/window/window_timeout.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vantrel::control::window {

std::chrono::nanoseconds TimeoutFromSeconds(double timeout_s) {
  if (!(timeout_s >= 0.0)) throw std::invalid_argument("timeout_s must be a non-negative number of seconds.");
  using Rep = std::chrono::nanoseconds::rep;
  const double nanoseconds = timeout_s * 1e9;
  // The largest representable count converts to 2^63 as a double, one past
  // the range, so the comparison must be ≥.
  if (nanoseconds >= static_cast<double>(std::numeric_limits<Rep>::max())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<Rep>(nanoseconds));
}

}  // namespace vantrel::control::window
