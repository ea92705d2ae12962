#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::control::model {

/// Which network inputs the modal feature service computes for a robot state:
/// the ordered feature names with their units, the input width, how many
/// leading features are base-joint angles with the reference angles of those
/// joints, and the bundle's calibration schema version.
///
/// A plain record: the type enforces nothing. Every schema the model library
/// produces has `input_feature_count` equal to the number of names and one
/// unit per name.
struct ShaperRuntimeFeatureSchema {
  std::vector<std::string> feature_names;   ///< network inputs in input order
  std::vector<std::string> feature_units;   ///< unit of each feature ("rad", "deg", "mm", "kg_m2", "kg", "n_m")
  std::int64_t input_feature_count = 0;     ///< number of network inputs
  std::int64_t base_joint_count = 0;        ///< number of base joints whose angles are features
  std::vector<double> base_joint_reference_angles;  ///< training base pose, one angle (rad) per base joint
  std::int64_t calibration_schema_version = 1;

  /// "v_deg", "r_mm", "inertia" with units "deg", "mm", "kg_m2", three inputs,
  /// no base joints, calibration schema version 1.
  static ShaperRuntimeFeatureSchema Legacy();

  /// True exactly when the names are "v_deg", "r_mm", "inertia" in this order;
  /// units, counts and base joints are not looked at.
  bool is_legacy() const noexcept;
};

/// Reads the feature schema of the bundle in `directory` from its
/// "model_bundle.json" alone, leniently: lists may be ';'-separated strings,
/// missing units, counts and reference angles are derived, further keys are
/// ignored, and base-joint features need not lead the list.
/// `calibration_schema_version` is read as a 32-bit integer: true is 1, false
/// 0, a JSON integer keeps its low 32 bits (two's complement) and a float is
/// truncated toward zero.
///
/// Returns the legacy schema when the manifest does not exist, names the
/// joint-controller model type, or lists no feature names.
///
/// @throws native::NotFoundError when the manifest cannot be opened (also
///   when it is not a regular file, which is never opened).
/// @throws native::ArtifactError when it is not valid JSON (a repeated key
///   included), its root is not an object, or its feature metadata is
///   inconsistent: an underivable unit (field "/feature_names"), unit and name
///   counts that differ ("/feature_units"), a differing
///   `input_feature_count`, a base-joint count below the one the names need
///   or above any robot's ("/base_joint_count"), reference angles of the wrong
///   count or not finite ("/base_joint_reference_angles"), or a float
///   `calibration_schema_version` whose truncation is outside the 32-bit
///   range ("/calibration_schema_version").
/// @throws native::ArtifactError for a value of the wrong JSON type
///   ("/model_type", "/input_feature_count", "/base_joint_count",
///   "/base_joint_reference_angles/<i>", "/calibration_schema_version") and
///   for a ';'-separated reference angle that is no decimal number or
///   overflows ("/base_joint_reference_angles"): the message is the JSON
///   library's ("[json.exception.type_error.302] type must be number, but is
///   string") or std::stod's ("stod") followed by " (in <manifest>, at
///   <pointer>)", and the field is that pointer.
ShaperRuntimeFeatureSchema LoadShaperRuntimeFeatureSchema(const std::filesystem::path& directory);

}  // namespace vantrel::control::model
