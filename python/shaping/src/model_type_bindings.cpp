// Registration step 4 of `_shaper_core`: the submodule `model` with the
// string enumeration ModelType.
//
// ModelType is a Python enum.StrEnum, not a bound native enumeration: its
// members are the manifest texts themselves, so they compare equal to the
// strings a manifest carries. The texts come from the model library; only
// the member names are written here.

#include <string_view>

#include "docs/model_docs.h"
#include "registration_steps.h"
#include "vantrel/bindings/module_initialization.h"
#include "vantrel/control/model/model_type.h"

namespace vantrel::bindings {
namespace {

py::str ManifestText(control::model::ModelType type) {
  const std::string_view text = control::model::ToString(type);
  return py::str(text.data(), text.size());
}

}  // namespace

void register_model_type_bindings(py::module_& module) {
  py::module_ model = CreateSubmodule(module, "model", "Native counterparts for persisted control-model types.");
  py::dict members;
  members["JOINT_CONTROLLER"] = ManifestText(control::model::ModelType::JOINT_CONTROLLER);
  members["SHAPER"] = ManifestText(control::model::ModelType::SHAPER);
  py::object str_enum = py::module_::import("enum").attr("StrEnum");
  py::object model_type = str_enum("ModelType", members, py::arg("module") = model.attr("__name__"));
  model_type.attr("__doc__") = docs::model_type::kClass;
  model.attr("ModelType") = model_type;
}

}  // namespace vantrel::bindings
