// ShaperCore's window streams and task-space paths: joint-space windowed
// buffers on child sessions, their real-time qualification, and task-space
// commands solved to joints by the built-in or a Python inverse kinematics.
//
// Every member converts its arguments first (a malformed command is
// reported before a bad `ik_solver` or missing candidates), then releases
// the interpreter lock around the native call. A handle comes back as the
// interface class of `control.window` and owns its child session alone:
// the parent only closes it (reset, close, payload change, a resetting
// request), and deleting the parent leaves it working.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backend_bindings.h"
#include "docs/shaper_core_window_docs.h"
#include "later_registered_result.h"
#include "python_ik_solver.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ModalInferenceStrategy;
using control::shaper::ResidualSwitchLimits;
using control::shaper::TaskSpaceWindowRequest;
namespace doc = docs::shaper_core_windows;

// The Python names of the control.window classes these members return,
// which step 12 registers after this one.
struct TaskSpaceShapedTrajectoryName {
  // pybind11 writes a member's signature at the moment `def` runs and puts the C++ type name in it
  // for a class that is not registered yet. This text supplies the Python path instead, so it has
  // to follow any rename or move of that class. The three structs below serve the same end.
  static constexpr auto name = py::detail::const_name("_shaper_core.control.window.TaskSpaceShapedTrajectory");
};
struct TaskSpaceWindowHandleName {
  static constexpr auto name = py::detail::const_name("_shaper_core.control.window.TaskSpaceWindowHandle");
};
struct ShaperWindowQualificationResultName {
  static constexpr auto name =
      py::detail::const_name("_shaper_core.control.window.ShaperWindowQualificationResult");
};
struct TrajectoryWindowHandleName {
  static constexpr auto name = py::detail::const_name("_shaper_core.control.window.TrajectoryWindowHandle");
};

// The binding library's float() of a window length that may be None.
double WindowLengthFromObject(py::handle window_s) { return window_s.is_none() ? 0.0 : window_s.cast<double>(); }

// The limits belong to a Python object, while the native call runs without the interpreter lock,
// so the request gets its own copy, taken while the lock is held. A null pointer, which is how
// None arrives, becomes an empty optional.
std::optional<ResidualSwitchLimits> CopyOfLimits(const ResidualSwitchLimits* limits) {
  if (limits == nullptr) return std::nullopt;
  return *limits;
}

// The adapter of a callable `ik_solver` for one call, sized by the
// session's joint count (read on the session's turn). Built after the
// request so that the request's conversion errors come first.
std::optional<PythonTaskSpaceIkSolver> AdapterOf(const ShaperCore& core, py::object ik_solver) {
  // An empty result tells the callers to use the session's built-in solver.
  if (ik_solver.is_none()) return std::nullopt;
  // This tests only that the object can be called, not which arguments it takes. It comes before
  // the session's turn is requested, so a solver of the wrong type is reported even while the
  // session is busy.
  if (!PyCallable_Check(ik_solver.ptr())) {
    throw native::InvalidArgumentError("ik_solver must be callable or None", "ik_solver");
  }
  std::size_t joint_count = 0;
  // The turn covers only this read and is over before the caller starts the main native call,
  // which takes its own. If another operation is running, the session refuses here and the member
  // fails without starting.
  core.RunExclusively([&] { joint_count = core.Configuration().num_joints; });
  // `std::in_place` builds the adapter directly inside the optional, so no temporary adapter is
  // copied or moved, and the callable's reference is handed over to it.
  return std::optional<PythonTaskSpaceIkSolver>(std::in_place, std::move(ik_solver), joint_count);
}

// Both members take the same path: build the request, build the adapter if a solver was given,
// release the lock, then pick the native entry point by whether the adapter exists.
void BindTaskSpace(py::class_<ShaperCore>& core) {
  core.def(
      "process_task_space_trajectory",
      ReturningLaterRegistered<TaskSpaceShapedTrajectoryName>(
      [](ShaperCore& s, py::object command, py::object initial_joint_angles, py::object ik_solver,
         py::object time_vector, double vibration_shaping_weight, py::object vibration_shaping_weight_profile,
         py::object residual_shaping_strategy, double residual_transition_margin_s, bool finalize_tail,
         bool reset_on_start, ModalInferenceStrategy modal_inference_strategy) {
        // The literals 0.0 and 0 fill the places of the window length and the prefill count, which
        // a whole trajectory does not have; the builder is shared with the windowed member below,
        // which passes real values there.
        const TaskSpaceWindowRequest request = BuildTaskSpaceWindowRequest(
            command, initial_joint_angles, time_vector, vibration_shaping_weight_profile, residual_shaping_strategy,
            vibration_shaping_weight, residual_transition_margin_s, 0.0, 0, finalize_tail, reset_on_start,
            modal_inference_strategy);
        std::optional<PythonTaskSpaceIkSolver> adapter = AdapterOf(s, std::move(ik_solver));
        // The guard must be declared after `adapter`. Locals are destroyed in reverse order, so
        // the lock is taken back first and the adapter, which holds a Python callable, is
        // destroyed with the lock held. The other way round, a Python reference would be dropped
        // without the lock.
        py::gil_scoped_release release;
        return adapter ? s.ProcessTaskSpaceTrajectoryWithSolver(request, *adapter)
                       : s.ProcessTaskSpaceTrajectory(request);
      }),
      py::arg("command"), py::arg("initial_joint_angles"), py::arg("ik_solver") = py::none(),
      py::arg("time_vector") = py::none(), py::arg("vibration_shaping_weight") = 1.0,
      py::arg("vibration_shaping_weight_profile") = py::none(), py::arg("residual_shaping_strategy") = "aligned_tail",
      py::arg("residual_transition_margin_s") = 0.0, py::arg("finalize_tail") = true,
      py::arg("reset_on_start") = true, py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED,
      doc::kProcessTaskSpaceTrajectory);
  core.def(
      "create_task_space_windowed_buffer",
      ReturningLaterRegistered<TaskSpaceWindowHandleName>(
      [](ShaperCore& s, py::object command, py::object initial_joint_angles, py::object ik_solver,
         py::object time_vector, double vibration_shaping_weight, py::object vibration_shaping_weight_profile,
         py::object residual_shaping_strategy, double residual_transition_margin_s, py::object window_s,
         std::size_t prefill_windows, bool finalize_tail, bool reset_on_start,
         ModalInferenceStrategy modal_inference_strategy) {
        // WindowLengthFromObject is evaluated as an argument, so a `window_s` that is not a number
        // fails before the builder looks at the command. None becomes 0.0, and from here on it
        // cannot be told from an explicit 0.0.
        const TaskSpaceWindowRequest request = BuildTaskSpaceWindowRequest(
            command, initial_joint_angles, time_vector, vibration_shaping_weight_profile, residual_shaping_strategy,
            vibration_shaping_weight, residual_transition_margin_s, WindowLengthFromObject(window_s), prefill_windows,
            finalize_tail, reset_on_start, modal_inference_strategy);
        std::optional<PythonTaskSpaceIkSolver> adapter = AdapterOf(s, std::move(ik_solver));
        py::gil_scoped_release release;
        // The adapter is a local of this call and is gone when the member returns, whereas the
        // handle lives on, so the handle must not refer to this object.
        return adapter ? s.CreateTaskSpaceWindowedBufferWithSolver(request, *adapter)
                       : s.CreateTaskSpaceWindowedBuffer(request);
      }),
      py::arg("command"), py::arg("initial_joint_angles"), py::arg("ik_solver") = py::none(),
      py::arg("time_vector") = py::none(), py::arg("vibration_shaping_weight") = 1.0,
      py::arg("vibration_shaping_weight_profile") = py::none(), py::arg("residual_shaping_strategy") = "aligned_tail",
      py::arg("residual_transition_margin_s") = 0.0, py::arg("window_s") = py::none(),
      py::arg("prefill_windows") = 1, py::arg("finalize_tail") = true, py::arg("reset_on_start") = true,
      py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED, doc::kCreateTaskSpaceWindowedBuffer);
}

void BindJointWindows(py::class_<ShaperCore>& core) {
  core.def(
      "qualify_windowed_buffer",
      ReturningLaterRegistered<ShaperWindowQualificationResultName>(
      [](ShaperCore& s, py::object command, py::object command_dot, py::object command_ddot, py::object time_vector,
         double vibration_shaping_weight, py::object residual_shaping_strategy, double residual_transition_margin_s,
         const ResidualSwitchLimits* residual_switch_limits, py::object window_s, std::size_t prefill_windows,
         double window_compute_fraction_limit, py::object window_candidates_s,
         ModalInferenceStrategy modal_inference_strategy, bool plan_switch_on_worker) {
        // For None this is only a filler of 0.0 that lets the request be built. The choice of
        // branch below tests the object itself, so an explicit `window_s=0.0` is qualified as a
        // length and does not start a search through the candidates.
        const double length = WindowLengthFromObject(window_s);
        // The fixed values stand for options this member does not offer: `py::none()` is the
        // weight profile, and the two `true` are finalize_tail and reset_on_start. A buffer later
        // created with other settings is thus not the one that was qualified.
        auto request = BuildShaperWindowRequest(
            command, command_dot, command_ddot, time_vector, py::none(), residual_shaping_strategy,
            vibration_shaping_weight, residual_transition_margin_s, length, CopyOfLimits(residual_switch_limits),
            prefill_windows, true, true, modal_inference_strategy);
        // The builder has no parameter for this flag, so it is set afterwards, which is why the
        // request is not const.
        request.plan_switch_on_worker = plan_switch_on_worker;
        // With a given length, `window_candidates_s` is neither converted nor checked, so even a
        // malformed value there goes unnoticed.
        if (!window_s.is_none()) {
          py::gil_scoped_release release;
          return s.QualifyWindowedBuffer(request, window_compute_fraction_limit);
        }
        if (window_candidates_s.is_none()) {
          throw native::InvalidArgumentError("window_candidates_s must be provided when window_s is None",
                                             "window_candidates_s");
        }
        const Eigen::VectorXd candidates =
            CheckedVectorFromObject(window_candidates_s, "window_candidates_s must be one-dimensional");
        // Copies the candidates in the order given, for example [0.1, 0.2] into two lengths; an
        // empty array gives an empty list, which is passed on as it is. The lambda has no declared
        // return type, so SelectQualifiedWindow and QualifyWindowedBuffer must return the same
        // type.
        const std::vector<double> lengths(candidates.data(), candidates.data() + candidates.size());
        py::gil_scoped_release release;
        return s.SelectQualifiedWindow(request, lengths, window_compute_fraction_limit);
      }),
      py::arg("command"), py::arg("command_dot") = py::none(), py::arg("command_ddot") = py::none(),
      py::arg("time_vector") = py::none(), py::arg("vibration_shaping_weight") = 1.0,
      py::arg("residual_shaping_strategy") = "aligned_tail", py::arg("residual_transition_margin_s") = 0.0,
      py::arg("residual_switch_limits") = py::none(), py::arg("window_s") = py::none(),
      py::arg("prefill_windows") = 1, py::arg("window_compute_fraction_limit") = 0.5,
      py::arg("window_candidates_s") = py::none(),
      py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED, py::arg("plan_switch_on_worker") = false,
      doc::kQualifyWindowedBuffer);
  // `window_s` has no default although it follows arguments that do, so callers usually pass it by
  // keyword. It is a plain double here, so None is refused with a TypeError before the lambda
  // runs, as is a negative `prefill_windows`.
  core.def(
      "create_windowed_buffer",
      ReturningLaterRegistered<TrajectoryWindowHandleName>(
      [](ShaperCore& s, py::object command, py::object command_dot, py::object command_ddot, py::object time_vector,
         double vibration_shaping_weight, py::object vibration_shaping_weight_profile,
         py::object residual_shaping_strategy, double residual_transition_margin_s,
         const ResidualSwitchLimits* residual_switch_limits, double window_s, std::size_t prefill_windows,
         bool finalize_tail, bool reset_on_start, ModalInferenceStrategy modal_inference_strategy,
         bool plan_switch_on_worker) {
        auto request = BuildShaperWindowRequest(
            command, command_dot, command_ddot, time_vector, vibration_shaping_weight_profile,
            residual_shaping_strategy, vibration_shaping_weight, residual_transition_margin_s, window_s,
            CopyOfLimits(residual_switch_limits), prefill_windows, finalize_tail, reset_on_start,
            modal_inference_strategy);
        request.plan_switch_on_worker = plan_switch_on_worker;
        // The request is complete at this point and nothing below touches a Python argument. The
        // returned handle is converted after the lock is back, and its class needs to be
        // registered only by the time of that first call.
        py::gil_scoped_release release;
        return s.CreateWindowedBuffer(request);
      }),
      py::arg("command"), py::arg("command_dot") = py::none(), py::arg("command_ddot") = py::none(),
      py::arg("time_vector") = py::none(), py::arg("vibration_shaping_weight") = 1.0,
      py::arg("vibration_shaping_weight_profile") = py::none(), py::arg("residual_shaping_strategy") = "aligned_tail",
      py::arg("residual_transition_margin_s") = 0.0, py::arg("residual_switch_limits") = py::none(),
      py::arg("window_s"), py::arg("prefill_windows") = 1, py::arg("finalize_tail") = true,
      py::arg("reset_on_start") = true, py::arg("modal_inference_strategy") = ModalInferenceStrategy::FIXED,
      py::arg("plan_switch_on_worker") = false, doc::kCreateWindowedBuffer);
}

}  // namespace

// Adds to the same class object as BindShaperCore. The enum defaults are converted during this
// call, so ModalInferenceStrategy must already be registered, unlike the result classes named
// above.
void BindShaperCoreWindows(py::class_<ShaperCore>& core) {
  BindTaskSpace(core);
  BindJointWindows(core);
}

}  // namespace vantrel::bindings
