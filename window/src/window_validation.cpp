/*
 * Checks windows and trajectories field by field and throws at the first problem. One matrix sets
 * the expected shape, so it is checked first and the other fields are measured against it; where a
 * type has an index range, that range must span exactly its rows. Slices and payloads share one
 * routine, and a task-space window is checked through its trajectory. Ordinary windows are refused
 * with std::invalid_argument, task-space ones with native::InvalidArgumentError.
 */
#include "vantrel/control/window/window_validation.h"

#include <Eigen/Core>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::control::window {
namespace {

using native::RowMajorMatrixXd;

bool SameShape(const RowMajorMatrixXd& a, const RowMajorMatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols();
}

// The column test is needed because allFinite() holds for a matrix without elements. Zero rows
// with at least one column still pass.
bool FiniteMatrix(const RowMajorMatrixXd& m) { return m.cols() > 0 && m.allFinite(); }

bool RangeMatches(std::size_t start_index, std::size_t stop_index, Eigen::Index rows) {
  // The order test must come first, since the unsigned subtraction would wrap for a reversed
  // range. Start 100 and stop 105 match 5 rows; start 7 and stop 7 match 0 rows.
  return stop_index >= start_index && stop_index - start_index == static_cast<std::size_t>(rows);
}

[[noreturn]] void Refuse(const std::string& message) { throw std::invalid_argument(message); }

// The checks a slice and a payload share, in their order.
void ValidateSampledFields(const RowMajorMatrixXd& positions, const std::optional<RowMajorMatrixXd>& velocities,
                           const std::optional<RowMajorMatrixXd>& accelerations,
                           const std::optional<Eigen::VectorXd>& time_s, std::size_t start_index,
                           std::size_t stop_index) {
  if (positions.cols() < 1) Refuse("positions must have at least one column.");
  if (!positions.allFinite()) Refuse("positions must be finite.");
  // RangeMatches() would refuse a reversed range too, but this earlier test gives it its own
  // message.
  if (stop_index < start_index) Refuse("stop_index must be greater than or equal to start_index.");
  if (!RangeMatches(start_index, stop_index, positions.rows())) {
    Refuse("The global half-open range must match the position row count.");
  }
  // An absent companion passes. One that is present needs the full shape of positions, not just
  // the same number of rows.
  const auto check_companion = [&](const std::optional<RowMajorMatrixXd>& values, const char* name) {
    if (!values) return;
    if (!SameShape(*values, positions)) Refuse(std::string(name) + " must match the positions shape.");
    if (!values->allFinite()) Refuse(std::string(name) + " must be finite.");
  };
  check_companion(velocities, "velocities");
  check_companion(accelerations, "accelerations");
  if (time_s) {
    // Only count and finiteness are checked here; the stamps need not increase.
    if (time_s->size() != positions.rows()) Refuse("time_s must match the positions row count.");
    if (!time_s->allFinite()) Refuse("time_s must be finite.");
  }
}

// Finite and not negative; −0.0 passes.
bool ValidComputeTime(double compute_time_s) { return std::isfinite(compute_time_s) && compute_time_s >= 0.0; }

// Keeps task-space refusals on their own exception type, so callers that catch by type can rely on
// it.
[[noreturn]] void RefuseTaskSpace(const std::string& message) { throw native::InvalidArgumentError(message); }

// For the blocks whose exact size is already known from the positions or joint positions; shape
// and value faults share one message.
void CheckTaskSpaceBlock(const RowMajorMatrixXd& values, Eigen::Index rows, Eigen::Index cols, const char* label) {
  if (values.rows() != rows || values.cols() != cols || !values.allFinite()) {
    RefuseTaskSpace(std::string(label) + " has an invalid shape or value.");
  }
}

}  // namespace

void ValidateWindowSlice(const WindowSlice& slice) {
  ValidateSampledFields(slice.positions, slice.velocities, slice.accelerations, slice.time_s, slice.start_index,
                        slice.stop_index);
}

void ValidateWindowPayload(const WindowPayload& payload) {
  ValidateSampledFields(payload.positions, payload.velocities, payload.accelerations, payload.time_s,
                        payload.start_index, payload.stop_index);
  if (!ValidComputeTime(payload.compute_time_s)) Refuse("compute_time_s must be finite and non-negative.");
}

// Velocity, acceleration and time are required here, unlike the optional fields of a slice. Only
// the states and the weight profile may be left out.
void ValidateTrajectoryWindow(const TrajectoryWindow& window) {
  const RowMajorMatrixXd& command = window.command;
  if (!FiniteMatrix(command)) Refuse("command must be a finite sample-major matrix.");
  if (!RangeMatches(window.start_index, window.stop_index, command.rows())) {
    Refuse("The trajectory range must match the command row count.");
  }
  const auto check_companion = [&](const RowMajorMatrixXd& values, const char* name) {
    if (!SameShape(values, command) || !values.allFinite()) {
      Refuse(std::string(name) + " must be finite and match the command shape.");
    }
  };
  check_companion(window.command_velocity, "command_velocity");
  check_companion(window.command_acceleration, "command_acceleration");
  // size() counts elements, so a matrix with rows but no columns is also empty. States that are
  // present must match the command in rows only; their column count is free.
  const bool states_empty = window.states.size() == 0;
  if (!states_empty && (window.states.rows() != command.rows() || !window.states.allFinite())) {
    Refuse("states must be empty or finite with one row per command.");
  }
  if (window.time_s.size() != command.rows() || !window.time_s.allFinite()) {
    Refuse("time_s must be finite with one value per command.");
  }
  if (const auto& profile = window.vibration_shaping_weight_profile) {
    // The size test guards the rest through short-circuiting. Both bounds are inclusive, so
    // weights of exactly 0 and 1 pass.
    const bool in_range = profile->size() == command.rows() && profile->allFinite() &&
                          (profile->array() >= 0.0).all() && (profile->array() <= 1.0).all();
    if (!in_range) Refuse("vibration_shaping_weight_profile must contain one finite value in [0, 1] per command.");
  }
}

void ValidateShapedTrajectoryWindow(const ShapedTrajectoryWindow& window) {
  const RowMajorMatrixXd& positions = window.positions;
  if (!FiniteMatrix(positions)) Refuse("positions must be a finite sample-major matrix.");
  const auto check_companion = [&](const RowMajorMatrixXd& values, const char* name) {
    if (!SameShape(values, positions) || !values.allFinite()) {
      Refuse(std::string(name) + " must be finite and match the positions shape.");
    }
  };
  check_companion(window.velocities, "velocities");
  check_companion(window.accelerations, "accelerations");
  if (window.time_s.size() != positions.rows() || !window.time_s.allFinite()) {
    Refuse("time_s must be finite with one value per position.");
  }
  // Checked after the companions, whereas slices and payloads check their range before them, so a
  // window with both faults reports the companion here.
  if (!RangeMatches(window.start_index, window.stop_index, positions.rows())) {
    Refuse("The shaped range must match the position row count.");
  }
  if (!ValidComputeTime(window.compute_time_s)) Refuse("compute_time_s must be finite and non-negative.");
}

// Requires at least one sample, unlike the other checks, which accept zero rows. The positions fix
// the sample count n for each other field.
void ValidateTaskSpaceShapedTrajectory(const TaskSpaceShapedTrajectory& trajectory) {
  const Eigen::Index n = trajectory.positions.rows();
  if (n < 1 || trajectory.positions.cols() != 3 || !trajectory.positions.allFinite()) {
    RefuseTaskSpace("task-space positions must be finite and shaped [N, 3].");
  }
  CheckTaskSpaceBlock(trajectory.velocities, n, 3, "task-space velocities");
  CheckTaskSpaceBlock(trajectory.accelerations, n, 3, "task-space accelerations");
  // Orientations are optional, but when present they need one row of four values per sample.
  if (trajectory.orientations) CheckTaskSpaceBlock(*trajectory.orientations, n, 4, "task-space orientations");
  // The joint count is read from the joint positions, not prescribed: at least one joint is
  // required, and joint velocities and accelerations must agree with it.
  const Eigen::Index joints = trajectory.joint_positions.cols();
  if (trajectory.joint_positions.rows() != n || joints < 1 || !trajectory.joint_positions.allFinite()) {
    RefuseTaskSpace("task-space joint positions must be finite and shaped [N, J].");
  }
  CheckTaskSpaceBlock(trajectory.joint_velocities, n, joints, "task-space joint velocities");
  CheckTaskSpaceBlock(trajectory.joint_accelerations, n, joints, "task-space joint accelerations");
  const Eigen::VectorXd& time = trajectory.time_s;
  if (time.size() != n || !time.allFinite()) RefuseTaskSpace("task-space time must be finite and aligned with positions.");
  // Equal neighbours pass: 0.0, 0.1, 0.1 is accepted, while 0.0, 0.2, 0.1 fails at i = 2. The
  // finite check has to come before this loop, because a comparison with NaN is false and would
  // let it through.
  for (Eigen::Index i = 1; i < n; ++i) {
    if (time[i] < time[i - 1]) RefuseTaskSpace("task-space time must be nondecreasing.");
  }
}

void ValidateTaskSpaceShapedWindow(const TaskSpaceShapedWindow& window) {
  // Runs first, so the range is compared with a row count known to be at least 1; a range with
  // start equal to stop is therefore refused.
  ValidateTaskSpaceShapedTrajectory(window.trajectory);
  if (!RangeMatches(window.start_index, window.stop_index, window.trajectory.positions.rows())) {
    RefuseTaskSpace("task-space window range must match its sample count.");
  }
  if (!ValidComputeTime(window.compute_time_s)) RefuseTaskSpace("task-space compute_time_s must be finite and nonnegative.");
}

}  // namespace vantrel::control::window
