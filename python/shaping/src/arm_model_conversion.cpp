// The arm model given in code as a dict, for every binding that takes one
// (the feedforward, the shaping's check).

#include "arm_model_conversion.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "control/path_argument.h"
#include "dynamics_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {

util::ArmModel ArmModelFromDict(const py::dict& values) {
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
  model.urdf_path = values["urdf_path"].cast<::control::PathArgument>().value.string();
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

}  // namespace vantrel::bindings
