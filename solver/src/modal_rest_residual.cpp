#include "vantrel/control/shaper/modal_rest_residual.h"

#include <cmath>
#include <stdexcept>

#include "scheduled_modal_cascade.h"

namespace vantrel::control::shaper {

namespace {

// A command this close to its last value has stopped: rounding, not motion.
constexpr double kRestToleranceRad = 1e-9;

}  // namespace

Eigen::Index ModalRestStart(const Eigen::Ref<const Eigen::VectorXd>& command_rad) {
  Eigen::Index start = command_rad.size() - 1;
  const double last = command_rad[start];
  while (start > 0 && std::abs(command_rad[start - 1] - last) <= kRestToleranceRad) --start;
  return start;
}

Eigen::VectorXd PredictModalRestResidual(const native::RowMajorMatrixXd& modes_schedule_rad_s,
                                         const Eigen::VectorXd& command_rad, double sample_period_s,
                                         Eigen::Index hold_samples) {
  if (command_rad.size() == 0 || !command_rad.allFinite()) {
    throw std::invalid_argument("command_rad must be a nonempty finite vector");
  }
  if (hold_samples < 1) throw std::invalid_argument("hold_samples must be positive");
  if (modes_schedule_rad_s.rows() != 1 && modes_schedule_rad_s.rows() != command_rad.size()) {
    throw std::invalid_argument("modes schedule must have one row or one row per command sample");
  }
  const detail::ScheduledModalCascade cascade(modes_schedule_rad_s, sample_period_s);
  const Eigen::Index rest = ModalRestStart(command_rad);
  const Eigen::Index count = command_rad.size();
  const double last = command_rad[count - 1];
  detail::CascadeVector state = cascade.RestState(command_rad[0]);
  detail::StepScheduledCascade(cascade, 0, command_rad.head(rest), state);
  Eigen::VectorXd watched(count - rest + hold_samples);
  watched.head(count - rest) = command_rad.tail(count - rest);
  watched.tail(hold_samples).setConstant(last);
  return detail::StepScheduledCascade(cascade, rest, watched, state).array() - last;
}

}  // namespace vantrel::control::shaper
