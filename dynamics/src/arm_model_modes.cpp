#include "vantrel/util/arm_model_modes.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vantrel/native/error_types.h"
#include "vantrel/util/linearised_modes.h"

namespace vantrel::util {

ArmModelModes::ArmModelModes(const ArmModel& model, double payload_kg)
    : payload_kg_(payload_kg), arm_(LoadArmModelDynamics(model, payload_kg), ArmModelJoints(model, payload_kg)) {}

native::RowMajorMatrixXd ArmModelModes::ModesAt(const Eigen::VectorXd& command_rad,
                                                ArmModelModesWorkspace& ws) const {
  // A pose held still (a rest, a stream's repeated sample) has the modes it
  // had: its equilibrium and eigenproblem, most of the cost, are not
  // solved again.
  if (ws.last_modes_ && ws.last_command_rad_->size() == command_rad.size() && *ws.last_command_rad_ == command_rad) {
    return *ws.last_modes_;
  }
  std::optional<ElasticArmLinearisation> linearised;
  if (ws.last_equilibrium_rad_ && ws.last_command_rad_->size() == command_rad.size() && command_rad.allFinite()) {
    // The springs' stretch changes little from one sample to the next: the
    // last equilibrium, moved with the command, is nearly this one.
    const Eigen::VectorXd start = *ws.last_equilibrium_rad_ + (command_rad - *ws.last_command_rad_);
    try {
      linearised = arm_.LinearisedFrom(command_rad, start, ws.dynamics_);
    } catch (const native::Error&) {
      // A far jump may leave Newton's basin; the command itself is the
      // start every other caller uses.
    }
  }
  if (!linearised) linearised = arm_.LinearisedFrom(command_rad, command_rad, ws.dynamics_);
  native::RowMajorMatrixXd modes = RankedModes(ElasticArmEigenvalues(arm_, *linearised, ws.servo_));
  ws.last_command_rad_ = command_rad;
  ws.last_equilibrium_rad_ = std::move(linearised->equilibrium_rad);
  ws.last_modes_ = modes;
  return modes;
}

namespace {

// How far the modes moved between two solves, in tolerances: the largest
// of each frequency's relative change and each damping ratio's change.
double ChangeInTolerances(const native::RowMajorMatrixXd& from, const native::RowMajorMatrixXd& to) {
  const double frequency = ((to.col(0) - from.col(0)).array() / to.col(0).array()).abs().maxCoeff();
  const double damping = (to.col(1) - from.col(1)).cwiseAbs().maxCoeff();
  return std::max(frequency / kHeldModesFrequencyTolerance, damping / kHeldModesDampingTolerance);
}

}  // namespace

native::RowMajorMatrixXd ArmModelModes::HeldModesAt(const Eigen::VectorXd& command_rad,
                                                    ArmModelModesWorkspace& ws) const {
  // A command that is not finite is never within reach (Eigen's largest
  // coefficient may pass over a NaN): `ModesAt` refuses it.
  std::optional<double> distance_rad;
  if (ws.held_command_rad_ && ws.held_command_rad_->size() == command_rad.size() && command_rad.allFinite()) {
    distance_rad = (command_rad - *ws.held_command_rad_).lpNorm<Eigen::Infinity>();
    if (*distance_rad <= ws.held_reach_rad_) return ws.held_modes_;
  }
  native::RowMajorMatrixXd modes = ModesAt(command_rad, ws);
  if (!modes.allFinite()) {
    // Modes the caller will refuse are not held, nor measured.
    ws.held_command_rad_.reset();
    return modes;
  }
  if (distance_rad && *distance_rad <= 2.0 * ws.held_reach_rad_) {
    // Half the tolerance over the next reach, at the rate the modes moved
    // over this one: the margin for a rate that grows along the path.
    constexpr double kMargin = 0.5;
    const double change = ChangeInTolerances(ws.held_modes_, modes);
    const double reach = change > 0.0 ? kMargin * *distance_rad / change : 2.0 * ws.held_reach_rad_;
    ws.held_reach_rad_ = std::clamp(std::min(reach, 2.0 * ws.held_reach_rad_), kHeldModesShortestReachRad,
                                    kHeldModesLongestReachRad);
  }
  ws.held_command_rad_ = command_rad;
  ws.held_modes_ = modes;
  return modes;
}

ArmModelModesWorkspace::ArmModelModesWorkspace(const ArmModelModes& modes)
    : dynamics_(modes.arm().dynamics().model()) {}

void ArmModelModesWorkspace::Forget() {
  last_command_rad_.reset();
  last_equilibrium_rad_.reset();
  last_modes_.reset();
  held_command_rad_.reset();
  held_reach_rad_ = kHeldModesFirstReachRad;
}

}  // namespace vantrel::util
