#pragma once

// The vibration a command leaves at the tool point, as a model predicts it.

#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::control::runtime::feedforward {

/// The tool point's largest distance, m, from where `arm` rests under the
/// command's last row, from the row where the command comes to rest, over
/// the rest of the command and `hold_s` of it held: `arm` simulated from
/// static equilibrium under the first row, with steps no longer than
/// 0.5 ms.
double PredictToolResidualM(const util::ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                            double sample_time_s, double hold_s, util::DynamicsWorkspace& workspace);

}  // namespace vantrel::control::runtime::feedforward
