/*
 * Predicts how far a modal cascade's output still is from the final command once that command has
 * stopped moving. The cascade starts at rest at the first command, steps through the motion, and
 * keeps its output from the rest onward, including extra samples with the last command held.
 * Several axes are stepped together in fixed-size arithmetic when their cascades all have two or
 * all have four states, and otherwise one after another. Inputs are checked first, since the rest
 * search and the stepping index the command without checks of their own.
 */
#include "vantrel/control/shaper/modal_rest_residual.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "scheduled_modal_cascade.h"

namespace vantrel::control::shaper {

namespace {

// A command this close to its last value has stopped: rounding, not motion.
constexpr double kRestToleranceRad = 1e-9;

}  // namespace

// Walks back from the end while samples stay within tolerance of the last one, so [0, 1, 2, 2, 2]
// gives 2 and a constant command gives 0. Comparing with the last value, not with the neighbour,
// keeps a slow drift from passing as rest. The command must not be empty.
Eigen::Index ModalRestStart(const Eigen::Ref<const Eigen::VectorXd>& command_rad) {
  Eigen::Index start = command_rad.size() - 1;
  const double last = command_rad[start];
  while (start > 0 && std::abs(command_rad[start - 1] - last) <= kRestToleranceRad) --start;
  return start;
}

namespace {

// A single schedule row stands for modes that stay constant; otherwise each command sample needs
// its own row.
void CheckPrediction(const native::RowMajorMatrixXd& modes_schedule_rad_s, const Eigen::VectorXd& command_rad,
                     Eigen::Index hold_samples) {
  if (command_rad.size() == 0 || !command_rad.allFinite()) {
    throw std::invalid_argument("command_rad must be a nonempty finite vector");
  }
  if (hold_samples < 1) throw std::invalid_argument("hold_samples must be positive");
  if (modes_schedule_rad_s.rows() != 1 && modes_schedule_rad_s.rows() != command_rad.size()) {
    throw std::invalid_argument("modes schedule must have one row or one row per command sample");
  }
}

// One axis's prediction in progress: its cascade steps every command, then
// the last one held, and its output is kept from the rest on.
template <int N>
struct Lane {
  // Cascade and command are borrowed from the caller's vectors, which must outlive the lane.
  const detail::ScheduledModalCascade* cascade;
  const Eigen::VectorXd* command_rad;
  Eigen::Index rest;
  Eigen::Matrix<double, N, 1> state;
  Eigen::VectorXd residual;
};

// Requires each cascade to have exactly N states. Axes advance together sample by sample but do
// not affect one another, and the results come back in axis order.
template <int N>
std::vector<Eigen::VectorXd> PredictSideBySide(const std::vector<detail::ScheduledModalCascade>& cascades,
                                               const std::vector<Eigen::VectorXd>& commands_rad,
                                               Eigen::Index hold_samples) {
  std::vector<Lane<N>> lanes;
  lanes.reserve(cascades.size());
  Eigen::Index longest = 0;
  for (std::size_t axis = 0; axis < cascades.size(); ++axis) {
    const Eigen::VectorXd& command = commands_rad[axis];
    const Eigen::Index rest = ModalRestStart(command);
    // Room for the samples from the rest on plus the hold: five commands with rest at 2 and a hold
    // of 3 give 6 entries.
    lanes.push_back(Lane<N>{&cascades[axis], &command, rest, cascades[axis].RestState(command[0]),
                            Eigen::VectorXd(command.size() - rest + hold_samples)});
    longest = std::max(longest, command.size() + hold_samples);
  }
  for (Eigen::Index k = 0; k < longest; ++k) {
    for (Lane<N>& lane : lanes) {
      const Eigen::VectorXd& command = *lane.command_rad;
      const Eigen::Index count = command.size();
      // Commands may differ in length, so a shorter lane finishes while the others go on.
      if (k >= count + hold_samples) continue;
      const double last = command[count - 1];
      // The step is also taken before the rest, where its output is dropped, because the state
      // carries the motion's vibration into the rest.
      const double output =
          detail::StepFixedSize<N>(lane.cascade->Step(k), lane.state, k < count ? command[k] : last);
      if (k >= lane.rest) lane.residual[k - lane.rest] = output - last;
    }
  }
  std::vector<Eigen::VectorXd> residuals;
  residuals.reserve(lanes.size());
  for (Lane<N>& lane : lanes) residuals.push_back(std::move(lane.residual));
  return residuals;
}

}  // namespace

Eigen::VectorXd PredictModalRestResidual(const native::RowMajorMatrixXd& modes_schedule_rad_s,
                                         const Eigen::VectorXd& command_rad, double sample_period_s,
                                         Eigen::Index hold_samples) {
  CheckPrediction(modes_schedule_rad_s, command_rad, hold_samples);
  const detail::ScheduledModalCascade cascade(modes_schedule_rad_s, sample_period_s);
  const Eigen::Index rest = ModalRestStart(command_rad);
  const Eigen::Index count = command_rad.size();
  const double last = command_rad[count - 1];
  detail::CascadeVector state = cascade.RestState(command_rad[0]);
  // The outputs of the motion are discarded; the call is made for the state it leaves behind.
  detail::StepScheduledCascade(cascade, 0, command_rad.head(rest), state);
  Eigen::VectorXd watched(count - rest + hold_samples);
  watched.head(count - rest) = command_rad.tail(count - rest);
  watched.tail(hold_samples).setConstant(last);
  // Stepping resumes at sample index rest, so a schedule stays aligned with the command.
  // Subtracting the last command leaves zero for a cascade that has settled.
  return detail::StepScheduledCascade(cascade, rest, watched, state).array() - last;
}

std::vector<Eigen::VectorXd> PredictModalRestResiduals(
    const std::vector<native::RowMajorMatrixXd>& modes_schedules_rad_s,
    const std::vector<Eigen::VectorXd>& commands_rad, double sample_period_s, Eigen::Index hold_samples) {
  if (modes_schedules_rad_s.size() != commands_rad.size()) {
    throw std::invalid_argument("modes schedules and commands must pair up");
  }
  std::vector<detail::ScheduledModalCascade> cascades;
  cascades.reserve(commands_rad.size());
  for (std::size_t axis = 0; axis < commands_rad.size(); ++axis) {
    // Each pair is checked before its cascade is built, and all pairs before any prediction
    // starts.
    CheckPrediction(modes_schedules_rad_s[axis], commands_rad[axis], hold_samples);
    cascades.emplace_back(modes_schedules_rad_s[axis], sample_period_s);
  }
  const auto all_of_size = [&](Eigen::Index size) {
    return std::all_of(cascades.begin(), cascades.end(),
                       [size](const detail::ScheduledModalCascade& cascade) { return cascade.state_size() == size; });
  };
  // An empty list of axes also satisfies this test and returns an empty result.
  if (all_of_size(2)) return PredictSideBySide<2>(cascades, commands_rad, hold_samples);
  if (all_of_size(4)) return PredictSideBySide<4>(cascades, commands_rad, hold_samples);
  std::vector<Eigen::VectorXd> residuals;
  residuals.reserve(commands_rad.size());
  for (std::size_t axis = 0; axis < commands_rad.size(); ++axis) {
    // Reached when state sizes are mixed or are neither 2 nor 4; this call builds the axis's
    // cascade anew.
    residuals.push_back(
        PredictModalRestResidual(modes_schedules_rad_s[axis], commands_rad[axis], sample_period_s, hold_samples));
  }
  return residuals;
}

}  // namespace vantrel::control::shaper
