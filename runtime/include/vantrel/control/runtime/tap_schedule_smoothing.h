#pragma once

#include <cstdint>
#include <optional>

namespace vantrel::control::runtime {

/// Opt-in settings that keep a shaper whose modes change from sample to
/// sample (modes that follow the pose) from making its command rougher.
///
/// Why: a tap whose delay moves with time shifts its copy of the command by
/// a moving amount, which compresses or stretches that copy, and a tap set
/// that changes in one sample (a mode entering or leaving an axis's set,
/// two modes crossing, so that a rank's damping ratio jumps) steps the
/// output by the difference of the two shaped commands. Either can raise
/// the command's acceleration and jerk by orders of magnitude.
///
/// With these settings the impulse a sample is convolved with is not the
/// impulse of its modes (the target) but a blend that follows the target
/// through three first-order stages of time constant τ =
/// `blend_time_constant_s`, tap by tap at fixed delays. No tap moves: a
/// delay the modes ask for fades in where it lies while the one it replaces
/// fades out, so no copy of the command is compressed, and a mode entering
/// or leaving fades over about 3τ. Every stage is a convex combination of
/// non-negative impulses of unit sum, so the blend is one too, and:
///
///   |y'|   ≤ max|x'|   + R₀/τ
///   |y''|  ≤ max|x''|  + 2 R₁/τ + 2 R₀/τ²
///   |y'''| ≤ max|x'''| + 3 R₂/τ + 6 R₁/τ² + 4 R₀/τ³
///
/// where y is the shaped command, x the input and R_n the range (largest
/// less smallest) of x's n-th derivative over the taps' reach. The extra
/// terms come from the blend's weights changing and vanish while the
/// target stays the same; they are worst cases, reached only by a target
/// that jumps across the whole reach. Constant modes from the first sample
/// on shape exactly as without these settings.
///
/// `max_fade_rate`, when set, slows the first stage where the target lies
/// far from it: the stage's mean delay (Σ d·h(d), in seconds) then moves
/// towards the target's by at most that many seconds per second. A mode
/// entering or leaving moves the mean delay by a good part of its period,
/// and the output by the command's velocity times that: faded at this
/// rate, the output drifts between the two shaped commands as gently as
/// copies of the command whose taps moved at that rate.
///
/// `max_delay_rate`, when set, is the fallback where the modes drift faster
/// than the taps can follow: while the target's mean delay (Σ d·h(d), in
/// seconds), smoothed over τ, moves faster than that many seconds per
/// second, the last target accepted before is held (the modes of that
/// stretch are fixed), and the blend fades to the new target once the
/// drift has calmed. `TapScheduleDiagnostics::held_samples` counts them.
struct TapScheduleSmoothing {
  /// τ, seconds: the time constant of each of the blend's three stages.
  double blend_time_constant_s = 0.2;
  /// Seconds of mean delay per second at which the first stage may move
  /// towards a distant target; unset lets it follow at 1/τ.
  std::optional<double> max_fade_rate = 0.02;
  /// Fallback threshold, seconds of mean delay per second; unset never
  /// holds the target.
  std::optional<double> max_delay_rate;
};

/// Refuses settings the blend cannot run with.
/// @throws native::InvalidArgumentError "blend_time_constant_s must be
///   positive and finite" (field "tap_schedule_smoothing.blend_time_constant_s");
///   "max_fade_rate must be positive and finite" (field
///   "tap_schedule_smoothing.max_fade_rate");
///   "max_delay_rate must be positive and finite" (field
///   "tap_schedule_smoothing.max_delay_rate").
void ValidateTapScheduleSmoothing(const TapScheduleSmoothing& smoothing);

/// What the smoothing did, counted per shaped or tail sample since the
/// shaper was built (resetting a shaper keeps them, as its other
/// diagnostics).
struct TapScheduleDiagnostics {
  /// Samples convolved with a blend that differed from their target.
  std::int64_t blended_samples = 0;
  /// Samples whose target was held because the modes drifted faster than
  /// `max_delay_rate` (the fallback to fixed modes).
  std::int64_t held_samples = 0;
  /// The largest |Δ mean delay| per sample, over T, of the taps actually
  /// convolved with: seconds of delay per second, the rate at which the
  /// command's copies drift.
  double largest_delay_rate = 0.0;
};

}  // namespace vantrel::control::runtime
