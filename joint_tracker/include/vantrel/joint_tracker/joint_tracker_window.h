#pragma once

#include <cstdint>

#include "vantrel/joint_tracker/joint_trajectory.h"

namespace vantrel::joint_tracker {

/// One window handed out by JointTrackerStream::PopWindow. Indices are
/// absolute: they count every reference sample the stream ever appended or
/// held, from 0.
struct JointTrackerWindow {
  /// The samples handed out: commands, or the reference itself when the
  /// stream does not optimise.
  JointTrajectory trajectory;
  std::uint64_t start_index = 0;        ///< first sample handed out
  std::uint64_t stop_index = 0;         ///< one past the last sample handed out
  std::uint64_t n_apply_samples = 0;    ///< the stream's apply count (or the slice length when handing through)
  std::uint64_t solve_index = 0;        ///< zero-based number of this window in the stream
  std::uint64_t solve_start_index = 0;  ///< equals start_index
  std::uint64_t solve_stop_index = 0;   ///< equals stop_index
  /// Copies of the last reference sample that filled the optimisation window
  /// at the end of the reference.
  std::uint64_t terminal_padding_samples = 0;
  /// Hold samples this call appended to the reference.
  std::uint64_t hold_samples_added = 0;
};

}  // namespace vantrel::joint_tracker
