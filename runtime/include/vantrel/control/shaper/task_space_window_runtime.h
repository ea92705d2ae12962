#pragma once

#include <cstddef>

#include "vantrel/control/runtime/task_space_ik_solver.h"
#include "vantrel/control/shaper/task_space_window_request.h"
#include "vantrel/control/window/task_space_window.h"

namespace vantrel::control::shaper {

/// The shaping runtime a task-space window stream calls back into (the
/// backend's `ShaperCore` implements it). The interface defines no errors
/// of its own: whatever an implementation throws reaches the caller of the
/// service operation that made the call.
class TaskSpaceWindowRuntime {
 public:
  virtual ~TaskSpaceWindowRuntime() = default;

  /// The sample period of the processed trajectory, s.
  virtual double SampleTimeS() const = 0;
  /// The length `initial_joint_angles_rad` must have.
  virtual std::size_t NumJoints() const = 0;
  /// Solves the whole command to joints with the runtime's own inverse
  /// kinematics and shapes it; the result passes
  /// `control::window::ValidateTaskSpaceShapedTrajectory`.
  virtual window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectory(const TaskSpaceWindowRequest& request) = 0;
  /// The same with the caller's inverse-kinematics solver, called on this
  /// thread for every sample of both passes.
  virtual window::TaskSpaceShapedTrajectory ProcessTaskSpaceTrajectoryWithSolver(
      const TaskSpaceWindowRequest& request, runtime::TaskSpaceIkSolver& solver) = 0;
  /// Restarts the shaping session.
  virtual void Reset() = 0;

 protected:
  TaskSpaceWindowRuntime() = default;
  TaskSpaceWindowRuntime(const TaskSpaceWindowRuntime&) = default;
  TaskSpaceWindowRuntime& operator=(const TaskSpaceWindowRuntime&) = default;
  TaskSpaceWindowRuntime(TaskSpaceWindowRuntime&&) = default;
  TaskSpaceWindowRuntime& operator=(TaskSpaceWindowRuntime&&) = default;
};

}  // namespace vantrel::control::shaper
