// The residual switch planner of `_shaper_core_testing`: called directly on a
// request assembled here from plain lists, independently of the bindings'
// conversions, as the reference a plan through the bindings must equal bit
// for bit; and the limits check the backend runs on a caller's limits.

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "testing_bindings.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/control/shaper/residual_switch_planner.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ResidualSwitchPlanner;
using control::shaper::ResidualSwitchRequest;
using native::RowMajorMatrixXd;
using util::timing::JointStateBox;
using util::timing::JointTrajectory;

// The first row sets the column count, so [[1, 2], [3, 4], [5, 6]] gives a 3 by 2 matrix. An empty
// list gives 0 by 0 without touching front(). A later row shorter than the first throws
// std::out_of_range from at().
RowMajorMatrixXd MatrixFromRows(const Rows& rows) {
  const auto columns = rows.empty() ? Eigen::Index{0} : static_cast<Eigen::Index>(rows.front().size());
  RowMajorMatrixXd matrix(static_cast<Eigen::Index>(rows.size()), columns);
  for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
    for (Eigen::Index c = 0; c < columns; ++c) {
      matrix(r, c) = rows.at(static_cast<std::size_t>(r)).at(static_cast<std::size_t>(c));
    }
  }
  return matrix;
}

// The map is only a view of the list; returning it as a VectorXd copies the values, so callers may
// pass a temporary.
Eigen::VectorXd VectorFromList(const std::vector<double>& values) {
  return Eigen::Map<const Eigen::VectorXd>(values.data(), static_cast<Eigen::Index>(values.size()));
}

// The key must be present whatever T is. With an optional T, a stored None becomes an empty
// optional, but a missing key still raises KeyError.
template <typename T>
T Item(const py::dict& spec, const char* key) {
  return spec[key].cast<T>();
}

// The prefix selects one of two sets of keys in the same dictionary: "raw" reads raw_positions,
// raw_velocities, raw_accelerations and raw_time.
JointTrajectory TrajectoryFrom(const py::dict& spec, const std::string& prefix) {
  return JointTrajectory(MatrixFromRows(Item<Rows>(spec, (prefix + "_positions").c_str())),
                         MatrixFromRows(Item<Rows>(spec, (prefix + "_velocities").c_str())),
                         MatrixFromRows(Item<Rows>(spec, (prefix + "_accelerations").c_str())),
                         VectorFromList(Item<std::vector<double>>(spec, (prefix + "_time").c_str())));
}

// A [lower, upper] pair of lists, or None.
std::optional<JointStateBox> BoxFrom(const py::dict& spec, const char* key) {
  // Unlike Item, a missing key is accepted here and means the same as None. contains() has to come
  // first, because reading a missing key would raise.
  if (!spec.contains(key) || spec[key].is_none()) return std::nullopt;
  const auto bounds = Item<std::vector<std::vector<double>>>(spec, key);
  // Fewer than two lists throws std::out_of_range. The lower bound comes first.
  return JointStateBox(VectorFromList(bounds.at(0)), VectorFromList(bounds.at(1)));
}

// The two trajectories are given at construction, raw before shaped; the remaining fields are
// assigned afterwards, and most of their keys are mandatory.
ResidualSwitchRequest RequestFrom(const py::dict& spec) {
  ResidualSwitchRequest request{TrajectoryFrom(spec, "raw"), TrajectoryFrom(spec, "shaped")};
  request.attach_index = Item<std::size_t>(spec, "attach_index");
  request.latest_start_index = Item<std::size_t>(spec, "latest_start_index");
  request.earliest_start_index = Item<std::size_t>(spec, "earliest_start_index");
  request.advance_s = Item<double>(spec, "advance_s");
  request.shaping_weight = Item<double>(spec, "shaping_weight");
  // The four boxes are passed by position and share one type, so swapping two of them would still
  // compile.
  request.state_limits = util::timing::JointStateLimits(BoxFrom(spec, "position_limit"), BoxFrom(spec, "velocity_limit"),
                                                        BoxFrom(spec, "acceleration_limit"), BoxFrom(spec, "jerk_limit"));
  request.search_resolution_samples = Item<std::size_t>(spec, "search_resolution_samples");
  request.max_qp_attempts = Item<std::size_t>(spec, "max_qp_attempts");
  request.tracking_weight = Item<double>(spec, "tracking_weight");
  request.acceleration_weight = Item<double>(spec, "acceleration_weight");
  request.jerk_weight = Item<double>(spec, "jerk_weight");
  // These two keys must exist even when unused; None leaves the field empty.
  request.raw_command_duration_s = Item<std::optional<double>>(spec, "raw_command_duration_s");
  request.output_stop_index = Item<std::optional<std::size_t>>(spec, "output_stop_index");
  // The list order becomes the axis order of the request. The temporary list lives until the loop
  // ends.
  for (const Rows& modes : Item<std::vector<Rows>>(spec, "modal_params_by_axis")) {
    request.modal_params_by_axis.push_back(MatrixFromRows(modes));
  }
  // None keeps the configuration the request starts with. A list needs at least three numbers,
  // since at() throws on a shorter one.
  if (const auto config = Item<std::optional<std::vector<double>>>(spec, "modal_config")) {
    request.modal_config = control::shaper::ResidualSwitchModalConfig(config->at(0), config->at(1), config->at(2));
  }
  // The spec holds the enumerator's number, so renumbering the enumeration changes what an
  // existing spec selects.
  request.search_policy = static_cast<control::shaper::ResidualSwitchSearchPolicy>(Item<int>(spec, "search_policy"));
  return request;
}

py::dict NativePlan(const py::dict& spec, double sample_time_s, std::size_t candidate_worker_count) {
  const ResidualSwitchRequest request = RequestFrom(spec);
  ResidualSwitchPlanner planner(sample_time_s, candidate_worker_count);
  const auto result = planner.Plan(request);
  // Refers into `result`, which must stay alive until the values below have been copied into the
  // dictionary.
  const JointTrajectory& segment = result.solution.trajectory;
  py::dict plan;
  plan["start_index"] = result.solution.start_index;
  plan["positions"] = ToRows(segment.positions);
  plan["velocities"] = ToRows(segment.velocities());
  plan["accelerations"] = ToRows(segment.accelerations());
  plan["jerks"] = ToRows(segment.jerks());
  // Copied into a std::vector so that Python gets a plain list of floats instead of an array.
  plan["time"] = std::vector<double>(segment.time.data(), segment.time.data() + segment.time.size());
  plan["attempted_duration_samples"] = result.diagnostics.attempted_duration_samples;
  return plan;
}

}  // namespace

void BindResidualTesting(py::module_& module) {
  // Without a worker count the planner is built with the largest number its class names.
  module.def("native_plan", &NativePlan, py::arg("spec"), py::arg("sample_time_s"),
             py::arg("candidate_worker_count") = ResidualSwitchPlanner::kMaxCandidateWorkers);
  // Returns None when the limits pass; a refusal shows as an exception. The limits arrive as a
  // bound C++ object, not a dictionary, so their class must be registered with pybind11 before a
  // call.
  module.def(
      "validate_residual_switch_limits",
      [](const control::shaper::ResidualSwitchLimits& limits, std::size_t joint_count) {
        control::shaper::ValidateResidualSwitchLimits(limits, joint_count);
      },
      py::arg("limits"), py::arg("joint_count"));
}

}  // namespace vantrel::bindings
