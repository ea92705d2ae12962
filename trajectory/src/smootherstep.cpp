/*
 * Eases clamped progress from 0 to 1 along a quintic, refusing non-finite input.
 */
#include "vantrel/util/smootherstep.h"

#include <cmath>

#include "vantrel/native/error_types.h"

namespace vantrel::util {

double Smootherstep(double unit_progress) {
  if (!std::isfinite(unit_progress)) throw native::InvalidArgumentError("unit_progress must be finite", "unit_progress");
  const double t = unit_progress < 0.0 ? 0.0 : (unit_progress > 1.0 ? 1.0 : unit_progress);
  // Slope and curvature vanish at both ends; 0.5 maps to 0.5.
  return ((6.0 * t - 15.0) * t + 10.0) * (t * (t * t));
}

}  // namespace vantrel::util
