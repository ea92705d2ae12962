#include "vantrel/control/model/joint_controller_model.h"

#include <optional>

#include "artifact_json.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model {
namespace fs = std::filesystem;
using detail::Json;

namespace {

// The file's structure is checked by the JSON library's own accessors (a
// missing key, a value of the wrong type); only integers need more, since a
// number that does not fit 64 bits must not be narrowed.
class ArtifactValues {
 public:
  explicit ArtifactValues(fs::path path) : path_(std::move(path)) {}

  std::int64_t Integer(const Json& object, const char* key, const std::string& prefix) const {
    const std::optional<std::int64_t> value = detail::ToInt64(object.at(key));
    if (!value) {
      throw native::ArtifactError(path_.string() + " field " + key + " must fit a 64-bit integer", prefix + "/" + key,
                                  detail::ArtifactContext(path_));
    }
    return *value;
  }

  static double Number(const Json& object, const char* key) { return object.at(key).get<double>(); }

 private:
  fs::path path_;
};

fs::path LocateArtifact(const fs::path& directory) {
  const fs::path manifest_path = directory / MODEL_BUNDLE_FILENAME;
  fs::path artifact_path = directory / JOINT_CONTROLLER_ARTIFACT_FILENAME;
  if (!fs::exists(fs::status(manifest_path))) {
    return artifact_path;
  }
  const Json manifest = detail::ReadArtifactJson(manifest_path, /*strict=*/false);
  const std::string model_type = manifest.value("model_type", std::string());
  if (model_type != ToString(JOINT_CONTROLLER_MODEL_TYPE)) {
    throw native::UnsupportedError(manifest_path.string() + " uses unsupported model type " + model_type,
                                   "/model_type");
  }
  if (manifest.contains("artifact_filenames")) {
    const Json& names = manifest.at("artifact_filenames");
    if (names.is_array() && !names.empty()) {
      // Naming the artifact is what this entry is for: it is opened as
      // given, below the bundle directory unless absolute.
      artifact_path = directory / names.at(0).get<std::string>();
    }
  }
  return artifact_path;
}

JointControllerAxis ReadAxis(const Json& element, const ArtifactValues& values, const std::string& pointer) {
  JointControllerAxis axis;
  axis.axis = values.Integer(element, "axis", pointer);
  axis.selected_pose = values.Integer(element, "selected_pose", pointer);
  axis.numerator = element.at("numerator").get<std::vector<double>>();
  axis.denominator = element.at("denominator").get<std::vector<double>>();
  for (const Json& pole : element.at("poles")) {
    const double real = ArtifactValues::Number(pole, "real");
    const double imag = ArtifactValues::Number(pole, "imag");
    axis.poles.push_back({real, imag});
  }
  axis.natural_frequency_rad_s = ArtifactValues::Number(element, "natural_frequency_rad_s");
  axis.natural_frequency_hz = ArtifactValues::Number(element, "natural_frequency_hz");
  axis.damping_ratio = ArtifactValues::Number(element, "damping_ratio");
  axis.measured_frequency_min_hz = ArtifactValues::Number(element, "measured_frequency_min_hz");
  axis.measured_frequency_max_hz = ArtifactValues::Number(element, "measured_frequency_max_hz");
  return axis;
}

}  // namespace

JointControllerModel JointControllerModel::Load(const fs::path& directory) {
  const fs::path artifact_path = LocateArtifact(directory);
  const Json root = detail::ReadArtifactJson(artifact_path, /*strict=*/false);
  const ArtifactValues values(artifact_path);

  JointControllerModel model;
  model.schema_version = values.Integer(root, "schema_version", "");
  model.model_type = ParseModelType(root.at("model_type").get<std::string>());
  model.num_axes = values.Integer(root, "num_axes", "");
  model.output_sensor = root.at("output_sensor").get<std::string>();
  // Visited as the JSON library iterates: array elements in order, an
  // object's member values, nothing for null, a scalar as one element.
  std::size_t position = 0;
  for (const Json& element : root.at("axes")) {
    model.axes.push_back(ReadAxis(element, values, "/axes/" + std::to_string(position++)));
  }
  return model;
}

}  // namespace vantrel::control::model
