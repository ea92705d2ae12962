// ADAPTIVE modes from the bundle's arm model instead of its networks
// (opt-in): the networks approximate the model's modes to a few per cent,
// with ripples along a move that a pose-following shaper turns into
// vibration; the model's own modes have neither.

#include <string>
#include <utility>
#include <vector>

#include "shaper_core_impl.h"
#include "vantrel/control/model/bundle_arm_model.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model_file.h"

namespace vantrel::control::shaper::backend {

namespace {

// The bundle's arm model, the file it is read from and the ranks each axis
// is shaped for.
struct NamedArmModel {
  util::ArmModel model;
  std::string file;
  std::vector<std::vector<std::size_t>> ranks;
};

NamedArmModel ReadNamedArmModel(const BackendConfiguration& configuration) {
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
  const std::string file = named->arm_model_file.string();
  return {util::ReadArmModelFile(file, configuration.urdf_filepath.string()), file, named->mode_ranks_by_axis};
}

}  // namespace

std::string ListedNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

void RequireArmModelJoints(const util::ArmModel& model, const std::vector<std::string>& session_joints,
                           const std::string& model_source, const std::string& field) {
  const util::Dynamics robot(model.urdf_path, std::nullopt, 0.0, Eigen::Vector3d::Zero(), model.selection);
  if (robot.joint_names() == session_joints) return;
  std::vector<std::string> held;
  for (const auto& entry : model.selection.held_joints) held.push_back(entry.first);
  throw native::InvalidArgumentError(
      model_source + " moves the joints " + ListedNames(robot.joint_names()) + " (holding " +
          (held.empty() ? std::string("none") : ListedNames(held)) + "), but the session's columns are " +
          ListedNames(session_joints) +
          ": the model must move the joints the session's bundle was calibrated on and hold the others",
      field);
}

BackendConfiguration WithArmModelPayload(BackendConfiguration configuration) {
  if (configuration.adaptive_mode_source != AdaptiveModeSource::ARM_MODEL || configuration.tcp_payload_mass_stated) {
    return configuration;
  }
  // The modes move with the payload: a session that states none takes the
  // arm model's default, or is refused, never shaped for 0 kg unsaid.
  const NamedArmModel named = ReadNamedArmModel(configuration);
  configuration.tcp_payload_mass_kg =
      util::ResolveArmModelPayload(named.model, std::nullopt, named.file, "tcp_payload_mass_kg").kg;
  configuration.tcp_payload_mass_stated = true;
  return configuration;
}

void ShaperCore::Impl::InstallArmModelModes() {
  if (configuration.adaptive_mode_source != AdaptiveModeSource::ARM_MODEL) return;
  NamedArmModel named = ReadNamedArmModel(configuration);
  // The file is read against the session's URDF, but may hold other joints
  // than the bundle's own selection.
  RequireArmModelJoints(named.model, joint_names, named.file, "urdf.held_joints");
  arm_model = std::move(named.model);
  arm_model_ranks = std::move(named.ranks);
  arm_model_modes.emplace(*arm_model, arm_model_ranks, configuration.tcp_payload_mass_kg);
  inference_service.SetPoseModeSource(&*arm_model_modes);
}

std::optional<runtime::ArmModelModeSource> ShaperCore::Impl::ArmModelModesAt(double mass_kg) const {
  if (!arm_model) return std::nullopt;
  return std::optional<runtime::ArmModelModeSource>(std::in_place, *arm_model, arm_model_ranks, mass_kg);
}

}  // namespace vantrel::control::shaper::backend
