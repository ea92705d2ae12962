#pragma once

// A lightly damped vibration mode driven by a command that is held over each
// sample period, integrated exactly (zero-order hold through the matrix
// exponential of the augmented system): the independent reference the
// shaping and residual switch suites measure residual vibration with.

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <unsupported/Eigen/MatrixFunctions>

namespace vantrel::testing {

/// q̈ + 2ζω q̇ + ω² q = ω² u with state x = (q, q̇), discretised exactly for
/// u held over each period: x ← Φ·x + Γ·u.
struct ZohMode {
  double frequency_rad_s = 0.0;
  double damping_ratio = 0.0;
  double period_s = 0.0;
  Eigen::Matrix2d phi;
  Eigen::Vector2d gamma;
};

inline ZohMode DiscretiseModeExactly(double frequency_rad_s, double damping_ratio, double period_s) {
  Eigen::Matrix3d continuous = Eigen::Matrix3d::Zero();
  continuous(0, 1) = 1.0;
  continuous(1, 0) = -frequency_rad_s * frequency_rad_s;
  continuous(1, 1) = -2.0 * damping_ratio * frequency_rad_s;
  continuous(1, 2) = frequency_rad_s * frequency_rad_s;
  const Eigen::Matrix3d discrete = (continuous * period_s).exp();
  ZohMode mode;
  mode.frequency_rad_s = frequency_rad_s;
  mode.damping_ratio = damping_ratio;
  mode.period_s = period_s;
  mode.phi = discrete.topLeftCorner<2, 2>();
  mode.gamma = discrete.topRightCorner<2, 1>();
  return mode;
}

/// The state after each of `steps` updates, starting at rest under
/// command[0] and applying command[i] at update i (the last command held once
/// the command runs out). Row i is the state after update i.
inline Eigen::MatrixX2d SimulateModeStates(const ZohMode& mode, const Eigen::VectorXd& command, Eigen::Index steps) {
  Eigen::MatrixX2d states(steps, 2);
  Eigen::Vector2d state(command[0], 0.0);
  for (Eigen::Index i = 0; i < steps; ++i) {
    state = mode.phi * state + mode.gamma * command[std::min(i, command.size() - 1)];
    states.row(i) = state.transpose();
  }
  return states;
}

/// The displacement of a mass tied to the commanded position by the mode's
/// spring and damper, q + (2ζ/ω)·q̇, whose transfer from the command is
/// (2ζω·s + ω²) / (s² + 2ζω·s + ω²): what a tool at the end of a flexible
/// joint does.
inline Eigen::VectorXd AbsoluteDisplacement(const ZohMode& mode, const Eigen::MatrixX2d& states) {
  return states.col(0) + (2.0 * mode.damping_ratio / mode.frequency_rad_s) * states.col(1);
}

/// Amplitude of the free oscillation of q about the final command after
/// `duration_s` seconds of `command` (held once it runs out).
inline double ResidualAmplitude(const ZohMode& mode, const Eigen::VectorXd& command, double duration_s) {
  const auto steps = static_cast<Eigen::Index>(std::llround(duration_s / mode.period_s));
  const Eigen::Vector2d state = SimulateModeStates(mode, command, steps).row(steps - 1).transpose();
  const double zeta = mode.damping_ratio;
  const double error = state[0] - command[command.size() - 1];
  const double damped_rad_s = mode.frequency_rad_s * std::sqrt(1.0 - zeta * zeta);
  return std::hypot(error, (state[1] + zeta * mode.frequency_rad_s * error) / damped_rad_s);
}

}  // namespace vantrel::testing
