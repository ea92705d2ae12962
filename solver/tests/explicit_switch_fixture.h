#pragma once

#include <Eigen/Core>

#include "switch_test_support.h"
#include "vantrel/control/shaper/explicit_modal_switch_request.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper::testing {

using util::timing::JointStateLimits;
using vantrel::testing::Vec;

/// The small switch window the explicit solve is tested on: 40 samples of 5 ms.
constexpr double kDt = 0.005;
constexpr Eigen::Index kWindow = 40;

/// Two joints moving by a quintic with a ripple, joint 0 modelled by one
/// mode, the history at rest, no limits, tail or bound.
inline ExplicitModalSwitchRequest BaseRequest() {
  const Eigen::VectorXd from = Vec({0.0, 0.2});
  const Eigen::VectorXd to = Vec({0.5, -0.3});
  ExplicitModalSwitchRequest request{QuinticMove(from, to, 1.0, kDt, kWindow, 0.01),
                                     HeldHistory(from, 1.0, kDt, 10),
                                     std::nullopt,
                                     JointStateLimits(),
                                     {{0, Rows({{40.0, 0.05}})}}};
  request.terminal_horizon_s = 0.0975;  // H = 20, clear of rounding at a whole sample count
  request.modal_objective_weight = 1000.0;
  request.acceleration_weight = 1.0;
  request.jerk_weight = 0.01;
  request.tracking_weight = 10.0;
  return request;
}

/// Eight samples of fixed tail drifting on from the window's end.
inline void WithTail(ExplicitModalSwitchRequest& r) {
  const Eigen::VectorXd last = r.native_reference.positions.row(kWindow - 1).transpose();
  r.fixed_tail = LinearTail(last, last + Vec({0.02, -0.01}), r.native_reference.time[kWindow - 1], kDt, 8);
}

/// Joint 1 modelled too, by two modes in series.
inline void WithTwoModesOnAxisOne(ExplicitModalSwitchRequest& r) {
  r.modes_rad_s_by_axis[1] = Rows({{25.0, 0.1}, {70.0, 0.08}});
}

/// A history still ramping into the window, which leaves the modes ringing.
inline void WithRingingHistory(ExplicitModalSwitchRequest& r) {
  r.command_history = HeldHistory(Vec({0.0, 0.2}), 1.0, kDt, 6, 0.004);
}

}  // namespace vantrel::control::shaper::testing
