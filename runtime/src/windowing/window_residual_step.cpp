// The alignment and residual switch step of an aligned window stream: the
// stitched shaped branch is advanced by its lag, blended into the raw
// command and, with limits, joined to it by a planned switch segment.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shaper_window_buffer.h"
#include "command/steady_timer.h"
#include "vantrel/control/shaper/blend_jump.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/residual_switch_state_limits.h"
#include "vantrel/control/shaper/sample_gradient.h"
#include "vantrel/control/shaper/seconds_to_samples.h"
#include "vantrel/util/timing/resampling.h"
#include "window_rows.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// Leading raw samples are kept while they lie no more than the advance
// before the end; this absorbs the rounding of t_end − advance.
constexpr double kAlignedEndTolerance = 1e-12;
constexpr const char* kRawPassthrough = "raw_passthrough";
constexpr const char* kNoAlignment = "the shaped branch never produced a valid residual alignment";

// `values` lengthened to `rows` rows: its first `from` rows, then the row
// `from` − 1 held (`hold_last`) or zeros.
RowMajorMatrixXd HeldRows(const RowMajorMatrixXd& values, Eigen::Index from, Eigen::Index rows, bool hold_last) {
  RowMajorMatrixXd lengthened = RowMajorMatrixXd::Zero(rows, values.cols());
  lengthened.topRows(from) = values.topRows(from);
  if (hold_last && from > 0) lengthened.bottomRows(rows - from).rowwise() = values.row(from - 1);
  return lengthened;
}

// The switch's vibration model follows the modes along both branches, as
// the trajectory road's does: the raw command's were inferred with the plan
// (`raw_modes_schedule`, empty where the lead-in declines the switch, which
// needs neither), the shaped branch's are inferred here. The lead-in's
// verdict is not reached again; there is none for a request the planner
// refuses, which `Plan` then reports.
ResidualSwitchPlanResult PlanAlignedSwitch(ShaperWindowRuntime& runtime, ResidualSwitchPlanner& planner,
                                           ResidualSwitchRequest& request,
                                           std::vector<RowMajorMatrixXd> raw_modes_schedule,
                                           const RowMajorMatrixXd& shaped_positions,
                                           const std::optional<ResidualSwitchLeadIn>& lead_in) {
  if (!raw_modes_schedule.empty()) {
    request.raw_modes_schedule_by_axis = std::move(raw_modes_schedule);
    request.shaped_modes_schedule_by_axis = runtime.ModesScheduleAt(shaped_positions, request.modal_params_by_axis);
  }
  return lead_in ? planner.Plan(request, *lead_in) : planner.Plan(request);
}

// The lead-in's verdict; none when the planner refuses the request.
std::optional<ResidualSwitchLeadIn> JudgedLeadIn(const ResidualSwitchPlanner& planner,
                                                 const ResidualSwitchRequest& request) {
  try {
    return planner.JudgeLeadIn(request);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool RecordWindowDeadline(ResidualSwitchSearchDiagnostics& diagnostics, double solve_time_s, double deadline_s) {
  diagnostics.window_solve_time_s = solve_time_s;
  diagnostics.window_deadline_s = deadline_s;
  diagnostics.window_deadline_margin_s = deadline_s - solve_time_s;
  diagnostics.window_timing_qualified = solve_time_s <= deadline_s;
  if (solve_time_s <= deadline_s) return true;
  // A late switch is an unsuccessful one: it is recorded like every other
  // fallback, with its reason, stage and action.
  std::string detail = "the selected candidate missed its switch-start emission deadline (solve_time_s=" +
                       std::to_string(solve_time_s) + ", deadline_s=" + std::to_string(deadline_s) + ")";
  diagnostics.selected_candidate.reset();
  diagnostics.fallback_reasons.push_back(detail);
  diagnostics.fallback_action = kRawPassthrough;
  diagnostics.fallback_reason = "window_deadline_missed";
  diagnostics.failure_stage = "window_deadline";
  diagnostics.fallback_detail = std::move(detail);
  return false;
}

ShaperWindowBuffer::AlignedRows ShaperWindowBuffer::RawRows(std::size_t count) const {
  const ResidualAlignmentPlan& plan = *alignment_plan_;
  return AlignedRows{count, RowRange(plan.raw_positions_rad, 0, count), RowRange(plan.raw_velocities_rad_s, 0, count),
                     RowRange(plan.raw_accelerations_rad_s2, 0, count), true};
}

ShaperWindowBuffer::AlignedRows ShaperWindowBuffer::PlainShapingRows(
    const native::ShapedTrajectory& shaper_output) const {
  const ResidualAlignmentPlan& plan = *alignment_plan_;
  const Eigen::Index rows = plan.raw_positions_rad.rows();
  const double weight = plan.shaping_weight;
  return AlignedRows{static_cast<std::size_t>(rows),
                     BlendArrays(plan.raw_positions_rad, shaper_output.positions.topRows(rows), weight),
                     BlendArrays(plan.raw_velocities_rad_s, shaper_output.velocities.topRows(rows), weight),
                     BlendArrays(plan.raw_accelerations_rad_s2, shaper_output.accelerations.topRows(rows), weight)};
}

ShaperWindowBuffer::AlignedRows ShaperWindowBuffer::PlainBlendRows(const native::ShapedTrajectory& shaper_output,
                                                                   const BlendJump& jump,
                                                                   const std::optional<std::string>& earlier_reason) {
  diagnostics_slot_->Write(BlendJumpFallback(jump, alignment_plan_->shaping_weight, earlier_reason));
  return PlainShapingRows(shaper_output);
}

void ShaperWindowBuffer::PublishWindowFallback(std::string detail, std::string reason, std::string stage,
                                               std::string action) {
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.fallback_action = std::move(action);
  diagnostics.fallback_reason = std::move(reason);
  diagnostics.failure_stage = std::move(stage);
  diagnostics.fallback_reasons = {detail};
  diagnostics.fallback_detail = std::move(detail);
  diagnostics_slot_->Write(std::move(diagnostics));
}

void ShaperWindowBuffer::LengthenPlanOverTail(const JointTrajectory& shaped) {
  // The raw command holds its final position while the shapers' tail plays.
  ResidualAlignmentPlan& plan = *alignment_plan_;
  const Eigen::Index kept = plan.raw_positions_rad.rows();
  const Eigen::Index rows = shaped.sample_count();
  plan.raw_positions_rad = HeldRows(plan.raw_positions_rad, kept, rows, true);
  plan.raw_velocities_rad_s = HeldRows(plan.raw_velocities_rad_s, kept, rows, false);
  plan.raw_accelerations_rad_s2 = HeldRows(plan.raw_accelerations_rad_s2, kept, rows, false);
  const double held_path = kept > 0 ? plan.raw_path_rad[kept - 1] : 0.0;
  plan.time_s.conservativeResize(rows);
  plan.time_s.tail(rows - kept) = shaped.time.tail(rows - kept);
  plan.raw_path_rad.conservativeResize(rows);
  plan.raw_path_rad.tail(rows - kept).setConstant(held_path);
  plan.weight_profile.conservativeResize(rows);
  plan.weight_profile.tail(rows - kept).setConstant(plan.shaping_weight);
  // The held pose keeps its modes.
  for (RowMajorMatrixXd& schedule : plan.raw_modes_schedule_by_axis) schedule = HeldRows(schedule, kept, rows, true);
}

ShaperWindowBuffer::AlignedRows ShaperWindowBuffer::AlignShapedBranch(const JointTrajectory& shaped,
                                                                     const native::ShapedTrajectory& shaper_output,
                                                                     double& compute_s) {
  ResidualAlignmentPlan& plan = *alignment_plan_;
  // The switch is judged against the command's own span, before the tail
  // lengthens the plan: the output may not outlast the command by more than
  // the limits allow.
  const std::size_t command_rows = static_cast<std::size_t>(plan.time_s.size());
  if (request_.finalize_tail && shaped.sample_count() > plan.raw_positions_rad.rows()) LengthenPlanOverTail(shaped);
  const double dt = runtime_->SampleTimeS();
  const auto rows = static_cast<std::size_t>(plan.time_s.size());
  const bool limits = plan.residual_switch_limits.has_value();

  const Eigen::VectorXd shaped_path = JointPathCoordinate(runtime_->ResidualPathValues(shaped.positions));
  const std::optional<double> advance =
      FindAlignmentAdvance(plan.raw_path_rad, shaped_path, shaped.time, plan.time_s, plan.transition_start_index);
  if (!advance) {
    if (limits) {
      PublishWindowFallback(kNoAlignment, "alignment_unavailable", "alignment");
      return RawRows(rows);
    }
    AlignedRows output;
    output.count = rows;
    output.positions = BlendArrays(plan.raw_positions_rad, shaped.positions.topRows(static_cast<Eigen::Index>(rows)),
                                   plan.weight_profile);
    if (const auto jump = FindBlendJump(output.positions, plan.raw_positions_rad, shaped.positions)) {
      return PlainBlendRows(shaper_output, *jump, kNoAlignment);
    }
    output.velocities = SampleGradient(output.positions, dt);
    output.accelerations = SampleGradient(output.velocities, dt);
    return output;
  }
  // The advanced branch reaches the raw samples up to t_end − advance. It
  // reached the raw path at the transition start, so those samples go past
  // it.
  std::size_t count = 0;
  const double end_s = plan.time_s[static_cast<Eigen::Index>(rows) - 1] - *advance + kAlignedEndTolerance;
  while (count < rows && plan.time_s[static_cast<Eigen::Index>(count)] <= end_s) ++count;
  const auto n = static_cast<Eigen::Index>(count);
  const double shaped_end_s = shaped.time[shaped.time.size() - 1];
  const Eigen::VectorXd queries = (plan.time_s.head(n).array() + *advance).cwiseMin(shaped_end_s);
  const JointTrajectory aligned = util::timing::SampleTrajectoryAtTimes(shaped, queries, true);
  const Eigen::VectorXd weight = VectorRange(plan.weight_profile, 0, count);
  AlignedRows output;
  output.count = count;
  output.positions = BlendArrays(RowRange(plan.raw_positions_rad, 0, count), aligned.positions, weight);
  if (!limits) {
    if (const auto jump = FindBlendJump(output.positions, plan.raw_positions_rad, shaped.positions)) {
      return PlainBlendRows(shaper_output, *jump, std::nullopt);
    }
    output.velocities = SampleGradient(output.positions, dt);
    output.accelerations = SampleGradient(output.velocities, dt);
    return output;
  }
  output.velocities = BlendArrays(RowRange(plan.raw_velocities_rad_s, 0, count), aligned.velocities(), weight);
  output.accelerations = BlendArrays(RowRange(plan.raw_accelerations_rad_s2, 0, count), aligned.accelerations(), weight);
  ApplyWindowResidualSwitch(shaped, shaper_output, *advance, command_rows, output, compute_s);
  return output;
}

void ShaperWindowBuffer::ApplyWindowResidualSwitch(const JointTrajectory& shaped,
                                                   const native::ShapedTrajectory& shaper_output, double advance_s,
                                                   std::size_t command_rows, AlignedRows& rows, double& compute_s) {
  const ResidualAlignmentPlan& plan = *alignment_plan_;
  const ResidualSwitchLimits& limits = *plan.residual_switch_limits;
  const std::size_t n = rows.count;
  const double dt = runtime_->SampleTimeS();
  // A switch must start before the sample it attaches at. Refused before
  // any window is handed out, the stream gives what a trajectory gives.
  if (plan.target_index == 0) {
    PublishWindowFallback("planner_precondition_failure: constrained switch attach point is invalid",
                          "planner_precondition_failed", "planner_precondition",
                          PlainShapingFallbackAction(plan.shaping_weight));
    rows = PlainShapingRows(shaper_output);
    return;
  }
  AlignedRows blended = std::move(rows);
  rows = RawRows(n);

  AlignedSwitchPoint point;
  point.target_index = plan.target_index;
  point.transition_start_index = plan.transition_start_index;
  point.advance_s = advance_s;
  point.shaping_weight = plan.shaping_weight;
  point.output_stop_index = n;
  point.sample_time_s = dt;
  point.raw_command_duration_s =
      command_rows > 0 ? plan.time_s[static_cast<Eigen::Index>(command_rows) - 1] - plan.time_s[0] : 0.0;
  ResidualSwitchRequest request = AlignedSwitchRequest(
      limits,
      JointTrajectory(plan.raw_positions_rad, plan.raw_velocities_rad_s, plan.raw_accelerations_rad_s2, plan.time_s),
      shaped.Copy(), point);
  // A stream holds only its plan, made when the buffer was created: the
  // search window and the modes come from there.
  request.earliest_start_index = plan.switch_earliest_start_index;
  request.modal_params_by_axis = plan.modal_params_by_axis;

  const runtime::detail::SteadyTimer timer;
  // The lead-in's verdict, judged once: it spares the modes along the shaped
  // branch and keeps a settled switch off the worker. The switch is settled
  // without a search when the lead-in declines it or the planner refuses
  // the request; either is known at once, before any window is out, so a
  // stream that plans on a worker still falls back to plain shaping then,
  // as the whole trajectory does.
  std::optional<ResidualSwitchLeadIn> lead_in = JudgedLeadIn(*planner_, request);
  const bool settled = !lead_in || lead_in->refusal();
  if (request_.plan_switch_on_worker && !settled) {
    compute_s += timer.ElapsedS();
    // Until the plan is in, the windows handed out are the raw rows, which
    // precede the switch when it is in time. The stream calls nothing of
    // the runtime meanwhile, so the worker may infer the shaped branch's
    // modes too.
    pending_blended_ = std::move(blended);
    switch_worker_ = std::make_unique<SwitchPlanWorker>(
        [runtime = runtime_, &planner = *planner_, request = std::move(request),
         raw_modes = plan.raw_modes_schedule_by_axis, positions = shaped.positions,
         lead_in = std::move(lead_in)]() mutable {
          return PlanAlignedSwitch(*runtime, planner, request, std::move(raw_modes), positions, lead_in);
        });
    return;
  }

  std::optional<ResidualSwitchPlanResult> result;
  try {
    result = PlanAlignedSwitch(*runtime_, *planner_, request,
                               settled ? std::vector<RowMajorMatrixXd>{} : plan.raw_modes_schedule_by_axis,
                               shaped.positions, lead_in);
  } catch (const std::exception& error) {
    compute_s += timer.ElapsedS();
    // Decided before any window is handed out (the first prefill makes them
    // all): the stream gives what a trajectory gives without a switch.
    rows = PlainShapingRows(shaper_output);
    PublishDeclinedSwitch(error, PlainShapingFallbackAction(plan.shaping_weight));
    return;
  }
  const double elapsed_s = timer.ElapsedS();
  compute_s += elapsed_s;

  ResidualSwitchSearchDiagnostics& diagnostics = result->diagnostics;
  const double deadline_s = static_cast<double>(result->solution.start_index) * dt;
  if (RecordWindowDeadline(diagnostics, elapsed_s, deadline_s)) {
    SpliceSwitch(*result, blended, rows);
    // The rows before the switch follow the command by design.
    rows.raw_passthrough = false;
  }
  diagnostics_slot_->Write(std::move(diagnostics));
}

void ShaperWindowBuffer::CollectSwitch() {
  SwitchPlanWorker::Outcome outcome = switch_worker_->Take();
  switch_worker_.reset();
  const AlignedRows blended = std::move(*pending_blended_);
  pending_blended_.reset();
  const runtime::detail::SteadyTimer timer;
  if (!outcome.result) {
    try {
      std::rethrow_exception(outcome.error);
    } catch (const std::exception& error) {
      // Windows are out by now, the first among them: plain shaping could
      // no longer start where the move does.
      PublishDeclinedSwitch(error, kRawPassthrough);
      MarkCutWindowsRaw();
      carried_compute_s_ += timer.ElapsedS();
      return;
    }
  }
  ResidualSwitchSearchDiagnostics& diagnostics = outcome.result->diagnostics;
  const std::size_t start = outcome.result->solution.start_index;
  const std::size_t window = start / apply_window_samples_;
  const double deadline_s = AskTimeS(window);
  double solve_time_s = outcome.solve_time_s;
  // Handed out raw at the very nanosecond the plan came in: late all the
  // same, since its first sample is gone.
  if (window < produced_window_is_raw_.size()) {
    solve_time_s = std::max(solve_time_s, std::nextafter(deadline_s, std::numeric_limits<double>::infinity()));
  }
  if (RecordWindowDeadline(diagnostics, solve_time_s, deadline_s)) {
    SpliceSwitch(*outcome.result, blended, aligned_output_);
    aligned_output_.raw_passthrough = false;
  } else {
    MarkCutWindowsRaw();
  }
  diagnostics_slot_->Write(std::move(diagnostics));
  carried_compute_s_ += timer.ElapsedS();
}

void ShaperWindowBuffer::SpliceSwitch(const ResidualSwitchPlanResult& result, const AlignedRows& blended,
                                      AlignedRows& rows) {
  const JointTrajectory& segment = result.solution.trajectory;
  const auto n = static_cast<Eigen::Index>(rows.count);
  const auto s = static_cast<Eigen::Index>(result.solution.start_index);
  const auto end = std::min(s + segment.sample_count(), n);
  const Eigen::Index spliced = end - s;
  if (spliced > 0 && segment.joint_count() > 0) {
    rows.positions.middleRows(s, spliced) = segment.positions.topRows(spliced);
    rows.velocities.middleRows(s, spliced) = segment.velocities().topRows(spliced);
    rows.accelerations.middleRows(s, spliced) = segment.accelerations().topRows(spliced);
  }
  const Eigen::Index after = n - end;
  if (after > 0) {
    rows.positions.bottomRows(after) = blended.positions.bottomRows(after);
    rows.velocities.bottomRows(after) = blended.velocities.bottomRows(after);
    rows.accelerations.bottomRows(after) = blended.accelerations.bottomRows(after);
  }
}

void ShaperWindowBuffer::PublishDeclinedSwitch(const std::exception& error, const std::string& action) {
  if (const auto& kept = planner_->latest_diagnostics()) {
    ResidualSwitchSearchDiagnostics diagnostics = *kept;
    diagnostics.fallback_action = action;
    diagnostics_slot_->Write(std::move(diagnostics));
  } else {
    PublishWindowFallback(std::string("no constrained-switch candidate was available (") + error.what() + ")",
                          "window_candidate_unavailable", "window_deadline", action);
  }
}

}  // namespace vantrel::control::shaper::detail
