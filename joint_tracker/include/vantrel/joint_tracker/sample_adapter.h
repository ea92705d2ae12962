#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "vantrel/joint_tracker/joint_tracker.h"
#include "vantrel/joint_tracker/joint_tracker_stream.h"
#include "vantrel/joint_tracker/sample_adapter_status.h"

namespace vantrel::joint_tracker {

/// A sample-in, sample-out face of a JointTrackerStream for a control loop:
/// each desired sample pushed in returns at most one command sample.
///
/// Commands start once `readiness_samples` R reference samples are pending,
/// which gives the optimiser R − 1 samples of real look-ahead: from then on
/// each push returns the command for the sample R − 1 places earlier. After
/// Finish the remaining commands come out one pop at a time. The adapter never
/// causes hold samples while pushes keep pace.
///
/// Not thread-safe: one thread at a time. The tracker is not referenced after
/// construction.
class JointTrackerSampleAdapter {
 public:
  /// Owns a stream created by `tracker.CreateStream()`; a `readiness_samples`
  /// of 0 counts as 1.
  JointTrackerSampleAdapter(const JointTracker& tracker, std::uint64_t readiness_samples);

  /// Appends `sample` to the stream and returns the next command, if one is
  /// ready.
  /// @throws the stream's append errors (the counters are then unchanged)
  ///   and its window errors (the sample then stays appended and counted).
  std::optional<JointSample> PushDesiredSample(JointSample sample);

  /// The next command, if one is ready.
  /// @throws the stream's window errors.
  std::optional<JointSample> PopCommandSample();

  /// Takes one command from the stream into the queue when the queue is
  /// empty and the stream is finished or has R samples pending.
  void FillCommandQueue();

  JointTrackerSampleAdapterStatus status() const;
  bool finished() const { return stream_.finished(); }
  void Finish() { stream_.Finish(); }

 private:
  JointTrackerStream stream_;
  std::deque<JointSample> command_queue_;
  std::uint64_t readiness_samples_ = 1;
  std::uint64_t desired_samples_appended_ = 0;
  std::uint64_t command_samples_emitted_ = 0;
};

}  // namespace vantrel::joint_tracker
