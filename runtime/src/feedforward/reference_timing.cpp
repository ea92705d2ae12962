#include "feedforward/reference_timing.h"

#include <algorithm>

#include "vantrel/control/runtime/zvd_impulse.h"
#include "vantrel/util/timing/joint_trajectory.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::control::runtime::feedforward {

native::RowMajorMatrixXd ShapeReference(const native::RowMajorMatrixXd& reference_rad, double sample_time_s,
                                        const ModalParameterMatrix& modes_by_row) {
  const Eigen::VectorXd impulse = BuildZvdImpulse(modes_by_row, "shaping_modes", sample_time_s);
  const Eigen::Index samples = reference_rad.rows();
  const Eigen::Index delay = impulse.size() - 1;
  native::RowMajorMatrixXd shaped = native::RowMajorMatrixXd::Zero(samples + delay, reference_rad.cols());
  for (Eigen::Index m = 0; m < shaped.rows(); ++m) {
    for (Eigen::Index k = 0; k <= delay; ++k) {
      shaped.row(m) += impulse[k] * reference_rad.row(std::clamp<Eigen::Index>(m - k, 0, samples - 1));
    }
  }
  // The taps sum to 1 up to rounding; the goal is the reference's own.
  shaped.row(shaped.rows() - 1) = reference_rad.row(samples - 1);
  return shaped;
}

native::RowMajorMatrixXd StretchReference(const native::RowMajorMatrixXd& reference_rad, double sample_time_s,
                                          double stretch) {
  if (stretch == 1.0 || reference_rad.rows() < 2) return reference_rad;
  using util::timing::JointTrajectory;
  const JointTrajectory slow(reference_rad, std::nullopt, std::nullopt, std::nullopt, sample_time_s * stretch);
  return util::timing::ResampleTrajectory(slow, sample_time_s, util::timing::ResamplingMethod::CUBIC,
                                          util::timing::ResamplingTimeGridMode::EXACT_DT_EXTEND_ENDPOINT, true)
      .positions;
}

}  // namespace vantrel::control::runtime::feedforward
