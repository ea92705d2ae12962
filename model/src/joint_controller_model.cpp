/*
 * Loads a joint controller model from a bundle directory. The artifact is the first file the
 * manifest lists, or the default file name when there is no manifest or it lists none. The
 * artifact's fields are then read in a fixed order into a model, and the first one at fault ends
 * the load with an exception. The path and the JSON pointer travel separately: the value reader
 * holds the path, and its callers build the pointer as they descend.
 */
#include "vantrel/control/model/joint_controller_model.h"

#include <optional>

#include "artifact_json.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/bundle_file.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model {
namespace fs = std::filesystem;
using detail::Json;

namespace {

// Every structure error names the file and the JSON pointer of the value at
// fault, with what it should have been and what it is; integers are also
// range-checked, since a number that does not fit 64 bits must not be
// narrowed.
class ArtifactValues {
 public:
  explicit ArtifactValues(fs::path path) : path_(std::move(path)) {}

  // Returns a reference into `object`, so the parsed document must outlive it. `prefix` is the
  // JSON pointer of `object` itself, empty for the root. The object test comes before the lookup
  // because find on another type merely reports nothing found, and a wrong type would then be
  // called a missing field.
  const Json& At(const Json& object, const char* key, const std::string& prefix) const {
    Expect(object, object.is_object(), prefix, "an object");
    const auto member = object.find(key);
    if (member == object.end()) {
      throw native::ArtifactError(path_.string() + " is missing required field " + prefix + "/" + key,
                                  prefix + "/" + key, detail::ArtifactContext(path_));
    }
    return *member;
  }

  // The type is tested first, so a string is refused as not being a number, and the 64-bit message
  // is left for numbers that ToInt64 cannot convert.
  std::int64_t Integer(const Json& object, const char* key, const std::string& prefix) const {
    const Json& value = At(object, key, prefix);
    Expect(value, value.is_number(), prefix + "/" + key, "a number");
    const std::optional<std::int64_t> integer = detail::ToInt64(value);
    if (!integer) {
      throw native::ArtifactError(path_.string() + " field " + key + " must fit a 64-bit integer", prefix + "/" + key,
                                  detail::ArtifactContext(path_));
    }
    return *integer;
  }

  // A number written as an integer is accepted too and converted to double.
  double Number(const Json& object, const char* key, const std::string& prefix) const {
    const Json& value = At(object, key, prefix);
    Expect(value, value.is_number(), prefix + "/" + key, "a number");
    return value.get<double>();
  }

  std::string String(const Json& object, const char* key, const std::string& prefix) const {
    const Json& value = At(object, key, prefix);
    Expect(value, value.is_string(), prefix + "/" + key, "a string");
    return value.get<std::string>();
  }

  // An empty array gives an empty vector. Elements are refused one by one with their own pointer,
  // such as /axes/0/numerator/2 for the third numerator value of the first axis.
  std::vector<double> Numbers(const Json& object, const char* key, const std::string& prefix) const {
    const std::string pointer = prefix + "/" + key;
    const Json& value = At(object, key, prefix);
    Expect(value, value.is_array(), pointer, "an array of numbers");
    std::vector<double> numbers;
    for (std::size_t i = 0; i < value.size(); ++i) {
      Expect(value[i], value[i].is_number(), pointer + "/" + std::to_string(i), "a number");
      numbers.push_back(value[i].get<double>());
    }
    return numbers;
  }

  /// Throws "<file> field <pointer> must be <what>, but is <JSON type>." unless `holds`.
  void Expect(const Json& value, bool holds, const std::string& pointer, const char* what) const {
    // Callers convert `value` right after this call, so the throw here keeps the JSON library's
    // own type errors, which know neither file nor pointer, from reaching them. The root's pointer
    // is the empty string; the message shows it as "/" to avoid a gap, while the error's field
    // stays empty.
    if (!holds) {
      throw native::ArtifactError(path_.string() + " field " + (pointer.empty() ? "/" : pointer) + " must be " + what +
                                      ", but is " + value.type_name() + ".",
                                  pointer, detail::ArtifactContext(path_));
    }
  }

 private:
  fs::path path_;
};

// Every file name the manifest lists must lead into the bundle, the first
// (the one opened) and the rest alike.
void RequireEntriesInsideBundle(const Json& names, const fs::path& directory, const fs::path& manifest_path) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Taking a string reference from another type would throw, so such entries are passed over.
    // The caller has already required entry 0 to be a string, hence this concerns later entries
    // only: ["a.json", 5] is accepted and the 5 ignored.
    if (!names[i].is_string()) continue;
    const std::string& entry = names[i].get_ref<const std::string&>();
    const std::string refusal = native::bundle_file::EntryRefusal(directory, entry);
    if (!refusal.empty()) {
      const std::string pointer = "/artifact_filenames/" + std::to_string(i);
      throw native::ArtifactError(manifest_path.string() + " field " + pointer +
                                      " must name a file inside the bundle directory: " + refusal,
                                  pointer, detail::ArtifactContext(manifest_path));
    }
  }
}

// Chooses the path without checking that the artifact exists. A manifest listing ["a.json",
// "b.json"] leads to a.json in the directory; one whose artifact_filenames is absent, empty or not
// an array leaves the default name in place.
fs::path LocateArtifact(const fs::path& directory) {
  const fs::path manifest_path = directory / MODEL_BUNDLE_FILENAME;
  fs::path artifact_path = directory / JOINT_CONTROLLER_ARTIFACT_FILENAME;
  if (!native::bundle_file::Exists(manifest_path)) {
    return artifact_path;
  }
  const Json manifest = detail::ReadArtifactJson(manifest_path, /*strict=*/false);
  const ArtifactValues values(manifest_path);
  const std::string model_type = detail::ReadManifestModelType(manifest, manifest_path);
  // Compared before the file names are looked at, so a bundle of another model type is reported as
  // unsupported rather than for its entries.
  if (model_type != ToString(JOINT_CONTROLLER_MODEL_TYPE)) {
    throw native::UnsupportedError(manifest_path.string() + " uses unsupported model type " + model_type,
                                   "/model_type");
  }
  if (manifest.contains("artifact_filenames")) {
    const Json& names = manifest.at("artifact_filenames");
    if (names.is_array() && !names.empty()) {
      values.Expect(names.at(0), names.at(0).is_string(), "/artifact_filenames/0", "a string");
      // Has to come before the join below, since an absolute entry would replace the directory
      // instead of extending it.
      RequireEntriesInsideBundle(names, directory, manifest_path);
      artifact_path = directory / names.at(0).get<std::string>();
    }
  }
  return artifact_path;
}

// The artifact's model type names a ModelType; the refusal says where.
ModelType ReadModelType(const Json& root, const ArtifactValues& values, const fs::path& artifact_path) {
  const std::string text = values.String(root, "model_type", "");
  try {
    return ParseModelType(text);
  } catch (const native::InvalidArgumentError& error) {
    throw native::InvalidArgumentError(std::string(error.what()) + " (in " + artifact_path.string() +
                                           ", at /model_type)",
                                       "/model_type");
  }
}

// `pointer` is the axis's own place in the document, such as /axes/1, and grows with the descent:
// the real part of its first pole is reported at /axes/1/poles/0/real.
JointControllerAxis ReadAxis(const Json& element, const ArtifactValues& values, const std::string& pointer) {
  JointControllerAxis axis;
  axis.axis = values.Integer(element, "axis", pointer);
  axis.selected_pose = values.Integer(element, "selected_pose", pointer);
  axis.numerator = values.Numbers(element, "numerator", pointer);
  axis.denominator = values.Numbers(element, "denominator", pointer);
  std::size_t position = 0;
  // The member must be present, but an empty list gives an axis without poles. A scalar here is
  // visited as one element and then refused by Number, since it is not an object.
  for (const Json& pole : values.At(element, "poles", pointer)) {
    const std::string at = pointer + "/poles/" + std::to_string(position++);
    const double real = values.Number(pole, "real", at);
    const double imag = values.Number(pole, "imag", at);
    axis.poles.push_back({real, imag});
  }
  axis.natural_frequency_rad_s = values.Number(element, "natural_frequency_rad_s", pointer);
  axis.natural_frequency_hz = values.Number(element, "natural_frequency_hz", pointer);
  axis.damping_ratio = values.Number(element, "damping_ratio", pointer);
  axis.measured_frequency_min_hz = values.Number(element, "measured_frequency_min_hz", pointer);
  axis.measured_frequency_max_hz = values.Number(element, "measured_frequency_max_hz", pointer);
  return axis;
}

}  // namespace

JointControllerModel JointControllerModel::Load(const fs::path& directory) {
  // Faults found up to here name the manifest; from the next line on they name the artifact.
  const fs::path artifact_path = LocateArtifact(directory);
  const Json root = detail::ReadArtifactJson(artifact_path, /*strict=*/false);
  detail::RequireObjectRoot(root, artifact_path);
  const ArtifactValues values(artifact_path);

  JointControllerModel model;
  model.schema_version = values.Integer(root, "schema_version", "");
  model.model_type = ReadModelType(root, values, artifact_path);
  model.num_axes = values.Integer(root, "num_axes", "");
  model.output_sensor = values.String(root, "output_sensor", "");
  // Visited as the JSON library iterates: array elements in order, an
  // object's member values, nothing for null, a scalar as one element.
  std::size_t position = 0;
  for (const Json& element : values.At(root, "axes", "")) {
    // The position counts visited elements, so the second one is reported under /axes/1 even where
    // the value is an object with named members.
    model.axes.push_back(ReadAxis(element, values, "/axes/" + std::to_string(position++)));
  }
  return model;
}

}  // namespace vantrel::control::model
