#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/blend_jump.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/residual_switch_state_limits.h"
#include "vantrel/control/shaper/seconds_to_samples.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

constexpr const char* kNoTarget = "no_residual_target";
constexpr const char* kPlannerPrecondition = "planner_precondition_failure: ";
// Leading raw samples are kept while they lie no more than the advance
// before the end; this absorbs the rounding of t_last − advance.
constexpr double kAlignedEndTolerance = 1e-12;
// Stamps closer than this fraction of a period to the sample grid count as
// on it.
constexpr double kGridTolerance = 1e-6;

// Whether the stamps lie on the session's sample grid. The switch segment is
// planned on that grid and laid onto the stamps of the samples it replaces,
// so it is only meaningful when the two agree.
bool OnSampleGrid(const Eigen::VectorXd& time, double dt) {
  for (Eigen::Index k = 1; k < time.size(); ++k) {
    if (!(std::abs(time[k] - time[0] - static_cast<double>(k) * dt) <= kGridTolerance * dt)) return false;
  }
  return true;
}

native::ShapedTrajectory Trajectory(RowMajorMatrixXd positions, RowMajorMatrixXd velocities,
                                    RowMajorMatrixXd accelerations, Eigen::VectorXd time) {
  return native::ShapedTrajectory{std::move(positions), std::move(velocities), std::move(accelerations),
                                  std::move(time)};
}

}  // namespace

void ShaperCore::Impl::PublishConstrainedResidualFallback(const ProcessTrajectoryRequest& request,
                                                          std::string reason) {
  if (!request.residual_switch_limits) return;
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.fallback_action = PlainShapingFallbackAction(request.vibration_shaping_weight);
  if (reason == kNoTarget) {
    diagnostics.fallback_reason = "target_not_found";
    diagnostics.failure_stage = "target_detection";
  } else if (reason.rfind(kPlannerPrecondition, 0) == 0) {
    diagnostics.fallback_reason = "planner_precondition_failed";
    diagnostics.failure_stage = "planner_precondition";
  } else {
    diagnostics.fallback_reason = "alignment_unavailable";
    diagnostics.failure_stage = "alignment";
  }
  diagnostics.fallback_reasons = {reason};
  diagnostics.fallback_detail = std::move(reason);
  SetOwnDiagnostics(std::move(diagnostics));
}

std::optional<native::ShapedTrajectory> ShaperCore::Impl::ApplyAlignedResidual(
    AlignedResidualInputs in, const ProcessTrajectoryRequest& request) {
  const double dt = configuration.sample_time_s;
  const double weight = request.vibration_shaping_weight;
  const std::optional<ResidualSwitchLimits>& limits = request.residual_switch_limits;
  const RowMajorMatrixXd& raw_positions = in.raw.positions;
  const Eigen::VectorXd& raw_time = in.raw.time;
  const Eigen::Index rows = raw_positions.rows();
  const Eigen::Index command_rows = in.command_velocities->rows();

  const std::optional<ResidualAlignmentTarget> target =
      alignment.DetectTarget(alignment.PathValues(*in.command_velocities),
                             alignment.PathValues(*in.command_accelerations), request.residual_transition_margin_s,
                             limits, false);
  if (!target) {
    PublishConstrainedResidualFallback(request, kNoTarget);
    return std::nullopt;
  }
  const Eigen::VectorXd raw_path = JointPathCoordinate(alignment.PathValues(raw_positions));
  const Eigen::VectorXd shaped_path = JointPathCoordinate(alignment.PathValues(*in.shaped_positions));
  const Eigen::VectorXd profile = alignment.WeightProfile(static_cast<std::size_t>(rows), target->target_index,
                                                          target->transition_start_index, weight);

  // A blend no limit governs is refused for a step that neither branch
  // takes; the caller then gives the plain blend with the constant weight.
  const auto refuse_jump = [&](const RowMajorMatrixXd& positions, std::optional<std::string> earlier_reason) {
    const std::optional<BlendJump> jump = FindBlendJump(positions, raw_positions, *in.shaped_positions);
    if (jump) SetOwnDiagnostics(BlendJumpFallback(*jump, weight, earlier_reason));
    return jump.has_value();
  };
  const auto unaligned_blend = [&](const char* reason) -> std::optional<native::ShapedTrajectory> {
    RowMajorMatrixXd positions = BlendArrays(raw_positions, *in.shaped_positions, profile);
    if (refuse_jump(positions, std::string(reason))) return std::nullopt;
    PublishConstrainedResidualFallback(request, reason);
    RowMajorMatrixXd velocities = SampleGradient(positions, dt);
    RowMajorMatrixXd accelerations = SampleGradient(velocities, dt);
    weighting_service.SetImmediate(weight);
    return Trajectory(std::move(positions), std::move(velocities), std::move(accelerations), raw_time);
  };

  const std::optional<double> advance =
      FindAlignmentAdvance(raw_path, shaped_path, *in.shaped_time, raw_time, target->transition_start_index);
  if (!advance) return unaligned_blend("no_positive_alignment_advance");
  Eigen::Index count = 0;
  if (rows > 0) {
    const double end_s = raw_time[rows - 1] - *advance + kAlignedEndTolerance;
    while (count < rows && raw_time[count] <= end_s) ++count;
  }
  if (count < 2 || static_cast<std::size_t>(count) <= target->transition_start_index) {
    return unaligned_blend("unaligned_blend_fallback: aligned output range is invalid");
  }

  const double shaped_end_s = (*in.shaped_time)[in.shaped_time->size() - 1];
  const Eigen::VectorXd queries = (raw_time.head(count).array() + *advance).cwiseMin(shaped_end_s);
  // The shapers report backward differences, which lag the shaped positions
  // by half a sample (velocities) and a whole one (accelerations). A switch
  // segment pinned to such states at its attach sample cannot meet the
  // positions that follow it: the jerk across the splice reaches many times
  // its limit. The branch's states are therefore the centred differences of
  // its own positions.
  RowMajorMatrixXd centred_velocities = SampleGradient(*in.shaped_positions, dt);
  RowMajorMatrixXd centred_accelerations = SampleGradient(centred_velocities, dt);
  JointTrajectory shaped(*in.shaped_positions, std::move(centred_velocities), std::move(centred_accelerations),
                         *in.shaped_time);
  const Eigen::VectorXd aligned_profile = profile.head(count);
  const Eigen::VectorXd aligned_time = raw_time.head(count);

  if (!limits) {
    const JointTrajectory shifted = util::timing::SampleTrajectoryAtTimes(shaped, queries, true);
    RowMajorMatrixXd positions = BlendArrays(raw_positions.topRows(count), shifted.positions, aligned_profile);
    if (refuse_jump(positions, std::nullopt)) return std::nullopt;
    RowMajorMatrixXd velocities = SampleGradient(positions, dt);
    RowMajorMatrixXd accelerations = SampleGradient(velocities, dt);
    weighting_service.SetImmediate(weight);
    return Trajectory(std::move(positions), std::move(velocities), std::move(accelerations), aligned_time);
  }

  const std::size_t attach = target->target_index;
  if (attach == 0 || attach >= static_cast<std::size_t>(std::min(rows, count))) {
    PublishConstrainedResidualFallback(request,
                                       std::string(kPlannerPrecondition) + "constrained switch attach point is invalid");
    return std::nullopt;
  }
  if (!OnSampleGrid(raw_time, dt)) {
    PublishConstrainedResidualFallback(
        request, std::string(kPlannerPrecondition) + "residual switch requires time_s spaced by sample_time_s");
    return std::nullopt;
  }

  const auto max_samples = static_cast<std::size_t>(rows);
  AlignedSwitchPoint point;
  point.target_index = attach;
  point.transition_start_index = target->transition_start_index;
  point.advance_s = *advance;
  point.shaping_weight = weight;
  point.output_stop_index = static_cast<std::size_t>(count);
  point.sample_time_s = dt;
  point.raw_command_duration_s = static_cast<double>(command_rows - 1) * dt;
  ResidualSwitchRequest switch_request = AlignedSwitchRequest(
      *limits, std::move(in.raw), std::move(shaped), point);
  // The raw command goes back to its owner however the switch ends; until
  // then it is read through the request, not through `in`.
  const struct GiveBack {
    JointTrajectory& owner;
    JointTrajectory& lent;
    ~GiveBack() { owner = std::move(lent); }
  } give_back{in.raw, switch_request.raw_trajectory};
  const JointTrajectory& raw = switch_request.raw_trajectory;
  // A whole trajectory knows its command and its modes per sample, and no
  // window bounds the search: the rest comes from the request itself.
  if (limits->max_search_s) {
    const std::size_t search =
        SecondsToSamples(*limits->max_search_s, dt, SampleRounding::UP, max_samples, "max_search_s");
    switch_request.earliest_start_index = search < attach ? attach - search : 0;
  }
  const std::size_t attach_row = std::min(attach, static_cast<std::size_t>(command_rows - 1));
  if (in.modal_params) {
    const std::vector<AxisModalParams>& modes = *in.modal_params;
    switch_request.modal_params_by_axis = modes.size() == 1 ? modes.front() : modes[attach_row];
  } else {
    runtime::ModalInferenceRequest inference;
    inference.strategy = ModalInferenceStrategy::ADAPTIVE;
    inference.states = InferenceStates(raw.positions.middleRows(static_cast<Eigen::Index>(attach_row), 1));
    switch_request.modal_params_by_axis = std::move(inference_service.Resolve(inference).axis_params.front());
  }
  // The arm's modes change with its pose, and a switch must cancel what the
  // raw command excited long before it: its vibration model follows the
  // network's modes along both branches. Modes the caller gave are the
  // caller's model and stay as given. A switch its lead-in declines needs
  // none, nor the blended branch: plain shaping follows. A request the
  // planner refuses is reported by Plan below.
  std::optional<ResidualSwitchLeadIn> lead_in;
  try {
    lead_in = planner.JudgeLeadIn(switch_request);
  } catch (const std::runtime_error&) {
  }
  const bool lead_in_declines = lead_in && lead_in->refusal();
  if (!request.fixed_modal_params_by_axis && !lead_in_declines) {
    switch_request.raw_modes_schedule_by_axis =
        ModesScheduleAt(raw.positions, switch_request.modal_params_by_axis);
    if (!switch_request.raw_modes_schedule_by_axis.empty()) {
      switch_request.shaped_modes_schedule_by_axis =
          ModesScheduleAt(*in.shaped_positions, switch_request.modal_params_by_axis);
    }
  }

  planner.Reset();
  std::optional<ResidualSwitchPlanResult> plan;
  try {
    plan = lead_in ? planner.Plan(switch_request, *lead_in) : planner.Plan(switch_request);
  } catch (const std::runtime_error& error) {
    if (const auto& own = planner.latest_diagnostics()) {
      ResidualSwitchSearchDiagnostics diagnostics = *own;
      diagnostics.fallback_action = PlainShapingFallbackAction(weight);
      SetOwnDiagnostics(std::move(diagnostics));
    } else {
      SetOwnDiagnostics(std::nullopt);
      PublishConstrainedResidualFallback(request, std::string(kPlannerPrecondition) + error.what());
    }
    return std::nullopt;
  }

  // The shaped branch advanced onto the raw samples, blended with them.
  const JointTrajectory shifted =
      util::timing::SampleTrajectoryAtTimes(switch_request.shaped_trajectory, queries, true);
  RowMajorMatrixXd positions = BlendArrays(raw.positions.topRows(count), shifted.positions, aligned_profile);
  RowMajorMatrixXd velocities =
      BlendArrays(raw.velocities().topRows(count), shifted.velocities(), aligned_profile);
  RowMajorMatrixXd accelerations =
      BlendArrays(raw.accelerations().topRows(count), shifted.accelerations(), aligned_profile);
  SetOwnDiagnostics(std::move(plan->diagnostics));
  const JointTrajectory& segment = plan->solution.trajectory;
  const auto start = static_cast<Eigen::Index>(plan->solution.start_index);
  const Eigen::Index spliced = std::max<Eigen::Index>(0, std::min(count, start + segment.sample_count()) - start);
  positions.topRows(start) = raw.positions.topRows(start);
  velocities.topRows(start) = raw.velocities().topRows(start);
  accelerations.topRows(start) = raw.accelerations().topRows(start);
  positions.middleRows(start, spliced) = segment.positions.topRows(spliced);
  velocities.middleRows(start, spliced) = segment.velocities().topRows(spliced);
  accelerations.middleRows(start, spliced) = segment.accelerations().topRows(spliced);
  weighting_service.SetImmediate(weight);
  return Trajectory(std::move(positions), std::move(velocities), std::move(accelerations), aligned_time);
}

}  // namespace vantrel::control::shaper::backend
