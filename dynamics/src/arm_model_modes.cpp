#include "vantrel/util/arm_model_modes.h"

#include <utility>

#include "vantrel/native/error_types.h"
#include "vantrel/util/linearised_modes.h"

namespace vantrel::util {

ArmModelModes::ArmModelModes(const ArmModel& model, double payload_kg)
    : payload_kg_(payload_kg), arm_(LoadArmModelDynamics(model, payload_kg), model.joints) {}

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

ArmModelModesWorkspace::ArmModelModesWorkspace(const ArmModelModes& modes)
    : dynamics_(modes.arm().dynamics().model()) {}

void ArmModelModesWorkspace::Forget() {
  last_command_rad_.reset();
  last_equilibrium_rad_.reset();
  last_modes_.reset();
}

}  // namespace vantrel::util
