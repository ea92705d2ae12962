#pragma once

// The vibration a command leaves at the tool point, as a model predicts it:
// the one measure every check of a command against raw uses (the
// feedforward's, the shaping's), so that both judge alike.

#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::util {

/// The tool point's largest distance, m, from where `arm` rests under the
/// command's last row, from the row where the command comes to rest, over
/// the rest of the command and `hold_s` of it held: `arm` simulated from
/// static equilibrium under the first row, with steps no longer than
/// 0.5 ms.
///
/// The row of rest is the last row that differs from the one before it, so
/// a command that ends on a held tail is judged from where it stops moving.
double PredictToolResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                            double sample_time_s, double hold_s, DynamicsWorkspace& workspace);

}  // namespace vantrel::util
