// ADAPTIVE modes from the bundle's arm model instead of its networks
// (opt-in): the networks approximate the model's modes to a few per cent,
// with ripples along a move that a pose-following shaper turns into
// vibration; the model's own modes have neither.

#include <string>
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/model/bundle_arm_model.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model_file.h"

namespace vantrel::control::shaper::backend {

void ShaperCore::Impl::InstallArmModelModes() {
  if (configuration.adaptive_mode_source != AdaptiveModeSource::ARM_MODEL) return;
  const std::optional<model::BundleArmModel> named =
      model::ReadBundleArmModel(configuration.model_directory, configuration.num_axes);
  if (!named) {
    throw native::InvalidArgumentError(
        "adaptive_mode_source 'arm_model' needs a bundle trained on an arm model; the bundle " +
            configuration.model_directory.string() +
            " names none (its manifest's metadata has no arm_model): calibrate it with vantrel-calibrate "
            "recordings, or shape with adaptive_mode_source 'network'",
        "adaptive_mode_source");
  }
  arm_model = util::ReadArmModelFile(named->arm_model_file.string(), configuration.urdf_filepath.string());
  arm_model_ranks = named->mode_ranks_by_axis;
  arm_model_modes.emplace(*arm_model, arm_model_ranks, configuration.tcp_payload_mass_kg);
  inference_service.SetPoseModeSource(&*arm_model_modes);
}

std::optional<runtime::ArmModelModeSource> ShaperCore::Impl::ArmModelModesAt(double mass_kg) const {
  if (!arm_model) return std::nullopt;
  return std::optional<runtime::ArmModelModeSource>(std::in_place, *arm_model, arm_model_ranks, mass_kg);
}

}  // namespace vantrel::control::shaper::backend
