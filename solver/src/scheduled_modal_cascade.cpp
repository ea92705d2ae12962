/*
 * Turns a table of natural frequencies and damping ratios, one row per sample, into discrete
 * linear steps and runs commands through the modes connected in series. Construction checks the
 * table, discretizes each run of equal rows once and keeps an index from row to step; stepping
 * then looks up the step of each sample and applies it. The state holds a position and velocity
 * pair per mode, from the first stage to the last. It belongs to the caller and is updated in
 * place, so the cascade itself stays constant.
 */
#include "scheduled_modal_cascade.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vantrel::control::shaper::detail {

namespace {

using Index = Eigen::Index;

struct ModeBlock {
  Eigen::Matrix2d a;
  Eigen::Vector2d b;
  Eigen::RowVector2d c;
};

// exp(A_c·T) of p' = v, v' = −ωn²·p − 2ζωn·v in closed form (0 < ζ < 1),
// and the held input's column (I − a)·(1, 0)ᵀ, which gives the unit static
// gain the continuous mode has.
ModeBlock DiscretizeUnderdampedMode(double wn, double zeta, double period_s) {
  const double sigma = zeta * wn;
  const double beta = wn * std::sqrt(1.0 - zeta * zeta);
  const double decay = std::exp(-sigma * period_s);
  const double cosine = std::cos(beta * period_s);
  const double sine_over_beta = std::sin(beta * period_s) / beta;
  ModeBlock mode;
  mode.a << decay * (cosine + sigma * sine_over_beta), decay * sine_over_beta,
      -decay * wn * wn * sine_over_beta, decay * (cosine - sigma * sine_over_beta);
  mode.b << 1.0 - mode.a(0, 0), -mode.a(1, 0);
  // Position plus 2ζ/ωn times velocity, the response of a mass driven through a spring and damper
  // by a moving base. At rest the velocity is zero and the output equals the position.
  mode.c << 1.0, 2.0 * zeta / wn;
  return mode;
}

// Builds the joint step of all stages as a block lower triangular matrix, since a stage depends on
// itself and on those before it.
CascadeStep StepOfRow(const Eigen::Ref<const Eigen::RowVectorXd>& row, double period_s) {
  ModeBlock before = DiscretizeUnderdampedMode(row[0], row[1], period_s);
  CascadeStep step;
  if (row.size() == 2) {
    step.a = before.a;
    step.b = before.b;
    step.c = before.c;
    return step;
  }
  const Index n = row.size();
  step.a = CascadeMatrix::Zero(n, n);
  step.b.resize(n);
  step.a.topLeftCorner(2, 2) = before.a;
  step.b.head(2) = before.b;
  for (Index stage = 2; stage < n; stage += 2) {
    // Each stage takes the output of the one before it after the same step.
    const ModeBlock current = DiscretizeUnderdampedMode(row[stage], row[stage + 1], period_s);
    // The stage's input is the previous stage's updated output, so its row of blocks is that
    // stage's finished row passed through before.c and current.b. The last column reads the
    // previous diagonal block, which must already be set.
    for (Index column = 0; column < stage; column += 2) {
      const Eigen::Matrix2d above = step.a.block<2, 2>(stage - 2, column);
      step.a.block<2, 2>(stage, column) = current.b * (before.c * above);
    }
    step.a.block<2, 2>(stage, stage) = current.a;
    const Eigen::Vector2d above = step.b.segment<2>(stage - 2);
    // The command reaches a later stage within the same sample, through the updated states of the
    // stages before it.
    step.b.segment<2>(stage) = current.b * before.c.dot(above);
    before = current;
  }
  step.c = CascadeRow::Zero(n);
  step.c.tail(2) = before.c;
  return step;
}

void CheckSchedule(const native::RowMajorMatrixXd& schedule, double period_s) {
  const char* const shape = "modes schedule must hold one to four [wn, zeta] pairs per row";
  if (schedule.rows() < 1 || schedule.cols() < 2 || schedule.cols() % 2 != 0 ||
      schedule.cols() > 2 * MAX_SERIES_CASCADE_MODES) {
    throw std::invalid_argument(std::string(shape) + (schedule.rows() < 1 ? "; it has no row"
                                                                          : "; its rows have " +
                                                                                std::to_string(schedule.cols()) +
                                                                                " columns"));
  }
  // This must precede the range checks: a NaN makes each of their comparisons false and would pass
  // them.
  if (!schedule.allFinite()) throw std::invalid_argument("modes schedule must contain only finite values");
  for (Index r = 0; r < schedule.rows(); ++r) {
    for (Index mode = 0; mode < schedule.cols(); mode += 2) {
      if (schedule(r, mode) <= 0.0) throw std::invalid_argument("modal natural frequencies must be positive");
      const double zeta = schedule(r, mode + 1);
      // At a ratio of one beta becomes zero and the discretization divides zero by zero; above one
      // its square root is not real.
      if (zeta <= 0.0 || zeta >= 1.0) {
        throw std::invalid_argument("modal damping ratios must be between zero and one");
      }
    }
  }
  if (!std::isfinite(period_s) || period_s <= 0.0) {
    throw std::invalid_argument("sample_period_s must be finite and positive");
  }
}

}  // namespace

ScheduledModalCascade::ScheduledModalCascade(const native::RowMajorMatrixXd& modes_schedule_rad_s,
                                             double sample_period_s) {
  CheckSchedule(modes_schedule_rad_s, sample_period_s);
  state_size_ = modes_schedule_rad_s.cols();
  // Compares neighbouring rows only. Rows A, A, B, A give three steps and the row indices 0, 0, 1,
  // 2, so a mode set that returns later is stored again.
  const auto changes = [&](Index r) {
    return r == 0 || modes_schedule_rad_s.row(r) != modes_schedule_rad_s.row(r - 1);
  };
  std::size_t distinct = 0;
  for (Index r = 0; r < modes_schedule_rad_s.rows(); ++r) distinct += changes(r) ? 1 : 0;
  steps_.reserve(distinct);
  step_of_row_.reserve(static_cast<std::size_t>(modes_schedule_rad_s.rows()));
  for (Index r = 0; r < modes_schedule_rad_s.rows(); ++r) {
    if (changes(r)) {
      steps_.push_back(StepOfRow(modes_schedule_rad_s.row(r), sample_period_s));
    }
    step_of_row_.push_back(steps_.size() - 1);
  }
}

// Rows past the end keep using the last one, so a command may outlast the schedule. The row must
// not be negative, and the reference is valid only while the cascade lives.
const CascadeStep& ScheduledModalCascade::Step(Index row) const {
  const auto last = static_cast<Index>(step_of_row_.size()) - 1;
  return steps_[step_of_row_[static_cast<std::size_t>(std::min(row, last))]];
}

// Each stage sits at the command with zero velocity. The unit static gain makes this a fixed point
// for every row, so holding the same command causes no transient even when the modes change.
CascadeVector ScheduledModalCascade::RestState(double command_rad) const {
  CascadeVector state = CascadeVector::Zero(state_size_);
  for (Index stage = 0; stage < state_size_; stage += 2) state[stage] = command_rad;
  return state;
}

namespace {

// N must equal the state's size, and outputs and states must already have their sizes. The loop
// works on a fixed-size copy and writes it back once at the end.
template <int N>
void StepSamples(const ScheduledModalCascade& cascade, Index first_row,
                 const Eigen::Ref<const Eigen::VectorXd>& command_rad, CascadeVector& state,
                 native::RowMajorMatrixXd* states, Eigen::VectorXd& outputs) {
  Eigen::Matrix<double, N, 1> x = state;
  for (Index k = 0; k < command_rad.size(); ++k) {
    outputs[k] = StepFixedSize<N>(cascade.Step(first_row + k), x, command_rad[k]);
    if (states != nullptr) states->row(k) = x.transpose();
  }
  state = x;
}

}  // namespace

// Sample k uses schedule row first_row + k. A long command can be split over several calls if the
// same state is passed on and first_row advances by the samples already done.
Eigen::VectorXd StepScheduledCascade(const ScheduledModalCascade& cascade, Index first_row,
                                     const Eigen::Ref<const Eigen::VectorXd>& command_rad, CascadeVector& state,
                                     native::RowMajorMatrixXd* states) {
  Eigen::VectorXd outputs(command_rad.size());
  if (states != nullptr) states->resize(command_rad.size(), state.size());
  switch (state.size()) {
    case 2:
      StepSamples<2>(cascade, first_row, command_rad, state, states, outputs);
      return outputs;
    case 4:
      StepSamples<4>(cascade, first_row, command_rad, state, states, outputs);
      return outputs;
    default:
      break;
  }
  // Separate storage is needed because the product reads the whole old state while the new one is
  // written.
  CascadeVector next(state.size());
  for (Index k = 0; k < command_rad.size(); ++k) {
    const CascadeStep& step = cascade.Step(first_row + k);
    next.noalias() = step.a.lazyProduct(state);
    next += step.b * command_rad[k];
    state = next;
    if (states != nullptr) states->row(k) = state.transpose();
    // Read after the update, so the output already responds to the command of its own sample.
    outputs[k] = step.c.dot(state);
  }
  return outputs;
}

}  // namespace vantrel::control::shaper::detail
