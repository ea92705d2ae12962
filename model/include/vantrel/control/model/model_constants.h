#pragma once

#include <cstdint>
#include <string_view>

#include "vantrel/control/model/model_type.h"

namespace vantrel::control::model {

/// Manifest file name inside every model bundle directory.
inline constexpr std::string_view MODEL_BUNDLE_FILENAME = "model_bundle.json";
/// The only accepted network weights artifact of a shaper network bundle.
inline constexpr std::string_view SHAPER_CORE_ARTIFACT_FILENAME = "shaper_models.native.json";
/// Version of the weights artifact format; a manifest's
/// `native_artifact_schema_version` must equal it.
inline constexpr std::int64_t SHAPER_CORE_ARTIFACT_VERSION = 1;
/// Joint-controller artifact read when the manifest names none.
inline constexpr std::string_view JOINT_CONTROLLER_ARTIFACT_FILENAME = "joint_controller_models.json";
/// Model type of a joint-controller bundle.
inline constexpr ModelType JOINT_CONTROLLER_MODEL_TYPE = ModelType::JOINT_CONTROLLER;
/// A base-joint feature is named prefix, joint index in decimal, suffix: "j0_rad".
inline constexpr std::string_view SHAPER_FEATURE_BASE_PREFIX = "j";
inline constexpr std::string_view SHAPER_FEATURE_BASE_SUFFIX = "_rad";

}  // namespace vantrel::control::model
