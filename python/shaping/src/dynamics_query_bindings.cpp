// The query methods of Dynamics. Each converts its arguments and makes a
// workspace with the interpreter lock held, runs exactly one native query
// with the lock released, and builds new arrays from the result with the lock
// held again; the workspace lives only for the call.

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "docs/dynamics_docs.h"
#include "dynamics_bindings.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

using native::RowMajorMatrixXd;
using util::DynamicsWorkspace;
using OptionalName = std::optional<std::string>;

/// Runs `query(workspace)` with the lock released on a workspace made for
/// this call; the workspace is made and destroyed with the lock held.
template <typename Query>
auto RunQuery(const BoundDynamics& dynamics, Query&& query) {
  // The order of these two declarations matters. Locals are destroyed in reverse, so the lock is
  // taken back first and the workspace is freed afterwards, also when the query throws.
  DynamicsWorkspace workspace(dynamics.model());
  py::gil_scoped_release release;
  // The result is built while the lock is still released, so a query must neither touch nor return
  // Python objects. The plain auto return type drops references, so what comes back is a value and
  // not a reference into the dying workspace.
  return query(workspace);
}

// Fixes the field name, so the single-pose queries report a bad argument in the same words. The
// number of angles is not compared with the joint count here.
Eigen::VectorXd JointAngles(py::handle joint_angles) { return DynamicsVector(joint_angles, "joint_angles"); }

// Requires two dimensions even for a single pose, which must be passed as a batch of one row. The
// column count is not checked here.
RowMajorMatrixXd JointAngleBatch(py::handle batch) {
  return CheckedMatrixFromObject(batch, "joint_angles_batch must be two-dimensional", "joint_angles_batch");
}

Eigen::Vector3d Gravity(py::handle g_world) {
  // Only None selects the default, which points down the world's z axis in m/s². An explicit [0,
  // 0, 0] is used as given and means no gravity.
  return g_world.is_none() ? Eigen::Vector3d(0.0, 0.0, -9.81) : DynamicsVector3(g_world, "g_world");
}

// Matrices stacked as [count, rows, cols]; the default shape only sizes an
// empty stack.
py::array_t<double> MatrixStackToArray(std::vector<RowMajorMatrixXd>&& matrices, Eigen::Index rows,
                                       Eigen::Index cols) {
  // A stack with content takes its shape from the first matrix, whatever the caller passed. For an
  // empty batch of Jacobians on a 7-joint robot the passed values give [0, 6, 7], so the result
  // keeps three axes.
  if (!matrices.empty()) {
    rows = matrices.front().rows();
    cols = matrices.front().cols();
  }
  const auto count = static_cast<Eigen::Index>(matrices.size());
  // The matrices are laid one below the other. Five 6x7 matrices fill a 30x7 block, with matrix 2
  // starting at row 12. Row-major storage keeps each one contiguous, which is what lets the same
  // buffer be read as [5, 6, 7].
  RowMajorMatrixXd stacked(count * rows, cols);
  for (Eigen::Index i = 0; i < count; ++i) {
    const RowMajorMatrixXd& matrix = matrices[static_cast<std::size_t>(i)];
    // Assigning to a block needs equal sizes, which Eigen checks only by assertion, so a mismatch
    // is stopped here before it is written.
    if (matrix.rows() != rows || matrix.cols() != cols) throw std::logic_error("native matrix stack has mixed shapes");
    stacked.middleRows(i * rows, rows) = matrix;
  }
  return MoveToArray(std::move(stacked), {count, rows, cols});
}

// The list is created at its final length and each slot is then filled once. Unlike a stack, this
// allows vectors of different lengths.
py::list VectorsToList(std::vector<Eigen::VectorXd>&& vectors) {
  py::list list(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) list[i] = MoveToArray(std::move(vectors[i]));
  return list;
}

// A negative index is refused before anything else is converted; one past
// the end is the native query's to refuse.
std::size_t JointIndex(std::int64_t index) {
  // The index arrives signed so that a negative one can be caught here. Cast first, -1 would
  // become the largest size_t. Python's counting from the end is not supported.
  if (index < 0) {
    throw native::Error(native::ErrorCode::IndexOutOfRange, "Joint index " + std::to_string(index) + " out of range",
                        "index");
  }
  return static_cast<std::size_t>(index);
}

// None becomes an empty optional, which the native query receives as "no table given". For 7
// joints the table must have shape (7, 2), lower limit first in each row; lower is not compared
// with upper here.
std::optional<std::pair<Eigen::VectorXd, Eigen::VectorXd>> JointLimitTable(py::handle table, std::size_t joints) {
  if (table.is_none()) return std::nullopt;
  const DoubleArray values = DoubleArray::From(table);
  // The dimension count is tested first, so shape(1) is not asked of an array that has no second
  // axis.
  if (values.ndim() != 2 || values.shape(0) != static_cast<py::ssize_t>(joints) || values.shape(1) != 2) {
    throw native::InvalidArgumentError("joint_limits must provide one (lower, upper) pair per public joint",
                                       "joint_limits");
  }
  const RowMajorMatrixXd pairs = values.ToMatrix(values.shape(0), 2);
  // Both columns are copied into vectors of their own, since the matrix they come from ends with
  // this function.
  return std::make_pair(Eigen::VectorXd(pairs.col(0)), Eigen::VectorXd(pairs.col(1)));
}

py::object InverseKinematics(const BoundDynamics& dynamics, py::object target_pose, py::object initial_angles,
                             py::object joint_limits, std::int64_t max_iters, double tol, double step_limit,
                             double damping, const OptionalName& link_name, bool get_report) {
  // Checked before the cast to size_t below, where a negative count would turn into a huge one.
  // Zero is allowed through.
  if (max_iters < 0) throw native::InvalidArgumentError("max_iters must be nonnegative", "max_iters");
  const Eigen::VectorXd target = DynamicsVector(target_pose, "target_pose");
  const Eigen::VectorXd seed = DynamicsVector(initial_angles, "initial_angles");
  // Like the target and the seed, the limits are plain C++ data before RunQuery starts, because
  // the lambda below runs without the lock and captures them by reference.
  const auto limits = JointLimitTable(joint_limits, dynamics.joint_count());
  auto [solution, report] = RunQuery(dynamics, [&](DynamicsWorkspace& ws) {
    return dynamics.GetInverseKinematics(target, seed, ws, limits, static_cast<std::size_t>(max_iters), tol,
                                         step_limit, damping, link_name);
  });
  // Not converging is reported, not raised: on the console whatever the
  // caller asked for, and in the report when asked.
  if (!report.converged) {
    // Printing goes through Python and needs the lock, which RunQuery has taken back by now. The
    // solution is still returned in this case.
    py::print("Warning: IK did not converge within the maximum iterations (" +
              std::to_string(report.num_iterations) + " iters).");
  }
  py::array_t<double> angles = MoveToArray(std::move(solution));
  // The return type is a plain object because the result has two forms: the angles alone, or the
  // pair (angles, report).
  if (!get_report) return std::move(angles);
  // The report is moved into a Python-owned object, so it must not be read after this point; the
  // convergence test above has to come first.
  return py::make_tuple(std::move(angles), std::move(report));
}

}  // namespace

// Most methods take raw Python objects instead of Eigen types, so a wrong shape is refused by the
// converters above with the argument's name, not by pybind11's generic signature error. The
// py::arg names can be used as keywords by callers, so renaming one breaks them.
void BindDynamicsQueries(py::class_<BoundDynamics>& dynamics) {
  using D = BoundDynamics;
  using WS = DynamicsWorkspace;
  // Gives the count as Eigen's signed index. The batch methods capture this helper by copy because
  // they outlive this function.
  const auto joint_count = [](const D& d) { return static_cast<Eigen::Index>(d.joint_count()); };
  namespace doc = docs::dynamics;

  dynamics.def(
      "get_mass_matrix",
      [](const D& d, py::object q) {
        const Eigen::VectorXd angles = JointAngles(q);
        // RunQuery finishes, and so holds the lock again, before MoveToArray is entered to create
        // the Python array.
        return MoveToArray(RunQuery(d, [&](WS& ws) { return d.GetMassMatrix(angles, ws); }));
      },
      py::arg("joint_angles"), doc::kGetMassMatrix);
  dynamics.def(
      "get_mass_matrices_batch",
      [joint_count](const D& d, py::object batch) {
        const RowMajorMatrixXd rows = JointAngleBatch(batch);
        const Eigen::Index n = joint_count(d);
        // n by n matters only for an empty batch, which returns shape [0, n, n].
        return MatrixStackToArray(RunQuery(d, [&](WS& ws) { return d.GetMassMatricesBatch(rows, ws); }), n, n);
      },
      py::arg("joint_angles_batch"), doc::kGetMassMatricesBatch);
  dynamics.def(
      "get_jacobian_matrix",
      [](const D& d, py::object q, const OptionalName& link_name) {
        const Eigen::VectorXd angles = JointAngles(q);
        // link_name is already a C++ optional string, with None converted to empty, so it can be
        // read without the lock.
        return MoveToArray(RunQuery(d, [&](WS& ws) { return d.GetJacobianMatrix(angles, ws, link_name); }));
      },
      py::arg("joint_angles"), py::arg("link_name") = py::none(), doc::kGetJacobianMatrix);
  dynamics.def(
      "get_jacobian_matrices_batch",
      [joint_count](const D& d, py::object batch) {
        const RowMajorMatrixXd rows = JointAngleBatch(batch);
        // Six rows, three linear and three angular, by one column per joint shape an empty result.
        return MatrixStackToArray(RunQuery(d, [&](WS& ws) { return d.GetJacobianMatricesBatch(rows, ws); }), 6,
                                  joint_count(d));
      },
      py::arg("joint_angles_batch"), doc::kGetJacobianMatricesBatch);
  dynamics.def(
      "get_transformation_matrix",
      [](const D& d, py::object q, const OptionalName& link_name) {
        const Eigen::VectorXd angles = JointAngles(q);
        return MoveToArray(RunQuery(d, [&](WS& ws) { return d.GetTransformationMatrix(angles, ws, link_name); }));
      },
      py::arg("joint_angles"), py::arg("link_name") = py::none(), doc::kGetTransformationMatrix);
  dynamics.def(
      "get_transformation_matrices_batch",
      [](const D& d, py::object batch) {
        const RowMajorMatrixXd rows = JointAngleBatch(batch);
        // An empty batch gives [0, 4, 4], the size of a homogeneous transform.
        return MatrixStackToArray(RunQuery(d, [&](WS& ws) { return d.GetTransformationMatricesBatch(rows, ws); }), 4,
                                  4);
      },
      py::arg("joint_angles_batch"), doc::kGetTransformationMatricesBatch);
  dynamics.def(
      "get_individual_transformation_matrix",
      [](const D& d, std::int64_t index, py::object q) {
        // The index is converted before the angles, so a call with both wrong reports the index.
        const std::size_t joint = JointIndex(index);
        const Eigen::VectorXd angles = JointAngles(q);
        return MoveToArray(RunQuery(d, [&](WS& ws) { return d.GetIndividualTransformationMatrix(joint, angles, ws); }));
      },
      py::arg("index"), py::arg("joint_angles"), doc::kGetIndividualTransformationMatrix);
  dynamics.def(
      "get_rotation_matrix",
      [](const D& d, py::object q) {
        const Eigen::VectorXd angles = JointAngles(q);
        return MoveToArray(RunQuery(d, [&](WS& ws) { return d.GetRotationMatrix(angles, ws); }));
      },
      py::arg("joint_angles"), doc::kGetRotationMatrix);
  dynamics.def(
      "get_rotation_matrices_batch",
      [](const D& d, py::object batch) {
        const RowMajorMatrixXd rows = JointAngleBatch(batch);
        return MatrixStackToArray(RunQuery(d, [&](WS& ws) { return d.GetRotationMatricesBatch(rows, ws); }), 3, 3);
      },
      py::arg("joint_angles_batch"), doc::kGetRotationMatricesBatch);
  dynamics.def(
      "get_individual_rotation_matrix",
      [](const D& d, std::int64_t index, py::object q) {
        const std::size_t joint = JointIndex(index);
        const Eigen::VectorXd angles = JointAngles(q);
        return MoveToArray(RunQuery(d, [&](WS& ws) { return d.GetIndividualRotationMatrix(joint, angles, ws); }));
      },
      py::arg("index"), py::arg("joint_angles"), doc::kGetIndividualRotationMatrix);
  dynamics.def(
      "get_position_vectors",
      [](const D& d, py::object q) {
        std::optional<Eigen::VectorXd> angles;
        // With no angles the optional stays empty and is passed on as it is; the choice of pose is
        // then the native query's. A given value goes through the same check as elsewhere.
        if (!q.is_none()) angles = JointAngles(q);
        return VectorsToList(RunQuery(d, [&](WS& ws) { return d.GetPositionVectors(ws, angles); }));
      },
      py::arg("joint_angles") = py::none(), doc::kGetPositionVectors);
  dynamics.def(
      "get_forward_kinematics",
      [](const D& d, py::object q) {
        const Eigen::VectorXd angles = JointAngles(q);
        // The names refer to a local result held by value, so each part can be moved into its own
        // array. The quaternion's components are passed on in the native order.
        auto [position, quaternion] = RunQuery(d, [&](WS& ws) { return d.GetForwardKinematics(angles, ws); });
        return py::make_tuple(MoveToArray(std::move(position)), MoveToArray(std::move(quaternion)));
      },
      py::arg("joint_angles"), doc::kGetForwardKinematics);
  dynamics.def(
      "get_forward_kinematics_batch",
      [](const D& d, py::object batch) {
        const RowMajorMatrixXd rows = JointAngleBatch(batch);
        // Returns two arrays for the whole batch, not a list of per-pose pairs.
        auto [positions, quaternions] = RunQuery(d, [&](WS& ws) { return d.GetForwardKinematicsBatch(rows, ws); });
        return py::make_tuple(MoveToArray(std::move(positions)), MoveToArray(std::move(quaternions)));
      },
      py::arg("joint_angles_batch"), doc::kGetForwardKinematicsBatch);
  dynamics.def(
      "get_link_transforms",
      [](const D& d, py::object q) {
        const Eigen::VectorXd angles = JointAngles(q);
        // The first axis runs over links here, not over poses, in the order the query returns
        // them.
        return MatrixStackToArray(RunQuery(d, [&](WS& ws) { return d.GetLinkTransforms(angles, ws); }), 4, 4);
      },
      py::arg("joint_angles"), doc::kGetLinkTransforms);
  dynamics.def(
      "get_link_transform_dict",
      [](const D& d, py::object q) {
        const Eigen::VectorXd angles = JointAngles(q);
        auto entries = RunQuery(d, [&](WS& ws) { return d.GetLinkTransformEntries(angles, ws); });
        py::dict transforms;
        // The loop variable is a non-const reference so that each matrix can be moved out. The
        // dict keeps the order of the entries; if a name came twice, the later transform would
        // replace the earlier one.
        for (auto& [name, transform] : entries) transforms[py::str(name)] = MoveToArray(std::move(transform));
        return transforms;
      },
      py::arg("joint_angles"), doc::kGetLinkTransformDict);
  // The arguments must stay in the order of InverseKinematics's parameters. get_report comes after
  // kw_only because it changes the form of the result, so it has to be spelled out in the call and
  // cannot be set by a stray positional value.
  dynamics.def("get_inverse_kinematics", &InverseKinematics, py::arg("target_pose"), py::arg("initial_angles"),
               py::arg("joint_limits") = py::none(), py::arg("max_iters") = 200, py::arg("tol") = 1e-08,
               py::arg("step_limit") = 0.1, py::arg("damping") = 0.001, py::arg("link_name") = py::none(),
               py::kw_only(), py::arg("get_report") = false, doc::kGetInverseKinematics);
  dynamics.def(
      "get_gravity_torque",
      [](const D& d, py::object q, py::object g_world) {
        const Eigen::VectorXd angles = JointAngles(q);
        const Eigen::Vector3d gravity = Gravity(g_world);
        return MoveToArray(RunQuery(d, [&](WS& ws) { return d.GetGravityTorque(angles, ws, gravity); }));
      },
      py::arg("joint_angles"), py::arg("g_world") = py::none(), doc::kGetGravityTorque);
  dynamics.def(
      "get_gravity_torques_batch",
      [](const D& d, py::object batch, py::object g_world) {
        const RowMajorMatrixXd rows = JointAngleBatch(batch);
        // One gravity vector applies to the whole batch; it is converted after the angles, so bad
        // angles are reported first.
        const Eigen::Vector3d gravity = Gravity(g_world);
        return MoveToArray(RunQuery(d, [&](WS& ws) { return d.GetGravityTorquesBatch(rows, ws, gravity); }));
      },
      py::arg("joint_angles_batch"), py::arg("g_world") = py::none(), doc::kGetGravityTorquesBatch);
  dynamics.def(
      "get_joint_axes",
      [](const D& d, py::object q) {
        const Eigen::VectorXd angles = JointAngles(q);
        // Axes come back as a list with one array per vector, the same form as
        // get_position_vectors.
        return VectorsToList(RunQuery(d, [&](WS& ws) { return d.GetJointAxes(angles, ws); }));
      },
      py::arg("joint_angles"), doc::kGetJointAxes);
}

}  // namespace vantrel::bindings
