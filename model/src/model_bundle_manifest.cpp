/*
 * Turns a parsed shaper manifest into a feature schema plus the axis count, weights path, artifact
 * version and domain, throwing at the first value that does not fit. The order of the checks
 * matters: versions come before anything that depends on them, and list lengths are compared
 * before code indexes one list by another's positions. The helpers each take one aspect and report
 * through Fail, which attaches the path, JSON pointer and context. No state is shared except the
 * constant key sets.
 */
#include "model_bundle_manifest.h"

#include <cmath>
#include <string>

#include "feature_naming.h"
#include "manifest_domain.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model::detail {
namespace fs = std::filesystem;

namespace {

const KeySet kRequiredKeys = {
    "artifact_filenames",   "base_joint_count",    "base_joint_reference_angles", "calibration_schema_version",
    "feature_names",        "feature_units",       "input_feature_count",         "model_type",
    "native_artifact_filename", "native_artifact_schema_version", "num_axes",     "output_sensor",
    "schema_version"};

// Starts from the required keys, so a key added there is permitted without a second entry here;
// the four inserted ones are optional.
KeySet PermittedKeys() {
  KeySet permitted = kRequiredKeys;
  permitted.insert({"metadata", "imu_to_tcp_rotation_provenance", "domain", "calibrated_with"});
  return permitted;
}

// Every failure of the manifest names it twice: path text first in the
// message, and as the artifact context.
template <typename ErrorClass>
[[noreturn]] void Fail(const fs::path& manifest_path, const std::string& suffix, std::string field) {
  throw ErrorClass(manifest_path.string() + suffix, std::move(field), ArtifactContext(manifest_path));
}

// Builds the JSON pointer of an array element: "/feature_names" and 2 give "/feature_names/2".
std::string Position(const char* pointer, std::size_t index) { return pointer + std::string("/") + std::to_string(index); }

std::int64_t ReadSchemaVersions(const Json& manifest, const fs::path& manifest_path) {
  const std::int64_t schema_version = ReadPositiveInteger(manifest, "schema_version", manifest_path, "");
  // The artifact version is not read at all under an unknown manifest version.
  if (schema_version != 1) RefuseManifestArtifactVersion(manifest_path, "");
  const std::int64_t artifact_version =
      ReadPositiveInteger(manifest, "native_artifact_schema_version", manifest_path, "");
  // Either artifact version passes; which one it was is returned, because the weights reader has
  // to be told.
  if (artifact_version != SHAPER_CORE_ARTIFACT_VERSION && artifact_version != SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION) {
    RefuseManifestArtifactVersion(manifest_path, "; native_artifact_schema_version " +
                                                     std::to_string(artifact_version) + " is neither " +
                                                     std::to_string(SHAPER_CORE_ARTIFACT_VERSION) + " nor " +
                                                     std::to_string(SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION));
  }
  return artifact_version;
}

// Base-joint features must fill the first slots in joint order. With base_joint_count 2, names[0]
// and names[1] must be the names of joints 0 and 1, and no later entry may be a base-joint name. A
// count of 0 skips the first loop, so any base-joint name is then refused.
void CheckFeatureNaming(const std::vector<std::string>& names, std::int64_t base_joint_count,
                        const fs::path& manifest_path) {
  for (std::int64_t i = 0; i < base_joint_count; ++i) {
    const auto position = static_cast<std::size_t>(i);
    // The size test comes first and guards the indexing. It also ends the loop early for a huge
    // declared count: one correct name with a count of 3 fails at "/feature_names/1", the first
    // missing slot.
    if (position >= names.size() || names[position] != BaseJointFeatureName(i)) {
      Fail<native::ArtifactError>(manifest_path, " base-joint features must be a consecutive prefix",
                                  Position("/feature_names", std::min(position, names.size())));
    }
  }
  for (auto i = static_cast<std::size_t>(base_joint_count); i < names.size(); ++i) {
    if (IsBaseJointFeatureName(names[i])) {
      Fail<native::ArtifactError>(manifest_path, " contains an out-of-prefix base feature",
                                  Position("/feature_names", i));
    }
  }
}

std::vector<double> ReadReferenceAngles(const Json& manifest, std::int64_t base_joint_count,
                                        const fs::path& manifest_path) {
  const Json& value = manifest.at("base_joint_reference_angles");
  // The array test is needed beside the count: a bare number also reports size 1 and would
  // otherwise pass for a single joint. With no base joints the array must be present but empty.
  if (!value.is_array() || static_cast<std::int64_t>(value.size()) != base_joint_count) {
    Fail<native::ArtifactError>(manifest_path, " base reference-angle count disagrees",
                                "/base_joint_reference_angles");
  }
  std::vector<double> angles;
  angles.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Tested before the conversion, so that a null, string or boolean is refused with its own
    // position.
    if (!value[i].is_number()) {
      Fail<native::ArtifactError>(manifest_path, " base reference angles must be numeric",
                                  Position("/base_joint_reference_angles", i));
    }
    const double angle = value[i].get<double>();
    if (!std::isfinite(angle)) {
      Fail<native::ArtifactError>(manifest_path, " base reference angles must be finite",
                                  Position("/base_joint_reference_angles", i));
    }
    angles.push_back(angle);
  }
  return angles;
}

// Expects units to be at least as long as names, since it indexes units by the name's position;
// the caller compares the lengths first.
void CheckFeatureUnits(const std::vector<std::string>& names, const std::vector<std::string>& units,
                       const fs::path& manifest_path) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::optional<std::string_view> expected = ExpectedFeatureUnit(names[i]);
    // An unknown name has no unit to compare with, so the error points at the name; a wrong unit
    // for a known name points into feature_units instead.
    if (!expected) {
      Fail<native::ArtifactError>(manifest_path, " unsupported feature " + names[i], Position("/feature_names", i));
    }
    if (units[i] != *expected) {
      Fail<native::ArtifactError>(manifest_path, " feature unit does not match feature name",
                                  Position("/feature_units", i));
    }
  }
}

}  // namespace

// The field is "/schema_version" even when `detail` complains about the artifact version, so
// callers can treat both refusals alike.
void RefuseManifestArtifactVersion(const fs::path& manifest_path, const std::string& detail) {
  Fail<native::UnsupportedError>(manifest_path, " uses an unsupported schema version" + detail, "/schema_version");
}

ShaperRuntimeFeatureSchema ReadModelBundleManifest(const Json& manifest, const fs::path& manifest_path,
                                                   std::int64_t& axis_count, fs::path& weights_path,
                                                   std::int64_t& artifact_version,
                                                   std::optional<ModelBundleDomain>& domain) {
  // Built on the first call and reused by later ones.
  static const KeySet permitted = PermittedKeys();
  RequireObjectRoot(manifest, manifest_path);
  RequireExactKeys(manifest, kRequiredKeys, permitted, manifest_path, "");
  // Kept in a local until the end, so that a later failure leaves the caller's artifact_version
  // alone.
  const std::int64_t selected_version = ReadSchemaVersions(manifest, manifest_path);

  const std::string model_type = ReadNonemptyString(manifest, "model_type", manifest_path, "");
  if (model_type != ToString(ModelType::SHAPER)) {
    Fail<native::UnsupportedError>(manifest_path, " uses unsupported model type " + model_type, "/model_type");
  }
  axis_count = ReadPositiveInteger(manifest, "num_axes", manifest_path, "");
  // The results of this call and the next are dropped: both fields are checked for form but do not
  // influence the schema.
  ReadNonemptyString(manifest, "output_sensor", manifest_path, "");
  ReadUniqueStringArray(manifest, "artifact_filenames", manifest_path, "");
  const std::string artifact_filename = ReadNonemptyString(manifest, "native_artifact_filename", manifest_path, "");
  // Just one filename is accepted, so the path joined below never depends on free text from the
  // manifest.
  if (artifact_filename != SHAPER_CORE_ARTIFACT_FILENAME) {
    Fail<native::UnsupportedError>(manifest_path, " selects an unsupported native artifact",
                                   "/native_artifact_filename");
  }

  ShaperRuntimeFeatureSchema schema;
  schema.feature_names = ReadUniqueStringArray(manifest, "feature_names", manifest_path, "");
  schema.feature_units = ReadNonemptyStringArray(manifest, "feature_units", manifest_path, "");
  const std::int64_t input_feature_count = ReadPositiveInteger(manifest, "input_feature_count", manifest_path, "");
  const auto name_count = static_cast<std::int64_t>(schema.feature_names.size());
  // All three lengths must agree: 3 names and 3 units with an input_feature_count of 4 are
  // refused. CheckFeatureUnits relies on this.
  if (static_cast<std::int64_t>(schema.feature_units.size()) != name_count || input_feature_count != name_count) {
    Fail<native::ArtifactError>(manifest_path, " feature metadata lengths disagree", "/feature_names");
  }
  schema.input_feature_count = name_count;
  schema.base_joint_count = ReadNonnegativeInteger(manifest, "base_joint_count", manifest_path, "");
  // Runs before the reference angles are read, and so ensures that base_joint_count is no larger
  // than the number of names.
  CheckFeatureNaming(schema.feature_names, schema.base_joint_count, manifest_path);
  schema.base_joint_reference_angles = ReadReferenceAngles(manifest, schema.base_joint_count, manifest_path);

  schema.calibration_schema_version = ReadPositiveInteger(manifest, "calibration_schema_version", manifest_path, "");
  // Version 3 still passes; 4 is refused.
  if (schema.calibration_schema_version > 3) {
    Fail<native::UnsupportedError>(
        manifest_path, std::string(" uses unsupported calibration schema version") + kRemediationHint,
        "/calibration_schema_version");
  }
  CheckFeatureUnits(schema.feature_names, schema.feature_units, manifest_path);
  std::optional<ModelBundleDomain> read_domain =
      ReadManifestDomain(manifest, manifest_path, schema.base_joint_count);

  // The checks are over, so these three outputs change together.
  weights_path = manifest_path.parent_path() / artifact_filename;
  artifact_version = selected_version;
  domain = std::move(read_domain);
  return schema;
}

}  // namespace vantrel::control::model::detail
