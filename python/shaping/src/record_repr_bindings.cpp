// Registration step 13: what each result, diagnostics and configuration
// record of the module shows when printed, in one table. Services, handles,
// buffers and workspaces keep the default repr: they are not values.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "control/record_repr.h"
#include "registration_steps.h"

namespace vantrel::bindings {
namespace {

// One row of the table. Class and field names are plain text that the compiler cannot compare with
// the bindings, so renaming a bound class or property means changing its row here too.
struct ShownRecord {
  // Leaves out the name of the top-level module itself: "BackendConfiguration" is looked up
  // directly on it, "model.ModelBundle" through its submodule `model`. The pointer refers to a
  // string literal, which lives as long as the program, so a row owns no text.
  const char* path;  // dotted, from the top-level module
  // Python attribute names, which need not be those of the C++ members. They are handed to
  // defineRecordRepr in the order written here.
  std::vector<const char*> fields;
};

// Key fields first; a record of a few fields shows them all.
const std::vector<ShownRecord>& ShownRecords() {
  // Built on the first call and kept until the process ends. It holds only C++ data and no Python
  // object, so its destruction at exit needs no interpreter. A new row needs a class that an
  // earlier registration step has already put into the module, because its path is looked up as
  // soon as this step runs.
  static const std::vector<ShownRecord> records = {
      // Top level.
      {"BackendConfiguration",
       {"sample_time_s", "model_directory", "urdf_filepath", "num_axes", "num_joints", "probability_threshold",
        "shared_impulse_policy", "residual_path_scope", "tcp_payload_mass_kg", "impulse_timing"}},
      {"BackendCapabilities", {"native_backend_available"}},
      {"InverseKinematicsReport", {"converged", "num_iterations", "position_error_mag", "rotation_error_mag"}},
      {"ElasticArmRun", {"link_angles_rad", "tool_positions_m", "accelerometer_m_s2"}},
      {"ElasticArmTangentRun",
       {"run", "accelerometer_sensitivity", "tool_position_sensitivity", "link_angle_sensitivity"}},
      // control.runtime. The shaper, stateful as it is, shows its settings
      // and its delay, so that a printed list of shapers tells them apart.
      {"control.runtime.ImpulseShaper", {"Ts", "M", "impulse_timing", "max_delay_samples"}},
      {"control.runtime.ImpulseShaperDiagnostics",
       {"impulse_computations", "impulse_reuse_hits", "shaped_samples", "tail_samples", "largest_delay_samples",
        "impulse_computation_time_s", "convolution_time_s", "derivative_update_time_s", "tail_finalization_time_s"}},
      {"control.runtime.TapScheduleSmoothing", {"blend_time_constant_s", "max_fade_rate", "max_delay_rate"}},
      {"control.runtime.TapScheduleDiagnostics", {"blended_samples", "held_samples", "largest_delay_rate"}},
      {"control.runtime.ShapingWeightState", {"current_weight", "target_weight", "transition"}},
      {"control.runtime.ShapingWeightTransition",
       {"start_weight", "target_weight", "duration_samples", "elapsed_samples"}},
      // control.shaper
      {"control.shaper.ShapedTrajectory", {"positions", "velocities", "accelerations", "time"}},
      {"control.shaper.ResidualSwitchModalConfig",
       {"objective_weight", "terminal_horizon_s", "optimization_frequency_hz", "max_terminal_residual_rad"}},
      {"control.shaper.ResidualSwitchLimits",
       {"max_velocity_rad_s", "max_acceleration_rad_s2", "max_jerk_rad_s3", "position_bounds_rad", "max_search_s",
        "search_resolution_s", "max_qp_attempts", "search_policy", "modal_config"}},
      {"control.shaper.ResidualAlignmentTarget", {"target_index", "transition_start_index", "switch_earliest_start_index"}},
      {"control.shaper.ResidualAlignmentPlan",
       {"target_index", "transition_start_index", "switch_earliest_start_index", "shaping_weight",
        "raw_positions_rad", "time_s", "weight_profile", "residual_switch_limits"}},
      {"control.shaper.ResidualSwitchCandidateDiagnostics",
       {"duration_samples", "switch_start_index", "source", "peak_jerk_rad_s3", "normalized_terminal_residual_energy",
        "smoothness_rejection_reason", "planning_time_s"}},
      {"control.shaper.ResidualSwitchAttemptDiagnostics", {"ordinal", "duration_samples", "coarse_period_s", "status"}},
      {"control.shaper.ResidualFallbackModalDiagnostics",
       {"axis", "natural_frequency_rad_s", "frequency_hz", "damping_ratio", "samples_per_cycle", "flags"}},
      {"control.shaper.ResidualSwitchSearchDiagnostics",
       {"attempts", "selected_candidate_ordinal", "attempted_duration_samples", "fallback_action", "fallback_reason",
        "failure_stage", "fallback_detail", "window_timing_qualified"}},
      {"control.shaper.ResidualSwitchSolution", {"start_index", "trajectory"}},
      {"control.shaper.ResidualSwitchPlanResult", {"solution", "diagnostics"}},
      {"control.shaper.DiscreteModalCascade",
       {"modes_rad_s", "sample_period_s", "a_matrix", "b_matrix", "c_matrix", "d_matrix"}},
      {"control.shaper.ExplicitModalSwitchQpReport",
       {"status", "objective_value", "solve_time_s", "variable_count", "constraint_count",
        "max_constraint_violation", "max_terminal_residual_bound_violation_rad"}},
      {"control.shaper.ExplicitModalSwitchOptimizationResult",
       {"trajectory", "max_terminal_residual_rad", "average_terminal_residual_rad",
        "normalized_terminal_residual_energy", "report"}},
      {"control.shaper.ResampledExplicitModalSwitchOptimizationResult",
       {"trajectory", "optimization_frequency_hz", "native_constraints_satisfied", "max_terminal_residual_rad",
        "average_terminal_residual_rad", "total_time_s"}},
      // model
      {"model.ShaperRuntimeFeatureSchema",
       {"input_feature_count", "base_joint_count", "calibration_schema_version", "feature_names"}},
      {"model.JointControllerPole", {"real", "imag"}},
      {"model.JointControllerAxis",
       {"axis", "selected_pose", "natural_frequency_hz", "damping_ratio", "numerator", "denominator"}},
      {"model.JointControllerModel", {"model_type", "num_axes", "output_sensor", "schema_version"}},
      {"model.ShaperDenseLayer", {"weight", "bias"}},
      {"model.ShaperLinearHead", {"weight", "bias"}},
      {"model.ShaperNet", {"input_feature_count", "order_feature_count", "mode_feature_count"}},
      {"model.ModelBundleDomain", {"payload_kg", "joint_lower_rad", "joint_upper_rad"}},
      {"model.ModelBundleCalibration",
       {"sample_time_s", "side_length_m", "base_height_m", "payload_kg", "urdf_path", "urdf_sha256", "joint_names",
        "held_joints", "tool_frame"}},
      {"model.ModelBundle", {"axis_count", "feature_schema"}},
      // util.timing
      {"util.timing.JointStateBox", {"lower", "upper"}},
      {"util.timing.JointStateLimits", {"q", "qd", "qdd", "qddd"}},
      {"util.timing.JointTrajectory", {"N", "dof", "positions", "time"}},
      // util.trajopt
      {"util.trajopt.TrajectoryQpPositionCost", {"name", "linear_vector", "constant_term"}},
      {"util.trajopt.TrajectoryQpRequest", {"N", "dt", "w_acc", "w_jerk", "w_track", "feasible_only", "q0", "q1"}},
      {"util.trajopt.TrajOptReport",
       {"status", "solver_name", "is_optimal", "objective_value", "num_iters", "solve_time_s",
        "all_constraints_satisfied", "max_constraint_violation"}},
      // control.window
      {"control.window.WindowSlice", {"start_index", "stop_index", "positions", "time", "metadata"}},
      {"control.window.WindowPayload",
       {"start_index", "stop_index", "positions", "time", "compute_time_s", "metadata"}},
      {"control.window.WindowQualificationResult",
       {"passed", "compute_fraction_limit", "prefill_windows", "max_window_s", "p99_window_s",
        "min_buffer_margin_s", "underruns", "measured_windows"}},
      {"control.window.ShaperWindowQualificationResult",
       {"window_s", "passed", "compute_fraction_limit", "prefill_windows", "max_window_s", "p99_window_s",
        "min_buffer_margin_s", "underruns", "measured_windows", "waited_for", "switch_deadline_margin_s"}},
      {"control.window.TrajectoryWindow", {"start_index", "stop_index", "should_shape", "command", "time"}},
      {"control.window.ShapedTrajectoryWindow",
       {"start_index", "stop_index", "is_tail", "positions", "time", "compute_time_s"}},
      {"control.window.TaskSpaceShapedTrajectory", {"positions", "orientations", "joint_positions", "time"}},
      {"control.window.TaskSpaceShapedWindow", {"start_index", "stop_index", "is_tail", "compute_time_s", "trajectory"}},
  };
  // The static outlives the call, so callers may keep the reference and iterate without copying
  // the rows.
  return records;
}

// Follows a dotted path one attribute at a time. For "control.runtime.ImpulseShaper" the dots are
// at 7 and 15: the loop fetches "control", then "runtime" from position 8, and the return
// statement fetches "ImpulseShaper" from position 16. A name that does not exist raises Python's
// AttributeError, which leaves as py::error_already_set.
py::object Resolve(const py::module_& module, const std::string& path) {
  // Takes a new reference to the module; later assignments replace what `target` refers to and
  // leave the module itself unchanged.
  py::object target = module;
  std::size_t start = 0;
  // Without a dot the body never runs and `start` stays 0, so a top-level name goes whole to the
  // final lookup.
  for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
    // attr() keeps only the character pointer and performs the lookup when its result is converted
    // to py::object. The assignment forces that conversion inside this statement, while the
    // temporary substring still exists. Keeping the accessor in an `auto` variable would leave it
    // with a dangling pointer.
    target = target.attr(path.substr(start, dot - start).c_str());
    // Steps over the dot; otherwise the next search would find the same dot again and never
    // advance.
    start = dot + 1;
  }
  // The last component has no dot after it, so the loop leaves it for this line. The conversion to
  // the return type does the lookup before the substring temporary is destroyed.
  return target.attr(path.substr(start).c_str());
}

}  // namespace

// Finds the classes by their Python path, not by their C++ type, so none of the bound types is
// named here. The price is that a wrong path shows up only when the module is initialised, not
// when it is compiled.
void register_record_reprs(py::module_& module) {
  // By reference, since a copy of a row would copy its vector of fields. An exception in one row
  // ends the loop: the rows before it have been handled, those after it have not, and the error
  // goes on to the caller.
  for (const ShownRecord& record : ShownRecords()) {
    // Resolve proves only that the path exists, not that it leads to a class, so a row must not
    // name a submodule or a function.
    control::defineRecordRepr(Resolve(module, record.path), record.fields);
  }
}

}  // namespace vantrel::bindings
