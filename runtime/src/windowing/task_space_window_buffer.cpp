/*
 * Turns one task-space request into a stream of windows that are all computed before the caller
 * sees the first. The request is checked, the runtime processes the whole command in one call, and
 * the checked result is cut into row ranges that wait in a pending queue. Prefilling moves windows
 * from the front of pending to the back of ready, and popping takes them from the front of ready,
 * so time order holds throughout. Popping never prefills by itself, so a caller alternates the two
 * until nothing is left. Closing empties both queues for good.
 */
#include "task_space_window_buffer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "command_windows.h"
#include "shaper_window_buffer.h"
#include "vantrel/control/shaper/transition_margin.h"
#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/control/window/window_validation.h"
#include "vantrel/native/error_types.h"
#include "window_rows.h"

namespace vantrel::control::shaper::detail {
namespace {

void Require(bool condition, const char* message) {
  if (!condition) throw native::InvalidArgumentError(message);
}

// Every refusal comes before the runtime is reset or asked for anything but
// its joint count.
void CheckTaskRequest(const TaskSpaceWindowRuntime& runtime, const TaskSpaceWindowRequest& request) {
  // Zero is allowed and asks for a single window over the whole result;
  // CreateTaskSpaceWindowStream works out its length.
  Require(std::isfinite(request.window_s) && request.window_s >= 0.0, "window_s must be finite and non-negative.");
  const native::RowMajorMatrixXd& command = request.command;
  const Eigen::Index rows = command.rows();
  // The column count must be exactly 3 or 7, and a command without rows is refused here, so later
  // checks can rely on at least one sample.
  Require(rows >= 1 && (command.cols() == 3 || command.cols() == 7) && command.allFinite(),
          "task command must be finite and shaped [N, 3] or [N, 7].");
  const Eigen::VectorXd& seed = request.initial_joint_angles_rad;
  Require(static_cast<std::size_t>(seed.size()) == runtime.NumJoints() && seed.allFinite(),
          "initial_joint_angles_rad length or values are invalid.");
  if (request.time_vector) {
    const Eigen::VectorXd& time = *request.time_vector;
    Require(time.size() == rows && time.allFinite(), "task time length or values are invalid.");
    // Equal neighbours pass: 0.0, 0.1, 0.1 is accepted, while 0.0, 0.1, 0.05 is refused at i = 2.
    for (Eigen::Index i = 1; i < rows; ++i) Require(time[i] >= time[i - 1], "task time must be nondecreasing.");
  }
  ValidateVibrationShapingWeight(request.vibration_shaping_weight);
  ValidateTransitionMargin(request.residual_transition_margin_s);
  if (const auto& profile = request.vibration_shaping_weight_profile) {
    Require(profile->size() == rows && profile->allFinite() && (profile->array() >= 0.0).all() &&
                (profile->array() <= 1.0).all(),
            "task weight profile must be aligned and in [0, 1].");
  }
}

}  // namespace

TaskSpaceWindowBuffer::TaskSpaceWindowBuffer(std::deque<window::TaskSpaceShapedWindow> pending)
    : pending_windows_(std::move(pending)) {}

std::size_t TaskSpaceWindowBuffer::PrefillWindows(std::size_t count) {
  // A closed stream reports 0 moved, the same answer as one whose pending queue has run out.
  if (closed_) return 0;
  std::size_t moved = 0;
  while (moved < count && !pending_windows_.empty()) {
    ready_windows_.push_back(std::move(pending_windows_.front()));
    pending_windows_.pop_front();
    ++moved;
  }
  return moved;
}

std::size_t TaskSpaceWindowBuffer::PrefillWindows(std::optional<std::size_t> max_windows) {
  // Without a limit the count becomes the present pending size, so one call makes all the
  // remaining windows ready.
  return PrefillWindows(max_windows.value_or(pending_windows_.size()));
}

std::optional<window::TaskSpaceShapedWindow> TaskSpaceWindowBuffer::PopWindow() {
  // An empty result does not mean the stream has ended: windows may still be pending, in which
  // case HasNext stays true and another prefill is needed.
  if (closed_ || ready_windows_.empty()) return std::nullopt;
  auto window = std::make_optional(std::move(ready_windows_.front()));
  ready_windows_.pop_front();
  return window;
}

bool TaskSpaceWindowBuffer::HasNext() const {
  return !closed_ && (!ready_windows_.empty() || !pending_windows_.empty());
}

void TaskSpaceWindowBuffer::Close() {
  closed_ = true;
  pending_windows_.clear();
  ready_windows_.clear();
}

std::deque<window::TaskSpaceShapedWindow> CutTaskSpaceWindows(const window::TaskSpaceShapedTrajectory& trajectory,
                                                              std::size_t window_samples) {
  std::deque<window::TaskSpaceShapedWindow> windows;
  const auto rows = static_cast<std::size_t>(trajectory.positions.rows());
  // With 10 rows and 4 samples a window, the ranges are [0, 4), [4, 8) and [8, 10); the min
  // shortens the last one. A step of 0 would never advance, hence the precondition of at least 1.
  for (std::size_t start = 0; start < rows; start += window_samples) {
    const std::size_t stop = std::min(start + window_samples, rows);
    window::TaskSpaceShapedWindow window;
    window::TaskSpaceShapedTrajectory& part = window.trajectory;
    part.positions = RowRange(trajectory.positions, start, stop);
    // Orientations are optional in the trajectory, and a window carries them exactly when the
    // trajectory does.
    if (trajectory.orientations) part.orientations = RowRange(*trajectory.orientations, start, stop);
    part.velocities = RowRange(trajectory.velocities, start, stop);
    part.accelerations = RowRange(trajectory.accelerations, start, stop);
    part.joint_positions = RowRange(trajectory.joint_positions, start, stop);
    part.joint_velocities = RowRange(trajectory.joint_velocities, start, stop);
    part.joint_accelerations = RowRange(trajectory.joint_accelerations, start, stop);
    part.time_s = VectorRange(trajectory.time_s, start, stop);
    window.start_index = start;
    window.stop_index = stop;
    window.is_tail = false;
    window.compute_time_s = 0.0;
    windows.push_back(std::move(window));
  }
  return windows;
}

std::unique_ptr<window::TaskSpaceWindowHandle> CreateTaskSpaceWindowStream(TaskSpaceWindowRuntime* runtime,
                                                                           const TaskSpaceWindowRequest& request,
                                                                           runtime::TaskSpaceIkSolver* solver) {
  Require(runtime != nullptr, "task-space window runtime is not configured.");
  CheckTaskRequest(*runtime, request);
  if (request.reset_on_start) runtime->Reset();
  // The reset, when asked for, has been done once, here.
  TaskSpaceWindowRequest processing = request;
  processing.reset_on_start = false;
  // All the processing happens in this call, before a window exists, which is why the windows
  // themselves report a compute time of 0.
  const window::TaskSpaceShapedTrajectory processed =
      solver ? runtime->ProcessTaskSpaceTrajectoryWithSolver(processing, *solver)
             : runtime->ProcessTaskSpaceTrajectory(processing);
  const double dt = runtime->SampleTimeS();
  // For a window_s of 0 the length is that of all samples: 250 samples at 0.004 s give 1.0 s. The
  // lower bound of one dt keeps the length positive even for a result without samples.
  const double window_s =
      request.window_s > 0.0 ? request.window_s : std::max(static_cast<double>(processed.time_s.size()) * dt, dt);
  window::ValidateTaskSpaceShapedTrajectory(processed);
  // Must come before the cut, because WindowSampleCount derives the number of samples from these
  // two values.
  Require(std::isfinite(dt) && dt > 0.0 && std::isfinite(window_s) && window_s > 0.0,
          "task-space sample_time_s and window_s must be positive.");
  auto buffer = std::make_unique<TaskSpaceWindowBuffer>(CutTaskSpaceWindows(processed, WindowSampleCount(window_s, dt)));
  buffer->PrefillWindows(request.prefill_windows);
  return buffer;
}

}  // namespace vantrel::control::shaper::detail
