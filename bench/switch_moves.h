#pragma once

// The moves of the aligned tail's switch benchmarks on the UR5 of
// example-robot-data with the six-axis example bundle at 1 kHz, a shaper per
// axis, modes inferred at every pose, under the URDF's velocity limits,
// 20 rad/s² and 400 rad/s³: the main job's quintic, a 0.8 rad move that
// cruises over 1 s, a 1.5 rad quintic over 1.5 s, each after 0.5 s at rest.
// Needs what ur5_moves.h needs.

#include <Eigen/Core>
#include <algorithm>
#include <cmath>

#include "ur5_moves.h"
#include "vantrel/control/shaper/backend/process_trajectory_request.h"
#include "vantrel/control/shaper/shaper_window_request.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::bench::switch_moves {

using control::shaper::ModalInferenceStrategy;
using control::shaper::ResidualSwitchLimits;
using control::shaper::ShaperWindowRequest;
using control::shaper::backend::ProcessTrajectoryRequest;
using native::RowMajorMatrixXd;

enum Move { kMainJob = 0, kCruise = 1, kLongQuintic = 2 };

constexpr double kRestBeforeS = 0.5;
constexpr double kRestAfterS = 0.2;

// Positions along `progress` (0 to 1 per sample) from `from` by `span`,
// between rests.
inline RowMajorMatrixXd Along(const Eigen::VectorXd& progress, const Eigen::VectorXd& from, const Eigen::VectorXd& span) {
  const auto before = static_cast<Eigen::Index>(std::llround(kRestBeforeS / ur5::kDt));
  const auto after = static_cast<Eigen::Index>(std::llround(kRestAfterS / ur5::kDt));
  RowMajorMatrixXd positions(before + progress.size() + after, ur5::kJoints);
  for (Eigen::Index k = 0; k < positions.rows(); ++k) {
    const double s = progress[std::clamp<Eigen::Index>(k - before, 0, progress.size() - 1)];
    positions.row(k) = (from + s * span).transpose();
  }
  return positions;
}

inline RowMajorMatrixXd Command(Move move) {
  Eigen::VectorXd from(ur5::kJoints), span(ur5::kJoints);
  if (move == kMainJob) {
    from << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0;
    span << 1.7, 0.8, -0.7, -0.2, 0.37, 0.8;
  } else {
    from << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0;
    span << 1.0, 0.6, -0.7, 0.5, 0.8, -0.9;
    span *= move == kCruise ? 0.8 : 1.5;
  }
  const double duration_s = move == kMainJob ? 1.012 : move == kCruise ? 1.0 : 1.5;
  const auto samples = static_cast<Eigen::Index>(std::llround(duration_s / ur5::kDt)) + 1;
  Eigen::VectorXd progress(samples);
  if (move == kCruise) {
    // Smootherstep speed ramps over the first and last quarter, cruise
    // between, integrated by the trapezoidal rule and scaled to 1.
    Eigen::VectorXd speed(samples);
    for (Eigen::Index k = 0; k < samples; ++k) {
      const double u = static_cast<double>(k) / static_cast<double>(samples - 1);
      speed[k] = u < 0.25 ? util::Smootherstep(4.0 * u) : u > 0.75 ? util::Smootherstep(4.0 * (1.0 - u)) : 1.0;
    }
    progress[0] = 0.0;
    for (Eigen::Index k = 1; k < samples; ++k) progress[k] = progress[k - 1] + 0.5 * (speed[k] + speed[k - 1]);
    progress /= progress[samples - 1];
  } else {
    for (Eigen::Index k = 0; k < samples; ++k) {
      progress[k] = util::Smootherstep(static_cast<double>(k) / static_cast<double>(samples - 1));
    }
  }
  return Along(progress, from, span);
}

inline ResidualSwitchLimits Limits() {
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = Eigen::VectorXd(ur5::kJoints);
  *limits.max_velocity_rad_s << 3.15, 3.15, 3.15, 3.2, 3.2, 3.2;
  limits.max_acceleration_rad_s2 = Eigen::VectorXd::Constant(ur5::kJoints, 20.0);
  limits.max_jerk_rad_s3 = Eigen::VectorXd::Constant(ur5::kJoints, 400.0);
  return limits;
}

// Centred differences, given to both roads so that they align alike.
inline RowMajorMatrixXd Gradient(const RowMajorMatrixXd& values) {
  RowMajorMatrixXd gradient(values.rows(), values.cols());
  const Eigen::Index last = values.rows() - 1;
  gradient.row(0) = (values.row(1) - values.row(0)) / ur5::kDt;
  gradient.row(last) = (values.row(last) - values.row(last - 1)) / ur5::kDt;
  for (Eigen::Index k = 1; k < last; ++k) gradient.row(k) = (values.row(k + 1) - values.row(k - 1)) / (2.0 * ur5::kDt);
  return gradient;
}

inline ProcessTrajectoryRequest Request(Move move, bool switched) {
  ProcessTrajectoryRequest request;
  request.position_rad = Command(move);
  request.command_velocity_rad_s = Gradient(request.position_rad);
  request.command_acceleration_rad_s2 = Gradient(*request.command_velocity_rad_s);
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  if (switched) {
    request.residual_switch_limits = Limits();
    request.residual_transition_margin_s = 0.2;
  } else {
    request.residual_shaping_strategy.reset();
  }
  return request;
}

inline ShaperWindowRequest Stream(Move move, double window_s) { return ur5::AsStream(Request(move, true), window_s); }

}  // namespace vantrel::bench::switch_moves
