// The arm model given in code as a dict, for every binding that takes one
// (the feedforward, the shaping's check).

#include "arm_model_conversion.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include "control/path_argument.h"
#include "dynamics_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

// An effect is all of its keys or none (as the calibration's JointEffects
// and the arm-model file have it); the smooth sign's velocity only with
// friction. ValidateArmModel checks the values.
void RequireTogether(const py::dict& values, std::initializer_list<const char*> keys) {
  // Doubles as the flag that the group is used and as the key quoted in the error. With only
  // `coulomb_nm` set, the second loop stops at `viscous_nms_rad` and reports "arm_model needs the
  // key 'viscous_nms_rad' with 'coulomb_nm'".
  const char* given = nullptr;
  for (const char* key : keys) {
    // A key whose value is None counts as absent, so a group passed entirely as None is simply not
    // used.
    if (values.contains(key) && !values[key].is_none()) given = key;
  }
  if (given == nullptr) return;
  for (const char* key : keys) {
    if (!values.contains(key) || values[key].is_none()) {
      throw native::InvalidArgumentError(std::string("arm_model needs the key '") + key + "' with '" + given + "'",
                                         "arm_model");
    }
  }
}

// Fills the optional effects of `joints` and leaves an effect empty when its keys are absent.
// `vector` reads `values[key]` without testing for the key, so the RequireTogether calls must come
// first: after them, one present key proves that its whole group is there.
void AddEffects(const py::dict& values, util::ElasticJoints& joints) {
  auto vector = [&](const char* key) { return DynamicsVector(values[key], key); };
  auto present = [&](const char* key) { return values.contains(key) && !values[key].is_none(); };
  RequireTogether(values, {"servo_bandwidth_hz", "servo_damping_ratio", "rotor_inertia_kgm2", "servo_integral_ratio"});
  RequireTogether(values, {"coulomb_nm", "viscous_nms_rad"});
  RequireTogether(values, {"soft_zone_ratio", "soft_zone_width_rad"});
  if (present("servo_bandwidth_hz")) {
    joints.servo = util::MotorServos{vector("servo_bandwidth_hz"), vector("servo_damping_ratio"),
                                     vector("rotor_inertia_kgm2"), vector("servo_integral_ratio")};
  }
  if (present("coulomb_nm")) {
    joints.friction = util::LinkFriction{vector("coulomb_nm"), vector("viscous_nms_rad")};
    // Without this key the field keeps the default that LinkFriction gives it.
    if (present("sign_velocity_rad_s")) {
      joints.friction->sign_velocity_rad_s = NumberNamedFromObject(values["sign_velocity_rad_s"], "sign_velocity_rad_s");
    }
  } else if (present("sign_velocity_rad_s")) {
    // This key stands outside the friction group because it is optional there, so RequireTogether
    // cannot catch it when it is given alone.
    throw native::InvalidArgumentError("arm_model needs the key 'coulomb_nm' with 'sign_velocity_rad_s'", "arm_model");
  }
  if (present("soft_zone_ratio")) {
    joints.soft_zone = util::SoftZone{vector("soft_zone_ratio"), vector("soft_zone_width_rad")};
  }
}

}  // namespace

// Keys are checked before any value is converted, so a misspelt or missing key is reported ahead
// of a bad value. The conversions then run one after another, and the first that throws decides
// the error the caller sees.
util::ArmModel ArmModelFromDict(const py::dict& values) {
  static const char* const kKeys[] = {"urdf_path",          "stiffness_nm_rad",    "damping_nms_rad",
                                      "hardening_rad2",     "mass_scale",          "com_offset_m",
                                      "inertia_scale",      "added_mass_kg",       "added_mass_offset_m",
                                      "payload_range_kg",   "urdf_sha256",         "servo_bandwidth_hz",
                                      "servo_damping_ratio", "rotor_inertia_kgm2", "servo_integral_ratio",
                                      "coulomb_nm",         "viscous_nms_rad",     "sign_velocity_rad_s",
                                      "coulomb_nm_per_kg",
                                      "soft_zone_ratio",    "soft_zone_width_rad", "held_joints",
                                      "tool_frame"};
  for (const auto& item : values) {
    // `py::str` accepts a key of any type, so an integer key 1 becomes "1" and is refused as
    // unknown instead of failing in a cast.
    const std::string key = py::str(item.first);
    // Refusing unknown names keeps a misspelt optional key from being silently ignored. A newly
    // supported key must be added to `kKeys` as well, or it is rejected here.
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
      throw native::InvalidArgumentError("arm_model has an unknown key '" + key + "'", "arm_model");
    }
  }
  // Tests only that the key exists: unlike for the optional keys, a None here goes on to that
  // key's own conversion.
  for (const char* key : {"urdf_path", "stiffness_nm_rad", "damping_nms_rad"}) {
    if (!values.contains(key)) {
      throw native::InvalidArgumentError(std::string("arm_model needs the key '") + key + "'", "arm_model");
    }
  }
  // Treats None like a missing key, so the optional fields below keep their initial values in both
  // cases.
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
    // The count must be checked before the two elements are read: [0, 3] becomes the pair (0, 3),
    // while a single number or three values are refused under the key's own name.
    if (range.size() != 2) throw native::InvalidArgumentError("payload_range_kg must hold 2 values", "payload_range_kg");
    model.payload_range_kg = std::make_pair(range[0], range[1]);
  }
  if (present("urdf_sha256")) model.urdf_sha256 = py::str(values["urdf_sha256"]).cast<std::string>();
  // Must run before the `coulomb_nm_per_kg` step, which looks at `model.joints.friction` to learn
  // whether friction was given.
  AddEffects(values, model.joints);
  if (values.contains("coulomb_nm_per_kg") && !values["coulomb_nm_per_kg"].is_none()) {
    if (!model.joints.friction) {
      throw native::InvalidArgumentError("arm_model needs the key 'coulomb_nm' with 'coulomb_nm_per_kg'", "arm_model");
    }
    model.coulomb_nm_per_kg = DynamicsVector(values["coulomb_nm_per_kg"], "coulomb_nm_per_kg");
  }
  // Folds a missing key into None, so the selection's conversion meets one form of "not given".
  // Both branches are spelled as `py::object` because the conditional needs a common type.
  const auto given = [&](const char* key) {
    return values.contains(key) ? py::object(values[key]) : py::object(py::none());
  };
  model.selection = JointSelectionFromObjects(given("held_joints"), given("tool_frame"));
  return model;
}

}  // namespace vantrel::bindings
