#pragma once

#include <cstdint>
#include <string_view>

#include "vantrel/control/model/model_type.h"

namespace vantrel::control::model {

/// Manifest file name inside every model bundle directory.
inline constexpr std::string_view MODEL_BUNDLE_FILENAME = "model_bundle.json";
/// The only accepted network weights artifact of a shaper network bundle.
inline constexpr std::string_view SHAPER_CORE_ARTIFACT_FILENAME = "shaper_models.native.json";
/// Version of the weights artifact format with two modes per axis: every
/// axis has an order head of width 1 and a mode head of width 4. A
/// manifest's `native_artifact_schema_version` selects it or
/// `SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION`, and the artifact's `version`
/// must equal the manifest's.
inline constexpr std::int64_t SHAPER_CORE_ARTIFACT_VERSION = 1;
/// Version of the opt-in weights artifact format whose axes carry one to
/// `SHAPER_CORE_MAX_MODES_PER_AXIS` modes each: an axis's mode head has
/// width 2·m for its m modes, mode k being outputs 2k (ωn in rad/s) and
/// 2k + 1 (ln ζ); the order head keeps width 1.
inline constexpr std::int64_t SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION = 2;
/// The most modes one axis of a multi-mode artifact carries.
inline constexpr std::int64_t SHAPER_CORE_MAX_MODES_PER_AXIS = 4;
/// The most hidden (body) layers one axis's network may have. Bundles have
/// two to four; a network hundreds deep only compounds rounding and, in
/// single precision, overflows into NaN.
inline constexpr std::int64_t SHAPER_CORE_MAX_BODY_LAYERS = 64;
/// Joint-controller artifact read when the manifest names none.
inline constexpr std::string_view JOINT_CONTROLLER_ARTIFACT_FILENAME = "joint_controller_models.json";
/// Model type of a joint-controller bundle.
inline constexpr ModelType JOINT_CONTROLLER_MODEL_TYPE = ModelType::JOINT_CONTROLLER;
/// A base-joint feature is named prefix, joint index in decimal, suffix: "j0_rad".
inline constexpr std::string_view SHAPER_FEATURE_BASE_PREFIX = "j";
inline constexpr std::string_view SHAPER_FEATURE_BASE_SUFFIX = "_rad";
/// A mass-matrix feature is named prefix, joint index k in decimal without
/// leading zeros, suffix: "m0_kg_m2", diagonal entry k of the joint-space mass
/// matrix.
inline constexpr std::string_view SHAPER_FEATURE_MASS_MATRIX_PREFIX = "m";
inline constexpr std::string_view SHAPER_FEATURE_MASS_MATRIX_SUFFIX = "_kg_m2";
/// A gravity feature is named prefix, joint index k in decimal without leading
/// zeros, suffix: "g1_n_m", the generalised gravity torque of joint k.
inline constexpr std::string_view SHAPER_FEATURE_GRAVITY_PREFIX = "g";
inline constexpr std::string_view SHAPER_FEATURE_GRAVITY_SUFFIX = "_n_m";

}  // namespace vantrel::control::model
