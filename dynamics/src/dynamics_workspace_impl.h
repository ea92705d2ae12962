#pragma once

// The workspace's state, visible only inside the library.

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "dynamics_model_impl.h"
#include "vantrel/util/dynamics_workspace.h"

namespace vantrel::util {

struct DynamicsWorkspace::Impl {
  explicit Impl(std::shared_ptr<const DynamicsModel::Impl> owner);

  /// Keeps the model alive and identifies it.
  std::shared_ptr<const DynamicsModel::Impl> model;
  /// Scratch for the shared model: placements, Jacobians, mass matrix.
  pinocchio::Data data;
  /// A private copy of the model whose gravity the gravity query overwrites
  /// on every call, so that the shared model is never written.
  pinocchio::Model gravity_model;
  pinocchio::Data gravity_data;
  /// The pinocchio configuration of the last query.
  Eigen::VectorXd configuration;
  std::size_t batch_capacity_hint = 0;
  bool prepared_for_inverse_kinematics = false;
};

}  // namespace vantrel::util
