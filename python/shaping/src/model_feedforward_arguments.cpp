#include "model_feedforward_arguments.h"

#include <algorithm>
#include <iterator>

#include "control/path_argument.h"
#include "dynamics_bindings.h"
#include "vantrel/bindings/named_conversions.h"

namespace vantrel::bindings {
namespace {

std::string PathArgument(py::handle object) { return object.cast<::control::PathArgument>().value.string(); }

util::ArmModel ModelFromDict(const py::dict& values) {
  static const char* const kKeys[] = {"urdf_path",    "stiffness_nm_rad", "damping_nms_rad", "hardening_rad2",
                                      "mass_scale",   "com_offset_m",     "inertia_scale",   "added_mass_kg",
                                      "added_mass_offset_m", "payload_range_kg", "urdf_sha256"};
  for (const auto& item : values) {
    const std::string key = py::str(item.first);
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      throw native::InvalidArgumentError("arm_model has an unknown key '" + key + "'", "arm_model");
    }
  }
  for (const char* key : {"urdf_path", "stiffness_nm_rad", "damping_nms_rad"}) {
    if (!values.contains(key)) {
      throw native::InvalidArgumentError(std::string("arm_model needs the key '") + key + "'", "arm_model");
    }
  }
  auto present = [&](const char* key) { return values.contains(key) && !values[key].is_none(); };
  util::ArmModel model;
  model.urdf_path = PathArgument(values["urdf_path"]);
  model.joints.stiffness_nm_rad = DynamicsVector(values["stiffness_nm_rad"], "stiffness_nm_rad");
  model.joints.damping_nms_rad = DynamicsVector(values["damping_nms_rad"], "damping_nms_rad");
  if (present("hardening_rad2")) model.joints.hardening_rad2 = DynamicsVector(values["hardening_rad2"], "hardening_rad2");
  if (present("mass_scale")) model.mass_scale = DynamicsVector(values["mass_scale"], "mass_scale");
  if (present("com_offset_m")) model.com_offset_m = TwoDimensionalFromObject(values["com_offset_m"], "com_offset_m");
  if (present("inertia_scale")) {
    model.inertia_scale = TwoDimensionalFromObject(values["inertia_scale"], "inertia_scale");
  }
  if (present("added_mass_kg")) model.added_mass_kg = NumberNamedFromObject(values["added_mass_kg"], "added_mass_kg");
  if (present("added_mass_offset_m")) {
    model.added_mass_offset_m = DynamicsVector3(values["added_mass_offset_m"], "added_mass_offset_m");
  }
  if (present("payload_range_kg")) {
    const Eigen::VectorXd range = DynamicsVector(values["payload_range_kg"], "payload_range_kg");
    if (range.size() != 2) throw native::InvalidArgumentError("payload_range_kg must hold 2 values", "payload_range_kg");
    model.payload_range_kg = std::make_pair(range[0], range[1]);
  }
  if (present("urdf_sha256")) model.urdf_sha256 = py::str(values["urdf_sha256"]).cast<std::string>();
  return model;
}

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
  if (!arm_model.is_none()) source.model = ModelFromDict(arm_model.cast<py::dict>());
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
