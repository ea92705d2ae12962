/*
 * Decides where along a sampled command the output passes from the raw to the shaped motion, and
 * packs that decision into a plan. DetectTarget turns path velocities and accelerations into a
 * target row and a transition start. MakeWindowPlan takes that target with the raw trajectory, has
 * WeightProfile build the ramp between the two rows and copies the raw state beside it. The
 * settings are checked once in the constructor and only read afterwards, so the calls keep nothing
 * from one another.
 */
#include "vantrel/control/shaper/residual_alignment_orchestrator.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "command/braking_onset.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/seconds_to_samples.h"
#include "vantrel/control/shaper/transition_margin.h"
#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::control::shaper {
namespace {

// A transition may only start where no joint in scope accelerates by more
// than this.
constexpr double kStandingAcceleration = 1e-6;

// Zero passes; NaN and infinities are refused along with negative values, before the limit is
// converted to a sample count.
void RequireNonnegativeLimit(double value, const char* field) {
  if (!std::isfinite(value) || value < 0.0) {
    throw native::InvalidArgumentError(std::string(field) + " must be finite and nonnegative", field);
  }
}

}  // namespace

// Filled only after the constructor's checks, so the methods rely on a positive period and 0 <
// num_axes <= num_joints. A moved-from orchestrator no longer holds one, and must be assigned to
// again before its accessors are called.
struct ResidualAlignmentOrchestrator::Impl {
  double sample_time_s;
  std::size_t num_axes;
  std::size_t num_joints;
  ResidualPathScope residual_path_scope;
  bool require_zero_acceleration_region;
};

ResidualAlignmentOrchestrator::ResidualAlignmentOrchestrator(double sample_time_s, std::size_t num_axes,
                                                             std::size_t num_joints,
                                                             ResidualPathScope residual_path_scope,
                                                             bool require_zero_acceleration_region) {
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw native::InvalidArgumentError("sample_time_s must be finite and positive", "sample_time_s");
  }
  if (num_axes == 0 || num_axes > num_joints) {
    throw native::InvalidArgumentError("joint counts must satisfy 0 < num_axes <= num_joints");
  }
  impl_ = std::make_unique<Impl>(
      Impl{sample_time_s, num_axes, num_joints, residual_path_scope, require_zero_acceleration_region});
}

// Defaulted here rather than in the header because destroying or replacing impl_ needs the
// complete Impl type.
ResidualAlignmentOrchestrator::~ResidualAlignmentOrchestrator() = default;
ResidualAlignmentOrchestrator::ResidualAlignmentOrchestrator(ResidualAlignmentOrchestrator&&) noexcept = default;
ResidualAlignmentOrchestrator& ResidualAlignmentOrchestrator::operator=(ResidualAlignmentOrchestrator&&) noexcept =
    default;

double ResidualAlignmentOrchestrator::sample_time_s() const { return impl_->sample_time_s; }
std::size_t ResidualAlignmentOrchestrator::num_axes() const { return impl_->num_axes; }
std::size_t ResidualAlignmentOrchestrator::num_joints() const { return impl_->num_joints; }
ResidualPathScope ResidualAlignmentOrchestrator::residual_path_scope() const { return impl_->residual_path_scope; }
bool ResidualAlignmentOrchestrator::require_zero_acceleration_region() const {
  return impl_->require_zero_acceleration_region;
}

// Outside ALL_JOINTS the path consists of the leading num_axes columns, so the axes must come
// first in the joint order. The width check keeps leftCols within the matrix.
native::RowMajorMatrixXd ResidualAlignmentOrchestrator::PathValues(const native::RowMajorMatrixXd& positions) const {
  if (static_cast<std::size_t>(positions.cols()) != impl_->num_joints) {
    throw native::InvalidArgumentError("residual path values must be (N, num_joints)");
  }
  if (impl_->residual_path_scope == ResidualPathScope::ALL_JOINTS) return positions;
  return positions.leftCols(static_cast<Eigen::Index>(impl_->num_axes));
}

// The profile is zero before the transition, rises along a smootherstep and stays at `weight` from
// the target to the end. With 10 samples, start 2, target 6 and weight 0.8, rows 0 to 2 hold 0,
// rows 3 to 5 climb and rows 6 to 9 hold 0.8.
Eigen::VectorXd ResidualAlignmentOrchestrator::WeightProfile(std::size_t sample_count, std::size_t target_index,
                                                             std::size_t transition_start_index,
                                                             double weight) const {
  ValidateVibrationShapingWeight(weight);
  if (target_index < transition_start_index || target_index >= sample_count) {
    throw native::InvalidArgumentError("residual weight profile indexes are invalid");
  }
  // Eigen's index is signed, so a larger count would not survive the casts below.
  if (sample_count > static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max())) {
    throw native::InvalidArgumentError("sample_count is too large for one weight profile", "sample_count");
  }
  Eigen::VectorXd profile = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(sample_count));
  const std::size_t span = target_index - transition_start_index;
  for (std::size_t j = 0; j <= span; ++j) {
    // When start and target coincide there is no ramp: that row takes the full weight at once, and
    // 0 / 0 is avoided.
    const double progress = span == 0 ? 1.0 : static_cast<double>(j) / static_cast<double>(span);
    profile[static_cast<Eigen::Index>(transition_start_index + j)] = util::Smootherstep(progress) * weight;
  }
  profile.tail(static_cast<Eigen::Index>(sample_count - target_index)).setConstant(weight);
  return profile;
}

// Finds the braking onset, optionally moves it earlier by the window margin, then steps back by
// the transition margin to find where the ramp may start. Bad arguments throw, whereas a path that
// offers no usable target returns nothing, so callers must handle both.
std::optional<ResidualAlignmentTarget> ResidualAlignmentOrchestrator::DetectTarget(
    const native::RowMajorMatrixXd& path_velocities, const native::RowMajorMatrixXd& path_accelerations,
    double residual_transition_margin_s, const std::optional<ResidualSwitchLimits>& residual_switch_limits,
    bool apply_window_target_margin) const {
  ValidateTransitionMargin(residual_transition_margin_s);
  if (path_velocities.rows() != path_accelerations.rows() || path_velocities.cols() != path_accelerations.cols()) {
    throw native::InvalidArgumentError("path velocities and accelerations must have matching shapes");
  }
  const auto samples = static_cast<std::size_t>(path_velocities.rows());
  if (samples == 0) return std::nullopt;
  const bool apply_margin = residual_switch_limits && apply_window_target_margin;
  if (apply_margin) {
    RequireNonnegativeLimit(residual_switch_limits->window_target_margin_s, "window_target_margin_s");
    if (residual_switch_limits->max_search_s) {
      RequireNonnegativeLimit(*residual_switch_limits->max_search_s, "max_search_s");
    }
  }

  const std::optional<std::size_t> onset = runtime::FinalBrakingOnset(path_velocities, path_accelerations);
  if (!onset) return std::nullopt;
  const double dt = impl_->sample_time_s;
  // Both start indexes begin at 0; the earliest switch start stays there, leaving the search
  // unbounded, unless max_search_s is applied below.
  ResidualAlignmentTarget target{*onset, 0, 0};
  if (apply_margin) {
    const std::size_t shift = SecondsToSamples(residual_switch_limits->window_target_margin_s, dt,
                                               SampleRounding::UP, samples, "window_target_margin_s");
    // The shifted target never falls below sample 1: onset 50 with shift 20 gives 30, and with
    // shift 50 or more gives 1. An onset of 0 also becomes 1, even with a zero margin.
    target.target_index = shift < target.target_index ? target.target_index - shift : 1;
    if (residual_switch_limits->max_search_s) {
      const std::size_t search = SecondsToSamples(*residual_switch_limits->max_search_s, dt, SampleRounding::UP,
                                                  samples, "max_search_s");
      // Counted back from the target after its shift, so the order of these two steps matters.
      // Target 30 with a search of 12 samples gives 18; a search of 40 stops at 0.
      target.switch_earliest_start_index = search < target.target_index ? target.target_index - search : 0;
    }
  }
  // A margin that pushes the target to sample 1 of a one-sample path leaves
  // nothing to align: no target, so that the caller falls back instead of
  // failing.
  if (target.target_index >= samples) return std::nullopt;

  const std::size_t margin = SecondsToSamples(residual_transition_margin_s, dt, SampleRounding::UP,
                                              target.target_index + 1, "residual_transition_margin_s");
  // The margin reaches back past the first sample, and subtracting it would wrap the unsigned
  // index. The ramp is then shortened to start at row 0, unless a standing start is required, in
  // which case there is no target.
  if (margin > target.target_index) {
    if (impl_->require_zero_acceleration_region) return std::nullopt;
    target.transition_start_index = 0;
    return target;
  }
  const std::size_t nominal = target.target_index - margin;
  if (nominal >= samples) {
    throw native::InvalidArgumentError("nominal_start_index must be inside path accelerations");
  }
  if (!impl_->require_zero_acceleration_region) {
    target.transition_start_index = nominal;
    return target;
  }
  // Walks back from the nominal row to row 0 and takes the first standing row, so the ramp can
  // only get longer than the margin asks. With target 30 and nominal 18, if rows 15 to 18
  // accelerate and row 14 stands, the ramp starts at 14. The condition tests before it decrements,
  // so row 0 is visited and the unsigned counter does not wrap inside the loop.
  for (std::size_t row = nominal + 1; row-- > 0;) {
    // The column test must come first: maxCoeff needs at least one coefficient. A path without
    // joints counts as standing.
    if (path_accelerations.cols() == 0 ||
        path_accelerations.row(static_cast<Eigen::Index>(row)).cwiseAbs().maxCoeff() <= kStandingAcceleration) {
      target.transition_start_index = row;
      return target;
    }
  }
  return std::nullopt;
}

// `target` should come from the same path as `raw_trajectory`, because its rows are applied to
// this trajectory directly. WeightProfile throws when the target lies outside the samples or
// before the transition start.
ResidualAlignmentPlan ResidualAlignmentOrchestrator::MakeWindowPlan(
    const util::timing::JointTrajectory& raw_trajectory, const ResidualAlignmentTarget& target, double shaping_weight,
    std::optional<ResidualSwitchLimits> residual_switch_limits,
    std::vector<native::RowMajorMatrixXd> modal_params_by_axis) const {
  const double weight = ValidateVibrationShapingWeight(shaping_weight);
  if (static_cast<std::size_t>(raw_trajectory.joint_count()) != impl_->num_joints) {
    throw native::InvalidArgumentError("raw trajectory joint count does not match the orchestrator");
  }
  Eigen::VectorXd profile = WeightProfile(static_cast<std::size_t>(raw_trajectory.sample_count()),
                                          target.target_index, target.transition_start_index, weight);
  ResidualAlignmentPlan plan;
  plan.raw_positions_rad = raw_trajectory.positions;
  plan.raw_velocities_rad_s = raw_trajectory.velocities();
  plan.raw_accelerations_rad_s2 = raw_trajectory.accelerations();
  plan.time_s = raw_trajectory.time;
  // Only the joints in scope enter the path coordinate, while the state copies above keep all
  // joints.
  plan.raw_path_rad = JointPathCoordinate(PathValues(raw_trajectory.positions));
  plan.weight_profile = std::move(profile);
  plan.transition_start_index = target.transition_start_index;
  plan.target_index = target.target_index;
  plan.shaping_weight = weight;
  plan.residual_switch_limits = std::move(residual_switch_limits);
  plan.switch_earliest_start_index = target.switch_earliest_start_index;
  plan.modal_params_by_axis = std::move(modal_params_by_axis);
  return plan;
}

}  // namespace vantrel::control::shaper
