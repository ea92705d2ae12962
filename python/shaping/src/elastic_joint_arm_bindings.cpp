// The top-level ElasticJointArm and its ElasticArmRun, registered with the
// dynamics in step 11: the arm is built on a Dynamics object.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>

#include "docs/elastic_arm_docs.h"
#include "dynamics_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::bindings {
namespace {

using native::RowMajorMatrixXd;
using util::DynamicsWorkspace;
using util::ElasticArmRun;
using util::ElasticJointArm;

/// The native arm and the Python Dynamics it was built on, kept for the
/// `dynamics` property.
struct BoundElasticArm {
  ElasticJointArm arm;
  py::object dynamics;
};

std::unique_ptr<BoundElasticArm> MakeArm(py::object dynamics, py::handle stiffness, py::handle damping,
                                         py::handle hardening) {
  const auto& rigid = dynamics.cast<const BoundDynamics&>();
  util::ElasticJoints joints{DynamicsVector(stiffness, "stiffness_nm_rad"), DynamicsVector(damping, "damping_nms_rad")};
  if (!hardening.is_none()) joints.hardening_rad2 = DynamicsVector(hardening, "hardening_rad2");
  return std::make_unique<BoundElasticArm>(
      BoundElasticArm{ElasticJointArm(static_cast<const util::Dynamics&>(rigid), std::move(joints)), dynamics});
}

/// Runs `query(workspace)` with the lock released on a workspace made for
/// this call, as the Dynamics queries do.
template <typename Query>
auto RunOnArm(const BoundElasticArm& bound, Query&& query) {
  DynamicsWorkspace workspace(bound.arm.dynamics().model());
  py::gil_scoped_release release;
  return query(workspace);
}

ElasticArmRun Simulate(const BoundElasticArm& bound, py::handle command, double sample_time_s, int steps_per_sample,
                       py::handle accelerometer_sample_time_s, py::handle accelerometer_offset_m) {
  const RowMajorMatrixXd command_rad = CheckedMatrixFromObject(command, "command_rad must be two-dimensional", "command_rad");
  std::optional<util::AccelerometerMount> mount;
  if (!accelerometer_sample_time_s.is_none()) {
    mount = util::AccelerometerMount{NumberNamedFromObject(accelerometer_sample_time_s, "accelerometer_sample_time_s"),
                                     Eigen::Vector3d::Zero()};
    if (!accelerometer_offset_m.is_none()) {
      mount->offset_m = DynamicsVector3(accelerometer_offset_m, "accelerometer_offset_m");
    }
  }
  return RunOnArm(bound, [&](DynamicsWorkspace& ws) {
    return bound.arm.Simulate(command_rad, sample_time_s, steps_per_sample, mount, ws);
  });
}

// A read-only view of one of the run's arrays, kept alive by the run.
template <RowMajorMatrixXd ElasticArmRun::*field>
py::array_t<double> RunArray(py::handle run) {
  return ReadOnlyView(run.cast<const ElasticArmRun&>().*field, run);
}

void BindRun(py::module_& module) {
  namespace doc = docs::elastic_arm;
  py::class_<ElasticArmRun>(module, "ElasticArmRun", doc::kRunClass, py::is_final())
      .def_property_readonly("link_angles_rad", &RunArray<&ElasticArmRun::link_angles_rad>, doc::kLinkAngles)
      .def_property_readonly("link_velocities_rad_s", &RunArray<&ElasticArmRun::link_velocities_rad_s>,
                             doc::kLinkVelocities)
      .def_property_readonly("joint_torques_nm", &RunArray<&ElasticArmRun::joint_torques_nm>, doc::kJointTorques)
      .def_property_readonly("tool_positions_m", &RunArray<&ElasticArmRun::tool_positions_m>, doc::kToolPositions)
      .def_property_readonly("accelerometer_m_s2", &RunArray<&ElasticArmRun::accelerometer_m_s2>,
                             doc::kAccelerometer);
}

}  // namespace

void BindElasticJointArm(py::module_& module) {
  namespace doc = docs::elastic_arm;
  BindRun(module);
  py::class_<BoundElasticArm>(module, "ElasticJointArm", doc::kClass, py::is_final())
      .def(py::init(&MakeArm), py::arg("dynamics"), py::arg("stiffness_nm_rad"), py::arg("damping_nms_rad"),
           py::arg("hardening_rad2") = py::none(), doc::kInit)
      .def_property_readonly(
          "dynamics", [](const BoundElasticArm& b) { return b.dynamics; }, doc::kDynamics)
      .def_property_readonly(
          "stiffness_nm_rad", [](const BoundElasticArm& b) { return CopyToArray(b.arm.joints().stiffness_nm_rad); },
          doc::kStiffness)
      .def_property_readonly(
          "damping_nms_rad", [](const BoundElasticArm& b) { return CopyToArray(b.arm.joints().damping_nms_rad); },
          doc::kDamping)
      .def_property_readonly(
          "hardening_rad2", [](const BoundElasticArm& b) { return CopyToArrayOrNone(b.arm.joints().hardening_rad2); },
          doc::kHardening)
      .def(
          "static_equilibrium",
          [](const BoundElasticArm& b, py::handle command) {
            const Eigen::VectorXd command_rad = DynamicsVector(command, "command_rad");
            return MoveToArray(RunOnArm(b, [&](DynamicsWorkspace& ws) {
              return b.arm.StaticEquilibrium(command_rad, ws);
            }));
          },
          py::arg("command_rad"), doc::kStaticEquilibrium)
      .def(
          "linearised_mass_and_stiffness",
          [](const BoundElasticArm& b, py::handle command) {
            const Eigen::VectorXd command_rad = DynamicsVector(command, "command_rad");
            auto [mass, stiffness] =
                RunOnArm(b, [&](DynamicsWorkspace& ws) { return b.arm.LinearisedMassAndStiffness(command_rad, ws); });
            return py::make_tuple(MoveToArray(std::move(mass)), MoveToArray(std::move(stiffness)));
          },
          py::arg("command_rad"), doc::kLinearised)
      .def("simulate", &Simulate, py::arg("command_rad"), py::arg("sample_time_s"), py::arg("steps_per_sample") = 4,
           py::arg("accelerometer_sample_time_s") = py::none(), py::arg("accelerometer_offset_m") = py::none(),
           doc::kSimulate);
}

}  // namespace vantrel::bindings
