#pragma once

// NumPy input to the joint tracker's records and the records back to NumPy.
// Shapes and lengths are checked here; values (finiteness, joint counts, time
// order) by the records themselves. Arrays are copied both ways: a record
// never refers to Python memory, and every array returned owns its data.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "vantrel/joint_tracker/joint_sample.h"
#include "vantrel/joint_tracker/joint_trajectory.h"

namespace tracking {

namespace py = pybind11;

/// A sample of the positions (one-dimensional; 0 values allowed), optional
/// velocities and accelerations of the same length, and `time_s` unchecked.
/// @throws std::invalid_argument "positions_rad must be one-dimensional.",
///   "<name> must be one-dimensional.", "<name> must match positions_rad
///   length.", each followed by "Expected shape (<J>,); got <shape>."; NumPy's
///   own errors for what does not convert to float64.
vantrel::joint_tracker::JointSample make_joint_sample(const py::object& positions_rad,
                                                      const py::object& velocities_rad_s,
                                                      const py::object& accelerations_rad_s2, double time_s);

/// A trajectory of positions [N] (one joint) or [N, J], timed by `time_s`
/// ([N]) or else by k · `sample_time_s`, built by the validating constructor.
/// @throws std::invalid_argument "positions_rad must be one-dimensional or
///   two-dimensional." and "time_s must be one-dimensional and
///   sample-aligned.", each followed by the expected and the given shape
///   ("Expected shape (3,); got (2,)."), "JointTrajectory requires time_s or
///   sample_time_s.", "JointTrajectory sample_time_s must be finite and
///   positive." (only when the times come from it); py::cast_error when
///   `sample_time_s` is not a number; the constructor's errors.
vantrel::joint_tracker::JointTrajectory make_joint_trajectory(const py::object& positions_rad,
                                                              const py::object& time_s,
                                                              const py::object& sample_time_s);

/// [N] sample times.
py::array_t<double> trajectory_times_to_array(const vantrel::joint_tracker::JointTrajectory& trajectory);

/// [N, J] positions.
py::array_t<double> trajectory_positions_to_array(const vantrel::joint_tracker::JointTrajectory& trajectory);

/// [N, J] values of `field`, or None when the trajectory is empty or its
/// samples carry no such values.
py::object trajectory_optional_field_to_array(const vantrel::joint_tracker::JointTrajectory& trajectory,
                                              std::vector<double> vantrel::joint_tracker::JointSample::*field);

}  // namespace tracking
