// The `_tracker_core` extension module: the joint tracker for Python. Every
// Python object owns one native object; native errors reach Python through
// pybind11's default translation (invalid arguments as ValueError, logic and
// runtime errors as RuntimeError), a message that is not UTF-8 decoded as
// os.fsdecode would (control/undecodable_messages.h). The interpreter lock
// is held throughout, except while `JointTracker.optimize_trajectory`
// optimises.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

#include "control/extension_module_init.h"
#include "control/path_argument.h"
#include "control/record_repr.h"
#include "control/undecodable_messages.h"
#include "tracker_arrays.h"
#include "tracker_docs.h"
#include "vantrel/joint_tracker/joint_tracker.h"
#include "vantrel/joint_tracker/sample_adapter.h"

namespace py = pybind11;

namespace {

namespace jt = vantrel::joint_tracker;
namespace docs = tracking::docs;

// Handed by reference to the module initialiser at the end of the file. It sits at namespace scope
// because Python keeps using a module's definition after the init function has returned, so it
// needs static storage; a local variable there would leave the interpreter with a dangling
// pointer.
py::module_::module_def tracker_core_module_def;

// Binds the options struct with a keyword constructor and one read-write attribute per field. A
// new option has to be added in four places to be fully usable from Python: the factory's
// parameter list, the assignment in its body, the py::arg list and the def_readwrite chain.
void register_options(py::module_& m) {
  using O = jt::JointTrackerOptimizerOptions;
  // The Python defaults are read from this default-constructed struct, so a changed native default
  // reaches the Python signature with no edit here. pybind11 converts each default to a Python
  // object while def runs, so this local need not outlive the function.
  const O d;
  namespace doc = docs::options;
  // pybind11 pairs the py::arg entries with the factory's parameters by position, not by name. The
  // two lists must therefore keep the same order: swapping two neighbouring doubles in just one of
  // them still compiles, but stores lam_u=0.5 in the wrong field.
  py::class_<O>(m, "JointTrackerOptimizerOptions", doc::kClass)
      .def(py::init([](double lam_u, double input_bound_scale, double n_apply_scale, double n_apply_horizon_scale,
                       bool is_command_window_overlap_enabled, double window_overlap_scale,
                       int output_du_smoothing_window_samples, int moving_avg_window_samples, double zero_tol_ratio,
                       int settle_consecutive_samples, int max_impulse_samples, std::string basis_mode,
                       double basis_target_je, bool basis_max_jc_enabled, double basis_max_jc, int basis_min_count,
                       int basis_max_count, double basis_lam_c, double basis_lam_du, double basis_lam_ddu) {
             // Starts from the native defaults and then overwrites field by field. A field of the
             // struct that is not assigned below would keep its native default whatever the caller
             // passed. Beyond pybind11's conversion to the C++ types, values are stored as given,
             // both here and in the attribute setters.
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
           py::arg("basis_lam_du") = d.basis_lam_du, py::arg("basis_lam_ddu") = d.basis_lam_ddu, doc::kInit)
      .def_readwrite("lam_u", &O::lam_u, doc::kLamU)
      .def_readwrite("input_bound_scale", &O::input_bound_scale, doc::kInputBoundScale)
      .def_readwrite("n_apply_scale", &O::n_apply_scale, doc::kNApplyScale)
      .def_readwrite("n_apply_horizon_scale", &O::n_apply_horizon_scale, doc::kNApplyHorizonScale)
      .def_readwrite("is_command_window_overlap_enabled", &O::is_command_window_overlap_enabled,
                     doc::kIsCommandWindowOverlapEnabled)
      .def_readwrite("window_overlap_scale", &O::window_overlap_scale, doc::kWindowOverlapScale)
      .def_readwrite("output_du_smoothing_window_samples", &O::output_du_smoothing_window_samples,
                     doc::kOutputDuSmoothingWindowSamples)
      .def_readwrite("moving_avg_window_samples", &O::moving_avg_window_samples, doc::kMovingAvgWindowSamples)
      .def_readwrite("zero_tol_ratio", &O::zero_tol_ratio, doc::kZeroTolRatio)
      .def_readwrite("settle_consecutive_samples", &O::settle_consecutive_samples, doc::kSettleConsecutiveSamples)
      .def_readwrite("max_impulse_samples", &O::max_impulse_samples, doc::kMaxImpulseSamples)
      .def_readwrite("basis_mode", &O::basis_mode, doc::kBasisMode)
      .def_readwrite("basis_target_je", &O::basis_target_je, doc::kBasisTargetJe)
      .def_readwrite("basis_max_jc_enabled", &O::basis_max_jc_enabled, doc::kBasisMaxJcEnabled)
      .def_readwrite("basis_max_jc", &O::basis_max_jc, doc::kBasisMaxJc)
      .def_readwrite("basis_min_count", &O::basis_min_count, doc::kBasisMinCount)
      .def_readwrite("basis_max_count", &O::basis_max_count, doc::kBasisMaxCount)
      .def_readwrite("basis_lam_c", &O::basis_lam_c, doc::kBasisLamC)
      .def_readwrite("basis_lam_du", &O::basis_lam_du, doc::kBasisLamDu)
      .def_readwrite("basis_lam_ddu", &O::basis_lam_ddu, doc::kBasisLamDdu);
}

// Must run after register_options: the default for optimizer_options is converted to a Python
// object while the constructor is being defined, and that conversion fails, taking the import with
// it, if the options type is not yet registered.
void register_config(py::module_& m) {
  using C = jt::JointTrackerConfig;
  namespace doc = docs::config;
  // num_joints is unsigned, so a negative Python integer is refused during argument conversion
  // with a TypeError, before the factory runs. The axis indices pass through pybind11's list
  // conversion, so a read yields a fresh Python list: appending to it leaves the configuration
  // unchanged, and the whole list has to be assigned back.
  py::class_<C>(m, "JointTrackerConfig", doc::kClass)
      .def(py::init([](std::uint64_t num_joints, std::vector<std::int32_t> modeled_axis_indices, double sample_time_s,
                       const control::PathArgument& model_directory,
                       const jt::JointTrackerOptimizerOptions& optimizer_options) {
             C c;
             c.num_joints = num_joints;
             c.modeled_axis_indices = std::move(modeled_axis_indices);
             c.sample_time_s = sample_time_s;
             // The native field is a plain string, so the path argument is flattened here. The
             // model_directory setter below does the same conversion, which keeps construction and
             // later assignment accepting the same kinds of argument.
             c.model_directory = model_directory.value.string();
             // A copy, which matters for the default too: pybind11 creates the default options
             // object once and reuses it for each call that omits the argument. Because of the
             // copy, changing one configuration's options alters neither that shared default nor
             // the object the caller passed in.
             c.optimizer_options = optimizer_options;
             return c;
           }),
           py::arg("num_joints"), py::arg("modeled_axis_indices"), py::arg("sample_time_s"),
           py::arg("model_directory") = std::string(),
           py::arg("optimizer_options") = jt::JointTrackerOptimizerOptions(), doc::kInit)
      .def_readwrite("num_joints", &C::num_joints, doc::kNumJoints)
      .def_readwrite("modeled_axis_indices", &C::modeled_axis_indices, doc::kModeledAxisIndices)
      .def_readwrite("sample_time_s", &C::sample_time_s, doc::kSampleTimeS)
      .def_property(
          "model_directory", [](const C& c) { return c.model_directory; },
          [](C& c, const control::PathArgument& model_directory) { c.model_directory = model_directory.value.string(); },
          doc::kModelDirectory)
      // Reads give a reference into the configuration (pybind11 keeps the
      // configuration alive); writes copy.
      .def_readwrite("optimizer_options", &C::optimizer_options, doc::kOptimizerOptions);
}

// Binds the data types that the stream, adapter and tracker exchange with Python. They are
// registered before those classes so that the generated signatures show the Python names instead
// of raw C++ type names.
void register_records(py::module_& m) {
  using S = jt::JointSample;
  // Construction goes through make_joint_sample, which receives None for an omitted velocity or
  // acceleration, so a sample holding positions alone can be built. After construction the four
  // fields can be replaced one at a time through plain setters, which do not go back through that
  // factory.
  py::class_<S>(m, "JointSample", docs::sample::kClass)
      .def(py::init(&tracking::make_joint_sample), py::arg("positions_rad"), py::arg("velocities_rad_s") = py::none(),
           py::arg("accelerations_rad_s2") = py::none(), py::arg("time_s") = 0.0, docs::sample::kInit)
      .def_readwrite("positions_rad", &S::positions_rad, docs::sample::kPositionsRad)
      .def_readwrite("velocities_rad_s", &S::velocities_rad_s, docs::sample::kVelocitiesRadS)
      .def_readwrite("accelerations_rad_s2", &S::accelerations_rad_s2, docs::sample::kAccelerationsRadS2)
      .def_readwrite("time_s", &S::time_s, docs::sample::kTimeS);

  using T = jt::JointTrajectory;
  namespace trajectory_doc = docs::trajectory;
  // Unlike a sample, a trajectory has no setters: Python builds it whole and then only reads it.
  // The array properties call their conversion function on every access, so a loop over samples
  // should fetch positions_rad once and index the result instead of reading the property in each
  // pass.
  py::class_<T>(m, "JointTrajectory", trajectory_doc::kClass)
      .def(py::init(&tracking::make_joint_trajectory), py::arg("positions_rad"), py::arg("time_s") = py::none(),
           py::arg("sample_time_s") = py::none(), trajectory_doc::kInit)
      .def_static(
          "from_positions",
          [](const py::object& positions_rad, double sample_time_s) {
            // A shorthand for the constructor, using the same factory: from_positions(q, 0.01)
            // gives what JointTrajectory(q, sample_time_s=0.01) gives. The factory takes Python
            // objects so that it can tell None from a number, hence the double is boxed again and
            // the time argument is passed as None.
            return tracking::make_joint_trajectory(positions_rad, py::none(), py::float_(sample_time_s));
          },
          py::arg("positions_rad"), py::arg("sample_time_s"), trajectory_doc::kFromPositions)
      .def_property_readonly("positions_rad", &tracking::trajectory_positions_to_array, trajectory_doc::kPositionsRad)
      .def_property_readonly("velocities_rad_s",
                             [](const T& t) {
                               // The member pointer tells the shared helper which per-sample field
                               // to gather. Accelerations use the same helper with a different
                               // pointer, so both optional fields follow one rule when values are
                               // absent.
                               return tracking::trajectory_optional_field_to_array(t, &S::velocities_rad_s);
                             },
                             trajectory_doc::kVelocitiesRadS)
      .def_property_readonly("accelerations_rad_s2",
                             [](const T& t) {
                               return tracking::trajectory_optional_field_to_array(t, &S::accelerations_rad_s2);
                             },
                             trajectory_doc::kAccelerationsRadS2)
      .def_property_readonly("time_s", &tracking::trajectory_times_to_array, trajectory_doc::kTimeS)
      .def_property_readonly("sample_count", &T::sample_count, trajectory_doc::kSampleCount)
      .def_property_readonly("joint_count", &T::joint_count, trajectory_doc::kJointCount);

  using W = jt::JointTrackerWindow;
  namespace window_doc = docs::window;
  // No constructor is bound, so Python code can receive windows but not create them, and
  // def_readonly refuses assignment to their fields. The trajectory field relies on
  // JointTrajectory having been registered just above.
  py::class_<W>(m, "JointTrackerWindow", window_doc::kClass)
      .def_readonly("trajectory", &W::trajectory, window_doc::kTrajectory)
      .def_readonly("start_index", &W::start_index, window_doc::kStartIndex)
      .def_readonly("stop_index", &W::stop_index, window_doc::kStopIndex)
      .def_readonly("n_apply_samples", &W::n_apply_samples, window_doc::kNApplySamples)
      .def_readonly("solve_index", &W::solve_index, window_doc::kSolveIndex)
      .def_readonly("solve_start_index", &W::solve_start_index, window_doc::kSolveStartIndex)
      .def_readonly("solve_stop_index", &W::solve_stop_index, window_doc::kSolveStopIndex)
      .def_readonly("terminal_padding_samples", &W::terminal_padding_samples, window_doc::kTerminalPaddingSamples)
      .def_readonly("hold_samples_added", &W::hold_samples_added, window_doc::kHoldSamplesAdded);
}

// Streams have no Python constructor either; they come from the tracker's create_stream.
// append_reference_sample is wrapped in a lambda that drops whatever the native call returns, so
// Python sees None. Omitting max_samples in pop_window passes 0 to PopWindow unchanged.
void register_stream(py::module_& m) {
  using St = jt::JointTrackerStream;
  namespace doc = docs::stream;
  py::class_<St>(m, "JointTrackerStream", doc::kClass)
      .def("append_reference", &St::AppendReference, doc::kAppendReference)
      .def(
          "append_reference_sample",
          [](St& s, const jt::JointSample& sample) { s.AppendReferenceSample(sample); },
          doc::kAppendReferenceSample)
      .def("finish", &St::Finish, doc::kFinish)
      .def_property_readonly("finished", &St::finished, doc::kFinished)
      .def_property_readonly("pending_sample_count", &St::pending_sample_count, doc::kPendingSampleCount)
      .def_property_readonly("reference_sample_count", &St::reference_sample_count, doc::kReferenceSampleCount)
      .def_property_readonly("hold_samples_added", &St::hold_samples_added, doc::kHoldSamplesAdded)
      .def("pop_sample", &St::PopSample, doc::kPopSample)
      .def("pop_window", &St::PopWindow, py::arg("max_samples") = 0, doc::kPopWindow);
}

// The status type is registered first so that the adapter's signatures can name it. Its fields are
// read-only from Python.
void register_adapter(py::module_& m) {
  using Status = jt::JointTrackerSampleAdapterStatus;
  namespace doc = docs::adapter;
  py::class_<Status>(m, "JointTrackerSampleAdapterStatus", doc::kStatusClass)
      .def_readonly("desired_samples_appended", &Status::desired_samples_appended, doc::kDesiredSamplesAppended)
      .def_readonly("command_samples_emitted", &Status::command_samples_emitted, doc::kCommandSamplesEmitted)
      .def_readonly("pending_reference_samples", &Status::pending_reference_samples, doc::kPendingReferenceSamples)
      .def_readonly("buffered_command_samples", &Status::buffered_command_samples, doc::kBufferedCommandSamples)
      .def_readonly("committed_reference_samples", &Status::committed_reference_samples,
                    doc::kCommittedReferenceSamples)
      .def_readonly("hold_samples_added", &Status::hold_samples_added, doc::kHoldSamplesAdded)
      .def_readonly("finished", &Status::finished, doc::kFinished);

  using A = jt::JointTrackerSampleAdapter;
  // Both constructor arguments are required. readiness_samples is unsigned, so a negative count
  // raises TypeError during conversion. push_desired_sample, unlike the stream's
  // append_reference_sample, passes the native result back to the caller.
  py::class_<A>(m, "JointTrackerSampleAdapter", doc::kClass)
      .def(py::init<const jt::JointTracker&, std::uint64_t>(), py::arg("tracker"), py::arg("readiness_samples"),
           doc::kInit)
      .def(
          "push_desired_sample", [](A& a, const jt::JointSample& sample) { return a.PushDesiredSample(sample); },
          doc::kPushDesiredSample)
      .def("pop_command_sample", &A::PopCommandSample, doc::kPopCommandSample)
      .def("finish", &A::Finish, doc::kFinish)
      .def_property_readonly("finished", &A::finished, doc::kAdapterFinished)
      .def("status", &A::status, doc::kStatus);
}

// What each record shows when printed: its name and key fields. The tracker
// shows its configuration and how many models it holds; its streams and the
// adapter keep the default repr.
void register_record_reprs(py::module_& m) {
  // The strings are Python attribute names and must match the names bound above, not the C++
  // members, should the two ever differ. Only 8 of the 20 options are listed, so two objects that
  // differ in zero_tol_ratio alone print the same; compare the attributes themselves when
  // debugging.
  control::defineRecordRepr(m.attr("JointTrackerOptimizerOptions"),
                            {"lam_u", "input_bound_scale", "n_apply_scale", "n_apply_horizon_scale",
                             "max_impulse_samples", "basis_mode", "basis_min_count", "basis_max_count"});
  // optimizer_options is left out of this list, so a printed configuration does not reveal
  // non-default options.
  control::defineRecordRepr(m.attr("JointTrackerConfig"),
                            {"num_joints", "modeled_axis_indices", "sample_time_s", "model_directory"});
  control::defineRecordRepr(m.attr("JointSample"), {"positions_rad", "velocities_rad_s", "accelerations_rad_s2", "time_s"});
  // Velocities and accelerations are not listed, so the printed form does not tell whether a
  // trajectory carries them.
  control::defineRecordRepr(m.attr("JointTrajectory"), {"sample_count", "joint_count", "positions_rad", "time_s"});
  // Shows five of the nine bound fields. The solve range, the terminal padding and the added hold
  // samples must be read from the window directly.
  control::defineRecordRepr(m.attr("JointTrackerWindow"),
                            {"start_index", "stop_index", "n_apply_samples", "solve_index", "trajectory"});
  control::defineRecordRepr(m.attr("JointTrackerSampleAdapterStatus"),
                            {"desired_samples_appended", "command_samples_emitted", "pending_reference_samples",
                             "buffered_command_samples", "committed_reference_samples", "hold_samples_added",
                             "finished"});
  // config is itself a record with its own repr, defined above.
  control::defineRecordRepr(m.attr("JointTracker"), {"config", "loaded_model_count"});
}

// Fills in the class object that the caller declared earlier, instead of creating one, because
// registering the same C++ type twice makes pybind11 raise an error.
void register_tracker(py::class_<jt::JointTracker>& tracker) {
  using Tr = jt::JointTracker;
  namespace doc = docs::tracker;
  // The config property returns a mutable reference, so tracker.config.sample_time_s = 0.01
  // changes the tracker's own configuration, not a copy. The reference_internal policy keeps the
  // tracker alive while Python still holds that reference.
  tracker.def(py::init<jt::JointTrackerConfig>(), py::arg("config"), doc::kInit)
      .def_property_readonly(
          "config", [](Tr& t) -> jt::JointTrackerConfig& { return t.config(); },
          py::return_value_policy::reference_internal, doc::kConfig)
      .def(
          "load_models",
          [](Tr& t, const control::PathArgument& model_directory) { t.LoadModels(model_directory.value.string()); },
          py::arg("model_directory"), doc::kLoadModels)
      .def_property_readonly("has_loaded_models", &Tr::has_loaded_models, doc::kHasLoadedModels)
      .def_property_readonly("loaded_model_count", &Tr::loaded_model_count, doc::kLoadedModelCount)
      .def(
          "optimize_trajectory",
          [](const Tr& self, const jt::JointTrajectory& reference,
             const std::optional<jt::JointTrackerOptimizerOptions>& optimizer_options) {
            // Copied while the lock is held: another thread may reload the
            // models or write the options while this one optimises.
            const Tr tracker = self;
            // None arrives as an empty optional. The reference trajectory is not copied: pybind11
            // keeps the argument alive for the duration of the call, and its binding offers no
            // setter through which another thread could change it.
            const std::optional<jt::JointTrackerOptimizerOptions> options = optimizer_options;
            // From here to the end of the lambda no Python API may be touched. Being declared
            // last, this guard is destroyed first, so the lock is held again before the two copies
            // are destroyed, before the result is converted to a Python object and before a native
            // exception is translated.
            py::gil_scoped_release release;
            // Options given by the caller apply to this call alone, as they are passed as an
            // argument and not written to the tracker. Without them the overload that takes only
            // the reference is chosen.
            return options ? tracker.OptimizeTrajectory(reference, *options) : tracker.OptimizeTrajectory(reference);
          },
          py::arg("reference"), py::arg("optimizer_options") = py::none(), doc::kOptimizeTrajectory)
      .def("create_stream", &Tr::CreateStream, doc::kCreateStream);
}

// The order of the calls is part of the contract. Options precede the configuration that uses them
// as a default value, records precede the classes whose signatures mention them, and the reprs
// come last because they look up finished classes by name on the module.
void register_joint_tracker_bindings(py::module_& m) {
  m.doc() = "Python bindings for the native joint tracker.";
  control::RegisterUndecodableMessageTranslator();
  m.attr("joint_tracker_backend_available") = true;
  m.attr("joint_tracker_backend_protocol_revision") = 4;
  register_options(m);
  register_config(m);
  register_records(m);
  register_stream(m);
  // Declared before the adapter, whose constructor takes a tracker, so that
  // the adapter's signature names it by its Python name; completed after.
  py::class_<jt::JointTracker> tracker(m, "JointTracker", docs::tracker::kClass);
  // At this point the tracker class exists but has no methods yet. That is enough for the
  // adapter's signature, which needs only the registered type.
  register_adapter(m);
  register_tracker(tracker);
  // Each class is fetched with m.attr, so moving this call ahead of a registration would fail the
  // import with an AttributeError.
  register_record_reprs(m);
}

}  // namespace

// Written out rather than through PYBIND11_MODULE so that the version check is
// the project's own, tested predicate.
PYBIND11_PLUGIN_IMPL(_tracker_core) {
  // Python finds the entry point by the module's file name, so the macro argument, this string and
  // the name of the built library have to stay the same. The registration function is passed as a
  // callback, to be run on the module that the initialiser creates.
  return control::initializeExtensionModule("_tracker_core", tracker_core_module_def, register_joint_tracker_bindings);
}
