/*
 * Converts the answer of a Python callable into a native joint vector and tests its length and
 * values; any failure is thrown before a result is returned.
 */
#include "python_ik_solver.h"

#include <string>
#include <utility>

#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {

PythonTaskSpaceIkSolver::PythonTaskSpaceIkSolver(py::object solver, std::size_t joint_count)
    : solver_(std::move(solver)), joint_count_(joint_count) {
  if (!PyCallable_Check(solver_.ptr())) {
    throw native::InvalidArgumentError("ik_solver must be callable or None", "ik_solver");
  }
}

control::runtime::TaskSpaceIkResult PythonTaskSpaceIkSolver::Solve(const Eigen::VectorXd& target,
                                                                  const Eigen::VectorXd& seed) {
  // Declared first and so destroyed last: the argument arrays and the answer drop their references
  // while the lock is still held.
  const py::gil_scoped_acquire acquire;
  // Fresh arrays: what the callable writes into them reaches nothing native.
  const py::object answer = solver_(CopyToArray(target), CopyToArray(seed));
  control::runtime::TaskSpaceIkResult result;
  result.joint_positions_rad = CheckedVectorFromObject(answer, "ik_solver result must be one-dimensional");
  // Eigen sizes are signed, hence the cast. With joint_count_ 6, answers of 5 and 7 values are
  // both refused.
  if (static_cast<std::size_t>(result.joint_positions_rad.size()) != joint_count_) {
    throw native::InvalidArgumentError("ik_solver returned joint vector with wrong shape", "ik_solver");
  }
  // One NaN or infinity rejects the whole answer.
  if (!result.joint_positions_rad.allFinite()) {
    throw native::InvalidArgumentError("ik_solver returned non-finite joint angles", "ik_solver");
  }
  return result;
}

}  // namespace vantrel::bindings
