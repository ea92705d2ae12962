#include "model_feedforward_arguments.h"

#include "arm_model_conversion.h"
#include "control/path_argument.h"
#include "vantrel/bindings/numpy_arrays.h"

namespace vantrel::bindings {
namespace {

std::string PathArgument(py::handle object) { return object.cast<::control::PathArgument>().value.string(); }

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

}  // namespace

void PutCommandPeaks(py::dict& diagnostics, const Eigen::VectorXd& peak_velocity_rad_s,
                     const Eigen::VectorXd& peak_acceleration_rad_s2, const Eigen::VectorXd& peak_jerk_rad_s3,
                     const std::vector<control::runtime::LimitExcess>& limit_excesses) {
  diagnostics["peak_velocity_rad_s"] = CopyToArray(peak_velocity_rad_s);
  diagnostics["peak_acceleration_rad_s2"] = CopyToArray(peak_acceleration_rad_s2);
  diagnostics["peak_jerk_rad_s3"] = CopyToArray(peak_jerk_rad_s3);
  diagnostics["limit_excesses"] = Excesses(limit_excesses);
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
