#include "impulse_blend.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {

void ValidateTapScheduleSmoothing(const TapScheduleSmoothing& smoothing) {
  if (!std::isfinite(smoothing.blend_time_constant_s) || !(smoothing.blend_time_constant_s > 0.0)) {
    throw native::InvalidArgumentError("blend_time_constant_s must be positive and finite",
                                       "tap_schedule_smoothing.blend_time_constant_s");
  }
  if (smoothing.max_fade_rate && (!std::isfinite(*smoothing.max_fade_rate) || !(*smoothing.max_fade_rate > 0.0))) {
    throw native::InvalidArgumentError("max_fade_rate must be positive and finite",
                                       "tap_schedule_smoothing.max_fade_rate");
  }
  if (smoothing.max_delay_rate &&
      (!std::isfinite(*smoothing.max_delay_rate) || !(*smoothing.max_delay_rate > 0.0))) {
    throw native::InvalidArgumentError("max_delay_rate must be positive and finite",
                                       "tap_schedule_smoothing.max_delay_rate");
  }
}

namespace detail {
namespace {

// Weights this small, where the target has none, are folded into the
// stage's largest weight: the stages keep their sum, and a blend that has
// long since left a delay stops reading the history that far back.
constexpr double kNegligibleWeight = 1e-11;
// Stages this close to their target are snapped onto it, so that a blend
// that has caught up hands out the target itself again.
constexpr double kSettledDistance = 1e-13;

double MeanDelaySamples(const std::vector<std::size_t>& positions, const std::vector<double>& weights) {
  double moment = 0.0;
  double mass = 0.0;
  for (std::size_t t = 0; t < positions.size(); ++t) {
    moment += static_cast<double>(positions[t]) * weights[t];
    mass += weights[t];
  }
  return mass != 0.0 ? moment / mass : 0.0;
}

}  // namespace

ImpulseBlend::ImpulseBlend(double sample_time_s, const TapScheduleSmoothing& settings)
    : sample_time_s_(sample_time_s),
      gain_(-std::expm1(-sample_time_s / settings.blend_time_constant_s)),
      settings_(settings) {}

const SparseImpulse& ImpulseBlend::Propose(const SparseImpulse& target) {
  proposal_ = state_;
  State& next = proposal_;
  if (!next.started) {
    next.started = true;
    next.accepted = target;
    for (auto& stage : next.stages) {
      stage.assign(target.length, 0.0);
      for (std::size_t t = 0; t < target.positions.size(); ++t) stage[target.positions[t]] = target.weights[t];
    }
    next.settled = true;
    next.last_target_mean_s = MeanDelaySamples(target.positions, target.weights) * sample_time_s_;
    next.blend_mean_s = *next.last_target_mean_s;
    blended_ = target;
    return blended_;
  }
  Accept(target, next);
  Advance(next);
  Prune(next);
  Emit(next);
  return blended_;
}

void ImpulseBlend::Commit() { std::swap(state_, proposal_); }

void ImpulseBlend::Reset() {
  const TapScheduleDiagnostics kept = state_.diagnostics;
  state_ = State();
  state_.diagnostics = kept;
}

// The drift is measured on the targets themselves, held or not, so that a
// hold ends once the modes have calmed, wherever they went meanwhile.
void ImpulseBlend::Accept(const SparseImpulse& target, State& next) const {
  const double mean_s = MeanDelaySamples(target.positions, target.weights) * sample_time_s_;
  bool hold = false;
  if (settings_.max_delay_rate) {
    const double step_rate = next.last_target_mean_s ? std::abs(mean_s - *next.last_target_mean_s) / sample_time_s_
                                                     : 0.0;
    next.drift_rate += gain_ * (step_rate - next.drift_rate);
    hold = next.drift_rate > *settings_.max_delay_rate;
  }
  next.last_target_mean_s = mean_s;
  if (hold) {
    ++next.diagnostics.held_samples;
  } else {
    next.accepted = target;
  }
}

void ImpulseBlend::Advance(State& next) {
  const std::size_t length = std::max(next.stages[0].size(), next.accepted.length);
  for (auto& stage : next.stages) stage.resize(length, 0.0);
  dense_target_.assign(length, 0.0);
  for (std::size_t t = 0; t < next.accepted.positions.size(); ++t) {
    dense_target_[next.accepted.positions[t]] = next.accepted.weights[t];
  }
  const double first_gain = FirstStageGain(next.stages[0]);
  double distance = 0.0;
  for (std::size_t k = 0; k < length; ++k) {
    // A stage equal to what it follows stays bit for bit where it is.
    next.stages[0][k] += first_gain * (dense_target_[k] - next.stages[0][k]);
    next.stages[1][k] += gain_ * (next.stages[0][k] - next.stages[1][k]);
    next.stages[2][k] += gain_ * (next.stages[1][k] - next.stages[2][k]);
    for (const auto& stage : next.stages) distance = std::max(distance, std::abs(stage[k] - dense_target_[k]));
  }
  next.settled = distance <= kSettledDistance;
  if (next.settled && distance > 0.0) {
    for (auto& stage : next.stages) stage = dense_target_;
  }
}

// A target far from the first stage (a mode entering or leaving moves the
// mean delay by a good part of a period) is approached at the fade rate, so
// that the output drifts from one shaped command to the other no faster
// than the command's copies would with taps moving at that rate.
double ImpulseBlend::FirstStageGain(const std::vector<double>& first) const {
  if (!settings_.max_fade_rate) return gain_;
  double moment = 0.0;
  for (std::size_t k = 0; k < first.size(); ++k) moment += static_cast<double>(k) * (dense_target_[k] - first[k]);
  const double gap_s = std::abs(moment) * sample_time_s_;
  const double step_s = *settings_.max_fade_rate * sample_time_s_;
  return gain_ * gap_s > step_s ? step_s / gap_s : gain_;
}

void ImpulseBlend::Prune(State& next) const {
  if (next.settled) return;
  std::size_t length = 0;
  for (auto& stage : next.stages) {
    const std::size_t largest =
        static_cast<std::size_t>(std::max_element(stage.begin(), stage.end()) - stage.begin());
    for (std::size_t k = 0; k < stage.size(); ++k) {
      if (dense_target_[k] == 0.0 && k != largest && std::abs(stage[k]) < kNegligibleWeight && stage[k] != 0.0) {
        stage[largest] += stage[k];
        stage[k] = 0.0;
      }
      if (stage[k] != 0.0 || dense_target_[k] != 0.0) length = std::max(length, k + 1);
    }
  }
  for (auto& stage : next.stages) stage.resize(std::max<std::size_t>(length, 1));
}

void ImpulseBlend::Emit(State& next) {
  if (next.settled) {
    blended_ = next.accepted;
  } else {
    const std::vector<double>& last = next.stages[2];
    blended_.positions.clear();
    blended_.weights.clear();
    for (std::size_t k = 0; k < last.size(); ++k) {
      if (last[k] != 0.0) {
        blended_.positions.push_back(k);
        blended_.weights.push_back(last[k]);
      }
    }
    blended_.length = last.size();
    blended_.delay_samples = static_cast<std::int64_t>(last.size()) - 1;
    ++next.diagnostics.blended_samples;
  }
  const double mean_s = MeanDelaySamples(blended_.positions, blended_.weights) * sample_time_s_;
  next.diagnostics.largest_delay_rate =
      std::max(next.diagnostics.largest_delay_rate, std::abs(mean_s - next.blend_mean_s) / sample_time_s_);
  next.blend_mean_s = mean_s;
}

}  // namespace detail
}  // namespace vantrel::control::runtime
