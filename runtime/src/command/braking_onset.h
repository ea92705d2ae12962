#pragma once

#include <cstddef>
#include <optional>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::runtime {

/// The sample at which the final braking of a commanded motion begins: the
/// pose fixed modes are inferred at, because the residual vibration a
/// shaper must suppress is excited there.
///
/// With speed the norm of a velocity row and tangential acceleration t its
/// component along the velocity (0 when standing), the final braking run is
/// the last run of samples with t < −1e-9 up to the last moving sample. Its
/// onset is the last sample before the largest change of t between the
/// run's start and its peak deceleration whose change is below 5 % of that
/// largest change; the run's start when t hardly changes there. Nothing
/// when the motion never moves or never brakes. Rows are samples; both
/// matrices have the same shape (callers check). A NaN speed or
/// deceleration never counts as moving or braking.
std::optional<std::size_t> FinalBrakingOnset(const native::RowMajorMatrixXd& velocities,
                                             const native::RowMajorMatrixXd& accelerations);

/// `FinalBrakingOnset`, 0 when the motion never moves or never brakes.
std::size_t BrakingOnsetSample(const native::RowMajorMatrixXd& velocities,
                               const native::RowMajorMatrixXd& accelerations);

}  // namespace vantrel::control::runtime
