// control.shaper.ResidualSwitchRequest and ResidualSwitchPlanner.
//
// A request owns deep copies of what it was given and has no operation that
// changes it, so a plan reads it in place with the interpreter lock
// released. The derivatives its trajectories would otherwise derive on
// first read are derived when the request is built: planners on other
// threads may then read one request at the same time without either of them
// writing into it.
//
// A planner keeps the diagnostics of its latest search and its solver
// workspaces, and plans with the interpreter lock released, so every call on
// it takes its busy guard: a second call while one runs, from another thread
// or re-entering, is refused as busy before it touches anything.

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "docs/residual_docs.h"
#include "residual_bindings.h"
#include "vantrel/bindings/call_guard.h"
#include "vantrel/bindings/enum_members.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/control/shaper/residual_switch_planner.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ResidualSwitchModalConfig;
using control::shaper::ResidualSwitchPlanner;
using control::shaper::ResidualSwitchPlanResult;
using control::shaper::ResidualSwitchRequest;
using control::shaper::ResidualSwitchSearchDiagnostics;
using control::shaper::ResidualSwitchSearchPolicy;
using native::RowMajorMatrixXd;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;

constexpr const char* kPlannerClass = "ResidualSwitchPlanner";
using BoundPlanner = Guarded<ResidualSwitchPlanner>;

// A deep copy with velocities, accelerations and jerks engaged, so that
// reading it never writes.
JointTrajectory ReadOnlyCopy(const JointTrajectory& trajectory) {
  JointTrajectory copy = trajectory.Copy();
  copy.jerks();  // derives the accelerations and velocities on its way
  return copy;
}

std::unique_ptr<ResidualSwitchRequest> MakeRequest(
    const JointTrajectory& raw_trajectory, const JointTrajectory& shaped_trajectory, std::size_t attach_index,
    std::size_t latest_start_index, std::size_t earliest_start_index, double advance_s, double shaping_weight,
    const JointStateLimits& state_limits, std::size_t search_resolution_samples, std::size_t max_qp_attempts,
    double tracking_weight, double acceleration_weight, double jerk_weight,
    std::optional<double> max_extra_duration_fraction, std::optional<double> raw_command_duration_s,
    std::optional<std::size_t> output_stop_index, std::vector<RowMajorMatrixXd> modal_params_by_axis,
    std::optional<ResidualSwitchModalConfig> modal_config, std::optional<std::size_t> initial_duration_samples,
    ResidualSwitchSearchPolicy search_policy, std::vector<RowMajorMatrixXd> raw_modes_schedule_by_axis,
    std::vector<RowMajorMatrixXd> shaped_modes_schedule_by_axis, double max_residual_ratio_to_plain_shaping) {
  CheckedCount(attach_index, "attach_index");
  CheckedCount(latest_start_index, "latest_start_index");
  CheckedCount(earliest_start_index, "earliest_start_index");
  CheckedCount(search_resolution_samples, "search_resolution_samples");
  CheckedCount(max_qp_attempts, "max_qp_attempts");
  CheckedCount(output_stop_index, "output_stop_index");
  CheckedCount(initial_duration_samples, "initial_duration_samples");
  auto request = std::make_unique<ResidualSwitchRequest>(
      ResidualSwitchRequest{ReadOnlyCopy(raw_trajectory), ReadOnlyCopy(shaped_trajectory)});
  request->attach_index = attach_index;
  request->latest_start_index = latest_start_index;
  request->earliest_start_index = earliest_start_index;
  request->advance_s = advance_s;
  request->shaping_weight = shaping_weight;
  request->state_limits = state_limits;
  request->search_resolution_samples = search_resolution_samples;
  request->max_qp_attempts = max_qp_attempts;
  request->tracking_weight = tracking_weight;
  request->acceleration_weight = acceleration_weight;
  request->jerk_weight = jerk_weight;
  request->max_extra_duration_fraction = max_extra_duration_fraction;
  request->raw_command_duration_s = raw_command_duration_s;
  request->output_stop_index = output_stop_index;
  request->modal_params_by_axis = std::move(modal_params_by_axis);
  request->modal_config = std::move(modal_config);
  request->initial_duration_samples = initial_duration_samples;
  request->search_policy = RequireEnumMember(search_policy, "search_policy");
  request->raw_modes_schedule_by_axis = std::move(raw_modes_schedule_by_axis);
  request->shaped_modes_schedule_by_axis = std::move(shaped_modes_schedule_by_axis);
  request->max_residual_ratio_to_plain_shaping = max_residual_ratio_to_plain_shaping;
  return request;
}

void BindRequest(py::module_& shaper) {
  py::class_<ResidualSwitchRequest>(shaper, "ResidualSwitchRequest", docs::residual_request::kClass, py::is_final())
      .def(py::init(&MakeRequest), py::arg("raw_trajectory").none(false), py::arg("shaped_trajectory").none(false),
           py::arg("attach_index"), py::arg("latest_start_index"), py::arg("earliest_start_index"),
           py::arg("advance_s"), py::arg("shaping_weight"), py::arg("state_limits").none(false),
           py::arg("search_resolution_samples"), py::arg("max_qp_attempts"), py::arg("tracking_weight"),
           py::arg("acceleration_weight"), py::arg("jerk_weight"), py::arg("max_extra_duration_fraction") = py::none(),
           py::arg("raw_command_duration_s") = py::none(), py::arg("output_stop_index") = py::none(),
           py::arg("modal_params_by_axis") = std::vector<RowMajorMatrixXd>(), py::arg("modal_config") = py::none(),
           py::arg("initial_duration_samples") = py::none(),
           py::arg("search_policy") = ResidualSwitchSearchPolicy::FIRST_FEASIBLE,
           py::arg("raw_modes_schedule_by_axis") = std::vector<RowMajorMatrixXd>(),
           py::arg("shaped_modes_schedule_by_axis") = std::vector<RowMajorMatrixXd>(),
           py::arg("max_residual_ratio_to_plain_shaping") = 2.0, docs::residual_request::kInit);
}

std::unique_ptr<ResidualSwitchPlanResult> Plan(BoundPlanner& bound, const ResidualSwitchRequest& request) {
  auto planner = bound.Acquire(kPlannerClass);
  py::gil_scoped_release release;
  return std::make_unique<ResidualSwitchPlanResult>(planner->Plan(request));
}

// An owned copy: later plans and resets do not reach it.
std::unique_ptr<ResidualSwitchSearchDiagnostics> LastDiagnostics(BoundPlanner& bound) {
  auto planner = bound.Acquire(kPlannerClass);
  const std::optional<ResidualSwitchSearchDiagnostics>& latest = planner->latest_diagnostics();
  if (!latest) return nullptr;
  return std::make_unique<ResidualSwitchSearchDiagnostics>(*latest);
}

void BindPlanner(py::module_& shaper) {
  namespace doc = docs::residual_planner;
  py::class_<BoundPlanner>(shaper, kPlannerClass, doc::kClass, py::is_final())
      .def(py::init([](double sample_time_s, std::size_t candidate_worker_count) {
             CheckedCount(candidate_worker_count, "candidate_worker_count");
             return std::make_unique<BoundPlanner>(sample_time_s, candidate_worker_count);
           }),
           py::arg("sample_time_s"), py::arg("candidate_worker_count") = ResidualSwitchPlanner::kMaxCandidateWorkers,
           doc::kInit)
      .def("plan", &Plan, py::arg("request").none(false), doc::kPlan)
      .def(
          "reset", [](BoundPlanner& bound) { bound.Acquire(kPlannerClass)->Reset(); }, doc::kReset)
      .def_property_readonly("last_diagnostics", &LastDiagnostics, doc::kLastDiagnostics);
}

}  // namespace

void BindResidualSwitchPlanning(py::module_& shaper) {
  BindRequest(shaper);
  BindPlanner(shaper);
}

}  // namespace vantrel::bindings
