/*
 * Finds the one-sample step of a blended output that most exceeds what its two branches allow, and
 * turns such a step into fallback diagnostics. FindBlendJump derives one allowance per joint from
 * the largest steps of the raw and shaped branches, then scans the output against it. The
 * BlendJump it returns carries the numbers that Describe prints and BlendJumpFallback records. No
 * state is kept between calls.
 */
#include "vantrel/control/shaper/blend_jump.h"

#include <cmath>
#include <sstream>

#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {
namespace {

using native::RowMajorMatrixXd;

// Absorbs the rounding of a blend whose branches both stand still.
constexpr double kStepSlackRad = 1e-9;
constexpr double kBranchFactor = 2.0;

// Per column, the largest |row r − row r−1|.
Eigen::VectorXd LargestSteps(const RowMajorMatrixXd& values) {
  // With fewer than two rows the zeros remain, so such a branch adds nothing to the allowance.
  Eigen::VectorXd steps = Eigen::VectorXd::Zero(values.cols());
  for (Eigen::Index r = 1; r < values.rows(); ++r) {
    for (Eigen::Index j = 0; j < values.cols(); ++j) {
      const double step = std::abs(values(r, j) - values(r - 1, j));
      if (step > steps[j]) steps[j] = step;  // false for NaN: passed over
    }
  }
  return steps;
}

}  // namespace

std::string BlendJump::Describe(const char* column_name) const {
  std::ostringstream text;
  text << "the blend would jump: " << column_name << " " << joint << " changes by " << step_rad
       << " in one sample (sample " << sample << "), more than the " << allowed_rad
       << " allowed: twice the larger of its raw command's and shaped branch's largest change, plus 1e-9";
  return text.str();
}

std::optional<BlendJump> FindBlendJump(const RowMajorMatrixXd& output, const RowMajorMatrixXd& raw,
                                       const RowMajorMatrixXd& shaped) {
  if (raw.cols() != output.cols() || shaped.cols() != output.cols()) {
    throw native::InvalidArgumentError("blend branches must have the output's joint count");
  }
  // Largest steps of 0.01 in the raw branch and 0.03 in the shaped one allow 0.06 plus the slack.
  const Eigen::VectorXd allowed =
      kBranchFactor * LargestSteps(raw).cwiseMax(LargestSteps(shaped)).array() + kStepSlackRad;
  std::optional<BlendJump> worst;
  double worst_excess_rad = 0.0;
  for (Eigen::Index j = 0; j < output.cols(); ++j) {
    for (Eigen::Index r = 1; r < output.rows(); ++r) {
      const double step = std::abs(output(r, j) - output(r - 1, j));
      const double excess_rad = step - allowed[j];
      // Starting from zero excess, a step equal to its allowance passes. Among equal excesses the
      // first one found stays, lowest joint first.
      if (excess_rad > worst_excess_rad) {  // false for NaN: passed over
        worst_excess_rad = excess_rad;
        worst = BlendJump{static_cast<std::size_t>(j), static_cast<std::size_t>(r), step, allowed[j]};
      }
    }
  }
  return worst;
}

ResidualSwitchSearchDiagnostics BlendJumpFallback(const BlendJump& jump, double shaping_weight,
                                                  const std::optional<std::string>& earlier_reason,
                                                  const char* column_name) {
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.fallback_action = PlainShapingFallbackAction(shaping_weight);
  diagnostics.fallback_reason = "position_jump";
  diagnostics.failure_stage = "alignment";
  // The earlier reason goes in first, so the jump's own description is the last entry.
  if (earlier_reason) diagnostics.fallback_reasons.push_back(*earlier_reason);
  diagnostics.fallback_detail = jump.Describe(column_name);
  diagnostics.fallback_reasons.push_back(*diagnostics.fallback_detail);
  return diagnostics;
}

}  // namespace vantrel::control::shaper
