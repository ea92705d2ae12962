/*
 * Buffers reference samples for a joint tracker and hands them out as command windows, either
 * copied unchanged or solved against per-axis models. Appending checks a sample against its
 * predecessor; popping reads from consumed_count_, advances it and drops the consumed front, while
 * buffer_base_index_ keeps window indices counted from the start of the stream. In optimized mode
 * the solver state is created at the first pop and carried from window to window. Before Finish()
 * an optimized pop extends a short buffer with copies of the last sample; afterwards appends are
 * refused and the remaining samples drain.
 */
#include "vantrel/joint_tracker/joint_tracker_stream.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "axis_preparation.h"
#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/detail/model_snapshot.h"
#include "vantrel/joint_tracker/detail/streaming_optimizer.h"

namespace vantrel::joint_tracker {

namespace {

const std::string kSampleLabel = "JointTrackerStream sample";

}  // namespace

// Takes models that are already loaded, so streams can share one snapshot. A null snapshot is
// accepted here; PopOptimizedWindow throws std::logic_error if it then needs one.
JointTrackerStream::JointTrackerStream(JointTrackerConfig config, bool optimize_windows,
                                       std::shared_ptr<const detail::JointTrackerModelSnapshot> model_snapshot)
    : config_(std::move(config)), optimize_windows_(optimize_windows), model_snapshot_(std::move(model_snapshot)) {
  ValidateJointTrackerConfig(config_);
}

// Delegates first, so the config is validated before models are loaded. Loading happens only when
// windows are to be optimized.
JointTrackerStream::JointTrackerStream(JointTrackerConfig config, bool optimize_windows)
    : JointTrackerStream(std::move(config), optimize_windows, nullptr) {
  if (!optimize_windows_) {
    return;
  }
  // The negated comparison makes NaN fail too; infinity is caught by isfinite.
  if (!(config_.sample_time_s > 0.0) || !std::isfinite(config_.sample_time_s)) {
    throw std::invalid_argument(
        "JointTrackerConfig.sample_time_s must be finite and positive before optimizing stream windows.");
  }
  if (config_.model_directory.empty()) {
    throw std::invalid_argument("JointTrackerConfig.model_directory is required before optimizing stream windows.");
  }
  auto snapshot = std::make_shared<detail::JointTrackerModelSnapshot>();
  snapshot->axis_models =
      detail::LoadJointControllerRuntimeModels(config_.model_directory, ResolveModeledAxes(config_), true);
  detail::RequireUsableHorizons(snapshot->axis_models, config_);
  model_snapshot_ = std::move(snapshot);
}

JointTrackerStream::~JointTrackerStream() = default;
JointTrackerStream::JointTrackerStream(JointTrackerStream&&) noexcept = default;
JointTrackerStream& JointTrackerStream::operator=(JointTrackerStream&&) noexcept = default;

// Checks come first and members change last, so a rejected sample leaves the stream as it was.
void JointTrackerStream::AppendReferenceSample(JointSample sample) {
  if (finished_) {
    throw std::logic_error("JointTrackerStream cannot append after Finish().");
  }
  // A configured joint count wins; otherwise the first accepted sample fixes the count for later
  // ones.
  std::uint64_t joint_count = config_.num_joints != 0 ? config_.num_joints : stream_joint_count_;
  if (joint_count == 0) {
    if (sample.positions_rad.empty()) {
      throw std::invalid_argument(kSampleLabel + " must contain at least one joint.");
    }
    joint_count = sample.positions_rad.size();
  }
  // The stream's own clock replaces the caller's timestamp. Holds count as well: with
  // sample_time_s 0.01, after 5 appended samples and 3 holds the next sample is stamped 0.08.
  if (config_.sample_time_s > 0.0) {
    sample.time_s = static_cast<double>(reference_sample_count_) * config_.sample_time_s;
  }
  ValidateJointSample(sample, joint_count, kSampleLabel);
  // Every window is built as a JointTrajectory: a sample that could never
  // share one with its predecessor would block the stream for good.
  if (latest_reference_sample_) {
    const JointSample& previous = *latest_reference_sample_;
    if (sample.velocities_rad_s.empty() != previous.velocities_rad_s.empty()) {
      throw std::invalid_argument("JointTrajectory velocity availability must be uniform across samples.");
    }
    if (sample.accelerations_rad_s2.empty() != previous.accelerations_rad_s2.empty()) {
      throw std::invalid_argument("JointTrajectory acceleration availability must be uniform across samples.");
    }
    if (!(sample.time_s > previous.time_s)) {
      throw std::invalid_argument("JointTrajectory sample timestamps must be strictly increasing.");
    }
  }

  if (config_.num_joints == 0) {
    stream_joint_count_ = joint_count;
  }
  // Copied because the first sample leaves the buffer once consumed, while the optimizer keeps
  // measuring positions as deviations from it.
  if (initial_positions_.empty()) {
    initial_positions_ = sample.positions_rad;
  }
  // Outlives the buffer entry, so the order checks and the holds still work after everything has
  // been popped.
  latest_reference_sample_ = sample;
  reference_buffer_.push_back(std::move(sample));
  ++reference_sample_count_;
}

// A JointTrajectory is already uniform and increasing inside, so the per-sample checks matter
// mainly where it joins what the stream has accepted before.
void JointTrackerStream::AppendReference(const JointTrajectory& trajectory) {
  ValidateReferenceAgainstConfig(config_.num_joints, trajectory, config_.sample_time_s);
  for (const JointSample& sample : trajectory.samples()) {
    AppendReferenceSample(sample);
  }
}

// Once set, pops add no more holds, so the last optimized window may be shorter than the apply
// step.
void JointTrackerStream::Finish() { finished_ = true; }

std::optional<JointTrackerWindow> JointTrackerStream::PopWindow(std::uint64_t max_samples) {
  return optimize_windows_ ? PopOptimizedWindow(max_samples) : PopPassthroughWindow(max_samples);
}

// Returns up to max_samples pending samples unchanged, or all of them for 0. Example: with base
// index 100, 10 buffered samples and max_samples 4, the window covers [100, 104), and the base
// becomes 104 with 6 samples left.
std::optional<JointTrackerWindow> JointTrackerStream::PopPassthroughWindow(std::uint64_t max_samples) {
  if (consumed_count_ >= reference_buffer_.size()) {
    return std::nullopt;
  }
  std::uint64_t stop = reference_buffer_.size();
  if (max_samples > 0) {
    stop = std::min(stop, consumed_count_ + max_samples);
  }
  JointTrackerWindow window;
  window.trajectory = JointTrajectory(std::vector<JointSample>(
      reference_buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_count_),
      reference_buffer_.begin() + static_cast<std::ptrdiff_t>(stop)));
  window.start_index = window.solve_start_index = buffer_base_index_ + consumed_count_;
  window.stop_index = window.solve_stop_index = buffer_base_index_ + stop;
  window.n_apply_samples = stop - consumed_count_;
  window.solve_index = passthrough_window_count_++;
  consumed_count_ = stop;
  CompactConsumedSamples();
  return window;
}

// Grows the buffer to target_count by repeating the last sample at sample_time_s spacing. An empty
// buffer falls back to latest_reference_sample_, so the caller must have made sure that it is set.
std::uint64_t JointTrackerStream::AppendHoldSamples(std::uint64_t target_count) {
  if (reference_buffer_.size() >= target_count) {
    return 0;
  }
  const JointSample held = reference_buffer_.empty() ? *latest_reference_sample_ : reference_buffer_.back();
  const std::uint64_t added = target_count - reference_buffer_.size();
  for (std::uint64_t k = 1; k <= added; ++k) {
    JointSample copy = held;
    copy.time_s = held.time_s + static_cast<double>(k) * config_.sample_time_s;
    reference_buffer_.push_back(std::move(copy));
  }
  return added;
}

std::optional<JointTrackerWindow> JointTrackerStream::PopOptimizedWindow(std::uint64_t max_samples) {
  // An empty buffer ends the pop only if the stream is finished or never got a sample; otherwise
  // the last known sample is held and a window is still produced.
  if (reference_buffer_.empty() ? (finished_ || !latest_reference_sample_)
                                : (finished_ && consumed_count_ >= reference_buffer_.size())) {
    return std::nullopt;
  }
  if (!optimizer_state_) {
    if (!model_snapshot_) {
      throw std::logic_error("JointTrackerStream has no loaded model snapshot.");
    }
    optimizer_state_ = std::make_unique<detail::StreamingOptimizerState>(detail::CreateStreamingOptimizerState(
        config_.num_joints, model_snapshot_->axis_models, config_.optimizer_options, config_.sample_time_s));
  }
  const auto apply = static_cast<std::uint64_t>(optimizer_state_->apply_samples);
  // max_samples can shorten the step but not lengthen it: with apply 8, a limit of 3 gives 3,
  // while 0 or 20 gives 8.
  const std::uint64_t napply = max_samples > 0 && max_samples < apply ? max_samples : std::max<std::uint64_t>(apply, 1);

  std::uint64_t holds = 0;
  if (!finished_) {
    // Holds become part of the reference for good, so they advance the sample count, and with it
    // the clock for the next appended sample. Example: 2 buffered samples and a step of 8 add 6
    // holds.
    holds = AppendHoldSamples(consumed_count_ + napply);
    reference_sample_count_ += holds;
    hold_samples_added_ += holds;
    if (holds != 0) {
      latest_reference_sample_ = reference_buffer_.back();
    }
  }
  if (consumed_count_ >= reference_buffer_.size()) {
    return std::nullopt;
  }

  std::uint64_t length = apply;
  // The axes share one reference window, so it must reach the longest horizon among them.
  for (const auto& axis : optimizer_state_->axes) {
    if (axis.modeled && axis.horizon_samples > 0) {
      length = std::max(length, static_cast<std::uint64_t>(axis.horizon_samples));
    }
  }
  const std::uint64_t end = consumed_count_ + length;
  const std::uint64_t available_end = std::min<std::uint64_t>(end, reference_buffer_.size());
  std::vector<JointSample> reference(reference_buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_count_),
                                     reference_buffer_.begin() + static_cast<std::ptrdiff_t>(available_end));
  // Unlike holds, this padding exists only in the local copy, so samples that arrive later can
  // still replace it in the next solve. Example: length 64 with 10 samples available pads 54.
  const std::uint64_t padding = end - available_end;
  const JointSample last = reference.back();
  for (std::uint64_t k = 1; k <= padding; ++k) {
    JointSample copy = last;
    copy.time_s = last.time_s + static_cast<double>(k) * config_.sample_time_s;
    reference.push_back(std::move(copy));
  }
  const JointTrajectory reference_window(std::move(reference));

  // Less than napply only when a finished stream runs out, for example 5 commands when 5 samples
  // remain and the step is 8.
  const std::uint64_t applied =
      std::min<std::uint64_t>(consumed_count_ + napply, reference_buffer_.size()) - consumed_count_;
  // Read before the solve, which increments solve_count, so the first window gets index 0.
  const std::uint64_t solve_index = optimizer_state_->solve_count;
  detail::FullTrajectoryOptimizationResult result =
      detail::OptimizeStreamingWindow(reference_window, initial_positions_, applied, optimizer_state_.get(),
                                      config_.optimizer_options, config_.sample_time_s);
  if (result.trajectory.sample_count() != applied) {
    throw std::runtime_error("Optimized stream window size mismatch.");
  }

  JointTrackerWindow window;
  window.trajectory = std::move(result.trajectory);
  window.start_index = window.solve_start_index = buffer_base_index_ + consumed_count_;
  window.stop_index = window.solve_stop_index = window.start_index + applied;
  // This is the optimizer's nominal step; the commands in this window number stop_index −
  // start_index.
  window.n_apply_samples = apply;
  window.solve_index = solve_index;
  window.terminal_padding_samples = padding;
  window.hold_samples_added = holds;
  // Advanced only after the solve succeeded, so a solve that throws does not consume its reference
  // samples.
  consumed_count_ += applied;
  CompactConsumedSamples();
  return window;
}

// In optimized mode each call solves a whole horizon to emit one command.
std::optional<JointSample> JointTrackerStream::PopSample() {
  std::optional<JointTrackerWindow> window = PopWindow(1);
  if (!window || window->trajectory.sample_count() == 0) {
    return std::nullopt;
  }
  return window->trajectory.samples().front();
}

// Drops the consumed front and moves its length into buffer_base_index_, so the sum of base and
// buffer position still names the same stream sample.
std::uint64_t JointTrackerStream::CompactConsumedSamples() {
  if (consumed_count_ == 0) {
    return 0;
  }
  const std::uint64_t dropped = consumed_count_;
  reference_buffer_.erase(reference_buffer_.begin(), reference_buffer_.begin() + static_cast<std::ptrdiff_t>(dropped));
  buffer_base_index_ += dropped;
  consumed_count_ = 0;
  return dropped;
}

}  // namespace vantrel::joint_tracker
