#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vantrel/joint_tracker/joint_tracker_config.h"
#include "vantrel/joint_tracker/joint_tracker_window.h"
#include "vantrel/joint_tracker/joint_trajectory.h"

namespace vantrel::joint_tracker {

namespace detail {
struct JointTrackerModelSnapshot;
struct StreamingOptimizerState;
}  // namespace detail

/// Takes reference samples as they arrive and hands out windows of command
/// samples.
///
/// Optimising: each window hands out up to the apply count A of commands,
/// solved over a reference window that starts at its first sample and looks
/// ahead L = max(A, longest horizon) samples, padded with copies of the last
/// sample at the end of the reference. While the reference is open the stream
/// never starves: when too few samples are pending it appends hold samples
/// (copies of the latest sample, advancing in time). The optimiser state is
/// built on the first window and carried from window to window.
/// Handing through: windows are slices of the pending reference samples.
///
/// Sample indices are absolute: they count every sample ever appended or held,
/// from 0. The buffer keeps only samples not yet handed out.
///
/// Failures leave nothing half-done: an append that fails changes nothing; a
/// window that fails leaves the consumed count and the optimiser state as
/// they were (hold samples appended by that call stay), so it can be asked
/// for again.
///
/// Not thread-safe: one thread at a time. Movable, not copyable.
class JointTrackerStream {
 public:
  /// A stream that optimises (when `optimize_windows`) with the models of
  /// `model_snapshot`, which may be empty (then the first window fails).
  /// @throws std::invalid_argument the errors of ValidateJointTrackerConfig.
  JointTrackerStream(JointTrackerConfig config, bool optimize_windows,
                     std::shared_ptr<const detail::JointTrackerModelSnapshot> model_snapshot);

  /// A stream that, when `optimize_windows`, loads its own models from the
  /// configuration's `model_directory`.
  /// @throws std::invalid_argument the errors of ValidateJointTrackerConfig;
  ///   when optimising, "JointTrackerConfig.sample_time_s must be finite and
  ///   positive before optimizing stream windows.", "JointTrackerConfig.
  ///   model_directory is required before optimizing stream windows.", then
  ///   the loader's errors, and, with options that pass the optimiser's
  ///   checks, the refusal of a model whose impulse horizon at the period
  ///   exceeds kMaxImpulseHorizonSamples (as JointTracker::LoadModels).
  JointTrackerStream(JointTrackerConfig config, bool optimize_windows);

  ~JointTrackerStream();
  JointTrackerStream(JointTrackerStream&&) noexcept;
  JointTrackerStream& operator=(JointTrackerStream&&) noexcept;
  JointTrackerStream(const JointTrackerStream&) = delete;
  JointTrackerStream& operator=(const JointTrackerStream&) = delete;

  /// Appends one reference sample. With a configured `sample_time_s` > 0 its
  /// time is replaced by (samples so far) · sample_time_s.
  /// @throws std::logic_error "JointTrackerStream cannot append after
  ///   Finish()."; std::invalid_argument "JointTrackerStream sample must
  ///   contain at least one joint." (first sample, no configured joint
  ///   count), "JointTrackerStream sample must contain only finite values.",
  ///   "JointTrackerStream sample must match the joint count.", and, against
  ///   the previous sample, "JointTrajectory velocity availability must be
  ///   uniform across samples.", "JointTrajectory acceleration availability
  ///   must be uniform across samples.", "JointTrajectory sample timestamps
  ///   must be strictly increasing." (own times only). Nothing is committed
  ///   on failure.
  void AppendReferenceSample(JointSample sample);

  /// Checks `trajectory` against the configuration's joint count and period,
  /// then appends a copy of each sample in order; a failure on a later sample
  /// leaves the earlier ones appended.
  void AppendReference(const JointTrajectory& trajectory);

  /// Marks the reference complete; windows drain what is left. Repeatable.
  void Finish();

  /// The next window of at most `max_samples` samples (0: no limit beyond
  /// the apply count, or every pending sample when handing through); empty
  /// when there is nothing to hand out.
  /// @throws std::logic_error "JointTrackerStream has no loaded model
  ///   snapshot." (optimising without models); the optimiser's and the
  ///   window trajectory's errors; std::runtime_error "Optimized stream window
  ///   size mismatch.".
  std::optional<JointTrackerWindow> PopWindow(std::uint64_t max_samples);

  /// The first sample of PopWindow(1), if any.
  std::optional<JointSample> PopSample();

  /// Drops the handed-out samples from the buffer; returns their number.
  std::uint64_t CompactConsumedSamples();

  bool finished() const { return finished_; }
  std::uint64_t pending_sample_count() const { return reference_buffer_.size() - consumed_count_; }
  /// Samples appended plus hold samples added.
  std::uint64_t reference_sample_count() const { return reference_sample_count_; }
  std::uint64_t hold_samples_added() const { return hold_samples_added_; }

 private:
  std::optional<JointTrackerWindow> PopPassthroughWindow(std::uint64_t max_samples);
  std::optional<JointTrackerWindow> PopOptimizedWindow(std::uint64_t max_samples);
  std::uint64_t AppendHoldSamples(std::uint64_t target_count);

  JointTrackerConfig config_;
  std::vector<JointSample> reference_buffer_;
  std::uint64_t stream_joint_count_ = 0;
  std::uint64_t buffer_base_index_ = 0;
  std::uint64_t consumed_count_ = 0;
  std::uint64_t passthrough_window_count_ = 0;
  std::uint64_t reference_sample_count_ = 0;
  std::uint64_t hold_samples_added_ = 0;
  std::vector<double> initial_positions_;
  std::optional<JointSample> latest_reference_sample_;
  bool finished_ = false;
  bool optimize_windows_ = false;
  std::shared_ptr<const detail::JointTrackerModelSnapshot> model_snapshot_;
  std::unique_ptr<detail::StreamingOptimizerState> optimizer_state_;
};

}  // namespace vantrel::joint_tracker
