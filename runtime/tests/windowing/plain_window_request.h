#pragma once

// A smooth two-joint command and the plain-mode window request over it that
// the windowing service suites run on a `DelayWindowRuntime`.

#include <Eigen/Core>
#include <cmath>
#include <cstddef>

#include "vantrel/control/shaper/shaper_window_request.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper::fakes {

inline constexpr double kCurveSampleTimeS = 0.01;
inline constexpr std::size_t kCurveJoints = 2;

/// Two joints moving on distinct smooth curves, `rows` samples of
/// `kCurveSampleTimeS`.
inline native::RowMajorMatrixXd Curve(Eigen::Index rows) {
  native::RowMajorMatrixXd command(rows, static_cast<Eigen::Index>(kCurveJoints));
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double t = static_cast<double>(i) * kCurveSampleTimeS;
    command(i, 0) = std::sin(3.0 * t);
    command(i, 1) = 0.5 * t * t - 0.2 * t;
  }
  return command;
}

/// The curve cut into windows of `window_s`, without the aligned tail.
inline ShaperWindowRequest PlainRequest(Eigen::Index rows, double window_s) {
  ShaperWindowRequest request;
  request.command = Curve(rows);
  request.window_s = window_s;
  request.residual_shaping_strategy.reset();
  return request;
}

}  // namespace vantrel::control::shaper::fakes
