#include "model_feedforward_arguments.h"

#include "arm_model_conversion.h"
#include "control/path_argument.h"

namespace vantrel::bindings {
namespace {

std::string PathArgument(py::handle object) { return object.cast<::control::PathArgument>().value.string(); }

}  // namespace

py::list Excesses(const std::vector<control::runtime::LimitExcess>& excesses) {
  py::list list;
  for (const auto& excess : excesses) {
    py::dict entry;
    entry["quantity"] = excess.quantity;
    entry["joint"] = excess.joint;
    entry["peak"] = excess.peak;
    entry["limit"] = excess.limit;
    entry["time_s"] = excess.time_s;
    list.append(entry);
  }
  return list;
}

FeedforwardSource SourceFromArguments(py::handle arm_model_file, py::handle arm_model, py::handle urdf_path) {
  if (arm_model_file.is_none() == arm_model.is_none()) {
    throw native::InvalidArgumentError("give exactly one of arm_model_file and arm_model", "arm_model_file");
  }
  FeedforwardSource source;
  if (!arm_model.is_none()) source.model = ArmModelFromDict(arm_model.cast<py::dict>());
  if (!arm_model_file.is_none()) source.file = PathArgument(arm_model_file);
  if (!urdf_path.is_none()) source.urdf = PathArgument(urdf_path);
  return source;
}

control::runtime::ModelFeedforward BuildFeedforward(FeedforwardSource source, double payload_kg,
                                                    const Eigen::Vector3d& payload_com_m) {
  if (source.model) return control::runtime::ModelFeedforward(std::move(*source.model), payload_kg, payload_com_m);
  return control::runtime::ModelFeedforward::FromFile(*source.file, payload_kg, source.urdf, payload_com_m);
}

}  // namespace vantrel::bindings
