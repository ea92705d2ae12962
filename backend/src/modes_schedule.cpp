// The modes along a command for the residual switch's vibration model: what
// the network gives at each pose, shaped like the attach point's modes.

#include "shaper_core_impl.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;

bool CascadeTakes(const runtime::ModalParameterMatrix& modes) {
  return modes.rows() <= MAX_SERIES_CASCADE_MODES && runtime::ModalInferenceService::ModalParamsAreValid(modes);
}

}  // namespace

std::vector<RowMajorMatrixXd> ShaperCore::Impl::ModesScheduleAt(const RowMajorMatrixXd& positions,
                                                                const AxisModalParams& shape_like) {
  for (const runtime::ModalParameterMatrix& modes : shape_like) {
    if (!CascadeTakes(modes)) return {};
  }
  // A command rests for long stretches: each run of equal rows is one pose,
  // inferred once.
  std::vector<std::size_t> pose_of_row(static_cast<std::size_t>(positions.rows()));
  RowMajorMatrixXd distinct(positions.rows(), positions.cols());
  Eigen::Index count = 0;
  for (Eigen::Index row = 0; row < positions.rows(); ++row) {
    if (row == 0 || positions.row(row) != positions.row(row - 1)) distinct.row(count++) = positions.row(row);
    pose_of_row[static_cast<std::size_t>(row)] = static_cast<std::size_t>(count - 1);
  }
  const std::vector<AxisModalParams> poses =
      inference_service.InferPoseModes(InferenceStates(distinct.topRows(count)));
  std::vector<RowMajorMatrixXd> schedules;
  schedules.reserve(shape_like.size());
  for (std::size_t axis = 0; axis < shape_like.size(); ++axis) {
    const runtime::ModalParameterMatrix& fallback = shape_like[axis];
    RowMajorMatrixXd schedule(positions.rows(), 2 * fallback.rows());
    for (Eigen::Index row = 0; row < positions.rows(); ++row) {
      const runtime::ModalParameterMatrix& pose = poses[pose_of_row[static_cast<std::size_t>(row)]][axis];
      // Mode by mode: the pose's where it has a usable one, else the attach
      // point's, so that every row keeps the attach point's mode count.
      for (Eigen::Index mode = 0; mode < fallback.rows(); ++mode) {
        const bool usable = mode < pose.rows() && CascadeTakes(pose.middleRows(mode, 1));
        schedule.block(row, 2 * mode, 1, 2) = usable ? pose.row(mode) : fallback.row(mode);
      }
    }
    schedules.push_back(std::move(schedule));
  }
  return schedules;
}

}  // namespace vantrel::control::shaper::backend
