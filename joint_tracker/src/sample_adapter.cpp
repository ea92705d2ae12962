/*
 * Turns a stream into a push-one, get-at-most-one interface: a desired sample goes into the
 * stream, and a command comes back once enough reference is pending. The command queue is refilled
 * only when empty, so it holds one command at most.
 */
#include "vantrel/joint_tracker/sample_adapter.h"

#include <algorithm>
#include <utility>

namespace vantrel::joint_tracker {

// The floor of 1 keeps an unfinished stream from being popped with nothing pending, which in
// optimized mode would add holds.
JointTrackerSampleAdapter::JointTrackerSampleAdapter(const JointTracker& tracker, std::uint64_t readiness_samples)
    : stream_(tracker.CreateStream()), readiness_samples_(std::max<std::uint64_t>(readiness_samples, 1)) {}

void JointTrackerSampleAdapter::FillCommandQueue() {
  if (!command_queue_.empty()) {
    return;
  }
  // With readiness 3, the first two pushes return nothing and the third returns the first command.
  // A finished stream skips the wait, so the rest can drain.
  if (!stream_.finished() && stream_.pending_sample_count() < readiness_samples_) {
    return;
  }
  std::optional<JointTrackerWindow> window = stream_.PopWindow(1);
  if (window && window->trajectory.sample_count() > 0) {
    command_queue_.push_back(window->trajectory.samples().front());
  }
}

std::optional<JointSample> JointTrackerSampleAdapter::PopCommandSample() {
  FillCommandQueue();
  if (command_queue_.empty()) {
    return std::nullopt;
  }
  JointSample command = std::move(command_queue_.front());
  command_queue_.pop_front();
  ++command_samples_emitted_;
  return command;
}

std::optional<JointSample> JointTrackerSampleAdapter::PushDesiredSample(JointSample sample) {
  stream_.AppendReferenceSample(std::move(sample));
  // Counted after the append, which throws on a rejected sample.
  ++desired_samples_appended_;
  return PopCommandSample();
}

JointTrackerSampleAdapterStatus JointTrackerSampleAdapter::status() const {
  JointTrackerSampleAdapterStatus status;
  status.desired_samples_appended = desired_samples_appended_;
  status.command_samples_emitted = command_samples_emitted_;
  status.pending_reference_samples = stream_.pending_sample_count();
  status.buffered_command_samples = command_queue_.size();
  // Includes the holds that the stream added itself.
  status.committed_reference_samples = stream_.reference_sample_count();
  status.hold_samples_added = stream_.hold_samples_added();
  status.finished = stream_.finished();
  return status;
}

}  // namespace vantrel::joint_tracker
