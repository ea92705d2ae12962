#pragma once

// The reference before it is inverted: shaped for the model's modes, or
// slowed to hold the drive's limits.

#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::control::runtime::feedforward {

/// `reference_rad` convolved on every joint with the ZVD impulse of each
/// mode of `modes_by_row` ([modes, 2], ω rad/s and ζ) in turn, held at its
/// first row before it; longer by the impulses' summed delays, which it ends
/// on at rest. @throws what `BuildZvdImpulse` throws for the first bad mode
/// (its sparse builder's, the same checks and messages).
native::RowMajorMatrixXd ShapeReference(const native::RowMajorMatrixXd& reference_rad, double sample_time_s,
                                        const ModalParameterMatrix& modes_by_row);

/// The reference played `stretch` (≥ 1) times slower: a not-a-knot cubic
/// spline through its samples at times k·T·stretch, sampled every T and
/// held at its last row past its end.
native::RowMajorMatrixXd StretchReference(const native::RowMajorMatrixXd& reference_rad, double sample_time_s,
                                          double stretch);

}  // namespace vantrel::control::runtime::feedforward
