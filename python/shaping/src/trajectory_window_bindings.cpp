// control.window.TrajectoryWindow, ShapedTrajectoryWindow,
// TaskSpaceShapedTrajectory and TaskSpaceShapedWindow: the windows a stream
// carries, built and validated once and read-only from Python.
//
// Arrays are converted in field order (the first bad one is reported and
// nothing after it runs), copied in once and copied out on every read.
// Windows popped from a handle are moved into their Python object without a
// copy and without a validator.

#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "docs/window_record_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/window/task_space_window.h"
#include "vantrel/control/window/trajectory_window.h"
#include "vantrel/control/window/window_validation.h"
#include "window_bindings.h"

namespace vantrel::bindings {
namespace {

using control::window::ShapedTrajectoryWindow;
using control::window::TaskSpaceShapedTrajectory;
using control::window::TaskSpaceShapedWindow;
using control::window::TrajectoryWindow;

// A matrix or vector field of `Record`, read as a new array.
template <typename Record, typename Field>
auto Copy(Field Record::*field) {
  // The getter captures the member pointer by value, so it stays usable after Copy returns and is
  // bound to a record on each read. Capturing field by reference would leave it dangling, because
  // field is a parameter of this function.
  return [field](const Record& record) { return CopyToArray(record.*field); };
}
template <typename Record, typename Field>
auto CopyOrNone(Field Record::*field) {
  // Serves the fields that may have been left out at construction, the weight profile and the
  // orientations. Copy is for fields that are filled in for each record.
  return [field](const Record& record) { return CopyToArrayOrNone(record.*field); };
}

// Arrays arrive as plain py::object, so their conversion runs inside the factory lambda, in the
// order written there, and not in pybind11's own argument casting. The factory fills a record
// field by field, validates it as a whole and hands ownership to the new Python object.
void BindTrajectoryWindow(py::module_& window) {
  using W = TrajectoryWindow;
  namespace doc = docs::trajectory_window;
  // No holder type is named, so pybind11 uses std::unique_ptr, which matches what the factory
  // returns. Being final, the class cannot be subclassed from Python.
  py::class_<W>(window, "TrajectoryWindow", doc::kClass, py::is_final())
      .def(py::init([](py::object command, py::object states, py::object command_velocity,
                       py::object command_acceleration, py::object time, std::size_t start_index,
                       std::size_t stop_index, py::object vibration_shaping_weight_profile, bool should_shape) {
             // The unique_ptr owns the record while it is still half filled, so an exception from
             // a conversion or from the validator frees it and no Python object comes into being.
             auto record = std::make_unique<W>();
             // The string passed with each matrix is the Python argument name; keep the two equal
             // when renaming an argument. These statements also fix which error wins: with both
             // command and states malformed, the caller hears about command.
             record->command = MatrixNamedFromObject(command, "command");
             record->states = MatrixNamedFromObject(states, "states");
             record->command_velocity = MatrixNamedFromObject(command_velocity, "command_velocity");
             record->command_acceleration = MatrixNamedFromObject(command_acceleration, "command_acceleration");
             // Python calls this argument time while the record calls it time_s. Unlike the
             // matrices it is converted without an argument name.
             record->time_s = FlattenedVectorFromObject(time);
             // pybind11 has already cast both indices to std::size_t before the lambda body
             // starts. A negative index such as -1 therefore fails as a TypeError even when
             // command is malformed as well; CheckedCount sees only values that passed that cast.
             record->start_index = CheckedCount(start_index, "start_index");
             record->stop_index = CheckedCount(stop_index, "stop_index");
             // None, the default, is accepted here and reads back as None. The conversion comes
             // after both indices, so a rejected index is reported ahead of a malformed profile.
             record->vibration_shaping_weight_profile =
                 OptionalFlattenedVectorFromObject(vibration_shaping_weight_profile);
             record->should_shape = should_shape;
             // Has to come after the last assignment, since the validator receives the whole
             // record and would otherwise judge default field values.
             control::window::ValidateTrajectoryWindow(*record);
             return record;
           }),
           py::arg("command"), py::arg("states"), py::arg("command_velocity"), py::arg("command_acceleration"),
           py::arg("time"), py::arg("start_index"), py::arg("stop_index"),
           py::arg("vibration_shaping_weight_profile") = py::none(), py::arg("should_shape") = true, doc::kInit)
      .def_property_readonly("command", Copy(&W::command), doc::kCommand)
      .def_property_readonly("states", Copy(&W::states), doc::kStates)
      .def_property_readonly("command_velocity", Copy(&W::command_velocity), doc::kCommandVelocity)
      .def_property_readonly("command_acceleration", Copy(&W::command_acceleration), doc::kCommandAcceleration)
      .def_property_readonly("time", Copy(&W::time_s), doc::kTime)
      .def_readonly("start_index", &W::start_index, doc::kStartIndex)
      .def_readonly("stop_index", &W::stop_index, doc::kStopIndex)
      .def_property_readonly("vibration_shaping_weight_profile", CopyOrNone(&W::vibration_shaping_weight_profile),
                             doc::kVibrationShapingWeightProfile)
      .def_readonly("should_shape", &W::should_shape, doc::kShouldShape);
}

// Follows the same fill, validate and hand over sequence as BindTrajectoryWindow, but no argument
// has a default: Python must supply all eight.
void BindShapedTrajectoryWindow(py::module_& window) {
  using W = ShapedTrajectoryWindow;
  namespace doc = docs::shaped_window;
  // None is not "absent" here: it reaches the matrix conversion as a 0-D
  // array and is refused there.
  py::class_<W>(window, "ShapedTrajectoryWindow", doc::kClass, py::is_final())
      .def(py::init([](py::object positions, py::object velocities, py::object accelerations, py::object time,
                       std::size_t start_index, std::size_t stop_index, bool is_tail, double compute_time_s) {
             auto record = std::make_unique<W>();
             record->positions = MatrixNamedFromObject(positions, "positions");
             record->velocities = MatrixNamedFromObject(velocities, "velocities");
             record->accelerations = MatrixNamedFromObject(accelerations, "accelerations");
             record->time_s = FlattenedVectorFromObject(time);
             record->start_index = CheckedCount(start_index, "start_index");
             record->stop_index = CheckedCount(stop_index, "stop_index");
             record->is_tail = is_tail;
             // Stored as passed, like is_tail; the validator call below is the only place in this
             // factory where the value could still be refused.
             record->compute_time_s = compute_time_s;
             control::window::ValidateShapedTrajectoryWindow(*record);
             return record;
           }),
           py::arg("positions"), py::arg("velocities"), py::arg("accelerations"), py::arg("time"),
           py::arg("start_index"), py::arg("stop_index"), py::arg("is_tail"), py::arg("compute_time_s"), doc::kInit)
      .def_property_readonly("positions", Copy(&W::positions), doc::kPositions)
      .def_property_readonly("velocities", Copy(&W::velocities), doc::kVelocities)
      .def_property_readonly("accelerations", Copy(&W::accelerations), doc::kAccelerations)
      .def_property_readonly("time", Copy(&W::time_s), doc::kTime)
      .def_readonly("start_index", &W::start_index, doc::kStartIndex)
      .def_readonly("stop_index", &W::stop_index, doc::kStopIndex)
      .def_readonly("is_tail", &W::is_tail, doc::kIsTail)
      .def_readonly("compute_time_s", &W::compute_time_s, doc::kComputeTimeS);
}

// The orientations default sits in the middle of the argument list, so a caller who omits it must
// name the arguments after it. Seven positional arguments would put the velocities into
// orientations, shift the rest by one and leave time unfilled, which pybind11 answers with a
// TypeError. Moving the argument would break positional callers.
void BindTaskSpaceShapedTrajectory(py::module_& window) {
  using T = TaskSpaceShapedTrajectory;
  namespace doc = docs::task_space_trajectory;
  py::class_<T>(window, "TaskSpaceShapedTrajectory", doc::kClass, py::is_final())
      .def(py::init([](py::object positions, py::object orientations, py::object velocities,
                       py::object accelerations, py::object joint_positions, py::object joint_velocities,
                       py::object joint_accelerations, py::object time) {
             auto record = std::make_unique<T>();
             record->positions = MatrixNamedFromObject(positions, "positions");
             // The only field of this record for which None is a legal value. It is still
             // converted in its own place, after positions and before velocities, so errors keep
             // following the argument order.
             record->orientations = OptionalMatrixNamedFromObject(orientations, "orientations");
             record->velocities = MatrixNamedFromObject(velocities, "velocities");
             record->accelerations = MatrixNamedFromObject(accelerations, "accelerations");
             record->joint_positions = MatrixNamedFromObject(joint_positions, "joint_positions");
             record->joint_velocities = MatrixNamedFromObject(joint_velocities, "joint_velocities");
             record->joint_accelerations = MatrixNamedFromObject(joint_accelerations, "joint_accelerations");
             record->time_s = FlattenedVectorFromObject(time);
             // Needs the task-space and the joint-space matrices together with the time vector, so
             // it waits until each of them is converted.
             control::window::ValidateTaskSpaceShapedTrajectory(*record);
             return record;
           }),
           py::arg("positions"), py::arg("orientations") = py::none(), py::arg("velocities"),
           py::arg("accelerations"), py::arg("joint_positions"), py::arg("joint_velocities"),
           py::arg("joint_accelerations"), py::arg("time"), doc::kInit)
      .def_property_readonly("positions", Copy(&T::positions), doc::kPositions)
      .def_property_readonly("orientations", CopyOrNone(&T::orientations), doc::kOrientations)
      .def_property_readonly("velocities", Copy(&T::velocities), doc::kVelocities)
      .def_property_readonly("accelerations", Copy(&T::accelerations), doc::kAccelerations)
      .def_property_readonly("joint_positions", Copy(&T::joint_positions), doc::kJointPositions)
      .def_property_readonly("joint_velocities", Copy(&T::joint_velocities), doc::kJointVelocities)
      .def_property_readonly("joint_accelerations", Copy(&T::joint_accelerations), doc::kJointAccelerations)
      .def_property_readonly("time", Copy(&T::time_s), doc::kTime);
}

// Builds on a finished TaskSpaceShapedTrajectory instead of on arrays, so no array conversion
// happens here. The trajectory was already validated when Python constructed it; the window adds
// the indices, the tail flag and the compute time.
void BindTaskSpaceShapedWindow(py::module_& window) {
  using W = TaskSpaceShapedWindow;
  namespace doc = docs::task_space_window;
  py::class_<W>(window, "TaskSpaceShapedWindow", doc::kClass, py::is_final())
      .def(py::init([](const TaskSpaceShapedTrajectory* trajectory, std::size_t start_index, std::size_t stop_index,
                       bool is_tail, double compute_time_s) {
             // None keeps the answer callers know from the binding library's
             // reference cast: RuntimeError without a message.
             if (trajectory == nullptr) throw std::runtime_error("");
             // Both calls are made for their check alone and their results are dropped. They stand
             // before the record is built, so a refused index costs no copy of the trajectory's
             // matrices.
             CheckedCount(start_index, "start_index");
             CheckedCount(stop_index, "stop_index");
             // Aggregate initialization goes by position, so this list must follow the field order
             // of TaskSpaceShapedWindow. Swapping the two indices would still compile, because
             // they have the same type. Dereferencing the pointer copies the trajectory, so the
             // window does not depend on the lifetime of the caller's object.
             auto record = std::make_unique<W>(W{*trajectory, start_index, stop_index, is_tail, compute_time_s});
             control::window::ValidateTaskSpaceShapedWindow(*record);
             return record;
           }),
           py::arg("trajectory"), py::arg("start_index"), py::arg("stop_index"), py::arg("is_tail"),
           py::arg("compute_time_s"), doc::kInit)
      // The record inside the window, no copy; it keeps the window alive.
      .def_readonly("trajectory", &W::trajectory, doc::kTrajectory)
      .def_readonly("start_index", &W::start_index, doc::kStartIndex)
      .def_readonly("stop_index", &W::stop_index, doc::kStopIndex)
      .def_readonly("is_tail", &W::is_tail, doc::kIsTail)
      .def_readonly("compute_time_s", &W::compute_time_s, doc::kComputeTimeS);
}

}  // namespace

// Called by register_window_bindings after the payload records and before the handles and buffers.
void BindTrajectoryWindowRecords(py::module_& window) {
  BindTrajectoryWindow(window);
  BindShapedTrajectoryWindow(window);
  BindTaskSpaceShapedTrajectory(window);
  // Must stay after BindTaskSpaceShapedTrajectory. pybind11 writes the constructor signature into
  // the docstring at registration, and a class it does not know yet would appear there under its
  // C++ name.
  BindTaskSpaceShapedWindow(window);
}

}  // namespace vantrel::bindings
