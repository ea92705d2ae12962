// Registration step 11 of `_shaper_core`: the top-level CONTINUOUS_JOINT_LIMIT,
// PINOCCHIO_UNIVERSE_JOINT_INDEX, InverseKinematicsReport and Dynamics (its
// construction and properties here, its queries beside it), then the elastic-
// joint arm built on a Dynamics.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "docs/dynamics_docs.h"
#include "dynamics_bindings.h"
#include "registration_steps.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::bindings {
namespace {

// The limits the robot model gives a continuous (unbounded revolute) joint.
constexpr double kContinuousJointLimitRad = 6.283185307179586;

// Built entirely with the interpreter lock held, the URDF load included;
// arguments are converted in this order, so the first bad one in it is the
// one reported. `initialize` is accepted for compatibility and ignored.
std::unique_ptr<BoundDynamics> MakeDynamics(py::object urdf_file, bool /*initialize*/, py::object initial_angles,
                                            py::object robot_object, py::object tcp_payload,
                                            py::object tcp_payload_com, py::object held_joints,
                                            py::object tool_frame) {
  // None means no payload mass. Each argument is turned into a plain C++ value before the robot is
  // loaded, so a bad one is refused without paying for a load.
  const double payload_kg = tcp_payload.is_none() ? 0.0 : ScalarFromObject(tcp_payload);
  const Eigen::Vector3d payload_com_m =
      tcp_payload_com.is_none() ? Eigen::Vector3d::Zero() : DynamicsVector3(tcp_payload_com, "tcp_payload_com");
  // Stays empty when no angles were passed, so the native constructor can tell "not given" from a
  // vector the caller supplied.
  std::optional<Eigen::VectorXd> angles;
  if (!initial_angles.is_none()) angles = DynamicsVector(initial_angles, "initial_angles");
  // str, bytes or any os.PathLike, as the model loaders take them; converted
  // here, after the other arguments, rather than by the path caster.
  auto path = py::module_::import("os").attr("fspath")(urdf_file).cast<std::string>();
  // held_joints and tool_frame are converted while the call's arguments are evaluated: after the
  // path conversion, but still before the constructor opens anything.
  util::Dynamics loaded(std::move(path), std::move(angles), payload_kg, payload_com_m,
                        JointSelectionFromObjects(held_joints, tool_frame));
  // The Python object is attached only once the load has succeeded, so a load that throws leaves
  // no half-built Dynamics behind.
  return std::make_unique<BoundDynamics>(std::move(loaded), std::move(robot_object));
}

}  // namespace

// held_joints is handled completely before tool_frame, so when both are bad the error names
// held_joints. With both None the default-constructed selection is returned unchanged.
util::JointSelection JointSelectionFromObjects(py::handle held_joints, py::handle tool_frame) {
  util::JointSelection selection;
  if (!held_joints.is_none()) {
    // Dict subclasses pass this test; other mappings and lists of pairs do not.
    if (!py::isinstance<py::dict>(held_joints)) {
      throw native::InvalidArgumentError("held_joints must be a dict of joint names to positions", "held_joints");
    }
    for (const auto& item : held_joints.cast<py::dict>()) {
      // Testing the key first gives an error that carries the field name, where a failed cast
      // would raise pybind11's own error.
      if (!py::isinstance<py::str>(item.first)) {
        throw native::InvalidArgumentError("held_joints must be a dict of joint names to positions", "held_joints");
      }
      const std::string name = item.first.cast<std::string>();
      // The key becomes part of the error's name, so a bad value under "elbow" is reported as
      // held_joints['elbow'] and the caller can see which entry to correct.
      selection.held_joints[name] = NumberNamedFromObject(item.second, "held_joints['" + name + "']");
    }
  }
  if (!tool_frame.is_none()) {
    // The string cast below would accept bytes as well; this test limits the argument to str.
    if (!py::isinstance<py::str>(tool_frame)) {
      throw native::InvalidArgumentError("tool_frame must be a link's name", "tool_frame");
    }
    selection.tool_frame = tool_frame.cast<std::string>();
  }
  return selection;
}

namespace {

// The two error vectors are copied on each read, so writing into a returned array does not change
// the report.
void BindReport(py::module_& module) {
  using Report = util::InverseKinematicsReport;
  namespace doc = docs::inverse_kinematics_report;
  // No constructor is registered, so Python code cannot create a report itself; it gets one from
  // get_inverse_kinematics with get_report=True.
  py::class_<Report>(module, "InverseKinematicsReport", doc::kClass, py::is_final())
      .def_property_readonly(
          "position_error", [](const Report& r) { return MoveToArray(Eigen::VectorXd(r.position_error)); },
          doc::kPositionError)
      .def_property_readonly(
          "rotation_error", [](const Report& r) { return MoveToArray(Eigen::VectorXd(r.rotation_error)); },
          doc::kRotationError)
      .def_readonly("position_error_mag", &Report::position_error_mag, doc::kPositionErrorMag)
      .def_readonly("rotation_error_mag", &Report::rotation_error_mag, doc::kRotationErrorMag)
      .def_readonly("num_iterations", &Report::num_iterations, doc::kNumIterations)
      .def_readonly("converged", &Report::converged, doc::kConverged);
}

// Python gets read-only properties. The path is stored as a string and wrapped in a new
// pathlib.Path on each read, so a caller who passed a str still gets a Path, while robot_object
// hands back the very object that was passed in.
void BindProperties(py::class_<BoundDynamics>& dynamics) {
  using D = BoundDynamics;
  namespace doc = docs::dynamics;
  dynamics
      .def_property_readonly(
          "urdf_file", [](const D& d) { return py::module_::import("pathlib").attr("Path")(d.model().urdf_path()); },
          doc::kUrdfFile)
      .def_property_readonly(
          "robot_object", [](const D& d) { return d.robot_object; }, doc::kRobotObject)
      .def_property_readonly(
          "tcp_payload", [](const D& d) { return d.model().tcp_payload_mass_kg(); }, doc::kTcpPayload)
      .def_property_readonly(
          "held_joints", [](const D& d) { return d.model().selection().held_joints; }, doc::kHeldJoints)
      .def_property_readonly(
          "tool_frame", [](const D& d) { return d.model().selection().tool_frame; }, doc::kToolFrame)
      .def_property_readonly(
          "tcp_payload_com", [](const D& d) { return MoveToArray(Eigen::VectorXd(d.model().tcp_payload_com_m())); },
          doc::kTcpPayloadCom)
      .def_property_readonly("num_joints", &D::joint_count, doc::kNumJoints)
      .def_property_readonly(
          "joint_names", [](const D& d) { return d.joint_names(); }, doc::kJointNames)
      .def_property_readonly(
          "link_names", [](const D& d) { return d.link_names(); }, doc::kLinkNames)
      .def_property_readonly(
          "joint_limits",
          [](const D& d) {
            // The pair is held by value here, so moving its halves out on the next line leaves the
            // model's limits intact. The result is two arrays, lower then upper, not the table of
            // one pair per row that get_inverse_kinematics takes.
            auto [lower, upper] = d.joint_limits();
            return py::make_tuple(MoveToArray(std::move(lower)), MoveToArray(std::move(upper)));
          },
          doc::kJointLimits);
}

}  // namespace

// Only the number of dimensions is checked here, not the length.
Eigen::VectorXd DynamicsVector(py::handle object, const std::string& name) {
  return CheckedVectorFromObject(object, name + " must be one-dimensional", name);
}

Eigen::Vector3d DynamicsVector3(py::handle object, const std::string& name) {
  // Dimensions are checked before the count, so a 3x1 array is refused as not one-dimensional,
  // while four values in a flat list are refused as not a 3-vector, with (3,) as the expected
  // shape.
  const Eigen::VectorXd values = DynamicsVector(object, name);
  if (values.size() != 3) {
    throw native::InvalidArgumentError(native::ShapeRefusal(name + " must be a 3-vector", "(3,)", {values.size()}),
                                       name);
  }
  // Turning a dynamic vector into a fixed one needs exactly three values, which Eigen itself
  // checks only by assertion; the test above guarantees it.
  return values;
}

// Dynamics is registered before the bindings that build on it, because pybind11 can show a type's
// Python name in a signature only once that type is registered.
void register_dynamics_bindings(py::module_& module) {
  module.attr("CONTINUOUS_JOINT_LIMIT") = py::make_tuple(-kContinuousJointLimitRad, kContinuousJointLimitRad);
  module.attr("PINOCCHIO_UNIVERSE_JOINT_INDEX") = 0;
  BindReport(module);
  py::class_<BoundDynamics> dynamics(module, "Dynamics", docs::dynamics::kClass, py::is_final());
  // pybind11 pairs these names with MakeDynamics's parameters by position, so both lists must
  // change together. The returned unique_ptr hands ownership to the new Python object.
  dynamics.def(py::init(&MakeDynamics), py::arg("urdf_file"), py::arg("initialize") = false,
               py::arg("initial_angles") = py::none(), py::arg("robot_object") = py::none(),
               py::arg("tcp_payload") = py::none(), py::arg("tcp_payload_com") = py::none(),
               py::arg("held_joints") = py::none(), py::arg("tool_frame") = py::none(), docs::dynamics::kInit);
  BindProperties(dynamics);
  // Members inherited from util::Dynamics can be bound here because pybind11 adapts them to take a
  // BoundDynamics as self; the base class needs no registration of its own for that.
  dynamics.def("compute_params", &BoundDynamics::ComputeParams, docs::dynamics::kComputeParams)
      .def("initialize_model", &BoundDynamics::InitializeModel, docs::dynamics::kInitializeModel);
  BindDynamicsQueries(dynamics);
  BindElasticJointArm(module);
  BindModelFeedforward(module);
  BindArmModelModes(module);
  BindArmModelDynamics(module);
}

}  // namespace vantrel::bindings
