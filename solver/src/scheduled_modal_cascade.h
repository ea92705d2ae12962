#pragma once

#include <Eigen/Core>
#include <vector>

#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper::detail {

/// State, input and output of one sample of a cascade: n = 2·m for m modes
/// in series (up to `MAX_SERIES_CASCADE_MODES`), held in fixed-size storage.
///
/// At these sizes Eigen would multiply them as large matrices; every
/// product of them is written as a `lazyProduct`, which sums each entry in
/// index order, as it always has for cascades of one and two modes.
using CascadeMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 2 * MAX_SERIES_CASCADE_MODES,
                                    2 * MAX_SERIES_CASCADE_MODES>;
using CascadeVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 2 * MAX_SERIES_CASCADE_MODES, 1>;
using CascadeRow = Eigen::Matrix<double, 1, Eigen::Dynamic, Eigen::RowMajor, 1, 2 * MAX_SERIES_CASCADE_MODES>;

/// One sample of a modal cascade discretised exactly for its command held
/// over the sample: x ← a·x + b·u, then y = c·x.
struct CascadeStep {
  CascadeMatrix a;
  CascadeVector b;
  CascadeRow c;
};

/// The modal cascade of one axis whose modes change from sample to sample,
/// as an arm's modes change with its pose: sample k is stepped with the
/// modes of row k of the schedule. Each row holds one to four modes as
/// (ωn rad/s, ζ) pairs, [ωn₁, ζ₁, ωn₂, ζ₂, …]; the cascade has the form of
/// `DiscreteModalCascade` (output p + (2ζ/ωn)·v, each mode after the first
/// driven by the output of the one before it after the same step), so a
/// schedule of equal rows steps exactly as the cascade built from those
/// modes.
///
/// The exponential is taken in closed form, exact for 0 < ζ < 1, which keeps
/// a sample's discretisation to a few transcendental calls; rows equal to
/// the one before share its step. Every state variable keeps its meaning
/// from one row to the next (the stage positions and velocities), so the
/// modes change under a state that carries over.
class ScheduledModalCascade {
 public:
  /// @throws std::invalid_argument "modes schedule must hold one to four
  ///   [wn, zeta] pairs per row" (no row, an odd column count or more than 8
  ///   columns), followed by "; it has no row" or "; its rows have <n>
  ///   columns",
  ///   "modes schedule must contain only finite values", "modal natural frequencies
  ///   must be positive", "modal damping ratios must be between zero and
  ///   one", "sample_period_s must be finite and positive".
  ScheduledModalCascade(const native::RowMajorMatrixXd& modes_schedule_rad_s, double sample_period_s);

  Eigen::Index state_size() const { return state_size_; }
  Eigen::Index row_count() const { return static_cast<Eigen::Index>(step_of_row_.size()); }
  /// The step of schedule row `row`; rows past the last take the last one's.
  const CascadeStep& Step(Eigen::Index row) const;
  /// The state at rest under the constant command `command_rad`: every
  /// stage at the command, still.
  CascadeVector RestState(double command_rad) const;

 private:
  Eigen::Index state_size_ = 2;
  std::vector<CascadeStep> steps_;
  std::vector<std::size_t> step_of_row_;
};

/// One sample of a cascade of N states, N known at compile time: x ← a·x +
/// b·u, then y = c·x is returned. Eigen then unrolls each product, a third
/// of the time of its loops over storage sized only at run time; for N = 2
/// and 4 it sums every entry in the same order as those loops, so the two
/// agree to the bit.
template <int N>
inline double StepFixedSize(const CascadeStep& step, Eigen::Matrix<double, N, 1>& x, double command_rad) {
  Eigen::Matrix<double, N, 1> next;
  next.noalias() = Eigen::Map<const Eigen::Matrix<double, N, N>>(step.a.data()).lazyProduct(x);
  next += Eigen::Map<const Eigen::Matrix<double, N, 1>>(step.b.data()) * command_rad;
  x = next;
  return Eigen::Map<const Eigen::Matrix<double, 1, N>>(step.c.data()).dot(x);
}

/// The outputs y_k of `cascade` from `state` over the commands
/// `command_rad`, stepping rows `first_row`, `first_row` + 1, …; `state`
/// is left after the last command and, with `states`, each state after its
/// command is kept in a row of it (resized to [commands, state size]).
Eigen::VectorXd StepScheduledCascade(const ScheduledModalCascade& cascade, Eigen::Index first_row,
                                     const Eigen::Ref<const Eigen::VectorXd>& command_rad, CascadeVector& state,
                                     native::RowMajorMatrixXd* states = nullptr);

}  // namespace vantrel::control::shaper::detail
