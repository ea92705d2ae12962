#pragma once

// Moves, shaped branches and requests for the residual switch suites: a
// rest-to-rest quintic per joint with its exact derivatives, a shaped branch
// that is the same move delayed by whole samples (so the aligned branch is
// known in closed form), and the request that joins them.

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "vantrel/control/shaper/residual_switch_request.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper::testing {

using native::RowMajorMatrixXd;
using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using vantrel::testing::ExpectInvalidArgument;
using vantrel::testing::ExpectStdError;
using vantrel::testing::Rows;
using vantrel::testing::UniformTimes;
using vantrel::testing::Vec;

/// `rest_before` samples at `from`, a quintic rest-to-rest move to `to` over
/// `move` intervals, then `rest_after` samples at `to`; exact velocities and
/// accelerations, times from 0.
inline JointTrajectory RestToRest(const Eigen::VectorXd& from, const Eigen::VectorXd& to, double dt,
                                  Eigen::Index rest_before, Eigen::Index move, Eigen::Index rest_after) {
  const Eigen::Index count = rest_before + move + 1 + rest_after;
  const Eigen::Index joints = from.size();
  const double duration = static_cast<double>(move) * dt;
  RowMajorMatrixXd p(count, joints), v(count, joints), a(count, joints);
  for (Eigen::Index k = 0; k < count; ++k) {
    const double s = std::clamp(static_cast<double>(k - rest_before) / static_cast<double>(move), 0.0, 1.0);
    const double shape = s * s * s * (10.0 - 15.0 * s + 6.0 * s * s);
    const double rate = 30.0 * s * s * (1.0 - s) * (1.0 - s) / duration;
    const double curvature = 60.0 * s * (1.0 - s) * (1.0 - 2.0 * s) / (duration * duration);
    for (Eigen::Index j = 0; j < joints; ++j) {
      const double span = to[j] - from[j];
      p(k, j) = from[j] + span * shape;
      v(k, j) = span * rate;
      a(k, j) = span * curvature;
    }
  }
  return JointTrajectory(std::move(p), std::move(v), std::move(a), UniformTimes(0.0, dt, count));
}

/// `trajectory` delayed by `delay` samples: its first sample held for
/// `delay` samples before it, every sample `delay` periods later, so the
/// delayed branch runs `delay` samples past the original's end.
inline JointTrajectory Delayed(const JointTrajectory& trajectory, Eigen::Index delay) {
  const Eigen::Index count = trajectory.sample_count();
  const Eigen::Index joints = trajectory.joint_count();
  const double dt = trajectory.time[1] - trajectory.time[0];
  RowMajorMatrixXd p(count + delay, joints), v(count + delay, joints), a(count + delay, joints);
  for (Eigen::Index k = 0; k < count + delay; ++k) {
    const Eigen::Index source = std::max<Eigen::Index>(0, k - delay);
    p.row(k) = trajectory.positions.row(source);
    v.row(k) = k < delay ? RowMajorMatrixXd::Zero(1, joints) : RowMajorMatrixXd(trajectory.velocities().row(source));
    a.row(k) = k < delay ? RowMajorMatrixXd::Zero(1, joints)
                         : RowMajorMatrixXd(trajectory.accelerations().row(source));
  }
  return JointTrajectory(std::move(p), std::move(v), std::move(a), UniformTimes(trajectory.time[0], dt, count + delay));
}

/// ±limit boxes for the given magnitudes (each optional), `joints` wide.
inline JointStateLimits SymmetricLimits(Eigen::Index joints, std::optional<double> velocity,
                                        std::optional<double> acceleration, std::optional<double> jerk) {
  const auto box = [joints](std::optional<double> limit) -> std::optional<JointStateBox> {
    if (!limit) return std::nullopt;
    return JointStateBox(Eigen::VectorXd::Constant(joints, -*limit), Eigen::VectorXd::Constant(joints, *limit));
  };
  return JointStateLimits(std::nullopt, box(velocity), box(acceleration), box(jerk));
}

/// A request over `raw` and `shaped` with the search window [earliest,
/// latest] before `attach`; no modal configuration.
inline ResidualSwitchRequest SwitchRequest(JointTrajectory raw, JointTrajectory shaped, std::size_t attach,
                                           std::size_t latest, std::size_t earliest, double advance_s) {
  ResidualSwitchRequest request{std::move(raw), std::move(shaped)};
  request.attach_index = attach;
  request.latest_start_index = latest;
  request.earliest_start_index = earliest;
  request.advance_s = advance_s;
  return request;
}

/// Two equal moves of both joints, the second starting `cycles` periods of
/// their mode after the first. Half a period apart they leave almost
/// nothing together, while the first alone, held at its end, rings; a whole
/// period apart they ring twice as much as the first alone. The branch is
/// the command 6 samples late. Attach at the end of the second move, starts
/// from within it. Periods of `dt`.
inline ResidualSwitchRequest TwoMoveRequest(double cycles, double dt) {
  constexpr Eigen::Index rest_between = 3;
  const JointTrajectory first = RestToRest(Vec({0.0, 0.5}), Vec({0.3, 0.8}), dt, 5, 4, rest_between);
  const JointTrajectory second = RestToRest(Vec({0.3, 0.8}), Vec({0.6, 1.1}), dt, 0, 4, 30);
  const Eigen::Index rows = first.sample_count() + second.sample_count() - 1;
  RowMajorMatrixXd p(rows, 2), v(rows, 2), a(rows, 2);
  p << first.positions, second.positions.bottomRows(second.sample_count() - 1);
  v << first.velocities(), second.velocities().bottomRows(second.sample_count() - 1);
  a << first.accelerations(), second.accelerations().bottomRows(second.sample_count() - 1);
  JointTrajectory raw(std::move(p), std::move(v), std::move(a), UniformTimes(0.0, dt, rows));
  JointTrajectory shaped = Delayed(raw, 6);
  const auto attach = static_cast<std::size_t>(first.sample_count() + 3);
  ResidualSwitchRequest request = SwitchRequest(std::move(raw), std::move(shaped), attach, attach - 2, 0, 0.06);
  request.state_limits = SymmetricLimits(2, 30.0, 4000.0, 1e6);
  const double apart_s = static_cast<double>(first.sample_count() - 6) * dt;
  const double omega = 2.0 * M_PI * cycles / apart_s;
  request.modal_params_by_axis = {Rows({{omega, 0.02}}), Rows({{omega, 0.02}})};
  return request;
}

}  // namespace vantrel::control::shaper::testing
