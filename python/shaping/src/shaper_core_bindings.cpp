// ShaperCore: one configured shaping session for Python. Its construction,
// properties, lifecycle, feature pass-throughs, and whole-trajectory and
// single-sample processing; the windowed-buffer and task-space members are
// beside it.
//
// Arguments are converted with the interpreter lock held, then the lock is
// released around the native call and taken back before results are built
// (also when the call throws). The session admits one operation at a time
// and refuses any other with RuntimeError "shaper core session is busy",
// properties included: that single guard is the native session's own, so a
// call re-entered from a Python callback is refused like one from another
// thread, and no call waits for the session while it holds the interpreter
// lock (only `close` waits, with the lock released).

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend_bindings.h"
#include "docs/shaper_core_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ModalInferenceStrategy;
using control::shaper::ResidualSwitchLimits;
using control::shaper::ResidualSwitchSearchDiagnostics;
using control::shaper::backend::BackendConfiguration;
using native::RowMajorMatrixXd;

// The configuration is copied and the session built with the interpreter
// lock released: loading the robot and the bundle takes milliseconds. None
// loads as an empty pointer and is refused as the binding library refuses an
// empty reference, RuntimeError with an empty message (its own
// reference-cast error would send it on to a next overload instead).
std::unique_ptr<ShaperCore> MakeShaperCore(const BackendConfiguration* configuration) {
  if (configuration == nullptr) throw std::runtime_error(std::string());
  // The copy is made while the lock is still held, so no other Python thread can run in the middle
  // of it. From the release onward the constructor works on this local value, not on the object
  // that Python owns, and the null test above must come first because this line dereferences the
  // pointer.
  BackendConfiguration copy = *configuration;
  // The guard lives until the function's scope ends, so the session is complete before the lock is
  // taken back, and the binding library wraps the returned pointer with the lock held. If the
  // constructor throws, unwinding takes the lock back before the exception is translated for
  // Python.
  py::gil_scoped_release release;
  return std::make_unique<ShaperCore>(std::move(copy));
}

// `call(core)` with the interpreter lock released.
template <typename Call>
auto Released(ShaperCore& core, Call call) {
  // The return value is built before this guard is destroyed, so `call` and the making of its
  // result both run without the lock and must not touch a Python object. The plain `auto` return
  // type drops references: a native call that returns a reference yields a copy here, which stays
  // valid after the session's turn has ended. Calls that return void work as well.
  py::gil_scoped_release release;
  return call(core);
}

namespace doc = docs::shaper_core;

// Two kinds of getter are bound here. The first three are wrapped in OnTurn, which takes the
// session's turn around the lambda, so the conversion to Python also happens inside that turn. The
// other six call accessors that take the turn themselves and must not be wrapped too: the session
// refuses a second operation while one is under way, even from the same thread.
void BindProperties(py::class_<ShaperCore>& core) {
  // The configuration is a copy taken on the session's turn: the record
  // inside changes its payload mass while an operation runs without the
  // interpreter lock, so a view of it could be read mid-write. Reading the
  // property again shows the current mass. The copy keeps the session alive
  // as the record inside would.
  core.def_property_readonly(
      "configuration",
      py::cpp_function(OnTurn([](const ShaperCore& s) { return py::cast(BackendConfiguration(s.Configuration())); }),
                       py::keep_alive<0, 1>()),
      doc::kConfiguration);
  // Here keep_alive is given to the cpp_function and not to def_property_readonly, because
  // pybind11 ignores call policies passed to the property itself. In `keep_alive<0, 1>` 0 is the
  // returned object and 1 the session, so the session lives at least as long as the result.
  core.def_property_readonly(
      "capabilities", py::cpp_function(OnTurn([](const ShaperCore& s) {
                                         // The reference policy makes the Python object point into
                                         // the session without copying, unlike `configuration`
                                         // above. It is therefore valid only while the session
                                         // exists, which makes the keep_alive below essential:
                                         // without it, capabilities held after the session was
                                         // collected would point at freed memory.
                                         return py::cast(&s.Capabilities(), py::return_value_policy::reference);
                                       }),
                                       py::keep_alive<0, 1>()),
      doc::kCapabilities);
  core.def_property_readonly("current_vibration_shaping_weight", OnTurn([](const ShaperCore& s) {
                               return py::cast(s.CurrentVibrationShapingWeight());
                             }),
                             doc::kCurrentVibrationShapingWeight);
  // These accessors take the session's turn themselves.
  core.def_property_readonly(
      "last_residual_switch_diagnostics",
      [](const ShaperCore& s) -> py::object {
        // The optional is a local value, so its content can be moved into the Python object once
        // the accessor has given up the turn. An empty optional becomes None and is not an error.
        std::optional<ResidualSwitchSearchDiagnostics> diagnostics = s.LastResidualSwitchDiagnostics();
        if (!diagnostics) return py::none();
        return py::cast(std::move(*diagnostics));
      },
      doc::kLastResidualSwitchDiagnostics);
  core.def_property_readonly(
      "shaping_diagnostics", [](const ShaperCore& s) { return s.ShapingDiagnostics(); }, doc::kShapingDiagnostics);
  core.def_property_readonly(
      "tap_schedule_diagnostics",
      [](const ShaperCore& s) {
        const auto axes = s.TapScheduleDiagnostics();
        // The tuple has one entry per axis in the order of the native result, and no axes give an
        // empty tuple. Each `axes[a]` is cast as an lvalue, which pybind11 copies by default, so
        // the entries outlive the local container.
        py::tuple out(axes.size());
        for (std::size_t a = 0; a < axes.size(); ++a) out[a] = py::cast(axes[a]);
        return out;
      },
      doc::kTapScheduleDiagnostics);
  core.def_property_readonly(
      "out_of_domain_poses", [](const ShaperCore& s) { return s.OutOfDomainPoses(); }, doc::kOutOfDomainPoses);
  core.def_property_readonly(
      "last_effective_modal_params_by_axis",
      [](const ShaperCore& s) { return ModalParamsByAxisToPython(s.LastEffectiveModalParamsByAxis()); },
      doc::kLastEffectiveModalParamsByAxis);
  core.def_property_readonly(
      "last_effective_modal_params_sequence",
      [](const ShaperCore& s) { return ModalParamsSequenceToPython(s.LastEffectiveModalParamsSequence()); },
      doc::kLastEffectiveModalParamsSequence);
}

// All three members run through Released, which matters most for `close`, since it waits for a
// running operation. That operation may be calling a Python inverse kinematics that needs the
// interpreter lock; waiting with the lock held would leave both threads stuck.
void BindLifecycle(py::class_<ShaperCore>& core) {
  core.def(
      "reset", [](ShaperCore& s) { Released(s, [](ShaperCore& c) { c.Reset(); }); }, doc::kReset);
  core.def(
      "close", [](ShaperCore& s) { Released(s, [](ShaperCore& c) { c.Close(); }); }, doc::kClose);
  core.def(
      "set_tcp_payload_mass_kg",
      [](ShaperCore& s, double mass_kg) { Released(s, [mass_kg](ShaperCore& c) { c.SetTcpPayloadMassKg(mass_kg); }); },
      py::arg("tcp_payload_mass_kg"), doc::kSetTcpPayloadMassKg);
}

// Each member here works in three stages: Python arguments become native values, Released runs the
// session call on them, and the result is turned into Python objects after the lock is back. The
// lambdas may capture locals by reference because Released runs them to the end before it returns;
// a call that was stored or deferred would have to capture by value.
void BindPassThroughs(py::class_<ShaperCore>& core) {
  core.def(
      "compute_forward_kinematics",
      [](ShaperCore& s, py::object joint_angles) {
        // A conversion error is raised before Released is entered, so a malformed argument is
        // reported even while the session is busy, and it takes no turn.
        Eigen::VectorXd angles = CheckedVectorFromObject(joint_angles, "joint_angles must be one-dimensional");
        return MoveToArray(Released(s, [&](ShaperCore& c) { return c.ComputeForwardKinematics(angles); }));
      },
      py::arg("joint_angles"), doc::kComputeForwardKinematics);
  core.def(
      "compute_inertia",
      [](ShaperCore& s, py::object joint_angles) {
        Eigen::VectorXd angles = CheckedVectorFromObject(joint_angles, "joint_angles must be one-dimensional");
        return MoveToArray(Released(s, [&](ShaperCore& c) { return c.ComputeInertia(angles); }));
      },
      py::arg("joint_angles"), doc::kComputeInertia);
  core.def(
      "cartesian_to_polar",
      [](ShaperCore& s, py::object xyz) {
        Eigen::VectorXd position = CheckedVectorFromObject(xyz, "xyz must be one-dimensional");
        const auto [elevation, radius] = Released(s, [&](ShaperCore& c) { return c.CartesianToPolar(position); });
        return py::make_tuple(elevation, radius);
      },
      py::arg("xyz"), doc::kCartesianToPolar);
  core.def(
      "finite_difference_first",
      [](ShaperCore& s, py::object samples) {
        RowMajorMatrixXd values = MatrixNamedFromObject(samples, "samples");
        return MoveToArray(Released(s, [&](ShaperCore& c) { return c.FiniteDifferenceFirst(values); }));
      },
      py::arg("samples"), doc::kFiniteDifferenceFirst);
  core.def(
      "finite_difference_second",
      [](ShaperCore& s, py::object first) {
        RowMajorMatrixXd values = MatrixNamedFromObject(first, "first");
        return MoveToArray(Released(s, [&](ShaperCore& c) { return c.FiniteDifferenceSecond(values); }));
      },
      py::arg("first"), doc::kFiniteDifferenceSecond);
  core.def(
      "compute_nn_inputs",
      [](ShaperCore& s, py::object state, py::object train_base_angles_rad) {
        control::runtime::RobotState robot_state = RobotStateFromObject(state);
        std::optional<Eigen::VectorXd> angles = OptionalVectorFromObject(train_base_angles_rad, "train_base_angles_rad");
        // `angles` is moved out through the by-reference capture, which is sound because Released
        // invokes the lambda exactly once. The local must not be read afterwards. `robot_state` is
        // not moved.
        auto [elevation, radius, inertia] =
            Released(s, [&](ShaperCore& c) { return c.ComputeNnInputs(robot_state, std::move(angles)); });
        return py::make_tuple(elevation, radius, MoveToArray(std::move(inertia)));
      },
      py::arg("state"), py::arg("train_base_angles_rad") = py::none(), doc::kComputeNnInputs);
  core.def(
      "build_shaper_feature_tensor",
      [](ShaperCore& s, py::object states) {
        const auto robot_states = RobotStatesFromObject(states);
        // The inner Released call finishes, with the lock taken back, before FeatureTensorToArray
        // starts, so the array is created under the lock although both calls stand in one
        // expression.
        return FeatureTensorToArray(
            Released(s, [&](ShaperCore& c) { return c.BuildShaperFeatureTensor(robot_states); }));
      },
      py::arg("states"), doc::kBuildShaperFeatureTensor);
  core.def(
      "infer_fitted_modes",
      [](ShaperCore& s, py::object state) {
        const control::runtime::RobotState robot_state = RobotStateFromObject(state);
        return FittedAxisModesToTuple(Released(s, [&](ShaperCore& c) { return c.InferFittedModes(robot_state); }));
      },
      py::arg("state"), doc::kInferFittedModes);
  core.def(
      "infer_fitted_mode_sequence",
      [](ShaperCore& s, py::object states) {
        const auto robot_states = RobotStatesFromObject(states);
        // The native sequence is kept in a local because the tuples below can only be made with
        // the lock held. The outer tuple is sized by what the session returned and not by the
        // number of states passed in: a sequence of 3 gives a tuple of 3 inner tuples, an empty
        // one gives an empty tuple.
        const auto sequence = Released(s, [&](ShaperCore& c) { return c.InferFittedModeSequence(robot_states); });
        py::tuple result(sequence.size());
        for (std::size_t k = 0; k < sequence.size(); ++k) result[k] = FittedAxisModesToTuple(sequence[k]);
        return result;
      },
      py::arg("states"), doc::kInferFittedModeSequence);
}

// The default `ModalInferenceStrategy::FIXED` is converted to a Python object as soon as `py::arg`
// is evaluated, so that enum must be registered before this function runs or the import of the
// module fails.
void BindSamples(py::class_<ShaperCore>& core) {
  core.def(
      "process_sample",
      [](ShaperCore& s, py::object command, py::object command_dot, py::object command_ddot,
         double vibration_shaping_weight, std::optional<double> vibration_weight_transition_s,
         double vibration_weight_rate_per_s, double max_transition_s, ModalInferenceStrategy modal_inference_strategy) {
        // All eight arguments go into one request while the lock is held. Leaving out
        // `vibration_weight_transition_s`, or passing None, reaches the builder as an empty
        // optional, which is distinct from an explicit 0.0.
        const auto request = BuildProcessSampleRequest(command, command_dot, command_ddot,
                                                       vibration_shaping_weight, vibration_weight_transition_s,
                                                       vibration_weight_rate_per_s, max_transition_s,
                                                       modal_inference_strategy);
        return SampleResultToTuple(Released(s, [&](ShaperCore& c) { return c.ProcessSample(request); }));
      },
      py::arg("command"), py::arg("command_dot") = py::none(), py::arg("command_ddot") = py::none(),
      py::arg("vibration_shaping_weight") = 1.0, py::arg("vibration_weight_transition_s") = py::none(),
      py::arg("vibration_weight_rate_per_s") = 8.0, py::arg("max_transition_s") = 0.25,
      py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED, doc::kProcessSample);
  core.def(
      "shape_sample",
      [](ShaperCore& s, py::object command, py::object command_dot, py::object command_ddot,
         ModalInferenceStrategy modal_inference_strategy) {
        // Arguments are checked in signature order, so with several bad ones the command is
        // reported first and the strategy last. Unlike `process_sample`, this member has no weight
        // or transition arguments and hands the vectors straight to the session.
        Eigen::VectorXd position = CheckedVectorFromObject(command, "command must be one-dimensional");
        std::optional<Eigen::VectorXd> velocity = OptionalVectorFromObject(command_dot, "command_dot");
        std::optional<Eigen::VectorXd> acceleration = OptionalVectorFromObject(command_ddot, "command_ddot");
        const ModalInferenceStrategy strategy = RequireModalInferenceStrategy(modal_inference_strategy);
        return SampleResultToTuple(Released(s, [&](ShaperCore& c) {
          return c.ShapeSample(std::move(position), std::move(velocity), std::move(acceleration), strategy);
        }));
      },
      py::arg("command"), py::arg("command_dot") = py::none(), py::arg("command_ddot") = py::none(),
      py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED, doc::kShapeSample);
}

void BindTrajectories(py::class_<ShaperCore>& core) {
  core.def(
      "process_trajectory",
      [](ShaperCore& s, py::object command, py::object command_dot, py::object command_ddot, py::object time_vector,
         double vibration_shaping_weight, py::object vibration_shaping_weight_profile,
         py::object residual_shaping_strategy, const ResidualSwitchLimits* residual_switch_limits,
         double residual_transition_margin_s, bool finalize_tail, bool reset_on_discontinuity,
         py::object fixed_modal_params_by_axis, ModalInferenceStrategy modal_inference_strategy,
         std::optional<double> tcp_payload_mass_kg) {
        // The lock is not released here, because most of these arguments are still Python objects
        // that RunProcessTrajectory has to convert. TrajectoryArguments is filled by position, and
        // neighbours share types (several `py::object`, two `bool`), so swapping two of them would
        // still compile; keep this list in step with the struct.
        return RunProcessTrajectory(
            s, TrajectoryArguments{command, command_dot, command_ddot, time_vector, vibration_shaping_weight,
                                   vibration_shaping_weight_profile, residual_shaping_strategy, residual_switch_limits,
                                   residual_transition_margin_s, finalize_tail, reset_on_discontinuity,
                                   fixed_modal_params_by_axis, modal_inference_strategy, tcp_payload_mass_kg});
      },
      py::arg("command"), py::arg("command_dot") = py::none(), py::arg("command_ddot") = py::none(),
      py::arg("time_vector") = py::none(), py::arg("vibration_shaping_weight") = 1.0,
      py::arg("vibration_shaping_weight_profile") = py::none(), py::arg("residual_shaping_strategy") = "aligned_tail",
      py::arg("residual_switch_limits") = py::none(), py::arg("residual_transition_margin_s") = 0.0,
      py::arg("finalize_tail") = true, py::arg("reset_on_discontinuity") = true,
      py::arg("fixed_modal_params_by_axis") = py::none(),
      py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED, py::arg("tcp_payload_mass_kg") = py::none(),
      doc::kProcessTrajectory);
  core.def(
      "shape_trajectory",
      [](ShaperCore& s, py::object command, py::object command_dot, py::object command_ddot, py::object time_vector,
         py::object residual_shaping_strategy, ModalInferenceStrategy modal_inference_strategy) {
        JointCommandArrays arrays =
            JointCommandFromObjects(command, command_dot, command_ddot, time_vector);
        // The default "aligned_tail" arrives here as a Python string like any value from a caller,
        // so both go through the same conversion.
        const auto residual = ResidualShapingStrategyFromObject(residual_shaping_strategy);
        const ModalInferenceStrategy strategy = RequireModalInferenceStrategy(modal_inference_strategy);
        // The four arrays are moved into the session call and are spent afterwards. The native
        // result leaves Released as a value, and the binding library converts it after this lambda
        // returns, with the lock held.
        return Released(s, [&](ShaperCore& c) {
          return c.ShapeTrajectory(std::move(arrays.command), std::move(arrays.command_dot),
                                   std::move(arrays.command_ddot), std::move(arrays.time_vector), residual, strategy);
        });
      },
      py::arg("command"), py::arg("command_dot") = py::none(), py::arg("command_ddot") = py::none(),
      py::arg("time_vector") = py::none(), py::arg("residual_shaping_strategy") = "aligned_tail",
      py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED, doc::kShapeTrajectory);
}

}  // namespace

// The class object is created by the caller and only filled here. The member names are distinct
// across the helpers, so their order does not affect overload resolution.
void BindShaperCore(py::class_<ShaperCore>& core) {
  core.def(py::init(&MakeShaperCore), py::arg("configuration"), doc::kInit);
  BindProperties(core);
  BindLifecycle(core);
  BindPassThroughs(core);
  BindSamples(core);
  BindTrajectories(core);
}

}  // namespace vantrel::bindings
