#pragma once

#include "vantrel/control/runtime/modal_inference_records.h"
#include "vantrel/control/runtime/robot_state.h"

namespace vantrel::control::runtime {

/// Where a `ModalInferenceService` takes each pose's modes from in place of
/// its bundle's networks (`ModalInferenceService::SetPoseModeSource`).
///
/// The service treats what a source gives as it treats the networks'
/// proposals: every axis's mode count is latched, an invalid mode falls
/// back, and the shared-impulse policies combine them.
class PoseModeSource {
 public:
  virtual ~PoseModeSource() = default;

  /// One [modes, 2] matrix of (ω rad/s, ζ) per axis at `state`, the axis's
  /// modes in the order its shaper takes them. A source may remember the
  /// last pose to answer the next one faster; its answer must not depend
  /// on that beyond rounding.
  virtual AxisModalParams ModesAt(const RobotState& state) = 0;
};

}  // namespace vantrel::control::runtime
