/*
 * Finds out from a directory's manifest which kind of model it holds and loads it with the
 * matching class. Inspect reads just the manifest; Load calls it and then passes on the directory,
 * not the parsed document, so ModelBundle::Load reads the manifest again and applies its full
 * checks.
 */
#include "vantrel/control/model/model_loader.h"

#include "artifact_json.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::model {
namespace fs = std::filesystem;

ModelLoader::LoadedKind ModelLoader::Inspect(const fs::path& directory) {
  const fs::path manifest_path = directory / MODEL_BUNDLE_FILENAME;
  const detail::Json manifest = detail::ReadArtifactJson(manifest_path, /*strict=*/true);
  const std::string model_type = detail::ReadManifestModelType(manifest, manifest_path);
  if (model_type == ToString(ModelType::JOINT_CONTROLLER)) {
    return LoadedKind::JOINT_CONTROLLER;
  }
  if (model_type == ToString(ModelType::SHAPER)) {
    return LoadedKind::SHAPER;
  }
  throw native::UnsupportedError(manifest_path.string() + " uses unsupported model type " + model_type,
                                 "/model_type", detail::ArtifactContext(manifest_path));
}

ModelLoader::LoadedModel ModelLoader::Load(const fs::path& directory) {
  if (Inspect(directory) == LoadedKind::JOINT_CONTROLLER) {
    // The variant is built by index: 1 holds the joint controller, 0 the shaper bundle.
    return LoadedModel(std::in_place_index<1>, JointControllerModel::Load(directory));
  }
  return LoadedModel(std::in_place_index<0>, ModelBundle::Load(directory));
}

}  // namespace vantrel::control::model
