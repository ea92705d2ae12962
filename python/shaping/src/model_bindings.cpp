// Registration step 5 of `_shaper_core`: extends `model` (created by step 4,
// looked up here): artifact constants, feature schema, joint-controller
// models, shaper network, bundle domain, what a bundle was calibrated with,
// bundle, workspace and loader, and the alias MapFitterPy.

#include <string_view>

#include "model_bindings.h"
#include "registration_steps.h"
#include "vantrel/bindings/module_initialization.h"
#include "vantrel/control/model/model_constants.h"

namespace vantrel::bindings {
namespace {

py::str Text(std::string_view text) { return py::str(text.data(), text.size()); }

}  // namespace

void register_model_bindings(py::module_& module) {
  namespace model_constants = control::model;
  py::module_ model = Submodule(module, "model");
  model.attr("MODEL_BUNDLE_FILENAME") = Text(model_constants::MODEL_BUNDLE_FILENAME);
  model.attr("JOINT_CONTROLLER_ARTIFACT_FILENAME") = Text(model_constants::JOINT_CONTROLLER_ARTIFACT_FILENAME);
  model.attr("SHAPER_CORE_ARTIFACT_FILENAME") = Text(model_constants::SHAPER_CORE_ARTIFACT_FILENAME);
  model.attr("SHAPER_CORE_ARTIFACT_VERSION") = model_constants::SHAPER_CORE_ARTIFACT_VERSION;
  model.attr("SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION") = model_constants::SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION;
  model.attr("SHAPER_CORE_MAX_MODES_PER_AXIS") = model_constants::SHAPER_CORE_MAX_MODES_PER_AXIS;
  model.attr("SHAPER_FEATURE_BASE_PREFIX") = Text(model_constants::SHAPER_FEATURE_BASE_PREFIX);
  model.attr("SHAPER_FEATURE_BASE_SUFFIX") = Text(model_constants::SHAPER_FEATURE_BASE_SUFFIX);
  // The enumeration member itself, so that it is identical to
  // ModelType.JOINT_CONTROLLER.
  model.attr("JOINT_CONTROLLER_MODEL_TYPE") = model.attr("ModelType").attr("JOINT_CONTROLLER");

  BindFeatureSchema(model);
  BindJointControllerModels(model);
  BindShaperNetwork(model);
  BindModelBundleDomain(model);
  BindModelBundleCalibration(model);
  BindModelBundle(model);
  model.attr("MapFitterPy") = model.attr("ModelBundle");
}

}  // namespace vantrel::bindings
