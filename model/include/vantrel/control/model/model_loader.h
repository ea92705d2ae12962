#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>

#include "vantrel/control/model/joint_controller_model.h"
#include "vantrel/control/model/model_bundle.h"

namespace vantrel::control::model {

/// Opens a model directory whose kind the caller does not know in advance.
/// Stateless.
class ModelLoader {
 public:
  /// What a directory holds. Numbered the reverse of `ModelType`; never
  /// converted into it by number.
  enum class LoadedKind : std::int32_t {
    SHAPER = 0,            ///< "shaper_nn_v1"
    JOINT_CONTROLLER = 1,  ///< "joint_controller_tf_v1"
  };

  /// A loaded model of either kind; alternative index 0 is the shaper bundle.
  using LoadedModel = std::variant<ModelBundle, JointControllerModel>;

  /// The kind named by the `model_type` of "model_bundle.json" in
  /// `directory`, read strictly; nothing else of the manifest is examined.
  ///
  /// @throws native::UnsupportedError "<manifest> uses unsupported model
  ///   type <text>", field "/model_type", for any other text (empty when the
  ///   key is absent).
  /// @throws the reading errors of `ModelBundle::Load` for the manifest, and
  ///   nlohmann::json::type_error for a non-object root or a non-string type.
  static LoadedKind Inspect(const std::filesystem::path& directory);

  /// `Inspect`, then `JointControllerModel::Load` or `ModelBundle::Load`;
  /// their errors propagate unchanged.
  static LoadedModel Load(const std::filesystem::path& directory);
};

}  // namespace vantrel::control::model
