/*
 * A plain value with no link back to the adapter; default-constructed, it describes one that has
 * received and emitted nothing and is not finished.
 */
#pragma once

#include <cstdint>

namespace vantrel::joint_tracker {

/// A snapshot of a JointTrackerSampleAdapter's counters.
struct JointTrackerSampleAdapterStatus {
  std::uint64_t desired_samples_appended = 0;
  std::uint64_t command_samples_emitted = 0;
  std::uint64_t pending_reference_samples = 0;
  std::uint64_t buffered_command_samples = 0;
  std::uint64_t committed_reference_samples = 0;
  std::uint64_t hold_samples_added = 0;
  bool finished = false;
};

}  // namespace vantrel::joint_tracker
