/*
 * Predicts how each modelled axis vibrates at the native sample period while the motion itself is
 * planned on knots. The build writes every native window sample as weights on the knots'
 * positions, velocities and accelerations, then reduces each axis to matrices: the history becomes
 * a start state, the window a linear map from knot values to the end state, and the tail and hold
 * an affine map from that end state to the outputs. Simulation runs a finished plan through the
 * same weights and the same cascade, so both sides depend on one order of knot columns and
 * schedule rows.
 */
#include "native_modal_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "quintic_reconstruction.h"
#include "switch_timing.h"
#include "vantrel/control/shaper/modal_rest_residual.h"

namespace vantrel::control::shaper::detail {

namespace {

using Index = Eigen::Index;
using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// A native time this close to a knot is that knot.
constexpr double kOnKnot = 1e-12;
// A bound on the ringing after rest is held at this many samples per period
// of the fastest mode, over this many periods of the slowest.
constexpr double kBoundSamplesPerPeriod = 32.0;
constexpr double kBoundPeriods = 2.0;

// The quintic of ReconstructQuintic written as weights on its six end
// values: position = P0 + V0·τ + A0·τ²/2 + d1·B0 + d2·B1 + d3·B2 with
// d1 = P1 − P0 − V0·h − A0·h²/2, d2 = V1 − V0 − A0·h, d3 = A1 − A0.
std::array<double, 6> QuinticWeights(double tau, double h) {
  // With h = 1 and τ = 0.5 the basis is b0 = 0.5, b1 = −0.15625, b2 = 0.015625, which gives the
  // weights 0.5, 0.15625, 0.015625, 0.5, −0.15625, 0.015625. The two position weights sum to 1 at
  // every τ; h must not be zero.
  const double s = tau / h;
  const double s3 = s * s * s, s4 = s3 * s, s5 = s4 * s;
  const double b0 = 10.0 * s3 - 15.0 * s4 + 6.0 * s5;
  const double b1 = h * (-4.0 * s3 + 7.0 * s4 - 3.0 * s5);
  const double b2 = h * h * (0.5 * s3 - s4 + 0.5 * s5);
  return {1.0 - b0, tau - h * b0 - b1, 0.5 * tau * tau - 0.5 * h * h * b0 - h * b1 - b2, b0, b1, b2};
}

// The watched samples a bound is held at, and the share of the bound they
// are held to, for the modes (row of (ωn, ζ) pairs) the output rings down
// with once the command rests.
void PlaceBoundSamples(const Eigen::Ref<const Eigen::RowVectorXd>& resting_modes, double period_s,
                       NativeAxisModel& entry) {
  double fastest = 0.0, slowest = std::numeric_limits<double>::infinity(), damping = 1.0;
  for (Index mode = 0; mode < resting_modes.size(); mode += 2) {
    fastest = std::max(fastest, resting_modes[mode]);
    slowest = std::min(slowest, resting_modes[mode]);
    damping = std::min(damping, resting_modes[mode + 1]);
  }
  const double stride_s = 2.0 * M_PI / fastest / kBoundSamplesPerPeriod;
  // With every mode at 50 rad/s and a 1 ms period, the stride time is about 3.93 ms and floors to
  // 3 samples. A period longer than the stride time would floor to 0 and the loop below would
  // never advance, hence the minimum of 1.
  const Index stride = std::max<Index>(1, static_cast<Index>(std::floor(stride_s / period_s)));
  const double span_s = kBoundPeriods * 2.0 * M_PI / slowest;
  const Index watched = entry.terminal_known.size();
  // The span can outlast the samples that exist, so the loop stops at whichever ends first. The
  // indices count from the first watched sample and so are row numbers of `terminal_gain`.
  for (Index t = 0; t < watched && static_cast<double>(t) * period_s <= span_s; t += stride) {
    entry.bound_samples.push_back(t);
  }
  const double half_stride = 0.5 * static_cast<double>(stride) * period_s;
  // In the 50 rad/s example half a stride is 1.5 ms, so a damping of 0.05 gives
  // cos(0.075)·exp(−0.00375), about 0.993.
  entry.bound_share = std::cos(fastest * half_stride) * std::exp(-damping * fastest * half_stride);
}

void CheckSchedules(const ExplicitModalSwitchRequest& request, Index samples) {
  const auto& schedules = request.modes_schedule_by_axis;
  // Equal sizes plus every modelled axis being found means the two key sets are identical, so the
  // at(axis) lookups that follow cannot fail.
  bool same_axes = schedules.size() == request.modes_rad_s_by_axis.size();
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) same_axes = same_axes && schedules.count(axis) == 1;
  if (!same_axes) throw std::invalid_argument("modes_schedule_by_axis must hold one schedule per modeled axis");
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    const RowMajorMatrixXd& schedule = schedules.at(axis);
    if (schedule.cols() != 2 * modes.rows()) {
      throw std::invalid_argument("modes_schedule_by_axis must hold each axis's modes as [wn, zeta] pairs");
    }
    // The cascade is later stepped by row number, counted from the first history sample, so a
    // schedule of another length would pair samples with the wrong modes.
    if (schedule.rows() != samples) {
      throw std::invalid_argument("modes_schedule_by_axis must have one row per history, reference and tail sample");
    }
  }
}

}  // namespace

std::vector<KnotWeights> NativeKnotWeights(const Eigen::VectorXd& knot_time_s, const Eigen::VectorXd& native_time_s) {
  std::vector<KnotWeights> knots(static_cast<std::size_t>(native_time_s.size()));
  const Index last = knot_time_s.size() - 1;
  for (Index k = 0; k < native_time_s.size(); ++k) {
    const double t = native_time_s[k];
    KnotWeights& entry = knots[static_cast<std::size_t>(k)];
    entry.interval = QuinticInterval(knot_time_s, t);
    const double start = knot_time_s[entry.interval];
    const double end = knot_time_s[entry.interval + 1];
    if (std::abs(t - start) <= kOnKnot) {
      // The position alone leaves five exact zeros, which the gain accumulation skips, instead of
      // rounding-sized weights on the neighbouring columns.
      entry.weights = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    } else if (entry.interval + 1 == last && std::abs(t - end) <= kOnKnot) {
      // The last knot starts no interval, so it is the one knot that has to be recognised as an
      // interval's end.
      entry.weights = {0.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    } else {
      entry.weights = QuinticWeights(t - start, end - start);
    }
  }
  return knots;
}

NativeModalModel BuildNativeModalModel(const ExplicitModalSwitchRequest& request, const Eigen::VectorXd& knot_time_s) {
  const JointTrajectory& reference = request.native_reference;
  const double dt = UniformSamplePeriod(reference, "native_reference");
  const JointTrajectory& history = request.command_history;
  const Index history_count = history.sample_count();
  const Index window_count = reference.sample_count();
  if (history_count == 0) throw std::invalid_argument("command_history must end one native sample before the switch");
  if (history.joint_count() != reference.joint_count()) {
    throw std::invalid_argument("command_history and native_reference must have matching dof");
  }
  if (request.fixed_tail && request.fixed_tail->joint_count() != reference.joint_count()) {
    throw std::invalid_argument("fixed_tail and native_reference must have matching dof");
  }
  NativeModalModel model;
  model.tail_count = request.fixed_tail ? request.fixed_tail->sample_count() : 0;
  CheckSchedules(request, history_count + window_count + model.tail_count);
  model.knots = NativeKnotWeights(knot_time_s, reference.time);
  model.knot_count = knot_time_s.size();
  model.terminal_count = TerminalSampleCount(request.terminal_horizon_s, dt);
  model.tail = request.fixed_tail ? request.fixed_tail->positions : RowMajorMatrixXd(0, reference.joint_count());
  // This is the command held after the last known sample. Without a tail it comes from the
  // reference, not from the plan, and so relies on the plan's last window sample being pinned to
  // the reference.
  model.u_end = model.tail_count > 0 ? Eigen::VectorXd(model.tail.row(model.tail_count - 1).transpose())
                                     : Eigen::VectorXd(reference.positions.row(window_count - 1).transpose());

  // Schedule rows run through history, window and tail: with 5, 11 and 4 samples the window starts
  // at row 5 and the tail at row 16 of 20.
  const Index first_window_row = history_count;
  const Index first_tail_row = history_count + window_count;
  for (const auto& [axis, modes] : request.modes_rad_s_by_axis) {
    if (axis >= static_cast<std::size_t>(reference.joint_count())) {
      throw std::invalid_argument("modeled axis is outside the reference joint range");
    }
    const auto joint = static_cast<Index>(axis);
    NativeAxisModel entry{ScheduledModalCascade(request.modes_schedule_by_axis.at(axis), dt), {}, {}, {}, {}, {}, {},
                          1.0};
    const ScheduledModalCascade& cascade = entry.cascade;
    const Index nx = cascade.state_size();
    // The axis is taken to be at rest at its oldest history command, then stepped through the
    // whole history from row 0. The earlier check for an empty history is what makes position 0
    // readable here.
    entry.history_state = cascade.RestState(history.positions(0, joint));
    StepScheduledCascade(cascade, 0, history.positions.col(joint), entry.history_state);

    // The end state's dependence on each window command, accumulated
    // backwards: after the loop `carry` is the transition over the window.
    entry.end_gain = RowMajorMatrixXd::Zero(nx, 3 * model.knot_count);
    CascadeMatrix carry = CascadeMatrix::Identity(nx, nx);
    // At sample k, `carry` is the product of the transitions of all later samples, so `influence`
    // has to be taken before this sample's own transition is multiplied in. For three samples the
    // influences are b2, A2·b1 and A2·A1·b0, and `carry` ends as A2·A1·A0.
    for (Index k = window_count - 1; k >= 0; --k) {
      const CascadeStep& step = cascade.Step(first_window_row + k);
      const CascadeVector influence = carry.lazyProduct(step.b);
      const KnotWeights& knot = model.knots[static_cast<std::size_t>(k)];
      for (Index m = 0; m < 6; ++m) {
        const double weight = knot.weights[static_cast<std::size_t>(m)];
        if (weight == 0.0) continue;
        // Here m % 3 picks position, velocity or acceleration and m / 3 the left or right knot.
        // With 5 knots, interval 2 and m = 4, the right knot's velocity, the column is 1·5 + 2 + 1
        // = 8, as `MotionColumns` would number it for a single joint.
        const Index column = (m % 3) * model.knot_count + knot.interval + m / 3;
        entry.end_gain.col(column) += weight * influence;
      }
      // A lazy product is written straight into its destination, so without eval() the matrix
      // would be overwritten while still being read.
      carry = carry.lazyProduct(step.a).eval();
    }
    entry.free_end_state = carry.lazyProduct(entry.history_state);

    // From the end state on every command is known: the outputs are affine
    // in the end state. The residual is watched from where the command comes
    // to rest: the tail's trailing samples at the final command, from the
    // window's pinned last sample on when the whole tail rests there.
    Eigen::VectorXd after_window(model.tail_count + 1);
    // Index 0 is the window's last sample and index i is tail sample i − 1; this offset of one
    // explains the `t + 1` compared with `rest` below.
    after_window[0] = reference.positions(window_count - 1, joint);
    after_window.tail(model.tail_count) = model.tail.col(joint);
    const Index rest = ModalRestStart(after_window);
    // With 4 tail samples, a rest index of 2 and a hold of 10, this is 4 + 1 − 2 + 10 = 13 rows:
    // the last three tail samples and the hold.
    entry.terminal_gain.resize(model.tail_count + 1 - rest + model.terminal_count, nx);
    entry.terminal_known.resize(entry.terminal_gain.rows());
    Index watched = 0;
    if (rest == 0) {
      // The window's last sample is the end state itself, so its output is c times that state with
      // no known part.
      entry.terminal_gain.row(watched) = cascade.Step(first_tail_row - 1).c;
      entry.terminal_known[watched++] = 0.0;
    }
    CascadeMatrix transition = CascadeMatrix::Identity(nx, nx);
    CascadeVector known = CascadeVector::Zero(nx);
    for (Index t = 0; t < model.tail_count + model.terminal_count; ++t) {
      const CascadeStep& step = cascade.Step(first_tail_row + t);
      const double command = t < model.tail_count ? model.tail(t, joint) : model.u_end[joint];
      // After each step the state equals `transition` times the end state plus `known`. Both must
      // advance through the unwatched samples too, because later rows build on them.
      transition = step.a.lazyProduct(transition).eval();
      known = (step.a.lazyProduct(known) + step.b * command).eval();
      if (t + 1 < rest) continue;
      entry.terminal_gain.row(watched) = step.c.lazyProduct(transition);
      // These are outputs, not residuals: the final command has not been subtracted.
      entry.terminal_known[watched++] = step.c.dot(known);
    }
    const native::RowMajorMatrixXd& schedule = request.modes_schedule_by_axis.at(axis);
    PlaceBoundSamples(schedule.row(schedule.rows() - 1), dt, entry);
    // Moved only at the end, since `cascade` refers into `entry`.
    model.axes.emplace(axis, std::move(entry));
  }
  return model;
}

void NativeModalModel::Simulate(std::size_t axis, const Eigen::VectorXd& solution, const MotionColumns& motion,
                                RowMajorMatrixXd& states, RowMajorMatrixXd& outputs) const {
  const NativeAxisModel& entry = axes.at(axis);
  const ScheduledModalCascade& cascade = entry.cascade;
  const auto joint = static_cast<Index>(axis);
  const auto window_count = static_cast<Index>(knots.size());
  // The history length is not stored, so the window's first row is counted back from the
  // schedule's end: 20 − 11 − 4 = 5 in a schedule of 5 history, 11 window and 4 tail rows.
  const Index first_window_row = cascade.row_count() - window_count - tail_count;
  Eigen::VectorXd commands(window_count + tail_count + terminal_count);
  for (Index k = 0; k < window_count; ++k) {
    const KnotWeights& knot = knots[static_cast<std::size_t>(k)];
    double command = 0.0;
    for (Index m = 0; m < 6; ++m) {
      // The solution interleaves all joints, unlike `end_gain`, which covers one axis, so the
      // joint goes into the column number. `motion` must have as many samples as there are knots.
      const Index column = motion.Column(static_cast<MotionOrder>(m % 3), knot.interval + m / 3, joint);
      command += knot.weights[static_cast<std::size_t>(m)] * solution[column];
    }
    commands[k] = command;
  }
  if (tail_count > 0) commands.segment(window_count, tail_count) = tail.col(joint);
  commands.tail(terminal_count).setConstant(u_end[joint]);
  // Stepping advances the state, so a copy is used and every call starts again from the end of the
  // history.
  CascadeVector state = entry.history_state;
  outputs = StepScheduledCascade(cascade, first_window_row, commands, state, &states);
}

}  // namespace vantrel::control::shaper::detail
