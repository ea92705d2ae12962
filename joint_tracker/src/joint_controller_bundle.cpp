/*
 * Reads a bundle directory into checked axis records and builds a runtime model for each requested
 * axis that has one. An optional manifest is read first, because it can name a different artifact
 * file, and the artifact then supplies the records. The structure of the whole artifact is checked
 * before requested axes are matched to records, while the numerical checks run only on the matched
 * models. A broken rule ends the load with an exception, so callers do not receive a partly filled
 * bundle.
 */
#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "bundle_json_readers.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"
#include "vantrel/native/bundle_file.h"

namespace vantrel::joint_tracker::detail {

namespace {

using bundle_json::Json;
using bundle_json::ReadFiniteNumberField;
using bundle_json::ReadIntegerField;
using bundle_json::ReadJsonFile;
using bundle_json::ReadNumericArrayField;
using bundle_json::ReadStringField;
using bundle_json::RequireJsonField;

constexpr const char* kModelType = "joint_controller_tf_v1";

// The manifest and the artifact both go through this exact, case-sensitive comparison.
void RequireModelType(const std::string& model_type, const std::string& path) {
  if (model_type != kModelType) {
    throw std::runtime_error(path + " uses unsupported joint-controller model type " + model_type + ".");
  }
}

[[noreturn]] void FailUnsupportedVersion(const std::string& path, std::int32_t version) {
  throw std::runtime_error(path + " field schema_version " + std::to_string(version) +
                           " is unsupported; expected schema version 1.");
}

// The manifest's schema version, and the artifact path it names when it
// lists artifact file names.
std::int32_t ReadManifest(const std::filesystem::path& manifest_path, const std::filesystem::path& directory,
                          std::filesystem::path& artifact_path) {
  const std::string path = manifest_path.string();
  const Json manifest = ReadJsonFile(manifest_path);
  const std::int32_t version = ReadIntegerField(manifest, "schema_version", path);
  if (version != 1) {
    FailUnsupportedVersion(path, version);
  }
  RequireModelType(ReadStringField(manifest, "model_type", path), path);
  // The field reads above have already refused a manifest that is not an object, so `find` looks
  // up a key here. If the field is absent, `artifact_path` keeps the default the caller put in it.
  const auto names = manifest.find("artifact_filenames");
  if (names != manifest.end()) {
    if (!names->is_array() || names->empty()) {
      throw std::runtime_error(path + " field artifact_filenames must be a nonempty array.");
    }
    // All entries are type-checked before one is used, because `get_ref` on another type would
    // throw the library's own error, without the file's path.
    for (const Json& name : *names) {
      if (!name.is_string()) {
        throw std::runtime_error(path + " field artifact_filenames must contain only strings.");
      }
    }
    // The first entry is opened; every entry must lead into the bundle.
    for (const Json& name : *names) {
      const std::string& entry = name.get_ref<const std::string&>();
      // An empty refusal means that the entry is accepted.
      const std::string refusal = native::bundle_file::EntryRefusal(directory, entry);
      if (!refusal.empty()) {
        throw std::runtime_error(path + " field artifact_filenames must name a file inside the bundle directory: " +
                                 refusal + ".");
      }
    }
    artifact_path = directory / names->front().get<std::string>();
  }
  return version;
}

// Reads the fields in a fixed order, so a record with several faults reports the first in this
// order. `poles` may be an empty array, unlike the two coefficient arrays. The sign and uniqueness
// of `axis` are left to the caller, which sees all the records together.
JointControllerAxisModel ReadAxis(const Json& record, const std::string& path) {
  JointControllerAxisModel axis;
  axis.axis = ReadIntegerField(record, "axis", path);
  axis.selected_pose = ReadIntegerField(record, "selected_pose", path);
  axis.numerator = ReadNumericArrayField(record, "numerator", path);
  axis.denominator = ReadNumericArrayField(record, "denominator", path);
  const Json& poles = RequireJsonField(record, "poles", path);
  if (!poles.is_array()) {
    throw std::runtime_error(path + " field poles must be an array.");
  }
  for (const Json& pole : poles) {
    ComplexValue value;
    value.real = ReadFiniteNumberField(pole, "real", path);
    value.imag = ReadFiniteNumberField(pole, "imag", path);
    axis.poles.push_back(value);
  }
  axis.natural_frequency_rad_s = ReadFiniteNumberField(record, "natural_frequency_rad_s", path);
  axis.natural_frequency_hz = ReadFiniteNumberField(record, "natural_frequency_hz", path);
  axis.damping_ratio = ReadFiniteNumberField(record, "damping_ratio", path);
  axis.measured_frequency_min_hz = ReadFiniteNumberField(record, "measured_frequency_min_hz", path);
  axis.measured_frequency_max_hz = ReadFiniteNumberField(record, "measured_frequency_max_hz", path);
  return axis;
}

// The optimisers realise, discretise and predict with every loaded model: a
// model they cannot realise, one too large to compute with in reasonable
// time, or one whose impulse response never dies out is refused here, where
// the file and the axis are known.
void RequireUsableModel(const JointAxisRuntimeModel& model) {
  const JointControllerAxisModel& record = model.source_model;
  const std::string where = ModelLocation(model);
  // The array reader refuses empty arrays, so the subtraction cannot wrap around; three
  // coefficients give order 2. The limit is tested first so that an oversized model is refused
  // before any work is spent on realising it.
  const std::size_t order = record.denominator.size() - 1;
  if (order > kMaxControllerModelOrder) {
    throw std::runtime_error("Transfer function denominator order must not exceed " +
                             std::to_string(kMaxControllerModelOrder) + ", got " + std::to_string(order) + "." + where);
  }
  // Only the exception matters here, and the realised system is discarded. The error is rethrown
  // as `std::runtime_error`, the type used for other faults in the bundle's contents, with the
  // file and axis appended.
  try {
    RealizeTransferFunction(record.numerator, record.denominator);
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(error.what() + where);
  }
  if (!IsHurwitzStable(record.denominator)) {
    throw std::runtime_error(
        "Transfer function must be asymptotically stable: every root of the denominator must have a negative real "
        "part." +
        where);
  }
}

}  // namespace

// Gives the record's own axis number when a source file is known, because that is the number to
// look for in the file. It can differ from `model.axis`: if requested axis 4 was served by record
// 0, the text says axis 0.
std::string ModelLocation(const JointAxisRuntimeModel& model) {
  if (model.source_path.empty()) {
    return " (axis " + std::to_string(model.axis) + ")";
  }
  return " (in " + model.source_path + ", axis " + std::to_string(model.source_model.axis) + ")";
}

JointControllerModelBundle LoadJointControllerModelBundle(const std::filesystem::path& directory) {
  const std::filesystem::path manifest_path = directory / "model_bundle.json";
  // This default name is used when there is no manifest or the manifest lists no artifact names.
  std::filesystem::path artifact_path = directory / "joint_controller_models.json";
  std::optional<std::int32_t> manifest_version;
  if (native::bundle_file::Exists(manifest_path)) {
    manifest_version = ReadManifest(manifest_path, directory, artifact_path);
  }

  const std::string path = artifact_path.string();
  const Json artifact = ReadJsonFile(artifact_path);
  JointControllerModelBundle bundle;
  bundle.source_path = path;
  bundle.schema_version = ReadIntegerField(artifact, "schema_version", path);
  // The comparison comes before the test for version 1 to give the more useful message. A manifest
  // has already been held to version 1, so an artifact with version 2 is reported as a mismatch
  // beside a manifest and as unsupported without one.
  if (manifest_version && *manifest_version != bundle.schema_version) {
    throw std::runtime_error(manifest_path.string() + " schema_version " + std::to_string(*manifest_version) +
                             " does not match " + path + " schema_version " + std::to_string(bundle.schema_version) +
                             ". Update the manifest and artifact together.");
  }
  if (bundle.schema_version != 1) {
    FailUnsupportedVersion(path, bundle.schema_version);
  }
  bundle.model_type = ReadStringField(artifact, "model_type", path);
  RequireModelType(bundle.model_type, path);
  bundle.num_axes = ReadIntegerField(artifact, "num_axes", path);
  if (bundle.num_axes < 1) {
    throw std::runtime_error(path + " field num_axes must be positive.");
  }
  bundle.output_sensor = ReadStringField(artifact, "output_sensor", path);
  if (bundle.output_sensor.empty()) {
    throw std::runtime_error(path + " field output_sensor must be a nonempty string.");
  }
  const Json& axes = RequireJsonField(artifact, "axes", path);
  if (!axes.is_array()) {
    throw std::runtime_error(path + " field axes must be an array.");
  }
  // Axis numbers must be unique because the runtime loader keys its map by them, and `emplace`
  // would silently keep only the first of two equal ones. Gaps are allowed: records 0, 2 and 5
  // pass with `num_axes` 3.
  std::set<std::int32_t> seen;
  for (const Json& record : axes) {
    JointControllerAxisModel axis = ReadAxis(record, path);
    if (axis.axis < 0) {
      throw std::runtime_error(path + " axis indices must be non-negative.");
    }
    if (!seen.insert(axis.axis).second) {
      throw std::runtime_error(path + " contains duplicate axis " + std::to_string(axis.axis) + ".");
    }
    bundle.axes.push_back(std::move(axis));
  }
  if (static_cast<std::size_t>(bundle.num_axes) != bundle.axes.size()) {
    throw std::runtime_error(path + " num_axes must match the number of axis records.");
  }
  return bundle;
}

// Matches requested axes to records by number, or by position in one special case, and returns the
// models in request order. When `require_all_axes` is false, an axis without a record is left out,
// so the result can be shorter than the request or empty. Callers should therefore identify a
// model by its `axis` and not by its index.
std::vector<JointAxisRuntimeModel> LoadJointControllerRuntimeModels(const std::filesystem::path& directory,
                                                                    const std::vector<std::int32_t>& requested_axis_indices,
                                                                    bool require_all_axes) {
  if (requested_axis_indices.empty()) {
    throw std::invalid_argument("At least one requested axis index is required.");
  }
  if (std::set<std::int32_t>(requested_axis_indices.begin(), requested_axis_indices.end()).size() !=
      requested_axis_indices.size()) {
    throw std::invalid_argument("requested_axis_indices must not contain duplicate axes.");
  }
  const JointControllerModelBundle bundle = LoadJointControllerModelBundle(directory);
  // The map points into `bundle.axes`, which stays valid because `bundle` is const and lives until
  // the function returns. The runtime models copy what they need.
  std::map<std::int32_t, const JointControllerAxisModel*> by_axis;
  for (const JointControllerAxisModel& record : bundle.axes) {
    by_axis.emplace(record.axis, &record);
  }

  std::vector<const JointControllerAxisModel*> matches(requested_axis_indices.size(), nullptr);
  bool all_direct = true;
  for (std::size_t j = 0; j < requested_axis_indices.size(); ++j) {
    const auto found = by_axis.find(requested_axis_indices[j]);
    if (found != by_axis.end()) {
      matches[j] = found->second;
    } else {
      all_direct = false;
    }
  }
  // by_axis is ordered, so records numbered exactly 0 … n − 1 end at n − 1.
  const bool numbered_from_zero = !by_axis.empty() && by_axis.begin()->first == 0 &&
                                  by_axis.rbegin()->first == static_cast<std::int32_t>(by_axis.size()) - 1;
  // Falls back to matching by position when some requested number has no record but the counts
  // agree. A request for 4, 5, 6 then takes records 0, 1, 2. All matches are overwritten,
  // including direct ones, so the two schemes never mix: a request for 2, 3, 4 gives axis 2 record
  // 0.
  if (!all_direct && requested_axis_indices.size() == bundle.axes.size() && numbered_from_zero) {
    for (std::size_t j = 0; j < requested_axis_indices.size(); ++j) {
      matches[j] = by_axis.at(static_cast<std::int32_t>(j));
    }
  }

  // After a positional match there is no null entry left, so this can fail only for matching by
  // number. All missing axes are gathered into one message.
  if (require_all_axes) {
    std::string missing;
    for (std::size_t j = 0; j < requested_axis_indices.size(); ++j) {
      if (!matches[j]) {
        missing += " " + std::to_string(requested_axis_indices[j]);
      }
    }
    if (!missing.empty()) {
      throw std::runtime_error("Joint model bundle is missing requested axis/axes" + missing + ". (in " +
                               bundle.source_path + ")");
    }
  }
  std::vector<JointAxisRuntimeModel> models;
  for (std::size_t j = 0; j < requested_axis_indices.size(); ++j) {
    if (!matches[j]) {
      continue;
    }
    const JointControllerAxisModel& record = *matches[j];
    JointAxisRuntimeModel model;
    // `axis` holds the requested number, while `source_model` keeps the record's own, so both stay
    // available after a positional match.
    model.axis = requested_axis_indices[j];
    model.selected_pose = record.selected_pose;
    model.numerator = record.numerator;
    model.denominator = record.denominator;
    model.source_model = record;
    model.source_path = bundle.source_path;
    // This has to follow the assignments above, because its messages take the file and axis from
    // `source_model` and `source_path`.
    RequireUsableModel(model);
    models.push_back(std::move(model));
  }
  return models;
}

}  // namespace vantrel::joint_tracker::detail
