/*
 * Turns one modal switch request into a sparse quadratic programme over joint motion and vibration
 * states. Timing, weights and limits are checked first, then the sizes and the per-axis entries
 * are filled in, because the column offsets, the objective and the rows all read them from the
 * programme under construction. Two builders collect triplets and rows, and the finished matrices
 * are moved into the result. The vibration enters either through cascades stepped at the request's
 * period or through a supplied native model, and the terminal cost and the terminal bounds both
 * work on outputs affine in the same state variables.
 */
#include "modal_switch_programme.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "motion_block.h"
#include "switch_timing.h"
#include "terminal_residual_metrics.h"

namespace vantrel::control::shaper::detail {

namespace {

using Index = Eigen::Index;
using util::timing::JointTrajectory;


bool FiniteNonnegative(double value) { return std::isfinite(value) && value >= 0.0; }

// Checks that history, window and tail lie on one grid of spacing dt. With dt = 0.01 and a window
// from 1.00 to 1.50, the history has to end at 0.99 and a tail has to start at 1.51, each within
// the timing tolerance.
void ValidateTiming(const ExplicitModalSwitchRequest& request, double dt) {
  const JointTrajectory& reference = request.native_reference;
  const Index dof = reference.joint_count();
  const JointTrajectory& history = request.command_history;
  if (history.joint_count() != dof) {
    throw std::invalid_argument("command_history and native_reference must have matching dof");
  }
  // A single history sample has no period to measure, so only its end time is checked below. The
  // comparison is negated so that a NaN difference is rejected as well.
  if (history.sample_count() >= 2 &&
      !(std::abs(UniformSamplePeriod(history, "command_history") - dt) <= PeriodTolerance(dt))) {
    throw std::invalid_argument("command_history must use the native sample period");
  }
  if (!OnePeriodApart(history.time[history.time.size() - 1], reference.time[0], dt)) {
    throw std::invalid_argument("command_history must end one native sample before the switch");
  }
  if (request.fixed_tail) {
    const JointTrajectory& tail = *request.fixed_tail;
    if (tail.joint_count() != dof) {
      throw std::invalid_argument("fixed_tail and native_reference must have matching dof");
    }
    if (tail.sample_count() >= 2 && !(std::abs(UniformSamplePeriod(tail, "fixed_tail") - dt) <= PeriodTolerance(dt))) {
      throw std::invalid_argument("fixed_tail must use the native sample period");
    }
    if (!OnePeriodApart(reference.time[reference.time.size() - 1], tail.time[0], dt)) {
      throw std::invalid_argument("fixed_tail must begin one native sample after attach");
    }
  }
}

void ValidateWeights(const ExplicitModalSwitchRequest& request) {
  const std::pair<const char*, double> weights[] = {{"modal_objective_weight", request.modal_objective_weight},
                                                    {"acceleration_weight", request.acceleration_weight},
                                                    {"jerk_weight", request.jerk_weight},
                                                    {"tracking_weight", request.tracking_weight}};
  // Zero is accepted and switches a term off; the first bad weight in array order decides which
  // name the exception carries.
  for (const auto& [name, value] : weights) {
    if (!FiniteNonnegative(value)) {
      throw std::invalid_argument(std::string(name) + " must be finite and nonnegative");
    }
  }
  if (!std::isfinite(request.terminal_horizon_s) || request.terminal_horizon_s <= 0.0) {
    throw std::invalid_argument("terminal_horizon_s must be finite and positive");
  }
}

// An absent box means that quantity is unlimited, so it passes. Box entries are later read by
// joint index, which is why the size has to equal dof.
void ValidateLimitShapes(const util::timing::JointStateLimits& limits, Index dof) {
  for (const auto* box : {&limits.q, &limits.qd, &limits.qdd, &limits.qddd}) {
    if (box->has_value() && (*box)->lower.size() != dof) {
      throw std::invalid_argument("joint limits must match native_reference dof");
    }
  }
}

// Sparse indices are 32-bit: refuse a programme whose variable or row count
// would not fit rather than wrap around.
constexpr double kLargestIndex = static_cast<double>(std::numeric_limits<int>::max());

// Triplets of the symmetric objective; an exactly-zero value adds no entry,
// so a zero weight leaves no trace in the sparsity pattern.
class ObjectiveBuilder {
 public:
  explicit ObjectiveBuilder(Index n) : q_(Eigen::VectorXd::Zero(n)) {}

  // Values are entries of P in ½·xᵀPx, so a cost w·x² has to be passed as 2w. Repeated positions
  // are allowed, since setFromTriplets sums them, and an off-diagonal pair needs one call for each
  // triangle.
  void AddQuadratic(Index row, Index column, double value) {
    if (value != 0.0) triplets_.emplace_back(static_cast<int>(row), static_cast<int>(column), value);
  }
  void AddLinear(Index index, double value) { q_[index] += value; }
  // The constant does not move the minimiser; it makes the objective value equal the sum of
  // weighted squares instead of differing from it by an offset.
  void AddConstant(double value) { c_ += value; }
  std::vector<Eigen::Triplet<double, int>>& triplets() { return triplets_; }

  // Needs variable_count to be final, as it sizes P. The linear term is moved out, so the builder
  // is finished after this call.
  void MoveInto(ModalSwitchProgramme& programme) {
    programme.P.resize(programme.variable_count, programme.variable_count);
    programme.P.setFromTriplets(triplets_.begin(), triplets_.end());
    programme.P.makeCompressed();
    programme.q = std::move(q_);
    programme.c = c_;
  }

 private:
  std::vector<Eigen::Triplet<double, int>> triplets_;
  Eigen::VectorXd q_;
  double c_ = 0.0;
};

// Tracking expands w·(x − r)² into w·x² − 2w·r·x + w·r². With w = 3 and r = 2 that gives 6 on the
// diagonal of P, −12 in q and 12 in c, which add up to zero cost at x = 2.
void AddTrackingAccelerationAndJerk(const ExplicitModalSwitchRequest& request, const ModalSwitchProgramme& p,
                                    ObjectiveBuilder& objective) {
  const native::RowMajorMatrixXd& reference = request.native_reference.positions;
  const double tracking = request.tracking_weight;
  const MotionColumns motion = p.motion();
  for (Index k = 0; k < p.sample_count; ++k) {
    for (Index j = 0; j < p.dof; ++j) {
      const Index position = motion.Column(MotionOrder::kPosition, k, j);
      const double target = reference(k, j);
      objective.AddQuadratic(position, position, 2.0 * tracking);
      objective.AddLinear(position, -2.0 * tracking * target);
      objective.AddConstant(tracking * target * target);
    }
  }
  // Writes straight into the same triplet list, so acceleration and jerk entries are merged with
  // the others when P is built.
  AppendAccelerationAndJerkCost(objective.triplets(), motion, request.acceleration_weight, request.jerk_weight,
                                p.sample_period_s);
}

// Visits the modelled output at every terminal sample of `axis`, in order,
// as an affine function of one block of state variables:
// visit(first_column, gain, known) for y_t = gain·s[first_column …] + known.
// With a native model the gains are the rows of its terminal gain. Without
// condensing, y_t = C·s_t. Condensed, the states after the window are
// written through the last window state, x_t = A^(t−N+1)·s_{N−1} + v_t, with
// v_t the known part driven by the tail and the hold.
template <typename Visit>
void ForEachTerminalOutput(const ModalSwitchProgramme& p, const ModalSwitchAxis& axis, Visit&& visit) {
  if (axis.native != nullptr) {
    const NativeAxisModel& model = *axis.native;
    // Every terminal sample depends on the same single state block, so the first column stays
    // fixed while the gain row changes.
    for (Index t = 0; t < model.terminal_known.size(); ++t) {
      visit(axis.state_offset, model.terminal_gain.row(t), model.terminal_known[t]);
    }
    return;
  }
  const Index first_terminal = p.sample_count + p.tail_count;
  const Index end = first_terminal + p.terminal_count;
  const Index nx = axis.state_size;
  const Eigen::RowVectorXd c = axis.cascade.c_matrix.row(0);
  if (!p.condensed) {
    // Each terminal sample has its own state variables here, so the column advances by nx, the
    // gain is the plain output row and nothing is known in advance.
    for (Index t = first_terminal; t < end; ++t) visit(axis.state_offset + t * nx, c, 0.0);
    return;
  }
  const Eigen::MatrixXd a = axis.cascade.a_matrix;
  const Eigen::VectorXd b = axis.cascade.b_matrix.col(0);
  // First column of s_{N−1}, the last state that still exists as a variable when the programme is
  // condensed.
  const Index last_window = axis.state_offset + (p.sample_count - 1) * nx;
  Eigen::MatrixXd power = a;
  Eigen::VectorXd known = Eigen::VectorXd::Zero(nx);
  // Runs from the first sample after the window, not from the first terminal one, because the tail
  // commands also drive the state and have to be accumulated into the known part.
  for (Index t = p.sample_count; t < end; ++t) {
    // The power already equals A at t = N, so the first pass must not multiply. With N = 3, t = 3
    // uses A and t = 4 uses A².
    if (t > p.sample_count) power = a * power;
    known = a * known + b * p.KnownCommand(axis, t);
    if (t >= first_terminal) {
      const Eigen::RowVectorXd gain = c * power;
      visit(last_window, gain, c.dot(known));
    }
  }
}

// Σ over the terminal samples of w·(y_t − u_end)², w = weight / amplitude².
void AddTerminalResidual(const ExplicitModalSwitchRequest& request, const ModalSwitchProgramme& p,
                         ObjectiveBuilder& objective) {
  for (const ModalSwitchAxis& axis : p.axes) {
    const double weight = request.modal_objective_weight / (axis.amplitude_rad * axis.amplitude_rad);
    const double target = p.u_end[static_cast<Index>(axis.axis)];
    ForEachTerminalOutput(p, axis, [&](Index first_column, const auto& g, double known) {
      const double offset = known - target;
      for (Index i = 0; i < g.size(); ++i) {
        // Runs over the full square, not one triangle, because P is stored with both. In condensed
        // and native form successive samples hit the same entries and are summed.
        for (Index j = 0; j < g.size(); ++j) {
          objective.AddQuadratic(first_column + i, first_column + j, 2.0 * weight * g[i] * g[j]);
        }
        objective.AddLinear(first_column + i, 2.0 * weight * offset * g[i]);
      }
      objective.AddConstant(weight * offset * offset);
    });
  }
}

// Ties positions, velocities and accelerations together by trapezoidal integration, fixes both
// ends of the window and adds the optional limits.
void AddKinematicRows(const ExplicitModalSwitchRequest& request, const ModalSwitchProgramme& p, bool resampled_grid,
                      ConstraintRowBuilder& rows) {
  const MotionColumns motion = p.motion();
  AppendTrapezoidalRows(rows, motion, p.sample_period_s);
  const JointTrajectory& reference = request.native_reference;
  const std::pair<MotionOrder, const native::RowMajorMatrixXd*> pinned[] = {
      {MotionOrder::kPosition, &reference.positions},
      {MotionOrder::kVelocity, &reference.velocities()},
      {MotionOrder::kAcceleration, &reference.accelerations()}};
  for (const auto& [order, values] : pinned) {
    // Pinning all three orders at the first and last sample makes the plan join the reference
    // there without a jump in position, velocity or acceleration. Samples in between are free
    // apart from the integration and limit rows.
    for (Index k : {Index{0}, p.sample_count - 1}) AppendPinnedRows(rows, motion, order, k, values->row(k));
  }
  AppendStateBoxRows(rows, motion, request.limits);
  // The native model's programme holds the same jerk bound in a seventh of
  // the rows: it is the one the residual switch's search solves many times.
  const QuinticJerkRows quintic = !resampled_grid            ? QuinticJerkRows::kNone
                                  : p.native_model != nullptr ? QuinticJerkRows::kSharedInterval
                                                              : QuinticJerkRows::kPerCoefficient;
  if (request.limits.qddd) AppendJerkBoxRows(rows, motion, *request.limits.qddd, p.sample_period_s, quintic);
}

// s − end_gain·z = free_end_state: the native state after the window.
void AddNativeEndStateRows(const ModalSwitchProgramme& p, const ModalSwitchAxis& axis, ConstraintRowBuilder& rows) {
  const MotionColumns motion = p.motion();
  const NativeAxisModel& model = *axis.native;
  const auto joint = static_cast<Index>(axis.axis);
  const Index knots = p.native_model->knot_count;
  for (Index i = 0; i < axis.state_size; ++i) {
    // The index is recorded before AddRow, while row_count() still equals the number the new row
    // will get.
    rows.dynamics_rows.push_back(rows.row_count());
    const int row = rows.AddRow(model.free_end_state[i], model.free_end_state[i]);
    rows.AddTerm(row, axis.state_offset + i, 1.0);
    // The columns of end_gain hold one joint's motion, all knots of one order after another:
    // positions, velocities, accelerations. With 5 knots, column 7 gives order 1 and knot 2, the
    // velocity at the third knot.
    for (Index column = 0; column < model.end_gain.cols(); ++column) {
      const auto order = static_cast<MotionOrder>(column / knots);
      rows.AddTerm(row, motion.Column(order, column % knots, joint), -model.end_gain(i, column));
    }
  }
}

// s_t − A·s_{t−1} − B·q_t[a] = A·x0 (t = 0) + B·u_t (t >= N, known command).
void AddCascadeDynamicsRows(const ModalSwitchProgramme& p, ConstraintRowBuilder& rows) {
  const MotionColumns motion = p.motion();
  for (const ModalSwitchAxis& axis : p.axes) {
    if (axis.native != nullptr) {
      AddNativeEndStateRows(p, axis, rows);
      continue;
    }
    const native::RowMajorMatrixXd& a = axis.cascade.a_matrix;
    const native::RowMajorMatrixXd& b = axis.cascade.b_matrix;
    // A·x0 is a constant because the history is already fixed; it replaces the predecessor term
    // that sample 0 lacks.
    const Eigen::VectorXd start = a * axis.initial_state;
    const Index nx = axis.state_size;
    const auto joint = static_cast<Index>(axis.axis);
    for (Index t = 0; t < p.state_samples; ++t) {
      const Index base = axis.state_offset + t * nx;
      // KnownCommand indexes the tail by t − N, so it must not be called for samples inside the
      // window.
      const double known = t >= p.sample_count ? p.KnownCommand(axis, t) : 0.0;
      for (Index i = 0; i < nx; ++i) {
        double rhs = t == 0 ? start[i] : 0.0;
        if (t >= p.sample_count) rhs += b(i, 0) * known;
        rows.dynamics_rows.push_back(rows.row_count());
        const int row = rows.AddRow(rhs, rhs);
        rows.AddTerm(row, base + i, 1.0);
        // The previous state sits nx columns earlier. At t = 0 those columns would belong to
        // another axis or to the motion block, so the term is skipped.
        if (t >= 1) {
          for (Index j = 0; j < nx; ++j) rows.AddTerm(row, base - nx + j, -a(i, j));
        }
        if (t < p.sample_count) rows.AddTerm(row, motion.Column(MotionOrder::kPosition, t, joint), -b(i, 0));
      }
    }
  }
}

// Writes |y − u_end| ≤ bound as a two-sided row on the state variables, with the known part moved
// into the limits. For target 1.0, known part 0.2 and bound 0.05 the gain times the state has to
// lie between 0.75 and 0.85. The caller has to make sure that the bound is present and has one
// value per entry of axes, since both are used unchecked here.
void AddTerminalBoundRows(const ExplicitModalSwitchRequest& request, const ModalSwitchProgramme& p,
                          ConstraintRowBuilder& rows) {
  const std::vector<double>& bounds = *request.max_terminal_residual_rad;
  for (std::size_t position = 0; position < p.axes.size(); ++position) {
    const ModalSwitchAxis& axis = p.axes[position];
    const double target = p.u_end[static_cast<Index>(axis.axis)];
    const auto bound_row = [&](Index first_column, const auto& gain, double known, double bound) {
      // The final argument marks the row, which is how these rows are later returned as
      // terminal_rows.
      const int row = rows.AddRow(target - bound - known, target + bound - known, true);
      for (Index i = 0; i < gain.size(); ++i) rows.AddTerm(row, first_column + i, gain[i]);
    };
    if (axis.native != nullptr) {
      // A native model bounds only the samples that hold the bound between them.
      const NativeAxisModel& model = *axis.native;
      for (const Index t : model.bound_samples) {
        bound_row(axis.state_offset, model.terminal_gain.row(t), model.terminal_known[t],
                  bounds[position] * model.bound_share);
      }
      continue;
    }
    ForEachTerminalOutput(p, axis, [&](Index first_column, const auto& gain, double known) {
      bound_row(first_column, gain, known, bounds[position]);
    });
  }
}

// Values are matched to the modelled axes by position, not by joint number, so the counts have to
// agree. Zero is allowed and pins the output to the final command.
void ValidateTerminalResidualBound(const std::vector<double>& bound, std::size_t modeled_axis_count) {
  if (bound.size() != modeled_axis_count) {
    throw std::invalid_argument("max_terminal_residual_rad must contain one value per modeled axis");
  }
  for (double value : bound) {
    if (!FiniteNonnegative(value)) {
      throw std::invalid_argument("max_terminal_residual_rad must contain finite nonnegative values");
    }
  }
}

}  // namespace

// Validation comes before assembly, and the order of the checks decides which exception a request
// with several faults raises. Sizes and offsets follow, then objective and rows, which rely on
// both.
ModalSwitchProgramme AssembleModalSwitchProgramme(const ExplicitModalSwitchRequest& request, bool resampled_grid,
                                                  const NativeModalModel* native_model) {
  const JointTrajectory& reference = request.native_reference;
  const double dt = UniformSamplePeriod(reference, "native_reference");
  ValidateTiming(request, dt);
  if (request.modes_rad_s_by_axis.empty()) {
    throw std::invalid_argument("modes_rad_s_by_axis must not be empty");
  }
  ValidateWeights(request);
  const Index dof = reference.joint_count();
  ValidateLimitShapes(request.limits, dof);

  ModalSwitchProgramme p;
  p.sample_count = reference.sample_count();
  p.dof = dof;
  p.sample_period_s = dt;
  p.condensed = request.condense_post_switch_states;
  p.native_model = native_model;
  // The final command is the last tail row if there is a tail, otherwise the last window sample.
  // It is both the hold value and the target of the terminal residual.
  if (request.fixed_tail) {
    p.tail = request.fixed_tail->positions;
    p.u_end = p.tail.row(p.tail.rows() - 1).transpose();
  } else {
    // Zero rows but dof columns: tail_count becomes 0, and KnownCommand then returns u_end for
    // each sample after the window.
    p.tail.resize(0, dof);
    p.u_end = reference.positions.row(p.sample_count - 1).transpose();
  }
  p.tail_count = p.tail.rows();

  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    // Checked before the joint index is used to read a history column, u_end or the reference.
    if (axis >= static_cast<std::size_t>(dof)) {
      throw std::invalid_argument("modeled axis is outside the reference joint range");
    }
    ModalSwitchAxis entry;
    entry.axis = axis;
    const auto joint = static_cast<Index>(axis);
    if (native_model != nullptr) {
      // Only a pointer into the caller's model is stored, here and in the programme.
      entry.native = &native_model->axes.at(axis);
      entry.initial_state = entry.native->history_state;
      entry.state_size = entry.native->cascade.state_size();
    } else {
      entry.cascade = BuildSeriesModalCascade(modes, dt);
      entry.initial_state =
          ModalCascadeStateFromCommandHistory(entry.cascade, request.command_history.positions.col(joint));
      entry.state_size = entry.cascade.a_matrix.rows();
    }
    // Scales the residual by the size of the move, from the first reference position to the final
    // command.
    entry.amplitude_rad = ResidualAmplitudeRad(p.u_end[joint] - reference.positions(0, joint));
    p.axes.push_back(std::move(entry));
  }
  p.bound_present = request.max_terminal_residual_rad.has_value();
  if (p.bound_present) {
    ValidateTerminalResidualBound(*request.max_terminal_residual_rad, p.axes.size());
  }

  p.terminal_count =
      native_model != nullptr ? native_model->terminal_count : TerminalSampleCount(request.terminal_horizon_s, dt);
  // Kept as a double until the size check has passed, so that a very long horizon cannot overflow
  // an integer on the way.
  const double state_samples = native_model != nullptr ? 1.0
                               : p.condensed ? static_cast<double>(p.sample_count)
                                             : static_cast<double>(p.sample_count + p.tail_count) + p.terminal_count;
  // Three motion variables per sample and joint, then the states. With 1000 samples, 6 joints, one
  // axis of 4 states, no tail and 200 terminal samples that is 18000 + 4800 uncondensed, 18000 +
  // 4000 condensed and 18000 + 4 with a native model.
  double variables = 3.0 * static_cast<double>(p.sample_count) * static_cast<double>(dof);
  for (const ModalSwitchAxis& axis : p.axes) variables += state_samples * static_cast<double>(axis.state_size);
  // Rows and stored entries stay below a small multiple of the variables.
  if (!(16.0 * variables < kLargestIndex)) {
    throw std::invalid_argument("native_reference and terminal_horizon_s make the modal switch programme too large");
  }
  p.state_samples = static_cast<Index>(state_samples);
  // State blocks follow the motion block axis by axis. With 18000 motion variables and a first
  // axis of 4000 state variables, the second axis starts at 22000. The running offset ends as the
  // variable count.
  Index offset = 3 * p.sample_count * dof;
  for (ModalSwitchAxis& axis : p.axes) {
    axis.state_offset = offset;
    offset += p.state_samples * axis.state_size;
  }
  p.variable_count = offset;

  ObjectiveBuilder objective(p.variable_count);
  AddTrackingAccelerationAndJerk(request, p, objective);
  AddTerminalResidual(request, p, objective);
  objective.MoveInto(p);

  ConstraintRowBuilder rows;
  AddKinematicRows(request, p, resampled_grid, rows);
  AddCascadeDynamicsRows(p, rows);
  if (p.bound_present) AddTerminalBoundRows(request, p, rows);
  p.rows = FinishConstraintRows(rows, p.variable_count);
  p.row_count = p.rows.a.rows();
  // The index lists are moved out last, after the builder's final use as a whole.
  p.dynamics_rows = std::move(rows.dynamics_rows);
  p.terminal_rows = std::move(rows.marked_rows);
  return p;
}

}  // namespace vantrel::control::shaper::detail
