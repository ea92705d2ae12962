#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/control/shaper/explicit_modal_switch_request.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper::testing {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;
using vantrel::testing::Rows;
using vantrel::testing::UniformTimes;


/// A rest-to-rest quintic move of every joint from `from` to `to` over the
/// window [t0, t0 + (count − 1)·dt], with its exact velocities and
/// accelerations, plus `wobble`·sin(2π·3·τ) on positions only, so that the
/// reference is not itself a consistent motion and the optimum must move
/// away from it.
inline JointTrajectory QuinticMove(const Eigen::VectorXd& from, const Eigen::VectorXd& to, double t0, double dt,
                                   Eigen::Index count, double wobble = 0.0) {
  const Eigen::Index dof = from.size();
  const double duration = static_cast<double>(count - 1) * dt;
  RowMajorMatrixXd p(count, dof), v(count, dof), a(count, dof);
  for (Eigen::Index k = 0; k < count; ++k) {
    const double s = static_cast<double>(k) / static_cast<double>(count - 1);
    const double shape = s * s * s * (10.0 - 15.0 * s + 6.0 * s * s);
    const double rate = 30.0 * s * s * (1.0 - s) * (1.0 - s) / duration;
    const double curvature = 60.0 * s * (1.0 - s) * (1.0 - 2.0 * s) / (duration * duration);
    for (Eigen::Index j = 0; j < dof; ++j) {
      const double span = to[j] - from[j];
      p(k, j) = from[j] + span * shape + wobble * std::sin(2.0 * M_PI * 3.0 * s) * (j + 1.0);
      v(k, j) = span * rate;
      a(k, j) = span * curvature;
    }
  }
  return JointTrajectory(std::move(p), std::move(v), std::move(a), UniformTimes(t0, dt, count));
}

/// `count` samples held at `value` ending one dt before `t_next`, with an
/// optional linear drift per sample (a history that leaves the modes ringing).
inline JointTrajectory HeldHistory(const Eigen::VectorXd& value, double t_next, double dt, Eigen::Index count,
                                   double drift_per_sample = 0.0) {
  RowMajorMatrixXd p(count, value.size());
  for (Eigen::Index k = 0; k < count; ++k) {
    p.row(k) = value.transpose().array() - drift_per_sample * static_cast<double>(count - 1 - k);
  }
  return JointTrajectory(std::move(p), std::nullopt, std::nullopt,
                         UniformTimes(t_next - static_cast<double>(count) * dt, dt, count));
}

/// `count` samples starting one dt after `t_last`, moving linearly from
/// `from` to `to` (both included).
inline JointTrajectory LinearTail(const Eigen::VectorXd& from, const Eigen::VectorXd& to, double t_last, double dt,
                                  Eigen::Index count) {
  RowMajorMatrixXd p(count, from.size());
  for (Eigen::Index k = 0; k < count; ++k) {
    const double s = count == 1 ? 1.0 : static_cast<double>(k) / static_cast<double>(count - 1);
    p.row(k) = (from + s * (to - from)).transpose();
  }
  return JointTrajectory(std::move(p), std::nullopt, std::nullopt, UniformTimes(t_last + dt, dt, count));
}

/// Re-simulates the cascade of `modes` over the window commands of one
/// joint, then the tail, then `hold_value` held `hold_count` times, from the
/// state the history leaves. Returns the output after every sample.
inline Eigen::VectorXd SimulateAxis(const RowMajorMatrixXd& modes, double dt, const Eigen::VectorXd& history,
                                    const Eigen::VectorXd& window, const Eigen::VectorXd& tail,
                                    Eigen::Index hold_count, double hold_value) {
  const DiscreteModalCascade cascade = BuildDiscreteModalCascade(modes, dt);
  // Independent of the library's history helper: start at rest under the
  // first command (every stage at the command, no velocity), then step.
  Eigen::VectorXd state = Eigen::VectorXd::Zero(cascade.a_matrix.rows());
  for (Eigen::Index stage = 0; stage < state.size() / 2; ++stage) state[2 * stage] = history[0];
  const Eigen::MatrixXd a = cascade.a_matrix;
  const Eigen::VectorXd b = cascade.b_matrix.col(0);
  const Eigen::RowVectorXd c = cascade.c_matrix.row(0);
  for (Eigen::Index k = 0; k < history.size(); ++k) state = a * state + b * history[k];
  Eigen::VectorXd commands(window.size() + tail.size() + hold_count);
  commands << window, tail, Eigen::VectorXd::Constant(hold_count, hold_value);
  Eigen::VectorXd output(commands.size());
  for (Eigen::Index t = 0; t < commands.size(); ++t) {
    state = a * state + b * commands[t];
    output[t] = c.dot(state);
  }
  return output;
}

}  // namespace vantrel::control::shaper::testing
