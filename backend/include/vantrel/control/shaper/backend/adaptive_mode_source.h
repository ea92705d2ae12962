#pragma once

#include <cstdint>

namespace vantrel::control::shaper::backend {

/// Where `ModalInferenceStrategy::ADAPTIVE` takes each pose's modes from
/// (and `FIXED`, where it infers them at the braking onset's pose).
enum class AdaptiveModeSource : std::int32_t {
  /// The bundle's networks, as every session before this setting.
  NETWORK = 0,
  /// The bundle's arm model itself (its manifest's `metadata.arm_model`,
  /// the file a calibration writes inside the bundle), at the session's
  /// payload, for the ranks each axis is shaped for
  /// (`metadata.mode_ranks_by_axis`): the modes the networks were trained
  /// to give, computed from the model rather than approximated by
  /// networks: solved at sparse poses of the path and held in between,
  /// each frequency within 0.1 % of the exact one and each damping ratio
  /// within 1e-3 (`util::ArmModelModes::HeldModesAt`). The features are
  /// not built; the joint box, the out-of-domain setting, the
  /// mode-count latch and the fallback apply as to the networks' modes.
  ARM_MODEL = 1,
};

}  // namespace vantrel::control::shaper::backend
