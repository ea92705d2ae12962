#include "vantrel/control/runtime/model_feedforward.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "feedforward/command_limits.h"
#include "feedforward/feedforward_checks.h"
#include "feedforward/reference_timing.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model_file.h"
#include "vantrel/util/linearised_modes.h"
#include "vantrel/util/tool_residual.h"

namespace vantrel::control::runtime {
namespace {

using native::RowMajorMatrixXd;

// Rounds of re-timing: each slows the reference by what the last command
// passed its limits by, which the elastic part of the command does not
// follow exactly; a few rounds settle it.
constexpr int kStretchRounds = 6;
// Each round slows a little more than the excess asks, so that the rounds
// approach the limits from inside.
constexpr double kStretchMargin = 1.01;

}  // namespace

ModelFeedforward::ModelFeedforward(util::ArmModel model, double payload_kg, const Eigen::Vector3d& payload_com_m)
    : model_(std::move(model)),
      payload_kg_(payload_kg),
      arm_(util::LoadArmModelDynamics(model_, payload_kg, payload_com_m), model_.joints) {}

ModelFeedforward ModelFeedforward::FromFile(const std::string& arm_model_path, double payload_kg,
                                            const std::optional<std::string>& urdf_path,
                                            const Eigen::Vector3d& payload_com_m) {
  return ModelFeedforward(util::ReadArmModelFile(arm_model_path, urdf_path), payload_kg, payload_com_m);
}

ModalParameterMatrix ModelFeedforward::ModesAt(const Eigen::VectorXd& command_rad) const {
  util::DynamicsWorkspace workspace(arm_.dynamics().model());
  const auto [mass, stiffness] = arm_.LinearisedMassAndStiffness(command_rad, workspace);
  const Eigen::VectorXcd values = util::LinearisedEigenvalues(mass, stiffness, arm_.joints().damping_nms_rad);
  std::vector<std::pair<double, double>> modes;
  for (const auto& value : values) {
    // One of each conjugate pair; an overdamped pair rings not at all.
    if (value.imag() > 0.0) modes.emplace_back(std::abs(value), -value.real() / std::abs(value));
  }
  std::sort(modes.begin(), modes.end());
  ModalParameterMatrix result(static_cast<Eigen::Index>(modes.size()), 2);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    result(static_cast<Eigen::Index>(i), 0) = modes[i].first;
    result(static_cast<Eigen::Index>(i), 1) = modes[i].second;
  }
  return result;
}

ModelFeedforwardResult ModelFeedforward::ProcessTrajectory(const RowMajorMatrixXd& reference_rad,
                                                           double sample_time_s,
                                                           const ModelFeedforwardOptions& options) const {
  const auto n = static_cast<Eigen::Index>(arm_.dynamics().joint_count());
  util::CheckElasticArmReference(reference_rad, n);
  feedforward::CheckFeedforwardOptions(options, sample_time_s, static_cast<std::size_t>(n));
  const double t = sample_time_s;
  util::ElasticArmInverseWorkspace inverse_workspace(arm_);
  auto invert = [&](const RowMajorMatrixXd& reference) {
    return util::InvertElasticArm(arm_, reference, t, options.inverse, inverse_workspace);
  };
  auto static_command = [&](Eigen::Index row) {
    return invert(reference_rad.row(row)).command_rad.row(0).transpose().eval();
  };
  const Eigen::VectorXd goal_command = static_command(reference_rad.rows() - 1);
  if (options.limits) {
    feedforward::RefuseUnholdableLimits(*options.limits, reference_rad, static_command(0), goal_command);
  }

  ModelFeedforwardResult result;
  ModelFeedforwardDiagnostics& diagnostics = result.diagnostics;
  // An arm whose every mode is overdamped rings not at all: nothing to shape.
  auto lowest_mode = [&]() {
    const ModalParameterMatrix modes = ModesAt(goal_command);
    return ModalParameterMatrix(modes.topRows(std::min<Eigen::Index>(1, modes.rows())));
  };
  // The modes at the reference's rows the bands span, each in the static
  // equilibrium of its row; the ranks every pose has (an overdamped pair
  // rings not at all and leaves its pose's modes), the lowest first.
  auto modes_along_move = [&]() {
    std::vector<ModalParameterMatrix> along;
    Eigen::Index ranks = n;
    for (const Eigen::Index row : ModeBandRows(reference_rad.rows(), options.along_move.poses)) {
      along.push_back(ModesAt(static_command(row)));
      ranks = std::min(ranks, along.back().rows());
    }
    if (options.along_move_ranks > 0) ranks = std::min<Eigen::Index>(ranks, options.along_move_ranks);
    if (ranks == 0) return ModalParameterMatrix(0, 2);
    for (ModalParameterMatrix& modes : along) modes = modes.topRows(ranks).eval();
    return CoverModeBands(along, options.along_move);
  };
  switch (options.reference_shaping) {
    case ReferenceShaping::NONE:
      break;
    case ReferenceShaping::LOWEST_MODE_AT_GOAL:
      diagnostics.shaping_modes = lowest_mode();
      break;
    case ReferenceShaping::EVERY_MODE_AT_GOAL:
      diagnostics.shaping_modes = ModesAt(goal_command);
      break;
    case ReferenceShaping::MODES_ALONG_MOVE:
      diagnostics.shaping_modes = modes_along_move();
      break;
  }
  auto prepared = [&](double stretch) {
    RowMajorMatrixXd reference = feedforward::StretchReference(reference_rad, t, stretch);
    if (diagnostics.shaping_modes.rows() == 0) return reference;
    return feedforward::ShapeReference(reference, t, diagnostics.shaping_modes);
  };

  RowMajorMatrixXd working = prepared(1.0);
  util::ElasticArmInverse inverse = invert(working);
  if (options.limits && options.limit_policy == LimitPolicy::STRETCH_TIMING) {
    for (int round = 0; round < kStretchRounds && diagnostics.time_stretch < options.max_time_stretch; ++round) {
      const double excess = feedforward::StretchForLimits(inverse.command_rad, t, *options.limits);
      if (excess <= 1.0) break;
      diagnostics.time_stretch = std::min(options.max_time_stretch, diagnostics.time_stretch * excess * kStretchMargin);
      working = prepared(diagnostics.time_stretch);
      inverse = invert(working);
    }
  }
  const Eigen::Index stretched_rows = feedforward::StretchReference(reference_rad, t, diagnostics.time_stretch).rows();
  diagnostics.shaping_delay_s = static_cast<double>(working.rows() - stretched_rows) * t;
  diagnostics.settle_delay_s = static_cast<double>(inverse.settle_samples) * t;
  result.command_rad = std::move(inverse.command_rad);
  diagnostics.reference_torque_nm = std::move(inverse.reference_torque_nm);

  if (options.check_against_raw) {
    util::DynamicsWorkspace workspace(arm_.dynamics().model());
    diagnostics.checked = true;
    diagnostics.raw_residual_m = util::PredictToolResidualM(arm_, reference_rad, t, options.check_hold_s, workspace);
    diagnostics.predicted_residual_m =
        util::PredictToolResidualM(arm_, result.command_rad, t, options.check_hold_s, workspace);
    if (!(diagnostics.predicted_residual_m < diagnostics.raw_residual_m)) {
      diagnostics.fallback_reason =
          feedforward::ResidualNotBelowRaw(diagnostics.predicted_residual_m, diagnostics.raw_residual_m);
      if (options.fallback == FeedforwardFallback::RAW) {
        diagnostics.output = "raw";
        result.command_rad = reference_rad;
      } else {
        diagnostics.output = "shaped_reference";
        const ModalParameterMatrix modes = lowest_mode();
        result.command_rad = modes.rows() ? feedforward::ShapeReference(reference_rad, t, modes) : reference_rad;
      }
    }
  }

  const feedforward::CommandPeaks peaks = feedforward::MeasurePeaks(result.command_rad, t);
  diagnostics.peak_velocity_rad_s = peaks.velocity_rad_s;
  diagnostics.peak_acceleration_rad_s2 = peaks.acceleration_rad_s2;
  diagnostics.peak_jerk_rad_s3 = peaks.jerk_rad_s3;
  if (options.limits) diagnostics.limit_excesses = feedforward::FindExcesses(result.command_rad, t, *options.limits);
  return result;
}

}  // namespace vantrel::control::runtime
