#pragma once

// The pieces of registration step 10 (the backend at the top level of the
// module), one file each, and the conversions between Python arguments and
// the backend's requests and results that they share.
//
// Every conversion runs with the interpreter lock held, copies what it reads
// (nothing native refers to Python memory) and raises before the session is
// called: native::InvalidArgumentError (ValueError) with the messages below,
// NumPy's and Python's own errors unchanged.

#include <pybind11/pybind11.h>

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/control/runtime/modal_inference_records.h"
#include "vantrel/control/runtime/robot_state.h"
#include "vantrel/control/shaper/backend/process_sample_request.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/control/shaper/modal_inference_strategy.h"
#include "vantrel/control/shaper/residual_shaping_strategy.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/control/shaper/shaper_window_request.h"
#include "vantrel/control/shaper/task_space_window_request.h"
#include "vantrel/native/row_major_matrix.h"
#include "vantrel/native/shaped_trajectory.h"

namespace vantrel::bindings {

namespace py = pybind11;

using control::shaper::backend::ShaperCore;

/// BackendConfiguration, then BackendCapabilities.
void BindBackendRecords(py::module_& module);
/// ShaperCore's construction, properties, lifecycle, pass-throughs and the
/// whole-trajectory and single-sample members.
void BindShaperCore(py::class_<ShaperCore>& core);
/// ShaperCore's windowed-buffer and task-space members.
void BindShaperCoreWindows(py::class_<ShaperCore>& core);
/// BackendConfiguration.from_bundle and ShaperCore.from_bundle (after both
/// classes).
void BindFromBundle(py::module_& module, py::class_<ShaperCore>& core);
/// ModelCheck: whole trajectories checked against raw on the arm's model.
void BindModelCheck(py::module_& module);

/// A property reader that runs `work(session)` on the session's turn, for
/// the accessors that take none of their own: refused as busy while an
/// operation runs, so it never reads what that operation writes.
template <typename Work>
auto OnTurn(Work work) {
  return [work](const ShaperCore& session) {
    py::object result;
    session.RunExclusively([&] { result = work(session); });
    return result;
  };
}

// --- Argument conversions -----------------------------------------------------

/// Any object NumPy converts, which must be 1-D.
/// @throws "<name> must be one-dimensional. Expected shape (n,); got
///   <shape>." (no field).
std::optional<Eigen::VectorXd> OptionalVectorFromObject(py::handle object, const std::string& name);

/// A robot state from any object with `joint_angles` and `tcp_position`
/// (None: the TCP position is computed), passed as the argument `name`.
/// @throws TypeError "<name> must be a robot state with the attribute
///   '<attribute>'; got <type>" for an object without either attribute;
///   "state.joint_angles must be one-dimensional", "state.tcp_position must
///   be one-dimensional", each followed by the expected and the given shape.
control::runtime::RobotState RobotStateFromObject(py::handle state, std::string_view name = "state");
/// Every item of a Python sequence as a robot state, in order.
/// @throws TypeError for an object without a length; the items' errors.
std::vector<control::runtime::RobotState> RobotStatesFromObject(py::handle states);

/// Absent for None; ALIGNED_TAIL for exactly "aligned_tail".
/// @throws "residual_shaping_strategy must be 'aligned_tail' or None" (field
///   "residual_shaping_strategy").
std::optional<control::shaper::ResidualShapingStrategy> ResidualShapingStrategyFromObject(py::handle strategy);

/// `strategy` when it names a member of ModalInferenceStrategy.
/// @throws "modal_inference_strategy must be a ModalInferenceStrategy"
///   (field "modal_inference_strategy").
control::shaper::ModalInferenceStrategy RequireModalInferenceStrategy(control::shaper::ModalInferenceStrategy strategy);

/// The arguments of ShaperCore.process_trajectory, as Python passed them.
struct TrajectoryArguments {
  py::object command, command_dot, command_ddot, time_vector;
  double vibration_shaping_weight;
  py::object vibration_shaping_weight_profile, residual_shaping_strategy;
  const control::shaper::ResidualSwitchLimits* residual_switch_limits;
  double residual_transition_margin_s;
  bool finalize_tail, reset_on_discontinuity;
  py::object fixed_modal_params_by_axis;
  control::shaper::ModalInferenceStrategy modal_inference_strategy;
  std::optional<double> tcp_payload_mass_kg;
};

/// The command arrays of a trajectory or window request, converted in this
/// order by their Python names: command, command_dot and command_ddot as
/// matrices (`MatrixNamedFromObject`; None leaves a derivative absent),
/// time_vector as a vector (`OptionalVectorFromObject`). Their extents are
/// the backend's to check.
struct JointCommandArrays {
  native::RowMajorMatrixXd command;
  std::optional<native::RowMajorMatrixXd> command_dot;
  std::optional<native::RowMajorMatrixXd> command_ddot;
  std::optional<Eigen::VectorXd> time_vector;
};
JointCommandArrays JointCommandFromObjects(py::handle command, py::handle command_dot, py::handle command_ddot,
                                           py::handle time_vector);

/// The request of `arguments`, converted in their order.
control::shaper::backend::ProcessTrajectoryRequest BuildProcessTrajectoryRequest(const TrajectoryArguments& arguments);
/// The request of `arguments`, converted in their order; then
/// ProcessTrajectory with the interpreter lock released.
native::ShapedTrajectory RunProcessTrajectory(ShaperCore& core, const TrajectoryArguments& arguments);

/// The arguments of ShaperCore.process_sample as a request (an absent
/// transition stays absent).
control::shaper::backend::ProcessSampleRequest BuildProcessSampleRequest(
    py::handle command, py::handle command_dot, py::handle command_ddot, double vibration_shaping_weight,
    std::optional<double> vibration_weight_transition_s, double vibration_weight_rate_per_s, double max_transition_s,
    control::shaper::ModalInferenceStrategy modal_inference_strategy);

/// The joint-space window request; conversions in the order command,
/// command_dot, command_ddot, time_vector, profile, residual strategy.
control::shaper::ShaperWindowRequest BuildShaperWindowRequest(
    py::handle command, py::handle command_dot, py::handle command_ddot, py::handle time_vector,
    py::handle vibration_shaping_weight_profile, py::handle residual_shaping_strategy,
    double vibration_shaping_weight, double residual_transition_margin_s, double window_s,
    std::optional<control::shaper::ResidualSwitchLimits> residual_switch_limits, std::size_t prefill_windows,
    bool finalize_tail, bool reset_on_start, control::shaper::ModalInferenceStrategy modal_inference_strategy);

/// The task-space request; conversions in the order command (a matrix),
/// initial_joint_angles ("initial_joint_angles must be one-dimensional"),
/// time_vector, profile, residual strategy.
control::shaper::TaskSpaceWindowRequest BuildTaskSpaceWindowRequest(
    py::handle command, py::handle initial_joint_angles, py::handle time_vector,
    py::handle vibration_shaping_weight_profile, py::handle residual_shaping_strategy,
    double vibration_shaping_weight, double residual_transition_margin_s, double window_s,
    std::size_t prefill_windows, bool finalize_tail, bool reset_on_start,
    control::shaper::ModalInferenceStrategy modal_inference_strategy);

// --- Result conversions -------------------------------------------------------

/// One (axis index, ((frequency, damping), ...)) pair per axis.
py::tuple FittedAxisModesToTuple(const std::vector<control::runtime::FittedAxisModes>& modes);
/// (position, velocity, acceleration) as new arrays.
py::tuple SampleResultToTuple(control::shaper::backend::ProcessSampleResult&& result);
/// None, or one (modes, 2) array per axis.
py::object ModalParamsByAxisToPython(std::optional<std::vector<control::runtime::ModalParameterMatrix>>&& params);
/// None when empty, else a list with one tuple of arrays per sample.
py::object ModalParamsSequenceToPython(std::vector<std::vector<control::runtime::ModalParameterMatrix>>&& sequence);
/// The per-state feature matrices as one float32 array (states, rows, cols).
/// @throws "native feature matrices have inconsistent shapes".
py::object FeatureTensorToArray(std::vector<Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>&& tensor);

}  // namespace vantrel::bindings
