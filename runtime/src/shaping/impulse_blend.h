#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sparse_impulse.h"
#include "vantrel/control/runtime/tap_schedule_smoothing.h"

namespace vantrel::control::runtime::detail {

// The impulse a smoothed shaper convolves with: a blend that follows each
// sample's target impulse through three first-order stages, tap by tap at
// fixed delays, and holds the target where its mean delay drifts faster
// than the settings allow (see TapScheduleSmoothing).
//
// A sample is proposed first and committed once it has been shaped, so a
// sample that fails leaves the blend as it was. The first target after
// construction or a reset is taken whole, and a blend whose stages all
// equal their target hands out that target itself, so constant modes shape
// bit for bit as without the blend.
class ImpulseBlend {
 public:
  ImpulseBlend(double sample_time_s, const TapScheduleSmoothing& settings);

  const TapScheduleSmoothing& settings() const { return settings_; }
  const TapScheduleDiagnostics& diagnostics() const { return state_.diagnostics; }

  // The impulse of the next sample, whose own impulse is `target`
  // (non-negative taps, or anything else a caller gave: the blend is only
  // bounded for impulses of non-negative taps). Valid until the next call;
  // changes nothing until Commit.
  const SparseImpulse& Propose(const SparseImpulse& target);
  // Makes the last proposal the blend's state.
  void Commit();
  // Starts afresh: the next target is taken whole. Diagnostics stay.
  void Reset();

 private:
  struct State {
    bool started = false;
    // Dense stages, one weight per delay in samples; equal lengths.
    std::array<std::vector<double>, 3> stages;
    // The target the stages follow (held while the drift is too fast).
    SparseImpulse accepted;
    bool settled = true;
    std::optional<double> last_target_mean_s;
    double drift_rate = 0.0;
    double blend_mean_s = 0.0;
    TapScheduleDiagnostics diagnostics;
  };

  void Accept(const SparseImpulse& target, State& next) const;
  void Advance(State& next);
  double FirstStageGain(const std::vector<double>& first) const;
  void Prune(State& next) const;
  void Emit(State& next);

  double sample_time_s_;
  double gain_;
  TapScheduleSmoothing settings_;
  State state_;
  State proposal_;
  SparseImpulse blended_;
  // The accepted target, dense, for the sample being proposed.
  std::vector<double> dense_target_;
};

}  // namespace vantrel::control::runtime::detail
