#include "vantrel/control/model/shaper_runtime_feature_schema.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "artifact_json.h"
#include "feature_naming.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/bundle_file.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model {
namespace fs = std::filesystem;
using detail::Json;

namespace {

// No robot has this many base joints: a larger count, declared or implied by
// a name such as "j9223372036854775807_rad", comes from a corrupted file and
// is refused before one reference angle is allocated for each.
constexpr std::int64_t kMaxBaseJointCount = 1024;

// Failures of the lenient reading carry no artifact context.
[[noreturn]] void ThrowInconsistent(const fs::path& manifest_path, const std::string& suffix, const char* field) {
  throw native::ArtifactError(manifest_path.string() + suffix, field);
}

[[noreturn]] void ThrowLocated(const fs::path& manifest_path, const std::string& pointer, const char* text) {
  throw native::ArtifactError(std::string(text) + " (in " + manifest_path.string() + ", at " + pointer + ")", pointer);
}

// Runs `read`. The JSON library's type errors and the decimal conversion's
// errors (std::stod's) name neither the file nor the value: they keep their
// text, followed by both, as the reader's own ArtifactError.
template <typename Read>
auto Located(const fs::path& manifest_path, const std::string& pointer, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const Json::type_error& error) {
    ThrowLocated(manifest_path, pointer, error.what());
  } catch (const std::invalid_argument& error) {
    ThrowLocated(manifest_path, pointer, error.what());
  } catch (const std::out_of_range& error) {
    ThrowLocated(manifest_path, pointer, error.what());
  }
}

// Numbers of a ';'-separated list, cut and trimmed as a lenient list of
// names; std::stod reads each item's longest numeric prefix and throws
// std::invalid_argument / std::out_of_range.
std::vector<double> ParseAngleList(const Json& list) {
  std::vector<double> angles;
  for (const std::string& item : detail::ReadLenientStringList(list)) {
    angles.push_back(std::stod(item));
  }
  return angles;
}

std::vector<std::string> DeriveUnits(const std::vector<std::string>& names, const fs::path& manifest_path) {
  std::vector<std::string> units;
  units.reserve(names.size());
  for (const std::string& name : names) {
    const std::optional<std::string_view> unit = detail::ExpectedFeatureUnit(name);
    if (!unit) {
      ThrowInconsistent(manifest_path, " unsupported feature " + name, "/feature_names");
    }
    units.emplace_back(*unit);
  }
  return units;
}

std::int64_t DerivedBaseJointCount(const std::vector<std::string>& names) {
  std::int64_t count = 0;
  for (const std::string& name : names) {
    if (const std::optional<std::int64_t> index = detail::BaseJointFeatureIndex(name, kMaxBaseJointCount)) {
      count = std::max(count, *index + 1);
    }
  }
  return count;
}

std::int64_t ReadBaseJointCount(const Json& manifest, std::int64_t derived, const fs::path& manifest_path) {
  std::int64_t count = derived;
  if (manifest.contains("base_joint_count")) {
    const std::optional<std::int64_t> declared =
        Located(manifest_path, "/base_joint_count", [&] { return detail::ToInt64(manifest.at("base_joint_count")); });
    count = declared.value_or(std::numeric_limits<std::int64_t>::max());
    if (!declared || count < derived) {
      ThrowInconsistent(manifest_path, " base joint count is inconsistent", "/base_joint_count");
    }
  }
  if (count > kMaxBaseJointCount) {
    ThrowInconsistent(manifest_path, " base joint count is inconsistent", "/base_joint_count");
  }
  return count;
}

std::vector<double> ReadReferenceAngles(const Json& manifest, std::int64_t base_joint_count,
                                        const fs::path& manifest_path) {
  std::vector<double> angles;
  const Json* given = manifest.contains("base_joint_reference_angles") ? &manifest.at("base_joint_reference_angles")
                                                                         : nullptr;
  if (given != nullptr && given->is_array()) {
    angles.reserve(given->size());
    for (std::size_t i = 0; i < given->size(); ++i) {
      const std::string pointer = "/base_joint_reference_angles/" + std::to_string(i);
      angles.push_back(Located(manifest_path, pointer, [&] { return (*given)[i].get<double>(); }));
    }
  } else if (given != nullptr && given->is_string()) {
    angles = Located(manifest_path, "/base_joint_reference_angles", [&] { return ParseAngleList(*given); });
  } else {
    angles.assign(static_cast<std::size_t>(base_joint_count), 0.0);
  }
  const bool all_finite = std::all_of(angles.begin(), angles.end(), [](double a) { return std::isfinite(a); });
  if (static_cast<std::int64_t>(angles.size()) != base_joint_count || !all_finite) {
    ThrowInconsistent(manifest_path, " base reference angles are inconsistent", "/base_joint_reference_angles");
  }
  return angles;
}

// The 32-bit two's complement integer of the low 32 bits of `bits`, written
// out so that no narrowing conversion depends on the compiler.
std::int64_t LowSigned32Bits(std::uint64_t bits) {
  const std::int64_t low = static_cast<std::int64_t>(bits & 0xFFFFFFFFu);
  return low > std::numeric_limits<std::int32_t>::max() ? low - (std::int64_t{1} << 32) : low;
}

// Read as a 32-bit integer: true is 1 and false 0; a JSON integer of any
// size keeps its low 32 bits (two's complement), which is well defined. A
// float is truncated toward zero, and refused when the result is no 32-bit
// integer: narrowing it would be undefined.
std::int64_t ReadCalibrationSchemaVersion(const Json& manifest, const fs::path& manifest_path) {
  if (!manifest.contains("calibration_schema_version")) {
    return 1;
  }
  const Json& value = manifest.at("calibration_schema_version");
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  if (value.is_number_integer()) {  // signed or unsigned
    return LowSigned32Bits(value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                      : static_cast<std::uint64_t>(value.get<std::int64_t>()));
  }
  const std::optional<std::int64_t> version =  // a float, or the type error
      Located(manifest_path, "/calibration_schema_version", [&] { return detail::ToInt64(value); });
  if (!version || *version < std::numeric_limits<std::int32_t>::min() ||
      *version > std::numeric_limits<std::int32_t>::max()) {
    ThrowInconsistent(manifest_path, " calibration schema version is out of range", "/calibration_schema_version");
  }
  return *version;
}

}  // namespace

ShaperRuntimeFeatureSchema ShaperRuntimeFeatureSchema::Legacy() {
  ShaperRuntimeFeatureSchema schema;
  schema.feature_names = {"v_deg", "r_mm", "inertia"};
  schema.feature_units = {"deg", "mm", "kg_m2"};
  schema.input_feature_count = 3;
  schema.base_joint_count = 0;
  schema.calibration_schema_version = 1;
  return schema;
}

bool ShaperRuntimeFeatureSchema::is_legacy() const noexcept {
  return feature_names.size() == 3 && feature_names[0] == "v_deg" && feature_names[1] == "r_mm" &&
         feature_names[2] == "inertia";
}

ShaperRuntimeFeatureSchema LoadShaperRuntimeFeatureSchema(const fs::path& directory) {
  const fs::path manifest_path = directory / MODEL_BUNDLE_FILENAME;
  if (!native::bundle_file::Exists(manifest_path)) {
    return ShaperRuntimeFeatureSchema::Legacy();
  }
  const Json manifest = detail::ReadArtifactJson(manifest_path, /*strict=*/true);
  detail::RequireObjectRoot(manifest, manifest_path);
  const std::string model_type =
      Located(manifest_path, "/model_type", [&] { return manifest.value("model_type", std::string()); });
  if (model_type == ToString(ModelType::JOINT_CONTROLLER) ||
      !manifest.contains("feature_names")) {
    return ShaperRuntimeFeatureSchema::Legacy();
  }
  ShaperRuntimeFeatureSchema schema;
  schema.feature_names = detail::ReadLenientStringList(manifest.at("feature_names"));
  if (schema.feature_names.empty()) {
    return ShaperRuntimeFeatureSchema::Legacy();
  }
  if (manifest.contains("feature_units")) {
    schema.feature_units = detail::ReadLenientStringList(manifest.at("feature_units"));
  }
  if (schema.feature_units.empty()) {
    schema.feature_units = DeriveUnits(schema.feature_names, manifest_path);
  }
  const auto name_count = static_cast<std::int64_t>(schema.feature_names.size());
  if (static_cast<std::int64_t>(schema.feature_units.size()) != name_count) {
    ThrowInconsistent(manifest_path, " feature name/unit count differs", "/feature_units");
  }
  if (manifest.contains("input_feature_count") &&
      Located(manifest_path, "/input_feature_count",
              [&] { return detail::ToInt64(manifest.at("input_feature_count")); }) != name_count) {
    ThrowInconsistent(manifest_path, " input feature count differs", "/input_feature_count");
  }
  schema.input_feature_count = name_count;
  schema.base_joint_count =
      ReadBaseJointCount(manifest, DerivedBaseJointCount(schema.feature_names), manifest_path);
  schema.base_joint_reference_angles = ReadReferenceAngles(manifest, schema.base_joint_count, manifest_path);
  schema.calibration_schema_version = ReadCalibrationSchemaVersion(manifest, manifest_path);
  return schema;
}

}  // namespace vantrel::control::model
