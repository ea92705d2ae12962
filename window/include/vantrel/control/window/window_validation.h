#pragma once

// One validator per window record. Producers and consumers run the matching
// validator before they trust a record: the records themselves enforce
// nothing.
//
// Every validator checks in a fixed order and throws on the first failed
// check, with the message as `what()`; it never changes its argument and
// holds no state, so any thread may call it. "Finite" means neither infinite
// nor NaN.

#include "vantrel/control/window/task_space_window.h"
#include "vantrel/control/window/trajectory_window.h"
#include "vantrel/control/window/window_payload.h"

namespace vantrel::control::window {

/// Checks, in order: `positions` has at least one column ("positions must
/// have at least one column."); it is finite ("positions must be finite.");
/// `stop_index` ≥ `start_index` ("stop_index must be greater than or equal
/// to start_index."); the range length equals the row count ("The global
/// half-open range must match the position row count."); present
/// `velocities`, then `accelerations`, have the shape of `positions`
/// ("velocities must match the positions shape.") and are finite
/// ("velocities must be finite."), likewise for accelerations; a present
/// `time_s` has one entry per row ("time_s must match the positions row
/// count.") and is finite ("time_s must be finite."). Metadata is not
/// checked. A window of zero rows passes when its indices are equal.
/// @throws std::invalid_argument with the message of the first failed check.
void ValidateWindowSlice(const WindowSlice& slice);

/// The checks of `ValidateWindowSlice` on the payload's fields, then
/// `compute_time_s` finite and not negative ("compute_time_s must be finite
/// and non-negative."; −0.0 passes).
/// @throws std::invalid_argument with the message of the first failed check.
void ValidateWindowPayload(const WindowPayload& payload);

/// Checks, in order: `command` has a column and is finite ("command must be
/// a finite sample-major matrix."); the range matches its row count ("The
/// trajectory range must match the command row count.");
/// `command_velocity`, then `command_acceleration`, have its shape and are
/// finite ("command_velocity must be finite and match the command shape.");
/// `states` is empty or finite with one row per command row ("states must be
/// empty or finite with one row per command."); `time_s` has one finite
/// value per row ("time_s must be finite with one value per command."); a
/// present weight profile has one finite value in [0, 1] per row
/// ("vibration_shaping_weight_profile must contain one finite value in
/// [0, 1] per command."). `should_shape` is not checked.
/// @throws std::invalid_argument with the message of the first failed check.
void ValidateTrajectoryWindow(const TrajectoryWindow& window);

/// Checks, in order: `positions` has a column and is finite ("positions must
/// be a finite sample-major matrix."); `velocities`, then `accelerations`,
/// have its shape and are finite ("velocities must be finite and match the
/// positions shape."); `time_s` has one finite value per row ("time_s must
/// be finite with one value per position."); the range matches the row
/// count ("The shaped range must match the position row count.");
/// `compute_time_s` is finite and not negative ("compute_time_s must be
/// finite and non-negative."). Note that the time check comes before the
/// range check here. `is_tail` is not checked.
/// @throws std::invalid_argument with the message of the first failed check.
void ValidateShapedTrajectoryWindow(const ShapedTrajectoryWindow& window);

/// Checks, in order (N the row count of `positions`, J that of
/// `joint_positions`'s columns): N ≥ 1 and positions finite [N, 3]
/// ("task-space positions must be finite and shaped [N, 3]."); velocities,
/// accelerations and, when present, orientations finite of shape [N, 3],
/// [N, 3], [N, 4] ("task-space velocities has an invalid shape or value.",
/// likewise "task-space accelerations", "task-space orientations"); joint
/// positions finite [N, J] with J ≥ 1 ("task-space joint positions must be
/// finite and shaped [N, J]."); joint velocities and accelerations finite
/// [N, J] ("task-space joint velocities has an invalid shape or value.",
/// likewise "task-space joint accelerations"); `time_s` has N finite values
/// ("task-space time must be finite and aligned with positions.") that never
/// decrease ("task-space time must be nondecreasing."; equal stamps pass).
/// Orientations need not be of unit norm.
/// @throws native::InvalidArgumentError with the message of the first failed
///   check and no field.
void ValidateTaskSpaceShapedTrajectory(const TaskSpaceShapedTrajectory& trajectory);

/// `ValidateTaskSpaceShapedTrajectory` on `trajectory`, then `stop_index` ≥
/// `start_index` with a difference of N ("task-space window range must match
/// its sample count."), then `compute_time_s` finite and not negative
/// ("task-space compute_time_s must be finite and nonnegative.").
/// @throws native::InvalidArgumentError with the message of the first failed
///   check and no field.
void ValidateTaskSpaceShapedWindow(const TaskSpaceShapedWindow& window);

}  // namespace vantrel::control::window
