#pragma once

#include <vector>

#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"

namespace vantrel::joint_tracker::detail {

/// The models of one successful load, in the order of the modelled axes.
/// Held only through shared pointers to const and never changed, so a tracker
/// and all the streams it created may share it across threads.
struct JointTrackerModelSnapshot {
  std::vector<JointAxisRuntimeModel> axis_models;
};

}  // namespace vantrel::joint_tracker::detail
