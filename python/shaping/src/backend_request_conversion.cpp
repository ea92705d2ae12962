// Python arguments into the backend's requests, and its results into tuples,
// lists and new arrays.

#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <utility>

#include "backend_bindings.h"
#include "vantrel/bindings/enum_members.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {

using control::runtime::ModalParameterMatrix;
using control::runtime::RobotState;
using control::shaper::ModalInferenceStrategy;
using control::shaper::ResidualShapingStrategy;
using control::shaper::backend::ProcessSampleRequest;
using control::shaper::backend::ProcessTrajectoryRequest;
using control::shaper::backend::ProcessSampleResult;
using native::RowMajorMatrixXd;

// None means the argument was not given. An empty array is not None and goes through the checked
// conversion like any other vector. The name becomes part of the message: "time_vector" gives
// "time_vector must be one-dimensional".
std::optional<Eigen::VectorXd> OptionalVectorFromObject(py::handle object, const std::string& name) {
  if (object.is_none()) return std::nullopt;
  return CheckedVectorFromObject(object, name + " must be one-dimensional");
}

// Reads the state by attribute and does not test its class, so any object that carries
// joint_angles and tcp_position will do. The name argument lets a caller say which state is meant,
// such as one entry of a list.
RobotState RobotStateFromObject(py::handle state, std::string_view name) {
  constexpr std::string_view kKind = "a robot state";
  RobotState converted;
  converted.joint_angles = CheckedVectorFromObject(RequiredAttribute(state, "joint_angles", name, kKind),
                                                   "state.joint_angles must be one-dimensional");
  const py::object tcp_position = RequiredAttribute(state, "tcp_position", name, kKind);
  // A tcp_position of None is allowed and leaves the field as RobotState's constructor made it;
  // joint_angles has no such exception here.
  if (!tcp_position.is_none()) {
    converted.tcp_position = CheckedVectorFromObject(tcp_position, "state.tcp_position must be one-dimensional");
  }
  return converted;
}

// Needs an object with a length that can be indexed by integers from 0, so a list or tuple works
// and a generator does not. The length is read once, before the first item is converted.
std::vector<RobotState> RobotStatesFromObject(py::handle states) {
  const py::ssize_t count = PyObject_Length(states.ptr());
  // A negative length means that Python has already set an exception, which this rethrows as it
  // is. Going on would turn -1 into an enormous size in the reserve below.
  if (count < 0) throw py::error_already_set();
  std::vector<RobotState> converted;
  converted.reserve(static_cast<std::size_t>(count));
  for (py::ssize_t i = 0; i < count; ++i) {
    // The third state is named "states[2]", so a missing attribute can be traced to its entry.
    converted.push_back(RobotStateFromObject(states[py::int_(i)], "states[" + std::to_string(i) + "]"));
  }
  return converted;
}

std::optional<ResidualShapingStrategy> ResidualShapingStrategyFromObject(py::handle strategy) {
  if (strategy.is_none()) return std::nullopt;
  // The type is tested before the cast, so a number or other object ends in the error below, with
  // its field name, and not in a pybind11 cast error.
  if (py::isinstance<py::str>(strategy) && strategy.cast<std::string>() == "aligned_tail") {
    return ResidualShapingStrategy::ALIGNED_TAIL;
  }
  throw native::InvalidArgumentError("residual_shaping_strategy must be 'aligned_tail' or None",
                                     "residual_shaping_strategy");
}

// Gives the strategy back unchanged when it is a registered member. The check is needed because an
// enumeration variable can hold an integer that no member has.
ModalInferenceStrategy RequireModalInferenceStrategy(ModalInferenceStrategy strategy) {
  // The members are fixed once the enumeration is registered, so they are
  // read once: reading `__members__` builds a new dictionary, a good part of
  // the cost of a whole per-sample call. Filled under the interpreter lock
  // without a guarded static (whose guard a thread could wait on while
  // holding the lock); a second filling is harmless.
  static std::vector<ModalInferenceStrategy> members;
  if (members.empty()) {
    // Collected in a local vector and moved over in one step. Were members filled directly, an
    // exception halfway, or another thread entering while Python code runs, could find it
    // non-empty but incomplete, and the missing members would then fail the quick search.
    std::vector<ModalInferenceStrategy> values;
    for (const auto& member : py::type::of<ModalInferenceStrategy>().attr("__members__").cast<py::dict>()) {
      values.push_back(member.second.cast<ModalInferenceStrategy>());
    }
    members = std::move(values);
  }
  // The common case ends here without touching Python. A value that is not found goes to
  // RequireEnumMember, along with the argument's name.
  if (std::find(members.begin(), members.end(), strategy) != members.end()) return strategy;
  return RequireEnumMember(strategy, "modal_inference_strategy");
}

namespace {

// One matrix per axis from any Python sequence (a 3-D array included).
std::vector<ModalParameterMatrix> FixedModalParamsFromObject(py::handle object) {
  // Tested first so that a set or a generator gets a message with its type's name. An array of
  // shape (3, 2, 2) passes and yields three 2 x 2 matrices, one per axis.
  if (!PySequence_Check(object.ptr())) {
    throw py::type_error("Object of type '" + std::string(Py_TYPE(object.ptr())->tp_name) +
                         "' is not an instance of 'sequence'");
  }
  const py::ssize_t count = PySequence_Size(object.ptr());
  if (count < 0) throw py::error_already_set();
  std::vector<ModalParameterMatrix> matrices;
  matrices.reserve(static_cast<std::size_t>(count));
  for (py::ssize_t i = 0; i < count; ++i) {
    // PySequence_GetItem returns a new reference, so it is stolen; borrowing it would leak one
    // reference per item. A null result means a Python exception is set, and it must be tested
    // before the item is used.
    const py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(object.ptr(), i));
    if (!item) throw py::error_already_set();
    matrices.push_back(MatrixNamedFromObject(item, "fixed_modal_params_by_axis"));
  }
  return matrices;
}

}  // namespace

// Shared by the whole-trajectory and the joint-space window requests, so both convert and report
// these four arguments in the same order. The derivatives and the times may be None; the command
// goes through the conversion that has no optional form.
JointCommandArrays JointCommandFromObjects(py::handle command, py::handle command_dot, py::handle command_ddot,
                                           py::handle time_vector) {
  JointCommandArrays arrays;
  arrays.command = MatrixNamedFromObject(command, "command");
  arrays.command_dot = OptionalMatrixNamedFromObject(command_dot, "command_dot");
  arrays.command_ddot = OptionalMatrixNamedFromObject(command_ddot, "command_ddot");
  arrays.time_vector = OptionalVectorFromObject(time_vector, "time_vector");
  return arrays;
}

ProcessTrajectoryRequest BuildProcessTrajectoryRequest(const TrajectoryArguments& a) {
  ProcessTrajectoryRequest request;
  // A null pointer means no limits were passed and leaves the request's default. Otherwise they
  // are copied, so the request does not depend on the caller's object.
  if (a.residual_switch_limits != nullptr) request.residual_switch_limits = *a.residual_switch_limits;
  JointCommandArrays arrays = JointCommandFromObjects(a.command, a.command_dot, a.command_ddot, a.time_vector);
  request.position_rad = std::move(arrays.command);
  request.command_velocity_rad_s = std::move(arrays.command_dot);
  request.command_acceleration_rad_s2 = std::move(arrays.command_ddot);
  request.time_s = std::move(arrays.time_vector);
  request.vibration_shaping_weight_profile =
      OptionalVectorFromObject(a.vibration_shaping_weight_profile, "vibration_shaping_weight_profile");
  request.residual_shaping_strategy = ResidualShapingStrategyFromObject(a.residual_shaping_strategy);
  request.vibration_shaping_weight = a.vibration_shaping_weight;
  request.residual_transition_margin_s = a.residual_transition_margin_s;
  request.finalize_tail = a.finalize_tail;
  request.reset_on_discontinuity = a.reset_on_discontinuity;
  // None leaves the field untouched. An empty sequence is not None: it sets the field to an empty
  // list of matrices.
  if (!a.fixed_modal_params_by_axis.is_none()) {
    request.fixed_modal_params_by_axis = FixedModalParamsFromObject(a.fixed_modal_params_by_axis);
  }
  request.modal_inference_strategy = RequireModalInferenceStrategy(a.modal_inference_strategy);
  request.tcp_payload_mass_kg = a.tcp_payload_mass_kg;
  return request;
}

native::ShapedTrajectory RunProcessTrajectory(ShaperCore& core, const TrajectoryArguments& a) {
  // Built while the interpreter lock is still held, because the conversions read Python objects.
  // It is declared before the release, so it is also destroyed after the lock has been taken back.
  const ProcessTrajectoryRequest request = BuildProcessTrajectoryRequest(a);
  // Lets other Python threads run during the computation. Nothing below may touch a Python object.
  // The lock is taken back when the scope ends, by return or by exception, before the caller turns
  // the result into Python objects.
  py::gil_scoped_release release;
  return core.ProcessTrajectory(request);
}

ProcessSampleRequest BuildProcessSampleRequest(py::handle command, py::handle command_dot, py::handle command_ddot,
                                               double vibration_shaping_weight,
                                               std::optional<double> vibration_weight_transition_s,
                                               double vibration_weight_rate_per_s, double max_transition_s,
                                               ModalInferenceStrategy modal_inference_strategy) {
  ProcessSampleRequest request;
  // The command is converted directly and not through OptionalVectorFromObject, which would let
  // None through as a missing value. The two derivatives below may be missing.
  request.command_rad = CheckedVectorFromObject(command, "command must be one-dimensional");
  request.command_velocity_rad_s = OptionalVectorFromObject(command_dot, "command_dot");
  request.command_acceleration_rad_s2 = OptionalVectorFromObject(command_ddot, "command_ddot");
  request.vibration_shaping_weight = vibration_shaping_weight;
  request.vibration_weight_transition_s = vibration_weight_transition_s;
  request.vibration_weight_rate_per_s = vibration_weight_rate_per_s;
  request.max_transition_s = max_transition_s;
  request.modal_inference_strategy = RequireModalInferenceStrategy(modal_inference_strategy);
  return request;
}

namespace {

// What the joint-space and task-space window requests share, converted
// after their command arrays and times.
template <typename WindowRequest>
void FillWindowRequest(WindowRequest& request, py::handle vibration_shaping_weight_profile,
                       py::handle residual_shaping_strategy, double vibration_shaping_weight,
                       double residual_transition_margin_s, double window_s, std::size_t prefill_windows,
                       bool finalize_tail, bool reset_on_start, ModalInferenceStrategy modal_inference_strategy) {
  // Works for both request types because they use the same field names; renaming a field in one of
  // them stops this template from compiling for it.
  request.vibration_shaping_weight_profile =
      OptionalVectorFromObject(vibration_shaping_weight_profile, "vibration_shaping_weight_profile");
  request.residual_shaping_strategy = ResidualShapingStrategyFromObject(residual_shaping_strategy);
  request.vibration_shaping_weight = vibration_shaping_weight;
  request.residual_transition_margin_s = residual_transition_margin_s;
  request.window_s = window_s;
  request.prefill_windows = CheckedCount(prefill_windows, "prefill_windows");
  request.finalize_tail = finalize_tail;
  request.reset_on_start = reset_on_start;
  request.modal_inference_strategy = RequireModalInferenceStrategy(modal_inference_strategy);
}

}  // namespace

control::shaper::ShaperWindowRequest BuildShaperWindowRequest(
    py::handle command, py::handle command_dot, py::handle command_ddot, py::handle time_vector,
    py::handle vibration_shaping_weight_profile, py::handle residual_shaping_strategy,
    double vibration_shaping_weight, double residual_transition_margin_s, double window_s,
    std::optional<control::shaper::ResidualSwitchLimits> residual_switch_limits, std::size_t prefill_windows,
    bool finalize_tail, bool reset_on_start, ModalInferenceStrategy modal_inference_strategy) {
  control::shaper::ShaperWindowRequest request;
  JointCommandArrays arrays = JointCommandFromObjects(command, command_dot, command_ddot, time_vector);
  request.command = std::move(arrays.command);
  request.command_dot = std::move(arrays.command_dot);
  request.command_ddot = std::move(arrays.command_ddot);
  request.time_vector = std::move(arrays.time_vector);
  // Called after the arrays are in place, so a bad command is reported before a bad weight profile
  // or strategy.
  FillWindowRequest(request, vibration_shaping_weight_profile, residual_shaping_strategy,
                    vibration_shaping_weight, residual_transition_margin_s, window_s, prefill_windows, finalize_tail,
                    reset_on_start, modal_inference_strategy);
  // Set here and not in FillWindowRequest, since the task-space builder takes no switch limits.
  request.residual_switch_limits = std::move(residual_switch_limits);
  return request;
}

control::shaper::TaskSpaceWindowRequest BuildTaskSpaceWindowRequest(
    py::handle command, py::handle initial_joint_angles, py::handle time_vector,
    py::handle vibration_shaping_weight_profile, py::handle residual_shaping_strategy,
    double vibration_shaping_weight, double residual_transition_margin_s, double window_s,
    std::size_t prefill_windows, bool finalize_tail, bool reset_on_start,
    ModalInferenceStrategy modal_inference_strategy) {
  control::shaper::TaskSpaceWindowRequest request;
  request.command = MatrixNamedFromObject(command, "command");
  // Has no None case, unlike time_vector below.
  request.initial_joint_angles_rad =
      CheckedVectorFromObject(initial_joint_angles, "initial_joint_angles must be one-dimensional");
  request.time_vector = OptionalVectorFromObject(time_vector, "time_vector");
  FillWindowRequest(request, vibration_shaping_weight_profile, residual_shaping_strategy,
                    vibration_shaping_weight, residual_transition_margin_s, window_s, prefill_windows, finalize_tail,
                    reset_on_start, modal_inference_strategy);
  return request;
}

// --- Results ---------------------------------------------------------------------

py::tuple FittedAxisModesToTuple(const std::vector<control::runtime::FittedAxisModes>& modes) {
  // The result is nested as (axis_index, ((frequency, damping), ...)) for each axis. An entry for
  // axis 2 with two modes reads (2, ((w1, d1), (w2, d2))). The index travels with the pairs, so a
  // reader need not infer it from the position.
  py::tuple axes(modes.size());
  for (std::size_t a = 0; a < modes.size(); ++a) {
    py::tuple pairs(modes[a].modes.size());
    for (std::size_t m = 0; m < modes[a].modes.size(); ++m) {
      pairs[m] = py::make_tuple(modes[a].modes[m].natural_frequency_rad_s, modes[a].modes[m].damping_ratio);
    }
    axes[a] = py::make_tuple(modes[a].axis_index, std::move(pairs));
  }
  return axes;
}

// Takes the result as an rvalue and moves its three vectors out, so the caller must not read them
// afterwards. Python code unpacks by position: position, velocity, acceleration.
py::tuple SampleResultToTuple(ProcessSampleResult&& result) {
  return py::make_tuple(MoveToArray(std::move(result.position)), MoveToArray(std::move(result.velocity)),
                        MoveToArray(std::move(result.acceleration)));
}

py::object ModalParamsByAxisToPython(std::optional<std::vector<ModalParameterMatrix>>&& params) {
  if (!params) return py::none();
  return MoveToTupleOfArrays(std::move(*params));
}

py::object ModalParamsSequenceToPython(std::vector<std::vector<ModalParameterMatrix>>&& sequence) {
  // There is no optional here, so an empty sequence is how "nothing recorded" arrives, and it
  // becomes None, not an empty list.
  if (sequence.empty()) return py::none();
  py::list samples(sequence.size());
  for (std::size_t k = 0; k < sequence.size(); ++k) samples[k] = MoveToTupleOfArrays(std::move(sequence[k]));
  return std::move(samples);
}

py::object FeatureTensorToArray(std::vector<RowMajorMatrixXf>&& tensor) {
  // The first matrix sets the shape the others must have. With no matrices at all both are 0, and
  // the result has shape (0, 0, 0).
  const Eigen::Index rows = tensor.empty() ? 0 : tensor.front().rows();
  const Eigen::Index cols = tensor.empty() ? 0 : tensor.front().cols();
  RowMajorMatrixXf stacked(static_cast<Eigen::Index>(tensor.size()) * rows, cols);
  for (std::size_t s = 0; s < tensor.size(); ++s) {
    // Checked before the copy, because a matrix of another size does not fit the block of rows set
    // aside for it.
    if (tensor[s].rows() != rows || tensor[s].cols() != cols) {
      throw native::InvalidArgumentError("native feature matrices have inconsistent shapes");
    }
    // Matrix s fills the rows from s * rows on: with 3 rows each, matrix 2 takes rows 6 to 8.
    stacked.middleRows(static_cast<Eigen::Index>(s) * rows, rows) = tensor[s];
  }
  // The stacked rows already lie in the order of a C-style 3-D array, so only the shape changes.
  // For five 3 x 4 matrices, element [2, 1, 3] is at (2 * 3 + 1) * 4 + 3 = 31 in both views.
  return MoveToArray(std::move(stacked), {static_cast<py::ssize_t>(tensor.size()), rows, cols});
}

}  // namespace vantrel::bindings
