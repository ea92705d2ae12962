/*
 * Gives each axis its modal matrix at a robot state, picked from the modes of an elastic arm
 * model. The constructor checks the rank lists and the payload once and prepares the model's modes
 * and a workspace. Each ModesAt call then checks the joint angles, evaluates all modes in one go
 * and copies out the rows that each axis's ranks name.
 */
#include "vantrel/control/runtime/arm_model_mode_source.h"

#include <algorithm>
#include <string>
#include <utility>

#include "vantrel/control/model/model_constants.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {
namespace {

constexpr std::size_t kMaxModesPerAxis = control::model::SHAPER_CORE_MAX_MODES_PER_AXIS;

std::vector<std::vector<std::size_t>> CheckedRanks(std::vector<std::vector<std::size_t>> ranks,
                                                   std::size_t joint_count) {
  if (ranks.empty()) {
    throw native::InvalidArgumentError("mode_ranks_by_axis must give the ranks of one axis at least",
                                       "mode_ranks_by_axis");
  }
  for (std::size_t axis = 0; axis < ranks.size(); ++axis) {
    // Sorting a copy puts duplicates side by side and the largest rank last, while the returned
    // lists keep the caller's order.
    std::vector<std::size_t> sorted = ranks[axis];
    std::sort(sorted.begin(), sorted.end());
    const bool distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    // The empty test comes first, so back() is not read from an empty list. With 6 joints, {1, 1}
    // and {6} are both refused.
    if (sorted.empty() || sorted.size() > kMaxModesPerAxis || !distinct || sorted.back() >= joint_count) {
      std::string given;
      for (const std::size_t rank : ranks[axis]) given += (given.empty() ? "" : ", ") + std::to_string(rank);
      throw native::InvalidArgumentError("mode_ranks_by_axis must give 1 to " + std::to_string(kMaxModesPerAxis) +
                                             " distinct ranks below " + std::to_string(joint_count) +
                                             " for each axis; axis " + std::to_string(axis) + " gives [" + given +
                                             "]",
                                         "mode_ranks_by_axis");
    }
  }
  return ranks;
}

}  // namespace

// The comma expression checks the payload before the modes are computed with it. workspace_ is
// built from modes_, so modes_ must be initialised first.
ArmModelModeSource::ArmModelModeSource(const util::ArmModel& model,
                                       std::vector<std::vector<std::size_t>> mode_ranks_by_axis,
                                       double tcp_payload_mass_kg)
    : ranks_(CheckedRanks(std::move(mode_ranks_by_axis),
                          static_cast<std::size_t>(model.joints.stiffness_nm_rad.size()))),
      modes_((util::CheckArmModelPayload(model, tcp_payload_mass_kg, "tcp_payload_mass_kg"),
              util::ArmModelModes(model, tcp_payload_mass_kg))),
      workspace_(modes_) {}

AxisModalParams ArmModelModeSource::ModesAt(const RobotState& state) {
  const auto joints = static_cast<Eigen::Index>(modes_.joint_count());
  if (state.joint_angles.size() != joints || !state.joint_angles.allFinite()) {
    throw native::InvalidArgumentError(
        "joint_angles must hold " + std::to_string(joints) + " finite angles, one per joint of the arm model",
        "joint_angles");
  }
  // One evaluation serves all axes. Its rows are indexed by rank, which CheckedRanks has bounded
  // by the joint count.
  const native::RowMajorMatrixXd all = modes_.HeldModesAt(state.joint_angles, workspace_);
  AxisModalParams axes;
  axes.reserve(ranks_.size());
  for (const std::vector<std::size_t>& ranks : ranks_) {
    ModalParameterMatrix modes(static_cast<Eigen::Index>(ranks.size()), 2);
    for (std::size_t k = 0; k < ranks.size(); ++k) {
      // Rows follow the order of the given ranks: {2, 0} puts row 2 first and row 0 second.
      modes.row(static_cast<Eigen::Index>(k)) = all.row(static_cast<Eigen::Index>(ranks[k]));
    }
    axes.push_back(std::move(modes));
  }
  return axes;
}

}  // namespace vantrel::control::runtime
