/*
 * Rejects a residual transition margin that is negative, infinite or NaN with an
 * InvalidArgumentError that names the field; zero and finite positive margins pass.
 */
#include "vantrel/control/shaper/transition_margin.h"

#include <cmath>

#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {

void ValidateTransitionMargin(double margin_s) {
  if (!(std::isfinite(margin_s) && margin_s >= 0.0)) {
    throw native::InvalidArgumentError("residual_transition_margin_s must be finite and nonnegative",
                                       "residual_transition_margin_s");
  }
}

}  // namespace vantrel::control::shaper
