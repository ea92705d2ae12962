/*
 * Turns bad options and non-finite model output into errors that name the field at fault, and
 * words the reason a command lost its check against raw. The option checks run in a fixed order
 * and stop at the first failure, so a caller with several bad values hears of one at a time. The
 * two residual texts are built to be joined into one sentence.
 */
#include "feedforward/feedforward_checks.h"

#include <cmath>
#include <cstdio>

#include <string>

#include "feedforward/reference_smoothing.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/tool_residual.h"

namespace vantrel::control::runtime::feedforward {
namespace {

// Six significant digits, so 0.00012345678 m reads as 0.123457 mm; the buffer has room for the
// longest such text, sign and exponent included.
std::string Millimetres(double metres) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6g mm", 1e3 * metres);
  return text;
}

}  // namespace

void CheckFeedforwardOptions(const ModelFeedforwardOptions& options, double sample_time_s, std::size_t joint_count) {
  // Bounded so that every call ends in bounded time and memory: the check
  // plays the hold, the stretch lengthens the reference, the settling
  // tail runs up to max_settle_s, each in samples of sample_time_s.
  util::CheckResidualTiming(sample_time_s, options.check_hold_s, "sample_time_s", "check_hold_s");
  // NaN compares false with every number, so the finiteness test is what stops it here. Past this
  // check the value is finite, and the upper bound below can print it.
  if (!std::isfinite(options.max_time_stretch) || options.max_time_stretch < 1.0) {
    throw native::InvalidArgumentError("max_time_stretch must be finite and at least 1", "max_time_stretch");
  }
  if (options.max_time_stretch > kMaxTimeStretch) {
    throw native::InvalidArgumentError("max_time_stretch must be finite and at least 1, at most 100; got " +
                                           std::to_string(options.max_time_stretch),
                                       "max_time_stretch");
  }
  if (!std::isfinite(options.inverse.settle_tolerance_rad) || options.inverse.settle_tolerance_rad <= 0.0) {
    throw native::InvalidArgumentError("settle_tolerance_rad must be finite and positive", "settle_tolerance_rad");
  }
  if (!std::isfinite(options.inverse.max_settle_s) || options.inverse.max_settle_s <= 0.0) {
    throw native::InvalidArgumentError("max_settle_s must be finite and positive", "max_settle_s");
  }
  if (options.inverse.max_settle_s > kMaxSettleS) {
    throw native::InvalidArgumentError("max_settle_s must be finite and positive, at most 60 s; got " +
                                           std::to_string(options.inverse.max_settle_s),
                                       "max_settle_s");
  }
  ValidateModeBandCover(options.along_move);
  // Only negative counts are refused: ProcessChecked reads 0 as no cap on the ranks.
  if (options.along_move_ranks < 0) {
    throw native::InvalidArgumentError("along_move_ranks must be at least 0 (0 covers every rank)",
                                       "along_move_ranks");
  }
  if (options.limits) shaper::ValidateResidualSwitchLimits(*options.limits, joint_count);
  ValidateSmoothingBounds(options.smoothing);
  if (options.max_effort_nm) {
    const Eigen::VectorXd& effort = *options.max_effort_nm;
    // The size is tested first, so a vector of the wrong length is refused whatever it holds. The
    // comparison is negated as a whole, so one bad joint is enough to refuse; infinity passes,
    // being greater than 0.
    if (effort.size() != static_cast<Eigen::Index>(joint_count) || !(effort.array() > 0.0).all() ||
        effort.hasNaN()) {
      throw native::InvalidArgumentError("max_effort_nm must hold one limit > 0 per joint (" +
                                             std::to_string(joint_count) + "), N·m",
                                         "max_effort_nm");
    }
  }
}

// Begins with a semicolon because it is appended to the text of ResidualNotBelowRaw: 0.0003 and
// 0.0008 m end that reason with 0.3 mm for the shaped reference and 0.8 mm for raw.
std::string LeastResidualChoice(double shaped_residual_m, double raw_residual_m) {
  return "; of the fallbacks, the model predicts " + Millimetres(shaped_residual_m) +
         " for the shaped reference and " + Millimetres(raw_residual_m) + " for raw";
}

void RefuseNonFinite(const ModelFeedforward& feedforward, bool finite, const std::string& what) {
  if (finite) return;
  throw native::InvalidArgumentError(feedforward.model_source() + ": the arm model gives " + what +
                                         " that is not finite: its joints.stiffness_nm_rad and "
                                         "joints.hardening_rad2 do not hold this reference",
                                     "joints.stiffness_nm_rad");
}

std::string ResidualNotBelowRaw(double predicted_residual_m, double raw_residual_m) {
  return "the predicted residual " + Millimetres(predicted_residual_m) + " at the tool point is not below raw's " +
         Millimetres(raw_residual_m);
}

}  // namespace vantrel::control::runtime::feedforward
