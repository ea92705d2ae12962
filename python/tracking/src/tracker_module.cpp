// The `_tracker_core` extension module: the joint tracker for Python. Every
// Python object owns one native object; native errors reach Python through
// pybind11's default translation (invalid arguments as ValueError, logic and
// runtime errors as RuntimeError). The interpreter lock is held throughout,
// except while `JointTracker.optimize_trajectory` optimises.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

#include "control/extension_module_init.h"
#include "tracker_arrays.h"
#include "vantrel/joint_tracker/joint_tracker.h"
#include "vantrel/joint_tracker/sample_adapter.h"

namespace py = pybind11;

namespace {

namespace jt = vantrel::joint_tracker;

py::module_::module_def tracker_core_module_def;

void register_options(py::module_& m) {
  using O = jt::JointTrackerOptimizerOptions;
  const O d;
  py::class_<O>(m, "JointTrackerOptimizerOptions")
      .def(py::init([](double lam_u, double input_bound_scale, double n_apply_scale, double n_apply_horizon_scale,
                       bool is_command_window_overlap_enabled, double window_overlap_scale,
                       int output_du_smoothing_window_samples, int moving_avg_window_samples, double zero_tol_ratio,
                       int settle_consecutive_samples, int max_impulse_samples, std::string basis_mode,
                       double basis_target_je, bool basis_max_jc_enabled, double basis_max_jc, int basis_min_count,
                       int basis_max_count, double basis_lam_c, double basis_lam_du, double basis_lam_ddu) {
             O o;
             o.lam_u = lam_u;
             o.input_bound_scale = input_bound_scale;
             o.n_apply_scale = n_apply_scale;
             o.n_apply_horizon_scale = n_apply_horizon_scale;
             o.is_command_window_overlap_enabled = is_command_window_overlap_enabled;
             o.window_overlap_scale = window_overlap_scale;
             o.output_du_smoothing_window_samples = output_du_smoothing_window_samples;
             o.moving_avg_window_samples = moving_avg_window_samples;
             o.zero_tol_ratio = zero_tol_ratio;
             o.settle_consecutive_samples = settle_consecutive_samples;
             o.max_impulse_samples = max_impulse_samples;
             o.basis_mode = std::move(basis_mode);
             o.basis_target_je = basis_target_je;
             o.basis_max_jc_enabled = basis_max_jc_enabled;
             o.basis_max_jc = basis_max_jc;
             o.basis_min_count = basis_min_count;
             o.basis_max_count = basis_max_count;
             o.basis_lam_c = basis_lam_c;
             o.basis_lam_du = basis_lam_du;
             o.basis_lam_ddu = basis_lam_ddu;
             return o;
           }),
           py::arg("lam_u") = d.lam_u, py::arg("input_bound_scale") = d.input_bound_scale,
           py::arg("n_apply_scale") = d.n_apply_scale, py::arg("n_apply_horizon_scale") = d.n_apply_horizon_scale,
           py::arg("is_command_window_overlap_enabled") = d.is_command_window_overlap_enabled,
           py::arg("window_overlap_scale") = d.window_overlap_scale,
           py::arg("output_du_smoothing_window_samples") = d.output_du_smoothing_window_samples,
           py::arg("moving_avg_window_samples") = d.moving_avg_window_samples,
           py::arg("zero_tol_ratio") = d.zero_tol_ratio,
           py::arg("settle_consecutive_samples") = d.settle_consecutive_samples,
           py::arg("max_impulse_samples") = d.max_impulse_samples, py::arg("basis_mode") = d.basis_mode,
           py::arg("basis_target_je") = d.basis_target_je, py::arg("basis_max_jc_enabled") = d.basis_max_jc_enabled,
           py::arg("basis_max_jc") = d.basis_max_jc, py::arg("basis_min_count") = d.basis_min_count,
           py::arg("basis_max_count") = d.basis_max_count, py::arg("basis_lam_c") = d.basis_lam_c,
           py::arg("basis_lam_du") = d.basis_lam_du, py::arg("basis_lam_ddu") = d.basis_lam_ddu)
      .def_readwrite("lam_u", &O::lam_u)
      .def_readwrite("input_bound_scale", &O::input_bound_scale)
      .def_readwrite("n_apply_scale", &O::n_apply_scale)
      .def_readwrite("n_apply_horizon_scale", &O::n_apply_horizon_scale)
      .def_readwrite("is_command_window_overlap_enabled", &O::is_command_window_overlap_enabled)
      .def_readwrite("window_overlap_scale", &O::window_overlap_scale)
      .def_readwrite("output_du_smoothing_window_samples", &O::output_du_smoothing_window_samples)
      .def_readwrite("moving_avg_window_samples", &O::moving_avg_window_samples)
      .def_readwrite("zero_tol_ratio", &O::zero_tol_ratio)
      .def_readwrite("settle_consecutive_samples", &O::settle_consecutive_samples)
      .def_readwrite("max_impulse_samples", &O::max_impulse_samples)
      .def_readwrite("basis_mode", &O::basis_mode)
      .def_readwrite("basis_target_je", &O::basis_target_je)
      .def_readwrite("basis_max_jc_enabled", &O::basis_max_jc_enabled)
      .def_readwrite("basis_max_jc", &O::basis_max_jc)
      .def_readwrite("basis_min_count", &O::basis_min_count)
      .def_readwrite("basis_max_count", &O::basis_max_count)
      .def_readwrite("basis_lam_c", &O::basis_lam_c)
      .def_readwrite("basis_lam_du", &O::basis_lam_du)
      .def_readwrite("basis_lam_ddu", &O::basis_lam_ddu);
}

void register_config(py::module_& m) {
  using C = jt::JointTrackerConfig;
  py::class_<C>(m, "JointTrackerConfig")
      .def(py::init([](std::uint64_t num_joints, std::vector<std::int32_t> modeled_axis_indices, double sample_time_s,
                       std::string model_directory, const jt::JointTrackerOptimizerOptions& optimizer_options) {
             C c;
             c.num_joints = num_joints;
             c.modeled_axis_indices = std::move(modeled_axis_indices);
             c.sample_time_s = sample_time_s;
             c.model_directory = std::move(model_directory);
             c.optimizer_options = optimizer_options;
             return c;
           }),
           py::arg("num_joints"), py::arg("modeled_axis_indices"), py::arg("sample_time_s"),
           py::arg("model_directory") = std::string(),
           py::arg("optimizer_options") = jt::JointTrackerOptimizerOptions())
      .def_readwrite("num_joints", &C::num_joints)
      .def_readwrite("modeled_axis_indices", &C::modeled_axis_indices)
      .def_readwrite("sample_time_s", &C::sample_time_s)
      .def_readwrite("model_directory", &C::model_directory)
      // Reads give a reference into the configuration (pybind11 keeps the
      // configuration alive); writes copy.
      .def_readwrite("optimizer_options", &C::optimizer_options);
}

void register_records(py::module_& m) {
  using S = jt::JointSample;
  py::class_<S>(m, "JointSample")
      .def(py::init(&tracking::make_joint_sample), py::arg("positions_rad"), py::arg("velocities_rad_s") = py::none(),
           py::arg("accelerations_rad_s2") = py::none(), py::arg("time_s") = 0.0)
      .def_readwrite("positions_rad", &S::positions_rad)
      .def_readwrite("velocities_rad_s", &S::velocities_rad_s)
      .def_readwrite("accelerations_rad_s2", &S::accelerations_rad_s2)
      .def_readwrite("time_s", &S::time_s);

  using T = jt::JointTrajectory;
  py::class_<T>(m, "JointTrajectory")
      .def(py::init(&tracking::make_joint_trajectory), py::arg("positions_rad"), py::arg("time_s") = py::none(),
           py::arg("sample_time_s") = py::none())
      .def_static(
          "from_positions",
          [](const py::object& positions_rad, double sample_time_s) {
            return tracking::make_joint_trajectory(positions_rad, py::none(), py::float_(sample_time_s));
          },
          py::arg("positions_rad"), py::arg("sample_time_s"))
      .def_property_readonly("positions_rad", &tracking::trajectory_positions_to_array)
      .def_property_readonly("velocities_rad_s",
                             [](const T& t) {
                               return tracking::trajectory_optional_field_to_array(t, &S::velocities_rad_s);
                             })
      .def_property_readonly("accelerations_rad_s2",
                             [](const T& t) {
                               return tracking::trajectory_optional_field_to_array(t, &S::accelerations_rad_s2);
                             })
      .def_property_readonly("time_s", &tracking::trajectory_times_to_array)
      .def_property_readonly("sample_count", &T::sample_count)
      .def_property_readonly("joint_count", &T::joint_count);

  using W = jt::JointTrackerWindow;
  py::class_<W>(m, "JointTrackerWindow")
      .def_readonly("trajectory", &W::trajectory)
      .def_readonly("start_index", &W::start_index)
      .def_readonly("stop_index", &W::stop_index)
      .def_readonly("n_apply_samples", &W::n_apply_samples)
      .def_readonly("solve_index", &W::solve_index)
      .def_readonly("solve_start_index", &W::solve_start_index)
      .def_readonly("solve_stop_index", &W::solve_stop_index)
      .def_readonly("terminal_padding_samples", &W::terminal_padding_samples)
      .def_readonly("hold_samples_added", &W::hold_samples_added);
}

void register_stream(py::module_& m) {
  using St = jt::JointTrackerStream;
  py::class_<St>(m, "JointTrackerStream")
      .def("append_reference", &St::AppendReference)
      .def("append_reference_sample", [](St& s, const jt::JointSample& sample) { s.AppendReferenceSample(sample); })
      .def("finish", &St::Finish)
      .def_property_readonly("finished", &St::finished)
      .def_property_readonly("pending_sample_count", &St::pending_sample_count)
      .def_property_readonly("reference_sample_count", &St::reference_sample_count)
      .def_property_readonly("hold_samples_added", &St::hold_samples_added)
      .def("pop_sample", &St::PopSample)
      .def("pop_window", &St::PopWindow, py::arg("max_samples") = 0);
}

void register_adapter(py::module_& m) {
  using Status = jt::JointTrackerSampleAdapterStatus;
  py::class_<Status>(m, "JointTrackerSampleAdapterStatus")
      .def_readonly("desired_samples_appended", &Status::desired_samples_appended)
      .def_readonly("command_samples_emitted", &Status::command_samples_emitted)
      .def_readonly("pending_reference_samples", &Status::pending_reference_samples)
      .def_readonly("buffered_command_samples", &Status::buffered_command_samples)
      .def_readonly("committed_reference_samples", &Status::committed_reference_samples)
      .def_readonly("hold_samples_added", &Status::hold_samples_added)
      .def_readonly("finished", &Status::finished);

  using A = jt::JointTrackerSampleAdapter;
  py::class_<A>(m, "JointTrackerSampleAdapter")
      .def(py::init<const jt::JointTracker&, std::uint64_t>(), py::arg("tracker"), py::arg("readiness_samples"))
      .def("push_desired_sample", [](A& a, const jt::JointSample& sample) { return a.PushDesiredSample(sample); })
      .def("pop_command_sample", &A::PopCommandSample)
      .def("finish", &A::Finish)
      .def_property_readonly("finished", &A::finished)
      .def("status", &A::status);
}

void register_tracker(py::module_& m) {
  using Tr = jt::JointTracker;
  py::class_<Tr>(m, "JointTracker")
      .def(py::init<jt::JointTrackerConfig>(), py::arg("config"))
      .def_property_readonly(
          "config", [](Tr& t) -> jt::JointTrackerConfig& { return t.config(); },
          py::return_value_policy::reference_internal)
      .def("load_models", &Tr::LoadModels, py::arg("model_directory"))
      .def_property_readonly("has_loaded_models", &Tr::has_loaded_models)
      .def_property_readonly("loaded_model_count", &Tr::loaded_model_count)
      .def(
          "optimize_trajectory",
          [](const Tr& self, const jt::JointTrajectory& reference,
             const std::optional<jt::JointTrackerOptimizerOptions>& optimizer_options) {
            // Copied while the lock is held: another thread may reload the
            // models or write the options while this one optimises.
            const Tr tracker = self;
            const std::optional<jt::JointTrackerOptimizerOptions> options = optimizer_options;
            py::gil_scoped_release release;
            return options ? tracker.OptimizeTrajectory(reference, *options) : tracker.OptimizeTrajectory(reference);
          },
          py::arg("reference"), py::arg("optimizer_options") = py::none())
      .def("create_stream", &Tr::CreateStream);
}

void register_joint_tracker_bindings(py::module_& m) {
  m.doc() = "Python bindings for the native joint tracker.";
  m.attr("joint_tracker_backend_available") = true;
  m.attr("joint_tracker_backend_protocol_revision") = 4;
  register_options(m);
  register_config(m);
  register_records(m);
  register_stream(m);
  register_adapter(m);
  register_tracker(m);
}

}  // namespace

// Written out rather than through PYBIND11_MODULE so that the version check is
// the project's own, tested predicate.
PYBIND11_PLUGIN_IMPL(_tracker_core) {
  return control::initializeExtensionModule("_tracker_core", tracker_core_module_def, register_joint_tracker_bindings);
}
