#include "feedforward/feedforward_checks.h"

#include <cmath>
#include <cstdio>

#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime::feedforward {
namespace {

std::string Millimetres(double metres) {
  char text[48];
  std::snprintf(text, sizeof text, "%.6g mm", 1e3 * metres);
  return text;
}

}  // namespace

void CheckFeedforwardOptions(const ModelFeedforwardOptions& options, double sample_time_s, std::size_t joint_count) {
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw native::InvalidArgumentError("sample_time_s must be finite and positive", "sample_time_s");
  }
  if (!std::isfinite(options.check_hold_s) || options.check_hold_s <= 0.0) {
    throw native::InvalidArgumentError("check_hold_s must be finite and positive", "check_hold_s");
  }
  if (!std::isfinite(options.max_time_stretch) || options.max_time_stretch < 1.0) {
    throw native::InvalidArgumentError("max_time_stretch must be finite and at least 1", "max_time_stretch");
  }
  if (!std::isfinite(options.inverse.settle_tolerance_rad) || options.inverse.settle_tolerance_rad <= 0.0) {
    throw native::InvalidArgumentError("settle_tolerance_rad must be finite and positive", "settle_tolerance_rad");
  }
  if (!std::isfinite(options.inverse.max_settle_s) || options.inverse.max_settle_s <= 0.0) {
    throw native::InvalidArgumentError("max_settle_s must be finite and positive", "max_settle_s");
  }
  ValidateModeBandCover(options.along_move);
  if (options.along_move_ranks < 0) {
    throw native::InvalidArgumentError("along_move_ranks must be at least 0 (0 covers every rank)",
                                       "along_move_ranks");
  }
  if (options.limits) shaper::ValidateResidualSwitchLimits(*options.limits, joint_count);
}

std::string ResidualNotBelowRaw(double predicted_residual_m, double raw_residual_m) {
  return "the predicted residual " + Millimetres(predicted_residual_m) + " at the tool point is not below raw's " +
         Millimetres(raw_residual_m);
}

}  // namespace vantrel::control::runtime::feedforward
