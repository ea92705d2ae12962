#pragma once

// A Python callable as the backend's inverse-kinematics solver for one
// task-space call.

#include <pybind11/pybind11.h>

#include <Eigen/Core>
#include <cstddef>

#include "vantrel/control/runtime/task_space_ik_solver.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// Calls `solver(target, seed)` for every task-space sample, with the
/// interpreter lock taken for the call, and checks its answer before the
/// backend sees it. A Python solver has no notion of convergence: an answer
/// that passes the checks counts as converged (no report).
///
/// Built and destroyed with the interpreter lock held, as a local object of
/// one task-space call; `Solve` may run with it released (it takes it).
class PythonTaskSpaceIkSolver final : public control::runtime::TaskSpaceIkSolver {
 public:
  /// @throws native::InvalidArgumentError "ik_solver must be callable or
  ///   None" (field "ik_solver") unless `solver` is callable.
  PythonTaskSpaceIkSolver(py::object solver, std::size_t joint_count);

  std::size_t JointCount() const override { return joint_count_; }
  /// @throws the callable's Python exception unchanged
  ///   (py::error_already_set); native::InvalidArgumentError "ik_solver
  ///   result must be one-dimensional" (no field), "ik_solver returned joint
  ///   vector with wrong shape", "ik_solver returned non-finite joint angles"
  ///   (field "ik_solver"); NumPy's error for an answer it cannot convert.
  control::runtime::TaskSpaceIkResult Solve(const Eigen::VectorXd& target, const Eigen::VectorXd& seed) override;

 private:
  py::object solver_;
  std::size_t joint_count_;
};

}  // namespace vantrel::bindings
