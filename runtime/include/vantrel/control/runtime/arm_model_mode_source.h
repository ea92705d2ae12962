#pragma once

#include <cstddef>
#include <vector>

#include "vantrel/control/runtime/pose_mode_source.h"
#include "vantrel/util/arm_model.h"
#include "vantrel/util/arm_model_modes.h"

namespace vantrel::control::runtime {

/// The modes of an arm's model at each pose, for the ranks each axis is
/// shaped for: the numbers a calibrated bundle's networks were trained to
/// give, computed from the model instead (`util::ArmModelModes`).
///
/// A state's `joint_angles` (every joint of the model) are the motor
/// command at rest; axis a gets the modes of ranks `mode_ranks_by_axis[a]`
/// (rank r: the r-th lowest of the arm's), in that order, as (|s| rad/s,
/// −Re s / |s|). The modes are solved exactly at sparse poses of the path
/// the states walk and held in between (`util::ArmModelModes::HeldModesAt`):
/// each frequency within util::kHeldModesFrequencyTolerance (0.1 %) of the
/// exact one, each damping ratio within util::kHeldModesDampingTolerance,
/// at a fraction of the cost of a solve at every sample. The first state,
/// and any that jumps far from the last, gets the exact modes. Not
/// thread-safe: it keeps the last pose's equilibrium to start the next
/// search from, and the held modes.
class ArmModelModeSource final : public PoseModeSource {
 public:
  /// @param mode_ranks_by_axis per axis 1 to 4 distinct ranks below the
  ///   model's joint count.
  /// @param tcp_payload_mass_kg the payload at the tool point, kg.
  /// @throws native::InvalidArgumentError, before the URDF is loaded:
  ///   "mode_ranks_by_axis must give 1 to 4 distinct ranks below <n> for
  ///   each axis; axis <a> gives [...]" (field "mode_ranks_by_axis"), or
  ///   no axis at all; the errors of `util::CheckArmModelPayload` named
  ///   "tcp_payload_mass_kg" ("tcp_payload_mass_kg <m> kg lies outside the
  ///   payload range the arm model was identified for, [<lo>, <hi>] kg");
  ///   then the errors of `util::ArmModelModes`.
  ArmModelModeSource(const util::ArmModel& model, std::vector<std::vector<std::size_t>> mode_ranks_by_axis,
                     double tcp_payload_mass_kg);

  std::size_t num_axes() const { return ranks_.size(); }
  double tcp_payload_mass_kg() const { return modes_.payload_kg(); }
  const std::vector<std::vector<std::size_t>>& mode_ranks_by_axis() const { return ranks_; }

  /// @throws native::InvalidArgumentError (field "joint_angles") for a
  ///   state without one finite angle per joint of the model; native::Error
  ///   code NotConverged where the springs cannot hold the arm.
  AxisModalParams ModesAt(const RobotState& state) override;

 private:
  std::vector<std::vector<std::size_t>> ranks_;
  util::ArmModelModes modes_;
  util::ArmModelModesWorkspace workspace_;
};

}  // namespace vantrel::control::runtime
