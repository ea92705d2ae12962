/*
 * Produces a vibration shaping weight for each sample, either held constant or ramped smoothly to
 * a target. The state is the current weight, the target and an optional transition that counts
 * elapsed samples; without a transition the current weight repeats. Profile checks its arguments,
 * holds, continues or starts a ramp, then advances the state by the samples it returns, so
 * successive calls join into one ramp. Snapshot and Restore carry that state, even in mid-ramp.
 */
#include "vantrel/control/runtime/weighting_service.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::control::runtime {
namespace {

using shaper::ValidateVibrationShapingWeight;

// Weights this close count as equal: a ramp towards them is already there.
constexpr double kWeightTolerance = 1e-12;
// Ramps shorter than this excite the very vibration the weight is there to
// avoid, so a rate-limited ramp never runs faster.
constexpr double kShortestRateRampS = 0.02;
// Exactly representable as a double, unlike the largest 64-bit count, so it serves as an exclusive
// bound before the cast to an integer.
constexpr double kTwoToThe64 = 18446744073709551616.0;

}  // namespace

WeightingService::WeightingService(double sample_time_s, double initial_weight)
    : sample_time_s_(sample_time_s),
      current_weight_(ValidateVibrationShapingWeight(initial_weight)),
      target_weight_(initial_weight) {
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw native::InvalidArgumentError("sample_time_s must be positive", "sample_time_s");
  }
}

// Does no validation: callers pass weights that were already checked.
void WeightingService::Install(double weight) {
  transition_.reset();
  current_weight_ = weight;
  target_weight_ = weight;
}

void WeightingService::SetImmediate(double weight) { Install(ValidateVibrationShapingWeight(weight)); }

void WeightingService::Reset(double weight) { SetImmediate(weight); }

ShapingWeightState WeightingService::Snapshot() const {
  return ShapingWeightState{current_weight_, target_weight_, transition_};
}

// Every check comes before the first assignment, so a rejected state changes nothing.
void WeightingService::Restore(const ShapingWeightState& state) {
  ValidateVibrationShapingWeight(state.current_weight);
  ValidateVibrationShapingWeight(state.target_weight);
  if (state.transition) {
    ValidateVibrationShapingWeight(state.transition->start_weight);
    ValidateVibrationShapingWeight(state.transition->target_weight);
    if (state.transition->duration_samples == 0 ||
        state.transition->elapsed_samples > state.transition->duration_samples) {
      throw native::InvalidArgumentError("transition sample counts are invalid", "state.transition");
    }
  }
  current_weight_ = state.current_weight;
  target_weight_ = state.target_weight;
  transition_ = state.transition;
}

// Dividing by duration minus one puts the last sample exactly at progress 1: five samples give 0,
// 0.25, 0.5, 0.75 and 1. A single-sample ramp would divide by zero, so it yields the target
// directly.
double WeightingService::WeightAtElapsed(const ShapingWeightTransition& transition) {
  if (transition.duration_samples <= 1) return transition.target_weight;
  const double progress =
      static_cast<double>(transition.elapsed_samples) / static_cast<double>(transition.duration_samples - 1);
  const double s = util::Smootherstep(progress);
  return ((1.0 - s) * transition.start_weight) + (s * transition.target_weight);
}

Eigen::VectorXd WeightingService::Profile(std::uint64_t samples, double target_weight,
                                          std::optional<double> transition_s, double rate_per_s,
                                          double max_transition_s) {
  ValidateVibrationShapingWeight(target_weight);
  shaper::ValidateVibrationWeightRatePerS(rate_per_s);
  if (!std::isfinite(max_transition_s) || max_transition_s < 0.0) {
    throw native::InvalidArgumentError("max_transition_s must be non-negative", "max_transition_s");
  }
  if (samples > static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max())) {
    throw native::InvalidArgumentError("samples is too large for one weight profile", "samples");
  }
  // Allocated before any change: running out of memory leaves the state as it was.
  Eigen::VectorXd out(static_cast<Eigen::Index>(samples));
  if (samples == 0) return out;

  // A ramp already heading for this target keeps its length; transition_s and rate_per_s do not
  // alter it.
  const bool continues = transition_ && std::abs(target_weight_ - target_weight) <= kWeightTolerance;
  if (!transition_ && std::abs(current_weight_ - target_weight) <= kWeightTolerance) {
    Install(target_weight);
    out.setConstant(target_weight);
    return out;
  }
  if (!continues) {
    const double start = current_weight_;
    double ramp_s;
    if (transition_s) {
      ramp_s = shaper::ValidateVibrationWeightTransitionS(*transition_s);
    } else {
      // Reaching a distance this small here means a ramp to another target was running; it is
      // cancelled.
      const double distance = std::abs(target_weight - start);
      if (distance <= kWeightTolerance) {
        Install(target_weight);
        out.setConstant(target_weight);
        return out;
      }
      // The cap is applied last, so it wins over the shortest ramp. At 2 per second, a distance of
      // 0.5 takes 0.25 s, while 0.01 is raised from 0.005 s to 0.02 s.
      ramp_s = std::min(std::max(distance / rate_per_s, kShortestRateRampS), max_transition_s);
    }
    if (ramp_s == 0.0) {
      Install(target_weight);
      out.setConstant(target_weight);
      return out;
    }
    const double ramp_samples = std::round(ramp_s / sample_time_s_);
    // The negated comparison also refuses NaN, and throwing here leaves the old transition
    // untouched.
    if (!(ramp_samples < kTwoToThe64)) {
      throw native::InvalidArgumentError(
          "vibration weight ramp is too long for sample_time_s: it would last 2^64 samples or more",
          transition_s ? "transition_s" : "max_transition_s");
    }
    // A ramp that rounds to zero samples still gets one, which emits the target.
    transition_ = ShapingWeightTransition{start, target_weight,
                                          std::max<std::uint64_t>(static_cast<std::uint64_t>(ramp_samples), 1), 0};
    target_weight_ = target_weight;
  }

  for (Eigen::Index i = 0; i < out.size(); ++i) {
    if (!transition_) {
      out[i] = current_weight_;
      continue;
    }
    out[i] = WeightAtElapsed(*transition_);
    current_weight_ = out[i];
    // The target is passed by value, so it survives Install clearing the transition; later samples
    // in this block then hold it.
    if (++transition_->elapsed_samples >= transition_->duration_samples) Install(transition_->target_weight);
  }
  return out;
}

}  // namespace vantrel::control::runtime
