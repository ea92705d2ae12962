#pragma once

// The pieces of registration step 11: the robot dynamics at the top level of
// the module. One `Dynamics` object loads its robot once; every query makes
// its own workspace, so any number of threads may query one object at once.

#include <pybind11/pybind11.h>

#include <Eigen/Core>
#include <string>
#include <utility>

#include "vantrel/util/dynamics.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// The native object behind the Python class Dynamics: the loaded robot and
/// the Python object passed as `robot_object`, kept as it was given (None
/// when none was). Never changed after construction.
struct BoundDynamics : util::Dynamics {
  BoundDynamics(util::Dynamics&& dynamics, py::object robot) : util::Dynamics(std::move(dynamics)), robot_object(std::move(robot)) {}

  py::object robot_object;
};

/// The get_… query methods of Dynamics, in their registration order.
void BindDynamicsQueries(py::class_<BoundDynamics>& dynamics);

/// The top-level ElasticJointArm (built on a Dynamics) and its ElasticArmRun.
void BindElasticJointArm(py::module_& module);

/// The top-level process_model_feedforward: commands from the arm's model.
void BindModelFeedforward(py::module_& module);
/// The top-level arm_model_modes: an arm model's modes at poses.
void BindArmModelModes(py::module_& module);
/// The top-level arm_model_dynamics: an arm model's rigid robot as Dynamics.
void BindArmModelDynamics(py::module_& module);

// Argument conversions of the dynamics bindings; the name is the start of the
// message and the field of each error (native::InvalidArgumentError).

/// Any object NumPy converts, which must be 1-D: "<name> must be
/// one-dimensional".
Eigen::VectorXd DynamicsVector(py::handle object, const std::string& name);
/// DynamicsVector, which must hold 3 values: "<name> must be a 3-vector".
Eigen::Vector3d DynamicsVector3(py::handle object, const std::string& name);
/// The joints held still and the tool's link of a `Dynamics` or an arm
/// model: `held_joints` a dict of joint name to position (None: none),
/// `tool_frame` a str (None: the default tool). "held_joints must be a dict
/// of joint names to positions" (field "held_joints"), "tool_frame must be a
/// link's name" (field "tool_frame").
util::JointSelection JointSelectionFromObjects(py::handle held_joints, py::handle tool_frame);

}  // namespace vantrel::bindings
