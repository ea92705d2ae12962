/*
 * Converts between ModelType and the text that manifests use for it, with both directions sharing
 * the same constants so that they cannot drift apart.
 */
#include "vantrel/control/model/model_type.h"

#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::control::model {
namespace {
constexpr std::string_view kJointControllerText = "joint_controller_tf_v1";
constexpr std::string_view kShaperText = "shaper_nn_v1";
}  // namespace

std::string_view ToString(ModelType type) noexcept {
  switch (type) {
    case ModelType::JOINT_CONTROLLER:
      return kJointControllerText;
    case ModelType::SHAPER:
      return kShaperText;
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return {};
}

ModelType ParseModelType(std::string_view text) {
  if (text == kJointControllerText) {
    return ModelType::JOINT_CONTROLLER;
  }
  if (text == kShaperText) {
    return ModelType::SHAPER;
  }
  // Matching is exact, including case: "Shaper_nn_v1" ends here.
  throw native::InvalidArgumentError("'" + std::string(text) + "' is not a valid ModelType", "model_type");
}

}  // namespace vantrel::control::model
