#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "vantrel/control/shaper/residual_switch_diagnostics.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper {

/// A one-sample change of a blended output that neither of its branches
/// explains: the rule that no blend without a governing limit may break is
/// that, per joint, the output's largest one-sample change stays within
/// 2 × the larger of the raw command's and the shaped branch's largest
/// one-sample change, plus 1e-9 rad. Where the aligned tail blends a branch
/// that one scalar advance cannot align on every joint (joints that lag by
/// different amounts) or switches onto it within one sample, the output
/// would step where neither branch does; a robot must never receive that.
struct BlendJump {
  std::size_t joint = 0;       ///< column of the offending joint (or axis)
  std::size_t sample = 0;      ///< row that the change ends on
  double step_rad = 0.0;       ///< |output[sample] − output[sample − 1]| of that joint (rad, or m)
  double allowed_rad = 0.0;    ///< what the rule allows that joint

  /// One line naming the column as `column_name` ("joint", or "axis" for a
  /// translation), the sample and both sizes.
  std::string Describe(const char* column_name = "joint") const;
};

/// The one-sample change of `output` [rows, J] that exceeds what the rule
/// allows its joint by the most radians, or nothing when every joint
/// keeps within it. `raw` and `shaped` are the two branches the output was
/// blended from, with J columns each and any row count (the aligned output
/// is shorter than its branches); a matrix of fewer than two rows changes
/// by nothing. NaN values are passed over.
/// @throws native::InvalidArgumentError (no field) "blend branches must have
///   the output's joint count" when a branch has another column count.
std::optional<BlendJump> FindBlendJump(const native::RowMajorMatrixXd& output, const native::RowMajorMatrixXd& raw,
                                       const native::RowMajorMatrixXd& shaped);

/// The record of a blend refused for `jump` and replaced by the plain
/// blend with the constant weight `shaping_weight`: action "full_shaper"
/// when the weight is exactly 1.0, else "weighted_shaper"; reason
/// "position_jump"; stage "alignment"; the jump's description as detail;
/// the reasons list holds `earlier_reason` (why the blend was not aligned,
/// when it was not) and then the description. Every count is 0, every
/// other field empty: no switch search ran.
ResidualSwitchSearchDiagnostics BlendJumpFallback(const BlendJump& jump, double shaping_weight,
                                                  const std::optional<std::string>& earlier_reason = std::nullopt,
                                                  const char* column_name = "joint");

}  // namespace vantrel::control::shaper
