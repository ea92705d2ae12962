// model.ShaperRuntimeFeatureSchema with load_shaper_runtime_feature_schema,
// model.ModelBundleDomain, model.ModelBundleCalibration, and the joint-controller records
// JointControllerPole, JointControllerAxis and JointControllerModel: loaded
// records, read-only from Python.

#include <pybind11/stl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "docs/model_docs.h"
#include "docs/model_calibrated_with_docs.h"
#include "docs/model_domain_docs.h"
#include "model_bindings.h"
#include "vantrel/control/model/joint_controller_model.h"
#include "vantrel/control/model/model_bundle_calibration.h"
#include "vantrel/control/model/model_bundle_domain.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

namespace fs = std::filesystem;
using control::model::JointControllerAxis;
using control::model::JointControllerModel;
using control::model::JointControllerPole;
using control::model::ShaperRuntimeFeatureSchema;

// The lenient reader answers the legacy schema for a directory without a
// manifest; a directory that is not there at all is a mistyped path, not a
// legacy bundle, and must not pass silently.
void RequireDirectory(const fs::path& directory) {
  // Passing an error_code selects the overload of status that reports a failed query without
  // throwing, which leaves this function to decide which outcomes it refuses.
  std::error_code error;
  // status follows symbolic links: a link to a directory passes, and a link whose target is gone
  // counts as not found. The result is kept so that the tests below look at one and the same
  // answer and do not query the disk again.
  const fs::file_status status = fs::status(directory, error);
  if (status.type() == fs::file_type::not_found) {
    // The second argument is the name of the Python parameter, as declared by py::arg in the load
    // function, so the error points at what the caller passed.
    throw native::NotFoundError(directory.string() + " does not exist", "directory");
  }
  // exists is false for file_type::none, the type a failed query gives, so such a failure falls
  // through to the reader. The path of a regular file, in contrast, exists without being a
  // directory and is refused here.
  if (fs::exists(status) && !fs::is_directory(status)) {
    throw native::NotFoundError(directory.string() + " is not a directory", "directory");
  }
  // Any other failure of the status query is the reader's to report.
}

// Puts the path check in front of the lenient reader as one function, so that both run together
// when it is handed to LoadFromDirectory.
ShaperRuntimeFeatureSchema LoadSchema(const fs::path& directory) {
  RequireDirectory(directory);
  return control::model::LoadShaperRuntimeFeatureSchema(directory);
}

// A new list of objects that refer to the records of `records` in place,
// each keeping `owner` (the Python object holding the vector) alive.
template <typename Record>
py::list ReferringList(const std::vector<Record>& records, py::handle owner) {
  // Created at its final size with empty slots, which is why the loop has to fill each one before
  // the list is returned. An empty vector gives an empty list.
  py::list items(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Casts a pointer, so the Python object refers to the vector's element and no record is
    // copied. This holds as long as the vector is neither resized nor replaced, which is why it is
    // exposed without a setter. The keep-alive chains: a pole keeps its axis object alive and that
    // axis keeps its model, so a pole taken from a model stays usable after the caller drops the
    // model.
    items[i] = py::cast(&records[i], py::return_value_policy::reference_internal, owner);
  }
  // The items hold on to the owner, the list itself does not. Changing the list from Python leaves
  // the vector as it is.
  return items;
}

}  // namespace

// The getters are lambdas that return by value, so each read gives Python its own copy and editing
// a returned list cannot alter the schema. The conversions of vectors and optionals come from
// pybind11/stl.h; without that include the bindings would fail when a property is read, not when
// compiled.
void BindFeatureSchema(py::module_& model) {
  using Schema = ShaperRuntimeFeatureSchema;
  namespace doc = docs::feature_schema;
  // Vector fields are returned as new lists by the container conversion.
  py::class_<Schema>(model, "ShaperRuntimeFeatureSchema", doc::kClass, py::is_final())
      .def_property_readonly(
          "feature_names", [](const Schema& s) { return s.feature_names; }, doc::kFeatureNames)
      .def_property_readonly(
          "feature_units", [](const Schema& s) { return s.feature_units; }, doc::kFeatureUnits)
      .def_property_readonly(
          "input_feature_count", [](const Schema& s) { return s.input_feature_count; }, doc::kInputFeatureCount)
      .def_property_readonly(
          "base_joint_count", [](const Schema& s) { return s.base_joint_count; }, doc::kBaseJointCount)
      .def_property_readonly(
          "base_joint_reference_angles", [](const Schema& s) { return s.base_joint_reference_angles; },
          doc::kBaseJointReferenceAngles)
      .def_property_readonly(
          "calibration_schema_version", [](const Schema& s) { return s.calibration_schema_version; },
          doc::kCalibrationSchemaVersion);
  // A function of the module, not a static method of the class as for JointControllerModel, so its
  // name carries the type it loads.
  model.def(
      "load_shaper_runtime_feature_schema",
      [](const ::control::PathArgument& directory) {
        // Passes LoadSchema and not the library's reader, so the directory check is part of each
        // load from Python. The schema is moved to the heap, where the class's holder takes it
        // over.
        return std::make_unique<Schema>(LoadFromDirectory(directory, &LoadSchema));
      },
      py::arg("directory"), doc::kLoad);
}

// No constructor and no load function is bound, so Python code cannot create a domain itself and
// gets one from other bindings. The limits are read as plain values, while contains_payload_kg
// calls the C++ method, which keeps the rule for what counts as inside in one place.
void BindModelBundleDomain(py::module_& model) {
  using Domain = control::model::ModelBundleDomain;
  namespace doc = docs::bundle_domain;
  // Optional members read as None or a new tuple or list.
  py::class_<Domain>(model, "ModelBundleDomain", doc::kClass, py::is_final())
      .def_property_readonly(
          "payload_kg", [](const Domain& d) { return d.payload_kg; }, doc::kPayloadKg)
      .def_property_readonly(
          "joint_lower_rad", [](const Domain& d) { return d.joint_lower_rad; }, doc::kJointLowerRad)
      .def_property_readonly(
          "joint_upper_rad", [](const Domain& d) { return d.joint_upper_rad; }, doc::kJointUpperRad)
      .def("contains_payload_kg", &Domain::ContainsPayloadKg, py::arg("mass_kg"), doc::kContainsPayloadKg);
}

// As with the domain, Python cannot construct this record. The two container members are treated
// apart from the rest: they have no unset state of their own that pybind11 would turn into None,
// so their getters derive it from emptiness.
void BindModelBundleCalibration(py::module_& model) {
  using Calibration = control::model::ModelBundleCalibration;
  namespace doc = docs::bundle_calibrated_with;
  // Optional members read as None or a new float or str.
  py::class_<Calibration>(model, "ModelBundleCalibration", doc::kClass, py::is_final())
      .def_property_readonly(
          "sample_time_s", [](const Calibration& c) { return c.sample_time_s; }, doc::kSampleTimeS)
      .def_property_readonly(
          "side_length_m", [](const Calibration& c) { return c.side_length_m; }, doc::kSideLengthM)
      .def_property_readonly(
          "base_height_m", [](const Calibration& c) { return c.base_height_m; }, doc::kBaseHeightM)
      .def_property_readonly(
          "payload_kg", [](const Calibration& c) { return c.payload_kg; }, doc::kPayloadKg)
      .def_property_readonly(
          "urdf_path", [](const Calibration& c) { return c.urdf_path; }, doc::kUrdfPath)
      .def_property_readonly(
          "urdf_sha256", [](const Calibration& c) { return c.urdf_sha256; }, doc::kUrdfSha256)
      .def_property_readonly(
          "joint_names",
          [](const Calibration& c) {
            // An empty container reads as None, like the optional members, and not as an empty
            // collection. Callers test for None, and cannot tell a record that lists no names from
            // one that leaves them out. Both branches are wrapped as py::object because the
            // conditional operator needs one common type.
            return c.joint_names.empty() ? py::object(py::none()) : py::object(py::cast(c.joint_names));
          },
          doc::kJointNames)
      .def_property_readonly(
          "held_joints",
          [](const Calibration& c) {
            // The same rule as for joint_names: a record without held joints gives None, so Python
            // code must check before it iterates.
            return c.held_joints.empty() ? py::object(py::none()) : py::object(py::cast(c.held_joints));
          },
          doc::kHeldJoints)
      .def_property_readonly(
          "tool_frame", [](const Calibration& c) { return c.tool_frame; }, doc::kToolFrame);
}

// ModelType has to be registered on the module before this runs, because its attribute is looked
// up during registration; otherwise importing the module fails with an AttributeError.
void BindJointControllerModels(py::module_& model) {
  namespace doc = docs::joint_controller;
  // The record types are registered from the inside out. A pole must be known to pybind11 by the
  // time an axis hands one out, and an axis by the time a model does.
  py::class_<JointControllerPole>(model, "JointControllerPole", doc::kPoleClass, py::is_final())
      .def_readonly("real", &JointControllerPole::real, doc::kReal)
      .def_readonly("imag", &JointControllerPole::imag, doc::kImag);

  using Axis = JointControllerAxis;
  // The coefficients are copied into new Python objects on each read, whereas poles are records
  // that stay in the axis. The poles getter takes self as a py::object because ReferringList needs
  // the Python object as owner; a const Axis& parameter would give the record without it.
  py::class_<Axis>(model, "JointControllerAxis", doc::kAxisClass, py::is_final())
      .def_readonly("axis", &Axis::axis, doc::kAxis)
      .def_readonly("selected_pose", &Axis::selected_pose, doc::kSelectedPose)
      .def_property_readonly(
          "numerator", [](const Axis& a) { return a.numerator; }, doc::kNumerator)
      .def_property_readonly(
          "denominator", [](const Axis& a) { return a.denominator; }, doc::kDenominator)
      .def_property_readonly(
          "poles", [](py::object self) { return ReferringList(self.cast<const Axis&>().poles, self); },
          doc::kPoles)
      .def_readonly("natural_frequency_rad_s", &Axis::natural_frequency_rad_s, doc::kNaturalFrequencyRadS)
      .def_readonly("natural_frequency_hz", &Axis::natural_frequency_hz, doc::kNaturalFrequencyHz)
      .def_readonly("damping_ratio", &Axis::damping_ratio, doc::kDampingRatio)
      .def_readonly("measured_frequency_min_hz", &Axis::measured_frequency_min_hz, doc::kMeasuredFrequencyMinHz)
      .def_readonly("measured_frequency_max_hz", &Axis::measured_frequency_max_hz, doc::kMeasuredFrequencyMaxHz);

  using Model = JointControllerModel;
  // The loader refuses every other model type, so the member is always the
  // joint-controller one; held from registration on.
  py::object joint_controller_type = model.attr("ModelType").attr("JOINT_CONTROLLER");
  // The model_type getter ignores its instance and returns the captured enum member, so each model
  // yields the same Python object. The axes getter lends out its records as poles does, with the
  // model's Python object as their owner.
  py::class_<Model>(model, "JointControllerModel", doc::kModelClass, py::is_final())
      .def_readonly("schema_version", &Model::schema_version, doc::kSchemaVersion)
      .def_property_readonly(
          "model_type", [joint_controller_type](const Model&) { return joint_controller_type; }, doc::kModelType)
      .def_readonly("num_axes", &Model::num_axes, doc::kNumAxes)
      .def_readonly("output_sensor", &Model::output_sensor, doc::kOutputSensor)
      .def_property_readonly(
          "axes", [](py::object self) { return ReferringList(self.cast<const Model&>().axes, self); }, doc::kAxes)
      .def_static(
          "load",
          [](const ::control::PathArgument& directory) {
            // Model::Load goes to LoadFromDirectory directly, without the RequireDirectory step
            // the feature schema takes. The model is placed on the heap before Python sees it and
            // is not moved afterwards, so the axes that Python objects refer to keep their
            // addresses.
            return std::make_unique<Model>(LoadFromDirectory(directory, &Model::Load));
          },
          py::arg("directory"), doc::kLoad);
}

}  // namespace vantrel::bindings
