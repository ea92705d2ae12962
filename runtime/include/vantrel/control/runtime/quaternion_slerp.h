#pragma once

#include <Eigen/Core>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::runtime {

/// Spherical linear interpolation from `q0` to `q1` (x, y, z, w, any nonzero
/// norm; both are normalised first) along the shorter arc: `q1` is negated
/// when the two lie in opposite hemispheres. `fraction` 0 gives q0, 1 gives
/// q1 (possibly negated); values outside [0, 1] extrapolate along the same
/// great circle. Quaternions closer than a dot product of 0.9995 are
/// interpolated linearly and renormalised, where the sine form loses
/// precision.
///
/// @throws native::InvalidArgumentError with field "quaternion": "SLERP inputs
///   must be finite quaternions and a finite fraction" (not 4 finite entries
///   each, or a non-finite fraction); "SLERP produced a zero quaternion" when
///   the linear form degenerates. A zero quaternion fails with the errors of
///   `NormalizeQuaternionSequence`.
Eigen::VectorXd SlerpQuaternionPair(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1, double fraction);

/// Orientations of a sampled quaternion sequence at the query times `time_s`:
/// the first (last) sample's quaternion at or before the first (after the
/// last) sample time, else `SlerpQuaternionPair` between the two samples that
/// bracket the query time. At a run of equal sample times the last sample of
/// the run wins. Every row of the M × 4 result has unit norm.
///
/// @param sample_times_s one time per quaternion, s, nondecreasing.
/// @param quaternions_xyzw N ≥ 1 rows (x, y, z, w), any nonzero norm.
/// @param time_s query times, s, any order; empty gives a 0 × 4 result.
/// @throws native::InvalidArgumentError: the errors of
///   `NormalizeQuaternionSequence`; "sample_times length mismatch" (field
///   "sample_times_s"); "quaternion sequence must contain at least one sample"
///   (field "quaternions_xyzw"); "SLERP times must be finite" (field
///   "time_s"); "sample_times must be nondecreasing" (field
///   "sample_times_s").
native::RowMajorMatrixXd SlerpQuaternionSequence(const Eigen::VectorXd& sample_times_s,
                                                 const native::RowMajorMatrixXd& quaternions_xyzw,
                                                 const Eigen::VectorXd& time_s);

}  // namespace vantrel::control::runtime
