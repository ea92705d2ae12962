#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <optional>

namespace vantrel::control::runtime {

/// A vibration-shaping weight ramp in progress: sample `elapsed_samples` of
/// `duration_samples` from `start_weight` to `target_weight`.
struct ShapingWeightTransition {
  double start_weight = 0.0;           ///< weight of the ramp's first sample
  double target_weight = 0.0;          ///< weight of the ramp's last sample
  std::uint64_t duration_samples = 1;  ///< ramp length in samples, >= 1
  std::uint64_t elapsed_samples = 0;   ///< samples already produced, <= duration_samples
};

/// Everything a `WeightingService` carries between calls, for saving and
/// reinstating it.
struct ShapingWeightState {
  double current_weight = 0.0;
  double target_weight = 0.0;
  std::optional<ShapingWeightTransition> transition;  ///< present while a ramp runs
};

/// Owns the vibration-shaping weight of one shaping context: the factor in
/// [0, 1] by which the shaped command is blended with the raw one.
///
/// A new target weight is reached by a smootherstep ramp counted in samples,
/// so the blended command changes without a step in its first or second
/// derivative; a ramp longer than one block continues in the next `Profile`
/// call. Every call validates all its arguments before it changes anything,
/// so a refused call leaves the state as it was. Not thread-safe: one service
/// is used by one thread at a time.
class WeightingService {
 public:
  /// @param sample_time_s period of the samples the weight is produced for,
  ///   seconds, finite and > 0.
  /// @param initial_weight current and target weight, in [0, 1].
  /// @throws native::InvalidArgumentError "vibration_shaping_weight must be
  ///   in [0.0, 1.0]" (checked first), then "sample_time_s must be positive"
  ///   with field "sample_time_s".
  WeightingService(double sample_time_s, double initial_weight);

  double sample_time_s() const { return sample_time_s_; }
  /// The weight of the last sample produced, or the weight set last.
  double current_weight() const { return current_weight_; }

  /// Jumps to `weight` at once: drops any ramp, current and target weight
  /// become `weight`.
  /// @throws native::InvalidArgumentError "vibration_shaping_weight must be
  ///   in [0.0, 1.0]".
  void SetImmediate(double weight);

  /// The same as `SetImmediate`.
  void Reset(double weight);

  /// The current weight, the target weight and the running ramp, if any.
  ShapingWeightState Snapshot() const;

  /// Installs a saved state unchanged.
  /// @throws native::InvalidArgumentError "vibration_shaping_weight must be
  ///   in [0.0, 1.0]" for any of its weights, "transition sample counts are
  ///   invalid" with field "state.transition" for a ramp of zero samples or
  ///   more elapsed than its duration.
  void Restore(const ShapingWeightState& state);

  /// The weight of the ramp's sample number `elapsed_samples`: the start
  /// weight at 0, the target weight at duration − 1 and after, smootherstep
  /// in between; the target weight for a ramp of one sample.
  static double WeightAtElapsed(const ShapingWeightTransition& transition);

  /// The weights of the next `samples` samples, moving towards
  /// `target_weight`, and the state advanced by `samples` samples.
  ///
  /// A running ramp towards the same target (within 1e-12) continues. Any
  /// other target starts a new ramp from the current weight, lasting
  /// `transition_s` seconds when given, else |target − current| /
  /// `rate_per_s` seconds, at least 0.02 s and at most `max_transition_s`; a
  /// ramp of zero seconds jumps at once. The ramp's length in samples is the
  /// nearest whole number of sample periods (halves away from zero), at
  /// least 1.
  ///
  /// @param rate_per_s weight change per second, > 0; validated even when
  ///   `transition_s` is given.
  /// @param max_transition_s longest ramp in seconds, finite and >= 0.
  /// @throws native::InvalidArgumentError, all before any change of state:
  ///   "vibration_shaping_weight must be in [0.0, 1.0]" (`target_weight`),
  ///   "vibration_weight_rate_per_s must be positive", "max_transition_s must
  ///   be non-negative" (field "max_transition_s"), "samples is too large for
  ///   one weight profile" (field "samples"); when a new ramp starts,
  ///   "vibration_weight_transition_s must be non-negative", and "vibration
  ///   weight ramp is too long for sample_time_s: it would last 2^64 samples
  ///   or more" (field "transition_s" when given, else "max_transition_s").
  Eigen::VectorXd Profile(std::uint64_t samples, double target_weight, std::optional<double> transition_s,
                          double rate_per_s, double max_transition_s);

 private:
  void Install(double weight);

  double sample_time_s_;
  double current_weight_;
  double target_weight_;
  std::optional<ShapingWeightTransition> transition_;
};

}  // namespace vantrel::control::runtime
