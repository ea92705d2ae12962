/*
 * Measures how far each modelled axis still is from the final command once a switch has ended, by
 * running the commanded positions through the axis's modal cascade at the segment's own period.
 * After checking that history, segment and tail join one period apart, it takes one of two routes:
 * with schedules the modes vary by sample, without them one fixed cascade serves the whole run.
 * Both routes record into the same metrics.
 */
#include "native_rate_checks.h"

#include <stdexcept>

#include "switch_timing.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/control/shaper/modal_rest_residual.h"

namespace vantrel::control::shaper::detail {

namespace {

using Index = Eigen::Index;

}  // namespace

TerminalResidualMetrics EvaluateTerminalResiduals(
    const util::timing::JointTrajectory& segment, const util::timing::JointTrajectory& command_history,
    const std::optional<util::timing::JointTrajectory>& fixed_tail,
    const std::map<std::size_t, native::RowMajorMatrixXd>& modes_rad_s_by_axis, double terminal_horizon_s,
    const std::map<std::size_t, native::RowMajorMatrixXd>& modes_schedule_by_axis) {
  const double dt = UniformSamplePeriod(segment, "switch");
  const Index dof = segment.joint_count();
  const Index last = segment.sample_count() - 1;
  if (command_history.joint_count() != dof ||
      !OnePeriodApart(command_history.time[command_history.time.size() - 1], segment.time[0], dt)) {
    throw std::invalid_argument("command_history must match switch dof and end one sample before it");
  }
  const Index hold = TerminalSampleCount(terminal_horizon_s, dt);
  const Index tail_count = fixed_tail ? fixed_tail->sample_count() : 0;
  if (fixed_tail && (fixed_tail->joint_count() != dof || !OnePeriodApart(segment.time[last], fixed_tail->time[0], dt))) {
    throw std::invalid_argument("fixed_tail must match switch dof and begin one sample after it");
  }
  // The command finally held: the tail's last position when there is a tail, otherwise the
  // segment's own.
  const Eigen::VectorXd u_end = fixed_tail ? Eigen::VectorXd(fixed_tail->positions.row(tail_count - 1).transpose())
                                           : Eigen::VectorXd(segment.positions.row(last).transpose());

  TerminalResidualMetrics metrics;
  if (!modes_schedule_by_axis.empty()) {
    const Index history_count = command_history.sample_count();
    // The history is part of this sequence and the hold is not; the hold is passed to the
    // predictor as a sample count. The buffer is shared by the axes, each of which overwrites all
    // of it.
    Eigen::VectorXd commands(history_count + segment.sample_count() + tail_count);
    for (const auto& [axis, modes] : modes_rad_s_by_axis) {
      const auto j = static_cast<Index>(axis);
      commands.head(history_count) = command_history.positions.col(j);
      commands.segment(history_count, segment.sample_count()) = segment.positions.col(j);
      if (tail_count > 0) commands.tail(tail_count) = fixed_tail->positions.col(j);
      // An axis without a schedule makes at() throw std::out_of_range.
      metrics.Record(axis, PredictModalRestResidual(modes_schedule_by_axis.at(axis), commands, dt, hold),
                     ResidualAmplitudeRad(u_end[j] - segment.positions(0, j)));
    }
    return metrics;
  }
  // Here it is the other way round: the history is folded into the start state, and the hold is
  // written out as commands.
  Eigen::VectorXd commands(segment.sample_count() + tail_count + hold);
  for (const auto& [axis, modes] : modes_rad_s_by_axis) {
    const auto j = static_cast<Index>(axis);
    const DiscreteModalCascade cascade = BuildSeriesModalCascade(modes, dt);
    const Eigen::VectorXd start = ModalCascadeStateFromCommandHistory(cascade, command_history.positions.col(j));
    commands.head(segment.sample_count()) = segment.positions.col(j);
    if (tail_count > 0) commands.segment(segment.sample_count(), tail_count) = fixed_tail->positions.col(j);
    commands.tail(hold).setConstant(u_end[j]);
    const Eigen::VectorXd response = PredictModalCascadeResponse(cascade, commands, start);
    // Only the last `hold` outputs count, so ringing during the segment or the tail does not enter
    // the residual.
    metrics.Record(axis, response.tail(hold).array() - u_end[j],
                   ResidualAmplitudeRad(u_end[j] - segment.positions(0, j)));
  }
  return metrics;
}

}  // namespace vantrel::control::shaper::detail
