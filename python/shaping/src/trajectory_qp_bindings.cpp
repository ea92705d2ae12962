// util.trajopt: TrajectoryQpPositionCost, TrajOptReport, TrajectoryQpRequest,
// TrajectoryQpWorkspace and plan_trajectory_qp.
//
// The request and its costs are plain records that Python fills attribute by
// attribute with the interpreter lock held. A plan runs on a copy of the
// request taken under the lock, so other threads may change the request
// while it is solved; the workspace is the solver cache of one plan at a
// time and refuses a second concurrent plan as busy.

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "docs/trajopt_docs.h"
#include "sparse_matrix_conversion.h"
#include "trajopt_bindings.h"
#include "vantrel/bindings/call_guard.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/trajopt/plan_trajectory_qp.h"

namespace vantrel::bindings {
namespace {

using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using util::trajopt::TrajectoryQpPositionCost;
using util::trajopt::TrajectoryQpRequest;
using util::trajopt::TrajectoryQpWorkspace;
using util::trajopt::TrajOptReport;

constexpr const char* kWorkspaceClass = "TrajectoryQpWorkspace";
using BoundWorkspace = Guarded<TrajectoryQpWorkspace>;

// Names are read back as text by every later read of the cost and of the
// report, so bytes that are not UTF-8 are refused when assigned.
void SetName(TrajectoryQpPositionCost& cost, std::string name) {
  if (!IsUtf8(name)) throw native::InvalidArgumentError("name must be UTF-8 text", "name");
  cost.name = std::move(name);
}

void BindPositionCost(py::module_& trajopt) {
  using Cost = TrajectoryQpPositionCost;
  namespace doc = docs::position_cost;
  py::class_<Cost>(trajopt, "TrajectoryQpPositionCost", doc::kClass, py::is_final())
      .def(py::init<>(), doc::kInit)
      .def_property(
          "quadratic_matrix", [](const Cost& cost) { return SparseMatrixToScipy(cost.quadratic_matrix); },
          [](Cost& cost, py::object value) { cost.quadratic_matrix = SparseMatrixFromScipy(value); },
          py::return_value_policy::move, doc::kQuadraticMatrix)
      .def_property(
          "linear_vector", [](const Cost& cost) { return MoveToReadOnlyArray(Eigen::VectorXd(cost.linear_vector)); },
          [](Cost& cost, Eigen::VectorXd values) { cost.linear_vector = std::move(values); }, doc::kLinearVector)
      .def_readwrite("constant_term", &Cost::constant_term, doc::kConstantTerm)
      .def_property(
          "name", [](const Cost& cost) { return cost.name; }, &SetName, doc::kName);
}

void BindReport(py::module_& trajopt) {
  using R = TrajOptReport;
  // Made only by plan_trajectory_qp; every attribute is read-only.
  namespace doc = docs::trajopt_report;
  py::class_<R>(trajopt, "TrajOptReport", doc::kClass, py::is_final())
      .def_readonly("status", &R::status, doc::kStatus)
      .def_readonly("solver_name", &R::solver_name, doc::kSolverName)
      .def_readonly("is_optimal", &R::is_optimal, doc::kIsOptimal)
      .def_readonly("is_optimal_inaccurate", &R::is_optimal_inaccurate, doc::kIsOptimalInaccurate)
      .def_readonly("objective_value", &R::objective_value, doc::kObjectiveValue)
      .def_readonly("solve_call_time_s", &R::solve_call_time_s, doc::kSolveCallTimeS)
      .def_readonly("setup_time_s", &R::setup_time_s, doc::kSetupTimeS)
      .def_readonly("solve_time_s", &R::solve_time_s, doc::kSolveTimeS)
      .def_readonly("num_iters", &R::num_iters, doc::kNumIters)
      .def_readonly("solver_cache_hit", &R::solver_cache_hit, doc::kSolverCacheHit)
      .def_readonly("solver_update_time_s", &R::solver_update_time_s, doc::kSolverUpdateTimeS)
      .def_readonly("solver_cache_hits", &R::solver_cache_hits, doc::kSolverCacheHits)
      .def_readonly("solver_cache_misses", &R::solver_cache_misses, doc::kSolverCacheMisses)
      .def_readonly("solver_cache_entry_count", &R::solver_cache_entry_count, doc::kSolverCacheEntryCount)
      .def_readonly("solver_cache_estimated_bytes", &R::solver_cache_estimated_bytes, doc::kSolverCacheEstimatedBytes)
      .def_readonly("sample_count", &R::sample_count, doc::kSampleCount)
      .def_readonly("dof", &R::dof, doc::kDof)
      .def_readonly("sample_period_s", &R::sample_period_s, doc::kSamplePeriodS)
      .def_readonly("acceleration_weight", &R::acceleration_weight, doc::kAccelerationWeight)
      .def_readonly("jerk_weight", &R::jerk_weight, doc::kJerkWeight)
      .def_readonly("tracking_weight", &R::tracking_weight, doc::kTrackingWeight)
      .def_readonly("feasible_only", &R::feasible_only, doc::kFeasibleOnly)
      .def_readonly("max_constraint_violation", &R::max_constraint_violation, doc::kMaxConstraintViolation)
      .def_readonly("l2_constraint_violation", &R::l2_constraint_violation, doc::kL2ConstraintViolation)
      .def_readonly("all_constraints_satisfied", &R::all_constraints_satisfied, doc::kAllConstraintsSatisfied)
      .def_readonly("max_position_limit_violation_rad", &R::max_position_limit_violation_rad,
                    doc::kMaxPositionLimitViolationRad)
      .def_readonly("max_velocity_limit_violation_rad_s", &R::max_velocity_limit_violation_rad_s,
                    doc::kMaxVelocityLimitViolationRadS)
      .def_readonly("max_acceleration_limit_violation_rad_s2", &R::max_acceleration_limit_violation_rad_s2,
                    doc::kMaxAccelerationLimitViolationRadS2)
      .def_readonly("max_jerk_limit_violation_rad_s3", &R::max_jerk_limit_violation_rad_s3,
                    doc::kMaxJerkLimitViolationRadS3)
      .def_readonly("max_position_dynamics_residual_rad", &R::max_position_dynamics_residual_rad,
                    doc::kMaxPositionDynamicsResidualRad)
      .def_readonly("max_velocity_dynamics_residual_rad_s", &R::max_velocity_dynamics_residual_rad_s,
                    doc::kMaxVelocityDynamicsResidualRadS)
      .def_readonly("max_boundary_residual", &R::max_boundary_residual, doc::kMaxBoundaryResidual)
      .def_readonly("additional_position_cost_names", &R::additional_position_cost_names,
                    doc::kAdditionalPositionCostNames);
}

using OptionalVector = std::optional<Eigen::VectorXd> TrajectoryQpRequest::*;

// A boundary vector: read as a read-only copy, so that a later assignment of
// another length or of None cannot leave a view of freed storage.
template <typename Class>
void DefineBoundaryVector(Class& cls, const char* name, OptionalVector field, const char* doc) {
  cls.def_property(
      name,
      [field](const TrajectoryQpRequest& request) -> std::optional<py::array_t<double>> {
        const auto& value = request.*field;
        if (!value) return std::nullopt;
        return MoveToReadOnlyArray(Eigen::VectorXd(*value));
      },
      [field](TrajectoryQpRequest& request, std::optional<Eigen::VectorXd> value) { request.*field = std::move(value); },
      doc);
}

void BindRequest(py::module_& trajopt) {
  using Request = TrajectoryQpRequest;
  namespace doc = docs::trajectory_qp_request;
  py::class_<Request> request(trajopt, "TrajectoryQpRequest", doc::kClass, py::is_final());
  request.def(py::init<>(), doc::kInit);
  // The limits stored in the request itself; assignment copies into them, so
  // an object read before shows the new limits.
  request.def_property(
      "limits", [](Request& r) -> JointStateLimits& { return r.limits; },
      [](Request& r, const JointStateLimits& limits) { r.limits = limits; }, py::return_value_policy::reference_internal,
      doc::kLimits);
  DefineBoundaryVector(request, "q0", &Request::q0, doc::kQ0);
  DefineBoundaryVector(request, "qd0", &Request::qd0, doc::kQd0);
  DefineBoundaryVector(request, "qdd0", &Request::qdd0, doc::kQdd0);
  DefineBoundaryVector(request, "q1", &Request::q1, doc::kQ1);
  DefineBoundaryVector(request, "qd1", &Request::qd1, doc::kQd1);
  DefineBoundaryVector(request, "qdd1", &Request::qdd1, doc::kQdd1);
  request.def_readwrite("N", &Request::N, doc::kN)
      .def_readwrite("dt", &Request::dt, doc::kDt)
      .def_readwrite("w_acc", &Request::w_acc, doc::kWAcc)
      .def_readwrite("w_jerk", &Request::w_jerk, doc::kWJerk)
      .def_readwrite("w_track", &Request::w_track, doc::kWTrack)
      .def_readwrite("feasible_only", &Request::feasible_only, doc::kFeasibleOnly)
      // Copies both ways: a trajectory read before stays valid whatever is
      // assigned later.
      .def_property(
          "qtraj_ref",
          [](const Request& r) -> std::unique_ptr<JointTrajectory> {
            if (!r.qtraj_ref) return nullptr;
            return std::make_unique<JointTrajectory>(r.qtraj_ref->Copy());
          },
          [](Request& r, const JointTrajectory* trajectory) {
            if (trajectory == nullptr) {
              r.qtraj_ref.reset();
            } else {
              r.qtraj_ref = trajectory->Copy();
            }
          },
          doc::kQtrajRef)
      // A new list of copies: changing it, or a cost in it, changes nothing
      // stored until it is assigned.
      .def_property(
          "additional_position_costs", [](const Request& r) { return r.additional_position_costs; },
          [](Request& r, std::vector<TrajectoryQpPositionCost> costs) { r.additional_position_costs = std::move(costs); },
          doc::kAdditionalPositionCosts);
}

py::tuple PlanCopy(const TrajectoryQpRequest& request, TrajectoryQpWorkspace* workspace) {
  // Taken under the interpreter lock, so no Python thread can change it
  // while the planner reads it.
  const TrajectoryQpRequest planned = request;
  std::pair<JointTrajectory, TrajOptReport> result = [&] {
    py::gil_scoped_release release;
    return util::trajopt::PlanTrajectoryQp(planned, workspace);
  }();
  return py::make_tuple(std::make_unique<JointTrajectory>(std::move(result.first)),
                        std::make_unique<TrajOptReport>(std::move(result.second)));
}

py::tuple Plan(const TrajectoryQpRequest& request, BoundWorkspace* workspace) {
  if (workspace == nullptr) return PlanCopy(request, nullptr);
  auto cache = workspace->Acquire(kWorkspaceClass);
  return PlanCopy(request, &*cache);
}

}  // namespace

void BindTrajectoryQp(py::module_& trajopt) {
  BindPositionCost(trajopt);
  BindReport(trajopt);
  BindRequest(trajopt);
  namespace doc = docs::trajectory_qp;
  py::class_<BoundWorkspace>(trajopt, kWorkspaceClass, doc::kWorkspaceClass, py::is_final())
      .def(py::init([] { return std::make_unique<BoundWorkspace>(); }), doc::kWorkspaceInit);
  trajopt.def("plan_trajectory_qp", &Plan, py::arg("request"), py::arg("workspace") = py::none(), doc::kPlan);
}

}  // namespace vantrel::bindings
