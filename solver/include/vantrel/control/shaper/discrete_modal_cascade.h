#pragma once

#include <Eigen/Core>
#include <stdexcept>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper {

/// The most modes `BuildSeriesModalCascade` drives in series.
inline constexpr Eigen::Index MAX_SERIES_CASCADE_MODES = 4;

/// The linear model of one axis's residual vibration that the modal switch
/// optimisation works with: one to `MAX_SERIES_CASCADE_MODES` second-order
/// modes, discretised exactly for a command held over each sample period
/// (zero-order hold) and, for more than one mode, driven in series.
///
/// One mode (ωn, ζ) is p' = v, v' = −ωn²·p − 2ζωn·v + ωn²·u with output
/// y = p + (2ζ/ωn)·v, that is (2ζωn·s + ωn²) / (s² + 2ζωn·s + ωn²), whose
/// static gain is 1. The state of a mode is (p, v); a cascade of m modes
/// holds the stages' (p, v) in stage order, each stage after the first
/// taking the output of the one before it after the same step, and its
/// output is the last stage's.
///
/// A built cascade is guaranteed finite, stable (spectral radius of
/// `a_matrix` below 1 + 1e-10) and of unit static gain (within 1e-8). It is
/// an immutable value: every function below takes it by const reference and
/// may be called from several threads at once.
struct DiscreteModalCascade {
  /// The modes it was built from, [m, 2] with m = 1 to 4: natural frequency
  /// in rad/s, damping ratio; row 0 is the first stage.
  native::RowMajorMatrixXd modes_rad_s;
  /// Discretisation period in seconds.
  double sample_period_s = 0.0;
  /// State transition, [n, n] with n = 2·m.
  native::RowMajorMatrixXd a_matrix;
  /// Input column, [n, 1].
  native::RowMajorMatrixXd b_matrix;
  /// Output row, [1, n].
  native::RowMajorMatrixXd c_matrix;
  /// Feedthrough, [1, 1]; always 0.
  native::RowMajorMatrixXd d_matrix;
};

/// Raised when a discretised cascade is not stable. Callers that search over
/// candidate periods (the residual switch planner) catch it and report the
/// period and the spectral radius it carries.
class ModalCascadeStabilityError : public std::invalid_argument {
 public:
  /// what() is "discrete modal cascade must be stable".
  ModalCascadeStabilityError(double sample_period_s, double spectral_radius);
  ~ModalCascadeStabilityError() override;

  /// The period of the cascade that failed, seconds.
  double sample_period_s;
  /// The largest eigenvalue modulus of its `a_matrix`.
  double spectral_radius;
};

/// Builds the cascade of `modes_rad_s` (one to `MAX_SERIES_CASCADE_MODES`
/// [ωn rad/s, ζ] rows, in series in row order) discretised at
/// `sample_period_s` seconds. Nothing is returned on failure.
///
/// @throws std::invalid_argument, the first failure in this order:
///   "modes_rad_s must contain one or two [wn, zeta] rows" (no row, or not 2
///   columns), the same followed by "; up to 4 rows are accepted" (more than
///   4 rows), "modes_rad_s must contain only finite values",
///   "sample_period_s must be finite and positive", then for each row in
///   turn "modal natural frequencies must be positive" (ωn <= 0) and "modal
///   damping ratios must be between zero and one" (ζ outside the open
///   interval), "modal cascade requires strictly proper modes", "discrete
///   modal matrices must contain only finite values" (an overflowing
///   exponential), "discrete modal cascade must have unity DC gain".
/// @throws ModalCascadeStabilityError when the spectral radius of
///   `a_matrix` is at least 1 + 1e-10 (checked before the static gain).
DiscreteModalCascade BuildSeriesModalCascade(const native::RowMajorMatrixXd& modes_rad_s, double sample_period_s);

/// `BuildSeriesModalCascade` limited to one or two modes, for callers whose
/// models never hold more.
/// @throws std::invalid_argument "modes_rad_s must contain one or two [wn,
///   zeta] rows" for more than two rows, then the errors of
///   `BuildSeriesModalCascade`.
DiscreteModalCascade BuildDiscreteModalCascade(const native::RowMajorMatrixXd& modes_rad_s, double sample_period_s);

/// The modelled output after each command sample: starting from
/// `initial_state`, x ← A·x + B·u_k, then response_k = C·x.
///
/// @param command_rad the commanded position per sample (rad).
/// @param initial_state the cascade state before the first sample.
/// @throws std::invalid_argument "command_rad must be a nonempty finite
///   vector"; "initial_state has the wrong shape or contains non-finite
///   values" (length other than the state dimension, or not finite).
Eigen::VectorXd PredictModalCascadeResponse(const DiscreteModalCascade& cascade, const Eigen::VectorXd& command_rad,
                                            const Eigen::VectorXd& initial_state);

/// The state at rest under the constant command `command_rad`: the fixed
/// point x = A·x + B·u.
/// @throws std::invalid_argument "command_rad must be finite".
Eigen::VectorXd SteadyStateModalCascadeState(const DiscreteModalCascade& cascade, double command_rad);

/// The state reached after `command_history_rad`, assuming the cascade was
/// at rest under the history's first command before it: start from that
/// rest state, then apply every command of the history, the first included.
/// @throws std::invalid_argument "command_history_rad must be a nonempty
///   finite vector".
Eigen::VectorXd ModalCascadeStateFromCommandHistory(const DiscreteModalCascade& cascade,
                                                    const Eigen::VectorXd& command_history_rad);

}  // namespace vantrel::control::shaper
