/*
 * Plans the switch from a raw command to its shaped branch at the attach sample. A request is
 * checked, its lead-in is judged, and PlanJudged then narrows the duration window, estimates a
 * starting duration, picks a vibration model and hands a candidate evaluator to the search. A
 * caller may obtain the verdict ahead of time with JudgeLeadIn and pass it to Plan, which accepts
 * it when the sample period and request digest match. Workspaces and the latest diagnostics live
 * in Impl and are reused between calls, so two Plan calls on one planner must not overlap.
 */
#include "vantrel/control/shaper/residual_switch_planner.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "residual_switch_candidate.h"
#include "residual_switch_search.h"
#include "switch_output.h"
#include "switch_request_digest.h"
#include "switch_vibration_model.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/control/shaper/seconds_to_samples.h"
#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {
namespace {

using util::timing::JointTrajectory;

// Fewer samples than this cannot carry a segment pinned in position,
// velocity and acceleration at both ends.
constexpr std::size_t kShortestSwitchSamples = 4;
// Slack in seconds for rounding when the attach time is compared with the end of the shaped
// branch.
constexpr double kReadyTolerance = 1e-12;
// Modes below 2 Hz, or damped outside [0.05, 0.3], lie outside what the
// modal switch is tuned for; the attach-point diagnostics flag them.
constexpr double kOperationalMinimumRadS = 4.0 * M_PI;
constexpr double kLowestOperationalDamping = 0.05;
constexpr double kHighestOperationalDamping = 0.3;
// Same optimum, smaller programme; see bench/residual_switch_bench.cpp.
constexpr bool kCondensePostSwitchStates = true;

// An absent box sets no limit and so fits any joint count.
bool BoxFits(const std::optional<util::timing::JointStateBox>& box, Eigen::Index joints) {
  return !box || box->lower.size() == joints;
}

void CheckModesSchedule(const std::vector<native::RowMajorMatrixXd>& schedules,
                        const std::vector<native::RowMajorMatrixXd>& modes, Eigen::Index samples, const char* field) {
  // Once this turns false the loop condition stops, so schedules[axis] is never read past the end
  // when the two lists differ in length.
  bool shaped = schedules.size() == modes.size();
  for (std::size_t axis = 0; shaped && axis < modes.size(); ++axis) {
    // A schedule has one row per trajectory sample and two columns per mode, so an axis with 2
    // modes needs 4 columns.
    shaped = detail::ModelledModes(modes[axis]) && schedules[axis].rows() == samples &&
             schedules[axis].cols() == 2 * modes[axis].rows();
  }
  if (!shaped) {
    throw native::InvalidArgumentError(
        std::string(field) + " must hold one [samples, 2 modes] schedule per axis of modal_params_by_axis", field);
  }
  for (const native::RowMajorMatrixXd& schedule : schedules) {
    for (Eigen::Index row = 0; row < schedule.rows(); ++row) {
      // Views one row as a [modes, 2] matrix: four columns become two rows of frequency and
      // damping. This relies on row-major storage, where the entries of a row are contiguous.
      if (!detail::ModelledModes(Eigen::Map<const native::RowMajorMatrixXd>(schedule.row(row).data(),
                                                                            schedule.cols() / 2, 2))) {
        throw native::InvalidArgumentError(std::string(field) +
                                               " must hold finite natural frequencies above zero and damping "
                                               "ratios between zero and one",
                                           field);
      }
    }
  }
}

void CheckModesSchedules(const ResidualSwitchRequest& request) {
  const auto& raw = request.raw_modes_schedule_by_axis;
  const auto& shaped = request.shaped_modes_schedule_by_axis;
  // Having no schedules at all is valid; having just one of the two is refused below.
  if (raw.empty() && shaped.empty()) return;
  if (raw.empty() || shaped.empty()) {
    throw native::InvalidArgumentError(
        "raw_modes_schedule_by_axis and shaped_modes_schedule_by_axis must be given together",
        raw.empty() ? "raw_modes_schedule_by_axis" : "shaped_modes_schedule_by_axis");
  }
  // Each schedule is measured against its own trajectory, since the raw and shaped sample counts
  // may differ.
  CheckModesSchedule(raw, request.modal_params_by_axis, request.raw_trajectory.sample_count(),
                     "raw_modes_schedule_by_axis");
  CheckModesSchedule(shaped, request.modal_params_by_axis, request.shaped_trajectory.sample_count(),
                     "shaped_modes_schedule_by_axis");
}

// Must run before any other work on a request, because later code indexes rows and subtracts
// unsigned indexes without checking again. It establishes earliest <= latest < attach < raw
// samples, and a stop, when given, after the attach sample and at most the raw sample count. With
// 100 raw samples and attach 60, stops from 61 to 100 are valid.
void CheckRequest(const ResidualSwitchRequest& request) {
  const JointTrajectory& raw = request.raw_trajectory;
  const Eigen::Index joints = raw.joint_count();
  if (request.shaped_trajectory.joint_count() != joints) {
    throw native::InvalidArgumentError("raw and shaped trajectories must have the same joint count");
  }
  const auto raw_samples = static_cast<std::size_t>(raw.sample_count());
  const std::size_t attach = request.attach_index;
  // An output that stops before the segment ends would have the segment
  // written past it.
  const bool output_stop_valid =
      !request.output_stop_index || (*request.output_stop_index > attach && *request.output_stop_index <= raw_samples);
  if (attach >= raw_samples || request.latest_start_index >= attach ||
      request.earliest_start_index > request.latest_start_index || !output_stop_valid) {
    throw native::InvalidArgumentError("residual switch search indexes are invalid");
  }
  // The finite test is needed because NaN < 0.0 is false and would let NaN through.
  if (!std::isfinite(request.advance_s) || request.advance_s < 0.0) {
    throw native::InvalidArgumentError("advance_s must be finite and nonnegative");
  }
  ValidateVibrationShapingWeight(request.shaping_weight);
  if (request.search_resolution_samples == 0 || request.max_qp_attempts == 0) {
    throw native::InvalidArgumentError("search resolution and attempt budget must be positive");
  }
  const util::timing::JointStateLimits& limits = request.state_limits;
  if (!BoxFits(limits.q, joints) || !BoxFits(limits.qd, joints) || !BoxFits(limits.qdd, joints) ||
      !BoxFits(limits.qddd, joints)) {
    throw native::InvalidArgumentError("state_limits must have one entry per joint");
  }
  CheckModesSchedules(request);
  RequireResidualRatio(request.max_residual_ratio_to_plain_shaping);
  // There is no default case: the known policies return here, and a value cast from outside the
  // enumeration falls through to the throw.
  switch (request.search_policy) {
    case ResidualSwitchSearchPolicy::FIRST_FEASIBLE:
    case ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE:
    case ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL:
      return;
  }
  throw native::InvalidArgumentError("search_policy must be a residual switch search policy");
}

constexpr const char* kLeadInExceeded =
    "the raw command before its final move already leaves more than its ratio to plain shaping";

// Where the raw command last came to rest before `latest_start`: the first
// sample of its last run of equal rows that begins there or before; 0 when
// it rests from its first sample or never rests before it.
std::size_t LeadInEnd(const native::RowMajorMatrixXd& positions, std::size_t latest_start) {
  // The first loop walks back over moving samples to the last sample of a rest, the second to the
  // first sample of that rest. For one joint at 0, 0, 1, 2, 2, 2, 3, 4 and latest start 7, the
  // first stops at index 5 and the second at 3.
  auto k = static_cast<Eigen::Index>(latest_start);
  while (k > 0 && positions.row(k) != positions.row(k - 1)) --k;
  while (k > 0 && positions.row(k) == positions.row(k - 1)) --k;
  return static_cast<std::size_t>(k);
}

// Why no switch can be accepted when the raw command up to the lead-in's
// end, which every candidate keeps, already leaves more over the hold than
// the ratio accepts. Judged with the attach point's modes held along the
// whole command, so that no mode along it need be inferred first: those are
// the modes plain shaping cancels and every candidate's programme is built
// on. Sets `model` to the model it was judged on, when it judged.
std::optional<std::string> LeadInExcess(const ResidualSwitchRequest& request, double dt,
                                        std::optional<detail::SwitchVibrationModel>& model) {
  const std::size_t lead_in_end = LeadInEnd(request.raw_trajectory.positions, request.latest_start_index);
  // Without a lead-in there is nothing to judge, and the model stays empty; PlanJudged then builds
  // one itself.
  if (lead_in_end == 0) return std::nullopt;
  model = detail::BuildSwitchVibrationModel(request, request.shaping_weight, dt, false);
  if (!model) return std::nullopt;
  // The hold ends at the same default as in CandidateContext, the sample after the attach, when
  // the request sets no output stop.
  const std::optional<std::string> excess = model->RatioRejection(model->LeadInHoldPeaks(
      request.raw_trajectory.positions, lead_in_end, request.output_stop_index.value_or(request.attach_index + 1)));
  if (!excess) return std::nullopt;
  return std::string(kLeadInExceeded) + ": " + *excess;
}

// Bounds may be asymmetric: [-1, 2] gives 2. Taking the larger side makes the time estimate the
// shorter one.
double LargestMagnitude(const util::timing::JointStateBox& box, Eigen::Index joint) {
  return std::max(std::abs(box.lower[joint]), std::abs(box.upper[joint]));
}

// The time a move from the raw state at the latest start to the attach
// state needs at the velocity and acceleration limits, as a duration in
// samples clamped to the search window.
std::size_t SeedDuration(const ResidualSwitchRequest& request, const Eigen::VectorXd& attach_position,
                         const Eigen::VectorXd& attach_velocity, double sample_time_s, std::size_t shortest,
                         std::size_t longest) {
  std::size_t seed = 0;
  // A duration given by the caller replaces the estimate but is still clamped to the window at the
  // end.
  if (request.initial_duration_samples) {
    seed = *request.initial_duration_samples;
  } else {
    const JointTrajectory& raw = request.raw_trajectory;
    const auto start = static_cast<Eigen::Index>(request.latest_start_index);
    const util::timing::JointStateLimits& limits = request.state_limits;
    const Eigen::Index joints = raw.joint_count();
    double time_s = 0.0;
    // The slowest joint sets the time, as the maximum runs over joints and limits. For distance
    // 0.5, speed limit 2, acceleration limit 4 and speed change 1, the candidates are 0.25 s, 0.5
    // s and 0.25 s, so 0.5 s is kept. At a 0.01 s period that is 50 intervals, or 51 samples once
    // the starting sample is counted.
    for (Eigen::Index j = 0; j < joints; ++j) {
      const double distance = std::abs(attach_position[j] - raw.positions(start, j));
      const double speed_change = std::abs(attach_velocity[j] - raw.velocities()(start, j));
      if (limits.qd) {
        const double max_speed = LargestMagnitude(*limits.qd, j);
        // A zero bound is skipped, since dividing by it would give infinity, or NaN when the
        // distance is zero too.
        if (max_speed > 0.0) time_s = std::max(time_s, distance / max_speed);
      }
      if (limits.qdd) {
        const double max_acceleration = LargestMagnitude(*limits.qdd, j);
        if (max_acceleration > 0.0) {
          // The square root is the time to cover the distance from rest at constant acceleration,
          // with no braking phase. It is an estimate to start the search from, not a proof that
          // the duration is feasible.
          time_s = std::max({time_s, std::sqrt(2.0 * distance / max_acceleration), speed_change / max_acceleration});
        }
      }
    }
    // A subnormal bound makes the time infinite; the conversion clamps it.
    seed = std::max(SecondsToSamples(time_s, sample_time_s, SampleRounding::UP, longest, "seed_duration_s") + 1,
                    kShortestSwitchSamples);
  }
  return std::min(longest, std::max(shortest, seed));
}

// Describes each mode row for diagnostics without refusing any, so invalid values are reported as
// flags instead of errors. Flags can combine: a damping of 0 is both physically invalid and below
// the operational range.
std::vector<ResidualFallbackModalDiagnostics> AttachPointModes(const ResidualSwitchRequest& request,
                                                              double coarse_period_s) {
  std::vector<ResidualFallbackModalDiagnostics> modes;
  for (std::size_t axis = 0; axis < request.modal_params_by_axis.size(); ++axis) {
    const native::RowMajorMatrixXd& params = request.modal_params_by_axis[axis];
    for (Eigen::Index row = 0; row < params.rows(); ++row) {
      // Missing columns become NaN, which fails the validity test below and so gets flagged.
      const double omega = params.cols() > 0 ? params(row, 0) : std::nan("");
      const double zeta = params.cols() > 1 ? params(row, 1) : std::nan("");
      ResidualFallbackModalDiagnostics mode{axis, omega, omega / (2.0 * M_PI), zeta, std::nan(""), {}};
      // Cycles are counted on the period the solver works at: 5 Hz at 0.01 s gives 20 samples per
      // cycle. For a zero, negative or non-finite frequency the figure stays NaN.
      if (std::isfinite(mode.frequency_hz) && mode.frequency_hz > 0.0) {
        mode.samples_per_cycle = 1.0 / (mode.frequency_hz * coarse_period_s);
      }
      if (!(std::isfinite(omega) && omega > 0.0 && std::isfinite(zeta) && zeta > 0.0 && zeta < 1.0)) {
        mode.flags.emplace_back("physically_invalid_modal_value");
      }
      if (std::isfinite(omega) && omega < kOperationalMinimumRadS) {
        mode.flags.emplace_back("frequency_below_operational_minimum");
      }
      if (std::isfinite(zeta) && zeta < kLowestOperationalDamping) {
        mode.flags.emplace_back("damping_below_operational_range");
      } else if (std::isfinite(zeta) && zeta > kHighestOperationalDamping) {
        mode.flags.emplace_back("damping_above_operational_range");
      }
      modes.push_back(std::move(mode));
    }
  }
  return modes;
}

}  // namespace

// State kept between calls. Evaluations that run at the same time need distinct workspaces, so
// each worker has its own pair besides the planner's own.
struct ResidualSwitchPlanner::Impl {
  double sample_time_s;
  std::size_t candidate_worker_count;
  std::optional<ResidualSwitchSearchDiagnostics> latest_diagnostics;
  detail::WorkspacePair own_workspaces;
  std::vector<std::unique_ptr<detail::WorkspacePair>> worker_workspaces;
};

ResidualSwitchPlanner::ResidualSwitchPlanner(double sample_time_s, std::size_t candidate_worker_count) {
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw native::InvalidArgumentError("sample_time_s must be finite and positive", "sample_time_s");
  }
  if (candidate_worker_count < 1 || candidate_worker_count > kMaxCandidateWorkers) {
    throw native::InvalidArgumentError(
        "candidate_worker_count must be in [1, " + std::to_string(kMaxCandidateWorkers) + "]",
        "candidate_worker_count");
  }
  impl_ = std::make_unique<Impl>();
  impl_->sample_time_s = sample_time_s;
  impl_->candidate_worker_count = candidate_worker_count;
  // With a single worker the list stays empty, and the search is left with own_workspaces.
  if (candidate_worker_count > 1) {
    for (std::size_t w = 0; w < candidate_worker_count; ++w) {
      impl_->worker_workspaces.push_back(std::make_unique<detail::WorkspacePair>());
    }
  }
}

// Defaulted here, after Impl is defined, because destroying the owned Impl needs its complete
// type. A moved-from planner holds no Impl, so its accessors must not be called until it is
// assigned again.
ResidualSwitchPlanner::~ResidualSwitchPlanner() = default;
ResidualSwitchPlanner::ResidualSwitchPlanner(ResidualSwitchPlanner&&) noexcept = default;
ResidualSwitchPlanner& ResidualSwitchPlanner::operator=(ResidualSwitchPlanner&&) noexcept = default;

double ResidualSwitchPlanner::sample_time_s() const { return impl_->sample_time_s; }
std::size_t ResidualSwitchPlanner::candidate_worker_count() const { return impl_->candidate_worker_count; }

// Drops the diagnostics only; the sample period, worker count and workspaces stay as they are.
void ResidualSwitchPlanner::Reset() { impl_->latest_diagnostics.reset(); }

// Returns a reference into the planner's state, so what it shows can change with the next Plan or
// Reset. Copy it to keep a result.
const std::optional<ResidualSwitchSearchDiagnostics>& ResidualSwitchPlanner::latest_diagnostics() const {
  return impl_->latest_diagnostics;
}

// Expects a request that CheckRequest has accepted, since the lead-in scan indexes rows by
// latest_start_index. It leaves the request digest unset; JudgeLeadIn adds it for verdicts that
// leave the planner.
ResidualSwitchLeadIn ResidualSwitchPlanner::Judge(const ResidualSwitchRequest& request) const {
  ResidualSwitchLeadIn lead_in;
  std::optional<detail::SwitchVibrationModel> model;
  lead_in.refusal_ = LeadInExcess(request, impl_->sample_time_s, model);
  // Held as a shared pointer to const, so copies of the verdict share one model. It stays null
  // when there was no lead-in to judge or no model was built.
  if (model) lead_in.model_ = std::make_shared<const detail::SwitchVibrationModel>(std::move(*model));
  lead_in.sample_time_s_ = impl_->sample_time_s;
  return lead_in;
}

ResidualSwitchLeadIn ResidualSwitchPlanner::JudgeLeadIn(const ResidualSwitchRequest& request) const {
  CheckRequest(request);
  ResidualSwitchLeadIn lead_in = Judge(request);
  // Ties the verdict to this request, so Plan can refuse it when it comes back with a different
  // one.
  lead_in.request_digest_ = detail::LeadInRequestDigest(request);
  return lead_in;
}

ResidualSwitchPlanResult ResidualSwitchPlanner::Plan(const ResidualSwitchRequest& request) {
  CheckRequest(request);
  // The verdict is made and used within this call, so no digest is computed or compared.
  return PlanJudged(request, Judge(request));
}

ResidualSwitchPlanResult ResidualSwitchPlanner::Plan(const ResidualSwitchRequest& request,
                                                     const ResidualSwitchLeadIn& lead_in) {
  CheckRequest(request);
  // Exact: the verdict and its model were computed at that period.
  if (lead_in.sample_time_s_ != impl_->sample_time_s ||
      lead_in.request_digest_ != detail::LeadInRequestDigest(request)) {
    throw native::InvalidArgumentError(
        "lead_in must be the verdict on this request, judged at this planner's sample period", "lead_in");
  }
  return PlanJudged(request, lead_in);
}

// Both Plan overloads end here, with the request checked and the verdict known to belong to it.
// Steps that can throw before the search starts leave the previous diagnostics in place.
ResidualSwitchPlanResult ResidualSwitchPlanner::PlanJudged(const ResidualSwitchRequest& request,
                                                           const ResidualSwitchLeadIn& lead_in) {
  const double dt = impl_->sample_time_s;
  const double weight = request.shaping_weight;
  const std::size_t attach = request.attach_index;
  // Only the final stop is switched: no segment reaches back past the rest
  // before the command's final move.
  const std::size_t lead_in_end = LeadInEnd(request.raw_trajectory.positions, request.latest_start_index);
  // Worked example: attach 100, latest start 80, requested earliest 40 and lead-in end 50 give an
  // earliest start of 50, a shortest duration of 21 samples and a longest of 51. Durations count
  // both the start and the attach sample, hence the + 1.
  const std::size_t earliest = std::max(request.earliest_start_index, lead_in_end);
  const std::size_t shortest = std::max(attach + 1 - request.latest_start_index, kShortestSwitchSamples);
  const std::size_t longest = attach + 1 - earliest;
  // The window can be empty only through the four-sample minimum, since earliest never exceeds the
  // latest start. With attach 10, latest 9 and earliest 8, shortest is 4 but longest is 3.
  if (longest < shortest) throw std::runtime_error("the constrained switch search range is empty");

  const JointTrajectory& raw = request.raw_trajectory;
  const JointTrajectory& shaped = request.shaped_trajectory;
  // Derived on this thread, before any worker reads them: a trajectory
  // derives and stores missing derivatives on first use.
  static_cast<void>(raw.velocities());
  static_cast<void>(raw.accelerations());
  static_cast<void>(shaped.velocities());
  static_cast<void>(shaped.accelerations());

  const auto attach_row = static_cast<Eigen::Index>(attach);
  const double shaped_end_s = shaped.time[shaped.time.size() - 1];
  // The shaped branch is read advance_s later than the raw command: a raw attach time of 1.0 s
  // with an advance of 0.2 s reads the shaped branch at 1.2 s.
  const double attach_time_s = raw.time[attach_row] + request.advance_s;
  if (attach_time_s > shaped_end_s + kReadyTolerance) {
    throw std::runtime_error("the aligned shaped branch was not ready");
  }
  // The time is cut back to the end of the branch, because the tolerance above may let it lie
  // slightly beyond the last sample.
  const detail::SampledState attach_state =
      detail::SampleShapedBranch(shaped, Eigen::VectorXd::Constant(1, std::min(attach_time_s, shaped_end_s)));
  // The weight blends the two commands: with 0.25, a shaped position of 2.0 and a raw one of 1.0
  // give 1.25. Here the blended position and velocity serve only to estimate the seed duration.
  const Eigen::VectorXd attach_position =
      weight * attach_state.positions.row(0).transpose() + (1.0 - weight) * raw.positions.row(attach_row).transpose();
  const Eigen::VectorXd attach_velocity = weight * attach_state.velocities.row(0).transpose() +
                                          (1.0 - weight) * raw.velocities().row(attach_row).transpose();

  // With a modal configuration this is the period of its optimisation grid; otherwise it is the
  // planner's native period.
  const double coarse_period_s =
      request.modal_config ? 1.0 / request.modal_config->ResolveOptimizationFrequencyHz(dt) : dt;
  // The values are matched to fields by position, and many share one integer type, so a swapped
  // pair would still compile. Keep this order in step with SearchBounds.
  detail::SearchBounds bounds{attach,
                              earliest,
                              request.latest_start_index,
                              shortest,
                              longest,
                              SeedDuration(request, attach_position, attach_velocity, dt, shortest, longest),
                              request.search_resolution_samples,
                              request.max_qp_attempts,
                              request.search_policy,
                              coarse_period_s,
                              AttachPointModes(request, coarse_period_s)};

  // A declined search reports the model it was declined on; a model with
  // no schedule is the one every candidate would be judged on.
  const bool judged = lead_in.model_ && (lead_in.refusal_ || request.raw_modes_schedule_by_axis.empty());
  std::optional<detail::SwitchVibrationModel> scheduled;
  // The verdict's model holds the attach point's modes fixed, so a request with mode schedules
  // needs its own model unless the search is already declined.
  if (!judged) scheduled = detail::BuildSwitchVibrationModel(request, weight, dt);
  // A non-owning pointer into the verdict or the local optional, both of which outlive the search.
  // It is null when no model was built.
  const detail::SwitchVibrationModel* vibration = judged ? lead_in.model_.get() : scheduled ? &*scheduled : nullptr;
  if (vibration) {
    bounds.plain_shaping_peak_residual_by_axis_rad = vibration->plain_shaping_peak_rad;
    // A refusal exists only together with the model it was judged on, so none is lost when there
    // is no model.
    bounds.declined = lead_in.refusal_;
  }
  // Declared before the search because the evaluator captures it by reference; it must live until
  // Run returns.
  const detail::CandidateContext context{request, weight, dt, kCondensePostSwitchStates, vibration};
  detail::CandidateSearch search(
      std::move(bounds),
      [&context](std::size_t duration_samples, detail::WorkspacePair& workspaces) {
        // The search chooses the workspaces for each evaluation, which keeps simultaneous
        // candidates from sharing solver state.
        return detail::EvaluateCandidate(context, duration_samples, &workspaces.trajectory_qp,
                                         &workspaces.modal_switch);
      },
      impl_->own_workspaces, impl_->worker_workspaces);
  // Run receives the planner's own diagnostics slot, the one latest_diagnostics() exposes.
  return search.Run(impl_->latest_diagnostics);
}

}  // namespace vantrel::control::shaper
