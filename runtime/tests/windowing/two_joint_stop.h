#pragma once

// The aligned-tail suites' command: two joints that stand, make one quintic
// rest-to-rest move and stop, so that the shaped branch lags the raw one at
// the stop.

#include <Eigen/Core>
#include <algorithm>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper::fakes {

/// `rows` samples of `dt_s`: at rest for `rest_s`, a quintic move of 1 s by
/// 0.4 rad (joint 0) and −0.3 rad (joint 1), then at rest.
inline native::RowMajorMatrixXd QuinticStop(Eigen::Index rows, double rest_s, double dt_s) {
  native::RowMajorMatrixXd command(rows, 2);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double s = std::clamp(static_cast<double>(i) * dt_s - rest_s, 0.0, 1.0);
    const double progress = s * s * s * (10.0 + s * (-15.0 + 6.0 * s));
    command(i, 0) = 0.4 * progress;
    command(i, 1) = -0.3 * progress;
  }
  return command;
}

}  // namespace vantrel::control::shaper::fakes
